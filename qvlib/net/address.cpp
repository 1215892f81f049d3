// IP addresses and TCP endpoints: construction, comparison, masks, parsing,
// resolution, printing, local socket names and peer ownership.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/address.h>
#include <qvlib/memory.h>
#include <qvlib/mutex.h>
#include <qvlib/strings.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "base/internal.h"
#include "net/internal.h"

namespace qv {
namespace {

// Host parts longer than this are refused by SplitHostPort, and its buffers hold this many
// characters plus the NUL.
constexpr uint32_t kMaxHostLength = 254;   // characters of a host part
// Local socket names may have at most 15 characters; IPAddrEqualsPtr compares local names over
// this many bytes.
constexpr uint32_t kMaxSocketName = 15;    // characters of a local socket name

// Used wherever a family of 0 means "the default": ToSockaddr, IPAddrAny, IPAddrLocal and the
// resolver's preferred family. It changes only through QVSetDefaultFamily, after a probe socket
// opens.
constinit std::atomic<uint32_t> defaultFamily{FAMILY_IPV4};

// The local socket base name (NULL: "sock") and its lock.
constinit Mutex socketBaseLock = MUTEX_INITIALIZER;
// Holds a heap copy owned by this file. It is replaced by QVUnixSocketSetBase and read only under
// socketBaseLock.
constinit const char* socketBase = nullptr;

// Held while a resolver error code becomes text.
constinit Mutex resolverErrorLock = MUTEX_INITIALIZER;

// Bit width of an IP family: 32 or 128. The 0 for any other family, including FAMILY_UNIX, is what
// the mask, compare and prefix routines test to refuse non-IP records.
uint32_t Width(uint32_t family) {
  return family == FAMILY_IPV4 ? 32 : family == FAMILY_IPV6 ? 128 : 0;
}

// IPv4 values are kept as host-order integers, so bytes {192,168,0,1} read as 0xC0A80001.
uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// Inverse of ReadBigEndian32: 0xC0A80001 becomes the bytes 192,168,0,1, most significant first.
void WriteBigEndian32(uint32_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// True only for IPv6 addresses whose first 12 bytes are ten zeros then 0xFF 0xFF, the
// ::ffff:a.b.c.d form that carries an IPv4 address in its last four bytes.
bool IsMapped(const IPAddr& address) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return address.family == FAMILY_IPV6 &&
         std::memcmp(address.address.v6, kPrefix, sizeof(kPrefix)) == 0;
}

// The IPv4 value of an IPv4 or IPv4-mapped address; false for any other.
bool Ipv4Value(const IPAddr& address, uint32_t* value) {
  // A plain IPv4 record already holds the host-order value.
  if (address.family == FAMILY_IPV4) {
    *value = address.address.v4;
    return true;
  }
  if (IsMapped(address)) {
    *value = ReadBigEndian32(address.address.v6 + 12);
    return true;
  }
  return false;
}

// Writes the IPv4-mapped IPv6 form of a host-order value. For example, 0xC0A80001 becomes
// ::ffff:c0a8:1. The record is built in a zeroed temporary, so no earlier bytes of *address
// survive beside the new ones.
void SetMapped(IPAddr* address, uint32_t value) {
  IPAddr mapped{};
  mapped.address.v6[10] = 0xFF;
  mapped.address.v6[11] = 0xFF;
  WriteBigEndian32(value, mapped.address.v6 + 12);
  mapped.family = FAMILY_IPV6;
  *address = mapped;
}

// The network-order bytes of an IP address; their number (4 or 16), or 0.
uint32_t NetworkBytes(const IPAddr& address, uint8_t* bytes) {
  // The IPv4 integer is serialised big-endian so masks apply left to right as for IPv6.
  if (address.family == FAMILY_IPV4) {
    WriteBigEndian32(address.address.v4, bytes);
    return 4;
  }
  if (address.family == FAMILY_IPV6) {
    std::memcpy(bytes, address.address.v6, 16);
    return 16;
  }
  return 0;
}

// Any family other than IPv4 is stored as 16 bytes. Callers reach this only after Width has passed
// the family as IPv4 or IPv6.
void StoreNetworkBytes(const uint8_t* bytes, IPAddr* address) {
  if (address->family == FAMILY_IPV4) {
    address->address.v4 = ReadBigEndian32(bytes);
  } else {
    std::memcpy(address->address.v6, bytes, 16);
  }
}

// Builds the mask of the first (left) or last bits of an n-byte address.
void BuildMask(uint32_t n, uint32_t bits, bool left, uint8_t* mask) {
  // The whole mask starts at zero, so bytes past the covered bits stay 0.
  std::memset(mask, 0, n);
  // Example: n=4, bits=12, left gives FF F0 00 00. With left false, the 12 bits fill from the end:
  // 00 00 0F FF.
  for (uint32_t i = 0; i < n && bits > 0; ++i) {
    // Each byte takes up to 8 of the remaining bits. A partial byte shifts 0xFF so that the kept
    // bits sit at the high end (left) or the low end (right).
    uint32_t take = bits >= 8 ? 8 : bits;
    bits -= take;
    uint8_t part = left ? static_cast<uint8_t>(0xFF << (8 - take))
                        : static_cast<uint8_t>(0xFF >> (8 - take));
    mask[left ? i : n - 1 - i] = part;
  }
}

// Compares only the masked bits of two addresses of the same family. Different families, non-IP
// families and bits above the width give false. bits=0 makes every same-family pair equal.
bool EqualsWithMask(const IPAddr& a, const IPAddr& b, uint32_t bits, bool left) {
  if (a.family != b.family) return false;
  uint32_t width = Width(a.family);
  if (width == 0 || bits > width) return false;
  uint8_t x[16], y[16], mask[16];
  uint32_t n = NetworkBytes(a, x);
  NetworkBytes(b, y);
  BuildMask(n, bits, left, mask);
  for (uint32_t i = 0; i < n; ++i) {
    if ((x[i] & mask[i]) != (y[i] & mask[i])) return false;
  }
  return true;
}

int32_t MaskInPlace(IPAddr* address, uint32_t bits, bool left) {
  uint32_t width = Width(address->family);
  if (width == 0 || bits > width) return 0;
  uint8_t bytes[16], mask[16];
  uint32_t n = NetworkBytes(*address, bytes);
  BuildMask(n, bits, left, mask);
  for (uint32_t i = 0; i < n; ++i) bytes[i] &= mask[i];
  StoreNetworkBytes(bytes, address);
  return 1;
}

int32_t CopyWithMask(IPAddr* destination, const IPAddr* source, uint32_t bits, bool left) {
  if (destination->family != source->family) return 0;
  uint32_t width = Width(source->family);
  if (width == 0 || bits > width) return 0;
  uint8_t to[16], from[16], mask[16];
  uint32_t n = NetworkBytes(*destination, to);
  NetworkBytes(*source, from);
  BuildMask(n, bits, left, mask);
  for (uint32_t i = 0; i < n; ++i) {
    // The complement of the mask keeps destination's bits, and the mask takes source's.
    to[i] = static_cast<uint8_t>((to[i] & ~mask[i]) | (from[i] & mask[i]));
  }
  StoreNetworkBytes(to, destination);
  return 1;
}

// Exactly four decimal fields of at most 255 separated by single dots.
bool ParseDottedQuad(const char* text, uint32_t* value) {
  uint32_t result = 0;
  const char* p = text;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (*p != '.') return false;
      ++p;
    }
    // Every field must start with a digit, which rejects empty fields such as "1..2.3" and signs.
    if (*p < '0' || *p > '9') return false;
    uint32_t octet = 0;
    while (IsAsciiDigit(*p)) {
      octet = octet * 10 + static_cast<uint32_t>(*p - '0');
      // Rejecting as soon as an octet passes 255 also stops long digit runs from overflowing.
      // Leading zeros are accepted, so "010" reads as 10.
      if (octet > 255) return false;
      ++p;
    }
    result = (result << 8) | octet;
  }
  // Trailing text, such as a fifth field or a port, rejects the whole string.
  if (*p != '\0') return false;
  *value = result;
  return true;
}

