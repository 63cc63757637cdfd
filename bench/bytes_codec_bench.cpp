// Frame encode and decode against a plain copy of the same bytes. Goal: each codec figure within
// twice the copy figure of the same size.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "libs/zul_common/src/bytes_codec.h"

namespace {

using zul_common::bytes_codec::ByteBuffer;
using zul_common::bytes_codec::BytesCodec;

std::vector<uint8_t> payload_of(size_t length) {
  std::vector<uint8_t> payload(length);
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
  return payload;
}

void BM_Memcpy(benchmark::State& state) {
  const auto source = payload_of(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One frame written into an output buffer that is reused, as a connection's write buffer is.
void BM_Encode(benchmark::State& state) {
  const auto payload = payload_of(static_cast<size_t>(state.range(0)));
  BytesCodec codec;
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!codec.encode(payload, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One frame arriving in the receive buffer (copied in, as a socket read would) and cut off it.
void BM_Decode(benchmark::State& state) {
  BytesCodec codec;
  ByteBuffer wire;
  if (!codec.encode(payload_of(static_cast<size_t>(state.range(0))), wire)) {
    state.SkipWithError("encode failed");
  }
  ByteBuffer in;
  for (auto _ : state) {
    in.append(wire.bytes());
    auto frame = codec.decode(in);
    if (!frame || !*frame) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize((*frame)->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Each size's copy first, so the codec figures sit right under the figure they are held to.
BENCHMARK(BM_Memcpy)->Arg(64 << 10);
BENCHMARK(BM_Encode)->Arg(64 << 10);
BENCHMARK(BM_Decode)->Arg(64 << 10);
BENCHMARK(BM_Memcpy)->Arg(1 << 20);
BENCHMARK(BM_Encode)->Arg(1 << 20);
BENCHMARK(BM_Decode)->Arg(1 << 20);
