// A read-mostly workload (95% reads) on two threads: RWLock against
// pthread_rwlock and std::shared_mutex.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <qvlib/qvlib.h>

#include <mutex>
#include <shared_mutex>

namespace {

// ++i % kWriteEvery is zero at iterations 20, 40, 60 and so on, so each thread writes once in
// every twenty operations, which is 5% writes.
constexpr int kWriteEvery = 20;  // one write in twenty operations

RWLock sharedLock = RWLOCK_INITIALIZER;
pthread_rwlock_t sharedPeer = PTHREAD_RWLOCK_INITIALIZER;
std::shared_mutex sharedMutex;
// All three benchmarks write this value; only the cost of taking the locks around it is measured.
long sharedValue = 0;

void BM_RWLock(benchmark::State& state) {
  // i is local, so each of the two threads keeps its own one-in-twenty pattern.
  int i = 0;
  for (auto _ : state) {
    if (++i % kWriteEvery == 0) {
      RWLockAcquireWrite(&sharedLock);
      ++sharedValue;
    } else {
      RWLockAcquireRead(&sharedLock);
      benchmark::DoNotOptimize(sharedValue);
    }
    // One release call ends both read and write holds.
    RWLockRelease(&sharedLock);
  }
}

void BM_PthreadRWLock(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    if (++i % kWriteEvery == 0) {
      pthread_rwlock_wrlock(&sharedPeer);
      ++sharedValue;
    } else {
      pthread_rwlock_rdlock(&sharedPeer);
      benchmark::DoNotOptimize(sharedValue);
    }
    pthread_rwlock_unlock(&sharedPeer);
  }
}

void BM_SharedMutex(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    if (++i % kWriteEvery == 0) {
      std::unique_lock<std::shared_mutex> guard(sharedMutex);
      ++sharedValue;
    } else {
      // The guard gives up the shared hold at the end of this block.
      std::shared_lock<std::shared_mutex> guard(sharedMutex);
      benchmark::DoNotOptimize(sharedValue);
    }
  }
}

BENCHMARK(BM_RWLock)->Name("RW 95% reads 2 threads vs pthread_rwlock/qvlib")->Threads(2)->UseRealTime();
BENCHMARK(BM_PthreadRWLock)->Name("RW 95% reads 2 threads vs pthread_rwlock/peer")->Threads(2)->UseRealTime();
// BM_RWLock is registered a second time so that each comparison has its own qvlib run under a
// matching name. Both runs time the same code.
BENCHMARK(BM_RWLock)->Name("RW 95% reads 2 threads vs std::shared_mutex/qvlib")->Threads(2)->UseRealTime();
BENCHMARK(BM_SharedMutex)->Name("RW 95% reads 2 threads vs std::shared_mutex/peer")->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
