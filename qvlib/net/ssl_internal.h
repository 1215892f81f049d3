// net/ssl_internal.h - what the SSL layer's sources share: contexts, the
// error raiser with a call-site name, and the entry points the channels
// call. Private to net/.
#ifndef QVLIB_NET_SSL_INTERNAL_H
#define QVLIB_NET_SSL_INTERNAL_H

#include <qvlib/channel.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/internal.h"

namespace qv {

// A new context with the settings every context gets: any protocol version
// the SSL library allows, its interoperability workarounds, partial writes,
// and no passphrase prompt. Null when the SSL library fails (error queued).
SSL_CTX* NewSslContext();

// The process-wide context (null before SSLInit succeeded).
SSL_CTX* ProcessSslContext();

// The context an operation on channel uses: the channel's own, else the
// process-wide one.
SSL_CTX* ChosenSslContext(const Channel* channel);

// Gives channel (when not null) its own context if it has none: true, or
// false with "error creating SSL context" added to the SSL library's error.
bool EnsureSslContext(Channel* channel);

// Raises the oldest queued SSL error, recorded in the named function.
void RaiseSslErrorIn(const char* function);

// Whether an SSL error class is an unexpected end of the peer's stream,
// which the SSL library reports as a protocol error; it is the connection
// closing under us, so the queued error is dropped.
inline bool UnexpectedEof(int sslError) {
  if (sslError != SSL_ERROR_SSL) return false;
  if (ERR_GET_REASON(ERR_peek_error()) != SSL_R_UNEXPECTED_EOF_WHILE_READING) return false;
  ERR_clear_error();
  return true;
}

// The entry points installed by SSLInit.
extern const SslLayer kSslLayer;

}  // namespace qv

#endif  // QVLIB_NET_SSL_INTERNAL_H
