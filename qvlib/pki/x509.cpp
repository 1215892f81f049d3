// X509 certificates and revocation lists: loading, taking them from SSL
// channels, and their properties as texts made once and kept.
#define QV_SOURCE "qvlib/crypto"
#include "callsite.h"

#include <qvlib/memory.h>
#include <qvlib/x509.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/internal.h"
#include "net/internal.h"

namespace {

// The cached texts of a certificate, in their record order.
enum Text {
  kHash,
  kFingerprint,
  kVersion,
  kSerial,
  kValidStart,
  kValidEnd,
  kPem,
  kIssuerName,
  kSubjectName,
  kSignatureAlgorithm,
  kPublicKeyAlgorithm,
  // Counts the texts and sizes the record's text array, so any new text must go before it.
  kTextCount
};

}  // namespace

// Owns the certificate and every text in the array. Cached and the property getters treat a null
// slot as not yet made, so the record must start with every slot null.
struct X509Certificate {
  X509* certificate;     // owned
  char* text[kTextCount];  // made on first request, owned
};

// Owns the list. Hash and fingerprint start null and are made on their first request, then kept
// until the record is deleted.
struct X509CertificateRevocationList {
  X509_CRL* list;  // owned
  char* hash;
  char* fingerprint;
};

namespace qv {
namespace {

// Reads the first PEM object of a file with read; null with the SSL
// library's oldest error raised.
template <typename Object, typename Reader>
Object* LoadPem(const char* file, Reader read) {
  SslBegin();
  Object* object = nullptr;
  BIO* stream = BIO_new(BIO_s_file());
  // The read runs only when the stream exists and the file opens. Either failure leaves object
  // null, so both end in the same raised error.
  if (stream != nullptr && BIO_read_filename(stream, file) > 0) {
    object = read(stream);
  }
  BIO_free(stream);
  if (object == nullptr) RaiseSslError();
  return object;
}

X509Certificate* NewRecord(X509* certificate) {
  auto* record =
      static_cast<X509Certificate*>(Allocate0_(sizeof(X509Certificate), QV_SOURCE, __LINE__));
  record->certificate = certificate;
  return record;
}

// A certificate of the channel's SSL connection: the peer's (which the SSL
// library hands over with a reference of ours) or our own (which it keeps,
// so the record gets a copy).
X509Certificate* FromChannel(const Channel* channel, bool peer, const char* function) {
  // This is checked before touching the SSL library, so a plain channel gets its own message
  // rather than an SSL error.
  if (channel->ssl == nullptr) {
    QV_THROW_IN(function, QV_ERR_SSL, "channel is not in SSL mode");
    return nullptr;
  }
  SslMarkThread();
  SSL* ssl = static_cast<SSL*>(channel->ssl);
  X509* certificate = nullptr;
  if (peer) {
    // The get1 call hands over a reference that the record then owns.
    certificate = SSL_get1_peer_certificate(ssl);
  } else if (X509* own = SSL_get_certificate(ssl); own != nullptr) {
    // SSL_get_certificate lends the connection's own copy, so it is duplicated for the record to
    // free.
    certificate = X509_dup(own);
  }
  if (certificate == nullptr) {
    // A queued error means the SSL library itself failed, for example while duplicating. An empty
    // queue means no certificate was presented.
    if (ERR_peek_error() != 0) {
      RaiseSslError();
    } else {
      QV_THROW_IN(function, QV_ERR_SSL,
                  peer ? "peer did not present a certificate" : "we did not present a certificate");
    }
    return nullptr;
  }
  return NewRecord(certificate);
}

// The text print writes into a memory stream, as a new NUL-terminated heap
// block; null when no stream can be made.
template <typename Printer>
char* PrintText(Printer print) {
  BIO* stream = BIO_new(BIO_s_mem());
  if (stream == nullptr) return nullptr;
  print(stream);
  // The print's own result is ignored. Whatever it managed to write is what becomes the text,
  // which may be empty.
  size_t pending = BIO_ctrl_pending(stream);
  auto* text = static_cast<char*>(Allocate_(pending + 1, nullptr, QV_SOURCE, __LINE__));
  // The text is read out in one call because a memory stream returns all its pending bytes at
  // once.
  int read = pending > 0 ? BIO_read(stream, text, static_cast<int>(pending)) : 0;
  // A failed or empty read still gives a valid empty string, never an unterminated block.
  text[read > 0 ? read : 0] = '\0';
  BIO_free(stream);
  return text;
}

template <typename Printer>
const char* Cached(X509Certificate* record, Text field, Printer print) {
  // A null result from PrintText leaves the slot empty, so a later call tries again.
  if (record->text[field] == nullptr) {
    record->text[field] = PrintText([&](BIO* stream) { print(stream, record->certificate); });
  }
  return record->text[field];
}

void PrintAlgorithm(BIO* stream, const ASN1_OBJECT* algorithm) {
  int nid = OBJ_obj2nid(algorithm);
  // An algorithm the SSL library cannot name prints as "UNKNOWN" instead of failing.
  BIO_printf(stream, "%s", nid == NID_undef ? "UNKNOWN" : OBJ_nid2ln(nid));
}

char* HashText(unsigned long hash) {
  // Nine bytes hold eight hex digits and the NUL. The hash is cut to 32 bits and zero-padded, so a
  // hash of 0x1a2b becomes "00001a2b".
  auto* text = static_cast<char*>(Allocate_(9, nullptr, QV_SOURCE, __LINE__));
  Format(text, 9, "%08lx", static_cast<unsigned long>(static_cast<uint32_t>(hash)));
  return text;
}

// "XX:XX:...:XX" of an MD5 digest made by digest; null with (2, 1) "out of
// memory" raised when the SSL library cannot make it.
template <typename Digester>
char* FingerprintText(Digester digest, const char* function) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A zero-length digest counts as a failure. Without this check the allocation below would be
  // zero bytes and the NUL would be written outside it.
  if (!digest(md, &length) || length == 0) {
    ERR_clear_error();
    QV_THROW_IN(function, QV_ERR_INVALID, "out of memory");
    return nullptr;
  }
  // Each byte takes two digits, plus one colon between bytes and the NUL, which comes to exactly 3
  // * length. For MD5's 16 bytes that is 48: 47 characters and the NUL.
  auto* text = static_cast<char*>(Allocate_(3 * length, nullptr, QV_SOURCE, __LINE__));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* out = text;
  for (unsigned int i = 0; i < length; ++i) {
    *out++ = kDigits[md[i] >> 4];
    *out++ = kDigits[md[i] & 15];
    if (i + 1 < length) *out++ = ':';
  }
  *out = '\0';
  return text;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API X509Certificate* X509CertificateLoad(const char* file) {
  X509* certificate = qv::LoadPem<X509>(
      file, [](BIO* stream) { return PEM_read_bio_X509(stream, nullptr, nullptr, nullptr); });
  // A record is made only around a certificate that was read, so a failed load allocates nothing.
  return certificate != nullptr ? qv::NewRecord(certificate) : nullptr;
}

QV_API X509Certificate* X509CertificateGetChannelPeerCertificate(const Channel* channel) {
  return qv::FromChannel(channel, true, "X509CertificateGetChannelPeerCertificate");
}

QV_API X509Certificate* X509CertificateGetChannelCertificate(const Channel* channel) {
  return qv::FromChannel(channel, false, "X509CertificateGetChannelCertificate");
}

QV_API const char* X509CertificateHash(X509Certificate* certificate) {
  if (certificate->text[kHash] == nullptr) {
    qv::SslBegin();
    // The SSL library is set up only when the hash is first made. Later calls just return the kept
    // text.
    certificate->text[kHash] = qv::HashText(X509_subject_name_hash(certificate->certificate));
  }
  return certificate->text[kHash];
}

QV_API const char* X509CertificateFingerprint(X509Certificate* certificate) {
  if (certificate->text[kFingerprint] == nullptr) {
    qv::SslBegin();
    certificate->text[kFingerprint] = qv::FingerprintText(
        [&](unsigned char* md, unsigned int* length) {
          return X509_digest(certificate->certificate, EVP_md5(), md, length) == 1;
        },
        "X509CertificateFingerprint");
  }
  return certificate->text[kFingerprint];
}

QV_API const char* X509CertificateVersion(X509Certificate* certificate) {
  return qv::Cached(certificate, kVersion, [](BIO* stream, X509* x) {
    // The stored version is zero-based, so a version 3 certificate, stored as 2, prints "3".
    BIO_printf(stream, "%lu", static_cast<unsigned long>(X509_get_version(x) + 1));
  });
}

QV_API const char* X509CertificateSerial(X509Certificate* certificate) {
  return qv::Cached(certificate, kSerial, [](BIO* stream, X509* x) {
    // The serial number prints in hex digits as the SSL library formats it.
    i2a_ASN1_INTEGER(stream, X509_get0_serialNumber(x));
  });
}

QV_API const char* X509CertificateValidStart(X509Certificate* certificate) {
  return qv::Cached(certificate, kValidStart,
                    [](BIO* stream, X509* x) { ASN1_TIME_print(stream, X509_get0_notBefore(x)); });
}

QV_API const char* X509CertificateValidEnd(X509Certificate* certificate) {
  return qv::Cached(certificate, kValidEnd,
                    [](BIO* stream, X509* x) { ASN1_TIME_print(stream, X509_get0_notAfter(x)); });
}

QV_API const char* X509CertificatePEM(X509Certificate* certificate) {
  // This keeps the whole PEM block of the certificate, including its header and footer lines.
  return qv::Cached(certificate, kPem, [](BIO* stream, X509* x) { PEM_write_bio_X509(stream, x); });
}

QV_API const char* X509CertificateIssuerName(X509Certificate* certificate) {
  return qv::Cached(certificate, kIssuerName, [](BIO* stream, X509* x) {
    // The name prints on one line with its fields separated by ", ".
    X509_NAME_print_ex(stream, X509_get_issuer_name(x), 0, XN_FLAG_SEP_CPLUS_SPC);
  });
}

QV_API const char* X509CertificateSubjectName(X509Certificate* certificate) {
  return qv::Cached(certificate, kSubjectName, [](BIO* stream, X509* x) {
    X509_NAME_print_ex(stream, X509_get_subject_name(x), 0, XN_FLAG_SEP_CPLUS_SPC);
  });
}

QV_API const char* X509CertificateSignatureAlgorithm(X509Certificate* certificate) {
  return qv::Cached(certificate, kSignatureAlgorithm, [](BIO* stream, X509* x) {
    const ASN1_OBJECT* algorithm = nullptr;
    // This is the algorithm named inside the signed part of the certificate.
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, X509_get0_tbs_sigalg(x));
    qv::PrintAlgorithm(stream, algorithm);
  });
}

QV_API const char* X509CertificatePublicKeyAlgorithm(X509Certificate* certificate) {
  return qv::Cached(certificate, kPublicKeyAlgorithm, [](BIO* stream, X509* x) {
    ASN1_OBJECT* algorithm = nullptr;
    // This is the algorithm of the subject's public key, which can differ from the signature
    // algorithm.
    X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x));
    qv::PrintAlgorithm(stream, algorithm);
  });
}

