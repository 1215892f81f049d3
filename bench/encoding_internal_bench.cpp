// The Base64 kernels at each instruction-set level, for 1 MiB.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <random>
#include <string>

#include "text/internal.h"

namespace {

constexpr uint32_t k1MiB = 1 << 20;

const std::string& RandomMiB() {
  static const std::string data = [] {
    std::string d(k1MiB, '\0');
    std::mt19937_64 rng(42);
    for (auto& c : d) c = static_cast<char>(rng());
    return d;
  }();
  return data;
}

void BM_Encode(benchmark::State& state) {
  const auto level = static_cast<qv::Base64Level>(state.range(0));
  if (level > qv::Base64BestLevel()) {
    state.SkipWithError("not supported here");
    return;
  }
  const qv::Base64Level previous = qv::Base64SetLevel(level);
  UByteArray out = {};
  for (auto _ : state) {
    out.count = 0;
    Base64Encode(&out, RandomMiB().data(), k1MiB, state.range(1));
    benchmark::DoNotOptimize(out.data);
  }
  qv::Base64SetLevel(previous);
  state.SetBytesProcessed(state.iterations() * k1MiB);
  ArrayFree(&out);
}
BENCHMARK(BM_Encode)->ArgNames({"level", "lines"})->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_Decode(benchmark::State& state) {
  const auto level = static_cast<qv::Base64Level>(state.range(0));
  if (level > qv::Base64BestLevel()) {
    state.SkipWithError("not supported here");
    return;
  }
  UByteArray text = {};
  Base64Encode(&text, RandomMiB().data(), k1MiB, state.range(1));
  const qv::Base64Level previous = qv::Base64SetLevel(level);
  UByteArray out = {};
  for (auto _ : state) {
    out.count = 0;
    Base64Decode(&out, reinterpret_cast<char*>(text.data), text.count);
    benchmark::DoNotOptimize(out.data);
  }
  qv::Base64SetLevel(previous);
  state.SetBytesProcessed(state.iterations() * k1MiB);
  ArrayFree(&out);
  ArrayFree(&text);
}
BENCHMARK(BM_Decode)->ArgNames({"level", "lines"})->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
