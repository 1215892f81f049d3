// The parsers of the kernel's machine summaries, fed fixed texts, and the
// machine facts when those summaries cannot be read or say something odd.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "os/os.h"

namespace {

using qv::os::MemoryFigures;
using qv::os::ProcessorTimes;

// Expected value for a figure whose number does not fit in 64 bits: the "saturates" cases require
// the parsers to clamp to this rather than wrap.
constexpr uint64_t kNone = UINT64_MAX;

// One input text for ParseMemoryFigures; expected is compared field by field only when ok is true.
struct MemoryCase {
  const char* name;
  std::string text;
  bool ok;
  MemoryFigures expected;
};

// Worked case "full": MemTotal 8388608 kB times 1024 gives 8589934592 bytes and MemAvailable 4096
// kB gives 4194304. MemFree is not among the four figures, and a figure without a unit is taken as
// bytes.
TEST(MemoryFiguresParser, TakesTheFourFiguresAndRejectsTextsWithoutThem) {
  // A 100000-character line before the figures; the scan must still reach the MemTotal and
  // MemAvailable lines after it.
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
    // Preset to 7 so that a failing parse can be shown to leave the output alone.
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

// One /proc/stat-style text for ParseProcessorTimes with the three sums it must yield.
struct TimesCase {
  const char* name;
  std::string text;
  bool ok;
  ProcessorTimes expected;
};

// Worked case "full": idle is idle plus iowait, 40 + 5 = 45. Kernel is system plus irq plus
// softirq plus that idle, 3 + 6 + 7 + 45 = 61. User is user plus nice plus steal, 1 + 2 + 8 = 11.
// The guest columns are not added. In "saturates", idle is the huge value plus 1, which clamps to
// kNone and carries into kernel, while user is 1 + 1 = 2.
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
    // Preset to 7 so a rejected text is seen not to write the output.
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

// Expected fields of one mountinfo line; the pointers are null for lines that must be rejected.
struct MountCase {
  const char* name;
  std::string line;
  bool ok;
  const char* dir;
  const char* type;
  const char* source;
  bool readOnly;
};

// Read-only comes from "ro" as a whole option in either the mount options or the super options, so
// "rootcontext" and "robust" do not count. Only three-digit octal escapes such as \040 are
// decoded. "\9z", a trailing "\0" and "\000" stay as written.
TEST(MountLineParser, SplitsFieldsAndUndoesEscapes) {
  const std::string longDir = "/" + std::string(70000, 'd');
  const MountCase cases[] = {
      {"plain", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", true, "/", "ext4",
       "/dev/sda1", false},
      {"no optional fields", "30 22 0:5 / /mnt rw - tmpfs tmpfs rw,size=10k", true, "/mnt",
       "tmpfs", "tmpfs", false},
      {"several optional fields", "30 22 0:5 / /m ro shared:2 master:3 - nfs srv:/x rw", true,
       "/m", "nfs", "srv:/x", true},
      {"read-only by the super block", "30 22 0:5 / /m rw - ext4 /dev/b ro,noatime", true, "/m",
       "ext4", "/dev/b", true},
      {"ro only as a prefix", "30 22 0:5 / /m rw,rootcontext - ext4 /dev/b robust", true, "/m",
       "ext4", "/dev/b", false},
      {"escaped blank, tab, newline, backslash",
       "30 22 0:5 / /a\\040b\\011c\\012d\\134e rw - ext4 /dev/x\\040y rw", true,
       "/a b\tc\nd\\e", "ext4", "/dev/x y", false},
      {"not an escape", "30 22 0:5 / /a\\9z\\0 rw - ext4 s rw", true, "/a\\9z\\0", "ext4", "s",
       false},
      {"escaped NUL stays as text", "30 22 0:5 / /a\\000 rw - ext4 s rw", true, "/a\\000",
       "ext4", "s", false},
      {"no super options", "30 22 0:5 / /m rw - ext4 s", true, "/m", "ext4", "s", false},
      {"very long dir", "30 22 0:5 / " + longDir + " rw - ext4 s rw", true, longDir.c_str(),
       "ext4", "s", false},
      {"no separator", "30 22 0:5 / /m rw ext4 s rw", false, nullptr, nullptr, nullptr, false},
      {"no source", "30 22 0:5 / /m rw - ext4", false, nullptr, nullptr, nullptr, false},
      {"too few fields", "30 22 0:5 /", false, nullptr, nullptr, nullptr, false},
      {"relative dir", "30 22 0:5 / m rw - ext4 s rw", false, nullptr, nullptr, nullptr, false},
      {"empty", "", false, nullptr, nullptr, nullptr, false},
      {"blanks", "   \t  ", false, nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ParseMountLine takes a writable buffer, so each case parses its own copy of the const text.
    std::string line = c.line;
    qv::os::MountLine mount{};
    ASSERT_EQ(qv::os::ParseMountLine(line.data(), &mount), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(mount.dir, c.dir);
    EXPECT_STREQ(mount.type, c.type);
    EXPECT_STREQ(mount.source, c.source);
    EXPECT_EQ(mount.readOnly, c.readOnly);
  }
}

// The list uses the /proc/filesystems layout, one "nodev<TAB>name" or "<TAB>name" line per type.
// Only a whole-name match on a nodev line counts, so "sys", "sysfsx" and the unmarked ext4 fail.
// The trailing bare "nodev" with no name or newline must match nothing.
TEST(FileSystemList, FindsDevicelessTypesByWholeName) {
  const char* list = "nodev\tsysfs\nnodev\ttmpfs\n\text4\nnodev\tfuse.sshfs\nnodev";
  EXPECT_TRUE(qv::os::IsDevicelessType(list, "sysfs"));
  EXPECT_TRUE(qv::os::IsDevicelessType(list, "tmpfs"));
  EXPECT_TRUE(qv::os::IsDevicelessType(list, "fuse.sshfs"));
  EXPECT_FALSE(qv::os::IsDevicelessType(list, "ext4"));
  EXPECT_FALSE(qv::os::IsDevicelessType(list, "sys"));
  EXPECT_FALSE(qv::os::IsDevicelessType(list, "sysfsx"));
  EXPECT_FALSE(qv::os::IsDevicelessType(list, ""));
  EXPECT_FALSE(qv::os::IsDevicelessType("", "sysfs"));
}

// ---- the facts over a kernel that says what the test wants -------------------

int openError = 0;               // open fails with this, when not 0
// SetUp points these at files in the per-test directory and TearDown empties them. While one is
// empty, FakeOpen passes the real path through.
std::string fakeStat;            // file standing in for /proc/stat
std::string fakeMeminfo;         // file standing in for /proc/meminfo
std::string fakeMounts;          // file standing in for /proc/self/mountinfo
std::string fakeFilesystems;     // file standing in for /proc/filesystems
int statError = 0;               // statvfs fails with this, when not 0

// With statError set, every path but "/" fails, so the root still gets figures. Otherwise 1000
// blocks of 4096 bytes give 4000 KiB total and 10 blocks give 40 KiB free. "/ro/" is matched with
// the trailing slash the library passes and reports ST_RDONLY.
int FakeStatvfs(const char* path, struct statvfs* info) {
  if (statError != 0 && std::strcmp(path, "/") != 0) {
    errno = statError;
    return -1;
  }
  std::memset(info, 0, sizeof(*info));
  info->f_frsize = 4096;
  info->f_blocks = 1000;
  info->f_bavail = 10;
  info->f_flag = std::strcmp(path, "/ro/") == 0 ? ST_RDONLY : 0;
  return 0;
}

int FakeOpen(const char* path, int flags, mode_t mode) {
  if (openError != 0) {
    errno = openError;
    return -1;
  }
  if (std::strcmp(path, "/proc/stat") == 0 && !fakeStat.empty()) path = fakeStat.c_str();
  if (std::strcmp(path, "/proc/meminfo") == 0 && !fakeMeminfo.empty()) path = fakeMeminfo.c_str();
  if (std::strcmp(path, "/proc/self/mountinfo") == 0 && !fakeMounts.empty()) {
    path = fakeMounts.c_str();
  }
  if (std::strcmp(path, "/proc/filesystems") == 0 && !fakeFilesystems.empty()) {
    path = fakeFilesystems.c_str();
  }
  // The call goes through the unreplaced table, not calls_, so it reaches the real open instead of
  // recursing into FakeOpen.
  return qv::os::kSystemCalls.open(path, flags, mode);
}

class SysInfoFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/sysinfo_internal_test"); }

  // Each test gets a fresh directory, cleared fault switches and the real call table with only
  // open and statvfs swapped. QVErrorClear lets each test's error checks start from nothing.
  void SetUp() override {
    char pattern[] = "/tmp/sysinfo_internal_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fakeStat = dir_ + "/stat";
    fakeMeminfo = dir_ + "/meminfo";
    fakeMounts = dir_ + "/mountinfo";
    fakeFilesystems = dir_ + "/filesystems";
    openError = 0;
    statError = 0;
    calls_ = qv::os::kSystemCalls;
    calls_.open = FakeOpen;
    calls_.statvfs = FakeStatvfs;
    // The table is passed by address, so calls_ must live in the fixture until TearDown passes
    // nullptr.
    qv::os::ReplaceSystemCalls(&calls_);
    QVErrorClear();
  }

  // Files a test never wrote make unlink fail; those failures are ignored.
  void TearDown() override {
    qv::os::ReplaceSystemCalls(nullptr);
    unlink(fakeStat.c_str());
    unlink(fakeMeminfo.c_str());
    unlink(fakeMounts.c_str());
    unlink(fakeFilesystems.c_str());
    rmdir(dir_.c_str());
    fakeStat.clear();
    fakeMeminfo.clear();
    fakeMounts.clear();
    fakeFilesystems.clear();
  }

  // ASSERT_NE in a void helper ends only Write, not the calling test.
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

// With open failing as EMFILE, the error code carries that errno and the message keeps the text
// checked below. Both calls must report failure.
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
  // The preset 1..4 survive, so a failed call writes nothing into infos.
  EXPECT_EQ(infos[0], 1u);
  EXPECT_EQ(infos[3], 4u);
}

// A summary without MemTotal and MemAvailable is readable but unparsable, which is reported as
// EIO.
TEST_F(SysInfoFaultTest, MemorySummaryWithoutFiguresFails) {
  Write(fakeMeminfo, "MemFree: 10 kB\n");
  uint64_t infos[4] = {1, 2, 3, 4};
  EXPECT_EQ(getMemoryInfos(infos), 1);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EIO));
  EXPECT_EQ(infos[2], 3u);
  EXPECT_EQ(AvailableMemory(), 0);
}

// AvailableMemory is MemTotal in bytes, 8388608 * 1024 = 8589934592. infos hold KiB: [0] total
// plus swap 8388608 + 2048, [1] available plus free swap 1000 + 10, [2] total and [3] available.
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
  // busy = 900 + 100 - 800 = 200 of kernel + user = 1000, which gives 20 percent.
  EXPECT_DOUBLE_EQ(getCpuUsage(0), 20.0);
  // Within 100 ms: the same result without reading.
  Write(fakeStat, "cpu  100 0 100 900 100 0 0 0\n");
  // The new text would give idle 1000, but the cached 20 comes back.
  EXPECT_DOUBLE_EQ(getCpuUsage(0), 20.0);

