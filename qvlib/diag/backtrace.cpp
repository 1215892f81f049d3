// Backtraces: capture with the unwinder, symbols and lines from libdw.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/backtrace.h>

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "diag/internal.h"

struct QVBacktrace {
  uintptr_t thread;        // the captured thread, never closed on this platform
  uint64_t returnAddress;  // where QVBacktraceGet returns to; 0 from a context
  ucontext_t context;      // from a context: a copy of it; else zeroed
  uint32_t count;          // frames captured
  uint32_t cursor;         // next frame to walk
  // Frame 0 of a record made from a context is the interrupted instruction
  // itself; every other frame is a return address, which is looked up one
  // byte back so that a call at the very end of a function names it.
  bool firstIsExact;
  uint64_t frames[qv::kBacktraceFrames];
};

namespace qv {
namespace {

constinit std::atomic<bool> loaded{false};

// libdw is not safe for concurrent use (it reads debugging data lazily), so
// the set-up and every query run under this lock.
constinit os::StaticLock symbolLock;
constinit Dwfl* symbols = nullptr;
constinit bool symbolsReady = false;

constexpr char kUnknown[] = "??";
constexpr size_t kFunctionSize = 2001;

// ---- capture --------------------------------------------------------------

struct Capture {
  QVBacktrace* trace;
  const ucontext_t* from;  // NULL: take every frame
  bool bySignalFrame;      // how the context's frame is recognised
  bool matched;
};

// Before the frames of a context are taken, its own frame is looked for
// among the caller's frames. The interrupted frame of a signal is reported
// with its exact address; a context the thread captured itself (getcontext)
// belongs to the first frame whose stack pointer is at or above the
// context's. The second test alone could stop in a signal handler's frames
// when the alternate signal stack lies above the thread's stack, so the
// first one gets a whole pass of its own.
bool IsContextFrame(const Capture& capture, _Unwind_Context* unwind, uintptr_t ip,
                    int beforeInstruction) {
  const greg_t* regs = capture.from->uc_mcontext.gregs;
  if (capture.bySignalFrame) {
    return beforeInstruction != 0 && ip == static_cast<uintptr_t>(regs[REG_RIP]);
  }
  // In the callback, the unwinder's frame address is still that of the
  // frame called from this one: this frame's stack pointer at the call.
  return _Unwind_GetCFA(unwind) >= static_cast<uintptr_t>(regs[REG_RSP]);
}

_Unwind_Reason_Code CollectFrame(_Unwind_Context* unwind, void* arg) {
  auto* capture = static_cast<Capture*>(arg);
  QVBacktrace* trace = capture->trace;
  int beforeInstruction = 0;
  uintptr_t ip = _Unwind_GetIPInfo(unwind, &beforeInstruction);
  if (capture->from != nullptr && !capture->matched) {
    capture->matched = IsContextFrame(*capture, unwind, ip, beforeInstruction);
    return _URC_NO_REASON;
  }
  if (ip == 0 || trace->count >= kBacktraceFrames) return _URC_END_OF_STACK;
  trace->frames[trace->count++] = ip;
  return _URC_NO_REASON;
}

QVBacktrace* NewRecord() {
  auto* trace = static_cast<QVBacktrace*>(std::calloc(1, sizeof(QVBacktrace)));
  if (trace == nullptr) return nullptr;
  trace->thread = static_cast<uintptr_t>(pthread_self());
  return trace;
}

// ---- symbols --------------------------------------------------------------

constinit char* debugInfoPath = nullptr;
constinit const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debugInfoPath};

// The modules of the process, reported once; true when they are there.
bool SymbolsLocked() {
  if (symbolsReady) return true;
  if (symbols == nullptr) symbols = dwfl_begin(&kCallbacks);
  if (symbols == nullptr) return false;
  dwfl_report_begin(symbols);
  int rc = dwfl_linux_proc_report(symbols, getpid());
  if (dwfl_report_end(symbols, nullptr, nullptr) != 0 || rc != 0) return false;
  symbolsReady = true;
  return true;
}

// Cuts the parameter list (and qualifiers after it) off a demangled name,
// keeping the qualified name alone.
void CutParameters(char* name) {
  char* close = std::strrchr(name, ')');
  if (close == nullptr) return;
  int depth = 0;
  for (char* p = close; p >= name; --p) {
    if (*p == ')') ++depth;
    if (*p == '(' && --depth == 0) {
      if (p != name) *p = '\0';
      return;
    }
  }
}

// Function templates carry their return type in front ("void f<int>"): the
// name starts after the last blank outside brackets, unless that blank
// belongs to an operator's name ("operator new"). Names whose brackets do
// not pair up (operator<, operator->) are left whole.
void CutReturnType(char* name) {
  int depth = 0;
  char* start = nullptr;
  for (char* p = name; *p != '\0'; ++p) {
    if (*p == '<' || *p == '(' || *p == '[' || *p == '{') {
      ++depth;
    } else if (*p == '>' || *p == ')' || *p == ']' || *p == '}') {
      if (--depth < 0) return;
    } else if (*p == ' ' && depth == 0) {
      if (p - name >= 8 && std::strncmp(p - 8, "operator", 8) == 0) return;
      start = p + 1;
    }
  }
  if (depth == 0 && start != nullptr) std::memmove(name, start, std::strlen(start) + 1);
}

void Demangle(const char* name, char* out, size_t size) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  bool readable = status == 0 && demangled != nullptr && demangled[0] != '\0';
  std::strncpy(out, readable ? demangled : name, size - 1);
  out[size - 1] = '\0';
  std::free(demangled);
  if (readable) {
    CutParameters(out);
    CutReturnType(out);
  }
}

