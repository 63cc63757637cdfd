// Frame encode and decode against a plain copy of the same bytes. Goal: each codec figure within
// twice the copy figure of the same size.
#include <cstring>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/interleaved.h"
#include "libs/zul_common/src/bytes_codec.h"

namespace {

using zul_common::bytes_codec::ByteBuffer;
using zul_common::bytes_codec::BytesCodec;

std::vector<uint8_t> payload_of(size_t length) {
  std::vector<uint8_t> payload(length);
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
  return payload;
}

// The baseline of both: a plain copy of the same bytes into the same buffer the codec writes
// into, so that where the buffers happen to lie in memory weighs on both sides alike.
bench::Side copy_into(ByteBuffer& target, std::span<const uint8_t> source) {
  return {"memcpy", bench::each([&target, source] {
            target.clear();
            std::memcpy(target.prepare(source.size()).data(), source.data(), source.size());
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
            target.clear();
            return true;
          })};
}

const bench::Plan kPlan = bench::single_thread_plan();

// One frame written into an output buffer that is reused, as a connection's write buffer is.
void BM_Encode(benchmark::State& state) {
  const auto payload = payload_of(static_cast<size_t>(state.range(0)));
  BytesCodec codec;
  ByteBuffer out;
  bench::Side encode{"encode", bench::each([&] {
                       out.clear();
                       if (!codec.encode(payload, out)) return false;
                       benchmark::DoNotOptimize(out.data());
                       benchmark::ClobberMemory();
                       return true;
                     })};
  bench::compare_in(state,
                    fmt::format("frame encode of {} KiB against memcpy", payload.size() >> 10), "2",
                    std::move(encode), copy_into(out, payload), kPlan);
}

// One frame arriving in the receive buffer (copied in, as a socket read would) and cut off it.
void BM_Decode(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  BytesCodec codec;
  ByteBuffer wire;
  if (!codec.encode(payload_of(length), wire)) {
    state.SkipWithError("encode failed");
    return;
  }
  ByteBuffer in;
  bench::Side decode{"decode", bench::each([&] {
                       in.append(wire.bytes());
                       auto frame = codec.decode(in);
                       if (!frame || !*frame) return false;
                       benchmark::DoNotOptimize((*frame)->data());
                       benchmark::ClobberMemory();
                       return true;
                     })};
  bench::compare_in(state, fmt::format("frame decode of {} KiB against memcpy", length >> 10), "2",
                    std::move(decode), copy_into(in, wire.bytes()), kPlan);
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(64 << 10)->Arg(1 << 20)->Apply(bench::once);
BENCHMARK(BM_Decode)->Arg(64 << 10)->Arg(1 << 20)->Apply(bench::once);

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv);
}
