/**
 * @defgroup qvlib_error Errors and messages
 * qvlib/error.h - pending errors, messages and the per-thread context.
 *
 * Every qvlib function that fails returns its failure value and leaves a
 * pending error in the calling thread. The thread's errno says where it is:
 *   0    no error
 *   -1   the platform's last error (QVGetPlatformError)
 *   -2   the thread's error record (code, message, stack of call sites)
 *   -3   same as -2
 *   >0   that standard errno value
 * Read the pending error with QVErrorCode, QVErrorMessage and
 * QVErrorEnumerateStack; add context on the way out with QVErrorRethrow.
 *
 * An error code is 64 bits: category in the high word, value in the low one.
 * Category 0 is a standard errno value, 1 a platform error number, 2 an
 * error of the library itself (see QV_ERR_* below).
 *
 * Messages go through one replaceable handler: levels 0-1 are plain lines on
 * the log stream, 2 adds a time stamp, 3 goes to the error stream with the
 * program name and source position, 4 also prints the error stack and exits
 * with status 1, 5 prints the stack and aborts.
 *
 * All functions work on the calling thread's own context and are thread-safe;
 * the handler and stream settings are process-wide and meant to be set at
 * start-up.
 *
 * @{
 */
#ifndef QVLIB_ERROR_H
#define QVLIB_ERROR_H

#include <stdio.h>
#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** Builds an error code from a category and a value. */
#define QV_ERROR_CODE(category, value) \
  ((((uint64_t)(uint32_t)(category)) << 32) | (uint64_t)(uint32_t)(value))

/* Codes of category 2, the library's own errors. */
#define QV_ERR_GENERAL QV_ERROR_CODE(2, 0)       /**< general failure */
#define QV_ERR_INVALID QV_ERROR_CODE(2, 1)       /**< invalid argument or resource */
#define QV_ERR_TIMEOUT QV_ERROR_CODE(2, 2)       /**< time-out */
#define QV_ERR_PROTOCOL QV_ERROR_CODE(2, 3)      /**< protocol error */
#define QV_ERR_SSL QV_ERROR_CODE(2, 5)           /**< SSL failure */
#define QV_ERR_NOT_SUPPORTED QV_ERROR_CODE(2, 6) /**< not supported here */
#define QV_ERR_EOF QV_ERROR_CODE(2, 7)           /**< end of file */

/** Message levels. */
#define QV_LEVEL_INFO 0
#define QV_LEVEL_NOTICE 1    /**< to the log stream, without a time stamp */
#define QV_LEVEL_TIMESTAMP 2 /**< to the log stream, with a time stamp */
#define QV_LEVEL_ERROR 3     /**< to the error stream, with a time stamp; goes on */
#define QV_LEVEL_FATAL 4 /**< exits with status 1 after the message */
#define QV_LEVEL_ABORT 5 /**< aborts after the message */

/** The platform thread-local index whose slot holds each thread's context. */
QV_API extern uint32_t threadPrivateContext;

/* ---- call-site recording ---------------------------------------------- */

/** Records the caller's position, level and append flag for the next raise or
 * message; module and function become NULL. Creates the context if needed. */
QV_API void QVSetMessageContext_(const char* file, uint32_t line, int32_t level,
                                 int32_t append);

/** As QVSetMessageContext_, with a module and function name (string literals,
 * not copied). */
QV_API void QVSetMessageContext2_(const char* file, uint32_t line, const char* module,
                                  const char* function, int32_t level, int32_t append);

/* ---- raising and reading errors ---------------------------------------- */

/** Records a new pending error with the code and the formatted message
 * (at most 1023 characters) at the recorded call site; errno becomes -2. */
QV_API void QVErrorThrow_(uint64_t code, const char* format, ...);

/** Puts the formatted text and ": " in front of the pending error's message
 * and pushes the recorded call site as a frame (at most 32 are kept). */
QV_API void QVErrorRethrow_(const char* format, ...);

/** Turns a negative i/o status into an error: -1 "read eof", -2 "read error",
 * -3 "read timeout", -4 "read protocol error", -5 "read truncated". A status
 * of 0 or more clears the pending error. */
QV_API void QVErrorThrowInputError_(const char* file, uint32_t line, int32_t result);

/** Drops the pending error (errno becomes 0). */
QV_API void QVErrorClear(void);

/** The pending error's code, 0 if there is none. */
QV_API uint64_t QVErrorCode(void);

/** errno, with -1 translated into the standard errno value of the platform
 * error. */
QV_API int32_t QVErrorGetErrno(void);

/** The pending error's message; valid until the thread's next error call. */
QV_API const char* QVErrorMessage(void);

/** Source file and line of the latest raise; "(no file)" and 0 if none. */
QV_API const char* QVErrorLocation(uint32_t* line);

/** Called once per frame of the error stack, innermost first. */
typedef void (*QVErrorStackCallback)(void* arg, const char* text, const char* module,
                                     const char* function, const char* file, uint32_t line);

/** Walks the pending error's frames; 1 if it walked any, 0 otherwise. The
 * callback may raise and log; the walked error is pending again afterwards. */
