/**
 * @defgroup qvlib_digest Digests and random numbers
 * qvlib/digest.h - MD5 digests and pseudo-random numbers.
 *
 * QVDigest is a heap object computing an MD5 digest incrementally: create it
 * with QVDigestNew, feed it with QVDigestUpdate, finish it with
 * QVDigestCompute and read the 16 bytes with QVDigestGet. Release it with
 * QVDigestDelete (the object owns OpenSSL state that a plain free would
 * leak). One object is used by one thread at a time.
 *
 * QVRand is a 48-bit linear congruential generator of the drand48 kind
 * (X <- 0x5DEECE66D * X + 11 mod 2^48, results taken from bits 47..16), kept
 * in the caller's storage. Every generator function also accepts NULL,
 * meaning the process-wide generator: it is seeded from QVRandEntropyGet at
 * first use, safe for concurrent use, and a process created by fork draws a
 * sequence of its own (its process id is mixed into the state at its first
 * draw). These generators are not cryptographically secure.
 *
 * Errors: invalid arguments raise code (2, 1) and the function returns its
 * failure value (NULL or 0); reading a digest byte outside 0..15 is a caller
 * bug and fails the assertion "0 <= i && i <= 15".
 *
 * @{
 */
#ifndef QVLIB_DIGEST_H
#define QVLIB_DIGEST_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/* ---- MD5 digests --------------------------------------------------------- */

/** An MD5 computation in progress (opaque). */
typedef struct QVDigest QVDigest;

/** A new digest object, ready for input. Allocation failure ends the process;
 * NULL with error (2, 5) if this system's OpenSSL refuses MD5.
 * @return the object, or NULL. */
QV_API QVDigest* QVDigestNew(void);

/** Restarts the computation and clears the digest. Returns 0.
 * @param digest the digest object
 * @return 0. */
QV_API int32_t QVDigestReset(QVDigest* digest);

/** Adds length bytes at data. After QVDigestCompute the object takes no more
 * input until QVDigestReset: such bytes are refused with error (2, 1).
 * @param digest the digest object
 * @param data, length the bytes to add */
QV_API void QVDigestUpdate(QVDigest* digest, const void* data, uint32_t length);

/** Finishes the computation and stores the 16-byte digest. A second call
 * before QVDigestReset leaves the digest as it is.
 * @param digest the digest object */
QV_API void QVDigestCompute(QVDigest* digest);

/** Byte i (0 to 15) of the digest; all zero until QVDigestCompute.
 * @param digest the digest object
 * @param i the byte's index, 0 to 15
 * @return the byte. */
QV_API uint8_t QVDigestGet(const QVDigest* digest, int32_t i);

/** A new object with a copy of the whole state (input so far and digest).
 * @param digest the object to copy
 * @return the copy. */
QV_API QVDigest* QVDigestClone(const QVDigest* digest);

/** The size of the object's record in bytes; 0 for NULL.
 * @param digest the digest object, or NULL
 * @return the size in bytes. */
QV_API uint64_t QVDigestGetMemorySize(const QVDigest* digest);

/** Releases the object and its OpenSSL state; NULL does nothing.
 * @param digest the digest object, or NULL */
QV_API void QVDigestDelete(QVDigest* digest);

/* ---- random numbers ------------------------------------------------------- */

/** Generator state: seven 16-bit words, each triple most significant first. */
typedef struct QVRand {
  uint16_t x[3]; /**< the 48-bit state X */
  uint16_t a[3]; /**< the multiplier, always 0x0005, 0xDEEC, 0xE66D */
  uint16_t c;    /**< the increment, always 11 */
} QVRand;

/** Seeds state (NULL: the process-wide generator) from seed: X is taken from
 * the top 48 bits with the two bytes of each 16-bit word exchanged; the low
 * 16 bits are unused.
 * @param state the generator, or NULL for the process-wide one
 * @param seed the seed */
QV_API void QVRandInit(QVRand* state, uint64_t seed);

/** Seeds state (NULL: the process-wide generator) from the MD5 digest of
 * what QVRandEntropyGet gathers.
 * @param state the generator, or NULL for the process-wide one */
QV_API void QVRandInitRand(QVRand* state);

/** @{ */
/** One generator step: the upper 32 bits of the new X. QVRandInt gives the
 * same bits as a signed value.
 * @param state the generator, or NULL for the process-wide one
 * @return the 32 bits. */
QV_API uint32_t QVRandUInt(QVRand* state);
QV_API int32_t QVRandInt(QVRand* state);
/** @} */

/** @{ */
/** Two steps: the first result is the low half, the second the high half.
 * QVRandLong gives the same bits as a signed value.
 * @param state the generator, or NULL for the process-wide one
 * @return the 64 bits. */
QV_API uint64_t QVRandULong(QVRand* state);
QV_API int64_t QVRandLong(QVRand* state);
/** @} */

/** A draw from the Zipf distribution with exponent s > 1: P(k) is
 * proportional to k^-s, k >= 1. Draws beyond 2^63 - 1 (only likely with s
 * very close to 1) give 2^63 - 1. 0 with error (2, 1) when s is not above 1
 * (or is NaN).
 * @param state the generator, or NULL for the process-wide one
 * @param s the exponent, above 1
 * @return the draw, from 1 up. */
QV_API int64_t QVRandZipf(QVRand* state, double s);

/** Receives one piece of gathered state; the result is handed back by
 * QVRandEntropyGet when this is the last piece. */
typedef int32_t (*QVRandEntropyCallback)(void* context, const void* data, uint32_t length);

/** Hands pieces of process and system state to callback, one call per piece:
 * clocks, process and thread ids, a stack address, the identity texts, the
 * environment and a final clock reading. Returns the last call's result.
 * @param callback called once per piece with context, the bytes and their length
 * @param context handed to callback
 * @return the last call's result. */
QV_API int32_t QVRandEntropyGet(QVRandEntropyCallback callback, void* context);

QV_END_DECLS

/** @} */

#endif /* QVLIB_DIGEST_H */
