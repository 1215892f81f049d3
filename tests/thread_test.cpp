// Threads, once-only initialisation, priorities, thread variables and
// conditions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <qvlib/qvlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exit and death tests here run while other threads exist; the threadsafe style re-executes
    // the test binary for the child instead of forking this multithreaded process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QVLibInit("/opt/bin/threadtest");
    QVErrorClear();
  }
  // Removing the creation hooks here means a test that installs HookCreate cannot pass it on to
  // later tests, even if an assertion ends that test before its own reset.
  void TearDown() override { SetThreadCreateHooks(nullptr, nullptr); }
};

// Waits (bounded) until a predicate holds; false if it never did.
template <typename Predicate>
bool Eventually(Predicate predicate, milliseconds limit = milliseconds(10000)) {
  // Polls once per millisecond. The deadline is checked only after the predicate has failed, so a
  // predicate that already holds returns true at once, even with a zero limit.
  const auto end = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A one-way gate threads wait at until the test opens it.
struct Gate {
  // Atomic, so the test's store is seen by the polling threads. Nothing ever closes a gate again,
  // so each Gate serves one opening.
  std::atomic<bool> open{false};
  void Wait() const {
    while (!open.load()) std::this_thread::sleep_for(milliseconds(1));
  }
};

// ---- creating, naming and joining -----------------------------------------------

uintptr_t ReturnArg(void* arg) { return reinterpret_cast<uintptr_t>(arg); }

// The values cover zero, a small number, a full 64-bit pattern and all bits set. Half of the
// threads have already ended before the join, so both the waiting path and the already-finished
// path of ThreadJoin are checked.
TEST_F(ThreadTest, JoinHandsBackTheFunctionsResult) {
  struct Case {
    uintptr_t value;
    bool endsFirst;  // the thread ends before ThreadJoin is called
  };
  const Case cases[] = {
      {0, false},
      {42, true},
      {static_cast<uintptr_t>(0xDEADBEEFCAFEF00Dull), false},
      {UINTPTR_MAX, true},  // all bits set is an ordinary result here
  };
  for (const Case& c : cases) {
    Thread t = ThreadCreate(ReturnArg, reinterpret_cast<void*>(c.value), 0);
    if (c.endsFirst) {
      // ASSERT rather than EXPECT: if the thread never ends, the loop stops here instead of
      // joining with the wrong precondition.
      ASSERT_TRUE(Eventually([&] { return ThreadIsAlive(t) == 0; }));
    }
    EXPECT_EQ(ThreadJoin(t), c.value);
  }
}

// Joined slots are reused: results must never leak from one thread to the
// next, whatever order threads end and are joined in.
TEST_F(ThreadTest, ManyOverlappingThreadsKeepTheirOwnResults) {
  // Each round starts 12 threads with results i * 1000 + round. For example, thread 3 in round 2
  // must give 3002, so a result left over from a slot's earlier user would not match.
  for (int round = 0; round < 5; ++round) {
    std::vector<Thread> threads;
    for (uintptr_t i = 0; i < 12; ++i) {
      threads.push_back(ThreadCreate(ReturnArg, reinterpret_cast<void*>(i * 1000 + round), 0));
    }
    // The unsigned idiom i-- > 0 counts from 11 down to 0 without wrapping. Joining in reverse
    // frees the slots in a different order from the one they were taken in.
    for (size_t i = threads.size(); i-- > 0;) {
      EXPECT_EQ(ThreadJoin(threads[i]), i * 1000 + round);
    }
  }
}

// The 32-byte kernel buffer is larger than the 16 bytes the Linux thread name can fill (15
// characters and a terminator), so pthread_getname_np never fails for lack of room.
struct Names {
  std::string library;
  char kernel[32] = {};
};

// Runs on the new thread, so both names are those given to it at creation, before any other code
// could rename it.
uintptr_t ReadNames(void* arg) {
  auto* names = static_cast<Names*>(arg);
  names->library = ThreadGetName();
  pthread_getname_np(pthread_self(), names->kernel, sizeof(names->kernel));
  return 0;
}

TEST_F(ThreadTest, ThreadsAreNamedAfterTheirCreatorsCallSite) {
  struct Case {
    const char* file;
    uint32_t line;
    const char* name;
    const char* kernel;  // at most 15 bytes after the last '/'
  };
  // Worked truncation: after the last '/', "dispatcher.cpp:1234" has 19 characters. Only the first
  // 15 fit, giving "dispatcher.cpp:". "worker.c:42" fits whole.
  const Case cases[] = {
      {"worker.c", 42, "worker.c:42", "worker.c:42"},
      {"/src/server/dispatcher.cpp", 1234, "/src/server/dispatcher.cpp:1234", "dispatcher.cpp:"},
      {"a/b.c", 7, "a/b.c:7", "b.c:7"},
  };
  for (const Case& c : cases) {
    Names joinable;
    ThreadJoin(ThreadCreate_(ReadNames, &joinable, 0, c.file, c.line));
    EXPECT_EQ(joinable.library, c.name);
    EXPECT_STREQ(joinable.kernel, c.kernel);

    // A detached thread cannot be joined, so the done gate signals that the names were read. arg
    // lives on this stack frame and stays valid because the loop waits at done.Wait before it goes
    // on.
    Names detached;
    Gate done;
    struct Arg {
      Names* names;
      Gate* done;
    } arg{&detached, &done};
    ThreadCreateDetached_(
        [](void* p) -> uintptr_t {
          auto* a = static_cast<Arg*>(p);
          ReadNames(a->names);
          a->done->open.store(true);
          return 0;
        },
        &arg, 0, c.file, c.line);
    done.Wait();
    EXPECT_EQ(detached.library, c.name);
    EXPECT_STREQ(detached.kernel, c.kernel);
  }
}

TEST_F(ThreadTest, CallSiteMacroNamesThisFile) {
  Names names;
  // ThreadCreate records the line it is written on, which is the next line, so the expected name
  // is this file's path, a colon and that line number.
  const int line = __LINE__ + 1;
  ThreadJoin(ThreadCreate(ReadNames, &names, 0));
  EXPECT_EQ(names.library, std::string(__FILE__) + ":" + std::to_string(line));
}

TEST_F(ThreadTest, RequestedStackSizeIsHonouredAndTinyOnesRaised) {
  struct Case {
    uint32_t requested;
    size_t atLeast;
  };
  // A request of 1 byte must be raised to at least 64 KiB. Larger requests must be met. The upper
  // bound allows up to 64 KiB of rounding above the minimum.
  const Case cases[] = {{1, 64 * 1024}, {256 * 1024, 256 * 1024}, {1 << 20, 1 << 20}};
  for (const Case& c : cases) {
    size_t size = 0;
    ThreadJoin(ThreadCreate(
        [](void* p) -> uintptr_t {
          pthread_attr_t attributes;
          pthread_getattr_np(pthread_self(), &attributes);
          pthread_attr_getstacksize(&attributes, static_cast<size_t*>(p));
          pthread_attr_destroy(&attributes);
          return 0;
        },
        &size, c.requested));
    EXPECT_GE(size, c.atLeast) << c.requested;
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer enlarges small stacks
    EXPECT_LT(size, c.atLeast + 64 * 1024) << c.requested;
#endif
  }
}

TEST_F(ThreadTest, GetCurrentIsTheCallingThread) {
  // Thread handles are compared with pthread_equal because they are pthread_t values. HookCreate
  // below returns one directly.
  EXPECT_TRUE(pthread_equal(ThreadGetCurrent(), pthread_self()));
  Thread seen{};
  Thread t = ThreadCreate(
      [](void* p) -> uintptr_t {
        *static_cast<Thread*>(p) = ThreadGetCurrent();
        return 0;
      },
      &seen, 0);
  ThreadJoin(t);
  EXPECT_TRUE(pthread_equal(seen, t));
}

// ---- liveness and detaching ------------------------------------------------------

TEST_F(ThreadTest, IsAliveUntilTheThreadHasEnded) {
  // The thread is held at the gate, so the first ThreadIsAlive check cannot race with its end.
  // After the join the handle must still read as not alive.
  Gate gate;
  Thread t = ThreadCreate(
      [](void* p) -> uintptr_t {
        static_cast<Gate*>(p)->Wait();
        return 7;
      },
      &gate, 0);
  EXPECT_EQ(ThreadIsAlive(t), 1);
  gate.open.store(true);
  EXPECT_TRUE(Eventually([&] { return ThreadIsAlive(t) == 0; }));
  EXPECT_EQ(ThreadJoin(t), 7u);
  EXPECT_EQ(ThreadIsAlive(t), 0);
}

TEST_F(ThreadTest, DetachedThreadRunsToItsEndAndCleansUp) {
  // The counter and the variable are static because the destructor and the thread body are
  // capture-less lambdas that can reach only statics. The counter is reset since the static
  // survives repeated runs of the test.
  static std::atomic<int> destroyed{0};
  destroyed = 0;
  static ThreadVar var = ThreadVarCreate([](void*) { destroyed.fetch_add(1); });
  Gate gate;
  Thread t = ThreadCreate(
      [](void* p) -> uintptr_t {
        static_cast<Gate*>(p)->Wait();
        ThreadVarSet(var, p);
        return 3;
      },
      &gate, 0);
  // Detached while the thread still waits at its gate, so the detach works on a running thread.
  EXPECT_EQ(ThreadDetach(t), 1);
  // The platform refuses to detach a thread twice.
  errno = 0;
  // On failure the library sets errno to -1 and reports the platform's own code through
  // QVGetPlatformError.
  EXPECT_EQ(ThreadDetach(t), 0);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EINVAL));
  gate.open.store(true);
  // The destructor call shows that the detached thread ran its exit clean-up for thread variables
  // without anyone joining it.
  EXPECT_TRUE(Eventually([] { return destroyed.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return ThreadIsAlive(t) == 0; }));
  // Its slot went back: later threads still get their own results.
  EXPECT_EQ(ThreadJoin(ThreadCreate(ReturnArg, reinterpret_cast<void*>(11), 0)), 11u);
}

