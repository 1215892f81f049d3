/**
 * @defgroup qvlib_encoding Encodings
 * qvlib/encoding.h - Base64, quoted-printable, UTF-8, UCS-2, UCS-4 and
 * ISO-8859-1 conversions, single-character UTF-8 readers and writers over
 * memory, streams and channels, and diagnostic printers.
 *
 * Text inside the library is UTF-8 in byte arrays (UByteArray). Every
 * converter appends to its output array (it never clears it) and grows it
 * with the arrays' growth policy; an exhausted heap ends the process with the
 * out-of-memory report. Converters that produce text store a NUL after their
 * output, those that produce UCS-2 or UCS-4 a 0 element; neither is counted.
 * Base64 and quoted-printable output is not terminated.
 *
 * The UTF-8 dialect is the same everywhere: sequences of 1 to 3 bytes (4
 * bytes, lead 11110xxx, only where UCS-4 is involved), overlong forms
 * rejected, surrogate values taken as they are (a UTF-16 surrogate pair is
 * two 3-byte sequences).
 *
 * Errors: UCS2Encode, UCS4Encode and ISO88591Encode return 0 for a null
 * text, invalid UTF-8 or a character out of the target's range, keeping what
 * they appended, with errno EINVAL pending (nothing else is raised).
 * Malformed Base64 and quoted-printable input is never an error: foreign
 * bytes are skipped or dropped. The readers report failures in their result:
 *   >= 0  a character (0-0xFFFF)
 *   -1    end of input
 *   -2    stream error
 *   -4    invalid or truncated sequence
 * The channel readers pass on the channel's other statuses (-3 time-out)
 * and, with -2 and -3, the error the channel left pending. The channel
 * writers return 1, or 0 when a flush they needed failed.
 *
 * Every function is thread-safe on distinct arrays; the stream functions
 * follow the locking of the C library's streams; a channel is used by one
 * thread at a time.
 *
 * @{
 */
#ifndef QVLIB_ENCODING_H
#define QVLIB_ENCODING_H

#include <stdio.h>
#include <qvlib/defs.h>
#include <qvlib/array.h>
#include <qvlib/channel.h>

QV_BEGIN_DECLS

/** An array of UCS-2 (UTF-16) code units. */
typedef QV_ARRAY(uint16_t) UCS2Array;
/** An array of UCS-4 values. */
typedef QV_ARRAY(uint32_t) UCS4Array;

/* Decoded-character results of the readers. */
#define QV_UTF8_END (-1)     /**< end of input */
#define QV_UTF8_ERROR (-2)   /**< the stream failed */
#define QV_UTF8_INVALID (-4) /**< invalid or truncated sequence */

/* ---- Base64 and quoted-printable -------------------------------------------- */

/** Base64Encode - appends the Base64 form of length bytes of data.
 * With lineBreaks non-zero, "\r\n" follows every 76 output characters and
 * ends a last shorter line. No terminator is stored. */
QV_API void Base64Encode(UByteArray* array, const void* data, uint32_t length,
                         int32_t lineBreaks);

/** Base64Decode - appends the bytes of length characters of Base64 text.
 * Every byte outside the alphabet ("=", blanks, line breaks, anything) is
 * skipped; 2 or 3 characters left at the end give 1 or 2 bytes, a single
 * one is dropped. Never fails; no terminator is stored. */
QV_API void Base64Decode(UByteArray* array, const char* text, uint32_t length);

/** QPEncode - appends the quoted-printable form of length bytes of data.
 * With lineBreaks non-zero, lines are cut by soft breaks ("=\r\n") before
 * column 76, an encoded line feed ends its line, and "\r\n" ends the output
 * (also for empty input). No terminator is stored. */
QV_API void QPEncode(UByteArray* array, const void* data, uint32_t length, int32_t lineBreaks);

