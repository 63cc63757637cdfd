// A HOME of its own for a benchmark, so that it never touches the user's configuration: a new
// directory under the temporary directory, set as HOME on first use and removed with all it
// holds when the process ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

inline const std::filesystem::path& bench_home() {
  struct Home {
    std::filesystem::path path;
    Home() {
      std::string pattern = (std::filesystem::temp_directory_path() / "zul-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      ::setenv("HOME", pattern.c_str(), 1);
      path = pattern;
    }
    ~Home() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Home home;
  return home.path;
}

}  // namespace bench
