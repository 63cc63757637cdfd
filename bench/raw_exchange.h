// The baseline of the local-socket benchmarks: a plain exchange of fixed byte counts over a
// Unix socket pair, the answering end on a thread of its own, with no framing or encoding.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

// Moves exactly `n` bytes through a blocking descriptor; false when the stream ends first.
inline bool transfer(int fd, void* bytes, size_t n, bool write) {
  char* at = static_cast<char*>(bytes);
  for (size_t done = 0; done < n;) {
    ssize_t k = write ? ::write(fd, at + done, n - done) : ::read(fd, at + done, n - done);
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

// Each exchange writes `request` bytes and reads `reply` bytes back. Not copyable: the
// answering thread holds the other end until the object ends.
class RawExchange {
 public:
  RawExchange(size_t request, size_t reply) : out_(request, 'x'), in_(reply) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    fd_ = fds[0];
    server_ = std::thread([fd = fds[1], request, reply] {
      std::vector<char> in(request), out(reply, 'x');
      while (transfer(fd, in.data(), request, false) && transfer(fd, out.data(), reply, true)) {
      }
      ::close(fd);
    });
  }
  RawExchange(const RawExchange&) = delete;
  RawExchange& operator=(const RawExchange&) = delete;
  ~RawExchange() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    server_.join();
    ::close(fd_);
  }

  // Runs `n` exchanges; false when the socket pair could not be made or an exchange failed.
  bool run(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      if (fd_ < 0 || !transfer(fd_, out_.data(), out_.size(), true) ||
          !transfer(fd_, in_.data(), in_.size(), false)) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<char> out_, in_;
  std::thread server_;
};

}  // namespace bench
