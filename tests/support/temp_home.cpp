/*
 * Gives tests temporary directories that are removed with their owner, a HOME that points into
 * one, and whole-file reading and writing.
 */
#include "tests/support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

namespace test_support {

static std::filesystem::path make_temp_dir() {
  // mkdtemp replaces the six X in place, so the buffer must be writable and afterwards holds the
  // created path.
  std::string pattern = (std::filesystem::temp_directory_path() / "zul-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    std::abort();
  }
  return pattern;
}

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : path_(make_temp_dir()) {
  // An unset HOME leaves previous_ empty and is unset again at the end, while an empty HOME is
  // restored as empty.
  if (const char* home = std::getenv("HOME")) previous_ = home;
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (previous_) {
    setenv("HOME", previous_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// An empty file gives an empty string; nullopt means that it could not be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << content;
}

}  // namespace test_support
