// Character-table look-ups against the C run-time library's wide-character
// case mapping.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <random>
#include <vector>

namespace {

constexpr size_t kCodePoints = 1 << 20;

// A mix weighted like real text: mostly ASCII and Latin, then the rest of
// the basic plane and a little of the supplementary planes.
const std::vector<uint32_t>& CodePoints() {
  static const std::vector<uint32_t> points = [] {
    std::vector<uint32_t> v(kCodePoints);
    std::mt19937 rng(7);
    for (auto& c : v) {
      const uint32_t pick = rng() % 100;
      if (pick < 50) c = rng() % 0x80;
      else if (pick < 75) c = 0x80 + rng() % 0x780;
      else if (pick < 95) c = 0x800 + rng() % 0xF800;
      else c = 0x10000 + rng() % 0x20000;
    }
    return v;
  }();
  return points;
}

void BM_NormalLookup(benchmark::State& state) {
  const auto& points = CodePoints();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t c : points) {
      const uint32_t v = QV_UNICODE_LOOKUP(c2u_conv_normal__, 128, c);
      sum += v ? v : c;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * points.size());
}
BENCHMARK(BM_NormalLookup)->Name("Lower-case look-up 1M code points/qvlib");

void BM_TowLower(benchmark::State& state) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const auto& points = CodePoints();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t c : points) sum += static_cast<uint32_t>(towlower(static_cast<wint_t>(c)));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * points.size());
}
BENCHMARK(BM_TowLower)->Name("Lower-case look-up 1M code points/peer");

void BM_NumericValue(benchmark::State& state) {
  const auto& points = CodePoints();
  for (auto _ : state) {
    double sum = 0;
    for (uint32_t c : points) sum += UCS4GetCharNumericValue(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * points.size());
}
BENCHMARK(BM_NumericValue)->Name("UCS4GetCharNumericValue 1M code points");

}  // namespace

BENCHMARK_MAIN();
