// Mutexes: the lazily created re-entrant lock behind every lock of the
// library, and the recursive mutex object. Locking and unlocking a Mutex are
// inline in the header; this file creates and frees the locks.
#define QV_SOURCE "qvlib/qvthread"
#include "callsite.h"

#include <qvlib/memory.h>
#include <qvlib/mutex.h>

#include <pthread.h>

namespace qv {
namespace {

// The recursive mutex object: a recursive pthread mutex on the heap.
pthread_mutex_t* NewRecursiveLock(int* error) {
  auto* lock = static_cast<pthread_mutex_t*>(
      Allocate_(sizeof(pthread_mutex_t), nullptr, QV_SOURCE, __LINE__));
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  *error = pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return lock;
}

// The lock behind a Mutex starts free: zero word, no holder.
QVMutexRecord* NewCriticalSection() {
  return static_cast<QVMutexRecord*>(Allocate0_(sizeof(QVMutexRecord), QV_SOURCE, __LINE__));
}

[[noreturn]] void MutexOperationFailed(int error) {
  QV_FAIL_SYSTEM(error);
  QV_LOG_ERROR(QV_LEVEL_FATAL, "mutex operation failed");
  __builtin_unreachable();
}

}  // namespace
}  // namespace qv

// The inline lock and unlock in the public header work on this record.
static_assert(sizeof(Mutex) == sizeof(void*));
static_assert(sizeof(QVMutexRecord) == 16 && offsetof(QVMutexRecord, word) == 0 &&
              offsetof(QVMutexRecord, depth) == 4 && offsetof(QVMutexRecord, owner) == 8);

extern "C" {

QV_API void MutexInit(Mutex* mutex) {
  __atomic_store_n(mutex, reinterpret_cast<Mutex>(qv::NewCriticalSection()), __ATOMIC_RELEASE);
}

QV_API void MutexInit_(Mutex* mutex) {
  if (__atomic_load_n(mutex, __ATOMIC_ACQUIRE) != MUTEX_INITIALIZER) return;
  QVMutexRecord* lock = qv::NewCriticalSection();
  Mutex expected = MUTEX_INITIALIZER;
  if (!__atomic_compare_exchange_n(mutex, &expected, reinterpret_cast<Mutex>(lock), false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    UnAllocate_(lock);  // another thread installed its lock first
  }
}

QV_API void MutexDestroy(Mutex* mutex) {
  Mutex lock = __atomic_load_n(mutex, __ATOMIC_ACQUIRE);
  // A lock that was never created has nothing to free.
  if (lock == MUTEX_INITIALIZER || lock == 0) return;
  UnAllocate_(reinterpret_cast<QVMutexRecord*>(lock));
}

QV_API void RecursiveMutexInit(RecursiveMutex* mutex) {
  int error;
  pthread_mutex_t* lock = qv::NewRecursiveLock(&error);
  if (error != 0) {
    UnAllocate_(lock);
    qv::MutexOperationFailed(error);
  }
  *mutex = lock;
}

QV_API int32_t RecursiveMutexDestroy(RecursiveMutex* mutex) {
  int error = pthread_mutex_destroy(*mutex);
  if (error != 0) qv::MutexOperationFailed(error);
  UnAllocate_(*mutex);
  *mutex = nullptr;
  return 1;
}

}  // extern "C"
