// Threads, conditions, thread variables and once-only initialisation.
#define QV_SOURCE "qvlib/qvthread"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>
#include <qvlib/thread.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/internal.h"

namespace qv {
namespace {

// ---- a small growable table --------------------------------------------------

// The element limit of the thread tables; the last index stays below it.
constexpr uint32_t kTableLimit = 0x7fffffff;

template <typename T>
struct Table {
  T* data;
  uint32_t count;
  uint32_t capacity;
};

// Appends an element and returns its index; the caller holds the table's lock.
template <typename T>
uint32_t Append(Table<T>& table, const T& element) {
  if (table.count == table.capacity) {
    if (table.count >= kTableLimit - 1) {
      OutOfMemory(table.data, (uint64_t{table.count} + 1) * sizeof(T), QV_SOURCE, __LINE__);
    }
    auto capacity =
        static_cast<uint32_t>(ArrayNextSize(table.capacity, uint64_t{table.count} + 1, kTableLimit));
    table.data = static_cast<T*>(
        Allocate_(uint64_t{capacity} * sizeof(T), table.data, QV_SOURCE, __LINE__));
    table.capacity = capacity;
  }
  table.data[table.count] = element;
  return table.count++;
}

// ---- the thread table ----------------------------------------------------------

constexpr uint64_t kNoId = UINT64_MAX;
constexpr uint32_t kNoSlot = UINT32_MAX;
// Threads that ended outside the start path below report this exit value.
constexpr uint32_t kForeignExit = 0xFFFFFFFF;
// Stacks below this are raised to it: the error context, the formatter and
// the crash handlers need room.
constexpr uint64_t kMinimumStack = 64 * 1024;

constexpr Thread kNoHandle = static_cast<Thread>(~Thread{0});

// The platform hands a thread's handle to a new thread as soon as the old
// one was joined, or ended detached, so several slots may hold the same
// handle: the one stamped last belongs to the thread that has it now.
// Every store of a handle happens after the platform gave it out, and so
// after every store for an earlier holder.
struct Slot {
  uint64_t id;        // kernel thread id, stored by the thread itself
  Thread handle;      // stored by the creator and by the thread itself
  uintptr_t value;    // the function's result, for the joiner
  uint32_t free;      // 1: the slot may be reused
  uint32_t detached;  // 1: nobody will join
  uint32_t ended;     // 1: the thread ran its clean-up (ThreadIsAlive)
  uint64_t tenure;    // tells this use of the slot from later ones
  uint64_t stamp;     // order of the latest store of handle
};

// What a new thread needs before it runs the caller's function; freed by
// the new thread.
struct ThreadStart {
  ThreadFunc function;
  void* arg;
  char* name;
  uint32_t slot;  // index in threadResults
};

constinit Mutex tableLock = MUTEX_INITIALIZER;
constinit Table<Slot> threadResults{};
// Source of tenures and stamps; under tableLock.
constinit uint64_t tableClock = 0;

constinit std::atomic<ThreadCreateHook> createHook{nullptr};
constinit std::atomic<ThreadCreateHook> createDetachedHook{nullptr};

// ---- thread variables with destructors ---------------------------------------

struct VarEntry {
  pthread_key_t key;
  ThreadVarDestructor destructor;
};

constexpr int kDestructorPasses = 4;

constinit Mutex varLock = MUTEX_INITIALIZER;
constinit Table<VarEntry> destructors{};

// Both locks are held across fork, so that a child may start threads and
// create thread variables. In the child the forking thread has the same
// handle, so it releases them as it would in the parent.
constexpr ForkLockHandlers kTableFork = {
    [] { MutexLock(&tableLock); },
    [] { MutexUnlock(&tableLock); },
    [] { MutexUnlock(&tableLock); },
};
constexpr ForkLockHandlers kVariablesFork = {
    [] { MutexLock(&varLock); },
    [] { MutexUnlock(&varLock); },
    [] { MutexUnlock(&varLock); },
};

void LockTable() {
  HoldAcrossFork(kForkThreadTable, &kTableFork);
  MutexLock(&tableLock);
}

void LockVariables() {
  HoldAcrossFork(kForkThreadVariables, &kVariablesFork);
  MutexLock(&varLock);
}

// ---- helpers -------------------------------------------------------------------

// A platform call failed with error: log text at level 4 with the platform
// error appended, which ends the process.
#define QV_FATAL(error, text)             \
  do {                                    \
    QV_FAIL_SYSTEM(error);                \
    QV_LOG_ERROR(QV_LEVEL_FATAL, text);   \
    __builtin_unreachable();              \
  } while (0)

// Checks a slot index against the table; the caller holds tableLock.
Slot& SlotAt(uint32_t slot, const char* failure, uint32_t line) {
  if (slot >= threadResults.count) qvassert_(failure, QV_SOURCE, line);
  return threadResults.data[slot];
}

uint32_t TakeSlot() {
  const Slot fresh{kNoId, kNoHandle, 0, 0, 0, 0, ++tableClock, 0};
  for (uint32_t i = 0; i < threadResults.count; ++i) {
    if (threadResults.data[i].free) {
      threadResults.data[i] = fresh;
      return i;
    }
  }
  return Append(threadResults, fresh);
}

void StoreHandle(Slot& slot, Thread thread) {
  slot.handle = thread;
  slot.stamp = ++tableClock;
}

// The slot of the thread that holds the handle now (or held it last, if
// it is gone); NULL if no slot ever held it.
Slot* FindSlot(Thread thread) {
  Slot* latest = nullptr;
  for (uint32_t i = 0; i < threadResults.count; ++i) {
    Slot& slot = threadResults.data[i];
    if (slot.stamp == 0 || !pthread_equal(slot.handle, thread)) continue;
    if (latest == nullptr || slot.stamp > latest->stamp) latest = &slot;
  }
  return latest;
}

ThreadStart* NewStart(ThreadFunc function, void* arg, const char* file, uint32_t line) {
  auto* start = static_cast<ThreadStart*>(
      Allocate_(sizeof(ThreadStart), nullptr, QV_SOURCE, __LINE__));
  int length = Format(nullptr, 0, "%s:%d", file, static_cast<int>(line));
  start->name = static_cast<char*>(
      Allocate_(static_cast<uint64_t>(length > 0 ? length : 0) + 1, nullptr, QV_SOURCE, __LINE__));
  Format(start->name, static_cast<size_t>(length > 0 ? length : 0) + 1, "%s:%d", file,
             static_cast<int>(line));
  start->function = function;
  start->arg = arg;
  start->slot = kNoSlot;
  return start;
}

int StartThread(pthread_t* thread, uint32_t stackSize, bool detached, void* (*routine)(void*),
                ThreadStart* start) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackSize != 0) {
    uint64_t page = os::PageSize();
    uint64_t size = stackSize < kMinimumStack ? kMinimumStack : stackSize;
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, static_cast<size_t>(size));
  }
  if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int error = pthread_create(thread, &attributes, routine, start);
  pthread_attr_destroy(&attributes);
  return error;
}

