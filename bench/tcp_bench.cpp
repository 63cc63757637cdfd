// The framed TCP transport against a raw TCP echo of the same bytes over loopback.
//
// An echo thread per connection reads the bytes of one frame (header and payload) with blocking
// calls and writes them straight back. The framed side sends a payload with
// FramedStream::send_raw and waits for it with next(); the raw side writes the same frame bytes
// on a plain socket of the same runtime and reads them back, with no framing, buffering or
// copying. Their ratio is the cost the framed stream adds to a round trip. Every thread is kept
// to one CPU.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/interleaved.h"
#include "bench/on_runtime.h"
#include "bench/raw_exchange.h"
#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/tcp.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using zul_common::tcp::Bytes;

size_t frame_size(size_t payload) {
  return zul_common::bytes_codec::encode_header(payload)->size + payload;
}

// Echoes `exchange` bytes at a time on one accepted loopback connection until it closes.
class EchoServer {
 public:
  explicit EchoServer(size_t exchange) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, exchange] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::vector<uint8_t> bytes(exchange);
      while (bench::transfer(fd, bytes.data(), exchange, false) &&
             bench::transfer(fd, bytes.data(), exchange, true)) {
      }
      ::close(fd);
    });
  }
  ~EchoServer() {
    thread_.join();
    ::close(listener_);
  }

  std::string target() const { return fmt::format("127.0.0.1:{}", port_); }
  tcp::endpoint endpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void BM_RoundTrip(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const size_t exchange = frame_size(payload);
  EchoServer framed_server(exchange);
  EchoServer raw_server(exchange);
  asio::io_context ctx;
  // The connections end before the servers, which wait for them to close.
  auto stream = bench::run_to_end(
      ctx, zul_common::tcp::FramedStream::connect(framed_server.target(), std::nullopt, 2000));
  tcp::socket socket(ctx);
  boost::system::error_code ec;
  socket.connect(raw_server.endpoint(), ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (!stream || ec) {
    state.SkipWithError("connect failed");
    return;
  }
  const Bytes data(payload, 'x');
  Bytes out(exchange, 'x');
  Bytes in(exchange);
  auto framed_trips = [&](int64_t n) -> asio::awaitable<bool> {
    for (int64_t i = 0; i < n; ++i) {
      auto sent = co_await stream->send_raw(data);
      auto back = co_await stream->next();
      if (!sent || !back || !back->ok() || (*back)->size() != payload) co_return false;
    }
    co_return true;
  };
  auto raw_trips = [&](int64_t n) -> asio::awaitable<bool> {
    for (int64_t i = 0; i < n; ++i) {
      co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      co_await asio::async_read(socket, asio::buffer(in), asio::use_awaitable);
    }
    co_return true;
  };
  bench::compare_in(
      state,
      fmt::format("framed TCP round trip of {} bytes beside a raw echo of its frame", payload),
      "1.2", {"framed", [&](int64_t n) { return bench::run_to_end(ctx, framed_trips(n)); }},
      {"raw", [&](int64_t n) { return bench::run_to_end(ctx, raw_trips(n)); }},
      {.clock = bench::Clock::cpu});
}

BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->Apply(bench::once);

}  // namespace

int main(int argc, char** argv) {
  bench::keep_to_one_cpu();
  return bench::run_benchmarks(argc, argv);
}
