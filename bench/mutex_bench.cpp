// Mutex lock and unlock, uncontended and between two threads, against a
// plain pthread mutex.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <qvlib/qvlib.h>

namespace {

void BM_MutexUncontended(benchmark::State& state) {
  QVLibInit(nullptr);
  // The mutex is local to this call, so only this thread ever takes it and every lock is
  // uncontended.
  Mutex mutex = MUTEX_INITIALIZER;
  long counter = 0;
  for (auto _ : state) {
    MutexLock(&mutex);
    // DoNotOptimize on the increment keeps the compiler from dropping the otherwise empty critical
    // section.
    benchmark::DoNotOptimize(++counter);
    MutexUnlock(&mutex);
  }
  MutexDestroy(&mutex);
}
BENCHMARK(BM_MutexUncontended)->Name("Mutex lock+unlock uncontended/qvlib");

void BM_PthreadUncontended(benchmark::State& state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  long counter = 0;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    benchmark::DoNotOptimize(++counter);
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_PthreadUncontended)->Name("Mutex lock+unlock uncontended/peer");

// Both threads of a run share one lock and one counter.
Mutex sharedMutex = MUTEX_INITIALIZER;
pthread_mutex_t sharedPeer = PTHREAD_MUTEX_INITIALIZER;
// Both contended benchmarks increment this counter. It is only written, never checked, so whatever
// one benchmark leaves in it does not matter to the next.
long sharedCounter = 0;

void BM_MutexContended(benchmark::State& state) {
  for (auto _ : state) {
    MutexLock(&sharedMutex);
    benchmark::DoNotOptimize(++sharedCounter);
    MutexUnlock(&sharedMutex);
  }
}
// Threads(2) runs this function on two threads at once, both on sharedMutex. Real time is reported
// because CPU time would leave out the time a thread spends blocked on the lock.
BENCHMARK(BM_MutexContended)->Name("Mutex lock+unlock 2 threads/qvlib")->Threads(2)->UseRealTime();

void BM_PthreadContended(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&sharedPeer);
    benchmark::DoNotOptimize(++sharedCounter);
    pthread_mutex_unlock(&sharedPeer);
  }
}
BENCHMARK(BM_PthreadContended)->Name("Mutex lock+unlock 2 threads/peer")->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
