// Certificates and revocation lists from arbitrary PEM bytes: loading
// never crashes or leaks, a refused file always leaves an error, and every
// text of an accepted certificate has its form (the getters run on
// whatever the file holds).
#include <qvlib/qvlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "fuzz_support.h"

namespace {

bool IsLowerHex(const char* text, size_t length) {
  if (std::strlen(text) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  }
  return true;
}

void CheckCertificate(X509Certificate* certificate) {
  Check(IsLowerHex(X509CertificateHash(certificate), 8));
  const char* fingerprint = X509CertificateFingerprint(certificate);
  Check(fingerprint == nullptr || std::strlen(fingerprint) == 47);
  using Getter = const char* (*)(X509Certificate*);
  for (Getter get : {X509CertificateVersion, X509CertificateSerial, X509CertificateValidStart,
                     X509CertificateValidEnd, X509CertificatePEM, X509CertificateIssuerName,
                     X509CertificateSubjectName, X509CertificateSignatureAlgorithm,
                     X509CertificatePublicKeyAlgorithm}) {
    const char* text = get(certificate);
    Check(text != nullptr && get(certificate) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (QVLibInit("x509_fuzz"), SSLInit(), true);
  (void)started;
  if (size > 65536) return 0;
  // The bytes as a file, without touching the disk.
  int fd = memfd_create("x509_fuzz", MFD_CLOEXEC);
  Check(fd >= 0);
  Check(write(fd, data, size) == static_cast<ssize_t>(size));
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  QVErrorClear();
  X509Certificate* certificate = X509CertificateLoad(path);
  if (certificate == nullptr) {
    Check(QVErrorCode() != 0);
  } else {
    CheckCertificate(certificate);
    X509CertificateDelete(certificate);
  }
  QVErrorClear();
  X509CertificateRevocationList* list = X509CertificateRevocationListLoad(path);
  if (list == nullptr) {
    Check(QVErrorCode() != 0);
  } else {
    Check(IsLowerHex(X509CertificateRevocationListHash(list), 8));
    const char* fingerprint = X509CertificateRevocationListFingerprint(list);
    Check(fingerprint == nullptr || std::strlen(fingerprint) == 47);
    X509CertificateRevocationListDelete(list);
  }
  QVErrorClear();
  close(fd);
  return 0;
}
