// The system-call table and the descriptor calls and waits built on it:
// the one place where an interrupted call is retried.
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
// This C library's header lacks the C++ linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "os/os.h"

namespace qv::os {
namespace {

// open(2) takes its mode as a variadic argument; the table wants a fixed
// signature.
int OpenFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// fcntl(2) is variadic too.
int LockFile(int descriptor, int command, struct flock* range) {
  // Hands the range straight to fcntl as its third argument; the table's lock entry points here,
  // and LockRange reaches it only through Calls().
  return ::fcntl(descriptor, command, range);
}

// And so is ioctl(2).
int ControlInt(int descriptor, unsigned long request, int* value) {
  return ::ioctl(descriptor, request, value);
}

// Repeats a call for as long as a signal interrupts it.
template <typename Call>
auto Retry(Call call) {
  // The test works for any call that returns a negative value on failure and sets errno; each
  // round repeats the call with the same captured arguments.
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace

// Aggregate initialization is positional, so the entries must follow the order in which
// SystemCalls declares its members; Calls().spawn and Calls().lock, for example, land on
// posix_spawn and LockFile.
constinit const SystemCalls kSystemCalls = {
    OpenFile, ::close, ::read, ::write, ::pread, ::pwrite, ::fsync,
    ::ftruncate, ::poll, ::socket, ::connect, ::accept4, ::recv, ::send,
    ::fstat, ::rename, ::link, ::unlink, ::rmdir, ::mmap, ::munmap, ::msync, ::copy_file_range,
    ::shm_open, ::shm_unlink, LockFile, ::statvfs, ::listen, ::sendto, ::recvfrom,
    ::unlinkat, ::posix_spawn, ::pidfd_open, ::shutdown, ControlInt, ::fork, ::epoll_create1,
    ::epoll_ctl, ::epoll_wait, ::eventfd,
};

// Starts at the default table, so calls work before anything replaces it.
constinit std::atomic<const SystemCalls*> systemCalls{&kSystemCalls};

// A null table puts the default back. The previous table is returned, so a caller that installs
// its own can restore what was there before.
const SystemCalls* ReplaceSystemCalls(const SystemCalls* table) {
  return systemCalls.exchange(table != nullptr ? table : &kSystemCalls,
                              std::memory_order_acq_rel);
}

// ---- descriptors ------------------------------------------------------------------

int Open(const char* path, int flags, mode_t mode) {
  // Close-on-exec is always added, so no descriptor opened here leaks into a process started by
  // spawn or fork and exec.
  return Retry([&] { return Calls().open(path, flags | O_CLOEXEC, mode); });
}

// Not retried: on Linux the descriptor is released even when close reports EINTR, so a second
// close could hit a descriptor another thread has just received.
int Close(int descriptor) { return Calls().close(descriptor); }

int FileSystemStatus(const char* path, struct statvfs* info) {
  return Retry([&] { return Calls().statvfs(path, info); });
}

// For error paths: errno still holds the earlier failure afterwards, and close's own result is
// dropped.
void CloseQuietly(int descriptor) {
  ErrorPreserver preserve;
  Calls().close(descriptor);
}

ssize_t Read(int descriptor, void* buffer, size_t size) {
  return Retry([&] { return Calls().read(descriptor, buffer, size); });
}

ssize_t Write(int descriptor, const void* data, size_t size) {
  return Retry([&] { return Calls().write(descriptor, data, size); });
}

ssize_t ReadAt(int descriptor, void* buffer, size_t size, uint64_t offset) {
  return Retry([&] { return Calls().pread(descriptor, buffer, size, static_cast<off_t>(offset)); });
}

ssize_t WriteAt(int descriptor, const void* data, size_t size, uint64_t offset) {
  return Retry([&] { return Calls().pwrite(descriptor, data, size, static_cast<off_t>(offset)); });
}

int Sync(int descriptor) {
  return Retry([&] { return Calls().fsync(descriptor); });
}

int Truncate(int descriptor, uint64_t size) {
  return Retry([&] { return Calls().ftruncate(descriptor, static_cast<off_t>(size)); });
}

// Writes the flags only when they change, so asking for the current mode costs one call.
int SetNonBlocking(int descriptor, bool on) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return -1;
  int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags && fcntl(descriptor, F_SETFL, wanted) != 0) return -1;
  return 0;
}

int64_t Seek(int descriptor, int64_t offset, int whence) {
  return lseek(descriptor, static_cast<off_t>(offset), whence);
}

// Both ends are close-on-exec.
int NewPipe(int ends[2]) { return pipe2(ends, O_CLOEXEC); }

int FileStatus(int descriptor, struct stat* info) { return Calls().fstat(descriptor, info); }

// ---- files by name ----------------------------------------------------------------

int Rename(const char* from, const char* to) { return Calls().rename(from, to); }

int Link(const char* from, const char* to) { return Calls().link(from, to); }

int Unlink(const char* path) { return Calls().unlink(path); }

int RemoveDirectory(const char* path) { return Calls().rmdir(path); }

int MakeDirectory(const char* path, mode_t mode) { return ::mkdir(path, mode); }

// As with Open, close-on-exec is always added.
int OpenAt(int directory, const char* name, int flags, mode_t mode) {
  return Retry([&] { return ::openat(directory, name, flags | O_CLOEXEC, mode); });
}

int UnlinkAt(int directory, const char* name, int flags) {
  return Calls().unlinkat(directory, name, flags);
}

int StatusAt(int directory, const char* name, struct stat* info, int flags) {
  return ::fstatat(directory, name, info, flags);
}

// Flags must be 0; when offset pointers are given, they advance by the bytes copied and the file
// positions stay put.
ssize_t CopyRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t size) {
  return Retry([&] { return Calls().copy_file_range(in, inOffset, out, outOffset, size, 0); });
}

