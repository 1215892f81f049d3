// Servers: listening on TCP endpoints and local socket names, and handing
// out accepted connections as channels.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>
#include <qvlib/server.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "net/internal.h"

namespace qv {
namespace {

// The access rule of local socket servers (NULL: this process's user
// only), and its lock.
constinit Mutex securityLock = MUTEX_INITIALIZER;
constinit const QVNamedPipeSecurity* security = nullptr;

// The listening handle. TCPServerDisconnect may take it from under an
// accept blocked in another thread (to wake it), so it is read and taken
// atomically.
uint64_t ListeningHandle(const TCPServer* server) {
  return __atomic_load_n(&server->handle, __ATOMIC_RELAXED);
}

uint64_t TakeListeningHandle(TCPServer* server) {
  return __atomic_exchange_n(&server->handle, CHANNEL_NO_HANDLE, __ATOMIC_RELAXED);
}

// Whether a local socket peer may talk to this process's servers: the rule
// in force when it is accepted decides.
bool PeerAdmitted(int descriptor) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (os::PeerCredentials(descriptor, &uid, &gid) != 0) return false;
  MutexLock(&securityLock);
  bool ruled = security != nullptr;
  QVNamedPipeSecurity rule = ruled ? *security : QVNamedPipeSecurity{};
  MutexUnlock(&securityLock);
  if (!ruled) return uid == geteuid();
  uint32_t bits = uid == rule.uid ? rule.mode >> 6 : gid == rule.gid ? rule.mode >> 3 : rule.mode;
  return (bits & 6) == 6;  // both reading and writing
}

// The listening socket of a local socket name: one socket serves every
// client, so one is always waiting for the next.
bool ListenLocal(TCPServer* server, int32_t backlog) {
  sockaddr_un address;
  socklen_t length = LocalSocketAddress(server->address.ip.address.name, server->address.port,
                                        &address);
  if (length == 0) {
    QV_RETHROW_IN("SocketFileOpen", "unable to create named pipe");
    return false;
  }
  int descriptor = os::NewSocket(AF_UNIX, SOCK_STREAM);
  if (descriptor >= 0 &&
      (os::Bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
       os::Listen(descriptor, backlog) != 0)) {
    QV_FAIL_ERRNO();
    os::CloseQuietly(descriptor);
    descriptor = -1;
  }
  if (descriptor < 0) {
    QV_RETHROW_IN("SocketFileOpen", "unable to create named pipe");
    return false;
  }
  server->handle = static_cast<uint64_t>(descriptor);
  return true;
}

// The listening socket of a TCP endpoint; false with the platform error.
// The address is reusable at once, as on systems where connections that
// are closing never hold their port.
bool ListenTcp(TCPServer* server, int32_t backlog) {
  TCPAddr endpoint = server->address;
  endpoint.ip.family = EffectiveFamily(endpoint.ip.family);
  int descriptor = os::NewSocket(SocketFamily(endpoint.ip.family), SOCK_STREAM);
  if (descriptor < 0) return false;
  static constexpr int kOn = 1;
  sockaddr_storage storage;
  socklen_t length = ToSockaddr(endpoint, &storage);
  if (os::SetSocketOption(descriptor, SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof(kOn)) != 0 ||
      os::Bind(descriptor, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      os::Listen(descriptor, backlog) != 0) {
    QV_FAIL_ERRNO();
    os::CloseQuietly(descriptor);
    return false;
  }
  server->handle = static_cast<uint64_t>(descriptor);
  return true;
}

// Adds "can not open server <address>" to the pending error of a failed
// open, when the endpoint prints.
void AddServerContext(const TCPAddr& endpoint) {
  TCPAddr printed = endpoint;
  printed.ip.family = EffectiveFamily(printed.ip.family);
  UByteArray text{};
  int32_t printable = 0;
  {
    os::ErrorPreserver preserve;
    printable = TCPAddrGetIPPort(printed, &text) && text.count > 0;
  }
  if (printable) {
    QV_RETHROW_IN("TCPServerOpenEx", "can not open server %s",
                  reinterpret_cast<const char*>(text.data));
  }
  os::ErrorPreserver preserve;
  ArrayFree(&text);
}

// Hands an accepted descriptor to the channel.
void TakeConnection(Channel* channel, int descriptor, bool local) {
  channel->handle = static_cast<uint64_t>(descriptor);
  channel->ownsHandle = 1;
  channel->descriptor = -1;
  channel->isSocket = local ? 0 : 1;
  channel->isNamedPipe = local ? 1 : 0;
  channel->isVirtual = 0;
  EmptyBuffers(channel);
}

// A local socket peer that the access rule refuses is turned away, and the
// wait goes on. The channel's transport waits for its time-outs itself, so
// the socket does not block.
int32_t AcceptLocal(TCPServer* server, Channel* channel) {
  int listener = -1;
  if (!HandleDescriptor(ListeningHandle(server), &listener)) {
    QV_FAIL_SYSTEM(EBADF);
    QV_RETHROW_IN("NamedPipeServerAccept", "error accepting connection on server pipe");
    return 0;
  }
  for (;;) {
    int descriptor = os::Accept(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (descriptor < 0) {
      QV_FAIL_ERRNO();
      QV_RETHROW_IN("NamedPipeServerAccept", "error accepting connection on server pipe");
      return 0;
    }
    if (PeerAdmitted(descriptor)) {
      TakeConnection(channel, descriptor, true);
      return 1;
    }
    os::CloseQuietly(descriptor);
  }
}

// Starts the server side of SSL on an accepted channel; a failed start
// leaves the channel disconnected with the SSL error pending.
int32_t StartSslServer(Channel* channel) {
  const SslLayer* layer = GetSslLayer();
  if (layer == nullptr) {
    QV_THROW_IN("ChannelStartSSL", QV_ERR_SSL, "SSL library not initialized");
  } else if (layer->startServer(channel)) {
    return 1;
  }
  os::ErrorPreserver preserve;
  ChannelDisconnect(channel);
  return 0;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API TCPServer* TCPServerOpen(TCPAddr endpoint) {
  return TCPServerOpenEx(endpoint, 0x7FFFFFFF);
}

QV_API TCPServer* TCPServerOpenEx(TCPAddr endpoint, int32_t backlog) {
  auto* server = static_cast<TCPServer*>(Allocate_(sizeof(TCPServer), nullptr, QV_SOURCE,
                                                   __LINE__));
  server->handle = CHANNEL_NO_HANDLE;
  server->address = endpoint;
  if (endpoint.ip.family == FAMILY_UNIX) {
    if (qv::ListenLocal(server, backlog)) return server;
    qv::os::ErrorPreserver preserve;
    UnAllocate_(server);
    return nullptr;
  }
  if (qv::ListenTcp(server, backlog)) return server;
  {
    qv::os::ErrorPreserver preserve;
    UnAllocate_(server);
  }
  qv::AddServerContext(endpoint);
  return nullptr;
}

QV_API int32_t TCPServerAccept(TCPServer* server, Channel* channel) {
  ChannelDisconnect(channel);
  if (server->address.ip.family == FAMILY_UNIX) return qv::AcceptLocal(server, channel);
  int listener = -1;
  if (!qv::HandleDescriptor(qv::ListeningHandle(server), &listener)) {
    QV_FAIL_SYSTEM(EBADF);
    return 0;
  }
  int descriptor = qv::os::Accept(listener, nullptr, nullptr);
  if (descriptor < 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  bool timeouts = channel->readTimeout >= 0 || channel->writeTimeout >= 0;
  if (qv::os::SetStreamOptions(descriptor) != 0 ||
      (timeouts && qv::os::SetNonBlocking(descriptor, true) != 0)) {
    QV_FAIL_ERRNO();
    qv::os::CloseQuietly(descriptor);
    return 0;
  }
  qv::TakeConnection(channel, descriptor, false);
  return channel->sslWanted ? qv::StartSslServer(channel) : 1;
}

// A listening socket is shut down before it is closed: that wakes an
// accept blocked on it in another thread, which a close alone would leave
// waiting.
QV_API int32_t TCPServerDisconnect(TCPServer* server) {
  uint64_t handle = qv::TakeListeningHandle(server);
  if (handle == CHANNEL_NO_HANDLE) return 1;
  int descriptor = -1;
  bool valid = qv::HandleDescriptor(handle, &descriptor);
  if (!valid) {
    QV_FAIL_SYSTEM(EBADF);
    return 0;
  }
  {
    qv::os::ErrorPreserver preserve;
    qv::os::Shutdown(descriptor, SHUT_RDWR);
  }
  if (qv::os::Close(descriptor) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t TCPServerClose(TCPServer* server) {
  if (server == nullptr) return 1;
  int32_t result = TCPServerDisconnect(server);
  qv::os::ErrorPreserver preserve;
  UnAllocate_(server);
  return result;
}

QV_API uint64_t TCPServerGetFD(const TCPServer* server) { return qv::ListeningHandle(server); }

QV_API int32_t TCPServerGetAddr(const TCPServer* server, TCPAddr* endpoint) {
  if (server->address.ip.family == FAMILY_UNIX) {
    *endpoint = server->address;
    return 1;
  }
  int descriptor = -1;
  if (!qv::HandleDescriptor(qv::ListeningHandle(server), &descriptor)) {
    QV_FAIL_SYSTEM(EBADF);
    return 0;
  }
  return qv::SocketEndpoint(descriptor, false, endpoint);
}

QV_API void* QVSetNamedPipeSecurityDescriptor(void* descriptor) {
  MutexLock(&qv::securityLock);
  const QVNamedPipeSecurity* previous = qv::security;
  qv::security = static_cast<const QVNamedPipeSecurity*>(descriptor);
  MutexUnlock(&qv::securityLock);
  return const_cast<QVNamedPipeSecurity*>(previous);
}

}  // extern "C"
