// Fingerprints, FNV hashes, primes and integer scrambling.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The byte-at-a-time definition, written from the polynomial and the first
// power alone: the reference the library's faster paths must match.
constexpr uint64_t kPolynomial = 0xf48fc4ebab65b981ULL;
constexpr uint64_t kFirstPower = 0x7a47e275d5b2dcc0ULL;
// The starting state before any byte, and also the fingerprint of empty text.
constexpr uint64_t kEmpty = 0x8000000000000000ULL;

// Processes one byte per step: the low 8 bits of the state are folded through eight powers, the
// state shifts right by 8, and the byte enters at the top. A finishing step then clears bit 0.
uint64_t ReferenceFingerprint(uint64_t s, const uint8_t* data, size_t n) {
  uint64_t power[8];
  power[0] = kFirstPower;
  for (int i = 1; i < 8; ++i) {
    // Each power is the previous one shifted right by one, with the polynomial xored in first
    // whenever the previous value has bit 0 set.
    power[i] = (power[i - 1] & 1) ? (power[i - 1] ^ kPolynomial) >> 1 : power[i - 1] >> 1;
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t fold = 0;
    for (int c = 0; c < 8; ++c) {
      // Bit c of the state selects power[7 - c], so the lowest bit selects the last power.
      if ((s >> c) & 1) fold ^= power[7 - c];
    }
    // For "a" from kEmpty, the low 8 bits are zero, so fold is 0 and the state becomes (0x61 <<
    // 56) | 0x0080000000000000 = 0x6180000000000000.
    s = ((static_cast<uint64_t>(data[i]) << 56) | (s >> 8)) ^ fold;
  }
  // The polynomial ends in 0x81, so xoring it into an odd state clears bit 0. Even states are
  // returned unchanged.
  return (s & 1) ? s ^ kPolynomial : s;
}

// A fixed byte pattern the expected values below were computed for.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) {
    // Byte i is the index times a fixed 32-bit constant, truncated to 32 bits and shifted right by
    // 13, with the low 8 bits kept.
    data[i] = static_cast<uint8_t>((static_cast<uint32_t>(i * 2654435761U)) >> 13);
  }
  return data;
}

std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> data(n);
  for (auto& byte : data) byte = static_cast<uint8_t>(rng());
  return data;
}

// ---- Fingerprint ------------------------------------------------------------

struct TextCase {
  const char* text;
  uint64_t fingerprint;
};

TEST(Fingerprint, ReferenceTexts) {
  // The short texts keep the low state bits zero, so fold stays 0: "abc" just shifts 0x61, 0x62
  // and 0x63 in above the 0x80 of kEmpty.
  const TextCase cases[] = {
      {"", 0x8000000000000000ULL},
      {"a", 0x6180000000000000ULL},
      {"abc", 0x6362618000000000ULL},
      {"hello world", 0xaf0cad5850a40e02ULL},
      {"The quick brown fox jumps over the lazy dog", 0x32314e3625285fecULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fingerprint(c.text, static_cast<uint32_t>(strlen(c.text))), c.fingerprint)
        << c.text;
  }
}

// Long enough for every path: head bytes, eight-byte steps, 64-byte folds,
// 16-byte folds and a ragged tail.
TEST(Fingerprint, ReferencePatterns) {
  const struct {
    size_t length;
    uint64_t fingerprint;
  } cases[] = {
      {100, 0xbded03e18f56af8cULL},   {1000, 0xc94e0e6ef8759c36ULL},
      {4097, 0xb9dfb06283bafe18ULL},  {65536, 0x7f538cac83dfaeeaULL},
      {100003, 0x0e4d08cf9a4029eaULL},
  };
  // Pattern is deterministic, so these fixed values pin the result for data too long to check by
  // hand.
  for (const auto& c : cases) {
    auto data = Pattern(c.length);
    EXPECT_EQ(Fingerprint(data.data(), static_cast<uint32_t>(data.size())), c.fingerprint)
        << c.length;
  }
}

TEST(Fingerprint, MatchesByteDefinitionOnRandomData) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    size_t n = rng() % 3000;
    auto data = RandomBytes(rng, n);
    // Clearing bit 0 makes the start state look like a finished fingerprint, as Extend receives in
    // use.
    uint64_t start = rng() & ~1ULL;
    ASSERT_EQ(Fingerprint(data.data(), static_cast<uint32_t>(n)),
              ReferenceFingerprint(kEmpty, data.data(), n))
        << n;
    ASSERT_EQ(FingerprintExtend(start, data.data(), static_cast<uint32_t>(n)),
              ReferenceFingerprint(start, data.data(), n))
        << n;
  }
}

