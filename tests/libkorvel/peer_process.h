// Real peer processes for the tests of the local channel: a listening Unix socket in a
// temporary directory, and children that connect to it after a fork (running this test
// program) or after an exec (running the small peer helper, or any copy or link of it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace test_peer {

inline constexpr const char* kPeerHelper = IPC_PEER_HELPER;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A bound, listening Unix socket at `path`, open to every user.
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = unix_address(path_);
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 16) != 0) {
      ADD_FAILURE() << "cannot listen at " << path_ << ": " << std::strerror(errno);
    }
    ::chmod(path_.c_str(), 0777);
  }
  const std::string& path() const { return path_; }

  // The next connection, waiting at most 10 seconds; an invalid Fd when none came.
  Fd accept() const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string path_;
  Fd fd_;
};

// A child process, killed and reaped when the object ends unless waited for before.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // Reaps the child; its exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

// Connects to `path` and blocks until the other end closes. For forked children only: uses
// nothing but calls that are safe after a fork.
inline int connect_and_wait(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  for (size_t i = 0; path[i] != '\0' && i + 1 < sizeof addr.sun_path; ++i)
    addr.sun_path[i] = path[i];
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  char buf[16];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}

// Forks a child that becomes `uid` (when given) and runs `body`, whose result is its exit
// status. The body must stay within calls that are safe after a fork.
inline Child fork_child(std::optional<uid_t> uid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(3);
    ::_exit(body());
  }
  return Child(pid);
}

// A child of this test program, as `uid` when given, connected to the listener.
inline Child fork_peer(const Listener& listener, std::optional<uid_t> uid = std::nullopt) {
  const char* path = listener.path().c_str();
  return fork_child(uid, [path] { return connect_and_wait(path); });
}

// A child that runs `program` (the peer helper, a copy or a link of it), as `uid` when given,
// connected to the listener.
inline Child exec_peer(const std::filesystem::path& program, const Listener& listener,
                       std::optional<uid_t> uid = std::nullopt) {
  const char* exe = program.c_str();
  const char* path = listener.path().c_str();
  return fork_child(uid, [exe, path] {
    char* const argv[] = {const_cast<char*>(exe), const_cast<char*>(path), nullptr};
    ::execv(exe, argv);
    return 4;
  });
}

// Copies the peer helper to `to`, executable by everyone.
inline void copy_helper(const std::filesystem::path& to) {
  std::filesystem::copy_file(kPeerHelper, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
}

inline bool running_as_root() {
  return ::geteuid() == 0;
}

}  // namespace test_peer

#define SKIP_UNLESS_ROOT()                                                    \
  do {                                                                        \
    if (!test_peer::running_as_root()) GTEST_SKIP() << "needs the superuser"; \
  } while (0)
