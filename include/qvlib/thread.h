/**
 * @defgroup qvlib_thread Threads
 * qvlib/thread.h - threads, conditions, thread variables and once-only
 * initialisation.
 *
 * Threads started with ThreadCreate / ThreadCreateDetached carry the
 * library's per-thread error context and are named after the call site that
 * created them ("file:line"; the kernel gets the first 15 bytes after the
 * last '/'). When their function returns they run the destructors of the
 * thread variables (at most 4 passes) and release their context. Threads
 * the library did not start call ThreadCleanup before they end.
 *
 * A Condition is waited on with the caller's Mutex held; the caller's Mutex
 * is always taken before the condition's own lock. CONDITION_INITIALIZER
 * makes a condition that creates itself on first use. Timed waits measure
 * the time on the monotonic clock: changing the wall clock neither shortens
 * nor lengthens them. As with any condition variable, a wait may return
 * without its predicate being true: re-check it after every wake.
 *
 * Failures of the platform's thread and synchronisation calls are fatal:
 * they log at level 4 with the platform error appended and end the process.
 * Only ThreadSetPriority, ThreadDetach and ThreadOnce report failure to the
 * caller (result 0 and a pending error). Everything here is thread-safe.
 *
 * @{
 */
#ifndef QVLIB_THREAD_H
#define QVLIB_THREAD_H

#include <pthread.h>
#include <qvlib/defs.h>
#include <qvlib/mutex.h>

QV_BEGIN_DECLS

/* ---- threads --------------------------------------------------------------- */

/** A thread's handle. */
typedef pthread_t Thread;

/** The function a thread runs; its result is what ThreadJoin returns. */
typedef uintptr_t (*ThreadFunc)(void* arg);

/** A replacement for ThreadCreate_ or ThreadCreateDetached_, with the same
 * arguments and result. */
typedef Thread (*ThreadCreateHook)(ThreadFunc function, void* arg, uint32_t stack_size,
                                   const char* file, uint32_t line);

/** Starts a joinable thread running function(arg), named "file:line" after
 * the caller's position. stack_size 0 takes the platform default; smaller
 * sizes than 64 KiB are raised to it. Join it with ThreadJoin, or let it go
 * with ThreadDetach. When a create hook is installed, the hook does all of
 * it and its result is returned.
 * @param function the thread's function
 * @param arg handed to function
 * @param stack_size the stack size in bytes, 0 for the default
 * @param file, line the caller's source position, which names the thread
 * @return the thread's handle. */
QV_API Thread ThreadCreate_(ThreadFunc function, void* arg, uint32_t stack_size,
                            const char* file, uint32_t line);

/** Starts a thread that nobody joins: its result is discarded and its
 * resources go back when it ends. The handle returned is only good while
 * the thread runs.
 * @param function the thread's function
 * @param arg handed to function
 * @param stack_size the stack size in bytes, 0 for the default
 * @param file, line the caller's source position
 * @return the thread's handle. */
QV_API Thread ThreadCreateDetached_(ThreadFunc function, void* arg, uint32_t stack_size,
                                    const char* file, uint32_t line);

/** Installs the hooks that replace ThreadCreate_ and ThreadCreateDetached_
 * (NULL: none). Threads a hook starts get no name, no slot and no clean-up
 * from the library.
 * @param create replaces ThreadCreate_, or NULL
 * @param create_detached replaces ThreadCreateDetached_, or NULL */
QV_API void SetThreadCreateHooks(ThreadCreateHook create, ThreadCreateHook create_detached);

/** Waits for a joinable thread to end and returns its function's result. A
 * thread that ended outside the library's start path (a hook's thread)
 * gives the low 32 bits of its exit value; 0xFFFFFFFF for a cancelled one.
 * @param thread the thread's handle
 * @return the thread function's result. */
QV_API uintptr_t ThreadJoin(Thread thread);

/** 1 while a thread started by ThreadCreate_ has not ended (its
 * thread-variable destructors included), 0 once it has. Threads the library
 * keeps no record of count as alive.
 * @param thread the thread's handle
 * @return 1 or 0. */
QV_API int32_t ThreadIsAlive(Thread thread);

/** Lets a joinable thread go: it is not joined, and its record is reused
 * when it ends. 1, or 0 with a pending platform error.
 * @param thread the thread's handle
 * @return 1, or 0. */
QV_API int32_t ThreadDetach(Thread thread);

/** The calling thread's handle.
 * @return the handle. */
QV_API Thread ThreadGetCurrent(void);

/** Sets a thread's scheduling priority from a nice-style value: -20, -10, -5,
 * 0, 5, 10 and 20 are distinct levels (20 is the idle level); every other
 * value means 0. Works on the calling thread and on threads started by
 * ThreadCreate_. 1, or 0 with a pending platform error (raising a priority
 * needs the privilege to do so).
 * @param thread the thread's handle
 * @param priority the nice-style level
 * @return 1, or 0. */
