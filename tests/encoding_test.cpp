// Base64, quoted-printable, the UTF-8 conversions, readers and writers over
// memory, streams and channels (memory, virtual, pipe and loopback TCP), and
// printers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <netinet/in.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::string;

// An owning wrapper of the library's arrays.
template <typename A>
struct Owned {
  A a = {};
  ~Owned() { ArrayFree(&a); }
  auto Units() const {
    using T = std::remove_pointer_t<decltype(a.data)>;
    return std::vector<T>(a.data, a.data + a.count);
  }
  Bytes Text() const { return Bytes(reinterpret_cast<const char*>(a.data), a.count); }
};

Bytes B64(const Bytes& in, int lines = 0) {
  Owned<UByteArray> out;
  Base64Encode(&out.a, in.data(), static_cast<uint32_t>(in.size()), lines);
  return out.Text();
}

Bytes UnB64(const Bytes& in) {
  Owned<UByteArray> out;
  Base64Decode(&out.a, in.data(), static_cast<uint32_t>(in.size()));
  return out.Text();
}

Bytes QP(const Bytes& in, int lines = 0) {
  Owned<UByteArray> out;
  QPEncode(&out.a, in.data(), static_cast<uint32_t>(in.size()), lines);
  return out.Text();
}

Bytes UnQP(const Bytes& in) {
  Owned<UByteArray> out;
  QPDecode(&out.a, in.data(), static_cast<uint32_t>(in.size()));
  return out.Text();
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

// A plain bit-by-bit Base64 encoder, the obvious way.
Bytes ReferenceBase64(const Bytes& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  uint32_t bits = 0;
  int nbits = 0;
  for (unsigned char c : in) {
    bits = bits << 8 | c;
    nbits += 8;
    while (nbits >= 6) {
      out += alphabet[(bits >> (nbits - 6)) & 63];
      nbits -= 6;
    }
  }
  if (nbits) out += alphabet[(bits << (6 - nbits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// ---- Base64 -------------------------------------------------------------------

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}};
  for (const auto& t : cases) {
    EXPECT_EQ(B64(t.in), t.out) << t.in;
    EXPECT_EQ(UnB64(t.out), t.in) << t.out;
  }
  EXPECT_EQ(B64(Bytes("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, LineBreaks) {
  const Bytes line57(57, 'a');
  const Bytes encoded57 = ReferenceBase64(line57);
  ASSERT_EQ(encoded57.size(), 76u);
  EXPECT_EQ(B64(line57, 1), encoded57 + "\r\n");
  EXPECT_EQ(B64(line57 + "a", 1), encoded57 + "\r\nYQ==\r\n");
  EXPECT_EQ(B64("", 1), "");
  EXPECT_EQ(B64("abc", 1), "YWJj\r\n");
  // Every line but the last holds 76 characters; all of them end in CRLF.
  std::mt19937 rng(1);
  const Bytes data = RandomBytes(rng, 1000);
  const Bytes text = B64(data, 1);
  Bytes joined;
  size_t start = 0;
  while (start < text.size()) {
    const size_t crlf = text.find("\r\n", start);
    ASSERT_NE(crlf, Bytes::npos);
    const size_t width = crlf - start;
    if (crlf + 2 < text.size()) {
      EXPECT_EQ(width, 76u);
    }
    joined += text.substr(start, width);
    start = crlf + 2;
  }
  EXPECT_EQ(joined, ReferenceBase64(data));
  EXPECT_EQ(UnB64(text), data);
}

TEST(Base64, DecodeSkipsForeignBytes) {
  const struct {
    Bytes in, out;
  } cases[] = {
      {"YW Jj\r\n", "abc"},       {"YQ", "a"},         {"Y", ""},
      {"YWI", "ab"},              {"YQ==", "a"},       {"=Y=W=J=j=", "abc"},
      {"YQ==YQ==", Bytes("a\x06\x10", 3)},             {"!@#$%", ""},
      {Bytes("Y\0W\xffJ\x80j", 7), "abc"},             {"", ""},
  };
  for (const auto& t : cases) EXPECT_EQ(UnB64(t.in), t.out) << t.in;
}

TEST(Base64, RoundTripsAgainstReference) {
  std::mt19937 rng(2);
  for (size_t n : {0u, 1u, 2u, 3u, 27u, 28u, 29u, 31u, 32u, 33u, 47u, 48u, 49u, 57u, 100u, 1000u,
                   4099u}) {
    const Bytes data = RandomBytes(rng, n);
    const Bytes text = B64(data);
    EXPECT_EQ(text, ReferenceBase64(data)) << n;
    EXPECT_EQ(UnB64(text), data) << n;
  }
}

TEST(Base64, AppendsWithoutTerminator) {
  Owned<UByteArray> out;
  Base64Encode(&out.a, "abc", 3, 0);
  Base64Encode(&out.a, "ab", 2, 0);
  EXPECT_EQ(out.Text(), "YWJjYWI=");
  Base64Decode(&out.a, "YQ", 2);
  EXPECT_EQ(out.Text(), "YWJjYWI=a");
  Base64Encode(&out.a, nullptr, 5, 1);
  Base64Decode(&out.a, nullptr, 5);
  EXPECT_EQ(out.Text(), "YWJjYWI=a");
}

// ---- quoted-printable ------------------------------------------------------------

TEST(QuotedPrintable, Encode) {
  const struct {
    Bytes in;
    int lines;
    Bytes out;
  } cases[] = {
      {"a=b", 0, "a=3Db"},
      {"\t", 0, "=09"},
      {"", 1, "\r\n"},
      {"", 0, ""},
      {"a b ", 0, "a b "},
      {"x\ny", 0, "x=0Ay"},
      {"x\ny", 1, "x=0A=\r\ny\r\n"},
      {"\r\n", 0, "=0D=0A"},
      {Bytes("\x7f\x80\xff\0", 4), 0, "=7F=80=FF=00"},
      {"~ !<>", 0, "~ !<>"},
      // A full line: 75 characters, then a soft break before the 76th.
      {Bytes(76, 'a'), 1, Bytes(75, 'a') + "=\r\na\r\n"},
      // An encoded byte must end by column 75.
      {Bytes(73, 'a') + "=", 1, Bytes(73, 'a') + "=\r\n=3D\r\n"},
      {Bytes(72, 'a') + "=", 1, Bytes(72, 'a') + "=3D\r\n"},
  };
  for (const auto& t : cases) EXPECT_EQ(QP(t.in, t.lines), t.out) << t.in;
}

TEST(QuotedPrintable, Decode) {
  const struct {
    Bytes in, out;
  } cases[] = {
      {"a=3Db=\r\nc", "a=bc"},
      {"=ZZ", ""},
      {"=3d=3D", "=="},
      {"a=\nb", "ab"},
      {"a=", "a"},
      {"a=4", "a4"},
      {"a=4G", "a"},
      {"x\r\ny", "x\r\ny"},
      {"\t \x01\x7f\x80z", "\t z"},
      // The soft-break example of the MIME body rules.
      {"Now's the time =\r\nfor all folk to come=\r\n to the aid of their country.",
       "Now's the time for all folk to come to the aid of their country."},
      {"=E9t=E9", "\xe9t\xe9"},
      {"a= \r\nb", "a \r\nb"},
  };
  for (const auto& t : cases) EXPECT_EQ(UnQP(t.in), t.out) << t.in;
}

TEST(QuotedPrintable, RoundTripsAndKeepsLinesShort) {
  std::mt19937 rng(3);
  for (size_t n : {0u, 1u, 10u, 75u, 76u, 300u, 5000u, 9000u}) {
    const Bytes data = RandomBytes(rng, n);
    for (int lines : {0, 1}) {
      const Bytes text = QP(data, lines);
      // The line-broken form ends with a hard line break of its own.
      EXPECT_TRUE(UnQP(text) == (lines ? data + "\r\n" : data)) << n << " " << lines;
      if (!lines) continue;
      size_t start = 0;
      for (size_t crlf; (crlf = text.find("\r\n", start)) != Bytes::npos; start = crlf + 2)
        EXPECT_LE(crlf - start, 76u);
      EXPECT_EQ(start, text.size());
    }
  }
}

// ---- UTF-8 conversions ---------------------------------------------------------------

// UTF-8 to UCS-2 through iconv, the independent reference for text without
// surrogates or 4-byte sequences.
std::vector<uint16_t> IconvToUcs2(const Bytes& text) {
  iconv_t cd = iconv_open("UCS-2LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::vector<uint16_t> out(text.size() + 1);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size(), outLeft = out.size() * 2;
  char* o = reinterpret_cast<char*>(out.data());
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - outLeft / 2);
  return out;
}

// Random valid text of the given weight of ASCII, two- and three-byte
// characters (no surrogates), as UCS-2 units.
std::vector<uint16_t> RandomUnits(std::mt19937& rng, size_t n) {
  std::vector<uint16_t> units(n);
  for (auto& u : units) {
    const uint32_t pick = rng() % 10;
    uint32_t c = pick < 5 ? 1 + rng() % 0x7F : pick < 8 ? 0x80 + rng() % 0x780 : 0x800 + rng() % 0xF800;
    if (c >= 0xD800 && c < 0xE000) c -= 0x1000;
    u = static_cast<uint16_t>(c);
  }
  return units;
}

TEST(Utf8, Ucs2RoundTripAgainstIconv) {
  std::mt19937 rng(4);
  for (size_t n : {1u, 15u, 16u, 17u, 100u, 4000u}) {
    const std::vector<uint16_t> units = RandomUnits(rng, n);
    Owned<UByteArray> text;
    ASSERT_EQ(UCS2Decode(&text.a, units.data(), static_cast<uint32_t>(units.size())), 1);
    EXPECT_EQ(text.a.data[text.a.count], 0);
    EXPECT_EQ(IconvToUcs2(text.Text()), units);
    Owned<UCS2Array> back;
    ASSERT_EQ(UCS2Encode(&back.a, reinterpret_cast<char*>(text.a.data), text.a.count), 1);
    EXPECT_EQ(back.a.data[back.a.count], 0);
    EXPECT_EQ(back.Units(), units);
  }
}

TEST(Utf8, AsciiRunsOfEveryLength) {
  // The wide ASCII paths hand over to the byte path at every offset.
  for (size_t n = 0; n < 40; ++n) {
    for (const char* tail : {"", "\xc3\xa9", "\xe2\x82\xac"}) {
      const Bytes text = Bytes(n, 'q') + tail + Bytes(n % 17, 'z');
      Owned<UCS2Array> units;
      ASSERT_EQ(UCS2Encode(&units.a, text.data(), static_cast<uint32_t>(text.size())), 1);
      EXPECT_EQ(units.Units(), IconvToUcs2(text)) << n;
      Owned<UByteArray> back;
      UCS2Decode(&back.a, units.a.data, units.a.count);
      EXPECT_EQ(back.Text(), text);
    }
  }
}

TEST(Utf8, Ucs4RoundTrip) {
  std::mt19937 rng(5);
  std::vector<uint32_t> values(3000);
  for (auto& v : values) v = rng() % 0x200000;
  Owned<UByteArray> text;
  ASSERT_EQ(UCS4Decode(&text.a, values.data(), static_cast<uint32_t>(values.size())), 1);
  Owned<UCS4Array> back;
  ASSERT_EQ(UCS4Encode(&back.a, reinterpret_cast<char*>(text.a.data), text.a.count), 1);
  EXPECT_EQ(back.a.data[back.a.count], 0u);
  EXPECT_EQ(back.Units(), values);
}

TEST(Utf8, Iso88591RoundTrip) {
  Bytes all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  Owned<UByteArray> text;
  ASSERT_EQ(ISO88591Decode(&text.a, reinterpret_cast<const uint8_t*>(all.data()), 255), 1);
  EXPECT_EQ(text.a.count, 127u + 2 * 128u);
  EXPECT_EQ(IconvToUcs2(text.Text()).size(), 255u);
  Owned<UByteArray> back;
  ASSERT_EQ(ISO88591Encode(&back.a, reinterpret_cast<char*>(text.a.data), text.a.count), 1);
  EXPECT_EQ(back.Text(), all);
  EXPECT_EQ(back.a.data[back.a.count], 0);
}

TEST(Utf8, EncodingOfValues) {
  const struct {
    uint32_t value;
    Bytes utf8;
  } cases[] = {
      {0x00, Bytes(1, '\0')}, {0x7F, "\x7f"},         {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},    {0x800, "\xe0\xa0\x80"}, {0xD800, "\xed\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"}, {0x1F600, "\xf0\x9f\x98\x80"},
      {0x1FFFFF, "\xf7\xbf\xbf\xbf"}, {0x200000, ""}, {0xFFFFFFFF, ""},
  };
  for (const auto& t : cases) {
    uint8_t buffer[8] = {};
    const uint8_t* end = UCS4WriteUTF8(buffer, t.value);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(buffer), end - buffer), t.utf8) << t.value;
    Owned<UByteArray> text;
    ASSERT_EQ(UCS4Decode(&text.a, &t.value, 1), 1);
    EXPECT_EQ(text.Text(), t.utf8);
    if (t.value <= 0xFFFF) {
      end = WriteUTF8(buffer, static_cast<uint16_t>(t.value));
      EXPECT_EQ(Bytes(reinterpret_cast<char*>(buffer), end - buffer), t.utf8) << t.value;
    }
  }
  // A surrogate pair is two three-byte sequences.
  const uint16_t pair[] = {0xD83D, 0xDE00};
  Owned<UByteArray> text;
  UCS2Decode(&text.a, pair, 2);
  EXPECT_EQ(text.Text(), "\xed\xa0\xbd\xed\xb8\x80");
}

TEST(Utf8, MalformedInput) {
  // Each text with the units UCS2Encode keeps and the result of UCS4Encode
  // (-1: fails too; otherwise the one value it gives).
  const struct {
    Bytes text;
    std::vector<uint16_t> kept;
    int64_t ucs4;
  } cases[] = {
      {"\xc0\x80", {}, -1},                  // overlong NUL
      {"\xc1\xbf", {}, -1},                  // overlong 0x7F
      {"\xe0\x80\x80", {}, -1},              // overlong 3-byte
      {"\xe0\x9f\xbf", {}, -1},              // overlong 0x7FF
      {"\xf0\x8f\xbf\xbf", {}, -1},          // overlong 4-byte
      {"\xf0\x9f\x98\x80", {}, 0x1F600},     // 4 bytes: UCS-4 only
      {"\xf7\xbf\xbf\xbf", {}, 0x1FFFFF},
      {"\xf8\x88\x80\x80\x80", {}, -1},      // leads from 0xF8
      {"\xfc\x84\x80\x80\x80\x80", {}, -1},
      {"\xfe", {}, -1},
      {"\xff", {}, -1},
      {"\x80", {}, -1},                      // lone continuation
      {"\xbf", {}, -1},
      {"\xc3", {}, -1},                      // truncated
      {"\xe2\x82", {}, -1},
      {"\xf0\x9f\x98", {}, -1},
      {"\xc3\x41", {}, -1},                  // bad continuation
      {"\xe2\x28\xa1", {}, -1},
      {"ab\xc3", {'a', 'b'}, -1},            // what came before stays
      {"\xc3\xa9\x80z", {0xE9}, -1},
  };
  for (const auto& t : cases) {
    Owned<UCS2Array> units;
    errno = 0;
    EXPECT_EQ(UCS2Encode(&units.a, t.text.data(), static_cast<uint32_t>(t.text.size())), 0)
        << testing::PrintToString(t.text);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(units.Units(), t.kept);
    Owned<UCS4Array> values;
    const int32_t ok = UCS4Encode(&values.a, t.text.data(), static_cast<uint32_t>(t.text.size()));
    if (t.ucs4 < 0) {
      EXPECT_EQ(ok, 0) << testing::PrintToString(t.text);
    } else {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(values.Units(), std::vector<uint32_t>{static_cast<uint32_t>(t.ucs4)});
    }
    Owned<UByteArray> latin;
    EXPECT_EQ(ISO88591Encode(&latin.a, t.text.data(), static_cast<uint32_t>(t.text.size())), 0);
  }
  // Surrogate values are taken as they are.
  Owned<UCS2Array> units;
  EXPECT_EQ(UCS2Encode(&units.a, "\xed\xa0\x80", 3), 1);
  EXPECT_EQ(units.Units(), std::vector<uint16_t>{0xD800});
}

TEST(Utf8, OutOfRangeAndNullInputs) {
  Owned<UByteArray> latin;
  errno = 0;
  EXPECT_EQ(ISO88591Encode(&latin.a, "a\xc3\xbf\xc4\x80", 5), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(latin.Text(), "a\xff");

  Owned<UCS2Array> units;
  Owned<UCS4Array> values;
  Owned<UByteArray> bytes;
  errno = 0;
  EXPECT_EQ(UCS2Encode(&units.a, nullptr, 4), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(UCS4Encode(&values.a, nullptr, 0), 0);
  EXPECT_EQ(ISO88591Encode(&bytes.a, nullptr, 1), 0);
  EXPECT_EQ(UCS2Decode(&bytes.a, nullptr, 3), 0);
  EXPECT_EQ(UCS4Decode(&bytes.a, nullptr, 3), 0);
  EXPECT_EQ(ISO88591Decode(&bytes.a, nullptr, 3), 0);
  EXPECT_EQ(units.a.count + values.a.count + bytes.a.count, 0u);
  // An empty text still gets its terminator.
  EXPECT_EQ(UCS2Encode(&units.a, "", 0), 1);
  EXPECT_EQ(units.a.count, 0u);
  ASSERT_NE(units.a.data, nullptr);
  EXPECT_EQ(units.a.data[0], 0);
}

TEST(Utf8, ConvertersAppend) {
  Owned<UByteArray> text;
  const uint16_t units[] = {'h', 0xE9};
  UCS2Decode(&text.a, units, 2);
  const uint32_t values[] = {0x1F600};
  UCS4Decode(&text.a, values, 1);
  const uint8_t latin[] = {0xFF};
  ISO88591Decode(&text.a, latin, 1);
  EXPECT_EQ(text.Text(), "h\xc3\xa9\xf0\x9f\x98\x80\xc3\xbf");
  Owned<UCS2Array> back;
  UCS2Encode(&back.a, "x", 1);
  UCS2Encode(&back.a, "y", 1);
  EXPECT_EQ(back.Units(), (std::vector<uint16_t>{'x', 'y'}));
}

// ---- readers and writers ----------------------------------------------------------------

TEST(ReadUTF8, ResultsAndPositions) {
  // Each text read to its end: the results and the position after each.
  const struct {
    Bytes text;
    std::vector<std::pair<int32_t, size_t>> reads;
  } cases[] = {
      {"a\xc3\xa9\xe2\x82\xac", {{'a', 1}, {0xE9, 3}, {0x20AC, 6}}},
      {"\x80z", {{-4, 1}, {'z', 2}}},
      {"\xc3z", {{-4, 1}, {'z', 2}}},
      {"\xe2\x82z", {{-4, 2}, {'z', 3}}},
      {"\xe2\x82", {{-4, 2}}},
      {"\xc0\x80", {{-4, 2}}},
      {"\xf0\x9f\x98\x80", {{-4, 1}, {-4, 2}, {-4, 3}, {-4, 4}}},
      {"\xff\xfe", {{-4, 1}, {-4, 2}}},
      {"\xed\xb0\x80", {{0xDC00, 3}}},
  };
  for (const auto& t : cases) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(t.text.data());
    const uint8_t* end = start + t.text.size();
    const uint8_t* p = start;
    for (const auto& [result, after] : t.reads) {
      EXPECT_EQ(ReadUTF8(&p, end), result) << testing::PrintToString(t.text);
      EXPECT_EQ(static_cast<size_t>(p - start), after) << testing::PrintToString(t.text);
    }
    EXPECT_EQ(ReadUTF8(&p, end), -1);
    EXPECT_EQ(p, end);
  }
  // Never reads at the end: a lead byte just before it is truncated.
  const uint8_t lead[] = {0xE2, 0x82, 0xAC};
  const uint8_t* p = lead;
  EXPECT_EQ(ReadUTF8(&p, lead + 2), -4);
  EXPECT_EQ(p, lead + 2);
}

FILE* StreamOf(const Bytes& bytes) {
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(FileReadUTF8, ResultsAndPushBack) {
  FILE* f = StreamOf("a\xc3\xa9\xe2\x82z\xc0\x80\xe2\x82\xac\xf0\xc3");
  EXPECT_EQ(FileReadUTF8(f), 'a');
  EXPECT_EQ(FileReadUTF8(f), 0xE9);
  EXPECT_EQ(FileReadUTF8(f), -4);  // stops before 'z'
  EXPECT_EQ(FileReadUTF8(f), 'z');
  EXPECT_EQ(FileReadUTF8(f), -4);  // overlong
  EXPECT_EQ(FileReadUTF8(f), 0x20AC);
  EXPECT_EQ(FileReadUTF8(f), -4);  // 4-byte lead
  EXPECT_EQ(FileReadUTF8(f), -4);  // cut by the end of the file
  EXPECT_EQ(FileReadUTF8(f), -1);
  std::fclose(f);

  // A stream that cannot be read reports a stream error.
  FILE* w = std::fopen("/dev/null", "w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(FileReadUTF8(w), -2);
  std::fclose(w);
}

Bytes Contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  Bytes out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  std::fclose(f);
  return out;
}

TEST(FileWriteUTF8, WritesAndReportsRefusal) {
  FILE* f = std::tmpfile();
  for (uint16_t unit : {uint16_t{'a'}, uint16_t{0xE9}, uint16_t{0x20AC}, uint16_t{0xD800}})
    EXPECT_EQ(FileWriteUTF8(f, unit), 1);
  EXPECT_EQ(Contents(f), "a\xc3\xa9\xe2\x82\xac\xed\xa0\x80");

  FILE* r = std::fopen("/dev/null", "r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(FileWriteUTF8(r, 'a'), 0);
  std::fclose(r);
}

TEST(UByteArrayAppendUTF8, AppendsEachUnit) {
  Owned<UByteArray> text;
  for (uint16_t unit : {uint16_t{'a'}, uint16_t{0xE9}, uint16_t{0x20AC}})
    UByteArrayAppendUTF8(&text.a, unit);
  EXPECT_EQ(text.Text(), "a\xc3\xa9\xe2\x82\xac");
}

// ---- readers and writers over channels ---------------------------------------------------

class ChannelUtf8 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QVLibInit("/usr/bin/encoding_test"); }
};

void ExpectError(uint64_t code, const char* message) {
  EXPECT_EQ(QVErrorCode(), code);
  EXPECT_STREQ(QVErrorMessage(), message);
}

// A virtual channel over a text that hands out one byte per read, so that
// every byte of a sequence comes with a refill; after the text it ends, or
// fails with EIO when failAtEnd is set.
struct Trickle {
  Bytes text;
  bool failAtEnd = false;
  size_t offset = 0;
  Channel* channel = nullptr;

  explicit Trickle(Bytes t, bool fail = false) : text(std::move(t)), failAtEnd(fail) {
    channel = ChannelNew(-1, -1);
    ChannelAttachVirtual(channel, &Read, nullptr, &Close, nullptr, nullptr, this);
  }
  ~Trickle() { ChannelClose(channel); }
  static int64_t Read(void* buffer, uint64_t size, void* context) {
    auto* self = static_cast<Trickle*>(context);
    if (self->offset == self->text.size()) {
      if (!self->failAtEnd) return 0;
      errno = EIO;
      return -1;
    }
    if (size == 0) return 0;
    static_cast<uint8_t*>(buffer)[0] = static_cast<uint8_t>(self->text[self->offset++]);
    return 1;
  }
  static int32_t Close(void*) { return 0; }
};

// A memory reader over a text (which must outlive it).
struct MemoryReader {
  Channel* channel = ChannelNew(-1, -1);
  explicit MemoryReader(const Bytes& text) {
    static const char kNothing = 0;
    ChannelMemoryReader(channel, text.empty() ? &kNothing : text.data(), text.size());
  }
  ~MemoryReader() { ChannelClose(channel); }
};

// Each text read character by character to its end: the results before -1.
const struct {
  Bytes text;
  std::vector<int32_t> results;
} kChannelReads[] = {
    {"", {}},
    {"a\x7f", {'a', 0x7F}},
    {"\xc2\x80\xdf\xbf", {0x80, 0x7FF}},
    {"\xe0\xa0\x80\xef\xbf\xbf\xe2\x82\xac", {0x800, 0xFFFF, 0x20AC}},
    {"\xed\xa0\x80\xed\xb0\x80", {0xD800, 0xDC00}},  // surrogates as they are
    {"\xc0\x80", {-4}},                              // overlong forms
    {"\xc1\xbf", {-4}},
    {"\xe0\x80\x80", {-4}},
    {"\xe0\x9f\xbf", {-4}},
    {"\x80z", {-4, 'z'}},                            // lone continuation
    {"\xc3z", {-4, 'z'}},                            // the byte after stays
    {"\xe2\x28\xa1", {-4, '(', -4}},
    {"\xe2\x82z", {-4, 'z'}},
    {"\xc3", {-4}},                                  // cut by the end
    {"a\xe2\x82", {'a', -4}},
    {"\xf0\x9f\x98\x80", {-4, -4, -4, -4}},          // no 4-byte forms
    {"\xf8\xfe\xff", {-4, -4, -4}},
};

// The same results from memory, from a channel that refills at every byte
// and through a pipe.
TEST_F(ChannelUtf8, ReadsEveryForm) {
  for (const auto& t : kChannelReads) {
    SCOPED_TRACE(testing::PrintToString(t.text));
    MemoryReader memory(t.text);
    Trickle trickle(t.text);
    int fds[2];
    ASSERT_EQ(ChannelCreatePipe(fds), 1);
    ASSERT_EQ(write(fds[1], t.text.data(), t.text.size()), static_cast<ssize_t>(t.text.size()));
    close(fds[1]);
    Channel* pipe = ChannelNew(-1, -1);
    ASSERT_EQ(ChannelSetFD(pipe, fds[0], 1), 1);
    for (Channel* channel : {memory.channel, trickle.channel, pipe}) {
      std::vector<int32_t> got;
      for (int32_t c; (c = ChannelReadUTF8(channel)) != -1 && got.size() <= t.results.size();)
        got.push_back(c);
      EXPECT_EQ(got, t.results);
      EXPECT_EQ(ChannelReadUTF8(channel), -1);  // and stays at the end
      EXPECT_EQ(QVErrorCode(), 0u);             // the end leaves no error
    }
    ChannelClose(pipe);
  }
}

TEST_F(ChannelUtf8, SequencesAcrossTheBufferEdge) {
  // The read buffer holds CHANNEL_BUFFER_SIZE bytes: these sequences start
  // in its last byte and end in the next refill.
  const Bytes pad(CHANNEL_BUFFER_SIZE - 1, 'a');
  const struct {
    Bytes tail;
    std::vector<int32_t> results;
  } cases[] = {
      {"\xe2\x82\xac", {0x20AC}},
      {"\xc3\xa9", {0xE9}},
      {"\xc3z", {-4, 'z'}},  // the byte given back came with the refill
      {"\xe2\x82", {-4}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(testing::PrintToString(t.tail));
    const Bytes text = pad + t.tail;
    MemoryReader reader(text);
    for (size_t i = 0; i < pad.size(); ++i) ASSERT_EQ(ChannelReadUTF8(reader.channel), 'a');
    std::vector<int32_t> got;
    for (int32_t c; (c = ChannelReadUTF8(reader.channel)) != -1;) got.push_back(c);
    EXPECT_EQ(got, t.results);
  }
}

TEST_F(ChannelUtf8, FieldNeverTakesMoreThanAllowed) {
  // Each text read with an allowance: the results and the allowance left
  // after each, then the next byte of the channel, which the field left.
  const struct {
    Bytes text;
    uint32_t allowed;
    std::vector<std::pair<int32_t, uint32_t>> reads;  // then -1
    int32_t next;                                     // ChannelReadByte afterwards
  } cases[] = {
      {"\xc3\xa9", 1, {{-4, 0}}, 0xA9},  // a 2-byte sequence, 1 byte allowed
      {"\xc3\xa9", 2, {{0xE9, 0}}, -1},
      {"\xe2\x82\xacx", 2, {{-4, 0}}, 0xAC},
      {"\xe2\x82\xacx", 3, {{0x20AC, 0}}, 'x'},
      {"abc", 2, {{'a', 1}, {'b', 0}}, 'c'},
      {"a", 0, {}, 'a'},
      {"\xe2z", 4, {{-4, 3}, {'z', 2}}, -1},  // 'z' is left to the next read
      {"\xc3", 5, {{-4, 4}}, -1},             // the input ends inside the field
      {"", 3, {}, -1},
      {"\xc0\x80!", 3, {{-4, 1}, {'!', 0}}, -1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(testing::PrintToString(t.text) + " allowed " + std::to_string(t.allowed));
    MemoryReader memory(t.text);
    Trickle trickle(t.text);
    for (Channel* channel : {memory.channel, trickle.channel}) {
      uint32_t remaining = t.allowed;
      for (const auto& [result, left] : t.reads) {
        EXPECT_EQ(ChannelReadUTF8Field(channel, &remaining), result);
        EXPECT_EQ(remaining, left);
      }
      const uint32_t left = remaining;
      EXPECT_EQ(ChannelReadUTF8Field(channel, &remaining), -1);
      EXPECT_EQ(remaining, left);
      EXPECT_EQ(ChannelReadByte(channel), t.next);
    }
  }
}

TEST_F(ChannelUtf8, PassesOnTheChannelsFailures) {
  // A memory writer cannot be read: -2 with the channel's error, and the
  // allowance of a field untouched.
  Owned<UByteArray> sink;
  Channel* writer = ChannelNew(-1, -1);
  ChannelMemoryWriter(writer, &sink.a);
  EXPECT_EQ(ChannelReadUTF8(writer), -2);
  EXPECT_STREQ(QVErrorMessage(), "read error: can not read from a memory writer");
  uint32_t remaining = 7;
  EXPECT_EQ(ChannelReadUTF8Field(writer, &remaining), -2);
  EXPECT_EQ(remaining, 7u);
  ChannelClose(writer);

  // A failure inside a sequence is the failure, not an invalid sequence,
  // and the bytes it cut stay unread (the field's allowance with them); the
  // end of input there is an invalid sequence.
  Trickle failing("\xe2\x82", true);
  EXPECT_EQ(ChannelReadUTF8(failing.channel), -2);
  EXPECT_EQ(QVErrorCode(), static_cast<uint64_t>(EIO));
  EXPECT_EQ(std::strncmp(QVErrorMessage(), "read error", 10), 0);
  EXPECT_EQ(ChannelReadByte(failing.channel), 0xE2);
  EXPECT_EQ(ChannelReadByte(failing.channel), 0x82);
  Trickle failingField("\xc3", true);
  remaining = 2;
  EXPECT_EQ(ChannelReadUTF8Field(failingField.channel, &remaining), -2);
  EXPECT_EQ(remaining, 2u);
  EXPECT_EQ(ChannelReadByte(failingField.channel), 0xC3);
  Trickle ending("\xe2\x82");
  EXPECT_EQ(ChannelReadUTF8(ending.channel), -4);
  EXPECT_EQ(QVErrorCode(), 0u);

  EXPECT_EQ(ChannelReadUTF8(nullptr), -2);
  ExpectError(QV_ERROR_CODE(2, 1), "Null argument");
  EXPECT_EQ(ChannelReadUTF8Field(failing.channel, nullptr), -2);
  ExpectError(QV_ERROR_CODE(2, 1), "Null argument");
}

// A TCP peer on loopback: the time-out status comes through unchanged,
// also in the middle of a sequence, and the character is read whole once
// the rest of it arrives.
TEST_F(ChannelUtf8, LoopbackPeerAndTimeOuts) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Channel* channel = ChannelNew(100, -1);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, ntohs(address.sin_port));
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);

  EXPECT_EQ(ChannelReadUTF8(channel), -3);
  ExpectError(QV_ERROR_CODE(2, 2), "read timeout");
  ASSERT_EQ(send(peer, "\xc3\xa9\xe2\x82\xac\xe2", 6, MSG_NOSIGNAL), 6);
  EXPECT_EQ(ChannelReadUTF8(channel), 0xE9);
  EXPECT_EQ(ChannelReadUTF8(channel), 0x20AC);
  EXPECT_EQ(ChannelReadUTF8(channel), -3);  // the rest of the sequence is late
  ExpectError(QV_ERROR_CODE(2, 2), "read timeout");
  uint32_t remaining = 5;
  EXPECT_EQ(ChannelReadUTF8Field(channel, &remaining), -3);
  EXPECT_EQ(remaining, 5u);
  ASSERT_EQ(send(peer, "\x82\xac\xc3", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(ChannelReadUTF8Field(channel, &remaining), 0x20AC);
  EXPECT_EQ(remaining, 2u);
  EXPECT_EQ(ChannelReadUTF8(channel), -3);
  ASSERT_EQ(send(peer, "\xa9", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(ChannelReadUTF8(channel), 0xE9);
  close(peer);
  EXPECT_EQ(ChannelReadUTF8(channel), -1);
  ChannelClose(channel);
  close(listener);
}

TEST_F(ChannelUtf8, WritersEncodeEveryForm) {
  const struct {
    uint32_t value;
    Bytes bytes;  // the UCS-4 writer's output
  } cases[] = {
      {0, Bytes("\0", 1)},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD800, "\xed\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x1FFFFF, "\xf7\xbf\xbf\xbf"},
      {0x200000, ""},  // nothing, and success
      {0xFFFFFFFF, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.value);
    Owned<UByteArray> wide, narrow;
    Channel* channel = ChannelNew(-1, -1);
    ChannelMemoryWriter(channel, &wide.a);
    EXPECT_EQ(UCS4ChannelWriteUTF8(channel, t.value), 1);
    ASSERT_EQ(ChannelFlush(channel), 1);
    EXPECT_EQ(wide.Text(), t.bytes);
    if (t.value <= 0xFFFF) {
      ChannelMemoryWriter(channel, &narrow.a);
      EXPECT_EQ(ChannelWriteUTF8(channel, static_cast<uint16_t>(t.value)), 1);
      ASSERT_EQ(ChannelFlush(channel), 1);
      EXPECT_EQ(narrow.Text(), t.bytes);
    }
    ChannelClose(channel);
  }
  EXPECT_EQ(ChannelWriteUTF8(nullptr, 'a'), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "Null argument");
  EXPECT_EQ(UCS4ChannelWriteUTF8(nullptr, 'a'), 0);
  ExpectError(QV_ERROR_CODE(2, 1), "Null argument");
}

// A character that does not fit in the write buffer flushes it first and
// goes in whole; one that fits exactly does not flush.
TEST_F(ChannelUtf8, WritersFlushBeforeACharacterThatDoesNotFit) {
  const struct {
    uint32_t value;
    bool wide;
    int32_t buffered;  // bytes in the buffer before
    int32_t flushed;   // bytes that reach the array
    int32_t after;     // bytes left in the buffer
  } cases[] = {
      {0x20AC, false, CHANNEL_BUFFER_SIZE - 3, 0, CHANNEL_BUFFER_SIZE},
      {0x20AC, false, CHANNEL_BUFFER_SIZE - 2, CHANNEL_BUFFER_SIZE - 2, 3},
      {'a', false, CHANNEL_BUFFER_SIZE, CHANNEL_BUFFER_SIZE, 1},
      {0x1F600, true, CHANNEL_BUFFER_SIZE - 4, 0, CHANNEL_BUFFER_SIZE},
      {0x1F600, true, CHANNEL_BUFFER_SIZE - 1, CHANNEL_BUFFER_SIZE - 1, 4},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.buffered);
    Owned<UByteArray> output;
    Channel* channel = ChannelNew(-1, -1);
    ChannelMemoryWriter(channel, &output.a);
    const Bytes pad(static_cast<size_t>(t.buffered), 'x');
    ASSERT_EQ(ChannelWriteBuf(channel, pad.data(), pad.size()), 1);
    EXPECT_EQ(t.wide ? UCS4ChannelWriteUTF8(channel, t.value)
                     : ChannelWriteUTF8(channel, static_cast<uint16_t>(t.value)),
              1);
    EXPECT_EQ(static_cast<int32_t>(output.a.count), t.flushed);
    EXPECT_EQ(channel->writeCount, t.after);
    ChannelClose(channel);
  }
}

// A sink that refuses its first write, then takes everything.
struct FlakySink {
  Bytes taken;
  int refusals = 1;
  static int64_t Write(const void* data, uint64_t size, void* context) {
    auto* self = static_cast<FlakySink*>(context);
    if (self->refusals > 0) {
      --self->refusals;
      errno = EIO;
      return -1;
    }
    self->taken.append(static_cast<const char*>(data), size);
    return static_cast<int64_t>(size);
  }
  static int32_t Close(void*) { return 0; }
};

// A failed flush leaves nothing of the character behind: written again, it
// arrives once and whole.
TEST_F(ChannelUtf8, FailedFlushLeavesNoPartialCharacter) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    FlakySink sink;
    Channel* channel = ChannelNew(-1, -1);
    ChannelAttachVirtual(channel, nullptr, &FlakySink::Write, &FlakySink::Close, nullptr, nullptr,
                         &sink);
    const Bytes pad(CHANNEL_BUFFER_SIZE - 1, 'x');
    ASSERT_EQ(ChannelWriteBuf(channel, pad.data(), pad.size()), 1);
    auto put = [&] {
      return wide ? UCS4ChannelWriteUTF8(channel, 0x1F600) : ChannelWriteUTF8(channel, 0x20AC);
    };
    EXPECT_EQ(put(), 0);
    EXPECT_EQ(QVErrorCode(), static_cast<uint64_t>(EIO));
    EXPECT_EQ(channel->writeCount, CHANNEL_BUFFER_SIZE - 1);
    EXPECT_EQ(put(), 1);
    ASSERT_EQ(ChannelFlush(channel), 1);
    EXPECT_EQ(sink.taken, pad + (wide ? "\xf0\x9f\x98\x80" : "\xe2\x82\xac"));
    ChannelClose(channel);
  }
}

// Many characters of every length through a pipe, written by one thread
// with the writer and read by another with the reader; iconv checks the
// bytes that went through.
TEST_F(ChannelUtf8, RoundTripThroughAPipe) {
  std::mt19937 rng(11);
  const std::vector<uint16_t> units = RandomUnits(rng, 40000);
  int fds[2];
  ASSERT_EQ(ChannelCreatePipe(fds), 1);
  std::thread producer([&] {
    Channel* out = ChannelNew(-1, -1);
    EXPECT_EQ(ChannelSetFD(out, fds[1], 1), 1);
    for (uint16_t unit : units) {
      if (!ChannelWriteUTF8(out, unit)) break;
    }
    EXPECT_EQ(ChannelClose(out), 1);  // flushes, and the reader sees the end
  });
  Channel* in = ChannelNew(-1, -1);
  ASSERT_EQ(ChannelSetFD(in, fds[0], 1), 1);
  std::vector<uint16_t> got;
  uint32_t remaining = UINT32_MAX;
  for (size_t i = 0;; ++i) {
    // Alternate the two readers over the same stream.
    const int32_t c = i % 2 ? ChannelReadUTF8(in) : ChannelReadUTF8Field(in, &remaining);
    if (c < 0) {
      EXPECT_EQ(c, -1);
      break;
    }
    got.push_back(static_cast<uint16_t>(c));
  }
  producer.join();
  ChannelClose(in);
  EXPECT_EQ(got, units);
  // The field reader counted off the bytes of the characters it read.
  uint32_t fieldBytes = 0;
  for (size_t i = 0; i < units.size(); i += 2)
    fieldBytes += units[i] < 0x80 ? 1 : units[i] < 0x800 ? 2 : 3;
  EXPECT_EQ(remaining, UINT32_MAX - fieldBytes);

  // The writer's bytes, checked against iconv.
  Owned<UByteArray> written;
  Channel* writer = ChannelNew(-1, -1);
  ChannelMemoryWriter(writer, &written.a);
  for (uint16_t unit : units) ASSERT_EQ(ChannelWriteUTF8(writer, unit), 1);
  ASSERT_EQ(ChannelFlush(writer), 1);
  ChannelClose(writer);
  EXPECT_EQ(IconvToUcs2(written.Text()), units);
}

// ---- printing --------------------------------------------------------------------------

TEST(Print, ToStreams) {
  const struct {
    uint64_t value;
    uint32_t bits;
    const char* text;
  } binary[] = {
      {5, 3, "101"},
      {0, 0, ""},
      {0x201, 12, "100000000.100"},
      {~0ULL, 25, "111111111.11111111.11111111"},
      {1ULL << 63, 66, "000000000.00000000.00000000.00000000.00000000.00000000.00000000.00000010.0"},
  };
  for (const auto& t : binary) {
    FILE* f = std::tmpfile();
    FilePrintBinary(f, t.value, t.bits);
    EXPECT_EQ(Contents(f), t.text);
  }

  FILE* f = std::tmpfile();
  FilePrintBytes(f, "a\0b", 3);
  EXPECT_EQ(Contents(f), Bytes("a\0b", 3));

  f = std::tmpfile();
  FilePrintChars(f, "a\xc3\xa9\xe2\x82\xac!\xc3", 9);
  EXPECT_EQ(Contents(f), "a\xe9?!");

  f = std::tmpfile();
  FilePrintChars(f, "ok\x80zz", 5);
  EXPECT_EQ(Contents(f), "ok");

  Owned<UByteArray> s;
  ISO88591Decode(&s.a, reinterpret_cast<const uint8_t*>("caf\xe9"), 4);
  f = std::tmpfile();
  FilePrintString(f, &s.a);
  EXPECT_EQ(Contents(f), "caf\xe9");

  const uint16_t units[] = {'h', 0xE9, 0x20AC, 0xD800};
  f = std::tmpfile();
  FilePrintUCS2Chars(f, units, 4);
  EXPECT_EQ(Contents(f), "h\xe9??");
  f = std::tmpfile();
  FilePrintUCS2CharsAsUTF8(f, units, 4);
  EXPECT_EQ(Contents(f), "h\xc3\xa9\xe2\x82\xac\xed\xa0\x80");

  // Longer than the printers' own buffering.
  std::vector<uint16_t> many(3000, 0x20AC);
  f = std::tmpfile();
  FilePrintUCS2CharsAsUTF8(f, many.data(), 3000);
  EXPECT_EQ(Contents(f).size(), 9000u);
}

TEST(Print, ToStandardOutput) {
  testing::internal::CaptureStdout();
  PrintBinary(6, 4);
  PrintBytes("|", 1);
  PrintChars("\xc3\xa9", 2);
  const uint16_t units[] = {'x', 0x100};
  PrintUCS2Chars(units, 2);
  PrintUCS2CharsAsUTF8(units, 2);
  Owned<UByteArray> s;
  ISO88591Decode(&s.a, reinterpret_cast<const uint8_t*>("!"), 1);
  PrintString(&s.a);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0110|\xe9x?x\xc4\x80!");
}

}  // namespace
