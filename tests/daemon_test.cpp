// Daemon mode: the log file and what it takes, the pid file, rotation, the
// purges, the command-line options and service mode. Entering daemon mode
// changes the process for good, so every daemon is a child process: a run
// of this program (DaemonChild.*), a fork, or the service program built
// beside the tests.
#include <qvlib/daemon.h>
#include <qvlib/directory.h>
#include <qvlib/error.h>
#include <qvlib/file.h>
#include <qvlib/init.h>
#include <qvlib/mutex.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ChildResult;

// The parent passes its scratch directory to each child run through this environment variable, and
// ChildDir reads it back on the child's side.
constexpr char kDirVariable[] = "QVLIB_DAEMON_DIR";
// A time stamp of a level-2 or higher line.
const std::string kStamp = R"(\[\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d\] )";
// The rotation's own names for the daemon log.
const std::regex kRotatedName(R"(log\.\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d(\.(\d+))?\.log)");

// ---- the children's side ----------------------------------------------------------

const char* ChildDir() { return std::getenv(kDirVariable); }

// Enters daemon mode the way a daemon program does.
void EnterDaemon() {
  // The log lines expected below begin with "daemonchild:", which comes from the program path
  // given here.
  QVLibInit("/opt/bin/daemonchild");
  // An ASSERT in a helper returns only from the helper, so the child body goes on. The recorded
  // failure still makes LeaveChild exit with 1.
  ASSERT_NE(ChildDir(), nullptr);
  QVSetDaemonDir(ChildDir());
}

// Ends a child without gtest's closing report, which would land in the log.
[[noreturn]] void LeaveChild() {
  // _exit skips the stdio flushing that exit would do, so every stream is flushed first. Without
  // this, lines still buffered in stdout or the log stream would never reach the log.
  std::fflush(nullptr);
  // The parents read this exit code: 1 when any assertion in the child failed, 0 otherwise.
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The names are sorted so that comparisons against Newest, which sorts the same way, do not depend
// on the directory's iteration order.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps only the rotation's dashed names. For example, "log.2024-01-01-00-00-02.1.log" is kept,
// while "log.20090105.log" is not, because its digits carry no dashes.
std::vector<std::string> RotatedLogs(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : Listing(dir)) {
    if (std::regex_match(name, kRotatedName)) names.push_back(name);
  }
  return names;
}

// A file of size bytes whose last change lies ageSeconds in the past.
void MakeAgedFile(const std::string& path, size_t size, int64_t ageSeconds) {
  // The file is written first, then its times are moved back, because writing it updates the
  // change time to now.
  ASSERT_TRUE(qvtest::WriteWholeFile(path, std::string(size, 'x')));
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  // Both the access time and the modification time are set to now minus the age. With ageSeconds
  // 3600, the file looks an hour old.
  times[0].tv_sec -= ageSeconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// ---- the parent's side --------------------------------------------------------------

class DaemonTest : public ::testing::Test {
 protected:
  // Every test gets a fresh scratch directory, so files left by one test never count in another.
  void SetUp() override {
    dir_ = qvtest::MakeScratchDir("qvdaemon");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { qvtest::RemoveTree(dir_); }

  // The child is this same program, run for one DaemonChild test only. The pid file path is the
  // one the child's daemon writes inside dir.
  ChildResult RunChild(const std::string& test, const std::string& dir) {
    return qvtest::RunThisProgram(
        "DaemonChild." + test, {},
        {.env = {{kDirVariable, dir.c_str()}}, .daemonPidFile = dir + "/daemon.pid"});
  }
  ChildResult RunChild(const std::string& test) { return RunChild(test, dir_); }

  // Reads a file of the test directory, log.log unless another name is given.
  std::string Log(const std::string& name = "log.log") const {
    return qvtest::ReadWholeFile(dir_ + "/" + name);
  }

  std::string dir_;
};

// ---- the log file -------------------------------------------------------------------

TEST(DaemonChild, Lines) {
  // Run as an ordinary test, a DaemonChild body is skipped; only the runs the parent starts
  // execute it.
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonLog.TakesEveryLevelAndTheStandardOutput";
  EnterDaemon();
  QVMessage(QV_LEVEL_INFO, "level zero %d", 0);
  QVMessage(QV_LEVEL_NOTICE, "level one");
  QVMessage(QV_LEVEL_TIMESTAMP, "level two");
  // The error set here is pending when the next call logs it, and its text is appended as "level
  // three: the cause".
  QVErrorThrow(QV_ERR_INVALID, "the cause");
  QVMessageError(QV_LEVEL_ERROR, "level three");
  // A leading ':' drops the source location: the expected line has no "daemon_test.cpp" part.
  QVMessage(QV_LEVEL_ERROR, ":level three without location");
  // stdout and stderr reach the log untouched. Their lines end in "\n", not in the "\r\n" of
  // formatted messages.
  std::printf("printed on stdout\n");
  std::fflush(stdout);
  std::fprintf(stderr, "printed on stderr\n");
  std::fprintf(QVGetMessageStream(0), "written to the log stream\n");
  // The pid logged here is captured by the parent and compared with daemon.pid.
  QVMessage(QV_LEVEL_INFO, "pid %d", static_cast<int>(getpid()));
  QVErrorThrow(QV_ERR_INVALID, "fatal cause");
  // The fatal level ends the process with exit code 1 and adds the "Thrown at" trace, so no
  // LeaveChild follows.
  QVMessageError(QV_LEVEL_FATAL, "level four");
}

TEST_F(DaemonTest, LogTakesEveryLevelAndTheStandardOutput) {
  const ChildResult r = RunChild("Lines");
  // Exit code 1 comes from the level-four message, not from LeaveChild.
  EXPECT_EQ(r.exitCode, 1) << r << "\n" << r.output;
  const std::string log = Log();
  const std::regex expected(
      "level zero 0\r\n"
      "level one\r\n" +
      kStamp + "level two\r\n" +
      kStamp + R"(daemonchild: "daemon_test\.cpp:\d+": level three: the cause)" + "\r\n" +
      kStamp + "daemonchild: level three without location\r\n"
      "printed on stdout\n"
      "printed on stderr\n"
      "written to the log stream\n"
      "pid (\\d+)\r\n" +
      kStamp + R"(daemonchild: "daemon_test\.cpp:\d+": level four: fatal cause)" + "\r\n"
      "\tThrown at [^\n]*: fatal cause\n"
      "\n");
  std::smatch match;
  // match[1] is the pid the child logged, captured by "pid (\d+)".
  ASSERT_TRUE(std::regex_match(log, match, expected)) << log;
  EXPECT_EQ(Log("daemon.pid"), match[1].str() + "\n");
  // Nothing reached the output the child started with.
  EXPECT_EQ(r.output.find("level"), std::string::npos) << r.output;
}

TEST(DaemonChild, LevelFive) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonTest.LevelFiveAbortsAfterItsLine";
  EnterDaemon();
  // Level five aborts the process, so control never comes back here.
  QVMessage(QV_LEVEL_ABORT, "level five");
}

TEST_F(DaemonTest, LevelFiveAbortsAfterItsLine) {
  const ChildResult r = RunChild("LevelFive");
  EXPECT_EQ(r.signal, SIGABRT) << r;
  // The abort may or may not add its own "Abnormal termination" tail after the line; both forms
  // are accepted.
  EXPECT_TRUE(std::regex_match(
      Log(), std::regex(kStamp + R"(daemonchild: "daemon_test\.cpp:\d+": level five)" +
                        "\r\n" + "(Abnormal termination\n[\\s\\S]*)?")))
      << Log();
}

// ---- the pid file -------------------------------------------------------------------

// Stays a daemon until the file "release" appears in its directory.
TEST(DaemonChild, HoldOn) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonTest.ASecondInstanceIsKeptOut";
  EnterDaemon();
  QVMessage(QV_LEVEL_INFO, "first instance");
  const std::string release = std::string(ChildDir()) + "/release";
  // Polls every 10 ms, 6000 times, so the instance lets go after at most about 60 seconds even if
  // the release file never appears.
  for (int i = 0; i < 6000 && access(release.c_str(), F_OK) != 0; ++i) usleep(10000);
  LeaveChild();
}

