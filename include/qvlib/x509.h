/**
 * @defgroup qvlib_x509 Certificates
 * qvlib/x509.h - read access to X509 certificates and revocation lists.
 *
 * An X509Certificate is a heap record holding one certificate, loaded from
 * a PEM file or taken from an SSL channel of <qvlib/ssl.h> (the peer's
 * certificate or this side's own). Its properties come as texts, each made
 * on the first request and kept in the record: a getter asked again returns
 * the same pointer. The texts belong to the record (do not free or change
 * them) and live until it is deleted. An X509CertificateRevocationList
 * holds one revocation list loaded from a PEM file, with its issuer hash
 * and fingerprint.
 *
 * Texts:
 *   Hash                eight lower-case hex digits: the subject-name hash
 *                       that names files in a hashed certificate directory
 *   Fingerprint         MD5 of the encoded certificate: 16 upper-case hex
 *                       pairs joined by ':' (47 characters). MD5 is kept for
 *                       the names it gives; it does not resist forgery
 *   Version             "1", "2" or "3"
 *   Serial              upper-case hex, two digits per byte, '-' if negative
 *   ValidStart/End      "Mmm dd hh:mm:ss yyyy GMT"
 *   PEM                 the certificate as PEM text
 *   IssuerName/Subject  "C=FR, O=Acme, CN=host"
 *   SignatureAlgorithm  e.g. "sha256WithRSAEncryption"; "UNKNOWN" for an
 *   PublicKeyAlgorithm  e.g. "rsaEncryption"          unknown identifier
 *
 * Errors: the loaders and channel getters return NULL with code (2, 5):
 * the SSL library's error ("SSL error %08lx:%s:%s:%s"), "channel is not in
 * SSL mode", "peer did not present a certificate" or "we did not present a
 * certificate". A fingerprint that cannot be computed gives NULL with
 * (2, 1) "out of memory" (and is tried again next time); the printed texts
 * give NULL, without an error, when no memory stream can be made.
 *
 * Records carry no lock: share one between threads only under the caller's
 * lock. Different records may be used at once. SSLInit must have run.
 *
 * @{
 */
#ifndef QVLIB_X509_H
#define QVLIB_X509_H

#include <qvlib/defs.h>
#include <qvlib/channel.h>

QV_BEGIN_DECLS

/** One certificate and the texts made from it (opaque). */
typedef struct X509Certificate X509Certificate;
/** One revocation list with its issuer hash and fingerprint (opaque). */
typedef struct X509CertificateRevocationList X509CertificateRevocationList;

/* ---- certificates ------------------------------------------------------------ */

/** The first PEM certificate of a file, or NULL. */
QV_API X509Certificate* X509CertificateLoad(const char* file);
/** The certificate the peer presented on the channel's SSL connection. The
 * record outlives the connection and the channel. */
QV_API X509Certificate* X509CertificateGetChannelPeerCertificate(const Channel* channel);
/** The certificate this side presents on the channel's SSL connection. */
QV_API X509Certificate* X509CertificateGetChannelCertificate(const Channel* channel);

/** The subject-name hash: eight lower-case hex digits, as names files in a
 * hashed certificate directory. Kept in the record. */
QV_API const char* X509CertificateHash(X509Certificate* certificate);
/** The MD5 fingerprint of the encoded certificate: 16 upper-case hex pairs
 * joined by ':'. Kept in the record. */
QV_API const char* X509CertificateFingerprint(X509Certificate* certificate);
/** The version: "1", "2" or "3". Kept in the record. */
QV_API const char* X509CertificateVersion(X509Certificate* certificate);
/** The serial number in upper-case hex, two digits per byte, '-' if negative.
 * Kept in the record. */
QV_API const char* X509CertificateSerial(X509Certificate* certificate);
/** The start of validity, "Mmm dd hh:mm:ss yyyy GMT". Kept in the record. */
QV_API const char* X509CertificateValidStart(X509Certificate* certificate);
/** The end of validity, "Mmm dd hh:mm:ss yyyy GMT". Kept in the record. */
QV_API const char* X509CertificateValidEnd(X509Certificate* certificate);
/** The certificate as PEM text. Kept in the record. */
QV_API const char* X509CertificatePEM(X509Certificate* certificate);
/** The issuer's name, "C=FR, O=Acme, CN=host". Kept in the record. */
QV_API const char* X509CertificateIssuerName(X509Certificate* certificate);
/** The subject's name, "C=FR, O=Acme, CN=host". Kept in the record. */
QV_API const char* X509CertificateSubjectName(X509Certificate* certificate);
/** The signature algorithm, e.g. "sha256WithRSAEncryption"; "UNKNOWN" for an
 * unknown identifier. Kept in the record. */
QV_API const char* X509CertificateSignatureAlgorithm(X509Certificate* certificate);
/** The public-key algorithm, e.g. "rsaEncryption"; "UNKNOWN" for an unknown
 * identifier. Kept in the record. */
QV_API const char* X509CertificatePublicKeyAlgorithm(X509Certificate* certificate);

/** Frees the certificate and its texts. */
QV_API void X509CertificateDelete(X509Certificate* certificate);

/* ---- revocation lists -------------------------------------------------------- */

/** The first PEM revocation list of a file, or NULL. */
QV_API X509CertificateRevocationList* X509CertificateRevocationListLoad(const char* file);
/** The issuer-name hash: eight lower-case hex digits. */
QV_API const char* X509CertificateRevocationListHash(X509CertificateRevocationList* list);
/** MD5 of the encoded list, as for certificates; NULL with (2, 1) "out of
 * memory" when it cannot be computed. */
QV_API const char* X509CertificateRevocationListFingerprint(X509CertificateRevocationList* list);
/** Frees the list and its texts. */
QV_API void X509CertificateRevocationListDelete(X509CertificateRevocationList* list);

QV_END_DECLS

/** @} */

#endif /* QVLIB_X509_H */
