// SSL on a channel: the handshakes, the closing exchange, and what a
// channel's SSL connection can tell about its cipher, session and peer.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/ssl.h>
#include <qvlib/strings.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "core/internal.h"
#include "net/internal.h"
#include "net/ssl_internal.h"

namespace qv {
namespace {

// Each handshake pass that has to wait for the socket counts as one step, so StartSsl makes at
// most eight SSL_connect or SSL_accept calls before it gives up with "retry count exceeded".
constexpr int kHandshakeSteps = 8;
// Protocol version 2 of SSL, which the SSL library no longer names.
constexpr int kSsl2Version = 0x0002;

// Null whenever the channel holds no SSL session.
SSL* SslOf(const Channel* channel) { return static_cast<SSL*>(channel->ssl); }

// How long a handshake or closing step waits for the socket: the read
// time-out when it is set and the shorter one, else the write time-out.
// An unset write time-out counts as endless, so that a set read time-out
// still bounds the wait.
int32_t ExchangeTimeout(const Channel* channel) {
  int32_t read = channel->readTimeout;
  int32_t write = channel->writeTimeout;
  // For example, read 5000 and write 2000 give 2000; read 5000 and write -1 give 5000; read -1
  // gives the write time-out, whatever it is.
  if (read >= 0 && (write < 0 || read < write)) return read;
  return write;
}

// kFailed means WaitSocket has already raised the errno error, so callers only stop.
enum class Wait { kReady, kTimeout, kFailed };

// Waits for the socket to become readable (or writable).
Wait WaitSocket(const Channel* channel, bool forWrite, int32_t timeout) {
  // A positive count means the socket is ready, zero means the time-out ran out, and anything else
  // is a failure taken from errno.
  int ready = os::PollDescriptor(Descriptor(channel), forWrite ? POLLOUT : POLLIN, timeout);
  if (ready > 0) return Wait::kReady;
  if (ready == 0) return Wait::kTimeout;
  QV_FAIL_ERRNO();
  return Wait::kFailed;
}

// Returns 1 with channel->ssl set only after a completed handshake; every failure returns 0 with
// an error raised, frees the new SSL object and leaves channel->ssl null.
int32_t StartSsl(Channel* channel, bool client) {
  const char* function = "ChannelStartSSL";
  if (!SslInitialized()) {
    QV_THROW_IN(function, QV_ERR_SSL, "SSL library not initialized");
    return 0;
  }
  if (!HasHandle(channel) || channel->isVirtual) {
    QV_THROW_IN(function, QV_ERR_SSL, "ChannelStartSSL: socket not connected");
    return 0;
  }
  if (!channel->isSocket) {
    QV_THROW_IN(function, QV_ERR_SSL, "ChannelStartSSL: not a socket channel");
    return 0;
  }
  if (channel->ssl != nullptr) {
    QV_THROW_IN(function, QV_ERR_SSL, "ChannelStartSSL: SSL session already active");
    return 0;
  }
  SslBegin();
  // Uses the channel's own context when it has one, else the process-wide context.
  SSL* ssl = SSL_new(ChosenSslContext(channel));
  if (ssl == nullptr) {
    RaiseSslErrorIn(function);
    return 0;
  }
  // With sslRequireCertificate set, a peer with no certificate fails the handshake. The setting is
  // read here, so it only affects handshakes started after ChannelRequireCertSSL.
  SSL_set_verify(ssl,
                 channel->sslRequireCertificate
                     ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE
                     : SSL_VERIFY_NONE,
                 nullptr);
  // The SSL object is not yet stored in the channel, so it must be freed here.
  if (SSL_set_fd(ssl, Descriptor(channel)) != 1) {
    RaiseSslErrorIn(function);
    SSL_free(ssl);
    return 0;
  }
  // Each wait gets the full time-out, so a handshake can take up to kHandshakeSteps times this
  // value in all.
  int32_t timeout = ExchangeTimeout(channel);
  const char* step = client ? "SSL_connect" : "SSL_accept";
  for (int attempt = 1;; ++attempt) {
    int n = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (n > 0) {
      channel->ssl = ssl;
      return 1;
    }
    int error = SSL_get_error(ssl, n);
    // UnexpectedEof has already emptied the error queue, so the message is raised directly.
    if (UnexpectedEof(error)) {
      QV_THROW_IN(function, QV_ERR_SSL, "SSL handshake failed: connection closed");
      break;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // Waits for the direction the SSL library asked for, then retries the same handshake call.
      Wait wait = WaitSocket(channel, error == SSL_ERROR_WANT_WRITE, timeout);
      if (wait == Wait::kTimeout) {
        QV_THROW_IN(function, QV_ERR_SSL, "SSL handshake failed: timeout");
        break;
      }
      if (wait == Wait::kFailed) break;
      if (attempt == kHandshakeSteps) {
        QV_THROW_IN(function, QV_ERR_SSL, "SSL handshake failed: retry count exceeded");
        break;
      }
      continue;
    }
    if (error == SSL_ERROR_SSL) {
      RaiseSslErrorIn(function);
    } else if (error == SSL_ERROR_SYSCALL) {
      // A queued library error comes first. With an empty queue, a zero return means the peer
      // closed the socket, and anything else is an errno failure.
      if (ERR_peek_error() != 0) {
        RaiseSslErrorIn(function);
      } else if (n == 0) {
        QV_THROW_IN(function, QV_ERR_SSL, "SSL handshake failed: connection closed");
      } else {
        QV_FAIL_ERRNO();
      }
    } else {
      QV_THROW_IN(function, QV_ERR_SSL, "%s() failed, error=%d", step, error);
    }
    break;
  }
  // Every break reaches this point with the error already raised.
  SSL_free(ssl);
  return 0;
}

// Sends the closing notification (and, once ours is out, takes the
// peer's): 1 with the SSL library's result (0: ours sent, the peer's not
// yet received; 1: both) in *result, or 0 with the error raised.
int32_t ShutdownSsl(Channel* channel, int* result) {
  const char* function = "ShutdownSSL";
  SSL* ssl = SslOf(channel);
  SslBegin();
  int32_t timeout = ExchangeTimeout(channel);
  for (;;) {
    // Zero and one are both success. Negative results are sorted by SSL_get_error below.
    int n = SSL_shutdown(ssl);
    if (n == 0 || n == 1) {
      // result may be null, as in CloseShutdown, which does not look at the state.
      if (result != nullptr) *result = n;
      return 1;
    }
    int error = SSL_get_error(ssl, n);
    if (UnexpectedEof(error)) {
      QV_THROW_IN(function, QV_ERR_SSL, "SSL shutdown failed: connection closed");
      return 0;
    }
    switch (error) {
      case SSL_ERROR_SSL:
        RaiseSslErrorIn(function);
        return 0;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        Wait wait = WaitSocket(channel, error == SSL_ERROR_WANT_WRITE, timeout);
        if (wait == Wait::kTimeout) {
          QV_THROW_IN(function, QV_ERR_SSL, "SSL shutdown failed: timeout");
          return 0;
        }
        if (wait == Wait::kFailed) return 0;
        // Unlike the handshake, no step limit applies here: only the time-out on each wait ends a
        // peer that never answers.
        continue;
      }
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() != 0) {
          RaiseSslErrorIn(function);
        } else if (n == 0) {
          QV_THROW_IN(function, QV_ERR_SSL, "SSL shutdown failed: connection closed");
        } else {
          QV_FAIL_ERRNO();
        }
        return 0;
      default:
        QV_THROW_IN(function, QV_ERR_SSL, "SSL_shutdown() failed, error=%d", error);
        return 0;
    }
  }
}

