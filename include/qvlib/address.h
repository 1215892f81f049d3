/**
 * @defgroup qvlib_address Addresses
 * qvlib/address.h - IP addresses, TCP endpoints and name resolution.
 *
 * Two value records name every endpoint of the networking functions:
 *
 *   IPAddr   an address of one family: IPv4, IPv6 or a local socket name
 *   TCPAddr  an IPAddr and a port (host byte order)
 *
 * Both live in the caller's storage and need no release. An IPv4 address
 * is kept as a host-order 32-bit integer (127.0.0.1 is 0x7F000001), an IPv6
 * address as its 16 bytes in network order, and a local socket name
 * (FAMILY_UNIX, at most 15 characters) as a NUL-padded text. Local socket
 * names travel over abstract Unix-domain sockets named
 * "qv.<base>.<name>.<port>", where the base is "sock" unless
 * QVUnixSocketSetBase changes it. That text must fit in the 107 bytes of
 * such a socket's name: one that does not is refused with (2, 1) "socket
 * name too long", never cut (a cut one could reach another endpoint).
 *
 * Texts are parsed as "host:port", "[v6 literal]:port", "/name:port" (a local
 * socket name) and "address/bits". Host names go through the system
 * resolver. Printing functions append NUL-terminated text to a byte array
 * (the count excludes the NUL).
 *
 * Process-wide state: the default family (IPv4, or IPv6 when the
 * environment variable QV_DEFAULT_FAMILY says "ipv6", "v6" or "6" at
 * QVLibInit), used wherever a family argument is 0; and the local socket
 * base name.
 *
 * Errors: functions return 0 (or -1 where said) on failure and leave the
 * pending error of <qvlib/error.h>; functions documented as failing
 * "quietly" leave the pending error as it was. All functions are reentrant;
 * the default family is meant to be set at start-up.
 *
 * @{
 */
#ifndef QVLIB_ADDRESS_H
#define QVLIB_ADDRESS_H

#include <qvlib/defs.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/* ---- records ---------------------------------------------------------------- */

/** Address families. 0 stands for the default family where a family is an
 * argument. */
#define FAMILY_IPV4 1
#define FAMILY_IPV6 2 /**< IPv6 */
#define FAMILY_UNIX 3 /**< local (Unix-domain) sockets, by name */

/** An address of any family (20 bytes). */
typedef struct IPAddr {
  /** The address itself, as the family reads it. */
  union {
    uint32_t v4;     /**< FAMILY_IPV4: the address, host byte order */
    uint8_t v6[16];  /**< FAMILY_IPV6: the 16 bytes, network order */
    char name[16];   /**< FAMILY_UNIX: the name, NUL-terminated and padded */
  } address;
  uint32_t family;   /**< FAMILY_* or 0 (unset) */
} IPAddr;

/** A TCP endpoint: an address and a port (24 bytes). */
typedef struct TCPAddr {
  IPAddr ip;         /**< first, so a TCPAddr* reads as an IPAddr* */
  uint16_t port;     /**< host byte order */
} TCPAddr;

/** An array of addresses (the layout of Array). */
typedef QV_ARRAY(IPAddr) IPAddrArray;
/** An array of endpoints (the layout of Array). */
typedef QV_ARRAY(TCPAddr) TCPAddrArray;

#if defined(__cplusplus)
static_assert(sizeof(IPAddr) == 20 && sizeof(TCPAddr) == 24, "address records are ABI");
#else
_Static_assert(sizeof(IPAddr) == 20 && sizeof(TCPAddr) == 24, "address records are ABI");
#endif

/* ---- families and defaults --------------------------------------------------- */

/** 1 for FAMILY_IPV4 and FAMILY_IPV6, else 0. */
QV_API int32_t QVIsFamilySupported(uint32_t family);
/** 1 for FAMILY_IPV4 and FAMILY_IPV6, else 0 (as QVIsFamilySupported). */
QV_API int32_t QVIsFamilyIP(uint32_t family);

/** The width of the family's addresses in bits: 32, 128, or 0. */
QV_API uint32_t IPAddrGetFamilySize(uint32_t family);

/** Makes family the default when a datagram socket of that family can be
 * created here: 1; otherwise 0 with the platform error pending and the
 * default unchanged. Set it at start-up, before other threads exist. */
QV_API int32_t QVSetDefaultFamily(uint32_t family);

/** Copies name and uses it as the base of every local socket name built
 * afterwards. Thread-safe. */
QV_API void QVUnixSocketSetBase(const char* name);

/* ---- constructors --------------------------------------------------------------
 *
 * Family 0 means the default family; any family other than 0, FAMILY_IPV4
 * and FAMILY_IPV6 stops the process through an assertion. */