TEST(DaemonChild, Enter) {
  // A plain entry into daemon mode, used as the second instance that the held pid file must
  // refuse.
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonTest";
  EnterDaemon();
  QVMessage(QV_LEVEL_INFO, "entered");
  LeaveChild();
}

TEST_F(DaemonTest, ASecondInstanceIsKeptOut) {
  ChildResult first;
  // The first instance runs on its own thread, because RunChild waits for it and it waits for the
  // release file.
  std::thread holder([&] { first = RunChild("HoldOn"); });
  std::string pid;
  // Waits up to 2000 × 10 ms = 20 s for the first instance's pid file.
  for (int i = 0; i < 2000 && pid.empty(); ++i) {
    usleep(10000);
    const std::string text = Log("daemon.pid");
    // The tests treat "<missing>" as the text of an absent file. A pid counts only once its
    // trailing newline is there, so a half-written file is never taken.
    if (text != "<missing>" && !text.empty() && text.back() == '\n') pid = text;
  }
  EXPECT_FALSE(pid.empty()) << "the first instance never wrote its pid";
  const ChildResult second = RunChild("Enter");
  // The release file is written only after the second instance has ended, so the two instances
  // overlap for certain.
  ASSERT_TRUE(qvtest::WriteWholeFile(dir_ + "/release", ""));
  holder.join();
  EXPECT_EQ(first.exitCode, 0) << first;
  EXPECT_EQ(second.exitCode, 1) << second;
  const std::string log = Log();
  EXPECT_NE(log.find("first instance\r\n"), std::string::npos) << log;
  // The second instance reports its lock failure in the shared log.log, the file the first
  // instance is still writing.
  EXPECT_NE(log.find("daemon: cannot lock pid file : \"" + dir_ + "/daemon.pid\": "),
            std::string::npos)
      << log;
  // "entered" is missing because the second instance ended inside EnterDaemon, before its message.
  EXPECT_EQ(log.find("entered"), std::string::npos) << log;
  // The file still names the first instance.
  EXPECT_EQ(Log("daemon.pid"), pid);
}

// ---- rotation -----------------------------------------------------------------------

constexpr int kWriters = 4;
// 4 writers × 4000 lines give 16000 lines to spread over 25 rotated files plus log.log.
constexpr int kLinesEach = 4000;
constexpr int kRotations = 25;

