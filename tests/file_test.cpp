// Files, mappings, shared memory and inter-process mutexes: path checks
// (malformed UTF-8 touches nothing), descriptors that children do not
// inherit, whole-file and segment mappings, page controls, sizes, renames
// with backups across directories and file systems, copies that never
// leave a half-written target (file-size limits, full devices), the C
// array writer's exact text, and shared objects seen from child processes,
// including a mutex whose holder dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using qvtest::RunInChild;

// Each test gets its own fresh scratch directory from SetUp, and TearDown removes it; Path builds
// names inside it, and the other helpers read, write and list files there.
class FileTest : public ::testing::Test {
 protected:
  // The library is initialised once for the whole suite, with a program path, before any test
  // calls into it.
  static void SetUpTestSuite() { QVLibInit("/usr/bin/file_test"); }

  void SetUp() override {
    // Under the threadsafe style, a death test runs the test again in a new process, which makes
    // its own scratch directory in SetUp; later tests start threads, so this style is needed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir_ = qvtest::MakeScratchDir("file_test");
    ASSERT_FALSE(dir_.empty());
    // Clears any error left by an earlier test, so that QVErrorCode and QVErrorMessage checks see
    // only what this test caused.
    QVErrorClear();
  }
  // Death statements call TearDown themselves, because a child that dies never gets here and would
  // leave its own directory behind.
  void TearDown() override { qvtest::RemoveTree(dir_); }

  // The name is joined as raw bytes, so names that are not valid UTF-8 reach the library
  // unchanged.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Contents(const std::string& path) { return qvtest::ReadWholeFile(path); }

  static void WriteFile(const std::string& path, const std::string& text) {
    // A fatal assertion inside a void helper returns only from the helper; the calling test goes
    // on but is marked failed.
    ASSERT_TRUE(qvtest::WriteWholeFile(path, text));
  }

  // The names in the test's directory, sorted.
  std::vector<std::string> Listing() const {
    return qvtest::ListDirectory(dir_);
  }

  // Empty when the scratch directory could not be made; SetUp stops the test in that case.
  std::string dir_;
};

// errno -1 is the library's sign that it stored an OS error, which QVGetPlatformError returns; on
// a mismatch, the stored error's text is printed.
void ExpectPlatformError(int e) {
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(e)) << strerror(static_cast<int>(QVGetPlatformError()));
}

// A system error e to which context was added.
void ExpectRaisedPlatformError(int e) {
  // errno -2 marks the raised form, whose code is built from e with QV_ERROR_CODE and whose
  // message carries the added context.
  EXPECT_EQ(errno, -2);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, e)) << QVErrorMessage();
}

