// core/internal.h - what the runtime core offers the other subsystems: the
// per-thread context, the formatter, allocation failure, crash options,
// identity and the process-wide flags that initialisation sets.
#ifndef QVLIB_CORE_INTERNAL_H
#define QVLIB_CORE_INTERNAL_H

#include <qvlib/error.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <ucontext.h>

namespace qv {

// ---- context --------------------------------------------------------------

inline constexpr uint32_t kMaxFrames = 32;
inline constexpr uint32_t kMessageSize = 1024;
inline constexpr uint32_t kThreadNameSize = 256;

struct ErrorFrame {
  const char* file;
  uint32_t line;
  const char* module;
  const char* function;
  uint32_t length;  // characters this frame's own text occupies in the message
};

struct ErrorContext {
  // Call site of the latest raise or re-raise.
  const char* file;
  uint32_t line;
  const char* module;
  const char* function;
  uint64_t code;
  char message[kMessageSize];
  uint32_t messageLength;  // characters before the message's NUL
  // Length the message would have without the 1023-character cut; the
  // message is always a prefix of that whole text, in which each frame's
  // text keeps its distance from the end.
  uint64_t wholeLength;
  ErrorFrame frames[kMaxFrames];
  uint32_t frameCount;  // frame 0 is the first raise
  ErrorContext* next;   // link in saved or freeList; NULL while current
};

struct MessageContext {
  ErrorContext* error;     // the current record, or NULL
  ErrorContext* saved;     // stack of parked records
  ErrorContext* freeList;  // released records kept for reuse
  // Call-site record (module and function sit below, set together with it).
  const char* file;
  uint32_t line;
  int32_t level;
  int32_t append;
  char scratch[kMessageSize];  // every error text is formatted here first
  char name[kThreadNameSize];
  uint64_t refTime;  // ms since 1970
  const char* module;
  const char* function;
  QVThreadState state;
  void* exceptionHandler;  // the thread's crash handler, if any
};

// The calling thread's context, or NULL; creates nothing.
MessageContext* CurrentContext();

// The calling thread's context, created if needed; errno and the platform's
// last error are left as they were.
MessageContext* GetContext();

// Allocates the thread-local slot if that has not happened yet.
void ContextSlotInit();

// Releases the calling thread's context (thread exit); later use of the
// library on the thread creates a fresh one.
void MessageContextFree();

// Calls the abort hook, if one is installed.
void CallAbortHook(const char* text, const char* file, uint32_t line);

// ---- message streams --------------------------------------------------------

// The message lock (recursive), for code that changes what the streams
// write to: no line is written while it is held. Taken after any lock of
// a subsystem above.
void LockMessages();
void UnlockMessages();

// The stream set for which (0 log, any other value error), or NULL while
// none is set.
FILE* MessageStreamSetting(int32_t which);

// ---- ASCII character classes ------------------------------------------------

// Classes of the 128 ASCII characters, by locale-free table; bytes from 0x80
// belong to none. Digits and letters are also tested with plain range
// comparisons where those are cheaper on hot paths.
enum AsciiClass : uint8_t {
  kAsciiDigit = 1,
  kAsciiHex = 2,    // 0-9, a-f, A-F
  kAsciiUpper = 4,
  kAsciiLower = 8,
  kAsciiSpace = 16,  // space, \t, \n, \v, \f, \r
};

inline constexpr struct AsciiTable {
  uint8_t classes[256];
  constexpr AsciiTable() : classes{} {
    for (int c = '0'; c <= '9'; ++c) classes[c] = kAsciiDigit | kAsciiHex;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kAsciiUpper;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = kAsciiLower;
    for (int c = 'A'; c <= 'F'; ++c) classes[c] |= kAsciiHex;
    for (int c = 'a'; c <= 'f'; ++c) classes[c] |= kAsciiHex;
    classes[static_cast<uint8_t>(' ')] = kAsciiSpace;
    for (int c = '\t'; c <= '\r'; ++c) classes[c] = kAsciiSpace;  // \t \n \v \f \r
  }
} kAscii{};

inline constexpr bool IsAscii(char c, uint8_t classes) {
  return (kAscii.classes[static_cast<uint8_t>(c)] & classes) != 0;
}
inline constexpr bool IsAsciiDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline constexpr bool IsAsciiLetter(char c) { return IsAscii(c, kAsciiUpper | kAsciiLower); }
inline constexpr bool IsAsciiSpace(char c) { return IsAscii(c, kAsciiSpace); }
inline constexpr char AsciiLower(char c) {
  return IsAscii(c, kAsciiUpper) ? static_cast<char>(c - 'A' + 'a') : c;
}
inline constexpr char AsciiUpper(char c) {
  return IsAscii(c, kAsciiLower) ? static_cast<char>(c - 'a' + 'A') : c;
}
// The value of a hexadecimal digit, or -1.
inline constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  return IsAscii(c, kAsciiHex) ? (c | 0x20) - 'a' + 10 : -1;
}

// ---- formatter --------------------------------------------------------------

