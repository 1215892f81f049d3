// callsite.h - how the library's sources raise errors and log: the call-site
// macros. Every subsystem's sources include it first.
//
// Each source defines QV_SOURCE, the source name its call sites record
// ("qvlib/qvlib", "qvlib/array", ...), before including this header.
#ifndef QVLIB_CALLSITE_H
#define QVLIB_CALLSITE_H

#ifndef QV_SOURCE
#error "define QV_SOURCE (the source name recorded at call sites) before callsite.h"
#endif

#include <qvlib/assert.h>
#include <qvlib/error.h>

#include <cerrno>

#include "os/os.h"

// The library's one way to raise and log. Every call site records module
// "qvlib", the enclosing function (or the one named by the _IN forms, for
// helpers that act on behalf of a public function) and this source's name.
// Levels are the QV_LEVEL_* names of <qvlib/error.h>.
#define QV_CALLSITE(level, append) \
  QVSetMessageContext2_(QV_SOURCE, __LINE__, "qvlib", __func__, (level), (append))
#define QV_CALLSITE_IN(function, level, append) \
  QVSetMessageContext2_(QV_SOURCE, __LINE__, "qvlib", (function), (level), (append))

// Raises a new error with code and message here, or in the named function.
#define QV_THROW(code, ...) (QV_CALLSITE(QV_LEVEL_ERROR, 0), QVErrorThrow_((code), __VA_ARGS__))
#define QV_THROW_IN(function, code, ...) \
  (QV_CALLSITE_IN((function), QV_LEVEL_ERROR, 0), QVErrorThrow_((code), __VA_ARGS__))
// Adds context to the pending error here, or in the named function.
#define QV_RETHROW(...) (QV_CALLSITE(QV_LEVEL_ERROR, 0), QVErrorRethrow_(__VA_ARGS__))
#define QV_RETHROW_IN(function, ...) \
  (QV_CALLSITE_IN((function), QV_LEVEL_ERROR, 0), QVErrorRethrow_(__VA_ARGS__))
// Leaves the system error e (an errno value) pending as the platform's last
// error; QV_FAIL_ERRNO takes the errno the failing call left.
#define QV_FAIL_SYSTEM(e) ::qv::os::Fail(e)
#define QV_FAIL_ERRNO() ::qv::os::FailErrno()
// Leaves the run-time library error e (an errno value) pending, as a failed
// C library call would; QV_FAIL_INVALID is the common case.
#define QV_FAIL_RUNTIME(e) (errno = (e))
#define QV_FAIL_INVALID() QV_FAIL_RUNTIME(EINVAL)

// Logs at a level; the _ERROR forms append the pending error. QV_LOG_AT
// names the caller's position instead of this one (for failures that the
// caller's request caused, such as an allocation).
#define QV_LOG(level, ...) (QV_CALLSITE((level), 0), QVMessage_(__VA_ARGS__))
#define QV_LOG_ERROR(level, ...) (QV_CALLSITE((level), 1), QVMessage_(__VA_ARGS__))
#define QV_LOG_IN(function, level, ...) \
  (QV_CALLSITE_IN((function), (level), 0), QVMessage_(__VA_ARGS__))
#define QV_LOG_ERROR_IN(function, level, ...) \
  (QV_CALLSITE_IN((function), (level), 1), QVMessage_(__VA_ARGS__))
#define QV_LOG_ERROR_AT(file, line, level, ...) \
  (QVSetMessageContext_((file), (line), (level), 1), QVMessage_(__VA_ARGS__))
// Adds context to the pending error at the caller's position.
#define QV_RETHROW_AT(file, line, ...) \
  (QVSetMessageContext_((file), (line), QV_LEVEL_ERROR, 1), QVErrorRethrow_(__VA_ARGS__))
// Turns a channel i/o status into its error, recorded in the named function.
#define QV_THROW_INPUT_IN(function, status) \
  (QV_CALLSITE_IN((function), QV_LEVEL_ERROR, 0),        \
   QVErrorThrowInputError_(QV_SOURCE, __LINE__, (status)))

// Invariant checks of the library's own code.
#define QV_ASSERT(expression) \
  ((expression) ? (void)0 : qvassert_(#expression, QV_SOURCE, __LINE__))

#endif  // QVLIB_CALLSITE_H
