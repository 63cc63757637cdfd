// Comparisons that hold still on a busy machine. The two sides of a comparison run in the same
// process in short batches that take turns (each round one batch of each, the first side
// alternating), so whatever else the machine does meanwhile slows both alike; and the figures
// are medians over many rounds, so the batches that another program interrupted do not move
// them. The ratio is the median of the rounds' own ratios. (A plan may take each side's
// fastest rounds instead: see single_thread_plan().)
//
// Each comparison is one benchmark run once (Iterations(1)); its line
//   "WHAT: SIDE A T, SIDE B T, medians of N interleaved rounds (CLOCK), ratio R (goal: G)"
// is printed by run_benchmarks() after every benchmark has run.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace bench {

// What a batch is timed by. Real time suits waits for the disk; CPU time is what a busy
// machine disturbs least: `thread_cpu` (the calling thread's) suits work done on that thread
// alone, `cpu` (every thread of this process and of the plan's other processes) suits
// exchanges between threads and processes, whose real time on a busy machine is mostly the
// scheduler's delays in waking each end.
enum class Clock { real, thread_cpu, cpu };

struct Side {
  std::string name;
  // Runs `n` operations; false when one fails.
  std::function<bool(int64_t n)> run;
  // Each figure is the time of one operation divided by this (an operation's options, say).
  double units = 1;
  // Runs before every batch, untimed (puts in place what the batch works on).
  std::function<void()> prepare = {};
};

// Keeps the calling thread, and every thread and process it starts from then on, to one CPU:
// the last this process may use. Call it first thing in main, before any thread starts. Both
// ends of an exchange then run on that CPU, so that a reply is never delayed by the waking of
// another CPU, which costs what a loaded machine's state happens to make it (the dearest part
// on a virtual machine) and so moves the figures from one run to the next. False when the
// process's CPUs cannot be read or set.
inline bool keep_to_one_cpu() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  if (last < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

inline bool on_one_cpu() {
  cpu_set_t allowed;
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

// A side's run made of one operation repeated: `op()` returns false when it failed.
template <class Op>
std::function<bool(int64_t)> each(Op op) {
  return [op = std::move(op)](int64_t n) mutable {
    for (int64_t i = 0; i < n; ++i) {
      if (!op()) return false;
    }
    return true;
  };
}

struct Plan {
  Clock clock = Clock::real;
  // For Clock::cpu: the other processes taking part (a proxy, the service).
  std::vector<pid_t> processes = {};
  // Each side's batch is sized to take about this long.
  double batch_ms = 1;
  // Rounds go on until this long has passed and at least `min_rounds` were run.
  double seconds = 3;
  int min_rounds = 25;
  int max_rounds = 5000;
  // Each side's figure is its fastest twentieth of rounds (the 5th percentile) and the ratio
  // that of the two figures: see single_thread_plan().
  bool fastest = false;
};

// The plan for work done on the calling thread alone, timed by its CPU time. What such work
// costs depends on the memory caches and on the core it runs on, which a busy machine shares
// out: other programs' use of them only ever slows a round, by different amounts for the two
// sides (far more for a side whose data does not fit the core's own cache), and for as long as
// their load lasts, seconds or a whole run; so a median of the rounds, and even of their
// ratios, follows that load from one run to the next. The fastest rounds are those it
// disturbed least: each side's figure is its fastest twentieth, over 10 s of rounds.
inline Plan single_thread_plan() {
  return {.clock = Clock::thread_cpu, .seconds = 10, .fastest = true};
}

// The figures of the rounds (medians, or fastest twentieths), per operation (and unit), in
// nanoseconds.
struct Figures {
  double ours_ns = 0;
  double base_ns = 0;
  double ratio = 0;
  int rounds = 0;
  std::string error;  // empty when every batch ran
};

// What the figures of `rounds` rounds of `plan` are, for the comparison line.
inline std::string rounds_text(const Plan& plan, int rounds) {
  return fmt::format("{} of {} interleaved rounds", plan.fastest ? "fastest twentieth" : "medians",
                     rounds);
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid)) +
          upper) /
         2;
}