// ---- processes --------------------------------------------------------------------

int SpawnProcess(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const* arguments,
                 char* const* environment) {
  return Calls().spawn(pid, path, actions, attributes, arguments, environment);
}

// The descriptor keeps naming this process, so later signals and waits through it cannot reach
// another process that reuses the number.
int OpenProcess(pid_t pid) { return Calls().pidfd_open(pid, 0); }

int SignalProcess(int descriptor, int signal) {
  return ::pidfd_send_signal(descriptor, signal, nullptr, 0);
}

// waitid is called through syscall with P_PIDFD, and it returns 0 on success. An interrupted wait
// starts again.
int WaitProcess(int descriptor, siginfo_t* info, int options, struct rusage* usage) {
  return Retry([&] {
    return static_cast<int>(::syscall(SYS_waitid, P_PIDFD, descriptor, info, options, usage));
  });
}

pid_t ReapProcess(pid_t pid, int* status, int options, struct rusage* usage) {
  return Retry([&] { return ::wait4(pid, status, options, usage); });
}

int GetPriority(pid_t pid, int* nice) {
  // -1 is a legal nice value, so errno is cleared first, and only -1 together with a set errno is
  // a failure: a process at nice -1 yields value -1 with errno 0 and succeeds.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (value == -1 && errno != 0) return -1;
  *nice = value;
  return 0;
}

int SetProcessPriority(pid_t pid, int nice) {
  char path[40];
  // 40 bytes hold "/proc/", at most eleven characters of a pid, "/task" and the NUL.
  std::snprintf(path, sizeof(path), "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) {
    // A missing task directory means the process is gone, which is reported the way setpriority
    // reports it.
    if (errno == ENOENT) errno = ESRCH;
    return -1;
  }
  // A thread started while the list is read may keep its creator's old
  // value; setting the main thread first keeps that window to threads the
  // others start.
  int failure = 0;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) failure = errno;
  while (failure == 0) {
    // readdir returns null both at the end and on error; only a set errno tells them apart, and 0
    // ends the loop as success.
    errno = 0;
    const dirent* entry = ::readdir(tasks);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    // Skips the "." and ".." entries, anything else not wholly numeric, and the main thread
    // already set above.
    if (end == entry->d_name || *end != 0 || tid == pid) continue;
    // A thread that ended meanwhile is no failure.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH) {
      failure = errno;
    }
  }
  ::closedir(tasks);
  if (failure != 0) {
    // Restored here because closedir may have changed errno since the failure.
    errno = failure;
    return -1;
  }
  return 0;
}

