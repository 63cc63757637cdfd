// What the benchmarks against the real service share: starting it with a temporary HOME,
// waiting until it serves, and running the benchmark again as an accepted sibling of it.
//
// The service channel admits only the superuser here and only programs beside the service
// under the application's name, so a benchmark first copies itself and the service into a
// fresh directory ("Tavrin" and "service") and runs again from there, with `dir_variable`
// naming that directory. The service uses the fixed socket directory /tmp/Tavrin-service, so
// no other service may run meanwhile.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline const std::filesystem::path kSocketDir = "/tmp/Tavrin-service";

// Starts `exe` with HOME set to `home` and the entries of `extra_env` as its environment.
inline pid_t start_service(const std::filesystem::path& exe, const std::filesystem::path& home,
                           const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = {"HOME=" + home.string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// True once the pid file names `pid`, waiting at most 10 s.
inline bool wait_serving(pid_t pid) {
  const std::filesystem::path pid_file = kSocketDir / "ipc_service.pid";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(pid_file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text == std::to_string(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline void stop_service(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Copies this program (as "Tavrin"), `service_exe` (as "service") and each of `files` (under
// its own name) into a fresh directory and runs this program again from there with the same
// arguments; returns only when that fails.
inline int rerun_beside_service(const char* name, char** argv, const char* dir_variable,
                                const std::filesystem::path& service_exe,
                                const std::vector<std::filesystem::path>& files = {}) {
  namespace fs = std::filesystem;
  std::string pattern = fs::path("/tmp") / (std::string(name) + "-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::permissions(dir, fs::perms(0755));
  fs::copy_file(service_exe, dir / "service");
  for (const fs::path& file : files) fs::copy_file(file, dir / file.filename());
  fs::copy_file("/proc/self/exe", dir / "Tavrin");
  fs::permissions(dir / "service", fs::perms(0755));
  fs::permissions(dir / "Tavrin", fs::perms(0755));
  ::setenv(dir_variable, dir.c_str(), 1);
  const std::string self = (dir / "Tavrin").string();
  argv[0] = const_cast<char*>(self.c_str());
  ::execv(self.c_str(), argv);
  std::perror("exec");
  return 1;
}

}  // namespace bench