  // No time passed on any counter: -1, and the last result stays.
  Write(fakeStat, "cpu  100 0 100 700 100 0 0 0\n");
  NextSample();
  // Counters equal to the first sample give zero elapsed time.
  EXPECT_EQ(getCpuUsage(0), -1.0);
  // The immediate repeat is inside the 100 ms window and returns the last good result, 20, not the
  // -1.
  EXPECT_DOUBLE_EQ(getCpuUsage(0), 20.0);

  // Later samples measure since the previous one: 300 busy of 400.
  Write(fakeStat, "cpu  300 0 200 800 100 0 0 0\n");
  NextSample();
  // From idle 800, kernel 900, user 100 to idle 900, kernel 1100, user 300: deltas 100, 200 and
  // 200. busy = 200 + 200 - 100 = 300 of 400, which is 75 percent.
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
  // The failure is signalled through errno -1, while the platform error holds the cause, EIO for
  // the garbled text.
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EIO));
  // Now the open itself fails, and its errno becomes the platform error.
  openError = EACCES;
  NextSample();
  EXPECT_EQ(getCpuUsage(0), -1.0);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EACCES));
}

// Of nine lines, the garbage one and proc and cgroup2, which are nodev in the list, drop out.
// tmpfs and nfs4, also nodev, stay. The root, fourth in the table, comes first. Directories gain a
// trailing slash and "\040" becomes a blank.
TEST_F(SysInfoFaultTest, InventoryPutsTheRootFirstAndSkipsPseudoFileSystems) {
  Write(fakeFilesystems, "nodev\tproc\nnodev\ttmpfs\nnodev\tnfs4\nnodev\tcgroup2\n\text4\n");
  Write(fakeMounts,
        "20 1 0:3 / /proc rw - proc proc rw\n"
        "garbage line\n"
        "21 1 8:2 / /data rw - ext4 /dev/sdb1 rw\n"
        "22 1 0:4 / /run rw - tmpfs tmpfs rw\n"
        "23 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "24 1 0:5 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        "25 1 0:6 / /net rw - nfs4 srv:/export rw\n"
        "26 1 8:3 / /ro rw - ext4 /dev/sdc1 rw\n"
        "27 1 8:4 / /my\\040disk rw - ext4 /dev/sdd1 rw");  // no final newline
  DeviceEntries* devices = DeviceEntries_create();
  ASSERT_NE(devices, nullptr) << QVErrorMessage();
  struct Expected {
    const char* dir;
    const char* type;
    const char* name;
    uint32_t flags;
  };
  // Bit 8 is on every entry but the root, 4 on tmpfs, 2 on nfs4, and 1 on /ro, whose fake statvfs
  // says read-only. Bit 16 is on all of them, as each statvfs succeeded.
  const Expected expected[] = {
      {"/", "ext4", "/dev/sda1", 16},
      {"/data/", "ext4", "/dev/sdb1", 8 | 16},
      {"/run/", "tmpfs", "tmpfs", 4 | 8 | 16},
      {"/net/", "nfs4", "srv:/export", 2 | 8 | 16},
      {"/ro/", "ext4", "/dev/sdc1", 1 | 8 | 16},
      {"/my disk/", "ext4", "/dev/sdd1", 8 | 16},
  };
  ASSERT_EQ(devices->count, std::size(expected));
  for (uint32_t i = 0; i < devices->count; ++i) {
    SCOPED_TRACE(expected[i].dir);
    const DeviceEntry* entry = devices->entries[i];
    EXPECT_STREQ(entry->mountDir, expected[i].dir);
    EXPECT_STREQ(entry->type, expected[i].type);
    EXPECT_STREQ(entry->name, expected[i].name);
    EXPECT_EQ(entry->flags, expected[i].flags);
    // 4000 and 40 KiB come from FakeStatvfs.
    EXPECT_EQ(entry->totalSize, 4000u);
    EXPECT_EQ(entry->freeSize, 40u);
  }
  DeviceEntries_delete(devices);
}

