// Child processes: starting programs without a shell, their standard
// streams and inheritance, waiting, killing and priorities.
//
// A Process holds a process descriptor (pidfd). It names the process for
// as long as the descriptor is open, so a record never hits another process
// that happens to get the same id later. A child is reaped only by the wait
// that releases its record: until then its id stays taken and every query
// on the record still concerns the same child.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/error.h>
#include <qvlib/memory.h>
#include <qvlib/process.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sys/internal.h"
#include "time/internal.h"

extern char** environ;

namespace qv::sys {
namespace {

// The current process's record holds no descriptor: all bits set, as the
// record's layout promises.
constexpr intptr_t kCurrentHandle = -1;

constinit Process currentProcess = {PROCESS_KIND_HANDLE, kCurrentHandle, 0xFFFFFFFFu};

bool IsCurrent(const Process* process) { return process->handle == kCurrentHandle; }

int DescriptorOf(const Process* process) { return static_cast<int>(process->handle); }

// A record the functions that act on the process accept; otherwise EINVAL.
bool Usable(const Process* process) {
  if (process != nullptr && process->kind == PROCESS_KIND_HANDLE) return true;
  QV_FAIL_INVALID();
  return false;
}

Process* NewRecord(int descriptor, pid_t id) {
  Process* process = static_cast<Process*>(Allocate(sizeof(Process), nullptr));
  process->kind = PROCESS_KIND_HANDLE;
  process->handle = descriptor;
  process->id = static_cast<uint32_t>(id);
  return process;
}

bool IsStandard(int32_t descriptor) { return descriptor >= 0 && descriptor <= 2; }

// What posix_spawn is to do in the child; released with the object.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A program starts with the signal state any program expects, not with
  // the caller's: the library ignores SIGPIPE for its own sends (a child
  // that kept that would go on writing into a closed pipe forever instead
  // of ending), and the calling thread may block signals that the child
  // must be stoppable by.
  int ResetSignals() {
    sigset_t reset, none;
    sigemptyset(&reset);
    sigaddset(&reset, SIGPIPE);
    sigemptyset(&none);
    int rc = posix_spawnattr_setsigdefault(&attributes_, &reset);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes_, &none);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    return rc;
  }

  // Makes descriptor (-1: the null device) the child's stream target.
  int Redirect(int32_t descriptor, int target) {
    if (descriptor == -1) {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
    }
    return posix_spawn_file_actions_adddup2(&actions_, descriptor, target);
  }