// The value below which a twentieth of `values` lie (the nearest rank).
inline double fastest_twentieth(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t at = (values.size() - 1) / 20;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Runs both sides of round `round`, the first one first in even rounds and second in odd ones;
// `side(i)` runs side i and returns false when it failed.
template <class RunSide>
bool take_turns(int round, RunSide side) {
  const int first = round % 2;
  return side(first) && side(1 - first);
}

inline std::optional<double> clock_ns(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return std::nullopt;
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The reading of the plan's clock; none when a process taking part is gone.
inline std::optional<double> now_ns(const Plan& plan) {
  switch (plan.clock) {
    case Clock::real:
      return clock_ns(CLOCK_MONOTONIC);
    case Clock::thread_cpu:
      return clock_ns(CLOCK_THREAD_CPUTIME_ID);
    case Clock::cpu:
      break;
  }
  std::optional<double> sum = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  for (pid_t pid : plan.processes) {
    clockid_t clock;
    std::optional<double> ns;
    if (::clock_getcpuclockid(pid, &clock) == 0) ns = clock_ns(clock);
    if (!sum || !ns) return std::nullopt;
    *sum += *ns;
  }
  return sum;
}

// The time `n` operations of `side` take, or none when one failed.
inline std::optional<double> time_batch(Side& side, int64_t n, const Plan& plan) {
  if (side.prepare) side.prepare();
  const std::optional<double> start = now_ns(plan);
  if (!start || !side.run(n)) return std::nullopt;
  const std::optional<double> end = now_ns(plan);
  if (!end) return std::nullopt;
  return *end - *start;
}

// The batch size of `side` for `plan`: a batch is grown until it lasts at least half the
// planned time (which also warms the side up), then the median of a few batches of that size
// gives the time of one operation, so that one interrupted batch does not set the size; 0 when
// an operation failed.
inline int64_t batch_size(Side& side, const Plan& plan) {
  const double target = plan.batch_ms * 1e6;
  int64_t n = 1;
  for (;;) {
    const std::optional<double> took = time_batch(side, n, plan);
    if (!took) return 0;
    if (*took >= target / 2 || n >= (int64_t{1} << 30)) break;
    const double grow = std::clamp(target / std::max(*took, 1.0), 2.0, 16.0);
    n = static_cast<int64_t>(static_cast<double>(n) * grow);
  }
  std::vector<double> per_op;
  for (int i = 0; i < 5; ++i) {
    const std::optional<double> took = time_batch(side, n, plan);
    if (!took) return 0;
    per_op.push_back(*took / static_cast<double>(n));
  }
  return std::max<int64_t>(1, static_cast<int64_t>(target / std::max(median(per_op), 1.0) + 0.5));
}

inline Figures compare(Side& ours, Side& base, const Plan& plan) {
  Figures figures;
  Side* sides[2] = {&ours, &base};
  int64_t n[2] = {batch_size(ours, plan), batch_size(base, plan)};
  if (n[0] == 0 || n[1] == 0) {
    figures.error = (n[0] == 0 ? ours.name : base.name) + " failed";
    return figures;
  }
  std::vector<double> per_op[2], ratios;
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < plan.max_rounds; ++round) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
    if (round >= plan.min_rounds && elapsed.count() >= plan.seconds) break;
    double ns[2] = {0, 0};
    const bool ok = take_turns(round, [&](int i) {
      const std::optional<double> took = time_batch(*sides[i], n[i], plan);
      if (!took) return false;
      ns[i] = *took / static_cast<double>(n[i]) / sides[i]->units;
      return true;
    });
    if (!ok) {
      figures.error = "a round failed";
      return figures;
    }
    per_op[0].push_back(ns[0]);
    per_op[1].push_back(ns[1]);
    ratios.push_back(ns[1] > 0 ? ns[0] / ns[1] : 0);
  }
  figures.rounds = static_cast<int>(ratios.size());
  if (plan.fastest) {
    figures.ours_ns = fastest_twentieth(std::move(per_op[0]));
    figures.base_ns = fastest_twentieth(std::move(per_op[1]));
    figures.ratio = figures.base_ns > 0 ? figures.ours_ns / figures.base_ns : 0;
  } else {
    figures.ours_ns = median(per_op[0]);
    figures.base_ns = median(per_op[1]);
    figures.ratio = median(std::move(ratios));
  }
  return figures;
}

