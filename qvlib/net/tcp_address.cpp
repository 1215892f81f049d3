// TCP endpoints: the default family, host names and services resolved,
// "host:port" texts, and the socket layer's addresses.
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

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "base/internal.h"
#include "net/addresses.h"
#include "net/internal.h"

namespace qv {
namespace {

// Host buffers hold this many characters plus a terminator.
constexpr uint32_t kMaxHostLength = 254;  // characters of a host part

// Starts at IPv4 and changes only through QVSetDefaultFamily. It sets which family Resolve prefers
// and fills in endpoints whose family is 0.
constinit std::atomic<uint32_t> defaultFamily{FAMILY_IPV4};

// Held while a resolver error code becomes text.
constinit Mutex resolverErrorLock = MUTEX_INITIALIZER;

// The destination of resolved addresses: one record, or one of two arrays.
struct Results {
  // When set, one chosen address is written here and nothing is appended.
  IPAddr* single;
  // Used when not null; otherwise resolved addresses go to endpoints.
  IPAddrArray* addresses;
  TCPAddrArray* endpoints;
  // Counts entries this call added, so Resolve can tell "nothing usable" from success in array
  // mode.
  uint32_t appended;
};

void Append(Results* results, const IPAddr& address) {
  if (results->addresses != nullptr) {
    ArrayAppend(results->addresses, address);
  } else {
    // Port stays 0; TCPAddrSetHostPortMultiple sets it after the port parses.
    TCPAddr endpoint{};
    endpoint.ip = address;
    ArrayAppend(results->endpoints, endpoint);
  }
  ++results->appended;
}

// An IP address from a resolver result that is long enough to hold one.
bool ResultAddress(const addrinfo* info, IPAddr* address) {
  if (info->ai_family == AF_INET6) {
    // 24 bytes cover family, port, flow info and the 16-byte address of a sockaddr_in6.
    if (info->ai_addrlen < 24) return false;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
    std::memcpy(address->address.v6, &in6->sin6_addr, 16);
    address->family = FAMILY_IPV6;
    return true;
  }
  // 8 bytes cover family, port and the 4-byte address of a sockaddr_in. Only AF_INET results reach
  // this point, because Resolve filters families first.
  if (info->ai_addrlen < 8) return false;
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
  address->address.v4 = ntohl(in4->sin_addr.s_addr);
  address->family = FAMILY_IPV4;
  return true;
}

// In array mode, every usable result of either family is appended in resolver order. In single
// mode, the first preferred-family result wins, else the first fallback one. Example: default IPv4
// with results [v6 A, v4 B] picks B, and [v6 A] alone picks A.
bool Resolve(const char* host, Results* results) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) {
    MutexLock(&resolverErrorLock);
    QV_THROW_IN("IPAddrSetHost_", QV_ERR_GENERAL, "%s", gai_strerror(rc));
    MutexUnlock(&resolverErrorLock);
    return false;
  }
  // Only IPv4 and IPv6 results are looked at; other families are skipped.
  int preferred = DefaultFamily() == FAMILY_IPV6 ? AF_INET6 : AF_INET;
  int fallback = preferred == AF_INET6 ? AF_INET : AF_INET6;
  IPAddr taken{};
  for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
    if (info->ai_family != preferred && info->ai_family != fallback) continue;
    IPAddr candidate{};
    bool usable = ResultAddress(info, &candidate);
    if (results->single == nullptr) {
      if (usable) Append(results, candidate);
      continue;
    }
    if (!usable) {
      taken.family = 0;  // a malformed result spoils what was taken before it
      continue;
    }
    if (info->ai_family == preferred) {
      taken = candidate;
      break;
    }
    if (taken.family == 0) taken = candidate;
  }
  freeaddrinfo(list);
  if (results->single != nullptr && taken.family != 0) *results->single = taken;
  // In array mode taken stays empty, so failure there depends only on appended.
  if (taken.family == 0 && results->appended == 0) {
    QV_THROW_IN("IPAddrSetHost_", QV_ERR_INVALID, "Could not resolve host");
    return false;
  }
  return true;
}

// Numeric address, local socket name or host name, into results.
bool SetHost(const char* text, Results* results) {
  IPAddr address{};
  if (text[0] == '/') {
    if (!SetLocalSocketName(&address, text + 1)) return false;
  } else if (!IPAddrSetIP(&address, text)) {
    return Resolve(text, results);
  }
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
  // A separator inside a leading bracket pair is skipped, and the brackets stay in the host.
  // Example: "[::1]:80" gives host "[::1]" and rest "80", and ":80" gives host "localhost".
  bool bracketed = text[0] == '[';
  uint32_t i = 0;
  for (;; ++i) {
    // Fails when no separator appears within the first 255 characters, so a host is at most 254
    // characters long.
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
  if (i == 0) {
    std::strcpy(host, "localhost");
  } else {
    std::memcpy(host, text, i);
    host[i] = '\0';
  }
  *rest = text + i + 1;
  return true;
}

// An empty text is not all digits.
bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (!IsAsciiDigit(*text)) return false;
  }
  return true;
}

}  // namespace

