// Dynamic libraries, opened and closed through two replaceable hooks.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/error.h>
#include <qvlib/process.h>

#include <atomic>

namespace qv::sys {
namespace {

void* OpenByName(const char* name) { return os::OpenModule(name); }

int32_t CloseByHandle(void* module) { return os::CloseModule(module) == 0 ? 1 : 0; }

// Plain pointers set at start-up; atomics only so that a late change is no
// data race.
constinit std::atomic<OpenDllHook> openHook{OpenByName};
constinit std::atomic<CloseDllHook> closeHook{CloseByHandle};

}  // namespace
}  // namespace qv::sys

QV_API void SetOpenDllHooks(OpenDllHook open, CloseDllHook close) {
  qv::sys::openHook.store(open != nullptr ? open : qv::sys::OpenByName,
                          std::memory_order_release);
  qv::sys::closeHook.store(close != nullptr ? close : qv::sys::CloseByHandle,
                           std::memory_order_release);
}

QV_API void* OpenDLL(const char* name) {
  void* module = name == nullptr ? qv::os::OpenModule(nullptr)
                                 : qv::sys::openHook.load(std::memory_order_acquire)(name);
  if (module == nullptr) {
    // The loader, or the hook, left the system's reason as the last error.
    QV_FAIL_SYSTEM(static_cast<int>(qv::os::lastError));
    return nullptr;
  }
  return module;
}

QV_API void* GetDLLSymbol(void* module, const char* symbol) {
  return qv::os::FindModuleSymbol(module, symbol);
}

QV_API int32_t CloseDLL(void* module) {
  return qv::sys::closeHook.load(std::memory_order_acquire)(module);
}
