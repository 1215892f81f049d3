// Crash handlers: the signal handlers that stand for the exception filters,
// the abort handler, exception handlers, protected execution and the
// alternate signal stacks.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/crash.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/internal.h"
#include "diag/crash.h"
#include "diag/internal.h"

namespace qv {
namespace {

constexpr uint32_t kDefaultAnswer = CRASH_STDERR | QV_EXCEPTION_HANDLE;
constexpr uint64_t kMachine = static_cast<uint64_t>(QV_EXCEPTION_MACHINE) << 32;
constexpr uint64_t kNotify = static_cast<uint64_t>(QV_EXCEPTION_NOTIFY) << 32;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

constinit std::atomic<QVExceptionHandler> globalHandler{nullptr};

// The actions the handlers replaced, one per fault signal, and whether the
// filter chains to them (QVLibKeepGlobalExceptionHandler).
constinit struct sigaction previousActions[kFaultSignalCount] = {};
constinit bool chainToPrevious = false;

// The thread that is reporting a crash. Others that crash meanwhile wait,
// so that one whole report comes out; the owner meeting itself here has
// crashed inside the crash handling.
constinit std::atomic<pid_t> crashOwner{0};
constinit std::atomic<int> crashSignal{0};

// A protected call's frame, innermost first.
struct ProtectedFrame {
  QVExceptionHandler handler;
  ProtectedFrame* outer;
};

constinit thread_local ProtectedFrame* tProtected __attribute__((tls_model("initial-exec"))) =
    nullptr;

// The thread's alternate signal stack (if the library made it) and its own
// stack's bounds, read when the stack was made: a fault just below them is a
// stack overflow.
constexpr size_t kAltStackSize = 256u << 10;
constinit thread_local void* tAltStack __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local uintptr_t tStackLow __attribute__((tls_model("initial-exec"))) = 0;
constinit thread_local uintptr_t tGuardSize __attribute__((tls_model("initial-exec"))) = 0;

// ---- the crash owner ----------------------------------------------------------

pid_t CurrentTid() { return static_cast<pid_t>(gettid()); }

// False when the calling thread already owns the crash: it crashed again.
bool EnterCrash(int signal) {
  pid_t self = CurrentTid();
  for (;;) {
    pid_t expected = 0;
    if (crashOwner.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
      crashSignal.store(signal, std::memory_order_relaxed);
      return true;
    }
    if (expected == self) return false;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void LeaveCrash() { crashOwner.store(0, std::memory_order_release); }

void SetDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
}

// A crash inside the crash handling: the process ends by the signal that
// started it, with no second report.
[[noreturn]] void EndByFirstSignal(int current) {
  int first = crashSignal.load(std::memory_order_relaxed);
  if (first == 0) first = current;
  SetDefaultAction(first);
  SetDefaultAction(current);
  raise(first);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, first);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + first);
}

// ---- exception handlers ---------------------------------------------------------

QVExceptionHandler ThreadHandler() {
  const MessageContext* context = CurrentContext();
  return context != nullptr ? reinterpret_cast<QVExceptionHandler>(context->exceptionHandler)
                            : nullptr;
}

uint32_t AskHandlers(uint64_t code, void* information) {
  uint32_t answer = 0;
  if (QVExceptionHandler handler = ThreadHandler()) answer |= handler(code, information);
  if (QVExceptionHandler handler = globalHandler.load(std::memory_order_relaxed)) {
    answer |= handler(code, information);
  }
  return answer;
}

uint32_t DefaultProtection(uint64_t code, void* information) {
  uint32_t answer = AskHandlers(code, information);
  return CrashOptions() | (answer != 0 ? answer : kDefaultAnswer);
}

// ---- the exception --------------------------------------------------------------

bool IsStackOverflow(uintptr_t address) {
  if (tStackLow == 0) return false;
  // Below the stack's lowest page by no more than its guard area (at least
  // the kernel's 1 MiB gap for a growing main stack), or in its lowest page.
  uintptr_t guard = tGuardSize > (1u << 20) ? tGuardSize : (1u << 20);
  uintptr_t page = os::PageSize();
  return address < tStackLow + page && address + guard >= tStackLow;
}

uint32_t CodeFor(int signal, const siginfo_t* info) {
  switch (signal) {
    case SIGSEGV:
      if (info->si_code == SEGV_BNDERR) return kCodeArrayBounds;
      if (IsStackOverflow(reinterpret_cast<uintptr_t>(info->si_addr))) return kCodeStackOverflow;
      return kCodeAccessViolation;
    case SIGBUS:
      return info->si_code == BUS_ADRALN ? kCodeMisaligned : kCodeInPageError;
    case SIGILL:
      return info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG ? kCodePrivileged
                                                                         : kCodeIllegalInstruction;
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return kCodeArrayBounds;
        default: return 0xC0000090;
      }
    default:
      return 0;
  }
}

