// Character-table look-ups against the C run-time library's wide-character
// case mapping. Both sides map to simple lower case, and the pair checks
// that they agree on every code point of the sample before timing. The
// tables hold Unicode 3.2; the C library's are newer, so the sample draws
// only code points assigned in 3.2 and leaves out the few of them that
// later versions gave a lower case (kLaterLowerCase).
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cwctype>
#include <random>
#include <string>
#include <vector>

#include "pair_check.h"

namespace {

constexpr size_t kCodePoints = 1 << 20;

// Capitals of Unicode 3.2 that have a lower case only in later versions:
// Cyrillic palochka, Georgian and Cherokee capitals, turned F and reversed
// roman one hundred.
struct Range {
  uint32_t first, last;
};
constexpr Range kLaterLowerCase[] = {
    {0x04C0, 0x04C0}, {0x10A0, 0x10C5}, {0x13A0, 0x13F4}, {0x2132, 0x2132}, {0x2183, 0x2183}};

bool Comparable(uint32_t c) {
  if (QV_UNICODE_LOOKUP(c2u_cclassData__, 128, c)[0] == 0) return false;  // not in 3.2
  for (const Range& r : kLaterLowerCase) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

// A mix weighted like real text: mostly ASCII and Latin, then the rest of
// the basic plane and a little of the supplementary planes.
const std::vector<uint32_t>& CodePoints() {
  static const std::vector<uint32_t> points = [] {
    std::vector<uint32_t> v(kCodePoints);
    std::mt19937 rng(7);
    for (auto& c : v) {
      do {
        const uint32_t pick = rng() % 100;
        if (pick < 50) c = rng() % 0x80;
        else if (pick < 75) c = 0x80 + rng() % 0x780;
        else if (pick < 95) c = 0x800 + rng() % 0xF800;
        else c = 0x10000 + rng() % 0x20000;
      } while (!Comparable(c));
    }
    return v;
  }();
  return points;
}

uint32_t OurLowerCase(uint32_t c) {
  const uint32_t v = QV_UNICODE_LOOKUP(c2u_conv_lower__, 256, c);
  return v ? v : c;
}

uint32_t TheirLowerCase(uint32_t c) { return static_cast<uint32_t>(towlower(static_cast<wint_t>(c))); }

bool LowerCasesAgree() {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return qvbench::Differ("no C.UTF-8 locale");
  for (uint32_t c : CodePoints()) {
    if (OurLowerCase(c) != TheirLowerCase(c)) {
      char text[64];
      std::snprintf(text, sizeof(text), "U+%04X: U+%04X vs U+%04X", c, OurLowerCase(c),
                    TheirLowerCase(c));
      return qvbench::Differ(text);
    }
  }
  return true;
}

void BM_LowerLookup(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, LowerCasesAgree)) return;
  const auto& points = CodePoints();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t c : points) sum += OurLowerCase(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * points.size());
}
BENCHMARK(BM_LowerLookup)->Name("Lower-case look-up 1M code points/qvlib");

void BM_TowLower(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, LowerCasesAgree)) return;
  const auto& points = CodePoints();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t c : points) sum += TheirLowerCase(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * points.size());
}
BENCHMARK(BM_TowLower)->Name("Lower-case look-up 1M code points/peer");

// The normal form (accents stripped, lower case) has no peer.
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
BENCHMARK(BM_NormalLookup)->Name("Normal-form look-up 1M code points");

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
