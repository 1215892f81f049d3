// diag/crash.h - what the crash handlers, the report and the core file
// writer share. Everything here is async-signal-safe and allocates nothing,
// except the report's call-stack section, which runs in a child process.
#ifndef QVLIB_DIAG_CRASH_H
#define QVLIB_DIAG_CRASH_H

#include <signal.h>
#include <ucontext.h>

#include <qvlib/error.h>

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr uint32_t kCodeMisaligned = 0x80000002;
inline constexpr uint32_t kCodeAccessViolation = 0xC0000005;
inline constexpr uint32_t kCodeInPageError = 0xC0000006;
inline constexpr uint32_t kCodeIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kCodeArrayBounds = 0xC000008C;
inline constexpr uint32_t kCodePrivileged = 0xC0000096;
inline constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
inline constexpr uint32_t kCodeFatalAppExit = 0x40000015;

// One exception, as the handlers and the report see it.
struct CrashEvent {
  uint32_t code;               // exception code
  uint64_t address;            // where it happened (meaningful with a context)
  const ucontext_t* context;   // the processor context, or NULL
  uint32_t parameterCount;     // 2 for an access violation, else 0
  uint64_t parameters[2];      // [0] 1 for a write, 0 for a read; [1] address accessed
  int signal;                  // the signal behind it
};

inline constexpr size_t kShortMessageSize = 512;

// A text built by hand in a fixed buffer, cut at its capacity.
class FixedText {
 public:
  FixedText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    buffer_[0] = '\0';
  }
  void Add(const char* text);
  void Add(const char* text, size_t length);
  void Hex(uint64_t value, int digits);  // upper case
  void Decimal(uint64_t value);
  void SignedDecimal(int64_t value);
  const char* Text() const { return buffer_; }
  size_t Length() const { return length_; }
  bool Full() const { return length_ + 1 >= capacity_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

// The calling thread's recorded state, or NULL when it has none; creates no
// context.
const QVThreadState* RecordedState();

// Microseconds from time (1601-based) to now, 0 if time lies ahead.
uint64_t MicrosecondsSince(uint64_t time);

// Writes all of data to fd, over short writes and interruptions.
void WriteFully(int fd, const char* data, size_t size);

// The codes the handlers consider; any other is left to the platform.
bool IsHandledCode(uint32_t code);

// "caught exception 0x..." for the notifying call.
void ShortMessage(const CrashEvent& event, char* buffer);

// The crash report for the flags: built, then written where they say.
void WriteCrashReport(const CrashEvent& event, uint32_t flags);

// The core file of the calling thread at the event.
void WriteCrashDump(const CrashEvent& event);

// The crash file names; empty before initialisation sets them.
const char* CrashDumpName();
const char* ErrorLogName();

}  // namespace qv

#endif  // QVLIB_DIAG_CRASH_H