// Names the thread, takes what it needs from the start record and frees it.
ThreadStart TakeStart(void* record) {
  auto* start = static_cast<ThreadStart*>(record);
  GetContext();
  ThreadSetName(start->name);
  ThreadStart copy = *start;
  UnAllocate_(start->name);
  UnAllocate_(start);
  copy.name = nullptr;
  return copy;
}

// Runs the destructors of the thread variables that hold a value, in passes,
// then releases the thread's context.
void ThreadExit() {
  LockVariables();
  for (int pass = 0; pass < kDestructorPasses; ++pass) {
    bool called = false;
    // The count is read again after each call: destructors may create
    // thread variables.
    for (uint32_t i = 0; i < destructors.count; ++i) {
      VarEntry entry = destructors.data[i];
      void* value = pthread_getspecific(entry.key);
      if (value == nullptr) continue;
      MutexUnlock(&varLock);
      pthread_setspecific(entry.key, nullptr);
      entry.destructor(value);
      called = true;
      LockVariables();
    }
    if (!called) break;
  }
  MutexUnlock(&varLock);
  MessageContextFree();
}

// The thread's own entry in its slot, before it runs anything of the
// caller's: its kernel id, and its handle (which a detached thread's
// creator may not get to store before the thread is gone).
void EnterSlot(uint32_t index, uint64_t id) {
  LockTable();
  Slot& slot = SlotAt(index, "slot < ArrayLength(threadResults)", __LINE__);
  slot.id = id;
  StoreHandle(slot, pthread_self());
  MutexUnlock(&tableLock);
}

