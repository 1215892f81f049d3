/**
 * @defgroup qvlib_hash Hashes and fingerprints
 * qvlib/hash.h - fingerprints, hashes, primes and integer scrambling.
 *
 * Every bit of every result here is stable across processes, runs and
 * machines, so callers may store the values and compare them later:
 *  - Fingerprint: a 64-bit polynomial (Rabin) fingerprint of a byte string,
 *    extendable piece by piece. A finished fingerprint has bit 0 clear; the
 *    empty string gives 0x8000000000000000.
 *  - Hash32 / Hash64: FNV-1 hashes (multiply, then XOR each byte), also
 *    extendable.
 *  - Prime: a prime about 1.2 times larger than the previous one, for sizing
 *    hash tables.
 *  - UIntHash / UIntUnhash: a reversible scrambling of 32-bit integers into
 *    short lowercase hexadecimal texts.
 *
 * None of these functions fails or leaves a pending error, except Prime on
 * an argument beyond its largest prime, which logs at level 5 and aborts.
 * All are thread-safe, and the fingerprints give the same values before and
 * after QVLibInit. A NULL data pointer is read as empty data.
 *
 * @{
 */
#ifndef QVLIB_HASH_H
#define QVLIB_HASH_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** Prepares the fingerprint machinery (QVLibInit does it). Calling it again,
 * or never, changes no result. */
QV_API void FingerprintInit(void);

/** The fingerprint of length bytes at data.
 * @param data, length the bytes
 * @return their 64-bit fingerprint. */
QV_API uint64_t Fingerprint(const void* data, uint32_t length);

/** The fingerprint of the concatenation of the string whose fingerprint is
 * fingerprint and the length bytes at data: FingerprintExtend(Fingerprint(a),
 * b, |b|) equals Fingerprint(a followed by b). Note: previous value first.
 * @param fingerprint the fingerprint of the bytes so far
 * @param data, length the bytes that follow
 * @return the fingerprint of the whole. */
QV_API uint64_t FingerprintExtend(uint64_t fingerprint, const void* data, uint32_t length);

/** FNV-1 hash of length bytes at data; 0x811c9dc5 for no bytes.
 * @param data, length the bytes
 * @return their 32-bit hash. */
QV_API uint32_t Hash32(const void* data, uint64_t length);

/** Continues a Hash32: Hash32Extend(b, |b|, Hash32(a, |a|)) equals the Hash32
 * of a followed by b. Note: previous value last.
 * @param data, length the bytes that follow
 * @param previous the hash of the bytes so far
 * @return the hash of the whole. */
QV_API uint32_t Hash32Extend(const void* data, uint64_t length, uint32_t previous);

/** FNV-1 hash of length bytes at data; 0xcbf29ce484222325 for no bytes.
 * @param data, length the bytes
 * @return their 64-bit hash. */
QV_API uint64_t Hash64(const void* data, uint64_t length);

/** Continues a Hash64, as Hash32Extend does a Hash32.
 * @param data, length the bytes that follow
 * @param previous the hash of the bytes so far
 * @return the hash of the whole. */
QV_API uint64_t Hash64Extend(const void* data, uint64_t length, uint64_t previous);

/** The smallest prime of the library's table that is at least n, but never
 * below 23 (Prime(0) and Prime(17) give 23). The largest is 4294967291;
 * n above it logs "Prime(): argument too large" at level 5 and aborts.
 * @param n the least value wanted
 * @return the prime. */
QV_API uint32_t Prime(uint32_t n);

/** Scrambles value and writes it to destination (at least 9 bytes) as
 * lowercase hexadecimal without leading zeros, NUL-terminated. Returns the
 * number of digits written (1 to 8).
 * @param[out] destination at least 9 bytes for the digits and the NUL
 * @param value the value to scramble
 * @return the number of digits written. */
QV_API int32_t UIntHash(char* destination, uint32_t value);

/** Inverts UIntHash: UIntUnhash of UIntHash's text for v is v. The whole
 * NUL-terminated text is read as hexadecimal (either case, no prefix); an
 * empty or NULL text, any other character or a value above 0xffffffff reads
 * as 0, which is then unscrambled like any number. Never fails.
 * @param text the hexadecimal text, or NULL
 * @return the value. */
QV_API uint32_t UIntUnhash(const char* text);

QV_END_DECLS

/** @} */

#endif /* QVLIB_HASH_H */
