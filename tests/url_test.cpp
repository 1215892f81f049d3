// URLs: schemes, parsing of absolute URLs and relative references, printing,
// copying, the pool, normalisation, fingerprints, the record check and
// top-domain hashes.
//
// Expected values are written from the parsing and normalisation rules, and
// fingerprints are checked against a byte-at-a-time Rabin fingerprint and a
// plain FNV-1 loop of the canonical texts, written here independently of the
// library.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- helpers ----------------------------------------------------------------

constexpr uint64_t kPolynomial = 0xf48fc4ebab65b981ULL;
// Seeds the power table in ReferenceFingerprint. kPolynomial is XORed in whenever a right shift
// would drop a set low bit, both while building that table and in the final reduction.
constexpr uint64_t kFirstPower = 0x7a47e275d5b2dcc0ULL;
// The state before any byte is read. Its low bit is clear, so the final step returns it unchanged
// as the fingerprint of an empty text.
constexpr uint64_t kEmptyFingerprint = 0x8000000000000000ULL;

// Computes a Rabin fingerprint one byte at a time, as the library's expected result for a
// canonical text. The state moves right by eight bits per byte. The eight low bits that fall off
// are folded back in through a table of precomputed powers.
uint64_t ReferenceFingerprint(const std::string& text) {
  uint64_t power[8];
  power[0] = kFirstPower;
  for (int i = 1; i < 8; ++i) {
    // Each power is the one before it shifted right once. When the low bit is set, the polynomial
    // is XORed in before the shift, so no set bit is lost.
    power[i] = (power[i - 1] & 1) ? (power[i - 1] ^ kPolynomial) >> 1 : power[i - 1] >> 1;
  }
  uint64_t s = kEmptyFingerprint;
  for (unsigned char byte : text) {
    uint64_t fold = 0;
    for (int c = 0; c < 8; ++c) {
      // State bit c, about to be shifted out, contributes power[7 - c]. Bit 0 maps to the last
      // table entry and bit 7 to the first.
      if ((s >> c) & 1) fold ^= power[7 - c];
    }
    // The new byte enters at the top eight bits. The fold of the dropped bits is XORed over the
    // shifted state.
    s = ((static_cast<uint64_t>(byte) << 56) | (s >> 8)) ^ fold;
  }
  // One last reduction: a set low bit is cleared by XORing the polynomial.
  return (s & 1) ? s ^ kPolynomial : s;
}

// A 32-bit FNV-1 hash: multiply by the prime, then XOR the byte, in that order. An empty text
// gives the offset basis itself, which the top-domain test relies on.
uint32_t ReferenceFnv1(const std::string& text) {
  uint32_t hash = 0x811c9dc5u;
  for (unsigned char byte : text) hash = (hash * 16777619u) ^ byte;
  return hash;
}

// A component's text; fails the test when it is not NUL-terminated with the
// NUL counted.
std::string Text(const UByteArray& a) {
  // An array with no bytes cannot hold the NUL, so the test fails. The placeholder below keeps the
  // later comparisons from reading data.
  EXPECT_GT(a.count, 0u);
  if (a.count == 0) return "<no NUL>";
  // The last counted byte must be the terminator. The returned text is everything before it, so
  // embedded NULs stay inside the string.
  EXPECT_EQ(a.data[a.count - 1], 0);
  return std::string(reinterpret_cast<const char*>(a.data), a.count - 1);
}

// A record as comparable values.
struct Fields {
  uint32_t scheme;
  std::string user, host;
  uint16_t port;
  std::string path, query, fragment;
  // A defaulted comparison is member by member, so two records are equal only when the scheme,
  // port and all five texts match.
  bool operator==(const Fields&) const = default;
};

// Each component goes through Text, so building these values also checks every component's NUL
// termination.
Fields Of(const URL& u) {
  return {u.u_scheme, Text(u.u_user), Text(u.u_host), u.u_port,
          Text(u.u_path), Text(u.u_query), Text(u.u_fragment)};
}

std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{" << f.scheme << " user=" << f.user << " host=" << f.host << " port=" << f.port
            << " path=" << f.path << " query=" << f.query << " fragment=" << f.fragment << "}";
}

std::string Print(const URL& u) {
  UByteArray out{};
  // URLPrint returns a pointer into out's storage. The text is copied into a std::string before
  // ArrayFree releases that storage.
  std::string s = URLPrint(&out, &u);
  ArrayFree(&out);
  return s;
}

// A record that frees itself.
struct Url {
  // The wrapped record. It is initialised in every constructor and freed once in the destructor.
  URL u;
  Url() { URLInit(&u); }
  // Parses at construction with no base. A text that fails to parse fails the test but still
  // leaves an initialised record, so the destructor stays valid.
  explicit Url(const char* text, int32_t allowQuery = 1) {
    URLInit(&u);
    EXPECT_EQ(URLParse(text, &u, nullptr, allowQuery), 1) << text;
  }
  ~Url() { URLFree(&u); }
  // Copying is deleted, because two wrappers would free the same component storage twice.
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  // Gives field access, as in u->u_path.
  URL* operator->() { return &u; }
  // Overloading unary & lets &wrapper be passed straight to library calls that take URL*. A
  // pointer to the wrapper itself cannot be taken this way.
  URL* operator&() { return &u; }
};

// Printing agrees with its size, and parsing the printed form gives the same
// record without the fragment.
void ExpectStablePrint(const URL& u, const std::string& context, int32_t allow8bit = 0) {
  // Print builds its result through URLPrint. The size and byte-writing calls are checked against
  // that result.
  const std::string printed = Print(u);
  EXPECT_EQ(URLPrintSize(&u), printed.size()) << context;
  // The buffer has one byte more than the text and is filled with 'x'. The string comparison below
  // therefore passes only if URLPrintBytes writes a NUL right after the text.
  std::vector<char> buffer(printed.size() + 1, 'x');
  EXPECT_EQ(URLPrintBytes(buffer.data(), &u), printed.size()) << context;
  EXPECT_EQ(std::string(buffer.data()), printed) << context;
  Url again;
  // Reparses with strict resolution and the caller's 8-bit flag. An 8-bit host that was accepted
  // at first is then not refused on the second pass.
  ASSERT_EQ(URLParse3(printed.c_str(), &again, nullptr, 1, 1, allow8bit), 1)
      << context << " printed as " << printed;
  Fields expected = Of(u);
  // Printing leaves out the fragment, so the reparsed record must match the original in everything
  // except an empty fragment.
  expected.fragment = "";
  EXPECT_EQ(Of(again.u), expected) << context << " printed as " << printed;
}

// ---- schemes ---------------------------------------------------------------------

TEST(URLScheme, TableNamesAndPorts) {
  // Rows are indexed by scheme number. The loop below checks name, default port and name-to-number
  // parsing for each of the SCHEME_NUM entries.
  const struct {
    const char* name;
    uint16_t port;
  } table[SCHEME_NUM] = {{"http", 80}, {"https", 443}, {"ftp", 21},
                         {"file", 0},  {"mailto", 0},  {"news", 119}};
  for (uint32_t s = 0; s < SCHEME_NUM; ++s) {
    EXPECT_STREQ(URLSchemeName(s), table[s].name);
    EXPECT_EQ(URLSchemePort(s), table[s].port);
    // Starts as a value outside the table, so the equality check shows URLParseScheme actually
    // wrote the number.
    uint32_t parsed = 99;
    EXPECT_EQ(URLParseScheme(table[s].name, &parsed), 1);
    EXPECT_EQ(parsed, s);
  }
}

// Case is ignored, but nothing else is forgiven. A prefix, an extra suffix, a colon, a leading
// space or an unknown name all fail.
TEST(URLScheme, ParseSchemeIgnoresCaseOnly) {
  const struct {
    const char* name;
    int32_t ok;
    uint32_t scheme;
  } cases[] = {{"HTTP", 1, 0},  {"hTtPs", 1, 1}, {"FTP", 1, 2},  {"News", 1, 5},
               {"MAILTO", 1, 4}, {"htt", 0, 0},   {"https2", 0, 0}, {"", 0, 0},
               {"http:", 0, 0}, {" http", 0, 0}, {"gopher", 0, 0}};
  for (const auto& c : cases) {
    // A failed parse must leave the output untouched. The expected value falls back to this preset
    // 77 when c.ok is 0.
    uint32_t scheme = 77;
    EXPECT_EQ(URLParseScheme(c.name, &scheme), c.ok) << c.name;
    EXPECT_EQ(scheme, c.ok ? c.scheme : 77u) << c.name;
  }
}

TEST(URLSchemeDeathTest, NumbersBeyondTheTableFailTheAssertion) {
  // A scheme number at or past SCHEME_NUM trips an assertion. The regex matches the message's
  // expression and location prefix, with any line number.
  EXPECT_DEATH(URLSchemeName(SCHEME_NUM), "'scheme < SCHEME_NUM' failed at qvlib/url:[0-9]+");
  EXPECT_DEATH(URLSchemePort(0xFFFFFFFF), "'scheme < SCHEME_NUM' failed at qvlib/url:[0-9]+");
}

// ---- absolute URLs ---------------------------------------------------------------------

struct ParseCase {
  const char* text;
  uint32_t scheme;
  const char* user;
  const char* host;
  uint16_t port;
  const char* path;
  const char* query;
  const char* fragment;
  const char* printed;
};