uint32_t DefaultFamily() { return defaultFamily.load(std::memory_order_relaxed); }

// Family 0 stands for the process default.
uint32_t EffectiveFamily(uint32_t family) { return family == 0 ? DefaultFamily() : family; }

// Any other family maps to AF_UNSPEC.
int SocketFamily(uint32_t family) {
  return family == FAMILY_IPV4 ? AF_INET : family == FAMILY_IPV6 ? AF_INET6 : AF_UNSPEC;
}

// Returns the length of the address written, or 0 for an unknown family. Zeroing first leaves flow
// info and scope at zero. IPv4 addresses are kept in host byte order, so they are converted back
// here.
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

// Leaves endpoint untouched when it returns false, which happens for other families or short
// lengths.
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

// peer selects the remote end rather than the local one. A non-IP socket, such as a local one,
// fails as invalid.
int32_t SocketEndpoint(int descriptor, bool peer, TCPAddr* endpoint) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (os::SocketAddress(descriptor, peer, &storage, &length) != 0) {
    QV_FAIL_ERRNO();
    return 0;
  }
  if (!FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length, endpoint)) {
    QV_FAIL_INVALID();
    return 0;
  }
  return 1;
}

void QVTCPInit() {
  // "ipv6", "v6" or "6", in any case, switch to IPv6. Any other value, or no value, keeps IPv4.
  const char* family = std::getenv("QV_DEFAULT_FAMILY");
  if (family == nullptr || family[0] == '\0') return;
  if (strcasecmp(family, "ipv6") != 0 && strcasecmp(family, "v6") != 0 &&
      strcasecmp(family, "6") != 0) {
    return;
  }
  if (!QVSetDefaultFamily(FAMILY_IPV6)) {
    // Only logged: startup goes on with the IPv4 default.
    QV_LOG_ERROR(QV_LEVEL_ERROR, "unable to set the family to FAMILY_IPV6 (localhost not found)");
  }
}

}  // namespace qv

