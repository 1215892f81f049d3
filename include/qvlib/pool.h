/**
 * @defgroup qvlib_pool Pools and sorting
 * qvlib/pool.h - recycling pools of fixed-size records, and the array sort.
 *
 * A pool keeps heap items of one kind for reuse: a released item goes onto
 * the pool's list of released items instead of being freed, and the next
 * acquire hands it out again with its previous contents, so that records
 * owning storage of their own are not rebuilt for every use. The pool's
 * item callback is told what happens to each item:
 *   POOL_ITEM_NEW       just allocated (uninitialised): set it up
 *   POOL_ITEM_REUSED    taken back from the released list, contents kept
 *   POOL_ITEM_RELEASED  going onto the released list
 *   POOL_ITEM_DISCARD   being discarded: release what it owns (the pool
 *                       frees the item itself afterwards)
 *
 * A Pool is shared between threads: it has a lock, counts the items that
 * are out, and PoolAcquire waits while that count is at the caller's limit
 * (each release wakes one waiter). A LocalCPool is the same without lock or
 * count, for one thread at a time. Define pools statically with
 * POOL_INITIALIZER / LOCAL_CPOOL_INITIALIZER: no set-up call is needed.
 * Acquire and release are header-level; the library exports compaction
 * (PoolCompact: discard the released items) and destruction (PoolFree).
 *
 * Errors: none are returned. Allocation failures end the process with the
 * out-of-memory report naming the caller's position; releasing more items
 * than were acquired from a Pool fails the assertion
 * "(<pool>).t.count > 0".
 *
 * QSort sorts an array in place with a caller's argument handed to the
 * comparison function. It allocates nothing, is reentrant and is not stable.
 *
 * @{
 */
#ifndef QVLIB_POOL_H
#define QVLIB_POOL_H

#include <qvlib/defs.h>
#include <qvlib/array.h>
#include <qvlib/assert.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>
#include <qvlib/thread.h>

QV_BEGIN_DECLS

/* ---- pools ----------------------------------------------------------------- */

/** Operations the item callback is told about. */
#define POOL_ITEM_NEW 0
#define POOL_ITEM_REUSED 1   /**< a released item handed out again */
#define POOL_ITEM_RELEASED 2 /**< an item given back to the pool */
#define POOL_ITEM_DISCARD 3  /**< a released item freed by a compaction */

/** What a pool does with an item: operation (POOL_ITEM_*), the item, and the
 * argument (0 for acquire and release, the compaction's argument for
 * POOL_ITEM_DISCARD). The result is not used. */
typedef void (*PoolItemCallback)(uint32_t operation, void* item, void* argument);

/** A pool shared between threads. The layout is fixed. */
typedef struct Pool {
  Array released;            /**< void* items ready for reuse, latest last */
  PoolItemCallback callback; /**< told about every item's moves; may be NULL */
  Mutex lock;                /**< guards released and t.count */
  Condition returned;        /**< signalled when an item comes back */
  /** Counters read by the call-site macros. */
  struct {
    uint32_t count; /**< items handed out and not yet released */
  } t;
} Pool;

/** A pool for one thread at a time: no lock, no count. */
typedef struct LocalCPool {
  Array released;            /**< void* items ready for reuse, latest last */
  PoolItemCallback callback; /**< told about every item's moves; may be NULL */
} LocalCPool;

/** A static initialiser for a Pool with the given item callback. */
#define POOL_INITIALIZER(callback) \
  {{NULL, 0, 0}, (callback), MUTEX_INITIALIZER, CONDITION_INITIALIZER, {0}}
/** A static initialiser for a LocalCPool with the given item callback. */
#define LOCAL_CPOOL_INITIALIZER(callback) {{NULL, 0, 0}, (callback)}

/** Hands out an item of size bytes: the latest released one, else a new one
 * from Allocate_ (file and line name the caller in the out-of-memory
 * report). While limit items or more are out, waits for a release, in waits
 * of at most timeout_ms milliseconds (0xFFFFFFFF: without limit) after each
 * of which the count is looked at again: acquire does not fail on a time-out.
 * Use a limit of at least 1; 0xFFFFFFFF means no limit. Thread-safe. */
static inline void* PoolAcquire_(Pool* pool, uint64_t size, const char* file, uint32_t line,
                                 uint32_t limit, uint32_t timeout_ms) {
  void* item;
  uint32_t operation;
  MutexLock(&pool->lock);
  while (pool->t.count >= limit) ConditionTimedWait(&pool->returned, &pool->lock, timeout_ms);
  pool->t.count++;
  if (pool->released.count > 0) {
    item = ((void**)pool->released.data)[--pool->released.count];
    MutexUnlock(&pool->lock);
    operation = POOL_ITEM_REUSED;
  } else {
    MutexUnlock(&pool->lock);
    item = Allocate_(size, NULL, file, line);
    operation = POOL_ITEM_NEW;
  }
  if (pool->callback != NULL) pool->callback(operation, item, NULL);
  return item;
}