// The parser and the normalisation take shortcuts when a text or a
// component has room for whole blocks after it. A long fragment gives every
// text that room, and must change nothing but the fragment: not whether it
// parses, nor any other field, normal form or fingerprint.
void ExpectLongTailAgrees(const std::string& text, int32_t allow8bit = 0) {
  if (text.find('#') != std::string::npos) return;
  // 48 bytes of tail give every text, and every component before the fragment, room for the
  // whole-block reads named above.
  const std::string longer = text + "#" + std::string(48, 'f');
  Url plain, tailed;
  const int32_t parsed = URLParse3(text.c_str(), &plain, nullptr, 1, 1, allow8bit);
  // The tail must not change whether the text parses. For invalid texts this is the only check.
  ASSERT_EQ(URLParse3(longer.c_str(), &tailed, nullptr, 1, 1, allow8bit), parsed) << text;
  if (parsed != 1) return;
  EXPECT_EQ(Text(tailed->u_fragment), "#" + std::string(48, 'f')) << text;
  Fields expected = Of(plain.u);
  // The expected record is the plain one with only the fragment replaced by the tailed one.
  expected.fragment = Text(tailed->u_fragment);
  EXPECT_EQ(Of(tailed.u), expected) << text;
  // Levels 0 and 1 of URLNormalize2 must agree on both records. The fragment is never part of the
  // normal form compared here, so the tail cannot show up.
  for (uint32_t level : {0u, 1u}) {
    Url a, b;
    URLNormalize2(&a, &plain, level);
    URLNormalize2(&b, &tailed, level);
    EXPECT_EQ(Of(a.u), Of(b.u)) << text << " level " << level;
  }
  // Neither fingerprint includes the fragment, so both must be equal for the two records.
  EXPECT_EQ(URLFingerprint(&plain, 1), URLFingerprint(&tailed, 1)) << text;
  EXPECT_EQ(URLHostFingerprint(&plain), URLHostFingerprint(&tailed)) << text;
}

// Checks a text against one expected row, in this order: parse with strict resolution, fields,
// printed form, record check, print round trip, then the long-tail comparison.
void ExpectParses(const ParseCase& c, int32_t allow8bit = 0) {
  Url u;
  ASSERT_EQ(URLParse3(c.text, &u, nullptr, 1, 1, allow8bit), 1) << c.text;
  Fields expected{c.scheme, c.user, c.host, c.port, c.path, c.query, c.fragment};
  EXPECT_EQ(Of(u.u), expected) << c.text;
  EXPECT_EQ(Print(u.u), c.printed) << c.text;
  EXPECT_EQ(URLIsValid(&u), 1) << c.text;
  ExpectStablePrint(u.u, c.text, allow8bit);
  ExpectLongTailAgrees(c.text, allow8bit);
}

TEST(URLParse, CanonicalForms) {
  const ParseCase cases[] = {
      // Scheme and host letters lowered, the default port and path filled in.
      {"HTTP://Host", 0, "", "host", 80, "/", "", "", "http://host/"},
      {"HtTpS://WWW.Example.COM/Path", 1, "", "www.example.com", 443, "/Path", "", "",
       "https://www.example.com/Path"},
      {"ftp://ftp.x.org/pub/", 2, "", "ftp.x.org", 21, "/pub/", "", "", "ftp://ftp.x.org/pub/"},
      {"file:///etc/passwd", 3, "", "", 0, "/etc/passwd", "", "", "file:///etc/passwd"},
      {"file://server/share", 3, "", "server", 0, "/share", "", "", "file://server/share"},
      // Numeric hosts.
      {"http://010.001.002.003/", 0, "", "10.1.2.3", 80, "/", "", "", "http://10.1.2.3/"},
      {"http://1.2.3.4./", 0, "", "1.2.3.4", 80, "/", "", "", "http://1.2.3.4/"},
      {"http://010.001.002.003./", 0, "", "10.1.2.3", 80, "/", "", "", "http://10.1.2.3/"},
      {"http://00000000001.2.3.4/", 0, "", "1.2.3.4", 80, "/", "", "", "http://1.2.3.4/"},
      {"http://0.0.0.0/", 0, "", "0.0.0.0", 80, "/", "", "", "http://0.0.0.0/"},
      {"http://256.1.1.1/", 0, "", "256.1.1.1", 80, "/", "", "", "http://256.1.1.1/"},
      {"http://01.2.3/", 0, "", "01.2.3", 80, "/", "", "", "http://01.2.3/"},
      {"http://1.2.3.4.5/", 0, "", "1.2.3.4.5", 80, "/", "", "", "http://1.2.3.4.5/"},
      {"http://1.2.3.99999999999999999999/", 0, "", "1.2.3.99999999999999999999", 80, "/", "",
       "", "http://1.2.3.99999999999999999999/"},
      {"http://a.b./", 0, "", "a.b", 80, "/", "", "", "http://a.b/"},
      // Labels.
      {"http://a_b.c-d.com/", 0, "", "a_b.c-d.com", 80, "/", "", "", "http://a_b.c-d.com/"},
      {"http://a-.b_/", 0, "", "a-.b_", 80, "/", "", "", "http://a-.b_/"},
      // IPv6 literals.
      {"http://[::1]:8080/", 0, "", "[::1]", 8080, "/", "", "", "http://[::1]:8080/"},
      {"http://[FE80::A:1]/x", 0, "", "[fe80::a:1]", 80, "/x", "", "", "http://[fe80::a:1]/x"},
      {"http://[::]/", 0, "", "[::]", 80, "/", "", "", "http://[::]/"},
      {"http://[1:2:3:4:5:6:7:8]/", 0, "", "[1:2:3:4:5:6:7:8]", 80, "/", "", "",
       "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1::]:/", 0, "", "[1::]", 80, "/", "", "", "http://[1::]/"},
      // Ports at their limits; a port written out that equals the default.
      {"http://h:1/", 0, "", "h", 1, "/", "", "", "http://h:1/"},
      {"http://h:65535/", 0, "", "h", 65535, "/", "", "", "http://h:65535/"},
      {"http://h:/", 0, "", "h", 80, "/", "", "", "http://h/"},
      {"http://h:080", 0, "", "h", 80, "/", "", "", "http://h/"},
      {"https://h:80/", 1, "", "h", 80, "/", "", "", "https://h:80/"},
      {"file://h:21/", 3, "", "h", 21, "/", "", "", "file://h:21/"},
      // User information: reserved and other bytes.
      {"http://user:pw@h/", 0, "user:pw", "h", 80, "/", "", "", "http://user:pw@h/"},
      {"http://@h/", 0, "", "h", 80, "/", "", "", "http://h/"},
      {"http://us er\x01\xff@h/", 0, "us%20er%01%ff", "h", 80, "/", "", "",
       "http://us%20er%01%ff@h/"},
      {"http://a%zz%@h/", 0, "a%zz%", "h", 80, "/", "", "", "http://a%zz%@h/"},
      {"http://a;b=c&d+$,!~*'()[]{}|^`:@h/", 0, "a;b=c&d+$,!~*'()[]{}|^`:", "h", 80, "/", "",
       "", "http://a;b=c&d+$,!~*'()[]{}|^`:@h/"},
      {"http://u\"<>@h/", 0, "u%22%3c%3e", "h", 80, "/", "", "", "http://u%22%3c%3e@h/"},
      {"http://u@[::1]:81/", 0, "u", "[::1]", 81, "/", "", "", "http://u@[::1]:81/"},
      // Paths: escapes, spaces, bytes from 128, dots kept in absolute paths.
      {"http://h/a b", 0, "", "h", 80, "/a%20b", "", "", "http://h/a%20b"},
      {"http://h/%7e%7E/%2F", 0, "", "h", 80, "/~~/%2f", "", "", "http://h/~~/%2f"},
      {"http://h/%41%2d%5F%2e%21%28%29%2A%27", 0, "", "h", 80, "/A-_.!()*'", "", "",
       "http://h/A-_.!()*'"},
      {"http://h/%00%20%25%3F%23", 0, "", "h", 80, "/%00%20%25%3f%23", "", "",
       "http://h/%00%20%25%3f%23"},
      {"http://h/\xc3\xa9%C3%A9", 0, "", "h", 80, "/%c3%a9%c3%a9", "", "",
       "http://h/%c3%a9%c3%a9"},
      {"http://h/%C0%AE%c0%af", 0, "", "h", 80, "/%c0%ae%c0%af", "", "", "http://h/%c0%ae%c0%af"},
      {"http://h/a\\b/{}|^[]`", 0, "", "h", 80, "/a\\b/{}|^[]`", "", "",
       "http://h/a\\b/{}|^[]`"},
      {"http://h/.", 0, "", "h", 80, "/.", "", "", "http://h/."},
      {"http://h/a/../..", 0, "", "h", 80, "/a/../..", "", "", "http://h/a/../.."},
      {"http://h//", 0, "", "h", 80, "//", "", "", "http://h//"},
      {"http://h/%2e%2E/", 0, "", "h", 80, "/../", "", "", "http://h/../"},
      // Queries and fragments.
      {"http://h?q", 0, "", "h", 80, "/", "?q", "", "http://h/?q"},
      {"http://h/p?", 0, "", "h", 80, "/p", "?", "", "http://h/p?"},
      {"http://h/p?a b&c=%41/?:@", 0, "", "h", 80, "/p", "?a%20b&c=A/?:@", "",
       "http://h/p?a%20b&c=A/?:@"},
      {"http://h#f", 0, "", "h", 80, "/", "", "#f", "http://h/"},
      {"http://h/p?q#frag ment%7e", 0, "", "h", 80, "/p", "?q", "#frag%20ment~",
       "http://h/p?q"},
      {"http://h/p#", 0, "", "h", 80, "/p", "", "#", "http://h/p"},
  };
  // ExpectParses also reparses each printed form, so every row checks both the canonical result
  // and that this result is a fixed point.
  for (const auto& c : cases) ExpectParses(c);
}

