/**
 * @defgroup qvlib_rwlock Reader-writer locks
 * qvlib/rwlock.h - reader-writer locks.
 *
 * RWLock lets many readers or one writer in, with optional time limits on
 * acquisition. RWULock adds an upgradable read mode: one thread at a time may
 * hold it beside plain readers, turn it into write mode without letting
 * another writer in between (RWULockUpgrade), and turn write mode back into
 * it (RWULockDowngrade). Both prefer writers: once a writer waits, new
 * readers wait too. Writers are woken one at a time, readers all together.
 *
 * The records are embedded by callers; RWLOCK_INITIALIZER and
 * RWULOCK_INITIALIZER make locks that create their parts on first use, so
 * RWLockInit / RWULockInit are only needed for locks set up at run time.
 * The locks are not re-entrant. Releasing an RWLock nobody holds stops the
 * process with an assertion; other misuse of an RWULock (upgrading without
 * holding it upgradable, releasing it from another thread) is not detected.
 * Nothing here leaves a pending error; every function is thread-safe. No
 * lock of this family takes any other lock, so they fit in any lock order.
 *
 * @{
 */
#ifndef QVLIB_RWLOCK_H
#define QVLIB_RWLOCK_H

#include <qvlib/defs.h>
#include <qvlib/mutex.h>
#include <qvlib/thread.h>

QV_BEGIN_DECLS

/** A reader-writer lock; RWLOCK_INITIALIZER or RWLockInit sets it up. */
typedef struct RWLock {
  Mutex lock;              /**< guards the counters */
  int32_t state;           /**< readers holding the lock; -1 for a writer; 0 free */
  uint32_t waitingWriters; /**< writers waiting */
  Condition readers;       /**< readers wait here */
  Condition writers;       /**< writers wait here */
} RWLock;

/** A static initialiser for an RWLock. */
#define RWLOCK_INITIALIZER \
  {MUTEX_INITIALIZER, 0, 0, CONDITION_INITIALIZER, CONDITION_INITIALIZER}

/** A reader-writer lock with one upgradable reader at a time. */
typedef struct RWULock {
  Mutex lock;               /**< guards the counters */
  int32_t state;            /**< as in RWLock; the upgradable holder counts as a reader */
  int32_t upgradable;       /**< 0 none; 1 held upgradable; -1 its holder waits to upgrade */
  uint32_t waitingWriters;  /**< waiting writers, plus the upgrading holder */
  uint32_t reserved;        /**< 0 */
  uint64_t upgradableOwner; /**< kernel thread id of the upgradable holder; all ones if none yet */
  Condition readers;        /**< readers wait here */
  Condition writers;        /**< writers wait here */
  Condition upgradables;    /**< would-be upgradable holders wait here */
  Condition upgrade;        /**< the upgrading holder waits here */
} RWULock;

/** A static initialiser for an RWULock. */
#define RWULOCK_INITIALIZER                                                             \
  {MUTEX_INITIALIZER, 0, 0, 0, 0, UINT64_MAX, CONDITION_INITIALIZER, CONDITION_INITIALIZER, \
   CONDITION_INITIALIZER, CONDITION_INITIALIZER}

/* ---- RWLock ------------------------------------------------------------------ */

/** Sets up a free lock.
 * @param lock the lock */
QV_API void RWLockInit(RWLock* lock);

/** Frees what the lock created; nobody may hold or wait for it.
 * @param lock the lock */
QV_API void RWLockDestroy(RWLock* lock);

/** Takes the lock for reading; waits while a writer holds or wants it.
 * @param lock the lock */
QV_API void RWLockAcquireRead_(RWLock* lock);

/** As RWLockAcquireRead_, but gives up when one wait lasts timeout_ms
 * milliseconds (0: do not wait). 1 if acquired, 0 if not (nothing changed).
 * The limit applies to each wait, so a thread woken and sent back to wait
 * may wait longer in all.
 * @param lock the lock
 * @param timeout_ms the longest single wait in milliseconds (0: do not wait)
 * @return 1 if acquired, 0 if not. */
QV_API int32_t RWLockAcquireReadTimeout(RWLock* lock, uint32_t timeout_ms);

/** Takes the lock for writing; waits until nobody holds it.
 * @param lock the lock */
QV_API void RWLockAcquireWrite_(RWLock* lock);

/** As RWLockAcquireWrite_ with a limit on each wait, as for reading. A writer
 * that gives up lets the readers it held back in.
 * @param lock the lock
 * @param timeout_ms the longest single wait in milliseconds (0: do not wait)
 * @return 1 if acquired, 0 if not. */
QV_API int32_t RWLockAcquireWriteTimeout(RWLock* lock, uint32_t timeout_ms);

/** Releases a read or write hold of the calling thread.
 * @param lock the lock */
QV_API void RWLockRelease_(RWLock* lock);

/** RWLockAcquireRead_() under its usual name. */
#define RWLockAcquireRead(lock) RWLockAcquireRead_((lock))
/** RWLockAcquireWrite_() under its usual name. */
#define RWLockAcquireWrite(lock) RWLockAcquireWrite_((lock))
/** RWLockRelease_() under its usual name. */
#define RWLockRelease(lock) RWLockRelease_((lock))

/* ---- RWULock ----------------------------------------------------------------- */

/** Sets up a free lock.
 * @param lock the lock */
QV_API void RWULockInit(RWULock* lock);

/** Frees what the lock created; nobody may hold or wait for it.
 * @param lock the lock */
QV_API void RWULockDestroy(RWULock* lock);

/** Takes the lock for reading; waits while a writer holds or wants it.
 * @param lock the lock */
QV_API void RWULockAcquireRead(RWULock* lock);

/** Takes the lock for writing; waits until nobody holds it.
 * @param lock the lock */
QV_API void RWULockAcquireWrite(RWULock* lock);

/** Takes the lock as its one upgradable reader; waits while a writer holds or
 * wants it, or another thread holds it upgradable.
 * @param lock the lock */
QV_API void RWULockAcquireUpgradable(RWULock* lock);

/** Turns the caller's upgradable hold into a write hold, waiting for the
 * other readers to leave; no other writer gets in meanwhile, and new readers
 * wait.
 * @param lock the lock */
QV_API void RWULockUpgrade(RWULock* lock);

/** Turns the caller's write hold into an upgradable hold and lets readers in
 * (unless a writer waits).
 * @param lock the lock */
QV_API void RWULockDowngrade(RWULock* lock);

/** Releases the calling thread's read, upgradable or write hold.
 * @param lock the lock */
QV_API void RWULockRelease(RWULock* lock);

QV_END_DECLS

/** @} */

#endif /* QVLIB_RWLOCK_H */