TEST(DaemonChild, RotateUnderLoad) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonTest.RotationUnderLoadLosesNoLine";
  EnterDaemon();
  // Counts the writers still running. The rotation loop pauses 2 ms between rotations only while
  // one is left, so later rotations come back to back.
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &running] {
      for (int i = 0; i < kLinesEach; ++i) QVMessage(QV_LEVEL_TIMESTAMP, "writer %d line %d", w, i);
      --running;
    });
  }
  int rotations = 0, failures = 0;
  while (rotations < kRotations) {
    // A zero return counts as a failed rotation.
    if (!QVDaemonRotateLog(nullptr, nullptr, nullptr, -1)) ++failures;
    ++rotations;
    if (running > 0) usleep(2000);
  }
  // Every writer is joined before LeaveChild, so every line has been written before the process
  // exits.
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  LeaveChild();
}

TEST_F(DaemonTest, RotationUnderLoadLosesAndRepeatsNoLine) {
  const ChildResult r = RunChild("RotateUnderLoad");
  ASSERT_EQ(r.exitCode, 0) << r << "\n" << Log().substr(0, 4000);
  const std::vector<std::string> rotated = RotatedLogs(dir_);
  // Exactly one rotated file is expected per rotation; a rotation that reused a name would leave
  // fewer.
  EXPECT_EQ(rotated.size(), static_cast<size_t>(kRotations));
  std::vector<std::string> files = rotated;
  files.push_back("log.log");
  std::map<std::pair<int, int>, int> seen;
  // getline strips only the "\n", so the "\r" stays in the text. A line torn or interleaved by a
  // rotation fails this match.
  const std::regex line(kStamp + R"(writer (\d+) line (\d+)\r)");
  int malformed = 0;
  for (const std::string& name : files) {
    std::istringstream in(Log(name));
    std::string text;
    while (std::getline(in, text)) {
      std::smatch match;
      if (!std::regex_match(text, match, line)) {
        // Only the first four malformed lines are reported, to keep the output short; all of them
        // are still counted.
        if (++malformed < 5) ADD_FAILURE() << name << ": " << text;
        continue;
      }
      // Counts occurrences per (writer, line) pair, so the checks below can see both lost lines
      // and repeated lines.
      ++seen[{std::stoi(match[1]), std::stoi(match[2])}];
    }
  }
  EXPECT_EQ(malformed, 0);
  int missing = 0, repeated = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kLinesEach; ++i) {
      const auto found = seen.find({w, i});
      if (found == seen.end()) {
        ++missing;
      } else if (found->second != 1) {
        ++repeated;
      }
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  // The size check also rules out pairs outside the expected range, which the loops above never
  // look at.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLinesEach));
}

TEST(DaemonChild, RotateQuickly) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonTest.RotationsInOneSecondCount";
  EnterDaemon();
  const std::string log = std::string(ChildDir()) + "/log.log";
  QVMessage(QV_LEVEL_INFO, "before");
  for (int i = 0; i < 3; ++i) {
    // Each rotation must leave an empty log.log. Three rotations within a second need distinct
    // names.
    EXPECT_EQ(QVDaemonRotateLog(nullptr, nullptr, nullptr, -1), 1);
    EXPECT_EQ(qvtest::ReadWholeFile(log), "");
  }
  QVMessage(QV_LEVEL_INFO, "after");
  // A log of the caller's own, under the caller's lock.
  FILE* mine = FileFOpen(ChildDir(), "mine.log", "a");
  ASSERT_NE(mine, nullptr);
  Mutex lock = MUTEX_INITIALIZER;
  std::fputs("first\n", mine);
  EXPECT_EQ(QVDaemonRotateLog("mine", &mine, &lock, -1), 1);
  // After the rotation, mine points at the new mine.log, which is where this line must land.
  std::fputs("second\n", mine);
  std::fclose(mine);
  LeaveChild();
}

TEST_F(DaemonTest, RotationsInOneSecondCountAndLeaveAFreshFile) {
  const ChildResult r = RunChild("RotateQuickly");
  ASSERT_EQ(r.exitCode, 0) << r << "\n" << Log();
  const std::vector<std::string> rotated = RotatedLogs(dir_);
  ASSERT_EQ(rotated.size(), 3u);
  // Names of one second are "<stamp>.log", "<stamp>.1.log", ... in order.
  std::map<std::string, std::vector<std::string>> byStamp;
  // substr(4, 19) takes the stamp: "log." is 4 characters, and "2024-01-01-00-00-02" is 19.
  for (const std::string& name : rotated) byStamp[name.substr(4, 19)].push_back(name);
  std::vector<std::string> inOrder;
  for (auto& [stamp, names] : byStamp) {
    // Shorter names sort first, so "stamp.log" precedes "stamp.1.log", and ".9" precedes ".10".
    // The map's stamp order covers rotations that spanned two seconds.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (size_t k = 0; k < names.size(); ++k) {
      EXPECT_EQ(names[k], "log." + stamp + (k == 0 ? "" : "." + std::to_string(k)) + ".log");
      inOrder.push_back(names[k]);
    }
  }
  // Only the first rotated file holds a line; nothing was written between the next two rotations.
  EXPECT_EQ(Log(inOrder[0]), "before\r\n");
  EXPECT_EQ(Log(inOrder[1]), "");
  EXPECT_EQ(Log(inOrder[2]), "");
  EXPECT_EQ(Log(), "after\r\n");
  std::vector<std::string> mine;
  for (const std::string& name : Listing(dir_)) {
    if (name.rfind("mine.", 0) == 0) mine.push_back(name);
  }
  // Listing sorts "mine.2…" before "mine.log" because '2' sorts before 'l', which is why the
  // rotated file is mine[0].
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_TRUE(std::regex_match(mine[0], std::regex(R"(mine\.\d{4}(-\d\d){5}(\.\d+)?\.log)"))) << mine[0];
  EXPECT_EQ(Log(mine[0]), "first\n");
  EXPECT_EQ(mine[1], "mine.log");
  EXPECT_EQ(Log("mine.log"), "second\n");
}

