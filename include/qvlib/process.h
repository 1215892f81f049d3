/**
 * @defgroup qvlib_process Processes
 * qvlib/process.h - child processes, the environment, the user's name and
 * dynamic libraries.
 *
 *  - Processes are started from a program path and an argument list, never
 *    through a shell: each argument reaches the child exactly as given, the
 *    first one being the name the child sees as its own. The program path
 *    is not searched along PATH (PathFindExecutable does that). The
 *    standard streams are either the caller's own three (descriptors 0, 1
 *    and 2 exactly) or three other descriptors (pipes, files; -1 is the
 *    null device). Children start with no signal blocked and with the
 *    default action for SIGPIPE, whatever this process chose for itself.
 *  - A Process record stays open (it holds a process descriptor, and a
 *    child that ended stays known to the system) until a wait with the
 *    release flag frees it.
 *  - Environment variables are UTF-8 names and values; the lists that
 *    ProcessExecute takes and QVAppendEnvironmentVariables gives are
 *    null-terminated arrays of "name=value" strings.
 *  - Dynamic libraries are opened and closed through two replaceable hooks.
 *
 * Errors: errno -1 means the system's error is pending (QVGetPlatformError);
 * errno 22 (EINVAL) marks a record of the wrong kind, a malformed path or
 * an unsupported priority; the one raised error has code (2, 1).
 *
 * Processes may be started and waited for from any thread; one record must
 * not be released while another thread uses it. The environment functions
 * are not safe against another thread changing the environment at the same
 * time (the C library's own rule); the hooks are meant to be set at start.
 *
 * @{
 */
#ifndef QVLIB_PROCESS_H
#define QVLIB_PROCESS_H

#include <qvlib/defs.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/* ---- processes ------------------------------------------------------------------ */

/** The one kind of record the process functions accept. */
#define PROCESS_KIND_HANDLE 0

/** The priority that ProcessGetPriority reports when it has none to give. */
#define PROCESS_PRIORITY_UNKNOWN (-128)

/** A process to query or wait for: the current one or a child. */
typedef struct Process {
  uint32_t kind;   /**< PROCESS_KIND_HANDLE; any other value is refused */
  intptr_t handle; /**< the process descriptor; all bits set for the current process */
  uint32_t id;     /**< the process id */
} Process;

#if defined(__cplusplus)
static_assert(sizeof(Process) == 24, "Process is part of the ABI");
#else
_Static_assert(sizeof(Process) == 24, "Process is part of the ABI");
#endif

/** A record for a running process (full access), or NULL with the system's
 * error pending (errno -1; ESRCH for no such process).
 * @param id the process id
 * @return the record, or NULL. */
QV_API Process* ProcessFromId(uint32_t id);

/** The record of the calling process: never released, never waited for.
 * @return the record. */
QV_API Process* ProcessGetCurrent(void);

/** Starts program (a path) with arguments (arguments[0] is the name the
 * child sees) and the environment list (NULL: this process's own). stdin,
 * stdout and stderr are 0, 1, 2 (this process's streams, passed on as they
 * are) or three descriptors none of which is 0, 1 or 2, -1 meaning the null
 * device; mixing the two raises "can only use standard I/O for all streams"
 * (2, 1). The child inherits every descriptor not marked close-on-exec.
 * The new record, or NULL: errno EINVAL for a malformed path, EBADF for a
 * descriptor that is not open, -1 for a program that could not be started
 * (ENOENT: no such program, EACCES: not executable).
 * @param program the program's path
 * @param arguments the argument list, NULL-terminated; arguments[0] is the
 *        name the child sees
 * @param environment the "name=value" list, NULL-terminated, or NULL for this
 *        process's own
 * @param stdinDescriptor, stdoutDescriptor, stderrDescriptor 0, 1 and 2, or
 *        three other descriptors (-1: the null device)
 * @return the child's record, or NULL. */
QV_API Process* ProcessExecute(const char* program, char* const* arguments,
                               char* const* environment, int32_t stdinDescriptor,
                               int32_t stdoutDescriptor, int32_t stderrDescriptor);