// The field is cleared before the free, so the channel never points at a freed session. No closing
// notification is sent.
void DropSsl(Channel* channel) {
  SSL* ssl = SslOf(channel);
  channel->ssl = nullptr;
  SSL_free(ssl);
}

int32_t StartClient(Channel* channel) { return StartSsl(channel, true); }
int32_t StartServer(Channel* channel) { return StartSsl(channel, false); }

// The closing exchange of a channel that closes: our notification only,
// without waiting for the peer's. A peer that has already gone makes it
// fail, which is no reason for the close to change the caller's pending
// error.
void CloseShutdown(Channel* channel) {
  uint32_t platformError = QVGetPlatformError();
  int savedErrno = errno;
  QVErrorSave();
  // Clearing before restoring throws away whatever the shutdown raised and puts back the caller's
  // saved error.
  ShutdownSsl(channel, nullptr);
  QVErrorClear();
  QVErrorRestore();
  QVSetPlatformError(platformError);
  errno = savedErrno;
}

// Null without a session, and also when the session has no current cipher.
const SSL_CIPHER* CipherOf(const Channel* channel) {
  return channel->ssl != nullptr ? SSL_get_current_cipher(SslOf(channel)) : nullptr;
}

}  // namespace

constinit const SslLayer kSslLayer = {StartClient, StartServer, RaiseSslError, CloseShutdown};

}  // namespace qv

