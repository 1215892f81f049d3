/**
 * @defgroup qvlib_init Initialisation
 * qvlib/init.h - library initialisation.
 *
 * A program calls QVLibInit once, early, before anything else of the
 * library; later calls are cheap and only change the program name. The
 * once-only part runs exactly once even when several threads call at the
 * same time. The library runs no code when it is loaded.
 *
 * @{
 */
#ifndef QVLIB_INIT_H
#define QVLIB_INIT_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** Initialises the library if needed, then sets the program name from the
 * path's last component when path is not NULL. Thread-safe: the once-only
 * part runs exactly once.
 * @param path the program's path (argv[0]), or NULL */
QV_API void QVLibInit(const char* path);

/** The host program keeps its own crash handlers; call before QVLibInit. */
QV_API void QVLibSetEmbedded(void);

/** The crash handler chains to the one installed before it; call before
 * QVLibInit. */
QV_API void QVLibKeepGlobalExceptionHandler(void);

QV_END_DECLS

/** @} */

#endif /* QVLIB_INIT_H */
