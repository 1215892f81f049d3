// os/os.h - the Linux layer: the platform's last error, clocks, locks and
// the system calls that every subsystem shares.
//
// The calls that can fail for reasons outside the program (a full disk, a
// peer, a signal) go through one table of system calls, so that white-box
// tests can make any of them fail. The wrappers below are the only places
// that retry a call a signal interrupted. Unless a function says otherwise
// it fails as its system call does: -1 with errno set.
#ifndef QVLIB_OS_OS_H
#define QVLIB_OS_OS_H

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <spawn.h>
#include <time.h>

#include <atomic>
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
// The monotonic clock's time milliseconds from now, as an absolute deadline
// for the waits that take one (wall-clock changes never move it).
timespec MonotonicDeadline(uint64_t milliseconds);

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

// ---- the system-call table ------------------------------------------------------

// The system calls behind the wrappers below.
struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int descriptor);
  ssize_t (*read)(int descriptor, void* buffer, size_t size);
  ssize_t (*write)(int descriptor, const void* data, size_t size);
  ssize_t (*pread)(int descriptor, void* buffer, size_t size, off_t offset);
  ssize_t (*pwrite)(int descriptor, const void* data, size_t size, off_t offset);
  int (*fsync)(int descriptor);
  int (*ftruncate)(int descriptor, off_t size);
  int (*poll)(pollfd* entries, nfds_t count, int timeoutMs);
  int (*socket)(int family, int type, int protocol);
  int (*connect)(int descriptor, const sockaddr* address, socklen_t length);
  int (*accept4)(int descriptor, sockaddr* address, socklen_t* length, int flags);
  ssize_t (*recv)(int descriptor, void* buffer, size_t size, int flags);
  ssize_t (*send)(int descriptor, const void* data, size_t size, int flags);
  int (*fstat)(int descriptor, struct stat* info);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
  void* (*mmap)(void* address, size_t size, int protection, int flags, int descriptor,
                off_t offset);
  int (*munmap)(void* address, size_t size);
  int (*msync)(void* address, size_t size, int flags);
  ssize_t (*copy_file_range)(int in, off_t* inOffset, int out, off_t* outOffset, size_t size,
                             unsigned flags);
  int (*shm_open)(const char* name, int flags, mode_t mode);
  int (*shm_unlink)(const char* name);
  // fcntl(2) with a struct flock argument (the byte-range lock commands).
  int (*lock)(int descriptor, int command, struct flock* range);
  int (*statvfs)(const char* path, struct statvfs* info);
  int (*listen)(int descriptor, int backlog);
  ssize_t (*sendto)(int descriptor, const void* data, size_t size, int flags,
                    const sockaddr* address, socklen_t length);
  ssize_t (*recvfrom)(int descriptor, void* buffer, size_t size, int flags, sockaddr* address,
                      socklen_t* length);
  int (*unlinkat)(int directory, const char* name, int flags);
  // posix_spawn(3): 0, or the error number.
  int (*spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attributes, char* const* arguments,
               char* const* environment);
  int (*pidfd_open)(pid_t pid, unsigned int flags);
  int (*shutdown)(int descriptor, int how);
  // ioctl(2) with an int argument (the socket queue counters).
  int (*ioctl)(int descriptor, unsigned long request, int* value);
  // fork(2), with the C library's fork handlers.
  pid_t (*fork)();
  int (*epoll_create1)(int flags);
  int (*epoll_ctl)(int epoll, int operation, int descriptor, epoll_event* event);
  int (*epoll_wait)(int epoll, epoll_event* events, int count, int timeoutMs);
  int (*eventfd)(unsigned int initial, int flags);
};

// The real system calls.
extern const SystemCalls kSystemCalls;

// The table in use: kSystemCalls unless a test put another in its place.
extern constinit std::atomic<const SystemCalls*> systemCalls;
inline const SystemCalls& Calls() { return *systemCalls.load(std::memory_order_acquire); }

