// QVLibInit: the once-only initialisation, in its fixed order.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/init.h>

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "core/internal.h"
#include "base/internal.h"
#include "net/internal.h"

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
  // 1. Signals: a write to a closed socket or pipe is an error, not a death.
  IgnoreBrokenPipes();
  // 3. Crash options from the environment.
  CrashOptionsFromEnvironment();
  // 5. Time-zone data and the process start time.
  tzset();
  SetProcessStartTime(static_cast<int64_t>(time(nullptr)));
  // 6. The context slot and this thread's context.
  ContextSlotInit();
  GetContext();
  // 7. The page size.
  os::PageSize();
  // 8. Identity values.
  InitIdentity();
  // 9. Fingerprint tables.
  InitFingerprint();
  // 10. The socket layer.
  QVTCPInit();
  // 13. This thread keeps its context.
  GetContext();
}

[[noreturn]] void CannotInitialize() {
  errno = EINVAL;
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