// ---- creation hooks --------------------------------------------------------------

struct HookCall {
  ThreadFunc function;
  void* arg;
  uint32_t stackSize;
  std::string file;
  uint32_t line;
};
HookCall lastHookCall;

// Runs as a plain pthread that the library did not create. ThreadJoin must hand back its exit
// value 0xFFFFFFFF unchanged.
void* ForeignExit(void*) { return reinterpret_cast<void*>(uintptr_t{0xFFFFFFFF}); }

// Records every argument the library passes. It then starts a thread that ignores function and
// arg, so the library's own function never runs under this hook.
Thread HookCreate(ThreadFunc function, void* arg, uint32_t stack_size, const char* file,
                  uint32_t line) {
  lastHookCall = {function, arg, stack_size, file, line};
  pthread_t thread;
  pthread_create(&thread, nullptr, ForeignExit, nullptr);
  return thread;
}

TEST_F(ThreadTest, CreateHookTakesOverAndItsThreadsJoinAsForeign) {
  // Only the joinable-creation hook is set; detached creation keeps the library's own path.
  SetThreadCreateHooks(HookCreate, nullptr);
  int marker = 0;
  // marker is used only as an address to compare with the one the hook saw.
  Thread t = ThreadCreate_(ReturnArg, &marker, 12345, "hooked.c", 99);
  EXPECT_EQ(lastHookCall.function, &ReturnArg);
  EXPECT_EQ(lastHookCall.arg, &marker);
  EXPECT_EQ(lastHookCall.stackSize, 12345u);
  EXPECT_EQ(lastHookCall.file, "hooked.c");
  EXPECT_EQ(lastHookCall.line, 99u);
  EXPECT_EQ(ThreadJoin(t), 0xFFFFFFFFu);
  SetThreadCreateHooks(nullptr, nullptr);
  // Once the hooks are removed, creation goes back through the library and results come back as
  // before.
  EXPECT_EQ(ThreadJoin(ThreadCreate(ReturnArg, reinterpret_cast<void*>(5), 0)), 5u);
}

