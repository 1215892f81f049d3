// The process-wide locks across fork(): a lock that joins while another
// thread's fork is under way must not be taken before that fork is over, or
// the child inherits it taken by a thread it does not have.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "core/internal.h"
#include "os/os.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;

// Polls until flag is set, for at most five seconds.
bool WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::atomic<bool> inPrepare{false};
std::atomic<bool> joining{false};
std::atomic<bool> forkOver{false};
qv::os::StaticLock late;

// The last rank's lock stands still inside the prepare step, after the
// fork has looked at every lower rank, until the other thread has started
// to add its lock there, and then long enough for that thread to take it.
constexpr qv::ForkLockHandlers kPausing = {
    [] {
      inPrepare = true;
      if (WaitFor(joining)) std::this_thread::sleep_for(200ms);
    },
    [] {},
    [] {},
};

constexpr qv::ForkLockHandlers kLate = {
    [] { late.Lock(); },
    [] { late.Unlock(); },
    [] { late.ResetInChild(); },
};

// Needs a process in which no lock of the library has joined yet, so it
// runs in a fresh copy of this program.
TEST(ForkLockChild, JoinsDuringAFork) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by ForkLocks.LockThatJoinsDuringAForkWaitsForIt";
  ASSERT_TRUE(qv::HoldAcrossFork(qv::kForkProgramName, &kPausing));
  std::atomic<bool> taken{false};
  std::thread joiner([&] {
    if (!WaitFor(inPrepare)) return;
    joining = true;
    qv::HoldAcrossFork(qv::kForkMessages, &kLate);
    late.Lock();
    taken = true;
    WaitFor(forkOver);
    late.Unlock();
  });
  const pid_t pid = fork();
  if (pid == -1) {
    forkOver = true;
    joiner.join();
    FAIL() << "fork failed: " << std::strerror(errno);
  }
  if (pid == 0) {
    // A lock inherited taken would block for ever: the alarm ends that.
    alarm(5);
    late.Lock();
    late.Unlock();
    _exit(0);
  }
  forkOver = true;
  joiner.join();
  EXPECT_TRUE(taken.load());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child inherited the lock taken (status " << status << ")";
  std::fflush(nullptr);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(ForkLocks, LockThatJoinsDuringAForkWaitsForIt) {
  const qvtest::ChildResult r = qvtest::RunThisProgram("ForkLockChild.JoinsDuringAFork", {}, {});
  EXPECT_EQ(r.exitCode, 0) << r << "\n" << r.output;
}

}  // namespace
