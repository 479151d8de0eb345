// Decoding a checkpoint whose runs nest in runs (composite calls inside composite calls), up to the
// deepest nesting the JSON readers take. Each nested run is checked once: the time grows with the
// nesting, not with its square.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "framework/checkpoint.h"

namespace tessarune::framework {
namespace {

// A payload of `runs` runs, each the nested run of the one interrupted call of the run above it.
std::string nested_runs(size_t runs) {
  std::string doc = R"({"format":"tessarune-checkpoint","version":1,"run":)";
  for (size_t i = 0; i < runs; ++i) {
    doc += R"({"agent":"main","calls":[{"id":"c","name":"t","interrupt":{"id":"i","run":)";
  }
  doc += R"({"agent":"main","messages":[{"role":"user","content":"q"}]})";
  for (size_t i = 0; i < runs; ++i) doc += "}}]}";
  return doc + "}";
}

void NestedRuns(benchmark::State& state) {
  const std::string doc = nested_runs(static_cast<size_t>(state.range(0)));
  const std::span<const std::byte> payload(reinterpret_cast<const std::byte*>(doc.data()), doc.size());
  for (auto _ : state) {
    auto decoded = decode_checkpoint(payload);
    if (!decoded) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetComplexityN(state.range(0));
}
// 2,498 runs nest 9,996 levels deep: close to the deepest the readers take.
BENCHMARK(NestedRuns)->Arg(250)->Arg(500)->Arg(1000)->Arg(2498)->Complexity();

}  // namespace
}  // namespace tessarune::framework

BENCHMARK_MAIN();