TEST_F(ThreadTest, DetachedHookTakesOverDetachedCreation) {
  SetThreadCreateHooks(nullptr, HookCreate);
  // Only the detached hook is set. HookCreate ignores the ReturnArg it is given.
  Thread t = ThreadCreateDetached_(ReturnArg, nullptr, 0, "detached.c", 5);
  EXPECT_EQ(lastHookCall.file, "detached.c");
  EXPECT_EQ(lastHookCall.line, 5u);
  // This hook made a joinable thread; the library kept no record of it.
  EXPECT_EQ(ThreadJoin(t), 0xFFFFFFFFu);
}

TEST_F(ThreadTest, JoiningAThreadWithAStrayExitValueFailsAnAssertion) {
  // The expected message shows that ThreadJoin checks an exit value against the length of its
  // results table. 0x7ffffff0 fails that check and ends the child, whereas ForeignExit's
  // 0xFFFFFFFF above joined normally.
  auto run = [] {
    pthread_t thread;
    pthread_create(
        &thread, nullptr, [](void*) -> void* { return reinterpret_cast<void*>(0x7ffffff0); },
        nullptr);
    ThreadJoin(thread);
  };
  // The parentheses are escaped because the death-test message is matched as a regular expression.
  EXPECT_DEATH(run(), "'result < ArrayLength\\(threadResults\\)' failed at qvlib/qvthread:[0-9]+");
}

// ---- priorities ------------------------------------------------------------------

struct PriorityResult {
  int32_t ok;
  int nice;
  uint32_t error;
};

// Runs on a fresh std::thread so that changing the nice value leaves the test thread and later
// cases untouched. On Linux, getpriority with PRIO_PROCESS and a thread id reads that single
// thread's nice value.
PriorityResult SetOwnPriority(int32_t priority) {
  PriorityResult result{};
  std::thread([&] {
    errno = 0;
    result.ok = ThreadSetPriority(ThreadGetCurrent(), priority);
    result.error = QVGetPlatformError();
    result.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  }).join();
  return result;
}

TEST_F(ThreadTest, PriorityLevelsMapToNiceValues) {
  struct Case {
    int32_t priority;
    int nice;
  };
  // The levels -20, -10, -5, 0, 5 and 10 map to the same nice value, and 20 maps to 19. Every
  // other priority listed, such as 3, -1 or 1000, is expected to leave nice at 0.
  const Case cases[] = {{-20, -20}, {-10, -10}, {-5, -5}, {0, 0}, {5, 5},    {10, 10},
                        {20, 19},   {3, 0},     {-1, 0},  {19, 0}, {-21, 0}, {1000, 0}};
  const int base = getpriority(PRIO_PROCESS, 0);
  for (const Case& c : cases) {
    PriorityResult r = SetOwnPriority(c.priority);
    // A failure is accepted only when the target nice value is below the process's base value,
    // that is, when priority would be raised, and the error is EACCES or EPERM.
    if (r.ok) {
      EXPECT_EQ(r.nice, c.nice) << c.priority;
    } else {
      // Without the privilege to raise a priority the platform refuses.
      EXPECT_LT(c.nice, base) << c.priority;
      EXPECT_THAT(r.error, ::testing::AnyOf(EACCES, EPERM)) << c.priority;
    }
  }
}

TEST_F(ThreadTest, PriorityOfAnotherLibraryThread) {
  Gate gate;
  struct Arg {
    Gate* gate;
    int nice;
  } arg{&gate, -100};
  Thread t = ThreadCreate(
      [](void* p) -> uintptr_t {
        auto* a = static_cast<Arg*>(p);
        a->gate->Wait();
        a->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        return 0;
      },
      &arg, 0);
  // The priority is set from the test thread through the handle while the target waits. The target
  // reads its own nice value only after the gate opens, so it must see 10.
  EXPECT_EQ(ThreadSetPriority(t, 10), 1);
  gate.open.store(true);
  ThreadJoin(t);
  EXPECT_EQ(arg.nice, 10);
}

