/**
 * @defgroup qvlib_ssl SSL/TLS
 * qvlib/ssl.h - SSL/TLS on socket channels.
 *
 * SSLInit starts the SSL layer once per process (QVLibInit calls it); after
 * it, a connected socket Channel of <qvlib/channel.h> can run a TLS
 * handshake as client or server (ChannelStartSSL), after which ChannelSend,
 * ChannelReceive and every buffered reader and writer go through the TLS
 * connection. ChannelConnect starts the client side by itself when the
 * channel wants SSL (ChannelSetSSL). Handshakes, reads, writes and the
 * closing exchange wait for the channel's time-outs.
 *
 * Contexts: certificates, keys and trust stores are loaded into the
 * process-wide context (the short forms, or the Ex forms with a NULL
 * channel) or into a channel's own context, created on the first load that
 * names the channel and freed by ChannelClose. A handshake uses the
 * channel's own context when it has one, else the process-wide one. Both
 * kinds allow every protocol version the SSL library allows, with its
 * interoperability workarounds on; a private key protected by a passphrase
 * cannot be loaded (there is nobody to ask for it).
 *
 * Peer verification: with ChannelRequireCertSSL on, the handshake fails
 * when the peer sends no certificate or one that does not verify against
 * the trust store. Without it the handshake accepts any peer; the caller
 * checks the peer with ChannelVerifyCertSSL (chain and dates only: host
 * names are the caller's to compare, for instance with
 * ChannelCertNameGetElement on the subject).
 *
 * Errors: code (2, 5) unless said otherwise. Errors of the SSL library read
 * "SSL error %08lx:%s:%s:%s" (its error code, library, function and reason
 * texts). A failed handshake leaves the socket connected in clear.
 *
 * Threads: every function may be called from any thread; a channel is used
 * by one thread at a time. A thread that used SSL releases the SSL
 * library's per-thread state when it ends. Loading into a context while
 * other threads run handshakes on it is the caller's to serialise.
 *
 * @{
 */
#ifndef QVLIB_SSL_H
#define QVLIB_SSL_H

#include <qvlib/defs.h>
#include <qvlib/array.h>
#include <qvlib/channel.h>

QV_BEGIN_DECLS

/** Certificate and key file types. */
#define QV_SSL_FILETYPE_PEM 1
#define QV_SSL_FILETYPE_ASN1 2 /**< DER */

/* ---- start and threads ---------------------------------------------------------- */

/** Starts the SSL layer: 1, or 0 with "error creating SSL context" added to
 * the SSL library's error. Only the first call does the work; later calls
 * answer whether it succeeded. Thread-safe. */
QV_API int32_t SSLInit(void);

/** Marks the calling thread as a user of SSL, so that its SSL state is
 * released when it ends; nonzero. Every function here does it itself. */
QV_API int32_t SSLThreadInit(void);

/** Raises the oldest queued error of the SSL library in this thread as
 * "SSL error %08lx:%s:%s:%s", code (2, 5). */
QV_API void SSLErrorThrow(void);

/** flag 0: feeds system entropy and the time to the SSL library's random
 * generator. Either way returns the current time in microseconds since
 * 1601. */
QV_API uint64_t SSLGenerateEntropy(int32_t flag);

/* ---- channel SSL control ---------------------------------------------------------- */

/** Whether ChannelConnect (and servers' accepts) start SSL: 1; switching it
 * on before SSLInit fails with "SSL library not initialized". */
QV_API int32_t ChannelSetSSL(Channel* channel, int32_t on);

/** Whether the next handshake requires and verifies the peer's certificate. */
QV_API void ChannelRequireCertSSL(Channel* channel, int32_t on);

/** Runs the TLS handshake on a connected socket channel, as client when
 * client is nonzero, else as server. 1, or 0 with one of: "SSL library not
 * initialized", "ChannelStartSSL: socket not connected", "ChannelStartSSL:
 * not a socket channel", "ChannelStartSSL: SSL session already active",
 * "SSL handshake failed: timeout" (the read time-out when it is the
 * shorter one, else the write time-out), "SSL handshake failed: connection
 * closed", "SSL handshake failed: retry count exceeded", the SSL library's
 * error, or the platform error. A failure leaves the channel in clear. */
QV_API int32_t ChannelStartSSL(Channel* channel, int32_t client);

/** Ends SSL with the full closing exchange (both sides' notifications) and
 * goes on in clear on the same socket: 1 (also without SSL). 0 with "SSL
 * shutdown failed: timeout", "SSL shutdown failed: connection closed",
 * "SSL shutdown returned unexpected state %d" or the SSL library's error;
 * the SSL connection is dropped then too. */