  // Closes every descriptor above the three streams in the child.
  int CloseOthers() { return posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Whether descriptor is an open descriptor of this process (or -1).
bool IsOpenOrNull(int32_t descriptor) {
  return descriptor == -1 || (descriptor >= 0 && ::fcntl(descriptor, F_GETFD) >= 0);
}

// The worker behind the four process-creating functions.
Process* Execute(const char* function, const char* program, char* const* arguments,
                 char* const* environment, int32_t in, int32_t out, int32_t err, bool inherit) {
  const bool standard = in == 0 && out == 1 && err == 2;
  if (!standard && (IsStandard(in) || IsStandard(out) || IsStandard(err))) {
    QV_THROW_IN(function, QV_ERR_INVALID, "can only use standard I/O for all streams");
    return nullptr;
  }
  Path path;
  if (!path.Build(nullptr, program)) return nullptr;
  // Without a first argument the child would start with no name at all, a
  // state that programs are known to misread.
  if (arguments == nullptr || arguments[0] == nullptr) {
    QV_FAIL_INVALID();
    return nullptr;
  }
  if (!standard && (!IsOpenOrNull(in) || !IsOpenOrNull(out) || !IsOpenOrNull(err))) {
    QV_FAIL_RUNTIME(EBADF);
    return nullptr;
  }
  SpawnSetup setup;
  int rc = setup.ResetSignals();
  if (rc == 0 && !standard) rc = setup.Redirect(in, STDIN_FILENO);
  if (rc == 0 && !standard) rc = setup.Redirect(out, STDOUT_FILENO);
  if (rc == 0 && !standard) rc = setup.Redirect(err, STDERR_FILENO);
  if (rc == 0 && !inherit) rc = setup.CloseOthers();
  pid_t pid = 0;
  if (rc == 0) {
    rc = qv::os::SpawnProcess(&pid, path.Text(), setup.Actions(), setup.Attributes(), arguments,
                              environment != nullptr ? environment : environ);
  }
  if (rc != 0) {
    QV_FAIL_SYSTEM(rc);
    return nullptr;
  }
  // The child cannot be reaped before this (only a release reaps), so the
  // id still names it.
  const int descriptor = qv::os::OpenProcess(pid);
  if (descriptor < 0) {
    const int e = errno;
    // A child without a record could never be waited for: end it.
    ::kill(pid, SIGKILL);
    int status = 0;
    qv::os::ReapProcess(pid, &status, 0, nullptr);
    QV_FAIL_SYSTEM(e);
    return nullptr;
  }
  return NewRecord(descriptor, pid);
}

// How a wait ended.
enum class Outcome { kEnded, kRunning, kFailed };

// Waits (or only looks, without block) for the process to end: for a child
// its exit code and signal, for any other process (0, 0). With reap an
// ended child is reaped by the same call, and its processor times go to
// the child totals; otherwise it stays as it is, for the next wait.
Outcome WaitFor(const Process* process, bool block, bool reap, int32_t* code, int32_t* signal) {
  if (IsCurrent(process)) {
    if (!block) return Outcome::kRunning;
    QV_FAIL_SYSTEM(EDEADLK);
    return Outcome::kFailed;
  }
  const int descriptor = DescriptorOf(process);
  siginfo_t info{};
  rusage usage{};
  const int options = WEXITED | (reap ? 0 : WNOWAIT) | (block ? 0 : WNOHANG);
  if (qv::os::WaitProcess(descriptor, &info, options, reap ? &usage : nullptr) == 0) {
    if (info.si_pid == 0) return Outcome::kRunning;
    if (info.si_code == CLD_EXITED) {
      *code = info.si_status;
      *signal = 0;
    } else {
      *code = -1;
      *signal = info.si_status;
    }
    if (reap) {
      qv::AddChildCPUTime(static_cast<uint32_t>(usage.ru_stime.tv_sec),
                          static_cast<uint32_t>(usage.ru_utime.tv_sec));
    }
    return Outcome::kEnded;
  }
  if (errno != ECHILD) {
    QV_FAIL_ERRNO();
    return Outcome::kFailed;
  }
  // Not a child: the descriptor becomes readable when the process ends.
  const int rc = qv::os::PollDescriptor(descriptor, POLLIN, block ? -1 : 0);
  if (rc < 0) {
    QV_FAIL_ERRNO();
    return Outcome::kFailed;
  }
  if (rc == 0) return Outcome::kRunning;
  *code = 0;
  *signal = 0;
  return Outcome::kEnded;
}

// Closes the record's descriptor and frees it (never the current
// process's). false when the close fails.
bool Release(Process* process) {
  if (process == &currentProcess || IsCurrent(process)) return true;
  const int rc = qv::os::Close(DescriptorOf(process));
  const int e = errno;
  UnAllocate(process);
  if (rc != 0) {
    QV_FAIL_SYSTEM(e);
    return false;
  }
  return true;
}

int32_t Wait(Process* process, int32_t release, int32_t* exitCode, int32_t* signal,
             bool block) {
  if (!Usable(process)) return 0;
  int32_t code = 0, sig = 0;
  const Outcome outcome = WaitFor(process, block, release != 0, &code, &sig);
  int32_t result = 0;
  if (outcome == Outcome::kEnded) {
    if (exitCode != nullptr) *exitCode = code;
    if (signal != nullptr) *signal = sig;
    result = 1;
  } else if (outcome == Outcome::kRunning) {
    errno = 0;
  }
  if (release != 0 && !Release(process)) result = 0;
  return result;
}

// The nice value of each priority ProcessSetPriority takes.
struct PriorityClass {
  int32_t priority;
  int nice;
};
constexpr PriorityClass kPriorityClasses[] = {
    {-20, -20}, {-10, -10}, {-5, -5}, {0, 0}, {5, 5}, {10, 5}, {19, 19},
};

pid_t IdOf(const Process* process) {
  return IsCurrent(process) ? ::getpid() : static_cast<pid_t>(process->id);
}

}  // namespace
}  // namespace qv::sys

QV_API Process* ProcessFromId(uint32_t id) {
  const int descriptor = qv::os::OpenProcess(static_cast<pid_t>(id));
  if (descriptor < 0) {
    QV_FAIL_ERRNO();
    return nullptr;
  }
  return qv::sys::NewRecord(descriptor, static_cast<pid_t>(id));
}