// The end of a thread with a slot, after its clean-up: the result for the
// joiner, or the slot back if nobody will join. Until then the thread
// counts as alive, and its kernel id stays valid while tableLock is held.
void LeaveSlot(uint32_t index, uint64_t id, uintptr_t value) {
  LockTable();
  Slot& slot = SlotAt(index, "slot < ArrayLength(threadResults)", __LINE__);
  if (slot.id != id) {
    qvassert_("ArrayNth(threadResults, slot).id == ThreadId()", QV_SOURCE, __LINE__);
  }
  if (slot.detached) {
    slot.free = 1;  // may be reused at once
  } else {
    slot.value = value;
  }
  slot.ended = 1;
  MutexUnlock(&tableLock);
}

void* JoinableStart(void* record) {
  ThreadStart start = TakeStart(record);
  const uint64_t id = os::ThreadId();
  EnterSlot(start.slot, id);
  uintptr_t value = start.function(start.arg);
  ThreadExit();
  LeaveSlot(start.slot, id, value);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(start.slot));
}

void* DetachedStart(void* record) {
  ThreadStart start = TakeStart(record);
  const uint64_t id = os::ThreadId();
  EnterSlot(start.slot, id);
  start.function(start.arg);
  ThreadExit();
  LeaveSlot(start.slot, id, 0);
  return nullptr;
}

// Nice values of the seven distinct priority levels.
int NiceValue(int32_t priority) {
  switch (priority) {
    case -20:
    case -10:
    case -5:
    case 5:
    case 10:
      return priority;
    case 20:
      return 19;  // the idle level
    default:
      return 0;
  }
}

// Sets the nice value of a thread; 0 on success, else an errno value.
// The kernel id is used under tableLock while the slot says the thread
// has not ended: a thread marks its end under that lock before it exits,
// so the id cannot have passed to another task meanwhile.
int SetNice(Thread thread, int nice) {
  if (pthread_equal(thread, pthread_self())) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0 ? 0 : errno;
  }
  for (;;) {
    LockTable();
    const Slot* slot = FindSlot(thread);
    if (slot == nullptr || slot->free || slot->ended) {
      MutexUnlock(&tableLock);
      return ESRCH;
    }
    if (slot->id != kNoId) {
      const int error =
          setpriority(PRIO_PROCESS, static_cast<id_t>(slot->id), nice) == 0 ? 0 : errno;
      MutexUnlock(&tableLock);
      return error;
    }
    MutexUnlock(&tableLock);
    // A thread stores its id as the first thing it does: wait for that.
    sched_yield();
  }
}

// ---- condition primitives --------------------------------------------------------

// The end of a broadcast, announced to every thread waiting for it (the
// broadcaster, later broadcasters and newly arriving waiters): each end
// advances the generation, so that a wait for "the end after the
// generation I saw" cannot miss it or be satisfied by an older one.
struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint64_t generation;
};

sem_t* NewSemaphore() {
  auto* semaphore = static_cast<sem_t*>(Allocate_(sizeof(sem_t), nullptr, QV_SOURCE, __LINE__));
  if (sem_init(semaphore, 0, 0) != 0) {
    os::ErrorPreserver keep;  // the caller reports sem_init's error
    UnAllocate_(semaphore);
    return nullptr;
  }
  return semaphore;
}

Event* NewEvent() {
  auto* event = static_cast<Event*>(Allocate_(sizeof(Event), nullptr, QV_SOURCE, __LINE__));
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  int error = pthread_cond_init(&event->cond, &attributes);
  pthread_condattr_destroy(&attributes);
  if (error == 0) {
    error = pthread_mutex_init(&event->mutex, nullptr);
    if (error != 0) pthread_cond_destroy(&event->cond);
  }
  if (error != 0) {
    UnAllocate_(event);
    errno = error;
    return nullptr;
  }
  event->generation = 0;
  return event;
}

void DeleteEvent(Event* event) {
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  UnAllocate_(event);
}

void SetEvent(Event* event) {
  int error = pthread_mutex_lock(&event->mutex);
  if (error == 0) {
    ++event->generation;
    error = pthread_cond_broadcast(&event->cond);
    pthread_mutex_unlock(&event->mutex);
  }
  if (error != 0) QV_FATAL(error, "SetEvent failed");
}

uint64_t EventGeneration(Event* event) {
  int error = pthread_mutex_lock(&event->mutex);
  if (error != 0) QV_FATAL(error, "WaitForSingleObject failed");
  const uint64_t generation = event->generation;
  pthread_mutex_unlock(&event->mutex);
  return generation;
}

