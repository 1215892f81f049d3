// qvlib/internal.h - what the library's sources share and never export.
//
// Each source defines QV_SOURCE, the source name its call sites record
// ("qvlib/qvlib", "qvlib/array", ...), before including this header.
#ifndef QVLIB_INTERNAL_H
#define QVLIB_INTERNAL_H

#ifndef QV_SOURCE
#error "define QV_SOURCE (the source name recorded at call sites) before internal.h"
#endif

#include <qvlib/qvlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "os/os.h"

// Call-site recording for the library's own raises and messages: module
// "qvlib", the enclosing function and this source's name.
#define QV_CALLSITE(level, append) \
  QVSetMessageContext2_(QV_SOURCE, __LINE__, "qvlib", __func__, (level), (append))
#define QV_CALLSITE_FN(function, level, append) \
  QVSetMessageContext2_(QV_SOURCE, __LINE__, "qvlib", (function), (level), (append))

// Raises a new error at this call site.
#define QV_THROW(code, ...) (QV_CALLSITE(3, 0), QVErrorThrow_((code), __VA_ARGS__))
// Adds context to the pending error at this call site.
#define QV_RETHROW(...) (QV_CALLSITE(3, 0), QVErrorRethrow_(__VA_ARGS__))
// Logs at a level; QV_LOG_ERROR appends the pending error.
#define QV_LOG(level, ...) (QV_CALLSITE((level), 0), QVMessage_(__VA_ARGS__))
#define QV_LOG_ERROR(level, ...) (QV_CALLSITE((level), 1), QVMessage_(__VA_ARGS__))

// Invariant checks of the library's own code.
#define QV_ASSERT(expression) \
  ((expression) ? (void)0 : qvassert_(#expression, QV_SOURCE, __LINE__))

namespace qv {

// Ends the process with the out-of-memory report for a failed request of
// size bytes on block, naming the given caller position.
[[noreturn]] void OutOfMemory(const void* block, uint64_t size, const char* file,
                              uint32_t line);

}  // namespace qv

#endif  // QVLIB_INTERNAL_H