// An IPv6 literal, with optional brackets and scope, into address.
bool ParseIpv6(const char* text, IPAddr* address) {
  // Example: "[fe80::1%eth0]" loses its brackets (length - 2), then everything from '%' on,
  // leaving "fe80::1" for inet_pton. The scope is discarded.
  size_t length = std::strlen(text);
  if (text[0] == '[') {
    // A bracket pair needs at least one character inside, and the closing bracket must be last.
    if (length < 3 || text[length - 1] != ']') return false;
    ++text;
    length -= 2;
  }
  const char* percent = static_cast<const char*>(std::memchr(text, '%', length));
  if (percent != nullptr) length = static_cast<size_t>(percent - text);
  char literal[INET6_ADDRSTRLEN];
  // A literal too long for the buffer cannot be a valid address and is refused before copying.
  if (length >= sizeof(literal)) return false;
  std::memcpy(literal, text, length);
  literal[length] = '\0';
  in6_addr parsed;
  if (inet_pton(AF_INET6, literal, &parsed) != 1) return false;
  // in6_addr holds network-order bytes, the same layout as address.v6. The family is set only on
  // success.
  std::memcpy(address->address.v6, &parsed, 16);
  address->family = FAMILY_IPV6;
  return true;
}

// "/name": a local socket name.
bool SetLocalSocketName(IPAddr* address, const char* name) {
  // Errors are raised here, so the caller just returns false.
  size_t length = std::strlen(name);
  if (length > kMaxSocketName) {
    QV_THROW(QV_ERR_INVALID, "socket name too long");
    return false;
  }
  if (std::strpbrk(name, "/\\") != nullptr) {
    QV_THROW(QV_ERR_INVALID, "socket name must not contain '/' and '\\' chars");
    return false;
  }
  // The name field is zero-filled before the copy, so names shorter than the field end in NULs and
  // compare by bytes.
  std::memset(address->address.name, 0, sizeof(address->address.name));
  std::memcpy(address->address.name, name, length);
  address->family = FAMILY_UNIX;
  return true;
}

// The destination of resolved addresses: one record, or one of two arrays.
struct Results {
  // Set by IPAddrSetHost: one address, with the resolver choosing among results.
  IPAddr* single;
  // Set by the Multiple variants, which receive every usable result. Append uses endpoints
  // whenever addresses is null.
  IPAddrArray* addresses;
  TCPAddrArray* endpoints;
  // How many records Append has added. Resolve uses it to tell an empty multi-result from success.
  uint32_t appended;
};

// Endpoints get the address with port 0. TCPAddrSetHostPortMultiple sets the port on all of them
// afterwards.
void Append(Results* results, const IPAddr& address) {
  if (results->addresses != nullptr) {
    ArrayAppend(results->addresses, address);
  } else {
    TCPAddr endpoint{};
    endpoint.ip = address;
    ArrayAppend(results->endpoints, endpoint);
  }
  ++results->appended;
}