// Waits until the event has been set since it showed generation seen.
void WaitEvent(Event* event, uint64_t seen) {
  int error = pthread_mutex_lock(&event->mutex);
  while (error == 0 && event->generation == seen) {
    error = pthread_cond_wait(&event->cond, &event->mutex);
  }
  if (error == 0) pthread_mutex_unlock(&event->mutex);
  if (error != 0) QV_FATAL(error, "WaitForSingleObject failed");
}

void ReleaseSemaphore(void* semaphore, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (sem_post(static_cast<sem_t*>(semaphore)) != 0) {
      QV_FATAL(errno, "ReleaseSemaphore failed");
    }
  }
}

// 1 when a release was taken, 0 when the time ran out. The deadline is on
// the monotonic clock, so wall-clock changes do not move it; interrupted
// waits resume towards the same deadline.
int32_t WaitSemaphore(void* handle, uint32_t timeoutMs) {
  auto* semaphore = static_cast<sem_t*>(handle);
  int result;
  if (timeoutMs == UINT32_MAX) {
    result = qv::os::SemaphoreWait(semaphore);
  } else if (timeoutMs == 0) {
    result = qv::os::SemaphoreTryWait(semaphore);
    if (result != 0 && errno == EAGAIN) return 0;
  } else {
    result = qv::os::SemaphoreWaitUntil(semaphore, CLOCK_MONOTONIC,
                                        qv::os::MonotonicDeadline(timeoutMs));
    if (result != 0 && errno == ETIMEDOUT) return 0;
  }
  if (result != 0) QV_FATAL(errno, "WaitForSingleObject failed");
  return 1;
}

// Creates the semaphore and the event of a condition; its lock is held.
void ConditionInit_(Condition* condition) {
  condition->waiters = 0;
  condition->broadcasting = 0;
  condition->semaphore = NewSemaphore();
  if (condition->semaphore == nullptr) QV_FATAL(errno, "CreateSemaphore failed");
  condition->waitersDone = NewEvent();
  if (condition->waitersDone == nullptr) QV_FATAL(errno, "CreateEvent failed");
}

void LockCondition(Condition* condition) {
  MutexLock(&condition->lock);
  if (condition->semaphore == nullptr) ConditionInit_(condition);
}

// With the condition's lock held: waits until no broadcast is releasing
// waiters, and returns with the lock held again. A broadcast releases as
// many wake-ups as it counted waiters and waits for that many to leave;
// a waiter that registered meanwhile (possible whenever the broadcaster
// does not hold the waiters' mutex) could take one of them and leave an
// earlier waiter, and with it the broadcaster, blocked for ever. A second
// broadcast waits too, so that it counts only waiters it will see leave.
void AwaitBroadcastEnd(Condition* condition) {
  while (condition->broadcasting) {
    auto* done = static_cast<Event*>(condition->waitersDone);
    // Read under the lock: the end that clears the flag comes after it.
    const uint64_t seen = EventGeneration(done);
    MutexUnlock(&condition->lock);
    WaitEvent(done, seen);
    MutexLock(&condition->lock);
  }
}

}  // namespace
}  // namespace qv

using qv::Slot;

