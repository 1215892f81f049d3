// Messages: the default handler and its line format, the two streams, stack
// printing, and the thread's state, name and reference time.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/error.h>
#include <qvlib/identity.h>
#include <qvlib/memory.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

namespace qv {
namespace {

// Declared ahead so messageHandler can start out pointing at it and QVSetMessageHandler can fall
// back to it.
void DefaultHandler(const char* file, uint32_t line, int32_t level, int32_t append,
                    const char* format, va_list args);

// Process-wide settings: plain values set at start-up, read on every message.
// Relaxed atomics cost nothing here and keep concurrent readers well defined.
constinit std::atomic<QVMessageHandler> messageHandler{DefaultHandler};
// Null means the standard stream is used; see StreamFor.
constinit std::atomic<FILE*> logStream{nullptr};
constinit std::atomic<FILE*> errorStream{nullptr};
constinit std::atomic<bool> logPid{false};
constinit os::StaticLock messageLock;

// The lock, unlock and reset-in-child actions on messageLock, handed to HoldAcrossFork by each
// writer.
constexpr ForkLockHandlers kMessageFork = {
    [] { messageLock.Lock(); },
    [] { messageLock.Unlock(); },
    [] { messageLock.ResetInChild(); },
};

// Selector 0 means the log stream and any other value means the error stream; an unset (null)
// setting falls back to stdout or stderr.
FILE* StreamFor(int32_t which) {
  FILE* stream = (which == 0 ? logStream : errorStream).load(std::memory_order_relaxed);
  if (stream != nullptr) return stream;
  return which == 0 ? stdout : stderr;
}

// Keeps the text after the last '/' or '\\', so "src\\core/a.cpp" gives "a.cpp"; a null path gives
// "".
const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

void DefaultHandler(const char* file, uint32_t line, int32_t level, int32_t append,
                    const char* format, va_list args) {
  // The pending error is captured before any output can disturb errno.
  const char* pending = append ? QVErrorMessage() : nullptr;
  // A null format prints as an empty message, with prefixes and any pending error still written.
  if (format == nullptr) format = "";
  // A thread writing a line when another forks must not leave the child a
  // lock that nobody there can release.
  HoldAcrossFork(kForkMessages, &kMessageFork);
  os::LockGuard guard(messageLock);
  // Levels below 3 go to the log stream and levels 3 and above go to the error stream.
  FILE* stream = StreamFor(level < 3 ? 0 : 1);
  flockfile(stream);
  // Levels 2 and above start with a local date and time stamp.
  if (level >= 2) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    Print(stream, "[%04u/%02u/%02u-%02u:%02u:%02u] ", local.tm_year + 1900,
              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  if (level >= 3) {
    fputs_unlocked(QVProgramName(), stream);
    fputs_unlocked(": ", stream);
    // A format starting with ':' asks for no call site: the colon is skipped, and file and line
    // are not printed.
    if (format[0] == ':') {
      ++format;
    } else {
      Print(stream, "\"%s:%d\": ", BaseName(file), static_cast<int>(line));
    }
  }
  if (logPid.load(std::memory_order_relaxed)) {
    // Printed only after QVEnableLogPID, which cannot be turned off.
    Print(stream, "[%I64u] ", static_cast<unsigned long long>(getpid()));
  }
  VPrint(stream, format, args);
  // The error captured on entry follows the text after ": ".
  if (pending != nullptr) {
    fputs_unlocked(": ", stream);
    fputs_unlocked(pending, stream);
  }
  fputs_unlocked("\r\n", stream);
  fflush_unlocked(stream);
  funlockfile(stream);
}

// Called once per frame by QVErrorEnumerateStack; arg points to a flag so that only the first
// frame is marked "Thrown ", and the module is joined to the function with a dot only when it is
// non-empty.
void PrintFrame(void* arg, const char* text, const char* module, const char* function,
                const char* file, uint32_t line) {
  bool* first = static_cast<bool*>(arg);
  Print(StreamFor(1), "\t%sat %s%s%s(%s:%u): %s\n", *first ? "Thrown " : "", module,
            module[0] != '\0' ? "." : "", function, file, line, text);
  *first = false;
}

}  // namespace

// Takes the same lock DefaultHandler uses, so a caller can keep its own output from interleaving
// with messages; pair each call with UnlockMessages.
void LockMessages() {
  HoldAcrossFork(kForkMessages, &kMessageFork);
  messageLock.Lock();
}

void UnlockMessages() { messageLock.Unlock(); }

// Returns the raw setting, possibly null, unlike QVGetMessageStream, which applies the fallback.
FILE* MessageStreamSetting(int32_t which) {
  return (which == 0 ? logStream : errorStream).load(std::memory_order_relaxed);
}

}  // namespace qv

using qv::MessageContext;

extern "C" {

// With no context for the thread, the message goes out at level 0, with no file and no line.
QV_API void QVMessage_(const char* format, ...) {
  MessageContext* context = qv::CurrentContext();
  const char* file = context != nullptr ? context->file : nullptr;
  uint32_t line = context != nullptr ? context->line : 0;
  int32_t level = context != nullptr ? context->level : 0;
  int32_t append = context != nullptr ? context->append : 0;
  va_list args;
  va_start(args, format);
  qv::messageHandler.load(std::memory_order_relaxed)(file, line, level, append, format, args);
  va_end(args);
  // Levels 4 and above end the process: the pending error's stack is printed first, then the abort
  // hook runs.
  if (level < 4) return;
  if (QVErrorCode() != 0) QVErrorPrintStack();
  qv::CallAbortHook("message handler", QV_SOURCE, __LINE__);
  // Level 4 exits with status 1, so atexit handlers run; higher levels abort.
  if (level == 4) std::exit(1);
  std::abort();
}

QV_API QVMessageHandler QVSetMessageHandler(QVMessageHandler handler) {
  // Null restores the default, and the installed handler is returned, not the previous one.
  if (handler == nullptr) handler = qv::DefaultHandler;
  qv::messageHandler.store(handler, std::memory_order_relaxed);
  return handler;
}

QV_API QVMessageHandler QVGetMessageHandler(void) {
  return qv::messageHandler.load(std::memory_order_relaxed);
}

QV_API void QVSetMessageStream(int32_t which, FILE* stream) {
  (which == 0 ? qv::logStream : qv::errorStream).store(stream, std::memory_order_relaxed);
}

QV_API FILE* QVGetMessageStream(int32_t which) { return qv::StreamFor(which); }

QV_API void QVEnableLogPID(void) { qv::logPid.store(true, std::memory_order_relaxed); }

QV_API void QVErrorPrintStack(void) {
  bool first = true;
  QVErrorEnumerateStack(qv::PrintFrame, &first);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// Recording a nonzero time here is what makes QVGetState return the state.
QV_API void QVSetMessageState2_(const char* file, uint32_t line, const char* module,
                                const char* function) {
  MessageContext* context = qv::GetContext();
  context->state.file = file;
  context->state.line = line;
  context->state.module = module;
  context->state.function = function;
  context->state.time = qv::os::NowMicroseconds1601();
}

QV_API void QVSetMessageState_(const char* file, uint32_t line) {
  QVSetMessageState2_(file, line, nullptr, nullptr);
}

// A null format clears the text to "" and zeroes the time, so QVGetState returns null afterwards.
QV_API void QVState_(const char* format, ...) {
  MessageContext* context = qv::GetContext();
  QVThreadState& state = context->state;
  if (format == nullptr) {
    if (state.text == nullptr) {
      state.text = static_cast<char*>(Allocate_(8, nullptr, QV_SOURCE, __LINE__));
      state.capacity = 8;
    }
    state.text[0] = '\0';
    state.length = 0;
    state.time = 0;
    return;
  }
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // n is treated as the length the whole text needs. When it does not fit, for example 20 bytes
  // into a capacity of 8, the buffer becomes 21 bytes and the text is formatted again from the
  // copied list, since the first pass used up args.
  int n = qv::VFormat(state.text, state.capacity, format, args);
  if (n < 0) n = 0;
  if (static_cast<uint64_t>(n) + 1 > state.capacity) {
    uint64_t capacity = static_cast<uint64_t>(n) + 1;
    state.text = static_cast<char*>(Allocate_(capacity, state.text, QV_SOURCE, __LINE__));
    state.capacity = static_cast<uint32_t>(capacity);
    qv::VFormat(state.text, state.capacity, format, again);
  }
  va_end(again);
  va_end(args);
  if (state.text != nullptr) state.text[n] = '\0';
  state.length = static_cast<uint32_t>(n);
}

// Null until a state with a nonzero time has been recorded for this thread.
QV_API QVThreadState* QVGetState(void) {
  MessageContext* context = qv::GetContext();
  return context->state.time != 0 ? &context->state : nullptr;
}

QV_API void ThreadSetName(const char* name) {
  MessageContext* context = qv::GetContext();
  qv::Format(context->name, qv::kThreadNameSize, "%s", name);
  // The kernel keeps 15 bytes: give it the part after the last '/'.
  const char* base = context->name;
  for (const char* p = context->name; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  char kernelName[16];
  std::strncpy(kernelName, base, sizeof(kernelName) - 1);
  kernelName[sizeof(kernelName) - 1] = '\0';
  qv::os::ErrorPreserver preserve;
  // Its result is ignored; the full name is still kept in the context.
  pthread_setname_np(pthread_self(), kernelName);
}

QV_API char* ThreadGetName(void) { return qv::GetContext()->name; }

QV_API void ThreadSetRefTime(uint64_t milliseconds) {
  qv::GetContext()->refTime = milliseconds;
}

QV_API uint64_t ThreadGetRefTime(void) { return qv::GetContext()->refTime; }

}  // extern "C"
