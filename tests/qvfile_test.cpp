// Files by handle: the creation table of QVFileOpen, positional reads and
// writes across the 1 MiB pieces and the end of the file, sizes and
// positions, streams over handles that never truncate, the misuse
// assertions, and the wait over asynchronous records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

class QVFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/qvfile_test"); }

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir_ = qvtest::MakeScratchDir("qvfile_test");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { qvtest::RemoveTree(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Contents(const std::string& path) { return qvtest::ReadWholeFile(path); }

  static void WriteFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(qvtest::WriteWholeFile(path, text));
  }

  std::string dir_;
};

void ExpectPlatformError(int e) {
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(e));
}

std::string Pattern(size_t size) {
  std::string data(size, 0);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + i / 977);
  return data;
}

// ---- opening ---------------------------------------------------------------------------------

TEST_F(QVFileTest, OpenFollowsTheCreationTable) {
  struct Case {
    uint32_t flags;
    bool exists;
    bool opens;
    const char* after;  // the file's contents after the open, or "<missing>"
  };
  const std::string hundred(100, 'h');
  const Case cases[] = {
      {QVFILE_READ, false, false, "<missing>"},
      {QVFILE_READ, true, true, "h"},
      {QVFILE_READ | QVFILE_TRUNCATE, true, true, "h"},  // no write access: kept
      {QVFILE_WRITE, false, true, ""},
      {QVFILE_WRITE, true, true, "h"},
      {QVFILE_WRITE | QVFILE_EXISTING, false, false, "<missing>"},
      {QVFILE_WRITE | QVFILE_EXISTING, true, true, "h"},
      {QVFILE_WRITE | QVFILE_TRUNCATE, false, true, ""},
      {QVFILE_WRITE | QVFILE_TRUNCATE, true, true, ""},
      {QVFILE_WRITE | QVFILE_TRUNCATE | QVFILE_EXISTING, false, false, "<missing>"},
      {QVFILE_WRITE | QVFILE_TRUNCATE | QVFILE_EXISTING, true, true, ""},
      {0, true, true, "h"},  // queries only
      {0, false, false, "<missing>"},
      {0x100 | QVFILE_READ, true, true, "h"},  // only the low 8 bits count
      {QVFILE_READ | QVFILE_WRITE | QVFILE_SEQUENTIAL | QVFILE_RANDOM | QVFILE_OVERLAPPED, true,
       true, "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.exists ? " existing" : " missing"));
    fs::remove(Path("f"));
    if (c.exists) WriteFile(Path("f"), hundred);
    errno = 0;
    const QVFILE handle = QVFileOpen(Path("f").c_str(), c.flags);
    EXPECT_EQ(handle != QVFILE_INVALID, c.opens);
    if (handle == QVFILE_INVALID) {
      ExpectPlatformError(ENOENT);
    } else {
      EXPECT_TRUE(fcntl(static_cast<int>(handle), F_GETFD) & FD_CLOEXEC);
      uint64_t size = 7;
      EXPECT_EQ(QVFileGetSize(handle, &size), 1);
      EXPECT_EQ(size, std::string(c.after) == "h" ? 100u : 0u);
      EXPECT_EQ(QVFileClose(handle), 1);
    }
    const std::string after = Contents(Path("f"));
    EXPECT_EQ(after == hundred ? "h" : after, c.after);
  }
  errno = 0;
  EXPECT_EQ(QVFileClose(QVFileOpen(Path("f").c_str(), QVFILE_READ)), 1);
  EXPECT_EQ(QVFileClose(12345), 0);
  ExpectPlatformError(EBADF);
}

// ---- reading and writing ----------------------------------------------------------------------------

TEST_F(QVFileTest, ReadsStopOnlyAtTheEndOfTheFile) {
  WriteFile(Path("eight"), "01234567");
  const QVFILE handle = QVFileOpen(Path("eight").c_str(), QVFILE_READ);
  ASSERT_NE(handle, QVFILE_INVALID);
  char buffer[32] = {};
  struct Case {
    uint64_t offset;
    uint32_t length;
    int32_t result;
    const char* bytes;
  };
  const Case cases[] = {
      {0, 0, 0, ""},   {5, 10, 3, "567"}, {100, 10, 0, ""}, {0, 8, 8, "01234567"},
      {7, 1, 1, "7"},  {8, 1, 0, ""},     {1ULL << 63, 4, 0, ""}, {~0ULL, 4, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    std::memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(QVFileReadData(handle, c.offset, buffer, c.length, nullptr), c.result);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(c.result, 0))), c.bytes);
  }
  QVFileClose(handle);
  // A closed handle.
  errno = 0;
  EXPECT_EQ(QVFileReadData(handle, 0, buffer, 4, nullptr), -1);
  ExpectPlatformError(EBADF);
}

