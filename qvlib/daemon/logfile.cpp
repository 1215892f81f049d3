// Daemon mode and the daemon's log files: the daemon directory, the log file
// that takes both message streams and the standard descriptors, the pid
// file, rotation, the purges and the enumeration of rotated files.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/daemon.h>
#include <qvlib/directory.h>
#include <qvlib/error.h>
#include <qvlib/file.h>
#include <qvlib/identity.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>
#include <qvlib/pool.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/internal.h"
#include "daemon/internal.h"
#include "sys/internal.h"

namespace qv {
namespace {

constexpr size_t kMaxPath = 260;
constexpr size_t kNameBuffer = 4096;
constexpr size_t kStampSize = 41;
constexpr int64_t kDayMs = 86400000;
// Room for a message line and its time stamp in one buffered write.
constexpr size_t kLogBuffer = 64 * 1024;

// Where the daemon log's stream writes. The descriptor number never
// changes: a rotation puts the new file behind it (dup2), so the stream,
// and every copy of its pointer that callers hold, stays valid.
struct LogSink {
  int descriptor;
  // The standard error the process had before daemon mode, kept to report
  // that the log cannot be written (the log itself is what fails then).
  int reportDescriptor;
  std::atomic<bool> failing;  // a write failed and none has succeeded since
  char path[kNameBuffer];
};

// Process-wide daemon state, set at start-up (QVSetDaemonDir) before other
// threads log; rotations and purges read it under the daemon lock.
constinit char* daemonDirectory = nullptr;
constinit char* ownedSuffix = nullptr;  // a suffix set by QVSetLogFileSuffix
constinit const char* logSuffix = ".log";
constinit FILE* daemonLog = nullptr;
constinit FileLock* pidLock = nullptr;
constinit LogSink sink{-1, -1, {false}, {}};
constinit Mutex daemonLock = MUTEX_INITIALIZER;
constinit char rotationStamp[kStampSize] = "";
constinit uint32_t rotationCounter = 0;

// Says once per failure spell, on the standard error the daemon started
// with, that the log lost output; the lines themselves cannot be kept.
void ReportLostOutput(LogSink* log, int error) {
  if (log->failing.exchange(true, std::memory_order_relaxed)) return;
  if (log->reportDescriptor < 0) return;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char reason[256];
  char line[kNameBuffer + 512];
  int n = Format(line, sizeof(line),
                 "[%04u/%02u/%02u-%02u:%02u:%02u] %s: daemon: cannot write log file \"%s\": %s"
                 " (its output is lost until a write succeeds)\r\n",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                 local.tm_min, local.tm_sec, QVProgramName(), log->path,
                 os::ErrorText(error, reason, sizeof(reason)));
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof(line)) n = sizeof(line) - 1;
  os::Write(log->reportDescriptor, line, static_cast<size_t>(n));
}

// The stream's write function. It always accepts the whole buffer: a
// refused write would leave the stream in its error state (or retry the
// same bytes for ever), and the lines after a full disk frees up must be
// written.
ssize_t SinkWrite(void* cookie, const char* data, size_t size) {
  auto* log = static_cast<LogSink*>(cookie);
  os::ErrorPreserver preserve;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = os::Write(log->descriptor, data + done, size - done);
    if (n <= 0) {
      ReportLostOutput(log, n < 0 ? errno : EIO);
      return static_cast<ssize_t>(size);
    }
    done += static_cast<size_t>(n);
  }
  log->failing.store(false, std::memory_order_relaxed);
  return static_cast<ssize_t>(size);
}

int SinkClose(void* cookie) {
  auto* log = static_cast<LogSink*>(cookie);
  os::CloseQuietly(log->descriptor);
  log->descriptor = -1;
  return 0;
}

int OpenForAppending(const char* path) {
  return os::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
}