// For tests only: makes table the one in use (nullptr: the real calls) and
// returns the one it replaces. The table must outlive its use; threads
// that are inside a call at the switch finish it with the old table.
const SystemCalls* ReplaceSystemCalls(const SystemCalls* table);

// ---- descriptors ------------------------------------------------------------------

// open(2), always close-on-exec.
int Open(const char* path, int flags, mode_t mode = 0);
// close(2). Never retried: Linux has let go of the descriptor even when a
// signal interrupts the call, and a second close could hit a descriptor
// that another thread has just opened.
int Close(int descriptor);
// Closes, keeping errno and the last error (for clean-up after a failure).
void CloseQuietly(int descriptor);
ssize_t Read(int descriptor, void* buffer, size_t size);
ssize_t Write(int descriptor, const void* data, size_t size);
ssize_t ReadAt(int descriptor, void* buffer, size_t size, uint64_t offset);
ssize_t WriteAt(int descriptor, const void* data, size_t size, uint64_t offset);
int Sync(int descriptor);
int Truncate(int descriptor, uint64_t size);
// Switches O_NONBLOCK on or off: 0, or -1.
int SetNonBlocking(int descriptor, bool on);
// lseek(2): the new position, or -1.
int64_t Seek(int descriptor, int64_t offset, int whence);
// pipe2(2), both ends close-on-exec; ends[0] reads.
int NewPipe(int ends[2]);
// fstat(2).
int FileStatus(int descriptor, struct stat* info);
// statvfs(3): the figures of the file system that holds path.
int FileSystemStatus(const char* path, struct statvfs* info);

// ---- files by name ----------------------------------------------------------------

// rename(2), link(2), unlink(2), rmdir(2).
int Rename(const char* from, const char* to);
int Link(const char* from, const char* to);
int Unlink(const char* path);
int RemoveDirectory(const char* path);
// mkdir(2); directory entries relative to an open directory (openat(2),
// always close-on-exec, and unlinkat(2)); fstatat(2).
int MakeDirectory(const char* path, mode_t mode);
int OpenAt(int directory, const char* name, int flags, mode_t mode = 0);
int UnlinkAt(int directory, const char* name, int flags);
int StatusAt(int directory, const char* name, struct stat* info, int flags);
// copy_file_range(2) from the file position of in (or *inOffset) to that of
// out (or *outOffset): the count copied, 0 at the end of in, or -1.
ssize_t CopyRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t size);

// ---- processes --------------------------------------------------------------------

// posix_spawn(3) (no search along PATH): 0 with *pid set, or the error
// number (errno is not used).
int SpawnProcess(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const* arguments,
                 char* const* environment);
// pidfd_open(2): a close-on-exec descriptor that names the process (also
// once it has ended, until it is reaped), or -1.
int OpenProcess(pid_t pid);
// pidfd_send_signal(2).
int SignalProcess(int descriptor, int signal);
// waitid(2) on a process descriptor (P_PIDFD), retried after a signal:
// 0, or -1 (ECHILD: not this process's child, or already reaped). usage
// (may be NULL) gets the resources of a child this call reaps (the
// system call has that argument; the C library's wrapper drops it).
int WaitProcess(int descriptor, siginfo_t* info, int options, struct rusage* usage);
// wait4(2) for one child, retried after a signal: its pid, 0 (WNOHANG and
// still running), or -1.
pid_t ReapProcess(pid_t pid, int* status, int options, struct rusage* usage);
// The nice value of a process (of its main thread) into *nice: 0, or -1.
int GetPriority(pid_t pid, int* nice);
// Gives every thread of a process the nice value (Linux keeps one per
// thread): 0, or -1 with the first refusal's errno (ESRCH: no such
// process).
int SetProcessPriority(pid_t pid, int nice);

// ---- mappings and shared objects --------------------------------------------------

// mmap(2), munmap(2) and msync(2); MapMemory fails with MAP_FAILED.
void* MapMemory(void* address, size_t size, int protection, int flags, int descriptor,
                uint64_t offset);
int UnmapMemory(void* address, size_t size);
int SyncMemory(void* address, size_t size, int flags);

