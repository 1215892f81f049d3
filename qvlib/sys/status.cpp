// Status queries on a path: type, size, times and the attribute record.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/directory.h>
#include <qvlib/error.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/internal.h"
#include "sys/internal.h"

namespace qv::sys {
namespace {

// Filled once per query by Examine; each public query reads only the fields it needs.
struct Status {
  struct stat target;  // what the path names (the link itself when dangling)
  bool link;           // the entry itself is a symbolic link
  bool hidden;         // its name starts with '.'
};

// True for a last path component that starts with '.' other than "." and "..". Trailing slashes
// are skipped first, so "a/.b/" gives ".b" and is hidden, while "/" leaves an empty component and
// is not.
bool HiddenName(const char* path) {
  size_t end = std::strlen(path);
  while (end > 1 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  return end > start && path[start] == '.' &&
         !(end - start == 1 || (end - start == 2 && path[start + 1] == '.'));
}

// Examines path; false with errno -1 and the system's error pending.
bool Examine(const char* path, Status* status, bool wantLink) {
  if (path == nullptr || path[0] == 0) {
    QV_FAIL_SYSTEM(ENOENT);
    return false;
  }
  Path built;
  if (!built.Build(nullptr, path)) {
    QV_FAIL_SYSTEM(EINVAL);
    return false;
  }
  struct stat entry;
  // stat follows links, so a live link shows up as one only through a separate lstat. That call is
  // made only when the caller asks for the link flag.
  const bool haveEntry = wantLink && ::lstat(built.Text(), &entry) == 0;
  // A dangling link fails stat; falling back to lstat describes the link itself instead of
  // failing.
  if (::stat(built.Text(), &status->target) != 0) {
    if (::lstat(built.Text(), &status->target) != 0) {
      QV_FAIL_ERRNO();
      return false;
    }
  }
  // Without the entry's lstat (not wanted or failed), the flag can only come from target, which is
  // a link only when the path is a dangling link.
  status->link = haveEntry ? S_ISLNK(entry.st_mode) : S_ISLNK(status->target.st_mode);
  status->hidden = HiddenName(path);
  return true;
}

// The entry itself (lstat); false with errno -1.
bool ExamineEntry(const char* path, struct stat* info) {
  if (path == nullptr || path[0] == 0) {
    QV_FAIL_SYSTEM(ENOENT);
    return false;
  }
  Path built;
  if (!built.Build(nullptr, path)) {
    QV_FAIL_SYSTEM(EINVAL);
    return false;
  }
  if (::lstat(built.Text(), info) != 0) {
    QV_FAIL_ERRNO();
    return false;
  }
  return true;
}

// Read-only means no write bit for owner, group or others: 0444 is read-only, 0644 is not.
bool ReadOnly(const struct stat& info) { return (info.st_mode & 0222) == 0; }

// Times before the epoch give 0; otherwise whole milliseconds, so 2 s and 999999999 ns give 2999.
uint64_t Milliseconds(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

uint64_t Time(const char* path, int32_t* failed, bool access) {
  Status status;
  if (!Examine(path, &status, false)) {
    if (failed != nullptr) *failed = 1;
    return 0;
  }
  if (failed != nullptr) *failed = 0;
  // Clearing errno lets a caller without failed tell a real time of 0 from a failure.
  errno = 0;
  return Milliseconds(access ? status.target.st_atim : status.target.st_mtim);
}

// A type test on the entry itself.
template <typename Test>
int32_t EntryIs(const char* path, Test test) {
  struct stat info;
  // lstat is used here, so a link to a device gives 0 from FileIsDevice; only FileIsLink reports
  // links.
  if (!ExamineEntry(path, &info)) return 0;
  // errno 0 marks a 0 result as an answer rather than a failure.
  errno = 0;
  return test(info.st_mode) ? 1 : 0;
}

}  // namespace
}  // namespace qv::sys

using qv::sys::Status;

QV_API uint64_t FileSize(const char* path) {
  Status status;
  // Failure gives all bits set rather than 0, so an empty file stays distinguishable.
  if (!qv::sys::Examine(path, &status, false)) return ~uint64_t{0};
  errno = 0;
  return static_cast<uint64_t>(status.target.st_size);
}

QV_API int32_t FileIsDirectory(const char* path) {
  Status status;
  if (!qv::sys::Examine(path, &status, false)) return 0;
  errno = 0;
  return S_ISDIR(status.target.st_mode) ? 1 : 0;
}

QV_API int32_t FileIsFile(const char* path) {
  Status status;
  if (!qv::sys::Examine(path, &status, false)) return 0;
  errno = 0;
  // Anything that is not a directory counts as a file, including devices, sockets and fifos.
  return S_ISDIR(status.target.st_mode) ? 0 : 1;
}

QV_API int32_t FileIsReadOnly(const char* path) {
  Status status;
  if (!qv::sys::Examine(path, &status, false)) return 0;
  errno = 0;
  return qv::sys::ReadOnly(status.target) ? 1 : 0;
}

QV_API int32_t FileIsHidden(const char* path) {
  Status status;
  if (!qv::sys::Examine(path, &status, false)) return 1;
  return status.hidden ? 1 : 0;
}

QV_API int32_t FileIsLink(const char* path) {
  return qv::sys::EntryIs(path, [](mode_t m) { return S_ISLNK(m); });
}

QV_API int32_t FileIsDevice(const char* path) {
  return qv::sys::EntryIs(path, [](mode_t m) { return S_ISCHR(m) || S_ISBLK(m); });
}

QV_API int32_t FileIsFifo(const char* path) {
  return qv::sys::EntryIs(path, [](mode_t m) { return S_ISFIFO(m); });
}

QV_API int32_t FileIsSocket(const char* path) {
  return qv::sys::EntryIs(path, [](mode_t m) { return S_ISSOCK(m); });
}

QV_API uint64_t FileLastModified(const char* path, int32_t* failed) {
  return qv::sys::Time(path, failed, false);
}

QV_API uint64_t FileLastChanged(const char* path, int32_t* failed) {
  return qv::sys::Time(path, failed, false);
}

QV_API uint64_t FileLastAccessed(const char* path, int32_t* failed) {
  return qv::sys::Time(path, failed, true);
}

QV_API int32_t FileGetAttributes(const char* path, FileAttributes* attributes) {
  // Cleared first, so a failed call leaves every field zero except the invalid flag.
  std::memset(attributes, 0, sizeof(*attributes));
  Status status;
  // Asking for the link flag makes Examine run lstat as well, so a live link is marked as one
  // while its target supplies the size and times.
  if (!qv::sys::Examine(path, &status, true)) {
    attributes->flags = FILE_ATTRIBUTE_INVALID;
    QV_FAIL_RUNTIME(static_cast<int>(QVGetPlatformError()));
    return 0;
  }
  const struct stat& info = status.target;
  attributes->size = static_cast<uint64_t>(info.st_size);
  attributes->modified = qv::sys::Milliseconds(info.st_mtim);
  attributes->changed = attributes->modified;
  attributes->accessed = qv::sys::Milliseconds(info.st_atim);
  uint32_t flags = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_FILE;
  if (qv::sys::ReadOnly(info)) flags |= FILE_ATTRIBUTE_READONLY;
  if (status.link) flags |= FILE_ATTRIBUTE_LINK;
  if (status.hidden) flags |= FILE_ATTRIBUTE_HIDDEN;
  attributes->flags = flags;
  return 1;
}
