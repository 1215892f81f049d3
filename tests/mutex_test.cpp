// Mutexes: lazy creation, re-entry, mutual exclusion and the recursive
// mutex object.
#include <gtest/gtest.h>
#include <pthread.h>
#include <qvlib/qvlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the death-test child by re-running the binary instead of only
    // forking a process that other tests have given threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QVLibInit("/opt/bin/mutextest");
  }
};

// Whether another thread could take the lock behind a Mutex right now.
bool FreeForOthers(Mutex& mutex) {
  // The probe must run on another thread, since the holder itself may re-enter its own lock and
  // would always succeed.
  bool free = false;
  std::thread probe([&] {
    // A successful probe unlocks at once, so it leaves the mutex as it found it.
    if (MutexTryLock(&mutex)) {
      free = true;
      MutexUnlock(&mutex);
    }
  });
  probe.join();
  return free;
}

TEST_F(MutexTest, StaticMutexIsCreatedByItsFirstLock) {
  Mutex mutex = MUTEX_INITIALIZER;
  // MUTEX_INITIALIZER is UINTPTR_MAX; the first lock replaces that value with the lock it creates.
  EXPECT_EQ(mutex, UINTPTR_MAX);
  MutexLock(&mutex);
  EXPECT_NE(mutex, MUTEX_INITIALIZER);
  EXPECT_FALSE(FreeForOthers(mutex));
  MutexUnlock(&mutex);
  EXPECT_TRUE(FreeForOthers(mutex));
  MutexDestroy(&mutex);
}

TEST_F(MutexTest, HolderMayLockAgainAndMustUnlockAsOften) {
  Mutex mutex = MUTEX_INITIALIZER;
  MutexLock(&mutex);
  MutexLock(&mutex);
  MutexLock(&mutex);
  // Three locks need three unlocks; after two of them the mutex must still be held.
  MutexUnlock(&mutex);
  MutexUnlock(&mutex);
  EXPECT_FALSE(FreeForOthers(mutex));
  MutexUnlock(&mutex);
  EXPECT_TRUE(FreeForOthers(mutex));
  MutexDestroy(&mutex);
}

TEST_F(MutexTest, LazyCreationLeavesAnExistingLockAlone) {
  Mutex mutex;
  MutexInit(&mutex);
  const Mutex created = mutex;
  // MutexInit_ creates only when nothing exists yet, while MutexInit, as the next test shows,
  // always makes a new lock.
  MutexInit_(&mutex);
  EXPECT_EQ(mutex, created);
  MutexDestroy(&mutex);
}

TEST_F(MutexTest, InitReplacesWithoutFreeingTheOldLock) {
  Mutex mutex;
  MutexInit(&mutex);
  Mutex old = mutex;
  MutexLock(&old);  // still usable: it was not freed
  MutexInit(&mutex);
  EXPECT_NE(mutex, old);
  // The new lock is free while the old one is held, so the two are distinct locks.
  EXPECT_TRUE(FreeForOthers(mutex));
  MutexUnlock(&old);
  MutexDestroy(&old);
  MutexDestroy(&mutex);
}

TEST_F(MutexTest, DestroyingANeverCreatedMutexDoesNothing) {
  Mutex mutex = MUTEX_INITIALIZER;
  // Destroying the initializer value is a no-op and leaves the value unchanged.
  MutexDestroy(&mutex);
  EXPECT_EQ(mutex, MUTEX_INITIALIZER);
}

// Threads released together onto a fresh Mutex all end up on one lock (the
// losers' locks are freed: the leak checker of the sanitizer build sees a
// lost one) and exclude each other.
TEST_F(MutexTest, RacingFirstLockersShareOneLock) {
  // Each of the 20 rounds uses a fresh mutex, so the race over who creates it is run 20 times.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    Mutex mutex = MUTEX_INITIALIZER;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    int inside = 0;
    int maxInside = 0;
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Each thread counts itself in and then spins until go, so that the first MutexLock calls
        // happen close together.
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) {
          MutexLock(&mutex);
          ++inside;
          // inside and maxInside are plain ints touched only under the lock; a maxInside above 1
          // would mean two threads were inside at once.
          if (inside > maxInside) maxInside = inside;
          ++total;
          --inside;
          MutexUnlock(&mutex);
        }
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(maxInside, 1);
    // 8 threads × 100 entries = 800, so any lost increment shows.
    EXPECT_EQ(total, kThreads * 100);
    MutexDestroy(&mutex);
  }
}