TEST_F(QVFileTest, LargeTransfersCrossThePieces) {
  const uint32_t size = (3u << 20) + 5;  // three full pieces and five bytes
  const std::string data = Pattern(size + 1000);
  const QVFILE handle = QVFileOpen(Path("big").c_str(), QVFILE_READ | QVFILE_WRITE);
  ASSERT_NE(handle, QVFILE_INVALID);
  ASSERT_EQ(QVFileWriteData(handle, 0, data.data(), static_cast<uint32_t>(data.size()), nullptr),
            static_cast<int32_t>(data.size()));
  std::string back(size, 0);
  EXPECT_EQ(QVFileReadData(handle, 0, back.data(), size, nullptr), static_cast<int32_t>(size));
  EXPECT_EQ(back, data.substr(0, size));
  // Past the end from inside the last piece.
  std::string tail(2u << 20, 0);
  EXPECT_EQ(QVFileReadData(handle, size, tail.data(), 2u << 20, nullptr), 1000);
  EXPECT_EQ(tail.substr(0, 1000), data.substr(size));
  EXPECT_EQ(QVFileSync(handle), 1);
  QVFileClose(handle);
  EXPECT_EQ(Contents(Path("big")), data);
}

TEST_F(QVFileTest, WritesLeaveZerosBeforeTheirOffset) {
  const QVFILE handle = QVFileOpen(Path("f").c_str(), QVFILE_WRITE);
  ASSERT_NE(handle, QVFILE_INVALID);
  EXPECT_EQ(QVFileWriteData(handle, 0, "x", 0, nullptr), 0);
  EXPECT_EQ(QVFileWriteData(handle, 10, "abcd", 4, nullptr), 4);
  uint64_t size = 0;
  EXPECT_EQ(QVFileGetSize(handle, &size), 1);
  EXPECT_EQ(size, 14u);
  QVFileClose(handle);
  EXPECT_EQ(Contents(Path("f")), std::string(10, '\0') + "abcd");
  // A read-only handle refuses writes.
  const QVFILE reader = QVFileOpen(Path("f").c_str(), QVFILE_READ);
  errno = 0;
  EXPECT_EQ(QVFileWriteData(reader, 0, "zz", 2, nullptr), -1);
  ExpectPlatformError(EBADF);
  QVFileClose(reader);
}

