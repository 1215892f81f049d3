// Starting processes under faults injected through the Linux layer's
// system-call table: a refused start, and a child started whose process
// descriptor cannot be had, which must not be left running or unreaped.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "os/os.h"

namespace {

std::atomic<pid_t> spawned{0};
std::atomic<int> faultError{0};

int RecordingSpawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                   const posix_spawnattr_t* attributes, char* const* arguments,
                   char* const* environment) {
  const int rc = posix_spawn(pid, path, actions, attributes, arguments, environment);
  if (rc == 0) spawned = *pid;
  return rc;
}

int RefusingSpawn(pid_t*, const char*, const posix_spawn_file_actions_t*,
                  const posix_spawnattr_t*, char* const*, char* const*) {
  return faultError.load();
}

int FailingPidfdOpen(pid_t, unsigned int) {
  errno = faultError.load();
  return -1;
}

class ProcessFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = qv::os::kSystemCalls;
    spawned = 0;
  }
  void TearDown() override { qv::os::ReplaceSystemCalls(nullptr); }

  // Starts a long sleep under the faults set in calls_, which must refuse
  // it with the platform error error.
  static void ExpectStartFailsWith(int error) {
    char name[] = "sleep", seconds[] = "60";
    char* argv[] = {name, seconds, nullptr};
    errno = 0;
    EXPECT_EQ(ProcessExecute("/bin/sleep", argv, nullptr, -1, -1, -1), nullptr);
    EXPECT_EQ(errno, -1);
    EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(error));
  }

  qv::os::SystemCalls calls_{};
};

TEST_F(ProcessFaultTest, ARefusedStartReportsTheSystemError) {
  calls_.spawn = RefusingSpawn;
  faultError = EAGAIN;
  qv::os::ReplaceSystemCalls(&calls_);
  ExpectStartFailsWith(EAGAIN);
}

TEST_F(ProcessFaultTest, AChildWithoutADescriptorIsEndedAndReaped) {
  calls_.spawn = RecordingSpawn;
  calls_.pidfd_open = FailingPidfdOpen;
  faultError = EMFILE;
  qv::os::ReplaceSystemCalls(&calls_);
  ExpectStartFailsWith(EMFILE);
  const pid_t pid = spawned.load();
  ASSERT_GT(pid, 0) << "the child was started";
  // Neither running nor waiting to be reaped: the id is free.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(kill(pid, 0), -1);
}

}  // namespace