// Records a rotation failure in "log.err" of the daemon directory, where
// it survives a log stream that cannot be written: "text: pending error".
void RecordFailure(const char* format, ...) {
  char text[2 * kNameBuffer];
  QVErrorSave();
  va_list args;
  va_start(args, format);
  VFormat(text, sizeof(text), format, args);
  va_end(args);
  QVErrorRestore();
  const char* pending = QVErrorMessage();
  os::ErrorPreserver preserve;
  char path[kNameBuffer];
  Format(path, sizeof(path), "%s/log.err", daemonDirectory);
  const int descriptor = OpenForAppending(path);
  if (descriptor < 0) return;
  char line[3 * kNameBuffer];
  int n = Format(line, sizeof(line), "%s: %s\n", text, pending);
  if (n > 0) {
    if (static_cast<size_t>(n) >= sizeof(line)) n = sizeof(line) - 1;
    os::Write(descriptor, line, static_cast<size_t>(n));
  }
  os::CloseQuietly(descriptor);
}

// Whether text starts with the shape, '#' standing for a decimal digit;
// the length of the shape then.
size_t MatchShape(const char* text, const char* shape) {
  size_t i = 0;
  for (; shape[i] != '\0'; ++i) {
    if (shape[i] == '#' ? !IsAsciiDigit(text[i]) : text[i] != shape[i]) return 0;
  }
  return i;
}

// prefix '.' stamp [ '.' digits ] suffix, where the stamp is eight digits
// or the rotation's own "YYYY-MM-DD-hh-mm-ss".
bool IsLogFileName(const char* name, const char* prefix, const char* suffix) {
  const size_t prefixLength = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefixLength) != 0 || name[prefixLength] != '.') return false;
  const char* p = name + prefixLength + 1;
  size_t stamp = MatchShape(p, "########");
  if (stamp == 0) stamp = MatchShape(p, "####-##-##-##-##-##");
  if (stamp == 0) return false;
  p += stamp;
  if (std::strcmp(p, suffix) == 0) return true;
  if (*p != '.') return false;
  ++p;
  while (IsAsciiDigit(*p)) ++p;
  return std::strcmp(p, suffix) == 0;
}

struct Selection {
  const char* prefix;
  DaemonLogFileCallback callback;
  void* argument;
};

int32_t SelectLogFile(const char* path, void* argument) {
  const auto* selection = static_cast<const Selection*>(argument);
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  if (!IsLogFileName(name, selection->prefix, logSuffix)) return 1;
  return selection->callback(path, selection->argument);
}

// Deletes a log file older than *days whole days; 0 (which ends the walk)
// when it cannot be examined or deleted.
int32_t RemoveLogFile(const char* path, void* argument) {
  const int32_t days = *static_cast<const int32_t*>(argument);
  int32_t failed = 0;
  const uint64_t modified = FileLastChanged(path, &failed);
  if (failed) {
    QV_LOG_ERROR_IN("RemoveLogFile", QV_LEVEL_ERROR, ": cannot stat log file %s", path);
    return 0;
  }
  const int64_t age =
      (static_cast<int64_t>(os::NowMilliseconds()) - static_cast<int64_t>(modified)) / kDayMs;
  if (age <= days) return 1;
  if (!FileRemove(path)) {
    QV_LOG_ERROR_IN("RemoveLogFile", QV_LEVEL_ERROR, ": cannot remove log file %s", path);
    return 0;
  }
  return 1;
}

// A log file found by the size purge, with its age read once for sorting.
struct Found {
  char* path;
  uint64_t modified;
  bool known;  // the time could be read
};
typedef QV_ARRAY(Found) FoundArray;

int32_t CollectLogFile(const char* path, void* argument) {
  auto* found = static_cast<FoundArray*>(argument);
  Found entry{Strdup_(path, QV_SOURCE, __LINE__), 0, false};
  int32_t failed = 0;
  entry.modified = FileLastChanged(path, &failed);
  entry.known = failed == 0;
  ArrayAppend(found, entry);
  return 1;
}

