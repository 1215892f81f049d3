// Files by descriptor, stream and name: opening, sizes, renaming with
// backup, copying, removing, access tests and the C array writer.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/digest.h>
#include <qvlib/error.h>
#include <qvlib/file.h>
#include <qvlib/memory.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/internal.h"
#include "sys/internal.h"

namespace qv::sys {
namespace {

constexpr size_t kCopyPiece = 1048576;

// ---- moving -----------------------------------------------------------------------------

// Removes what stands at path so that a move may take its place: a file, or
// an empty directory.
void RemoveInTheWay(const char* path) {
  os::ErrorPreserver preserve;
  if (os::Unlink(path) != 0) os::RemoveDirectory(path);
}

// Makes a finished move durable: the directories of both names.
int SyncMove(const char* from, const char* to) {
  if (SyncParentDirectory(to) != 0) return -1;
  const char* a = std::strrchr(from, '/');
  const char* b = std::strrchr(to, '/');
  const size_t la = a != nullptr ? static_cast<size_t>(a - from) : 0;
  const size_t lb = b != nullptr ? static_cast<size_t>(b - to) : 0;
  if (la == lb && std::memcmp(from, to, la) == 0) return 0;
  return SyncParentDirectory(from);
}

// A copy of from under a fresh name beside to: the descriptor of the new
// file (positioned after the copy) and its name in *temporary, or -1 with
// errno set and nothing left behind.
int CopyToTemporary(const char* from, const char* to, Path* temporary, bool keepOpen,
                    int* keptDescriptor);

// Moves from to to, replacing it, across file systems too; durable on
// return unless a rename within one file system is enough for the caller
// (a copy to another file system is always made durable before the source
// goes). 0, or -1 with errno (the move's own error). *placed (may be NULL)
// tells whether from took the place of to, which a failure to make the
// move durable does not undo.
int Move(const char* from, const char* to, bool durable = true, bool* placed = nullptr) {
  if (placed != nullptr) *placed = false;
  for (int attempt = 0;; ++attempt) {
    if (os::Rename(from, to) == 0) {
      if (placed != nullptr) *placed = true;
      return durable ? SyncMove(from, to) : 0;
    }
    const int e = errno;
    if (e == EXDEV) break;
    // Something that a rename does not replace (a directory) stands in the
    // way: remove it and try once more.
    if (attempt == 0 && (e == EEXIST || e == ENOTEMPTY || e == EISDIR)) {
      RemoveInTheWay(to);
      continue;
    }
    return -1;
  }
  // Another file system: copy beside the target, make the copy durable,
  // put it in place and only then remove the source.
  Path temporary;
  int out = -1;
  if (CopyToTemporary(from, to, &temporary, true, &out) != 0) return -1;
  const bool synced = os::Sync(out) == 0;
  if (!synced) os::CloseQuietly(out);
  if (!synced || os::Close(out) != 0) {
    os::ErrorPreserver preserve;
    os::Unlink(temporary.Text());
    return -1;
  }
  if (os::Rename(temporary.Text(), to) != 0) {
    os::ErrorPreserver preserve;
    os::Unlink(temporary.Text());
    return -1;
  }
  if (placed != nullptr) *placed = true;
  if (SyncParentDirectory(to) != 0) return -1;
  if (os::Unlink(from) != 0) return -1;
  return SyncParentDirectory(from);
}

// Whether a failed move with ENOENT found no target at all (rather than no
// directory for the new name).
bool TargetMissing(const char* target) {
  struct stat info {};
  return lstat(target, &info) != 0;
}

// Whether two names are entries of one file (a rename between them changes
// nothing).
bool SameFile(const char* a, const char* b) {
  struct stat first {}, second {};
  return os::StatusAt(AT_FDCWD, a, &first, AT_SYMLINK_NOFOLLOW) == 0 &&
         os::StatusAt(AT_FDCWD, b, &second, AT_SYMLINK_NOFOLLOW) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The old target of a rename or copy with a backup, kept until the new file
// is in place.
class Backup {
 public:
  // Keeps the existing target under a temporary name beside backup: a
  // second name of its file, so that the target stays in place until the
  // new file replaces it in one step, or a copy when the new file is the
  // target's own file (that replacement changes nothing, and the backup
  // must not be a name of the file that goes on changing). Where the file
  // system cannot link (another file system, a directory) the target is
  // moved to the backup instead. A missing target, or a backup that already
  // names the target's file, needs nothing. 0, or -1 with errno.
  int Prepare(const char* source, const char* target, const char* backup);
  // The new file took the target's place: the old target becomes the
  // backup. 0, or -1 with errno.
  int Commit();
  // The new file did not take the target's place: nothing of the backup
  // stays that shares the target's file, and a moved target goes back.
  void Abandon();

 private:
  enum Kind { kNone, kKept, kMoved };
  Kind kind_ = kNone;
  const char* target_ = nullptr;
  const char* backup_ = nullptr;
  Path kept_;
};

int Backup::Prepare(const char* source, const char* target, const char* backup) {
  target_ = target;
  backup_ = backup;
  if (SameFile(target, backup)) return 0;
  if (source != nullptr && SameFile(source, target)) {
    if (CopyToTemporary(target, backup, &kept_, false, nullptr) != 0) return -1;
    kind_ = kKept;
    return 0;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16] = ".qvtmp-";
    CreateTemporaryFileName(suffix);
    kept_.Assign(backup);
    kept_.AppendRaw(suffix);
    if (os::Link(target, kept_.Text()) == 0) {
      kind_ = kKept;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int e = errno;
  if (e == ENOENT) {
    if (TargetMissing(target)) return 0;
    return -1;
  }
  if (e != EXDEV && e != EPERM && e != EMLINK && e != ENOTSUP && e != EOPNOTSUPP) return -1;
  bool placed = false;
  const int rc = Move(target, backup, true, &placed);
  if (placed) kind_ = kMoved;
  if (rc == 0) return 0;
  const int moved = errno;
  if (moved == ENOENT && TargetMissing(target)) return 0;
  errno = moved;
  return -1;
}

int Backup::Commit() {
  if (kind_ != kKept) return 0;
  kind_ = kNone;
  // Should this fail, the old target stays under the temporary name rather
  // than be lost.
  return Move(kept_.Text(), backup_);
}

void Backup::Abandon() {
  os::ErrorPreserver preserve;
  if (kind_ == kKept) os::Unlink(kept_.Text());
  if (kind_ == kMoved) Move(backup_, target_);
  kind_ = kNone;
}

// ---- reading whole files --------------------------------------------------------------------

// Passes over a file that keeps changing under the reader before it gives
// up.
constexpr int kReadPasses = 4;

// Whether two looks at one open file show the same contents. A rewrite
// within one tick of the file system's clock that keeps the size escapes
// this; anything else moves the size or a time.
bool Unchanged(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// Reads from offset 0 up to the end of the file, growing the buffer as the
// file turns out longer than it looked. 0, or the errno of the failure.
int ReadPass(int descriptor, uint64_t expected, char** data, size_t* capacity, size_t* size) {
  // One byte beyond the expected size, so that the pass that reads it all
  // also meets the end without growing.
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(
      std::max<uint64_t>(expected + 1, 4096), kMaxFileContents));
  if (*capacity < wanted) {
    *data = static_cast<char*>(Allocate(wanted, *data));
    *capacity = wanted;
  }
  *size = 0;
  for (;;) {
    if (*size == *capacity) {
      if (*capacity >= kMaxFileContents) return EFBIG;
      *capacity = std::min(*capacity * 2, kMaxFileContents);
      *data = static_cast<char*>(Allocate(*capacity, *data));
    }
    const ssize_t n = os::ReadAt(descriptor, *data + *size, *capacity - *size, *size);
    if (n < 0) return errno;
    if (n == 0) return 0;
    *size += static_cast<size_t>(n);
  }
}

// ---- copying ------------------------------------------------------------------------------

// Reads and writes through a buffer, for files the kernel cannot copy by
// itself; from the descriptors' positions.
int CopyByBuffer(int in, int out) {
  void* buffer = MemoryMap(kCopyPiece);
  if (buffer == nullptr) return -1;
  int rc = 0;
  for (;;) {
    const ssize_t n = os::Read(in, buffer, kCopyPiece);
    if (n == 0) break;
    if (n < 0) {
      rc = -1;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = os::Write(out, static_cast<char*>(buffer) + done,
                                  static_cast<size_t>(n - done));
      if (w <= 0) {
        // A write that takes nothing would never end.
        if (w == 0) QV_FAIL_RUNTIME(ENOSPC);
        rc = -1;
        break;
      }
      done += w;
    }
    if (rc != 0) break;
  }
  os::ErrorPreserver preserve;
  MemoryUnmap(buffer, kCopyPiece);
  return rc;
}

// Copies all of in (from its position) to out (at its position). 0, or -1
// with errno.
int CopyContents(int in, int out) {
  for (;;) {
    const ssize_t n = os::CopyRange(in, nullptr, out, nullptr, size_t{1} << 30);
    if (n > 0) continue;
    if (n == 0) return 0;
    // Kernels and file systems that cannot copy this pair by themselves.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF || errno == ETXTBSY) {
      return CopyByBuffer(in, out);
    }
    return -1;
  }
}

// Opens a new file under a generated name beside path: the descriptor, or
// -1 with errno.
int CreateBeside(const char* path, Path* name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16] = ".qvtmp-";
    CreateTemporaryFileName(suffix);
    name->Assign(path);
    name->AppendRaw(suffix);
    const int descriptor = os::Open(name->Text(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

int CopyToTemporary(const char* from, const char* to, Path* temporary, bool keepOpen,
                    int* keptDescriptor) {
  const int in = os::Open(from, O_RDONLY);
  if (in < 0) return -1;
  struct stat info {};
  if (os::FileStatus(in, &info) != 0) {
    os::CloseQuietly(in);
    return -1;
  }
  AdviseAccess(in, 1);
  const int out = CreateBeside(to, temporary);
  if (out < 0) {
    os::CloseQuietly(in);
    return -1;
  }
  const timespec times[2] = {info.st_atim, info.st_mtim};
  int rc = CopyContents(in, out);
  if (rc == 0 && (fchmod(out, info.st_mode & 07777) != 0 || futimens(out, times) != 0)) rc = -1;
  os::CloseQuietly(in);
  if (rc == 0 && keepOpen) {
    *keptDescriptor = out;
    return 0;
  }
  // Closing is the last chance to hear of a failed write.
  if (rc == 0 && os::Close(out) != 0) {
    rc = -1;
  } else if (rc != 0) {
    os::CloseQuietly(out);
  }
  if (rc != 0) {
    os::ErrorPreserver preserve;
    os::Unlink(temporary->Text());
  }
  return rc;
}

// ---- the C array writer ---------------------------------------------------------------------

uint64_t Element(const void* data, uint32_t size, uint32_t i) {
  switch (size) {
    case 1:
      return static_cast<const uint8_t*>(data)[i];
    case 2: {
      uint16_t v;
      std::memcpy(&v, static_cast<const uint8_t*>(data) + 2 * uint64_t{i}, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, static_cast<const uint8_t*>(data) + 4 * uint64_t{i}, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, static_cast<const uint8_t*>(data) + 8 * uint64_t{i}, 8);
      return v;
    }
  }
}

}  // namespace

bool ReadFileContents(const char* directory, const char* name, FileContents* contents) {
  *contents = {nullptr, 0};
  const int descriptor = OpenPath(directory, name, O_RDONLY, 0);
  if (descriptor < 0) return false;
  char* data = nullptr;
  size_t capacity = 0, size = 0;
  int failure = EAGAIN;
  for (int pass = 0; pass < kReadPasses; ++pass) {
    struct stat before {}, after {};
    if (os::FileStatus(descriptor, &before) != 0) {
      failure = errno;
      break;
    }
    failure = ReadPass(descriptor, static_cast<uint64_t>(std::max<off_t>(before.st_size, 0)),
                       &data, &capacity, &size);
    if (failure != 0) break;
    if (os::FileStatus(descriptor, &after) != 0) {
      failure = errno;
      break;
    }
    // Pseudo-files (/proc) show the size 0 whatever they hold.
    if (Unchanged(before, after) &&
        (static_cast<uint64_t>(after.st_size) == size || after.st_size == 0)) {
      break;
    }
    failure = EAGAIN;
  }
  os::CloseQuietly(descriptor);
  if (failure != 0) {
    UnAllocate(data);
    QV_FAIL_SYSTEM(failure);
    return false;
  }
  if (size == 0) {
    UnAllocate(data);
    data = nullptr;
  }
  *contents = {data, size};
  return true;
}

int32_t RenameFile(const char* source, const char* target, const char* backup, bool durable) {
  Path from, to, aside;
  if (!from.Build(nullptr, source) || !to.Build(nullptr, target) ||
      (backup != nullptr && !aside.Build(nullptr, backup))) {
    return 0;
  }
  Backup old;
  if (backup != nullptr && old.Prepare(from.Text(), to.Text(), aside.Text()) != 0) {
    QV_FAIL_ERRNO();
    old.Abandon();
    QV_RETHROW("backup creation failed");
    return 0;
  }
  bool placed = false;
  if (Move(from.Text(), to.Text(), durable, &placed) != 0) {
    QV_FAIL_ERRNO();
    if (placed) {
      // The source is in place, only not durably: the old target is the
      // backup all the same.
      os::ErrorPreserver preserve;
      old.Commit();
    } else {
      old.Abandon();
    }
    QV_RETHROW("source renaming failed");
    return 0;
  }
  if (old.Commit() != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW("backup creation failed");
    return 0;
  }
  return 1;
}

}  // namespace qv::sys

using qv::sys::Path;

// ---- descriptors and streams ---------------------------------------------------------------

QV_API int32_t FDSetInheritance(int32_t descriptor, int32_t inherit) {
  if (descriptor == -1) return 0;
  const int flags = fcntl(descriptor, F_GETFD);
  if (flags < 0) return 0;  // not an open descriptor: nothing to change
  const int wanted = inherit != 0 ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC;
  if (fcntl(descriptor, F_SETFD, wanted) != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW("error disabling handle inheritance");
    return 0;
  }
  return 1;
}

QV_API int32_t FileOpen(const char* directory, const char* name, int32_t readOnly,
                        int32_t pattern) {
  const int flags = readOnly != 0 ? O_RDONLY : O_RDWR | O_CREAT;
  const int descriptor = qv::sys::OpenPath(directory, name, flags, 0600);
  if (descriptor >= 0) qv::sys::AdviseAccess(descriptor, pattern);
  return descriptor;
}

QV_API int32_t FileOpenFlags(const char* directory, const char* name, int32_t flags,
                             int32_t mode, int32_t pattern) {
  const int descriptor =
      qv::sys::OpenPath(directory, name, flags, static_cast<mode_t>(mode));
  if (descriptor >= 0) qv::sys::AdviseAccess(descriptor, pattern);
  return descriptor;
}

QV_API FILE* FileFOpen(const char* directory, const char* name, const char* mode) {
  Path path;
  if (!path.Build(directory, name)) return nullptr;
  // "e": the stream's descriptor is close-on-exec from the start.
  char withCloseOnExec[16];
  const size_t length = mode != nullptr ? std::strlen(mode) : sizeof(withCloseOnExec);
  if (length + 2 > sizeof(withCloseOnExec)) {
    QV_FAIL_INVALID();
    return nullptr;
  }
  std::memcpy(withCloseOnExec, mode, length);
  std::memcpy(withCloseOnExec + length, "e", 2);
  return fopen(path.Text(), withCloseOnExec);
}

QV_API int32_t FileGetPos(FILE* stream, uint64_t* position) {
  const off_t at = ftello(stream);
  if (at == -1) return 0;
  *position = static_cast<uint64_t>(at);
  return 1;
}

QV_API int32_t FileSetReadSize(int32_t /*descriptor*/, uint64_t /*size*/) {
  QV_THROW(QV_ERR_NOT_SUPPORTED, "not supported");
  return 0;
}

// ---- whole files ---------------------------------------------------------------------------

QV_API int32_t FileTruncate(const char* path, uint64_t size, int32_t fill, int32_t /*unused*/) {
  const int descriptor = qv::sys::OpenPath(nullptr, path, O_RDWR, 0);
  if (descriptor < 0) return 0;
  const int32_t result = qv::os::SetFileSize(descriptor, size, fill != 0);
  if (result == 0) {
    qv::os::CloseQuietly(descriptor);
    return 0;
  }
  if (qv::os::Close(descriptor) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t FileTruncateFD(int32_t descriptor, uint64_t size, int32_t fill,
                              int32_t /*unused*/) {
  if (descriptor < 0) return 0;
  return qv::os::SetFileSize(descriptor, size, fill != 0);
}

QV_API int32_t FileRename(const char* source, const char* target, const char* backup) {
  return qv::sys::RenameFile(source, target, backup, true);
}

QV_API int32_t FileCopy(const char* source, const char* target, const char* backup) {
  Path from, to, aside, temporary;
  if (!from.Build(nullptr, source) || !to.Build(nullptr, target) ||
      (backup != nullptr && !aside.Build(nullptr, backup))) {
    return 0;
  }
  // The copy is complete before anything is moved, so that a failure at
  // any step leaves the target (and the backup) as they were.
  if (qv::sys::CopyToTemporary(from.Text(), to.Text(), &temporary, false, nullptr) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  qv::sys::Backup old;
  if (backup != nullptr && old.Prepare(nullptr, to.Text(), aside.Text()) != 0) {
    QV_FAIL_ERRNO();
    qv::os::ErrorPreserver preserve;
    old.Abandon();
    qv::os::Unlink(temporary.Text());
    return 0;
  }
  if (qv::os::Rename(temporary.Text(), to.Text()) != 0) {
    QV_FAIL_ERRNO();
    qv::os::ErrorPreserver preserve;
    old.Abandon();
    qv::os::Unlink(temporary.Text());
    return 0;
  }
  if (old.Commit() != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t FileRemove(const char* path) {
  Path name;
  if (!name.Build(nullptr, path)) return 0;
  return qv::os::Unlink(name.Text()) == 0 ? 1 : 0;
}

QV_API int32_t DirectoryRemove(const char* path) {
  Path name;
  if (!name.Build(nullptr, path)) return 0;
  return qv::os::RemoveDirectory(name.Text()) == 0 ? 1 : 0;
}

QV_API int32_t FileHasAccess(const char* path, int32_t mode) {
  Path name;
  if (!name.Build(nullptr, path)) return 0;
  return access(name.Text(), mode) == 0 ? 1 : 0;
}

// ---- the C array writer ------------------------------------------------------------------------

QV_API int32_t FileWriteCArray(FILE* stream, const void* data, uint32_t elementSize,
                               uint32_t count, const char* name) {
  const char* opening;
  const char* element;
  switch (elementSize) {
    case 1:
      opening = "static UByte %s[%u] = { \n", element = "%u%s";
      break;
    case 2:
      opening = "static UShort %s[%u] = { \n", element = "%u%s";
      break;
    case 4:
      opening = "static UInt %s[%u] = { \n", element = "%uU%s";
      break;
    case 8:
      opening = "static ULong %s[%u] = { \n", element = "%I64uUL%s";
      break;
    default:
      QV_LOG(QV_LEVEL_ABORT, ": invalid element size in FileWriteCArray (size=%u)", elementSize);
      return 0;
  }
  if (qv::Print(stream, opening, name, count) < 0) return 0;
  int printed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t value = qv::sys::Element(data, elementSize, i);
    const char* separator = i + 1 < count ? ", " : " };\n";
    const int n = elementSize == 8 ? qv::Print(stream, element, value, separator)
                                   : qv::Print(stream, element, static_cast<uint32_t>(value), separator);
    if (n < 0) return 0;
    printed += n;
    if (printed > 70) {
      if (fputc('\n', stream) == EOF) return 0;
      printed = 0;
    }
  }
  // A buffered stream reports a failed write only when it writes out.
  return fflush(stream) == 0 && !ferror(stream) ? 1 : 0;
}