/** As ProcessExecute; the child inherits this process's other descriptors
 * only when inherit is nonzero (it always gets its three streams). The
 * three reserved arguments are ignored.
 * @param program the program's path
 * @param arguments the argument list, NULL-terminated; arguments[0] is the
 *        name the child sees
 * @param environment the "name=value" list, NULL-terminated, or NULL for this
 *        process's own
 * @param stdinDescriptor, stdoutDescriptor, stderrDescriptor 0, 1 and 2, or
 *        three other descriptors (-1: the null device)
 * @param reserved1, reserved2, reserved3 ignored
 * @param inherit non-zero to let the child inherit the other descriptors
 * @return the child's record, or NULL. */
QV_API Process* ProcessExecutePipe(const char* program, char* const* arguments,
                                   char* const* environment, int32_t stdinDescriptor,
                                   int32_t stdoutDescriptor, int32_t stderrDescriptor,
                                   void* reserved1, void* reserved2, void* reserved3,
                                   int32_t inherit);

/** As ProcessExecute, the child inheriting nothing but its three streams.
 * @param program the program's path
 * @param arguments the argument list, NULL-terminated; arguments[0] is the
 *        name the child sees
 * @param environment the "name=value" list, NULL-terminated, or NULL for this
 *        process's own
 * @param stdinDescriptor, stdoutDescriptor, stderrDescriptor 0, 1 and 2, or
 *        three other descriptors (-1: the null device)
 * @return the child's record, or NULL. */
QV_API Process* ProcessExecuteDontInheritHandles(const char* program, char* const* arguments,
                                                 char* const* environment,
                                                 int32_t stdinDescriptor,
                                                 int32_t stdoutDescriptor,
                                                 int32_t stderrDescriptor);

/** As ProcessExecute with this process's own standard streams, the child
 * inheriting nothing else.
 * @param program the program's path
 * @param arguments the argument list, NULL-terminated; arguments[0] is the
 *        name the child sees
 * @param environment the "name=value" list, NULL-terminated, or NULL for this
 *        process's own
 * @return the child's record, or NULL. */
QV_API Process* ProcessExecuteStdio(const char* program, char* const* arguments,
                                    char* const* environment);

/** Ends the process at once (SIGKILL; the record stays open). 1, or 0:
 * errno EINVAL for a wrong kind, -1 when the system refuses.
 * @param process the process record
 * @return 1, or 0. */
QV_API int32_t ProcessKill(Process* process);

/** The process id.
 * @param process the process record
 * @return the id. */
QV_API uint32_t ProcessGetId(const Process* process);

/** 0 once the process has ended; 1 while it runs, for the current process,
 * for a record of another kind and when the system cannot tell.
 * @param process the process record
 * @return 0 or 1. */
QV_API int32_t ProcessIsAlive(const Process* process);

/** The process's priority as a nice value: -20 real-time, -10 high, -5
 * above normal, 0 normal, 5 below normal, 19 idle. PROCESS_PRIORITY_UNKNOWN
 * with errno -1 when it cannot be read (EINVAL: wrong kind).
 * @param process the process record
 * @return the nice value, or PROCESS_PRIORITY_UNKNOWN. */
QV_API int32_t ProcessGetPriority(const Process* process);

/** Sets the priority of every thread of the process: -20, -10, -5, 0, 5 (or
 * 10, also below normal) or 19. 1, or 0: errno EINVAL for another value or
 * a wrong kind, -1 when the system refuses (raising a priority needs the
 * privilege to do so).
 * @param process the process record
 * @param priority the nice value
 * @return 1, or 0. */
QV_API int32_t ProcessSetPriority(Process* process, int32_t priority);

/** Waits until the process has ended: 1 with its exit code and signal
 * stored (either pointer may be NULL); 0 otherwise (errno -1: the wait
 * failed; EINVAL: wrong kind). A child that exits gives (status, 0), one
 * that a signal ended gives (-1, signal); a process that is not this
 * process's child gives (0, 0). With release, whatever the result, the
 * record is freed: an ended child is reaped and its processor times count
 * towards GetChildProcessCPUTime; a child still running is left for the
 * caller to reap by its id (waitpid). Waiting for the current process
 * fails (EDEADLK); releasing it does nothing.
 * @param process the process record
 * @param release non-zero to free the record afterwards
 * @param[out] exitCode the exit code, or NULL
 * @param[out] signal the signal that ended it (0 for none), or NULL
 * @return 1 once it has ended, or 0. */