// Unreadable times first (descending path), then newest first; equal
// times by descending path, which for rotated names is newest first too.
int32_t CompareFound(const void* a, const void* b, void*) {
  const auto* x = static_cast<const Found*>(a);
  const auto* y = static_cast<const Found*>(b);
  if (x->known != y->known) return x->known ? 1 : -1;
  if (x->known && x->modified != y->modified) return x->modified > y->modified ? -1 : 1;
  const int order = std::strcmp(x->path, y->path);
  return order > 0 ? -1 : (order < 0 ? 1 : 0);
}

// Puts the reopened daemon log behind the stream and the standard
// descriptors, holding the message lock so that no line is written
// meanwhile. The failure text, or NULL; *switched tells whether the
// stream writes to the new file.
const char* SwapDaemonLog(int descriptor, const char* path, bool* switched) {
  LockMessages();
  flockfile(daemonLog);
  // Whatever a caller wrote to the stream directly belongs to the old file.
  fflush_unlocked(daemonLog);
  const bool swapped = os::DuplicateOnto(descriptor, sink.descriptor) >= 0;
  int error = swapped ? 0 : errno;
  bool redirected = false;
  if (swapped) {
    redirected = os::DuplicateOnto(descriptor, STDOUT_FILENO) >= 0 &&
                 os::DuplicateOnto(descriptor, STDERR_FILENO) >= 0;
    if (!redirected) error = errno;
  }
  funlockfile(daemonLog);
  UnlockMessages();
  *switched = swapped;
  if (!swapped) {
    QV_FAIL_SYSTEM(error);
    RecordFailure("cannot open new log file '%s'", path);
    return ":daemon: cannot open new log file";
  }
  if (!redirected) {
    QV_FAIL_SYSTEM(error);
    RecordFailure("cannot redirect stdout/stderr to new log file");
    return ":daemon: cannot redirect stdout/stderr to new log file";
  }
  sink.failing.store(false, std::memory_order_relaxed);
  return nullptr;
}

}  // namespace
}  // namespace qv

using qv::daemonDirectory;
using qv::daemonLock;

