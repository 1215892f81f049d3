/**
 * @defgroup qvlib_mutex Mutexes
 * qvlib/mutex.h - the library's basic lock, and a recursive mutex object.
 *
 * A Mutex is one pointer-sized variable. MUTEX_INITIALIZER (all bits set)
 * is its static initial value: such a Mutex may be locked at once and
 * creates its lock on the first MutexLock, so modules declare locks without
 * start-up code. Two threads that lock a fresh Mutex at the same moment end
 * up sharing one lock. The holder of a Mutex may lock it again; each
 * MutexLock needs its own MutexUnlock. Locking and unlocking are expanded at
 * each call site: uncontended they stay in user mode (without atomic
 * instructions while the process has one thread), a contended lock spins
 * briefly and then sleeps on a futex. Neither changes errno.
 *
 * A Mutex is not a resource that can run out: creation failure is an
 * out-of-memory stop, and nothing here leaves a pending error. A
 * RecursiveMutex is a separately created lock object with its own handle;
 * the platform refusing to create or destroy one ends the process with
 * "mutex operation failed" and the platform error.
 *
 * Every function is thread-safe except MutexInit and MutexDestroy, which the
 * caller runs while no other thread uses the variable.
 *
 * @{
 */
#ifndef QVLIB_MUTEX_H
#define QVLIB_MUTEX_H

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <qvlib/defs.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

QV_BEGIN_DECLS

/** @cond */
#if !defined(__cplusplus) && !defined(__USE_MISC)
/* Strict ISO C modes hide the declaration; the inline lock needs it. */
extern long syscall(long number, ...);
#endif
/** @endcond */

/** The address of the lock, or MUTEX_INITIALIZER while it does not exist. An
 * integer type, so that the initializer is a constant in C and C++ alike. */
typedef uintptr_t Mutex;

/** The static initial value of a Mutex: created on first lock. */
#define MUTEX_INITIALIZER ((Mutex)UINTPTR_MAX)

/** Creates the lock and stores it in *mutex, whatever *mutex held (an earlier
 * lock is not freed: initialise each variable once).
 * @param mutex the Mutex variable */
QV_API void MutexInit(Mutex* mutex);

/** Creates the lock of a Mutex that still holds MUTEX_INITIALIZER. When
 * another thread installs one first, this thread's is freed and both use
 * the winner's. A Mutex that already has its lock is left alone.
 * @param mutex the Mutex variable */
QV_API void MutexInit_(Mutex* mutex);

/** Frees the lock. The variable keeps its value: do not lock it afterwards.
 * A Mutex that was never created (MUTEX_INITIALIZER) or is 0 is left alone.
 * @param mutex the Mutex variable */
QV_API void MutexDestroy(Mutex* mutex);

/** The lock behind a created Mutex: a futex word and its holder. Callers
 * never touch the fields; MutexLock and MutexUnlock are expanded at each
 * call site so that the uncontended path is a few instructions. */
typedef struct QVMutexRecord {
  uint32_t word;   /**< 0 free, 1 held, 2 held and a thread may sleep on it */
  uint32_t depth;  /**< entries of the holder not yet left */
  pthread_t owner; /**< the holder, 0 when free */
} QVMutexRecord;

/** Attempts a contended MutexLock makes before it sleeps: locks are held
 * briefly, and a short spin is cheaper than a sleep and a wake-up. */
#ifndef QV_MUTEX_SPIN
#define QV_MUTEX_SPIN 20
#endif

/** The contended path of MutexLock: spin a little, then sleep on the word.
 * @param lock the lock record */
