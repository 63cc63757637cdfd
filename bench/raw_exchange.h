// The baseline of the local-socket benchmarks: a plain exchange of fixed byte counts over a
// Unix socket pair, the answering end on a thread of its own, with no framing or encoding.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Moves exactly `n` bytes through a blocking descriptor; false when the stream ends first.
inline bool transfer(int fd, char* bytes, size_t n, bool write) {
  for (size_t done = 0; done < n;) {
    ssize_t k = write ? ::write(fd, bytes + done, n - done) : ::read(fd, bytes + done, n - done);
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

// Each iteration writes `request` bytes and reads `reply` bytes back.
inline void run_raw_exchange(benchmark::State& state, size_t request, size_t reply) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread server([fd = fds[1], request, reply] {
    std::vector<char> in(request), out(reply, 'x');
    while (transfer(fd, in.data(), request, false) && transfer(fd, out.data(), reply, true)) {
    }
    ::close(fd);
  });
  std::vector<char> out(request, 'x'), in(reply);
  for (auto _ : state) {
    if (!transfer(fds[0], out.data(), request, true) ||
        !transfer(fds[0], in.data(), reply, false)) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  server.join();
  ::close(fds[0]);
}

}  // namespace bench
