// Lock files: a whole-file open-file-description lock whose holder can
// publish a short text in the file.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/directory.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/internal.h"
#include "sys/internal.h"

// LockOf reinterprets the record's lock field as a Mutex, so the two types must have the same size
// for that cast to stay within the field.
static_assert(sizeof(FileLockMutex) == sizeof(Mutex), "FileLock keeps a Mutex");

namespace {

Mutex* LockOf(FileLock* lock) { return reinterpret_cast<Mutex*>(&lock->lock); }

// Holds a record's Mutex for a scope.
class Held {
 public:
  // The Mutex is taken here and released in the destructor, so every return path of the functions
  // that use Held releases it. Copying is deleted so the unlock happens exactly once.
  explicit Held(FileLock* lock) : mutex_(LockOf(lock)) { MutexLock(mutex_); }
  ~Held() { MutexUnlock(mutex_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Mutex* mutex_;
};

// FileLockRead reads in steps of this many bytes and stops at the first shorter read.
constexpr size_t kChunk = 1024;

}  // namespace

QV_API FileLock* FileLockAcquire(const char* directory, const char* name, int32_t write,
                                 int32_t wait) {
  FileLock* lock = static_cast<FileLock*>(Allocate(sizeof(FileLock), nullptr));
  // Zeroing leaves path empty and write at 0. The descriptor and Mutex are set only after every
  // step has succeeded, so each failure path only needs UnAllocate.
  std::memset(lock, 0, sizeof(*lock));
  const int length = directory != nullptr
                         ? std::snprintf(lock->path, sizeof(lock->path), "%s/%s", directory, name)
                         : std::snprintf(lock->path, sizeof(lock->path), "%s", name);
  // snprintf returns the length it would have written, so a result of sizeof(path) or more means
  // the joined text was cut and the file name would be wrong.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(lock->path)) {
    UnAllocate(lock);
    QV_FAIL_INVALID();
    return nullptr;
  }
  lock->write = write != 0;
  qv::sys::Path path;
  // The joined text goes through Path to become kernel bytes. A malformed path fails with errno
  // EINVAL and, unlike the length check above, nothing is raised.
  if (!path.Build(nullptr, lock->path)) {
    UnAllocate(lock);
    return nullptr;
  }
  // A writer creates a missing file with mode 0600. A reader only opens an existing one, so a
  // missing file fails here with the open's errno.
  const int descriptor = write != 0 ? qv::os::Open(path.Text(), O_RDWR | O_CREAT, 0600)
                                    : qv::os::Open(path.Text(), O_RDONLY);
  if (descriptor < 0) {
    UnAllocate(lock);
    return nullptr;
  }
  // Range 0, 0 takes the whole file, shared for readers and exclusive for writers. wait chooses
  // between blocking and failing at once.
  if (qv::os::LockRange(descriptor, write != 0 ? F_WRLCK : F_RDLCK, 0, 0, wait != 0) != 0) {
    // errno is saved before CloseQuietly and UnAllocate can change it. EAGAIN or EACCES mean a
    // conflicting holder, and they are reported as EBUSY.
    const int e = errno;
    qv::os::CloseQuietly(descriptor);
    UnAllocate(lock);
    if (e == EAGAIN || e == EACCES) {
      QV_FAIL_RUNTIME(EBUSY);
    } else {
      QV_FAIL_SYSTEM(e);
    }
    return nullptr;
  }
  lock->descriptor = descriptor;
  lock->lock = MUTEX_INITIALIZER;
  MutexInit(LockOf(lock));
  return lock;
}

QV_API int32_t FileLockWrite(FileLock* lock, const char* text) {
  // A record acquired for reading refuses writes, returning 0 without raising anything.
  if (lock->write == 0) return 0;
  Held held(lock);
  // Rewinding and truncating before writing makes the new text replace the old one whole. Without
  // the truncate, a shorter text would keep the tail of a longer earlier one.
  if (qv::os::Seek(lock->descriptor, 0, SEEK_SET) < 0 || qv::os::Truncate(lock->descriptor, 0) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  const char* at = text;
  size_t left = std::strlen(text);
  // A write may take fewer bytes than asked, so the loop advances by what was written. A negative
  // result returns 0 with the write's errno; a zero result is reported as ENOSPC. An empty text
  // leaves the file empty and returns 1.
  while (left > 0) {
    const ssize_t written = qv::os::Write(lock->descriptor, at, left);
    if (written <= 0) {
      if (written == 0) QV_FAIL_RUNTIME(ENOSPC);
      return 0;
    }
    at += written;
    left -= static_cast<size_t>(written);
  }
  return 1;
}

QV_API int32_t FileLockRead(FileLock* lock, UByteArray* array) {
  // Reading starts at the descriptor's current offset and appends to what the array already holds.
  // Nothing rewinds first, so after FileLockWrite the offset sits at the end of the text.
  Held held(lock);
  for (;;) {
    // Each pass needs room for one chunk plus a NUL. For example, count 0 with capacity 0 asks
    // ArrayNextSize for at least 1025 bytes, capped at 0x7fffffff.
    if (array->count + kChunk + 1 > array->capacity) {
      const uint64_t size = ArrayNextSize(array->capacity, array->count + kChunk + 1, 0x7fffffff);
      ArrayGrowExact_(reinterpret_cast<Array*>(array), static_cast<uint32_t>(size), 1, __FILE__,
                      __LINE__);
    }
    const ssize_t got = qv::os::Read(lock->descriptor, array->data + array->count, kChunk);
    // On a read error the bytes appended so far stay, NUL-terminated, and 0 is returned.
    if (got < 0) {
      array->data[array->count] = 0;
      return 0;
    }
    array->count += static_cast<uint32_t>(got);
    array->data[array->count] = 0;
    // A short read, including 0 at end of file, ends the loop. For example, a 1500-byte file reads
    // 1024 and then 476, and returns 1 with count grown by 1500.
    if (static_cast<size_t>(got) < kChunk) return 1;
  }
}

QV_API FILE* FileLockGetStream(FileLock* lock, const char* mode) {
  Held held(lock);
  const char kind = mode != nullptr ? mode[0] : 0;
  // Only mode[0] decides: 'r' is allowed on any record, while 'w' and 'a' need a record acquired
  // for writing. A null mode or any other letter is invalid.
  if ((kind != 'r' && kind != 'w' && kind != 'a') || (kind != 'r' && lock->write == 0)) {
    QV_FAIL_INVALID();
    return nullptr;
  }
  // The stream gets its own close-on-exec descriptor, so fclose leaves lock->descriptor open. The
  // duplicate shares the open file description, and with it the file offset.
  const int duplicate = ::fcntl(lock->descriptor, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return nullptr;
  bool ready;
  // 'w' truncates and rewinds, 'a' goes to the end and 'r' to the start. Because the offset is
  // shared, this also moves the offset that FileLockRead reads from.
  if (kind == 'w') {
    ready = qv::os::Truncate(duplicate, 0) == 0 && qv::os::Seek(duplicate, 0, SEEK_SET) >= 0;
  } else {
    ready = qv::os::Seek(duplicate, 0, kind == 'a' ? SEEK_END : SEEK_SET) >= 0;
  }
  FILE* stream = ready ? ::fdopen(duplicate, mode) : nullptr;
  if (stream == nullptr) {
    // Keeps the errno of the failed step across the close.
    qv::os::ErrorPreserver keep;
    qv::os::CloseQuietly(duplicate);
  }
  return stream;
}

QV_API int32_t FileLockRelease(FileLock* lock) {
  // The Mutex is destroyed without being taken, so no other thread may still be using this record.
  MutexDestroy(LockOf(lock));
  // The descriptor is copied out because the record is freed next.
  const int descriptor = lock->descriptor;
  UnAllocate(lock);
  // Streams from FileLockGetStream share the open file: unlock explicitly so
  // that the lock does not live on in them.
  if (qv::os::LockRange(descriptor, F_UNLCK, 0, 0, false) != 0) {
    // Even when the unlock fails, the descriptor is still closed; the unlock's errno is raised and
    // 0 returned.
    const int e = errno;
    qv::os::CloseQuietly(descriptor);
    QV_FAIL_SYSTEM(e);
    return 0;
  }
  if (qv::os::Close(descriptor) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}
