// The parsers of the kernel's machine summaries, fed fixed texts, and the
// machine facts when those summaries cannot be read or say something odd.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "os/os.h"

namespace {

using qv::os::MemoryFigures;
using qv::os::ProcessorTimes;

constexpr uint64_t kNone = UINT64_MAX;

struct MemoryCase {
  const char* name;
  std::string text;
  bool ok;
  MemoryFigures expected;
};

TEST(MemoryFiguresParser, TakesTheFourFiguresAndRejectsTextsWithoutThem) {
  const std::string longLine(100000, 'x');
  const MemoryCase cases[] = {
      {"full", "MemTotal:  8388608 kB\nMemFree: 1 kB\nMemAvailable: 4096 kB\n"
               "SwapTotal: 2048 kB\nSwapFree: 1024 kB\n",
       true, {8589934592ull, 4194304, 2097152, 1048576}},
      {"no swap lines", "MemTotal: 10 kB\nMemAvailable: 5 kB\n", true, {10240, 5120, 0, 0}},
      {"no final newline", "MemAvailable: 5 kB\nMemTotal: 10 kB", true, {10240, 5120, 0, 0}},
      {"no unit is bytes", "MemTotal: 10\nMemAvailable: 5\n", true, {10, 5, 0, 0}},
      {"long garbage line", longLine + "\nMemTotal: 1 kB\nMemAvailable: 1 kB\n", true,
       {1024, 1024, 0, 0}},
      {"saturates", "MemTotal: 99999999999999999999999 kB\nMemAvailable: 1 kB\n", true,
       {kNone, 1024, 0, 0}},
      {"prefix is not the name", "MemTotalX: 1 kB\nMemTotal: 2 kB\nMemAvailable: 1 kB\n", true,
       {2048, 1024, 0, 0}},
      {"missing available", "MemTotal: 10 kB\nSwapTotal: 1 kB\n", false, {}},
      {"missing total", "MemAvailable: 10 kB\n", false, {}},
      {"number missing", "MemTotal: kB\nMemAvailable: 5 kB\n", false, {}},
      {"no colon", "MemTotal 10 kB\nMemAvailable: 5 kB\n", false, {}},
      {"empty", "", false, {}},
      {"only newlines", "\n\n\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFigures figures{7, 7, 7, 7};
    ASSERT_EQ(qv::os::ParseMemoryFigures(c.text.c_str(), &figures), c.ok);
    if (c.ok) {
      EXPECT_EQ(figures.total, c.expected.total);
      EXPECT_EQ(figures.available, c.expected.available);
      EXPECT_EQ(figures.swapTotal, c.expected.swapTotal);
      EXPECT_EQ(figures.swapFree, c.expected.swapFree);
    } else {
      EXPECT_EQ(figures.total, 7u);  // untouched
    }
  }
}

struct TimesCase {
  const char* name;
  std::string text;
  bool ok;
  ProcessorTimes expected;
};

TEST(ProcessorTimesParser, SumsTheColumnsOfTheSummaryLine) {
  const TimesCase cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"full", "cpu  1 2 3 40 5 6 7 8 9 10\ncpu0 1 2 3 4\n", true, {45, 3 + 6 + 7 + 45, 11}},
      {"four columns", "cpu 1 2 3 4\n", true, {4, 7, 3}},
      {"tab and no newline", "cpu\t10 0 10 80", true, {80, 90, 10}},
      {"three columns", "cpu 1 2 3\n", false, {}},
      {"single processor first", "cpu0 1 2 3 4\n", false, {}},
      {"not first line", "intr 1\ncpu 1 2 3 4\n", false, {}},
      {"garbage columns", "cpu a b c d\n", false, {}},
      {"empty", "", false, {}},
      {"cut name", "cp", false, {}},
      {"saturates", "cpu 1 1 1 99999999999999999999999 1\n", true, {kNone, kNone, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorTimes times{7, 7, 7};
    ASSERT_EQ(qv::os::ParseProcessorTimes(c.text.c_str(), &times), c.ok);
    if (c.ok) {
      EXPECT_EQ(times.idle, c.expected.idle);
      EXPECT_EQ(times.kernel, c.expected.kernel);
      EXPECT_EQ(times.user, c.expected.user);
    } else {
      EXPECT_EQ(times.idle, 7u);
    }
  }
}

// ---- the facts over a kernel that says what the test wants -------------------

int openError = 0;               // open fails with this, when not 0
std::string fakeStat;            // file standing in for /proc/stat
std::string fakeMeminfo;         // file standing in for /proc/meminfo

int FakeOpen(const char* path, int flags, mode_t mode) {
  if (openError != 0) {
    errno = openError;
    return -1;
  }
  if (std::strcmp(path, "/proc/stat") == 0 && !fakeStat.empty()) path = fakeStat.c_str();
  if (std::strcmp(path, "/proc/meminfo") == 0 && !fakeMeminfo.empty()) path = fakeMeminfo.c_str();
  return qv::os::kSystemCalls.open(path, flags, mode);
}

class SysInfoFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/sysinfo_internal_test"); }

  void SetUp() override {
    char pattern[] = "/tmp/sysinfo_internal_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fakeStat = dir_ + "/stat";
    fakeMeminfo = dir_ + "/meminfo";
    openError = 0;
    calls_ = qv::os::kSystemCalls;
    calls_.open = FakeOpen;
    qv::os::ReplaceSystemCalls(&calls_);
    QVErrorClear();
  }

  void TearDown() override {
    qv::os::ReplaceSystemCalls(nullptr);
    unlink(fakeStat.c_str());
    unlink(fakeMeminfo.c_str());
    rmdir(dir_.c_str());
    fakeStat.clear();
    fakeMeminfo.clear();
  }

  static void Write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  // Waits out the 100 ms during which the sampler repeats its last result.
  static void NextSample() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

  std::string dir_;
  qv::os::SystemCalls calls_{};
};

TEST_F(SysInfoFaultTest, UnreadableMemorySummaryFailsWithContext) {
  openError = EMFILE;
  errno = 0;
  EXPECT_EQ(AvailableMemory(), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EMFILE));
  EXPECT_NE(std::strstr(QVErrorMessage(), "unexpected return code from GlobalMemoryStatusEx"),
            nullptr)
      << QVErrorMessage();