// printf with ISO C semantics plus the Microsoft length modifiers I64, I32
// and I, and %p printed as 16 upper-case hex digits. Locale-free: numbers
// always use '.' as the decimal point. Results as vsnprintf / vfprintf.
int VFormat(char* buffer, size_t size, const char* format, va_list args);
// The same, also giving the length of the NUL-terminated text in buffer
// (less than the result when the text was cut or holds a NUL from %c), so
// that a caller need not measure what it just formatted. size must not be 0.
int VFormat(char* buffer, size_t size, const char* format, va_list args, size_t* textLength);

// An argument list that the library's engine reads in place. A variadic
// function on a hot path starts one with va_start, and a second, plain
// va_list of the same arguments for glibc, instead of letting the engine
// copy a va_list: the copy reads the list with wider loads than va_start
// wrote it with, and waits until those stores have reached the cache.
struct FormatArgs {
  va_list list;
};

// VFormat's second form over such a pair: args is used up, fallback serves
// only when the engine declines the format.
int VFormat(char* buffer, size_t size, const char* format, FormatArgs& args, va_list fallback,
            size_t* textLength);
int Format(char* buffer, size_t size, const char* format, ...);
int VPrint(FILE* stream, const char* format, va_list args);
int Print(FILE* stream, const char* format, ...);

// The two halves behind VFormat. FormatDirect writes the conversions the
// library's own engine knows and gives false, leaving args untouched, for
// any other format; VFormatLibc always hands the format to glibc.
// textLength, when given, receives what VFormat's second form gives. The
// second form reads args in place, and leaves it used up when it declines.
bool FormatDirect(char* buffer, size_t size, const char* format, va_list args, size_t* length,
                  size_t* textLength = nullptr);
bool FormatDirect(char* buffer, size_t size, const char* format, FormatArgs& args,
                  size_t* length, size_t* textLength);
int VFormatLibc(char* buffer, size_t size, const char* format, va_list args);

// ---- memory -----------------------------------------------------------------

// Ends the process with the out-of-memory report for a failed request of
// size bytes on block, naming the given caller position.
[[noreturn]] void OutOfMemory(const void* block, uint64_t size, const char* file,
                              uint32_t line);

// ---- assertions and crash options -------------------------------------------

uint32_t CrashOptions();
void SetCrashOptions(uint32_t options);

// Adjusts the crash options from the words of the environment variable "QV".
void CrashOptionsFromEnvironment();

// ---- crash hooks ------------------------------------------------------------

// The crash reporter sits above the core; initialisation installs its hooks
// here so that the context code and qvassert_ can reach it. Each hook may be
// NULL. The hooks run on the thread concerned.
struct CrashHooks {
  void (*contextCreated)();    // after the thread's context is made
  void (*contextReleasing)();  // before the thread's context is freed
  // qvassert_ with CRASH_VERBOSE: the report for the failed assertion, whose
  // processor context was captured in qvassert_ and which returns to
  // returnAddress.
  void (*assertionFailed)(const ucontext_t* context, void* returnAddress);
};

void SetCrashHooks(const CrashHooks* hooks);
const CrashHooks* GetCrashHooks();

// ---- identity ---------------------------------------------------------------

// Sets the program name to the last component of path.
void SetProgramName(const char* path);

// Computes the version string, kernel version and description, and host name.
void InitIdentity();

// ---- fork -------------------------------------------------------------------

// The process-wide locks that are held across fork(), so that a child never
// inherits one taken by a thread it does not have. Ranks give the order in
// which they are taken before the fork: a lock may be held while one of a
// later rank is taken (everything may log, so the message lock comes after
// the subsystems' locks), never the other way round.
enum ForkLockRank : uint32_t {
  kForkThreadTable,
  kForkThreadVariables,
  kForkRandom,
  kForkMessages,
  kForkProgramName,
  kForkLockRanks
};

struct ForkLockHandlers {
  void (*acquire)();        // before the fork, in the forking thread
  void (*releaseParent)();  // after it, in the parent
  void (*resetChild)();     // after it, in the child: the lock free again
};

// Makes a lock take part in every later fork; the first call in the process
// registers the fork handlers (nothing runs at load time). Call it before
// each taking of the lock: when a fork that has not taken the lock is under
// way, it returns after that fork. False when the handlers could not be
// registered.
bool HoldAcrossFork(ForkLockRank rank, const ForkLockHandlers* handlers);

// Registers the fork handlers now (initialisation does, while the process
// has one thread); HoldAcrossFork does it otherwise. False when refused.
bool RegisterForkHandlers();

// ---- process-wide settings of initialisation --------------------------------

// Seconds since 1970 at QVLibInit; 0 before it.
int64_t ProcessStartTime();
void SetProcessStartTime(int64_t seconds);

// QVLibSetEmbedded / QVLibKeepGlobalExceptionHandler were called.
bool IsEmbedded();
bool KeepsPreviousFilter();
void SetEmbedded();
void SetKeepsPreviousFilter();

}  // namespace qv

#endif  // QVLIB_CORE_INTERNAL_H