static inline void QVMutexWait_(QVMutexRecord* lock) {
  for (int spin = 0; spin < QV_MUTEX_SPIN; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    uint32_t expected = 0;
    if (__atomic_load_n(&lock->word, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&lock->word, &expected, 1, 0, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      return;
    }
  }
  /* Sleeping may set errno (EAGAIN, EINTR): a pending error must survive. */
  int saved = errno;
  while (__atomic_exchange_n(&lock->word, 2, __ATOMIC_ACQUIRE) != 0) {
    syscall(SYS_futex, &lock->word, FUTEX_WAIT_PRIVATE, 2, NULL, NULL, 0);
  }
  errno = saved;
}

/** Locks, creating the lock first if *mutex holds MUTEX_INITIALIZER.
 * @param mutex the Mutex variable */
static inline void MutexLock(Mutex* mutex) {
  Mutex value = __atomic_load_n(mutex, __ATOMIC_ACQUIRE);
  if (__builtin_expect(value == MUTEX_INITIALIZER, 0)) {
    MutexInit_(mutex);
    value = __atomic_load_n(mutex, __ATOMIC_ACQUIRE);
  }
  QVMutexRecord* lock = (QVMutexRecord*)value;
  pthread_t self = pthread_self();
  /* Only this thread ever stores its own id here. */
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self) {
    ++lock->depth;
    return;
  }
  uint32_t expected = 0;
  if (__libc_single_threaded && __atomic_load_n(&lock->word, __ATOMIC_RELAXED) == 0) {
    /* No other thread exists, and none can appear before this thread makes
     * one: a plain store takes the lock. */
    __atomic_store_n(&lock->word, 1, __ATOMIC_RELAXED);
  } else if (__builtin_expect(!__atomic_compare_exchange_n(&lock->word, &expected, 1, 0,
                                                           __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                              0)) {
    QVMutexWait_(lock);
  }
  __atomic_store_n(&lock->owner, self, __ATOMIC_RELAXED);
  lock->depth = 1;
}

/** Takes the lock if that is possible at once (again, for its holder): 1 if
 * taken, else 0. The Mutex must exist or hold MUTEX_INITIALIZER.
 * @param mutex the Mutex variable
 * @return 1 if taken, else 0. */
static inline int32_t MutexTryLock(Mutex* mutex) {
  Mutex value = __atomic_load_n(mutex, __ATOMIC_ACQUIRE);
  if (value == MUTEX_INITIALIZER) {
    MutexInit_(mutex);
    value = __atomic_load_n(mutex, __ATOMIC_ACQUIRE);
  }
  QVMutexRecord* lock = (QVMutexRecord*)value;
  pthread_t self = pthread_self();
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self) {
    ++lock->depth;
    return 1;
  }
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(&lock->word, &expected, 1, 0, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    return 0;
  }
  __atomic_store_n(&lock->owner, self, __ATOMIC_RELAXED);
  lock->depth = 1;
  return 1;
}

/** Leaves one level of a lock held by the calling thread.
 * @param mutex the Mutex variable */
static inline void MutexUnlock(Mutex* mutex) {
  QVMutexRecord* lock = (QVMutexRecord*)__atomic_load_n(mutex, __ATOMIC_RELAXED);
  if (--lock->depth != 0) return;
  __atomic_store_n(&lock->owner, (pthread_t)0, __ATOMIC_RELAXED);
  if (__libc_single_threaded) {
    __atomic_store_n(&lock->word, 0, __ATOMIC_RELAXED);  /* nobody can be waiting */
  } else if (__atomic_exchange_n(&lock->word, 0, __ATOMIC_RELEASE) == 2) {
    int saved = errno;
    syscall(SYS_futex, &lock->word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    errno = saved;
  }
}

/** The handle of a recursive mutex object; not owned when created. */
typedef pthread_mutex_t* RecursiveMutex;

/** Creates a recursive mutex object and stores its handle in *mutex.
 * @param mutex the RecursiveMutex variable */
QV_API void RecursiveMutexInit(RecursiveMutex* mutex);

/** Destroys the object (it must not be held) and frees it. Nonzero on
 * success.
 * @param mutex the RecursiveMutex variable
 * @return nonzero on success. */
QV_API int32_t RecursiveMutexDestroy(RecursiveMutex* mutex);

/** Takes a RecursiveMutex (again, for its holder).
 * @param mutex the RecursiveMutex variable */
static inline void RecursiveMutexLock(RecursiveMutex* mutex) { pthread_mutex_lock(*mutex); }

/** Takes a RecursiveMutex if that is possible at once: 1 if taken, else 0.
 * @param mutex the RecursiveMutex variable
 * @return 1 if taken, else 0. */
static inline int32_t RecursiveMutexTryLock(RecursiveMutex* mutex) {
  return pthread_mutex_trylock(*mutex) == 0;
}

/** Leaves one level of a RecursiveMutex held by the calling thread.
 * @param mutex the RecursiveMutex variable */
static inline void RecursiveMutexUnlock(RecursiveMutex* mutex) { pthread_mutex_unlock(*mutex); }

QV_END_DECLS

/** @} */

#endif /* QVLIB_MUTEX_H */
