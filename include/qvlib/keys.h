/**
 * @defgroup qvlib_keys Symmetric keys
 * qvlib/keys.h - symmetric encryption keys, buffer encryption and key
 * buffers.
 *
 * An EncryptionKey is a heap record holding a key, its cipher and its
 * initialisation vector (IV). The record sits on pages of its own, locked
 * in memory where the system allows it (a refusal is logged as "could not
 * lock memory" and the key is used anyway), kept out of core dumps, and
 * wiped before it is released.
 *
 * Cipher types (the type argument):
 *   QV_KEY_CHACHA20     0  ChaCha20, a stream cipher: 32-byte key
 *   QV_KEY_AES256_CBC   1  AES-256 in CBC mode with padding: 32-byte key
 *   QV_KEY_AES128_CBC   2  AES-128 in CBC mode with padding: 16-byte key
 *   QV_KEY_AES256_CTR   3  AES-256 in counter mode (no padding): 32-byte
 *                          key; also the cipher protecting passphrase keys
 *   QV_KEY_DES3_CBC     4  triple DES in CBC mode with padding, 8-byte
 *                          blocks: 24-byte key
 *   QV_KEY_NULL         5  no encryption: data passes unchanged
 * The padding types (1, 2, 4) "have overhead": their output is longer than
 * their input by up to one block. Ciphertext is not authenticated: a damaged
 * ciphertext of a stream type decrypts without error into wrong bytes, and
 * one of a padding type is rejected only when its padding breaks.
 *
 * A key encrypts with one fixed IV for its whole life, so equal inputs give
 * equal outputs; for the stream types two buffers encrypted with one key
 * reveal the XOR of their contents. A key read back from a key buffer gets
 * a fresh random IV, so it cannot decrypt what the key that wrote the
 * buffer encrypted.
 *
 * Key buffer (integers little-endian; at most 108 bytes):
 *   0   16  passphrase IV (zero without a passphrase)
 *   16  16  IV of the check data
 *   32   2  LK: length of the key data
 *   34   2  LC: length of the check data
 *   36   8  passphrase salt (zero without a passphrase)
 *   44  LC  check data: a fixed 16-byte value encrypted with the key itself
 *   44+LC LK  key data: the key bytes, in clear without a passphrase, else
 *             encrypted with AES-256-CTR under PBKDF2-HMAC-SHA-1 (4096
 *             rounds, 8-byte salt) of the passphrase
 * The type is not stored: a buffer is read back with the type it was
 * written with. Keep unprotected key buffers as secret as the key itself.
 *
 * Errors: functions return 0 or NULL with a pending error. A malformed key
 * buffer raises code (0, EINVAL); cryptographic failures, a wrong passphrase
 * or a damaged buffer raise code (2, 0) with one of the messages "could not
 * decrypt cookie (bad passphrase or bad key)", "key does not decrypt cookie
 * - invalid  length (...)" or "key does not decrypt cookie - invalid magic:
 * bad passphrase or bad key". Neither passphrases nor key bytes ever appear
 * in a message.
 *
 * A key's cipher state is reused by every operation: one key serves one
 * thread at a time; distinct keys are independent.
 *
 * @{
 */
#ifndef QVLIB_KEYS_H
#define QVLIB_KEYS_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

#define QV_KEY_CHACHA20 0   /**< ChaCha20, a stream cipher: 32-byte key */
#define QV_KEY_AES256_CBC 1 /**< AES-256 in CBC mode with padding: 32-byte key */
#define QV_KEY_AES128_CBC 2 /**< AES-128 in CBC mode with padding: 16-byte key */
#define QV_KEY_AES256_CTR 3 /**< AES-256 in counter mode (no padding): 32-byte key */
#define QV_KEY_DES3_CBC 4   /**< triple DES in CBC mode with padding: 24-byte key */
#define QV_KEY_NULL 5       /**< no encryption: data passes unchanged */

