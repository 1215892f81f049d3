// Waiting on several channels or sockets at once, and the select events
// that wake such a wait from another thread.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/array.h>
#include <qvlib/memory.h>
#include <qvlib/server.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "net/internal.h"

namespace qv {
namespace {

// A wait watches at most this many distinct descriptors.
constexpr nfds_t kMaxWatched = 64;

// What one wait watches: each distinct handle once, in the order first
// given, up to kMaxWatched of them; later ones are not watched.
class WatchSet {
 public:
  void Add(uint64_t handle) {
    if (Find(handle) >= 0 || count_ == kMaxWatched) return;
    int descriptor = -1;
    // A handle no descriptor can have fails the wait, as a closed one does.
    if (!HandleDescriptor(handle, &descriptor)) invalid_ = true;
    handles_[count_] = handle;
    entries_[count_] = pollfd{descriptor, POLLIN | POLLPRI, 0};
    ++count_;
  }

  bool Empty() const { return count_ == 0; }

  // Whether the wait found the handle ready (readable, an exceptional
  // condition, a closed or failed connection).
  bool Ready(uint64_t handle) const {
    int index = Find(handle);
    return index >= 0 && entries_[index].revents != 0;
  }

  // Waits up to timeoutMs (negative: no limit): 1 when something is ready;
  // 0 at the time-out, with "timeout" raised in the named function; -1
  // with the platform error.
  int Wait(int32_t timeoutMs, const char* function) {
    if (invalid_) {
      QV_FAIL_SYSTEM(EBADF);
      return -1;
    }
    int ready = os::WaitDescriptors(entries_, count_, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready < 0) {
      QV_FAIL_ERRNO();
      return -1;
    }
    for (nfds_t i = 0; i < count_; ++i) {
      if (entries_[i].revents & POLLNVAL) {
        QV_FAIL_SYSTEM(EBADF);
        return -1;
      }
    }
    if (ready == 0) {
      QV_THROW_IN(function, QV_ERR_TIMEOUT, "timeout");
      return 0;
    }
    return 1;
  }

 private:
  int Find(uint64_t handle) const {
    for (nfds_t i = 0; i < count_; ++i) {
      if (handles_[i] == handle) return static_cast<int>(i);
    }
    return -1;
  }

  uint64_t handles_[kMaxWatched];
  pollfd entries_[kMaxWatched];
  nfds_t count_ = 0;
  bool invalid_ = false;
};

// Sizes a result array to count cleared bytes.
void ClearResults(UByteArray* results, uint32_t count) {
  if (count > results->capacity) ArrayGrowExact(results, count);
  results->count = count;
  if (count > 0) std::memset(results->data, 0, count);
}

// Whether a socket address is a whole IPv4 or IPv6 address.
bool WholeIpAddress(const sockaddr_storage& storage, socklen_t length) {
  return (storage.ss_family == AF_INET && length >= 8) ||
         (storage.ss_family == AF_INET6 && length >= 24);
}

}  // namespace
}  // namespace qv

extern "C" {

// ---- waiting ------------------------------------------------------------------------

QV_API int32_t ChannelSelect(Channel** channels, uint32_t count, int32_t timeout) {
  if (channels == nullptr) count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (channels[i] != nullptr && channels[i]->ssl != nullptr) {
      QV_THROW_IN("ChannelSelect", QV_ERROR_CODE(0, EINVAL),
                  "Illegal ChannelSelect on a SSL channel");
      return -1;
    }
  }
  // Bytes already read ahead are ready without asking the system.
  for (uint32_t i = 0; i < count; ++i) {
    const Channel* channel = channels[i];
    if (channel != nullptr && channel->readPosition < channel->readCount) {
      return static_cast<int32_t>(i);
    }
  }
  qv::WatchSet set;
  for (uint32_t i = 0; i < count; ++i) {
    if (channels[i] != nullptr) set.Add(channels[i]->handle);
  }
  if (set.Empty()) {
    QV_THROW_IN("ChannelSelect", QV_ERR_GENERAL, "ChannelSelect: empty channel array");
    return -1;
  }
  if (set.Wait(timeout, "ChannelSelect") <= 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (channels[i] != nullptr && set.Ready(channels[i]->handle)) {
      return static_cast<int32_t>(i);
    }
  }
  // Only the watched handles can be ready, and each belongs to a channel.
  QV_THROW_IN("ChannelSelect", QV_ERR_TIMEOUT, "timeout");
  return -1;
}

QV_API int32_t ChannelSelectFD(void* /*context*/, const uint64_t* sockets, uint32_t count,
                               UByteArray* results, int32_t timeout) {
  if (sockets == nullptr || count == 0) {
    QV_THROW_IN("ChannelSelectFD", QV_ERROR_CODE(0, EINVAL),
                "ChannelSelect: empty channel array");
    return -1;
  }
  if (results == nullptr) {
    QV_FAIL_INVALID();
    return -1;
  }
  qv::ClearResults(results, count);
  qv::WatchSet set;
  for (uint32_t i = 0; i < count; ++i) set.Add(sockets[i]);
  if (set.Wait(timeout, "ChannelSelectFD") <= 0) return -1;
  for (uint32_t i = 0; i < count; ++i) results->data[i] = set.Ready(sockets[i]) ? 1 : 0;
  return 0;
}