CrashEvent EventFor(int signal, const siginfo_t* info, const ucontext_t* context) {
  CrashEvent event{};
  event.signal = signal;
  event.code = CodeFor(signal, info);
  event.context = context;
  event.address = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  if (event.code == kCodeAccessViolation) {
    event.parameterCount = 2;
    // Bit 1 of the page-fault error code says the access was a write.
    event.parameters[0] = (context->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
    event.parameters[1] = reinterpret_cast<uint64_t>(info->si_addr);
  }
  return event;
}

// ---- the filters ------------------------------------------------------------------

enum class Answer { kContinueSearch, kHandle, kResume };

Answer AnswerFor(uint32_t flags) {
  switch (QV_EXCEPTION_ACTION(flags)) {
    case QV_EXCEPTION_HANDLE:
    case QV_EXCEPTION_HANDLE_NOTIFY:
      return Answer::kHandle;
    case QV_EXCEPTION_RESUME:
      return Answer::kResume;
    default:
      return Answer::kContinueSearch;
  }
}

void ReportFor(const CrashEvent& event, uint32_t flags, char* shortMessage, char** message) {
  *message = nullptr;
  if ((flags & CRASH_STACK) != 0) {
    ShortMessage(event, shortMessage);
    *message = shortMessage;
  }
  if ((flags & CRASH_STDERR) != 0) {
    WriteCrashReport(event, flags);
    if ((flags & CRASH_DUMP) != 0) WriteCrashDump(event);
  }
}

// One protected call's filter: only its handler is asked, and its answer is
// the flags as they are.
Answer ProtectedFilter(const ProtectedFrame& frame, const CrashEvent& event) {
  if (!IsHandledCode(event.code)) return Answer::kContinueSearch;
  uint32_t flags = frame.handler(event.code | kMachine, nullptr);
  char shortMessage[kShortMessageSize];
  char* message;
  ReportFor(event, flags, shortMessage, &message);
  Answer answer = AnswerFor(flags);
  if (answer == Answer::kHandle && QV_EXCEPTION_ACTION(flags) == QV_EXCEPTION_HANDLE_NOTIFY) {
    frame.handler(event.code | kNotify, message);
  }
  return answer;
}

// The process-wide filter, for faults no protected call took.
Answer UnhandledFilter(const CrashEvent& event) {
  if (!IsHandledCode(event.code)) return Answer::kContinueSearch;
  uint32_t answer = AskHandlers(event.code | kMachine, nullptr);
  uint32_t flags = CrashOptions() | (answer != 0 ? answer : kDefaultAnswer);
  char shortMessage[kShortMessageSize];
  char* message;
  ReportFor(event, flags, shortMessage, &message);
  if (QV_EXCEPTION_ACTION(flags) == QV_EXCEPTION_HANDLE_NOTIFY) {
    AskHandlers(event.code | kNotify, message);
  }
  return AnswerFor(flags);
}

size_t SignalSlot(int signal) {
  for (size_t i = 0; i < kFaultSignalCount; ++i) {
    if (kFaultSignals[i] == signal) return i;
  }
  return 0;
}

bool HasPreviousHandler(int signal) {
  if (!chainToPrevious) return false;
  const struct sigaction& previous = previousActions[SignalSlot(signal)];
  return (previous.sa_flags & SA_SIGINFO) != 0 ||
         (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN);
}

// Hands the fault to the action installed before the library's.
void CallPrevious(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = previousActions[SignalSlot(signal)];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
}

// The platform's own handling: the default action, by the same signal.
// Returning re-runs a faulting instruction; a sent signal is raised again.
void LeaveToDefault(int signal) {
  SetDefaultAction(signal);
  raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* raw) {
  int savedErrno = errno;
  if (!EnterCrash(signal)) EndByFirstSignal(signal);
  auto* context = static_cast<ucontext_t*>(raw);
  CrashEvent event = EventFor(signal, info, context);
  for (ProtectedFrame* frame = tProtected; frame != nullptr; frame = frame->outer) {
    Answer answer = ProtectedFilter(*frame, event);
    if (answer == Answer::kResume) {
      LeaveCrash();
      errno = savedErrno;
      return;
    }
    if (answer == Answer::kHandle) {
      // The abort that ends a handled protected call is a crash of its own.
      LeaveCrash();
      abort();
    }
  }
  if (HasPreviousHandler(signal) && ThreadHandler() == nullptr) {
    LeaveCrash();
    CallPrevious(signal, info, raw);
    errno = savedErrno;
    return;
  }
  switch (UnhandledFilter(event)) {
    case Answer::kResume:
      LeaveCrash();
      errno = savedErrno;
      return;
    case Answer::kHandle:
      // Still the owner: no other thread reports while the process ends.
      LeaveToDefault(signal);
      return;
    case Answer::kContinueSearch:
      if (HasPreviousHandler(signal)) {
        LeaveCrash();
        CallPrevious(signal, info, raw);
        errno = savedErrno;
        return;
      }
      LeaveToDefault(signal);
      return;
  }
}

const char* AbortMessage(int signal) {
  switch (signal) {
    case SIGINT: return "CTRL+C signal";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point error";
    case SIGSEGV: return "Illegal storage access";
    case SIGTERM: return "Termination request";
    case SIGABRT: return "Abnormal termination";
    default: return "Unknown signal error";
  }
}

void OnAbort(int signal, siginfo_t*, void*) {
  if (!EnterCrash(signal)) EndByFirstSignal(signal);
  SetDefaultAction(signal);
  if (signal != SIGABRT) SetDefaultAction(SIGABRT);
  const char* message = AbortMessage(signal);
  uint32_t answer = AskHandlers(static_cast<uint32_t>(signal), nullptr);
  if (answer == 0) answer = kDefaultAnswer;
  uint32_t flags = CrashOptions() | answer;
  if ((flags & CRASH_STDERR) != 0) {
    static char line[kShortMessageSize + 4096];
    FixedText text(line, sizeof(line));
    text.Add(message);
    text.Add("\n");
    const QVThreadState* state = (flags & CRASH_VERBOSE) != 0 ? RecordedState() : nullptr;
    if (state != nullptr && state->text != nullptr && state->file != nullptr) {
      text.Add("last state: \"");
      text.Add(state->text);
      text.Add("\" at ");
      text.Add(state->file);
      text.Add(":");
      text.Decimal(state->line);
      text.Add(" (");
      text.Decimal(MicrosecondsSince(state->time));
      text.Add("us ago)\n");
    }
    WriteFully(2, text.Text(), text.Length());
  }
  if (QV_EXCEPTION_ACTION(flags) == QV_EXCEPTION_HANDLE_NOTIFY) {
    AskHandlers(static_cast<uint32_t>(signal) | kNotify,
                (flags & CRASH_STACK) != 0 ? const_cast<char*>(message) : nullptr);
  }
  abort();
}

// ---- alternate stacks -------------------------------------------------------------

void RecordStackBounds() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  size_t guard = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
    tStackLow = reinterpret_cast<uintptr_t>(low);
  }
  if (pthread_attr_getguardsize(&attributes, &guard) == 0) tGuardSize = guard;
  pthread_attr_destroy(&attributes);
}