// An IP address from a resolver result that is long enough to hold one.
bool ResultAddress(const addrinfo* info, IPAddr* address) {
  // A sockaddr_in6 needs 24 bytes to reach the end of its address field (8 before it, 16 of
  // address), and a sockaddr_in needs 8. Shorter results are unusable.
  if (info->ai_family == AF_INET6) {
    if (info->ai_addrlen < 24) return false;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
    std::memcpy(address->address.v6, &in6->sin6_addr, 16);
    address->family = FAMILY_IPV6;
    return true;
  }
  // Anything not IPv6 is read as IPv4. Resolve has already dropped families other than AF_INET and
  // AF_INET6.
  if (info->ai_addrlen < 8) return false;
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
  address->address.v4 = ntohl(in4->sin_addr.s_addr);
  address->family = FAMILY_IPV4;
  return true;
}

// Resolves a host name with getaddrinfo. In single mode it keeps the first preferred-family
// address, or else the first fallback one. In multi mode it appends every usable result in
// resolver order. The preference follows DefaultFamily.
bool Resolve(const char* host, Results* results) {
  addrinfo hints{};
  // Asking for TCP stream sockets gives one entry per address rather than one per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) {
    // The error text is raised under the mutex, with the name of the public entry point as its
    // call site.
    MutexLock(&resolverErrorLock);
    QV_THROW_IN("IPAddrSetHost_", QV_ERR_GENERAL, "%s", gai_strerror(rc));
    MutexUnlock(&resolverErrorLock);
    return false;
  }
  int preferred = DefaultFamily() == FAMILY_IPV6 ? AF_INET6 : AF_INET;
  int fallback = preferred == AF_INET6 ? AF_INET : AF_INET6;
  IPAddr taken{};
  for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
    if (info->ai_family != preferred && info->ai_family != fallback) continue;
    IPAddr candidate{};
    bool usable = ResultAddress(info, &candidate);
    // Multi mode appends each usable result and never sets taken, so success there rests on
    // appended.
    if (results->single == nullptr) {
      if (usable) Append(results, candidate);
      continue;
    }
    if (!usable) {
      taken.family = 0;  // a malformed result spoils what was taken before it
      continue;
    }
    // A preferred-family result ends the search even if a fallback was taken earlier.
    if (info->ai_family == preferred) {
      taken = candidate;
      break;
    }
    // Only the first fallback result is kept while no preferred one has appeared.
    if (taken.family == 0) taken = candidate;
  }
  freeaddrinfo(list);
  // *results->single is written only when an address was found; a failed lookup leaves it as it
  // was.
  if (results->single != nullptr && taken.family != 0) *results->single = taken;
  // In single mode appended stays 0, so a missing or spoiled taken address raises "Could not
  // resolve host".
  if (taken.family == 0 && results->appended == 0) {
    QV_THROW_IN("IPAddrSetHost_", QV_ERR_INVALID, "Could not resolve host");
    return false;
  }
  return true;
}

// Numeric address, local socket name or host name, into results.
bool SetHost(const char* text, Results* results) {
  // Chooses the route by text: a leading '/' names a local socket, a numeric IPv4 or IPv6 literal
  // needs no lookup, and anything else goes to the resolver.
  IPAddr address{};
  if (text[0] == '/') {
    if (!SetLocalSocketName(&address, text + 1)) return false;
  } else if (!IPAddrSetIP(&address, text)) {
    return Resolve(text, results);
  }
  // A literal or socket name gives exactly one record in either mode.
  if (results->single != nullptr) {
    *results->single = address;
  } else {
    Append(results, address);
  }
  return true;
}

// Splits text at the first separator outside a leading bracket pair: the
// host part (at most 254 characters; empty means "localhost") goes to host,
// the rest is returned through rest.
bool SplitHostPort(const char* text, char separator, char (&host)[kMaxHostLength + 1],
                   const char** rest) {
  // Inside a leading bracket pair the separator is skipped, so "[::1]:80" splits at the colon
  // after ']'. The host keeps its brackets, which ParseIpv6 strips later.
  bool bracketed = text[0] == '[';
  uint32_t i = 0;
  for (;; ++i) {
    // Running out of text, or passing 254 characters, before a separator is an error. The bound
    // keeps the copy below within host's 255 bytes.
    if (i > kMaxHostLength || text[i] == '\0') {
      QV_THROW_IN("TCPAddrSplitHostPort", QV_ERR_GENERAL, "invalid address (missing ':' char)");
      return false;
    }
    if (bracketed) {
      if (text[i] == ']') bracketed = false;
      continue;
    }
    if (text[i] == separator) break;
  }
  // ":80" has an empty host part, which becomes "localhost".
  if (i == 0) {
    std::strcpy(host, "localhost");
  } else {
    std::memcpy(host, text, i);
    host[i] = '\0';
  }
  *rest = text + i + 1;
  return true;
}

// True only for one or more ASCII digits; an empty string is false.
bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Appends length bytes of text to a byte array, NUL-terminated outside the
// count.
int32_t AppendText(UByteArray* array, const char* text, size_t length) {
  // Reserves room for length plus one bytes and copies the text into the space ArrayReserve
  // returns. count then advances by length only, so the trailing NUL is outside the count and the
  // next append overwrites it.
  std::memcpy(ArrayReserve(array, uint64_t{length} + 1, QV_SOURCE, __LINE__), text, length);
  array->count += static_cast<uint32_t>(length);
  array->data[array->count] = 0;
  return 1;
}

