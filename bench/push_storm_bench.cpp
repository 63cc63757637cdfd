// A configuration-push storm against the real service: 200 peers push as fast as they can
// while one more peer fetches again and again, once with real fsync and once with fsync made
// free (the service run with the free_fsync preload library), in one run. Prints the fetch
// latency during each storm (p50, p90, p99, max), the storm's length and how many pushes
// were acknowledged.
//
// Needs the superuser (the service channel admits no one else here). The service runs with a
// temporary HOME on the fixed socket directory /tmp/Tavrin-service, so no other service may
// run meanwhile. To be admitted as a sibling of the service, this program first copies
// itself beside a copy of the service under the application's name and runs again from there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/beside_service.h"
#include "src/ipc/data_connection.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using libkorvel::ipc::Connection;
using libkorvel::ipc::Data;
using libkorvel::ipc::DataCodec;
namespace data = libkorvel::ipc::data;

constexpr const char* kDirVariable = "PUSH_STORM_BENCH_DIR";
using bench::kSocketDir;
constexpr int kPeers = 200;
constexpr int kPushesPerPeer = 20;

struct StormResult {
  double seconds = 0;
  int acknowledged = 0;
  std::vector<double> fetch_ms;  // sorted
  bool ok = false;
};

std::map<int, StormResult> g_results;  // by mode: 0 real fsync, 1 free fsync

std::optional<Data> fetch_records() {
  asio::io_context ctx(1);
  std::optional<Data> records;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await libkorvel::ipc::connect<Data, DataCodec>(5000, "_service");
        if (!conn || !co_await conn->send(Data{data::SyncConfig{}})) co_return;
        Connection::Received reply = co_await conn->next();
        if (reply && *reply) records = std::move(**reply);
      },
      asio::detached);
  ctx.run();
  return records;
}

// One pushing peer: kPushesPerPeer pushes, each waiting for its acknowledgement.
asio::awaitable<void> push_peer(Data push, int index, std::atomic<int>& acknowledged) {
  auto conn = co_await libkorvel::ipc::connect<Data, DataCodec>(10'000, "_service");
  if (!conn) co_return;
  auto& pair = **std::get<data::SyncConfig>(push).value;
  for (int round = 0; round < kPushesPerPeer; ++round) {
    pair.second.options["storm-marker"] = fmt::format("{}-{}", index, round);
    if (!co_await conn->send(push)) co_return;
    Connection::Received ack = co_await conn->next();
    if (!ack || !*ack) co_return;
    ++acknowledged;
  }
}

StormResult run_storm(const Data& records) {
  StormResult result;
  std::atomic<bool> storming{true};
  std::atomic<int> acknowledged{0};

  // The fetching peer, on a thread and runtime of its own so the pushers' work is not in
  // its figures.
  std::vector<double> fetch_ms;
  std::thread fetcher([&] {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await libkorvel::ipc::connect<Data, DataCodec>(5000, "_service");
          if (!conn) co_return;
          const Data fetch{data::SyncConfig{}};
          while (storming) {
            const auto start = Clock::now();
            if (!co_await conn->send(fetch)) co_return;
            Connection::Received reply = co_await conn->next();
            if (!reply || !*reply) co_return;
            fetch_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          }
        },
        asio::detached);
    ctx.run();
  });

  asio::io_context ctx(1);
  const auto start = Clock::now();
  for (int i = 0; i < kPeers; ++i) {
    asio::co_spawn(ctx, push_peer(records, i, acknowledged), asio::detached);
  }
  ctx.run();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  storming = false;
  fetcher.join();
  result.acknowledged = acknowledged;
  std::sort(fetch_ms.begin(), fetch_ms.end());
  result.fetch_ms = std::move(fetch_ms);
  result.ok = !result.fetch_ms.empty();
  return result;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

fs::path g_dir;

// One storm per iteration against a service started for it; arg 0 real fsync, 1 free fsync.
void BM_PushStorm(benchmark::State& state) {
  const bool free_fsync = state.range(0) == 1;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(kSocketDir, ec);
    fs::remove_all(g_dir / "home", ec);
    fs::create_directories(g_dir / "home");
    std::vector<std::string> env;
    if (free_fsync) env.push_back("LD_PRELOAD=" + (g_dir / "libfree_fsync.so").string());
    const pid_t service = bench::start_service(g_dir / "service", g_dir / "home", env);
    std::optional<Data> records;
    if (bench::wait_serving(service)) records = fetch_records();
    if (!records) {
      state.SkipWithError("the service did not serve");
    } else {
      StormResult result = run_storm(*records);
      state.SetIterationTime(result.seconds);
      state.counters["fetch_p50_ms"] = percentile(result.fetch_ms, 0.5);
      state.counters["fetch_p99_ms"] = percentile(result.fetch_ms, 0.99);
      state.counters["acked"] = result.acknowledged;
      g_results[free_fsync ? 1 : 0] = std::move(result);
    }
    bench::stop_service(service);
  }
  state.SetLabel(free_fsync ? "free fsync" : "fsync");
}

BENCHMARK(BM_PushStorm)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void report() {
  const StormResult& real = g_results[0];
  const StormResult& free = g_results[1];
  if (!real.ok || !free.ok) {
    std::printf("push storm: no figures (a storm did not run)\n");
    return;
  }
  auto line = [&](const char* what, double p) {
    const double a = percentile(real.fetch_ms, p), b = percentile(free.fetch_ms, p);
    std::printf(
        "fetch during the storm, %s: %.2f ms with fsync, %.2f ms with free fsync, ratio %.2f "
        "(goal: none, for comparison)\n",
        what, a, b, b > 0 ? a / b : 0.0);
  };
  line("p50", 0.5);
  line("p99", 0.99);
  const double p90 = percentile(real.fetch_ms, 0.9);
  const double max = real.fetch_ms.back();
  std::printf(
      "fetch during the storm with fsync: p90 %.2f ms, max %.2f ms over %zu fetches, "
      "ratio %.2f (goal: p90 under 50 ms, max under 500 ms: 1 or less)\n",
      p90, max, real.fetch_ms.size(), std::max(p90 / 50.0, max / 500.0));
  std::printf(
      "storm of %d peers x %d pushes: %.0f ms with fsync, %.0f ms with free fsync, "
      "ratio %.2f (goal: 3 or less)\n",
      kPeers, kPushesPerPeer, real.seconds * 1e3, free.seconds * 1e3,
      free.seconds > 0 ? real.seconds / free.seconds : 0.0);
  std::printf("pushes acknowledged: %d of %d with fsync, %d of %d with free fsync\n",
              real.acknowledged, kPeers * kPushesPerPeer, free.acknowledged,
              kPeers * kPushesPerPeer);
}

int run_beside_service(int argc, char** argv, const fs::path& dir) {
  g_dir = dir;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  report();
  std::error_code ec;
  fs::remove_all(kSocketDir, ec);
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("push_storm_bench: skipped, the service channel admits only the superuser here\n");
    return 0;
  }
  if (const char* dir = std::getenv(kDirVariable)) return run_beside_service(argc, argv, dir);

  return bench::rerun_beside_service("push-storm-bench", argv, kDirVariable, SERVICE_EXE,
                                     {FREE_FSYNC_LIB});
}
