// Files under faults injected through the Linux layer's system-call table:
// writes that fail with a full disk or a failing device part-way, short
// and interrupted transfers, failed flushes, renames and mappings, and the
// path codec on its own. A failed write is always reported, and no
// half-written file ever takes the place of a good one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "os/os.h"
#include "sys/internal.h"

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// What the faulty slots do; set by each test before it installs them.
std::atomic<int> faultError{0};     // the errno of a failing call
std::atomic<int> faultCalls{0};     // calls of the faulty slot so far
std::atomic<int> faultPassing{0};   // calls that succeed before the fault
std::atomic<size_t> faultLimit{0};  // bytes one call moves at most
std::atomic<size_t> largestRequest{0};

// Counts a call; true when it is one of those that pass.
bool Passes() { return faultCalls.fetch_add(1) < faultPassing.load(); }

void NoteRequest(size_t size) {
  size_t seen = largestRequest.load();
  while (size > seen && !largestRequest.compare_exchange_weak(seen, size)) {
  }
}

ssize_t FailingPwrite(int fd, const void* data, size_t size, off_t offset) {
  if (Passes()) return pwrite(fd, data, std::min(size, faultLimit.load()), offset);
  errno = faultError;
  return -1;
}

ssize_t NothingPwrite(int, const void*, size_t, off_t) { return 0; }

// Every other call is interrupted; the rest move at most faultLimit bytes.
ssize_t ShortInterruptedPread(int fd, void* buffer, size_t size, off_t offset) {
  NoteRequest(size);
  if (faultCalls.fetch_add(1) % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return pread(fd, buffer, std::min(size, faultLimit.load()), offset);
}

ssize_t CountingPread(int fd, void* buffer, size_t size, off_t offset) {
  NoteRequest(size);
  faultCalls.fetch_add(1);
  return pread(fd, buffer, size, offset);
}

ssize_t ShortInterruptedPwrite(int fd, const void* data, size_t size, off_t offset) {
  NoteRequest(size);
  if (faultCalls.fetch_add(1) % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return pwrite(fd, data, std::min(size, faultLimit.load()), offset);
}

ssize_t FailingWrite(int fd, const void* data, size_t size) {
  if (Passes()) return write(fd, data, std::min(size, faultLimit.load()));
  errno = faultError;
  return -1;
}

ssize_t FailingCopyRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t size,
                         unsigned flags) {
  if (Passes()) return copy_file_range(in, inOffset, out, outOffset, std::min(size, faultLimit.load()), flags);
  errno = faultError;
  return -1;
}

int FailingFsync(int) {
  errno = faultError;
  return -1;
}

// Fails the fsync of directories only (the durability of a move).
int FailingDirectoryFsync(int fd) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = faultError;
    return -1;
  }
  return fsync(fd);
}

int FailingRename(const char*, const char*) {
  errno = faultError;
  return -1;
}

int FailingFstat(int, struct stat*) {
  errno = faultError;
  return -1;
}

void* FailingMmap(void*, size_t, int, int, int, off_t) {
  errno = faultError;
  return MAP_FAILED;
}

int FailingMsync(void*, size_t, int) {
  errno = faultError;
  return -1;
}

int FailingMunmap(void* address, size_t size) {
  munmap(address, size);  // really released, so that nothing leaks
  errno = faultError;
  return -1;
}

int FailingShmOpen(const char*, int, mode_t) {
  errno = faultError;
  return -1;
}

// Where the object of a shared-memory name lives.
std::string ObjectPath(const std::string& name) {
  return "/dev/shm/" + name.substr(name.find_first_not_of('/'));
}

// The shared-memory objects created through the table, by name.
std::mutex createdLock;
std::vector<std::string> createdObjects;

int RecordingShmOpen(const char* name, int flags, mode_t mode) {
  const int fd = shm_open(name, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0) {
    std::lock_guard<std::mutex> hold(createdLock);
    createdObjects.emplace_back(name);
  }
  return fd;
}

// Another process's object with the library's prefix, as one killed before
// it could remove it leaves behind; gone with this.
class StaleObject {
 public:
  StaleObject() : name_("/PelvoraSharedMemory_stale_" + std::to_string(getpid())) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  ~StaleObject() { shm_unlink(name_.c_str()); }
  bool Exists() const { return fs::exists(ObjectPath(name_)); }