// mlock(2), munlock(2) and mprotect(2) on page-aligned ranges.
int LockMemory(const void* address, size_t size);
int UnlockMemory(const void* address, size_t size);
int ProtectMemory(void* address, size_t size, int protection);

// shm_open(3) (close-on-exec) and shm_unlink(3).
int OpenSharedObject(const char* name, int flags, mode_t mode);
int UnlinkSharedObject(const char* name);

// An open-file-description lock on the byte range [start, start + length)
// (length 0: to the end), held by the open file rather than by the process,
// so that closing another descriptor of the same file keeps it. type is
// F_RDLCK, F_WRLCK or F_UNLCK; a lock already held is converted in one
// step. Without wait a conflicting lock fails with EAGAIN.
int LockRange(int descriptor, short type, uint64_t start, uint64_t length, bool wait);

// Sets the size of the open file: cut, or grown (with written zeros when
// fill is set, then synced to disk). 1, or 0 with errno -1; sizes of 2^63
// and more fail with EFBIG.
int32_t SetFileSize(int descriptor, uint64_t size, bool fill);

// ---- waiting ----------------------------------------------------------------------

// Waits up to timeoutMs (negative: no limit) for events (or an exceptional
// condition) on a descriptor: 1 ready, 0 time-out, -1 failure (errno set;
// EBADF for a descriptor that is not open). Signals do not stretch the
// time-out.
int PollDescriptor(int descriptor, short events, int64_t timeoutMs);

// sem_wait(3), sem_trywait(3) and sem_clockwait(3) on an absolute deadline.
int SemaphoreWait(sem_t* semaphore);
int SemaphoreTryWait(sem_t* semaphore);
int SemaphoreWaitUntil(sem_t* semaphore, clockid_t clock, const timespec& deadline);

// poll(2) on several descriptors; a signal does not end a wait without
// limit (timeoutMs negative), and ends a limited one as a time-out (0).
int PollDescriptors(pollfd* entries, nfds_t count, int timeoutMs);

// poll(2) on several descriptors for up to timeoutMs (negative: no limit);
// signals neither cut nor stretch the wait. The count of ready entries, 0
// at the time-out, or -1.
int WaitDescriptors(pollfd* entries, nfds_t count, int64_t timeoutMs);

// A new readiness set (epoll_create1(2)), close-on-exec.
int NewEventSet();
// epoll_ctl(2).
int ControlEventSet(int set, int operation, int descriptor, epoll_event* event);
// epoll_wait(2) for up to timeoutMs (negative: no limit); signals neither
// cut nor stretch the wait. The count of events, 0 at the time-out, or -1.
int WaitEventSet(int set, epoll_event* events, int count, int64_t timeoutMs);
// A new non-blocking, close-on-exec event counter (eventfd(2)) that starts
// at 0.
int NewEventCounter();

// Sleeps until the absolute deadline of the clock.
void SleepUntil(clockid_t clock, const timespec& deadline);
// Sleeps for about milliseconds; a signal may cut the sleep short.
void Pause(uint32_t milliseconds);

// ---- sockets ----------------------------------------------------------------------

// A new socket, close-on-exec; IPv6 sockets are IPv6-only (one family per
// socket, as the library's address records carry one). The descriptor, or
// -1 with the platform error pending (Fail).
int NewSocket(int family, int type);

// connect(2). A blocking connect that a signal interrupts goes on in the
// background: it fails with EINPROGRESS, as a non-blocking one does, and
// the caller waits for it the same way.
int Connect(int descriptor, const sockaddr* address, socklen_t length);

// accept4(2) with flags (such as SOCK_NONBLOCK), the new descriptor
// close-on-exec.
int Accept(int listener, sockaddr* address, socklen_t* length, int flags = 0);

// listen(2).
int Listen(int descriptor, int backlog);

// sendto(2), never raising SIGPIPE, and recvfrom(2); address may be NULL.
ssize_t SendTo(int descriptor, const void* data, size_t size, int flags,
               const sockaddr* address, socklen_t length);
