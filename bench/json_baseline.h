// The baseline of the JSON benchmarks: a general-purpose JSON library reading and writing the
// same text as the side it is held to.
#pragma once

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/interleaved.h"

namespace bench {

inline Side nlohmann_parse(const std::string& text) {
  return {"nlohmann parse", each([&text] {
            auto j = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(j);
            return !j.is_discarded();
          })};
}

inline Side nlohmann_dump(const std::string& text) {
  return {"nlohmann dump", each([j = nlohmann::json::parse(text)] {
            std::string out = j.dump();
            benchmark::DoNotOptimize(out);
            return !out.empty();
          })};
}

}  // namespace bench
