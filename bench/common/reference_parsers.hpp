#pragma once
// The loops of the reference JSON libraries that the benches set our engine beside: simdjson's
// DOM parse (the physical reference for reading a text), nlohmann-json's parse and dump. Each
// counts the bytes of the text it reads or writes per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace ostrel::bench {

inline void simdjson_parse_loop(benchmark::State& state, const simdjson::padded_string& padded) {
  simdjson::dom::parser parser;  // reused, as a long-lived reader would
  for (auto _ : state) {
    simdjson::dom::element el;
    if (auto err = parser.parse(padded).get(el)) {
      state.SkipWithError(simdjson::error_message(err));
      break;
    }
    benchmark::DoNotOptimize(el);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(padded.size()));
}

inline void nlohmann_parse_loop(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

inline void nlohmann_dump_loop(benchmark::State& state, const nlohmann::json& ref) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = ref.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

}  // namespace ostrel::bench
