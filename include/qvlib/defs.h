/**
 * @defgroup qvlib_defs Common definitions
 * qvlib/defs.h - definitions shared by every public header of qvlib.
 *
 * QV_API marks each function and datum that libqvlib.so exports; everything
 * else in the library is hidden. QV_BEGIN_DECLS / QV_END_DECLS give the
 * declarations C linkage when the header is read by a C++ compiler.
 *
 * Conventions of the whole library:
 *  - functions report failure through their result (0, NULL or -1) and leave
 *    a pending error in the calling thread (see <qvlib/error.h>);
 *  - a trailing underscore marks the function behind a call-site macro that
 *    passes __FILE__ and __LINE__;
 *  - UCS-2 text is uint16_t, never wchar_t.
 *
 * @{
 */
#ifndef QVLIB_DEFS_H
#define QVLIB_DEFS_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#if defined(QVLIB_BUILDING)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
#define QV_BEGIN_DECLS extern "C" {
#define QV_END_DECLS }
#else
#define QV_BEGIN_DECLS
#define QV_END_DECLS
#endif

#if defined(__GNUC__)
#define QV_NORETURN __attribute__((noreturn))
#else
#define QV_NORETURN
#endif

/** @} */

#endif /* QVLIB_DEFS_H */
