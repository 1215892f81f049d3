// QVLibInit: the once-only initialisation, in its fixed order.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/backtrace.h>
#include <qvlib/init.h>
#include <qvlib/ssl.h>

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>

#include "core/internal.h"
#include "base/internal.h"
#include "net/internal.h"
#include "diag/internal.h"

namespace qv {
namespace {

constexpr uint32_t kNotStarted = 0;
constexpr uint32_t kRunning = 1;
constexpr uint32_t kDone = 2;

constinit std::atomic<uint32_t> onceState{kNotStarted};

void IgnoreBrokenPipes() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

void InitOnce() {
  // First, so that a crash in any later step is reported. A host program
  // that embeds the library keeps its own signal handlers.
  if (IsEmbedded()) {
    InstallAssertionReport();
  } else {
    InstallCrashHandlers();
  }
  // A write to a closed socket or pipe must be an error, not a death.
  IgnoreBrokenPipes();
  // Registered before any thread of the program can fork: a fork that is
  // already past its prepare step when the handlers join would not run them.
  RegisterForkHandlers();
  CrashOptionsFromEnvironment();
  if ((CrashOptions() & CRASH_STACK) != 0) QVBacktraceInit();
  SetCrashFileNames(".");
  // The start time is what uptime counts from; the zone data is read once
  // here rather than by whichever thread converts a time first.
  tzset();
  SetProcessStartTime(static_cast<int64_t>(time(nullptr)));
  // Every step below may raise or log, which needs the context slot.
  ContextSlotInit();
  GetContext();
  os::PageSize();
  // Message lines carry the program, version and host.
  InitIdentity();
  // Chosen once, before threads race to choose it.
  InitFingerprint();
  // Reads QV_DEFAULT_FAMILY.
  QVTCPInit();
  // The library works without SSL; the program hears why not.
  if (!SSLInit()) {
    static constexpr char kWarning[] = "warning: could not initialize SSL\n";
    fputs(kWarning, stderr);
  }
  // The initialising thread always ends with a context of its own.
  GetContext();
}

[[noreturn]] void CannotInitialize() {
  QV_FAIL_INVALID();
  qvassert_("FALSE && \"Cannot initialize the QVLib\"", QV_SOURCE, __LINE__);
}

}  // namespace

}  // namespace qv

extern "C" {

QV_API void QVLibInit(const char* path) {
  for (;;) {
    uint32_t expected = qv::kNotStarted;
    if (qv::onceState.compare_exchange_strong(expected, qv::kRunning,
                                              std::memory_order_acq_rel)) {
      qv::InitOnce();
      if (qv::onceState.exchange(qv::kDone, std::memory_order_acq_rel) != qv::kRunning) {
        qv::CannotInitialize();
      }
      break;
    }
    if (expected == qv::kDone) break;
    if (expected != qv::kRunning) qv::CannotInitialize();
    sched_yield();
  }
  if (path != nullptr) qv::SetProgramName(path);
}

QV_API void QVLibSetEmbedded(void) { qv::SetEmbedded(); }

QV_API void QVLibKeepGlobalExceptionHandler(void) {
  qv::SetKeepsPreviousFilter();
}

}  // extern "C"
