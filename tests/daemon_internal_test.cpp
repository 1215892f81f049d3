// The daemon log when the disk under it fails, through the Linux layer's
// system-call table: a write refused with a full disk is reported once per
// spell on the standard error the daemon started with and the lines after
// the disk frees up are written; a rotation that cannot open the new file
// keeps the old one in place and loses nothing. Each daemon is a run of
// this program (DaemonFaultChild.*).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "os/os.h"

#include "support/child.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDirVariable[] = "QVLIB_DAEMON_DIR";

std::atomic<bool> diskFull{false};
std::atomic<bool> noNewFiles{false};
std::atomic<int> renameError{0};  // what a rename fails with, or 0
constinit std::atomic<const char*> daemonDir{nullptr};

// Whether the descriptor is a file of the daemon directory.
bool InDaemonDir(int descriptor) {
  char link[64], target[4096];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", descriptor);
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* dir = daemonDir.load();
  return dir != nullptr && std::strncmp(target, dir, std::strlen(dir)) == 0;
}

ssize_t FullDiskWrite(int descriptor, const void* data, size_t size) {
  if (diskFull && InDaemonDir(descriptor)) {
    errno = ENOSPC;
    return -1;
  }
  return write(descriptor, data, size);
}

int NoNewLogOpen(const char* path, int flags, mode_t mode) {
  const size_t length = std::strlen(path);
  if (noNewFiles && length >= 8 && std::strcmp(path + length - 8, "/log.log") == 0) {
    errno = ENOSPC;
    return -1;
  }
  return open(path, flags, mode);
}

int RefusedRename(const char* from, const char* to) {
  if (renameError != 0) {
    errno = renameError;
    return -1;
  }
  return rename(from, to);
}

qv::os::SystemCalls faulty;

void EnterDaemonWithFaults() {
  QVLibInit("/opt/bin/daemonchild");
  const char* dir = std::getenv(kDirVariable);
  ASSERT_NE(dir, nullptr);
  daemonDir = dir;
  QVSetDaemonDir(dir);
  faulty = qv::os::kSystemCalls;
  faulty.write = FullDiskWrite;
  faulty.open = NoNewLogOpen;
  faulty.rename = RefusedRename;
  qv::os::ReplaceSystemCalls(&faulty);
}

[[noreturn]] void LeaveChild() {
  qv::os::ReplaceSystemCalls(nullptr);
  std::fflush(nullptr);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

class DaemonFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qvtest::MakeScratchDir("qvdaemonfault");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { qvtest::RemoveTree(dir_); }

  qvtest::ChildResult RunChild(const std::string& test) {
    return qvtest::RunThisProgram(
        "DaemonFaultChild." + test, {},
        {.env = {{kDirVariable, dir_.c_str()}}, .daemonPidFile = dir_ + "/daemon.pid"});
  }
  std::string Read(const std::string& name) const {
    return qvtest::ReadWholeFile(dir_ + "/" + name);
  }

  std::string dir_;
};

TEST(DaemonFaultChild, FullDisk) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonFaultTest.AFullDiskIsReportedOnce";
  EnterDaemonWithFaults();
  QVMessage(QV_LEVEL_INFO, "before");
  diskFull = true;
  for (int i = 0; i < 5; ++i) QVMessage(QV_LEVEL_TIMESTAMP, "lost %d", i);
  std::fprintf(QVGetMessageStream(1), "lost on the error stream\n");
  diskFull = false;
  QVMessage(QV_LEVEL_INFO, "after");
  QVMessage(QV_LEVEL_ERROR, ":after, level three");
  diskFull = true;
  QVMessage(QV_LEVEL_INFO, "lost again");
  diskFull = false;
  QVMessage(QV_LEVEL_INFO, "after again");
  LeaveChild();
}