ssize_t ReceiveFrom(int descriptor, void* buffer, size_t size, int flags, sockaddr* address,
                    socklen_t* length);

// setsockopt(2) and getsockopt(2).
int SetSocketOption(int descriptor, int level, int name, const void* value, socklen_t length);
int GetSocketOption(int descriptor, int level, int name, void* value, socklen_t* length);

// The index of the network interface that holds the IPv6 address (16 bytes,
// network order), or 0 when none does.
unsigned InterfaceIndexOf(const uint8_t* address);

// recv(2) and send(2); sends never raise SIGPIPE.
ssize_t Receive(int descriptor, void* buffer, size_t size, int flags);
ssize_t Send(int descriptor, const void* data, size_t size, int flags);

// bind(2) and shutdown(2).
int Bind(int descriptor, const sockaddr* address, socklen_t length);
int Shutdown(int descriptor, int how);

// Whether the descriptor is a TCP socket; errno stays as it was.
bool IsTcpSocket(int descriptor);

// Closes a TCP socket without losing bytes that it has accepted for
// sending. Closing a socket whose input holds unread bytes (or that
// receives bytes after the close) makes the system reset the connection
// and throw away what it has not delivered yet. So when input waits, or
// sent bytes are not yet acknowledged while the peer may still send, the
// sending side is shut first and the input read and thrown away until the
// peer ends, everything sent (the end included) is acknowledged, or
// waitMs have passed; a peer that keeps sending can hold the close no
// longer than that. Otherwise the socket closes at once. Returns close(2)'s
// result, with errno as close(2) left it.
int CloseTcpSocket(int descriptor, int64_t waitMs);

// The socket's own address, or with peer its peer's, into storage: 0 with
// *length set, or -1.
int SocketAddress(int descriptor, bool peer, sockaddr_storage* storage, socklen_t* length);

// The error that ended a non-blocking connect (0: connected) into *error:
// 0, or -1.
int PendingError(int descriptor, int* error);

// For a connected TCP stream: keep-alive probes on, the small-segment delay
// off. 0, or -1.
int SetStreamOptions(int descriptor);

// The effective user id of a local socket's peer: 0, or -1.
int PeerUser(int descriptor, uid_t* uid);
// The effective user and group ids of a local socket's peer: 0, or -1.
int PeerCredentials(int descriptor, uid_t* uid, gid_t* gid);

// The abstract Unix-domain address "qv.<base>.<name>.<port>" after a
// leading NUL (nothing on disk; gone with the last socket); name is read up
// to 15 bytes. Returns the address length, or 0 when the text does not fit
// (it is never cut: a cut text could name another endpoint).
socklen_t LocalSocketAddress(const char* base, const char* name, uint16_t port,
                             sockaddr_un* address);

// ---- the kernel's files -----------------------------------------------------------

// Reads a small text file (such as one under /proc) into buffer,
// NUL-terminated; the number of bytes read, or -1.
long ReadSmallFile(const char* path, char* buffer, size_t size);

// Whether the kernel's TCP socket tables (/proc/net/tcp, tcp6) can be read;
// checked once.
bool TcpTablesAvailable();

// Looks up the TCP socket bound to the local endpoint (address bytes in
// network order, 4 or 16 of them, and port) in the kernel's table of that
// family: 1 found (owner uid and socket inode filled; inode 0 when only
// rows of ended connections name the endpoint), 0 not found (also when the
// table is missing), -1 the table could not be read (platform error
// pending).
int FindTcpSocket(const uint8_t* address, size_t length, uint16_t port, uint32_t* uid,
                  unsigned long* inode);

// ---- machine figures --------------------------------------------------------------

// Memory figures in bytes, from the kernel's memory summary.
struct MemoryFigures {
  uint64_t total;       // installed physical memory
  uint64_t available;   // physical memory free for new use without swapping
  uint64_t swapTotal;
  uint64_t swapFree;
};