TEST_F(ThreadTest, PriorityOfAThreadWithoutRecordFails) {
  // A hook-made thread has no library record, so setting its priority fails with ESRCH under the
  // errno -1 convention. The join afterwards reaps the thread.
  SetThreadCreateHooks(HookCreate, nullptr);
  Thread t = ThreadCreate(ReturnArg, nullptr, 0);
  errno = 0;
  EXPECT_EQ(ThreadSetPriority(t, 5), 0);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(ESRCH));
  ThreadJoin(t);
}

// ---- handles the platform hands out again ----------------------------------------

// A thread that waits at its gate, then notes its nice value.
struct Parked {
  Gate gate;
  // -100 marks "not yet noted", because a real nice value never has it.
  std::atomic<int> nice{-100};
};

uintptr_t ParkThenNoteNice(void* p) {
  auto* parked = static_cast<Parked*>(p);
  parked->gate.Wait();
  parked->nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
  return 0;
}

// Checks that a running thread is seen as alive and that a priority set
// through its handle reaches it, then lets it end.
void ExpectRecordOfRunningThread(Thread t, Parked& parked, bool detached) {
  // The thread is parked at its gate, so it must be alive and must take priority 5 before it notes
  // its nice value. The platform error is streamed to help diagnose a failure.
  EXPECT_EQ(ThreadIsAlive(t), 1);
  EXPECT_EQ(ThreadSetPriority(t, 5), 1) << QVGetPlatformError();
  parked.gate.open.store(true);
  EXPECT_TRUE(Eventually([&] { return parked.nice.load() != -100; }));
  EXPECT_EQ(parked.nice.load(), 5);
  // A detached thread cannot be joined, so the helper waits for ThreadIsAlive to drop to 0
  // instead.
  if (detached) {
    EXPECT_TRUE(Eventually([&] { return ThreadIsAlive(t) == 0; }));
  } else {
    ThreadJoin(t);
  }
}

// After a thread is joined, or detached once it has ended, the platform
// gives its handle to the next thread: the library must find the new
// thread's record, not the old one's.
TEST_F(ThreadTest, AHandleGivenAgainNamesTheNewThread) {
  enum class End { kJoined, kDetachedAfterEnding };
  struct Case {
    End end;
    bool nextDetached;  // the next thread comes from ThreadCreateDetached
  };
  const Case cases[] = {{End::kJoined, false},
                        {End::kJoined, true},
                        {End::kDetachedAfterEnding, false},
                        {End::kDetachedAfterEnding, true}};
  // Counts how often the platform actually reused a handle. If it never did, the cases show
  // nothing about reuse and the test is skipped at the end, but only after all its checks have
  // run.
  int handedAgain = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.end) << " " << c.nextDetached
                                      << " round " << round);
      Thread old = ThreadCreate(ReturnArg, nullptr, 0);
      if (c.end == End::kJoined) {
        ThreadJoin(old);
      } else {
        // Waits for the end first, so the detach is applied to a thread that has already finished.
        ASSERT_TRUE(Eventually([&] { return ThreadIsAlive(old) == 0; }));
        ASSERT_EQ(ThreadDetach(old), 1);
        // Let the platform take the ended thread back.
        std::this_thread::sleep_for(milliseconds(2));
      }
      Parked parked;
      Thread next = c.nextDetached ? ThreadCreateDetached(ParkThenNoteNice, &parked, 0)
                                   : ThreadCreate(ParkThenNoteNice, &parked, 0);
      // pthread_equal tells whether the new thread received the old thread's handle.
      if (pthread_equal(old, next)) ++handedAgain;
      if (!c.nextDetached) {
        // Detach it while it runs: its own record must be the one marked,
        // so that it frees it when it ends and a third thread with the
        // same handle is seen correctly too.
        EXPECT_EQ(ThreadIsAlive(next), 1);
        EXPECT_EQ(ThreadDetach(next), 1);
        ExpectRecordOfRunningThread(next, parked, true);
        Parked third;
        // The third thread is started after next was detached while still running, so a reused
        // handle must now lead to the third thread's record.
        Thread t3 = ThreadCreate(ParkThenNoteNice, &third, 0);
        ExpectRecordOfRunningThread(t3, third, false);
      } else {
        ExpectRecordOfRunningThread(next, parked, true);
      }
    }
  }
  if (handedAgain == 0) GTEST_SKIP() << "the platform never gave a handle twice";
}

TEST_F(ThreadTest, PriorityOfADetachedThread) {
  Parked parked;
  Thread t = ThreadCreateDetached(ParkThenNoteNice, &parked, 0);
  ExpectRecordOfRunningThread(t, parked, true);
}

// ---- once ------------------------------------------------------------------------

std::atomic<int> onceRuns{0};
std::atomic<bool> onceFinished{false};

// The 20 ms sleep widens the window in which other callers must be blocked. A caller that returned
// early would see onceFinished still false.
void CountedOnce() {
  onceRuns.fetch_add(1);
  std::this_thread::sleep_for(milliseconds(20));  // others must wait for this
  onceFinished.store(true);
}

