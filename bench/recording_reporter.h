// A console reporter that also keeps the real and the CPU time per iteration of every run, so
// that a benchmark program can print its comparisons ("ratio R (goal: G)") once the runs are
// done. CPU time suits single-threaded work on a busy machine; real time suits exchanges.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        per_iteration_ns[run.benchmark_name()] =
            run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        cpu_per_iteration_ns[run.benchmark_name()] =
            run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_iteration_ns;
  std::map<std::string, double> cpu_per_iteration_ns;
};

}  // namespace bench
