// IP addresses and TCP endpoints: parsing against the C library's
// inet_pton/inet_ntop, host and port texts, masks, comparisons, printing,
// resolution through /etc/hosts and the resolver's errors, the default
// family, and the owners of loopback endpoints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/child.h"
#include "support/listener.h"

namespace {

class AddressTest : public ::testing::Test {
 protected:
  // The library is initialized once, before the first test of this suite, and every test below
  // relies on that initialization.
  static void SetUpTestSuite() { QVLibInit("/usr/bin/address_test"); }
  // EXPECT_DEATH in AnyOfAnUnknownFamilyStopsTheProcess needs this style: gtest starts the test
  // binary again and runs only the dying statement, instead of forking the current process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Copies exactly count bytes, so the text is not cut at the first NUL. Null data yields an empty
// string. The array is then freed, and tests go on to reuse the same UByteArray.
std::string Take(UByteArray* text) {
  std::string s(text->data != nullptr ? reinterpret_cast<char*>(text->data) : "", text->count);
  ArrayFree(text);
  return s;
}

// Prints an address that is expected to be printable; a refused print fails the test and returns
// whatever text was collected.
std::string Ip(const IPAddr& address) {
  UByteArray text{};
  EXPECT_EQ(IPAddrGetIP(address, &text), 1);
  return Take(&text);
}

// The network-order bytes inet_pton gives for a reference text.
IPAddr Reference(const char* text) {
  // Zero-initialized, so a text that neither inet_pton call accepts comes back with family 0;
  // NumericTextsParseAsTheCLibraryReadsThem checks for this.
  IPAddr address{};
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    address.family = FAMILY_IPV4;
    address.address.v4 = ntohl(v4.s_addr);
  } else if (inet_pton(AF_INET6, text, &v6) == 1) {
    address.family = FAMILY_IPV6;
    std::memcpy(address.address.v6, &v6, 16);
  }
  return address;
}

// Checks the library's last recorded error: both the code and the exact message text.
void ExpectError(uint64_t code, const char* message) {
  EXPECT_EQ(QVErrorCode(), code);
  EXPECT_STREQ(QVErrorMessage(), message);
}

// ---- numeric parsing and printing -------------------------------------------------

struct NumericCase {
  const char* text;
  const char* reference;  // what inet_pton reads as the same address; NULL: invalid
};

// Valid texts cover leading zeros, brackets and a scope suffix such as "%eth0"; the reference
// texts show these parse to the plain address, with the scope dropped. Each invalid text must be
// refused whole, including stray spaces, a trailing dot, a host:port form and a name.
const NumericCase kNumeric[] = {
    {"127.0.0.1", "127.0.0.1"},
    {"0.0.0.0", "0.0.0.0"},
    {"255.255.255.255", "255.255.255.255"},
    {"010.001.0.9", "10.1.0.9"},  // leading zeros read as decimal
    {"1.2.3.256", nullptr},
    {"1..2.3", nullptr},
    {"1.2.3", nullptr},
    {"1.2.3.4.", nullptr},
    {" 1.2.3.4", nullptr},
    {"1.2.3.4 ", nullptr},
    {"1.2.3.-4", nullptr},
    {"", nullptr},
    {"::", "::"},
    {"::1", "::1"},
    {"[::1]", "::1"},
    {"2001:db8::1", "2001:db8::1"},
    {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
    {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
    {"fe80::1%eth0", "fe80::1"},
    {"[fe80::1%1]", "fe80::1"},
    {"[]", nullptr},
    {"[::1", nullptr},
    {"::1]", nullptr},
    {"1:2:3:4:5:6:7:8:9", nullptr},
    {"12345::", nullptr},
    {"localhost", nullptr},
    {"1.2.3.4:80", nullptr},
};

TEST_F(AddressTest, NumericTextsParseAsTheCLibraryReadsThem) {
  for (const NumericCase& c : kNumeric) {
    SCOPED_TRACE(c.text);
    IPAddr address{};
    // The family is set to a junk value first, so that a refused text can be seen to reset it to 0
    // rather than leave it as it was.
    address.family = 77;
    int32_t ok = IPAddrSetIP(&address, c.text);
    if (c.reference == nullptr) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(address.family, 0u);
      continue;
    }
    // An ASSERT inside the loop returns from the whole test, so one bad valid case ends the
    // remaining cases as well.
    ASSERT_EQ(ok, 1);
    IPAddr expected = Reference(c.reference);
    // Guards the table itself: each reference text must be one that inet_pton reads.
    ASSERT_NE(expected.family, 0u);
    EXPECT_EQ(address.family, expected.family);
    EXPECT_EQ(IPAddrEqualsPtr(&address, &expected), 1);
    if (expected.family == FAMILY_IPV6) {
      EXPECT_EQ(std::memcmp(address.address.v6, expected.address.v6, 16), 0);
    }
  }
}

TEST_F(AddressTest, PrintedAddressesMatchInetNtop) {
  const char* texts[] = {"1.2.3.4", "10.0.0.255", "255.255.255.255", "::", "::1",
                         "2001:db8::1", "fe80::1:2", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    IPAddr address{};
    ASSERT_EQ(IPAddrSetIP(&address, text), 1);
    char expected[INET6_ADDRSTRLEN];
    if (address.family == FAMILY_IPV4) {
      // The stored IPv4 value is in host order, so it is turned back into network order before
      // inet_ntop reads it. The IPv6 bytes are passed to inet_ntop unchanged.
      in_addr v4{htonl(address.address.v4)};
      inet_ntop(AF_INET, &v4, expected, sizeof(expected));
    } else {
      inet_ntop(AF_INET6, address.address.v6, expected, sizeof(expected));
    }
    EXPECT_EQ(Ip(address), expected);

    UByteArray text2{};
    TCPAddr endpoint = TCPAddrIpPort(address, 443);
    ASSERT_EQ(TCPAddrGetIPPort(endpoint, &text2), 1);
    std::string withPort = address.family == FAMILY_IPV4
                               ? std::string(expected) + ":443"
                               : "[" + std::string(expected) + "]:443";
    EXPECT_EQ(Take(&text2), withPort);
  }
}

TEST_F(AddressTest, PrintingAppendsAndRefusesOtherFamilies) {
  UByteArray text{};
  ASSERT_EQ(IPAddrGetIP(IPAddrFromIPAddr4(0x01020304), &text), 1);
  ASSERT_EQ(IPAddrGetIP(IPAddrFromIPAddr4(0x05060708), &text), 1);
  // A NUL byte must sit just past the counted bytes, so the data can also be read as a C string.
  EXPECT_EQ(text.data[text.count], 0);
  EXPECT_EQ(Take(&text), "1.2.3.45.6.7.8");

  IPAddr local{};
  // A text that starts with '/' is a local socket name, not an IP address.
  ASSERT_EQ(IPAddrSetHost(&local, "/pipe"), 1);
  // All three printers refuse a local name, and none of them appends anything, so the count left
  // by the earlier free stays 0.
  EXPECT_EQ(IPAddrGetIP(local, &text), 0);
  EXPECT_EQ(TCPAddrGetIPPort(TCPAddrIpPort(local, 1), &text), 0);
  EXPECT_EQ(IPAddrGetIPReverse(local, &text), 0);
  EXPECT_EQ(text.count, 0u);
  ArrayFree(&text);
}

TEST_F(AddressTest, ReverseLookupNames) {
  struct {
    const char* address;
    const char* name;
  } const cases[] = {
      {"192.168.1.2", "2.1.168.192.IN-ADDR.ARPA."},
      {"2001:db8::1",
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.IP6.ARPA."},
      {"::ffff:1.2.3.4",
       "4.0.3.0.2.0.1.0.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA."},
  };
  for (const auto& c : cases) {
    IPAddr address{};
    ASSERT_EQ(IPAddrSetIP(&address, c.address), 1);
    UByteArray text{};
    ASSERT_EQ(IPAddrGetIPReverse(address, &text), 1);
    EXPECT_EQ(Take(&text), c.name);
  }
}

// ---- constructors, accessors, conversions -----------------------------------------------

TEST_F(AddressTest, ConstructorsFollowTheFamily) {
  EXPECT_EQ(Ip(IPAddrAny(FAMILY_IPV4)), "0.0.0.0");
  EXPECT_EQ(Ip(IPAddrAny(FAMILY_IPV6)), "::");
  EXPECT_EQ(Ip(IPAddrLocal(FAMILY_IPV4)), "127.0.0.1");
  EXPECT_EQ(Ip(IPAddrLocal(FAMILY_IPV6)), "::1");
  // Family 0 asks for the default family, which is IPv4 unless it was changed through the
  // environment or QVSetDefaultFamily.
  EXPECT_EQ(IPAddrAny(0).family, static_cast<uint32_t>(FAMILY_IPV4));  // the default
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV6, 8080);
  EXPECT_EQ(endpoint.port, 8080);
  EXPECT_EQ(IPAddrIsLocal(&endpoint.ip), 1);
  EXPECT_EQ(IPAddrGetAddr4(IPAddrFromIPAddr4(0x7F000001)), 0x7F000001u);
  // Family sizes are address widths in bits; the local-socket family reports 0.
  EXPECT_EQ(IPAddrGetFamilySize(FAMILY_IPV4), 32u);
  EXPECT_EQ(IPAddrGetFamilySize(FAMILY_IPV6), 128u);
  EXPECT_EQ(IPAddrGetFamilySize(FAMILY_UNIX), 0u);
  EXPECT_EQ(QVIsFamilySupported(FAMILY_UNIX), 0);
  EXPECT_EQ(QVIsFamilyIP(FAMILY_IPV6), 1);
}

TEST_F(AddressTest, AnyOfAnUnknownFamilyStopsTheProcess) {
  // The expected text is a regular expression matched against the dying process's stderr, so each
  // '|' is escaped to match literally.
  EXPECT_DEATH(IPAddrAny(FAMILY_UNIX), "family == FAMILY_IPV4 \\|\\| family == FAMILY_IPV6");
}

TEST_F(AddressTest, Ipv4ValueOfMappedAddressesOnly) {
  IPAddr mapped = Reference("::ffff:10.1.2.3");
  // A mapped address yields its embedded IPv4 value in host order, with no error recorded in
  // errno.
  EXPECT_EQ(IPAddrGetAddr4Ptr(&mapped), 0x0A010203u);
  EXPECT_EQ(errno, 0);
  IPAddr plain = Reference("2001:db8::1");
  EXPECT_EQ(IPAddrGetAddr4Ptr(&plain), 0u);
  ExpectError(QV_ERROR_CODE(2, 0), "can not extract IPv4 address");

  uint8_t bytes[16];
  IPAddr v4 = IPAddrFromIPAddr4(0x0A010203);
  ASSERT_EQ(IPAddrCopyAddr6(&v4, bytes), 1);
  EXPECT_EQ(std::memcmp(bytes, mapped.address.v6, 16), 0);
}

TEST_F(AddressTest, ChangeFamilyMapsAndUnmaps) {
  IPAddr address = IPAddrFromIPAddr4(0x0A010203);
  ASSERT_EQ(IPAddrChangeFamily(&address, FAMILY_IPV6), 1);
  EXPECT_EQ(Ip(address), "::ffff:10.1.2.3");
  // Asking for the family the address already has succeeds and changes nothing.
  ASSERT_EQ(IPAddrChangeFamily(&address, FAMILY_IPV6), 1);  // already there
  ASSERT_EQ(IPAddrChangeFamily(&address, FAMILY_IPV4), 1);
  EXPECT_EQ(Ip(address), "10.1.2.3");

  // Family 0 is refused with its own message, while a real but non-IP family such as FAMILY_UNIX
  // gets the same refusal as an IPv6 address that is not mapped.
  EXPECT_EQ(IPAddrChangeFamily(&address, 0), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "invalid mapping family");
  IPAddr v6 = Reference("2001:db8::1");
  EXPECT_EQ(IPAddrChangeFamily(&v6, FAMILY_IPV4), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "unable to map the address to the specified class");
  EXPECT_EQ(IPAddrChangeFamily(&address, FAMILY_UNIX), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "unable to map the address to the specified class");
}

// ---- classification and comparison ------------------------------------------------------

TEST_F(AddressTest, Classification) {
  struct {
    const char* text;
    int any, local, priv;
  } const cases[] = {
      {"0.0.0.0", 1, 0, 0},         {"::", 1, 0, 0},          {"127.0.0.1", 0, 1, 0},
      {"127.255.0.9", 0, 1, 0},     {"::1", 0, 1, 0},         {"::2", 0, 0, 0},
      {"192.168.0.1", 0, 0, 1},     {"192.169.0.1", 0, 0, 0}, {"172.16.0.0", 0, 0, 1},
      {"172.31.255.255", 0, 0, 1},  {"172.32.0.0", 0, 0, 0},  {"10.255.0.1", 0, 0, 1},
      {"11.0.0.1", 0, 0, 0},        {"169.254.3.4", 0, 0, 1}, {"fe80::1", 0, 0, 1},
      {"febf::1", 0, 0, 1},         {"fec0::1", 0, 0, 0},     {"::ffff:10.0.0.1", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IPAddr address = Reference(c.text);
    EXPECT_EQ(IPAddrIsAnyPtr(&address), c.any);
    EXPECT_EQ(IPAddrIsAny(address), c.any);
    EXPECT_EQ(IPAddrIsLocal(&address), c.local);
    EXPECT_EQ(IPAddrIsPrivate(&address), c.priv);
  }
  // A local socket name is neither any nor local; only those two checks are made for it.
  IPAddr local{};
  ASSERT_EQ(IPAddrSetHost(&local, "/x"), 1);
  EXPECT_EQ(IPAddrIsAnyPtr(&local), 0);
  EXPECT_EQ(IPAddrIsLocal(&local), 0);
}

TEST_F(AddressTest, BindableOnlyForThisMachinesAddresses) {
  IPAddr loopback = IPAddrLocal(FAMILY_IPV4);
  IPAddr loopback6 = IPAddrLocal(FAMILY_IPV6);
  IPAddr documentation = Reference("192.0.2.1");  // reserved, never assigned here
  errno = ENOSPC;
  EXPECT_EQ(IPAddrIsBindable(&loopback), 1);
  EXPECT_EQ(IPAddrIsBindable(&loopback6), 1);
  EXPECT_EQ(IPAddrIsBindable(&documentation), 0);
  EXPECT_EQ(errno, ENOSPC);  // the pending error is left alone
}

TEST_F(AddressTest, Equality) {
  struct {
    const char *a, *b;
    int equal;
  } const cases[] = {
      {"10.1.2.3", "::ffff:10.1.2.3", 1},
      {"::ffff:10.1.2.3", "10.1.2.3", 1},
      {"10.1.2.3", "10.1.2.4", 0},
      {"0.0.0.0", "::", 0},
      {"0.0.0.0", "0.0.0.0", 1},
      {"::1", "::1", 1},
      {"::1", "::2", 0},
      {"10.1.2.3", "2001:db8::1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    IPAddr a = Reference(c.a), b = Reference(c.b);
    EXPECT_EQ(IPAddrEqualsPtr(&a, &b), c.equal);
    EXPECT_EQ(IPAddrEquals(a, b), c.equal);
    EXPECT_EQ(TCPAddrEquals(TCPAddrIpPort(a, 80), TCPAddrIpPort(b, 80)), c.equal);
    TCPAddr x = TCPAddrIpPort(a, 80), y = TCPAddrIpPort(b, 81);
    EXPECT_EQ(TCPAddrEqualsPtr(&x, &y), 0);
  }
  // Local socket names compare by their text.
  IPAddr n1{}, n2{}, n3{};
  ASSERT_EQ(IPAddrSetHost(&n1, "/alpha"), 1);
  ASSERT_EQ(IPAddrSetHost(&n2, "/alpha"), 1);
  ASSERT_EQ(IPAddrSetHost(&n3, "/beta"), 1);
  EXPECT_EQ(IPAddrEqualsPtr(&n1, &n2), 1);
  EXPECT_EQ(IPAddrEqualsPtr(&n1, &n3), 0);
}

// ---- masks -------------------------------------------------------------------------

struct MaskCase {
  const char* text;
  uint32_t bits;
  const char* left;   // NULL: refused
  const char* right;  // NULL: refused
};

const MaskCase kMasks[] = {
    {"10.1.2.3", 8, "10.0.0.0", "0.0.0.3"},
    {"10.1.2.3", 0, "0.0.0.0", "0.0.0.0"},
    {"10.1.2.3", 32, "10.1.2.3", "10.1.2.3"},
    {"10.1.2.3", 33, nullptr, nullptr},
    {"255.255.255.255", 12, "255.240.0.0", "0.0.15.255"},
    {"255.255.255.255", 1, "128.0.0.0", "0.0.0.1"},
    {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 36, "2001:db8:f000::", "::f:ffff:ffff"},
    {"2001:db8::1", 128, "2001:db8::1", "2001:db8::1"},
    {"2001:db8::1", 129, nullptr, nullptr},
};

TEST_F(AddressTest, MasksKeepTheirEnd) {
  for (const MaskCase& c : kMasks) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.bits));
    IPAddr left = Reference(c.text), right = Reference(c.text), alias = Reference(c.text);
    // IPAddrMask and IPAddrMaskLeft must agree on both the result and the masked address. The bool
    // from the comparison is compared with the int return value.
    EXPECT_EQ(IPAddrMask(&left, c.bits), c.left != nullptr);
    EXPECT_EQ(IPAddrMaskLeft(&alias, c.bits), c.left != nullptr);
    EXPECT_EQ(IPAddrMaskRight(&right, c.bits), c.right != nullptr);
    if (c.left != nullptr) {
      IPAddr expected = Reference(c.left);
      EXPECT_EQ(Ip(left), Ip(expected));
      EXPECT_EQ(Ip(alias), Ip(expected));
    }
    if (c.right != nullptr) {
      EXPECT_EQ(Ip(right), Ip(Reference(c.right)));
    }
  }
  IPAddr local{};
  ASSERT_EQ(IPAddrSetHost(&local, "/x"), 1);
  // A local name is refused even with 0 bits, where nothing would be masked.
  EXPECT_EQ(IPAddrMask(&local, 0), 0);
}

TEST_F(AddressTest, MaskedComparisonAndCopy) {
  IPAddr a = Reference("10.1.2.3"), b = Reference("10.1.200.7"), c = Reference("::ffff:10.1.2.3");
  EXPECT_EQ(IPAddrEqualsWithLeftMask(&a, &b, 16), 1);
  EXPECT_EQ(IPAddrEqualsWithLeftMask(&a, &b, 17), 0);
  // Zero bits make two addresses of the same family equal; 33 bits is refused and reads as
  // unequal.
  EXPECT_EQ(IPAddrEqualsWithMask(a, b, 0), 1);
  EXPECT_EQ(IPAddrEqualsWithMask(a, b, 33), 0);
  // With masks, mixed families are unequal even at 0 bits, unlike plain equality, where the mapped
  // form matches.
  EXPECT_EQ(IPAddrEqualsWithLeftMask(&a, &c, 0), 0);  // families differ
  // 10.1.2.3 and 99.9.6.3 share their last 10 bits (...10 00000011, ...110 00000011).
  IPAddr d = Reference("99.9.6.3");
  EXPECT_EQ(IPAddrEqualsWithRightMask(&a, &d, 8), 1);
  EXPECT_EQ(IPAddrEqualsWithRightMask(&a, &d, 10), 1);
  EXPECT_EQ(IPAddrEqualsWithRightMask(&a, &d, 11), 0);

  IPAddr to = Reference("192.168.7.9");
  ASSERT_EQ(IPAddrCopyWithLeftMask(&to, &a, 12), 1);
  EXPECT_EQ(Ip(to), "10.8.7.9");  // 0x0A01 top 12 bits over 0xC0A8 keeps 0x8 of 0xA8
  to = Reference("192.168.7.9");
  ASSERT_EQ(IPAddrCopyWithRightMask(&to, &a, 8), 1);
  EXPECT_EQ(Ip(to), "192.168.7.3");
  ASSERT_EQ(IPAddrCopyWithLeftMask(&to, &a, 32), 1);
  EXPECT_EQ(Ip(to), "10.1.2.3");
  // Copying refuses widths beyond 32 bits and refuses a source of the other family (c is mapped
  // IPv6, to is IPv4).
  EXPECT_EQ(IPAddrCopyWithLeftMask(&to, &a, 33), 0);
  EXPECT_EQ(IPAddrCopyWithRightMask(&to, &c, 8), 0);
}

TEST_F(AddressTest, AddressWithMaskTexts) {
  struct {
    const char* text;
    int ok;
    uint32_t bits;
    const char* address;
  } const cases[] = {
      {"10.0.0.0/8", 1, 8, "10.0.0.0"},   {"10.0.0.0/33", 0, 33, "10.0.0.0"},
      {"10.0.0.0", 1, 32, "10.0.0.0"},    {"10.0.0.0/", 1, 0, "10.0.0.0"},
      {"::1/129", 0, 129, "::1"},         {"[::1]/64", 1, 64, "::1"},
      {"::1", 1, 128, "::1"},             {"/24", 1, 24, "127.0.0.1"},
      {"10.0.0.0/8x", 0, 99, "10.0.0.0"}, {"10.0.0.0/1290", 0, 99, "10.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IPAddr address{};
    // bits starts at 99 so a case can show whether the parser wrote it.
    uint32_t bits = 99;
    EXPECT_EQ(IPAddrSetIPMask(&address, &bits, c.text), c.ok);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(Ip(address), Ip(Reference(c.address)));
  }
}

// ---- host, port and endpoint texts -------------------------------------------------------

TEST_F(AddressTest, Ports) {
  struct {
    const char* text;
    int ok;
    uint16_t port;
  } const cases[] = {{"", 1, 0}, {"0", 1, 0}, {"80", 1, 80}, {"65535", 1, 65535},
                     {"0080", 1, 80}};
  for (const auto& c : cases) {
    uint16_t port = 7;
    EXPECT_EQ(TCPAddrSetPort(&port, c.text), c.ok) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  uint16_t port = 7;
  EXPECT_EQ(TCPAddrSetPort(&port, "65536"), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid port number");
  // An overflowing number is refused with the same message as 65536.
  EXPECT_EQ(TCPAddrSetPort(&port, "99999999999999999999999"), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid port number");

  // A service name is looked up in the services database, whose s_port is in network order. The
  // check is skipped where "smtp" is not listed.
  servent* smtp = getservbyname("smtp", "tcp");
  if (smtp != nullptr) {
    EXPECT_EQ(TCPAddrSetPort(&port, "smtp"), 1);
    EXPECT_EQ(port, ntohs(static_cast<uint16_t>(smtp->s_port)));
  }
  QVErrorClear();
  port = 7;
  EXPECT_EQ(TCPAddrSetPort(&port, "80x"), 0);  // not a service: fails quietly
  EXPECT_EQ(errno, 0);
  // A refused port leaves the caller's value as it was.
  EXPECT_EQ(port, 7);
}

TEST_F(AddressTest, HostAndPortTexts) {
  TCPAddr endpoint{};
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, "127.0.0.1:8080"), 1);
  EXPECT_EQ(endpoint.ip.family, static_cast<uint32_t>(FAMILY_IPV4));
  // The IPv4 part of the endpoint is stored in host order.
  EXPECT_EQ(endpoint.ip.address.v4, 0x7F000001u);
  EXPECT_EQ(endpoint.port, 8080);

  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, ":8081"), 1);  // localhost, default family
  EXPECT_EQ(Ip(endpoint.ip), "127.0.0.1");
  EXPECT_EQ(endpoint.port, 8081);

  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, "[::1]:80"), 1);
  EXPECT_EQ(Ip(endpoint.ip), "::1");
  EXPECT_EQ(endpoint.port, 80);

  // The port may be a service name.
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, "localhost:http"), 1);
  EXPECT_EQ(Ip(endpoint.ip), "127.0.0.1");

  // The leading '/' marks a local socket name and is not kept.
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, "/name:5"), 1);
  EXPECT_EQ(endpoint.ip.family, static_cast<uint32_t>(FAMILY_UNIX));
  EXPECT_STREQ(endpoint.ip.address.name, "name");
  EXPECT_EQ(endpoint.port, 5);

  EXPECT_EQ(TCPAddrSetHostPort(&endpoint, "localhost"), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid address (missing ':' char)");
  // Inside an unclosed bracket the colons do not count as the host:port separator, so the text
  // reports a missing ':'.
  EXPECT_EQ(TCPAddrSetHostPort(&endpoint, "[::1:80"), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid address (missing ':' char)");
  // 254 host characters fit; 255 do not.
  std::string longest(254, 'a');
  // An overlong host is refused with the missing-':' message, not with a length message.
  EXPECT_EQ(TCPAddrSetHostPort(&endpoint, (std::string(255, 'a') + ":1").c_str()), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid address (missing ':' char)");
  EXPECT_EQ(TCPAddrSetHostPort(&endpoint, "127.0.0.1:65536"), 0);
  ExpectError(QV_ERROR_CODE(2, 0), "invalid port number");

  UByteArray host{};
  uint16_t port = 0;
  // TCPAddrGetHostPort only splits the text, without resolving it. It keeps brackets as written,
  // turns an empty host into "localhost" and NUL-terminates the host.
  ASSERT_EQ(TCPAddrGetHostPort((longest + ":99").c_str(), &host, &port), 1);
  EXPECT_EQ(port, 99);
  EXPECT_EQ(host.data[host.count], 0);
  EXPECT_EQ(Take(&host), longest);
  ASSERT_EQ(TCPAddrGetHostPort("[fe80::1]:7", &host, &port), 1);
  EXPECT_EQ(Take(&host), "[fe80::1]");
  ASSERT_EQ(TCPAddrGetHostPort(":7", &host, &port), 1);
  EXPECT_EQ(Take(&host), "localhost");
}

// A text that fails at any step leaves the caller's endpoint as it was,
// never half replaced.
TEST_F(AddressTest, FailedEndpointTextsLeaveTheEndpointAlone) {
  const char* const texts[] = {
      "127.0.0.1:65536",      // a port too large, after a good host
      "[::1]:no-such-service", // an unknown service: fails quietly
      "/name:99999",          // a good local socket name, a bad port
      "/sixteen-chars-xy:1",  // a bad name
      "localhost",            // no port at all
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Each text goes through both entry points, TCPAddrSetHostPort and TCPAddrParsePortArg.
    for (int argument = 0; argument < 2; ++argument) {
      TCPAddr endpoint = TCPAddrIpPort(IPAddrFromIPAddr4(0x0A090807), 4321);
      const TCPAddr before = endpoint;
      EXPECT_EQ(argument ? TCPAddrParsePortArg(&endpoint, text)
                         : TCPAddrSetHostPort(&endpoint, text),
                0);
      EXPECT_EQ(std::memcmp(&endpoint, &before, sizeof(endpoint)), 0);
    }
  }
}

TEST_F(AddressTest, LocalSocketNames) {
  IPAddr address{};
  // Fifteen characters after the '/' fit, a sixteenth is refused, and the name is stored without
  // the '/'.
  ASSERT_EQ(IPAddrSetHost(&address, "/fifteen-chars-x"), 1);
  EXPECT_STREQ(address.address.name, "fifteen-chars-x");
  EXPECT_EQ(IPAddrSetHost(&address, "/sixteen-chars-xy"), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "socket name too long");
  // A '\\' or a further '/' inside the name is refused.
  EXPECT_EQ(IPAddrSetHost(&address, "/a\\b"), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "socket name must not contain '/' and '\\' chars");
  EXPECT_EQ(IPAddrSetHost(&address, "/a/b"), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "socket name must not contain '/' and '\\' chars");
}

TEST_F(AddressTest, ListeningArguments) {
  TCPAddr endpoint{};
  // A bare number means that port on the any address of the default family.
  ASSERT_EQ(TCPAddrParsePortArg(&endpoint, "8080"), 1);
  EXPECT_EQ(IPAddrIsAnyPtr(&endpoint.ip), 1);
  EXPECT_EQ(endpoint.ip.family, static_cast<uint32_t>(FAMILY_IPV4));
  EXPECT_EQ(endpoint.port, 8080);

  QVErrorClear();
  // Port 0, a number above 65535 and the largest 32-bit value all fail quietly, with errno still
  // 0.
  EXPECT_EQ(TCPAddrParsePortArg(&endpoint, "0"), 0);
  EXPECT_EQ(TCPAddrParsePortArg(&endpoint, "70000"), 0);
  EXPECT_EQ(TCPAddrParsePortArg(&endpoint, "4294967295"), 0);
  EXPECT_EQ(errno, 0);
  // Past 32 bits the text is no longer taken as a number; it is parsed as host:port instead and
  // fails for lack of ':'.
  EXPECT_EQ(TCPAddrParsePortArg(&endpoint, "4294967296"), 0);  // past 32 bits: host:port
  ExpectError(QV_ERROR_CODE(2, 0), "invalid address (missing ':' char)");

  // Leading zeros do not matter as long as the value fits in 32 bits.
  ASSERT_EQ(TCPAddrParsePortArg(&endpoint, "00000000000000081"), 1);  // fits in 32 bits
  EXPECT_EQ(endpoint.port, 81);
  ASSERT_EQ(TCPAddrParsePortArg(&endpoint, "127.0.0.1:99"), 1);
  EXPECT_EQ(endpoint.port, 99);
  ASSERT_EQ(TCPAddrParsePortArg(&endpoint, "/only:6"), 1);
  EXPECT_STREQ(endpoint.ip.address.name, "only");
  // Through this entry point, everything up to the last '/' is dropped and "name" is kept, while
  // IPAddrSetHost refuses a '/' inside a name.
  ASSERT_EQ(TCPAddrParsePortArg(&endpoint, "/base/name:5"), 1);
  EXPECT_EQ(endpoint.ip.family, static_cast<uint32_t>(FAMILY_UNIX));
  EXPECT_STREQ(endpoint.ip.address.name, "name");
  EXPECT_EQ(endpoint.port, 5);
  QVUnixSocketSetBase("sock");
}

// ---- resolution ----------------------------------------------------------------------------

TEST_F(AddressTest, HostNamesFromTheHostsFile) {
  hostent* reference = gethostbyname("localhost");
  ASSERT_NE(reference, nullptr);
  ASSERT_EQ(reference->h_addrtype, AF_INET);
  in_addr first;
  std::memcpy(&first, reference->h_addr_list[0], sizeof(first));

  IPAddr address{};
  ASSERT_EQ(IPAddrSetHost(&address, "localhost"), 1);
  // The reference address arrives in network order and the library's value is in host order.
  EXPECT_EQ(address.address.v4, ntohl(first.s_addr));

  IPAddrArray all{};
  ASSERT_EQ(IPAddrSetHostMultiple(&all, "localhost"), 1);
  ASSERT_GE(all.count, 1u);
  bool found = false;
  for (uint32_t i = 0; i < all.count; ++i) found |= IPAddrEqualsPtr(&all.data[i], &address) == 1;
  EXPECT_TRUE(found);
  // A numeric text gives exactly one entry, and the earlier entries are not kept.
  ASSERT_EQ(IPAddrSetHostMultiple(&all, "10.0.0.1"), 1);  // emptied, then one
  ASSERT_EQ(all.count, 1u);
  EXPECT_EQ(Ip(all.data[0]), "10.0.0.1");
  ArrayFree(&all);

  TCPAddrArray endpoints{};
  ASSERT_EQ(TCPAddrSetHostPortMultiple(&endpoints, "localhost:81"), 1);
  ASSERT_GE(endpoints.count, 1u);
  // Every resolved endpoint carries the port from the text.
  for (uint32_t i = 0; i < endpoints.count; ++i) EXPECT_EQ(endpoints.data[i].port, 81);
  ArrayFree(&endpoints);

  UByteArray name{};
  IPAddr loopback = IPAddrLocal(FAMILY_IPV4);
  in_addr lookup{htonl(loopback.address.v4)};
  hostent* byAddress = gethostbyaddr(&lookup, sizeof(lookup), AF_INET);
  ASSERT_NE(byAddress, nullptr);
  ASSERT_EQ(IPAddrGetHost(&loopback, &name), 1);
  EXPECT_EQ(Take(&name), byAddress->h_name);
}

// Without any network (a fresh network namespace), a name the hosts file
// does not hold fails with the resolver's own text; nothing leaves the
// machine.
TEST_F(AddressTest, ResolverErrorsCarryTheResolversText) {
  // The child's return value names the step that failed; it runs in a fresh network namespace.
  const qvtest::ChildResult r = qvtest::RunInChild(
      [] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        int rc = getaddrinfo("no-such-host.invalid", nullptr, &hints, &list);
        // 78 means the name resolved anyway, so the rest of the check would prove nothing.
        if (rc == 0) return 78;
        IPAddr address{};
        if (IPAddrSetHost(&address, "no-such-host.invalid") != 0) return 1;
        if (QVErrorCode() != QV_ERROR_CODE(2, 0)) return 2;
        // The library's message must be the resolver's text for the same getaddrinfo result.
        if (std::strcmp(QVErrorMessage(), gai_strerror(rc)) != 0) return 3;
        TCPAddr endpoint{};
        if (TCPAddrSetHostPort(&endpoint, "no-such-host.invalid:80") != 0) return 4;
        return 0;
      },
      {.freshNetwork = true});
  // Where the child cannot get its own network namespace, the test is skipped instead of failed.
  if (r.namespaceRefused) GTEST_SKIP() << "no network namespaces here";
  ASSERT_TRUE(r.exitCode >= 0) << r;
  EXPECT_EQ(r.exitCode, 0);
}

// ---- the default family ----------------------------------------------------------------------

// Runs this program again with only the named test and the environment
// variable set (removed when null); returns the child's exit status.
int RunChild(const char* filter, const char* variable) {
  // A null value removes QV_DEFAULT_FAMILY from the child's environment, and any other value sets
  // it.
  return qvtest::RunThisProgram(filter, {}, {.env = {{"QV_DEFAULT_FAMILY", variable}}}).exitCode;
}

TEST(DefaultFamilyChild, ReportsTheDefaultFamily) {
  // In a normal run this test does nothing; it works only in a child started by RunChild.
  if (!qvtest::IsChildRun()) GTEST_SKIP() << "run by FromEnvironment";
  // The child runs only this test, outside the AddressTest fixture, so it initializes the library
  // itself after its environment is set.
  QVLibInit("/usr/bin/address_test");
  // _exit hands back the default family as the exit status without running gtest's reporting, so
  // the parent reads it from exitCode.
  _exit(static_cast<int>(IPAddrAny(0).family));
}

TEST(DefaultFamily, FromEnvironment) {
  const char* filter = "DefaultFamilyChild.ReportsTheDefaultFamily";
  // "V6", "ipv6" and "6" select IPv6. Unset, empty, "ipv4" and an unknown value such as "v66" all
  // give IPv4.
  EXPECT_EQ(RunChild(filter, nullptr), FAMILY_IPV4);
  EXPECT_EQ(RunChild(filter, "V6"), FAMILY_IPV6);
  EXPECT_EQ(RunChild(filter, "ipv6"), FAMILY_IPV6);
  EXPECT_EQ(RunChild(filter, "6"), FAMILY_IPV6);
  EXPECT_EQ(RunChild(filter, "ipv4"), FAMILY_IPV4);
  EXPECT_EQ(RunChild(filter, "v66"), FAMILY_IPV4);
  EXPECT_EQ(RunChild(filter, ""), FAMILY_IPV4);
}

TEST_F(AddressTest, SetDefaultFamilyRefusesNonIpFamilies) {
  EXPECT_EQ(QVSetDefaultFamily(FAMILY_UNIX), 0);
  EXPECT_EQ(QVErrorCode() >> 32, 1u);  // the platform's refusal
  // A refused call leaves the default family unchanged.
  EXPECT_EQ(IPAddrAny(0).family, static_cast<uint32_t>(FAMILY_IPV4));
  ASSERT_EQ(QVSetDefaultFamily(FAMILY_IPV6), 1);
  EXPECT_EQ(IPAddrAny(0).family, static_cast<uint32_t>(FAMILY_IPV6));
  TCPAddr endpoint{};
  // A bare port argument follows the default family.
  ASSERT_EQ(TCPAddrParsePortArg(&endpoint, "80"), 1);
  EXPECT_EQ(endpoint.ip.family, static_cast<uint32_t>(FAMILY_IPV6));
  // The default family is process-wide state, so it is set back to IPv4 for the tests that run
  // after this one in the same process.
  ASSERT_EQ(QVSetDefaultFamily(FAMILY_IPV4), 1);
}

// ---- owners of loopback endpoints ------------------------------------------------------------

// A connected loopback pair: the listener's accepted socket and the client.
struct Pair {
  // -1 marks a socket that was never opened; the destructor closes only the others.
  int listener = -1, client = -1, accepted = -1;
  ~Pair() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) close(fd);
    }
  }
};