 private:
  std::string name_;
};

class FileFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/file_internal_test"); }

  void SetUp() override {
    faultError = 0;
    faultCalls = 0;
    faultPassing = 0;
    faultLimit = SIZE_MAX;
    largestRequest = 0;
    dir_ = qvtest::MakeScratchDir("file_internal_test");
    ASSERT_FALSE(dir_.empty());
  }

  void TearDown() override {
    qv::os::ReplaceSystemCalls(nullptr);
    qvtest::RemoveTree(dir_);
  }

  void Install() { qv::os::ReplaceSystemCalls(&calls_); }
  void Restore() { qv::os::ReplaceSystemCalls(nullptr); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Contents(const std::string& path) { return qvtest::ReadWholeFile(path); }

  static void WriteFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(qvtest::WriteWholeFile(path, text));
  }

  std::vector<std::string> Listing() const {
    return qvtest::ListDirectory(dir_);
  }

  static void ExpectPlatformError(int e) {
    EXPECT_EQ(errno, -1);
    EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(e));
  }

  qv::os::SystemCalls calls_ = qv::os::kSystemCalls;
  std::string dir_;
};

std::string Pattern(size_t size) {
  std::string data(size, 0);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + i / 977);
  return data;
}

// ---- the path codec ----------------------------------------------------------------------------

TEST(PathCodec, Utf8AndUcs2BecomeTheSameBytes) {
  struct Case {
    const char* directory;
    const char* name;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {nullptr, "a", true, "a"},
      {"d", "a", true, "d/a"},
      {"", "a", true, "/a"},
      {nullptr, "", true, ""},
      {nullptr, "\xC3\xA9\xE2\x82\xAC", true, "\xC3\xA9\xE2\x82\xAC"},
      {nullptr, "\xED\xA0\xBD\xED\xB8\x80", true, "\xF0\x9F\x98\x80"},  // a pair
      {nullptr, "\xED\xB8\x80", true, "\xED\xB8\x80"},                  // a lone low one
      {nullptr, "\xED\xB3\xBF", true, "\xFF"},                          // U+DCFF: raw 0xFF
      {nullptr, "\xED\xB2\x7F", false, ""},                             // cut by ASCII
      {"\xF0\x9F\x98\x80", "a", false, ""},
      {nullptr, "\xC1\xBF", false, ""},
      {nullptr, "\xE0\x9F\xBF", false, ""},
      {nullptr, "\xBF", false, ""},
      {nullptr, "\xF8\x88\x80\x80\x80", false, ""},
      {nullptr, nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    qv::sys::Path path;
    errno = 0;
    EXPECT_EQ(path.Build(c.directory, c.name), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(path.Text(), path.Length()), c.bytes);
      EXPECT_EQ(std::strlen(path.Text()), path.Length());
    } else {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_STREQ(path.Text(), "");
    }
  }
  const uint16_t directory[] = {'d', 0xE9};
  const uint16_t name[] = {0xD83D, 0xDE00, 0xDC80, 'x', 0xD800};
  qv::sys::Path path;
  ASSERT_TRUE(path.BuildUcs2(directory, 2, name, 5));
  EXPECT_EQ(std::string(path.Text()), "d\xC3\xA9/\xF0\x9F\x98\x80\x80x\xED\xA0\x80");
  const uint16_t withNul[] = {'a', 0, 'b'};
  errno = 0;
  EXPECT_FALSE(path.BuildUcs2(nullptr, 0, withNul, 3));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(path.BuildUcs2(nullptr, 0, nullptr, 0));
}

TEST(PathCodec, LongPathsMoveToTheHeap) {
  std::string directory, name;
  for (int i = 0; i < 300; ++i) directory += "\xE2\x82\xAC";  // 900 bytes
  for (int i = 0; i < 2000; ++i) name += static_cast<char>('a' + i % 26);
  qv::sys::Path path;
  ASSERT_TRUE(path.Build(directory.c_str(), name.c_str()));
  EXPECT_EQ(std::string(path.Text()), directory + "/" + name);
  // Reused: a failure leaves it empty, a new build fills it again.
  EXPECT_FALSE(path.Build(nullptr, "\xFF"));
  EXPECT_TRUE(path.Build("x", "y"));
  EXPECT_STREQ(path.Text(), "x/y");
}