TEST(URLParse, InvalidTexts) {
  // Both URLParse calls below reject every text. A bare path, a scheme alone, schemes that are not
  // hierarchical (mailto, news) and unknown schemes are refused even with no base.
  const char* cases[] = {
      "", "h", "/path", "http", "http:", "http:/x", "http:x", "http:\\\\h/", "c:/dir",
      "c:\\dir", "mailto:a@b", "news:comp.lang", "gopher://h/", " http://h/", "ht tp://h/",
      "http//h/", "://h/",
      // Hosts.
      "http:///x", "http://", "http://u@/", "http://:80/", "http://-a.com/", "http://a.-b/",
      "http://_a/", "http://a..b/", "http://.a/", "http://./", "http://a.b../", "http://h /",
      "http://h\t/", "http://a@b@c/", "http://h%41/", "http://good.com%2f.evil.com/",
      "http://good%2ecom/", "http://h\xc3\xa9.com/", "http://x[::1]/", "http://h\\x/",
      "http://h;x/", "http://h!/", "http://h*/",
      // IPv6 literals.
      "http://[]/", "http://[::g]/", "http://[::1/", "http://[::1]x/", "http://[::1]]/",
      "http://[::1]:8a/", "http://[[::1]]/", "http://[-1::]/", "http://[a_b::]/",
      "http://[1:2:3:4:5:6:7:8:9]/", "http://[1:2:3:4:5:6:7::]/", "http://[1]/",
      "http://[12345::]/", "http://[::1::]/", "http://[:1::]/", "http://[1:]/",
      "http://[1:2:3:4:5:6:7]/", "http://[::ffff:1.2.3.4]/", "http://[fe80::1%25eth0]/",
      // Ports.
      "http://h:0/", "http://h:00/", "http://h:65536/", "http://h:99999999999999999999/",
      "http://h:8a/", "http://h:-1/", "http://h:+80/", "http://h: 80/", "http://h:80:80/",
      // User information with a backslash.
      "http://evil.com\\@good.com/", "http://a\\b@h/",
      // Paths, queries and fragments.
      "http://h/%", "http://h/%4", "http://h/%g1", "http://h/%1g", "http://h/a\tb",
      "http://h/a\nb", "http://h/a\"b", "http://h/<", "http://h/>", "http://h/\x7f",
      "http://h/?a\"", "http://h/?%zz", "http://h/#a#b", "http://h/#%", "http://h/#<",
  };
  // Each text runs once plain and once with the 48-byte fragment tail. The tail must not turn an
  // invalid text into a valid one; texts that already contain '#' are skipped.
  for (const char* text : cases) {
    Url u;
    EXPECT_EQ(URLParse(text, &u, nullptr, 1), 0) << text;
    ExpectLongTailAgrees(text);
  }
}

TEST(URLParse, LabelLengths) {
  // 255 bytes is the largest label accepted. The same limit applies to the first, last or only
  // label, and to a label followed by a final dot.
  const std::string label255(255, 'a');
  const std::string label256(256, 'a');
  const struct {
    std::string host;
    int32_t ok;
  } cases[] = {
      {label255, 1},
      {label256, 0},
      {label255 + ".com", 1},
      {label256 + ".com", 0},
      {"com." + label255, 1},
      {"com." + label256, 0},
      {"com." + label255 + ".", 1},
  };
  for (const auto& c : cases) {
    Url u;
    const std::string text = "http://" + c.host + "/";
    // The failure message gives the host's length, not the host, because the hosts are hundreds of
    // bytes long.
    EXPECT_EQ(URLParse(text.c_str(), &u, nullptr, 1), c.ok) << c.host.size();
  }
}

TEST(URLParse, QueriesRefusedWhenNotAllowed) {
  Url u;
  // With the query flag cleared, any '?' before the fragment fails the parse, even an empty query.
  EXPECT_EQ(URLParse("http://h/p?q", &u, nullptr, 0), 0);
  EXPECT_EQ(URLParse("http://h/p?", &u, nullptr, 0), 0);
  // Here '#' comes first, so the '?' falls inside the fragment and the text is accepted with the
  // whole "#f?g" as the fragment.
  EXPECT_EQ(URLParse("http://h/p#f?g", &u, nullptr, 0), 1);
  EXPECT_EQ(Text(u->u_fragment), "#f?g");
}

TEST(URLParse, EightBitHostsOnlyWhenAllowedAndNeverDecoded) {
  const ParseCase cases[] = {
      {"http://H\xc3\x89.com/", 0, "", "h\xc3\x89.com", 80, "/", "", "",
       "http://h\xc3\x89.com/"},
      // An overlong '.' and '/' stay bytes of one label.
      {"http://good.com\xc0\xae" "evil/", 0, "", "good.com\xc0\xae" "evil", 80, "/", "", "",
       "http://good.com\xc0\xae" "evil/"},
      {"http://a\xc0\xaf" "b/", 0, "", "a\xc0\xaf" "b", 80, "/", "", "", "http://a\xc0\xaf" "b/"},
      {"http://\xff\xfe/", 0, "", "\xff\xfe", 80, "/", "", "", "http://\xff\xfe/"},
  };
  for (const auto& c : cases) {
    Url refused;
    // URLParse2 with the flags 1, 1 does not allow 8-bit bytes. Every row is refused there and
    // then accepted by ExpectParses with the 8-bit flag set.
    EXPECT_EQ(URLParse2(c.text, &refused, nullptr, 1, 1), 0) << c.text;
    ExpectParses(c, 1);
  }
  // A relative reference keeps the host of its base, however that was
  // parsed.
  Url base;
  // The base is parsed with the 8-bit flag set. Its host holds bytes from 128 that a plain
  // URLParse would refuse.
  ASSERT_EQ(URLParse3("http://\xc3\xa9.fr/a/b", &base, nullptr, 1, 1, 1), 1);
  Url relative;
  // The reference names no host, so the base's host is copied as it is, even though this call does
  // not allow 8-bit bytes.
  ASSERT_EQ(URLParse("c?q", &relative, &base, 1), 1);
  EXPECT_EQ(Of(relative.u), (Fields{0, "", "\xc3\xa9.fr", 80, "/a/c", "?q", ""}));
  // A network-path reference names its own host, and that host is checked under this call's flags,
  // so it is refused.
  EXPECT_EQ(URLParse("//\xc3\xa9.fr/", &relative, &base, 1), 0);
  Url u;
  // 8-bit bytes are allowed only in a plain host name. They make an IPv6 literal or a port invalid
  // even with the flag set.
  EXPECT_EQ(URLParse3("http://[::\xc3\xa9]/", &u, nullptr, 1, 1, 1), 0);
  EXPECT_EQ(URLParse3("http://\xc3\xa9\xc3\xa9:8\xc3/", &u, nullptr, 1, 1, 1), 0);
}

// A host can be named only by its own bytes: escapes, separators written as
// escapes, overlong forms and backslashes either stay out of the host or make
// the text invalid.
TEST(URLParse, HostsCannotBeSmuggled) {
  const struct {
    const char* text;
    // The expected host after parsing; NULL when the whole text must be refused.
    const char* host;  // NULL: invalid
  } cases[] = {
      {"http://evil.com%2f@good.com/", "good.com"},
      {"http://evil.com%40good.com/", nullptr},
      {"http://evil.com%2egood.com/", nullptr},
      {"http://good.com%2f.evil.com/", nullptr},
      {"http://good.com%00.evil.com/", nullptr},
      {"http://evil.com\\@good.com/", nullptr},
      {"http://evil.com\\.good.com/", nullptr},
      {"http://good.com\\evil.com/", nullptr},
      {"http://evil.com%5c@good.com/", "good.com"},
      {"http://evil.com\xc0\xae@good.com/", "good.com"},
      {"http://evil.com\xc0\xaf@good.com/", "good.com"},
      {"http://good.com\xc0\xae" "evil.com/", nullptr},
      {"http://good.com\xef\xbc\x8e" "evil.com/", nullptr},
      {"http://good.com/@evil.com/", "good.com"},
      {"http://good.com?@evil.com/", "good.com"},
      {"http://good.com#@evil.com/", "good.com"},
      {"http://good.com:80@evil.com/", "evil.com"},
      {"http://good.com%3a80@evil.com/", "evil.com"},
      {"http://good.com:80%40evil.com/", nullptr},
      {"http://[::1]@evil.com/", "evil.com"},
      {"http://[::1%40evil.com]/", nullptr},
      {"http://good.com\t@evil.com/", "evil.com"},
      {"http://good.com /", nullptr},
  };
  for (const auto& c : cases) {
    Url u;
    const int32_t ok = URLParse(c.text, &u, nullptr, 1);
    // The result must match the row in both directions: refused when no host is given, accepted
    // otherwise.
    EXPECT_EQ(ok, c.host != nullptr ? 1 : 0) << c.text;
    if (ok && c.host != nullptr) {
      EXPECT_EQ(Text(u->u_host), c.host) << c.text;
      // The printed form must parse back to the same host, so printing cannot move bytes from the
      // user part into the host.
      ExpectStablePrint(u.u, c.text);
    }
  }
  // Relative references that other parsers read as naming a host.
  Url base("http://good.com/a/b");
  // Backslashes at the start of a reference are refused instead of being read as the start of a
  // host.
  for (const char* text : {"\\\\evil.com/x", "/\\evil.com/x", "\\/evil.com", "\\\\"}) {
    Url u;
    EXPECT_EQ(URLParse(text, &u, &base, 1), 0) << text;
  }
  Url u;
  // A single leading backslash is not a path start. It resolves like any relative segment, under
  // the base's directory /a/, and keeps the base's host.
  ASSERT_EQ(URLParse("\\x", &u, &base, 1), 1);
  EXPECT_EQ(Text(u->u_host), "good.com");
  EXPECT_EQ(Text(u->u_path), "/a/\\x");
}