TEST_F(DaemonFaultTest, AFullDiskIsReportedOnceAndTheLinesAfterItAreWritten) {
  const qvtest::ChildResult r = RunChild("FullDisk");
  EXPECT_EQ(r.exitCode, 0) << r << "\n" << r.output;
  const std::string log = Read("log.log");
  EXPECT_TRUE(std::regex_match(
      log, std::regex("before\r\n"
                      "after\r\n"
                      R"(\[[-/:\d]+\] daemonchild: after, level three)"
                      "\r\n"
                      "after again\r\n")))
      << log;
  // One report for each spell of failures, on the output the child began with.
  const std::string report = "daemonchild: daemon: cannot write log file \"" + dir_ +
                             "/log.log\": No space left on device";
  EXPECT_EQ(Count(r.output, report), 2u) << r.output;
  for (const char* line : {"lost 0", "lost on the error stream", "lost again"}) {
    EXPECT_EQ(r.output.find(line), std::string::npos) << r.output;
  }
}

TEST(DaemonFaultChild, NoNewFile) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonFaultTest.ARotationWithoutANewFile";
  EnterDaemonWithFaults();
  QVMessage(QV_LEVEL_INFO, "first");
  noNewFiles = true;
  EXPECT_EQ(QVDaemonRotateLog(nullptr, nullptr, nullptr, -1), 0);
  QVMessage(QV_LEVEL_INFO, "kept in the same file");
  noNewFiles = false;
  EXPECT_EQ(QVDaemonRotateLog(nullptr, nullptr, nullptr, -1), 1);
  QVMessage(QV_LEVEL_INFO, "in the new file");
  LeaveChild();
}

TEST_F(DaemonFaultTest, ARotationWithoutANewFileKeepsTheOldOneAndLosesNothing) {
  const qvtest::ChildResult r = RunChild("NoNewFile");
  EXPECT_EQ(r.exitCode, 0) << r << "\n" << Read("log.log");
  EXPECT_EQ(Read("log.err"),
            "cannot open new log file '" + dir_ + "/log.log': No space left on device\n");
  std::vector<std::string> rotated;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    if (name.rfind("log.2", 0) == 0) rotated.push_back(name);
  }
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      Read(rotated[0]),
      std::regex("first\r\n"
                 R"(\[[-/:\d]+\] daemonchild: "qvlib:\d+": :daemon: cannot open new log file: )"
                 "No space left on device\r\n"
                 "kept in the same file\r\n")))
      << Read(rotated[0]);
  EXPECT_EQ(Read("log.log"), "in the new file\r\n");
}

// A rotation whose rename fails records the move's own error in log.err
// and goes on: the log keeps its name and every line.
TEST(DaemonFaultChild, RenameFails) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonFaultTest.AFailedRenameIsRecorded";
  EnterDaemonWithFaults();
  const char* how = std::getenv("RENAME_FAILURE");
  ASSERT_NE(how, nullptr);
  QVMessage(QV_LEVEL_INFO, "before");
  if (std::strcmp(how, "removed") == 0) {
    ASSERT_EQ(unlink((std::string(daemonDir.load()) + "/log.log").c_str()), 0);
  } else {
    renameError = EACCES;
  }
  EXPECT_EQ(QVDaemonRotateLog(nullptr, nullptr, nullptr, -1), 1);
  renameError = 0;
  QVMessage(QV_LEVEL_INFO, "after");
  LeaveChild();
}

TEST_F(DaemonFaultTest, AFailedRenameIsRecordedWithTheMovesError) {
  struct Case {
    const char* how;
    const char* error;  // the pending error's text after the context
    const char* log;    // log.log afterwards
  };
  const Case cases[] = {
      {"removed", "No such file or directory", "after\r\n"},
      {"refused", "Permission denied", "before\r\nafter\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    qvtest::RemoveTree(dir_);
    dir_ = qvtest::MakeScratchDir("qvdaemonfault");
    const qvtest::ChildResult r = qvtest::RunThisProgram(
        "DaemonFaultChild.RenameFails", {},
        {.env = {{kDirVariable, dir_.c_str()}, {"RENAME_FAILURE", c.how}},
         .daemonPidFile = dir_ + "/daemon.pid"});
    EXPECT_EQ(r.exitCode, 0) << r << "\n" << Read("log.log");
    const std::regex expected("cannot rename log file from '" + dir_ +
                              R"(/log\.log' to ')" + dir_ +
                              R"(/log\.\d{4}(-\d\d){5}\.log': source renaming failed: )" +
                              c.error + "\n");
    EXPECT_TRUE(std::regex_match(Read("log.err"), expected)) << Read("log.err");
    EXPECT_EQ(Read("log.log"), c.log);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string().rfind("log.2", 0), std::string::npos)
          << entry.path();
    }
  }
}

