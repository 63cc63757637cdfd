// The hot path of every option read, Config::get_option, against a plain std::map lookup of
// the same 100 options; and a store of a 100-option Config2 record through Config2::set
// against a bare write, fsync and rename of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_home.h"
#include "bench/interleaved.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/config/toml_writer.h"

namespace {

namespace cfg = zul_common::config;
using Options = std::map<std::string, std::string>;

using bench::bench_home;

Options hundred_options() {
  Options options;
  for (int i = 0; i < 99; ++i) options.emplace(fmt::format("option-number-{:03}", i), "Y");
  options.emplace("allow-insecure-tls-fallback", "N");
  return options;
}

cfg::Config2 record_with(Options options) {
  cfg::Config2 c;
  c.rendezvous_server = "rs.example.test:21116";
  c.unlock_pin = "246810";
  c.socks = cfg::Socks5Server{"127.0.0.1:1080", "user", "proxy password"};
  c.options = std::move(options);
  return c;
}

// Start-up's forced settings and a few defaults, as the maps hold them in the service.
void fill_settings() {
  *cfg::BUILTIN_SETTINGS().write() = {{"hide-network-settings", "Y"},
                                      {"hide-2fa-settings", "Y"},
                                      {"disable-change-id", "Y"},
                                      {"hide-insecure-tls-fallback", "Y"}};
  *cfg::DEFAULT_SETTINGS().write() = {{"enable-hwcodec", "Y"}, {"allow-websocket", "N"}};
  *cfg::OVERWRITE_SETTINGS().write() = {{"api-server", "https://api.example.test"}};
}

constexpr std::string_view kKey = "allow-insecure-tls-fallback";

// A lookup with a copy of the value, as get_option hands it out.
void BM_GetOption(benchmark::State& state) {
  bench_home();
  fill_settings();
  cfg::Config2::set(record_with(hundred_options()));
  const Options options = hundred_options();
  bench::Side get_option{"get_option", bench::each([] {
                           std::string value = cfg::Config::get_option(kKey);
                           benchmark::DoNotOptimize(value);
                           return true;
                         })};
  bench::Side map_lookup{"std::map lookup", bench::each([&] {
                           auto it = options.find(std::string(kKey));
                           std::string value = it == options.end() ? std::string() : it->second;
                           benchmark::DoNotOptimize(value);
                           return true;
                         })};
  bench::compare_in(state, "option read among 100 options", "shown only", std::move(get_option),
                    std::move(map_lookup), bench::single_thread_plan());
}

// Each store is a real change (one option flips), so every call reads, seals and writes; the
// baseline writes, syncs and renames the same bytes.
void BM_Config2Set(benchmark::State& state) {
  bench_home();
  fill_settings();
  Options a = hundred_options();
  Options b = a;
  b["option-number-050"] = "N";
  const cfg::Config2 records[2] = {record_with(a), record_with(b)};
  cfg::Config2::set(records[1]);
  size_t stores = 0;
  bench::Side set{"Config2::set",
                  bench::each([&] { return cfg::Config2::set(records[stores++ % 2]); })};

  const std::string text = *cfg::render_toml(records[0]);
  const std::filesystem::path dir = bench_home() / "raw";
  std::filesystem::create_directories(dir);
  const std::filesystem::path target = dir / "raw.toml";
  const std::filesystem::path temp = dir / "raw.tmp";
  bench::Side raw{
      "write, fsync and rename", bench::each([&] {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return fd >= 0 &&
               ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               ::fsync(fd) == 0 && ::close(fd) == 0 && ::rename(temp.c_str(), target.c_str()) == 0;
      })};
  bench::compare_in(state, fmt::format("store of a 100-option record ({} bytes)", text.size()),
                    "shown only", std::move(set), std::move(raw));
}

}  // namespace

BENCHMARK(BM_GetOption)->Apply(bench::once);
BENCHMARK(BM_Config2Set)->Apply(bench::once);

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv);
}
