// Library identity: version, kernel, host and program names, the executable,
// the process title and limits, and the abort and exit hooks.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/identity.h>
#include <qvlib/memory.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

// Version numbers that InitIdentity joins into versionString; qvlib_branchbuild is added as a
// fourth part only when qvlib_branch is set.
QV_API constinit int32_t qvlib_major = 6;
QV_API constinit int32_t qvlib_minor = 0;
QV_API constinit int32_t qvlib_build = 14965;
QV_API constinit int32_t qvlib_branchbuild = 0;
QV_API constinit const char* qvlib_branch = nullptr;

namespace qv {
namespace {

// Longest program name kept, in characters; programName has one byte more for the NUL, and
// QVExecutable sizes its path buffer by it too.
constexpr size_t kProgramNameMax = 260;

// Holds the last path component given to SetProgramName, reads "qvlib" until then, and is handed
// out directly by QVProgramName.
constinit char programName[kProgramNameMax + 1] = "qvlib";
constinit os::StaticLock programNameLock;

// Passed to HoldAcrossFork: the lock is taken before a fork, released in the parent and reset in
// the child.
constexpr ForkLockHandlers kProgramNameFork = {
    [] { programNameLock.Lock(); },
    [] { programNameLock.Unlock(); },
    [] { programNameLock.ResetInChild(); },
};
// Filled by InitIdentity and returned as they are by the exported getters, so before it runs they
// read as empty, zero or NULL.
constinit char versionString[64] = "";
constinit uint32_t kernelMajor = 0;
constinit uint32_t kernelMinor = 0;
constinit const char* kernelString = nullptr;
constinit char hostName[256] = "";

// Set once by initialisation (start time) or at start-up by the program.
constinit std::atomic<int64_t> processStartTime{0};
constinit std::atomic<bool> embedded{false};
constinit std::atomic<bool> keepPreviousFilter{false};

// Default exit function; QVExit calls whatever is stored and then std::exit itself.
void ExitWithStatus(int32_t status) { std::exit(status); }

// Set through QVSetAbort and QVSetExit; only the pointer itself is shared, so relaxed loads and
// stores are used.
constinit std::atomic<QVAbortHook> abortHook{nullptr};
constinit std::atomic<QVExitFunction> exitFunction{ExitWithStatus};

// Reads the unsigned number at *p and moves past it; 0 when there is none.
uint32_t ReadNumber(const char** p) {
  // Digits accumulate as value * 10 + digit; for "18-amd64" it gives 18 and leaves *p at '-'.
  uint32_t value = 0;
  while (IsAsciiDigit(**p)) value = value * 10 + static_cast<uint32_t>(*(*p)++ - '0');
  return value;
}

// Takes major and minor from uname's release, and a third number only when another '.' follows;
// kernelString gets a heap copy of "<sysname> x64 <release> (build N)".
void InitKernel() {
  utsname name{};
  if (uname(&name) != 0) {
    QV_FAIL_ERRNO();
    // The failure is reported at abort level under the initialisation function's name.
    QV_LOG_ERROR_IN("QVLibInitOnce", QV_LEVEL_ABORT,
                    ":unable to get operating system version information");
  }
  // "6.1.0-18-amd64": major 6, minor 1, build 0.
  const char* p = name.release;
  kernelMajor = ReadNumber(&p);
  if (*p == '.') ++p;
  kernelMinor = ReadNumber(&p);
  uint32_t build = 0;
  if (*p == '.') {
    ++p;
    build = ReadNumber(&p);
  }
  // The 32 extra bytes cover " x64", the spaces, " (build ", up to ten digits of the build, ")"
  // and the NUL: 25 bytes at most.
  char text[sizeof(name.sysname) + sizeof(name.release) + 32];
  Format(text, sizeof(text), "%s%s %s (build %u)", name.sysname, " x64", name.release, build);
  kernelString = Strdup_(text, QV_SOURCE, __LINE__);
}

// True when no byte has its high bit set.
bool IsAscii(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p >= 128) return false;
  }
  return true;
}

void InitHostName() {
  char name[256] = "";
  // One byte is kept back from gethostname so that the NUL written below ends the name even when
  // it was cut.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    std::strcpy(hostName, "localhost");
    return;
  }
  name[sizeof(name) - 1] = '\0';
  // The fully qualified name, when the resolver knows one.
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* info = nullptr;
  // The canonical name replaces the short one only when the lookup succeeds with a non-empty name;
  // Format cuts it to 255 characters.
  if (getaddrinfo(name, nullptr, &hints, &info) == 0 && info != nullptr &&
      info->ai_canonname != nullptr && info->ai_canonname[0] != '\0') {
    Format(name, sizeof(name), "%s", info->ai_canonname);
  }
  if (info != nullptr) freeaddrinfo(info);
  // A name holding any byte from 0x80 falls back to "localhost", as does a failed or empty
  // gethostname.
  if (IsAscii(name)) {
    std::strcpy(hostName, name);
  } else {
    std::strcpy(hostName, "localhost");
  }
}

