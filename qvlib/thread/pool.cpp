// Pools of recycled records.
#define QV_SOURCE "qvlib/qvthread"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/pool.h>

#include <cstddef>

static_assert(offsetof(Pool, callback) == 16 && offsetof(Pool, lock) == 24 &&
                  offsetof(Pool, returned) == 32 && offsetof(Pool, t) == 64 &&
                  sizeof(Pool) == 72,
              "Pool is embedded by callers");
static_assert(sizeof(LocalCPool) == 24, "LocalCPool is embedded by callers");

namespace qv {
namespace {

// ---- pools ------------------------------------------------------------------

// Discards the released items of either kind of pool (the caller holds the
// pool's lock where there is one).
void DiscardReleased(Array* released, PoolItemCallback callback, void* argument) {
  auto** items = static_cast<void**>(released->data);
  for (uint32_t i = 0; i < released->count; ++i) {
    if (callback != nullptr) callback(POOL_ITEM_DISCARD, items[i], argument);
    if (items[i] != nullptr) UnAllocate_(items[i]);
  }
  released->count = 0;
}

void FreeReleasedList(Array* released) {
  UnAllocate_(released->data);
  released->data = nullptr;
  released->count = 0;
  released->capacity = 0;
}

}  // namespace
}  // namespace qv

// The inline take and release in the public header work on these records.
static_assert(sizeof(Condition) == 32);
static_assert(sizeof(Pool) == 72 && offsetof(Pool, released) == 0 && offsetof(Pool, callback) == 16 &&
              offsetof(Pool, lock) == 24 && offsetof(Pool, returned) == 32 && offsetof(Pool, t) == 64);
static_assert(sizeof(LocalCPool) == 24 && offsetof(LocalCPool, released) == 0 &&
              offsetof(LocalCPool, callback) == 16);

extern "C" {

QV_API void PoolCompact_(Pool* pool, void* argument) {
  if (pool == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return;
  }
  MutexLock(&pool->lock);
  qv::DiscardReleased(&pool->released, pool->callback, argument);
  MutexUnlock(&pool->lock);
}

QV_API void PoolFree_(Pool* pool, void* argument) {
  if (pool == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return;
  }
  PoolCompact_(pool, argument);
  qv::FreeReleasedList(&pool->released);
  MutexDestroy(&pool->lock);
  // The condition created its semaphore and event on first use: they go
  // too, or every pool that is not static would leak them.
  ConditionDestroy(&pool->returned);
  // Back to the static values: a stray later use creates fresh locks
  // instead of entering freed ones.
  pool->lock = MUTEX_INITIALIZER;
  Condition fresh = CONDITION_INITIALIZER;
  pool->returned = fresh;
}

QV_API void LocalCPoolCompact_(LocalCPool* pool, void* argument) {
  if (pool == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return;
  }
  qv::DiscardReleased(&pool->released, pool->callback, argument);
}

QV_API void LocalCPoolFree_(LocalCPool* pool, void* argument) {
  if (pool == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return;
  }
  qv::DiscardReleased(&pool->released, pool->callback, argument);
  qv::FreeReleasedList(&pool->released);
}

}  // extern "C"