TEST(Fingerprint, DoesNotDependOnAlignment) {
  std::mt19937_64 rng(5);
  for (size_t length : {100, 1000}) {
    auto source = RandomBytes(rng, length);
    // 16 spare bytes let the same data sit at every offset from 1 to 15.
    std::vector<uint8_t> buffer(length + 16);
    memcpy(buffer.data(), source.data(), length);
    uint64_t aligned = Fingerprint(buffer.data(), static_cast<uint32_t>(length));
    for (size_t offset = 1; offset < 16; ++offset) {
      memmove(buffer.data() + offset, source.data(), length);
      EXPECT_EQ(Fingerprint(buffer.data() + offset, static_cast<uint32_t>(length)), aligned)
          << length << " at offset " << offset;
    }
  }
}

TEST(Fingerprint, ExtendEqualsConcatenation) {
  EXPECT_EQ(FingerprintExtend(Fingerprint("ab", 2), "c", 1), Fingerprint("abc", 3));
  // Extending the empty fingerprint is the same as fingerprinting the text from the start.
  EXPECT_EQ(FingerprintExtend(Fingerprint("", 0), "abc", 3), Fingerprint("abc", 3));

  // Every split of a buffer, including the ones whose first part finishes
  // with an odd state (the finishing step must not disturb the extension).
  std::mt19937_64 rng(7);
  auto data = RandomBytes(rng, 300);
  const uint64_t whole = Fingerprint(data.data(), 300);
  // Every split from 0 to 300 inclusive, so an empty first part and an empty rest are both
  // covered.
  for (uint32_t split = 0; split <= 300; ++split) {
    uint64_t first = Fingerprint(data.data(), split);
    ASSERT_EQ(FingerprintExtend(first, data.data() + split, 300 - split), whole) << split;
  }
}

TEST(Fingerprint, FinishedValuesHaveBitZeroClear) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 1000; ++round) {
    auto data = RandomBytes(rng, rng() % 40);
    EXPECT_EQ(Fingerprint(data.data(), static_cast<uint32_t>(data.size())) & 1, 0U);
  }
  // Extending by nothing returns a finished fingerprint unchanged.
  uint64_t f = Fingerprint("hello world", 11);
  // A zero length performs no byte steps, and f already has bit 0 clear, so the finishing step
  // leaves it unchanged.
  EXPECT_EQ(FingerprintExtend(f, "", 0), f);
}

TEST(Fingerprint, NullDataIsEmpty) {
  EXPECT_EQ(Fingerprint(nullptr, 0), kEmpty);
  // A null pointer counts as empty whatever the length.
  EXPECT_EQ(Fingerprint(nullptr, 10), kEmpty);
  EXPECT_EQ(FingerprintExtend(0x6180000000000000ULL, nullptr, 5), 0x6180000000000000ULL);
}

