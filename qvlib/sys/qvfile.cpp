// Files by handle: opening with access and caching flags, positional
// reads and writes in bounded pieces, size, position, flush, streams over
// handles, and the wait for asynchronous records.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/assert.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>
#include <qvlib/qvfile.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "sys/internal.h"

namespace qv::sys {
namespace {

// Transfers longer than this loop in pieces. For example, 2.5 MiB goes as 1 MiB, 1 MiB and then
// 0.5 MiB.
constexpr uint32_t kPiece = 1048576;  // bytes per system call at most
// QVFileWaitAsyncIO accepts 1 to 64 records. Up to 8 fit in a stack array, and more are allocated.
constexpr uint32_t kMaxRecords = 64;
constexpr uint32_t kStackRecords = 8;

using UInt = uint32_t;

// A handle is the file descriptor itself.
int Descriptor(QVFILE handle) { return static_cast<int>(handle); }

int OpenFlags(uint32_t flags) {
  const bool read = (flags & QVFILE_READ) != 0;
  const bool write = (flags & QVFILE_WRITE) != 0;
  int result;
  if (read && write) {
    result = O_RDWR;
  } else if (write) {
    result = O_WRONLY;
  } else if (read) {
    result = O_RDONLY;
  } else {
    // With neither read nor write, the early return also ignores the create, truncate and direct
    // flags.
    return O_PATH;  // queries only
  }
  if (write) {
    // A writable open creates a missing file unless QVFILE_EXISTING is set. Truncating also needs
    // write access.
    if ((flags & QVFILE_EXISTING) == 0) result |= O_CREAT;
    if ((flags & QVFILE_TRUNCATE) != 0) result |= O_TRUNC;
  }
  // Direct I/O also makes each write synchronous for its data.
  if ((flags & QVFILE_DIRECT) != 0) result |= O_DIRECT | O_DSYNC;
  return result;
}

}  // namespace
}  // namespace qv::sys

// ---- opening and closing ----------------------------------------------------------------------

QV_API QVFILE QVFileOpen(const char* path, uint32_t flags) {
  // Only the low 8 flag bits are used.
  flags &= 0xFF;
  qv::sys::Path name;
  if (!name.Build(nullptr, path)) return QVFILE_INVALID;
  // New files get mode 0666 less the process umask.
  const int descriptor = qv::os::Open(name.Text(), qv::sys::OpenFlags(flags), 0666);
  if (descriptor < 0) {
    QV_FAIL_ERRNO();
    return QVFILE_INVALID;
  }
  // When both access hints are set, the random hint wins.
  if ((flags & QVFILE_RANDOM) != 0) {
    qv::sys::AdviseAccess(descriptor, 2);
  } else if ((flags & QVFILE_SEQUENTIAL) != 0) {
    qv::sys::AdviseAccess(descriptor, 1);
  }
  return descriptor;
}

QV_API int32_t QVFileGetIntHandle(QVFILE fd) {
  QV_ASSERT(fd != QVFILE_INVALID);
  return static_cast<int32_t>(fd);
}