QV_API int32_t ProcessWait(Process* process, int32_t release, int32_t* exitCode,
                           int32_t* signal);

/** As ProcessWait without waiting: 0 with errno 0 while the process runs
 * (and with release the record is freed all the same).
 * @param process the process record
 * @param release non-zero to free the record afterwards
 * @param[out] exitCode the exit code, or NULL
 * @param[out] signal the signal that ended it (0 for none), or NULL
 * @return 1 once it has ended, else 0. */
QV_API int32_t ProcessWaitNonBlocking(Process* process, int32_t release, int32_t* exitCode,
                                      int32_t* signal);

/* ---- environment ---------------------------------------------------------------- */

/** Sets a variable (value NULL: the empty string). 1, or 0: errno EINVAL for
 * text that is not UTF-8 of 1- to 3-byte sequences, -1 when the name is
 * refused (empty, or holding '=').
 * @param name the variable's name
 * @param value its value, or NULL for the empty string
 * @return 1, or 0. */
QV_API int32_t QVSetEnvironmentVariable(const char* name, const char* value);

/** Copies a variable's value into buffer, cut to size - 1 bytes and
 * NUL-terminated; an unset variable gives the empty string. 1, or 0 with
 * errno EINVAL for a malformed name or a size of 0.
 * @param name the variable's name
 * @param[out] buffer receives the value
 * @param size the buffer's size in bytes
 * @return 1, or 0. */
QV_API int32_t QVGetEnvironmentVariable(const char* name, char* buffer, uint32_t size);

/** Appends a set variable's value and its NUL (counted) to array; nothing
 * for an unset one. 1, or 0 with errno EINVAL for a malformed name.
 * @param name the variable's name
 * @param array the array the value is appended to
 * @return 1, or 0. */
QV_API int32_t QVUBAGetEnvironmentVariable(const char* name, UByteArray* array);

/** Appends a copy (release each with UnAllocate) of every "name=value"
 * string of this process's environment, in its order, to an array of
 * string pointers, and keeps a NULL (not counted) after them. 1.
 * @param array an array of char pointers
 * @return 1. */
QV_API int32_t QVAppendEnvironmentVariables(Array* array);

/** 1 when both lists are NULL, or both hold the same strings in the same
 * order; else 0.
 * @param first, second NULL-terminated lists of strings, or NULL
 * @return 1 or 0. */
QV_API int32_t QVCompareEnvironment(char* const* first, char* const* second);

/* ---- user ------------------------------------------------------------------------ */

/** Appends the name of the user this process acts as (its effective user)
 * and its NUL, both counted. 1, or 0 with errno -1 (ENOENT: the user has no
 * name; ERANGE: longer than 256 bytes).
 * @param array the array the name is appended to
 * @return 1, or 0. */
QV_API int32_t QVGetUsername(UByteArray* array);

/* ---- dynamic libraries ------------------------------------------------------------ */

/** Opens a library by name: its handle, or NULL. */
typedef void* (*OpenDllHook)(const char* name);
/** Closes a library: nonzero on success. */
typedef int32_t (*CloseDllHook)(void* module);

/** Replaces both hooks; NULL puts a hook's default back (the system's
 * loader: dlopen with every symbol bound at once, and dlclose).
 * @param open the open hook, or NULL
 * @param close the close hook, or NULL */
QV_API void SetOpenDllHooks(OpenDllHook open, CloseDllHook close);

/** The open hook's handle for the library name; a NULL name gives the
 * program itself, without the hook. NULL with errno -1 on failure (the
 * default hook leaves ENOENT pending; another hook, what it set with
 * QVSetPlatformError).
 * @param name the library's name or path, or NULL for the program
 * @return the handle, or NULL. */
QV_API void* OpenDLL(const char* name);

/** The address of a symbol of an open library, or NULL with errno -1
 * (ENOENT).
 * @param module the library's handle
 * @param symbol the symbol's name
 * @return the address, or NULL. */
QV_API void* GetDLLSymbol(void* module, const char* symbol);

/** Hands the library to the close hook and returns its result.
 * @param module the library's handle
 * @return the close hook's result. */
QV_API int32_t CloseDLL(void* module);

QV_END_DECLS

/** @} */

#endif /* QVLIB_PROCESS_H */
