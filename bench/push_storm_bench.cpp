// A configuration-push storm against the real service: 200 peers push as fast as they can
// while one more peer fetches again and again, once with real fsync and once with fsync made
// free (the service run with the free_fsync preload library), the two kinds of storm taking
// turns in one run. Prints the fetch latency during the storms (mean, compared round by round;
// p50, p90, p99, pooled over the rounds; max, the median of the storms' slowest), the storms'
// length (the median over the rounds) and how many pushes were acknowledged. Latencies are real
// time, which interleaving cannot shield from the machine's other load, so the storms run at a
// real-time priority where the superuser may set one (this program, the service and their
// threads), and other programs take no CPU from them.
//
// Needs the superuser (the service channel admits no one else here). The service runs with a
// temporary HOME on the fixed socket directory /tmp/Tavrin-service, so no other service may
// run meanwhile. To be admitted as a sibling of the service, this program first copies
// itself beside a copy of the service under the application's name and runs again from there.
#include <sched.h>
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
#include "bench/interleaved.h"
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
  // its figures. It is connected before the storm begins and fetches from its start: had it
  // connected during the storm, its first fetch would sometimes wait in the listening
  // socket's queue behind the 200 pushers' connections and sometimes not, and the slowest
  // fetch would jump between those two cases from one storm to the next.
  std::vector<double> fetch_ms;
  std::atomic<int> fetcher_state{0};  // 0: connecting, 1: connected, 2: storm begun, -1: failed
  auto set_state = [&](int state) {
    fetcher_state = state;
    fetcher_state.notify_all();
  };
  std::thread fetcher([&] {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await libkorvel::ipc::connect<Data, DataCodec>(5000, "_service");
          if (!conn) {
            set_state(-1);
            co_return;
          }
          set_state(1);
          fetcher_state.wait(1);  // nothing else runs on this thread meanwhile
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

  fetcher_state.wait(0);
  if (fetcher_state < 0) {
    fetcher.join();
    return result;
  }
  asio::io_context ctx(1);
  const auto start = Clock::now();
  for (int i = 0; i < kPeers; ++i) {
    asio::co_spawn(ctx, push_peer(records, i, acknowledged), asio::detached);
  }
  set_state(2);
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

// One storm against a service started for it, with real fsync or with fsync made free.
std::optional<StormResult> storm(bool free_fsync) {
  std::error_code ec;
  fs::remove_all(kSocketDir, ec);
  fs::remove_all(g_dir / "home", ec);
  fs::create_directories(g_dir / "home");
  std::vector<std::string> env;
  if (free_fsync) env.push_back("LD_PRELOAD=" + (g_dir / "libfree_fsync.so").string());
  const pid_t service = bench::start_service(g_dir / "service", g_dir / "home", env);
  std::optional<Data> records;
  if (bench::wait_serving(service)) records = fetch_records();
  std::optional<StormResult> result;
  if (records) result = run_storm(*records);
  bench::stop_service(service);
  if (!result || !result->ok) return std::nullopt;
  return result;
}

// The storms take turns, one of each a round; every figure is the median over the rounds.
constexpr int kMinRounds = 7;
constexpr int kMaxRounds = 121;
constexpr double kSeconds = 60;

void BM_PushStorms(benchmark::State& state) {
  std::vector<StormResult> storms[2];  // 0: real fsync, 1: free fsync
  for (auto _ : state) {
    const auto began = Clock::now();
    for (int round = 0; round < kMaxRounds; ++round) {
      const std::chrono::duration<double> elapsed = Clock::now() - began;
      if (round >= kMinRounds && elapsed.count() >= kSeconds) break;
      const bool ok = bench::take_turns(round, [&](int i) {
        std::optional<StormResult> result = storm(i == 1);
        if (result) storms[i].push_back(std::move(*result));
        return result.has_value();
      });
      if (!ok) {
        state.SkipWithError("the service did not serve, or a storm did not run");
        bench::pending_lines().push_back("push storm: no figures (a storm did not run)");
        return;
      }
    }
  }
  const auto& real = storms[0];
  const auto& free = storms[1];
  const int rounds = static_cast<int>(real.size());
  // The median over the rounds of `figure` of one side's storms, or of the two sides' ratio.
  auto of = [](const std::vector<StormResult>& side, auto figure) {
    std::vector<double> values;
    for (const StormResult& r : side) values.push_back(figure(r));
    return bench::median(std::move(values));
  };
  auto ratio_of = [&](auto figure) {
    std::vector<double> values;
    for (int i = 0; i < rounds; ++i) {
      const double b = figure(free[i]);
      values.push_back(b > 0 ? figure(real[i]) / b : 0.0);
    }
    return bench::median(std::move(values));
  };
  // The latencies are pooled over all rounds of a side: one storm's 200 or so fetches give a
  // percentile that moves with whichever mode of the latency a storm happened to sit in.
  auto pooled = [](const std::vector<StormResult>& side) {
    std::vector<double> all;
    for (const StormResult& r : side) all.insert(all.end(), r.fetch_ms.begin(), r.fetch_ms.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<double> real_ms = pooled(real), free_ms = pooled(free);
  auto ms = [](double v) { return fmt::format("{:.2f} ms", v); };
  const std::string over_rounds = fmt::format("medians of {} interleaved rounds", rounds);
  // The two sides are compared by each storm's mean latency. Their percentiles are shown beside
  // it but not compared: the latency has two modes (the runtime free, or busy with pushes), and
  // a middle percentile jumps between them with the share of each mode, which the machine's
  // other load moves from one run to the next.
  auto mean = [](const StormResult& r) {
    double sum = 0;
    for (double v : r.fetch_ms) sum += v;
    return sum / static_cast<double>(r.fetch_ms.size());
  };
  bench::pending_lines().push_back(
      bench::ratio_line("fetch during the storm, mean", ms(of(real, mean)) + " with fsync",
                        ms(of(free, mean)) + " with free fsync", over_rounds,
                        fmt::format("real time, each storm's mean, of {} and {} fetches in all",
                                    real_ms.size(), free_ms.size()),
                        ratio_of(mean), "none, for comparison"));
  bench::pending_lines().push_back(fmt::format(
      "fetch during the storm, percentiles (not compared): with fsync p50 {}, p99 {}; with free "
      "fsync p50 {}, p99 {}",
      ms(percentile(real_ms, 0.5)), ms(percentile(real_ms, 0.99)), ms(percentile(free_ms, 0.5)),
      ms(percentile(free_ms, 0.99))));
  // The slowest fetch of each storm, the median over the storms.
  const double p90 = percentile(real_ms, 0.9);
  const double max = of(real, [](const StormResult& r) { return r.fetch_ms.back(); });
  bench::pending_lines().push_back(bench::ratio_line(
      "fetch during the storm with fsync", "p90 " + ms(p90), "max " + ms(max), over_rounds,
      fmt::format("real time, p90 of {} fetches, max the median of the storms' slowest",
                  real_ms.size()),
      std::max(p90 / 50.0, max / 500.0), "p90 under 50 ms, max under 500 ms: 1 or less"));
  auto length = [](const StormResult& r) { return r.seconds * 1e3; };
  bench::pending_lines().push_back(
      bench::ratio_line(fmt::format("storm of {} peers x {} pushes", kPeers, kPushesPerPeer),
                        fmt::format("{:.0f} ms with fsync", of(real, length)),
                        fmt::format("{:.0f} ms with free fsync", of(free, length)), over_rounds,
                        "real time", ratio_of(length), "3 or less"));
  auto acknowledged = [](const std::vector<StormResult>& side) {
    int sum = 0;
    for (const StormResult& r : side) sum += r.acknowledged;
    return sum;
  };
  const int pushes = kPeers * kPushesPerPeer * rounds;
  bench::pending_lines().push_back(
      fmt::format("pushes acknowledged over the {} rounds: {} of {} with fsync, {} of {} with "
                  "free fsync",
                  rounds, acknowledged(real), pushes, acknowledged(free), pushes));
  state.counters["rounds"] = rounds;
}

BENCHMARK(BM_PushStorms)->Apply(bench::once);

// Every thread and process started from here on runs at the lowest real-time priority,
// round-robin: above every ordinary program, and sharing the CPU in turns among themselves.
bool run_at_real_time() {
  const sched_param param{.sched_priority = sched_get_priority_min(SCHED_RR)};
  return ::sched_setscheduler(0, SCHED_RR, &param) == 0;
}

int run_beside_service(int argc, char** argv, const fs::path& dir) {
  g_dir = dir;
  std::printf("%s\n", run_at_real_time()
                          ? "scheduling: the storms run at a real-time priority (round-robin)"
                          : "scheduling: ordinary (a real-time priority was refused)");
  const int status = bench::run_benchmarks(argc, argv);
  std::error_code ec;
  fs::remove_all(kSocketDir, ec);
  fs::remove_all(dir, ec);
  return status;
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