// ---- relative references -----------------------------------------------------------------

struct RelativeCase {
  const char* text;
  const char* host;
  const char* user;
  uint16_t port;
  // NULL means the reference must be refused. The remaining fields are then ignored.
  const char* path;   // NULL: invalid
  const char* query;
  const char* fragment;
};

// Resolves each case against the same base with the given strictness. The expected scheme always
// comes from the base, so cases that change the scheme cannot be checked here.
void ExpectResolves(const char* baseText, const RelativeCase* cases, size_t n, int32_t strict) {
  Url base(baseText);
  for (size_t i = 0; i < n; ++i) {
    const RelativeCase& c = cases[i];
    Url u;
    const int32_t ok = URLParse2(c.text, &u, &base, 1, strict);
    // ASSERT stops the loop at the first wrong verdict, so later cases are not compared against a
    // record that should not exist.
    ASSERT_EQ(ok, c.path != nullptr ? 1 : 0) << baseText << " + " << c.text;
    if (!ok) continue;
    // Every field must match, including the user and port, which a reference inherits only when it
    // names no host of its own.
    Fields expected{base->u_scheme, c.user, c.host, c.port, c.path, c.query, c.fragment};
    EXPECT_EQ(Of(u.u), expected) << baseText << " + " << c.text;
    EXPECT_EQ(URLIsValid(&u), 1);
    ExpectStablePrint(u.u, c.text);
  }
}

TEST(URLParseRelative, AgainstADeepBase) {
  // The base path is /a/b/c, so relative segments resolve under /a/b/. Example: "../d" drops c,
  // climbs from b to a and gives /a/d. "../../.." climbs above the root, which strict resolution
  // refuses.
  const RelativeCase cases[] = {
      {"d", "h", "u", 8080, "/a/b/d", "", ""},
      {"./d", "h", "u", 8080, "/a/b/d", "", ""},
      {"../d", "h", "u", 8080, "/a/d", "", ""},
      {".", "h", "u", 8080, "/a/b/", "", ""},
      {"..", "h", "u", 8080, "/a/", "", ""},
      {"./", "h", "u", 8080, "/a/b/", "", ""},
      {"../", "h", "u", 8080, "/a/", "", ""},
      {"d/", "h", "u", 8080, "/a/b/d/", "", ""},
      {"d/..", "h", "u", 8080, "/a/b", "", ""},
      {"d/.", "h", "u", 8080, "/a/b/d", "", ""},
      {"d/./e", "h", "u", 8080, "/a/b/d/e", "", ""},
      {"d//e", "h", "u", 8080, "/a/b/d//e", "", ""},
      {"d/../../e", "h", "u", 8080, "/a/e", "", ""},
      {"../..", "h", "u", 8080, "/", "", ""},
      {"../../d", "h", "u", 8080, "/d", "", ""},
      {"../../..", "h", "u", 8080, nullptr, "", ""},
      {"../../../d", "h", "u", 8080, nullptr, "", ""},
      {"d/../../../..", "h", "u", 8080, nullptr, "", ""},
      {"...", "h", "u", 8080, "/a/b/...", "", ""},
      {".d/..d", "h", "u", 8080, "/a/b/.d/..d", "", ""},
      {"%2e%2e/d", "h", "u", 8080, "/a/b/../d", "", ""},
      {"d e/%7e", "h", "u", 8080, "/a/b/d%20e/~", "", ""},
      {"d%zz", "h", "u", 8080, nullptr, "", ""},
      {"d/e%", "h", "u", 8080, nullptr, "", ""},
      {"d?x#y", "h", "u", 8080, "/a/b/d", "?x", "#y"},
      {"?q", "h", "u", 8080, "/a/b/c", "?q", ""},
      {"#f", "h", "u", 8080, "/a/b/c", "?bq", "#f"},
      {"", "h", "u", 8080, "/a/b/c", "?bq", ""},
      {"/x/../y", "h", "u", 8080, "/x/../y", "", ""},
      {"/", "h", "u", 8080, "/", "", ""},
      {"//Other.com", "other.com", "", 80, "/", "", ""},
      {"//v@o:81/p?q", "o", "v", 81, "/p", "?q", ""},
      {"HTTPS://s/t", "s", "", 443, "/t", "", ""},
      {"http:d", "", "", 0, nullptr, "", ""},
      {"x:y", "", "", 0, nullptr, "", ""},
      {"c:/dir", "", "", 0, nullptr, "", ""},
      {"d:e", "", "", 0, nullptr, "", ""},
      {"///p", "", "", 0, nullptr, "", ""},
  };
  // Cases that change the scheme are checked apart below.
  std::vector<RelativeCase> sameScheme;
  for (const auto& c : cases) {
    if (std::strncmp(c.text, "HTTPS", 5) != 0) sameScheme.push_back(c);
  }
  ExpectResolves("http://u@h:8080/a/b/c?bq#bf", sameScheme.data(), sameScheme.size(), 1);

  Url base("http://u@h:8080/a/b/c?bq#bf");
  Url u;
  ASSERT_EQ(URLParse("HTTPS://s/t", &u, &base, 1), 1);
  // Scheme 1 is the one named "https" in the table test, with its default port 443 filled in.
  EXPECT_EQ(Of(u.u), (Fields{1, "", "s", 443, "/t", "", ""}));
}

TEST(URLParseRelative, AboveTheRoot) {
  // The base path is /c, so its directory is the root. With strict resolution, any ".." that
  // reaches above the root fails.
  const RelativeCase strict[] = {
      {"../d", "h", "", 80, nullptr, "", ""},
      {"..", "h", "", 80, nullptr, "", ""},
      {"d/../..", "h", "", 80, nullptr, "", ""},
      {"d", "h", "", 80, "/d", "", ""},
  };
  ExpectResolves("http://h/c", strict, std::size(strict), 1);
  // With strict resolution off, climbing above the root stops at the root. Example: "../../d"
  // resolves to /d.
  const RelativeCase lenient[] = {
      {"../d", "h", "", 80, "/d", "", ""},
      {"..", "h", "", 80, "/", "", ""},
      {"../../d", "h", "", 80, "/d", "", ""},
      {"d/../..", "h", "", 80, "/", "", ""},
      {"d/../../e", "h", "", 80, "/e", "", ""},
      {"../d/", "h", "", 80, "/d/", "", ""},
  };
  ExpectResolves("http://h/c", lenient, std::size(lenient), 0);
  // URLParse is strict.
  Url base("http://h/c");
  Url u;
  // URLParse behaves as the strict setting of URLParse2.
  EXPECT_EQ(URLParse("../d", &u, &base, 1), 0);
}

TEST(URLParseRelative, BasesWithDotsAndEmptySegments) {
  const RelativeCase dotted[] = {{"d", "h", "", 80, "/a/c/d", "", ""},
                                 {"..", "h", "", 80, "/a/", "", ""}};
  // The base path is not cleaned when parsed, but resolution removes its dot segments:
  // /a/./b/../c/. becomes the directory /a/c/.
  ExpectResolves("http://h/a/./b/../c/.", dotted, std::size(dotted), 1);
  const RelativeCase parent[] = {{"d", "h", "", 80, "/a/d", "", ""}};
  ExpectResolves("http://h/a/b/..", parent, std::size(parent), 1);
  const RelativeCase root[] = {{"d", "h", "", 80, "/d", "", ""},
                               {".", "h", "", 80, "/", "", ""},
                               {"..", "h", "", 80, nullptr, "", ""}};
  ExpectResolves("http://h/", root, std::size(root), 1);
  const RelativeCase slashes[] = {{"d", "h", "", 80, "/a//d", "", ""},
                                  {"..", "h", "", 80, "/a/", "", ""}};
  ExpectResolves("http://h/a//b", slashes, std::size(slashes), 1);
  // A base whose dot segments climb above its root cannot resolve paths.
  const RelativeCase above[] = {{"d", "h", "", 80, nullptr, "", ""},
                                {"?q", "h", "", 80, "/..", "?q", ""},
                                {"/d", "h", "", 80, "/d", "", ""}};
  // Dot segments in the base path climb above the root, so any relative path fails. A query-only
  // reference keeps the base path unchanged, and an absolute path does not use it.
  ExpectResolves("http://h/..", above, std::size(above), 1);
  const RelativeCase file[] = {{"d", "", "", 0, "/etc/d", "", ""}};
  ExpectResolves("file:///etc/passwd", file, std::size(file), 1);
}