QV_API Process* ProcessGetCurrent(void) {
  // Written on every call: a forked child gets its own id, and every
  // writer in one process stores the same value.
  std::atomic_ref<uint32_t>(qv::sys::currentProcess.id)
      .store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed);
  return &qv::sys::currentProcess;
}

QV_API Process* ProcessExecute(const char* program, char* const* arguments,
                               char* const* environment, int32_t stdinDescriptor,
                               int32_t stdoutDescriptor, int32_t stderrDescriptor) {
  return qv::sys::Execute(__func__, program, arguments, environment, stdinDescriptor,
                          stdoutDescriptor, stderrDescriptor, true);
}

QV_API Process* ProcessExecutePipe(const char* program, char* const* arguments,
                                   char* const* environment, int32_t stdinDescriptor,
                                   int32_t stdoutDescriptor, int32_t stderrDescriptor,
                                   void* reserved1, void* reserved2, void* reserved3,
                                   int32_t inherit) {
  (void)reserved1, (void)reserved2, (void)reserved3;
  return qv::sys::Execute(__func__, program, arguments, environment, stdinDescriptor,
                          stdoutDescriptor, stderrDescriptor, inherit != 0);
}

QV_API Process* ProcessExecuteDontInheritHandles(const char* program, char* const* arguments,
                                                 char* const* environment,
                                                 int32_t stdinDescriptor,
                                                 int32_t stdoutDescriptor,
                                                 int32_t stderrDescriptor) {
  return qv::sys::Execute(__func__, program, arguments, environment, stdinDescriptor,
                          stdoutDescriptor, stderrDescriptor, false);
}

QV_API Process* ProcessExecuteStdio(const char* program, char* const* arguments,
                                    char* const* environment) {
  return qv::sys::Execute(__func__, program, arguments, environment, 0, 1, 2, false);
}

QV_API int32_t ProcessKill(Process* process) {
  if (!qv::sys::Usable(process)) return 0;
  const int rc = qv::sys::IsCurrent(process)
                     ? ::kill(::getpid(), SIGKILL)
                     : qv::os::SignalProcess(qv::sys::DescriptorOf(process), SIGKILL);
  if (rc != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API uint32_t ProcessGetId(const Process* process) { return process->id; }

QV_API int32_t ProcessIsAlive(const Process* process) {
  if (process == nullptr || process->kind != PROCESS_KIND_HANDLE) return 1;
  if (qv::sys::IsCurrent(process)) return 1;
  qv::os::ErrorPreserver keep;
  // Readable once the process has ended; a failed poll cannot tell.
  return qv::os::PollDescriptor(qv::sys::DescriptorOf(process), POLLIN, 0) == 1 ? 0 : 1;
}

QV_API int32_t ProcessGetPriority(const Process* process) {
  if (!qv::sys::Usable(process)) return PROCESS_PRIORITY_UNKNOWN;
  int nice = 0;
  if (qv::os::GetPriority(qv::sys::IdOf(process), &nice) != 0) {
    QV_FAIL_ERRNO();
    return PROCESS_PRIORITY_UNKNOWN;
  }
  if (nice <= -15) return -20;
  if (nice <= -8) return -10;
  if (nice <= -3) return -5;
  if (nice <= 2) return 0;
  if (nice <= 14) return 5;
  return 19;
}

QV_API int32_t ProcessSetPriority(Process* process, int32_t priority) {
  if (!qv::sys::Usable(process)) return 0;
  for (const qv::sys::PriorityClass& entry : qv::sys::kPriorityClasses) {
    if (entry.priority != priority) continue;
    if (qv::os::SetProcessPriority(qv::sys::IdOf(process), entry.nice) != 0) {
      QV_FAIL_ERRNO();
      return 0;
    }
    return 1;
  }
  QV_FAIL_INVALID();
  return 0;
}

QV_API int32_t ProcessWait(Process* process, int32_t release, int32_t* exitCode,
                           int32_t* signal) {
  return qv::sys::Wait(process, release, exitCode, signal, true);
}

QV_API int32_t ProcessWaitNonBlocking(Process* process, int32_t release, int32_t* exitCode,
                                      int32_t* signal) {
  return qv::sys::Wait(process, release, exitCode, signal, false);
}