QV_API int32_t ChannelLeaveSSL(Channel* channel);

/** Drops the SSL connection without any exchange; the socket stays. */
QV_API void ChannelDisconnectSSL(Channel* channel);

/** Asks for new keys: a renegotiation up to TLS 1.2, a key update (which the
 * peer answers with its own) on TLS 1.3. It happens with the next reads
 * and writes. 1 (also without SSL), or 0 with "SSL_renegotiate() failed". */
QV_API int32_t ChannelRenegotiateSSL(Channel* channel);

/** 1 while an SSL connection is attached. */
QV_API int32_t ChannelIsSSL(const Channel* channel);

/* ---- queries (0, NULL or "UNKNOWN" without SSL) ---------------------------------- */

/** The secret bits of the agreed cipher (0 before one is agreed). */
QV_API int32_t ChannelGetSSLCipherBits(const Channel* channel);
/** The agreed cipher's name (owned by the SSL library), or NULL. */
QV_API const char* ChannelGetSSLCipherName(const Channel* channel);
/** The SSL library's one-line description of the agreed cipher into buffer
 * (NUL-terminated, cut to size): 1/0. A NULL buffer fails the assertion
 * "buf != NULL". */
QV_API int32_t ChannelGetSSLCipherInfo(const Channel* channel, char* buffer, uint32_t size);
/** The session id as lower-case hex, NUL-terminated: 1; 0 without a session
 * or id, or unless size > 2 * id length + 1. */
QV_API int32_t ChannelGetSSLSessionId(const Channel* channel, char* buffer, uint32_t size);
/** "SSLv2", "SSLv3", or "UNKNOWN" for every other version (TLS included). */
QV_API const char* ChannelGetSSLVersion(const Channel* channel);

/** Checks the peer's certificate: 0 without SSL, before a cipher is agreed
 * or when the peer sent none. With size > 0, the issuer and subject names
 * (one-line form "/C=FR/CN=host", cut to size) go into the buffers that are
 * not NULL. Then 1 when the certificate verified, else -1 with "SSL
 * certificate verification failed: %s" (the SSL library's reason). */
QV_API int32_t ChannelVerifyCertSSL(const Channel* channel, int32_t size, char* issuer,
                                    char* subject);

/** The value of field in a one-line name ("/C=FR/O=Acme/CN=host", field
 * "CN" gives "host") into value (emptied first, NUL-terminated, the count
 * without the NUL): 1; 0 when absent, when the name has 256 characters or
 * more, or the field name 30 or more. */
QV_API int32_t ChannelCertNameGetElement(UByteArray* value, const char* name, const char* field);

/* ---- certificates, keys and trust stores --------------------------------------------
 *
 * channel NULL: the process-wide context; else the channel's own context
 * (created by the first of these calls on it). 1, or 0 with "SSL error:
 * library not initialized" or the SSL library's error with the context
 * named below. */

/** The certificate and its private key from two files of the given types
 * (QV_SSL_FILETYPE_*; else "SSL error: bad file types specified"). A PEM
 * certificate file may hold the certificate followed by its intermediate
 * certificates, which are then sent with it; a DER file holds one
 * certificate. Also serves a client channel's own certificate. Context:
 * "error loading SSL certificate from \"%s\"", "error loading SSL private
 * key from \"%s\"", or "error loading SSL certificate from \"%s\":
 * certificate does not match private key from \"%s\"". */
QV_API int32_t LoadServerSSLCertEx2(Channel* channel, const char* certificateFile,
                                    int32_t certificateType, const char* keyFile,
                                    int32_t keyType);
/** @{ */
/** The same with the certificate (and its intermediates) and the key in one
 * PEM file. */
QV_API int32_t LoadServerSSLCertEx(Channel* channel, const char* file);
QV_API int32_t LoadServerSSLCert(const char* file);
/** @} */

/** @{ */
/** The certificate-authority names a server sends with its request for a
 * client certificate, from a PEM file ("error loading client certificate
 * in \"%s\""). */
QV_API int32_t LoadClientSSLCertEx(Channel* channel, const char* file);
QV_API int32_t LoadClientSSLCert(const char* file);
/** @} */

/** @{ */
/** A directory of trusted certificates (named by their subject hash, as
 * "openssl rehash" names them) to verify peers with ("error loading
 * certificate store in \"%s\""). */
QV_API int32_t SetVerifyCertPathEx(Channel* channel, const char* directory);
QV_API int32_t SetVerifyCertPath(const char* directory);
/** @} */

QV_END_DECLS

/** @} */

#endif /* QVLIB_SSL_H */
