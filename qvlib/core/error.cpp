// Per-thread contexts, error records, raising, conversion and the error stack.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/assert.h>
#include <qvlib/error.h>
#include <qvlib/identity.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "core/internal.h"

// The platform thread-local index of the context slot; all ones until the
// slot is allocated (by QVLibInit, or by the first context created).
QV_API constinit uint32_t threadPrivateContext = UINT32_MAX;

namespace qv {
namespace {

// The same pointer as the slot holds, reachable without a lookup.
constinit thread_local MessageContext* tContext
    __attribute__((tls_model("initial-exec"))) = nullptr;

// Declared ahead because the slot destructor below frees contexts.
void FreeContext(MessageContext* context);

void SlotDestructor(void* value) {
  // Threads that end without the thread-exit clean-up still release their
  // context here.
  if (value == nullptr) return;
  // Clearing the thread-local pointer first means a later library call on this thread builds a new
  // context instead of reaching the freed one.
  if (tContext == value) tContext = nullptr;
  FreeContext(static_cast<MessageContext*>(value));
}

// Calls perror first so the text carries errno from the failed allocation, then runs the abort
// hook and aborts; record and context allocation therefore never hand NULL to callers.
[[noreturn]] void CreationFailed(const char* what) {
  std::perror(what);
  CallAbortHook(what, QV_SOURCE, __LINE__);
  std::abort();
}

ErrorContext* ErrorContextNew() {
  auto* record = static_cast<ErrorContext*>(std::calloc(1, sizeof(ErrorContext)));
  if (record == nullptr) CreationFailed("ErrorContextNew: out of memory");
  return record;
}

// Empties a record taken from the free list; only the first byte of the message buffer is cleared,
// which is enough to make it an empty string.
void Reset(ErrorContext* record) {
  record->file = nullptr;
  record->line = 0;
  record->module = nullptr;
  record->function = nullptr;
  record->code = 0;
  record->message[0] = '\0';
  record->messageLength = 0;
  record->wholeLength = 0;
  record->frameCount = 0;
  record->next = nullptr;
}

// The current record, taken from the free list or made when there is none.
ErrorContext* TakeRecord(MessageContext* context) {
  // An existing current record is reused, not replaced: a raise overwrites it, and a re-raise
  // builds on its message.
  if (context->error != nullptr) return context->error;
  ErrorContext* record = context->freeList;
  if (record != nullptr) {
    context->freeList = record->next;
    Reset(record);
  } else {
    record = ErrorContextNew();
  }
  context->error = record;
  return record;
}

// Copies a new message of n characters; its whole length is what was kept.
void CopyMessage(ErrorContext* record, const char* text, size_t n) {
  // Caps the copy at kMessageSize - 1 so the terminator fits; for example, 1500 characters keep
  // 1023. The whole length is set to the kept count as well, so the length of any earlier, longer
  // text is forgotten.
  if (n > kMessageSize - 1) n = kMessageSize - 1;
  std::memmove(record->message, text, n);
  record->message[n] = '\0';
  record->messageLength = static_cast<uint32_t>(n);
  record->wholeLength = n;
}

void CopyMessage(ErrorContext* record, const char* text) {
  CopyMessage(record, text, std::strlen(text));
}

// After a message was formatted in place.
void MeasureMessage(ErrorContext* record) {
  record->messageLength = static_cast<uint32_t>(std::strlen(record->message));
  record->wholeLength = record->messageLength;
}

// Captures the pending error, wherever errno says it is, into the current
// record; errno becomes -2.
ErrorContext* Convert(MessageContext* context) {
  // In errno, -2 means the record already holds the error, -1 means the error waits in the
  // platform's last-error value, and any other value is an errno number to be converted.
  ErrorContext* record = TakeRecord(context);
  int e = errno;
  // A record that was already captured is returned unchanged, so converting twice does no harm.
  if (e == -2) return record;
  if (e == -1) {
    uint32_t platform = os::lastError;
    char buffer[256];
    const char* text = os::ErrorText(static_cast<int>(platform), buffer, sizeof(buffer));
    // When the platform has no text for the number, the number alone becomes the message.
    if (*text != '\0') {
      CopyMessage(record, text);
    } else {
      Format(record->message, kMessageSize, "(Windows error %d)", static_cast<int>(platform));
      MeasureMessage(record);
    }
    record->code = QV_ERROR_CODE(1, platform);
  } else {
    // errno is zeroed so that a failure inside ErrorText shows up; in that case only the number is
    // kept, for example "(errno=5)". An errno of 0 gets a fixed text, because there is no number
    // to look up.
    errno = 0;
    char buffer[256];
    const char* text =
        e == 0 ? "No error (or lost error number)" : os::ErrorText(e, buffer, sizeof(buffer));
    if (errno != 0) {
      Format(record->message, kMessageSize, "(errno=%d)", e);
      MeasureMessage(record);
    } else {
      CopyMessage(record, text);
    }
    record->code = static_cast<uint32_t>(e);
  }
  // From here on, readers take the error from the record and no longer consult errno or the
  // platform error.
  errno = -2;
  return record;
}

MessageContext* RequireContext() {
  MessageContext* context = tContext;
  // Raising needs the context to exist already, because the call-site fields it copies are set by
  // QVSetMessageContext2_, which creates the context; without a context the assertion aborts.
  if (context == nullptr) qvassert_("! create", QV_SOURCE, __LINE__);
  return context;
}

// Pushes the current record onto the saved stack and leaves no current record, so an error raised
// meanwhile takes a fresh record while the parked one stays intact. The caller must make sure a
// current record exists.
void Park(MessageContext* context) {
  ErrorContext* record = context->error;
  record->next = context->saved;
  context->saved = record;
  context->error = nullptr;
}

// Pops the most recently parked record back as current. Any record raised since it was parked goes
// to the free list, and errno -2 again points at the restored record.
void Unpark(MessageContext* context) {
  if (context == nullptr || context->saved == nullptr) {
    qvassert_("context != NULL && context->saved != NULL", QV_SOURCE, __LINE__);
  }
  if (context->error != nullptr) {
    context->error->next = context->freeList;
    context->freeList = context->error;
  }
  ErrorContext* record = context->saved;
  context->saved = record->next;
  record->next = nullptr;
  context->error = record;
  errno = -2;
}

void FreeList(ErrorContext* record) {
  while (record != nullptr) {
    ErrorContext* next = record->next;
    std::free(record);
    record = next;
  }
}

// Runs the release hook before anything is freed, then frees the current record, the saved stack,
// the free list and the context itself.
void FreeContext(MessageContext* context) {
  const CrashHooks* hooks = GetCrashHooks();
  if (hooks != nullptr && hooks->contextReleasing != nullptr) hooks->contextReleasing();
  if (context->error != nullptr) {
    // The current record must not be linked into a list, or freeing it here and freeing that list
    // would release it twice.
    if (context->error->next != nullptr) {
      qvassert_("context->error->next == NULL", QV_SOURCE, __LINE__);
    }
    std::free(context->error);
  }
  FreeList(context->saved);
  FreeList(context->freeList);
  std::free(context->state.text);
  std::free(context);
}

// The stored index is cast back to a key; it is valid only once ContextSlotInit has run.
pthread_key_t SlotKey() { return static_cast<pthread_key_t>(threadPrivateContext); }

}  // namespace

void ContextSlotInit() {
  // If the slot is already allocated, the function returns at once; this acquire load pairs with
  // the compare-exchange below.
  if (__atomic_load_n(&threadPrivateContext, __ATOMIC_ACQUIRE) != UINT32_MAX) return;
  pthread_key_t key;
  int rc = pthread_key_create(&key, SlotDestructor);
  if (rc != 0) {
    os::Fail(rc);
    QV_LOG_ERROR_IN("ThreadVarCreate", QV_LEVEL_FATAL, "TlsAlloc failed");
  }
  uint32_t expected = UINT32_MAX;
  // Two threads may each create a key, but only the first to swap its key in over the all-ones
  // value keeps it; the other deletes its own, so every thread shares one key.
  if (!__atomic_compare_exchange_n(&threadPrivateContext, &expected, static_cast<uint32_t>(key),
                                   false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    pthread_key_delete(key);  // another thread won the race
  }
}

MessageContext* CurrentContext() { return tContext; }

MessageContext* GetContext() {
  MessageContext* context = tContext;
  if (context != nullptr) return context;
  // The preserver lasts to the end of the function, so creating a context on the way to reading an
  // error leaves errno and the platform error as the caller had them.
  os::ErrorPreserver preserve;
  ContextSlotInit();
  context = static_cast<MessageContext*>(std::calloc(1, sizeof(MessageContext)));
  if (context == nullptr) CreationFailed("MessageContextNew: out of memory");
  // One record ready from the start: raising the first error, the
  // out-of-memory report's among them, then needs no allocation.
  context->freeList = ErrorContextNew();
  // The thread name starts out as the numeric thread id.
  Format(context->name, kThreadNameSize, "%I64u", static_cast<unsigned long long>(os::ThreadId()));
  context->refTime = os::NowMilliseconds();
  context->state.file = "";
  // Storing the context in the slot, and not only in the thread_local, lets the slot destructor
  // free it when the thread ends.
  pthread_setspecific(SlotKey(), context);
  tContext = context;
  const CrashHooks* hooks = GetCrashHooks();
  if (hooks != nullptr && hooks->contextCreated != nullptr) hooks->contextCreated();
  return context;
}

void MessageContextFree() {
  MessageContext* context = tContext;
  if (context == nullptr) return;
  tContext = nullptr;
  if (threadPrivateContext != UINT32_MAX) pthread_setspecific(SlotKey(), nullptr);
  FreeContext(context);
}

}  // namespace qv

using qv::ErrorContext;
using qv::MessageContext;

extern "C" {


// Records the call site that the next raise or re-raise copies into its record, creating the
// context that those functions require.
QV_API void QVSetMessageContext2_(const char* file, uint32_t line, const char* module,
                                  const char* function, int32_t level, int32_t append) {
  MessageContext* context = qv::GetContext();
  context->file = file;
  context->line = line;
  context->module = module;
  context->function = function;
  context->level = level;
  context->append = append;
}

QV_API void QVSetMessageContext_(const char* file, uint32_t line, int32_t level, int32_t append) {
  QVSetMessageContext2_(file, line, nullptr, nullptr, level, append);
}

// Overwrites the current record with the code, the call site and the formatted text, and starts a
// new frame list whose single frame covers the whole message.
QV_API void QVErrorThrow_(uint64_t code, const char* format, ...) {
  MessageContext* context = qv::RequireContext();
  ErrorContext* record = qv::TakeRecord(context);
  record->file = context->file;
  record->line = context->line;
  record->module = context->module;
  record->function = context->function;
  record->code = code;
  // The formatter's own count of what it kept: measuring the text again
  // right after writing it stalls the processor on the fresh stores.
  size_t kept;
  qv::FormatArgs args;
  va_list fallback;
  va_start(args.list, format);
  va_start(fallback, format);
  qv::VFormat(context->scratch, qv::kMessageSize, format, args, fallback, &kept);
  va_end(fallback);
  va_end(args.list);
  qv::CopyMessage(record, context->scratch, kept);
  // Setting frameCount to 1 drops frames left over from an earlier error in the reused record.
  record->frameCount = 1;
  record->frames[0] = {record->file, record->line, record->module, record->function,
                       record->messageLength};
  errno = -2;
}

// Wraps the pending error. Convert first pulls any errno or platform error into the record; then
// the new text goes in front as "new: old", the call site moves to this call, and a frame is
// appended. For example, "open failed" over "No such file" gives "open failed: No such file".
QV_API void QVErrorRethrow_(const char* format, ...) {
  MessageContext* context = qv::RequireContext();
  qv::TakeRecord(context);
  ErrorContext* record = qv::Convert(context);
  record->file = context->file;
  record->line = context->line;
  record->module = context->module;
  record->function = context->function;
  size_t textLength;
  qv::FormatArgs args;
  va_list fallback;
  va_start(args.list, format);
  va_start(fallback, format);
  int formatted =
      qv::VFormat(context->scratch, qv::kMessageSize, format, args, fallback, &textLength);
  va_end(fallback);
  va_end(args.list);
  // If formatting fails, an empty text is added, so the message becomes ": " followed by the old
  // message.
  if (formatted < 0) formatted = 0;
  auto n = static_cast<uint32_t>(formatted);
  // The new text and ": " go in front of the whole earlier message, even
  // where the cut below keeps none of it.
  const uint64_t wholeLength = uint64_t{n} + 2 + record->wholeLength;
  char* message = record->message;
  if (n < qv::kMessageSize) {
    // The old message moves right to make room and is cut to what is left
    // of the 1023 characters; then ": " and the new text go in front.
    uint32_t room = qv::kMessageSize - 1 - n;
    // If n = 1022, one character is left, so the separator shrinks to ":" and none of the old text
    // survives. If n = 1023, there is no room and only the new text stays.
    uint32_t separator = room < 2 ? room : 2;
    // For example, n = 1000 leaves room 23, a separator of 2 and at most 21 characters of the old
    // message.
    uint32_t tail = record->messageLength < room - separator ? record->messageLength
                                                             : room - separator;
    // memmove is needed because the old text and its new place overlap; it must run before the new
    // text is copied over the front.
    std::memmove(message + n + separator, message, tail);
    if (separator > 0) message[n] = ':';
    if (separator > 1) message[n + 1] = ' ';
    std::memcpy(message, context->scratch, n);
    message[n + separator + tail] = '\0';
    // A NUL written by %c ends the message inside the new text.
    record->messageLength = textLength < n ? static_cast<uint32_t>(textLength)
                                           : n + separator + tail;
  } else {
    qv::CopyMessage(record, context->scratch, textLength);
  }
  record->wholeLength = wholeLength;
  // Past kMaxFrames, re-raises still change the message and its lengths but add no frame, so only
  // the first 32 raises can be enumerated.
  if (record->frameCount < qv::kMaxFrames) {
    record->frames[record->frameCount++] = {record->file, record->line, record->module,
                                            record->function, n};
  }
  errno = -2;
}

// A non-negative read result clears the error. Each negative code raises its own message, after
// the call site and the time have been stored in the context's state.
QV_API void QVErrorThrowInputError_(const char* file, uint32_t line, int32_t result) {
  if (result >= 0) {
    errno = 0;
    return;
  }
  MessageContext* context = qv::GetContext();
  context->state.file = file;
  context->state.line = line;
  context->state.time = qv::os::NowMicroseconds1601();
  switch (result) {
    case -1:
      QVErrorThrow_(QV_ERR_EOF, "read eof");
      break;
    case -2:
      // With errno set, the system error is wrapped under "read error"; with errno 0 there is
      // nothing to wrap.
      if (errno == 0) {
        QVErrorThrow_(QV_ERR_GENERAL, "read error");
      } else {
        QVErrorRethrow_("read error");
      }
      break;
    case -3:
      QVErrorThrow_(QV_ERR_TIMEOUT, "read timeout");
      break;
    case -4:
      QVErrorThrow_(QV_ERR_PROTOCOL, "read protocol error");
      break;
    case -5:
      QVErrorThrow_(QV_ERR_GENERAL, "read truncated");
      break;
    default:
      QVErrorThrow_(QV_ERR_GENERAL, "unknown i/o error");
      break;
  }
}

QV_API void QVErrorClear(void) { errno = 0; }

QV_API uint64_t QVErrorCode(void) {
  int e = errno;
  // Both -2 and -3 mean the code sits in the current record; with no context or no record the
  // answer is 0.
  if (e == -2 || e == -3) {
    MessageContext* context = qv::CurrentContext();
    return context != nullptr && context->error != nullptr ? context->error->code : 0;
  }
  if (e == -1) return QV_ERROR_CODE(1, qv::os::lastError);
  return static_cast<uint32_t>(e);
}

// Returns the raw number behind the error: the platform error for -1, and otherwise errno as it
// stands, including -2 once the error has been captured.
QV_API int32_t QVErrorGetErrno(void) {
  int e = errno;
  return e == -1 ? static_cast<int32_t>(qv::os::lastError) : e;
}

// Reading the message first captures any pending errno or platform error into the record, so errno
// is -2 afterwards.
QV_API const char* QVErrorMessage(void) {
  return qv::Convert(qv::GetContext())->message;
}

QV_API const char* QVErrorLocation(uint32_t* line) {
  MessageContext* context = qv::CurrentContext();
  if (context == nullptr || context->error == nullptr || context->error->file == nullptr) {
    if (line != nullptr) *line = 0;
    return "(no file)";
  }
  const ErrorContext* record = context->error;
  if (line != nullptr) *line = record->line;
  const char* file = record->file;
  if (file[0] != '\0') {
    const char* marker = std::strstr(file + 1, "/qv/src/");
    if (marker != nullptr) return marker + std::strlen("/qv/src/");
  }
  return file;
}

// Calls the callback once per frame, starting with the first raise, passing that frame's own text
// cut from the message. Returns 0 when there is no error or no frame.
QV_API int32_t QVErrorEnumerateStack(QVErrorStackCallback callback, void* arg) {
  if (QVErrorCode() == 0) return 0;
  MessageContext* context = qv::GetContext();
  ErrorContext* record = qv::Convert(context);
  if (record->frameCount == 0) return 0;
  auto total = static_cast<uint32_t>(std::strlen(record->message));
  // Frames are found by their distance from the end of the whole message;
  // the kept message is its first total characters.
  const uint64_t whole = record->wholeLength < total ? total : record->wholeLength;
  // The record stays parked during the walk, so an error raised by the callback takes another
  // record and cannot overwrite the message being cut. Unpark later discards that error and
  // restores this record.
  qv::Park(context);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < record->frameCount; ++i) {
    const qv::ErrorFrame& frame = record->frames[i];
    const char* file = frame.file != nullptr ? frame.file : "";
    // Drop a checkout prefix ".../svn/" from the path.
    for (const char* p = file; *p != '\0'; ++p) {
      if ((*p == '/' || *p == '\\') && std::strncmp(p + 1, "svn", 3) == 0 &&
          (p[4] == '/' || p[4] == '\\')) {
        file = p + 5;
        break;
      }
    }
    // Stops when a frame's text would begin before the start of the message.
    if (whole < static_cast<uint64_t>(frame.length) + offset) break;
    // A text that fell (even partly) off the kept message ends the walk.
    if (whole - offset > total) break;
    auto end = static_cast<uint32_t>(whole - offset);
    // The character after a frame's text must be the ':' of a separator or the end of the message;
    // anything else means the lengths no longer match the message, so the walk stops.
    char saved = record->message[end];
    if (saved != ':' && saved != '\0') break;
    // The text is ended in place for the callback, and the saved character is put back afterwards,
    // so the message is unchanged once the walk ends.
    record->message[end] = '\0';
    const char* text = record->message + (end - frame.length);
    const char* module = frame.module == nullptr   ? ""
                         : frame.module[0] != '\0' ? frame.module
                                                   : QVProgramName();
    const char* function = frame.function != nullptr ? frame.function : "";
    callback(arg, text, module, function, file, frame.line);
    record->message[end] = saved;
    // For example, with "c: b: a" and lengths of 1 each, the whole length is 7, so the texts end
    // at 7, 4 and 1 and come out as "a", "b", "c".
    offset += frame.length + 2;
  }
  qv::Unpark(context);
  return 1;
}

// Captures any pending error into a record and parks it, so later calls can raise and clear errors
// without losing it until QVErrorRestore is called.
QV_API void QVErrorSave(void) {
  MessageContext* context = qv::GetContext();
  qv::Convert(context);
  qv::Park(context);
}

// The assertion in Unpark fires when nothing is saved or the thread has no context.
QV_API void QVErrorRestore(void) { qv::Unpark(qv::CurrentContext()); }

QV_API void QVSetPlatformError(uint32_t error) { qv::os::lastError = error; }

QV_API uint32_t QVGetPlatformError(void) { return qv::os::lastError; }

}  // extern "C"
