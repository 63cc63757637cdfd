// How a configuration-sync fetch scales with the size of the records: the service's whole
// answer to a fetch (handle(): the JSON text written from both records, the frame written to a
// socket) and the peer's receive of it (read and decoded), for 10k, 100k and 1M options, each
// taking turns with 1k options, with the time per option, which must stay flat. Then the memory of
// one frame: the peak resident memory while the largest frame a peer may send is read and decoded,
// as a multiple of the frame's size.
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

#include "bench/bench_home.h"
#include "bench/interleaved.h"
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

// CONFIG2 holding `n` options. Each size's record is built once and then swapped in and out
// of CONFIG2 in memory, where a fetch reads it: the sizes take turns before every batch, and
// storing a million options each time would take far longer than the fetches measured.
void hold_options(size_t n) {
  static std::map<size_t, cfg::Config2> others;  // by size, the records not in CONFIG2 now
  static size_t held = 0;                        // 0: the record as loaded
  if (held == n) return;
  auto config = cfg::CONFIG2().write();
  cfg::Config2 record;
  if (auto it = others.find(n); it != others.end()) {
    record = std::move(it->second);
    others.erase(it);
  } else {
    record = *config;
    record.options.clear();
    for (size_t i = 0; i < n; ++i) record.options.emplace(fmt::format("option-{:07}", i), "Y");
  }
  others[held] = std::move(*config);
  *config = std::move(record);
  held = n;
}

// The service's answer to `n` fetches, each read by the peer, on one thread.
class Fetcher {
 public:
  Fetcher() : a_(ctx_), b_(ctx_) {
    asio::local::connect_pair(a_, b_);
    service_.emplace(std::move(a_));
    peer_.emplace(std::move(b_));
  }

  bool run(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      bool replied = false;
      asio::co_spawn(ctx_, libkorvel::ipc::handle(Data{data::SyncConfig{}}, *service_),
                     asio::detached);
      asio::co_spawn(
          ctx_,
          [&]() -> asio::awaitable<void> {
            Connection::Received reply = co_await peer_->next();
            replied = reply && *reply;
          },
          asio::detached);
      ctx_.restart();
      ctx_.run();
      if (!replied) return false;
    }
    return true;
  }

 private:
  asio::io_context ctx_{1};
  libkorvel::ipc::UnixSocket a_, b_;
  std::optional<Connection> service_, peer_;
};

// Fetches with CONFIG2 holding `options` options, timed per option. Every batch starts on a
// trimmed heap, so that what the other size's batch freed does not weigh on this one.
bench::Side fetches(Fetcher& fetcher, size_t options) {
  return {fmt::format("{}k options", options / 1000),
          [&fetcher](int64_t n) { return fetcher.run(n); }, static_cast<double>(options),
          [options] {
            hold_options(options);
            malloc_trim(0);
          }};
}

// Each size against 1k options, the records switched before every batch. The records of 1k
// options fit a core's own cache and the larger ones do not, so another program's use of the
// shared cache slows only the larger side, and a fetch of the largest is a batch of its own:
// batches of 20 ms, and 30 s of rounds, so that enough of them fall where that use is low.
void BM_Fetch(benchmark::State& state) {
  bench::bench_home();
  const auto n = static_cast<size_t>(state.range(0));
  Fetcher fetcher;
  hold_options(n);
  const size_t reply_bytes =
      libkorvel::ipc::encode_data(Data{data::SyncConfig{zul_common::Box(
                                      data::ConfigPair(cfg::Config::get(), cfg::Config2::get()))}})
          .size();
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  bench::Plan plan = bench::single_thread_plan();
  plan.batch_ms = 20;
  plan.seconds = 30;
  plan.min_rounds = 21;
  bench::compare_in(state, fmt::format("fetch time per option, {}k options against 1k", n / 1000),
                    n == 1'000'000 ? "2 or less" : "shown only", fetches(fetcher, n),
                    fetches(fetcher, 1'000), plan);
}
BENCHMARK(BM_Fetch)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Apply(bench::once);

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
  malloc_trim(0);  // what earlier work freed must not serve this frame unseen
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
  // The memory figures first, before the fetches have shaped the heap: measured so they do
  // not vary between runs, and once.
  std::string zeros = "[";
  while (zeros.size() + 2 < zul_common::bytes_codec::kDefaultMaxPacketLength - 1) zeros += "0,";
  zeros += "0]";
  const double zeros_ratio = frame_peak_ratio(zeros);
  zeros = {};
  std::string push = push_text(1'000'000);
  const double push_ratio = frame_peak_ratio(push);
  const size_t push_bytes = push.size();
  push = {};

  const int status = bench::run_benchmarks(argc, argv);
  if (status != 0) return status;
  std::printf(
      "largest frame, [0,0,...] of 32 MiB: peak memory to read and decode it, measured once, "
      "first, on a trimmed heap, ratio %.2f (goal: 8 or less)\n",
      zeros_ratio);
  std::printf(
      "push of 1M options, %zu bytes: peak memory to read and decode it, measured once, "
      "first, on a trimmed heap, ratio %.2f (goal: 8 or less)\n",
      push_bytes, push_ratio);
  return 0;
}
