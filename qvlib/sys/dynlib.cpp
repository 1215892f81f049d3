// Dynamic libraries, opened and closed through two replaceable hooks.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/error.h>
#include <qvlib/process.h>

#include <dlfcn.h>

#include <atomic>

namespace qv::sys {
namespace {

// The loader gives no error number, only a text; a library or symbol it
// could not find is reported as a missing file.
void* OpenByName(const char* name) {
  void* module = ::dlopen(name, RTLD_NOW);
  if (module == nullptr) QV_FAIL_SYSTEM(ENOENT);
  return module;
}

int32_t CloseModule(void* module) { return ::dlclose(module) == 0 ? 1 : 0; }

// Plain pointers set at start-up; atomics only so that a late change is no
// data race.
constinit std::atomic<OpenDllHook> openHook{OpenByName};
constinit std::atomic<CloseDllHook> closeHook{CloseModule};

}  // namespace
}  // namespace qv::sys

QV_API void SetOpenDllHooks(OpenDllHook open, CloseDllHook close) {
  qv::sys::openHook.store(open != nullptr ? open : qv::sys::OpenByName,
                          std::memory_order_release);
  qv::sys::closeHook.store(close != nullptr ? close : qv::sys::CloseModule,
                           std::memory_order_release);
}

QV_API void* OpenDLL(const char* name) {
  void* module = name == nullptr ? ::dlopen(nullptr, RTLD_NOW)
                                 : qv::sys::openHook.load(std::memory_order_acquire)(name);
  if (module == nullptr) {
    // The hook left the system's reason as the last error.
    QV_FAIL_SYSTEM(name == nullptr ? ENOENT : static_cast<int>(qv::os::lastError));
    return nullptr;
  }
  return module;
}

QV_API void* GetDLLSymbol(void* module, const char* symbol) {
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) {
    QV_FAIL_SYSTEM(ENOENT);
    return nullptr;
  }
  return address;
}

QV_API int32_t CloseDLL(void* module) {
  return qv::sys::closeHook.load(std::memory_order_acquire)(module);
}