QV_API int32_t QVErrorEnumerateStack(QVErrorStackCallback callback, void* arg);

/** Prints the pending error's frames to the error stream. */
QV_API void QVErrorPrintStack(void);

/** @{ */
/** Parks the pending error (leaving none) / brings the last parked one back. */
QV_API void QVErrorSave(void);
QV_API void QVErrorRestore(void);
/** @} */

/** @{ */
/** Sets / reads the platform's last-error value behind errno -1. */
QV_API void QVSetPlatformError(uint32_t error);
QV_API uint32_t QVGetPlatformError(void);
/** @} */

/* ---- messages ----------------------------------------------------------- */

/** Writes one message: the call site, the level (QV_LEVEL_*), whether the
 * pending error is appended (append), and the printf format with its
 * arguments. */
typedef void (*QVMessageHandler)(const char* file, uint32_t line, int32_t level,
                                 int32_t append, const char* format, va_list args);

/** Writes one message at the recorded call site and level. Levels 4 and 5
 * do not return. */
QV_API void QVMessage_(const char* format, ...);

/** @{ */
/** Installs a handler (NULL reinstalls the default one); returns the handler
 * now installed. */
QV_API QVMessageHandler QVSetMessageHandler(QVMessageHandler handler);
QV_API QVMessageHandler QVGetMessageHandler(void);
/** @} */

/** @{ */
/** which 0: the log stream (levels 0-2); other values: the error stream.
 * NULL restores standard output / standard error. */
QV_API void QVSetMessageStream(int32_t which, FILE* stream);
QV_API FILE* QVGetMessageStream(int32_t which);
/** @} */

/** From now on every message carries the process id. */
QV_API void QVEnableLogPID(void);

/* ---- thread state, name and reference time ------------------------------ */

/** What the thread was doing, printed by crash reports. Callers read it; the
 * layout is fixed. */
typedef struct QVThreadState {
  char* text;           /**< state text (NUL-terminated when length > 0) */
  uint32_t length;      /**< bytes of text, without the NUL */
  uint32_t capacity;    /**< bytes allocated for text */
  const char* file;     /**< source file of the state */
  uint32_t line;        /**< source line of the state */
  const char* module;   /**< module name or NULL */
  const char* function; /**< function name or NULL */
  uint64_t time;        /**< microseconds since 1601-01-01 UTC; 0 = no state */
} QVThreadState;

/** Records the calling thread's state position: source file and line, module
 * and function (NULL for none), and the time; the text is kept. */
QV_API void QVSetMessageState2_(const char* file, uint32_t line, const char* module,
                                const char* function);
/** QVSetMessageState2_ without module and function. */
QV_API void QVSetMessageState_(const char* file, uint32_t line);

/** Sets the state text (printf format), or clears the state with NULL. */
QV_API void QVState_(const char* format, ...);

/** The thread state, or NULL when none is recorded. */
QV_API QVThreadState* QVGetState(void);

/** Names the calling thread (at most 255 characters kept); the name is also
 * given to the kernel (its first 15 bytes after the last '/'). */
QV_API void ThreadSetName(const char* name);

/** The calling thread's name; its decimal thread id until a name is set. */
QV_API char* ThreadGetName(void);

/** Sets the calling thread's reference time (milliseconds since 1970; the
 * library keeps it for the caller and does not use it). */
QV_API void ThreadSetRefTime(uint64_t milliseconds);
/** The calling thread's reference time: the last one set, else the time the
 * thread first used the library. */
QV_API uint64_t ThreadGetRefTime(void);

/* ---- call-site macros ---------------------------------------------------- */

/** QVErrorThrow_() with the caller's source file and line. */
#define QVErrorThrow(code, ...) \
  (QVSetMessageContext_(__FILE__, __LINE__, 3, 0), QVErrorThrow_((code), __VA_ARGS__))
/** QVErrorRethrow_() with the caller's source file and line. */
#define QVErrorRethrow(...) \
  (QVSetMessageContext_(__FILE__, __LINE__, 3, 0), QVErrorRethrow_(__VA_ARGS__))
/** QVErrorThrowInputError_() with the caller's source file and line. */
#define QVErrorThrowInputError(result)             \
  (QVSetMessageContext_(__FILE__, __LINE__, 3, 0), \
   QVErrorThrowInputError_(__FILE__, __LINE__, (result)))
/** A message at the given level. */
#define QVMessage(level, ...) \
  (QVSetMessageContext_(__FILE__, __LINE__, (level), 0), QVMessage_(__VA_ARGS__))
/** A message at the given level with the pending error appended. */
#define QVMessageError(level, ...) \
  (QVSetMessageContext_(__FILE__, __LINE__, (level), 1), QVMessage_(__VA_ARGS__))
/** QVSetMessageState_() with the caller's source file and line. */
#define QVSetMessageState() QVSetMessageState_(__FILE__, __LINE__)
/** QVState_() with the caller's source file and line. */
#define QVState(...) (QVSetMessageState_(__FILE__, __LINE__), QVState_(__VA_ARGS__))

QV_END_DECLS

/** @} */

#endif /* QVLIB_ERROR_H */
