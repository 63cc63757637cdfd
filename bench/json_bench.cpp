// Reading and writing one realistic local message (about 20 KB: a record with a 100-entry
// string map and 50 small records with byte vectors), beside a general-purpose JSON library
// working on the same text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/zul_common/src/json/codec.h"

namespace {

using namespace zul_common::json;
using zul_common::field;

struct Entry {
  std::string path;
  uint64_t size = 0;
  int32_t mode = 0;
  bool hidden = false;
  float weight = 0;
  std::vector<uint8_t> digest;
  bool operator==(const Entry&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("path", &Entry::path), field("size", &Entry::size),
                           field("mode", &Entry::mode), field("hidden", &Entry::hidden),
                           field("weight", &Entry::weight), field("digest", &Entry::digest));
  }
};

struct Snapshot {
  std::string id;
  std::map<std::string, std::string> options;
  std::vector<Entry> entries;
  std::optional<std::string> note;
  bool operator==(const Snapshot&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &Snapshot::id), field("options", &Snapshot::options),
                           field("entries", &Snapshot::entries), field("note", &Snapshot::note));
  }
};

using Message = std::variant<Unit<"Close">, Newtype<"Snapshot", Snapshot>>;

Message make_message() {
  Snapshot s;
  s.id = "123456789";
  for (int i = 0; i < 100; ++i)
    s.options["option-key-" + std::to_string(i)] =
        i % 3 ? "Y" : "some longer value with \"quotes\" and / slashes " + std::to_string(i);
  for (int i = 0; i < 50; ++i) {
    Entry e;
    e.path = "/Users/someone/Documents/project/file-" + std::to_string(i) + ".txt";
    e.size = 1000003ull * static_cast<uint64_t>(i);
    e.mode = 0644 + i;
    e.hidden = i % 7 == 0;
    e.weight = static_cast<float>(i) / 3.0f;
    for (int b = 0; b < 64; ++b) e.digest.push_back(static_cast<uint8_t>(b * 37 + i));
    s.entries.push_back(std::move(e));
  }
  s.note = "end";
  return Newtype<"Snapshot", Snapshot>{std::move(s)};
}

const Message& message() {
  static const Message m = make_message();
  return m;
}

const std::string& text() {
  static const std::string t = encode(message());
  return t;
}

void BM_ReadParseTree(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = parse(text());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text().size()));
}

void BM_ReadDecodeTyped(benchmark::State& state) {
  if (!decode<Message>(text()) || !(*decode<Message>(text()) == message()))
    state.SkipWithError("round trip failed");
  for (auto _ : state) {
    auto m = decode<Message>(text());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text().size()));
}

void BM_ReadNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text().size()));
}

void BM_WriteEncodeTyped(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = encode(message());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text().size()));
}

void BM_WriteNlohmannDump(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(text());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text().size()));
}

BENCHMARK(BM_ReadParseTree);
BENCHMARK(BM_ReadDecodeTyped);
BENCHMARK(BM_ReadNlohmannParse);
BENCHMARK(BM_WriteEncodeTyped);
BENCHMARK(BM_WriteNlohmannDump);

}  // namespace
