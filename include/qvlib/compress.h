/**
 * @defgroup qvlib_compress Compression
 * qvlib/compress.h - zlib streams compressed or decompressed whole into
 * byte arrays.
 *
 * A Compress object turns one buffer at a time into one complete,
 * independent zlib stream (header and Adler-32 trailer), or back, appending
 * the result to a byte array (<qvlib/array.h>). One object serves both
 * directions: it remembers which one its stream is set up for and switches
 * when the other operation is called. A preset dictionary, owned by the
 * caller and not copied, may be set for both directions.
 *
 * Levels (CompressNew): 0 zlib's default level, 1 and 2 the fastest, 3 the
 * smallest output. Any other level is a caller bug (assertion "FALSE").
 *
 * Errors: CompressInflate reports corrupt, truncated or oversized input
 * through its result and records no error (turn it into one with
 * QVErrorThrowInputError). Stream failures that are not about the input end
 * the process with "zlib error %d : %s" at level 4; allocation failures end
 * it with the out-of-memory report.
 *
 * An object is used by one thread at a time.
 *
 * @{
 */
#ifndef QVLIB_COMPRESS_H
#define QVLIB_COMPRESS_H

#include <qvlib/array.h>
#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** A compression or decompression object (opaque). */
typedef struct Compress Compress;

/* Results of CompressInflate. */
#define QV_INFLATE_OK 0           /**< CompressInflate: the stream decompressed whole */
#define QV_INFLATE_TRUNCATED (-1) /**< CompressInflate: the data ended before the stream did */
#define QV_INFLATE_INVALID (-4)   /**< CompressInflate: not a valid stream, a missing or
                                     wrong dictionary, or output beyond the array's
                                     maximum */

/** A new object at level (0 to 3), set up for compression when compress is
 * non-zero, else for decompression.
 * @param level 0 (a balance of speed and size), 1 or 2 (fastest) or 3
 *        (smallest); any other value fails an assertion
 * @param compress non-zero to compress, 0 to decompress
 * @return the object (allocation failure ends the process). */
QV_API Compress* CompressNew(int32_t level, int32_t compress);

/** Sets or replaces the preset dictionary used from the next call on; NULL
 * or length 0 removes it. The caller keeps the bytes alive and unchanged
 * while they are set.
 * @param object the object
 * @param dictionary the dictionary's bytes, or NULL
 * @param length the dictionary's length in bytes */
QV_API void CompressSetDictionary(Compress* object, const void* dictionary, uint32_t length);

/** Compresses the length bytes at data into one zlib stream appended to
 * array (its previous bytes stay). Returns 1.
 * @param object an object set up for compression
 * @param data, length the bytes to compress
 * @param array the array the stream is appended to
 * @return 1. */
QV_API int32_t CompressDeflate(Compress* object, const void* data, uint32_t length,
                               UByteArray* array);

/** Decompresses the zlib stream at the start of the length bytes at data and
 * appends the result to array; bytes after the stream's end are ignored.
 * Returns QV_INFLATE_OK (0), QV_INFLATE_TRUNCATED (-1) or
 * QV_INFLATE_INVALID (-4); on failure the array is left as it was.
 * @param object an object set up for decompression
 * @param data, length the bytes holding the stream
 * @param array the array the result is appended to
 * @return QV_INFLATE_OK, QV_INFLATE_TRUNCATED or QV_INFLATE_INVALID. */
QV_API int32_t CompressInflate(Compress* object, const void* data, uint32_t length,
                               UByteArray* array);

/** Ends the stream and frees the object; NULL does nothing.
 * @param object the object, or NULL */
QV_API void CompressDelete(Compress* object);

QV_END_DECLS

/** @} */

#endif /* QVLIB_COMPRESS_H */