TEST_F(QVFileTest, SizePositionAndDescriptor) {
  WriteFile(Path("f"), "0123456789");
  const QVFILE handle = QVFileOpen(Path("f").c_str(), QVFILE_READ | QVFILE_WRITE);
  ASSERT_NE(handle, QVFILE_INVALID);
  EXPECT_EQ(QVFileSetSize(handle, 4, 0), 1);
  EXPECT_EQ(QVFileSetSize(handle, 2000000, 1), 1);
  const std::string grown = Contents(Path("f"));
  ASSERT_EQ(grown.size(), 2000000u);
  EXPECT_EQ(grown.substr(0, 4), "0123");
  EXPECT_EQ(grown.find_first_not_of('\0', 4), std::string::npos);
  EXPECT_EQ(QVFileSeek(handle, 3), 1);
  const int descriptor = QVFileGetIntHandle(handle);
  EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 3);
  char c = 0;
  EXPECT_EQ(read(descriptor, &c, 1), 1);
  EXPECT_EQ(c, '3');
  EXPECT_EQ(close(descriptor), 0) << "closing the descriptor closes the handle";
  uint64_t size = 77;
  errno = 0;
  EXPECT_EQ(QVFileGetSize(handle, &size), 0);
  ExpectPlatformError(EBADF);
  EXPECT_EQ(size, 77u) << "untouched on failure";
  EXPECT_EQ(QVFileSeek(handle, 1), 0);
  EXPECT_EQ(QVFileSync(handle), 0);
  EXPECT_EQ(QVFileSetSize(handle, 1, 0), 0);

  const QVFILE empty = QVFileOpen(Path("empty").c_str(), QVFILE_WRITE);
  EXPECT_EQ(QVFileGetSize(empty, &size), 1);
  EXPECT_EQ(size, 0u);
  QVFileClose(empty);
}

// Direct handles bypass the cache; aligned transfers work as any other.
TEST_F(QVFileTest, DirectTransfersOfAlignedBlocks) {
  const QVFILE handle =
      QVFileOpen(Path("direct").c_str(), QVFILE_READ | QVFILE_WRITE | QVFILE_DIRECT);
  if (handle == QVFILE_INVALID && QVGetPlatformError() == EINVAL) {
    GTEST_SKIP() << "the file system refuses direct I/O";
  }
  ASSERT_NE(handle, QVFILE_INVALID);
  EXPECT_TRUE(fcntl(static_cast<int>(handle), F_GETFL) & O_DIRECT);
  constexpr uint32_t kBlock = 8192;
  void* out = aligned_alloc(4096, kBlock);
  void* in = aligned_alloc(4096, kBlock);
  const std::string data = Pattern(kBlock);
  std::memcpy(out, data.data(), kBlock);
  EXPECT_EQ(QVFileWriteData(handle, 4096, out, kBlock, nullptr), static_cast<int32_t>(kBlock));
  EXPECT_EQ(QVFileReadData(handle, 4096, in, kBlock, nullptr), static_cast<int32_t>(kBlock));
  EXPECT_EQ(std::memcmp(in, out, kBlock), 0);
  free(in);
  free(out);
  QVFileClose(handle);
}

TEST_F(QVFileTest, MisuseStopsTheProcess) {
  WriteFile(Path("f"), "data");
  const QVFILE handle = QVFileOpen(Path("f").c_str(), QVFILE_READ);
  char buffer[4];
  QVFileAsyncIO record{};
  // Each dying child removes the directory its own run of SetUp made.
  EXPECT_DEATH((TearDown(), QVFileGetIntHandle(QVFILE_INVALID)), "fd != QVFILE_INVALID");
  EXPECT_DEATH((TearDown(), QVFileReadData(handle, 0, buffer, 4, &record)), "paio == NULL");
  EXPECT_DEATH((TearDown(), QVFileWriteData(handle, 0, buffer, 4, &record)), "paio == NULL");
  EXPECT_DEATH((TearDown(), QVFileSeek(handle, 1ULL << 63)), "hi >= 0");
  // Length 0 returns before the check.
  EXPECT_EQ(QVFileReadData(handle, 0, buffer, 0, &record), 0);
  QVFileClose(handle);
}

// ---- streams over handles ----------------------------------------------------------------------------

