// Named shared-memory segments and inter-process mutexes, and the
// generated names of temporary files and shared objects.
//
// A named object lives while some process has it open, and the first
// opener after the last user went away starts afresh. The kernel's named
// objects outlive their users, so every user holds a shared lock on byte 0
// of the object (an open-file-description lock: it goes with the
// descriptor, also when its process dies). An opener that gets the
// exclusive lock instead is alone: the object is new or stale, and it sets
// it up (zeroed memory, a free mutex) before turning its lock into a shared
// one. A user that can take the exclusive lock when it lets go is the last
// one and removes the name.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/datetime.h>
#include <qvlib/digest.h>
#include <qvlib/error.h>
#include <qvlib/file.h>
#include <qvlib/memory.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "base/internal.h"
#include "sys/internal.h"

namespace qv::sys {
namespace {

constexpr char kAlphabet[] = QV_TEMPORARY_NAME_ALPHABET;
constexpr char kForbidden[] = "/\\:*?";

// ---- names --------------------------------------------------------------------------------

void Append(UByteArray* array, const char* text, size_t length) {
  uint8_t* at = ArrayReserve(array, length + 1, __FILE__, __LINE__);
  std::memcpy(at, text, length);
  array->count += static_cast<uint32_t>(length);
  array->data[array->count] = 0;
}

void Append(UByteArray* array, const char* text) { Append(array, text, std::strlen(text)); }

// Builds "/PelvoraShared<kind>_<token>" (a generated token for NULL).
bool SharedNameInit(const char* token, const char* kind, int32_t create, SharedName* name) {
  ArrayInit(&name->name);
  name->tokenOffset = 0;
  if (token != nullptr) {
    for (const char* c = token; *c != 0; ++c) {
      if (std::strchr(kForbidden, *c) != nullptr) {
        QV_THROW_IN("SharedNameInit", QV_ERR_GENERAL, "invalid token (illegal character %c)",
                    *c);
        ArrayFree(&name->name);
        return false;
      }
    }
  } else if (create == 0) {
    QV_THROW_IN("SharedNameInit", QV_ERR_GENERAL, "missing segment name");
    return false;
  }
  Append(&name->name, "/PelvoraShared");
  Append(&name->name, kind);
  Append(&name->name, "_");
  name->tokenOffset = name->name.count;
  if (token != nullptr) {
    Append(&name->name, token);
  } else {
    MakeTemporaryFileName(&name->name, nullptr, nullptr);
  }
  return true;
}

const char* NameText(const SharedName& name) { return reinterpret_cast<char*>(name.name.data); }

// ---- lifetime -----------------------------------------------------------------------------

// An open named object and whether this opener is its only user (holding
// the exclusive lock, which Share turns into a shared one).
struct Opened {
  int descriptor = -1;
  bool fresh = false;
};

// Opens (creating if needed) the named object and joins its users. A fresh
// object is emptied and given size bytes; a live one must hold at least
// size bytes (else EINVAL). false with errno -1 on failure.
bool OpenShared(const char* name, uint64_t size, Opened* opened) {
  for (;;) {
    bool writable = true;
    int descriptor = os::OpenSharedObject(name, O_RDWR | O_CREAT, 0600);
    if (descriptor < 0 && errno == EACCES) {
      writable = false;
      descriptor = os::OpenSharedObject(name, O_RDONLY, 0);
    }
    if (descriptor < 0) {
      QV_FAIL_ERRNO();
      return false;
    }
    bool fresh = writable && os::LockRange(descriptor, F_WRLCK, 0, 1, false) == 0;
    if (!fresh) {
      // In use, or being set up by its first user: wait for it to be ready.
      if ((writable && errno != EAGAIN && errno != EACCES) || os::LockRange(descriptor, F_RDLCK, 0, 1, true) != 0) {
        QV_FAIL_ERRNO();
        os::CloseQuietly(descriptor);
        return false;
      }
    }
    struct stat info {};
    if (os::FileStatus(descriptor, &info) != 0) {
      QV_FAIL_ERRNO();
      os::CloseQuietly(descriptor);
      return false;
    }
    if (info.st_nlink == 0) {
      // Its last user removed the name while we opened it: start again.
      os::Close(descriptor);
      continue;
    }
    if (fresh) {
      if (os::Truncate(descriptor, 0) != 0 || os::Truncate(descriptor, size) != 0) {
        QV_FAIL_ERRNO();
        os::CloseQuietly(descriptor);
        return false;
      }
    } else if (static_cast<uint64_t>(info.st_size) < size) {
      QV_FAIL_SYSTEM(EINVAL);
      os::CloseQuietly(descriptor);
      return false;
    }
    opened->descriptor = descriptor;
    opened->fresh = fresh;
    return true;
  }
}

// Turns the set-up lock of a fresh object into a user's shared lock.
bool Share(int descriptor) {
  if (os::LockRange(descriptor, F_RDLCK, 0, 1, false) != 0) {
    QV_FAIL_ERRNO();
    return false;
  }
  return true;
}

// Leaves the object's users, removing its name after the last one, and
// closes the descriptor. false with errno -1 when the close failed.
bool LeaveShared(const char* name, int descriptor) {
  if (descriptor < 0) return true;
  if (os::LockRange(descriptor, F_WRLCK, 0, 1, false) == 0) {
    os::ErrorPreserver preserve;
    os::UnlinkSharedObject(name);
  }
  if (os::Close(descriptor) != 0) {
    QV_FAIL_ERRNO();
    return false;
  }
  return true;
}

void FreeName(SharedName* name) {
  os::ErrorPreserver preserve;
  ArrayFree(&name->name);
}

// ---- mutexes ------------------------------------------------------------------------------

bool InitMutex(pthread_mutex_t* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) {
    QV_FAIL_SYSTEM(rc);
    return false;
  }
  return true;
}

// pthread_mutex_clocklock on the monotonic clock. The thread checker does
// not follow this call, so a checked build tells it what happened.
int LockUntil(pthread_mutex_t* lock, const timespec& deadline) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(lock, __tsan_mutex_try_lock);
  const int rc = pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &deadline);
  const bool held = rc == 0 || rc == EOWNERDEAD;
  __tsan_mutex_post_lock(
      lock, held ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
  return rc;
#else
  return pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &deadline);