// Parses the text of /proc/meminfo (NUL-terminated). MemTotal and
// MemAvailable must be there; a missing swap line counts as no swap. Lines
// that do not parse are skipped. true when the figures were found.
bool ParseMemoryFigures(const char* text, MemoryFigures* figures);
// Reads and parses /proc/meminfo: 0, or -1 with the platform error pending
// (EIO for a text without the figures).
int ReadMemoryFigures(MemoryFigures* figures);

// Processor times summed over all processors, in clock ticks.
struct ProcessorTimes {
  uint64_t idle;    // idle and waiting for i/o
  uint64_t kernel;  // system, interrupts and idle
  uint64_t user;    // user, niced and stolen
};

// Parses the summary "cpu" line that starts the text of /proc/stat. At
// least the user, nice, system and idle columns must be there; later ones
// that are missing count as 0. true when the line was found.
bool ParseProcessorTimes(const char* text, ProcessorTimes* times);
// Reads and parses /proc/stat: 0, or -1 with the platform error pending.
int ReadProcessorTimes(ProcessorTimes* times);

// ---- mounted file systems ---------------------------------------------------------

// One line of /proc/self/mountinfo, split in place: the texts point into the
// line, their escapes ("\040" for a blank) turned back into bytes.
struct MountLine {
  const char* dir;     // where it is mounted
  const char* type;    // file-system type
  const char* source;  // what is mounted
  bool readOnly;       // mounted read-only
};

// Splits the NUL-terminated line (no newline) in place; false when it has
// not the fields of a mount line.
bool ParseMountLine(char* line, MountLine* mount);

// Whether the text of /proc/filesystems lists type as "nodev" (a file
// system that needs no device).
bool IsDevicelessType(const char* filesystems, const char* type);

// The whole of a kernel file of any size, NUL-terminated, in a block to be
// released with free(); *length (may be NULL) gets its size. NULL with the
// platform error pending when it cannot be read.
char* ReadKernelFile(const char* path, size_t* length);

// ---- daemons and services ---------------------------------------------------------

// dup2(2): makes to a second descriptor of from's open file (inheritable,
// as standard descriptors must be). Retried while the kernel reports the
// target busy or a signal interrupts.
int DuplicateOnto(int from, int to);
// A close-on-exec copy of descriptor at 3 or above: the copy, or -1.
int DuplicateDescriptor(int descriptor);
// chdir(2).
int ChangeDirectory(const char* path);
// umask(2): the previous mask.
mode_t SetCreationMask(mode_t mask);
// Leaves the controlling terminal: a new session (setsid), or where the
// process may not start one (it leads its group), TIOCNOTTY on its
// terminal. 0 also when there is no terminal to leave; -1 with errno.
int DetachFromTerminal();
// Splits off the process that goes on as a daemon. In the new process:
// the descriptor on which it tells the waiting original that it has
// started (DaemonStarted). The original process never returns: it waits
// until the new one has started and then exits with status 0, or, when the
// new one ends first, exits with its status (128 + the signal that ended
// it). -1 with errno when the process cannot be split; it then goes on as
// it was.
int ForkDaemon();
// In the process ForkDaemon returned to: lets the original exit with 0.
void DaemonStarted(int descriptor);
// sigaction(2) with SA_RESTART: handler may be SIG_IGN or SIG_DFL.
int SetSignalHandler(int signal, void (*handler)(int));
// Starts a detached thread running function(argument): 0, or the error
// number (pthread_create's result).
int StartDetachedThread(void* (*function)(void*), void* argument);
// A dynamic library loaded by name (NULL: the program's own module), an
// exported symbol of a module: the handle or address, or NULL with the
// platform error ENOENT pending. CloseModule unloads: 0, or -1.
void* OpenModule(const char* name);
void* FindModuleSymbol(void* module, const char* name);
int CloseModule(void* module);
// Sends one datagram to the local socket named by address: a path, or '@'
// and an abstract name. 0, or -1 with the platform error pending (EINVAL for
// an address that does not fit).
int SendDatagram(const char* address, const void* data, size_t size);

}  // namespace qv::os

#endif  // QVLIB_OS_OS_H
