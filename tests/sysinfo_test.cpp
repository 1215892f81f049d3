// Machine facts, checked against the kernel's own figures read here.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>

namespace {

// The figure (kB) of a /proc/meminfo line, or -1 when it is missing.
int64_t MemInfoKb(const std::string& name) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> key >> value && key == name + ":") return value;
  }
  return -1;
}

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

class SysInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/bin/sysinfo_test"); }
};

TEST_F(SysInfoTest, MemoryFiguresMatchTheKernel) {
  const int64_t totalKb = MemInfoKb("MemTotal");
  const int64_t swapKb = MemInfoKb("SwapTotal");
  ASSERT_GT(totalKb, 0);
  // The installed memory, not the free amount.
  EXPECT_EQ(AvailableMemory(), totalKb * 1024);

  uint64_t infos[4] = {};
  ASSERT_EQ(getMemoryInfos(infos), 0);
  EXPECT_EQ(infos[2], static_cast<uint64_t>(totalKb));
  EXPECT_EQ(infos[0], static_cast<uint64_t>(totalKb + (swapKb > 0 ? swapKb : 0)));
  // The available figures move; they stay within their totals.
  EXPECT_GT(infos[3], 0u);
  EXPECT_LE(infos[3], infos[2]);
  EXPECT_GE(infos[1], infos[3]);
  EXPECT_LE(infos[1], infos[0]);
}

TEST_F(SysInfoTest, ProcessorsAndPagesMatchTheSystem) {
  EXPECT_EQ(AvailableProcessors(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(PageSize(), page);
  EXPECT_EQ(PageSize(), page);  // the cached value
  EXPECT_EQ(MappingGranularity(), page);
}

TEST_F(SysInfoTest, CpuUsageIsAShareAndCachedWithin100Ms) {
  const double first = getCpuUsage(0);
  ASSERT_GE(first, 0.0);  // since boot: some time has passed
  EXPECT_LE(first, 100.0);
  const uint64_t before = NowMs();
  const double again = getCpuUsage(0);
  const double third = getCpuUsage(0);
  if (NowMs() - before < 90) {
    EXPECT_EQ(again, first);
    EXPECT_EQ(third, first);
  }
  // After a sleep a new sample is taken over the sleep; it is a share or,
  // on an entirely quiet tick count, -1.
  const double later = getCpuUsage(1);
  EXPECT_TRUE(later == -1.0 || (later >= 0.0 && later <= 100.0)) << later;
}

}  // namespace