// A thread that has to sleep for a lock keeps its pending error.
TEST_F(MutexTest, ContendedLockLeavesThePendingErrorAlone) {
  Mutex mutex = MUTEX_INITIALIZER;
  std::atomic<bool> held{false};
  MutexLock(&mutex);
  std::thread waiter([&] {
    // The waiter raises an error before it blocks; after it wakes, both that message and its errno
    // must be intact.
    QVErrorThrow(QV_ERR_INVALID, "pending");
    held = true;
    MutexLock(&mutex);
    // errno is per thread, so this -2 is not the main thread's assignment but the value the waiter
    // had before it slept.
    EXPECT_EQ(errno, -2);
    EXPECT_STREQ(QVErrorMessage(), "pending");
    MutexUnlock(&mutex);
  });
  while (!held.load()) std::this_thread::yield();
  // The pause only makes it likely that the waiter is asleep in MutexLock before the unlock;
  // nothing guarantees it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it go to sleep
  // The main thread checks its own errno across the unlock that wakes the waiter.
  errno = -2;
  MutexUnlock(&mutex);
  EXPECT_EQ(errno, -2);
  waiter.join();
  MutexDestroy(&mutex);
}

TEST_F(MutexTest, TryLockTakesAFreeOrOwnLockOnly) {
  Mutex mutex = MUTEX_INITIALIZER;
  // TryLock on the initializer value creates the lock as well as taking it.
  EXPECT_EQ(MutexTryLock(&mutex), 1);  // creates it, too
  EXPECT_EQ(MutexTryLock(&mutex), 1);
  int32_t other = -1;
  // Another thread is refused with 0 while this thread holds the lock twice.
  std::thread([&] { other = MutexTryLock(&mutex); }).join();
  EXPECT_EQ(other, 0);
  MutexUnlock(&mutex);
  MutexUnlock(&mutex);
  EXPECT_TRUE(FreeForOthers(mutex));
  MutexDestroy(&mutex);
}

TEST_F(MutexTest, RecursiveMutexIsReenterableAndExclusive) {
  // RecursiveMutex is a handle that starts as null and is filled in by RecursiveMutexInit.
  RecursiveMutex mutex = nullptr;
  RecursiveMutexInit(&mutex);
  ASSERT_NE(mutex, nullptr);
  RecursiveMutexLock(&mutex);
  // A try by the owner succeeds and adds a level, so two unlocks are needed.
  EXPECT_EQ(RecursiveMutexTryLock(&mutex), 1);
  int taken = -1;
  std::thread([&] { taken = RecursiveMutexTryLock(&mutex); }).join();
  EXPECT_EQ(taken, 0);
  RecursiveMutexUnlock(&mutex);
  RecursiveMutexUnlock(&mutex);
  std::thread([&] {
    taken = RecursiveMutexTryLock(&mutex);
    if (taken) RecursiveMutexUnlock(&mutex);
  }).join();
  EXPECT_EQ(taken, 1);
  // Destroying a free recursive mutex returns nonzero.
  EXPECT_NE(RecursiveMutexDestroy(&mutex), 0);
}

TEST_F(MutexTest, DestroyingAHeldRecursiveMutexIsFatal) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer stops at the misuse itself";
#endif
  auto run = [] {
    RecursiveMutex mutex;
    RecursiveMutexInit(&mutex);
    RecursiveMutexLock(&mutex);
    RecursiveMutexDestroy(&mutex);
  };
  // The child must exit with code 1 and the strerror text of EBUSY.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "\"qvthread:[0-9]+\": mutex operation failed: Device or resource busy");
}

}  // namespace
