// What the paired benchmarks share: before a pair is timed, both sides run
// once on the same input and their results are compared. A time means
// nothing if the two sides did different work, so a pair whose results
// differ is not timed: both of its benchmarks end with an error, which
// scripts/bench_pairs.py prints in place of the ratio.
//
//   bool SortsAgree() { ...run both once, print what differs to stderr... }
//   void BM_Ours(benchmark::State& state) {
//     if (!qvbench::SidesAgree(state, SortsAgree)) return;
//     for (auto _ : state) ...
//   }
//
// The comparison runs once per process whichever side asks first (the
// benchmark library calls a benchmark function several times while it
// settles on an iteration count).
#ifndef QVLIB_BENCH_PAIR_CHECK_H
#define QVLIB_BENCH_PAIR_CHECK_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvbench {

// The message bench_pairs.py recognises as "the sides disagree".
constexpr char kResultsDiffer[] = "the two sides' results differ; not timed";

// True when check() found the two sides in agreement; otherwise ends the
// benchmark with kResultsDiffer. check runs once per process, whichever
// side asks first.
inline bool SidesAgree(benchmark::State& state, bool (*check)()) {
  struct Entry {
    bool (*check)();
    bool agree;
  };
  static Entry entries[16];
  static int used = 0;
  int i = 0;
  while (i < used && entries[i].check != check) ++i;
  if (i == used) {
    if (used == 16) std::abort();  // more checks than a program has pairs
    entries[used++] = {check, check()};
  }
  if (!entries[i].agree) state.SkipWithError(kResultsDiffer);
  return entries[i].agree;
}

// Reports what differs on stderr, for the reader of the run; false.
inline bool Differ(const std::string& what) {
  std::fprintf(stderr, "results differ: %s\n", what.c_str());
  return false;
}

}  // namespace qvbench

#endif  // QVLIB_BENCH_PAIR_CHECK_H
