// The SSL transport: a channel's bytes through its SSL connection, and the
// seam through which the SSL layer joins the channels.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/channel.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>

#include "net/internal.h"
#include "net/ssl_internal.h"
#include "net/transport.h"

namespace qv {
namespace {

constinit std::atomic<const SslLayer*> sslLayer{nullptr};

// Raises the SSL library's error through the SSL layer, or from the queue.
void SslError() {
  const SslLayer* layer = GetSslLayer();
  if (layer != nullptr) {
    layer->raiseError();
  } else {
    RaiseSslError();
  }
}

// One piece through SSL. Returns the count written, or 0 after a failure
// (error pending).
int64_t SendSsl(Channel* channel, const uint8_t* data, uint64_t size) {
  auto* ssl = static_cast<SSL*>(channel->ssl);
  for (;;) {
    int n = SSL_write(ssl, data, static_cast<int>(size));
    if (n > 0) return n;
    int error = SSL_get_error(ssl, n);
    if (UnexpectedEof(error)) {
      QV_THROW_IN("ChannelSend", QV_ERR_SSL, "SSL write failed: connection closed");
      return 0;
    }
    switch (error) {
      case SSL_ERROR_SSL:
        SslError();
        return 0;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (!SocketWait(channel->handle, error == SSL_ERROR_WANT_WRITE, channel->writeTimeout)) {
          return 0;
        }
        continue;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() != 0) {
          SslError();
        } else if (n != 0) {
          QV_FAIL_ERRNO();
        } else {
          QV_THROW_IN("ChannelSend", QV_ERR_SSL, "SSL write failed: connection closed");
        }
        return 0;
      case SSL_ERROR_ZERO_RETURN:
        QV_THROW_IN("ChannelSend", QV_ERR_SSL, "SSL connection shutdown by peer");
        return 0;
      default:
        QV_THROW_IN("ChannelSend", QV_ERR_SSL, "SSL_write() failed, error=%d", error);
        return 0;
    }
  }
}

// One piece through SSL: kOk with *count > 0, or a negative status.
int32_t ReceiveSsl(Channel* channel, uint8_t* buffer, uint64_t size, bool, int64_t* count) {
  auto* ssl = static_cast<SSL*>(channel->ssl);
  for (;;) {
    int n = SSL_read(ssl, buffer, static_cast<int>(size));
    if (n > 0) {
      *count = n;
      return kOk;
    }
    int error = SSL_get_error(ssl, n);
    if (UnexpectedEof(error)) return kEnd;
    switch (error) {
      case SSL_ERROR_SSL:
        SslError();
        return kError;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        int ready = os::PollDescriptor(Descriptor(channel),
                                       error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                                       channel->readTimeout);
        if (ready == 0) return kTimeout;
        if (ready < 0) {
          QV_FAIL_ERRNO();
          return kError;
        }
        continue;
      }
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() != 0) {
          SslError();
          return kError;
        }
        if (n != 0) {
          QV_FAIL_ERRNO();
          return kError;
        }
        return kEnd;
      case SSL_ERROR_ZERO_RETURN:
        return kEnd;
      default:
        QV_THROW_IN("ChannelReceive", QV_ERR_SSL, "SSL_read() failed, error=%d", error);
        return kError;
    }
  }
}

// Each send or receive starts with an empty error queue, so that what it
// finds there is its own.
void BeginSsl(Channel*) { SslBegin(); }

// The sending direction of an SSL connection ends with its closing
// exchange, when the channel closes.
int32_t ShutdownSsl(Channel*) { return 1; }

int32_t ReleaseSsl(Channel* channel, bool graceful) {
  auto* ssl = static_cast<SSL*>(channel->ssl);
  if (graceful) {
    const SslLayer* layer = GetSslLayer();
    if (layer != nullptr) layer->shutdown(channel);
  }
  channel->ssl = nullptr;
  SSL_free(ssl);
  return ReleaseDescriptor(channel, graceful);
}

}  // namespace

constinit const Transport kSslTransport = {
    DescriptorConnected, BeginSsl, ReceiveSsl, SendSsl, ShutdownSsl, SyncDescriptor,
    ReleaseSsl, 65536, false, true, false};

void SetSslLayer(const SslLayer* layer) { sslLayer.store(layer, std::memory_order_release); }

const SslLayer* GetSslLayer() { return sslLayer.load(std::memory_order_acquire); }

int32_t StartSslClient(Channel* channel) {
  const SslLayer* layer = GetSslLayer();
  if (layer == nullptr) {
    QV_THROW_IN("ChannelConnect", QV_ERR_NOT_SUPPORTED, "not supported");
    return 0;
  }
  return layer->startClient(channel);
}

void FreeSslContext(Channel* channel) {
  if (channel->sslContext == nullptr) return;
  SSL_CTX_free(static_cast<SSL_CTX*>(channel->sslContext));
  channel->sslContext = nullptr;
}

}  // namespace qv
