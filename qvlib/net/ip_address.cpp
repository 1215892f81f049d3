// IP addresses: construction, conversion between the families, tests,
// comparison, masks, and numeric texts.
#define QV_SOURCE "qvlib/qvtcp"
#include "callsite.h"

#include <qvlib/address.h>
#include <qvlib/strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/internal.h"
#include "base/internal.h"
#include "net/addresses.h"
#include "net/internal.h"

namespace qv {
namespace {

// The IPv4 value of an IPv4 or IPv4-mapped address; false for any other.
bool Ipv4Value(const IPAddr& address, uint32_t* value) {
  if (address.family == FAMILY_IPV4) {
    *value = address.address.v4;
    return true;
  }
  // An IPv4-mapped address keeps its IPv4 value in the last four bytes in network order.
  // ReadBigEndian32 turns those bytes into the host-order value that the v4 field holds.
  if (IsMapped(address)) {
    *value = ReadBigEndian32(address.address.v6 + 12);
    return true;
  }
  return false;
}

// The network-order bytes of an IP address; their number (4 or 16), or 0.
uint32_t NetworkBytes(const IPAddr& address, uint8_t* bytes) {
  if (address.family == FAMILY_IPV4) {
    // The v4 field is host order. Writing it big-endian makes byte 0 the most significant octet,
    // so masks line up the same way for both families: 0x7F000001 becomes 7F 00 00 01.
    WriteBigEndian32(address.address.v4, bytes);
    return 4;
  }
  if (address.family == FAMILY_IPV6) {
    std::memcpy(bytes, address.address.v6, 16);
    return 16;
  }
  return 0;
}

void StoreNetworkBytes(const uint8_t* bytes, IPAddr* address) {
  // This is the inverse of NetworkBytes and keys on the family already in address, so any family
  // other than IPv4 takes 16 bytes. Its callers reach it only after Width gave a nonzero width.
  if (address->family == FAMILY_IPV4) {
    address->address.v4 = ReadBigEndian32(bytes);
  } else {
    std::memcpy(address->address.v6, bytes, 16);
  }
}

// Builds the mask of the first (left) or last bits of an n-byte address.
void BuildMask(uint32_t n, uint32_t bits, bool left, uint8_t* mask) {
  // The mask is cleared first, so bytes past the bits stay zero and bits of 0 gives an all-zero
  // mask. For n=4 and bits=12, left gives FF F0 00 00, while right fills from the last byte and
  // gives 00 00 0F FF. The shift is done in int and the cast keeps its low eight bits.
  std::memset(mask, 0, n);
  for (uint32_t i = 0; i < n && bits > 0; ++i) {
    uint32_t take = bits >= 8 ? 8 : bits;
    bits -= take;
    uint8_t part = left ? static_cast<uint8_t>(0xFF << (8 - take))
                        : static_cast<uint8_t>(0xFF >> (8 - take));
    mask[left ? i : n - 1 - i] = part;
  }
}

bool EqualsWithMask(const IPAddr& a, const IPAddr& b, uint32_t bits, bool left) {
  // A v4 address and its mapped v6 form never match here, unlike IPAddrEqualsPtr. With bits 0 the
  // mask is empty, so any two addresses of one IP family match.
  if (a.family != b.family) return false;
  uint32_t width = Width(a.family);
  if (width == 0 || bits > width) return false;
  uint8_t x[16], y[16], mask[16];
  uint32_t n = NetworkBytes(a, x);
  // The families are equal, so b yields the same byte count n as a.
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
  // Bits under the mask come from source and the rest stay from destination. With 8 right bits on
  // IPv4, destination keeps its first three octets and takes the last octet from source.
  if (destination->family != source->family) return 0;
  uint32_t width = Width(source->family);
  if (width == 0 || bits > width) return 0;
  uint8_t to[16], from[16], mask[16];
  uint32_t n = NetworkBytes(*destination, to);
  NetworkBytes(*source, from);
  BuildMask(n, bits, left, mask);
  for (uint32_t i = 0; i < n; ++i) {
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
    // An empty field such as "1..2" fails here.
    if (!IsAsciiDigit(*p)) return false;
    uint32_t octet = 0;
    while (IsAsciiDigit(*p)) {
      octet = octet * 10 + static_cast<uint32_t>(*p - '0');
      if (octet > 255) return false;
      ++p;
    }
    result = (result << 8) | octet;
  }
  if (*p != '\0') return false;
  *value = result;
  return true;
}

// An IPv6 literal, with optional brackets and scope, into address.
bool ParseIpv6(const char* text, IPAddr* address) {
  size_t length = std::strlen(text);
  // Brackets must enclose at least one character and must close at the end. The search for '%' is
  // bounded by length, so it stays inside the brackets. The scope is dropped, not stored.
  if (text[0] == '[') {
    if (length < 3 || text[length - 1] != ']') return false;
    ++text;
    length -= 2;
  }
  const char* percent = static_cast<const char*>(std::memchr(text, '%', length));
  if (percent != nullptr) length = static_cast<size_t>(percent - text);
  char literal[INET6_ADDRSTRLEN];
  // A literal too long for any IPv6 text is refused before it is copied, so the copy cannot
  // overflow.
  if (length >= sizeof(literal)) return false;
  std::memcpy(literal, text, length);
  literal[length] = '\0';
  in6_addr parsed;
  // The family is set only on success, so a failed parse leaves address as the caller left it.
  if (inet_pton(AF_INET6, literal, &parsed) != 1) return false;
  std::memcpy(address->address.v6, &parsed, 16);
  address->family = FAMILY_IPV6;
  return true;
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

// Appends length bytes of text to a byte array, NUL-terminated outside the
// count.
int32_t AppendText(UByteArray* array, const char* text, size_t length) {
  // Room is reserved for the text plus its terminator, but only the text is counted. The next
  // append therefore overwrites the NUL.
  std::memcpy(ArrayReserve(array, uint64_t{length} + 1, QV_SOURCE, __LINE__), text, length);
  array->count += static_cast<uint32_t>(length);
  array->data[array->count] = 0;
  return 1;
}

int32_t AppendText(UByteArray* array, const char* text) {
  return AppendText(array, text, std::strlen(text));
}

}  // namespace qv

extern "C" {

// ---- families ---------------------------------------------------------------------

QV_API int32_t QVIsFamilySupported(uint32_t family) {
  return family == FAMILY_IPV4 || family == FAMILY_IPV6;
}

QV_API int32_t QVIsFamilyIP(uint32_t family) {
  return family == FAMILY_IPV4 || family == FAMILY_IPV6;
}

QV_API uint32_t IPAddrGetFamilySize(uint32_t family) { return qv::Width(family); }

// ---- constructors -----------------------------------------------------------------

QV_API IPAddr IPAddrAny(uint32_t family) {
  // Family 0 resolves to the default family first. The zero-initialised address is the all-zero
  // value of either family.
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

// ---- accessors and conversions ----------------------------------------------------

QV_API uint32_t IPAddrGetAddr4Ptr(const IPAddr* address) {
  errno = 0;
  uint32_t value;
  // A mapped IPv6 address yields its IPv4 value as well.
  if (qv::Ipv4Value(*address, &value)) return value;
  QV_THROW(QV_ERR_GENERAL, "can not extract IPv4 address");
  return 0;
}

QV_API uint32_t IPAddrGetAddr4(IPAddr address) { return IPAddrGetAddr4Ptr(&address); }

QV_API int32_t IPAddrCopyAddr6(const IPAddr* address, uint8_t* bytes) {
  // An IPv4 address yields its mapped form as built by SetMapped. Other families return 0 without
  // raising anything.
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

QV_API int32_t IPAddrChangeFamily(IPAddr* address, uint32_t family) {
  if (family == 0) {
    QV_THROW(QV_ERR_INVALID, "invalid mapping family");
    return 0;
  }
  // Asking for the current family succeeds with no change. Only IPv4 to mapped IPv6 and mapped
  // IPv6 to IPv4 convert; an unmapped IPv6 address raises below.
  if (address->family == family) return 1;
  if (address->family == FAMILY_IPV4 && family == FAMILY_IPV6) {
    qv::SetMapped(address, address->address.v4);
    return 1;
  }
  if (family == FAMILY_IPV4 && qv::IsMapped(*address)) {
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
  // All of 127/8 counts for IPv4, but IPv6 counts only ::1. A mapped loopback has family IPv6, so
  // it does not count.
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
    // The ranges are 192.168/16, 172.16/12, 10/8 and 169.254/16. For IPv6 only fe80::/10 counts,
    // and mapped addresses are never private.
    return (v & 0xFFFF0000u) == 0xC0A80000u || (v & 0xFFF00000u) == 0xAC100000u ||
           (v & 0xFF000000u) == 0x0A000000u || (v & 0xFFFF0000u) == 0xA9FE0000u;
  }
  if (address->family == FAMILY_IPV6) {
    return address->address.v6[0] == 0xFE && (address->address.v6[1] & 0xC0) == 0x80;
  }
  return 0;
}

QV_API int32_t IPAddrIsBindable(const IPAddr* address) {
  if (!QVIsFamilyIP(address->family)) return 0;
  // Binding a datagram socket at port 0 probes whether the address belongs to this host. The
  // preserver keeps the caller's errno across the probe, and the socket is closed on both
  // outcomes.
  qv::os::ErrorPreserver preserve;
  int fd = qv::os::NewSocket(qv::SocketFamily(address->family), SOCK_DGRAM);
  if (fd < 0) return 0;
  sockaddr_storage storage;
  socklen_t length = qv::ToSockaddr(TCPAddrIpPort(*address, 0), &storage);
  int bound = qv::os::Bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  qv::os::Close(fd);
  return bound;
}

// ---- comparison -------------------------------------------------------------------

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
      // Unix-family names compare over at most kMaxSocketName bytes.
      return std::strncmp(a->address.name, b->address.name, qv::kMaxSocketName) == 0;
    default:
      return 0;
  }
}

QV_API int32_t IPAddrEquals(IPAddr a, IPAddr b) { return IPAddrEqualsPtr(&a, &b); }

QV_API int32_t IPAddrEqualsWithLeftMask(const IPAddr* a, const IPAddr* b, uint32_t bits) {
  return qv::EqualsWithMask(*a, *b, bits, true);
}

QV_API int32_t IPAddrEqualsWithMask(IPAddr a, IPAddr b, uint32_t bits) {
  // This takes its arguments by value but matches like IPAddrEqualsWithLeftMask.
  return qv::EqualsWithMask(a, b, bits, true);
}

QV_API int32_t IPAddrEqualsWithRightMask(const IPAddr* a, const IPAddr* b, uint32_t bits) {
  return qv::EqualsWithMask(*a, *b, bits, false);
}

// ---- masking ----------------------------------------------------------------------

QV_API int32_t IPAddrMask(IPAddr* address, uint32_t bits) {
  // IPAddrMask and IPAddrMaskLeft behave the same.
  return qv::MaskInPlace(address, bits, true);
}

QV_API int32_t IPAddrMaskLeft(IPAddr* address, uint32_t bits) {
  return qv::MaskInPlace(address, bits, true);
}

QV_API int32_t IPAddrMaskRight(IPAddr* address, uint32_t bits) {
  return qv::MaskInPlace(address, bits, false);
}

QV_API int32_t IPAddrCopyWithLeftMask(IPAddr* destination, const IPAddr* source,
                                      uint32_t bits) {
  return qv::CopyWithMask(destination, source, bits, true);
}

QV_API int32_t IPAddrCopyWithRightMask(IPAddr* destination, const IPAddr* source,
                                       uint32_t bits) {
  return qv::CopyWithMask(destination, source, bits, false);
}

// ---- numeric texts ----------------------------------------------------------------

QV_API int32_t IPAddrSetIP(IPAddr* address, const char* text) {
  uint32_t value;
  // Dotted quad is tried first: "::1" fails at its first character and goes on to IPv6. The family
  // is cleared before the IPv6 attempt, so a text that is neither leaves family 0.
  if (qv::ParseDottedQuad(text, &value)) {
    IPAddrSetAddr4(address, value);
    return 1;
  }
  address->family = 0;
  return qv::ParseIpv6(text, address);
}

QV_API int32_t IPAddrGetIP(IPAddr address, UByteArray* text) {
  if (address.family == FAMILY_IPV4) {
    char numeric[16];
    // The text is appended, never replacing what the array already holds.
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

QV_API int32_t IPAddrGetIPReverse(IPAddr address, UByteArray* text) {
  if (address.family == FAMILY_IPV4) {
    uint32_t v = address.address.v4;
    return UByteArrayPrintf(text, "%d.%d.%d.%d.IN-ADDR.ARPA.", static_cast<int>(v & 0xFF),
                            static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                            static_cast<int>(v >> 24));
  }
  if (address.family == FAMILY_IPV6) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // 32 nibbles, each followed by a dot, take 64 characters, plus the suffix and its NUL.
    char name[32 * 2 + sizeof("IP6.ARPA.")];
    char* out = name;
    // The walk starts from the last byte and writes the low nibble first, so a final byte of 0x01
    // starts the name with "1.0.".
    for (int i = 15; i >= 0; --i) {
      uint8_t byte = address.address.v6[i];
      *out++ = kDigits[byte & 0x0F];
      *out++ = '.';
      *out++ = kDigits[byte >> 4];
      *out++ = '.';
    }
    // The copy includes the suffix's NUL, which the strlen in AppendText relies on.
    std::memcpy(out, "IP6.ARPA.", sizeof("IP6.ARPA."));
    return qv::AppendText(text, name);
  }
  return 0;
}

}  // extern "C"