// ---- positional reads and writes -----------------------------------------------------------------

TEST_F(FileFaultTest, ShortAndInterruptedReadsStillFillTheBuffer) {
  const std::string data = Pattern((3u << 20) + 5);
  WriteFile(Path("f"), data);
  const QVFILE handle = QVFileOpen(Path("f").c_str(), QVFILE_READ);
  ASSERT_NE(handle, QVFILE_INVALID);
  calls_.pread = ShortInterruptedPread;
  faultLimit = 100000;
  Install();
  std::string back(data.size() + 10, 0);
  EXPECT_EQ(QVFileReadData(handle, 0, back.data(), static_cast<uint32_t>(back.size()), nullptr),
            static_cast<int32_t>(data.size()))
      << "a short read is not the end of the file";
  EXPECT_EQ(back.substr(0, data.size()), data);
  EXPECT_LE(largestRequest.load(), 1048576u);
  // Unhindered, 3 MiB + 5 bytes take four reads of at most 1 MiB.
  calls_.pread = CountingPread;
  faultCalls = 0;
  largestRequest = 0;
  EXPECT_EQ(QVFileReadData(handle, 0, back.data(), static_cast<uint32_t>(data.size()), nullptr),
            3145733);
  EXPECT_EQ(faultCalls.load(), 4);
  EXPECT_EQ(largestRequest.load(), 1048576u);
  Restore();
  QVFileClose(handle);
}

TEST_F(FileFaultTest, WritesGoOnAfterShortPiecesAndReportEveryFailure) {
  const std::string data = Pattern((2u << 20) + 77);
  const QVFILE handle = QVFileOpen(Path("f").c_str(), QVFILE_READ | QVFILE_WRITE);
  ASSERT_NE(handle, QVFILE_INVALID);
  calls_.pwrite = ShortInterruptedPwrite;
  faultLimit = 300000;
  Install();
  EXPECT_EQ(QVFileWriteData(handle, 0, data.data(), static_cast<uint32_t>(data.size()), nullptr),
            static_cast<int32_t>(data.size()));
  EXPECT_LE(largestRequest.load(), 1048576u);
  Restore();
  EXPECT_EQ(Contents(Path("f")), data);

  for (int e : {ENOSPC, EIO}) {
    SCOPED_TRACE(strerror(e));
    calls_.pwrite = FailingPwrite;
    faultError = e;
    faultCalls = 0;
    faultPassing = 2;
    faultLimit = SIZE_MAX;
    Install();
    errno = 0;
    EXPECT_EQ(QVFileWriteData(handle, 0, data.data(), static_cast<uint32_t>(data.size()), nullptr),
              -1);
    ExpectPlatformError(e);
    EXPECT_EQ(faultCalls.load(), 3) << "two pieces written, the third failed";
    Restore();
  }
  calls_.pwrite = NothingPwrite;
  Install();
  EXPECT_EQ(QVFileWriteData(handle, 0, "abc", 3, nullptr), -1) << "nothing written is no success";
  ExpectPlatformError(EIO);
  calls_.fsync = FailingFsync;
  faultError = EIO;
  Install();
  EXPECT_EQ(QVFileSync(handle), 0);
  ExpectPlatformError(EIO);
  calls_.fstat = FailingFstat;
  uint64_t size = 5;
  EXPECT_EQ(QVFileGetSize(handle, &size), 0);
  ExpectPlatformError(EIO);
  EXPECT_EQ(size, 5u);
  Restore();
  QVFileClose(handle);
}

// ---- sizes -------------------------------------------------------------------------------------------

TEST_F(FileFaultTest, GrowingWithZerosReportsAFullDiskAndAFailedFlush) {
  WriteFile(Path("f"), "0123456789");
  calls_.pwrite = FailingPwrite;
  faultError = ENOSPC;
  faultPassing = 1;
  Install();
  EXPECT_EQ(FileTruncate(Path("f").c_str(), 5u << 20, 1, 0), 0);
  ExpectPlatformError(ENOSPC);
  Restore();
  calls_ = qv::os::kSystemCalls;
  calls_.fsync = FailingFsync;
  faultError = EIO;
  Install();
  EXPECT_EQ(FileTruncate(Path("f").c_str(), 6u << 20, 1, 0), 0);
  ExpectPlatformError(EIO);
  Restore();
  EXPECT_EQ(Contents(Path("f")).substr(0, 10), "0123456789");
}

