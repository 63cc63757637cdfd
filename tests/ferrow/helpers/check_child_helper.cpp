// A stand-in for the codec-check child. Told by its environment what to do:
//   CHECK_CHILD_RECORD  a directory that receives a file named after its pid, holding its
//                       arguments one a line (written whole: a temporary name, then a rename)
//   CHECK_CHILD_RUN_MS  how long it runs before it exits, or "forever"
//   CHECK_CHILD_EXIT    its exit code
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("CHECK_CHILD_RECORD")) {
    std::string text;
    for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
    const std::string record = std::string(dir) + "/" + std::to_string(::getpid());
    const std::string temp = record + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) return 90;
    if (std::rename(temp.c_str(), record.c_str()) != 0) return 91;
  }
  const char* run = std::getenv("CHECK_CHILD_RUN_MS");
  if (run != nullptr && std::string(run) == "forever") {
    for (;;) ::pause();
  }
  if (run != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(run)));
  const char* code = std::getenv("CHECK_CHILD_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