// Outside daemon mode there is no daemon directory: rotation and purges
// must not fall back on the working directory, where log files of every
// age lie about. Each file's name, size and time of change are compared
// before and after.
TEST(DaemonLogOutsideDaemonMode, RotationAndPurgesDoNothing) {
  const std::string dir = qvtest::MakeScratchDir("qvdaemonidle");
  ASSERT_FALSE(dir.empty());
  // Fresh files next to 400-day-old ones, so any purge by age or by size that acted would visibly
  // remove something.
  for (const char* name : {"log.log", "app.log"}) MakeAgedFile(dir + "/" + name, 100, 0);
  for (const char* name : {"log.20090105.log", "log.2009-01-05-10-00-00.log", "app.20090105.log"}) {
    MakeAgedFile(dir + "/" + name, 100, 400 * 86400);
  }
  const auto snapshot = [&dir] {
    std::vector<std::string> files;
    for (const std::string& name : Listing(dir)) {
      struct stat info {};
      EXPECT_EQ(stat((dir + "/" + name).c_str(), &info), 0) << name;
      // The modification time with nanoseconds is recorded, so a rewrite of the same size is still
      // caught.
      files.push_back(name + " " + std::to_string(info.st_size) + " " +
                      std::to_string(info.st_mtim.tv_sec) + "." +
                      std::to_string(info.st_mtim.tv_nsec));
    }
    return files;
  };
  const std::vector<std::string> before = snapshot();
  const ChildResult r = qvtest::RunInChild([&dir] {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // With no daemon directory, the call still reports success (1) while leaving the files alone.
    EXPECT_EQ(QVDaemonRotateLog(nullptr, nullptr, nullptr, 0), 1);
    FILE* stream = std::fopen("app.log", "a");
    ASSERT_NE(stream, nullptr);
    FILE* const given = stream;
    EXPECT_EQ(QVDaemonRotateLog("app", &stream, nullptr, 1), 1);
    EXPECT_EQ(stream, given) << "the stream is not replaced";
    std::fclose(stream);
    // Each prefix, including the null one, is tried with the harshest settings: size limit 0 and
    // one day.
    for (const char* prefix : {static_cast<const char*>(nullptr), "log", "app"}) {
      EXPECT_EQ(QVDaemonPurgeLog(prefix, 0), 1);
      EXPECT_EQ(QVDaemonPurgeLogDays(prefix, 1), 1);
    }
  });
  EXPECT_TRUE(r.Succeeded()) << r;
  EXPECT_EQ(snapshot(), before);
  qvtest::RemoveTree(dir);
}

// ---- purges and enumeration ------------------------------------------------------------

int32_t Collect(const char* path, void* argument) {
  // Collects each enumerated path's base name into the set passed as argument.
  static_cast<std::set<std::string>*>(argument)->insert(fs::path(path).filename());
  return 1;
}

TEST(DaemonLogFiles, EnumerationSelectsStampedNamesOfThePrefix) {
  const std::string dir = qvtest::MakeScratchDir("qvdaemonlist");
  ASSERT_FALSE(dir.empty());
  // Both accepted forms appear: eight digits, or six dash-separated fields after a four-digit
  // year, each with an optional ".N" counter.
  const std::vector<std::string> selected = {
      "log.20090105.log", "log.20090105.12.log", "log.2009-01-05-10-00-00.log",
      "log.2009-01-05-10-00-00.1.log"};
  // Each name misses by one point: a digit too few or too many, a non-digit counter, a longer or
  // other prefix, a field missing, a letter in a field, another suffix, or an extra extension.
  const std::vector<std::string> others = {
      "log.log", "log.2009010.log", "log.200901051.log", "log.20090105.1x.log",
      "logx.20090105.log", "app.20090105.log", "log.2009-01-05-10-00.log",
      "log.2009-01-05-10-00-0a.log", "log.20090105.txt", "log.2009-01-05-10-00-00.log.gz"};
  for (const auto* list : {&selected, &others}) {
    for (const std::string& name : *list) ASSERT_TRUE(qvtest::WriteWholeFile(dir + "/" + name, ""));
  }
  std::set<std::string> found;
  EXPECT_EQ(QVDaemonEnumerateLogFiles(dir.c_str(), "log", Collect, &found), 1);
  EXPECT_EQ(found, std::set<std::string>(selected.begin(), selected.end()));
  found.clear();
  EXPECT_EQ(QVDaemonEnumerateLogFiles(dir.c_str(), "app", Collect, &found), 1);
  EXPECT_EQ(found, std::set<std::string>{"app.20090105.log"});
  found.clear();
  // A missing directory makes the enumeration return 0 and set an error code, without calling
  // Collect.
  EXPECT_EQ(QVDaemonEnumerateLogFiles((dir + "/missing").c_str(), "log", Collect, &found), 0);
  EXPECT_NE(QVErrorCode(), 0u);
  EXPECT_TRUE(found.empty());
  qvtest::RemoveTree(dir);
}