namespace qv {

int32_t EnterDaemonMode(const char* directory, bool detach) {
  qv::os::SetCreationMask(022);
  if (directory == nullptr) directory = "";
  if (!FileIsDirectory(directory) && !DirectoryCreate(nullptr, directory, 1)) {
    QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_FATAL,
                    "daemon: log directory creation (\"%s\") failed", directory);
  }
  // Every later path is built on the directory: it must still name it once
  // it is the current directory.
  UByteArray absolute;
  ArrayInit(&absolute);
  const char* home = directory;
  if (PathMakeAbsolute(&absolute, directory)) home = reinterpret_cast<const char*>(absolute.data);
  if (qv::os::ChangeDirectory(home) != 0) {
    QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_FATAL, "daemon: chdir(\"%s\") failed", directory);
  }
  const char* suffix = qv::logSuffix;
  if (std::strlen(home) + std::strlen(suffix) + 4 >= qv::kMaxPath) {
    QV_LOG_IN("QVSetDaemonDir", QV_LEVEL_FATAL, "daemon: pathname too long: \"%s/log%s\"", home,
              suffix);
  }
  char path[qv::kMaxPath + 8];
  qv::Format(path, sizeof(path), "%s/log%s", home, suffix);
  const int descriptor = qv::OpenForAppending(path);
  if (descriptor < 0) {
    QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_FATAL, "daemon: cannot open log file: \"%s\"", path);
  }
  FILE* log = qv::daemonLog;
  if (log != nullptr) {
    // Daemon mode again, elsewhere: the one stream moves to the new file.
    qv::LockMessages();
    flockfile(log);
    fflush_unlocked(log);
    const bool moved = qv::os::DuplicateOnto(descriptor, qv::sink.descriptor) >= 0;
    if (moved) std::memcpy(qv::sink.path, path, sizeof(path));
    funlockfile(log);
    qv::UnlockMessages();
    if (!moved) {
      QV_FAIL_ERRNO();
      QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_FATAL, "daemon: cannot open log file: \"%s\"",
                      path);
    }
  } else {
    qv::sink.descriptor = descriptor;
    std::memcpy(qv::sink.path, path, sizeof(path));
    log = fopencookie(&qv::sink, "w", {nullptr, qv::SinkWrite, nullptr, qv::SinkClose});
    if (log == nullptr) {
      QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_FATAL, "daemon: cannot open log file: \"%s\"",
                      path);
    }
    // Line buffered: what callers write to the stream directly (the frames
    // of an error stack) lands in order with the standard error's output.
    setvbuf(log, nullptr, _IOLBF, qv::kLogBuffer);
  }

  // What was written to the old standard streams goes where it was meant to.
  std::fflush(stdout);
  std::fflush(stderr);
  if (qv::sink.reportDescriptor < 0) {
    qv::os::ErrorPreserver preserve;
    qv::sink.reportDescriptor = qv::os::DuplicateDescriptor(STDERR_FILENO);
  }
  QVSetMessageStream(0, log);
  QVSetMessageStream(1, log);
  qv::daemonLog = log;
  if (daemonDirectory != nullptr) UnAllocate_(daemonDirectory);
  daemonDirectory = Strdup_(home, QV_SOURCE, __LINE__);
  qv::rotationStamp[0] = '\0';
  ArrayFree(&absolute);

  if (qv::os::DuplicateOnto(descriptor, STDOUT_FILENO) < 0 ||
      qv::os::DuplicateOnto(descriptor, STDERR_FILENO) < 0) {
    QV_FAIL_ERRNO();
    QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_ERROR,
                    "daemon: cannot redirect stdout/stderr to log file");
  }
  if (descriptor != qv::sink.descriptor) qv::os::CloseQuietly(descriptor);
  // dup2 leaves both standard descriptors inheritable, as children need them.
  const int null = qv::os::Open("/dev/null", O_RDONLY);
  if (null < 0 || qv::os::DuplicateOnto(null, STDIN_FILENO) < 0) {
    QV_FAIL_ERRNO();
    QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_ERROR, "daemon: cannot redirect stdin to /dev/null");
  }
  if (null >= 0) qv::os::CloseQuietly(null);

  FileLock* previous = qv::pidLock;
  qv::pidLock = FileLockAcquire(daemonDirectory, "daemon.pid", 1, 0);
  if (qv::pidLock == nullptr) {
    QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_FATAL,
                    "daemon: cannot lock pid file : \"%s/daemon.pid\"", daemonDirectory);
  }
  // A daemon outlives the terminal it was started from.
  qv::os::SetSignalHandler(SIGHUP, SIG_IGN);
  // The daemon goes on in a new process, which can start a session of its
  // own (the process started from a shell leads its process group and
  // cannot), while the process started waits until the daemon holds its
  // pid file and then ends, handing the shell back its prompt; a daemon
  // that fails before that ends it with its own status. The lock taken
  // above belongs to the open file, which both share: a second instance
  // has already been turned away, and the lock never lapses. Threads the
  // program started before stay behind. Once detached, a process entering
  // daemon mode elsewhere stays the same process.
  const bool split = detach && previous == nullptr;
  int started = -1;
  int splitError = 0;
  if (split) {
    started = qv::os::ForkDaemon();
    if (started < 0) splitError = errno;
  }
  // The session comes first, so that nothing sent to the starter's process
  // group reaches the daemon once the starter has gone.
  const bool left = qv::os::DetachFromTerminal() == 0;
  const int leaveError = left ? 0 : errno;
  char pid[16];
  qv::Format(pid, sizeof(pid), "%u\n", static_cast<unsigned>(getpid()));
  if (!FileLockWrite(qv::pidLock, pid)) {
    QV_LOG_ERROR_IN("QVSetDaemonDir", QV_LEVEL_FATAL,
                    "daemon: cannot write pid to file \"%s/daemon.pid\"", daemonDirectory);
  }
  // Daemon mode elsewhere leaves the directory before for another instance.
  if (previous != nullptr) FileLockRelease(previous);
  if (started >= 0) {
    qv::os::DaemonStarted(started);
    return 1;
  }
  // Without a process of its own the daemon is the one started, as
  // detached as it could get.
  if (splitError != 0 || !left) {
    QV_FAIL_SYSTEM(splitError != 0 ? splitError : leaveError);
    return 0;
  }
  return 1;
}

}  // namespace qv