int32_t AppendText(UByteArray* array, const char* text) {
  return AppendText(array, text, std::strlen(text));
}

// Writes "a.b.c.d" for a host-order IPv4 value, most significant octet
// first, NUL-terminated; returns its length. out holds at least 16 bytes.
size_t FormatDottedQuad(uint32_t value, char* out) {
  char* p = out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (value >> shift) & 0xFF;
    if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
    *p++ = static_cast<char>('0' + octet % 10);
    if (shift != 0) *p++ = '.';
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}

}  // namespace

uint32_t DefaultFamily() { return defaultFamily.load(std::memory_order_relaxed); }

// Family 0 stands for the current default.
uint32_t EffectiveFamily(uint32_t family) { return family == 0 ? DefaultFamily() : family; }

int SocketFamily(uint32_t family) {
  return family == FAMILY_IPV4 ? AF_INET : family == FAMILY_IPV6 ? AF_INET6 : AF_UNSPEC;
}

// Fills a zeroed sockaddr_in or sockaddr_in6 in network byte order and returns its size. It
// returns 0 for non-IP families, and the caller passes that length on.
socklen_t ToSockaddr(const TCPAddr& endpoint, sockaddr_storage* storage) {
  std::memset(storage, 0, sizeof(*storage));
  uint32_t family = EffectiveFamily(endpoint.ip.family);
  if (family == FAMILY_IPV4) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(endpoint.port);
    in4->sin_addr.s_addr = htonl(endpoint.ip.address.v4);
    return sizeof(sockaddr_in);
  }
  if (family == FAMILY_IPV6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port);
    std::memcpy(&in6->sin6_addr, endpoint.ip.address.v6, 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// The result is built in a local and copied only on success, so *endpoint is untouched for short
// or unknown addresses.
bool FromSockaddr(const sockaddr* address, socklen_t length, TCPAddr* endpoint) {
  TCPAddr result{};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    result.ip.address.v4 = ntohl(in4->sin_addr.s_addr);
    result.ip.family = FAMILY_IPV4;
    result.port = ntohs(in4->sin_port);
  } else if (address->sa_family == AF_INET6 && length >= 24) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(result.ip.address.v6, &in6->sin6_addr, 16);
    result.ip.family = FAMILY_IPV6;
    result.port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  *endpoint = result;
  return true;
}

// The base is read and used while the lock is held, so QVUnixSocketSetBase cannot free it in
// between. With no base set, "sock" is used.
socklen_t LocalSocketAddress(const char* name, uint16_t port, sockaddr_un* address) {
  MutexLock(&socketBaseLock);
  socklen_t length =
      os::LocalSocketAddress(socketBase != nullptr ? socketBase : "sock", name, port, address);
  MutexUnlock(&socketBaseLock);
  return length;
}

// Looks up the TCP socket table row for an endpoint on this host. The result is bit 1 when found,
// plus 6 if the owner is the effective user and 8 if it is root. A zero or negative result from
// os::FindTcpSocket is returned unchanged.
int32_t PeerSecurityFlags(const TCPAddr& endpoint) {
  // Endpoints that are neither loopback nor bindable here are not on this host, so there is
  // nothing to look up.
  if (!IPAddrIsLocal(&endpoint.ip) && !IPAddrIsBindable(&endpoint.ip)) return 0;
  if (!os::TcpTablesAvailable()) {
    QV_THROW_IN("TCPAddrPeerGetSecurityFlags_", QV_ERR_GENERAL, "not available on this platform");
    return -1;
  }
  if (endpoint.ip.family != FAMILY_IPV4 && endpoint.ip.family != FAMILY_IPV6) {
    QV_THROW_IN("TCPAddrPeerGetSecurityFlags_", QV_ERR_GENERAL, "not implemented on this family");
    return -1;
  }
  // FindTcpSocket fills uid and inode; both start at 0 in case no row sets them.
  uint32_t uid = 0;
  unsigned long inode = 0;
  int found = 0;
  if (endpoint.ip.family == FAMILY_IPV4) {
    uint8_t bytes[4];
    // The table is searched with network-order bytes, as NetworkBytes would give.
    WriteBigEndian32(endpoint.ip.address.v4, bytes);
    found = os::FindTcpSocket(bytes, 4, endpoint.port, &uid, &inode);
    if (found == 0) {
      // A dual-stack socket lists an IPv4 endpoint in its mapped form.
      IPAddr mapped;
      SetMapped(&mapped, endpoint.ip.address.v4);
      found = os::FindTcpSocket(mapped.address.v6, 16, endpoint.port, &uid, &inode);
    }
  } else {
    found = os::FindTcpSocket(endpoint.ip.address.v6, 16, endpoint.port, &uid, &inode);
  }
  if (found <= 0) return found;
  // A row without a socket inode (a closing connection) has no owner left.
  if (inode == 0) return 1;
  int32_t flags = 1;
  // Example: a row owned by the calling user returns 1|6 = 7, and one owned by root (when not the
  // caller) returns 1|8 = 9.
  if (uid == geteuid()) flags |= 6;
  if (uid == 0) flags |= 8;
  return flags;
}