/** 0.0.0.0 or ::. */
QV_API IPAddr IPAddrAny(uint32_t family);
/** 127.0.0.1 or ::1. */
QV_API IPAddr IPAddrLocal(uint32_t family);
/** @{ */
/** The same, with a port. */
QV_API TCPAddr TCPAddrAny(uint32_t family, uint16_t port);
QV_API TCPAddr TCPAddrLocal(uint32_t family, uint16_t port);
/** @} */

/** An endpoint from an address and a port. */
QV_API TCPAddr TCPAddrIpPort(IPAddr address, uint16_t port);

/** @{ */
/** An IPv4 address from its host-order value; an IPv6 address from its 16
 * network-order bytes. */
QV_API IPAddr IPAddrFromIPAddr4(uint32_t value);
QV_API IPAddr IPAddrFromIPAddr6(const uint8_t* bytes);
/** @} */

/** @{ */
/** Set an address in place. The IPv4 setter writes only the value and the
 * family. */
QV_API void IPAddrSetAddr4(IPAddr* address, uint32_t value);
QV_API void IPAddrSetAddr6(IPAddr* address, const uint8_t* bytes);
/** @} */

/* ---- accessors and conversions ------------------------------------------------ */

/** @{ */
/** The host-order IPv4 value of an IPv4 address or of an IPv4-mapped IPv6
 * address (\::ffff:a.b.c.d). Clears the pending error first; any other
 * address raises (2, 0) "can not extract IPv4 address" and gives 0. */
QV_API uint32_t IPAddrGetAddr4Ptr(const IPAddr* address);
QV_API uint32_t IPAddrGetAddr4(IPAddr address);
/** @} */

/** Stores the 16 IPv6 bytes of the address in bytes (an IPv4 address as
 * \::ffff:a.b.c.d): 1; other families: 0, quietly. */
QV_API int32_t IPAddrCopyAddr6(const IPAddr* address, uint8_t* bytes);

/** Converts in place: IPv4 to IPv6 gives the mapped form, IPv6 to IPv4 works
 * for a mapped address only; 1, or 1 at once when the family is already
 * family. Family 0 raises (2, 1) "invalid mapping family"; any other
 * impossible change (2, 1) "unable to map the address to the specified
 * class"; both give 0. */
QV_API int32_t IPAddrChangeFamily(IPAddr* address, uint32_t family);

/* ---- tests -------------------------------------------------------------------- */

/** @{ */
/** 1 for 0.0.0.0 and ::, else 0. */
QV_API int32_t IPAddrIsAny(IPAddr address);
QV_API int32_t IPAddrIsAnyPtr(const IPAddr* address);
/** @} */

/** 1 for 127.0.0.0/8 and ::1, else 0. */
QV_API int32_t IPAddrIsLocal(const IPAddr* address);

/** 1 for 192.168.0.0/16, 172.16.0.0/12, 10.0.0.0/8, 169.254.0.0/16 and
 * fe80::/10, else 0. */
QV_API int32_t IPAddrIsPrivate(const IPAddr* address);

/** 1 when a datagram socket can be bound to the address (it belongs to this
 * machine), else 0. The pending error is left as it was. */
QV_API int32_t IPAddrIsBindable(const IPAddr* address);

/* ---- comparison (1 or 0; nothing raised) --------------------------------------- */

/** @{ */
/** Equal addresses. When either side has a non-zero IPv4 value (an IPv4 or
 * an IPv4-mapped IPv6 address) the IPv4 values are compared, so 10.1.2.3
 * equals \::ffff:10.1.2.3; otherwise families and addresses must match. */
QV_API int32_t IPAddrEqualsPtr(const IPAddr* a, const IPAddr* b);
QV_API int32_t IPAddrEquals(IPAddr a, IPAddr b);
/** @} */

/** @{ */
/** Equal ports and equal addresses. */
QV_API int32_t TCPAddrEquals(TCPAddr a, TCPAddr b);
QV_API int32_t TCPAddrEqualsPtr(const TCPAddr* a, const TCPAddr* b);
/** @} */

/** @{ */
/** Same IP family and equal first (left) or last (right) bits of the
 * network-order addresses. 0 bits are always equal; more bits than the
 * width never. */
QV_API int32_t IPAddrEqualsWithLeftMask(const IPAddr* a, const IPAddr* b, uint32_t bits);
QV_API int32_t IPAddrEqualsWithMask(IPAddr a, IPAddr b, uint32_t bits);
QV_API int32_t IPAddrEqualsWithRightMask(const IPAddr* a, const IPAddr* b, uint32_t bits);
/** @} */

/* ---- masking (in place; 1, or 0 for a non-IP family or too many bits) ------- */

/** @{ */
/** Keeps the first bits of the network-order address and clears the rest
 * (IPAddrMask and IPAddrMaskLeft are the same function). */
