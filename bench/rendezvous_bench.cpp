// Encoding and decoding the reply of the NAT-type test carrying a configuration update with 20
// servers, by the service's own codec beside the same message through libprotobuf's generated
// code. Goal: ours faster in both directions (ratio below 1).
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/recording_reporter.h"
#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"
#include "rendezvous.pb.h"

namespace {

namespace rv = zul_common::rendezvous;
namespace pb = rendezvous_bench;

constexpr int kServers = 20;

std::string server_name(int i) {
  return "rs-" + std::to_string(i) + ".relay-hosts.net:21116";
}

rv::RendezvousMessage ours() {
  rv::ConfigUpdate update{.serial = 1234567};
  for (int i = 0; i < kServers; ++i) update.rendezvous_servers.push_back(server_name(i));
  return rv::RendezvousMessage::of(rv::TestNatResponse{.port = 50123, .config_update = update});
}

pb::RendezvousMessage theirs() {
  pb::RendezvousMessage m;
  pb::TestNatResponse* response = m.mutable_test_nat_response();
  response->set_port(50123);
  pb::ConfigUpdate* update = response->mutable_config_update();
  update->set_serial(1234567);
  for (int i = 0; i < kServers; ++i) update->add_rendezvous_servers(server_name(i));
  return m;
}

const rv::Bytes& wire() {
  static const rv::Bytes bytes = *rv::encode(ours());
  return bytes;
}

void BM_EncodeOurs(benchmark::State& state) {
  const rv::RendezvousMessage m = ours();
  for (auto _ : state) {
    auto out = rv::encode(m);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire().size()));
}

void BM_EncodeLibprotobuf(benchmark::State& state) {
  const pb::RendezvousMessage m = theirs();
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire().size()));
}

void BM_DecodeOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto m = rv::decode(wire());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire().size()));
}

void BM_DecodeLibprotobuf(benchmark::State& state) {
  for (auto _ : state) {
    pb::RendezvousMessage m;
    bool ok = m.ParseFromArray(wire().data(), static_cast<int>(wire().size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire().size()));
}

BENCHMARK(BM_EncodeOurs);
BENCHMARK(BM_EncodeLibprotobuf);
BENCHMARK(BM_DecodeOurs);
BENCHMARK(BM_DecodeLibprotobuf);

// Both sides must agree on the bytes, or the comparison means nothing.
bool same_bytes() {
  const std::string theirs_bytes = theirs().SerializeAsString();
  const auto decoded = rv::decode(rv::Bytes(theirs_bytes.begin(), theirs_bytes.end()));
  return rv::Bytes(theirs_bytes.begin(), theirs_bytes.end()) == wire() && decoded.ok() &&
         *decoded == ours();
}

void print_ratio(const char* what, double ours_ns, double theirs_ns) {
  std::printf("%s: ours %.0f ns, libprotobuf %.0f ns, ratio %.2f (goal: below 1)\n", what, ours_ns,
              theirs_ns, theirs_ns > 0 ? ours_ns / theirs_ns : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  if (!same_bytes()) {
    std::fprintf(stderr, "rendezvous_bench: the two encodings differ\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.per_iteration_ns;
  std::printf("message: %zu bytes, %d servers\n", wire().size(), kServers);
  print_ratio("encode", ns["BM_EncodeOurs"], ns["BM_EncodeLibprotobuf"]);
  print_ratio("decode", ns["BM_DecodeOurs"], ns["BM_DecodeLibprotobuf"]);
  benchmark::Shutdown();
  return 0;
}