// The argument area [arg_start, arg_end) of this process, from /proc.
bool ArgumentArea(char** start, char** end) {
  char stat[2048];
  if (os::ReadSmallFile("/proc/self/stat", stat, sizeof(stat)) <= 0) return false;
  // The search starts after the last ')', since the command name in field 2 may itself hold spaces
  // or ')'.
  const char* p = std::strrchr(stat, ')');
  if (p == nullptr) return false;
  ++p;
  // Field 3 (state) follows the command name; arg_start is field 48.
  unsigned long long values[2] = {};
  // Each pass reads one space-separated field and keeps only fields 48 and 49; the state letter in
  // field 3 makes strtoull give 0, which is ignored.
  for (int field = 3; field <= 49 && *p != '\0'; ++field) {
    while (*p == ' ') ++p;
    char* next = nullptr;
    unsigned long long value = std::strtoull(p, &next, 10);
    if (field == 48) values[0] = value;
    if (field == 49) values[1] = value;
    p = std::strchr(p, ' ');
    if (p == nullptr) break;
  }
  // Fields not reached stay 0, so a short line, or an end not past the start, gives false.
  if (values[0] == 0 || values[1] <= values[0]) return false;
  *start = reinterpret_cast<char*>(values[0]);
  *end = reinterpret_cast<char*>(values[1]);
  return true;
}

}  // namespace

// Each of these settings is a single value with no other data published through it, so relaxed
// accesses are enough.
int64_t ProcessStartTime() { return processStartTime.load(std::memory_order_relaxed); }
void SetProcessStartTime(int64_t seconds) {
  processStartTime.store(seconds, std::memory_order_relaxed);
}

bool IsEmbedded() { return embedded.load(std::memory_order_relaxed); }
void SetEmbedded() { embedded.store(true, std::memory_order_relaxed); }

bool KeepsPreviousFilter() { return keepPreviousFilter.load(std::memory_order_relaxed); }
void SetKeepsPreviousFilter() { keepPreviousFilter.store(true, std::memory_order_relaxed); }

void SetProgramName(const char* path) {
  // Registration comes before each taking of the lock, as HoldAcrossFork requires.
  HoldAcrossFork(kForkProgramName, &kProgramNameFork);
  os::LockGuard guard(programNameLock);
  size_t length = 0;
  size_t stored = 0;
  // Each '/' or '\\' restarts the name, so "/usr/bin/tool" leaves "tool"; stored counts every
  // copied character over the whole path, so length never exceeds 260 and the writes stay inside
  // programName.
  for (const char* p = path; *p != '\0' && stored < kProgramNameMax; ++p) {
    if (*p == '/' || *p == '\\') {
      length = 0;
      continue;
    }
    programName[length++] = *p;
    ++stored;
  }
  programName[length] = '\0';
}

void InitIdentity() {
  if (qvlib_branch != nullptr) {
    // With a branch the string has four parts, for example "6.0.14965.0"; otherwise three.
    Format(versionString, sizeof(versionString), "%d.%d.%d.%d", qvlib_major, qvlib_minor,
               qvlib_build, qvlib_branchbuild);
  } else {
    Format(versionString, sizeof(versionString), "%d.%d.%d", qvlib_major, qvlib_minor,
               qvlib_build);
  }
  InitKernel();
  InitHostName();
}

void CallAbortHook(const char* text, const char* file, uint32_t line) {
  QVAbortHook hook = abortHook.load(std::memory_order_relaxed);
  if (hook != nullptr) hook(text, file, line);
}

}  // namespace qv

