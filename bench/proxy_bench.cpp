// A framed round trip (one 64-byte payload out, the same back from a TCP echo server) made
// directly, through a SOCKS5 proxy (microsocks on loopback) on our proxy road, and through the
// same proxy by a plain blocking TCP client that writes the same frame bytes. The first pair
// shows what the proxy itself costs; the second holds our road to the plain client's speed.
// Goal: ours through the proxy within 1.1x of the plain client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/recording_reporter.h"
#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/proxy.h"
#include "libs/zul_common/src/tcp.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using zul_common::tcp::Bytes;
using zul_common::tcp::FramedStream;

constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr size_t kPayload = 64;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// An echo server on loopback: one thread per connection, blocking reads and writes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
          char buf[16384];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0 || ::write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// microsocks on a free loopback port, stopped at exit.
class Socks5Proxy {
 public:
  Socks5Proxy() {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(probe);
    std::string port_text = std::to_string(port_);
    std::vector<std::string> argv = {kMicrosocks, "-i", "127.0.0.1", "-p", port_text};
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, kMicrosocks, &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback(port_);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      ::close(fd);
      if (up) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Socks5Proxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

EchoServer& echo() {
  static EchoServer* server = new EchoServer();
  return *server;
}
Socks5Proxy& socks() {
  static Socks5Proxy proxy;
  return proxy;
}
std::string echo_target() {
  return "127.0.0.1:" + std::to_string(echo().port());
}

// Runs `body` as one coroutine on a fresh runtime; the benchmark loop lives inside it.
template <class Body>
void run_on_runtime(Body body) {
  asio::io_context ctx;
  asio::co_spawn(ctx, body(), asio::detached);
  ctx.run();
}

asio::awaitable<void> round_trips(benchmark::State& state, FramedStream& stream) {
  const Bytes payload(kPayload, 0x5a);
  for (auto _ : state) {
    auto sent = co_await stream.send_raw(payload);
    auto back = co_await stream.next();
    if (!sent || !back || !*back || (*back)->size() != kPayload) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

void BM_FramedDirect(benchmark::State& state) {
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto stream = co_await FramedStream::connect(echo_target(), std::nullopt, 3000);
    if (!stream) {
      state.SkipWithError(stream.error().message().c_str());
      co_return;
    }
    co_await round_trips(state, *stream);
  });
}

void BM_FramedThroughSocks5(benchmark::State& state) {
  if (!socks().ready()) {
    state.SkipWithError("microsocks is not installed or did not start");
    return;
  }
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto proxy = zul_common::proxy::Proxy::create(
        "socks5://127.0.0.1:" + std::to_string(socks().port()), 3000);
    if (!proxy) {
      state.SkipWithError(proxy.error().display().c_str());
      co_return;
    }
    auto tunnel = co_await std::move(*proxy).connect(echo_target(), std::nullopt);
    if (!tunnel) {
      state.SkipWithError(tunnel.error().message().c_str());
      co_return;
    }
    FramedStream stream =
        zul_common::tcp::from_stream(std::move(tunnel->stream), tunnel->local_addr);
    co_await round_trips(state, stream);
  });
}

bool read_n(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The plain client: a blocking socket, a SOCKS5 handshake written by hand, then the same frame
// bytes our stream writes, read back whole.
void BM_RawThroughSocks5(benchmark::State& state) {
  if (!socks().ready()) {
    state.SkipWithError("microsocks is not installed or did not start");
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to = loopback(socks().port());
  uint8_t reply[10];
  const uint16_t port = echo().port();
  const uint8_t greeting[] = {5, 1, 0};
  const uint8_t request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::write(fd, greeting, sizeof greeting) != sizeof greeting || !read_n(fd, reply, 2) ||
      ::write(fd, request, sizeof request) != sizeof request || !read_n(fd, reply, 10) ||
      reply[1] != 0) {
    state.SkipWithError("SOCKS5 handshake failed");
    ::close(fd);
    return;
  }
  zul_common::bytes_codec::ByteBuffer frame(64);
  const Bytes payload(kPayload, 0x5a);
  (void)zul_common::bytes_codec::BytesCodec().encode(payload, frame);
  std::vector<uint8_t> wire(frame.data(), frame.data() + frame.size());
  std::vector<uint8_t> back(wire.size());
  for (auto _ : state) {
    if (::write(fd, wire.data(), wire.size()) != static_cast<ssize_t>(wire.size()) ||
        !read_n(fd, back.data(), back.size())) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  ::close(fd);
}

BENCHMARK(BM_FramedDirect)->UseRealTime();
BENCHMARK(BM_FramedThroughSocks5)->UseRealTime();
BENCHMARK(BM_RawThroughSocks5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.per_iteration_ns;
  const double direct = ns["BM_FramedDirect/real_time"];
  const double proxied = ns["BM_FramedThroughSocks5/real_time"];
  const double raw = ns["BM_RawThroughSocks5/real_time"];
  if (direct > 0 && proxied > 0) {
    std::printf(
        "framed round trip through SOCKS5 %.0f ns vs direct %.0f ns (the proxy's own cost): "
        "ratio %.2f (goal: shown only)\n",
        proxied, direct, proxied / direct);
  }
  if (proxied > 0 && raw > 0) {
    std::printf(
        "framed round trip through SOCKS5, ours %.0f ns vs a plain TCP client %.0f ns: "
        "ratio %.2f (goal: 1.1)\n",
        proxied, raw, proxied / raw);
  }
  benchmark::Shutdown();
  return 0;
}