// A duration in nanoseconds, in the unit that keeps it short.
inline std::string duration_text(double ns) {
  if (ns < 1e4) return fmt::format("{:.0f} ns", ns);
  if (ns < 1e6) return fmt::format("{:.1f} us", ns / 1e3);
  return fmt::format("{:.2f} ms", ns / 1e6);
}

inline std::vector<std::string>& pending_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// How a plan's figures were measured, for the comparison line.
inline std::string clock_text(const Plan& plan) {
  switch (plan.clock) {
    case Clock::real:
      return "real time";
    case Clock::thread_cpu:
      return "CPU time";
    case Clock::cpu:
      break;
  }
  return on_one_cpu() ? "CPU time of every end, all on one CPU" : "CPU time of every end";
}

// The comparison line of two sides' figures, given as text; `rounds` says what the figures
// are of the rounds (rounds_text()). A ratio under 0.1 keeps a third decimal, so that two runs
// can still be told apart by more than the last digit's rounding.
inline std::string ratio_line(const std::string& what, const std::string& ours,
                              const std::string& base, const std::string& rounds,
                              const std::string& measure, double ratio, const std::string& goal) {
  return fmt::format("{}: {}, {}, {} ({}), ratio {:.{}f} (goal: {})", what, ours, base, rounds,
                     measure, ratio, ratio < 0.1 ? 3 : 2, goal);
}

// Runs the comparison as the one iteration of `state` and keeps its line for the end. The row
// of the benchmark shows the whole comparison's time and the figures as counters.
inline void compare_in(benchmark::State& state, const std::string& what, const std::string& goal,
                       Side ours, Side base, const Plan& plan = {}) {
  Figures figures;
  for (auto _ : state) figures = compare(ours, base, plan);
  if (!figures.error.empty()) {
    state.SkipWithError(figures.error.c_str());
    pending_lines().push_back(what + ": no figures (" + figures.error + ")");
    return;
  }
  state.counters["ours_ns"] = figures.ours_ns;
  state.counters["base_ns"] = figures.base_ns;
  state.counters["ratio"] = figures.ratio;
  state.counters["rounds"] = figures.rounds;
  pending_lines().push_back(ratio_line(what, ours.name + " " + duration_text(figures.ours_ns),
                                       base.name + " " + duration_text(figures.base_ns),
                                       rounds_text(plan, figures.rounds), clock_text(plan),
                                       figures.ratio, goal));
}

// For BENCHMARK(...)->Apply(bench::once): a comparison runs its rounds in one iteration.
inline void once(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

// Raises the calling thread's priority to a nice value of -10, which every thread and process
// it starts from then on inherits, so that other programs on a loaded machine delay the
// measured work less (most of all the real-time figures, the latencies, which interleaving
// cannot protect). Only the superuser may; for others this does nothing and returns false.
inline bool raise_priority() {
  return ::setpriority(PRIO_PROCESS, 0, -10) == 0;
}

// Runs the benchmarks the command line selects, then prints their comparison lines.
inline int run_benchmarks(int argc, char** argv) {
  std::printf("%s\n", raise_priority() ? "priority: raised to nice -10"
                                       : "priority: as started (raising it needs the superuser)");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::fflush(stdout);
  for (const std::string& line : pending_lines()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
