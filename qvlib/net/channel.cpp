// Channels: creation, settings, connecting, files, memory and virtual
// channels, state and ending. The transfers are in channel_io.cpp.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/channel.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "net/internal.h"
#include "net/transport.h"

namespace qv {
namespace {

// True when either transfer time-out is 0 or more. SetTimeout and ConnectSocket use it to decide
// whether a TCP socket runs non-blocking.
bool TimeoutsSet(const Channel* channel) {
  return channel->readTimeout >= 0 || channel->writeTimeout >= 0;
}

// Any negative value is stored as -1, meaning no time-out. The previous value is returned.
int32_t SetTimeout(Channel* channel, int32_t* field, int32_t milliseconds) {
  if (milliseconds < 0) milliseconds = -1;
  bool before = TimeoutsSet(channel);
  int32_t previous = *field;
  *field = milliseconds;
  bool after = TimeoutsSet(channel);
  // The socket mode changes only when the set flips whether any time-out exists. With both at -1,
  // setting read to 500 turns non-blocking on; setting write afterwards changes nothing. Only a
  // TCP channel holding a handle has a mode to change.
  if (before != after && TransportOf(channel).tcp && HasHandle(channel)) {
    SetNonBlocking(channel->handle, after);
  }
  return previous;
}

// Marks a freshly disconnected channel as a plain descriptor channel.
void MarkPlain(Channel* channel, int32_t owns) {
  // The kind flags are reset so the connect or attach that follows sets exactly the one that
  // applies. Buffers are emptied so no bytes of the previous connection carry over.
  channel->ownsHandle = owns;
  channel->descriptor = -1;
  channel->isSocket = 0;
  channel->isNamedPipe = 0;
  channel->isVirtual = 0;
  EmptyBuffers(channel);
}

// Seek, tell and truncate need the file transport and a handle still held.
bool IsFile(const Channel* channel) {
  return TransportOf(channel).file && HasHandle(channel);
}

// Binds the socket to the next free port of the outbound range; failures
// are logged and the connect goes on unbound.
void BindOutbound(Channel* channel, int descriptor, int socketFamily) {
  // A zero minimum means no range was set, so the system picks the local port.
  if (channel->portMin == 0) return;
  // A portNext outside the range, for example after the range was narrowed, restarts at the
  // minimum.
  if (channel->portNext < channel->portMin || channel->portNext > channel->portMax) {
    channel->portNext = channel->portMin;
  }
  // first marks where the walk began, so the loop gives up after one full lap of the range.
  uint16_t first = channel->portNext;
  for (;;) {
    uint16_t port = channel->portNext;
    // Wraps to portMin after portMax. With range [5000,5002] and portNext 5002, the tries are
    // 5002, then 5000.
    channel->portNext =
        port >= channel->portMax ? channel->portMin : static_cast<uint16_t>(port + 1);
    // The any-address of the socket's own family: an address of the other
    // family could never be bound to it.
    TCPAddr local =
        TCPAddrAny(socketFamily == AF_INET6 ? FAMILY_IPV6 : FAMILY_IPV4, port);
    sockaddr_storage storage;
    socklen_t length = ToSockaddr(local, &storage);
    if (os::Bind(descriptor, reinterpret_cast<sockaddr*>(&storage), length) == 0) return;
    // Only a port already in use moves on to the next one; any other bind error ends the search at
    // once.
    int error = errno;
    if (error != EADDRINUSE) {
      QV_FAIL_SYSTEM(error);
      QV_LOG_ERROR(QV_LEVEL_ERROR, "could not bind to local port %u", static_cast<unsigned>(port));
      return;
    }
    // portNext back at first means every port was tried. For [5000,5002] starting at 5000, the
    // third EADDRINUSE stops the loop.
    if (channel->portNext == first) {
      QV_FAIL_SYSTEM(error);
      QV_LOG_ERROR(QV_LEVEL_ERROR, "could not bind to any port in range [%u,%u]",
                   static_cast<unsigned>(channel->portMin),
                   static_cast<unsigned>(channel->portMax));
      return;
    }
  }
}

// Connects a local socket name. A full backlog is the busy state: retried
// every 10 ms for the connect time-out in seconds (none: without limit; 0:
// not at all).
int32_t ConnectLocal(Channel* channel, const TCPAddr* endpoint) {
  sockaddr_un address;
  socklen_t length = LocalSocketAddress(endpoint->ip.address.name, endpoint->port, &address);
  // A zero length ends the connect as a failure before any socket is made.
  if (length == 0) return 0;
  // Non-blocking, so a full backlog shows up as EAGAIN instead of blocking the connect.
  int descriptor = os::NewSocket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
  if (descriptor < 0) return 0;
  uint64_t start = os::MonotonicMilliseconds();
  // The connect time-out counts as seconds here: 3 becomes a limit of 3000 ms, and -1 retries
  // without limit.
  int64_t limit = channel->connectTimeout < 0 ? -1 : int64_t{channel->connectTimeout} * 1000;
  for (;;) {
    if (os::Connect(descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    int error = errno;
    // With a limit of 0, the first EAGAIN fails at once. A positive limit turns into ETIMEDOUT
    // once the elapsed time reaches it.
    if (error == EAGAIN && limit != 0) {
      if (limit > 0 && static_cast<int64_t>(os::MonotonicMilliseconds() - start) >= limit) {
        error = ETIMEDOUT;
      } else {
        os::Pause(10);
        continue;
      }
    }
    // The socket is closed before the error is raised, and the channel's handle is left untouched.
    os::CloseQuietly(descriptor);
    QV_FAIL_SYSTEM(error);
    return 0;
  }
  // The descriptor becomes the handle. The socket flag that ChannelConnect set is cleared and the
  // named-pipe flag set instead.
  channel->handle = static_cast<uint64_t>(descriptor);
  channel->isSocket = 0;
  channel->isNamedPipe = 1;
  return 1;
}

// Steps of a TCP connect after the socket exists; false leaves the error.
bool ConnectSocket(Channel* channel, int descriptor, const TCPAddr* endpoint,
                   bool connectTimeout) {
  // With a connect time-out the socket goes non-blocking first, so connect returns at once and
  // SocketWait bounds the wait.
  if (connectTimeout && !SetNonBlocking(static_cast<uint64_t>(descriptor), 1)) return false;
  sockaddr_storage storage;
  socklen_t length = ToSockaddr(*endpoint, &storage);
  // A connect that completes at once skips the wait and the pending-error check.
  if (os::Connect(descriptor, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    int error = errno;
    if (error != EINPROGRESS && error != EAGAIN) {
      QV_FAIL_SYSTEM(error);
      return false;
    }
    // Waits for the socket to become writable. The limit is the connect time-out, or none when
    // none was requested.
    if (!SocketWait(static_cast<uint64_t>(descriptor), 1,
                    connectTimeout ? channel->connectTimeout : -1)) {
      return false;
    }
    // Writability only says the attempt ended; the socket's pending error, 0 on success, tells
    // whether it connected.
    int pending = 0;
    if (os::PendingError(descriptor, &pending) != 0) {
      QV_FAIL_ERRNO();
      return false;
    }
    if (pending != 0) {
      QV_FAIL_SYSTEM(pending);
      return false;
    }
  }
  if (os::SetStreamOptions(descriptor) != 0) {
    QV_FAIL_ERRNO();
    return false;
  }
  // The mode is then set to match the transfer time-outs. A socket made non-blocking only for the
  // connect returns to blocking when neither time-out is set.
  if (!SetNonBlocking(static_cast<uint64_t>(descriptor), TimeoutsSet(channel))) return false;
  // TLS starts only when wanted and only as the last step, so its handshake runs on the fully set
  // up socket.
  return !channel->sslWanted || StartSslClient(channel);
}

// Decodes a NUL-terminated UTF-8 name of 1- to 3-byte sequences into
// UTF-16 units (units must hold strlen(name) + 1); false when malformed.
bool DecodeUtf8Name(const char* name, uint16_t* units, size_t* count) {
  const auto* p = reinterpret_cast<const uint8_t*>(name);
  size_t n = 0;
  while (*p != 0) {
    uint32_t c = *p++;
    if (c >= 0x80) {
      int more;
      uint32_t minimum;
      // For example, C3 A9 keeps 0x03 from the lead byte, then adds 0x29 from one continuation
      // byte: (3 << 6) | 0x29 = 0xE9.
      if ((c & 0xE0) == 0xC0) {
        c &= 0x1F, more = 1, minimum = 0x80;
      } else if ((c & 0xF0) == 0xE0) {
        c &= 0x0F, more = 2, minimum = 0x800;
      } else {
        return false;  // a stray continuation byte or a four-byte lead
      }
      for (int i = 0; i < more; ++i, ++p) {
        // A NUL where a continuation byte should be also fails here, so the loop never reads past
        // the terminator.
        if ((*p & 0xC0) != 0x80) return false;
        c = (c << 6) | (*p & 0x3F);
      }
      // Overlong forms are refused. C0 80 decodes to 0, which is below the 0x80 minimum.
      if (c < minimum) return false;
    }
    // Three bytes give at most 0xFFFF, so every value fits a unit. Each input byte yields at most
    // one unit, hence the strlen + 1 sizing.
    units[n++] = static_cast<uint16_t>(c);
  }
  *count = n;
  return true;
}

// The on-disk bytes of a UTF-16 name: pairs become 4-byte UTF-8, lone
// U+DC80..U+DCFF the raw bytes 0x80..0xFF (how undecodable names are read
// back), any other unit 1 to 3 bytes. bytes must hold 3 * count + 1.
void EncodeDiskName(const uint16_t* units, size_t count, char* bytes) {
  auto* out = reinterpret_cast<uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = units[i];
    // A high unit followed by a low one is a pair. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600, written as F0 9F 98 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      *out++ = static_cast<uint8_t>(0xF0 | (c >> 18));
      *out++ = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      *out++ = static_cast<uint8_t>(c - 0xDC00);
    } else if (c < 0x80) {
      *out++ = static_cast<uint8_t>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<uint8_t>(0xC0 | (c >> 6));
      *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<uint8_t>(0xE0 | (c >> 12));
      *out++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    }
  }
  *out = 0;
}

// Exactly one character, r, w or a. Longer modes such as "rb" or "r+" are refused.
bool ValidMode(const char* mode) {
  return mode != nullptr && (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') &&
         mode[1] == '\0';
}

// Opens the file named by UTF-16 units with the mode.
int32_t OpenFileUnits(Channel* channel, const uint16_t* units, size_t count, char mode) {
  // Three bytes per unit covers the worst case: a pair takes four bytes for two units, and any
  // single unit takes at most three.
  auto* path = static_cast<char*>(Allocate_(3 * count + 1, nullptr, QV_SOURCE, __LINE__));
  EncodeDiskName(units, count, path);
  // w truncates, a creates without truncating and seeks to the end below, and r opens only an
  // existing file.
  int flags = mode == 'r' ? O_RDONLY : mode == 'w' ? O_WRONLY | O_CREAT | O_TRUNC
                                                   : O_WRONLY | O_CREAT;
  int descriptor = os::Open(path, flags, 0666);
  // errno is saved before the free, so the open's error survives it.
  int error = errno;
  UnAllocate_(path);
  if (descriptor < 0) {
    // A missing file, or a path through something that is not a directory, is raised as the
    // runtime ENOENT. Every other error is raised as the system error.
    if (error == ENOENT || error == ENOTDIR) {
      QV_FAIL_RUNTIME(ENOENT);
    } else {
      QV_FAIL_SYSTEM(error);
    }
    return 0;
  }
  // Append is a single seek to the end at open. No append flag is set, so later writes follow from
  // the current position.
  if (mode == 'a' && os::Seek(descriptor, 0, SEEK_END) < 0) {
    error = errno;
    os::Close(descriptor);
    QV_FAIL_SYSTEM(error);
    return 0;
  }
  // ownsHandle is set to 1 for the descriptor opened here.
  MarkPlain(channel, 1);
  channel->handle = static_cast<uint64_t>(descriptor);
  return 1;
}

}  // namespace

}  // namespace qv

extern "C" {

// ---- creation and settings ----------------------------------------------------

QV_API Channel* ChannelNewEx(int32_t readTimeout, int32_t writeTimeout, int32_t connectTimeout) {
  // The zeroed allocation leaves every other field 0: portMin 0 means no outbound range, and
  // scrambling is off.
  auto* channel = static_cast<Channel*>(Allocate0_(sizeof(Channel), QV_SOURCE, __LINE__));
  channel->handle = CHANNEL_NO_HANDLE;
  channel->readTimeout = readTimeout < 0 ? -1 : readTimeout;
  channel->writeTimeout = writeTimeout < 0 ? -1 : writeTimeout;
  channel->connectTimeout = connectTimeout < 0 ? -1 : connectTimeout;
  channel->portMax = 65535;
  channel->descriptor = -1;
  return channel;
}

QV_API Channel* ChannelNew(int32_t readTimeout, int32_t writeTimeout) {
  return ChannelNewEx(readTimeout, writeTimeout, -1);
}

// Counts the Channel plus the extra memory its transport declares; a null channel counts 0.
QV_API uint64_t ChannelGetMemorySize(const Channel* channel) {
  if (channel == nullptr) return 0;
  return sizeof(Channel) + qv::TransportOf(channel).extraMemory;
}

QV_API int32_t ChannelSetReadTimeout(Channel* channel, int32_t milliseconds) {
  return qv::SetTimeout(channel, &channel->readTimeout, milliseconds);
}

QV_API int32_t ChannelSetWriteTimeout(Channel* channel, int32_t milliseconds) {
  return qv::SetTimeout(channel, &channel->writeTimeout, milliseconds);
}

// Stored as given, unlike the transfer time-outs. Its users test only >= 0 or < 0, so every
// negative value means no time-out.
QV_API void ChannelSetConnectTimeout(Channel* channel, int32_t milliseconds) {
  channel->connectTimeout = milliseconds;
}

QV_API void ChannelSetOutboundPortRange(Channel* channel, uint16_t min, uint16_t max) {
  // min must not exceed max. portNext restarts at min, so the next outbound connect tries the
  // lowest port first.
  QV_ASSERT(min <= max);
  channel->portMin = min;
  channel->portMax = max;
  channel->portNext = min;
}

QV_API void ChannelSetObfuscationKey(Channel* channel, uint64_t key) {
  // UINT64_MAX turns scrambling off and leaves the keys alone. Any other key turns it on and
  // becomes both the read key and the write key.
  if (key == UINT64_MAX) {
    channel->scrambling = 0;
    return;
  }
  channel->scrambling = 1;
  channel->readKey = key;
  channel->writeKey = key;
}

// Returns 1 on success, or 0 with the system error raised.
QV_API int32_t SetNonBlocking(uint64_t socket, int32_t on) {
  if (qv::os::SetNonBlocking(static_cast<int>(socket), on != 0) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

// ---- connecting -------------------------------------------------------------------

QV_API int32_t ChannelConnect(Channel* channel, const TCPAddr* endpoint) {
  // Read before the disconnect; a negative value means the connect waits without limit.
  bool connectTimeout = channel->connectTimeout >= 0;
  // The previous connection is released first. Then the flags are reset, with ownership and the
  // socket flag set; ConnectLocal changes those for local names.
  ChannelDisconnect(channel);
  qv::MarkPlain(channel, 1);
  channel->isSocket = 1;
  if (endpoint->ip.family == FAMILY_UNIX) return qv::ConnectLocal(channel, endpoint);
  // The any-address cannot be a destination, so it is refused before a socket is made.
  if (IPAddrIsAnyPtr(&endpoint->ip)) {
    QV_THROW(QV_ERR_GENERAL, "can not connect to INADDR_ANY");
    return 0;
  }
  // The socket and the target both go through EffectiveFamily, so the address passed to connect
  // matches the socket's family.
  int socketFamily = qv::SocketFamily(qv::EffectiveFamily(endpoint->ip.family));
  int descriptor = qv::os::NewSocket(socketFamily, SOCK_STREAM);
  if (descriptor < 0) {
    QV_RETHROW_IN("ChannelSocket", "error creating socket");
    return 0;
  }
  // The handle is stored before binding and connecting, so the failure path can release the socket
  // through the transport.
  channel->handle = static_cast<uint64_t>(descriptor);
  // Bind failures are only logged; the connect goes on without a chosen local port.
  qv::BindOutbound(channel, descriptor, socketFamily);
  TCPAddr target = *endpoint;
  target.ip.family = qv::EffectiveFamily(target.ip.family);
  if (!qv::ConnectSocket(channel, descriptor, &target, connectTimeout)) {
    qv::TransportOf(channel).release(channel, false);
    return 0;
  }
  return 1;
}

// Tries the addresses in order and stops at the first that connects. Each ChannelConnect releases
// the previous attempt, so after all fail the raised error is the last one's.
QV_API int32_t ChannelConnectMultiple(Channel* channel, const TCPAddrArray* endpoints) {
  if (endpoints->count == 0) {
    QV_THROW(QV_ERR_INVALID, "ChannelConnectMultiple: no TCP addresses given");
    return 0;
  }
  for (uint32_t i = 0; i < endpoints->count; ++i) {
    if (ChannelConnect(channel, &endpoints->data[i])) return 1;
  }
  return 0;
}

QV_API int32_t ChannelConnectNamedPipeWithFlags(Channel* channel, const TCPAddr* endpoint,
                                                uint32_t flags) {
  (void)flags;  // open flags of the other platform's pipes; nothing matches them here
  // Only local socket names can be reached. Any other family disconnects the channel and returns
  // 0.
  if (endpoint->ip.family != FAMILY_UNIX) {
    ChannelDisconnect(channel);
    return 0;
  }
  return ChannelConnect(channel, endpoint);
}

// Succeeds only when the peer of a local socket runs as this process's effective user. No identity
// changes hands; a different user gives EPERM.
QV_API int32_t ChannelImpersonateNamedPipeClient(Channel* channel) {
  if (!qv::TransportOf(channel).localSocket || !qv::HasHandle(channel)) return 0;
  uid_t peer = 0;
  if (qv::os::PeerUser(qv::Descriptor(channel), &peer) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  if (peer != geteuid()) {
    QV_FAIL_SYSTEM(EPERM);
    return 0;
  }
  return 1;
}

QV_API void ChannelAttachVirtual(Channel* channel, ChannelReadFunction read,
                                 ChannelWriteFunction write, ChannelControlFunction close,
                                 ChannelControlFunction shutdown, ChannelControlFunction sync,
                                 void* context) {
  // The callbacks and context are copied into a record owned through virtualChannel. The handle is
  // none, so transfers go through the callbacks.
  ChannelDisconnect(channel);
  qv::MarkPlain(channel, 1);
  channel->isVirtual = 1;
  channel->handle = CHANNEL_NO_HANDLE;
  auto* record =
      static_cast<ChannelVirtual*>(Allocate_(sizeof(ChannelVirtual), nullptr, QV_SOURCE, __LINE__));
  *record = ChannelVirtual{read, write, close, shutdown, sync, context};
  channel->virtualChannel = record;
}

QV_API void ChannelMemoryIO(Channel* channel, const void* data, uint64_t size,
                            UByteArray* output) {
  // The memory state starts at offset 0 with the magic value that ChannelMemoryIOReadOffs checks.
  // It becomes the context of a virtual channel that has no shutdown or sync callback.
  auto* io = static_cast<qv::MemoryIO*>(Allocate_(sizeof(qv::MemoryIO), nullptr, QV_SOURCE,
                                                  __LINE__));
  *io = qv::MemoryIO{MEMIO_MAGIC, static_cast<const uint8_t*>(data), size, 0, output};
  ChannelAttachVirtual(channel, qv::MemoryRead, qv::MemoryWrite, qv::MemoryClose, nullptr,
                       nullptr, io);
}

QV_API void ChannelMemoryReader(Channel* channel, const void* data, uint64_t size) {
  // Read-only: there is no output array to write into.
  ChannelMemoryIO(channel, data, size, nullptr);
}

QV_API void ChannelMemoryWriter(Channel* channel, UByteArray* output) {
  // Write-only: there are no input bytes and the size is 0.
  ChannelMemoryIO(channel, nullptr, 0, output);
}

// Returns how far reads have got into the memory input. Without a virtual context it returns -1
// with an error, and a context of another kind trips the magic assertion.
QV_API int64_t ChannelMemoryIOReadOffs(const Channel* channel) {
  if (channel == nullptr || channel->virtualChannel == nullptr ||
      channel->virtualChannel->context == nullptr) {
    QV_THROW(QV_ERR_GENERAL, "null channel");
    return -1;
  }
  const auto* t = static_cast<const qv::MemoryIO*>(channel->virtualChannel->context);
  QV_ASSERT(t->magic == MEMIO_MAGIC);
  return static_cast<int64_t>(t->offset);
}

QV_API int32_t ChannelSetFD(Channel* channel, int32_t descriptor, int32_t owns) {
  // The old connection is released even when the new descriptor is then refused as negative.
  ChannelDisconnect(channel);
  if (descriptor < 0) {
    QV_FAIL_INVALID();
    return 0;
  }
  qv::MarkPlain(channel, owns);
  channel->handle = static_cast<uint64_t>(descriptor);
  // The descriptor field records the number only when the channel owns it; otherwise it stays -1.
  channel->descriptor = owns ? descriptor : -1;
  return 1;
}

QV_API int32_t ChannelSetChannelFD(Channel* channel, uint64_t handle, int32_t owns) {
  ChannelDisconnect(channel);
  qv::MarkPlain(channel, owns);
  // The handle is taken as given, with no range check, unlike ChannelSetFD.
  channel->handle = handle;
  return 1;
}

QV_API int32_t ChannelCreatePipe(int32_t* descriptors) {
  int ends[2];
  // On failure the caller's array is left untouched; on success [0] and [1] receive the two ends.
  if (qv::os::NewPipe(ends) != 0) return 0;
  descriptors[0] = ends[0];
  descriptors[1] = ends[1];
  return 1;
}

QV_API int32_t ChannelOpenFile(Channel* channel, const char* name, const char* mode) {
  ChannelDisconnect(channel);
  if (!qv::ValidMode(mode)) {
    QV_FAIL_INVALID();
    return 0;
  }
  size_t length = std::strlen(name);
  // At most one unit per input byte, plus one, which is the size DecodeUtf8Name needs.
  auto* units = static_cast<uint16_t*>(
      Allocate_((length + 1) * sizeof(uint16_t), nullptr, QV_SOURCE, __LINE__));
  size_t count = 0;
  int32_t result = 0;
  if (!qv::DecodeUtf8Name(name, units, &count)) {
    QV_FAIL_INVALID();
  } else {
    result = qv::OpenFileUnits(channel, units, count, mode[0]);
  }
  qv::os::ErrorPreserver preserve;
  UnAllocate_(units);
  return result;
}

QV_API int32_t ChannelOpenFileUCS2(Channel* channel, const uint16_t* name, uint32_t length,
                                   const char* mode) {
  ChannelDisconnect(channel);
  if (!qv::ValidMode(mode)) {
    QV_FAIL_INVALID();
    return 0;
  }
  size_t count = 0;
  while (count < length && name[count] != 0) ++count;  // the name ends at a NUL unit
  return qv::OpenFileUnits(channel, name, count, mode[0]);
}

QV_API int32_t ChannelFileSeek(Channel* channel, int64_t offset) {
  if (!qv::IsFile(channel)) {
    QV_THROW(QV_ERR_GENERAL, "ChannelFileSeek: the Channel is not a file");
    return 0;
  }
  // Pending writes are flushed and read-ahead is dropped, so the seek starts from the true file
  // position.
  if (!ChannelFlush(channel)) return 0;
  channel->readPosition = 0;
  channel->readCount = 0;
  // A negative offset seeks from the end, so -10 means ten bytes before the end. Offsets of 0 and
  // above count from the start.
  if (qv::os::Seek(qv::Descriptor(channel), offset, offset < 0 ? SEEK_END : SEEK_SET) < 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t ChannelFileTell(Channel* channel, int64_t* position) {
  if (!qv::IsFile(channel)) {
    QV_THROW(QV_ERR_GENERAL, "ChannelFileSeek: the Channel is not a file");
    return 0;
  }
  if (!ChannelFlush(channel)) return 0;
  int64_t current = qv::os::Seek(qv::Descriptor(channel), 0, SEEK_CUR);
  if (current < 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  *position = current - (channel->readCount - channel->readPosition);
  return 1;
}

QV_API int32_t ChannelFileTruncate(Channel* channel, uint64_t size, int32_t fill,
                                   int32_t /*unused*/) {
  if (!qv::IsFile(channel)) {
    QV_THROW(QV_ERR_GENERAL, "ChannelFileTruncate: the Channel is not a file");
    return 0;
  }
  // Bytes written before the change belong before it, and bytes read ahead
  // come from before it.
  if (!ChannelFlush(channel)) return 0;
  channel->readPosition = 0;
  channel->readCount = 0;
  int descriptor = qv::Descriptor(channel);
  // A failed size change returns 0 at once, before the position moves.
  if (!qv::os::SetFileSize(descriptor, size, fill != 0)) return 0;
  // Growing with fill writes the zeros at their offsets and leaves the
  // position alone; the next write must not land inside them, so it goes
  // to the new end in both cases.
  if (qv::os::Seek(descriptor, static_cast<int64_t>(size), SEEK_SET) < 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

// ---- state -------------------------------------------------------------------------

QV_API int32_t ChannelConnected(const Channel* channel) {
  return qv::TransportOf(channel).connected(channel);
}

QV_API int32_t ChannelIsSocket(const Channel* channel) { return channel->isSocket; }

// Gives the local address when peer is 0 and the remote one otherwise. It needs a connected
// channel that holds a handle.
QV_API int32_t ChannelGetAddr(const Channel* channel, TCPAddr* endpoint, int32_t peer) {
  if (!ChannelConnected(channel) || !qv::HasHandle(channel)) {
    QV_FAIL_INVALID();
    return 0;
  }
  return qv::SocketEndpoint(qv::Descriptor(channel), peer != 0, endpoint);
}

// Reads the peer address of a connected TCP channel and returns PeerSecurityFlags for it. Any
// failure returns -1 with an error.
QV_API int32_t ChannelGetSecurityFlags(const Channel* channel) {
  if (!ChannelConnected(channel) || !qv::TransportOf(channel).tcp || !qv::HasHandle(channel)) {
    QV_FAIL_INVALID();
    return -1;
  }
  sockaddr_storage storage;
  socklen_t length = 0;
  if (qv::os::SocketAddress(qv::Descriptor(channel), true, &storage, &length) != 0) {
    QV_FAIL_ERRNO();
    return -1;
  }
  TCPAddr endpoint;
  if (!qv::FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length, &endpoint)) {
    QV_FAIL_INVALID();
    return -1;
  }
  return qv::PeerSecurityFlags(endpoint);
}

// ---- ending --------------------------------------------------------------------------

QV_API void ChannelDisconnect(Channel* channel) {
  // Releases without claiming a flush happened; ChannelClose passes whether its own flush
  // succeeded.
  qv::TransportOf(channel).release(channel, false);
}

QV_API int32_t ChannelDisconnectFD(uint64_t socket) {
  // Shuts both directions of the socket without closing the descriptor.
  if (qv::os::Shutdown(static_cast<int>(socket), SHUT_RDWR) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  return 1;
}

QV_API int32_t ChannelShutdown(Channel* channel) {
  return qv::TransportOf(channel).shutdown(channel);
}

QV_API int32_t ChannelClose(Channel* channel) {
  // A null channel closes successfully with nothing to do.
  if (channel == nullptr) return 1;
  // Only a channel with a handle flushes: bytes left in a virtual
  // channel's buffer are the caller's to flush.
  bool flushed = !qv::HasHandle(channel) || channel->writeCount == 0 || ChannelFlush(channel);
  // After a failed flush the connection is dropped quietly, keeping the
  // flush's error: it says why the close failed.
  int32_t result = qv::TransportOf(channel).release(channel, flushed) && flushed ? 1 : 0;
  // The SSL context and the Channel itself are freed whatever the result, so the pointer must not
  // be used after this call.
  qv::FreeSslContext(channel);
  UnAllocate_(channel);
  return result;
}

}  // extern "C"
