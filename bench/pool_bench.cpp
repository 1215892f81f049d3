// QSort against the C library's qsort and std::sort, all three calling the
// same comparison function through a pointer.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kCount = 1000000;

struct Record {
  uint64_t key;
  uint64_t payload;
};

int32_t CompareInt(const void* a, const void* b, void*) {
  uint32_t x, y;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  return (x > y) - (x < y);
}

int32_t CompareRecord(const void* a, const void* b, void*) {
  uint64_t x, y;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  return (x > y) - (x < y);
}

// The one comparison each sort uses, reached through a pointer so that no
// sort gets it inlined.
QSortCompare volatile intCompare = CompareInt;
QSortCompare volatile recordCompare = CompareRecord;

int QsortInt(const void* a, const void* b) { return intCompare(a, b, nullptr); }
int QsortRecord(const void* a, const void* b) { return recordCompare(a, b, nullptr); }

const std::vector<uint32_t>& Ints() {
  static const std::vector<uint32_t> values = [] {
    std::mt19937 random(1);
    std::vector<uint32_t> v(kCount);
    for (uint32_t& x : v) x = random();
    return v;
  }();
  return values;
}

const std::vector<Record>& Records() {
  static const std::vector<Record> values = [] {
    std::mt19937_64 random(2);
    std::vector<Record> v(kCount);
    for (size_t i = 0; i < kCount; ++i) v[i] = {random(), i};
    return v;
  }();
  return values;
}

// Runs sort on a fresh copy of input in every iteration; the copy is not
// timed.
template <typename T, typename Sort>
void Run(benchmark::State& state, const std::vector<T>& input, Sort sort) {
  std::vector<T> work(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(input.begin(), input.end(), work.begin());
    state.ResumeTiming();
    sort(work);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_QSortInt(benchmark::State& state) {
  Run(state, Ints(), [](std::vector<uint32_t>& v) {
    QSort(v.data(), v.size(), sizeof(uint32_t), intCompare, nullptr);
  });
}
void BM_QsortInt(benchmark::State& state) {
  Run(state, Ints(), [](std::vector<uint32_t>& v) {
    std::qsort(v.data(), v.size(), sizeof(uint32_t), QsortInt);
  });
}
void BM_StdSortInt(benchmark::State& state) {
  Run(state, Ints(), [](std::vector<uint32_t>& v) {
    std::sort(v.begin(), v.end(),
              [](const uint32_t& a, const uint32_t& b) { return intCompare(&a, &b, nullptr) < 0; });
  });
}

void BM_QSortRecord(benchmark::State& state) {
  Run(state, Records(), [](std::vector<Record>& v) {
    QSort(v.data(), v.size(), sizeof(Record), recordCompare, nullptr);
  });
}
void BM_QsortRecord(benchmark::State& state) {
  Run(state, Records(), [](std::vector<Record>& v) {
    std::qsort(v.data(), v.size(), sizeof(Record), QsortRecord);
  });
}
void BM_StdSortRecord(benchmark::State& state) {
  Run(state, Records(), [](std::vector<Record>& v) {
    std::sort(v.begin(), v.end(),
              [](const Record& a, const Record& b) { return recordCompare(&a, &b, nullptr) < 0; });
  });
}

BENCHMARK(BM_QSortInt)->Name("QSort 1M uint32 vs qsort/qvlib")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QsortInt)->Name("QSort 1M uint32 vs qsort/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QSortInt)->Name("QSort 1M uint32 vs std::sort/qvlib")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortInt)->Name("QSort 1M uint32 vs std::sort/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QSortRecord)->Name("QSort 1M 16-byte vs qsort/qvlib")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QsortRecord)->Name("QSort 1M 16-byte vs qsort/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QSortRecord)
    ->Name("QSort 1M 16-byte vs std::sort/qvlib")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortRecord)
    ->Name("QSort 1M 16-byte vs std::sort/peer")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
