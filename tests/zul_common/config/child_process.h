// Runs a piece of a test in a forked child, for what only another user id can show (no home
// directory, another effective user id). The child reports back through a pipe.
#pragma once

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace config_test {

enum class AsUser { Real, Effective };

// What `body` returned in a child running as `uid` (real and effective ids, or only the
// effective one); nullopt when the child could not switch or did not finish cleanly.
inline std::optional<std::string> run_in_child(uid_t uid, AsUser as,
                                               const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    int switched = as == AsUser::Real ? setresuid(uid, uid, uid) : seteuid(uid);
    if (switched != 0) _exit(2);
    std::string out = body();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(3);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

// A user id without an entry in the user database.
inline uid_t unused_uid() {
  uid_t uid = 60001;
  while (getpwuid(uid) != nullptr) ++uid;
  return uid;
}

}  // namespace config_test