// ---- mappings and shared objects --------------------------------------------------

void* MapMemory(void* address, size_t size, int protection, int flags, int descriptor,
                uint64_t offset) {
  // Failure is MAP_FAILED, not a negative number, so this call is not retried.
  return Calls().mmap(address, size, protection, flags, descriptor, static_cast<off_t>(offset));
}

int UnmapMemory(void* address, size_t size) { return Calls().munmap(address, size); }

int SyncMemory(void* address, size_t size, int flags) {
  return Calls().msync(address, size, flags);
}

int LockMemory(const void* address, size_t size) { return mlock(address, size); }

int UnlockMemory(const void* address, size_t size) { return munlock(address, size); }

int ProtectMemory(void* address, size_t size, int protection) {
  return mprotect(address, size, protection);
}

int OpenSharedObject(const char* name, int flags, mode_t mode) {
  return Retry([&] { return Calls().shm_open(name, flags | O_CLOEXEC, mode); });
}

int UnlinkSharedObject(const char* name) { return Calls().shm_unlink(name); }

// These locks belong to the open file description, not the process. A length of 0 reaches to the
// end of the file. Without wait, a held lock fails at once, typically with EAGAIN; with it, a wait
// cut short by a signal starts again.
int LockRange(int descriptor, short type, uint64_t start, uint64_t length, bool wait) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(start);
  range.l_len = static_cast<off_t>(length);
  range.l_pid = 0;  // required by open-file-description locks
  return Retry([&] {
    return Calls().lock(descriptor, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  });
}

// ---- waiting ----------------------------------------------------------------------