QV_API int32_t QVFileClose(QVFILE handle) {
  if (qv::os::Close(qv::sys::Descriptor(handle)) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t QVFileSync(QVFILE handle) {
  if (qv::os::Sync(qv::sys::Descriptor(handle)) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API FILE* FileOpenShared(const char* path, const char* mode) {
  // Never truncating: "w" keeps what the file holds. "r+" writes too, but
  // like "r" never creates.
  uint32_t flags = QVFILE_READ | QVFILE_WRITE | QVFILE_SEQUENTIAL;
  // "r" opens read-only. "r+" opens read-write and requires the file to exist. Any other mode
  // opens read-write, creates a missing file and never truncates.
  if (mode[0] == 'r') {
    bool update = false;
    for (const char* m = mode; *m != 0; ++m) update = update || *m == '+';
    flags = update ? flags | QVFILE_EXISTING : QVFILE_READ | QVFILE_SEQUENTIAL;
  }
  const QVFILE handle = QVFileOpen(path, flags);
  if (handle == QVFILE_INVALID) return nullptr;
  const int descriptor = qv::sys::Descriptor(handle);
  // Append mode is added to the descriptor after opening, because QVFileOpen has no append flag.
  if (mode[0] == 'a') {
    const int status = fcntl(descriptor, F_GETFL);
    if (status < 0 || fcntl(descriptor, F_SETFL, status | O_APPEND) != 0) {
      QV_FAIL_ERRNO();
      qv::os::CloseQuietly(descriptor);
      return nullptr;
    }
  }
  // On success the stream owns the descriptor. On failure the descriptor is closed here.
  FILE* stream = fdopen(descriptor, mode);
  if (stream == nullptr) qv::os::CloseQuietly(descriptor);
  return stream;
}

// ---- data -------------------------------------------------------------------------------------

QV_API int32_t QVFileReadData(QVFILE handle, uint64_t offset, void* buffer, uint32_t length,
                              QVFileAsyncIO* paio) {
  // A zero-length read returns 0 without touching the handle.
  if (length == 0) return 0;
  QV_ASSERT(paio == NULL);
  const int descriptor = qv::sys::Descriptor(handle);
  uint32_t done = 0;
  // Short reads go on: only a read of nothing (the end of the file) ends
  // the call early, so that missing bytes never pass for the end.
  while (done < length) {
    // Each call moves at most kPiece bytes, or whatever remains if that is smaller.
    const uint32_t len = length - done < qv::sys::kPiece ? length - done : qv::sys::kPiece;
    const ssize_t ret = qv::os::ReadAt(descriptor, static_cast<uint8_t*>(buffer) + done, len,
                                       offset + done);
    if (ret < 0) {
      // Offsets past what a file can hold read as its end.
      if (errno == EINVAL && offset + done > static_cast<uint64_t>(INT64_MAX)) break;
      QV_FAIL_ERRNO();
      return -1;
    }
    QV_ASSERT((qv::sys::UInt)ret <= len);
    // Bytes read before the end are kept, and their count is the result.
    if (ret == 0) break;
    done += static_cast<uint32_t>(ret);
  }
  return static_cast<int32_t>(done);
}

QV_API int32_t QVFileWriteData(QVFILE handle, uint64_t offset, const void* data,
                               uint32_t length, QVFileAsyncIO* paio) {
  // A zero-length write returns 0 without touching the handle.
  if (length == 0) return 0;
  QV_ASSERT(paio == NULL);
  const int descriptor = qv::sys::Descriptor(handle);
  uint32_t done = 0;
  while (done < length) {
    const uint32_t len = length - done < qv::sys::kPiece ? length - done : qv::sys::kPiece;
    const ssize_t ret = qv::os::WriteAt(descriptor, static_cast<const uint8_t*>(data) + done,
                                        len, offset + done);
    if (ret <= 0) {
      // A write that takes nothing would never finish: the bytes are lost.
      if (ret == 0) {
        QV_FAIL_SYSTEM(EIO);
      } else {
        QV_FAIL_ERRNO();
      }
      return -1;
    }
    QV_ASSERT((qv::sys::UInt)ret <= len);
    // A short write is retried from where it stopped, at the matching file offset.
    done += static_cast<uint32_t>(ret);
  }
  return static_cast<int32_t>(done);
}

// ---- size and position ------------------------------------------------------------------------

QV_API int32_t QVFileSetSize(QVFILE handle, uint64_t size, int32_t fill) {
  // The result of SetFileSize is returned as it is. fill is passed on as a flag.
  return qv::os::SetFileSize(qv::sys::Descriptor(handle), size, fill != 0);
}

QV_API int32_t QVFileSeek(QVFILE handle, uint64_t position) {
  const auto hi = static_cast<int32_t>(position >> 32);
  // Requires a position below 2^63, so that it fits in the signed offset passed to Seek.
  QV_ASSERT(hi >= 0);
  // Moves the descriptor's own file offset. The positional reads and writes above neither use nor
  // change it.
  if (qv::os::Seek(qv::sys::Descriptor(handle), static_cast<int64_t>(position), SEEK_SET) < 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t QVFileGetSize(QVFILE handle, uint64_t* size) {
  struct stat info {};
  if (qv::os::FileStatus(qv::sys::Descriptor(handle), &info) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return 1;
}

// ---- asynchronous records --------------------------------------------------------------------

QV_API int32_t QVFileWaitAsyncIO(QVFileAsyncIO** records, uint32_t count, uint32_t* bytes) {
  // A count of 0 or more than 64 reports EINVAL and returns -1.
  if (count == 0 || count > qv::sys::kMaxRecords) {
    QV_FAIL_SYSTEM(EINVAL);
    return -1;
  }
  pollfd onStack[qv::sys::kStackRecords];
  pollfd* entries = count <= qv::sys::kStackRecords
                        ? onStack
                        : static_cast<pollfd*>(Allocate(count * sizeof(pollfd), nullptr));
  for (uint32_t i = 0; i < count; ++i) {
    // Each record's event descriptor is watched for readability.
    entries[i] = {static_cast<int>(records[i]->overlapped.event), POLLIN, 0};
  }
  int32_t result = -1;
  // A timeout of -1 blocks until at least one descriptor is ready.
  const int rc = qv::os::PollDescriptors(entries, count, -1);
  if (rc < 0) {
    QV_FAIL_ERRNO();
  } else {
    uint32_t i = 0;
    while (i < count && entries[i].revents == 0) ++i;
    if (i == count) {
      // Reached only if the poll reports readiness but no entry has events set.
      QV_THROW_IN("QVFileWaitAsyncIO_", QV_ERR_GENERAL,
                  "WaitForMultipleObjects failed with unknown code %u", static_cast<unsigned>(rc));
    } else if ((entries[i].revents & POLLNVAL) != 0) {
      QV_FAIL_SYSTEM(EBADF);  // the record's event is not open
    } else if (records[i]->overlapped.status != 0) {
      QV_FAIL_SYSTEM(static_cast<int>(records[i]->overlapped.status));
      *bytes = 0xFFFFFFFFu;
    } else {
      *bytes = static_cast<uint32_t>(records[i]->overlapped.transferred);
      // On success the result is the index of the finished record, and bytes holds its transferred
      // count.
      result = static_cast<int32_t>(i);
    }
  }
  if (entries != onStack) {
    // Keeps errno from the wait across freeing the heap entries.
    qv::os::ErrorPreserver preserve;
    UnAllocate(entries);
  }
  return result;
}

QV_API void QVFileDeleteAsyncIO(QVFileAsyncIO* record) {
  // The event descriptor is closed only when it is non-negative. The record is freed either way.
  if (record->overlapped.event >= 0) qv::os::CloseQuietly(static_cast<int>(record->overlapped.event));
  UnAllocate(record);
}