// Six selected files of 100 bytes, newest first, and some that no purge may
// touch.
const std::vector<std::string> kPurgeable = {
    "log.2024-01-01-00-00-04.log", "log.2024-01-01-00-00-03.log", "log.2024-01-01-00-00-02.1.log",
    "log.2024-01-01-00-00-02.log", "log.20090105.log",            "log.20090105.12.log"};
// These do not match the prefix's stamped names. At 400 days old, any purge that selected them
// would delete them.
const std::vector<std::string> kUntouchable = {"log.2009010.log", "other.20090105.log",
                                               "log.2024-01-01-00-00-01.txt"};

// File i is (i + 1) × step old, so kPurgeable's order is newest first. With a 36-hour step, the
// ages are 1.5, 3, 4.5, 6, 7.5 and 9 days.
void MakePurgeFiles(const std::string& dir, int64_t stepSeconds) {
  for (size_t i = 0; i < kPurgeable.size(); ++i) {
    MakeAgedFile(dir + "/" + kPurgeable[i], 100, static_cast<int64_t>(i + 1) * stepSeconds);
  }
  for (const std::string& name : kUntouchable) MakeAgedFile(dir + "/" + name, 100, 400 * 86400);
}

// Only the purgeable names still present, in Listing's sorted order.
std::vector<std::string> Remaining(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : Listing(dir)) {
    if (std::find(kPurgeable.begin(), kPurgeable.end(), name) != kPurgeable.end()) {
      names.push_back(name);
    }
  }
  return names;
}

// The first n purgeable names, sorted as Listing sorts.
std::vector<std::string> Newest(size_t n) {
  // Because kPurgeable runs newest first, its first n entries are the n newest. Newest(0) is
  // empty.
  std::vector<std::string> names(kPurgeable.begin(), kPurgeable.begin() + n);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DaemonChild, Purges) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonTest.PurgesKeepWhatTheySay";
  EnterDaemon();
  const std::string dir = ChildDir();
  struct SizeCase {
    uint64_t limit;
    size_t kept;
  };
  // Each file is 100 bytes. Limit 250 keeps two files (200 ≤ 250 < 300), 300 keeps three, 99 keeps
  // none, 100 keeps one, 600 and above keep all six, and 0 removes all.
  for (const SizeCase& c : std::vector<SizeCase>{{0, 0}, {600, 6}, {10000, 6}, {250, 2},
                                                 {300, 3}, {99, 0}, {100, 1}}) {
    MakePurgeFiles(dir, 3600);
    EXPECT_EQ(QVDaemonPurgeLog(nullptr, c.limit), 1);
    EXPECT_EQ(Remaining(dir), Newest(c.kept)) << "limit " << c.limit;
  }
  struct DaysCase {
    int32_t days;
    size_t kept;
  };
  // Ages of 1.5, 3, 4.5, 6, 7.5 and 9 days.
  for (const DaysCase& c : std::vector<DaysCase>{{0, 6}, {-1, 6}, {1, 1}, {3, 2}, {4, 3},
                                                 {9, 6}}) {
    MakePurgeFiles(dir, 36 * 3600);
    EXPECT_EQ(QVDaemonPurgeLogDays(nullptr, c.days), 1);
    EXPECT_EQ(Remaining(dir), Newest(c.kept)) << "days " << c.days;
  }
  // A rotation purges its prefix's old files by age (the new one stays).
  MakePurgeFiles(dir, 36 * 3600);
  // log.log becomes a newly stamped file, and the purge by 3 days then keeps the 1.5- and 3-day
  // files. That makes three dashed rotated names.
  EXPECT_EQ(QVDaemonRotateLog(nullptr, nullptr, nullptr, 3), 1);
  EXPECT_EQ(Remaining(dir), Newest(2));
  EXPECT_EQ(RotatedLogs(dir).size(), 3u);  // two of the files above and the new one
  for (const std::string& name : kUntouchable) {
    EXPECT_EQ(access((dir + "/" + name).c_str(), F_OK), 0) << name;
  }
  // The rotation also leaves a fresh log.log behind.
  EXPECT_EQ(access((dir + "/log.log").c_str(), F_OK), 0);
  LeaveChild();
}

TEST_F(DaemonTest, PurgesKeepWhatTheySay) {
  const ChildResult r = RunChild("Purges");
  EXPECT_EQ(r.exitCode, 0) << r << "\n" << Log();
}

// ---- the suffix ---------------------------------------------------------------------

TEST(DaemonChild, Suffix) {
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by DaemonTest.AnotherSuffixOnceTheLogIsOpenEnds";
  // The suffix set before entering daemon mode names the log log.txt. Setting the same suffix
  // again once the log is open is accepted.
  QVSetLogFileSuffix(".txt");
  EnterDaemon();
  QVSetLogFileSuffix(".txt");
  QVMessage(QV_LEVEL_INFO, "same suffix accepted");
  // A different suffix after the log files exist ends the process with exit code 1 and logs the
  // message the parent expects.
  QVSetLogFileSuffix(".log");
  QVMessage(QV_LEVEL_INFO, "not reached");
}