#endif
}

// The result of a lock call: 1 held; 0 with errno 0 for a time-out; 0 with
// errno -1 otherwise. A holder that died leaves the mutex to this caller,
// which makes it usable again but still reports the abandonment.
int32_t LockResult(pthread_mutex_t* lock, int rc) {
  if (rc == 0) return 1;
  if (rc == EBUSY || rc == ETIMEDOUT) {
    errno = 0;
    return 0;
  }
  if (rc == EOWNERDEAD) pthread_mutex_consistent(lock);
  QV_FAIL_SYSTEM(rc);
  return 0;
}

}  // namespace
}  // namespace qv::sys

// ---- shared memory ----------------------------------------------------------------------------

QV_API SharedMemory* SharedMemoryMap(const char* token, int32_t create, int32_t readOnly,
                                     uint64_t offset, uint64_t size) {
  auto* memory = static_cast<SharedMemory*>(Allocate0(sizeof(SharedMemory)));
  if (!qv::sys::SharedNameInit(token, "Memory", create, &memory->name)) {
    UnAllocate(memory);
    return nullptr;
  }
  memory->view = nullptr;
  memory->size = size;
  memory->create = create;
  memory->readOnly = readOnly != 0 ? 1 : 0;
  memory->handle = -1;
  const char* name = qv::sys::NameText(memory->name);
  qv::sys::Opened opened;
  bool ok = offset + size >= offset &&
            qv::sys::OpenShared(name, offset + size, &opened);
  if (ok) {
    memory->handle = opened.descriptor;
    const int protection = readOnly != 0 ? PROT_READ : PROT_READ | PROT_WRITE;
    void* view = qv::os::MapMemory(nullptr, size, protection, MAP_SHARED, opened.descriptor,
                                   offset);
    if (view == MAP_FAILED) {
      QV_FAIL_ERRNO();
      ok = false;
    } else {
      memory->view = view;
      ok = !opened.fresh || qv::sys::Share(opened.descriptor);
    }
  } else if (offset + size < offset) {
    QV_FAIL_SYSTEM(EINVAL);
  }
  if (!ok) {
    qv::os::ErrorPreserver preserve;
    if (memory->view != nullptr) qv::os::UnmapMemory(memory->view, size);
    qv::sys::LeaveShared(name, static_cast<int>(memory->handle));
    qv::sys::FreeName(&memory->name);
    UnAllocate(memory);
    return nullptr;
  }
  return memory;
}