void QVTCPInit() {
  // Only "ipv6", "v6" or "6", in any letter case, change anything; every other value leaves IPv4
  // as the default.
  const char* family = std::getenv("QV_DEFAULT_FAMILY");
  if (family == nullptr || family[0] == '\0') return;
  if (strcasecmp(family, "ipv6") != 0 && strcasecmp(family, "v6") != 0 &&
      strcasecmp(family, "6") != 0) {
    return;
  }
  // QVSetDefaultFamily fails when no IPv6 socket can be opened; the default then stays as it was.
  if (!QVSetDefaultFamily(FAMILY_IPV6)) {
    QV_LOG_ERROR(QV_LEVEL_ERROR, "unable to set the family to FAMILY_IPV6 (localhost not found)");
  }
}

}  // namespace qv

extern "C" {

// ---- families and defaults --------------------------------------------------

QV_API int32_t QVIsFamilySupported(uint32_t family) {
  return family == FAMILY_IPV4 || family == FAMILY_IPV6;
}

QV_API int32_t QVIsFamilyIP(uint32_t family) {
  return family == FAMILY_IPV4 || family == FAMILY_IPV6;
}

// Width in bits: 32, 128, or 0 for other families.
QV_API uint32_t IPAddrGetFamilySize(uint32_t family) { return qv::Width(family); }

QV_API int32_t QVSetDefaultFamily(uint32_t family) {
  // Opening and closing a datagram socket tests whether the family works here. The default changes
  // only if it does.
  int fd = qv::os::NewSocket(qv::SocketFamily(family), SOCK_DGRAM);
  if (fd < 0) return 0;
  qv::os::Close(fd);
  qv::defaultFamily.store(family, std::memory_order_relaxed);
  return 1;
}

// The new text is copied before the lock is taken, so allocation happens outside it. The pointer
// swap is the only step under the lock.
QV_API void QVUnixSocketSetBase(const char* name) {
  char* copy = Strdup_(name, QV_SOURCE, __LINE__);
  MutexLock(&qv::socketBaseLock);
  const char* previous = qv::socketBase;
  qv::socketBase = copy;
  MutexUnlock(&qv::socketBaseLock);
  // The base is read only under the lock and copied there, so nobody holds
  // the old text any more.
  UnAllocate_(const_cast<char*>(previous));
}

// ---- constructors -------------------------------------------------------------

QV_API IPAddr IPAddrAny(uint32_t family) {
  // A family of 0 becomes the default; the assertion then accepts only IPv4 or IPv6. All-zero
  // bytes are the unspecified address.
  family = qv::EffectiveFamily(family);
  QV_ASSERT(family == FAMILY_IPV4 || family == FAMILY_IPV6);
  IPAddr address{};
  address.family = family;
  return address;
}

QV_API IPAddr IPAddrLocal(uint32_t family) {
  family = qv::EffectiveFamily(family);
  QV_ASSERT(family == FAMILY_IPV4 || family == FAMILY_IPV6);
  IPAddr address{};
  address.family = family;
  if (family == FAMILY_IPV4) {
    address.address.v4 = 0x7F000001;
  } else {
    address.address.v6[15] = 1;
  }
  return address;
}

// Family 0 takes the default family, through IPAddrAny.
QV_API TCPAddr TCPAddrAny(uint32_t family, uint16_t port) {
  return TCPAddrIpPort(IPAddrAny(family), port);
}

QV_API TCPAddr TCPAddrLocal(uint32_t family, uint16_t port) {
  return TCPAddrIpPort(IPAddrLocal(family), port);
}

QV_API TCPAddr TCPAddrIpPort(IPAddr address, uint16_t port) {
  TCPAddr endpoint{};
  endpoint.ip = address;
  endpoint.port = port;
  return endpoint;
}

QV_API IPAddr IPAddrFromIPAddr4(uint32_t value) {
  IPAddr address{};
  IPAddrSetAddr4(&address, value);
  return address;
}

QV_API IPAddr IPAddrFromIPAddr6(const uint8_t* bytes) {
  IPAddr address{};
  IPAddrSetAddr6(&address, bytes);
  return address;
}

QV_API void IPAddrSetAddr4(IPAddr* address, uint32_t value) {
  address->address.v4 = value;
  address->family = FAMILY_IPV4;
}

QV_API void IPAddrSetAddr6(IPAddr* address, const uint8_t* bytes) {
  std::memcpy(address->address.v6, bytes, 16);
  address->family = FAMILY_IPV6;
}

// ---- accessors and conversions -----------------------------------------------------

QV_API uint32_t IPAddrGetAddr4Ptr(const IPAddr* address) {
  errno = 0;
  uint32_t value;
  if (qv::Ipv4Value(*address, &value)) return value;
  QV_THROW(QV_ERR_GENERAL, "can not extract IPv4 address");
  return 0;
}

QV_API uint32_t IPAddrGetAddr4(IPAddr address) { return IPAddrGetAddr4Ptr(&address); }

// Fills 16 bytes: IPv6 as is, IPv4 in its mapped form ::ffff:a.b.c.d. Returns 0 for other
// families, leaving bytes untouched.
QV_API int32_t IPAddrCopyAddr6(const IPAddr* address, uint8_t* bytes) {
  if (address->family == FAMILY_IPV6) {
    std::memcpy(bytes, address->address.v6, 16);
    return 1;
  }
  if (address->family == FAMILY_IPV4) {
    IPAddr mapped;
    qv::SetMapped(&mapped, address->address.v4);
    std::memcpy(bytes, mapped.address.v6, 16);
    return 1;
  }
  return 0;
}

// Converts between IPv4 and IPv4-mapped IPv6 in either direction. The same family is a no-op
// success. Any other pairing, including plain IPv6 to IPv4, raises and returns 0.
QV_API int32_t IPAddrChangeFamily(IPAddr* address, uint32_t family) {
  if (family == 0) {
    QV_THROW(QV_ERR_INVALID, "invalid mapping family");
    return 0;
  }
  if (address->family == family) return 1;
  if (address->family == FAMILY_IPV4 && family == FAMILY_IPV6) {
    qv::SetMapped(address, address->address.v4);
    return 1;
  }
  if (family == FAMILY_IPV4 && qv::IsMapped(*address)) {
    // The value is read out before the record is reset to zeros. The IPv4 form then carries no
    // leftover IPv6 bytes.
    uint32_t value = qv::ReadBigEndian32(address->address.v6 + 12);
    *address = IPAddr{};
    IPAddrSetAddr4(address, value);
    return 1;
  }
  QV_THROW(QV_ERR_INVALID, "unable to map the address to the specified class");
  return 0;
}

// ---- tests ------------------------------------------------------------------------

QV_API int32_t IPAddrIsAny(IPAddr address) { return IPAddrIsAnyPtr(&address); }

QV_API int32_t IPAddrIsAnyPtr(const IPAddr* address) {
  if (address->family == FAMILY_IPV4) return address->address.v4 == 0;
  if (address->family == FAMILY_IPV6) {
    static constexpr uint8_t kZero[16] = {};
    return std::memcmp(address->address.v6, kZero, 16) == 0;
  }
  return 0;
}

QV_API int32_t IPAddrIsLocal(const IPAddr* address) {
  if (address->family == FAMILY_IPV4) return (address->address.v4 >> 24) == 127;
  if (address->family == FAMILY_IPV6) {
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address->address.v6, kLoopback, 16) == 0;
  }
  return 0;
}