// ---- copies ---------------------------------------------------------------------------------------------

TEST_F(FileFaultTest, FailedCopiesLeaveTheTargetAsItWas) {
  const std::string data = Pattern(5u << 20);
  WriteFile(Path("source"), data);
  struct Case {
    const char* name;
    void (*setup)(qv::os::SystemCalls*);
    int error;
  };
  const Case cases[] = {
      {"full disk in the kernel's copy",
       [](qv::os::SystemCalls* c) { c->copy_file_range = FailingCopyRange; }, ENOSPC},
      {"failing device in the kernel's copy",
       [](qv::os::SystemCalls* c) { c->copy_file_range = FailingCopyRange; }, EIO},
      {"failing device in the buffered copy",
       [](qv::os::SystemCalls* c) {
         c->copy_file_range = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t {
           errno = EXDEV;
           return -1;
         };
         c->write = FailingWrite;
       },
       EIO},
      {"rename into place", [](qv::os::SystemCalls* c) { c->rename = FailingRename; }, EIO},
      {"source status", [](qv::os::SystemCalls* c) { c->fstat = FailingFstat; }, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("target"), "good target");
    WriteFile(Path("backup"), "good backup");
    calls_ = qv::os::kSystemCalls;
    c.setup(&calls_);
    faultError = c.error;
    faultCalls = 0;
    faultPassing = 2;
    faultLimit = 1u << 20;
    const int descriptors = qvtest::OpenDescriptorCount();
    Install();
    errno = 0;
    EXPECT_EQ(FileCopy(Path("source").c_str(), Path("target").c_str(), Path("backup").c_str()), 0);
    ExpectPlatformError(c.error);
    Restore();
    EXPECT_EQ(qvtest::OpenDescriptorCount(), descriptors);
    EXPECT_EQ(Contents(Path("target")), "good target");
    EXPECT_EQ(Contents(Path("backup")), "good backup");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"backup", "source", "target"}))
        << "no temporary file left";
  }
  // Short pieces in both copies still copy everything.
  for (bool kernel : {true, false}) {
    calls_ = qv::os::kSystemCalls;
    if (kernel) {
      calls_.copy_file_range = FailingCopyRange;
    } else {
      calls_.copy_file_range = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t {
        errno = ENOSYS;
        return -1;
      };
      calls_.write = FailingWrite;
    }
    faultCalls = 0;
    faultPassing = 1000000;
    faultLimit = 65537;
    Install();
    EXPECT_EQ(FileCopy(Path("source").c_str(), Path("copy").c_str(), nullptr), 1);
    Restore();
    EXPECT_EQ(Contents(Path("copy")), data);
    fs::remove(Path("copy"));
  }
}

// ---- whole files read into memory ----------------------------------------------------------------

// The file that the changing read slots below change under the reader.
std::string changedPath;

void AppendTo(const std::string& path, const char* text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
  close(fd);
}

// Grows the file once, at the first read.
ssize_t GrowingPread(int fd, void* buffer, size_t size, off_t offset) {
  if (faultCalls.fetch_add(1) == 0) AppendTo(changedPath, "late 1\n");
  return pread(fd, buffer, size, offset);
}

// Reads a few bytes, then the file is rewritten shorter, as by a deploy.
ssize_t RewritingPread(int fd, void* buffer, size_t size, off_t offset) {
  if (faultCalls.fetch_add(1) == 1) {
    EXPECT_TRUE(qvtest::WriteWholeFile(changedPath, "new 1\n"));
  }
  return pread(fd, buffer, std::min<size_t>(size, 5), offset);
}

// Changes the file at the start of every pass.
ssize_t RestlessPread(int fd, void* buffer, size_t size, off_t offset) {
  if (offset == 0) AppendTo(changedPath, "x");
  return pread(fd, buffer, size, offset);
}

ssize_t FailingPread(int, void*, size_t, off_t) {
  errno = faultError;
  return -1;
}

