// Encoding and decoding the reply of the NAT-type test carrying a configuration update with 20
// servers, by the service's own codec beside the same message through libprotobuf's generated
// code. Goal: ours faster in both directions (ratio below 1).
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/interleaved.h"
#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"
#include "rendezvous.pb.h"

namespace {

namespace rv = zul_common::rendezvous;
namespace pb = rendezvous_bench;

// Both builders and the summary line in main take the count from here, so the two messages keep
// the same number of servers when it changes.
constexpr int kServers = 20;

// Index 7 gives "rs-7.relay-hosts.net:21116", 26 characters; indexes 10 to 19 give 27.
std::string server_name(int i) {
  return "rs-" + std::to_string(i) + ".relay-hosts.net:21116";
}

// The port, the serial and the order of the servers must match theirs() exactly, since
// same_bytes() compares the encodings byte for byte.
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

// Encoded on the first call and kept until the process ends. same_bytes() makes that first call
// from main, so the encoding never falls inside a timed decode. The result is dereferenced
// unchecked, which relies on ours() being encodable.
const rv::Bytes& wire() {
  static const rv::Bytes bytes = *rv::encode(ours());
  return bytes;
}

const bench::Plan kPlan = bench::single_thread_plan();

// Both messages are built before the sides, so building them is not timed. The lambdas hold
// references to these locals and must not run after this function returns.
void BM_Encode(benchmark::State& state) {
  const rv::RendezvousMessage m_ours = ours();
  const pb::RendezvousMessage m_theirs = theirs();
  bench::Side encode_ours{"ours", bench::each([&] {
                            auto out = rv::encode(m_ours);
                            benchmark::DoNotOptimize(out);
                            return out.ok();
                          })};
  bench::Side encode_theirs{"libprotobuf", bench::each([&] {
                              // A new string for each call, so that growing the buffer counts; a
                              // reused one would keep its capacity.
                              std::string out;
                              const bool ok = m_theirs.SerializeToString(&out);
                              benchmark::DoNotOptimize(out);
                              return ok;
                            })};
  bench::compare_in(state, fmt::format("encode of {} bytes", wire().size()), "below 1",
                    std::move(encode_ours), std::move(encode_theirs), kPlan);
}

void BM_Decode(benchmark::State& state) {
  bench::Side decode_ours{"ours", bench::each([&] {
                            auto m = rv::decode(wire());
                            benchmark::DoNotOptimize(m);
                            return m.ok();
                          })};
  bench::Side decode_theirs{"libprotobuf", bench::each([&] {
                              // A new message for each call, because a reused one would keep
                              // memory from the parse before and save allocations.
                              pb::RendezvousMessage m;
                              const bool ok =
                                  m.ParseFromArray(wire().data(), static_cast<int>(wire().size()));
                              benchmark::DoNotOptimize(m);
                              return ok;
                            })};
  bench::compare_in(state, fmt::format("decode of {} bytes", wire().size()), "below 1",
                    std::move(decode_ours), std::move(decode_theirs), kPlan);
}

BENCHMARK(BM_Encode)->Apply(bench::once);
BENCHMARK(BM_Decode)->Apply(bench::once);

// Both sides must agree on the bytes, or the comparison means nothing.
bool same_bytes() {
  // Equal bytes cover the encoders; decoding libprotobuf's bytes with our codec and comparing with
  // ours() covers our decoder. ok() is tested before the result is dereferenced.
  const std::string theirs_bytes = theirs().SerializeAsString();
  const auto decoded = rv::decode(rv::Bytes(theirs_bytes.begin(), theirs_bytes.end()));
  return rv::Bytes(theirs_bytes.begin(), theirs_bytes.end()) == wire() && decoded.ok() &&
         *decoded == ours();
}

}  // namespace

int main(int argc, char** argv) {
  // Ends the program if the linked libprotobuf does not fit the headers the generated code was
  // compiled with.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // Comes before any timing, so differing encodings give exit status 1 and no ratios.
  if (!same_bytes()) {
    std::fprintf(stderr, "rendezvous_bench: the two encodings differ\n");
    return 1;
  }
  std::printf("message: %zu bytes, %d servers\n", wire().size(), kServers);
  return bench::run_benchmarks(argc, argv);
}
