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

#include "bench/interleaved.h"
#include "bench/on_runtime.h"
#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/proxy.h"
#include "libs/zul_common/src/tcp.h"

// Starts an echo server in this process and microsocks as a child process, both on first use, then
// times round trips on connections that stay open for the whole comparison. The benchmark opens
// our framed stream through the proxy first; argument 0 sets it beside a framed stream straight to
// the echo server, argument 1 beside a blocking client. Connecting and handshakes come before
// compare_in, so they stay out of the timed runs. The plan names the proxy's process, since part
// of a proxied trip's work is done there.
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
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // accepting thread takes the descriptor by value and is detached, so it does not touch the
  // object.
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
        // Without this, Nagle's algorithm could hold back a small write until earlier data is
        // acknowledged, and that wait would show in the round trips.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
          char buf[16384];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            // Bytes go back as they came, with no regard for frame borders. End of stream, an
            // error or a short write ends the connection.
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
  // A probe socket finds a free port and is closed before microsocks is told to bind it. The
  // constructor then waits until the proxy accepts a connection, so ready() stays false if the
  // start fails or takes too long.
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
    // These pointers lead into the strings of argv, which must stay unchanged until posix_spawn
    // returns. The null pointer marks the end of the list.
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn leaves pid_ at -1, which skips the wait below and leaves the destructor
    // nothing to stop.
    if (::posix_spawn(&pid_, kMicrosocks, &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up to 500 tries with 10 ms between them, so roughly five seconds at most when connections
    // are refused at once.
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
  pid_t pid() const { return pid_; }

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
  // A static object, unlike the echo server's pointer that is never deleted, because its
  // destructor has to run at exit to stop and reap the child.
  static Socks5Proxy proxy;
  return proxy;
}
std::string echo_target() {
  return "127.0.0.1:" + std::to_string(echo().port());
}

// Our framed stream's round trips, `n` at a time, on `ctx`.
bench::Side framed_trips(std::string name, asio::io_context& ctx, FramedStream& stream) {
  // The stream is held by reference and must outlive the returned side. The callable below keeps
  // its own copy of this lambda, because a coroutine lambda's captures live in the lambda object
  // and not in the coroutine.
  auto trips = [&stream](int64_t n) -> asio::awaitable<bool> {
    const Bytes payload(kPayload, 0x5a);
    for (int64_t i = 0; i < n; ++i) {
      auto sent = co_await stream.send_raw(payload);
      auto back = co_await stream.next();
      if (!sent || !back || !*back || (*back)->size() != kPayload) co_return false;
    }
    co_return true;
  };
  return {std::move(name), [&ctx, trips](int64_t n) { return bench::run_to_end(ctx, trips(n)); }};
}

asio::awaitable<zul_common::Result<FramedStream>> connect_direct() {
  co_return co_await FramedStream::connect(echo_target(), std::nullopt, 3000);
}

// Our proxy road: the SOCKS5 handshake by our client, then our framed stream over the tunnel.
asio::awaitable<zul_common::Result<FramedStream>> connect_through_socks5() {
  auto proxy = zul_common::proxy::Proxy::create(
      "socks5://127.0.0.1:" + std::to_string(socks().port()), 3000);
  if (!proxy) co_return proxy.error().to_error();
  auto tunnel = co_await std::move(*proxy).connect(echo_target(), std::nullopt);
  if (!tunnel) co_return tunnel.error();
  co_return zul_common::tcp::from_stream(std::move(tunnel->stream), tunnel->local_addr);
}

// TCP may deliver an answer in pieces: with n = 10, a read of 4 moves out forward by 4 and leaves
// 6 to read. False means the stream ended or failed first.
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
class PlainClient {
 public:
  PlainClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to = loopback(socks().port());
    uint8_t reply[10];
    // The request carries the port high byte first: 40000 would go out as 156, 64.
    const uint16_t port = echo().port();
    const uint8_t greeting[] = {5, 1, 0};
    const uint8_t request[] = {5,
                               1,
                               0,
                               1,
                               127,
                               0,
                               0,
                               1,
                               static_cast<uint8_t>(port >> 8),
                               static_cast<uint8_t>(port & 0xff)};
    // The && chain keeps the order the handshake needs, as the request may follow only after the
    // greeting is answered. A zero second byte in the last reply means the proxy reached the echo
    // server.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                 ::write(fd_, greeting, sizeof greeting) == sizeof greeting &&
                 read_n(fd_, reply, 2) && ::write(fd_, request, sizeof request) == sizeof request &&
                 read_n(fd_, reply, 10) && reply[1] == 0;
    // The frame is encoded once here, so run() spends nothing on encoding. The echo returns it
    // unchanged, hence back_ has the same size.
    zul_common::bytes_codec::ByteBuffer frame(64);
    const Bytes payload(kPayload, 0x5a);
    (void)zul_common::bytes_codec::BytesCodec().encode(payload, frame);
    wire_.assign(frame.data(), frame.data() + frame.size());
    back_.resize(wire_.size());
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;
  ~PlainClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool run(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      if (::write(fd_, wire_.data(), wire_.size()) != static_cast<ssize_t>(wire_.size()) ||
          !read_n(fd_, back_.data(), back_.size())) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::vector<uint8_t> wire_, back_;
};

// A function and not a constant, because the pid is known only once socks() has started the proxy.
bench::Plan kPlan() {
  return {.clock = bench::Clock::cpu, .processes = {socks().pid()}};
}

// Both comparisons take our road through the proxy as their first side.
void BM_ThroughSocks5(benchmark::State& state) {
  if (!socks().ready()) {
    state.SkipWithError("microsocks is not installed or did not start");
    return;
  }
  // Declared before the streams that run on it, so it is destroyed after them.
  asio::io_context ctx;
  auto proxied = bench::run_to_end(ctx, connect_through_socks5());
  if (!proxied) {
    state.SkipWithError(proxied.error().message().c_str());
    return;
  }
  bench::Side ours = framed_trips("ours through SOCKS5", ctx, *proxied);
  if (state.range(0) == 0) {
    auto direct = bench::run_to_end(ctx, connect_direct());
    if (!direct) {
      state.SkipWithError(direct.error().message().c_str());
      return;
    }
    bench::compare_in(
        state, "framed round trip through SOCKS5 beside a direct one (the proxy's own cost)",
        "shown only", std::move(ours), framed_trips("ours direct", ctx, *direct), kPlan());
  } else {
    PlainClient plain;
    if (!plain.connected()) {
      state.SkipWithError("SOCKS5 handshake failed");
      return;
    }
    bench::compare_in(
        state, "framed round trip through SOCKS5 beside a plain TCP client", "1.1", std::move(ours),
        {"plain client through SOCKS5", [&](int64_t n) { return plain.run(n); }}, kPlan());
  }
}

BENCHMARK(BM_ThroughSocks5)->Arg(0)->Arg(1)->Apply(bench::once);

}  // namespace

// With SIGPIPE ignored, writing to a closed connection returns an error that the write checks
// handle, where the signal would end the program.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Comes before the benchmarks start the echo threads and the proxy, since on Linux new threads
  // and processes inherit the CPU set of their creator.
  bench::keep_to_one_cpu();
  return bench::run_benchmarks(argc, argv);
}