// statvfs fails for /cd only. Its read-only bit then comes from the "ro" in its mount line. It has
// no type, sizes or bit 16, and it reports not ready.
TEST_F(SysInfoFaultTest, FileSystemThatCannotBeAskedIsListedNotReady) {
  Write(fakeMounts, "23 1 8:1 / / ro - ext4 /dev/sda1 ro\n24 1 0:9 / /cd ro - iso9660 /dev/sr0 ro\n");
  statError = EIO;
  DeviceEntries* devices = DeviceEntries_create();
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->count, 2u);
  DeviceEntry* cd = devices->entries[1];
  EXPECT_EQ(cd->flags, 1u | 8u);
  EXPECT_EQ(cd->type, nullptr);
  EXPECT_EQ(cd->totalSize, 0u);
  EXPECT_EQ(cd->freeSize, 0u);
  EXPECT_EQ(DeviceEntry_isReady(cd), 0);
  EXPECT_EQ(DeviceEntry_isReadOnly(cd), 1);
  DeviceEntry* copy = DeviceEntries_getDeviceEntryCopy(devices, 1);
  // A copy reports a missing type as "unknown" while the original keeps nullptr.
  EXPECT_STREQ(copy->type, "unknown");
  DeviceEntry_delete(copy);
  DeviceEntries_delete(devices);
}

