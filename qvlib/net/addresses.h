// net/addresses.h - what the address sources (ip_address.cpp,
// tcp_address.cpp, local_socket.cpp) share; private to net/.
#ifndef QVLIB_NET_ADDRESSES_H
#define QVLIB_NET_ADDRESSES_H

#include <qvlib/address.h>
#include <qvlib/array.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv {

inline constexpr uint32_t kMaxSocketName = 15;  // characters of a local socket name

// Bits in an address of the family: 32, 128, or 0 for one that is not IP.
inline uint32_t Width(uint32_t family) {
  return family == FAMILY_IPV4 ? 32 : family == FAMILY_IPV6 ? 128 : 0;
}

inline uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

inline void WriteBigEndian32(uint32_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// Whether an address is IPv4-mapped IPv6 (::ffff:a.b.c.d).
inline bool IsMapped(const IPAddr& address) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return address.family == FAMILY_IPV6 &&
         std::memcmp(address.address.v6, kPrefix, sizeof(kPrefix)) == 0;
}

// Makes address the IPv4-mapped form of a host-order IPv4 value.
inline void SetMapped(IPAddr* address, uint32_t value) {
  IPAddr mapped{};
  mapped.address.v6[10] = 0xFF;
  mapped.address.v6[11] = 0xFF;
  WriteBigEndian32(value, mapped.address.v6 + 12);
  mapped.family = FAMILY_IPV6;
  *address = mapped;
}

// Appends length bytes of text (or a NUL-terminated text) to a byte array,
// NUL-terminated outside the count; 1.
int32_t AppendText(UByteArray* array, const char* text, size_t length);
int32_t AppendText(UByteArray* array, const char* text);

// "/name" after its slash: makes address the local socket name. False
// with an error raised for a name that is too long or holds a slash.
bool SetLocalSocketName(IPAddr* address, const char* name);

}  // namespace qv

#endif  // QVLIB_NET_ADDRESSES_H
