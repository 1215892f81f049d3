// Machine facts, checked against the kernel's own figures read here.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/statvfs.h>
#include <time.h>

#include <vector>

namespace {

// The figure (kB) of a /proc/meminfo line, or -1 when it is missing.
int64_t MemInfoKb(const std::string& name) {
  // Only the name and number are extracted. A line without a number fails the extraction and is
  // skipped, and the first matching name wins.
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The colon is appended so that a name that merely begins with the wanted one does not match.
    if (fields >> key >> value && key == name + ":") return value;
  }
  return -1;
}

// Monotonic milliseconds, used to tell whether repeated calls fell inside the sampler's cache
// window.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

class SysInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/bin/sysinfo_test"); }
};

// AvailableMemory is the installed memory in bytes. getMemoryInfos reports KiB, with infos[0]
// adding swap when MemInfoKb finds it, counting a missing line as 0.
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
  // The kernel's figures move between reads, so only the ordering between available and total
  // figures is checked.
  EXPECT_LE(infos[3], infos[2]);
  EXPECT_GE(infos[1], infos[3]);
  EXPECT_LE(infos[1], infos[0]);
}

// PageSize is asked twice to cover both the first computation and the stored result, and
// MappingGranularity must equal the page size here.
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
  // Equality is required only when both repeats finished within 90 ms, so a slow run does not fail
  // on a fresh sample.
  if (NowMs() - before < 90) {
    EXPECT_EQ(again, first);
    EXPECT_EQ(third, first);
  }
  // After a sleep a new sample is taken over the sleep; it is a share or,
  // on an entirely quiet tick count, -1.
  const double later = getCpuUsage(1);
  EXPECT_TRUE(later == -1.0 || (later >= 0.0 && later <= 100.0)) << later;
}

// The mount points of /proc/self/mountinfo, escapes left as they are.
std::vector<std::string> MountPoints() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> dirs;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, dir;
    // The fifth field is the mount point, still escaped.
    if (fields >> id >> parent >> device >> root >> dir) dirs.push_back(dir);
  }
  return dirs;
}

std::string Units(const uint16_t* units) {
  std::string text;
  // Units above 0x7F become '?', so only ASCII text compares exactly. The loop stops at the first
  // zero unit.
  for (; *units != 0; ++units) text += static_cast<char>(*units < 0x80 ? *units : '?');
  return text;
}

TEST_F(SysInfoTest, DevicesListTheRootFirstWithItsFigures) {
  DeviceEntries* devices = DeviceEntries_create();
  ASSERT_NE(devices, nullptr) << QVErrorMessage();
  ASSERT_GE(devices->count, 1u);
  DeviceEntry* root = devices->entries[0];
  EXPECT_STREQ(root->mountDir, "/");
  EXPECT_EQ(DeviceEntry_isMountedFolder(root), 0);
  struct statvfs info{};
  ASSERT_EQ(statvfs("/", &info), 0);
  ASSERT_EQ(DeviceEntry_isReady(root), 1);
  // totalSize is in KiB: blocks times fragment size, shifted right by 10.
  EXPECT_EQ(root->totalSize, static_cast<uint64_t>(info.f_blocks) * info.f_frsize >> 10);
  EXPECT_EQ(DeviceEntry_isReadOnly(root), (info.f_flag & ST_RDONLY) != 0 ? 1 : 0);
  ASSERT_NE(root->type, nullptr);

  const std::vector<std::string> dirs = MountPoints();
  for (uint32_t i = 0; i < devices->count; ++i) {
    const DeviceEntry* entry = devices->entries[i];
    const std::string dir = entry->mountDir;
    SCOPED_TRACE(dir);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_NE(entry->name, nullptr);
    EXPECT_EQ((entry->flags & QV_DEVICE_MOUNTED_FOLDER) != 0, i != 0);
    // Directories holding a blank, tab, newline or backslash are skipped, as MountPoints keeps
    // escapes that mountDir has undone. The trailing slash is cut before the lookup.
    if (i > 0 && dir.find_first_of(" \t\n\\") == std::string::npos) {
      EXPECT_NE(std::find(dirs.begin(), dirs.end(), dir.substr(0, dir.size() - 1)), dirs.end());
    }
    // Pseudo file systems stay out.
    if (entry->type != nullptr) {
      EXPECT_STRNE(entry->type, "proc");
      EXPECT_STRNE(entry->type, "sysfs");
      const std::string type = entry->type;
      // The RAMFS bit must be set for tmpfs and ramfs and for no other type.
      EXPECT_EQ(type == "tmpfs" || type == "ramfs", (entry->flags & QV_DEVICE_RAMFS) != 0);
    }
  }
  DeviceEntries_delete(devices);
}

TEST_F(SysInfoTest, CopiesAreIndependentAndBoundsAreChecked) {
  DeviceEntries* devices = DeviceEntries_create();
  ASSERT_NE(devices, nullptr);
  // An index equal to count is one past the end and gives nullptr, as does a null collection.
  EXPECT_EQ(DeviceEntries_getDeviceEntryCopy(devices, devices->count), nullptr);
  EXPECT_EQ(DeviceEntries_getDeviceEntryCopy(nullptr, 0), nullptr);
  DeviceEntry* copy = DeviceEntries_getDeviceEntryCopy(devices, 0);
  ASSERT_NE(copy, nullptr);
  // Copied by value before the collection is deleted, for comparison afterwards.
  const DeviceEntry original = *devices->entries[0];
  // The copy has its own strings: same text, different pointer.
  EXPECT_NE(copy->mountDir, original.mountDir);
  EXPECT_STREQ(copy->mountDir, original.mountDir);
  EXPECT_STREQ(copy->name, original.name);
  EXPECT_STREQ(copy->type, original.type != nullptr ? original.type : "unknown");
  EXPECT_EQ(copy->totalSize, original.totalSize);
  EXPECT_EQ(copy->flags, original.flags);
  DeviceEntries_delete(devices);  // the copy outlives its collection

  // Each UCS-2 string is freshly allocated and is freed with UnAllocate_.
  uint16_t* dir = DeviceEntry_getUCS2MountDir(copy);
  EXPECT_EQ(Units(dir), "/");
  UnAllocate_(dir);
  uint16_t* type = DeviceEntry_getUCS2Type(copy);
  EXPECT_EQ(Units(type), std::string(copy->type));
  UnAllocate_(type);
  uint16_t* name = DeviceEntry_getUCS2Name(copy);
  // Only the length is compared, since Units maps non-ASCII units to '?'.
  EXPECT_EQ(Units(name).size(), std::strlen(copy->name));
  UnAllocate_(name);
  DeviceEntry_delete(copy);

  // Null is accepted everywhere, and every query on null answers 0.
  DeviceEntries_delete(nullptr);
  EXPECT_EQ(DeviceEntry_isRemote(nullptr), 0);
  EXPECT_EQ(DeviceEntry_isReadOnly(nullptr), 0);
  EXPECT_EQ(DeviceEntry_isRAMFS(nullptr), 0);
  EXPECT_EQ(DeviceEntry_isReady(nullptr), 0);
  EXPECT_EQ(DeviceEntry_isMountedFolder(nullptr), 0);
}

}  // namespace