TEST_F(FileFaultTest, WholeFilesAreReadUpToTheirEndAsTheyStoodAtOneMoment) {
  const std::string original = Pattern(100000);
  struct Case {
    const char* name;
    const char* path;  // "" for the test's file
    void (*install)(qv::os::SystemCalls* calls);
    int fault;
    std::string contents;  // expected
    int error;             // 0: read; else the errno (-1: errno -1 and the fault)
  };
  const Case cases[] = {
      {"plain", "", nullptr, 0, original, 0},
      {"short and interrupted reads", "",
       [](qv::os::SystemCalls* c) { c->pread = ShortInterruptedPread; }, 0, original, 0},
      {"grows while read", "", [](qv::os::SystemCalls* c) { c->pread = GrowingPread; }, 0,
       original + "late 1\n", 0},
      {"rewritten shorter while read", "",
       [](qv::os::SystemCalls* c) { c->pread = RewritingPread; }, 0, "new 1\n", 0},
      {"changing at every pass", "", [](qv::os::SystemCalls* c) { c->pread = RestlessPread; },
       EAGAIN, "", -1},
      {"failed read", "", [](qv::os::SystemCalls* c) { c->pread = FailingPread; }, EIO, "", -1},
      {"failed status", "", [](qv::os::SystemCalls* c) { c->fstat = FailingFstat; }, EIO, "",
       -1},
      {"missing", "missing", nullptr, 0, "", ENOENT},
      {"empty", "empty", nullptr, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("f"), original);
    WriteFile(Path("empty"), "");
    changedPath = Path("f");
    faultCalls = 0;
    faultLimit = 4099;
    faultError = c.fault;
    calls_ = qv::os::kSystemCalls;
    if (c.install != nullptr) c.install(&calls_);
    Install();
    errno = 0;
    qv::sys::FileContents contents{};
    const bool read = qv::sys::ReadFileContents(dir_.c_str(), *c.path ? c.path : "f", &contents);
    const int e = errno;
    Restore();
    EXPECT_EQ(read, c.error == 0);
    if (read) {
      EXPECT_EQ(std::string(contents.data, contents.size), c.contents);
      EXPECT_EQ(contents.data == nullptr, contents.size == 0);
    } else if (c.error == -1) {
      ExpectPlatformError(c.fault);
    } else {
      EXPECT_EQ(e, c.error);
    }
    UnAllocate(contents.data);
  }
  // A pseudo-file shows the size 0 whatever it holds.
  qv::sys::FileContents status{};
  ASSERT_TRUE(qv::sys::ReadFileContents("/proc/self", "status", &status));
  EXPECT_EQ(std::string(status.data, std::min<size_t>(status.size, 5)), "Name:");
  UnAllocate(status.data);
}

// ---- renames ----------------------------------------------------------------------------------------------

TEST_F(FileFaultTest, RenamesAcrossFileSystemsKeepTheSourceUntilTheCopyIsDurable) {
  const std::string data = Pattern(100000);
  WriteFile(Path("source"), data);
  WriteFile(Path("target"), "old");
  // A rename the kernel refuses across file systems is copied.
  static std::atomic<int> renames{0};
  renames = 0;
  calls_.rename = [](const char* from, const char* to) {
    // The first call moves the source; later ones put the copy in place.
    if (renames.fetch_add(1) == 0) {
      errno = EXDEV;
      return -1;
    }
    return rename(from, to);
  };
  calls_.fsync = FailingFsync;
  faultError = EIO;
  Install();
  EXPECT_EQ(FileRename(Path("source").c_str(), Path("target").c_str(), nullptr), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EIO));
  EXPECT_NE(std::string(QVErrorMessage()).find("source renaming failed"), std::string::npos);
  Restore();
  EXPECT_EQ(Contents(Path("source")), data);
  EXPECT_EQ(Contents(Path("target")), "old");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"source", "target"}));

  renames = 0;
  calls_ = qv::os::kSystemCalls;
  calls_.rename = [](const char* from, const char* to) {
    if (renames.fetch_add(1) == 0) {
      errno = EXDEV;
      return -1;
    }
    return rename(from, to);
  };
  Install();
  EXPECT_EQ(FileRename(Path("source").c_str(), Path("target").c_str(), nullptr), 1);
  Restore();
  EXPECT_EQ(Contents(Path("target")), data);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"target"}));

  // A move that cannot be made durable is reported.
  WriteFile(Path("source"), "again");
  calls_ = qv::os::kSystemCalls;
  calls_.fsync = FailingDirectoryFsync;
  Install();
  QVErrorClear();
  EXPECT_EQ(FileRename(Path("source").c_str(), Path("target").c_str(), Path("backup").c_str()), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EIO));
  EXPECT_NE(std::string(QVErrorMessage()).find("source renaming failed"), std::string::npos);
  Restore();
}

