// qvlib/context.h - the per-thread message context and error records.
#ifndef QVLIB_CONTEXT_H
#define QVLIB_CONTEXT_H

#include <qvlib/error.h>

#include <cstdint>

namespace qv {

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

}  // namespace qv

#endif  // QVLIB_CONTEXT_H