QV_API int32_t IPAddrIsPrivate(const IPAddr* address) {
  if (address->family == FAMILY_IPV4) {
    uint32_t v = address->address.v4;
    return (v & 0xFFFF0000u) == 0xC0A80000u || (v & 0xFFF00000u) == 0xAC100000u ||
           (v & 0xFF000000u) == 0x0A000000u || (v & 0xFFFF0000u) == 0xA9FE0000u;
  }
  if (address->family == FAMILY_IPV6) {
    // For IPv6 only fe80::/10 is matched: the first byte is 0xFE and the top two bits of the
    // second are 10.
    return address->address.v6[0] == 0xFE && (address->address.v6[1] & 0xC0) == 0x80;
  }
  return 0;
}

// Binds a throwaway datagram socket to the address with port 0. Success means this host accepts
// the address as a local one. Any failure, including opening the socket, gives 0.
QV_API int32_t IPAddrIsBindable(const IPAddr* address) {
  if (!QVIsFamilyIP(address->family)) return 0;
  qv::os::ErrorPreserver preserve;
  int fd = qv::os::NewSocket(qv::SocketFamily(address->family), SOCK_DGRAM);
  if (fd < 0) return 0;
  sockaddr_storage storage;
  socklen_t length = qv::ToSockaddr(TCPAddrIpPort(*address, 0), &storage);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  qv::os::Close(fd);
  return bound;
}

// ---- comparison ---------------------------------------------------------------------

QV_API int32_t IPAddrEqualsPtr(const IPAddr* a, const IPAddr* b) {
  uint32_t x = 0, y = 0;
  bool hasX = qv::Ipv4Value(*a, &x);
  bool hasY = qv::Ipv4Value(*b, &y);
  if ((hasX && x != 0) || (hasY && y != 0)) return hasX && hasY && x == y;
  if (a->family != b->family) return 0;
  switch (a->family) {
    case FAMILY_IPV4:
      return a->address.v4 == b->address.v4;
    case FAMILY_IPV6:
      return std::memcmp(a->address.v6, b->address.v6, 16) == 0;
    case FAMILY_UNIX:
      // Local socket names compare over at most 15 bytes, the longest name SetLocalSocketName
      // allows.
      return std::strncmp(a->address.name, b->address.name, qv::kMaxSocketName) == 0;
    default:
      return 0;
  }
}

QV_API int32_t IPAddrEquals(IPAddr a, IPAddr b) { return IPAddrEqualsPtr(&a, &b); }

QV_API int32_t TCPAddrEquals(TCPAddr a, TCPAddr b) { return TCPAddrEqualsPtr(&a, &b); }

// Ports must match exactly; addresses compare as IPAddrEqualsPtr does, mapped forms included.
QV_API int32_t TCPAddrEqualsPtr(const TCPAddr* a, const TCPAddr* b) {
  return a->port == b->port && IPAddrEqualsPtr(&a->ip, &b->ip);
}

QV_API int32_t IPAddrEqualsWithLeftMask(const IPAddr* a, const IPAddr* b, uint32_t bits) {
  return qv::EqualsWithMask(*a, *b, bits, true);
}

// Same test as IPAddrEqualsWithLeftMask, taking the records by value.
QV_API int32_t IPAddrEqualsWithMask(IPAddr a, IPAddr b, uint32_t bits) {
  return qv::EqualsWithMask(a, b, bits, true);
}

QV_API int32_t IPAddrEqualsWithRightMask(const IPAddr* a, const IPAddr* b, uint32_t bits) {
  return qv::EqualsWithMask(*a, *b, bits, false);
}

// ---- masking --------------------------------------------------------------------------

QV_API int32_t IPAddrMask(IPAddr* address, uint32_t bits) {
  // Same as IPAddrMaskLeft: keeps the first bits.
  return qv::MaskInPlace(address, bits, true);
}

QV_API int32_t IPAddrMaskLeft(IPAddr* address, uint32_t bits) {
  return qv::MaskInPlace(address, bits, true);
}