// Values stored by one process are compared in another: initialisation, or
// its absence, must change nothing. The child starts fresh, before any
// QVLibInit, then checks again after it.
TEST(FingerprintDeathTest, SameValuesBeforeAndAfterInit) {
  // The threadsafe style re-runs this program for the child, so the child starts with nothing
  // initialised.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    auto data = Pattern(65536);
    bool ok = Fingerprint("hello world", 11) == 0xaf0cad5850a40e02ULL &&
              Fingerprint(data.data(), 65536) == 0x7f538cac83dfaeeaULL;
    QVLibInit(nullptr);
    FingerprintInit();
    // A second FingerprintInit call must leave the values unchanged.
    FingerprintInit();
    ok = ok && Fingerprint("hello world", 11) == 0xaf0cad5850a40e02ULL &&
         Fingerprint(data.data(), 65536) == 0x7f538cac83dfaeeaULL;
    // _Exit ends the child without gtest's teardown, and the exit code carries the result.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

// Several threads making the very first fingerprints of a fresh process.
TEST(FingerprintDeathTest, ConcurrentFirstCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    auto data = Pattern(65536);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          // 4 threads × 20 calls each, racing on the first use. Any mismatch bumps the shared
          // atomic counter, which is read only after every join.
          if (Fingerprint(data.data(), 65536) != 0x7f538cac83dfaeeaULL) ++wrong;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::_Exit(wrong.load() == 0 ? 0 : 1);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

// ---- Hash32 / Hash64 --------------------------------------------------------

TEST(Hash, ReferenceValues) {
  const struct {
    const char* text;
    uint32_t hash32;
    uint64_t hash64;
  } cases[] = {
      {"", 0x811c9dc5U, 0xcbf29ce484222325ULL},
      {"a", 0x050c5d7eU, 0xaf63bd4c8601b7beULL},
      {"abc", 0x439c2f4bU, 0xd8dcca186bafadcbULL},
      {"foobar", 0x31f0b262U, 0x340d8765a4dda9c2ULL},
  };
  // The empty text gives the FNV offset bases, 0x811c9dc5 and 0xcbf29ce484222325.
  for (const auto& c : cases) {
    EXPECT_EQ(Hash32(c.text, strlen(c.text)), c.hash32) << c.text;
    EXPECT_EQ(Hash64(c.text, strlen(c.text)), c.hash64) << c.text;
  }
}

TEST(Hash, ExtendEqualsConcatenation) {
  std::mt19937_64 rng(9);
  auto data = RandomBytes(rng, 77);
  const uint32_t whole32 = Hash32(data.data(), data.size());
  const uint64_t whole64 = Hash64(data.data(), data.size());
  for (size_t split = 0; split <= data.size(); ++split) {
    const uint8_t* rest = data.data() + split;
    size_t restLength = data.size() - split;
    // Hashing the rest with the prefix's hash as the previous value must give the hash of the
    // whole buffer.
    EXPECT_EQ(Hash32Extend(rest, restLength, Hash32(data.data(), split)), whole32) << split;
    EXPECT_EQ(Hash64Extend(rest, restLength, Hash64(data.data(), split)), whole64) << split;
  }
  // The previous value is the last argument and is taken as it is.
  EXPECT_EQ(Hash32Extend("", 0, 1234), 1234U);
  // With a previous value of zero, the result is the byte's own value, 97 for 'a'.
  EXPECT_EQ(Hash64Extend("a", 1, 0), 'a');
}

TEST(Hash, NullDataIsEmpty) {
  // A null pointer hashes as empty whatever the length, and Extend returns the previous value
  // unchanged.
  EXPECT_EQ(Hash32(nullptr, 8), 0x811c9dc5U);
  EXPECT_EQ(Hash64(nullptr, 8), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Hash32Extend(nullptr, 8, 7), 7U);
  EXPECT_EQ(Hash64Extend(nullptr, 8, 7), 7U);
}

// ---- Prime ------------------------------------------------------------------

constexpr uint32_t kTablePrimes[] = {
    17,         23,         29,         37,         41,         53,         59,
    71,         89,         101,        127,        149,        173,        211,
    251,        307,        359,        431,        521,        631,        751,
    907,        1087,       1289,       1543,       1861,       2221,       2663,
    3203,       3833,       4603,       5519,       6637,       7949,       9539,
    11447,      13751,      16481,      19777,      23741,      28477,      34171,
    41011,      49207,      59051,      70853,      85021,      102031,     122443,
    146917,     176299,     211559,     253871,     304643,     365587,     438701,
    526423,     631711,     758053,     909679,     1091591,    1309907,    1571881,
    1886267,    2263507,    2716223,    3259453,    3911339,    4693609,    5632327,
    6758821,    8110541,    9732647,    11679191,   14015017,   16818023,   20181619,
    24217961,   29061569,   34873879,   41848619,   50218321,   60261997,   72314381,
    86777263,   104132719,  124959251,  149951107,  179941367,  215929607,  259115509,
    310938601,  373126343,  447751589,  537301913,  644762317,  773714759,  928457729,
    1114149229, 1336979069, 1604374901, 1925249923, 2310299833, 2772359797, 3326831749,
    3992198099, 4294967291,
};

TEST(Prime, EdgeValues) {
  const struct {
    uint32_t n;
    uint32_t prime;
  } cases[] = {
      {0, 23},           {1, 23},
      {17, 23},          {23, 23},
      {24, 29},          {1000, 1087},
      {3992198100U, 4294967291U}, {4294967290U, 4294967291U},
      {4294967291U, 4294967291U},
  };
  // Prime returns the smallest table prime not below n, but never less than 23. So 0, 1 and 17
  // give 23, 24 gives 29, and 1000 gives 1087, the entry after 907.
  for (const auto& c : cases) EXPECT_EQ(Prime(c.n), c.prime) << c.n;
}

// Each table prime is its own answer and the one past it gives the next.
TEST(Prime, EveryTableEntry) {
  // Starts at index 1 because 17, the first entry, is answered with 23.
  for (size_t i = 1; i < std::size(kTablePrimes); ++i) {
    EXPECT_EQ(Prime(kTablePrimes[i]), kTablePrimes[i]);
    EXPECT_EQ(Prime(kTablePrimes[i - 1] + 1), kTablePrimes[i]);
    EXPECT_EQ(Prime(kTablePrimes[i] - 1), kTablePrimes[i]);
  }
}

TEST(PrimeDeathTest, BeyondTheTableAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 4294967292 is one past the last table entry. The abort message must carry the "qvlib:" tag
  // with a number and end in CR LF.
  EXPECT_EXIT(Prime(4294967292U), testing::KilledBySignal(SIGABRT),
              ": \"qvlib:[0-9]+\": Prime\\(\\): argument too large\r\n");
  EXPECT_EXIT(Prime(0xffffffffU), testing::KilledBySignal(SIGABRT),
              "Prime\\(\\): argument too large");
}

// ---- UIntHash / UIntUnhash --------------------------------------------------

// Lowercase hexadecimal without leading zeros, 1 to 8 digits, as "%x" prints.
void ExpectHexText(const char* text, int32_t written) {
  // The returned count must equal the text length, so a missing terminator or extra bytes fail
  // here.
  ASSERT_EQ(static_cast<size_t>(written), strlen(text));
  ASSERT_GE(written, 1);
  ASSERT_LE(written, 8);
  // Only a single digit may be '0'.
  ASSERT_TRUE(text[0] != '0' || written == 1) << text;
  for (const char* p = text; *p != '\0'; ++p) {
    ASSERT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) << text;
  }
  char printed[16];
  // Parsing the text and printing it again with %lx must give back exactly the same text.
  snprintf(printed, sizeof printed, "%lx", strtoul(text, nullptr, 16));
  EXPECT_STREQ(printed, text);
}

TEST(UIntHash, RoundTrip) {
  std::vector<uint32_t> values = {0, 1, 2, 0x7fffffffU, 0x80000000U, 0xffffffffU,
                                  0xfffffffeU, 0x12345678U, 0xdeadbeefU};
  // Every single-bit value and every value with one bit cleared.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    values.push_back(1U << bit);
    values.push_back(~(1U << bit));
  }
  std::mt19937 rng(13);
  for (int i = 0; i < 100000; ++i) values.push_back(static_cast<uint32_t>(rng()));
  for (uint32_t value : values) {
    char text[9];
    // Filled with 'X' so that no leftover byte can pass as a hex digit or as the terminator.
    memset(text, 'X', sizeof text);
    int32_t written = UIntHash(text, value);
    ExpectHexText(text, written);
    ASSERT_EQ(UIntUnhash(text), value) << text;
  }
}