// In a child about to fault on purpose: the fault ends it by its signal,
// whatever handler a sanitizer installed.
void DieBySignal() {
  struct sigaction action {};
  // Resetting both SIGSEGV and SIGBUS to their default action lets RunInChild report the signal
  // itself rather than a handler's exit.
  action.sa_handler = SIG_DFL;
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

// Tests the FD_CLOEXEC bit, which decides whether a descriptor survives exec in a child.
bool CloseOnExec(int descriptor) { return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0; }

// ---- paths -------------------------------------------------------------------------------------

// Malformed UTF-8 in any path argument fails with EINVAL before anything is
// touched: no file is created, moved or removed.
TEST_F(FileTest, MalformedUtf8PathsFailWithEinvalAndTouchNothing) {
  // None of these may reach the file system. The first one is the same four bytes that an encoded
  // surrogate pair becomes on disk in the next test, so a direct 4-byte sequence is refused as
  // input.
  const char* bad[] = {
      "\xF0\x9F\x98\x80",  // a 4-byte sequence
      "a\x80z",            // a continuation byte where a lead is expected
      "a\xE2\x82",         // a cut sequence
      "\xC0\xAF",          // an overlong '/'
      "\xE0\x80\xAF",      // an overlong 3-byte form
      "\xFF",              // never a lead
  };
  WriteFile(Path("keep"), "kept");
  const std::vector<std::string> before = Listing();
  // The descriptor count is taken before the loop, so a descriptor left open by any failing call
  // shows up at the end.
  const int descriptors = qvtest::OpenDescriptorCount();
  for (const char* name : bad) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string path = Path(name);
    const std::string keep = Path("keep");
    uint64_t size = 7;
    // errno is reset before each call, so an EINVAL from the previous call cannot satisfy the next
    // check.
    errno = 0;
    EXPECT_EQ(FileOpen(dir_.c_str(), name, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(FileOpenFlags(nullptr, path.c_str(), O_RDWR | O_CREAT, 0600, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(FileFOpen(nullptr, path.c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Here the malformed name is the directory argument and "keep" is a valid file name, so the
    // directory part is checked too.
    EXPECT_EQ(FileMap(name, "keep", 1, &size, nullptr, 0), nullptr);  // bad directory part
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(FileTruncate(path.c_str(), 0, 0, 0), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(FileRename(keep.c_str(), path.c_str(), nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The same holds when only the backup name is malformed.
    EXPECT_EQ(FileRename(keep.c_str(), Path("other").c_str(), path.c_str()), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(FileCopy(keep.c_str(), path.c_str(), nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(FileRemove(path.c_str()), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(DirectoryRemove(path.c_str()), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(FileHasAccess(path.c_str(), 0), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(QVFileOpen(path.c_str(), QVFILE_WRITE), QVFILE_INVALID);
    EXPECT_EQ(errno, EINVAL);
  }
  // No name was created, renamed or removed by any of the calls above.
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(Contents(Path("keep")), "kept");
  EXPECT_EQ(qvtest::OpenDescriptorCount(), descriptors);
}

// How the library's path texts land on disk: UTF-8 as it is, an encoded
// surrogate pair as the character, a lone U+DC80..U+DCFF as a raw byte;
// the UCS-2 forms name the same files.
TEST_F(FileTest, PathsNameTheFilesTheirCodeUnitsStandFor) {
  // utf8 is the text given to the library, ucs2 the same name as UTF-16 code units, and onDisk the
  // bytes expected in the directory entry.
  struct Case {
    const char* utf8;
    std::vector<uint16_t> ucs2;
    std::string onDisk;
  };
  // Worked case: the lone unit 0xDC80 is 0xDC00 plus 0x80, so "raw" followed by 0xDC80 lands on
  // disk as "raw" plus the single byte 0x80.
  const Case cases[] = {
      {"plain", {'p', 'l', 'a', 'i', 'n'}, "plain"},
      {"caf\xC3\xA9", {'c', 'a', 'f', 0xE9}, "caf\xC3\xA9"},
      {"\xE2\x82\xAC", {0x20AC}, "\xE2\x82\xAC"},
      {"\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"raw\xED\xB2\x80", {'r', 'a', 'w', 0xDC80}, "raw\x80"},
      {"\xED\xA0\xBD" "x", {0xD83D, 'x'}, "\xED\xA0\xBDx"},  // a lone high surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onDisk);
    // A third argument of 0 opens the file for writing and creates it, as the write below shows.
    const int fd = FileOpen(dir_.c_str(), c.utf8, 0, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
    EXPECT_EQ(Contents(Path(c.onDisk)), "data");
    // The UCS-2 form maps the same file.
    std::vector<uint16_t> directory(dir_.begin(), dir_.end());
    uint64_t size = 0;
    void* view = FileMapReadUCS2(directory.data(), static_cast<uint32_t>(directory.size()),
                                 c.ucs2.data(), static_cast<uint32_t>(c.ucs2.size()), &size,
                                 nullptr);
    ASSERT_NE(view, nullptr) << strerror(errno);
    EXPECT_EQ(std::string(static_cast<char*>(view), size), "data");
    // FileUnmap returns 1 on success.
    EXPECT_EQ(FileUnmap(view), 1);
    // Read-write through both UCS-2 forms.
    std::vector<uint16_t> full(directory);
    full.push_back('/');
    full.insert(full.end(), c.ucs2.begin(), c.ucs2.end());
    view = FileMapReadWriteUCS2(nullptr, 0, full.data(), static_cast<uint32_t>(full.size()), &size,
                                nullptr);
    ASSERT_NE(view, nullptr) << strerror(errno);
    // Writing through the read-write view changes the file: "data" becomes "Data".
    static_cast<char*>(view)[0] = 'D';
    EXPECT_EQ(FileUnmap(view), 1);
    view = FileMapUCS2(directory.data(), static_cast<uint32_t>(directory.size()), c.ucs2.data(),
                       static_cast<uint32_t>(c.ucs2.size()), 0, &size, nullptr, 2);
    ASSERT_NE(view, nullptr);
    static_cast<char*>(view)[1] = 'A';
    EXPECT_EQ(FileUnmap(view), 1);
    EXPECT_EQ(Contents(Path(c.onDisk)), "DAta");
    // Removes the file by its UTF-8 name, so the next case starts clean and both forms are shown
    // to name the same file.
    EXPECT_EQ(FileRemove(Path(c.utf8).c_str()), 1);
  }
}

TEST_F(FileTest, BadPathsGiveCleanErrors) {
  // A NUL unit cannot be part of a path: cutting it there would name
  // another file.
  WriteFile(Path("ab"), "x");
  const std::vector<uint16_t> withNul = {'a', 0, 'b'};
  uint64_t size = 0;
  errno = 0;
  // The length 3 covers the NUL, so it is the embedded NUL that makes the call fail, not the end
  // of the buffer.
  EXPECT_EQ(FileMapReadUCS2(nullptr, 0, withNul.data(), 3, &size, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Names longer than the file system takes, and paths longer than the
  // kernel takes (built on the heap).
  const std::string longName(300, 'n');
  errno = 0;
  EXPECT_EQ(FileOpen(dir_.c_str(), longName.c_str(), 0, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  std::string longPath = dir_;
  while (longPath.size() < 5000) longPath += "/abcdefgh";
  errno = 0;
  EXPECT_EQ(QVFileOpen(longPath.c_str(), QVFILE_READ), QVFILE_INVALID);
  // QVFileOpen reports through the stored platform error, not through errno alone.
  ExpectPlatformError(ENAMETOOLONG);
  // A missing name.
  errno = 0;
  EXPECT_EQ(FileOpen(dir_.c_str(), nullptr, 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ---- descriptors and streams ----------------------------------------------------------------

TEST_F(FileTest, OpenedFilesAreNotInheritedAndCreatedForTheOwner) {
  const mode_t old = umask(022);
  const int fd = FileOpen(dir_.c_str(), "new", 0, 1);
  umask(old);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(CloseOnExec(fd));
  struct stat info {};
  ASSERT_EQ(stat(Path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second argument of 1 makes the descriptor inheritable by clearing close-on-exec, and 0 sets
  // it again; each call returns 1 on success.
  EXPECT_EQ(FDSetInheritance(fd, 1), 1);
  EXPECT_FALSE(CloseOnExec(fd));
  EXPECT_EQ(FDSetInheritance(fd, 0), 1);
  EXPECT_TRUE(CloseOnExec(fd));
  close(fd);
  // A negative or closed descriptor gives 0.
  EXPECT_EQ(FDSetInheritance(-1, 0), 0);
  EXPECT_EQ(FDSetInheritance(fd, 0), 0);  // closed now

  // Read-only never creates.
  errno = 0;
  EXPECT_EQ(FileOpen(dir_.c_str(), "missing", 1, 2), -1);
  EXPECT_EQ(errno, ENOENT);

  // Close-on-exec is set even though O_CLOEXEC is not among the flags passed.
  const int flagged = FileOpenFlags(dir_.c_str(), "flags", O_WRONLY | O_CREAT | O_EXCL, 0640, 0);
  ASSERT_GE(flagged, 0);
  EXPECT_TRUE(CloseOnExec(flagged));
  close(flagged);
  errno = 0;
  // O_EXCL makes the second create of the same name fail with EEXIST.
  EXPECT_EQ(FileOpenFlags(dir_.c_str(), "flags", O_WRONLY | O_CREAT | O_EXCL, 0640, 0), -1);
  EXPECT_EQ(errno, EEXIST);

  FILE* stream = FileFOpen(dir_.c_str(), "stream", "w+");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(CloseOnExec(fileno(stream)));
  fputs("hello", stream);
  uint64_t position = 0;
  // The position counts bytes still held in the stdio buffer: five after "hello".
  EXPECT_EQ(FileGetPos(stream, &position), 1);
  EXPECT_EQ(position, 5u);
  fclose(stream);
  errno = 0;
  EXPECT_EQ(FileFOpen(dir_.c_str(), "missing", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A pipe has no position.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FILE* piped = fdopen(ends[0], "r");
  // A pipe cannot seek, so the position cannot be read and the call returns 0.
  EXPECT_EQ(FileGetPos(piped, &position), 0);
  fclose(piped);
  close(ends[1]);
}

TEST_F(FileTest, UnsupportedCallsSaySo) {
  // The call is not supported here: it returns 0 and records QV_ERR_NOT_SUPPORTED.
  EXPECT_EQ(FileSetReadSize(0, 4096), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_NOT_SUPPORTED);
  EXPECT_STREQ(QVErrorMessage(), "not supported");
  QVErrorClear();
  errno = 5;
  // A zero-size request returns null with errno 0, which tells it apart from a failure.
  EXPECT_EQ(MemoryHugePagesAlloc(0), nullptr);
  EXPECT_EQ(errno, 0);
  // A 2 MiB request fails with the ENOSYS code.
  EXPECT_EQ(MemoryHugePagesAlloc(1 << 21), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(0, ENOSYS));
  EXPECT_STREQ(QVErrorMessage(), "huge pages not implemented on this OS");
  // The remaining calls accept null or unknown arguments: freeing and advising report success or
  // nothing, and removing unknown names must simply return.
  EXPECT_EQ(MemoryHugePagesFree(nullptr, 0), 0);
  EXPECT_EQ(MemoryAdvise(nullptr, 0, 0), 1);
  MemoryPrefetch(nullptr, 0);
  SharedMemoryRemove("x");
  SharedMutexRemove("x");
}

// ---- mappings -----------------------------------------------------------------------------------

TEST_F(FileTest, WholeFileMappingsSeeAndChangeTheFile) {
  std::string text(10000, 0);
  // Byte i is 'a' plus i modulo 26, so every offset has a known letter.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  WriteFile(Path("data"), text);
  const int descriptors = qvtest::OpenDescriptorCount();
  uint64_t size = 0;
  // Preset to 7 so the check sees that the call writes 0 for a non-empty file.
  int32_t empty = 7;
  void* view = FileMap(dir_.c_str(), "data", 1, &size, &empty, 1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(size, text.size());
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(std::string(static_cast<char*>(view), size), text);
  EXPECT_EQ(qvtest::OpenDescriptorCount(), descriptors) << "the view keeps no descriptor";
  EXPECT_EQ(FileUnmap(view), 1);
  errno = 0;
  // The library keeps track of its views, so an address that was already unmapped fails with
  // EINVAL instead of unmapping twice.
  EXPECT_EQ(FileUnmap(view), 0) << "a view is unmapped once";
  ExpectPlatformError(EINVAL);

  view = FileMapReadWrite(nullptr, Path("data").c_str(), &size, nullptr);
  ASSERT_NE(view, nullptr);
  std::memcpy(view, "CHANGED", 7);
  EXPECT_EQ(FileMapSync(view, 7), 1);
  // A sync length of 0 is accepted as well.
  EXPECT_EQ(FileMapSync(view, 0), 1);
  // Bytes 7 and 8 keep their pattern letters: 7 % 26 gives 'h' and 8 % 26 gives 'i'.
  EXPECT_EQ(Contents(Path("data")).substr(0, 9), "CHANGEDhi");
  EXPECT_EQ(FileUnmap(view), 1);

  // Empty and missing files.
  WriteFile(Path("empty"), "");
  size = 9;
  empty = 0;
  errno = 5;
  // An empty file cannot be mapped: the call returns null with errno 0, size 0 and empty set to 1,
  // which tells it apart from a real failure.
  EXPECT_EQ(FileMapRead(dir_.c_str(), "empty", &size, &empty), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(empty, 1);
  errno = 0;
  EXPECT_EQ(FileMapRead(dir_.c_str(), "missing", &size, &empty), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // On failure the empty flag is written back to 0.
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(qvtest::OpenDescriptorCount(), descriptors);
}

TEST_F(FileTest, DescriptorMappingsAndSegments) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Three pages of 'x', with markers at the start of pages 1 and 2.
  std::string text(3 * page, 'x');
  text.replace(page, 5, "page1");
  text.replace(2 * page, 5, "page2");
  WriteFile(Path("data"), text);
  const int fd = open(Path("data").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint64_t size = 0;
  void* whole = FileMapFD(fd, 1, &size, nullptr);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(size, text.size());
  // After mapping, the descriptor's offset is left at the end of the file; callers that share the
  // descriptor see that.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size())) << "left at the end";
  // Maps one page starting at offset page. Both views share the file, so the write shows through
  // the whole-file view once it is synced.
  void* segment = FileMapSegment(fd, 0, page, page);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(segment), 5), "page1");
  std::memcpy(segment, "PAGE1", 5);
  EXPECT_EQ(FileMapSync(segment, page), 1);
  EXPECT_EQ(std::string(static_cast<char*>(whole) + page, 5), "PAGE1");
  EXPECT_EQ(FileUnmap(segment), 1);
  EXPECT_EQ(FileUnmap(whole), 1);
  // Offsets must fall on pages.
  errno = 0;
  // An offset of 100 is not a multiple of the page size, so the call fails with EINVAL.
  EXPECT_EQ(FileMapSegment(fd, 1, 100, page), nullptr);
  ExpectPlatformError(EINVAL);
  close(fd);
  errno = 0;
  EXPECT_EQ(FileMapFD(fd, 1, &size, nullptr), nullptr);
  ExpectPlatformError(EBADF);
  int unknown = 0;
  // An address that no view returned fails with EINVAL.
  EXPECT_EQ(FileUnmap(&unknown), 0);
  ExpectPlatformError(EINVAL);
}

// Many views at once: each unmaps with its own length.
TEST_F(FileTest, ManyViewsUnmapInAnyOrder) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::string> names;
  std::vector<void*> views;
  for (int i = 0; i < 200; ++i) {
    names.push_back("f" + std::to_string(i));
    // Each size is 1 to 5 pages less 3 bytes, never a whole number of pages; for example, i=7
    // gives 3*page-3 bytes of 'h'. Each unmap must therefore use its view's own recorded length.
    WriteFile(Path(names.back()), std::string((i % 5 + 1) * page - 3, static_cast<char>('a' + i % 26)));
    uint64_t size = 0;
    views.push_back(FileMapRead(dir_.c_str(), names.back().c_str(), &size, nullptr));
    ASSERT_NE(views.back(), nullptr);
  }
  // The even-numbered views go first. The odd-numbered ones must still be mapped and readable
  // afterwards.
  for (int i = 0; i < 200; i += 2) EXPECT_EQ(FileUnmap(views[i]), 1) << i;
  for (int i = 1; i < 200; i += 2) {
    EXPECT_EQ(static_cast<char*>(views[i])[0], 'a' + i % 26);
    EXPECT_EQ(FileUnmap(views[i]), 1) << i;
  }
}

// ---- memory pages -------------------------------------------------------------------------------

TEST_F(FileTest, PageControls) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* block = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  char* bytes = static_cast<char*>(block);
  // Neither the start nor the length lies on a page boundary, and the call still succeeds.
  EXPECT_EQ(MemoryLoad(bytes + 10, 2 * page), 1);
  // Locking can fail under a locked-memory limit; the library then reports errno -1.
  if (MemoryLock(bytes + 1, page) == 1) {
    EXPECT_EQ(MemoryUnlock(bytes + 1, page), 1);
  } else {
    EXPECT_EQ(errno, -1);  // a locked-memory limit may forbid it
  }
  // A length of 0 is accepted.
  EXPECT_EQ(MemoryProtect(bytes, 0, 1), 1);
  EXPECT_EQ(MemoryDisable(bytes, 0), 1);
  // A third argument of 1 makes the range read-only. Protection works on whole pages, so these 10
  // bytes protect all of page 1, and the child's write at offset page+100 faults.
  EXPECT_EQ(MemoryProtect(bytes + page + 5, 10, 1), 1);
  const auto writeProtected = RunInChild([&] {
    DieBySignal();
    bytes[page + 100] = 1;
  });
  EXPECT_EQ(writeProtected.signal, SIGSEGV) << writeProtected;
  // The child's write faulted and the child had its own copy, so the parent's byte is still 0.
  EXPECT_EQ(bytes[page + 100], 0) << "reading stays allowed";
  // A third argument of 0 makes the page writable again, so the parent's own write on the next
  // line succeeds.
  EXPECT_EQ(MemoryProtect(bytes + page, page, 0), 1);
  bytes[page + 100] = 1;
  EXPECT_EQ(MemoryDisable(bytes + 2 * page, page), 1);
  const auto readDisabled = RunInChild([&] {
    DieBySignal();
    // The volatile read cannot be optimised away, so the access really happens and faults.
    return static_cast<int>(*(volatile char*)(bytes + 2 * page));
  });
  EXPECT_EQ(readDisabled.signal, SIGSEGV) << readDisabled;
  errno = 0;
  // No mapping exists at this low address, so the protection change fails with ENOMEM.
  EXPECT_EQ(MemoryProtect(reinterpret_cast<void*>(page), page, 1), 0);  // nothing mapped there
  ExpectPlatformError(ENOMEM);
  munmap(block, 4 * page);
}

// ---- names --------------------------------------------------------------------------------------

bool InAlphabet(const std::string& text) {
  return text.find_first_not_of(QV_TEMPORARY_NAME_ALPHABET) == std::string::npos;
}

uint64_t Base36LowFirst(const std::string& digits) {
  const std::string alphabet = QV_TEMPORARY_NAME_ALPHABET;
  uint64_t value = 0;
  // Digits run from least significant to most, so the loop starts at the last one: "21" gives
  // 1*36+2 = 38. Each digit's value is its position in the alphabet string.
  for (size_t i = digits.size(); i-- > 0;) value = value * 36 + alphabet.find(digits[i]);
  return value;
}

TEST_F(FileTest, TemporaryNames) {
  // Digit values depend on this exact order of characters, so the string is pinned as it is.
  EXPECT_STREQ(QV_TEMPORARY_NAME_ALPHABET, "0123456789abcdefghijklmnoprqstuvwxyz");
  char buffer[16] = "x";
  EXPECT_EQ(CreateTemporaryFileName(buffer), buffer);
  // Six characters are appended after the "x" that was already there.
  EXPECT_EQ(std::strlen(buffer), 7u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_TRUE(InAlphabet(buffer + 1)) << buffer;

  UByteArray name{};
  timespec before{};
  // The clock is read before and after the call, to bound the time that the name encodes.
  timespec_get(&before, TIME_UTC);
  MakeTemporaryFileName(&name, "tmp", ".dat");
  timespec after{};
  timespec_get(&after, TIME_UTC);
  // Count = 3 for "tmp" + 26 unique characters + 4 for ".dat" = 33.
  ASSERT_EQ(name.count, 3u + 26u + 4u);
  const std::string text(reinterpret_cast<char*>(name.data), name.count);
  // A NUL follows the data but is not counted.
  EXPECT_EQ(name.data[name.count], 0);
  EXPECT_EQ(text.substr(0, 3), "tmp");
  EXPECT_EQ(text.substr(29), ".dat");
  const std::string unique = text.substr(3, 26);
  EXPECT_TRUE(InAlphabet(unique)) << unique;
  // The even characters are the microsecond clock, least significant first.
  std::string clock;
  // Positions 0, 2, ..., 24 give 13 base-36 digits, enough to hold any uint64 value.
  for (size_t i = 0; i < 26; i += 2) clock += unique[i];
  // The Unix seconds are shifted by a fixed offset before being scaled to microseconds, so they
  // compare with the encoded clock.
  auto micros = [](const timespec& t) {
    return (static_cast<uint64_t>(t.tv_sec) + 11644473600ULL) * 1000000ULL +
           static_cast<uint64_t>(t.tv_nsec) / 1000;
  };
  const uint64_t t = Base36LowFirst(clock);
  EXPECT_GE(t, micros(before));
  EXPECT_LE(t, micros(after));
  // Appending goes on after what is there.
  MakeTemporaryFileName(&name, nullptr, nullptr);
  EXPECT_EQ(name.count, 33u + 26u);
  // A second name never repeats the first one's unique part.
  EXPECT_NE(std::string(reinterpret_cast<char*>(name.data) + 33, 26), unique);
  ArrayFree(&name);
}

// ---- sizes --------------------------------------------------------------------------------------

TEST_F(FileTest, TruncateCutsAndGrowsWithZeros) {
  WriteFile(Path("f"), "0123456789");
  // Growing to 3,000,000 bytes keeps the first 10 bytes, and every added byte reads back as zero.
  ASSERT_EQ(FileTruncate(Path("f").c_str(), 3000000, 1, 0), 1);
  std::string grown = Contents(Path("f"));
  ASSERT_EQ(grown.size(), 3000000u);
  EXPECT_EQ(grown.substr(0, 10), "0123456789");
  EXPECT_EQ(grown.find_first_not_of('\0', 10), std::string::npos);
  ASSERT_EQ(FileTruncate(Path("f").c_str(), 5, 0, 0), 1);
  EXPECT_EQ(Contents(Path("f")), "01234");
  // Growing from 5 bytes to 4096 also succeeds with a third argument of 0.
  ASSERT_EQ(FileTruncate(Path("f").c_str(), 4096, 0, 0), 1);
  EXPECT_EQ(fs::file_size(Path("f")), 4096u);
  errno = 0;
  // A missing file is not created by truncation: the call fails with ENOENT.
  EXPECT_EQ(FileTruncate(Path("missing").c_str(), 5, 0, 0), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(Path("missing")));

  const int fd = open(Path("f").c_str(), O_RDWR);
  EXPECT_EQ(FileTruncateFD(fd, 2, 1, 0), 1);
  // A size beyond what the file offset type can hold fails with EFBIG, and the file keeps its 2
  // bytes.
  EXPECT_EQ(FileTruncateFD(fd, 1ULL << 63, 0, 0), 0);
  ExpectPlatformError(EFBIG);
  close(fd);
  EXPECT_EQ(Contents(Path("f")), "01");
  // An invalid descriptor returns 0.
  EXPECT_EQ(FileTruncateFD(-1, 2, 1, 0), 0);
}

// ---- rename, copy, remove ---------------------------------------------------------------------------

struct RenameCase {
  // The case name becomes the test's name suffix through the name generator below.
  const char* name;
  bool targetExists;
  bool backupExists;
  bool withBackup;
  // "." puts the file directly in the test's directory.
  const char* sourceDir;  // sub-directories of the test's directory
  const char* targetDir;
  const char* backupDir;
};

// Each RenameCase runs with the full FileTest fixture, so it gets its own scratch directory.
class FileRenameTest : public FileTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(FileRenameTest, MovesTheSourceAndKeepsTheOldTarget) {
  const RenameCase& c = GetParam();
  // The sub-directories are made first, because the library does not create missing directories
  // (see "no/backup" below).
  for (const char* d : {c.sourceDir, c.targetDir, c.backupDir}) fs::create_directories(Path(d));
  const std::string source = Path(std::string(c.sourceDir) + "/source");
  const std::string target = Path(std::string(c.targetDir) + "/target");
  const std::string backup = Path(std::string(c.backupDir) + "/backup");
  // Pass 0 checks FileRename and pass 1 checks FileCopy. Both must leave the same target and
  // backup; only the source differs.
  for (int copy = 0; copy < 2; ++copy) {
    SCOPED_TRACE(copy ? "FileCopy" : "FileRename");
    WriteFile(source, "new");
    if (c.targetExists) WriteFile(target, "old");
    if (c.backupExists) WriteFile(backup, "older");
    const char* aside = c.withBackup ? backup.c_str() : nullptr;
    ASSERT_EQ(copy ? FileCopy(source.c_str(), target.c_str(), aside)
                   : FileRename(source.c_str(), target.c_str(), aside),
              1)
        << QVErrorMessage();
    EXPECT_EQ(Contents(target), "new");
    EXPECT_EQ(fs::exists(source), copy == 1);
    // The old target becomes the backup only when a backup was asked for and a target existed.
    // Otherwise any earlier backup is kept as it was, and none is created.
    if (c.withBackup && c.targetExists) {
      EXPECT_EQ(Contents(backup), "old");
    } else if (c.backupExists) {
      EXPECT_EQ(Contents(backup), "older");
    } else {
      EXPECT_FALSE(fs::exists(backup));
    }
    // Removing all three files lets the second pass start from the same state as the first.
    fs::remove(source);
    fs::remove(target);
    fs::remove(backup);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileRenameTest,
    ::testing::Values(RenameCase{"NoTarget", false, false, false, ".", ".", "."},
                      RenameCase{"TargetReplaced", true, false, false, ".", ".", "."},
                      RenameCase{"BackupOfMissingTarget", false, false, true, ".", ".", "."},
                      RenameCase{"BackupTaken", true, false, true, ".", ".", "."},
                      RenameCase{"BackupReplaced", true, true, true, ".", ".", "."},
                      RenameCase{"UnusedBackupKept", false, true, true, ".", ".", "."},
                      RenameCase{"AcrossDirectories", true, true, true, "a", "b/c", "d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileTest, RenameAcrossFileSystemsCopiesAndRemoves) {
  // /dev/shm is normally tmpfs on Linux, so a rename from there to the scratch directory has to
  // copy.
  char pattern[] = "/dev/shm/file_test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string other = pattern;
  const std::string source = other + "/source";
  std::string data(3 << 20, 0);
  // The byte value changes with both the offset and the page number, so a misplaced or repeated
  // chunk in the 3 MiB copy would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(source, data);
  chmod(source.c_str(), 0640);
  WriteFile(Path("target"), "old");
  EXPECT_EQ(FileRename(source.c_str(), Path("target").c_str(), Path("backup").c_str()), 1)
      << QVErrorMessage();
  EXPECT_EQ(Contents(Path("target")), data);
  EXPECT_EQ(Contents(Path("backup")), "old");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(fs::status(Path("target")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // And back, by copy.
  EXPECT_EQ(FileCopy(Path("target").c_str(), (other + "/copy").c_str(), nullptr), 1);
  EXPECT_EQ(Contents(other + "/copy"), data);
  // No temporary file is left in the scratch directory.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"backup", "target"}));
  fs::remove_all(other);
}

TEST_F(FileTest, FailedRenamesSayWhichStepFailed) {
  WriteFile(Path("source"), "new");
  WriteFile(Path("target"), "old");
  // The backup's directory is missing: the target must stay where it is.
  EXPECT_EQ(FileRename(Path("source").c_str(), Path("target").c_str(), Path("no/backup").c_str()),
            0);
  ExpectRaisedPlatformError(ENOENT);
  EXPECT_NE(std::string(QVErrorMessage()).find("backup creation failed"), std::string::npos)
      << QVErrorMessage();
  EXPECT_EQ(Contents(Path("target")), "old");
  EXPECT_EQ(Contents(Path("source")), "new");
  QVErrorClear();
  // A missing source leaves the target as it was, and the message names the source step.
  EXPECT_EQ(FileRename(Path("missing").c_str(), Path("target").c_str(), nullptr), 0);
  ExpectRaisedPlatformError(ENOENT);
  EXPECT_NE(std::string(QVErrorMessage()).find("source renaming failed"), std::string::npos)
      << QVErrorMessage();
  EXPECT_EQ(Contents(Path("target")), "old");
  QVErrorClear();
  // A missing source with a backup: nothing moves, and no backup is left
  // that would be a second name of the target.
  EXPECT_EQ(FileRename(Path("missing").c_str(), Path("target").c_str(), Path("backup").c_str()), 0);
  ExpectRaisedPlatformError(ENOENT);
  EXPECT_NE(std::string(QVErrorMessage()).find("source renaming failed"), std::string::npos)
      << QVErrorMessage();
  // No backup is left behind, even though one was asked for.
  EXPECT_FALSE(fs::exists(Path("backup")));
  EXPECT_EQ(Contents(Path("target")), "old");
  // An empty directory in the way is removed; a full one is not.
  fs::create_directory(Path("dir"));
  // The empty directory "dir" is replaced by the file.
  EXPECT_EQ(FileRename(Path("source").c_str(), Path("dir").c_str(), nullptr), 1);
  EXPECT_EQ(Contents(Path("dir")), "new");
  fs::create_directories(Path("full/x"));
  // A non-empty directory is not replaced; the library reports errno -1 and the directory's
  // contents remain.
  EXPECT_EQ(FileCopy(Path("dir").c_str(), Path("full").c_str(), nullptr), 0);
  EXPECT_EQ(errno, -1);
  EXPECT_TRUE(fs::is_directory(Path("full/x")));
  // "dir" is now the renamed file, and the failed copy left no temporary file beside it.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"dir", "full", "target"}))
      << "no temporary left";
}

TEST_F(FileTest, CopyKeepsPermissionsAndTime) {
  WriteFile(Path("source"), "contents");
  chmod(Path("source").c_str(), 0751);
  // The access time is 1000000000 s; the modification time is 1234567890 s plus 500 ns, so an
  // exact copy of the nanoseconds is checked too.
  const timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("source").c_str(), times, 0), 0);
  WriteFile(Path("target"), "old");
  ASSERT_EQ(FileCopy(Path("source").c_str(), Path("target").c_str(), nullptr), 1);
  struct stat info {};
  ASSERT_EQ(stat(Path("target").c_str(), &info), 0);
  // 07777 also covers the setuid, setgid and sticky bits, which must be 0 here.
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(info.st_mtim.tv_nsec, 500);
  EXPECT_EQ(Contents(Path("target")), "contents");
  EXPECT_EQ(Contents(Path("source")), "contents");
  // A missing source leaves the target alone.
  EXPECT_EQ(FileCopy(Path("missing").c_str(), Path("target").c_str(), Path("backup").c_str()), 0);
  // Unlike FileRename, a copy with a missing source reports the plain platform error, and it
  // creates no backup.
  ExpectPlatformError(ENOENT);
  EXPECT_EQ(Contents(Path("target")), "contents");
  EXPECT_FALSE(fs::exists(Path("backup")));
}

// A file-size limit makes the writes of a copy fail part-way: the copy is
// reported as failed, the good target and the backup stay as they were,
// and no temporary file is left behind.
TEST_F(FileTest, WritesBeyondTheFileSizeLimitFailWithoutDamage) {
  const std::string big(1 << 20, 'b');
  WriteFile(Path("source"), big);
  WriteFile(Path("target"), "good target");
  WriteFile(Path("backup"), "good backup");
  // A source on another file system, for a move that must copy.
  char pattern[] = "/dev/shm/file_test.XXXXXX";
  // other stays empty when /dev/shm cannot be used; the cross-file-system part is then skipped.
  const std::string other = mkdtemp(pattern) != nullptr ? pattern : "";
  const std::string moved = other + "/moved";
  if (!other.empty()) WriteFile(moved, big);
  const auto result = RunInChild([&] {
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the child.
    signal(SIGXFSZ, SIG_IGN);
    // A 64 KiB limit cannot hold the 1 MiB copy, so the copy fails part-way.
    const rlimit limit{65536, 65536};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(FileCopy(Path("source").c_str(), Path("target").c_str(), Path("backup").c_str()), 0);
    EXPECT_EQ(errno, -1);
    EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EFBIG));
    EXPECT_EQ(Contents(Path("target")), "good target");
    EXPECT_EQ(Contents(Path("backup")), "good backup");
    // A move across file systems copies: the copy fails the same way, and
    // the source stays.
    if (!other.empty()) {
      EXPECT_EQ(FileRename(moved.c_str(), Path("target").c_str(), Path("backup").c_str()), 0);
      EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EFBIG)) << QVErrorMessage();
      EXPECT_EQ(fs::file_size(moved), big.size());
      EXPECT_EQ(Contents(Path("target")), "good target");
      EXPECT_EQ(Contents(Path("backup")), "good backup");
    }
    WriteFile(Path("grow"), "x");
    // Growing to 1 MiB passes the limit, so the truncation fails.
    EXPECT_EQ(FileTruncate(Path("grow").c_str(), 1 << 20, 1, 0), 0);
    ExpectPlatformError(EFBIG);
    FILE* stream = FileFOpen(dir_.c_str(), "array.c", "w");
    ASSERT_NE(stream, nullptr);
    // 40,000 elements of "4000000000U, " make about 480 KB of text, far past the limit, so the
    // writer returns 0.
    std::vector<uint32_t> values(40000, 4000000000u);
    EXPECT_EQ(FileWriteCArray(stream, values.data(), 4, 40000, "big"), 0);
    fclose(stream);
    const QVFILE handle = QVFileOpen(Path("qvfile").c_str(), QVFILE_WRITE);
    ASSERT_NE(handle, QVFILE_INVALID);
    // The write returns -1 and stores EFBIG.
    EXPECT_EQ(QVFileWriteData(handle, 0, big.data(), static_cast<uint32_t>(big.size()), nullptr),
              -1);
    ExpectPlatformError(EFBIG);
    QVFileClose(handle);
  });
  // Files made by the child stay on disk; the parent then checks that the target and backup are
  // unchanged and that no temporary is listed.
  EXPECT_TRUE(result.Succeeded()) << result;
  if (!other.empty()) fs::remove_all(other);
  EXPECT_EQ(Contents(Path("target")), "good target");
  EXPECT_EQ(Contents(Path("backup")), "good backup");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"array.c", "backup", "grow", "qvfile", "source", "target"}));
}

TEST_F(FileTest, RemoveAndAccess) {
  WriteFile(Path("file"), "x");
  // 0400 lets only the owner read the file.
  chmod(Path("file").c_str(), 0400);
  fs::create_directory(Path("dir"));
  struct Case {
    std::string path;
    int mode;
    int expected;
  };
  // Root passes the write checks even on a read-only file, so the expected results depend on the
  // effective user.
  const bool root = geteuid() == 0;
  // Mode bits are as for access(): 0 checks existence, 4 read, 2 write and 6 both.
  const Case cases[] = {
      {Path("file"), 0, 1},
      {Path("file"), 4, 1},
      {Path("file"), 2, root ? 1 : 0},
      {Path("file"), 6, root ? 1 : 0},
      {Path("missing"), 0, 0},
      {Path("dir"), 6, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(FileHasAccess(c.path.c_str(), c.mode), c.expected) << c.path << " " << c.mode;
  errno = 0;
  // FileRemove does not remove directories: it fails with EISDIR.
  EXPECT_EQ(FileRemove(Path("dir").c_str()), 0);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(FileRemove(Path("file").c_str()), 1);
  errno = 0;
  EXPECT_EQ(FileRemove(Path("file").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
  WriteFile(Path("dir/inside"), "x");
  errno = 0;
  // A directory that still holds a file is not removed: ENOTEMPTY.
  EXPECT_EQ(DirectoryRemove(Path("dir").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  fs::remove(Path("dir/inside"));
  EXPECT_EQ(DirectoryRemove(Path("dir").c_str()), 1);
  EXPECT_TRUE(Listing().empty());
}

// ---- the C array writer ----------------------------------------------------------------------

std::string WrittenArray(const void* data, uint32_t size, uint32_t count, const char* name,
                         int32_t* result) {
  char* text = nullptr;
  size_t length = 0;
  // open_memstream sets text and length when the stream is closed, so they are read only after
  // fclose; the buffer is then released with free.
  FILE* stream = open_memstream(&text, &length);
  *result = FileWriteCArray(stream, data, size, count, name);
  fclose(stream);
  std::string written(text, length);
  free(text);
  return written;
}

TEST_F(FileTest, CArrayDeclarations) {
  const uint8_t bytes[] = {1, 2, 3};
  const uint16_t shorts[] = {0, 65535};
  const uint32_t ints[] = {7, 4294967295u};
  const uint64_t longs[] = {18446744073709551615ull, 1};
  struct Case {
    const void* data;
    uint32_t size, count;
    const char* expected;
  };
  // 1- and 2-byte elements have no suffix, 4-byte ones get U and 8-byte ones UL. With count 0,
  // only the opening line is written.
  const Case cases[] = {
      {bytes, 1, 3, "static UByte t[3] = { \n1, 2, 3 };\n"},
      {bytes, 1, 0, "static UByte t[0] = { \n"},
      {shorts, 2, 2, "static UShort t[2] = { \n0, 65535 };\n"},
      {ints, 4, 2, "static UInt t[2] = { \n7U, 4294967295U };\n"},
      {longs, 8, 2, "static ULong t[2] = { \n18446744073709551615UL, 1UL };\n"},
  };
  for (const Case& c : cases) {
    int32_t result = 0;
    EXPECT_EQ(WrittenArray(c.data, c.size, c.count, "t", &result), c.expected);
    EXPECT_EQ(result, 1);
  }
  // Lines break once more than 70 characters of elements stand on them:
  // "1000000000U, " is 13 characters, so after every sixth element; the
  // last line ends after the closing brace too when it is long enough.
  std::vector<uint32_t> many(12, 1000000000u);
  int32_t result = 0;
  const std::string row = "1000000000U, 1000000000U, 1000000000U, 1000000000U, 1000000000U, ";
  // Five elements on a line give 65 characters; the sixth brings it to 78, more than 70, so the
  // line breaks after it. The long last line adds the extra newline after "};".
  EXPECT_EQ(WrittenArray(many.data(), 4, 12, "m", &result),
            "static UInt m[12] = { \n" + row + "1000000000U, \n" + row + "1000000000U };\n\n");
}

TEST_F(FileTest, CArrayWriterReportsFailedWrites) {
  // Every write to /dev/full fails with ENOSPC, so a buffered failure appears when the stream is
  // flushed.
  FILE* full = fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(FileWriteCArray(full, bytes, 1, 3, "t"), 0) << "buffered, the failure shows at the flush";
  fclose(full);
}

TEST_F(FileTest, CArrayWriterAbortsOnOtherElementSizes) {
  const uint8_t bytes[] = {1, 2, 3};
  // Only element sizes 1, 2, 4 and 8 have a form; size 3 aborts. The child calls TearDown first to
  // remove its own scratch directory, and the parentheses are escaped for the regex.
  EXPECT_DEATH((TearDown(), FileWriteCArray(stdout, bytes, 3, 3, "t")),
               "invalid element size in FileWriteCArray \\(size=3\\)");
}

// ---- shared memory --------------------------------------------------------------------------

std::string UniqueToken() {
  UByteArray name{};
  // The token is "t" followed by 26 characters, unique for each call.
  MakeTemporaryFileName(&name, "t", nullptr);
  std::string token(reinterpret_cast<char*>(name.data), name.count);
  ArrayFree(&name);
  return token;
}

// Linux shows POSIX shared memory objects as files under /dev/shm.
bool ObjectExists(const std::string& name) { return fs::exists("/dev/shm/" + name); }

TEST_F(FileTest, SharedMemoryIsSeenByAnotherProcess) {
  SharedMemory* memory = SharedMemoryNew(4096);
  ASSERT_NE(memory, nullptr) << strerror(static_cast<int>(QVGetPlatformError()));
  const std::string token = SharedMemoryGetName(memory);
  EXPECT_EQ(token.size(), 26u);
  // The object's name is "/" plus a fixed prefix plus the 26-character token; ObjectExists uses
  // the same name without the slash.
  EXPECT_EQ(reinterpret_cast<char*>(memory->name.name.data),
            "/PelvoraSharedMemory_" + token);
  void* data = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(SharedMemoryGetBuffer(memory, &data, &size), 1);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(static_cast<char*>(data)[100], 0) << "a new segment is zeroed";
  std::strcpy(static_cast<char*>(data), "from the parent");
  EXPECT_EQ(SharedMemoryIsReadOnly(memory), 0);

  const auto child = RunInChild([&] {
    // A read mapping in the child is read-only and sees the parent's text.
    SharedMemory* seen = SharedMemoryMapRead(token.c_str(), 4096);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(SharedMemoryIsReadOnly(seen), 1);
    EXPECT_STREQ(static_cast<char*>(seen->view), "from the parent");
    EXPECT_EQ(SharedMemoryUnmap(seen), 1);
    // A write mapping in the child writes bytes that the parent reads at offset 1000.
    SharedMemory* writer = SharedMemoryMapWrite(token.c_str(), 4096);
    ASSERT_NE(writer, nullptr);
    std::strcpy(static_cast<char*>(writer->view) + 1000, "from the child");
    EXPECT_EQ(SharedMemoryUnmap(writer), 1);
  });
  EXPECT_TRUE(child.Succeeded()) << child;
  EXPECT_STREQ(static_cast<char*>(data) + 1000, "from the child");
  EXPECT_TRUE(ObjectExists("PelvoraSharedMemory_" + token)) << "still in use here";

  // Read-only from now on, in this process.
  EXPECT_EQ(SharedMemorySetReadOnly(memory), 1);
  EXPECT_EQ(SharedMemorySetReadOnly(memory), 1);
  EXPECT_EQ(SharedMemoryIsReadOnly(memory), 1);
  // The child inherits the read-only protection, so its write faults.
  const auto write = RunInChild([&] {
    DieBySignal();
    static_cast<char*>(data)[0] = 'X';
  });
  EXPECT_EQ(write.signal, SIGSEGV) << write;
  EXPECT_EQ(SharedMemoryUnmap(memory), 1);
  // Unmapping by its last user removes the object.
  EXPECT_FALSE(ObjectExists("PelvoraSharedMemory_" + token)) << "the last user removes it";
}

TEST_F(FileTest, SharedMemoryLivesWhileSomeProcessUsesIt) {
  const std::string token = UniqueToken();
  // A segment whose only user ended is gone: the next one starts zeroed.
  const auto creator = RunInChild([&] {
    SharedMemory* memory = SharedMemoryMap(token.c_str(), 1, 0, 0, 8192);
    ASSERT_NE(memory, nullptr);
    std::strcpy(static_cast<char*>(memory->view), "stale");
    // The child exits without unmapping, so the object has no users left.
    _exit(0);  // ends without unmapping
  });
  ASSERT_TRUE(creator.Succeeded()) << creator;
  SharedMemory* fresh = SharedMemoryMap(token.c_str(), 0, 0, 0, 4096);
  ASSERT_NE(fresh, nullptr);
  // The earlier "stale" text is gone: the segment is new and zeroed.
  EXPECT_EQ(static_cast<char*>(fresh->view)[0], 0);
  std::strcpy(static_cast<char*>(fresh->view), "live");
  // In use here: a second process maps the same bytes, and a larger view
  // than the segment holds is refused.
  const auto second = RunInChild([&] {
    SharedMemory* again = SharedMemoryMap(token.c_str(), 1, 1, 0, 4096);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(static_cast<char*>(again->view), "live");
    errno = 0;
    // A view of 8192 bytes is larger than the 4096-byte segment, so it fails with EINVAL.
    EXPECT_EQ(SharedMemoryMap(token.c_str(), 1, 0, 0, 8192), nullptr);
    ExpectPlatformError(EINVAL);
    EXPECT_EQ(SharedMemoryUnmap(again), 1);
  });
  EXPECT_TRUE(second.Succeeded()) << second;
  EXPECT_STREQ(static_cast<char*>(fresh->view), "live");
  // A view at an offset within the segment.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // An offset of one page falls inside a 4096-byte segment only when pages are smaller than 4096
  // bytes; otherwise this part is skipped.
  if (page < 4096) {
    SharedMemory* tail = SharedMemoryMap(token.c_str(), 0, 1, page, 4096 - page);
    ASSERT_NE(tail, nullptr);
    SharedMemoryUnmap(tail);
  }
  EXPECT_EQ(SharedMemoryUnmap(fresh), 1);
  // The last unmap removes the object.
  EXPECT_FALSE(ObjectExists("PelvoraSharedMemory_" + token));
}

TEST_F(FileTest, SharedNamesRejectBadTokens) {
  // Each of these five characters is refused, by both the memory and the mutex calls.
  for (char c : std::string("/\\:*?")) {
    const std::string token = std::string("a") + c + "b";
    QVErrorClear();
    EXPECT_EQ(SharedMemoryMap(token.c_str(), 1, 0, 0, 4096), nullptr);
    EXPECT_EQ(QVErrorCode(), QV_ERR_GENERAL);
    EXPECT_EQ(std::string(QVErrorMessage()),
              std::string("invalid token (illegal character ") + c + ")");
    QVErrorClear();
    EXPECT_EQ(SharedMutexNew(token.c_str(), 1), nullptr);
    EXPECT_EQ(std::string(QVErrorMessage()),
              std::string("invalid token (illegal character ") + c + ")");
  }
  QVErrorClear();
  EXPECT_EQ(SharedMemoryMap(nullptr, 0, 0, 0, 4096), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_GENERAL);
  EXPECT_STREQ(QVErrorMessage(), "missing segment name");
  QVErrorClear();
  EXPECT_EQ(SharedMemorySetReadOnly(nullptr), 0);
  EXPECT_STREQ(QVErrorMessage(), "NULL shared memory block");
  void* data;
  uint64_t size;
  QVErrorClear();
  EXPECT_EQ(SharedMemoryGetBuffer(nullptr, &data, &size), 0);
  EXPECT_STREQ(QVErrorMessage(), "NULL shared memory block");
  // A zeroed block that was never mapped is refused with its own message.
  SharedMemory unmapped{};
  QVErrorClear();
  EXPECT_EQ(SharedMemoryGetBuffer(&unmapped, &data, &size), 0);
  EXPECT_STREQ(QVErrorMessage(), "invalid shared memory block");
  // An empty token is a name like any other.
  SharedMemory* empty = SharedMemoryMap("", 1, 0, 0, 4096);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(SharedMemoryGetName(empty), "");
  SharedMemoryUnmap(empty);
}

// ---- inter-process mutexes -----------------------------------------------------------------------

// A child process that holds the mutex named token until told to let go.
// The test process itself never forks while it holds a shared mutex, so
// that thread checkers see one lock order.
class Holder {
 public:
  // The child takes the mutex twice, writes one byte on held_, waits for one byte on release_,
  // releases twice and deletes its handle. Exit 0 means all of this worked, 1 a failure before the
  // release, and 2 a failed delete.
  explicit Holder(const std::string& token) {
    // If a pipe cannot be made, the constructor returns with pid_ -1 and Holding stays false.
    if (pipe(held_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      SharedMutex* mutex = SharedMutexNew(token.c_str(), 0);
      char c = 'h';
      if (mutex == nullptr || SharedMutexAcquire(mutex) != 1 || SharedMutexAcquire(mutex) != 1 ||
          write(held_[1], &c, 1) != 1 || read(release_[0], &c, 1) != 1) {
        _exit(1);
      }
      SharedMutexRelease(mutex);
      SharedMutexRelease(mutex);
      _exit(SharedMutexDelete(mutex) == 1 ? 0 : 2);
    }
    char c = 0;
    // holding_ is true only after the child's byte arrives, that is, once it holds the mutex.
    holding_ = pid_ > 0 && read(held_[0], &c, 1) == 1;
  }
  ~Holder() {
    // All four pipe ends are closed, including those still set to -1.
    for (int fd : {held_[0], held_[1], release_[0], release_[1]}) close(fd);
  }
  bool Holding() const { return holding_; }
  // Lets go; the child's exit status.
  int Release() {
    const char c = 'r';
    if (write(release_[1], &c, 1) != 1) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    // Returns -1 when the child could not be told to let go, could not be waited for, or did not
    // exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int held_[2] = {-1, -1}, release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST_F(FileTest, SharedMutexExcludesAnotherProcess) {
  const std::string token = UniqueToken();
  SharedMutex* mutex = SharedMutexNew(token.c_str(), 1);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(SharedMutexGetName(mutex), token);
  {
    Holder holder(token);
    ASSERT_TRUE(holder.Holding());
    errno = 5;
    // With a timeout of 0, a busy mutex gives 0 and errno 0: timing out is not an error.
    EXPECT_EQ(SharedMutexTimedAcquire(mutex, 0), 0);
    EXPECT_EQ(errno, 0);
    errno = 5;
    EXPECT_EQ(SharedMutexTimedAcquire(mutex, 50), 0);
    EXPECT_EQ(errno, 0);
    QVErrorClear();
    // A second create while the name is in use fails with the raised EEXIST.
    EXPECT_EQ(SharedMutexNew(token.c_str(), 1), nullptr);
    ExpectRaisedPlatformError(EEXIST);
    EXPECT_NE(std::string(QVErrorMessage()).find("the Mutex already exists"), std::string::npos)
        << QVErrorMessage();
    EXPECT_EQ(holder.Release(), 0);
  }
  // Free once the holder has released it and exited.
  ASSERT_EQ(SharedMutexTimedAcquire(mutex, 1000), 1) << "free once the holder let go";
  ASSERT_EQ(SharedMutexAcquire(mutex), 1) << "recursive for its holder";
  SharedMutexRelease(mutex);
  SharedMutexRelease(mutex);

  // Two processes adding to one counter under the mutex lose no update.
  SharedMemory* shared = SharedMemoryNew(4096);
  ASSERT_NE(shared, nullptr);
  // The counter lives in shared memory. volatile forces each read and write to go to memory.
  auto* counter = static_cast<volatile uint64_t*>(shared->view);
  constexpr int kRounds = 20000;
  auto add = [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (SharedMutexAcquire(mutex) != 1) return 1;
      const uint64_t value = *counter;
      // Yielding between the read and the write widens the window, so updates would be lost if the
      // exclusion did not work.
      if (i % 64 == 0) sched_yield();
      *counter = value + 1;
      SharedMutexRelease(mutex);
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    // Each child ends with add's result: 0 after all rounds, 1 if an acquire failed.
    if (pid == 0) _exit(add());
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 2 × 20000 = 40000 increments.
  EXPECT_EQ(*counter, 2u * kRounds);
  SharedMemoryUnmap(shared);
  EXPECT_EQ(SharedMutexDelete(mutex), 1);
  // The mutex's object uses its own prefix, different from shared memory's, and deleting the last
  // handle removes it.
  EXPECT_FALSE(ObjectExists("PelvoraSharedLock_" + token));
}

TEST_F(FileTest, SharedMutexRecoversWhenItsHolderDies) {
  const std::string token = UniqueToken();
  SharedMutex* mutex = SharedMutexNew(token.c_str(), 1);
  ASSERT_NE(mutex, nullptr);
  const auto holder = RunInChild([&] {
    SharedMutex* mine = SharedMutexNew(token.c_str(), 0);
    if (mine == nullptr || SharedMutexAcquire(mine) != 1) _exit(3);
    // The child exits still holding the mutex.
    _exit(0);  // dies holding it
  });
  ASSERT_TRUE(holder.Succeeded()) << holder;
  errno = 0;
  // The acquire returns 0 with EOWNERDEAD, and this thread still ends up owning the mutex.
  EXPECT_EQ(SharedMutexAcquire(mutex), 0) << "abandoned";
  ExpectPlatformError(EOWNERDEAD);
  // Held all the same, and usable again after the release.
  SharedMutex* other = SharedMutexNew(token.c_str(), 0);
  ASSERT_NE(other, nullptr);
  // The acquire is tried from another thread, because the mutex is recursive for the thread that
  // holds it.
  std::thread([&] {
    errno = 5;
    EXPECT_EQ(SharedMutexTimedAcquire(other, 0), 0);
    EXPECT_EQ(errno, 0);
  }).join();
  SharedMutexRelease(mutex);
  std::thread([&] {
    // After the release, the other handle in another thread gets the mutex at once.
    EXPECT_EQ(SharedMutexTimedAcquire(other, 0), 1);
    SharedMutexRelease(other);
  }).join();
  EXPECT_EQ(SharedMutexDelete(other), 1);
  EXPECT_EQ(SharedMutexDelete(mutex), 1);

  // A mutex whose only user died holding it is new to the next opener.
  const auto lone = RunInChild([&] {
    // Here the child is the mutex's only user and dies holding it.
    SharedMutex* mine = SharedMutexNew(token.c_str(), 1);
    if (mine == nullptr || SharedMutexAcquire(mine) != 1) _exit(3);
    _exit(0);
  });
  ASSERT_TRUE(lone.Succeeded()) << lone;
  SharedMutex* again = SharedMutexNew(token.c_str(), 1);
  ASSERT_NE(again, nullptr) << "not 'already exists': nobody uses it";
  EXPECT_EQ(SharedMutexTimedAcquire(again, 0), 1);
  SharedMutexRelease(again);
  EXPECT_EQ(SharedMutexDelete(again), 1);
}

// Releasing a mutex this thread does not hold is a broken invariant: the
// process ends.
TEST_F(FileTest, ReleasingAMutexNotHeldEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker stops the misuse itself";
#endif
  // A null name makes the library generate one.
  SharedMutex* mutex = SharedMutexNew(nullptr, 1);
  ASSERT_NE(mutex, nullptr);
  // The dying child takes its directory and its own mutex's name with it.
  const char* name = reinterpret_cast<const char*>(mutex->name.name.data);
  // In the re-run child, TearDown removes the child's directory and shm_unlink removes the child's
  // own mutex object. Releasing a mutex that is not held then ends the process with code 1.
  EXPECT_EXIT((TearDown(), shm_unlink(name), SharedMutexRelease(mutex)),
              ::testing::ExitedWithCode(1), "mutex operation failed");
  EXPECT_EQ(SharedMutexDelete(mutex), 1);
}

// ---- descriptors after failures --------------------------------------------------------------------

TEST_F(FileTest, FailuresLeakNoDescriptors) {
  WriteFile(Path("empty"), "");
  WriteFile(Path("file"), "x");
  fs::create_directories(Path("full/x"));
  const std::string token = UniqueToken();
  SharedMemory* memory = SharedMemoryMap(token.c_str(), 1, 0, 0, 4096);
  SharedMutex* mutex = SharedMutexNew(token.c_str(), 1);
  ASSERT_NE(memory, nullptr);
  ASSERT_NE(mutex, nullptr);
  // The baseline is counted after the segment and mutex are open, so their own descriptors are
  // included.
  const int before = qvtest::OpenDescriptorCount();
  uint64_t size;
  // Three rounds are run, so a descriptor lost on each failed call makes the count grow.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(FileMapRead(dir_.c_str(), "missing", &size, nullptr), nullptr);
    EXPECT_EQ(FileMapRead(dir_.c_str(), "empty", &size, nullptr), nullptr);
    // "full" is a directory, so mapping it, copying to or from it, truncating it and opening it
    // for writing all fail.
    EXPECT_EQ(FileMapReadWrite(dir_.c_str(), "full", &size, nullptr), nullptr);
    EXPECT_EQ(FileCopy(Path("file").c_str(), Path("full").c_str(), nullptr), 0);
    EXPECT_EQ(FileCopy(Path("full").c_str(), Path("copy").c_str(), nullptr), 0);
    EXPECT_EQ(FileRename(Path("missing").c_str(), Path("file").c_str(), nullptr), 0);
    EXPECT_EQ(FileTruncate(Path("full").c_str(), 0, 0, 0), 0);
    EXPECT_EQ(SharedMemoryMap(token.c_str(), 0, 0, 0, 1 << 20), nullptr);
    EXPECT_EQ(SharedMutexNew(token.c_str(), 1), nullptr);
    EXPECT_EQ(QVFileOpen(Path("missing").c_str(), QVFILE_READ), QVFILE_INVALID);
    EXPECT_EQ(FileOpenShared(Path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(FileOpenShared(Path("full").c_str(), "w"), nullptr);
    EXPECT_EQ(FileFOpen(dir_.c_str(), "full", "w"), nullptr);
  }
  EXPECT_EQ(qvtest::OpenDescriptorCount(), before);
  SharedMutexDelete(mutex);
  SharedMemoryUnmap(memory);
}

}  // namespace