bool Listed(const void* const* blacklist, uint64_t start) {
  if (blacklist == nullptr) return false;
  for (; *blacklist != nullptr; ++blacklist) {
    if (reinterpret_cast<uint64_t>(*blacklist) == start) return true;
  }
  return false;
}

bool IsStartUp(const char* name) {
  return std::strcmp(name, "__libc_start_call_main") == 0 ||
         std::strcmp(name, "__libc_start_main") == 0 || std::strcmp(name, "_start") == 0 ||
         std::strcmp(name, "__libc_start_main_impl") == 0;
}

const char* LastComponent(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// What an address resolves to; the texts live as long as the process.
struct Resolved {
  uint64_t start;  // the symbol's start, 0 when no symbol was found
  bool startUp;    // the program's start-up code: the walk ends here
  const char* module;
  const char* function;
  const char* file;
  int32_t line;
};

// Resolved addresses, kept: a program that prints stacks prints the same
// frames again and again, and resolving one costs a symbol table search, a
// line table search and a demangling. Open addressing; when it is full,
// addresses are resolved each time.
constexpr size_t kCacheSlots = 2048;
struct CacheSlot {
  uint64_t key;  // 0: free
  Resolved value;
};
constinit CacheSlot cache[kCacheSlots] = {};

Resolved Resolve(uint64_t lookup) {
  Resolved resolved{0, false, kUnknown, kUnknown, kUnknown, -1};
  Dwfl_Module* module = dwfl_addrmodule(symbols, lookup);
  if (module == nullptr) return resolved;
  // A module's range spans the gaps between its segments, where other
  // mappings may lie: only an address inside one of its sections is its own.
  Dwarf_Addr relative = lookup;
  Dwarf_Addr bias = 0;
  if (dwfl_module_address_section(module, &relative, &bias) == nullptr) return resolved;
  const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  // Only modules backed by a file have a name worth reporting.
  if (name != nullptr && name[0] == '/') resolved.module = name;
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* symbolName =
      dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr);
  if (symbolName != nullptr) {
    resolved.start = lookup - offset;
    resolved.startUp = IsStartUp(symbolName);
    char function[kFunctionSize];
    Demangle(symbolName, function, sizeof(function));
    char* copy = strdup(function);
    if (copy != nullptr) resolved.function = copy;
  }
  Dwfl_Line* line = dwfl_module_getsrc(module, lookup);
  int lineNumber = 0;
  const char* file =
      line != nullptr ? dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)
                      : nullptr;
  if (file != nullptr) {
    resolved.file = file;
    resolved.line = lineNumber;
  }
  return resolved;
}

// Under the symbol lock.
Resolved ResolveCached(uint64_t lookup) {
  size_t slot = static_cast<size_t>((lookup * 0x9E3779B97F4A7C15ull) >> 53) % kCacheSlots;
  for (size_t probe = 0; probe < 8; ++probe, slot = (slot + 1) % kCacheSlots) {
    if (cache[slot].key == lookup) return cache[slot].value;
    if (cache[slot].key == 0) {
      Resolved resolved = Resolve(lookup);
      // A name whose copy failed stays unknown this time only.
      if (resolved.start == 0 || resolved.function != kUnknown) {
        cache[slot] = {lookup, resolved};
      }
      return resolved;
    }
  }
  return Resolve(lookup);
}