extern "C" {

// ---- the default family -----------------------------------------------------------

QV_API int32_t QVSetDefaultFamily(uint32_t family) {
  // Probes the family by opening and at once closing a datagram socket of it. If the system cannot
  // create one, the default stays as it was.
  int fd = qv::os::NewSocket(qv::SocketFamily(family), SOCK_DGRAM);
  if (fd < 0) return 0;
  qv::os::Close(fd);
  qv::defaultFamily.store(family, std::memory_order_relaxed);
  return 1;
}

// ---- endpoints --------------------------------------------------------------------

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

QV_API int32_t TCPAddrEquals(TCPAddr a, TCPAddr b) { return TCPAddrEqualsPtr(&a, &b); }

// Ports are compared first, so addresses are only compared when the ports match.
QV_API int32_t TCPAddrEqualsPtr(const TCPAddr* a, const TCPAddr* b) {
  return a->port == b->port && IPAddrEqualsPtr(&a->ip, &b->ip);
}

// ---- parsing and resolution -------------------------------------------------------

QV_API int32_t IPAddrSetHost(IPAddr* address, const char* text) {
  // address is written only on success. On failure it is left as it was.
  qv::Results results{address, nullptr, nullptr, 0};
  return qv::SetHost(text, &results);
}

QV_API int32_t IPAddrSetHostMultiple(IPAddrArray* addresses, const char* text) {
  // Cleared first; since every failure path appends nothing, a failure leaves the array empty.
  addresses->count = 0;
  qv::Results results{nullptr, addresses, nullptr, 0};
  return qv::SetHost(text, &results);
}

// An empty text gives port 0, decimal text gives its value, and anything else is looked up as a
// TCP service name.
QV_API int32_t TCPAddrSetPort(uint16_t* port, const char* text) {
  if (text[0] == '\0') {
    *port = 0;
    return 1;
  }
  if (qv::AllDigits(text)) {
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      // Checked after each digit, so a long digit string cannot overflow: "65536" fails at its
      // fifth digit.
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
  if (getservbyname_r(text, "tcp", &entry, buffer, sizeof(buffer), &found) != 0 ||
      found == nullptr) {
    return 0;
  }
  *port = ntohs(static_cast<uint16_t>(found->s_port));
  return 1;
}

QV_API int32_t TCPAddrSetHostPort(TCPAddr* endpoint, const char* text) {
  char host[qv::kMaxHostLength + 1];
  const char* portText;
  if (!qv::SplitHostPort(text, ':', host, &portText)) return 0;
  // Both parts first, so that a failure leaves the caller's endpoint whole.
  TCPAddr parsed{};
  if (!IPAddrSetHost(&parsed.ip, host) || !TCPAddrSetPort(&parsed.port, portText)) return 0;
  *endpoint = parsed;
  return 1;
}

// The host is resolved before the port is parsed, so a bad port returns 0 with endpoints already
// filled and their ports still 0.
QV_API int32_t TCPAddrSetHostPortMultiple(TCPAddrArray* endpoints, const char* text) {
  endpoints->count = 0;
  char host[qv::kMaxHostLength + 1];
  const char* portText;
  if (!qv::SplitHostPort(text, ':', host, &portText)) return 0;
  qv::Results results{nullptr, nullptr, endpoints, 0};
  if (!qv::SetHost(host, &results)) return 0;
  uint16_t port;
  if (!TCPAddrSetPort(&port, portText)) return 0;
  for (uint32_t i = 0; i < endpoints->count; ++i) endpoints->data[i].port = port;
  return 1;
}

QV_API int32_t TCPAddrGetHostPort(const char* text, UByteArray* host, uint16_t* port) {
  char hostText[qv::kMaxHostLength + 1];
  const char* portText;
  if (!qv::SplitHostPort(text, ':', hostText, &portText)) return 0;
  // Makes room for 256 more bytes, enough for a 254-character host and its terminator. The host is
  // appended after what host already holds.
  if (host->capacity - host->count < 256) ArrayGrowExact(host, host->count + 256);
  if (!qv::AppendText(host, hostText)) return 0;
  return TCPAddrSetPort(port, portText);
}

// "/base/name:port" sets the socket base to "base" and parses "/name:port". A bare number from 1
// to 65535 gives the any-address of the default family. Anything else is parsed as host:port.
QV_API int32_t TCPAddrParsePortArg(TCPAddr* endpoint, const char* text) {
  if (text[0] == '/') {
    const char* second = std::strchr(text + 1, '/');
    if (second == nullptr) return TCPAddrSetHostPort(endpoint, text);
    // The base changes only for an argument that parses: a rejected one
    // must not move every local socket name of the process.
    if (!TCPAddrSetHostPort(endpoint, second)) return 0;
    // The base is not NUL-terminated inside text, so it is copied out, and the copy is freed right
    // after the call.
    char* base = Strndup_(text + 1, static_cast<uint32_t>(second - text - 1), QV_SOURCE,
                          __LINE__);
    QVUnixSocketSetBase(base);
    UnAllocate_(base);
    return 1;
  }
  if (qv::AllDigits(text)) {
    uint64_t value = 0;
    // Stops once value passes UINT32_MAX, so huge digit strings cannot overflow and fall through
    // to host:port parsing.
    for (const char* p = text; *p != '\0' && value <= UINT32_MAX; ++p) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value <= UINT32_MAX) {
      // Port 0 or a value above 65535 returns 0 without raising an error.
      if (value == 0 || value > 65535) return 0;
      *endpoint = TCPAddrAny(0, static_cast<uint16_t>(value));
      return 1;
    }
  }
  return TCPAddrSetHostPort(endpoint, text);
}

// "addr" gives bits equal to the family's full width. "addr/n" gives n and succeeds only when n is
// not above that width. A slash inside brackets is skipped.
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
  // Stops at the first value above 128. The digit left at p then fails the end check, so long
  // masks cannot overflow.
  while (qv::IsAsciiDigit(*p)) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
    if (value > 128) break;
  }
  if (*p != '\0') return 0;
  *bits = value;
  return value <= qv::Width(address->family);
}

// ---- printing ---------------------------------------------------------------------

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
    // IPv6 is bracketed so its colons stay apart from the port, as in "[::1]:80".
    return UByteArrayPrintf(text, "[%s]:%d", numeric, static_cast<int>(endpoint.port));
  }
  // Other families produce no text.
  return 0;
}

QV_API int32_t IPAddrGetHost(const IPAddr* address, UByteArray* text) {
  if (!QVIsFamilyIP(address->family)) return 0;
  qv::os::ErrorPreserver preserve;
  sockaddr_storage storage;
  socklen_t length = qv::ToSockaddr(TCPAddrIpPort(*address, 0), &storage);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address with no name fail instead of giving back the numeric form. Port 0
  // is used because only the host is asked for.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof(host), nullptr, 0,
                  NI_NAMEREQD) != 0 ||
      host[0] == '\0') {
    return 0;
  }
  return qv::AppendText(text, host);
}

}  // extern "C"