TEST(URLParseRelative, BasesThatCannotServe) {
  Url u;
  EXPECT_EQ(URLParse("d", &u, nullptr, 1), 0);
  // A base of a scheme that is not hierarchical is ignored.
  Url mail;
  // A mailto record cannot be parsed, so it is built by hand. The path comes from
  // URLParseAbsolutePath, and each other component gets 'm' followed by its NUL.
  mail->u_scheme = URL_SCHEME_MAILTO;
  URLParseAbsolutePath("/x", &mail);
  for (UByteArray* a : {&mail->u_host, &mail->u_user, &mail->u_query, &mail->u_fragment}) {
    ArrayAppend(a, 'm');
    ArrayAppend(a, 0);
  }
  // The mailto base is not used for resolution, so a relative reference fails. An absolute URL
  // does not need a base and still parses.
  EXPECT_EQ(URLParse("d", &u, &mail, 1), 0);
  EXPECT_EQ(URLParse("http://h/d", &u, &mail, 1), 1);
  // An initialised record that was never filled is no base.
  Url empty;
  // An initialised record that was never filled cannot serve as a base, even for the empty
  // reference, which would otherwise copy it.
  EXPECT_EQ(URLParse("d", &u, &empty, 1), 0);
  EXPECT_EQ(URLParse("", &u, &empty, 1), 0);
}

TEST(URLParseRelative, TheBaseMayBeTheRecordItself) {
  Url u("http://h/a/b/c?q");
  // The record is both output and base. The result shows the base's path was read before being
  // overwritten: "../d" under /a/b/ gives /a/d.
  ASSERT_EQ(URLParse("../d?x", &u, &u, 1), 1);
  EXPECT_EQ(Of(u.u), (Fields{0, "", "h", 80, "/a/d", "?x", ""}));
  ASSERT_EQ(URLParse("e", &u, &u, 1), 1);
  EXPECT_EQ(Of(u.u), (Fields{0, "", "h", 80, "/a/e", "", ""}));
  ASSERT_EQ(URLParse("#f", &u, &u, 1), 1);
  EXPECT_EQ(Of(u.u), (Fields{0, "", "h", 80, "/a/e", "", "#f"}));
}

// Reused records: every parse overwrites every component, whatever the
// record held before.
TEST(URLParse, ReusedRecordsKeepNothingOfTheirPast) {
  // The first parse leaves large components behind. Each later parse must overwrite all of them,
  // including the user, port, query and fragment that the new text lacks.
  Url u("https://user:pw@some.long.host.name:8443/a/very/long/path?and=a&long=query#frag");
  ASSERT_EQ(URLParse("http://h", &u, nullptr, 1), 1);
  EXPECT_EQ(Of(u.u), (Fields{0, "", "h", 80, "/", "", ""}));
  Url base("ftp://b/x/y");
  ASSERT_EQ(URLParse("z", &u, &base, 1), 1);
  // A relative reference copies the base's scheme and default port. Scheme 2 is ftp, with port 21.
  EXPECT_EQ(Of(u.u), (Fields{2, "", "b", 21, "/x/z", "", ""}));
}

TEST(URLParseAbsolutePath, PathsOnly) {
  const struct {
    const char* text;
    const char* path;  // NULL: invalid
  } cases[] = {{"", "/"},          {"/", "/"},           {"/a b/%7E", "/a%20b/~"},
               {"/a/../b", "/a/../b"}, {"a", nullptr},   {"/a?b", nullptr},
               {"/a#b", nullptr},  {"/%zz", nullptr},    {"/a\tb", nullptr}};
  for (const auto& c : cases) {
    Url u("http://h/p?q");
    // Only the path is replaced; the query from the earlier parse must stay "?q". An empty text
    // gives "/", while a path without a leading slash, or one containing '?', '#', a bad escape or
    // a tab, is refused.
    EXPECT_EQ(URLParseAbsolutePath(c.text, &u), c.path != nullptr ? 1 : 0) << c.text;
    if (c.path != nullptr) {
      EXPECT_EQ(Text(u->u_path), c.path) << c.text;
      EXPECT_EQ(Text(u->u_query), "?q");
    }
  }
}

// ---- records, copying and printing ----------------------------------------------------------

TEST(URLRecord, InitNewCopyFreeDelete) {
  URL local;
  // Garbage bytes make sure URLInit writes every field itself, instead of relying on memory that
  // happens to be zeroed.
  std::memset(&local, 0xAB, sizeof(local));
  EXPECT_EQ(URLInit(&local), 0);
  EXPECT_EQ(local.u_scheme, 0u);
  EXPECT_EQ(local.u_port, 0u);
  for (const UByteArray* a : {&local.u_host, &local.u_user, &local.u_path, &local.u_query,
                              &local.u_fragment}) {
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(a->count, 0u);
    EXPECT_EQ(a->capacity, 0u);
  }
  URL* heap = URLNew();
  // A new record has not been parsed, so it fails the record check.
  EXPECT_EQ(URLIsValid(heap), 0);
  ASSERT_EQ(URLParse("ftp://u@h:99/p?q#f", heap, nullptr, 1), 1);
  URLCopy(&local, heap);
  EXPECT_EQ(Of(local), Of(*heap));
  // The copy has its own storage for each component, since the two path pointers differ.
  EXPECT_NE(local.u_path.data, heap->u_path.data);
  // Copying a record onto itself must leave it unchanged.
  URLCopy(heap, heap);
  EXPECT_EQ(Of(local), Of(*heap));
  URLDelete(heap);
  // URLDelete accepts a null pointer.
  URLDelete(nullptr);
  URLFree(&local);
  // Freeing resets an array to empty instead of leaving a stale pointer behind.
  EXPECT_EQ(local.u_path.data, nullptr);
  EXPECT_EQ(local.u_path.count, 0u);
}

TEST(URLRecord, SimpleHttp) {
  const struct {
    const char* text;
    int32_t simple;
  } cases[] = {{"http://h/", 1}, {"http://u@h/", 0}, {"http://@h/", 1}, {"https://h/", 0},
               {"HTTP://H:81/x?y", 1}, {"ftp://h/", 0}};
  for (const auto& c : cases) {
    Url u(c.text);
    EXPECT_EQ(URLIsSimpleHTTP(&u), c.simple) << c.text;
    EXPECT_EQ(URLGetScheme(&u), u->u_scheme);
  }
}

TEST(URLPrint, ReplacesTheOutputAndCountsTheNul) {
  Url u("http://u@h:81/p?q#f");
  UByteArray out{};
  // The output array starts with 40 bytes, so the checks below show that printing replaces the
  // contents instead of appending.
  for (int i = 0; i < 40; ++i) ArrayAppend(&out, 'z');
  char* text = URLPrint(&out, &u);
  EXPECT_EQ(text, reinterpret_cast<char*>(out.data));
  EXPECT_STREQ(text, "http://u@h:81/p?q");
  // The array count includes the NUL; the printed length does not.
  EXPECT_EQ(out.count, std::strlen(text) + 1);
  URLPrint(&out, &u);
  EXPECT_EQ(out.count, std::strlen(text) + 1);
  ArrayFree(&out);
  // Records that were never filled print as empty components.
  Url empty;
  // An empty record prints scheme 0 (http), an empty host and port 0. That port is written out
  // because it differs from 80, giving 9 bytes with no path.
  EXPECT_EQ(URLPrintSize(&empty), 9u);
  EXPECT_EQ(Print(empty.u), "http://:0");
}

// ---- generated texts against plain reference rules ------------------------------------------
//
// The parser and the normaliser work on blocks of bytes; these references
// apply the rules one byte and one segment at a time, over texts made of
// the bytes that matter at every offset (so block edges fall everywhere).

bool InSafeSet(unsigned char c) {
  // The c != 0 test is needed because strchr also finds the string's terminating NUL, which would
  // put byte 0 in the set.
  return std::isalnum(c) != 0 || (c != 0 && std::strchr("-_.!~*'();/?:@&=+$,{}|\\^[]`", c) != nullptr);
}
bool InUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || (c != 0 && std::strchr("-_.!~*'()", c) != nullptr);
}

