// The framed TCP transport against a raw TCP echo of the same bytes over loopback.
//
// An echo thread per connection reads the bytes of one frame (header and payload) with blocking
// calls and writes them straight back. The framed side sends a payload with
// FramedStream::send_raw and waits for it with next(); the raw side writes the same frame bytes
// on a plain socket of the same runtime and reads them back, with no framing, buffering or
// copying. Their ratio is the cost the framed stream adds to a round trip.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/tcp.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using zul_common::tcp::Bytes;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayloadSizes[] = {64, 4096, 65536};

size_t frame_size(size_t payload) {
  return zul_common::bytes_codec::encode_header(payload)->size + payload;
}

bool transfer(int fd, uint8_t* bytes, size_t n, bool write) {
  for (size_t done = 0; done < n;) {
    ssize_t k = write ? ::write(fd, bytes + done, n - done) : ::read(fd, bytes + done, n - done);
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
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
      while (transfer(fd, bytes.data(), exchange, false) &&
             transfer(fd, bytes.data(), exchange, true)) {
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

// Sums of the time taken by each kind of round trip, over every run of one payload size.
struct Totals {
  double framed_ns = 0;
  double raw_ns = 0;
};
std::map<size_t, Totals> g_totals;

// Both kinds of round trip in the same iterations, alternating which goes first, so that other
// work on the machine slows both alike.
void BM_RoundTrip(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const size_t exchange = frame_size(payload);
  EchoServer framed_server(exchange);
  EchoServer raw_server(exchange);
  asio::io_context ctx;
  Totals run;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await zul_common::tcp::FramedStream::connect(framed_server.target(),
                                                                      std::nullopt, 2000);
        tcp::socket socket(ctx);
        co_await socket.async_connect(raw_server.endpoint(), asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        if (!stream) {
          state.SkipWithError("connect failed");
          co_return;
        }
        const Bytes data(payload, 'x');
        Bytes out(exchange, 'x');
        Bytes in(exchange);
        auto framed_trip = [&]() -> asio::awaitable<bool> {
          auto sent = co_await stream->send_raw(data);
          auto back = co_await stream->next();
          co_return sent&& back && back->ok() && (*back)->size() == payload;
        };
        auto raw_trip = [&]() -> asio::awaitable<bool> {
          co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
          co_await asio::async_read(socket, asio::buffer(in), asio::use_awaitable);
          co_return true;
        };
        bool framed_first = true;
        for (auto _ : state) {
          for (int leg = 0; leg < 2; ++leg) {
            const bool framed = (leg == 0) == framed_first;
            const auto start = Clock::now();
            const bool ok = framed ? co_await framed_trip() : co_await raw_trip();
            const double ns =
                std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            (framed ? run.framed_ns : run.raw_ns) += ns;
            if (!ok) {
              state.SkipWithError("exchange failed");
              co_return;
            }
          }
          framed_first = !framed_first;
        }
      },
      asio::detached);
  ctx.run();
  Totals& totals = g_totals[payload];
  totals.framed_ns += run.framed_ns;
  totals.raw_ns += run.raw_ns;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["framed_ns"] = run.framed_ns / iterations;
  state.counters["raw_ns"] = run.raw_ns / iterations;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload) * 4);
}

void payload_sizes(benchmark::internal::Benchmark* b) {
  for (size_t size : kPayloadSizes) b->Arg(static_cast<int64_t>(size));
}

BENCHMARK(BM_RoundTrip)->Apply(payload_sizes)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [size, totals] : g_totals) {
    if (totals.framed_ns <= 0 || totals.raw_ns <= 0) continue;
    std::printf(
        "framed TCP round trip of %zu bytes beside a raw echo of its frame: ratio %.2f (goal: "
        "1.2)\n",
        size, totals.framed_ns / totals.raw_ns);
  }
  benchmark::Shutdown();
  return 0;
}
