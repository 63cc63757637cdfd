// How a configuration-sync fetch scales with the size of the records: the service's whole
// answer to a fetch (handle(): the JSON text written from both records, the frame written to a
// socket) and the peer's receive of it (read and decoded), for 1k, 10k, 100k and 1M options,
// with the time per option, which must stay flat. Then the memory of one frame: the peak resident
// memory while the largest frame a peer may send is read and decoded, as a multiple of the frame's
// size.
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/config/config.h"
#include "src/ipc/data_connection.h"
#include "src/ipc/handle.h"

namespace {

namespace asio = boost::asio;
namespace cfg = zul_common::config;
using libkorvel::ipc::Connection;
using libkorvel::ipc::Data;
namespace data = libkorvel::ipc::data;

// A HOME of its own, so the benchmark never touches the user's configuration.
void use_bench_home() {
  static const std::filesystem::path home = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zul-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    setenv("HOME", pattern.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(home); });
    return std::filesystem::path(pattern);
  }();
}

// CONFIG2 holding `n` options (stored once per size).
void hold_options(size_t n) {
  static size_t held = 0;
  if (held == n) return;
  cfg::Config2 record = cfg::Config2::get();
  record.options.clear();
  for (size_t i = 0; i < n; ++i) record.options.emplace(fmt::format("option-{:07}", i), "Y");
  cfg::Config2::set(std::move(record));
  held = n;
}

// Nanoseconds per option of each size's fetch, for the comparison printed at the end.
std::map<int64_t, double> g_ns_per_option;

void BM_Fetch(benchmark::State& state) {
  use_bench_home();
  const auto n = static_cast<size_t>(state.range(0));
  hold_options(n);
  asio::io_context ctx(1);
  libkorvel::ipc::UnixSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  Connection service(std::move(a)), peer(std::move(b));
  size_t reply_bytes = 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    asio::co_spawn(ctx, libkorvel::ipc::handle(Data{data::SyncConfig{}}, service), asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          Connection::Received reply = co_await peer.next();
          reply_bytes = reply && *reply ? 1 : 0;
        },
        asio::detached);
    ctx.restart();
    ctx.run();
    if (reply_bytes == 0) {
      state.SkipWithError("no reply");
      return;
    }
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count();
  g_ns_per_option[state.range(0)] = ns / static_cast<double>(state.iterations()) / n;
  reply_bytes = libkorvel::ipc::encode_data(Data{data::SyncConfig{zul_common::Box(data::ConfigPair(
                                                cfg::Config::get(), cfg::Config2::get()))}})
                    .size();
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  state.counters["ns_per_option"] = g_ns_per_option[state.range(0)];
}
BENCHMARK(BM_Fetch)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(
    benchmark::kMillisecond);

// A value in KiB of /proc/self/status ("VmRSS", "VmHWM").
size_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == field + ":") {
      size_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// The peak resident memory while a connection reads and decodes one frame carrying
// `payload`, above what was resident before, as a multiple of the payload's size.
double frame_peak_ratio(const std::string& payload) {
  auto header = zul_common::bytes_codec::encode_header(payload.size());
  std::string bytes(reinterpret_cast<const char*>(header->bytes.data()), header->size);
  bytes += payload;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const size_t before = status_kib("VmRSS");
  {
    asio::io_context ctx(1);
    libkorvel::ipc::UnixSocket socket(ctx);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    Connection conn(std::move(socket));
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          Connection::Received received = co_await conn.next();
          benchmark::DoNotOptimize(received);
        },
        asio::detached);
    ctx.run();
  }
  writer.join();
  const size_t peak = status_kib("VmHWM");
  return static_cast<double>(peak - before) * 1024 / static_cast<double>(payload.size());
}

// A push whose Config2 carries `n` options, as a peer would send it.
std::string push_text(size_t n) {
  cfg::Config2 record;
  for (size_t i = 0; i < n; ++i) record.options.emplace(fmt::format("option-{:07}", i), "Y");
  return libkorvel::ipc::encode_data(
      Data{data::SyncConfig{zul_common::Box(data::ConfigPair(cfg::Config{}, std::move(record)))}});
}

}  // namespace

int main(int argc, char** argv) {
  // As the service sets it (service/main.cpp), so that freed frames leave the peak measure.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_ns_per_option.count(1'000) && g_ns_per_option.count(1'000'000)) {
    const double small = g_ns_per_option[1'000], large = g_ns_per_option[1'000'000];
    std::printf(
        "fetch time per option, 1M options against 1k: %.0f ns against %.0f ns, ratio %.2f "
        "(goal: 2 or less)\n",
        large, small, large / small);
  }
  std::string zeros = "[";
  while (zeros.size() + 2 < zul_common::bytes_codec::kDefaultMaxPacketLength - 1) zeros += "0,";
  zeros += "0]";
  std::printf(
      "largest frame, [0,0,...] of 32 MiB: peak memory to read and decode it, ratio %.2f "
      "(goal: 8 or less)\n",
      frame_peak_ratio(zeros));
  const std::string push = push_text(1'000'000);
  std::printf(
      "push of 1M options, %zu bytes: peak memory to read and decode it, ratio %.2f "
      "(goal: 8 or less)\n",
      push.size(), frame_peak_ratio(push));
  return 0;
}