QV_API int32_t IPAddrMaskRight(IPAddr* address, uint32_t bits) {
  return qv::MaskInPlace(address, bits, false);
}

// Both records must already share an IP family; 0 is returned otherwise and nothing is copied.
QV_API int32_t IPAddrCopyWithLeftMask(IPAddr* destination, const IPAddr* source,
                                      uint32_t bits) {
  return qv::CopyWithMask(destination, source, bits, true);
}

QV_API int32_t IPAddrCopyWithRightMask(IPAddr* destination, const IPAddr* source,
                                       uint32_t bits) {
  return qv::CopyWithMask(destination, source, bits, false);
}

// ---- parsing and resolution -------------------------------------------------------------

QV_API int32_t IPAddrSetIP(IPAddr* address, const char* text) {
  uint32_t value;
  // Dotted quad is tried first. Any text that is not exactly four fields is then tried as IPv6.
  if (qv::ParseDottedQuad(text, &value)) {
    IPAddrSetAddr4(address, value);
    return 1;
  }
  // The family is cleared, so a failed parse leaves a record of family 0 rather than a stale
  // family.
  address->family = 0;
  return qv::ParseIpv6(text, address);
}

QV_API int32_t IPAddrSetHost(IPAddr* address, const char* text) {
  qv::Results results{address, nullptr, nullptr, 0};
  return qv::SetHost(text, &results);
}

// count is reset first, so the array holds only this call's results.
QV_API int32_t IPAddrSetHostMultiple(IPAddrArray* addresses, const char* text) {
  addresses->count = 0;
  qv::Results results{nullptr, addresses, nullptr, 0};
  return qv::SetHost(text, &results);
}

QV_API int32_t TCPAddrSetPort(uint16_t* port, const char* text) {
  // An empty port text means port 0.
  if (text[0] == '\0') {
    *port = 0;
    return 1;
  }
  // Decimal ports are checked digit by digit, so "65536" or longer runs raise before the value can
  // overflow.
  if (qv::AllDigits(text)) {
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      if (value > 65535) {
        QV_THROW(QV_ERR_GENERAL, "invalid port number");
        return 0;
      }
    }
    *port = static_cast<uint16_t>(value);
    return 1;
  }
  qv::os::ErrorPreserver preserve;  // an unknown service records nothing
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // Non-numeric text is looked up as a TCP service name in the system services database. An
  // unknown name returns 0 without raising.
  if (getservbyname_r(text, "tcp", &entry, buffer, sizeof(buffer), &found) != 0 ||
      found == nullptr) {
    return 0;
  }
  *port = ntohs(static_cast<uint16_t>(found->s_port));
  return 1;
}

// Example: "example.org:443" splits into "example.org" and "443". The host resolves into
// endpoint->ip, then the port is parsed. A failure in a later step leaves the earlier fields
// already written.
QV_API int32_t TCPAddrSetHostPort(TCPAddr* endpoint, const char* text) {
  char host[qv::kMaxHostLength + 1];
  const char* portText;
  if (!qv::SplitHostPort(text, ':', host, &portText)) return 0;
  if (!IPAddrSetHost(&endpoint->ip, host)) return 0;
  return TCPAddrSetPort(&endpoint->port, portText);
}

QV_API int32_t TCPAddrSetHostPortMultiple(TCPAddrArray* endpoints, const char* text) {
  endpoints->count = 0;
  char host[qv::kMaxHostLength + 1];
  const char* portText;
  if (!qv::SplitHostPort(text, ':', host, &portText)) return 0;
  qv::Results results{nullptr, nullptr, endpoints, 0};
  if (!qv::SetHost(host, &results)) return 0;
  uint16_t port;
  if (!TCPAddrSetPort(&port, portText)) return 0;
  // The port is parsed only after resolution and is stamped on every endpoint.
  for (uint32_t i = 0; i < endpoints->count; ++i) endpoints->data[i].port = port;
  return 1;
}

QV_API int32_t TCPAddrGetHostPort(const char* text, UByteArray* host, uint16_t* port) {
  char hostText[qv::kMaxHostLength + 1];
  const char* portText;
  if (!qv::SplitHostPort(text, ':', hostText, &portText)) return 0;
  // Makes sure at least 256 bytes are free; a host part has at most 254 characters plus its NUL.
  if (host->capacity - host->count < 256) ArrayGrowExact(host, host->count + 256);
  if (!qv::AppendText(host, hostText)) return 0;
  return TCPAddrSetPort(port, portText);
}

QV_API int32_t TCPAddrParsePortArg(TCPAddr* endpoint, const char* text) {
  // "/base/name:port" sets the local socket base to "base", then parses "/name:port" as a local
  // socket endpoint. Text with only the leading '/' goes straight to TCPAddrSetHostPort.
  if (text[0] == '/') {
    const char* second = std::strchr(text + 1, '/');
    if (second == nullptr) return TCPAddrSetHostPort(endpoint, text);
    char* base = Strndup_(text + 1, static_cast<uint32_t>(second - text - 1), QV_SOURCE,
                          __LINE__);
    QVUnixSocketSetBase(base);
    UnAllocate_(base);
    return TCPAddrSetHostPort(endpoint, second);
  }
  // A bare number such as "8080" means that port on the any-address of the default family.
  if (qv::AllDigits(text)) {
    uint64_t value = 0;
    // Accumulation stops once the value passes UINT32_MAX, so the 64-bit sum cannot overflow. Such
    // long numbers skip the port branch.
    for (const char* p = text; *p != '\0' && value <= UINT32_MAX; ++p) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value <= UINT32_MAX) {
      // Port 0 and values above 65535 are refused outright rather than parsed as host text.
      if (value == 0 || value > 65535) return 0;
      *endpoint = TCPAddrAny(0, static_cast<uint16_t>(value));
      return 1;
    }
  }
  return TCPAddrSetHostPort(endpoint, text);
}