extern "C" {

QV_API int32_t QVSetDaemonDir(const char* directory) {
  return qv::EnterDaemonMode(directory, true);
}

QV_API void QVSetLogFileSuffix(const char* suffix) {
  if (suffix == nullptr) suffix = "";
  if (std::strcmp(suffix, qv::logSuffix) != 0 && qv::MessageStreamSetting(0) != nullptr) {
    QV_LOG(QV_LEVEL_FATAL, "QVSetLogFileSuffix called after the process log files were created");
  }
  char* copy = Strdup_(suffix, QV_SOURCE, __LINE__);
  if (qv::ownedSuffix != nullptr) UnAllocate_(qv::ownedSuffix);
  qv::ownedSuffix = copy;
  qv::logSuffix = copy;
}

QV_API int32_t QVDaemonRotateLog(const char* prefix, FILE** stream, Mutex* lock, int32_t days) {
  MutexLock(&daemonLock);
  if (daemonDirectory == nullptr) {
    MutexUnlock(&daemonLock);
    return 1;
  }
  {
    FILE* logStream = qv::MessageStreamSetting(0);
    FILE* errorStream = qv::MessageStreamSetting(1);
    FILE* daemonLog = qv::daemonLog;
    QV_ASSERT((errorStream == NULL && logStream == NULL) ||
              (daemonLog == errorStream && daemonLog == logStream));
  }
  const bool own = prefix == nullptr;
  if (own) prefix = "log";
  if (!own && stream == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    QV_LOG_ERROR(QV_LEVEL_ERROR, ":daemon: no stream to rotate");
    MutexUnlock(&daemonLock);
    return 0;
  }

  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[qv::kStampSize];
  qv::Format(stamp, sizeof(stamp), "%04u-%02u-%02u-%02u-%02u-%02u", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (std::strcmp(stamp, qv::rotationStamp) == 0) {
    ++qv::rotationCounter;
  } else {
    qv::rotationCounter = 0;
    std::memcpy(qv::rotationStamp, stamp, sizeof(stamp));
  }
  char rotated[qv::kNameBuffer];
  for (;;) {
    if (qv::rotationCounter != 0) {
      qv::Format(rotated, sizeof(rotated), "%s/%s.%s.%u%s", daemonDirectory, prefix, stamp,
                 qv::rotationCounter, qv::logSuffix);
    } else {
      qv::Format(rotated, sizeof(rotated), "%s/%s.%s%s", daemonDirectory, prefix, stamp,
                 qv::logSuffix);
    }
    if (!FileHasAccess(rotated, 0)) break;
    ++qv::rotationCounter;
  }
  char current[qv::kNameBuffer];
  qv::Format(current, sizeof(current), "%s/%s%s", daemonDirectory, prefix, qv::logSuffix);

  // The file moves first and the writers switch to the new one afterwards:
  // lines written meanwhile belong in the rotated file, and if no new file
  // can be had the old one goes back to its name and goes on taking them.
  // FileRename's move, without its directory sync: making the rename
  // durable would commit the file system's journal, which stalls every
  // writer of the log on a busy disk, and a rotation lost in a crash loses
  // no line.
  const bool moved = qv::sys::RenameFile(current, rotated, nullptr, false) != 0;
  if (!moved) qv::RecordFailure("cannot rename log file from '%s' to '%s'", current, rotated);
  const char* failure = nullptr;
  bool switched = false;
  if (own) {
    const int descriptor = qv::OpenForAppending(current);
    if (descriptor < 0) {
      qv::RecordFailure("cannot open new log file '%s'", current);
      failure = ":daemon: cannot open new log file";
    } else {
      failure = qv::SwapDaemonLog(descriptor, current, &switched);
      qv::os::CloseQuietly(descriptor);
    }
  } else {
    FILE* fresh = FileFOpen(nullptr, current, "a");
    if (fresh == nullptr) {
      qv::RecordFailure("cannot open new log file '%s'", current);
      failure = ":daemon: cannot open new log file";
    } else {
      switched = true;
      if (lock != nullptr) MutexLock(lock);
      FILE* old = *stream;
      *stream = fresh;
      if (old != nullptr) std::fclose(old);
      if (lock != nullptr) MutexUnlock(lock);
    }
  }

  if (moved && !switched) {
    qv::os::ErrorPreserver preserve;
    qv::os::Rename(rotated, current);
  }

  int32_t result = 1;
  if (failure == nullptr) {
    if (days >= 0 &&
        !QVDaemonEnumerateLogFiles(daemonDirectory, prefix, qv::RemoveLogFile, &days)) {
      QV_LOG_ERROR(QV_LEVEL_ERROR, ":error while removing old log files");
    }
  } else {
    QV_LOG_ERROR(QV_LEVEL_ERROR, "%s", failure);
    result = 0;
  }
  MutexUnlock(&daemonLock);
  return result;
}

QV_API int32_t QVDaemonPurgeLog(const char* prefix, uint64_t limit) {
  MutexLock(&daemonLock);
  int32_t result = 1;
  if (daemonDirectory != nullptr) {
    if (prefix == nullptr) prefix = "log";
    qv::FoundArray found;
    ArrayInit(&found);
    if (!QVDaemonEnumerateLogFiles(daemonDirectory, prefix, qv::CollectLogFile, &found)) {
      result = 0;
    } else {
      QSort(found.data, found.count, sizeof(qv::Found), qv::CompareFound, nullptr);
      uint64_t total = 0;
      uint32_t cut = found.count;
      for (uint32_t i = 0; i < found.count; ++i) {
        const uint64_t size = FileSize(found.data[i].path);
        if (size == ~static_cast<uint64_t>(0)) {
          QV_LOG_ERROR(QV_LEVEL_ERROR, ": cannot stat log file %s", found.data[i].path);
          continue;
        }
        total += size;
        if (total > limit) {
          cut = i;
          break;
        }
      }
      for (uint32_t i = cut; i < found.count; ++i) {
        qv::os::ErrorPreserver preserve;
        FileRemove(found.data[i].path);
      }
    }
    for (uint32_t i = 0; i < found.count; ++i) UnAllocate_(found.data[i].path);
    ArrayFree(&found);
  }
  MutexUnlock(&daemonLock);
  return result;
}

QV_API int32_t QVDaemonPurgeLogDays(const char* prefix, int32_t days) {
  MutexLock(&daemonLock);
  if (daemonDirectory != nullptr && days >= 1) {
    if (prefix == nullptr) prefix = "log";
    if (!QVDaemonEnumerateLogFiles(daemonDirectory, prefix, qv::RemoveLogFile, &days)) {
      QV_LOG_ERROR(QV_LEVEL_ERROR, ":error while removing old log files");
    }
  }
  MutexUnlock(&daemonLock);
  return 1;
}

QV_API int32_t QVDaemonEnumerateLogFiles(const char* directory, const char* prefix,
                                         DaemonLogFileCallback callback, void* argument) {
  if (callback == nullptr) {
    QV_THROW(QV_ERR_INVALID, "Null argument");
    return 0;
  }
  qv::Selection selection{prefix != nullptr ? prefix : "log", callback, argument};
  return DirectoryEnumerate(directory, qv::SelectLogFile, &selection);
}

}  // extern "C"