extern "C" {

// ---- threads -----------------------------------------------------------------------

QV_API Thread ThreadCreate_(ThreadFunc function, void* arg, uint32_t stack_size,
                            const char* file, uint32_t line) {
  if (ThreadCreateHook hook = qv::createHook.load(std::memory_order_acquire)) {
    return hook(function, arg, stack_size, file, line);
  }
  qv::ThreadStart* start = qv::NewStart(function, arg, file, line);
  qv::LockTable();
  const uint32_t slot = qv::TakeSlot();
  MutexUnlock(&qv::tableLock);
  start->slot = slot;

  pthread_t thread;
  int error = qv::StartThread(&thread, stack_size, false, qv::JoinableStart, start);
  if (error != 0) {
    QV_FAIL_SYSTEM(error);
    QV_LOG_ERROR(QV_LEVEL_FATAL, "thread creation failed, errno=%d", error);
  }

  qv::LockTable();
  qv::StoreHandle(qv::SlotAt(slot, "slot < ArrayLength(threadResults)", __LINE__), thread);
  MutexUnlock(&qv::tableLock);
  return thread;
}

QV_API Thread ThreadCreateDetached_(ThreadFunc function, void* arg, uint32_t stack_size,
                                    const char* file, uint32_t line) {
  if (ThreadCreateHook hook = qv::createDetachedHook.load(std::memory_order_acquire)) {
    return hook(function, arg, stack_size, file, line);
  }
  qv::ThreadStart* start = qv::NewStart(function, arg, file, line);
  // A slot too, so that the thread can be found by its handle (priorities,
  // liveness); it is marked detached from the start and freed by the
  // thread when it ends.
  qv::LockTable();
  const uint32_t slot = qv::TakeSlot();
  qv::threadResults.data[slot].detached = 1;
  const uint64_t tenure = qv::threadResults.data[slot].tenure;
  MutexUnlock(&qv::tableLock);
  start->slot = slot;

  pthread_t thread;
  int error = qv::StartThread(&thread, stack_size, true, qv::DetachedStart, start);
  if (error != 0) {
    qv::LockTable();
    qv::threadResults.data[slot].free = 1;
    MutexUnlock(&qv::tableLock);
    UnAllocate_(start->name);
    UnAllocate_(start);
    QV_FAIL_SYSTEM(error);
    QV_LOG_ERROR(QV_LEVEL_FATAL, "thread creation failed");
  }
  // The thread may already have ended and given the slot back; then its
  // handle is no longer its own to record.
  qv::LockTable();
  Slot& entry = qv::threadResults.data[slot];
  if (entry.tenure == tenure && !entry.free && entry.stamp == 0) qv::StoreHandle(entry, thread);
  MutexUnlock(&qv::tableLock);
  return thread;
}

QV_API void SetThreadCreateHooks(ThreadCreateHook create, ThreadCreateHook create_detached) {
  qv::createHook.store(create, std::memory_order_release);
  qv::createDetachedHook.store(create_detached, std::memory_order_release);
}

QV_API uintptr_t ThreadJoin(Thread thread) {
  void* exitValue = nullptr;
  int error = pthread_join(thread, &exitValue);
  if (error != 0) {
    QV_FAIL_SYSTEM(error);
    QV_LOG_ERROR(QV_LEVEL_FATAL, "thread operation failed");
  }
  // Exit values are 32 bits wide, as slot indexes are; a cancelled thread's
  // all-ones value reads as the foreign exit value.
  const auto result = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(exitValue));
  if (result == qv::kForeignExit) return result;

  qv::LockTable();
  Slot& slot = qv::SlotAt(result, "result < ArrayLength(threadResults)", __LINE__);
  if (!pthread_equal(slot.handle, thread)) {
    qvassert_("ArrayNth(threadResults, result).handle == t", QV_SOURCE, __LINE__);
  }
  if (slot.free) qvassert_("!ArrayNth(threadResults, result).free", QV_SOURCE, __LINE__);
  if (slot.detached) {
    qvassert_("!ArrayNth(threadResults, result).detached", QV_SOURCE, __LINE__);
  }
  uintptr_t value = slot.value;
  slot.free = 1;
  MutexUnlock(&qv::tableLock);
  return value;
}

QV_API int32_t ThreadIsAlive(Thread thread) {
  qv::LockTable();
  Slot* slot = qv::FindSlot(thread);
  // A released slot belongs to a thread that was joined or ended detached.
  int32_t alive = slot == nullptr ? 1 : (!slot->free && !slot->ended);
  MutexUnlock(&qv::tableLock);
  return alive;
}

QV_API int32_t ThreadDetach(Thread thread) {
  qv::LockTable();
  Slot* slot = qv::FindSlot(thread);
  if (slot != nullptr && !slot->free) {
    slot->detached = 1;
    // An ended thread's result will never be read: its slot goes back.
    if (slot->ended) slot->free = 1;
  }
  MutexUnlock(&qv::tableLock);
  int error = pthread_detach(thread);
  if (error != 0) {
    QV_FAIL_SYSTEM(error);
    return 0;
  }
  return 1;
}

QV_API Thread ThreadGetCurrent(void) { return pthread_self(); }

QV_API int32_t ThreadSetPriority(Thread thread, int32_t priority) {
  const int error = qv::SetNice(thread, qv::NiceValue(priority));
  if (error != 0) {
    QV_FAIL_SYSTEM(error);
    return 0;
  }
  return 1;
}