TEST_F(DaemonTest, AnotherSuffixOnceTheLogIsOpenEndsTheProcess) {
  const ChildResult r = RunChild("Suffix");
  EXPECT_EQ(r.exitCode, 1) << r;
  // No log.log was ever created: the first suffix held from the start.
  EXPECT_EQ(Log(), "<missing>");
  EXPECT_TRUE(std::regex_match(
      Log("log.txt"),
      std::regex("same suffix accepted\r\n" + kStamp +
                 R"(daemonchild: "qvlib:\d+": QVSetLogFileSuffix called after the process log files were created)"
                 "\r\n")))
      << Log("log.txt");
}

// ---- options ------------------------------------------------------------------------

struct OptionCase {
  // "D" is replaced by the daemon directory and "R" by another directory. No run may ever create
  // the R directory.
  std::vector<std::string> args;  // "D" and "R" stand for the daemon directory
  std::vector<std::string> left;  // the arguments after the call
  // When true, the child's working directory afterwards must be the D directory.
  bool daemon;                    // entered daemon mode (in D)
};

TEST_F(DaemonTest, OptionsAreConsumedAndTheRestMovesDown) {
  // "-daemon" with no directory after it is left untouched. With both "-daemon" and "-rundir", the
  // later option's directory is used, in either order.
  const std::vector<OptionCase> cases = {
      {{"prog", "-daemon", "D", "x"}, {"prog", "x"}, true},
      {{"prog", "x", "-daemon"}, {"prog", "x", "-daemon"}, false},
      {{"prog", "-rundir", "R", "a", "-daemon", "D"}, {"prog", "a"}, true},
      {{"prog", "-daemon", "R", "-rundir", "D", "-v"}, {"prog", "-v"}, true},
      {{"prog", "-daemon", "D"}, {"prog"}, true},
      {{"prog"}, {"prog"}, false},
      {{"prog", "x", "y"}, {"prog", "x", "y"}, false},
  };
  for (const OptionCase& c : cases) {
    const std::string daemonDir = dir_ + "/d", otherDir = dir_ + "/r";
    // The child prints the arguments left, then "|" (or "|no null" when argv[argc] is not null),
    // then its working directory.
    const ChildResult r = qvtest::RunInChild([&](std::string& out) {
      std::vector<std::string> strings;
      for (const std::string& a : c.args) {
        strings.push_back(a == "D" ? daemonDir : a == "R" ? otherDir : a);
      }
      std::vector<char*> argv;
      for (std::string& s : strings) argv.push_back(s.data());
      argv.push_back(nullptr);
      int32_t argc = static_cast<int32_t>(strings.size());
      QVSetDaemon(&argc, argv.data());
      for (int32_t i = 0; i < argc; ++i) out += std::string(argv[i]) + " ";
      out += argv[argc] == nullptr ? "|" : "|no null";
      char cwd[4096];
      out += getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?";
    }, {.daemonPidFile = daemonDir + "/daemon.pid"});
    std::string expected;
    for (const std::string& a : c.left) expected += a + " ";
    expected += "|";
    // where is everything after the expected argument text, which is the working directory.
    const std::string& where = r.output.substr(std::min(r.output.size(), expected.size()));
    EXPECT_EQ(r.output.substr(0, expected.size()), expected) << r.output;
    if (c.daemon) {
      EXPECT_EQ(where, daemonDir);
      EXPECT_NE(qvtest::ReadWholeFile(daemonDir + "/daemon.pid"), "<missing>");
    } else {
      EXPECT_NE(where, daemonDir);
      // Without daemon mode, the directory must not even be created.
      EXPECT_FALSE(fs::exists(daemonDir));
    }
    EXPECT_FALSE(fs::exists(otherDir));
    qvtest::RemoveTree(daemonDir);
  }
}

