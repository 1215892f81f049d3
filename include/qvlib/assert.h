/**
 * @defgroup qvlib_assert Assertions
 * qvlib/assert.h - assertions and the crash-options word.
 *
 * A broken invariant is not an error: QVASSERT stops the process at once
 * with the line "'<expression>' failed at <file>:<line>" on the error stream,
 * calls the abort hook and aborts. qvassert_ allocates nothing and touches no
 * error state, so it may fail anywhere.
 *
 * The crash options are one process-wide word (initially 0x3b00) whose bits
 * say how much a fatal stop reports. They are read from the environment
 * variable "QV" at initialisation and changed by QVAssertSetVerbosity; set
 * them before starting threads.
 *
 * @{
 */
#ifndef QVLIB_ASSERT_H
#define QVLIB_ASSERT_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

#define CRASH_STDERR 0x100  /**< crash reports go to standard error */
#define CRASH_VERBOSE 0x200 /**< assertions write a crash report with the thread state */
#define CRASH_STACK 0x400   /**< reports include the call stack */
#define CRASH_LOG 0x800     /**< reports go to the error log file */
#define CRASH_DUMP 0x1000   /**< a core dump file is written */
#define CRASH_SYSLOG 0x2000 /**< reports go to the system log */

/** Reports the failed expression and aborts. */
QV_API QV_NORETURN void qvassert_(const char* expression, const char* file, uint32_t line);

/** Non-zero: sets CRASH_STDERR, CRASH_VERBOSE, CRASH_LOG, CRASH_DUMP and
 * CRASH_SYSLOG; zero: clears CRASH_VERBOSE, CRASH_STACK, CRASH_LOG and
 * CRASH_DUMP. */
QV_API void QVAssertSetVerbosity(int32_t verbose);

/** 1 when CRASH_VERBOSE is set. */
QV_API int32_t QVAssertGetVerbosity(void);

/** Checks expression; when it is false, qvassert_() reports it with the
 * caller's source file and line and aborts. The expression is always
 * evaluated (NDEBUG does not remove it). */
#define QVASSERT(expression) \
  ((expression) ? (void)0 : qvassert_(#expression, __FILE__, __LINE__))

QV_END_DECLS

/** @} */

#endif /* QVLIB_ASSERT_H */