// A path, query or fragment run through the byte rules.
std::optional<std::string> ReferenceComponent(const std::string& in) {
  // Example of the rules below: "%7E" becomes "~", "%2F" becomes "%2f", a space becomes "%20", and
  // byte 0xe9 becomes "%e9". A '%' without two hex digits, or any byte outside the safe set that
  // is not a space or from 128 up, invalidates the text.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80 && InSafeSet(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' || c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == '%') {
      // The escape needs two more bytes. At "%4" at the end of the text, i + 2 equals the size, so
      // the text is refused.
      if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        return std::nullopt;
      }
      const int value = std::stoi(in.substr(i + 1, 2), nullptr, 16);
      // The escape is decoded only when it stands for an unreserved byte. Any other escape keeps
      // its two digits, lowered.
      if (value != 0 && InUnreserved(static_cast<unsigned char>(value))) {
        out += static_cast<char>(value);
      } else {
        out += '%';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(in[i + 1])));
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(in[i + 2])));
      }
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The normal path, one segment at a time.
std::string ReferenceNormalPath(const std::string& path, uint32_t level, bool queryEmpty) {
  // Segments are split after the leading slash. Example at level 0: "/a/./b/../c" keeps a, skips
  // ".", drops b for "..", keeps c, and gives "/a/c".
  std::vector<std::string> kept;
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    const bool last = slash == std::string::npos;
    std::string segment = path.substr(start, last ? std::string::npos : slash - start);
    // At level 1, segments are lowered before the checks below, so "INDEX.HTM" counts as a default
    // document.
    if (level != 0) {
      for (char& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (segment == ".") {
      // A final "." or ".." leaves an empty last segment, so the result keeps a trailing slash:
      // "/a/b/.." gives "/a/".
      if (last) kept.push_back("");
    } else if (segment == "..") {
      // ".." never climbs above the root; with nothing kept, it only drops itself.
      if (!kept.empty()) kept.pop_back();
      if (last) kept.push_back("");
    } else if (segment.empty() && level != 0 && !last) {
      // collapsed
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& segment : kept) out += "/" + segment;
  if (out.empty()) out = "/";
  if (level == 0) return out;
  static const char* documents[] = {"index.html", "index.htm", "index.asp", "default.htm",
                                    "default.asp"};
  // Level 1 strips a default document, then a trailing slash when the query is empty, and repeats.
  // Example: "/a/index.asp/default.htm" becomes "/a/index.asp/", then "/a/index.asp", then "/a/",
  // and ends as "/a". The root "/" is kept.
  for (;;) {
    const std::string name = out.substr(out.rfind('/') + 1);
    bool document = false;
    for (const char* d : documents) document = document || name == d;
    if (document) out.resize(out.size() - name.size());
    if (!queryEmpty || out.size() <= 1 || out.back() != '/') break;
    out.pop_back();
  }
  return out;
}

std::string RandomText(std::mt19937& random, const std::vector<std::string>& pieces, size_t n) {
  std::string text;
  while (text.size() < n) text += pieces[random() % pieces.size()];
  return text;
}

TEST(URLGenerated, PathsQueriesAndFragmentsFollowTheByteRules) {
  std::mt19937 random(7);
  // Each piece is a byte or form that the byte rules treat specially: escapes of unreserved and
  // other bytes, dots, spaces, a byte from 128, backslash, default document names in other cases,
  // and '&' for query trimming.
  std::vector<std::string> pieces = {"a", "B", "z", "0", "/", "/", ".", "..", "%41", "%2f", "%7E",
                                     "%2e", " ", "\xe9", "~", "-", "\\", "?", "[", "`", "%00",
                                     "%25", "Index.html", "INDEX.HTM", "&", "&&"};
  // Growing the list eightfold with "abcdef" means plain bytes are drawn about seven times in
  // eight, so most texts stay valid.
  pieces.resize(pieces.size() * 8, "abcdef");  // mostly plain bytes
  // These pieces invalidate a text, or start a fragment in the case of "#". Each is added once, so
  // refusals stay rare.
  for (const char* rare : {"%", "%g", "#", "\"", "<", "\t"}) pieces.push_back(rare);
  // Every special form at every offset of the first blocks, then random
  // texts.
  std::vector<std::string> texts;
  // Padding of 0 to 39 bytes moves each special tail across every offset of the first blocks, in
  // the path and again in the query.
  for (size_t k = 0; k < 40; ++k) {
    const std::string pad(k, 'a');
    for (const char* tail : {"/.", "/./b", "/..", "/../b", "//b", "/B", "/%41b", "/%2Fb", "/ b",
                             "/\xe9", "/\"", "/%"}) {
      texts.push_back("http://h/" + pad + tail);
      texts.push_back("http://h/" + pad + tail + "?" + pad + tail);
    }
  }
  for (int round = 0; round < 3000; ++round) {
    const std::string path = "/" + RandomText(random, pieces, random() % 70);
    const std::string query = RandomText(random, pieces, random() % 40);
    texts.push_back("http://h" + path + "?" + query);
  }
  int accepted = 0;
  for (const std::string& text : texts) {
    const size_t mark = text.find_first_of("?#", 8);
    const std::string pathPart = text.substr(8, mark - 8);
    std::optional<std::string> expectedPath = ReferenceComponent(pathPart);
    std::string rest = mark == std::string::npos ? "" : text.substr(mark);
    const size_t hash = rest.find('#');
    // The query keeps its leading '?', which is in the safe set. A text with neither mark expects
    // an empty query.
    std::optional<std::string> expectedQuery = ReferenceComponent(rest.substr(0, hash));
    std::optional<std::string> expectedFragment;
    // A second '#' inside the fragment is outside the safe set, so the fragment is refused, as the
    // parser refuses "#a#b".
    if (hash != std::string::npos) expectedFragment = ReferenceComponent(rest.substr(hash + 1));
    const bool ok = expectedPath && expectedQuery &&
                    (hash == std::string::npos || (expectedFragment.has_value()));
    Url u;
    ASSERT_EQ(URLParse(text.c_str(), &u, nullptr, 1), ok ? 1 : 0) << text;
    ExpectLongTailAgrees(text);
    if (!ok) continue;
    ++accepted;
    EXPECT_EQ(Text(u->u_path), *expectedPath) << text;
    EXPECT_EQ(Text(u->u_query), *expectedQuery) << text;
    EXPECT_EQ(Text(u->u_fragment), hash == std::string::npos ? "" : "#" + *expectedFragment)
        << text;
    for (uint32_t level = 0; level <= 1; ++level) {
      Url normal;
      URLNormalize2(&normal, &u, level);
      // The expected normal query drops trailing '&' bytes but keeps the '?': "?a=1&&" becomes
      // "?a=1" and "?&" becomes "?". At level 1 a lone "?" is then dropped.
      std::string query = Text(u->u_query);
      while (query.size() > 1 && query.back() == '&') query.pop_back();
      if (level != 0 && query == "?") query.clear();
      EXPECT_EQ(Text(normal->u_query), query) << text;
      // Whether the normal path loses its trailing slash depends on the normal query, not the
      // parsed one.
      EXPECT_EQ(Text(normal->u_path), ReferenceNormalPath(*expectedPath, level, query.empty()))
          << text << " level " << level;
    }
  }
  // Guards against a generator that yields mostly invalid texts, which would leave the rules
  // barely tested.
  EXPECT_GT(accepted, 300);
}

TEST(URLGenerated, HostsFollowTheLabelRules) {
  std::mt19937 random(11);
  // "@", ":" and "%" make texts that are skipped or refused. The 100-byte run lets random hosts
  // cross the 255-byte label limit.
  const std::vector<std::string> pieces = {"a", "Q", "7", ".", "-", "_", "abcdefghij",
                                           "ABCDEFGHIJKLMNOP", "0123456789", "@", "%", ":",
                                           std::string(100, 'x')};
  std::vector<std::string> hosts;
  for (size_t k = 0; k < 40; ++k) {
    const std::string pad(k, 'a');
    // Each tail probes one rule: empty labels, a label starting with '-' or '_', a single or
    // double final dot, and '%'. Each tail is placed both after and before a pad of 0 to 39 bytes.
    for (const char* tail : {".b", "..b", ".-b", "._b", "-b", "_b", "B", ".", "..", "%", "."}) {
      hosts.push_back(pad + tail);
      hosts.push_back(tail + pad);
    }
  }
  // Lengths from 254 to 257 sit on both sides of the label limit, for a lone label, an inner
  // label, a label followed by a final dot, and a label with '-' inside. In that last form, length
  // - 3 letters, '-' and "ll" make one label of exactly the given length.
  for (size_t length : {254, 255, 256, 257}) {
    hosts.push_back(std::string(length, 'l'));
    hosts.push_back("x." + std::string(length, 'l') + ".y");
    hosts.push_back("x." + std::string(length, 'l') + ".");
    hosts.push_back(std::string(length - 3, 'l') + "-" + "ll.y");
  }
  for (int round = 0; round < 4000; ++round) {
    // Every fourth round may reach 700 bytes, long enough for labels of more than 255 bytes.
    hosts.push_back(RandomText(random, pieces, random() % (round % 4 == 0 ? 700 : 40)));
  }
  int accepted = 0, refused = 0;
  for (const std::string& host : hosts) {
    const std::string text = "http://" + host + "/p";
    // The rules: labels of 1 to 255 bytes of letters, digits, '-' and '_',
    // neither of the last two first; one final dot allowed.
    std::string expected;
    // The verdict is worked out before the skip below, because "%" makes a host invalid and must
    // still be checked.
    bool ok = !host.empty() && host.find_first_of("@%:") == std::string::npos;
    std::string name = host;
    // Only one final dot is dropped before splitting. A second dot leaves an empty last label,
    // which fails.
    if (ok && name.back() == '.') name.pop_back();
    size_t start = 0;
    while (ok) {
      const size_t dot = name.find('.', start);
      const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      ok = !label.empty() && label.size() <= 255 && label[0] != '-' && label[0] != '_';
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (host.find('@') != std::string::npos || host.find(':') != std::string::npos) {
      continue;  // user information and ports are tested above
    }
    Url u;
    ASSERT_EQ(URLParse(text.c_str(), &u, nullptr, 1), ok ? 1 : 0) << text;
    ExpectLongTailAgrees(text);
    // Counts both verdicts; the checks at the end need many of each.
    ++(ok ? accepted : refused);
    if (!ok) continue;
    // The expected host is lowered and has no final dot: "a.B." is stored as "a.b".
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Text(u->u_host), name) << text;
  }
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 500);
}

// ---- the pool --------------------------------------------------------------------------------

TEST(URLPool, RecordsComeBackWithTheirStorage) {
  // Compacting first means no released records are held, so the acquired record starts with no
  // storage.
  URLPoolCompact();
  URL* a = URLAcquire();
  EXPECT_EQ(a->u_path.data, nullptr);
  EXPECT_EQ(a->u_scheme, 0u);
  ASSERT_EQ(URLParse("https://h/a/long/path", a, nullptr, 1), 1);
  const uint8_t* storage = a->u_path.data;
  URLRelease(a);
  URL* b = URLAcquire();
  // The released record is handed out again with its path storage, and a later parse that fits
  // reuses that storage.
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->u_path.data, storage);
  ASSERT_EQ(URLParse("http://g/x", b, nullptr, 1), 1);
  EXPECT_EQ(b->u_path.data, storage);
  EXPECT_EQ(Of(*b), (Fields{0, "", "g", 80, "/x", "", ""}));
  // While b is out, a second acquire returns a different record.
  URL* c = URLAcquire();
  EXPECT_NE(c, b);
  URLRelease(b);
  URLRelease(c);
  // Compacting drops the storage of released records, so the next acquire starts with null data
  // again.
  URLPoolCompact();
  URL* d = URLAcquire();
  EXPECT_EQ(d->u_path.data, nullptr);
  URLRelease(d);
  // Releasing a null pointer is accepted.
  URLRelease(nullptr);
  URLPoolCompact();
}