TEST_F(SysInfoFaultTest, InventoryWithoutRootOrTypeListStillWorks) {
  // No /proc/filesystems: every mount is listed; no root: the others only.
  fakeFilesystems = dir_ + "/missing";
  Write(fakeMounts, "20 1 0:3 / /proc rw - proc proc rw\n21 1 8:2 / /data rw - ext4 d rw\n");
  DeviceEntries* devices = DeviceEntries_create();
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->count, 2u);
  EXPECT_STREQ(devices->entries[0]->mountDir, "/proc/");
  EXPECT_STREQ(devices->entries[1]->mountDir, "/data/");
  DeviceEntries_delete(devices);

  Write(fakeMounts, "");
  devices = DeviceEntries_create();
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->count, 0u);
  // Index 0 of an empty collection is out of range.
  EXPECT_EQ(DeviceEntries_getDeviceEntryCopy(devices, 0), nullptr);
  DeviceEntries_delete(devices);
}

TEST_F(SysInfoFaultTest, UnreadableMountTableFailsWithContext) {
  openError = EACCES;
  // An unopenable mount table makes creation fail outright, with the errno and message kept.
  EXPECT_EQ(DeviceEntries_create(), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EACCES));
  EXPECT_NE(std::strstr(QVErrorMessage(), "unexpected attributes from GetLogicalDriveStringsW 1"),
            nullptr)
      << QVErrorMessage();
}

// 3001 lines of about 40 bytes, so the table must be read past any first chunk. The root leads and
// /m0../m2999 follow in order, putting /m2999 at index 3000.
TEST_F(SysInfoFaultTest, LargeMountTableIsReadWhole) {
  std::string table = "1 0 8:1 / / rw - ext4 /dev/root rw\n";
  for (int i = 0; i < 3000; ++i) {
    table += std::to_string(i + 2) + " 1 8:1 / /m" + std::to_string(i) + " rw - ext4 /dev/x rw\n";
  }
  Write(fakeMounts, table);
  DeviceEntries* devices = DeviceEntries_create();
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->count, 3001u);
  EXPECT_STREQ(devices->entries[3000]->mountDir, "/m2999/");
  DeviceEntries_delete(devices);
}

}  // namespace