namespace {

// What one poll may wait of timeoutMs counted from start: -1 without a
// limit, else the time left (0 once it has passed), at most INT_MAX.
int WaitLeft(uint64_t start, int64_t timeoutMs) {
  if (timeoutMs < 0) return -1;
  // With timeoutMs 100 and 30 ms gone, 70 is left; after 130 ms the 0 lets poll only check
  // readiness. A time-out of 3,000,000,000 ms is cut to INT_MAX for a single poll.
  int64_t left = timeoutMs - static_cast<int64_t>(MonotonicMilliseconds() - start);
  if (left < 0) left = 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

int PollDescriptor(int descriptor, short events, int64_t timeoutMs) {
  uint64_t start = MonotonicMilliseconds();
  for (;;) {
    const int wait = WaitLeft(start, timeoutMs);
    // POLLPRI is added so urgent data wakes the wait too. Of the returned events only POLLNVAL is
    // treated as an error; hang-up and error count as ready.
    pollfd entry{descriptor, static_cast<short>(events | POLLPRI), 0};
    int rc = Calls().poll(&entry, 1, wait);
    if (rc > 0) {
      if (entry.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      return 1;
    }
    if (rc == 0) {
      if (wait == INT_MAX) continue;  // a time-out longer than one poll can wait
      return 0;
    }
    // An interrupted wait goes on for what is left of the time-out.
    if (errno != EINTR) return -1;
  }
}

// An interrupted wait with a limit returns 0 as if it had timed out rather than start the full
// time-out again; only an unlimited wait is repeated.
int PollDescriptors(pollfd* entries, nfds_t count, int timeoutMs) {
  for (;;) {
    int rc = Calls().poll(entries, count, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc;
    if (timeoutMs >= 0) return 0;
  }
}

// Unlike PollDescriptor, the events are left as poll set them, POLLNVAL included, for the caller
// to check per entry.
int WaitDescriptors(pollfd* entries, nfds_t count, int64_t timeoutMs) {
  uint64_t start = MonotonicMilliseconds();
  for (;;) {
    const int wait = WaitLeft(start, timeoutMs);
    int rc = Calls().poll(entries, count, wait);
    if (rc > 0) return rc;
    if (rc == 0) {
      if (wait == INT_MAX) continue;  // a time-out longer than one poll can wait
      return 0;
    }
    // An interrupted wait goes on for what is left of the time-out.
    if (errno != EINTR) return -1;
  }
}

int NewEventSet() { return Calls().epoll_create1(EPOLL_CLOEXEC); }

int ControlEventSet(int set, int operation, int descriptor, epoll_event* event) {
  return Calls().epoll_ctl(set, operation, descriptor, event);
}

int WaitEventSet(int set, epoll_event* events, int count, int64_t timeoutMs) {
  uint64_t start = MonotonicMilliseconds();
  for (;;) {
    const int wait = WaitLeft(start, timeoutMs);
    int rc = Calls().epoll_wait(set, events, count, wait);
    if (rc > 0) return rc;
    if (rc == 0) {
      if (wait == INT_MAX) continue;  // a time-out longer than one wait can take
      return 0;
    }
    // An interrupted wait goes on for what is left of the time-out.
    if (errno != EINTR) return -1;
  }
}

// The counter starts at 0 and never blocks: reading it at 0 fails with EAGAIN.
int NewEventCounter() { return Calls().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

int SemaphoreWait(sem_t* semaphore) {
  return Retry([&] { return sem_wait(semaphore); });
}

// With the count at 0 this fails with EAGAIN rather than waiting.
int SemaphoreTryWait(sem_t* semaphore) {
  return Retry([&] { return sem_trywait(semaphore); });
}

int SemaphoreWaitUntil(sem_t* semaphore, clockid_t clock, const timespec& deadline) {
  // The deadline is absolute, so a retry after a signal does not stretch the wait; passing it
  // fails with ETIMEDOUT.
  return Retry([&] { return sem_clockwait(semaphore, clock, &deadline); });
}

void SleepUntil(clockid_t clock, const timespec& deadline) {
  // An absolute deadline, so that signals neither shorten nor stretch it.
  while (clock_nanosleep(clock, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void Pause(uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500,000,000 ns. The sleep is not resumed, so a signal can end it
  // early.
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// ---- sockets ----------------------------------------------------------------------

int Connect(int descriptor, const sockaddr* address, socklen_t length) {
  if (Calls().connect(descriptor, address, length) == 0) return 0;
  // An interrupted connect goes on in the background, and calling connect again would fail with
  // EALREADY; as EINPROGRESS the caller waits for writability and reads the result with
  // PendingError.
  if (errno == EINTR) errno = EINPROGRESS;
  return -1;
}

int Accept(int listener, sockaddr* address, socklen_t* length, int flags) {
  // The accepted descriptor is always close-on-exec, whatever flags the caller gives.
  return Retry(
      [&] { return Calls().accept4(listener, address, length, flags | SOCK_CLOEXEC); });
}

int Listen(int descriptor, int backlog) { return Calls().listen(descriptor, backlog); }

ssize_t SendTo(int descriptor, const void* data, size_t size, int flags,
               const sockaddr* address, socklen_t length) {
  return Retry([&] {
    // MSG_NOSIGNAL turns a send to a peer that has gone into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    return Calls().sendto(descriptor, data, size, flags | MSG_NOSIGNAL, address, length);
  });
}

ssize_t ReceiveFrom(int descriptor, void* buffer, size_t size, int flags, sockaddr* address,
                    socklen_t* length) {
  return Retry([&] { return Calls().recvfrom(descriptor, buffer, size, flags, address, length); });
}

ssize_t Receive(int descriptor, void* buffer, size_t size, int flags) {
  return Retry([&] { return Calls().recv(descriptor, buffer, size, flags); });
}

ssize_t Send(int descriptor, const void* data, size_t size, int flags) {
  return Retry([&] { return Calls().send(descriptor, data, size, flags | MSG_NOSIGNAL); });
}

}  // namespace qv::os