TEST_F(ThreadTest, OnceRunsExactlyOnceAndEveryoneWaitsForIt) {
  onceRuns = 0;
  onceFinished = false;
  // The once word starts at 0. After a successful run it holds 2, as checked below.
  uint32_t once = 0;
  constexpr int kThreads = 8;
  std::atomic<int> successes{0}, sawUnfinished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Every caller, whether it ran the function or waited for it, must get 1.
      if (ThreadOnce(&once, CountedOnce) == 1) successes.fetch_add(1);
      if (!onceFinished.load()) sawUnfinished.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(onceRuns.load(), 1);
  EXPECT_EQ(successes.load(), kThreads);
  EXPECT_EQ(sawUnfinished.load(), 0);
  EXPECT_EQ(once, 2u);
  // A second call on a finished word returns 1 without running CountedOnce again.
  EXPECT_EQ(ThreadOnce(&once, CountedOnce), 1);
  EXPECT_EQ(onceRuns.load(), 1);
}

// A global, so the capture-less once function below can write to the word that is being used.
uint32_t tamperedOnce = 0;

TEST_F(ThreadTest, OnceRejectsForeignValues) {
  // 7 is neither of the values the word takes in the test above (0 and 2), so ThreadOnce returns 0
  // with errno set to EINVAL.
  uint32_t once = 7;
  errno = 0;
  EXPECT_EQ(ThreadOnce(&once, CountedOnce), 0);
  EXPECT_EQ(errno, EINVAL);

  tamperedOnce = 0;
  errno = 0;
  // The once function writes 9 into its own word. ThreadOnce reports EINVAL and the word ends at
  // 2.
  EXPECT_EQ(ThreadOnce(&tamperedOnce, [] { tamperedOnce = 9; }), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(tamperedOnce, 2u);
}

// ---- thread variables and the exit clean-up --------------------------------------

struct VarLog {
  std::atomic<int> calls{0};
};

TEST_F(ThreadTest, DestructorsRunAtThreadExitWithTheValue) {
  static std::atomic<void*> seen{nullptr};
  // Statics again, because the destructor and the thread body are capture-less lambdas.
  static ThreadVar var = ThreadVarCreate([](void* value) { seen.store(value); });
  static ThreadVar plain = ThreadVarCreate(nullptr);
  int marker = 0;
  ThreadJoin(ThreadCreate(
      [](void* p) -> uintptr_t {
        // A thread that has not set a variable sees nullptr in it.
        EXPECT_EQ(ThreadVarGet(var), nullptr);
        ThreadVarSet(var, p);
        ThreadVarSet(plain, p);  // no destructor: nothing happens to it
        EXPECT_EQ(ThreadVarGet(var), p);
        return 0;
      },
      &marker, 0));
  // The destructor received exactly the value the thread set, the address of marker.
  EXPECT_EQ(seen.load(), &marker);
}

// A destructor that sets its own variable again is called again in the next
// pass, but there are four passes at most.
TEST_F(ThreadTest, ResettingDestructorRunsAtMostFourTimes) {
  static std::atomic<int> calls{0};
  // The destructor stores its value back each time, so every clean-up pass finds the variable set
  // again. The cap of four passes is what stops it, giving a count of 4.
  static ThreadVar var = ThreadVarCreate([](void* value) {
    calls.fetch_add(1);
    ThreadVarSet(var, value);
  });
  calls = 0;
  ThreadJoin(ThreadCreate(
      [](void*) -> uintptr_t {
        // Any non-null value starts the clean-up; &calls is used only as such a value.
        ThreadVarSet(var, &calls);
        return 0;
      },
      nullptr, 0));
  EXPECT_EQ(calls.load(), 4);
}

// Destructors may set other variables and create new ones; those values are
// destroyed in the same or the next pass.
TEST_F(ThreadTest, DestructorsMaySetAndCreateOtherVariables) {
  static std::atomic<int> secondCalls{0}, lateCalls{0};
  static ThreadVar second = ThreadVarCreate([](void*) { secondCalls.fetch_add(1); });
  // Atomic because the destructor stores the new variable on the exiting thread while the test
  // thread owns the static.
  static std::atomic<ThreadVar> late{0};
  // The destructor sets second and creates and sets a new variable. Both counts of 1 show that
  // values made during clean-up are destroyed exactly once.
  static ThreadVar first = ThreadVarCreate([](void* value) {
    ThreadVarSet(second, value);
    ThreadVar made = ThreadVarCreate([](void*) { lateCalls.fetch_add(1); });
    late.store(made);
    ThreadVarSet(made, value);
  });
  secondCalls = 0;
  lateCalls = 0;
  ThreadJoin(ThreadCreate(
      [](void*) -> uintptr_t {
        ThreadVarSet(first, &secondCalls);
        return 0;
      },
      nullptr, 0));
  EXPECT_EQ(secondCalls.load(), 1);
  EXPECT_EQ(lateCalls.load(), 1);
}

TEST_F(ThreadTest, ForeignThreadCleansUpWithThreadCleanup) {
  static std::atomic<int> calls{0};
  static ThreadVar var = ThreadVarCreate([](void*) { calls.fetch_add(1); });
  calls = 0;
  std::string nameBefore, nameAfter, expected;
  // A std::thread is not created by the library, so it calls ThreadInit itself. ThreadCleanup then
  // runs the destructors that exit would otherwise run.
  std::thread([&] {
    ThreadInit();
    ThreadSetName("foreign");
    nameBefore = ThreadGetName();
    ThreadVarSet(var, &calls);
    ThreadCleanup();
    // After clean-up the variable reads nullptr, and the destructor ran once.
    EXPECT_EQ(ThreadVarGet(var), nullptr);
    // The context was released: the next use makes a fresh one.
    nameAfter = ThreadGetName();
    // A fresh context's default name is the kernel thread id in decimal.
    expected = std::to_string(gettid());
    // Releases the context made by the ThreadGetName call above.
    ThreadCleanup();
  }).join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(nameBefore, "foreign");
  EXPECT_EQ(nameAfter, expected);
}

TEST_F(ThreadTest, AThreadIsAliveWhileItsDestructorsRun) {
  // A static pointer, set before the thread starts, because the capture-less destructor cannot
  // capture the local gate.
  static Gate* destructorGate = nullptr;
  static std::atomic<bool> inDestructor{false};
  static ThreadVar var = ThreadVarCreate([](void*) {
    inDestructor.store(true);
    destructorGate->Wait();
  });
  Gate gate;
  destructorGate = &gate;
  inDestructor = false;
  Thread t = ThreadCreate(
      [](void*) -> uintptr_t {
        ThreadVarSet(var, &inDestructor);
        return 1;
      },
      nullptr, 0);
  // Once the destructor is running, the thread body has returned, yet ThreadIsAlive must still
  // report 1.
  ASSERT_TRUE(Eventually([] { return inDestructor.load(); }));
  EXPECT_EQ(ThreadIsAlive(t), 1);
  gate.open.store(true);
  // The join waits for the destructor to finish and still hands back the body's result, 1.
  EXPECT_EQ(ThreadJoin(t), 1u);
}

// ---- conditions ------------------------------------------------------------------

// Whether another thread could take the lock behind a Mutex right now.
bool HeldByAnother(Mutex& mutex) {
  // The attempt is made from a separate thread, so the answer does not depend on how the mutex
  // treats its own owner. The lock is released at once if it was taken.
  bool held = false;
  std::thread([&] {
    if (MutexTryLock(&mutex)) {
      MutexUnlock(&mutex);
    } else {
      held = true;
    }
  }).join();
  return held;
}

TEST_F(ThreadTest, ZeroTimeoutReturnsAtOnceWithTheMutexLockedAgain) {
  Condition condition = CONDITION_INITIALIZER;
  Mutex mutex = MUTEX_INITIALIZER;
  MutexLock(&mutex);
  QVErrorThrow(QV_ERR_INVALID, "pending before the wait");
  // A timeout of 0 returns 0 immediately with no signaller, and the mutex is locked again on
  // return.
  EXPECT_EQ(ConditionTimedWait(&condition, &mutex, 0), 0);
  // The wait left the caller's pending error alone.
  EXPECT_EQ(errno, -2);
  EXPECT_STREQ(QVErrorMessage(), "pending before the wait");
  EXPECT_TRUE(HeldByAnother(mutex));
  // The semaphore is created on first use, and the waiter count is back to 0 once the wait has
  // been left.
  EXPECT_NE(condition.semaphore, nullptr);  // created on first use
  EXPECT_EQ(condition.waiters, 0u);
  MutexUnlock(&mutex);
  ConditionDestroy(&condition);
  MutexDestroy(&mutex);
}

TEST_F(ThreadTest, TimedWaitExpiresWithinASaneBound) {
  Condition condition;
  ConditionInit(&condition);
  Mutex mutex;
  MutexInit(&mutex);
  // Each timeout must elapse in full before 0 is returned. The upper bound leaves 5 seconds of
  // scheduling slack.
  for (uint32_t timeout : {1u, 30u, 120u}) {
    MutexLock(&mutex);
    const auto start = Clock::now();
    EXPECT_EQ(ConditionTimedWait(&condition, &mutex, timeout), 0);
    const auto elapsed = Clock::now() - start;
    EXPECT_TRUE(HeldByAnother(mutex));
    MutexUnlock(&mutex);
    EXPECT_GE(elapsed, milliseconds(timeout));
    EXPECT_LT(elapsed, milliseconds(timeout + 5000));
  }
  ConditionDestroy(&condition);
  MutexDestroy(&mutex);
}

TEST_F(ThreadTest, SignalWakesAWaiter) {
  struct Shared {
    Condition condition = CONDITION_INITIALIZER;
    Mutex mutex = MUTEX_INITIALIZER;
    bool waiting = false;
    bool ready = false;
    int32_t result = -1;
  } s;
  Thread t = ThreadCreate(
      [](void* p) -> uintptr_t {
        auto* s = static_cast<Shared*>(p);
        MutexLock(&s->mutex);
        // waiting is set under the mutex and held until the wait releases it. So once the test,
        // holding the mutex, sees it true, the waiter is already inside ConditionTimedWait.
        s->waiting = true;
        while (!s->ready) s->result = ConditionTimedWait(&s->condition, &s->mutex, 60000);
        MutexUnlock(&s->mutex);
        return 0;
      },
      &s, 0);
  ASSERT_TRUE(Eventually([&] {
    MutexLock(&s.mutex);
    bool waiting = s.waiting;
    MutexUnlock(&s.mutex);
    return waiting;
  }));
  MutexLock(&s.mutex);
  s.ready = true;
  ConditionSignal(&s.condition);
  MutexUnlock(&s.mutex);
  ThreadJoin(t);
  // A result of 1 means the wait ended by the signal, not by the 60-second timeout.
  EXPECT_EQ(s.result, 1);
  ConditionDestroy(&s.condition);
  MutexDestroy(&s.mutex);
}

TEST_F(ThreadTest, BroadcastWithoutWaitersDoesNotBlock) {
  // With no waiters, broadcast and signal must return at once and leave both counters at zero.
  Condition condition = CONDITION_INITIALIZER;
  ConditionBroadcast(&condition);
  ConditionSignal(&condition);
  EXPECT_EQ(condition.waiters, 0u);
  EXPECT_EQ(condition.broadcasting, 0u);
  ConditionDestroy(&condition);
}

// With n waiters registered, the broadcast returns only after all of them
// have left their wait.
TEST_F(ThreadTest, BroadcastReturnsAfterAllWaitersLeft) {
  constexpr int kWaiters = 5;
  struct Shared {
    Condition condition = CONDITION_INITIALIZER;
    Mutex mutex = MUTEX_INITIALIZER;
    int registered = 0;
    int woken = 0;
    bool go = false;
  } s;
  std::vector<Thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.push_back(ThreadCreate(
        [](void* p) -> uintptr_t {
          auto* s = static_cast<Shared*>(p);
          MutexLock(&s->mutex);
          // As in SignalWakesAWaiter, each registration is made under the mutex just before the
          // wait. Once all 5 are counted and the test holds the mutex, every waiter is inside
          // ConditionWait.
          ++s->registered;
          while (!s->go) ConditionWait(&s->condition, &s->mutex);
          ++s->woken;
          MutexUnlock(&s->mutex);
          return 0;
        },
        &s, 0));
  }
  ASSERT_TRUE(Eventually([&] {
    MutexLock(&s.mutex);
    bool all = s.registered == kWaiters;
    MutexUnlock(&s.mutex);
    return all;
  }));
  MutexLock(&s.mutex);
  s.go = true;
  // The broadcast is made with the mutex held, so no woken waiter can reacquire it yet. woken
  // therefore stays 0 while the counters show that all have left the wait.
  ConditionBroadcast(&s.condition);
  // Still holding the mutex: nobody went on yet, but all left the wait.
  EXPECT_EQ(s.woken, 0);
  // The condition's own lock guards waiters and broadcasting, so they are read under it.
  MutexLock(&s.condition.lock);
  EXPECT_EQ(s.condition.waiters, 0u);
  EXPECT_EQ(s.condition.broadcasting, 0u);
  MutexUnlock(&s.condition.lock);
  MutexUnlock(&s.mutex);
  for (Thread t : threads) ThreadJoin(t);
  EXPECT_EQ(s.woken, kWaiters);
  ConditionDestroy(&s.condition);
  MutexDestroy(&s.mutex);
}