QV_API int32_t IPAddrMask(IPAddr* address, uint32_t bits);
QV_API int32_t IPAddrMaskLeft(IPAddr* address, uint32_t bits);
/** @} */
/** Keeps the last bits and clears the leading ones. */
QV_API int32_t IPAddrMaskRight(IPAddr* address, uint32_t bits);

/** @{ */
/** Replaces the first (last) bits of destination by those of source; the
 * families must be equal. */
QV_API int32_t IPAddrCopyWithLeftMask(IPAddr* destination, const IPAddr* source,
                                      uint32_t bits);
QV_API int32_t IPAddrCopyWithRightMask(IPAddr* destination, const IPAddr* source,
                                       uint32_t bits);
/** @} */

/* ---- parsing and resolution ----------------------------------------------------- */

/** A numeric address: a dotted quad (four decimal fields of at most 255) or
 * an IPv6 literal, optionally in brackets (a "%scope" is dropped). 1, or 0
 * quietly. */
QV_API int32_t IPAddrSetIP(IPAddr* address, const char* text);

/** A numeric address, "/name" (a local socket name, shorter than 16
 * characters, without '/' or '\'), or a host name resolved by the system
 * (the default family preferred, the other IP family as fallback). 1, or 0
 * with (2, 1) "socket name too long", (2, 1) "socket name must not contain
 * '/' and '\' chars", (2, 1) "Could not resolve host", or (2, 0) and the
 * resolver's own text. */
QV_API int32_t IPAddrSetHost(IPAddr* address, const char* text);

/** As IPAddrSetHost, appending every address found to the emptied array. */
QV_API int32_t IPAddrSetHostMultiple(IPAddrArray* addresses, const char* text);

/** A port: empty text is 0, digits at most 65535 (else (2, 0) "invalid port
 * number"), anything else a TCP service name (an unknown name fails
 * quietly). */
QV_API int32_t TCPAddrSetPort(uint16_t* port, const char* text);

/** "host:port" (an empty host is "localhost"; an IPv6 host is written in
 * brackets). A text without ':' in its first 255 characters fails with
 * (2, 0) "invalid address (missing ':' char)". On any failure the endpoint
 * is left as it was. */
QV_API int32_t TCPAddrSetHostPort(TCPAddr* endpoint, const char* text);

/** As TCPAddrSetHostPort, appending one endpoint per address found to the
 * emptied array, all with the port. */
QV_API int32_t TCPAddrSetHostPortMultiple(TCPAddrArray* endpoints, const char* text);

/** Splits "host:port" without resolving: appends the host text to host
 * (NUL-terminated) and parses the port. */
QV_API int32_t TCPAddrGetHostPort(const char* text, UByteArray* host, uint16_t* port);

/** A listening argument: "port" (1-65535: the any-address of the default
 * family; 0 or more fail quietly), "/base/name:port" (the local socket name,
 * and once that has parsed, the local socket base), or anything
 * TCPAddrSetHostPort reads. */
QV_API int32_t TCPAddrParsePortArg(TCPAddr* endpoint, const char* text);

/** "address/bits" or "address" (bits = the family's width). The address is
 * resolved as by IPAddrSetHost; *bits receives the mask length. 1 when it
 * is at most the family's width, else 0. */
QV_API int32_t IPAddrSetIPMask(IPAddr* address, uint32_t* bits, const char* text);

/* ---- printing (append to text; 1, or 0 quietly for other families) ----------- */

/** "a.b.c.d" or the IPv6 text ("::1"). */
QV_API int32_t IPAddrGetIP(IPAddr address, UByteArray* text);
/** "a.b.c.d:port" or "[v6]:port". */
QV_API int32_t TCPAddrGetIPPort(TCPAddr endpoint, UByteArray* text);
/** The reverse-lookup name: "d.c.b.a.IN-ADDR.ARPA." or 32 nibbles, lowest
 * first, followed by "IP6.ARPA.". */
QV_API int32_t IPAddrGetIPReverse(IPAddr address, UByteArray* text);
/** The host name found by reverse resolution; 0 quietly when there is none. */
QV_API int32_t IPAddrGetHost(const IPAddr* address, UByteArray* text);

/* ---- peer security ------------------------------------------------------------------ */

/** Who owns, on this machine, the TCP endpoint given (a peer's address and
 * port as seen from here): 0 when the address is not this machine's or no
 * socket has that local endpoint; otherwise 1, plus 6 when the owner runs
 * as this process's user, plus 8 when it runs as the superuser; -1 with an
 * error pending when the socket tables cannot be read. The second argument
 * is ignored (pass 0). */
QV_API int32_t TCPAddrPeerGetSecurityFlags(const TCPAddr* endpoint, uint32_t unused);

QV_END_DECLS

/** @} */

#endif /* QVLIB_ADDRESS_H */