extern "C" {

// Only records the wish. Turning it off always succeeds, while turning it on needs an initialized
// SSL library.
QV_API int32_t ChannelSetSSL(Channel* channel, int32_t on) {
  if (on && !qv::SslInitialized()) {
    QV_THROW(QV_ERR_SSL, "SSL library not initialized");
    return 0;
  }
  channel->sslWanted = on ? 1 : 0;
  return 1;
}

QV_API void ChannelRequireCertSSL(Channel* channel, int32_t on) {
  channel->sslRequireCertificate = on ? 1 : 0;
}

QV_API int32_t ChannelStartSSL(Channel* channel, int32_t client) {
  return qv::StartSsl(channel, client != 0);
}

// No session counts as success. Otherwise the session is dropped whatever happens, and the socket
// stays open.
QV_API int32_t ChannelLeaveSSL(Channel* channel) {
  if (channel->ssl == nullptr) return 1;
  SSL* ssl = qv::SslOf(channel);
  // Checked before the first call: if our notification had already gone out, a result of 0 is not
  // followed by a second call and is reported as an unexpected state.
  bool sent = (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0;
  int result = -1;
  int32_t ok = qv::ShutdownSsl(channel, &result);
  // Ours went out; the peer's notification is still to come.
  if (ok && !sent && result == 0) ok = qv::ShutdownSsl(channel, &result);
  // A fresh session runs 0 and then 1 and returns 1. A peer that answers with something other than
  // its notification leaves result at 0, which ends up here.
  if (ok && result != 1) {
    QV_THROW(QV_ERR_SSL, "SSL shutdown returned unexpected state %d", result);
    ok = 0;
  }
  // The session is freed even when the exchange failed, so a failed leave cannot be retried.
  qv::DropSsl(channel);
  return ok;
}

// Frees the session without any closing exchange.
QV_API void ChannelDisconnectSSL(Channel* channel) {
  if (channel->ssl == nullptr) return;
  qv::SslMarkThread();
  qv::DropSsl(channel);
}

// No session counts as success. Both calls only schedule the new exchange, which takes place
// during later reads or writes on the channel.
QV_API int32_t ChannelRenegotiateSSL(Channel* channel) {
  if (channel->ssl == nullptr) return 1;
  SSL* ssl = qv::SslOf(channel);
  qv::SslBegin();
  // TLS 1.3 has no renegotiation: its way to fresh keys is a key update,
  // and asking the peer to update too renews both directions.
  int ok = SSL_version(ssl) >= TLS1_3_VERSION ? SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED)
                                              : SSL_renegotiate(ssl);
  if (ok != 1) {
    // The queued library errors are dropped, so the raised error carries only this generic
    // message.
    ERR_clear_error();
    QV_THROW(QV_ERR_SSL, "SSL_renegotiate() failed");
    return 0;
  }
  return 1;
}

QV_API int32_t ChannelIsSSL(const Channel* channel) { return channel->ssl != nullptr ? 1 : 0; }

QV_API int32_t ChannelGetSSLCipherBits(const Channel* channel) {
  const SSL_CIPHER* cipher = qv::CipherOf(channel);
  return cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0;
}

QV_API const char* ChannelGetSSLCipherName(const Channel* channel) {
  const SSL_CIPHER* cipher = qv::CipherOf(channel);
  return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr;
}

// size counts the terminator: with size 10, nine characters of the description and a NUL are
// written, and the rest is cut off.
QV_API int32_t ChannelGetSSLCipherInfo(const Channel* channel, char* buf, uint32_t size) {
  QV_ASSERT(buf != NULL);
  const SSL_CIPHER* cipher = qv::CipherOf(channel);
  if (cipher == nullptr || size == 0) return 0;
  // The SSL library writes into buffers of 128 bytes or more only.
  char line[256];
  if (SSL_CIPHER_description(cipher, line, sizeof(line)) == nullptr) return 0;
  size_t length = std::min<size_t>(std::strlen(line), size - 1);
  std::memcpy(buf, line, length);
  buf[length] = '\0';
  return 1;
}

// Writes the session id as lowercase hex, high nibble first, two characters per byte. A 32-byte id
// needs size of at least 66, and an empty id returns 0.
QV_API int32_t ChannelGetSSLSessionId(const Channel* channel, char* buffer, uint32_t size) {
  if (channel->ssl == nullptr) return 0;
  const SSL_SESSION* session = SSL_get_session(qv::SslOf(channel));
  if (session == nullptr) return 0;
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  if (length == 0 || !(size > 2 * length + 1)) return 0;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    buffer[2 * i] = kDigits[id[i] >> 4];
    buffer[2 * i + 1] = kDigits[id[i] & 15];
  }
  buffer[2 * length] = '\0';
  return 1;
}