QV_API int32_t ChannelSelectEx(void* context, Channel** channels, uint32_t count,
                               UByteArray* results, int32_t timeout) {
  if (results == nullptr) {
    QV_FAIL_INVALID();
    return -1;
  }
  if (channels == nullptr) count = 0;
  qv::ClearResults(results, count);
  // The sockets waited on, and the position of each one's channel.
  uint64_t small[64] = {};
  uint32_t smallPositions[64] = {};
  uint64_t* sockets = small;
  uint32_t* positions = smallPositions;
  if (count > 64) {
    sockets = static_cast<uint64_t*>(Allocate_(count * sizeof(uint64_t), nullptr, QV_SOURCE,
                                               __LINE__));
    positions = static_cast<uint32_t*>(Allocate_(count * sizeof(uint32_t), nullptr, QV_SOURCE,
                                                 __LINE__));
  }
  uint32_t n = 0;
  int32_t result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Channel* channel = channels[i];
    if (channel == nullptr || channel->handle == CHANNEL_NO_HANDLE) continue;
    if (channel->ssl != nullptr) {
      QV_THROW_IN("ChannelSelectEx", QV_ERR_GENERAL, "null or invalid selected channel");
      result = -1;
      break;
    }
    sockets[n] = channel->handle;
    positions[n] = i;
    ++n;
  }
  if (result == 0) {
    UByteArray ready{};
    result = ChannelSelectFD(context, sockets, n, &ready, timeout);
    if (result == 0) {
      for (uint32_t k = 0; k < n; ++k) results->data[positions[k]] = ready.data[k];
    }
    qv::os::ErrorPreserver preserve;
    ArrayFree(&ready);
  }
  if (sockets != small) {
    qv::os::ErrorPreserver preserve;
    UnAllocate_(sockets);
    UnAllocate_(positions);
  }
  return result;
}

QV_API void* ChannelSelectContextNew(void) { return nullptr; }

QV_API void ChannelSelectContextFree(void* /*context*/) {}

// ---- select events -------------------------------------------------------------------

// The event's socket is connected to its own address: it then takes
// datagrams from itself alone, so that no other process can wake (or keep
// busy) a wait on it, and a notification is one send on it.
QV_API ChannelSelectEvent ChannelSelectEventNew(void) {
  ChannelSelectEvent event{CHANNEL_NO_HANDLE, UINT64_MAX};
  uint32_t family = qv::DefaultFamily();
  int descriptor = qv::os::NewSocket(qv::SocketFamily(family), SOCK_DGRAM);
  if (descriptor < 0) return event;
  sockaddr_storage storage;
  socklen_t length = qv::ToSockaddr(TCPAddrLocal(family, 0), &storage);
  const auto* address = reinterpret_cast<sockaddr*>(&storage);
  if (qv::os::Bind(descriptor, address, length) != 0 ||
      qv::os::SocketAddress(descriptor, false, &storage, &length) != 0 ||
      qv::os::Connect(descriptor, address, length) != 0) {
    QV_FAIL_ERRNO();
    qv::os::CloseQuietly(descriptor);
    return event;
  }
  event.socket = static_cast<uint64_t>(descriptor);
  return event;
}

QV_API uint64_t ChannelSelectEventGetFD(const ChannelSelectEvent* event) { return event->socket; }

QV_API int32_t ChannelSelectEventNotify(ChannelSelectEvent* event) {
  int descriptor = -1;
  if (!qv::HandleDescriptor(event->socket, &descriptor)) {
    QV_FAIL_INVALID();
    return 0;
  }
  sockaddr_storage storage;
  socklen_t length = 0;
  if (qv::os::SocketAddress(descriptor, false, &storage, &length) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  if (!qv::WholeIpAddress(storage, length)) {
    QV_FAIL_INVALID();
    return 0;
  }
  static constexpr uint8_t kWake = 0;
  ssize_t sent = qv::os::Send(descriptor, &kWake, 1, 0);
  if (sent != 1) {
    QV_FAIL_SYSTEM(sent < 0 ? errno : EIO);
    return 0;
  }
  return 1;
}

QV_API int32_t ChannelSelectEventNotifyReset(ChannelSelectEvent* event) {
  int descriptor = -1;
  // Nothing to wait on: nothing pending.
  if (!qv::HandleDescriptor(event->socket, &descriptor)) return 1;
  uint8_t buffer[32];
  for (;;) {
    if (qv::os::Receive(descriptor, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) continue;
    int error = errno;
    // Drained; or not a socket to wait on, where nothing can be pending.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EBADF || error == ENOTSOCK) return 1;
    QV_FAIL_SYSTEM(error);
    return 0;
  }
}

QV_API int32_t ChannelSelectEventFree(ChannelSelectEvent* event) {
  if (event->socket == CHANNEL_NO_HANDLE) {
    QV_THROW(QV_ERR_GENERAL, "invalid select event");
    return 0;
  }
  int descriptor = -1;
  bool valid = qv::HandleDescriptor(event->socket, &descriptor);
  event->socket = CHANNEL_NO_HANDLE;
  if (!valid) return 0;
  qv::os::ErrorPreserver preserve;
  return qv::os::Close(descriptor) == 0 ? 1 : 0;
}

}  // extern "C"
