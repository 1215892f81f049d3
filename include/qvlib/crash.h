/**
 * @defgroup qvlib_crash Crash reports
 * qvlib/crash.h - crash handling and protected execution.
 *
 * After QVLibInit, a machine fault (invalid access, stack overflow, illegal
 * or privileged instruction, misaligned or failed memory access) or an abort
 * ends the process with a crash report: on standard error, in the error log
 * file "<dir>/ERRORLOG-<pid>.TXT", in the system log, and with a core file
 * "<dir>/CRASH-<pid>.DMP" that gdb opens together with the program, as the
 * crash options of <qvlib/assert.h> say. The process still ends by the
 * signal that stopped it.
 *
 * Programs take part through exception handlers: one process-wide, one per
 * thread, and one per QVRunProtected_ call. A handler receives a code whose
 * high 32 bits say what happened (QV_EXCEPTION_KIND) and whose low 32 bits
 * carry the signal number or exception code, and answers with crash option
 * bits plus an action in the low 4 bits (QV_EXCEPTION_ACTION).
 *
 * @{
 */
#ifndef QVLIB_CRASH_H
#define QVLIB_CRASH_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** The kinds of exception codes (the code's high 32 bits). */
#define QV_EXCEPTION_SIGNAL 0u   /**< low bits: a signal number (abort) */
#define QV_EXCEPTION_MACHINE 1u  /**< low bits: an exception code such as 0xC0000005 */
#define QV_EXCEPTION_NOTIFY 13u  /**< the second call for an event already handled */
/** The kind of an exception code (QV_EXCEPTION_SIGNAL, ...). */
#define QV_EXCEPTION_KIND(code) ((uint32_t)((uint64_t)(code) >> 32))

/** The actions a handler answers with (its result's low 4 bits). */
#define QV_EXCEPTION_CONTINUE_SEARCH 0u /**< not handled: the next handler decides */
#define QV_EXCEPTION_HANDLE 1u          /**< report as the bits say, then end */
#define QV_EXCEPTION_HANDLE_NOTIFY 2u   /**< as 1, and call the handlers again to notify */
#define QV_EXCEPTION_RESUME 4u          /**< resume at the faulting instruction */
/** The action of a handler's result (QV_EXCEPTION_CONTINUE_SEARCH, ...). */
#define QV_EXCEPTION_ACTION(result) ((uint32_t)(result) & 0xfu)

/** An exception handler: code as above; information is NULL, or for the
 * notifying call the short message ("caught exception 0x...") when the
 * answer had CRASH_STACK. It runs in a signal handler: it may only make
 * async-signal-safe calls. */
typedef uint32_t (*QVExceptionHandler)(uint64_t code, void* information);

/** A function run by QVRunProtected_. */
typedef uintptr_t (*QVProtectedFunction)(void* arg);

/** Replaces the process-wide handler (NULL for none). Set it after
 * QVLibInit, which clears it. */
QV_API void QVSetGlobalExceptionHandler(QVExceptionHandler handler);

/** Replaces the calling thread's handler and returns the previous one;
 * creates the thread's context if needed (errno and the platform error are
 * kept). */
QV_API QVExceptionHandler QVSetThreadExceptionHandler(QVExceptionHandler handler);

/** The calling thread's handler, or NULL (also when the thread has no
 * context, which is not created). */
QV_API QVExceptionHandler QVGetThreadCriticalErrorHandler(void);

/** Runs function(arg) and returns its result. A machine fault inside it asks
 * handler first (NULL: the crash options with the thread's and the process-
 * wide handler's answer): resume goes on at the faulting instruction,
 * continue search leaves the fault to the outer protections and then to the
 * crash handler, handle reports as the answer's bits say and aborts. The
 * function must return normally (no longjmp out of it). Protection needs
 * the crash handlers of QVLibInit (not embedded). */
QV_API uintptr_t QVRunProtected_(QVProtectedFunction function, void* arg,
                                 QVExceptionHandler handler);

/** Puts the crash files in directory: "<directory>/CRASH-<pid>.DMP" and
 * "<directory>/ERRORLOG-<pid>.TXT". */
QV_API void QVRunProtectedSetPath(const char* directory);

QV_END_DECLS

/** @} */

#endif /* QVLIB_CRASH_H */