TEST_F(QVFileTest, SharedStreamsNeverTruncate) {
  const std::string hundred(100, 'h');
  struct Case {
    const char* mode;
    std::string expected;
  };
  const Case cases[] = {
      {"w", "0123456789" + hundred.substr(10)},
      {"wb", "0123456789" + hundred.substr(10)},
      {"a", hundred + "0123456789"},
      {"r+", "0123456789" + hundred.substr(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WriteFile(Path("f"), hundred);
    FILE* stream = FileOpenShared(Path("f").c_str(), c.mode);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fwrite("0123456789", 1, 10, stream), 10u);
    EXPECT_EQ(fclose(stream), 0);
    EXPECT_EQ(Contents(Path("f")), c.expected);
  }
  FILE* reader = FileOpenShared(Path("f").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  char buffer[4] = {};
  EXPECT_EQ(fread(buffer, 1, 3, reader), 3u);
  EXPECT_STREQ(buffer, "012");
  fclose(reader);
  // Missing files: "w" and "a" create them, "r" and "r+" do not.
  EXPECT_EQ(FileOpenShared(Path("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(FileOpenShared(Path("missing").c_str(), "r+"), nullptr);
  EXPECT_FALSE(fs::exists(Path("missing")));
  FILE* created = FileOpenShared(Path("new").c_str(), "a");
  ASSERT_NE(created, nullptr);
  fclose(created);
  EXPECT_TRUE(fs::exists(Path("new")));
}

// ---- asynchronous records -------------------------------------------------------------------------

QVFileAsyncIO* NewRecord(uint64_t transferred, uint64_t status = 0) {
  auto* record = static_cast<QVFileAsyncIO*>(Allocate0(sizeof(QVFileAsyncIO)));
  record->handle = QVFILE_INVALID;
  record->overlapped.event = eventfd(0, EFD_CLOEXEC);
  record->overlapped.transferred = transferred;
  record->overlapped.status = status;
  return record;
}

void Complete(QVFileAsyncIO* record) {
  const uint64_t one = 1;
  ASSERT_EQ(write(static_cast<int>(record->overlapped.event), &one, sizeof(one)), 8);
}

TEST_F(QVFileTest, WaitReportsTheFirstCompletedRecord) {
  uint32_t bytes = 0;
  errno = 0;
  EXPECT_EQ(QVFileWaitAsyncIO(nullptr, 0, &bytes), -1);
  ExpectPlatformError(EINVAL);

  std::vector<QVFileAsyncIO*> records;
  for (uint32_t i = 0; i < 70; ++i) records.push_back(NewRecord(100 + i));
  errno = 0;
  EXPECT_EQ(QVFileWaitAsyncIO(records.data(), 65, &bytes), -1) << "more than one wait takes";
  ExpectPlatformError(EINVAL);

  Complete(records[1]);
  EXPECT_EQ(QVFileWaitAsyncIO(records.data(), 2, &bytes), 1);
  EXPECT_EQ(bytes, 101u);
  Complete(records[0]);
  EXPECT_EQ(QVFileWaitAsyncIO(records.data(), 2, &bytes), 0) << "the lowest index first";
  EXPECT_EQ(bytes, 100u);
  // Beyond the records kept on the stack.
  Complete(records[40]);
  EXPECT_EQ(QVFileWaitAsyncIO(records.data() + 2, 64, &bytes), 38);
  EXPECT_EQ(bytes, 140u);
  // A failed operation.
  QVFileAsyncIO* failed = NewRecord(0, EIO);
  Complete(failed);
  errno = 0;
  EXPECT_EQ(QVFileWaitAsyncIO(&failed, 1, &bytes), -1);
  ExpectPlatformError(EIO);
  EXPECT_EQ(bytes, 0xFFFFFFFFu);
  // A record whose event is not open.
  QVFileAsyncIO* closed = NewRecord(0);
  close(static_cast<int>(closed->overlapped.event));
  bytes = 5;
  errno = 0;
  EXPECT_EQ(QVFileWaitAsyncIO(&closed, 1, &bytes), -1);
  ExpectPlatformError(EBADF);
  EXPECT_EQ(bytes, 5u);
  closed->overlapped.event = -1;
  QVFileDeleteAsyncIO(closed);
  QVFileDeleteAsyncIO(failed);
  for (QVFileAsyncIO* record : records) {
    const int event = static_cast<int>(record->overlapped.event);
    QVFileDeleteAsyncIO(record);
    EXPECT_EQ(fcntl(event, F_GETFD), -1) << "the event is closed";
  }
}

}  // namespace
