// Reader-writer locks: RWLock with time-outs, and the upgradable RWULock.
// Both are counters guarded by one Mutex, with Conditions to wait on. RWULock
// operations run with the Mutex held except while they wait; RWLock readers
// also have a path that needs no Mutex (below).
#define QV_SOURCE "qvlib/qvthread"
#include "callsite.h"

#include <qvlib/rwlock.h>

namespace qv {
namespace {

constexpr uint32_t kForever = UINT32_MAX;

// RWLock readers take and leave the lock with one atomic operation on
// `state` while no writer holds or wants it; everything else runs under the
// lock's Mutex. `state` and `waitingWriters` are therefore always accessed
// atomically. A writer counts itself in `waitingWriters` before it looks at
// `state` again, and a leaving reader drops `state` before it looks at
// `waitingWriters` (both sequentially consistent): either the writer sees
// the lock free, or the reader sees the writer and wakes it under the Mutex.

int32_t State(const RWLock* lock) { return __atomic_load_n(&lock->state, __ATOMIC_SEQ_CST); }

uint32_t WaitingWriters(const RWLock* lock) {
  return __atomic_load_n(&lock->waitingWriters, __ATOMIC_SEQ_CST);
}

// One attempt to add a reader: fails if a writer holds or waits.
bool TryAddReader(RWLock* lock) {
  int32_t state = State(lock);
  while (state >= 0 && WaitingWriters(lock) == 0) {
    if (__atomic_compare_exchange_n(&lock->state, &state, state + 1, true, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return true;
    }
  }
  return false;
}

bool TryTakeForWriting(RWLock* lock) {
  int32_t free = 0;
  return __atomic_compare_exchange_n(&lock->state, &free, -1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// Waits for the readers' turn, with the Mutex held; false when a wait timed
// out.
bool WaitToRead(RWLock* lock, uint32_t timeoutMs) {
  while (!TryAddReader(lock)) {
    if (!ConditionTimedWait(&lock->readers, &lock->lock, timeoutMs)) return false;
  }
  return true;
}

bool WaitToWrite(RWLock* lock, uint32_t timeoutMs) {
  while (!TryTakeForWriting(lock)) {
    __atomic_add_fetch(&lock->waitingWriters, 1, __ATOMIC_SEQ_CST);
    // Readers may have left between the attempt and the count.
    if (TryTakeForWriting(lock)) {
      __atomic_sub_fetch(&lock->waitingWriters, 1, __ATOMIC_SEQ_CST);
      return true;
    }
    const int32_t woken = ConditionTimedWait(&lock->writers, &lock->lock, timeoutMs);
    const uint32_t stillWaiting = __atomic_sub_fetch(&lock->waitingWriters, 1, __ATOMIC_SEQ_CST);
    if (!woken) {
      // Readers may have been held back only for this writer: with no
      // writer left wanting the lock, nobody else would ever wake them.
      if (stillWaiting == 0 && State(lock) >= 0) ConditionBroadcast(&lock->readers);
      return false;
    }
  }
  return true;
}

bool HoldsUpgradable(const RWULock* lock) {
  return lock->upgradable != 0 && lock->upgradableOwner == os::ThreadId();
}

}  // namespace
}  // namespace qv

extern "C" {

// ---- RWLock ---------------------------------------------------------------------

QV_API void RWLockInit(RWLock* lock) {
  MutexInit(&lock->lock);
  lock->state = 0;
  lock->waitingWriters = 0;
  ConditionInit(&lock->readers);
  ConditionInit(&lock->writers);
}

QV_API void RWLockDestroy(RWLock* lock) {
  MutexDestroy(&lock->lock);
  ConditionDestroy(&lock->readers);
  ConditionDestroy(&lock->writers);
}

QV_API void RWLockAcquireRead_(RWLock* lock) {
  if (qv::TryAddReader(lock)) return;
  MutexLock(&lock->lock);
  qv::WaitToRead(lock, qv::kForever);
  MutexUnlock(&lock->lock);
}

QV_API int32_t RWLockAcquireReadTimeout(RWLock* lock, uint32_t timeout_ms) {
  if (qv::TryAddReader(lock)) return 1;
  MutexLock(&lock->lock);
  const bool acquired = qv::WaitToRead(lock, timeout_ms);
  MutexUnlock(&lock->lock);
  return acquired ? 1 : 0;
}

QV_API void RWLockAcquireWrite_(RWLock* lock) {
  MutexLock(&lock->lock);
  qv::WaitToWrite(lock, qv::kForever);
  MutexUnlock(&lock->lock);
}

QV_API int32_t RWLockAcquireWriteTimeout(RWLock* lock, uint32_t timeout_ms) {
  MutexLock(&lock->lock);
  const bool acquired = qv::WaitToWrite(lock, timeout_ms);
  MutexUnlock(&lock->lock);
  return acquired ? 1 : 0;
}

QV_API void RWLockRelease_(RWLock* lock) {
  const int32_t state = qv::State(lock);
  if (state < 0) {
    MutexLock(&lock->lock);
    __atomic_store_n(&lock->state, 0, __ATOMIC_SEQ_CST);
    if (qv::WaitingWriters(lock) > 0) {
      ConditionSignal(&lock->writers);
    } else {
      ConditionBroadcast(&lock->readers);
    }
    MutexUnlock(&lock->lock);
    return;
  }
  // Nobody holds the lock: the caller releases what it does not hold.
  if (state == 0) qvassert_("lock->state > 0", QV_SOURCE, __LINE__);
  // A reader leaves without the Mutex; the last one out wakes a writer.
  if (__atomic_sub_fetch(&lock->state, 1, __ATOMIC_SEQ_CST) == 0 &&
      qv::WaitingWriters(lock) > 0) {
    MutexLock(&lock->lock);
    ConditionSignal(&lock->writers);
    MutexUnlock(&lock->lock);
  }
}

// ---- RWULock --------------------------------------------------------------------

QV_API void RWULockInit(RWULock* lock) {
  MutexInit(&lock->lock);
  lock->upgradableOwner = UINT64_MAX;
  lock->state = 0;
  lock->upgradable = 0;
  lock->waitingWriters = 0;
  lock->reserved = 0;
  ConditionInit(&lock->readers);
  ConditionInit(&lock->writers);
  ConditionInit(&lock->upgradables);
  ConditionInit(&lock->upgrade);
}

QV_API void RWULockDestroy(RWULock* lock) {
  MutexDestroy(&lock->lock);
  ConditionDestroy(&lock->readers);
  ConditionDestroy(&lock->writers);
  ConditionDestroy(&lock->upgradables);
  ConditionDestroy(&lock->upgrade);
}

QV_API void RWULockAcquireRead(RWULock* lock) {
  MutexLock(&lock->lock);
  while (lock->state < 0 || lock->waitingWriters > 0) ConditionWait(&lock->readers, &lock->lock);
  ++lock->state;
  MutexUnlock(&lock->lock);
}

QV_API void RWULockAcquireWrite(RWULock* lock) {
  MutexLock(&lock->lock);
  while (lock->state != 0) {
    ++lock->waitingWriters;
    ConditionWait(&lock->writers, &lock->lock);
    --lock->waitingWriters;
  }
  lock->state = -1;
  MutexUnlock(&lock->lock);
}

QV_API void RWULockAcquireUpgradable(RWULock* lock) {
  MutexLock(&lock->lock);
  while (lock->state < 0 || lock->waitingWriters > 0 || lock->upgradable != 0) {
    ConditionWait(&lock->upgradables, &lock->lock);
  }
  ++lock->state;
  lock->upgradable = 1;
  lock->upgradableOwner = qv::os::ThreadId();
  MutexUnlock(&lock->lock);
}

QV_API void RWULockUpgrade(RWULock* lock) {
  MutexLock(&lock->lock);
  // Counting itself as a waiting writer keeps new readers out meanwhile.
  while (lock->state != 1) {
    ++lock->waitingWriters;
    lock->upgradable = -1;
    ConditionWait(&lock->upgrade, &lock->lock);
    --lock->waitingWriters;
  }
  lock->state = -1;
  lock->upgradable = 0;
  MutexUnlock(&lock->lock);
}

QV_API void RWULockDowngrade(RWULock* lock) {
  MutexLock(&lock->lock);
  lock->state = 1;
  lock->upgradable = 1;
  lock->upgradableOwner = qv::os::ThreadId();
  if (lock->waitingWriters == 0) ConditionBroadcast(&lock->readers);
  MutexUnlock(&lock->lock);
}

QV_API void RWULockRelease(RWULock* lock) {
  MutexLock(&lock->lock);
  if (lock->state < 0) {
    lock->state = 0;
    if (lock->waitingWriters > 0) {
      ConditionSignal(&lock->writers);
    } else {
      ConditionBroadcast(&lock->readers);
      ConditionSignal(&lock->upgradables);
    }
  } else if (qv::HoldsUpgradable(lock)) {
    --lock->state;
    lock->upgradable = 0;
    if (lock->state > 0) {
      ConditionSignal(&lock->upgradables);
    } else if (lock->waitingWriters > 0) {
      ConditionSignal(&lock->writers);
    } else {
      ConditionSignal(&lock->upgradables);
    }
  } else {
    --lock->state;
    if (lock->state == 0 && lock->waitingWriters > 0) ConditionSignal(&lock->writers);
    // The one reader left is the holder waiting to upgrade.
    if (lock->state == 1 && lock->upgradable == -1) ConditionSignal(&lock->upgrade);
  }
  MutexUnlock(&lock->lock);
}

}  // extern "C"