  QVErrorClear();
  uint64_t infos[4] = {1, 2, 3, 4};
  EXPECT_EQ(getMemoryInfos(infos), 1);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EMFILE));
  EXPECT_NE(std::strstr(QVErrorMessage(), "unexpected return code from GlobalMemoryStatusEx"),
            nullptr);
  EXPECT_EQ(infos[0], 1u);
  EXPECT_EQ(infos[3], 4u);
}

TEST_F(SysInfoFaultTest, MemorySummaryWithoutFiguresFails) {
  Write(fakeMeminfo, "MemFree: 10 kB\n");
  uint64_t infos[4] = {1, 2, 3, 4};
  EXPECT_EQ(getMemoryInfos(infos), 1);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EIO));
  EXPECT_EQ(infos[2], 3u);
  EXPECT_EQ(AvailableMemory(), 0);
}

TEST_F(SysInfoFaultTest, MemoryFiguresAreShiftedToKib) {
  Write(fakeMeminfo,
        "MemTotal: 8388608 kB\nMemAvailable: 1000 kB\nSwapTotal: 2048 kB\nSwapFree: 10 kB\n");
  EXPECT_EQ(AvailableMemory(), 8589934592);
  uint64_t infos[4] = {};
  ASSERT_EQ(getMemoryInfos(infos), 0);
  EXPECT_EQ(infos[0], 8388608u + 2048u);
  EXPECT_EQ(infos[1], 1010u);
  EXPECT_EQ(infos[2], 8388608u);
  EXPECT_EQ(infos[3], 1000u);
}

// One test, as the sampler's state lives for the whole process.
TEST_F(SysInfoFaultTest, CpuSamplerMeasuresBetweenSamples) {
  // The first sample measures since boot: busy = kernel + user - idle.
  Write(fakeStat, "cpu  100 0 100 700 100 0 0 0\n");  // idle 800, kernel 900, user 100
  EXPECT_DOUBLE_EQ(getCpuUsage(0), 20.0);
  // Within 100 ms: the same result without reading.
  Write(fakeStat, "cpu  100 0 100 900 100 0 0 0\n");
  EXPECT_DOUBLE_EQ(getCpuUsage(0), 20.0);

  // No time passed on any counter: -1, and the last result stays.
  Write(fakeStat, "cpu  100 0 100 700 100 0 0 0\n");
  NextSample();
  EXPECT_EQ(getCpuUsage(0), -1.0);
  EXPECT_DOUBLE_EQ(getCpuUsage(0), 20.0);

  // Later samples measure since the previous one: 300 busy of 400.
  Write(fakeStat, "cpu  300 0 200 800 100 0 0 0\n");
  NextSample();
  EXPECT_DOUBLE_EQ(getCpuUsage(0), 75.0);

  // Counters that step back count as no time passed.
  Write(fakeStat, "cpu  1 0 1 1 0 0 0 0\n");
  NextSample();
  EXPECT_EQ(getCpuUsage(0), -1.0);

  // A garbled summary and an unreadable one give -1 with the error pending.
  Write(fakeStat, "cpu x\n");
  NextSample();
  errno = 0;
  EXPECT_EQ(getCpuUsage(0), -1.0);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EIO));
  openError = EACCES;
  NextSample();
  EXPECT_EQ(getCpuUsage(0), -1.0);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EACCES));
}

}  // namespace
