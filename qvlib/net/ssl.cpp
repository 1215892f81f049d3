// The SSL layer's process-wide part: its start, the SSL library's errors in
// the library's error model, the thread mark that releases a thread's SSL
// state, the contexts and what is loaded into them.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/datetime.h>
#include <qvlib/digest.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>
#include <qvlib/ssl.h>
#include <qvlib/thread.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>

#include "core/internal.h"
#include "net/internal.h"
#include "net/ssl_internal.h"

namespace qv {
namespace {

// The process-wide SSL state. The SSL library locks itself since its
// version 3, so the lock array of older versions has one unused slot.
struct SslState {
  std::atomic<SSL_CTX*> context;  // null until SSLInit succeeds
  int32_t numLocks;
  std::atomic<bool> started;      // SSLInit has run (or is running)
  std::atomic<bool> threadVarReady;
  ThreadVar threadVar;            // marks threads that used SSL
};

constinit SslState sslContext{nullptr, 0, false, false, 0};
constinit Mutex initLock = MUTEX_INITIALIZER;

// ---- memory hooks: the SSL library allocates through the library's heap, so
// that an exhausted heap is reported the same way everywhere. A request of
// 0 bytes gives null, which the SSL library expects.

void* SslAllocate(size_t size, const char* file, int line) {
  return Allocate_(size, nullptr, file, static_cast<uint32_t>(line));
}

void* SslReallocate(void* block, size_t size, const char* file, int line) {
  return Allocate_(size, block, file, static_cast<uint32_t>(line));
}

void SslFree(void* block, const char*, int) { UnAllocate_(block); }

void ReleaseThreadState(void*) { OPENSSL_thread_stop(); }

int32_t FeedEntropy(void*, const void* data, uint32_t length) {
  RAND_add(data, static_cast<int>(length), static_cast<double>(length));
  return 1;
}

// Never prompts on the terminal for a protected key: a daemon has nobody to
// ask, and the load fails instead.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

SSL_CTX* NewSslContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_options(context, SSL_OP_ALL);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
  return context;
}

SSL_CTX* ProcessSslContext() { return sslContext.context.load(std::memory_order_acquire); }

bool SslInitialized() { return ProcessSslContext() != nullptr; }

void SslMarkThread() {
  if (!sslContext.threadVarReady.load(std::memory_order_acquire)) return;
  if (ThreadVarGet(sslContext.threadVar) == nullptr) {
    ThreadVarSet(sslContext.threadVar, &sslContext);
  }
}

void SslBegin() {
  SslMarkThread();
  ERR_clear_error();
}

void RaiseSslErrorIn(const char* function) {
  unsigned long code = ERR_get_error();
  char library[32];
  char reason[32];
  char operation[32];
  const char* libraryText = ERR_lib_error_string(code);
  const char* reasonText = ERR_reason_error_string(code);
  if (libraryText == nullptr) {
    Format(library, sizeof(library), "lib(%d)", static_cast<int>(ERR_GET_LIB(code)));
    libraryText = library;
  }
  // The SSL library has kept no function codes since its version 3.
  Format(operation, sizeof(operation), "func(%d)", static_cast<int>((code >> 12) & 0xFFF));
  if (reasonText == nullptr) {
    Format(reason, sizeof(reason), "reason(%d)", static_cast<int>(ERR_GET_REASON(code)));
    reasonText = reason;
  }
  // What is left in the queue came with this error; the next operation must
  // not take it for its own.
  ERR_clear_error();
  QV_THROW_IN(function, QV_ERR_SSL, "SSL error %08lx:%s:%s:%s",
              static_cast<unsigned long>(static_cast<uint32_t>(code)), libraryText, operation,
              reasonText);
}

void RaiseSslError() { RaiseSslErrorIn("SSLErrorRethrow"); }

// The context an operation on channel uses: its own, else the process-wide
// one.
SSL_CTX* ChosenSslContext(const Channel* channel) {
  if (channel != nullptr && channel->sslContext != nullptr) {
    return static_cast<SSL_CTX*>(channel->sslContext);
  }
  return ProcessSslContext();
}

bool EnsureSslContext(Channel* channel) {
  if (channel == nullptr || channel->sslContext != nullptr) return true;
  SSL_CTX* context = NewSslContext();
  if (context == nullptr) {
    RaiseSslError();
    QV_RETHROW_IN("ChannelEnsureSSLContext", "error creating SSL context");
    return false;
  }
  channel->sslContext = context;
  return true;
}

namespace {

// The context a load goes into (see EnsureSslContext), or null with the
// error raised.
SSL_CTX* LoadTarget(Channel* channel, const char* function) {
  if (!SslInitialized()) {
    QV_THROW_IN(function, QV_ERR_SSL, "SSL error: library not initialized");
    return nullptr;
  }
  SslBegin();
  if (!EnsureSslContext(channel)) return nullptr;
  return ChosenSslContext(channel);
}

// A PEM file gives the certificate and every certificate after it: the
// intermediates that a peer trusting only the root needs to verify it. A
// DER file holds one certificate.
bool UseCertificateFile(SSL_CTX* context, const char* file, int32_t type) {
  if (type == QV_SSL_FILETYPE_PEM) return SSL_CTX_use_certificate_chain_file(context, file) == 1;
  return SSL_CTX_use_certificate_file(context, file, type) == 1;
}

// Reads the certificate (with its chain) and the key into context and
// checks that they match; false with the error raised.
bool ReadCertificateAndKey(SSL_CTX* context, const char* certificateFile,
                           int32_t certificateType, const char* keyFile, int32_t keyType,
                           const char* function) {
  if (!UseCertificateFile(context, certificateFile, certificateType)) {
    RaiseSslError();
    QV_RETHROW_IN(function, "error loading SSL certificate from \"%s\"", certificateFile);
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(context, keyFile, keyType) != 1) {
    RaiseSslError();
    QV_RETHROW_IN(function, "error loading SSL private key from \"%s\"", keyFile);
    return false;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    RaiseSslError();
    QV_RETHROW_IN(function,
                  "error loading SSL certificate from \"%s\": certificate does not match "
                  "private key from \"%s\"",
                  certificateFile, keyFile);
    return false;
  }
  return true;
}

int32_t LoadCertificateAndKey(Channel* channel, const char* certificateFile,
                              int32_t certificateType, const char* keyFile, int32_t keyType,
                              const char* function) {
  SSL_CTX* context = LoadTarget(channel, function);
  if (context == nullptr) return 0;
  // The files are read into a scratch context first: loading straight into
  // the one in use would replace its certificate before a bad intermediate
  // or key showed up, leaving a server without a working certificate. The
  // new set replaces the old in one step only once all of it has loaded.
  SSL_CTX* scratch = NewSslContext();
  if (scratch == nullptr) {
    RaiseSslError();
    QV_RETHROW_IN(function, "error creating SSL context");
    return 0;
  }
  bool loaded =
      ReadCertificateAndKey(scratch, certificateFile, certificateType, keyFile, keyType, function);
  if (loaded) {
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(scratch, &chain);
    if (SSL_CTX_use_cert_and_key(context, SSL_CTX_get0_certificate(scratch),
                                 SSL_CTX_get0_privatekey(scratch), chain, 1) != 1) {
      RaiseSslError();
      QV_RETHROW_IN(function, "error loading SSL certificate from \"%s\"", certificateFile);
      loaded = false;
    }
  }
  SSL_CTX_free(scratch);
  return loaded ? 1 : 0;
}

bool ValidFileType(int32_t type) {
  return type == QV_SSL_FILETYPE_PEM || type == QV_SSL_FILETYPE_ASN1;
}

bool Start() {
  // Refused once the SSL library has allocated anything (another part of
  // the program used it first); its own allocator then serves, which only
  // changes how an exhausted heap is reported.
  CRYPTO_set_mem_functions(SslAllocate, SslReallocate, SslFree);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  sslContext.numLocks = 1;
  sslContext.threadVar = ThreadVarCreate(ReleaseThreadState);
  sslContext.threadVarReady.store(true, std::memory_order_release);
  SslMarkThread();
  if (RAND_status() != 1) SSLGenerateEntropy(0);
  SSL_CTX* context = NewSslContext();
  if (context == nullptr) {
    RaiseSslErrorIn("SSLInit");
    QV_RETHROW_IN("SSLInit", "error creating SSL context");
    return false;
  }
  sslContext.context.store(context, std::memory_order_release);
  return true;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API int32_t SSLInit(void) {
  MutexLock(&qv::initLock);
  bool first = !qv::sslContext.started.exchange(true, std::memory_order_acq_rel);
  bool ok = first ? qv::Start() : qv::SslInitialized();
  if (ok && first) qv::SetSslLayer(&qv::kSslLayer);
  MutexUnlock(&qv::initLock);
  return ok ? 1 : 0;
}

QV_API int32_t SSLThreadInit(void) {
  qv::SslMarkThread();
  return 1;
}

QV_API void SSLErrorThrow(void) { qv::RaiseSslError(); }

QV_API uint64_t SSLGenerateEntropy(int32_t flag) {
  QVRandEntropyGet(qv::FeedEntropy, nullptr);
  uint64_t now = Microseconds();
  if (flag == 0) RAND_add(&now, sizeof(now), 1.0);
  return now;
}

QV_API int32_t LoadServerSSLCertEx2(Channel* channel, const char* certificateFile,
                                    int32_t certificateType, const char* keyFile,
                                    int32_t keyType) {
  if (!qv::ValidFileType(certificateType) || !qv::ValidFileType(keyType)) {
    QV_THROW(QV_ERR_SSL, "SSL error: bad file types specified");
    return 0;
  }
  return qv::LoadCertificateAndKey(channel, certificateFile, certificateType, keyFile, keyType,
                                   "LoadServerSSLCertEx2");
}

QV_API int32_t LoadServerSSLCertEx(Channel* channel, const char* file) {
  return qv::LoadCertificateAndKey(channel, file, QV_SSL_FILETYPE_PEM, file, QV_SSL_FILETYPE_PEM,
                                   "LoadServerSSLCertEx");
}

QV_API int32_t LoadServerSSLCert(const char* file) { return LoadServerSSLCertEx(nullptr, file); }

QV_API int32_t LoadClientSSLCertEx(Channel* channel, const char* file) {
  SSL_CTX* context = qv::LoadTarget(channel, "LoadClientSSLCertEx");
  if (context == nullptr) return 0;
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file);
  if (names == nullptr) {
    qv::RaiseSslError();
    QV_RETHROW("error loading client certificate in \"%s\"", file);
    return 0;
  }
  SSL_CTX_set_client_CA_list(context, names);
  return 1;
}

QV_API int32_t LoadClientSSLCert(const char* file) { return LoadClientSSLCertEx(nullptr, file); }

QV_API int32_t SetVerifyCertPathEx(Channel* channel, const char* directory) {
  SSL_CTX* context = qv::LoadTarget(channel, "SetVerifyCertPathEx");
  if (context == nullptr) return 0;
  if (SSL_CTX_load_verify_locations(context, nullptr, directory) != 1) {
    qv::RaiseSslError();
    QV_RETHROW("error loading certificate store in \"%s\"", directory);
    return 0;
  }
  return 1;
}

QV_API int32_t SetVerifyCertPath(const char* directory) {
  return SetVerifyCertPathEx(nullptr, directory);
}

}  // extern "C"