void InstallAltStack() {
  if (tAltStack != nullptr) return;
  os::ErrorPreserver preserve;
  RecordStackBounds();
  stack_t current {};
  // A stack someone else gave the thread stays.
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  size_t page = os::PageSize();
  void* base = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  // The lowest page stays inaccessible, so that a handler running out of
  // room faults instead of writing over other memory.
  mprotect(base, page, PROT_NONE);
  stack_t stack {};
  stack.ss_sp = static_cast<char*>(base) + page;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(base, kAltStackSize + page);
    return;
  }
  tAltStack = base;
}

void ReleaseAltStack() {
  if (tAltStack == nullptr) return;
  os::ErrorPreserver preserve;
  stack_t off {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(tAltStack, kAltStackSize + os::PageSize());
  tAltStack = nullptr;
}

// ---- failed assertions ----------------------------------------------------------------

// getcontext leaves the segment and flags registers out; they are the
// thread's own, read here.
void CompleteContext(ucontext_t* context) {
  uint64_t cs = 0;
  uint64_t ss = 0;
  uint64_t flags = 0;
  asm volatile("mov %%cs, %0" : "=r"(cs));
  asm volatile("mov %%ss, %0" : "=r"(ss));
  asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
  context->uc_mcontext.gregs[REG_CSGSFS] = static_cast<greg_t>((cs & 0xffff) | (ss << 48));
  context->uc_mcontext.gregs[REG_EFL] = static_cast<greg_t>(flags);
}

void OnAssertion(const ucontext_t* context, void* returnAddress) {
  if (!EnterCrash(SIGABRT)) return;
  static ucontext_t completed;
  completed = *context;
  CompleteContext(&completed);
  CrashEvent event{};
  event.code = kCodeFatalAppExit;
  event.address = reinterpret_cast<uint64_t>(returnAddress);
  event.context = &completed;
  event.signal = SIGABRT;
  uint32_t flags = CrashOptions();
  WriteCrashReport(event, flags);
  if ((flags & CRASH_DUMP) != 0) WriteCrashDump(event);
  LeaveCrash();
}

constexpr CrashHooks kHooks = {InstallAltStack, ReleaseAltStack, OnAssertion};
constexpr CrashHooks kAssertionHooks = {nullptr, nullptr, OnAssertion};

}  // namespace