QV_API int32_t IPAddrSetIPMask(IPAddr* address, uint32_t* bits, const char* text) {
  bool hasSlash = false;
  bool bracketed = text[0] == '[';
  for (const char* p = text; *p != '\0'; ++p) {
    if (bracketed) {
      if (*p == ']') bracketed = false;
    } else if (*p == '/') {
      hasSlash = true;
      break;
    }
  }
  // Without a slash the mask is the full width (32 or 128). A local socket name gets width 0 and
  // the call returns 0.
  if (!hasSlash) {
    if (!IPAddrSetHost(address, text)) return 0;
    *bits = qv::Width(address->family);
    return *bits != 0;
  }
  char host[qv::kMaxHostLength + 1];
  const char* maskText;
  if (!qv::SplitHostPort(text, '/', host, &maskText)) return 0;
  if (!IPAddrSetHost(address, host)) return 0;
  uint32_t value = 0;
  const char* p = maskText;
  while (qv::IsAsciiDigit(*p)) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
    // The loop breaks once the value passes 128, so long digit runs cannot overflow. "/1290" stops
    // at the last '0' and fails the end check, while "/129" fails the width check.
    if (value > 128) break;
  }
  if (*p != '\0') return 0;
  *bits = value;
  // The mask may not exceed the address width: /33 fails for IPv4, while /0 is accepted.
  return value <= qv::Width(address->family);
}

// ---- printing ---------------------------------------------------------------------------

QV_API int32_t IPAddrGetIP(IPAddr address, UByteArray* text) {
  if (address.family == FAMILY_IPV4) {
    char numeric[16];
    // IPv4 avoids inet_ntop and formats the host-order value directly.
    size_t length = qv::FormatDottedQuad(address.address.v4, numeric);
    return qv::AppendText(text, numeric, length);
  }
  if (address.family == FAMILY_IPV6) {
    char numeric[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, address.address.v6, numeric, sizeof(numeric)) == nullptr) return 0;
    return qv::AppendText(text, numeric);
  }
  return 0;
}

QV_API int32_t TCPAddrGetIPPort(TCPAddr endpoint, UByteArray* text) {
  if (endpoint.ip.family == FAMILY_IPV4) {
    uint32_t v = endpoint.ip.address.v4;
    return UByteArrayPrintf(text, "%d.%d.%d.%d:%d", static_cast<int>(v >> 24),
                            static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                            static_cast<int>(v & 0xFF), static_cast<int>(endpoint.port));
  }
  if (endpoint.ip.family == FAMILY_IPV6) {
    char numeric[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, endpoint.ip.address.v6, numeric, sizeof(numeric)) == nullptr) {
      return 0;
    }
    // IPv6 is bracketed so its colons stay apart from the port, as in "[::1]:8080". This is the
    // form SplitHostPort accepts back.
    return UByteArrayPrintf(text, "[%s]:%d", numeric, static_cast<int>(endpoint.port));
  }
  return 0;
}

QV_API int32_t IPAddrGetIPReverse(IPAddr address, UByteArray* text) {
  if (address.family == FAMILY_IPV4) {
    uint32_t v = address.address.v4;
    return UByteArrayPrintf(text, "%d.%d.%d.%d.IN-ADDR.ARPA.", static_cast<int>(v & 0xFF),
                            static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                            static_cast<int>(v >> 24));
  }
  if (address.family == FAMILY_IPV6) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // 32 nibbles, each followed by a dot, take 64 characters; the suffix and its NUL fit in the
    // rest.
    char name[32 * 2 + sizeof("IP6.ARPA.")];
    char* out = name;
    // Bytes are walked from last to first, low nibble before high. A final byte 0x01 gives "1.0.",
    // and so on up to the first byte.
    for (int i = 15; i >= 0; --i) {
      uint8_t byte = address.address.v6[i];
      *out++ = kDigits[byte & 0x0F];
      *out++ = '.';
      *out++ = kDigits[byte >> 4];
      *out++ = '.';
    }
    std::memcpy(out, "IP6.ARPA.", sizeof("IP6.ARPA."));
    return qv::AppendText(text, name);
  }
  return 0;
}

QV_API int32_t IPAddrGetHost(const IPAddr* address, UByteArray* text) {
  if (!QVIsFamilyIP(address->family)) return 0;
  qv::os::ErrorPreserver preserve;
  sockaddr_storage storage;
  socklen_t length = qv::ToSockaddr(TCPAddrIpPort(*address, 0), &storage);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes getnameinfo fail when no name is found, instead of returning the numeric
  // form. An empty name also counts as failure.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof(host), nullptr, 0,
                  NI_NAMEREQD) != 0 ||
      host[0] == '\0') {
    return 0;
  }
  return qv::AppendText(text, host);
}

// ---- peer security ------------------------------------------------------------------

QV_API int32_t TCPAddrPeerGetSecurityFlags(const TCPAddr* endpoint, uint32_t unused) {
  (void)unused;
  // The second argument is not used; the flags come from the endpoint alone.
  return qv::PeerSecurityFlags(*endpoint);
}

}  // extern "C"