/** Puts an item handed out by this pool back on its released list and wakes
 * one waiting acquirer. count_check is the assertion text reported when
 * more items come back than went out. Thread-safe. */
static inline void PoolRelease_(Pool* pool, void* item, const char* count_check, const char* file,
                                uint32_t line) {
  if (pool->callback != NULL) pool->callback(POOL_ITEM_RELEASED, item, NULL);
  MutexLock(&pool->lock);
  if (pool->released.count == pool->released.capacity) {
    ArrayGrow_(&pool->released, sizeof(void*), file, line);
  }
  ((void**)pool->released.data)[pool->released.count++] = item;
  if (pool->t.count == 0) qvassert_(count_check, file, line);
  pool->t.count--;
  ConditionSignal(&pool->returned);
  MutexUnlock(&pool->lock);
}

/** As PoolAcquire_, for a LocalCPool: the latest released item, else a new
 * one; never waits. */
static inline void* LocalCPoolAcquire_(LocalCPool* pool, uint64_t size, const char* file,
                                       uint32_t line) {
  void* item;
  uint32_t operation;
  if (pool->released.count > 0) {
    item = ((void**)pool->released.data)[--pool->released.count];
    operation = POOL_ITEM_REUSED;
  } else {
    item = Allocate_(size, NULL, file, line);
    operation = POOL_ITEM_NEW;
  }
  if (pool->callback != NULL) pool->callback(operation, item, NULL);
  return item;
}

/** As PoolRelease_, for a LocalCPool: the item joins the released ones. */
static inline void LocalCPoolRelease_(LocalCPool* pool, void* item, const char* file,
                                      uint32_t line) {
  if (pool->callback != NULL) pool->callback(POOL_ITEM_RELEASED, item, NULL);
  if (pool->released.count == pool->released.capacity) {
    ArrayGrow_(&pool->released, sizeof(void*), file, line);
  }
  ((void**)pool->released.data)[pool->released.count++] = item;
}

/** Discards every released item: the callback gets (POOL_ITEM_DISCARD, item,
 * argument), first released first, then the item is freed. The list keeps
 * its storage; items that are out are not affected. Thread-safe. */
QV_API void PoolCompact_(Pool* pool, void* argument);

/** PoolCompact_, then frees the list's storage, the lock and what the
 * condition created, and puts the lock and condition back to their static
 * values (t.count is kept). Nothing else may use the pool at the same time,
 * nor afterwards. */
QV_API void PoolFree_(Pool* pool, void* argument);

/** @{ */
/** As PoolCompact_ and PoolFree_, for a LocalCPool. */
QV_API void LocalCPoolCompact_(LocalCPool* pool, void* argument);
QV_API void LocalCPoolFree_(LocalCPool* pool, void* argument);
/** @} */

/** The call-site macros take the pool variable itself (not its address). */
#define PoolAcquire(pool, size, limit, timeout_ms) \
  PoolAcquire_(&(pool), (size), __FILE__, __LINE__, (limit), (timeout_ms))
/** PoolRelease_() with the caller's source file and line. */
#define PoolRelease(pool, item) \
  PoolRelease_(&(pool), (item), "(" #pool ").t.count > 0", __FILE__, __LINE__)
/** PoolCompact_() on the pool record itself (its address is taken). */
#define PoolCompact(pool, argument) PoolCompact_(&(pool), (argument))
/** PoolFree_() on the pool record itself (its address is taken). */
#define PoolFree(pool, argument) PoolFree_(&(pool), (argument))
/** LocalCPoolAcquire_() with the caller's source file and line. */
#define LocalCPoolAcquire(pool, size) LocalCPoolAcquire_(&(pool), (size), __FILE__, __LINE__)
/** LocalCPoolRelease_() with the caller's source file and line. */
#define LocalCPoolRelease(pool, item) LocalCPoolRelease_(&(pool), (item), __FILE__, __LINE__)
/** LocalCPoolCompact_() on the pool record itself (its address is taken). */
#define LocalCPoolCompact(pool, argument) LocalCPoolCompact_(&(pool), (argument))
/** LocalCPoolFree_() on the pool record itself (its address is taken). */
#define LocalCPoolFree(pool, argument) LocalCPoolFree_(&(pool), (argument))

/* ---- sorting --------------------------------------------------------------- */

/** Compares two elements of the array being sorted: negative when a sorts
 * before b, 0 when they are equal, positive otherwise. */
typedef int32_t (*QSortCompare)(const void* a, const void* b, void* argument);

/** Sorts n elements of size bytes at base with compare (a quicksort with a
 * three-way partition; ranges below 7 elements, and ranges below 64 that
 * the partition finds in order, are finished by insertion). A comparison
 * that is not a consistent order gives some arrangement, and the sort still
 * ends. A NULL base or compare with n > 1, or n * size past the address
 * space, raises error (2, 1) and sorts nothing. */
QV_API void QSort(void* base, uint64_t n, uint64_t size, QSortCompare compare, void* argument);

QV_END_DECLS

/** @} */

#endif /* QVLIB_POOL_H */
