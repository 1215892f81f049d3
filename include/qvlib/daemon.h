/**
 * @defgroup qvlib_daemon Daemon mode
 * qvlib/daemon.h - daemon mode, the daemon's log files, and running as a
 * service.
 *
 * A daemon works in its daemon directory: every message of the process, and
 * its standard output and error, go to the log file "log" + suffix there
 * (default "log.log"); "daemon.pid" holds the process id under an exclusive
 * lock that keeps a second instance of the same daemon out; the process
 * leaves its terminal. There is no way back.
 *
 * Leaving the terminal makes a new process: the daemon goes on in a child
 * that starts a session of its own, while the process started (a shell's
 * job, say) waits until the daemon holds its pid file and then exits with
 * status 0, or with the daemon's status when it ends before. The daemon has
 * another process id than the process started, and only the thread that
 * entered daemon mode. A service, and a daemon entering daemon mode again
 * elsewhere, stay the same process.
 *
 *  - QVSetDaemon reads and removes "-daemon DIR", "-rundir DIR" and
 *    "-service DIR" from the command line and enters daemon mode in DIR;
 *    with "-service" the program runs as a service of the system's service
 *    manager (ready and stopping notifications; a stop request arrives as
 *    SIGTERM), its exported main called as the service body. Link such a
 *    program with -rdynamic so that main is found.
 *  - QVDaemonRotateLog moves a log file to "<prefix>.<YYYY-MM-DD-hh-mm-ss>
 *    [.<n>]<suffix>" and opens it afresh; the purges delete rotated files by
 *    age or beyond a total size. The purges and the enumeration select
 *    both those names and "<prefix>.<8 digits>[.<digits>]<suffix>".
 *
 * QVSetDaemon, QVSetDaemonDir and QVSetLogFileSuffix are for start-up,
 * before other threads write messages; rotations and purges may run at any
 * time from any thread.
 *
 * @{
 */
#ifndef QVLIB_DAEMON_H
#define QVLIB_DAEMON_H

#include <stdio.h>

#include <qvlib/defs.h>
#include <qvlib/mutex.h>

QV_BEGIN_DECLS

/** Called for each selected log file with its full path; 0 stops. */
typedef int32_t (*DaemonLogFileCallback)(const char* path, void* argument);

/** Consumes the daemon options of the command line (the rest moves down and
 * a NULL follows the last argument) and enters daemon mode when one gave a
 * directory. In service mode it does not return: it calls the program's
 * main again as the service body (where QVSetDaemon returns at once, the
 * options gone) and ends the process with status 0 when the body returns
 * or the service manager asks the service to stop. */
QV_API void QVSetDaemon(int32_t* argc, char** argv);

/** Enters daemon mode in directory (created with its parents if missing),
 * returning in the daemon's process (see above). Failures end the process;
 * the result is non-zero when the process left its terminal, 0 (with the
 * error pending) when it could not make the daemon's process and goes on as
 * the daemon itself. */
QV_API int32_t QVSetDaemonDir(const char* directory);

/** Sets the log file suffix (".log" by default) before daemon mode starts;
 * another suffix once the log is open ends the process. */
QV_API void QVSetLogFileSuffix(const char* suffix);

/** Rotates the log file of prefix (NULL: the daemon log, whose stream and
 * lock are the library's own; otherwise *stream, under *lock if it is not
 * NULL), then, with days >= 0, deletes that prefix's rotated files older
 * than days. 1, or 0 after a failure (logged at level 3; details in
 * "log.err"). Outside daemon mode: 1, nothing done. */
QV_API int32_t QVDaemonRotateLog(const char* prefix, FILE** stream, Mutex* lock, int32_t days);

/** Keeps the newest log files of prefix (NULL: "log") up to limit bytes in
 * all and deletes the rest. 1, or 0 when the directory cannot be read. */
QV_API int32_t QVDaemonPurgeLog(const char* prefix, uint64_t limit);

/** Deletes the log files of prefix older than days (days >= 1). Always 1. */
QV_API int32_t QVDaemonPurgeLogDays(const char* prefix, int32_t days);

/** Calls callback for each log file of prefix in directory. 1, or 0 with
 * the error that ended the walk. */
QV_API int32_t QVDaemonEnumerateLogFiles(const char* directory, const char* prefix,
                                         DaemonLogFileCallback callback, void* argument);

QV_END_DECLS

/** @} */

#endif /* QVLIB_DAEMON_H */