bool Connect(Pair* pair, int family) {
  sockaddr_storage storage;
  // Port 0 lets the kernel choose the listener's port, and getsockname reads that port back into
  // storage before connect.
  socklen_t length = qvtest::LoopbackAddress(family, 0, &storage);
  pair->listener = socket(family, SOCK_STREAM, 0);
  // Any failure returns false; sockets already opened are left to Pair's destructor.
  if (bind(pair->listener, reinterpret_cast<sockaddr*>(&storage), length) != 0) return false;
  if (listen(pair->listener, 1) != 0) return false;
  getsockname(pair->listener, reinterpret_cast<sockaddr*>(&storage), &length);
  pair->client = socket(family, SOCK_STREAM, 0);
  if (connect(pair->client, reinterpret_cast<sockaddr*>(&storage), length) != 0) return false;
  pair->accepted = accept(pair->listener, nullptr, nullptr);
  return pair->accepted >= 0;
}

TEST_F(AddressTest, OwnersOfLoopbackEndpoints) {
  // The expected flag value for an endpoint owned by this process. The 8 is added only when the
  // effective user is root.
  const int32_t mine = 1 + 6 + (geteuid() == 0 ? 8 : 0);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Pair pair;
    ASSERT_TRUE(Connect(&pair, family));
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    // getpeername on the accepted socket gives the client's endpoint, the one this process owns.
    ASSERT_EQ(getpeername(pair.accepted, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    TCPAddr peer{};
    if (family == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      // The address and port go in host order, as TCPAddrIpPort and IPAddrFromIPAddr4 take them
      // elsewhere.
      peer = TCPAddrIpPort(IPAddrFromIPAddr4(ntohl(in4->sin_addr.s_addr)), ntohs(in4->sin_port));
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      peer = TCPAddrIpPort(IPAddrFromIPAddr6(in6->sin6_addr.s6_addr), ntohs(in6->sin6_port));
    }
    // The owner found for the client's endpoint must give this process's flags in both families.
    EXPECT_EQ(TCPAddrPeerGetSecurityFlags(&peer, 0), mine);
    close(pair.client);
    pair.client = -1;
  }
  // Nobody has this endpoint: the listener's port on another loopback address.
  TCPAddr nobody = TCPAddrIpPort(IPAddrFromIPAddr4(0x7F000002), 1);
  EXPECT_EQ(TCPAddrPeerGetSecurityFlags(&nobody, 0), 0);
  // Not this machine's address.
  TCPAddr foreign = TCPAddrIpPort(Reference("192.0.2.1"), 80);
  EXPECT_EQ(TCPAddrPeerGetSecurityFlags(&foreign, 0), 0);
}

// A connection that ended leaves a row without an owner (TIME_WAIT) on its
// local endpoint, and a new socket may take the same endpoint for another
// peer: the owner reported is the live socket's, wherever the table lists
// the old row.
TEST_F(AddressTest, OwnerOfAnEndpointThatAnEndedConnectionAlsoNamed) {
  const int32_t mine = 1 + 6 + (geteuid() == 0 ? 8 : 0);
  // Listens on a kernel-chosen loopback port and writes the bound endpoint back through where.
  const auto listenOn = [](sockaddr_storage* where) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t length = qvtest::LoopbackAddress(AF_INET, 0, where);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(where), length), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(where), &length);
    return fd;
  };
  const auto connectFrom = [](uint16_t port, const sockaddr_storage& to) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // SO_REUSEADDR lets the second client bind the local port that the ended connection still
    // names in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage local;
    const socklen_t length = qvtest::LoopbackAddress(AF_INET, port, &local);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0);
    // The target is IPv4, so only a sockaddr_in's length is passed.
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
    return fd;
  };
  sockaddr_storage first, second;
  const int firstListener = listenOn(&first);
  const int secondListener = listenOn(&second);
  // The client closes first, so its side of the ended connection waits.
  const int ended = connectFrom(0, first);
  sockaddr_in endpoint{};
  socklen_t length = sizeof(endpoint);
  // Reads back the port the kernel chose for the first client, so the live client can bind the
  // same one.
  getsockname(ended, reinterpret_cast<sockaddr*>(&endpoint), &length);
  const int endedPeer = accept(firstListener, nullptr, nullptr);
  // The client closes before its accepted peer; the first to close is the side that waits.
  close(ended);
  close(endedPeer);
  const uint16_t port = ntohs(endpoint.sin_port);
  // Same local endpoint, different listener: the two connections differ in their remote port, so
  // both rows can exist at once.
  const int live = connectFrom(port, second);
  const int livePeer = accept(secondListener, nullptr, nullptr);
  TCPAddr peer = TCPAddrIpPort(IPAddrFromIPAddr4(INADDR_LOOPBACK), port);
  // The lookup is repeated so that an answer depending on which row it meets first would show as a
  // failure.
  for (int round = 0; round < 20; ++round) EXPECT_EQ(TCPAddrPeerGetSecurityFlags(&peer, 0), mine);
  // Once the live socket has gone too, only the rows without an owner are
  // left: local, owner unknown.
  close(live);
  close(livePeer);
  // With only ownerless rows left, the result is expected to be exactly 1.
  EXPECT_EQ(TCPAddrPeerGetSecurityFlags(&peer, 0), 1);
  close(firstListener);
  close(secondListener);
}

}  // namespace