/** QPDecode - appends the bytes of length characters of quoted-printable
 * text: "=XX" gives a byte ("=" followed by invalid digits drops all three),
 * soft breaks and their line endings vanish, control characters and bytes
 * from 0x7F are dropped. Never fails; no terminator is stored. */
QV_API void QPDecode(UByteArray* array, const char* text, uint32_t length);

/* ---- UTF-8 from and to UCS-2, UCS-4, ISO-8859-1 ----------------------------- */

/** UCS2Encode - appends the UTF-16 units of length bytes of UTF-8 text and a
 * 0 unit after them. Returns 1; 0 with errno EINVAL for a null text, invalid
 * UTF-8 or a 4-byte sequence (the units before it stay). */
QV_API int32_t UCS2Encode(UCS2Array* array, const char* text, uint32_t length);

/** UCS4Encode - as UCS2Encode into 32-bit values; 4-byte sequences (values
 * 0x10000-0x1FFFFF) are accepted. */
QV_API int32_t UCS4Encode(UCS4Array* array, const char* text, uint32_t length);

/** UCS2Decode - appends the UTF-8 form of count units (each unit by itself,
 * 1 to 3 bytes) and a NUL. Returns 1; 0 for null units. */
QV_API int32_t UCS2Decode(UByteArray* array, const uint16_t* units, uint32_t count);

/** UCS4Decode - appends the UTF-8 form of count values (1 to 4 bytes; values
 * from 0x200000 are skipped) and a NUL. Returns 1; 0 for null values. */
QV_API int32_t UCS4Decode(UByteArray* array, const uint32_t* values, uint32_t count);

/** ISO88591Encode - appends the ISO-8859-1 bytes of length bytes of UTF-8
 * text and a NUL. Returns 1; 0 with errno EINVAL for a null text, invalid
 * UTF-8 or a character above 0xFF (the bytes before it stay). */
QV_API int32_t ISO88591Encode(UByteArray* array, const char* text, uint32_t length);

/** ISO88591Decode - appends the UTF-8 form of count ISO-8859-1 bytes and a
 * NUL. Returns 1; 0 for null bytes. */
QV_API int32_t ISO88591Decode(UByteArray* array, const uint8_t* bytes, uint32_t count);

/* ---- single characters ------------------------------------------------------ */

/** ReadUTF8 - decodes one character at *position, never reading at or past
 * end, and advances *position over what it consumed. Returns the character,
 * -1 at the end (the position unchanged) or -4 for an invalid or truncated
 * sequence: an invalid lead byte is consumed, a sequence stops before a
 * byte that does not continue it, a truncated one is consumed to the end. */
QV_API int32_t ReadUTF8(const uint8_t** position, const uint8_t* end);

/** FileReadUTF8 - as ReadUTF8, reading the stream with getc: -1 for end of
 * file before the first byte, -2 for a stream error, -4 for an invalid or
 * cut sequence (a byte that does not continue the sequence is pushed back
 * with ungetc). */
QV_API int32_t FileReadUTF8(FILE* stream);

/** ChannelReadUTF8 - as FileReadUTF8, taking bytes from the channel's read
 * buffer and refilling it as needed: -1 when the input ends before the
 * first byte, -4 when it ends inside a sequence; any other negative status
 * of the channel (-2 error, -3 time-out) is returned as it is, with its
 * error pending, and the bytes of a sequence it interrupted stay unread, so
 * that a later read decodes the whole character. A byte that does not
 * continue a sequence stays unread. A null channel gives -2 with (2, 1)
 * "Null argument". */
QV_API int32_t ChannelReadUTF8(Channel* channel);

/** ChannelReadUTF8Field - as ChannelReadUTF8, taking no more than *remaining
 * bytes and counting off *remaining the bytes it takes: -1 when *remaining
 * is 0, -4 for a sequence that needs more bytes than remain (the bytes that
 * remain are taken when they continue it; nothing past them is read). A
 * null argument gives -2 with (2, 1) "Null argument". */
