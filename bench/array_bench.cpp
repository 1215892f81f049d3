// Appending to a growable array against std::vector.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <cstdint>
#include <vector>

namespace {

// Elements appended per iteration; the item rate counts this many per iteration.
constexpr int32_t kElements = 10'000'000;

typedef QV_ARRAY(int32_t) IntArray;
// The big array is grown and freed only through the VMArray calls, the plain one through
// ArrayAppend and ArrayFree.
typedef QV_BIG_ARRAY(int32_t) IntVMArray;

void BM_ArrayAppend(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh empty array each iteration, so every run pays for all growth from nothing, and the
    // free is timed too.
    IntArray a = {};
    for (int32_t i = 0; i < kElements; ++i) ArrayAppend(&a, i);
    // Keeping the data pointer and clobbering memory stop the appends from being discarded as
    // unused.
    benchmark::DoNotOptimize(a.data);
    benchmark::ClobberMemory();
    ArrayFree(&a);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_ArrayAppend)->Name("Append 10M int32/qvlib")->Unit(benchmark::kMillisecond);

void BM_VectorPushBack(benchmark::State& state) {
  for (auto _ : state) {
    // No reserve, so the vector grows from empty like the arrays.
    std::vector<int32_t> v;
    for (int32_t i = 0; i < kElements; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_VectorPushBack)->Name("Append 10M int32/peer")->Unit(benchmark::kMillisecond);

// Mapped storage: each growth moves pages instead of copying them.
void BM_VMArrayAppend(benchmark::State& state) {
  for (auto _ : state) {
    IntVMArray a = {};
    for (int32_t i = 0; i < kElements; ++i) VMArrayAppend(&a, i);
    benchmark::DoNotOptimize(a.data);
    benchmark::ClobberMemory();
    VMArrayFree(&a);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_VMArrayAppend)->Name("VMArray append 10M int32")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