// Fills a zeroed record with the frames of a processor context.
void CaptureContext(QVBacktrace* trace, const void* context) {
  std::memcpy(&trace->context, context, sizeof(ucontext_t));
  trace->context.uc_mcontext.fpregs = nullptr;  // would point into the caller's copy
  trace->frames[0] = static_cast<uint64_t>(trace->context.uc_mcontext.gregs[REG_RIP]);
  trace->count = 1;
  trace->firstIsExact = true;
  Capture capture{trace, &trace->context, true, false};
  _Unwind_Backtrace(CollectFrame, &capture);
  if (!capture.matched) {
    capture.bySignalFrame = false;
    _Unwind_Backtrace(CollectFrame, &capture);
  }
}

constinit QVBacktrace crashRecord{};

}  // namespace

void ResetBacktraceLocksInChild() { symbolLock.ResetInChild(); }

QVBacktrace* BacktraceOfCrash(const void* context) {
  crashRecord = QVBacktrace{};
  crashRecord.thread = static_cast<uintptr_t>(pthread_self());
  CaptureContext(&crashRecord, context);
  return &crashRecord;
}

uint32_t BacktraceFrames(const QVBacktrace* trace, const uint64_t** frames) {
  *frames = trace->frames;
  return trace->count;
}

}  // namespace qv

extern "C" {

QV_API void QVBacktraceInit(void) { qv::loaded.store(true, std::memory_order_release); }

QV_API int32_t QVBacktraceAvailable(void) {
  return qv::loaded.load(std::memory_order_acquire) ? 1 : 0;
}

// Never inlined: its own frame is the first one captured, which QVBacktracePrint
// leaves out by its start address.
QV_API __attribute__((noinline)) QVBacktrace* QVBacktraceGet(void) {
  QVBacktrace* trace = qv::NewRecord();
  if (trace == nullptr) return nullptr;
  trace->returnAddress = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  qv::Capture capture{trace, nullptr, false, true};
  _Unwind_Backtrace(qv::CollectFrame, &capture);
  return trace;
}

QV_API QVBacktrace* QVBacktraceGetFromNative(const void* context) {
  QVBacktrace* trace = qv::NewRecord();
  if (trace == nullptr || context == nullptr) return trace;
  qv::CaptureContext(trace, context);
  return trace;
}

QV_API void QVBacktraceFree(QVBacktrace* trace) { std::free(trace); }

QV_API void QVBacktracePrintWithBlacklist(QVBacktrace* trace, QVBacktraceCallback callback,
                                          void* arg, const void* const* blacklist,
                                          int32_t fullPaths) {
  if (trace == nullptr || callback == nullptr || QVBacktraceAvailable() == 0) return;
  while (trace->cursor < trace->count) {
    uint32_t index = trace->cursor++;
    uint64_t pc = trace->frames[index];
    if (pc == 0) break;
    uint64_t lookup = index == 0 && trace->firstIsExact ? pc : pc - 1;
    qv::Resolved frame;
    {
      qv::os::LockGuard guard(qv::symbolLock);
      if (!qv::SymbolsLocked()) return;  // a later print tries again
      frame = qv::ResolveCached(lookup);
    }
    if (frame.start != 0 && qv::Listed(blacklist, frame.start)) continue;
    if (frame.startUp) {
      trace->cursor = trace->count;
      break;
    }
    // The module's name lives as long as the process: no copy is needed to
    // hand out its last component.
    const char* module = fullPaths != 0 ? frame.module : qv::LastComponent(frame.module);
    callback(arg, pc, module, frame.function, frame.file, frame.line);
  }
}

QV_API void QVBacktracePrint(QVBacktrace* trace, QVBacktraceCallback callback, void* arg) {
  const void* const blacklist[] = {qv::BacktraceGetAddress(), nullptr};
  QVBacktracePrintWithBlacklist(trace, callback, arg, blacklist, 1);
}

// The library's own name for QVBacktraceGet: its address is the function's
// real start, never a program's PLT stand-in for it.
__attribute__((visibility("hidden"))) QVBacktrace* QVBacktraceGetHere(void)
    __attribute__((alias("QVBacktraceGet")));

}  // extern "C"

namespace qv {

const void* BacktraceGetAddress() { return reinterpret_cast<const void*>(&QVBacktraceGetHere); }

}  // namespace qv
