// The channel transports over descriptors (files and pipes, TCP sockets,
// local sockets), over virtual callbacks and over memory.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/channel.h>
#include <qvlib/memory.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "base/internal.h"
#include "net/internal.h"
#include "net/transport.h"

namespace qv {
namespace {

// ---- descriptors ------------------------------------------------------------------

// Receives one piece from a descriptor with read(2), or with recv(2) for a
// socket. A local socket always waits for its read time-out.
int32_t ReceiveFromDescriptor(Channel* channel, uint8_t* buffer, uint64_t size, bool wait,
                              int64_t* count, bool socket, bool local) {
  int descriptor = Descriptor(channel);
  for (;;) {
    ssize_t n = socket ? os::Receive(descriptor, buffer, size, 0)
                       : os::Read(descriptor, buffer, size);
    if (n > 0) {
      *count = n;
      return kOk;
    }
    if (n == 0) {
      errno = 0;
      return kEnd;
    }
    int error = errno;
    // The writer has gone: the end of the input. A local socket peer that
    // closes with bytes of ours unread shows as a reset, after its own last
    // bytes have been read; it has gone all the same.
    if (error == EPIPE || (local && error == ECONNRESET)) {
      errno = 0;
      return kEnd;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
      QV_FAIL_SYSTEM(error);
      return kError;
    }
    if (!wait && !local) return kTimeout;
    int ready = os::PollDescriptor(descriptor, POLLIN, channel->readTimeout);
    if (ready == 0) return kTimeout;
    if (ready < 0) {
      QV_FAIL_ERRNO();
      return kError;
    }
  }
}

// Sends one piece to a descriptor with write(2), or with send(2) for a
// socket. A local socket waits for writes in seconds.
int64_t SendToDescriptor(Channel* channel, const uint8_t* data, uint64_t size, bool socket,
                         bool local) {
  int descriptor = Descriptor(channel);
  for (;;) {
    ssize_t n = socket ? os::Send(descriptor, data, size, 0) : os::Write(descriptor, data, size);
    if (n > 0) return n;
    int error = n == 0 ? EIO : errno;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      QV_FAIL_SYSTEM(error);
      return 0;
    }
    if (!local) {
      if (!SocketWait(channel->handle, 1, channel->writeTimeout)) return 0;
      continue;
    }
    int64_t waitMs = channel->writeTimeout < 0 ? -1 : int64_t{channel->writeTimeout} * 1000;
    int ready = os::PollDescriptor(descriptor, POLLOUT, waitMs);
    if (ready < 0) {
      QV_FAIL_ERRNO();
      return 0;
    }
    if (ready == 0) {
      QV_THROW_IN("ChannelSend", QV_ERR_TIMEOUT, "write timeout");
      return 0;
    }
  }
}

int32_t ReceiveFile(Channel* channel, uint8_t* buffer, uint64_t size, bool wait,
                    int64_t* count) {
  return ReceiveFromDescriptor(channel, buffer, size, wait, count, false, false);
}

int32_t ReceiveSocket(Channel* channel, uint8_t* buffer, uint64_t size, bool wait,
                      int64_t* count) {
  return ReceiveFromDescriptor(channel, buffer, size, wait, count, true, false);
}

int32_t ReceiveLocal(Channel* channel, uint8_t* buffer, uint64_t size, bool wait,
                     int64_t* count) {
  return ReceiveFromDescriptor(channel, buffer, size, wait, count, true, true);
}

int64_t SendFile(Channel* channel, const uint8_t* data, uint64_t size) {
  return SendToDescriptor(channel, data, size, false, false);
}

int64_t SendSocket(Channel* channel, const uint8_t* data, uint64_t size) {
  return SendToDescriptor(channel, data, size, true, false);
}

int64_t SendLocal(Channel* channel, const uint8_t* data, uint64_t size) {
  return SendToDescriptor(channel, data, size, true, true);
}

int32_t ShutdownDescriptor(Channel* channel) {
  if (os::Shutdown(Descriptor(channel), SHUT_WR) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

int32_t ShutdownLocal(Channel*) {
  QV_THROW_IN("ChannelShutdown", QV_ERR_INVALID, "ChannelShutdown: operation not supported");
  return 0;
}

// ---- virtual channels and memory ---------------------------------------------------------

bool VirtualConnected(const Channel* channel) { return channel->virtualChannel != nullptr; }

// A callback's result as a receive: its count, the end of the input, or
// the error it left.
int32_t ReceiveStatus(int64_t n, int64_t* count) {
  if (n > 0) {
    *count = n;
    return kOk;
  }
  if (n == 0) {
    errno = 0;
    return kEnd;
  }
  return kError;
}

// A callback's result as a send. A sink that takes nothing would keep the
// send spinning.
int64_t SendStatus(int64_t n) {
  if (n > 0) return n;
  if (n == 0) QV_THROW_IN("ChannelSend", QV_ERR_GENERAL, "write error");
  return 0;
}

// A caller's callback that counts more bytes than it was asked for has
// broken its promise: taken at its word, the count would run the transfer
// past the buffer.
int32_t ReceiveVirtual(Channel* channel, uint8_t* buffer, uint64_t size, bool,
                       int64_t* count) {
  const ChannelVirtual* record = channel->virtualChannel;
  errno = 0;
  int64_t n = record->read(buffer, size, record->context);
  if (n > 0 && static_cast<uint64_t>(n) > size) {
    QV_THROW_IN("ChannelReceive", QV_ERR_GENERAL,
                "read callback returned more bytes than asked for");
    return kError;
  }
  return ReceiveStatus(n, count);
}

int64_t SendVirtual(Channel* channel, const uint8_t* data, uint64_t size) {
  const ChannelVirtual* record = channel->virtualChannel;
  errno = 0;
  int64_t n = record->write(data, size, record->context);
  if (n > 0 && static_cast<uint64_t>(n) > size) {
    QV_THROW_IN("ChannelSend", QV_ERR_GENERAL,
                "write callback returned more bytes than asked for");
    return 0;
  }
  return SendStatus(n);
}

// Memory channels call their own callbacks straight.
int32_t ReceiveMemory(Channel* channel, uint8_t* buffer, uint64_t size, bool, int64_t* count) {
  errno = 0;
  return ReceiveStatus(MemoryRead(buffer, size, channel->virtualChannel->context), count);
}

int64_t SendMemory(Channel* channel, const uint8_t* data, uint64_t size) {
  errno = 0;
  return SendStatus(MemoryWrite(data, size, channel->virtualChannel->context));
}

int32_t ShutdownVirtual(Channel* channel) {
  const ChannelVirtual* record = channel->virtualChannel;
  if (record == nullptr || record->shutdown == nullptr) {
    QV_THROW_IN("ChannelShutdown", QV_ERR_INVALID, "not implemented");
    return 0;
  }
  return record->shutdown(record->context) == 0;
}

int32_t SyncVirtual(Channel* channel) {
  const ChannelVirtual* record = channel->virtualChannel;
  if (record == nullptr || record->sync == nullptr) {
    QV_THROW_IN("ChannelSync", QV_ERR_INVALID, "not implemented");
    return 0;
  }
  return record->sync(record->context) == 0;
}

// The close callback runs and the record goes.
int32_t ReleaseVirtual(Channel* channel, bool) {
  ChannelVirtual* record = channel->virtualChannel;
  if (record == nullptr) return 1;
  channel->virtualChannel = nullptr;
  if (record->close != nullptr) record->close(record->context);
  UnAllocate_(record);
  return 1;
}

}  // namespace

// ---- shared by the descriptor transports ------------------------------------------------

namespace {

// How long a close may wait for its sent bytes to reach the peer: about a
// second, or the write time-out when that is shorter, since the wait is the
// tail of the writes.
constexpr int64_t kLingerTime = 1000;

int64_t LingerTime(const Channel* channel) {
  int32_t write = channel->writeTimeout;
  return write >= 0 && write < kLingerTime ? write : kLingerTime;
}

// Closes the channel's own descriptor: close(2)'s result. A TCP socket
// closes so that what it has sent still reaches the peer, also when the
// channel only disconnects: bytes that a send accepted must not be lost
// because the peer's own bytes were never read.
int CloseOwned(const Channel* channel, int descriptor) {
  const Transport& transport = TransportOf(channel);
  if (transport.tcp || (transport.file && os::IsTcpSocket(descriptor))) {
    return os::CloseTcpSocket(descriptor, LingerTime(channel));
  }
  return os::Close(descriptor);
}

}  // namespace

bool DescriptorConnected(const Channel* channel) { return HasHandle(channel); }

int32_t SyncDescriptor(Channel* channel) {
  if (os::Sync(Descriptor(channel)) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

int32_t ReleaseDescriptor(Channel* channel, bool graceful) {
  if (!HasHandle(channel)) return 1;
  int32_t result = 1;
  if (channel->ownsHandle) {
    int descriptor = channel->descriptor >= 0 ? channel->descriptor : Descriptor(channel);
    if (!graceful) {
      os::ErrorPreserver preserve;
      CloseOwned(channel, descriptor);
    } else if (CloseOwned(channel, descriptor) != 0) {
      QV_FAIL_ERRNO();
      result = 0;
    }
  }
  channel->descriptor = -1;
  channel->handle = CHANNEL_NO_HANDLE;
  return result;
}

// ---- memory callbacks ----------------------------------------------------------------

int64_t MemoryRead(void* buffer, uint64_t size, void* context) {
  auto* io = static_cast<MemoryIO*>(context);
  if (io->data == nullptr) {
    QV_THROW_IN("memIoRead", QV_ERR_GENERAL, "can not read from a memory writer");
    return -1;
  }
  uint64_t left = io->size - io->offset;
  uint64_t count = size < left ? size : left;
  std::memcpy(buffer, io->data + io->offset, count);
  io->offset += count;
  return static_cast<int64_t>(count);
}

int64_t MemoryWrite(const void* buffer, uint64_t size, void* context) {
  auto* io = static_cast<MemoryIO*>(context);
  if (io->output == nullptr) {
    QV_THROW_IN("memIoWrite", QV_ERR_GENERAL, "can not write to a memory reader");
    return -1;
  }
  UByteArray* output = io->output;
  std::memcpy(ArrayReserve(output, size, QV_SOURCE, __LINE__), buffer, size);
  output->count += static_cast<uint32_t>(size);
  return static_cast<int64_t>(size);
}

int32_t MemoryClose(void* context) {
  UnAllocate_(context);
  return 0;
}

// ---- the tables ---------------------------------------------------------------------

constinit const Transport kDescriptorTransport = {
    DescriptorConnected, nullptr, ReceiveFile, SendFile, ShutdownDescriptor, SyncDescriptor,
    ReleaseDescriptor, 0, true, false, false};

constinit const Transport kSocketTransport = {
    DescriptorConnected, nullptr, ReceiveSocket, SendSocket, ShutdownDescriptor, SyncDescriptor,
    ReleaseDescriptor, 0, false, true, false};

constinit const Transport kLocalSocketTransport = {
    DescriptorConnected, nullptr, ReceiveLocal, SendLocal, ShutdownLocal, SyncDescriptor,
    ReleaseDescriptor, 0, false, false, true};

constinit const Transport kVirtualTransport = {
    VirtualConnected, nullptr, ReceiveVirtual, SendVirtual, ShutdownVirtual, SyncVirtual,
    ReleaseVirtual, 0, false, false, false};

constinit const Transport kMemoryTransport = {
    VirtualConnected, nullptr, ReceiveMemory, SendMemory, ShutdownVirtual, SyncVirtual,
    ReleaseVirtual, 0, false, false, false};

}  // namespace qv
