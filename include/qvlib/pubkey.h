/**
 * @defgroup qvlib_pubkey Public keys
 * qvlib/pubkey.h - RSA key pairs: generation, PEM text, block encryption
 * and signatures.
 *
 * A PublicEncryptionKey is a heap record holding an RSA key pair, or only
 * its public half when read from a public-key text. Results are appended to
 * byte arrays (UByteArray of <qvlib/array.h>); PEM texts keep a NUL after
 * the counted bytes.
 *
 * PEM forms:
 *   PublicEncryptionKeyToBuffer / FromBuffer, public    "PUBLIC KEY"
 *       (X.509 SubjectPublicKeyInfo)
 *   PublicEncryptionKeyPublicKeyToBuffer                  "RSA PUBLIC KEY"
 *       (PKCS #1; FromBuffer does not read it)
 *   PublicEncryptionKeyToBuffer / FromBuffer, private   "RSA PRIVATE KEY"
 *       (PKCS #1), under a passphrase encrypted with Triple-DES in CBC mode
 *       in the traditional PEM way (Proc-Type / DEK-Info headers, key
 *       derived with one MD5 round: keep such files private anyway);
 *       FromBuffer also reads PKCS #8 texts, plain or encrypted
 *   PublicEncryptionKeyPrivateKeyToBuffer                 "PRIVATE KEY"
 *       (PKCS #8, unencrypted)
 *
 * Block encryption cuts the input into pieces of at most k - 42 bytes (k
 * the modulus size in bytes), each becoming k bytes; decryption cuts it
 * into pieces of k bytes. confidential nonzero: encrypt with the public key
 * and decrypt with the private key (OAEP padding in the short forms);
 * zero: "encrypt" with the private key and "decrypt" with the public key
 * (PKCS #1 v1.5 padding in the short forms), which proves the origin but
 * hides nothing.
 *
 * Signatures are PKCS #1 v1.5 with the digest's algorithm identifier, over
 * a digest the caller computed (PublicSignBuffer) or over a whole message
 * (the Ext forms). Digest types: PUBLIC_DIGEST_SHA1, PUBLIC_DIGEST_RIPEMD160,
 * PUBLIC_DIGEST_MD5 (another value fails the assertion "FALSE"). SHA-1 and
 * MD5 are no longer collision-resistant: they are here for the formats that
 * use them.
 *
 * Errors: 0 or NULL with code (2, 5) "SSL error %08lx:%s:%s:%s" from the SSL
 * library, except: a key that is not RSA gives (2, 1) "not an RSA key"; a
 * failed decryption with the private key always gives (2, 5) "SSL error:
 * decryption failed", whatever went wrong, so that the answer tells an
 * attacker nothing about the padding. Passphrases and key bytes never
 * appear in a message. Nothing ever prompts for a passphrase.
 *
 * A key may be used by several threads at once; SSLInit should have run.
 *
 * @{
 */
#ifndef QVLIB_PUBKEY_H
#define QVLIB_PUBKEY_H

#include <qvlib/defs.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/** An RSA key pair, or a public key alone (opaque). */
typedef struct PublicEncryptionKey PublicEncryptionKey;

/** Digest types of the signature functions. */
#define PUBLIC_DIGEST_SHA1 0
#define PUBLIC_DIGEST_RIPEMD160 1 /**< RIPEMD-160 */
#define PUBLIC_DIGEST_MD5 2       /**< MD5 */

/* Paddings of the block functions. */
#define PUBLIC_PADDING_PKCS1 1 /**< PKCS #1 v1.5 */
#define PUBLIC_PADDING_OAEP 4  /**< OAEP with SHA-1 */

/** A new RSA key of bits bits, public exponent 65537; NULL on failure. */
QV_API PublicEncryptionKey* PublicEncryptionKeyGenerate(uint32_t bits);

/** Reads a PEM public key (isPublic nonzero) or private key from length
 * bytes at text, decrypting a protected private key with passphrase (NULL:
 * a protected key fails). NULL on failure. */
QV_API PublicEncryptionKey* PublicEncryptionKeyFromBuffer(const char* text, uint32_t length,
                                                          int32_t isPublic,
                                                          const char* passphrase);

/** Appends the PEM public key (isPublic nonzero) or private key (encrypted
 * when passphrase is not NULL; an empty passphrase fails): 1/0. */
QV_API int32_t PublicEncryptionKeyToBuffer(const PublicEncryptionKey* key, UByteArray* text,
                                           int32_t isPublic, const char* passphrase);

/** Appends the public key in its PKCS #1 PEM form: 1/0. */
QV_API int32_t PublicEncryptionKeyPublicKeyToBuffer(const PublicEncryptionKey* key,
                                                    UByteArray* text);

/** Appends the private key as unencrypted PKCS #8 PEM: 1/0. */
QV_API int32_t PublicEncryptionKeyPrivateKeyToBuffer(const PublicEncryptionKey* key,
                                                     UByteArray* text);

/** Frees the key; NULL does nothing. */
QV_API void PublicEncryptionKeyDelete(PublicEncryptionKey* key);

/** @{ */
/** Encrypts or decrypts length bytes into output (appended), block by block,
 * with the padding given: 1/0. An empty input succeeds at once. On a
 * failure the blocks already done stay appended. */
QV_API int32_t PublicEncryptBuffer2(const PublicEncryptionKey* key, int32_t confidential,
                                    const void* data, uint32_t length, UByteArray* output,
                                    int32_t padding);
QV_API int32_t PublicDecryptBuffer2(const PublicEncryptionKey* key, int32_t confidential,
                                    const void* data, uint32_t length, UByteArray* output,
                                    int32_t padding);
/** @} */
/** @{ */
/** The same with OAEP when confidential, else PKCS #1 v1.5. */
QV_API int32_t PublicEncryptBuffer(const PublicEncryptionKey* key, int32_t confidential,
                                   const void* data, uint32_t length, UByteArray* output);
QV_API int32_t PublicDecryptBuffer(const PublicEncryptionKey* key, int32_t confidential,
                                   const void* data, uint32_t length, UByteArray* output);
/** @} */

/** Signs a digest value of the given type (its length must be the digest's)
 * and appends the signature: 1/0. */
QV_API int32_t PublicSignBuffer(const PublicEncryptionKey* key, int32_t digestType,
                                const void* digest, uint32_t length, UByteArray* signature);

/** 1 when signature is a valid signature of the digest value, else 0 (no
 * error raised for an invalid one). */
QV_API int32_t PublicVerifySignature(const PublicEncryptionKey* key, int32_t digestType,
                                     const void* digest, uint32_t length,
                                     const void* signature, uint32_t signatureLength);

/** Digests the message and signs it, appending the signature: 1/0. */
QV_API int32_t PublicSignBufferExt(const PublicEncryptionKey* key, int32_t digestType,
                                   const void* message, uint32_t length, UByteArray* signature);

/** 1 when signature is valid for the message; 0 when invalid, or on a
 * failure of the SSL library (then with its error raised). */
QV_API int32_t PublicVerifySignatureExt(const PublicEncryptionKey* key, int32_t digestType,
                                        const void* message, uint32_t length,
                                        const void* signature, uint32_t signatureLength);

QV_END_DECLS

/** @} */

#endif /* QVLIB_PUBKEY_H */