// A bounded queue with two producers and two consumers: every item arrives
// exactly once and the run ends by itself.
TEST_F(ThreadTest, ProducersAndConsumersHandOverEveryItem) {
  constexpr int kItems = 2000;
  // A capacity of 4 against 2000 items keeps producers and consumers blocking and waking
  // constantly.
  constexpr int kCapacity = 4;
  struct Shared {
    Condition notFull = CONDITION_INITIALIZER;
    Condition notEmpty = CONDITION_INITIALIZER;
    Mutex mutex = MUTEX_INITIALIZER;
    int queue[kCapacity] = {};
    int count = 0, head = 0, produced = 0, consumed = 0;
    long sum = 0;
  } s;
  auto producer = [](void* p) -> uintptr_t {
    auto* s = static_cast<Shared*>(p);
    MutexLock(&s->mutex);
    while (s->produced < kItems) {
      while (s->count == kCapacity) ConditionWait(&s->notFull, &s->mutex);
      // Checked again after waking, because the other producer may have produced the last item in
      // the meantime.
      if (s->produced == kItems) break;
      // Items are numbered 1 to 2000 and written at the tail (head + count) % 4. For example, with
      // head 3 and count 2, the item goes into slot 1.
      s->queue[(s->head + s->count++) % kCapacity] = ++s->produced;
      ConditionSignal(&s->notEmpty);
    }
    // The finishing producer broadcasts so that consumers waiting on an empty queue check the end
    // condition again.
    ConditionBroadcast(&s->notEmpty);
    MutexUnlock(&s->mutex);
    return 0;
  };
  auto consumer = [](void* p) -> uintptr_t {
    auto* s = static_cast<Shared*>(p);
    MutexLock(&s->mutex);
    for (;;) {
      // A consumer waits only while the queue is empty and consumed + count is still below kItems.
      // Once every item is taken, it falls through and leaves.
      while (s->count == 0 && s->consumed + s->count < kItems) {
        // Timed, so that a lost wake-up would show as slowness, not a hang.
        ConditionTimedWait(&s->notEmpty, &s->mutex, 1000);
      }
      if (s->count == 0) break;
      s->sum += s->queue[s->head];
      s->head = (s->head + 1) % kCapacity;
      --s->count;
      ++s->consumed;
      ConditionSignal(&s->notFull);
      // The consumer that takes the last item wakes all the others so they can leave.
      if (s->consumed == kItems) ConditionBroadcast(&s->notEmpty);
    }
    MutexUnlock(&s->mutex);
    return 0;
  };
  Thread threads[] = {ThreadCreate(producer, &s, 0), ThreadCreate(producer, &s, 0),
                      ThreadCreate(consumer, &s, 0), ThreadCreate(consumer, &s, 0)};
  for (Thread t : threads) ThreadJoin(t);
  EXPECT_EQ(s.consumed, kItems);
  // 1 + 2 + ... + 2000 = 2000 * 2001 / 2 = 2001000. Together with the count, this shows that each
  // item arrived exactly once.
  EXPECT_EQ(s.sum, static_cast<long>(kItems) * (kItems + 1) / 2);
  ConditionDestroy(&s.notFull);
  ConditionDestroy(&s.notEmpty);
  MutexDestroy(&s.mutex);
}