TEST_F(DaemonTest, ARelativeDirectoryStaysTheSameDirectory) {
  const ChildResult r = qvtest::RunInChild([&] {
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // A relative directory is taken from the working directory at this point. The rotation and the
    // later lines must stay in dir_/a/b.
    QVSetDaemonDir("a/b");
    QVMessage(QV_LEVEL_INFO, "in a/b");
    EXPECT_EQ(QVDaemonRotateLog(nullptr, nullptr, nullptr, -1), 1);
    QVMessage(QV_LEVEL_INFO, "after the rotation");
  }, {.daemonPidFile = dir_ + "/a/b/daemon.pid"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Log("a/b/log.log"), "after the rotation\r\n");
  EXPECT_EQ(RotatedLogs(dir_ + "/a/b").size(), 1u);
  EXPECT_NE(Log("a/b/daemon.pid"), "<missing>");
}

TEST_F(DaemonTest, DaemonModeElsewhereMovesTheOneLogStream) {
  const ChildResult r = qvtest::RunInChild([&] {
    QVSetDaemonDir((dir_ + "/one").c_str());
    FILE* stream = QVGetMessageStream(0);
    QVMessage(QV_LEVEL_INFO, "in one");
    QVSetDaemonDir((dir_ + "/two").c_str());
    // A second daemon directory moves the same stream object rather than opening a new one, for
    // both stream 0 and stream 1.
    EXPECT_EQ(QVGetMessageStream(0), stream);
    EXPECT_EQ(QVGetMessageStream(1), stream);
    QVMessage(QV_LEVEL_INFO, "in two");
    std::printf("printed in two\n");
    std::fflush(stdout);
    // The first directory is free for another instance (a lock file held
    // by this process would refuse even this process).
    FileLock* lock = FileLockAcquire((dir_ + "/one").c_str(), "daemon.pid", 1, 0);
    EXPECT_NE(lock, nullptr);
    if (lock != nullptr) FileLockRelease(lock);
  }, {.daemonPidFile = dir_ + "/one/daemon.pid"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Log("one/log.log"), "in one\r\n");
  // stdout follows the stream into "two", and its line keeps its plain "\n".
  EXPECT_EQ(Log("two/log.log"), "in two\r\nprinted in two\n");
  EXPECT_NE(Log("two/daemon.pid"), "<missing>");
}

// ---- detaching ---------------------------------------------------------------------

// Waits at most timeoutMs for an adopted daemon to end; its status, or -1.
int WaitForDaemon(pid_t daemon, int timeoutMs) {
  // Polls every 10 ms. The status comes back as the shell reports it: the exit code, or 128 + the
  // signal number.
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int status = 0;
    const pid_t done = waitpid(daemon, &status, WNOHANG);
    if (done == daemon) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A waitpid error, such as the daemon not being this process's child, ends the wait at once.
    if (done < 0) return -1;
    usleep(10000);
  }
  // After the timeout the daemon is killed and reaped, so nothing outlives the test.
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  return -1;
}

// The daemon program started as a shell starts a job: the command leads a
// process group of its own. It returns once the daemon runs, and the
// daemon lives on in a session of its own, out of reach of the signals
// that the terminal sends the job's group.
TEST_F(DaemonTest, ADaemonStartedAsAShellJobDetaches) {
  // The daemon's starter exits. WaitForDaemon's waitpid needs the daemon to end up as this
  // process's child.
  ASSERT_TRUE(qvtest::AdoptOrphans()) << std::strerror(errno);
  const std::string daemonDir = dir_ + "/run";
  const std::vector<std::string> command = {"-daemon", daemonDir, "serve"};
  // The job leads a process group of its own, as a shell job does.
  const qvtest::ChildOptions job{.newProcessGroup = true, .timeoutMs = 30000};
  const ChildResult started = qvtest::RunProgram(QVLIB_DAEMON_SERVICE, command, job);
  // The starter's exit code 0 means the daemon got running.
  ASSERT_EQ(started.exitCode, 0) << started << "\n" << Log("run/log.log");
  const pid_t daemon = qvtest::ReadPidFile(daemonDir + "/daemon.pid");
  ASSERT_GT(daemon, 0) << Log("run/daemon.pid");
  // A test that stops early takes the daemon with it.
  struct Reaper {
    pid_t pid;
    // Kills the daemon only if it is still running when the test leaves early.
    ~Reaper() {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{daemon};
  EXPECT_EQ(kill(daemon, 0), 0) << "the daemon is gone";
  // A daemon whose session id equals its own pid leads a session of its own, away from the job's
  // group.
  EXPECT_EQ(getsid(daemon), daemon);
  EXPECT_NE(getsid(daemon), getsid(0));

  // A second instance's command reports its failure.
  const ChildResult second = qvtest::RunProgram(QVLIB_DAEMON_SERVICE, command, job);
  // The second start hits the held pid file and exits with 1.
  EXPECT_EQ(second.exitCode, 1) << second;

  // SIGHUP makes the daemon rotate. The test waits up to 10 s for the rotated file, which holds
  // both the earlier lines and the second instance's lock failure.
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  for (int i = 0; i < 1000 && RotatedLogs(daemonDir).empty(); ++i) usleep(10000);
  const std::vector<std::string> rotated = RotatedLogs(daemonDir);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_NE(Log("run/" + rotated[0]).find("serving\r\n"), std::string::npos)
      << Log("run/" + rotated[0]);
  EXPECT_NE(Log("run/" + rotated[0]).find("daemon: cannot lock pid file : \"" + daemonDir),
            std::string::npos)
      << Log("run/" + rotated[0]);

  // After SIGTERM the daemon exits with 0, and the fresh log.log holds only "rotated" and
  // "stopping".
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitForDaemon(daemon, 30000), 0);
  EXPECT_TRUE(std::regex_match(Log("run/log.log"),
                               std::regex(kStamp + "rotated\r\n" + kStamp + "stopping\r\n")))
      << Log("run/log.log");
}

// ---- service mode -------------------------------------------------------------------

// The service manager's side of the notification socket: a datagram socket
// that learns each sender's pid, and stops the service once it is ready.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path, bool stopWhenReady) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path instead of overrunning it.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const int on = 1;
    // SO_PASSCRED makes each datagram carry its sender's credentials, which Listen needs to find
    // the pid. The thread starts only if socket, option and bind all worked.
    ok_ = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0 &&
          bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (ok_) thread_ = std::thread([this, stopWhenReady] { Listen(stopWhenReady); });
  }
  // done_ is set and the thread joined before the descriptor is closed, so Listen never polls a
  // closed socket.
  ~NotifyListener() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // The messages received, once the listener has stopped.
  std::vector<std::string> Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return messages_;
  }

 private:
  void Listen(bool stopWhenReady) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // After done_ is set, the loop still drains pending datagrams, so a message sent just before
    // Stop is kept. The 60-second deadline bounds the loop either way.
    while (!done_ || Pending()) {
      if (std::chrono::steady_clock::now() > deadline) break;
      if (!Pending()) continue;
      char data[256];
      char control[CMSG_SPACE(sizeof(ucred))];
      iovec io{data, sizeof(data)};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      // An empty or failed receive is skipped, and the loop polls again.
      const ssize_t n = recvmsg(fd_, &message, 0);
      if (n < 0) continue;
      messages_.emplace_back(data, static_cast<size_t>(n));
      const cmsghdr* header = CMSG_FIRSTHDR(&message);
      // Acts as a service manager that asks the service to stop as soon as it reports ready,
      // sending SIGTERM to the pid from the credentials.
      if (stopWhenReady && messages_.back() == "READY=1" && header != nullptr &&
          header->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
        kill(credentials.pid, SIGTERM);
      }
    }
  }
  bool Pending() {
    pollfd entry{fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop see done_ at least every 20 ms.
    return poll(&entry, 1, 20) > 0;
  }

  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::string> messages_;
};