// Only these two protocol versions get a name. Every other version, TLS ones included, gives
// "UNKNOWN".
QV_API const char* ChannelGetSSLVersion(const Channel* channel) {
  if (channel->ssl == nullptr) return "UNKNOWN";
  int version = SSL_version(qv::SslOf(channel));
  if (version == qv::kSsl2Version) return "SSLv2";
  if (version == SSL3_VERSION) return "SSLv3";
  return "UNKNOWN";
}

// Returns 0 with no cipher or no peer certificate, 1 when verification passed, and -1 with the
// error raised. issuer and subject are filled before the result is checked, so they are set on -1
// too.
QV_API int32_t ChannelVerifyCertSSL(const Channel* channel, int32_t size, char* issuer,
                                    char* subject) {
  if (qv::CipherOf(channel) == nullptr) return 0;
  SSL* ssl = qv::SslOf(channel);
  qv::SslMarkThread();
  // The get0 call takes no reference, so nothing is freed here.
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr) return 0;
  if (size > 0) {
    // X509_NAME_oneline writes at most size bytes including the terminator and cuts longer names
    // short.
    if (issuer != nullptr) X509_NAME_oneline(X509_get_issuer_name(peer), issuer, size);
    if (subject != nullptr) X509_NAME_oneline(X509_get_subject_name(peer), subject, size);
  }
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return 1;
  QV_THROW(QV_ERR_SSL, "SSL certificate verification failed: %s",
           X509_verify_cert_error_string(result));
  return -1;
}

// value is emptied first, so a 0 return leaves it empty. The first field with that exact name
// wins.
QV_API int32_t ChannelCertNameGetElement(UByteArray* value, const char* name, const char* field) {
  value->count = 0;
  if (value->data != nullptr) value->data[0] = 0;
  size_t nameLength = std::strlen(name);
  size_t fieldLength = std::strlen(field);
  // These limits keep the formatted texts within key (field plus "/=" and NUL) and text (name plus
  // two slashes and NUL).
  if (nameLength >= 256 || fieldLength >= 30) return 0;
  char key[34];
  char text[260];
  qv::Format(key, sizeof(key), "/%s=", field);
  // The slashes around name make every field end at '/', and the leading '/' in key matches only
  // whole field names. Example: name "/CN=a/O=b" and field "O" give text "//CN=a/O=b/".
  qv::Format(text, sizeof(text), "/%s/", name);
  const char* found = std::strstr(text, key);
  if (found == nullptr) return 0;
  // Skips "/", the field and "=". In the example, start points at "b/", end at the slash after it,
  // and value becomes "b". Because text ends in '/', end is never null.
  const char* start = found + fieldLength + 2;
  const char* end = std::strchr(start, '/');
  UByteArrayPrintf(value, "%.*s", static_cast<int>(end - start), start);
  return 1;
}

}  // extern "C"