TEST(URLPool, ManyThreadsParseThroughThePool) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread uses its own host name, so results from different threads cannot match by
    // accident. The failure count is atomic because all threads update it.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        URL* u = URLAcquire();
        const std::string text = "http://h" + std::to_string(t) + "/p" + std::to_string(i);
        if (URLParse(text.c_str(), u, nullptr, 1) != 1 ||
            Text(u->u_path) != "/p" + std::to_string(i) ||
            URLFingerprint(u, 1) != ReferenceFingerprint(text.substr(7))) {
          ++failures;
        }
        URLRelease(u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  URLPoolCompact();
}

TEST(URLPoolDeathTest, ReleasingMoreThanAcquiredFailsTheAssertion) {
  // The threadsafe style runs the statement in a freshly started process, since other tests have
  // started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // After compacting, URLNew's record was never acquired, so releasing it fails the pool's count
  // check.
  EXPECT_DEATH(
      {
        URLPoolCompact();
        URLRelease(URLNew());
      },
      "'\\(urlPool\\)\\.t\\.count > 0' failed at qvlib/url:[0-9]+");
}

// ---- normalisation --------------------------------------------------------------------------

struct NormalCase {
  const char* text;
  uint32_t level;
  const char* path;
  const char* query;
};

TEST(URLNormalize, PathsAndQueries) {
  // Rows give the text, the level, and the expected normal path and query. The same text can
  // differ by level: "/a/b/.." is "/a/" at level 0 but "/a" at level 1, where the trailing slash
  // goes because the query is empty. Unlike strict parsing, "/../../a" is clamped at the root.
  const NormalCase cases[] = {
      {"http://h/a/./b/../c", 0, "/a/c", ""},
      {"http://h/a/./b/../c", 1, "/a/c", ""},
      {"http://h/a/..", 0, "/", ""},
      {"http://h/..", 0, "/", ""},
      {"http://h/../../a", 1, "/a", ""},
      {"http://h/a/b/..", 0, "/a/", ""},
      {"http://h/a/b/..?x", 1, "/a/", "?x"},
      {"http://h/a/b/..", 1, "/a", ""},
      {"http://h/a/..b/.c", 0, "/a/..b/.c", ""},
      {"http://h/a/..b/.c", 1, "/a/..b/.c", ""},
      {"http://h/a/.../b", 1, "/a/.../b", ""},
      {"http://h/a/./", 0, "/a/", ""},
      {"http://h/a/.", 0, "/a/", ""},
      {"http://h/.", 1, "/", ""},
      {"http://h//A//B/", 0, "//A//B/", ""},
      {"http://h//A//B/", 1, "/a/b", ""},
      {"http://h//A//B/?x", 1, "/a/b/", "?x"},
      {"http://h/a//../b", 0, "/a/b", ""},
      {"http://h//..", 0, "/", ""},
      {"http://h/dir/index.html", 1, "/dir", ""},
      {"http://h/dir/index.html?q", 1, "/dir/", "?q"},
      {"http://h/dir/index.html", 0, "/dir/index.html", ""},
      {"http://h/index.htm", 1, "/", ""},
      {"http://h/Index.HTML", 1, "/", ""},
      {"http://h/a/default.asp?", 1, "/a", ""},
      {"http://h/a/index.asp/default.htm", 1, "/a", ""},
      {"http://h/a/index.html/", 1, "/a", ""},
      {"http://h/a/index.html/?y", 1, "/a/index.html/", "?y"},
      {"http://h/a/xindex.html", 1, "/a/xindex.html", ""},
      {"http://h/a/index.html5", 1, "/a/index.html5", ""},
      {"http://h/A%2F%C3/%7E", 1, "/a%2f%c3/~", ""},
      {"http://h/p?", 0, "/p", "?"},
      {"http://h/p?", 1, "/p", ""},
      {"http://h/p?x=1&", 1, "/p", "?x=1"},
      {"http://h/p?a=1&&", 0, "/p", "?a=1"},
      {"http://h/p?&", 0, "/p", "?"},
      {"http://h/p?&", 1, "/p", ""},
      {"http://h/p?&&a", 1, "/p", "?&&a"},
      {"http://h/p?Q=A", 1, "/p", "?Q=A"},
  };
  for (const auto& c : cases) {
    const std::string context = std::string(c.text) + " level " + std::to_string(c.level);
    ExpectLongTailAgrees(c.text);
    Url source(c.text);
    Url normal;
    URLNormalize2(&normal, &source, c.level);
    EXPECT_EQ(Text(normal->u_path), c.path) << context;
    EXPECT_EQ(Text(normal->u_query), c.query) << context;
    EXPECT_EQ(URLIsValid(&normal), 1) << context;
    // A normal form is its own normal form.
    Url again;
    URLNormalize2(&again, &normal, c.level);
    EXPECT_EQ(Of(again.u), Of(normal.u)) << context;
    // In place gives the same.
    URLNormalize2(&source, &source, c.level);
    EXPECT_EQ(Of(source.u), Of(normal.u)) << context;
  }
}

TEST(URLNormalize, DropsUserInformationAndFragment) {
  Url source("HTTP://User:Pw@Host:8080/A/./b?q#frag");
  Url normal;
  // URLNormalize lowers the path, as level 1 does, and drops the user and fragment. The host was
  // already lowered when parsed.
  URLNormalize(&normal, &source);
  EXPECT_EQ(Of(normal.u), (Fields{0, "", "host", 8080, "/a/b", "?q", ""}));
  EXPECT_EQ(URLIsValid(&normal), 1);
  EXPECT_EQ(Print(normal.u), "http://host:8080/a/b?q");
  Url light;
  URLNormalize2(&light, &source, 0);
  EXPECT_EQ(Print(light.u), "http://host:8080/A/b?q");
  // The fragment is not printed, so this level-0 form prints like a parse of the same text with
  // any fragment.
  EXPECT_EQ(Print(light.u), Print(Url("http://host:8080/A/b?q#x").u));
}

TEST(URLNormalize, RecordsOfOtherSchemesAreCopied) {
  // Filled by hand: such records cannot be parsed.
  Url news("http://Server/comp.lang?x#y");
  news->u_scheme = URL_SCHEME_NEWS;
  // Moves the path one byte left, NUL included, so it becomes "comp.lang" with no leading slash.
  // The count drops by one to match.
  std::memmove(news->u_path.data, news->u_path.data + 1, news->u_path.count - 1);
  news->u_path.count--;
  Url normal;
  URLNormalize(&normal, &news);
  // The news record is copied as it is, fragment and unlowered path included. Only hierarchical
  // schemes are normalised.
  EXPECT_EQ(Of(normal.u), (Fields{URL_SCHEME_NEWS, "", "server", 80, "comp.lang", "?x", "#y"}));
  EXPECT_EQ(URLIsValid(&normal), 1);
}

TEST(URLNormalizeDeathTest, SourcesMustBeParsed) {
  Url empty;
  Url normal;
  // The regex must match the assertion on the query: a NUL last, and either just the NUL or a
  // leading '?'.
  const char* query =
      "'ArrayLength\\(src->u_query\\) > 0 && ArrayLast\\(src->u_query\\) == '\\\\0' && "
      "\\(ArrayLength\\(src->u_query\\) == 1 \\|\\| ArrayNth\\(src->u_query, 0\\) == '\\?'\\)' "
      "failed at qvlib/url:[0-9]+";
  EXPECT_DEATH(URLNormalize(&normal, &empty), query);
  Url noMark("http://h/p?q");
  // A query that does not start with '?' trips the assertion.
  noMark->u_query.data[0] = 'x';
  EXPECT_DEATH(URLNormalize(&normal, &noMark), query);
  Url noNul("http://h/p?q");
  // "?q" then reads "?", NUL, 'q'. The last counted byte is no longer NUL, so the assertion trips.
  noNul->u_query.data[1] = '\0';
  noNul->u_query.data[2] = 'q';
  EXPECT_DEATH(URLNormalize(&normal, &noNul), query);
  Url bad("http://h/p");
  // A path that does not start with '/' trips the second assertion.
  bad->u_path.data[0] = 'p';
  EXPECT_DEATH(URLNormalize(&normal, &bad),
               "'ArrayLength\\(src->u_path\\) > 1 && ArrayNth\\(src->u_path, 0\\) == '/' && "
               "ArrayLast\\(src->u_path\\) == '\\\\0'' failed at qvlib/url:[0-9]+");
}

// ---- fingerprints --------------------------------------------------------------------------

