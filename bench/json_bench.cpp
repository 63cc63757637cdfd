// Reading and writing one realistic local message (about 20 KB: a record with a 100-entry
// string map and 50 small records with byte vectors), beside a general-purpose JSON library
// working on the same text. Goal: reader and writer no slower than the library.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bench/interleaved.h"
#include "bench/json_baseline.h"
#include "libs/zul_common/src/json/codec.h"

namespace {

using namespace zul_common::json;
using zul_common::field;

// Builds one message and its JSON text on first use, then times three steps on them: text to tree,
// text to the message type, and message to text. The text is the encoder's own output, so both
// sides of a reading comparison start from the same bytes. A benchmark wraps its step in a side
// that reports success and passes it to compare_in with the library's side and the shared plan.
// The fields() tuples tie JSON keys to member pointers.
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
  // Every third key gets the long value, which makes 34 long ones and 66 of "Y". The quotes in the
  // long ones must be escaped in JSON, so writing them is more than plain copying.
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
    // The cast keeps the low eight bits: with i = 0, b = 6 gives 222, and b = 7 gives 259, stored
    // as 3.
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

// nlohmann_parse keeps a reference to this string, so it must outlive the side built from it; a
// function-local static does.
const std::string& text() {
  static const std::string t = encode(message());
  return t;
}

const bench::Plan kPlan = bench::single_thread_plan();

std::string what(const char* step) {
  return fmt::format("{} of a {}-byte message", step, text().size());
}

void BM_ReadParseTree(benchmark::State& state) {
  bench::Side ours{"ours", bench::each([] {
                     auto doc = parse(text());
                     benchmark::DoNotOptimize(doc);
                     return doc.ok();
                   })};
  bench::compare_in(state, what("parse into a tree"), "1 or less", std::move(ours),
                    bench::nlohmann_parse(text()), kPlan);
}

void BM_ReadDecodeTyped(benchmark::State& state) {
  // The round trip is checked before any timing, so a decoder that loses data ends in an error and
  // not in a figure.
  if (!decode<Message>(text()) || !(*decode<Message>(text()) == message())) {
    state.SkipWithError("round trip failed");
    return;
  }
  bench::Side ours{"ours", bench::each([] {
                     auto m = decode<Message>(text());
                     benchmark::DoNotOptimize(m);
                     return m.ok();
                   })};
  bench::compare_in(state, what("typed decode"), "1 or less", std::move(ours),
                    bench::nlohmann_parse(text()), kPlan);
}

// The library's side parses the text while it is being built, so its timed part is the dump alone.
void BM_WriteEncodeTyped(benchmark::State& state) {
  bench::Side ours{"ours", bench::each([] {
                     std::string out = encode(message());
                     benchmark::DoNotOptimize(out);
                     return !out.empty();
                   })};
  bench::compare_in(state, what("typed encode"), "1 or less", std::move(ours),
                    bench::nlohmann_dump(text()), kPlan);
}

BENCHMARK(BM_ReadParseTree)->Apply(bench::once);
BENCHMARK(BM_ReadDecodeTyped)->Apply(bench::once);
BENCHMARK(BM_WriteEncodeTyped)->Apply(bench::once);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv);
}
