// One configuration-sync fetch round trip over the real socket against the real service,
// beside a raw Unix-socket exchange of the same byte counts (the request's frame one way, the
// reply's frame back) in the same run. Prints the ratio of the two and the resident memory of
// the idle service.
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

#include "bench/raw_exchange.h"
#include "bench/recording_reporter.h"
#include "src/ipc/data_connection.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using libkorvel::ipc::Connection;
using libkorvel::ipc::Data;
using libkorvel::ipc::DataCodec;
namespace data = libkorvel::ipc::data;

constexpr const char* kDirVariable = "SERVICE_BENCH_DIR";
const fs::path kSocketDir = "/tmp/Tavrin-service";

size_t g_request_frame = 0;
size_t g_reply_frame = 0;

size_t frame_size(const Data& message) {
  const std::string text = libkorvel::ipc::encode_data(message);
  return zul_common::bytes_codec::encode_header(text.size())->size + text.size();
}

void BM_ServiceFetch(benchmark::State& state) {
  asio::io_context ctx(1);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        zul_common::Result<Connection> conn =
            co_await libkorvel::ipc::connect<Data, DataCodec>(5000, "_service");
        if (!conn) {
          state.SkipWithError(("connect: " + conn.error().message()).c_str());
          co_return;
        }
        const Data fetch{data::SyncConfig{}};
        for (auto _ : state) {
          zul_common::Result<void> sent = co_await conn->send(fetch);
          Connection::Received reply = co_await conn->next();
          if (!sent || !reply || !*reply) {
            state.SkipWithError("round trip failed");
            break;
          }
          benchmark::DoNotOptimize(*reply);
        }
      },
      asio::detached);
  ctx.run();
  state.counters["request_bytes"] = static_cast<double>(g_request_frame);
  state.counters["reply_bytes"] = static_cast<double>(g_reply_frame);
}

void BM_RawExchange(benchmark::State& state) {
  bench::run_raw_exchange(state, g_request_frame, g_reply_frame);
}

BENCHMARK(BM_RawExchange)->UseRealTime();
BENCHMARK(BM_ServiceFetch)->UseRealTime();

std::optional<std::string> vm_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(6);
  }
  return std::nullopt;
}

pid_t start_service(const fs::path& exe, const fs::path& home) {
  const std::string home_var = "HOME=" + home.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(home_var.c_str()), nullptr};
    ::execve(exe.c_str(), argv, envp);
    ::_exit(127);
  }
  return pid;
}

bool wait_serving(pid_t pid) {
  const fs::path pid_file = kSocketDir / "ipc_service.pid";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(pid_file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text == std::to_string(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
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
  std::error_code ec;
  fs::remove_all(kSocketDir, ec);
  fs::create_directories(dir / "home");
  const pid_t service = start_service(dir / "service", dir / "home");
  int status = 1;
  if (!wait_serving(service) || !measure_frames()) {
    std::fprintf(stderr, "service_bench: the service did not serve\n");
  } else {
    const std::optional<std::string> idle = vm_rss(service);
    benchmark::Initialize(&argc, argv);
    bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double fetch = reporter.per_iteration_ns["BM_ServiceFetch/real_time"];
    const double raw = reporter.per_iteration_ns["BM_RawExchange/real_time"];
    std::printf("fetch round trip: %.0f ns, raw exchange: %.0f ns, ratio %.2f (goal: 3 or less)\n",
                fetch, raw, raw > 0 ? fetch / raw : 0.0);
    std::printf("frames: request %zu bytes, reply %zu bytes\n", g_request_frame, g_reply_frame);
    std::printf("idle service VmRSS:%s\n", idle.value_or(" unknown").c_str());
    status = 0;
  }
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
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

  char pattern[] = "/tmp/service-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::permissions(dir, fs::perms(0755));
  fs::copy_file(SERVICE_EXE, dir / "service");
  fs::copy_file("/proc/self/exe", dir / "Tavrin");
  fs::permissions(dir / "service", fs::perms(0755));
  fs::permissions(dir / "Tavrin", fs::perms(0755));
  ::setenv(kDirVariable, dir.c_str(), 1);
  const std::string self = (dir / "Tavrin").string();
  argv[0] = const_cast<char*>(self.c_str());
  ::execv(self.c_str(), argv);
  std::perror("service_bench: exec");
  return 1;
}