int FailingLink(const char*, const char*) {
  errno = faultError;
  return -1;
}

// The backup is a second name of the target where the file system allows;
// elsewhere the target moves, and a link failing for other reasons fails
// the backup step before anything moved.
TEST_F(FileFaultTest, BackupsFallBackToMovingTheTarget) {
  calls_.link = FailingLink;
  for (int e : {EPERM, EXDEV, EIO}) {
    SCOPED_TRACE(strerror(e));
    WriteFile(Path("source"), "new");
    WriteFile(Path("target"), "old");
    faultError = e;
    Install();
    QVErrorClear();
    const int32_t result =
        FileRename(Path("source").c_str(), Path("target").c_str(), Path("backup").c_str());
    Restore();
    if (e == EIO) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EIO));
      EXPECT_NE(std::string(QVErrorMessage()).find("backup creation failed"), std::string::npos);
      EXPECT_EQ(Contents(Path("target")), "old");
      EXPECT_EQ(Contents(Path("source")), "new");
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(Contents(Path("target")), "new");
      EXPECT_EQ(Contents(Path("backup")), "old");
    }
    fs::remove(Path("source"));
    fs::remove(Path("target"));
    fs::remove(Path("backup"));
    EXPECT_TRUE(Listing().empty());
  }
}

// Fails the renames of names that start with renameVictim only (the move
// of a source or of a copy into place, not the renames that set the old
// target aside).
std::string renameVictim;

int FailingRenameOfVictim(const char* from, const char* to) {
  if (std::string(from).rfind(renameVictim, 0) == 0) {
    errno = faultError;
    return -1;
  }
  return rename(from, to);
}

// Whatever FileRename or FileCopy reports, the backup afterwards is a file
// of its own (or absent), never a second name of the target: writing the
// target in place must leave it alone. The old backup goes only when a
// new one replaced it.
TEST_F(FileFaultTest, BackupsNeverShareTheTargetsFile) {
  struct Case {
    const char* name;
    const char* source;  // "target": the target itself
    void (*install)(qv::os::SystemCalls* calls);
    int fault;
    int32_t result;
    const char* message;  // FileRename's context of a failure
    const char* target;   // contents afterwards
    const char* backup;   // "<missing>": none
  };
  const Case cases[] = {
      {"success", "source", nullptr, 0, 1, "", "new", "old"},
      {"missing source", "missing", nullptr, 0, 0, "source renaming failed", "old", "older"},
      {"source is the target", "target", nullptr, 0, 1, "", "old", "old"},
      {"move fails after the link", "source",
       [](qv::os::SystemCalls* c) { c->rename = FailingRenameOfVictim; }, EIO, 0,
       "source renaming failed", "old", "older"},
      {"move fails after the target moved aside", "source",
       [](qv::os::SystemCalls* c) {
         c->link = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
         c->rename = FailingRenameOfVictim;
       },
       EIO, 0, "source renaming failed", "old", "<missing>"},
      {"move made but not durable", "source",
       [](qv::os::SystemCalls* c) { c->fsync = FailingDirectoryFsync; }, EIO, 0,
       "source renaming failed", "new", "old"},
  };
  for (const bool copy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(copy ? "FileCopy: " : "FileRename: ") + c.name);
      WriteFile(Path("source"), "new");
      WriteFile(Path("target"), "old");
      WriteFile(Path("backup"), "older");
      const std::string source = Path(c.source);
      // A copy goes into place from a temporary name beside the target.
      renameVictim = copy ? Path("target.qvtmp-") : source;
      faultError = c.fault;
      calls_ = qv::os::kSystemCalls;
      if (c.install != nullptr) c.install(&calls_);
      Install();
      QVErrorClear();
      const int32_t result =
          copy ? FileCopy(source.c_str(), Path("target").c_str(), Path("backup").c_str())
               : FileRename(source.c_str(), Path("target").c_str(), Path("backup").c_str());
      Restore();
      EXPECT_EQ(result, c.result);
      if (result == 0 && !copy) {
        EXPECT_NE(std::string(QVErrorMessage()).find(c.message), std::string::npos)
            << QVErrorMessage();
      }
      EXPECT_EQ(Contents(Path("target")), c.target);
      EXPECT_EQ(Contents(Path("backup")), c.backup);
      struct stat target {}, backup {};
      ASSERT_EQ(stat(Path("target").c_str(), &target), 0);
      EXPECT_EQ(target.st_nlink, 1u);
      if (stat(Path("backup").c_str(), &backup) == 0) {
        EXPECT_NE(backup.st_ino, target.st_ino);
        EXPECT_EQ(backup.st_nlink, 1u);
        WriteFile(Path("target"), "changed in place");
        EXPECT_EQ(Contents(Path("backup")), c.backup);
      }
      for (const std::string& name : Listing()) {
        EXPECT_TRUE(name == "source" || name == "target" || name == "backup") << name;
      }
      for (const std::string& name : Listing()) fs::remove(Path(name));
    }
  }
}

