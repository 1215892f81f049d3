// Assertions and the crash-options word.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/assert.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

namespace qv {
namespace {

// Loads and stores of the options word use relaxed order because the word carries no other data
// with it; the hooks pointer below is stored with release and read with acquire, so a reader also
// sees the table it points to as filled in.
constexpr uint32_t kInitialCrashOptions = 0x3b00;
constinit std::atomic<uint32_t> crashOptions{kInitialCrashOptions};
constinit std::atomic<const CrashHooks*> crashHooks{nullptr};

// Maps one word of the QV environment variable to a crash-option bit, and says whether that word
// sets or clears the bit.
struct OptionWord {
  const char* word;
  uint32_t bit;
  bool set;
};

constexpr OptionWord kOptionWords[] = {
    {"crashdump", CRASH_DUMP, true},     {"nocrashdump", CRASH_DUMP, false},
    {"crashstack", CRASH_STACK, true},   {"nocrashstack", CRASH_STACK, false},
    {"crashlog", CRASH_LOG, true},       {"nocrashlog", CRASH_LOG, false},
    {"crashsyslog", CRASH_SYSLOG, true}, {"nocrashsyslog", CRASH_SYSLOG, false},
};

}  // namespace

void SetCrashHooks(const CrashHooks* hooks) {
  crashHooks.store(hooks, std::memory_order_release);
}

const CrashHooks* GetCrashHooks() { return crashHooks.load(std::memory_order_acquire); }

uint32_t CrashOptions() { return crashOptions.load(std::memory_order_relaxed); }

void SetCrashOptions(uint32_t options) {
  crashOptions.store(options, std::memory_order_relaxed);
}

// Splits QV on spaces and commas and applies each recognised word in order, so a later word wins:
// "crashlog,nocrashlog" leaves CRASH_LOG cleared. Unknown words are ignored, and without QV the
// options stay as they were.
void CrashOptionsFromEnvironment() {
  const char* value = std::getenv("QV");
  if (value == nullptr) return;
  uint32_t options = CrashOptions();
  const char* p = value;
  while (*p != '\0') {
    while (*p == ' ' || *p == ',') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != ',') ++p;
    auto length = static_cast<size_t>(p - start);
    for (const OptionWord& option : kOptionWords) {
      // The length check stops a shorter token from matching: without it, "crash" would match
      // "crashdump" over its first 5 characters.
      if (std::strlen(option.word) == length && std::strncmp(option.word, start, length) == 0) {
        options = option.set ? (options | option.bit) : (options & ~option.bit);
      }
    }
  }
  SetCrashOptions(options);
}

}  // namespace qv

extern "C" {

// Flushes the report first so the line is written before the abort. In verbose mode it then hands
// the register context and the caller's return address to the assertion hook.
QV_API void qvassert_(const char* expression, const char* file, uint32_t line) {
  FILE* stream = QVGetMessageStream(1);
  qv::Print(stream, "'%s' failed at %s:%u\n", expression, file, line);
  std::fflush(stream);
  qv::CallAbortHook(expression, file, line);
  const qv::CrashHooks* hooks = qv::GetCrashHooks();
  if ((qv::CrashOptions() & CRASH_VERBOSE) != 0 && hooks != nullptr &&
      hooks->assertionFailed != nullptr) {
    ucontext_t context{};
    getcontext(&context);
    hooks->assertionFailed(&context, __builtin_return_address(0));
  }
  std::abort();
}

QV_API void QVAssertSetVerbosity(int32_t verbose) {
  uint32_t options = qv::CrashOptions();
  if (verbose != 0) {
    options |= CRASH_STDERR | CRASH_VERBOSE | CRASH_LOG | CRASH_DUMP | CRASH_SYSLOG;
  } else {
    // Turning verbosity off does not undo turning it on: CRASH_STACK is cleared here but never
    // set, and CRASH_STDERR and CRASH_SYSLOG are left as they stand.
    options &= ~static_cast<uint32_t>(CRASH_VERBOSE | CRASH_STACK | CRASH_LOG | CRASH_DUMP);
  }
  qv::SetCrashOptions(options);
}

QV_API int32_t QVAssertGetVerbosity(void) {
  return (qv::CrashOptions() & CRASH_VERBOSE) != 0 ? 1 : 0;
}

}  // extern "C"
