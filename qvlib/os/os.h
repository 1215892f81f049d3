// os/os.h - the Linux layer: the platform's last error, clocks, locks and
// the system calls that every subsystem shares.
#ifndef QVLIB_OS_OS_H
#define QVLIB_OS_OS_H

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qv::os {

// The platform's last error, behind errno -1. Initial-exec so that signal
// handlers may read it.
extern constinit thread_local uint32_t lastError __attribute__((tls_model("initial-exec")));

// A system call failed with error e: make it the pending error.
inline void Fail(int e) {
  lastError = static_cast<uint32_t>(e);
  errno = -1;
}
// As Fail, with the errno the failing call left.
inline void FailErrno() { Fail(errno); }

// Saves errno and the last error on construction and puts them back on
// destruction, so that reaching library state never disturbs a pending error.
class ErrorPreserver {
 public:
  ErrorPreserver() : errno_(errno), last_(lastError) {}
  ~ErrorPreserver() {
    lastError = last_;
    errno = errno_;
  }
  ErrorPreserver(const ErrorPreserver&) = delete;
  ErrorPreserver& operator=(const ErrorPreserver&) = delete;

 private:
  int errno_;
  uint32_t last_;
};

// The text of an errno value (GNU strerror_r), never NULL.
const char* ErrorText(int e, char* buffer, size_t size);

// Clocks.
uint64_t NowMilliseconds();    // wall clock, ms since 1970-01-01 UTC
uint64_t NowMicroseconds1601();  // wall clock, us since 1601-01-01 UTC
uint64_t MonotonicMilliseconds();

// Kernel thread id of the calling thread.
uint64_t ThreadId();

// The system page size, read once.
uint64_t PageSize();

// A recursive lock with constant initialisation, for process-wide state.
class StaticLock {
 public:
  constexpr StaticLock() = default;
  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }
  // In a forked child, for a lock its thread took before the fork: the
  // thread has a new kernel id there and may no longer release it, so the
  // lock starts afresh.
  void ResetInChild() {
    pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    mutex_ = fresh;
  }

 private:
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

class LockGuard {
 public:
  explicit LockGuard(StaticLock& lock) : lock_(lock) { lock_.Lock(); }
  ~LockGuard() { lock_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  StaticLock& lock_;
};

// Sets the size of the open file: cut, or grown (with written zeros when
// fill is set, then synced to disk). 1, or 0 with errno -1.
int32_t SetFileSize(int descriptor, uint64_t size, bool fill);

// Reads a small text file (such as one under /proc) into buffer with plain
// open/read, NUL-terminated; the number of bytes read, or -1.
long ReadSmallFile(const char* path, char* buffer, size_t size);

}  // namespace qv::os

#endif  // QVLIB_OS_OS_H
