// A fresh temporary directory set as HOME for the life of the object; the previous HOME is
// restored and the directory removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Writes `content` to `path`, creating parent directories. Aborts the test on failure.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace test_support