void InstallCrashHandlers() {
  globalHandler.store(nullptr, std::memory_order_relaxed);
  chainToPrevious = KeepsPreviousFilter();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  action.sa_sigaction = OnFault;
  for (size_t i = 0; i < kFaultSignalCount; ++i) {
    sigaction(kFaultSignals[i], &action, &previousActions[i]);
  }
  action.sa_sigaction = OnAbort;
  sigaction(SIGABRT, &action, nullptr);
  SetCrashHooks(&kHooks);
  InstallAltStack();
}

void InstallAssertionReport() { SetCrashHooks(&kAssertionHooks); }

}  // namespace qv

extern "C" {

QV_API void QVSetGlobalExceptionHandler(QVExceptionHandler handler) {
  qv::globalHandler.store(handler, std::memory_order_relaxed);
}

QV_API QVExceptionHandler QVSetThreadExceptionHandler(QVExceptionHandler handler) {
  qv::MessageContext* context = qv::GetContext();
  auto previous = reinterpret_cast<QVExceptionHandler>(context->exceptionHandler);
  context->exceptionHandler = reinterpret_cast<void*>(handler);
  return previous;
}

QV_API QVExceptionHandler QVGetThreadCriticalErrorHandler(void) { return qv::ThreadHandler(); }

QV_API uintptr_t QVRunProtected_(QVProtectedFunction function, void* arg,
                                 QVExceptionHandler handler) {
  qv::ProtectedFrame frame{handler != nullptr ? handler : qv::DefaultProtection, qv::tProtected};
  qv::tProtected = &frame;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  uintptr_t result = function(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  qv::tProtected = frame.outer;
  return result;
}

QV_API void QVRunProtectedSetPath(const char* directory) {
  qv::SetCrashFileNames(directory != nullptr ? directory : ".");
}

}  // extern "C"