QV_API int32_t ThreadOnce(uint32_t* once, void (*function)(void)) {
  for (;;) {
    uint32_t seen = 0;
    if (__atomic_compare_exchange_n(once, &seen, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      function();
      if (__atomic_exchange_n(once, 2, __ATOMIC_ACQ_REL) != 1) {
        QV_FAIL_INVALID();
        return 0;
      }
      return 1;
    }
    if (seen == 2) return 1;
    if (seen != 1) {
      QV_FAIL_INVALID();
      return 0;
    }
    sched_yield();  // another thread runs the function
  }
}

QV_API void ThreadInit(void) { qv::GetContext(); }

QV_API void ThreadCleanup(void) { qv::ThreadExit(); }

QV_API void ThreadHalt(void) {
  for (;;) pause();
}

// ---- conditions ----------------------------------------------------------------------

QV_API void ConditionInit(Condition* condition) {
  condition->waiters = 0;
  condition->broadcasting = 0;
  MutexInit(&condition->lock);
  // Unchecked: a handle that could not be made is made on first use, where
  // a failure is reported.
  condition->semaphore = qv::NewSemaphore();
  condition->waitersDone = qv::NewEvent();
}

QV_API void ConditionDestroy(Condition* condition) {
  if (condition->waitersDone != nullptr) {
    qv::DeleteEvent(static_cast<qv::Event*>(condition->waitersDone));
    condition->waitersDone = nullptr;
  }
  if (condition->semaphore != nullptr) {
    sem_destroy(static_cast<sem_t*>(condition->semaphore));
    UnAllocate_(condition->semaphore);
    condition->semaphore = nullptr;
  }
  MutexDestroy(&condition->lock);
}

QV_API int32_t ConditionTimedWait(Condition* condition, Mutex* mutex, uint32_t timeout_ms) {
  const int savedErrno = errno;  // a wait must not disturb the pending error
  qv::LockCondition(condition);
  qv::AwaitBroadcastEnd(condition);
  ++condition->waiters;
  void* semaphore = condition->semaphore;
  MutexUnlock(&condition->lock);

  MutexUnlock(mutex);
  int32_t woken = qv::WaitSemaphore(semaphore, timeout_ms);

  MutexLock(&condition->lock);
  --condition->waiters;
  const bool lastOut = condition->broadcasting && condition->waiters == 0;
  if (lastOut) condition->broadcasting = 0;
  qv::Event* done = static_cast<qv::Event*>(condition->waitersDone);
  MutexUnlock(&condition->lock);
  // Set before the caller's mutex is taken again: a broadcaster holding it
  // is waiting for exactly this.
  if (lastOut) qv::SetEvent(done);

  MutexLock(mutex);
  errno = savedErrno;
  return woken;
}

QV_API int32_t ConditionWait(Condition* condition, Mutex* mutex) {
  return ConditionTimedWait(condition, mutex, UINT32_MAX);
}

QV_API void ConditionSignal(Condition* condition) {
  qv::LockCondition(condition);
  const uint32_t waiters = condition->waiters;
  void* semaphore = condition->semaphore;
  MutexUnlock(&condition->lock);
  if (waiters != 0) qv::ReleaseSemaphore(semaphore, 1);
}

QV_API void ConditionBroadcast(Condition* condition) {
  qv::LockCondition(condition);
  qv::AwaitBroadcastEnd(condition);
  const uint32_t waiters = condition->waiters;
  qv::Event* done = static_cast<qv::Event*>(condition->waitersDone);
  uint64_t seen = 0;
  if (waiters != 0) {
    condition->broadcasting = 1;
    seen = qv::EventGeneration(done);
    qv::ReleaseSemaphore(condition->semaphore, waiters);
  }
  MutexUnlock(&condition->lock);
  if (waiters != 0) qv::WaitEvent(done, seen);
}

// ---- thread variables ------------------------------------------------------------------

QV_API ThreadVar ThreadVarCreate(ThreadVarDestructor destructor) {
  pthread_key_t key;
  int error = pthread_key_create(&key, nullptr);
  if (error != 0) {
    QV_FAIL_SYSTEM(error);
    QV_LOG_ERROR(QV_LEVEL_FATAL, "TlsAlloc failed");
  }
  if (destructor != nullptr) {
    qv::LockVariables();
    qv::Append(qv::destructors, qv::VarEntry{key, destructor});
    MutexUnlock(&qv::varLock);
  }
  return static_cast<ThreadVar>(key);
}

}  // extern "C"