QV_API SharedMemory* SharedMemoryNew(uint64_t size) {
  return SharedMemoryMap(nullptr, 1, 0, 0, size);
}

QV_API SharedMemory* SharedMemoryMapRead(const char* token, uint64_t size) {
  return SharedMemoryMap(token, 0, 1, 0, size);
}

QV_API SharedMemory* SharedMemoryMapWrite(const char* token, uint64_t size) {
  return SharedMemoryMap(token, 0, 0, 0, size);
}

QV_API int32_t SharedMemoryIsReadOnly(const SharedMemory* memory) { return memory->readOnly; }

QV_API int32_t SharedMemorySetReadOnly(SharedMemory* memory) {
  if (memory == nullptr) {
    QV_THROW(QV_ERR_GENERAL, "NULL shared memory block");
    return 0;
  }
  if (memory->readOnly != 0) return 1;
  if (memory->size != 0 &&
      qv::os::ProtectMemory(memory->view, memory->size, PROT_READ) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  memory->readOnly = 1;
  return 1;
}

QV_API int32_t SharedMemoryGetBuffer(SharedMemory* memory, void** data, uint64_t* size) {
  if (memory == nullptr) {
    QV_THROW(QV_ERR_GENERAL, "NULL shared memory block");
    return 0;
  }
  if (memory->view == nullptr) {
    QV_THROW(QV_ERR_GENERAL, "invalid shared memory block");
    return 0;
  }
  *data = memory->view;
  *size = memory->size;
  return 1;
}

QV_API const char* SharedMemoryGetName(const SharedMemory* memory) {
  return qv::sys::NameText(memory->name) + memory->name.tokenOffset;
}

QV_API int32_t SharedMemoryUnmap(SharedMemory* memory) {
  int32_t result = 1;
  if (memory->view != nullptr && qv::os::UnmapMemory(memory->view, memory->size) != 0) {
    QV_FAIL_ERRNO();
    result = 0;
  }
  memory->view = nullptr;
  if (!qv::sys::LeaveShared(qv::sys::NameText(memory->name), static_cast<int>(memory->handle))) {
    result = 0;
  }
  memory->handle = -1;
  qv::sys::FreeName(&memory->name);
  UnAllocate(memory);
  return result;
}

QV_API void SharedMemoryRemove(const char* /*token*/) {}

// ---- inter-process mutexes -------------------------------------------------------------------

QV_API SharedMutex* SharedMutexNew(const char* token, int32_t create) {
  auto* mutex = static_cast<SharedMutex*>(Allocate0(sizeof(SharedMutex)));
  if (!qv::sys::SharedNameInit(token, "Lock", create, &mutex->name)) {
    UnAllocate(mutex);
    return nullptr;
  }
  mutex->create = create;
  mutex->handle = -1;
  mutex->lock = nullptr;
  const char* name = qv::sys::NameText(mutex->name);
  constexpr uint64_t kBytes = sizeof(pthread_mutex_t);
  qv::sys::Opened opened;
  bool ok = qv::sys::OpenShared(name, kBytes, &opened);
  bool exists = false;
  if (ok) {
    mutex->handle = opened.descriptor;
    if (create != 0 && !opened.fresh) {
      exists = true;
      ok = false;
      QV_FAIL_SYSTEM(EEXIST);
    }
  }
  if (ok) {
    void* view = qv::os::MapMemory(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                                   opened.descriptor, 0);
    if (view == MAP_FAILED) {
      QV_FAIL_ERRNO();
      ok = false;
    } else {
      mutex->lock = view;
      ok = !opened.fresh || (qv::sys::InitMutex(static_cast<pthread_mutex_t*>(view)) &&
                             qv::sys::Share(opened.descriptor));
    }
  }
  if (!ok) {
    {
      qv::os::ErrorPreserver preserve;
      if (mutex->lock != nullptr) qv::os::UnmapMemory(mutex->lock, kBytes);
      qv::sys::LeaveShared(name, static_cast<int>(mutex->handle));
      qv::sys::FreeName(&mutex->name);
      UnAllocate(mutex);
    }
    if (exists) QV_RETHROW("the Mutex already exists");
    return nullptr;
  }
  return mutex;
}

QV_API int32_t SharedMutexAcquire(SharedMutex* mutex) {
  auto* lock = static_cast<pthread_mutex_t*>(mutex->lock);
  return qv::sys::LockResult(lock, pthread_mutex_lock(lock));
}

QV_API int32_t SharedMutexTimedAcquire(SharedMutex* mutex, int32_t milliseconds) {
  auto* lock = static_cast<pthread_mutex_t*>(mutex->lock);
  if (milliseconds < 0) return qv::sys::LockResult(lock, pthread_mutex_lock(lock));
  if (milliseconds == 0) return qv::sys::LockResult(lock, pthread_mutex_trylock(lock));
  const timespec deadline = qv::os::MonotonicDeadline(static_cast<uint64_t>(milliseconds));
  return qv::sys::LockResult(lock, qv::sys::LockUntil(lock, deadline));
}

QV_API void SharedMutexRelease(SharedMutex* mutex) {
  const int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex->lock));
  if (rc != 0) {
    QV_FAIL_SYSTEM(rc);
    QV_LOG_ERROR(QV_LEVEL_FATAL, "mutex operation failed");
  }
}

