// A payload's round trip over our WebSocket stream (one binary message each way, against an
// echoing WebSocket server on loopback) beside a raw TCP echo of the same bytes. The
// difference is the WebSocket framing and masking on both ends plus our stream's own work.
// Goal: the WebSocket round trip within 2x the raw echo.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/recording_reporter.h"
#include "libs/zul_common/src/websocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

constexpr size_t kPayload = 256;

// An echo server on 127.0.0.1 on a thread of its own, serving one connection at a time
// until the process ends: WebSocket messages, or raw bytes.
class EchoServer {
 public:
  explicit EchoServer(bool websocket) : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, websocket] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket sock(ctx_);
        acceptor_.accept(sock, ec);
        if (ec) return;
        sock.set_option(tcp::no_delay(true), ec);
        websocket ? serve_websocket(std::move(sock)) : serve_raw(std::move(sock));
      }
    });
    thread_.detach();
  }
  uint16_t port() const { return port_; }

 private:
  static void serve_websocket(tcp::socket sock) {
    beast::websocket::stream<tcp::socket> ws(std::move(sock));
    boost::system::error_code ec;
    ws.accept(ec);
    beast::flat_buffer buf;
    while (!ec) {
      buf.clear();
      ws.read(buf, ec);
      if (ec) break;
      ws.binary(true);
      ws.write(buf.data(), ec);
    }
  }
  static void serve_raw(tcp::socket sock) {
    std::vector<char> bytes(kPayload);
    boost::system::error_code ec;
    while (!ec) {
      asio::read(sock, asio::buffer(bytes), ec);
      if (ec) break;
      asio::write(sock, asio::buffer(bytes), ec);
    }
  }

  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Runs `task` on `ctx` until it finishes.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  ctx.restart();
  while (!out && ctx.run_one() > 0) {
  }
  return std::move(*out);
}

void BM_WebSocketRoundTrip(benchmark::State& state) {
  static EchoServer server(true);
  asio::io_context ctx;
  auto connected = run(ctx, zul_common::websocket::WsFramedStream::connect(
                                fmt::format("ws://127.0.0.1:{}/ws/id", server.port()), 5000));
  if (!connected) {
    state.SkipWithError(connected.error().message().c_str());
    return;
  }
  zul_common::websocket::WsFramedStream& ws = *connected;
  const zul_common::websocket::Bytes payload(kPayload, 0x5a);
  auto round_trip = [&]() -> asio::awaitable<bool> {
    if (!co_await ws.send_raw(payload)) co_return false;
    auto back = co_await ws.next();
    co_return back&&* back && (*back)->size() == kPayload;
  };
  for (auto _ : state) {
    if (!run(ctx, round_trip())) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kPayload));
}
BENCHMARK(BM_WebSocketRoundTrip)->UseRealTime();

void BM_RawTcpEcho(benchmark::State& state) {
  static EchoServer server(false);
  asio::io_context ctx;
  tcp::socket sock(ctx);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
  if (ec) {
    state.SkipWithError("connect failed");
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  std::vector<char> out(kPayload, 0x5a), in(kPayload);
  for (auto _ : state) {
    asio::write(sock, asio::buffer(out), ec);
    if (!ec) asio::read(sock, asio::buffer(in), ec);
    if (ec) {
      state.SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kPayload));
}
BENCHMARK(BM_RawTcpEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.per_iteration_ns;
  double ws = ns["BM_WebSocketRoundTrip/real_time"];
  double raw = ns["BM_RawTcpEcho/real_time"];
  if (ws > 0 && raw > 0) {
    std::printf(
        "%zu-byte round trip: WebSocket %.0f ns, raw TCP echo %.0f ns, ratio %.2f (goal: 2)\n",
        kPayload, ws, raw, ws / raw);
  }
  benchmark::Shutdown();
  return 0;
}
