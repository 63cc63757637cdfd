// One configuration-sync fetch round trip over the real socket against the real service,
// beside a raw Unix-socket exchange of the same byte counts (the request's frame one way, the
// reply's frame back), interleaved in the same run, with the service and both ends here kept to
// one CPU. Prints the ratio of the two and the resident memory of the idle service.
//
// Needs the superuser (the service channel admits no one else here). The service is started
// with a temporary HOME on the fixed socket directory /tmp/Tavrin-service, so no other
// service may run meanwhile. To be admitted as a sibling of the service, this program first
// copies itself beside a copy of the service under the application's name and runs again
// from there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/beside_service.h"
#include "bench/interleaved.h"
#include "bench/on_runtime.h"
#include "bench/raw_exchange.h"
#include "src/ipc/data_connection.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using libkorvel::ipc::Connection;
using libkorvel::ipc::Data;
using libkorvel::ipc::DataCodec;
namespace data = libkorvel::ipc::data;

constexpr const char* kDirVariable = "SERVICE_BENCH_DIR";
using bench::kSocketDir;

size_t g_request_frame = 0;
size_t g_reply_frame = 0;

size_t frame_size(const Data& message) {
  const std::string text = libkorvel::ipc::encode_data(message);
  return zul_common::bytes_codec::encode_header(text.size())->size + text.size();
}

pid_t g_service = -1;

void BM_Fetch(benchmark::State& state) {
  asio::io_context ctx(1);
  zul_common::Result<Connection> conn = bench::run_to_end(
      ctx, libkorvel::ipc::connect<Data, DataCodec>(5000, std::string("_service")));
  if (!conn) {
    state.SkipWithError(("connect: " + conn.error().message()).c_str());
    return;
  }
  const Data fetch{data::SyncConfig{}};
  auto fetches = [&](int64_t n) -> asio::awaitable<bool> {
    for (int64_t i = 0; i < n; ++i) {
      zul_common::Result<void> sent = co_await conn->send(fetch);
      Connection::Received reply = co_await conn->next();
      if (!sent || !reply || !*reply) co_return false;
      benchmark::DoNotOptimize(*reply);
    }
    co_return true;
  };
  bench::RawExchange raw(g_request_frame, g_reply_frame);
  bench::compare_in(state, "fetch round trip", "3 or less",
                    {"service", [&](int64_t n) { return bench::run_to_end(ctx, fetches(n)); }},
                    {"raw exchange", [&](int64_t n) { return raw.run(n); }},
                    {.clock = bench::Clock::cpu, .processes = {g_service}});
  state.counters["request_bytes"] = static_cast<double>(g_request_frame);
  state.counters["reply_bytes"] = static_cast<double>(g_reply_frame);
}

BENCHMARK(BM_Fetch)->Apply(bench::once);

std::optional<std::string> vm_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(6);
  }
  return std::nullopt;
}

// The sizes of the request and reply frames of one fetch.
bool measure_frames() {
  asio::io_context ctx(1);
  bool ok = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await libkorvel::ipc::connect<Data, DataCodec>(5000, "_service");
        if (!conn) co_return;
        const Data fetch{data::SyncConfig{}};
        if (!co_await conn->send(fetch)) co_return;
        Connection::Received reply = co_await conn->next();
        if (!reply || !*reply) co_return;
        g_request_frame = frame_size(fetch);
        g_reply_frame = frame_size(**reply);
        ok = true;
      },
      asio::detached);
  ctx.run();
  return ok;
}

int run_beside_service(int argc, char** argv, const fs::path& dir) {
  // Before the service starts, so that it runs on the same CPU as both ends here, and at
  // their priority.
  bench::keep_to_one_cpu();
  bench::raise_priority();
  std::error_code ec;
  fs::remove_all(kSocketDir, ec);
  fs::create_directories(dir / "home");
  g_service = bench::start_service(dir / "service", dir / "home");
  int status = 1;
  if (!bench::wait_serving(g_service) || !measure_frames()) {
    std::fprintf(stderr, "service_bench: the service did not serve\n");
  } else {
    const std::optional<std::string> idle = vm_rss(g_service);
    status = bench::run_benchmarks(argc, argv);
    std::printf("frames: request %zu bytes, reply %zu bytes\n", g_request_frame, g_reply_frame);
    std::printf("idle service VmRSS:%s\n", idle.value_or(" unknown").c_str());
  }
  bench::stop_service(g_service);
  fs::remove_all(kSocketDir, ec);
  fs::remove_all(dir, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("service_bench: skipped, the service channel admits only the superuser here\n");
    return 0;
  }
  if (const char* dir = std::getenv(kDirVariable)) return run_beside_service(argc, argv, dir);

  return bench::rerun_beside_service("service-bench", argv, kDirVariable, SERVICE_EXE);
}
