/**
 * @defgroup qvlib_strings Strings and formatting
 * qvlib/strings.h - formatted text into arrays, bounded string copies,
 * string arrays (environment blocks) and number parsing.
 *
 * Formatting: the library has one printf, with ISO C semantics plus the
 * length modifiers I64 (64-bit), I32 and I (pointer-sized), %p as 16
 * upper-case hex digits, and no locale: numbers always use '.' as the
 * decimal point, whatever LC_NUMERIC says. Text is appended to a byte array
 * (UByteArray, which grows as needed and keeps a NUL after its counted
 * bytes, outside the count) or written into a new heap block (AllocPrintf).
 * A formatting error is returned (0 / NULL); growth never fails towards the
 * caller: an exhausted heap ends the process with the out-of-memory report.
 *
 * String arrays hold heap texts owned by the array and keep a NULL pointer
 * after the last one, so their data can be passed as an environment block
 * or an argument vector. Environment entries read "name=value".
 *
 * Number parsers take the text and its length: the text needs no NUL and is
 * never read past the length. They raise nothing: *error becomes 0 on
 * success and 1 on failure (bad digit, overflow, empty text), and a failure
 * returns 0. error may be NULL. Integer bases run from 2 to 36 (another base
 * fails the assertion "base > 1 && base < 37"); digits are 0-9 then A-Z or
 * a-z; no blanks, no '+', no "0x" prefix.
 *
 * None of these functions keeps state between calls; all are thread-safe
 * as long as one array is not used by two threads at once.
 *
 * @{
 */
#ifndef QVLIB_STRINGS_H
#define QVLIB_STRINGS_H

#include <qvlib/defs.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/** An array of heap texts, NULL-terminated after StringArrayAppend and
 * StringArrayEnvSet (the terminator sits at index count, not counted). */
typedef QV_ARRAY(char*) StringArray;

/* ---- formatting --------------------------------------------------------- */

/** Appends printf-formatted text to a byte array and NUL-terminates it (the
 * NUL is not counted). 1 on success; 0 on a formatting error, the count
 * unchanged. Formats at most twice: once into the free space and, only if
 * that was too small, once more after one growth to the exact need.
 * @param array the array the text is appended to
 * @param format the printf format, then its arguments
 * @return 1, or 0 on a formatting error. */
QV_API int32_t UByteArrayPrintf(UByteArray* array, const char* format, ...);
/** UByteArrayPrintf with the arguments in a va_list.
 * @param array the array the text is appended to
 * @param format, args the printf format and its arguments
 * @return 1, or 0 on a formatting error. */
QV_API int32_t UByteArrayVprintf(UByteArray* array, const char* format, va_list args);

/** @{ */
/** The same over a byte array with 64-bit count and capacity. */
QV_API int32_t UByteBigArrayPrintf(UByteBigArray* array, const char* format, ...);
QV_API int32_t UByteBigArrayVprintf(UByteBigArray* array, const char* format, va_list args);
/** @} */

/** @{ */
/** A new heap text holding the formatted output (release with UnAllocate_),
 * or NULL on a formatting error. Formats twice (measure, then write): the
 * arguments must not change in between. */
QV_API char* AllocPrintf(const char* format, ...);
QV_API char* AllocVprintf(const char* format, va_list args);
/** @} */

/* ---- bounded copies ------------------------------------------------------- */

/** Copies at most size - 1 characters of source into destination and
 * terminates it (size 0 writes nothing). Returns strlen(source): a result
 * of size or more means the copy was cut.
 * @param[out] destination the buffer
 * @param source the text to copy
 * @param size the buffer's size in bytes
 * @return strlen(source). */
QV_API uint64_t strlcpy(char* destination, const char* source, uint64_t size);

/** Appends source to the terminated text in destination, within size bytes
 * in all, and terminates it; writes nothing if size is at most the
 * destination's length. Returns that length plus strlen(source).
 * @param destination the buffer holding a terminated text
 * @param source the text to append
 * @param size the buffer's size in bytes
 * @return the destination's length plus strlen(source). */
QV_API uint64_t strlcat(char* destination, const char* source, uint64_t size);

/* ---- string arrays and environment entries -------------------------------- */

