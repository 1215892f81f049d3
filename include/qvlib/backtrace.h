/**
 * @defgroup qvlib_backtrace Call stacks
 * qvlib/backtrace.h - call stacks and the debug-allocator entry points.
 *
 * A backtrace record holds a thread's call stack as captured by
 * QVBacktraceGet (the calling thread) or QVBacktraceGetFromNative (a
 * processor context handed to a signal handler). Printing walks the record
 * innermost frame first and resolves each address to its module, function
 * and source position; unknown texts are "??" and an unknown line is -1.
 * Symbols are read from the modules loaded when the first print runs; they
 * are kept for later prints. Nothing is printed before QVBacktraceInit.
 *
 * The DEBUG_MALLOC_ entry points belong to a checking allocator that this
 * library does not have: they answer that there is nothing to report.
 *
 * @{
 */
#ifndef QVLIB_BACKTRACE_H
#define QVLIB_BACKTRACE_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** A captured call stack; made by QVBacktraceGet or QVBacktraceGetFromNative,
 * released by QVBacktraceFree. It belongs to one thread at a time. */
typedef struct QVBacktrace QVBacktrace;

/** Called once per reported frame with the caller's argument, the frame's
 * address and its module, function and source file (never NULL) and line. */
typedef void (*QVBacktraceCallback)(void* arg, uint64_t address, const char* module,
                                    const char* function, const char* file, int32_t line);

/** Makes backtraces available; later calls do nothing. Thread-safe. */
QV_API void QVBacktraceInit(void);

/** 1 once QVBacktraceInit has run, else 0. */
QV_API int32_t QVBacktraceAvailable(void);

/** The calling thread's call stack (up to 256 frames), or NULL when no memory
 * is left. Its first frame is QVBacktraceGet itself, which QVBacktracePrint
 * leaves out. */
QV_API QVBacktrace* QVBacktraceGet(void);

/** The call stack of the processor context (a ucontext_t, as a signal handler
 * receives it), which must belong to the calling thread: its first frame is
 * the context's instruction pointer, then the callers of that frame. NULL
 * when no memory is left. */
QV_API QVBacktrace* QVBacktraceGetFromNative(const void* context);

/** Releases a record; NULL is ignored. */
QV_API void QVBacktraceFree(QVBacktrace* trace);

/** Calls callback for each frame of the record, innermost first, leaving out
 * frames whose function starts at an address of blacklist (a list ending
 * with NULL; NULL for none) and stopping at the program's start-up frame.
 * fullPaths 0 cuts each module name to its last component. The record keeps
 * its place: a second print continues after the last frame walked. */
QV_API void QVBacktracePrintWithBlacklist(QVBacktrace* trace, QVBacktraceCallback callback,
                                          void* arg, const void* const* blacklist,
                                          int32_t fullPaths);

/** QVBacktracePrintWithBlacklist leaving out QVBacktraceGet, with full module
 * paths. */
QV_API void QVBacktracePrint(QVBacktrace* trace, QVBacktraceCallback callback, void* arg);

/* ---- debug-allocator entry points ----------------------------------------
 * Arguments are ignored. The ones without an answer log the line
 * "No malloc debugging info available" at level 1. */

QV_API int32_t DEBUG_MALLOC_ENABLED(void);                       /**< 0 */
QV_API int32_t DEBUG_MALLOC_CHECK(void);                         /**< 1 */
QV_API int32_t DEBUG_MALLOC_CHECK_BLOCK(const void* block);      /**< 1 */
QV_API void* DEBUG_MALLOC_CHAIN(const void* block);              /**< NULL, logs */
QV_API void* DEBUG_MALLOC_FIND_BLOCK_START(const void* address); /**< NULL, logs */
/** @{ */
/** Logs "No malloc debugging info available" at level 1. There is no debug
 * allocator behind these entry points; arguments are ignored. */
QV_API void DEBUG_MALLOC_DUMP(void);
QV_API void DEBUG_MALLOC_DUMP_SORTED(void);
QV_API void DEBUG_MALLOC_DUMP_SORTED_SIZE(void);
QV_API void DEBUG_MALLOC_DUMP_INFO(const void* block);
QV_API void DEBUG_MALLOC_LOCK(void);
QV_API void DEBUG_MALLOC_UNLOCK(void);
/** @} */

QV_END_DECLS

/** @} */

#endif /* QVLIB_BACKTRACE_H */
