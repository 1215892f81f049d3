/**
 * @defgroup qvlib_identity Identity and version
 * qvlib/identity.h - what identifies the library and the process.
 *
 * Version numbers and text, architecture, kernel version and description,
 * host name, program name (printed by level-3 messages and crash reports),
 * executable path, the process title, process limits, and the two
 * process-wide hooks: the abort hook, called just before the library ends
 * the process on a fatal condition, and the exit function behind QVExit.
 *
 * The identity values are computed by QVLibInit; before it the getters
 * return their initial values (empty version string, program name "qvlib").
 * Hooks are plain process-wide variables: set them before starting threads.
 *
 * @{
 */
#ifndef QVLIB_IDENTITY_H
#define QVLIB_IDENTITY_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

QV_API extern int32_t qvlib_major;       /**< 6 */
QV_API extern int32_t qvlib_minor;       /**< 0 */
QV_API extern int32_t qvlib_build;       /**< 14965 */
QV_API extern int32_t qvlib_branchbuild; /**< 0 */
QV_API extern const char* qvlib_branch;  /**< NULL: no branch */

QV_API int32_t QVVersionMajor(void);          /**< qvlib_major */
QV_API int32_t QVVersionMinor(void);          /**< qvlib_minor */
QV_API int32_t QVVersionBuild(void);          /**< qvlib_build */
QV_API const char* QVVersionBranch(void);     /**< qvlib_branch */
QV_API int32_t QVVersionBranchBuild(void);    /**< qvlib_branchbuild */

/** "6.0.14965" after QVLibInit, "" before. */
QV_API const char* QVVersionString(void);

/** "amd64-win64". */
QV_API const char* QVArchitecture(void);

/** @{ */
/** The kernel's major and minor version; 0 before QVLibInit. */
QV_API uint32_t KernelVersionMajor(void);
QV_API uint32_t KernelVersionMinor(void);
/** @} */

/** "Linux x64 <release> (build <n>)"; NULL before QVLibInit. */
QV_API const char* KernelVersionString(void);

/** The host's fully qualified name, or "localhost". */
QV_API const char* HostName(void);

/** The last component of the path given to QVLibInit; "qvlib" before. */
QV_API const char* QVProgramName(void);

/** The running executable's full path in buffer; NULL (no error raised) when
 * it is unavailable, 260 characters or longer, or does not fit in size.
 * @param[out] buffer receives the NUL-terminated path
 * @param size the buffer's size in bytes
 * @return buffer, or NULL. */
QV_API char* QVExecutable(char* buffer, uint64_t size);

/** Sets the process title shown by ps; 1, or 0 with a pending error.
 * @param title the new title
 * @return 1, or 0. */
QV_API int32_t QVSetProcessTitle(const char* title);

/** Sets the title "<program name>: <name>" (just the program name for NULL
 * or ""); 1, or 0 with a pending error.
 * @param name the name after the program name, or NULL
 * @return 1, or 0. */
QV_API int32_t QVSetProcessName(const char* name);

/** Formats a name (printf), then QVSetProcessName.
 * @param format the printf format, then its arguments
 * @return QVSetProcessName's result. */
QV_API int32_t QVFormatProcessName(const char* format, ...);

/** @{ */
/** Sets the soft core-file / address-space limit to bytes (all ones:
 * unlimited), capped by the hard limit. 1, or 0 with errno -1. */
QV_API int32_t QVSetProcessMaxCore(uint64_t bytes);
QV_API int32_t QVSetProcessMaxSize(uint64_t bytes);
/** @} */

/** Called before an abort (a failed assertion, a fatal message) with its text
 * and the source position that raised it. */
typedef void (*QVAbortHook)(const char* text, const char* file, uint32_t line);
/** The function QVExit calls with its status (QVSetExit). */
typedef void (*QVExitFunction)(int32_t status);

/** Installs the abort hook (NULL removes it).
 * @param hook the hook, or NULL */
QV_API void QVSetAbort(QVAbortHook hook);

/** Installs the function behind QVExit (initially exit).
 * @param function the exit function */
QV_API void QVSetExit(QVExitFunction function);

/** Calls the exit function with the status.
 * @param status the process's exit status */
QV_API QV_NORETURN void QVExit(int32_t status);

QV_END_DECLS

/** @} */

#endif /* QVLIB_IDENTITY_H */