TEST(URLFingerprint, CanonicalTexts) {
  const struct {
    const char* text;
    // The host fingerprint's text is the scheme prefix, the host and any port that is not the
    // default.
    const char* site;       // the host fingerprint's text
    const char* canonical;  // the URL fingerprint's text, not normalised
    const char* normal;     // with the normalise flag
  } cases[] = {
      {"http://Host/a?b#c", "host", "host/a?b", "host/a?b"},
      {"http://h:80/", "h", "h/", "h/"},
      {"http://h:8080/P/", "h:8080", "h:8080/P/", "h:8080/p"},
      {"https://h/", "https://h", "https://h/", "https://h/"},
      {"https://h:8443/p?", "https://h:8443", "https://h:8443/p?", "https://h:8443/p"},
      {"https://h:80/x", "https://h:80", "https://h:80/x", "https://h:80/x"},
      {"ftp://u:pw@h/x/./y", "ftp://h", "ftp://h/x/./y", "ftp://h/x/y"},
      {"file:///etc/x", "file://", "file:///etc/x", "file:///etc/x"},
      {"file://h:1/", "file://h:1", "file://h:1/", "file://h:1/"},
      {"http://[::1]:65535/index.html", "[::1]:65535", "[::1]:65535/index.html",
       "[::1]:65535/"},
      {"http://u@h/d/index.html?x=1&#f", "h", "h/d/index.html?x=1&", "h/d/?x=1"},
  };
  for (const auto& c : cases) {
    Url u(c.text);
    EXPECT_EQ(URLHostFingerprint(&u), ReferenceFingerprint(c.site)) << c.text;
    EXPECT_EQ(URLFingerprint(&u, 0), ReferenceFingerprint(c.canonical)) << c.text;
    EXPECT_EQ(URLFingerprint(&u, 1), ReferenceFingerprint(c.normal)) << c.text;
  }
}

TEST(URLFingerprint, SameResourceSameFingerprint) {
  const char* same[] = {"http://example.com/a/", "http://EXAMPLE.com:80/a",
                        "http://example.com/a#frag", "http://example.com/a/index.html",
                        "http://user@example.com/a/./", "http://example.com//a//",
                        "http://example.com/b/../a?", "http://example.com/A"};
  // Every text in the first list must normalise to this canonical text.
  const uint64_t expected = ReferenceFingerprint("example.com/a");
  for (const char* text : same) {
    Url u(text);
    EXPECT_EQ(URLFingerprint(&u, 1), expected) << text;
  }
  const char* different[] = {"https://example.com/a", "http://example.com:81/a",
                             "http://example.com/a?x", "http://www.example.com/a",
                             "http://example.com/a/b"};
  for (const char* text : different) {
    Url u(text);
    EXPECT_NE(URLFingerprint(&u, 1), expected) << text;
  }
}

// Texts of every length around the short-text window (64 bytes) and the
// gather buffer (512), from parsed records and from exact copies, whose
// storage is too small for whole-block reads.
TEST(URLFingerprint, EveryLengthFromParsedAndCopiedRecords) {
  // n goes from 0 to 140 one at a time, then 201, 262 and so on up to 567. This covers every
  // length near 64 and several on either side of 512.
  for (size_t n = 0; n < 600; n = n < 140 ? n + 1 : n + 61) {
    const std::string segment(n, 'x');
    for (const std::string& scheme : {std::string("http"), std::string("https")}) {
      const std::string text = scheme + "://h.example:81/" + segment + "?q=" + std::to_string(n);
      const std::string prefix = scheme == "http" ? "" : "https://";
      // Nothing in a run of x's or in "?q=n" changes when normalised, so both flags must give this
      // one canonical text.
      const std::string canonical = prefix + "h.example:81/" + segment + "?q=" + std::to_string(n);
      Url parsed(text.c_str());
      Url copied;
      URLCopy(&copied, &parsed);
      for (URL* url : {&parsed, &copied}) {
        EXPECT_EQ(URLFingerprint(url, 0), ReferenceFingerprint(canonical)) << text;
        EXPECT_EQ(URLFingerprint(url, 1), ReferenceFingerprint(canonical)) << text;
        EXPECT_EQ(URLHostFingerprint(url), ReferenceFingerprint(prefix + "h.example:81")) << text;
      }
    }
  }
}

// Default documents in any case, found in paths that keep their segments,
// in rebuilt ones, and in copied records with little room after the name.
TEST(URLNormalize, DefaultDocumentsInEveryForm) {
  const struct {
    const char* text;
    const char* normal;  // the normalised path and query
  } cases[] = {
      {"http://h/a/index.html", "/a"},       {"http://h/a/INDEX.HTML", "/a"},
      {"http://h/a/Default.Asp", "/a"},      {"http://h/a/default.htm", "/a"},
      {"http://h/index.asp", "/"},           {"http://h/a/index.htm?x", "/a/?x"},
      {"http://h/a/./Index.Html", "/a"},     {"http://h/a/b/../index.html/", "/a"},
      {"http://h/a/index.htmlx", "/a/index.htmlx"}, {"http://h/a/xindex.html", "/a/xindex.html"},
      {"http://h/a/index.ht", "/a/index.ht"}, {"http://h/a/index.html/b", "/a/index.html/b"},
      {"http://h/a/%49ndex.html", "/a"},  // the escape of an unreserved byte is decoded
  };
  for (const auto& c : cases) {
    Url parsed(c.text);
    Url copied;
    URLCopy(&copied, &parsed);
    for (URL* url : {&parsed, &copied}) {
      Url normal;
      URLNormalize(&normal, url);
      // Joining the two C strings relies on both components being NUL-terminated. An empty query
      // adds nothing.
      std::string got = reinterpret_cast<const char*>(normal->u_path.data);
      got += reinterpret_cast<const char*>(normal->u_query.data);
      EXPECT_EQ(got, c.normal) << c.text;
    }
  }
}

// ---- the record check and top domains --------------------------------------------------------

TEST(URLIsValid, ShapesOfRecords) {
  // Three valid shapes: http, a file URL with an empty host, and one with every component present.
  for (const char* text : {"http://h/", "file:///x", "https://u@[::1]:1/p?q#f"}) {
    Url u(text);
    EXPECT_EQ(URLIsValid(&u), 1) << text;
  }
  Url never;
  EXPECT_EQ(URLIsValid(&never), 0);

  // Each damage alone makes the record invalid.
  const struct {
    const char* name;
    void (*damage)(URL*);
  } damages[] = {
      {"scheme 6", [](URL* u) { u->u_scheme = SCHEME_NUM; }},
      {"empty http host", [](URL* u) { u->u_host.count = 1, u->u_host.data[0] = 0; }},
      {"host without NUL", [](URL* u) { u->u_host.data[u->u_host.count - 1] = 'x'; }},
      {"host without bytes", [](URL* u) { u->u_host.count = 0; }},
      {"user without bytes", [](URL* u) { u->u_user.count = 0; }},
      {"user without NUL", [](URL* u) { u->u_user.data[u->u_user.count - 1] = 'x'; }},
      {"path without slash", [](URL* u) { u->u_path.data[0] = 'p'; }},
      {"empty path", [](URL* u) { u->u_path.count = 1, u->u_path.data[0] = 0; }},
      {"path without NUL", [](URL* u) { u->u_path.data[u->u_path.count - 1] = 'x'; }},
      {"query without ?", [](URL* u) { u->u_query.data[0] = 'q'; }},
      {"query without bytes", [](URL* u) { u->u_query.count = 0; }},
      {"fragment without #", [](URL* u) { u->u_fragment.data[0] = 'f'; }},
      {"fragment without bytes", [](URL* u) { u->u_fragment.count = 0; }},
  };
  for (const auto& d : damages) {
    // The base record has every component filled, so each damage below touches data that exists.
    Url u("http://u@h/p?q#f");
    d.damage(&u);
    EXPECT_EQ(URLIsValid(&u), 0) << d.name;
  }
  // Schemes that are not hierarchical need no leading slash.
  Url news("http://h/p");
  news->u_scheme = URL_SCHEME_NEWS;
  // News paths need no leading slash, so this record passes the check.
  news->u_path.data[0] = 'p';
  EXPECT_EQ(URLIsValid(&news), 1);
}

TEST(URLTopDomainHash, LastTwoLabelsOrTheNetwork) {
  const struct {
    const char* text;
    const char* part;
  } cases[] = {
      {"http://localhost/", "localhost"},
      {"http://192.168.1.7/", "192.168"},
      {"http://10.1.2.3/", "10.1"},
      {"http://mail.example.net/", "example.net"},
      {"http://example.net/", "example.net"},
      {"http://a.b.co.uk/", "co.uk"},
      {"http://[::1]:8080/", "[::1]"},
      {"http://[fe80::1]/", "[fe80::1]"},
      {"http://1.2.3.4.5/", "4.5"},
      {"http://256.1.1.1/", "1.1"},
      {"http://01.02.03.004/", "1.2"},
      {"file:///x", ""},
  };
  for (const auto& c : cases) {
    Url u(c.text);
    EXPECT_EQ(URLTopDomainHash(&u), ReferenceFnv1(c.part)) << c.text;
  }
  // An empty text hashes to the offset basis. That is the value a file URL with an empty host
  // gives, and so does a record never filled.
  EXPECT_EQ(ReferenceFnv1(""), 0x811c9dc5u);
  Url never;
  EXPECT_EQ(URLTopDomainHash(&never), 0x811c9dc5u);
}

}  // namespace