// The one-digit and the eight-digit extremes come back as they went in.
TEST(UIntHash, ShortestAndLongestTexts) {
  char text[9];
  // Unhashing finds the values whose texts are "0" and "ffffffff", then hashing them must give
  // those exact texts.
  uint32_t zeroValue = UIntUnhash("0");
  EXPECT_EQ(UIntHash(text, zeroValue), 1);
  EXPECT_STREQ(text, "0");
  uint32_t allOnes = UIntUnhash("ffffffff");
  EXPECT_EQ(UIntHash(text, allOnes), 8);
  EXPECT_STREQ(text, "ffffffff");
  EXPECT_NE(zeroValue, allOnes);
}

TEST(UIntUnhash, MalformedTextsReadAsZero) {
  // Malformed input gives the value that "0" decodes to, not necessarily the number 0.
  const uint32_t zero = UIntUnhash("0");
  // Nine significant digits ("100000000", "ffffffff0"), prefixes, signs, spaces and non-hex
  // characters are all rejected.
  const char* malformed[] = {"", "xyz", "0x1", "100000000", "-1", " 1", "1 ", "+1", "1g",
                             "ffffffff0"};
  for (const char* text : malformed) EXPECT_EQ(UIntUnhash(text), zero) << '"' << text << '"';
  EXPECT_EQ(UIntUnhash(nullptr), zero);
}

TEST(UIntUnhash, AcceptsEitherCaseAndLeadingZeros) {
  EXPECT_EQ(UIntUnhash("ABCDEF"), UIntUnhash("abcdef"));
  EXPECT_EQ(UIntUnhash("DeadBeef"), UIntUnhash("deadbeef"));
  // 13 characters, but only 3 are significant, so leading zeros do not count against the 8-digit
  // limit.
  EXPECT_EQ(UIntUnhash("0000000000abc"), UIntUnhash("abc"));
  EXPECT_NE(UIntUnhash("abc"), UIntUnhash("abd"));
}

}  // namespace