// One scenario of a service run, with the listener it needs and what the listener and the log must
// show.
struct ServiceCase {
  const char* name;
  std::string program;
  std::vector<std::string> command;  // after "-service DIR"
  bool notify;                       // a listener on $NOTIFY_SOCKET
  bool stopWhenReady;                // the listener sends SIGTERM on READY=1
  int exitCode;
  std::vector<std::string> messages;       // received by the listener
  std::vector<std::string> logged;         // in the log, in this order
};

TEST_F(DaemonTest, ServiceModeTalksToTheServiceManager) {
  // Without a listener, no messages are expected. The hidden build cannot find main and exits with
  // 1 after reporting ready.
  std::vector<ServiceCase> cases = {
      {"stopped by SIGTERM", QVLIB_DAEMON_SERVICE, {"wait"}, true, true, 0,
       {"READY=1", "STOPPING=1"},
       {"Starting service daemon_service", "Service stop requested"}},
      {"main returns", QVLIB_DAEMON_SERVICE, {"return", "3"}, true, false, 0,
       {"READY=1", "STOPPING=1"},
       {"Starting service daemon_service", "Service daemon_service started",
        "body returning 3", "Service daemon_service stopped, status=3"}},
      {"no service manager", QVLIB_DAEMON_SERVICE, {"return", "0"}, false, false, 0, {},
       {"Service daemon_service started", "Service daemon_service stopped, status=0"}},
      {"main not exported", QVLIB_DAEMON_SERVICE_HIDDEN, {"return", "0"}, true, false, 1,
       {"READY=1"},
       {"Starting service daemon_service_hidden", "cannot retrieve main() entry point: "}},
  };
  // The service is named after the program, without a final ".exe".
  const std::string renamed = dir_ + "/bin/svc.EXE";
  fs::create_directories(dir_ + "/bin");
  // The symlink's name "svc.EXE" shows that the final ".exe" is dropped in upper case too.
  fs::create_symlink(QVLIB_DAEMON_SERVICE, renamed);
  cases.push_back({"a .exe name", renamed, {"return", "0"}, false, false, 0, {},
                   {"Starting service svc", "Service svc started"}});
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string daemonDir = dir_ + "/service";
    const std::string socketPath = dir_ + "/notify";
    std::vector<std::string> messages;
    ChildResult r;
    {
      // The listener lives inside this block, so it is stopped and joined before the log is
      // checked.
      std::unique_ptr<NotifyListener> listener;
      if (c.notify) {
        listener = std::make_unique<NotifyListener>(socketPath, c.stopWhenReady);
        ASSERT_TRUE(listener->ok()) << std::strerror(errno);
      }
      std::vector<std::string> args = {"-service", daemonDir};
      args.insert(args.end(), c.command.begin(), c.command.end());
      r = qvtest::RunProgram(c.program, args,
                             {.env = {{"NOTIFY_SOCKET", c.notify ? socketPath.c_str() : nullptr}},
                              .timeoutMs = 60000});
      if (listener) messages = listener->Stop();
    }
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(messages, c.messages);
    const std::string log = qvtest::ReadWholeFile(daemonDir + "/log.log");
    // Each search starts where the previous text was found, so the entries must appear in the
    // listed order.
    size_t at = 0;
    for (const std::string& text : c.logged) {
      const size_t found = log.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << " in\n" << log;
      if (found != std::string::npos) at = found;
    }
    qvtest::RemoveTree(daemonDir);
    // The socket path is removed because binding the next case's listener to an existing path
    // would fail.
    unlink(socketPath.c_str());
  }
}

TEST_F(DaemonTest, AServiceManagerThatDoesNotListenEndsTheService) {
  const std::string daemonDir = dir_ + "/service";
  const std::string nowhere = dir_ + "/nobody-listens";
  // NOTIFY_SOCKET names a path nobody listens on, so the service's notification fails.
  const ChildResult r = qvtest::RunProgram(QVLIB_DAEMON_SERVICE, {"-service", daemonDir, "wait"},
                                           {.env = {{"NOTIFY_SOCKET", nowhere.c_str()}}});
  EXPECT_EQ(r.exitCode, 1) << r;
  const std::string log = qvtest::ReadWholeFile(daemonDir + "/log.log");
  EXPECT_NE(log.find("SetServiceStatus() failed: No such file or directory"), std::string::npos)
      << log;
  // The service ends before its body runs, so "body waiting" never appears.
  EXPECT_EQ(log.find("body waiting"), std::string::npos) << log;
}

}  // namespace