/** Releases every text and sets the count to 0 (the storage stays, and
 * holds an empty NULL-terminated list).
 * @param array the string array */
QV_API void StringArrayClear(StringArray* array);

/** Appends copies of the texts of a NULL-terminated list (NULL: nothing) and
 * keeps the array NULL-terminated.
 * @param array the string array
 * @param list the texts to append, NULL-terminated, or NULL */
QV_API void StringArrayAppend(StringArray* array, const char* const* list);

/** The value of the first entry "name=value" whose name equals name (case
 * sensitive; name may carry its own "=..." which is ignored), pointing into
 * the array and valid until that entry changes; NULL if there is none.
 * @param array the environment entries
 * @param name the variable's name
 * @return the value, or NULL. */
QV_API const char* StringArrayEnvGet(const StringArray* array, const char* name);

/** Sets the entry for name to "name=value", replacing the first match, or
 * with value NULL removes the first match. Returns 0 when an entry was
 * replaced or removed, 1 otherwise (appended, or nothing to remove). The
 * array stays NULL-terminated.
 * @param array the environment entries
 * @param name the variable's name
 * @param value the new value, or NULL to remove the entry
 * @return 0 when an entry was replaced or removed, else 1. */
QV_API int32_t StringArrayEnvSet(StringArray* array, const char* name, const char* value);

/* ---- number parsing --------------------------------------------------------- */

/** An unsigned number of exactly length digits in base (2..36); more than
 * 0xffffffff is an error.
 * @param text, length the digits and their count
 * @param base the base, 2 to 36
 * @param[out] error 0 on success, 1 on failure; may be NULL
 * @return the number, or 0 on failure. */
QV_API uint32_t ParseUInt(const char* text, uint32_t length, uint32_t base, int32_t* error);

/** A signed number: an optional leading '-' then digits as ParseUInt; the
 * result must fit in 32 bits.
 * @param text, length the digits and their count
 * @param base the base, 2 to 36
 * @param[out] error 0 on success, 1 on failure; may be NULL
 * @return the number, or 0 on failure. */
QV_API int32_t ParseInt(const char* text, uint32_t length, uint32_t base, int32_t* error);

/** As ParseUInt with 64-bit results.
 * @param text, length the digits and their count
 * @param base the base, 2 to 36
 * @param[out] error 0 on success, 1 on failure; may be NULL
 * @return the number, or 0 on failure. */
QV_API uint64_t ParseULong(const char* text, uint32_t length, uint32_t base, int32_t* error);

/** As ParseInt with 64-bit results.
 * @param text, length the digits and their count
 * @param base the base, 2 to 36
 * @param[out] error 0 on success, 1 on failure; may be NULL
 * @return the number, or 0 on failure. */
QV_API int64_t ParseLong(const char* text, uint32_t length, uint32_t base, int32_t* error);

/** @{ */
/** As ParseULong / ParseLong over UCS-2 text; length counts 16-bit units. */
QV_API uint64_t ParseULongUCS2(const uint16_t* text, uint32_t length, uint32_t base,
                               int32_t* error);
QV_API int64_t ParseLongUCS2(const uint16_t* text, uint32_t length, uint32_t base,
                             int32_t* error);
/** @} */

/** A decimal floating-point number: optional sign, digits with an optional
 * '.', optional exponent ('e' or 'E', optional sign, digits). "nan" and
 * "inf" (any case, after an optional sign) give not-a-number and infinity.
 * Parsing stops silently at the first character that does not fit; a text
 * without digits gives 0 without an error. Errors: an empty text or a lone
 * sign, more than 2^64 - 1 in the digits, an 'e' with nothing after it or
 * after its sign, a decimal exponent beyond +-511. The result is the double
 * nearest to the decimal value (as strtod gives it); values beyond the
 * double range become infinity or 0 without an error.
 * @param text, length the text and its length in bytes
 * @param[out] error 0 on success, 1 on failure; may be NULL
 * @return the number, or 0 on failure. */
QV_API double ParseDouble(const char* text, uint32_t length, int32_t* error);

QV_END_DECLS

/** @} */

#endif /* QVLIB_STRINGS_H */
