// The debug-allocator entry points: there is no checking allocator behind
// them, so each one answers that there is nothing to report.
#define QV_SOURCE "qvlib/debugmalloc"
#include "callsite.h"

#include <qvlib/backtrace.h>

#define QV_NO_MALLOC_INFO() QV_LOG(QV_LEVEL_NOTICE, "No malloc debugging info available")

extern "C" {

QV_API int32_t DEBUG_MALLOC_ENABLED(void) { return 0; }
QV_API int32_t DEBUG_MALLOC_CHECK(void) { return 1; }
QV_API int32_t DEBUG_MALLOC_CHECK_BLOCK(const void*) { return 1; }

QV_API void* DEBUG_MALLOC_CHAIN(const void*) {
  QV_NO_MALLOC_INFO();
  return nullptr;
}

QV_API void* DEBUG_MALLOC_FIND_BLOCK_START(const void*) {
  QV_NO_MALLOC_INFO();
  return nullptr;
}

QV_API void DEBUG_MALLOC_DUMP(void) { QV_NO_MALLOC_INFO(); }
QV_API void DEBUG_MALLOC_DUMP_SORTED(void) { QV_NO_MALLOC_INFO(); }
QV_API void DEBUG_MALLOC_DUMP_SORTED_SIZE(void) { QV_NO_MALLOC_INFO(); }
QV_API void DEBUG_MALLOC_DUMP_INFO(const void*) { QV_NO_MALLOC_INFO(); }
QV_API void DEBUG_MALLOC_LOCK(void) { QV_NO_MALLOC_INFO(); }
QV_API void DEBUG_MALLOC_UNLOCK(void) { QV_NO_MALLOC_INFO(); }

}  // extern "C"