QV_API void X509CertificateDelete(X509Certificate* certificate) {
  if (certificate == nullptr) return;
  qv::SslMarkThread();
  X509_free(certificate->certificate);
  // Every slot is passed on, whether or not its text was ever made.
  for (char* text : certificate->text) UnAllocate_(text);
  UnAllocate_(certificate);
}

QV_API X509CertificateRevocationList* X509CertificateRevocationListLoad(const char* file) {
  X509_CRL* list = qv::LoadPem<X509_CRL>(
      file, [](BIO* stream) { return PEM_read_bio_X509_CRL(stream, nullptr, nullptr, nullptr); });
  if (list == nullptr) return nullptr;
  auto* record = static_cast<X509CertificateRevocationList*>(
      Allocate0_(sizeof(X509CertificateRevocationList), QV_SOURCE, __LINE__));
  record->list = list;
  return record;
}

QV_API const char* X509CertificateRevocationListHash(X509CertificateRevocationList* list) {
  // Unlike the certificate getters, the thread is marked on every call, even when the hash is
  // already kept.
  qv::SslMarkThread();
  if (list->hash == nullptr) {
    qv::SslBegin();
    // The issuer name is hashed with the library's default context, and the result is cut to 32
    // bits in HashText.
    list->hash = qv::HashText(X509_NAME_hash_ex(X509_CRL_get_issuer(list->list), nullptr,
                                                nullptr, nullptr));
  }
  return list->hash;
}

QV_API const char* X509CertificateRevocationListFingerprint(X509CertificateRevocationList* list) {
  qv::SslMarkThread();
  if (list->fingerprint == nullptr) {
    qv::SslBegin();
    list->fingerprint = qv::FingerprintText(
        [&](unsigned char* md, unsigned int* length) {
          // The fingerprint is an MD5 digest of the whole encoded list, formatted the same way as
          // a certificate fingerprint.
          return X509_CRL_digest(list->list, EVP_md5(), md, length) == 1;
        },
        "X509CertificateRevocationListFingerprint");
  }
  return list->fingerprint;
}

QV_API void X509CertificateRevocationListDelete(X509CertificateRevocationList* list) {
  if (list == nullptr) return;
  qv::SslMarkThread();
  // The list is freed before the record that holds it, and so are both kept texts.
  X509_CRL_free(list->list);
  UnAllocate_(list->hash);
  UnAllocate_(list->fingerprint);
  UnAllocate_(list);
}

}  // extern "C"
