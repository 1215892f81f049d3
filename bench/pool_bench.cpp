// QSort against the C library's qsort_r and std::sort. QSort and qsort_r
// take the same comparison function and call it directly; std::sort calls
// it through a one-line adapter that the compiler inlines, so every sort
// makes one indirect call per comparison. Before timing, each pair checks
// that both sides sort the input into the same order.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "pair_check.h"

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

// The one comparison each sort uses, read from a volatile pointer so that
// no sort gets it inlined. QSortCompare has qsort_r's type on this
// platform (int32_t is int), so both take the very same function.
QSortCompare volatile intCompare = CompareInt;
QSortCompare volatile recordCompare = CompareRecord;
static_assert(std::is_same_v<int32_t, int>);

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

void QSortInts(std::vector<uint32_t>& v) {
  QSort(v.data(), v.size(), sizeof(uint32_t), intCompare, nullptr);
}
void QsortRInts(std::vector<uint32_t>& v) {
  qsort_r(v.data(), v.size(), sizeof(uint32_t), intCompare, nullptr);
}
void StdSortInts(std::vector<uint32_t>& v) {
  const QSortCompare compare = intCompare;
  std::sort(v.begin(), v.end(),
            [compare](const uint32_t& a, const uint32_t& b) { return compare(&a, &b, nullptr) < 0; });
}
void QSortRecords(std::vector<Record>& v) {
  QSort(v.data(), v.size(), sizeof(Record), recordCompare, nullptr);
}
void QsortRRecords(std::vector<Record>& v) {
  qsort_r(v.data(), v.size(), sizeof(Record), recordCompare, nullptr);
}
void StdSortRecords(std::vector<Record>& v) {
  const QSortCompare compare = recordCompare;
  std::sort(v.begin(), v.end(),
            [compare](const Record& a, const Record& b) { return compare(&a, &b, nullptr) < 0; });
}

// Both sorts give the same order. The records' keys are distinct, so even
// sorts that are not stable must agree on the payloads.
template <typename T>
bool SameOrder(const std::vector<T>& input, void (*ours)(std::vector<T>&),
               void (*theirs)(std::vector<T>&)) {
  std::vector<T> a = input, b = input;
  ours(a);
  theirs(b);
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) {
      return qvbench::Differ("the sorts part at element " + std::to_string(i));
    }
  }
  return true;
}

bool IntsAgreeWithQsortR() { return SameOrder(Ints(), QSortInts, QsortRInts); }
bool IntsAgreeWithStdSort() { return SameOrder(Ints(), QSortInts, StdSortInts); }
bool RecordsAgreeWithQsortR() { return SameOrder(Records(), QSortRecords, QsortRRecords); }
bool RecordsAgreeWithStdSort() { return SameOrder(Records(), QSortRecords, StdSortRecords); }

// Runs sort on a fresh copy of input in every iteration, once check has
// found both sides of the pair in agreement; the copy is not timed.
template <typename T>
void Run(benchmark::State& state, bool (*check)(), const std::vector<T>& input,
         void (*sort)(std::vector<T>&)) {
  if (!qvbench::SidesAgree(state, check)) return;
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

void BM_QSortIntVsQsortR(benchmark::State& state) {
  Run(state, IntsAgreeWithQsortR, Ints(), QSortInts);
}
void BM_QsortRInt(benchmark::State& state) { Run(state, IntsAgreeWithQsortR, Ints(), QsortRInts); }
void BM_QSortIntVsStdSort(benchmark::State& state) {
  Run(state, IntsAgreeWithStdSort, Ints(), QSortInts);
}
void BM_StdSortInt(benchmark::State& state) {
  Run(state, IntsAgreeWithStdSort, Ints(), StdSortInts);
}
void BM_QSortRecordVsQsortR(benchmark::State& state) {
  Run(state, RecordsAgreeWithQsortR, Records(), QSortRecords);
}
void BM_QsortRRecord(benchmark::State& state) {
  Run(state, RecordsAgreeWithQsortR, Records(), QsortRRecords);
}
void BM_QSortRecordVsStdSort(benchmark::State& state) {
  Run(state, RecordsAgreeWithStdSort, Records(), QSortRecords);
}
void BM_StdSortRecord(benchmark::State& state) {
  Run(state, RecordsAgreeWithStdSort, Records(), StdSortRecords);
}

BENCHMARK(BM_QSortIntVsQsortR)
    ->Name("QSort 1M uint32 vs qsort_r/qvlib")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QsortRInt)->Name("QSort 1M uint32 vs qsort_r/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QSortIntVsStdSort)
    ->Name("QSort 1M uint32 vs std::sort/qvlib")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortInt)->Name("QSort 1M uint32 vs std::sort/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QSortRecordVsQsortR)
    ->Name("QSort 1M 16-byte vs qsort_r/qvlib")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QsortRRecord)
    ->Name("QSort 1M 16-byte vs qsort_r/peer")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QSortRecordVsStdSort)
    ->Name("QSort 1M 16-byte vs std::sort/qvlib")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortRecord)
    ->Name("QSort 1M 16-byte vs std::sort/peer")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
