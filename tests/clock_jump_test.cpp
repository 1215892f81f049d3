// Timed waits measure time on the monotonic clock: a wall clock set far back
// must neither cut a wait short nor stretch it. The wall clock seen by the
// library is moved by wrapping clock_gettime in this program.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<long> wallOffsetSeconds{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
  int rc = static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += wallOffsetSeconds.load();
  }
  return rc;
}

namespace {

using Clock = std::chrono::steady_clock;

long WaitedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(ClockJump, TimedWaitsIgnoreTheWallClock) {
  QVLibInit("clock_jump_test");
  for (long offset : {-3600L, 3600L}) {
    SCOPED_TRACE(offset);
    wallOffsetSeconds = offset;
    struct timespec wall {};
    clock_gettime(CLOCK_REALTIME, &wall);
    struct timespec real {};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &real);
    ASSERT_LE(std::labs(wall.tv_sec - real.tv_sec - offset), 1);  // the wrapper is in force

    Condition condition = CONDITION_INITIALIZER;
    Mutex mutex = MUTEX_INITIALIZER;
    MutexLock(&mutex);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ConditionTimedWait(&condition, &mutex, 300), 0);
    long waited = WaitedMs(start);
    MutexUnlock(&mutex);
    ConditionDestroy(&condition);
    MutexDestroy(&mutex);
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 5000);

    // A reader's time-out while a writer holds the lock.
    RWLock lock = RWLOCK_INITIALIZER;
    RWLockAcquireWrite_(&lock);
    long readerWaited = -1;
    int32_t readerGot = -1;
    std::thread reader([&] {
      Clock::time_point begin = Clock::now();
      readerGot = RWLockAcquireReadTimeout(&lock, 300);
      readerWaited = WaitedMs(begin);
    });
    reader.join();
    RWLockRelease_(&lock);
    RWLockDestroy(&lock);
    EXPECT_EQ(readerGot, 0);
    EXPECT_GE(readerWaited, 290);
    EXPECT_LT(readerWaited, 5000);
  }
  wallOffsetSeconds = 0;
}

}  // namespace
