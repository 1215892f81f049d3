// Thread start and join, and a condition ping-pong between two threads,
// against plain pthreads.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <qvlib/qvlib.h>

namespace {

// Thread bodies that do no work, so each iteration times only starting and joining a thread.
uintptr_t Nothing(void*) { return 1; }
void* PeerNothing(void*) { return nullptr; }

void BM_ThreadCreateJoin(benchmark::State& state) {
  // QVLibInit runs before the library's thread calls are used; the pthread side needs no such
  // step.
  QVLibInit(nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ThreadJoin(ThreadCreate(Nothing, nullptr, 0)));
  }
}
// Wall time is measured because the work happens on another thread, which the benchmark thread's
// CPU time would not show.
BENCHMARK(BM_ThreadCreateJoin)->Name("Thread create+join/qvlib")->UseRealTime();

void BM_PthreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t thread;
    pthread_create(&thread, nullptr, PeerNothing, nullptr);
    pthread_join(thread, nullptr);
  }
}
BENCHMARK(BM_PthreadCreateJoin)->Name("Thread create+join/peer")->UseRealTime();

// One round trip per iteration: the benchmark thread hands the turn to a
// partner thread and waits until the partner hands it back.
struct PingPong {
  Mutex mutex = MUTEX_INITIALIZER;
  Condition toPartner = CONDITION_INITIALIZER;
  Condition toMain = CONDITION_INITIALIZER;
  int turn = 0;  // 0 main, 1 partner, -1 stop
};

// The partner holds the mutex except while waiting, and sets turn back to 0 each time the main
// thread hands it 1.
uintptr_t Partner(void* arg) {
  auto* p = static_cast<PingPong*>(arg);
  MutexLock(&p->mutex);
  for (;;) {
    while (p->turn == 0) ConditionWait(&p->toPartner, &p->mutex);
    // Reached only when turn is nonzero: -1 ends the loop, and 1 is a turn to hand back.
    if (p->turn < 0) break;
    p->turn = 0;
    ConditionSignal(&p->toMain);
  }
  MutexUnlock(&p->mutex);
  return 0;
}

void BM_ConditionPingPong(benchmark::State& state) {
  QVLibInit(nullptr);
  PingPong p;
  Thread partner = ThreadCreate(Partner, &p, 0);
  // The main thread keeps the mutex for the whole loop and gives it up only inside ConditionWait,
  // so setting turn and signalling cannot race with the partner's check. A signal sent before the
  // partner waits is not lost, because the partner looks at turn before waiting.
  MutexLock(&p.mutex);
  for (auto _ : state) {
    p.turn = 1;
    ConditionSignal(&p.toPartner);
    while (p.turn != 0) ConditionWait(&p.toMain, &p.mutex);
  }
  // -1 makes the partner break out. The mutex must be released before ThreadJoin, or the partner
  // could never reacquire it and the join would wait forever.
  p.turn = -1;
  ConditionSignal(&p.toPartner);
  MutexUnlock(&p.mutex);
  ThreadJoin(partner);
  // The conditions and the mutex are destroyed only after the join, once the partner no longer
  // uses them.
  ConditionDestroy(&p.toPartner);
  ConditionDestroy(&p.toMain);
  MutexDestroy(&p.mutex);
}
BENCHMARK(BM_ConditionPingPong)->Name("Condition ping-pong/qvlib")->UseRealTime();

struct PeerPingPong {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t toPartner = PTHREAD_COND_INITIALIZER;
  pthread_cond_t toMain = PTHREAD_COND_INITIALIZER;
  int turn = 0;
};

void* PeerPartner(void* arg) {
  auto* p = static_cast<PeerPingPong*>(arg);
  pthread_mutex_lock(&p->mutex);
  for (;;) {
    while (p->turn == 0) pthread_cond_wait(&p->toPartner, &p->mutex);
    if (p->turn < 0) break;
    p->turn = 0;
    pthread_cond_signal(&p->toMain);
  }
  pthread_mutex_unlock(&p->mutex);
  return nullptr;
}

// The same protocol and shutdown order with raw pthread calls.
void BM_PthreadPingPong(benchmark::State& state) {
  PeerPingPong p;
  pthread_t partner;
  pthread_create(&partner, nullptr, PeerPartner, &p);
  pthread_mutex_lock(&p.mutex);
  for (auto _ : state) {
    p.turn = 1;
    pthread_cond_signal(&p.toPartner);
    while (p.turn != 0) pthread_cond_wait(&p.toMain, &p.mutex);
  }
  p.turn = -1;
  pthread_cond_signal(&p.toPartner);
  pthread_mutex_unlock(&p.mutex);
  pthread_join(partner, nullptr);
}
BENCHMARK(BM_PthreadPingPong)->Name("Condition ping-pong/peer")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