QV_API int32_t SharedMutexDelete(SharedMutex* mutex) {
  int32_t result = 1;
  if (mutex->lock != nullptr &&
      qv::os::UnmapMemory(mutex->lock, sizeof(pthread_mutex_t)) != 0) {
    QV_FAIL_ERRNO();
    result = 0;
  }
  mutex->lock = nullptr;
  if (!qv::sys::LeaveShared(qv::sys::NameText(mutex->name), static_cast<int>(mutex->handle))) {
    result = 0;
  }
  mutex->handle = -1;
  qv::sys::FreeName(&mutex->name);
  UnAllocate(mutex);
  return result;
}

QV_API const char* SharedMutexGetName(const SharedMutex* mutex) {
  return qv::sys::NameText(mutex->name) + mutex->name.tokenOffset;
}

QV_API void SharedMutexRemove(const char* /*token*/) {}

// ---- names ------------------------------------------------------------------------------------

QV_API char* CreateTemporaryFileName(char* buffer) {
  auto v = static_cast<uint32_t>(QVRandULong(nullptr));
  char* at = buffer + std::strlen(buffer);
  for (int i = 0; i < 6; ++i, v /= 36) *at++ = qv::sys::kAlphabet[v % 36];
  *at = 0;
  return buffer;
}

QV_API void MakeTemporaryFileName(UByteArray* array, const char* prefix, const char* suffix) {
  uint64_t r = QVRandULong(nullptr);
  uint64_t t = Microseconds();
  if (prefix != nullptr) qv::sys::Append(array, prefix);
  char unique[26];
  for (int i = 0; i < 13; ++i, t /= 36, r /= 36) {
    unique[2 * i] = qv::sys::kAlphabet[t % 36];
    unique[2 * i + 1] = qv::sys::kAlphabet[r % 36];
  }
  qv::sys::Append(array, unique, sizeof(unique));
  if (suffix != nullptr) qv::sys::Append(array, suffix);
}