QV_API int32_t ChannelReadUTF8Field(Channel* channel, uint32_t* remaining);

/** WriteUTF8 - stores the 1 to 3 UTF-8 bytes of a unit at destination (room
 * for 3) and returns the address after them. */
QV_API uint8_t* WriteUTF8(uint8_t* destination, uint16_t unit);

/** UCS4WriteUTF8 - stores the 1 to 4 UTF-8 bytes of a value (room for 4);
 * values from 0x200000 store nothing. Returns the address after them. */
QV_API uint8_t* UCS4WriteUTF8(uint8_t* destination, uint32_t value);

/** FileWriteUTF8 - writes the UTF-8 bytes of a unit with putc. 1, or 0 as
 * soon as the stream refuses a byte. */
QV_API int32_t FileWriteUTF8(FILE* stream, uint16_t unit);

/** ChannelWriteUTF8 - puts the 1 to 3 UTF-8 bytes of a unit into the
 * channel's write buffer, flushing the buffer first when the character does
 * not fit in it. 1; 0 when that flush failed, with nothing of the character
 * buffered (writing it again later sends it once). A null channel gives 0
 * with (2, 1) "Null argument". */
QV_API int32_t ChannelWriteUTF8(Channel* channel, uint16_t unit);

/** UCS4ChannelWriteUTF8 - as ChannelWriteUTF8 with the 1 to 4 bytes of a
 * value; values from 0x200000 write nothing and give 1. */
QV_API int32_t UCS4ChannelWriteUTF8(Channel* channel, uint32_t value);

/** UByteArrayAppendUTF8 - appends the 1 to 3 UTF-8 bytes of a unit to a byte
 * array (no terminator). A header-level helper: array is evaluated more
 * than once. */
#define UByteArrayAppendUTF8(array, unit)                                      \
  do {                                                                         \
    while ((array)->capacity - (array)->count < 3) ArrayGrow(array);           \
    (array)->count = (uint32_t)(WriteUTF8((array)->data + (array)->count, (unit)) - \
                                (array)->data);                                \
  } while (0)

/* ---- diagnostic printing ---------------------------------------------------
 *
 * The File* forms write to a stream, the others to standard output. Write
 * failures are ignored. */

/** @{ */
/** The low bits of value, least significant first, as '0' and '1', with a
 * '.' before bits 9, 17, 25, ... */
QV_API void FilePrintBinary(FILE* stream, uint64_t value, uint32_t bits);
QV_API void PrintBinary(uint64_t value, uint32_t bits);
/** @} */

/** @{ */
/** count raw bytes. */
QV_API void FilePrintBytes(FILE* stream, const void* bytes, uint32_t count);
QV_API void PrintBytes(const void* bytes, uint32_t count);
/** @} */

/** @{ */
/** UTF-8 text as ISO-8859-1: characters above 0xFF as '?'; the first invalid
 * or cut sequence silently ends the output. */
QV_API void FilePrintChars(FILE* stream, const char* text, uint32_t length);
QV_API void PrintChars(const char* text, uint32_t length);
/** @} */

/** @{ */
/** The count bytes of a byte array, as FilePrintChars. */
QV_API void FilePrintString(FILE* stream, const UByteArray* string);
QV_API void PrintString(const UByteArray* string);
/** @} */

/** @{ */
/** UCS-2 units as ISO-8859-1: units from 256 as '?'. */
QV_API void FilePrintUCS2Chars(FILE* stream, const uint16_t* units, uint32_t count);
QV_API void PrintUCS2Chars(const uint16_t* units, uint32_t count);
/** @} */

/** @{ */
/** UCS-2 units as UTF-8. */
QV_API void FilePrintUCS2CharsAsUTF8(FILE* stream, const uint16_t* units, uint32_t count);
QV_API void PrintUCS2CharsAsUTF8(const uint16_t* units, uint32_t count);
/** @} */

QV_END_DECLS

/** @} */

#endif /* QVLIB_ENCODING_H */