// Waiters that wait again as soon as they are woken, against broadcasts
// and signals made with and without the waiters' mutex held: a waiter
// that arrives while a broadcast releases the earlier ones must not take
// their wake-ups, and broadcasts that overlap must all return. A hang
// shows as the alarm ending the child.
TEST_F(ThreadTest, BroadcastsAndSignalsWithOrWithoutTheMutexNeverHang) {
  constexpr int kWaiters = 8;
  constexpr int kBroadcasters = 2;
  constexpr int kRounds = 20000;
  struct Shared {
    Condition condition = CONDITION_INITIALIZER;
    Mutex mutex = MUTEX_INITIALIZER;
    std::atomic<bool> stop{false};
    std::atomic<long> wakes{0};
    std::atomic<int> broadcastersDone{0};
  };
  auto waiter = [](void* p) -> uintptr_t {
    auto* s = static_cast<Shared*>(p);
    for (uint32_t i = 0;; ++i) {
      MutexLock(&s->mutex);
      if (s->stop.load()) {
        MutexUnlock(&s->mutex);
        return 0;
      }
      // Every fourth wait is a 1 ms timed wait, so some waiters also leave by timeout while
      // broadcasts are in progress.
      if (i % 4 == 3) {
        ConditionTimedWait(&s->condition, &s->mutex, 1);
      } else {
        ConditionWait(&s->condition, &s->mutex);
      }
      MutexUnlock(&s->mutex);
      s->wakes.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto broadcaster = [](void* p) -> uintptr_t {
    auto* s = static_cast<Shared*>(p);
    for (int round = 0; round < kRounds; ++round) {
      // One broadcast in three is made with the mutex held. Every fifth round adds a signal, and
      // every 64th round yields to widen the interleavings.
      if (round % 3 == 0) {
        MutexLock(&s->mutex);
        ConditionBroadcast(&s->condition);
        MutexUnlock(&s->mutex);
      } else {
        ConditionBroadcast(&s->condition);
      }
      if (round % 5 == 0) ConditionSignal(&s->condition);
      if (round % 64 == 0) sched_yield();
    }
    s->broadcastersDone.fetch_add(1);
    return 0;
  };
  auto run = [&] {
    // Runs in the EXPECT_EXIT child. If the child hangs, the 30-second alarm ends it, which fails
    // the exit-code check.
    alarm(30);
    Shared s;
    std::vector<Thread> waiters, broadcasters;
    for (int i = 0; i < kWaiters; ++i) waiters.push_back(ThreadCreate(waiter, &s, 0));
    for (int i = 0; i < kBroadcasters; ++i) {
      broadcasters.push_back(ThreadCreate(broadcaster, &s, 0));
    }
    // A signaller without the mutex, until the broadcasters are done.
    while (s.broadcastersDone.load() < kBroadcasters) {
      ConditionSignal(&s.condition);
      sched_yield();
    }
    for (Thread t : broadcasters) ThreadJoin(t);
    MutexLock(&s.mutex);
    // stop is set under the mutex before the broadcast. A waiter therefore either sees stop before
    // it waits or is already waiting when the broadcast wakes it.
    s.stop.store(true);
    ConditionBroadcast(&s.condition);
    MutexUnlock(&s.mutex);
    for (Thread t : waiters) ThreadJoin(t);
    MutexLock(&s.condition.lock);
    // After all waiters have been joined, both counters must be back at zero.
    const bool settled = s.condition.waiters == 0 && s.condition.broadcasting == 0;
    MutexUnlock(&s.condition.lock);
    ConditionDestroy(&s.condition);
    MutexDestroy(&s.mutex);
    std::fprintf(stderr, "wakes %ld\n", s.wakes.load());
    // Exits with 0 only if the condition settled and at least one wake happened. The printed count
    // is what the exit test's pattern matches.
    _exit(settled && s.wakes.load() > 0 ? 0 : 2);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "wakes [0-9]+");
}

TEST_F(ThreadTest, HaltNeverReturns) {
  auto run = [] {
    // Exit code 3 can only come from this helper, so ThreadHalt must still be blocking when 50 ms
    // have passed.
    std::thread([] {
      std::this_thread::sleep_for(milliseconds(50));
      _exit(3);
    }).detach();
    ThreadHalt();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