/** Offset of the check data in a key buffer, and the largest key buffer
 * (EncryptionKeyEncryptedBufferSize is an upper bound that may exceed it). */
#define QV_KEY_BUFFER_HEADER 44
#define QV_KEY_BUFFER_MAX 108 /**< the largest key buffer in bytes */
/** At most this many bytes of a key file are read. */
#define QV_KEY_FILE_MAX 140

/** A symmetric key with its cipher type and IV (opaque). */
typedef struct EncryptionKey EncryptionKey;

/** A new key of the given type with random key bytes and a random IV. A type
 * outside 0 to 5 is a caller bug (assertion "FALSE"); allocation failure
 * ends the process. NULL with error (2, 0) if no random bytes can be had. */
QV_API EncryptionKey* EncryptionKeyGenerate(int32_t type);

/** Wipes and frees the key; NULL does nothing. */
QV_API void EncryptionKeyDelete(EncryptionKey* key);

/** The block size of the key's cipher: 16, 8, or 1 for the stream types and
 * the null cipher. */
QV_API uint32_t EncryptionKeyBlockSize(const EncryptionKey* key);

/** 1 for the padding types (1, 2 and 4), else 0. */
QV_API int32_t EncryptionKeyHasOverHead(const EncryptionKey* key);

/** The room a key buffer of this key needs at most: the block size of the
 * key's cipher + that of the passphrase cipher + the key length + 60. */
QV_API uint32_t EncryptionKeyEncryptedBufferSize(const EncryptionKey* key);

/** Writes the key buffer of key into buffer (at least
 * EncryptionKeyEncryptedBufferSize bytes) and its length into *length;
 * protected by passphrase (its bytes up to the NUL; "" is a passphrase too)
 * unless that is NULL. Returns 1, or 0 with an error pending. A key of the
 * null cipher has no key bytes to protect: its buffer is the same with or
 * without a passphrase, and any passphrase (or none) reads it back. */
QV_API int32_t EncryptionKeyToBuffer(EncryptionKey* key, const char* passphrase,
                                     uint8_t* buffer, uint32_t* length);

/** Reads a key of the given type from the length bytes of a key buffer,
 * protected by passphrase unless that is NULL. Every length in the buffer
 * is checked; the key must decrypt the check data to the check value. The
 * key returned has a fresh random IV. NULL with an error pending: an unknown
 * type raises (2, 1), a malformed buffer (0, EINVAL), a wrong passphrase,
 * wrong type or damaged buffer (2, 0). */
QV_API EncryptionKey* EncryptionKeyFromBuffer(int32_t type, const void* buffer,
                                              uint32_t length, const char* passphrase);

/** As EncryptionKeyFromBuffer, from the first (at most QV_KEY_FILE_MAX)
 * bytes of the file named name (UTF-8). Failures carry the context "could
 * not open key file", "could not read key file" (an empty file too) or
 * "could not retrieve key from file". */
QV_API EncryptionKey* EncryptionKeyFromFile(int32_t type, const char* name,
                                            const char* passphrase);

/** Encrypts the input in one pass with the key's cipher, key and IV (padding
 * added for the padding types) into output, which has room for
 * inputLength + EncryptionKeyBlockSize(key) bytes, and stores the output
 * length. Returns 1, or 0 with error (2, 0). */
QV_API int32_t EncryptBuffer(EncryptionKey* key, const void* input, uint32_t inputLength,
                             void* output, uint32_t* outputLength);

/** Reverses EncryptBuffer (padding checked and removed for the padding
 * types); output needs as much room as for EncryptBuffer. Returns 1, or 0
 * with error (2, 0) ("could not finish decryption" for broken padding); on
 * failure no decrypted byte is left in output. */
QV_API int32_t DecryptBuffer(EncryptionKey* key, const void* input, uint32_t inputLength,
                             void* output, uint32_t* outputLength);

QV_END_DECLS

/** @} */

#endif /* QVLIB_KEYS_H */
