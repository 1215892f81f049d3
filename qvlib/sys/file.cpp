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
// goes). 0, or -1 with errno (the move's own error).
int Move(const char* from, const char* to, bool durable = true) {
  for (int attempt = 0;; ++attempt) {
    if (os::Rename(from, to) == 0) return durable ? SyncMove(from, to) : 0;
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

// Makes the existing target the backup. The backup is a second name of the
// target, made under a temporary name and renamed over the backup, so the
// target stays in place until the new file replaces it in one step: a move
// or copy that fails after this leaves it as it was. Where the file system
// cannot link (another file system for the backup, a directory), the
// target is moved instead. A target that does not exist needs no backup.
// 0, or -1 with errno.
int MakeBackup(const char* target, const char* backup) {
  Path linked;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16] = ".qvtmp-";
    CreateTemporaryFileName(suffix);
    linked.Assign(backup);
    linked.AppendRaw(suffix);
    if (os::Link(target, linked.Text()) == 0) {
      if (Move(linked.Text(), backup) == 0) return 0;
      os::ErrorPreserver preserve;
      os::Unlink(linked.Text());
      return -1;
    }
    if (errno != EEXIST) break;
  }
  const int e = errno;
  if (e == ENOENT) {
    if (TargetMissing(target)) return 0;
    return -1;
  }
  if (e != EXDEV && e != EPERM && e != EMLINK && e != ENOTSUP && e != EOPNOTSUPP) return -1;
  if (Move(target, backup) == 0) return 0;
  const int moved = errno;
  if (moved == ENOENT && TargetMissing(target)) return 0;
  errno = moved;
  return -1;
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

int32_t RenameFile(const char* source, const char* target, const char* backup, bool durable) {
  Path from, to, aside;
  if (!from.Build(nullptr, source) || !to.Build(nullptr, target) ||
      (backup != nullptr && !aside.Build(nullptr, backup))) {
    return 0;
  }
  if (backup != nullptr && MakeBackup(to.Text(), aside.Text()) != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW("backup creation failed");
    return 0;
  }
  if (Move(from.Text(), to.Text(), durable) != 0) {
    QV_FAIL_ERRNO();
    QV_RETHROW("source renaming failed");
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
  if ((backup != nullptr && qv::sys::MakeBackup(to.Text(), aside.Text()) != 0) ||
      qv::os::Rename(temporary.Text(), to.Text()) != 0) {
    QV_FAIL_ERRNO();
    qv::os::ErrorPreserver preserve;
    qv::os::Unlink(temporary.Text());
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