extern "C" {

QV_API int32_t QVVersionMajor(void) { return qvlib_major; }
QV_API int32_t QVVersionMinor(void) { return qvlib_minor; }
QV_API int32_t QVVersionBuild(void) { return qvlib_build; }
QV_API const char* QVVersionBranch(void) { return qvlib_branch; }
QV_API int32_t QVVersionBranchBuild(void) { return qvlib_branchbuild; }
QV_API const char* QVVersionString(void) { return qv::versionString; }
QV_API const char* QVArchitecture(void) { return "amd64-win64"; }
QV_API uint32_t KernelVersionMajor(void) { return qv::kernelMajor; }
QV_API uint32_t KernelVersionMinor(void) { return qv::kernelMinor; }
QV_API const char* KernelVersionString(void) { return qv::kernelString; }
QV_API const char* HostName(void) { return qv::hostName; }
QV_API const char* QVProgramName(void) { return qv::programName; }

QV_API char* QVExecutable(char* buffer, uint64_t size) {
  char path[qv::kProgramNameMax + 1];
  // readlink does not add a NUL; n is checked against both the local buffer and the caller's size,
  // which must hold n + 1 bytes.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
  // Paths of 260 bytes or more are refused, as their buffer would be full.
  if (n <= 0 || static_cast<size_t>(n) >= qv::kProgramNameMax) return nullptr;
  if (buffer == nullptr || static_cast<uint64_t>(n) + 1 > size) return nullptr;
  std::memcpy(buffer, path, static_cast<size_t>(n));
  buffer[n] = '\0';
  return buffer;
}

QV_API int32_t QVSetProcessTitle(const char* title) {
  if (title == nullptr) title = "";
  char* start = nullptr;
  char* end = nullptr;
  // The title is written over the process's own argument area, located through /proc/self/stat.
  if (!qv::ArgumentArea(&start, &end)) {
    QV_FAIL_SYSTEM(errno != 0 && errno != -1 && errno != -2 ? errno : ENOENT);
    return 0;
  }
  // ps reads the title from the argument area; keep its last byte a NUL so
  // that the kernel does not look past it.
  size_t room = static_cast<size_t>(end - start);
  // At most room - 1 characters are copied and the rest zero-filled; with room 20, a 30-character
  // title keeps 19 characters and one NUL.
  size_t length = strnlen(title, room - 1);
  std::memcpy(start, title, length);
  std::memset(start + length, 0, room - length);
  // The thread name takes at most 15 characters; /proc/self/comm is tried first, prctl when
  // opening or writing fails, and 1 is returned either way.
  char comm[16];
  std::strncpy(comm, title, sizeof(comm) - 1);
  comm[sizeof(comm) - 1] = '\0';
  int fd = qv::os::Open("/proc/self/comm", O_WRONLY);
  if (fd >= 0) {
    ssize_t written = qv::os::Write(fd, comm, std::strlen(comm));
    qv::os::Close(fd);
    if (written >= 0) return 1;
  }
  prctl(PR_SET_NAME, comm, 0, 0, 0);
  return 1;
}

QV_API int32_t QVSetProcessName(const char* name) {
  const char* program = QVProgramName();
  // Three bytes beyond the two names: ": " and the NUL.
  size_t size = std::strlen(program) + (name != nullptr ? std::strlen(name) : 0) + 3;
  auto* title = static_cast<char*>(Allocate_(size, nullptr, QV_SOURCE, __LINE__));
  if (name == nullptr || name[0] == '\0') {
    qv::Format(title, size, "%s", program);
  } else {
    qv::Format(title, size, "%s: %s", program, name);
  }
  int32_t result = QVSetProcessTitle(title);
  UnAllocate_(title);
  return result;
}

QV_API int32_t QVFormatProcessName(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The first pass with size 0 only measures and uses up args, so the copy "again" serves the
  // second; a negative result becomes 0, leaving an empty name.
  int n = qv::VFormat(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) n = 0;
  auto* name = static_cast<char*>(Allocate_(static_cast<uint64_t>(n) + 1, nullptr, QV_SOURCE, __LINE__));
  qv::VFormat(name, static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  int32_t result = QVSetProcessName(name);
  UnAllocate_(name);
  return result;
}

static int32_t SetSoftLimit(int resource, uint64_t bytes) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  // UINT64_MAX means unlimited; the soft limit is clamped to a finite hard limit, so hard 1 GiB
  // with an unlimited request sets soft to 1 GiB. The hard limit is left as it was.
  rlim_t wanted = bytes == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(bytes);
  if (limit.rlim_max != RLIM_INFINITY && (wanted == RLIM_INFINITY || wanted > limit.rlim_max)) {
    wanted = limit.rlim_max;
  }
  limit.rlim_cur = wanted;
  if (setrlimit(resource, &limit) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t QVSetProcessMaxCore(uint64_t bytes) { return SetSoftLimit(RLIMIT_CORE, bytes); }
QV_API int32_t QVSetProcessMaxSize(uint64_t bytes) { return SetSoftLimit(RLIMIT_AS, bytes); }

// Storing NULL removes the hook, and CallAbortHook then does nothing.
QV_API void QVSetAbort(QVAbortHook hook) { qv::abortHook.store(hook, std::memory_order_relaxed); }

QV_API void QVSetExit(QVExitFunction function) {
  // This function replaces ExitWithStatus as the one QVExit calls first.
  qv::exitFunction.store(function, std::memory_order_relaxed);
}

QV_API void QVExit(int32_t status) {
  qv::exitFunction.load(std::memory_order_relaxed)(status);
  std::exit(status);  // an exit function that returns still ends the process
}

}  // extern "C"