// ---- mappings and shared objects -----------------------------------------------------------------------

TEST_F(FileFaultTest, FailedMappingsCloseWhatTheyOpened) {
  // Only the objects this test makes count: /dev/shm is shared with every
  // other process, stale objects of killed ones included.
  const StaleObject stale;
  ASSERT_TRUE(stale.Exists());
  createdObjects.clear();
  WriteFile(Path("f"), "contents");
  const int descriptors = qvtest::OpenDescriptorCount();
  calls_.mmap = FailingMmap;
  calls_.shm_open = RecordingShmOpen;
  faultError = ENOMEM;
  Install();
  uint64_t size = 0;
  errno = 0;
  EXPECT_EQ(FileMapRead(dir_.c_str(), "f", &size, nullptr), nullptr);
  ExpectPlatformError(ENOMEM);
  EXPECT_EQ(size, 8u);
  errno = 0;
  EXPECT_EQ(SharedMemoryNew(4096), nullptr);
  ExpectPlatformError(ENOMEM);
  Restore();
  EXPECT_EQ(qvtest::OpenDescriptorCount(), descriptors);
  {
    std::lock_guard<std::mutex> hold(createdLock);
    EXPECT_FALSE(createdObjects.empty()) << "the segment's object was made through the table";
    for (const std::string& name : createdObjects) {
      EXPECT_FALSE(fs::exists(ObjectPath(name))) << "a failed segment leaves no object: " << name;
    }
  }

  void* view = FileMapReadWrite(dir_.c_str(), "f", &size, nullptr);
  ASSERT_NE(view, nullptr);
  calls_ = qv::os::kSystemCalls;
  calls_.msync = FailingMsync;
  faultError = EIO;
  Install();
  EXPECT_EQ(FileMapSync(view, 4), 0);
  ExpectPlatformError(EIO);
  calls_.munmap = FailingMunmap;
  EXPECT_EQ(FileUnmap(view), 0);
  ExpectPlatformError(EIO);
  Restore();

  calls_ = qv::os::kSystemCalls;
  calls_.shm_open = FailingShmOpen;
  faultError = EMFILE;
  Install();
  errno = 0;
  EXPECT_EQ(SharedMutexNew(nullptr, 1), nullptr);
  ExpectPlatformError(EMFILE);
  EXPECT_EQ(SharedMemoryMapWrite("x", 4096), nullptr);
  ExpectPlatformError(EMFILE);
  Restore();

  // A failed unmap still closes and removes the rest.
  SharedMemory* memory = SharedMemoryNew(4096);
  ASSERT_NE(memory, nullptr);
  const std::string object = std::string("/dev/shm") + reinterpret_cast<char*>(memory->name.name.data);
  EXPECT_TRUE(fs::exists(object));
  calls_ = qv::os::kSystemCalls;
  calls_.munmap = FailingMunmap;
  faultError = EINVAL;
  Install();
  EXPECT_EQ(SharedMemoryUnmap(memory), 0);
  ExpectPlatformError(EINVAL);
  Restore();
  EXPECT_FALSE(fs::exists(object));
  EXPECT_EQ(qvtest::OpenDescriptorCount(), descriptors);
}

}  // namespace