QV_API int32_t ThreadSetPriority(Thread thread, int32_t priority);

/** Runs function exactly once per once variable (static value 0), however
 * many threads call at once; every caller returns after it has finished.
 * 1 on success; 0 with errno 22 (EINVAL) when *once holds a value other
 * than 0, 1 or 2, or was changed while the function ran.
 * @param once the once variable, initially 0
 * @param function the function to run once
 * @return 1, or 0 with errno EINVAL. */
QV_API int32_t ThreadOnce(uint32_t* once, void (*function)(void));

/** Creates the calling thread's error context if it has none. */
QV_API void ThreadInit(void);

/** The thread-exit clean-up, for threads the library did not start: runs the
 * thread-variable destructors and releases the thread's context. */
QV_API void ThreadCleanup(void);

/** Never returns: the calling thread sleeps for ever. */
QV_API QV_NORETURN void ThreadHalt(void);

/** ThreadCreate_() with the caller's source file and line. */
#define ThreadCreate(function, arg, stack_size) \
  ThreadCreate_((function), (arg), (stack_size), __FILE__, __LINE__)
/** ThreadCreateDetached_() with the caller's source file and line. */
#define ThreadCreateDetached(function, arg, stack_size) \
  ThreadCreateDetached_((function), (arg), (stack_size), __FILE__, __LINE__)

/* ---- conditions ------------------------------------------------------------ */

/** A condition variable. Callers embed it; the layout is fixed. */
typedef struct Condition {
  uint32_t waiters;      /**< threads registered in a wait */
  uint32_t broadcasting; /**< 1 while a broadcast waits for its waiters to leave */
  Mutex lock;            /**< guards the two counters and the lazy creation */
  void* semaphore;       /**< wakes waiters; NULL until created */
  void* waitersDone;     /**< tells a broadcaster its waiters left; NULL until created */
} Condition;

/** The static initial value of a Condition: created on first use. */
#define CONDITION_INITIALIZER {0, 0, MUTEX_INITIALIZER, NULL, NULL}

/** Creates a condition (not needed after CONDITION_INITIALIZER).
 * @param condition the condition */
QV_API void ConditionInit(Condition* condition);

/** Frees what the condition created; nobody may wait on it.
 * @param condition the condition */
QV_API void ConditionDestroy(Condition* condition);

/** Releases the caller's locked Mutex, waits for a signal or broadcast for
 * at most timeout_ms milliseconds (0xFFFFFFFF: without limit), and locks the
 * Mutex again before it returns. 1 if woken, 0 if the time ran out.
 * @param condition the condition
 * @param mutex the Mutex the caller holds
 * @param timeout_ms the longest wait in milliseconds, 0xFFFFFFFF for none
 * @return 1 if woken, 0 if the time ran out. */
QV_API int32_t ConditionTimedWait(Condition* condition, Mutex* mutex, uint32_t timeout_ms);

/** ConditionTimedWait without a time limit; returns 1.
 * @param condition the condition
 * @param mutex the Mutex the caller holds
 * @return 1. */
QV_API int32_t ConditionWait(Condition* condition, Mutex* mutex);

/** Wakes one waiter, if any.
 * @param condition the condition */
QV_API void ConditionSignal(Condition* condition);

/** Wakes every waiter and returns once they have all left their wait. Call
 * it with the waiters' Mutex held.
 * @param condition the condition */
QV_API void ConditionBroadcast(Condition* condition);

/* ---- thread variables ------------------------------------------------------ */

/** A thread variable: one pointer per thread, NULL until set. */
typedef uint32_t ThreadVar;

/** Called with a thread's non-NULL value when a library thread ends. */
typedef void (*ThreadVarDestructor)(void* value);

/** A new thread variable, with a destructor or NULL. Thread variables are
 * never freed. Running out of them ends the process ("TlsAlloc failed").
 * @param destructor called with each thread's non-NULL value, or NULL
 * @return the variable. */
QV_API ThreadVar ThreadVarCreate(ThreadVarDestructor destructor);

/** The calling thread's value of a thread variable.
 * @param var the variable
 * @return the value, NULL until set. */
static inline void* ThreadVarGet(ThreadVar var) { return pthread_getspecific((pthread_key_t)var); }

/** Sets the calling thread's value of a thread variable.
 * @param var the variable
 * @param value the new value */
static inline void ThreadVarSet(ThreadVar var, const void* value) {
  pthread_setspecific((pthread_key_t)var, value);
}

QV_END_DECLS

/** @} */

#endif /* QVLIB_THREAD_H */