// ---- the split into a daemon ---------------------------------------------------------

constinit std::atomic<pid_t> originalPid{0};
constinit std::atomic<int> splitFault{0};  // what the daemon's pid write meets

// The pid file is written only after the split; this fails it in the new
// process alone.
int FailingPidWrite(int descriptor, off_t size) {
  if (getpid() != originalPid) {
    if (splitFault == SIGTERM) raise(SIGTERM);
    errno = splitFault;
    return -1;
  }
  return ftruncate(descriptor, size);
}

pid_t RefusedFork() {
  errno = EAGAIN;
  return -1;
}

// Enters daemon mode with the fault of SPLIT_FAULT in place: "fork" (the
// process cannot split), "write" (the daemon cannot write its pid), "killed"
// (the daemon dies before it writes it).
TEST(DaemonFaultChild, Split) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonFaultTest.TheStarterEnds...";
  QVLibInit("/opt/bin/daemonchild");
  const char* fault = std::getenv("SPLIT_FAULT");
  const char* dir = std::getenv(kDirVariable);
  ASSERT_NE(fault, nullptr);
  ASSERT_NE(dir, nullptr);
  originalPid = getpid();
  splitFault = std::strcmp(fault, "killed") == 0 ? SIGTERM : ENOSPC;
  faulty = qv::os::kSystemCalls;
  if (std::strcmp(fault, "fork") == 0) {
    faulty.fork = RefusedFork;
  } else {
    faulty.ftruncate = FailingPidWrite;
  }
  qv::os::ReplaceSystemCalls(&faulty);
  const int32_t detached = QVSetDaemonDir(dir);
  // Only a process that could not split gets here.
  EXPECT_EQ(detached, 0);
  EXPECT_STREQ(QVErrorMessage(), "Resource temporarily unavailable");
  EXPECT_EQ(getpid(), originalPid.load());
  QVMessage(QV_LEVEL_INFO, "undivided %d", static_cast<int>(getpid()));
  LeaveChild();
}

TEST_F(DaemonFaultTest, TheStarterEndsAsTheDaemonStarts) {
  struct Case {
    const char* fault;
    int exitCode;     // of the process started
    const char* log;  // pattern of log.log
  };
  const Case cases[] = {
      {"fork", 0, "undivided (\\d+)\r\n"},
      {"write", 1,
       R"(\[[-/:\d]+\] daemonchild: "qvlib:\d+": )"
       R"(daemon: cannot write pid to file ".*/daemon\.pid": No space left on device)"
       "\r\n\n"},
      {"killed", 128 + SIGTERM, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    qvtest::RemoveTree(dir_);
    dir_ = qvtest::MakeScratchDir("qvdaemonfault");
    const qvtest::ChildResult r = qvtest::RunThisProgram(
        "DaemonFaultChild.Split", {},
        {.env = {{kDirVariable, dir_.c_str()}, {"SPLIT_FAULT", c.fault}}});
    EXPECT_EQ(r.exitCode, c.exitCode) << r << "\n" << r.output;
    const std::string log = Read("log.log");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(log, match, std::regex(c.log))) << log;
    // The process that could not split is the daemon.
    if (match.size() > 1) {
      EXPECT_EQ(Read("daemon.pid"), match[1].str() + "\n");
    }
  }
}

}  // namespace
