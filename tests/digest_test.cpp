// MD5 digest objects and the 48-bit generators.
//
// Expected digests are the RFC 1321 test suite; expected random sequences
// come from the C library's jrand48, which runs the same generator
// (multiplier 0x5DEECE66D, increment 11) on a state stored least
// significant word first.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

// The process environment, which EntropyPiecesInOrder expects to find entry by entry among the
// entropy pieces.
extern char** environ;

namespace {

class DigestTest : public ::testing::Test {
 protected:
  // The name is given as a path. EntropyPiecesInOrder expects only its last component,
  // "digest_test", among the pieces.
  static void SetUpTestSuite() { QVLibInit("/usr/bin/digest_test"); }
  // Clearing the error before each test means QVErrorCode reflects only that test's calls.
  void SetUp() override { QVErrorClear(); }
};

// Reads the 16 digest bytes through QVDigestGet and prints each as two lowercase hex digits, 32
// characters in all. byte holds the two digits and the NUL.
std::string Hex(const QVDigest* digest) {
  std::string text;
  char byte[3];
  for (int32_t i = 0; i < 16; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", QVDigestGet(digest, i));
    text += byte;
  }
  return text;
}

struct Md5Case {
  const char* input;
  const char* digest;
};

// RFC 1321, appendix A.5.
constexpr Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST_F(DigestTest, Rfc1321Suite) {
  for (const Md5Case& c : kRfc1321) {
    QVDigest* digest = QVDigestNew();
    ASSERT_NE(digest, nullptr);
    QVDigestUpdate(digest, c.input, static_cast<uint32_t>(std::strlen(c.input)));
    QVDigestCompute(digest);
    EXPECT_EQ(Hex(digest), c.digest) << '"' << c.input << '"';
    QVDigestDelete(digest);
  }
}

TEST_F(DigestTest, PiecewiseUpdatesGiveTheSameDigest) {
  // The 80-character case. Pieces of 63, 64 and 65 bytes fall on either side of MD5's 64-byte
  // block, so input split across blocks is exercised. The last piece is whatever remains: 63 then
  // 17, or 65 then 15.
  const Md5Case& c = kRfc1321[6];
  const auto length = static_cast<uint32_t>(std::strlen(c.input));
  for (uint32_t piece : {1u, 3u, 7u, 63u, 64u, 65u}) {
    QVDigest* digest = QVDigestNew();
    for (uint32_t at = 0; at < length; at += piece) {
      QVDigestUpdate(digest, c.input + at, std::min(piece, length - at));
    }
    QVDigestCompute(digest);
    EXPECT_EQ(Hex(digest), c.digest) << "pieces of " << piece;
    QVDigestDelete(digest);
  }
}

TEST_F(DigestTest, CloneCarriesTheStateAndIsIndependent) {
  const Md5Case& c = kRfc1321[5];
  const auto length = static_cast<uint32_t>(std::strlen(c.input));
  QVDigest* original = QVDigestNew();
  // Only the first 20 bytes go in before cloning.
  QVDigestUpdate(original, c.input, 20);
  QVDigest* clone = QVDigestClone(original);
  ASSERT_NE(clone, nullptr);
  // The clone goes on with the right input, the original with other bytes.
  QVDigestUpdate(clone, c.input + 20, length - 20);
  QVDigestUpdate(original, "x", 1);
  QVDigestCompute(clone);
  QVDigestCompute(original);
  EXPECT_EQ(Hex(clone), c.digest);
  EXPECT_NE(Hex(original), c.digest);

  // A clone of a finished digest has the digest too.
  QVDigest* finished = QVDigestClone(clone);
  EXPECT_EQ(Hex(finished), c.digest);
  QVDigestDelete(finished);
  QVDigestDelete(clone);
  QVDigestDelete(original);
}

TEST_F(DigestTest, DigestIsZeroUntilComputedAndAfterReset) {
  QVDigest* digest = QVDigestNew();
  QVDigestUpdate(digest, "abc", 3);
  // Before Compute every byte reads 0, even after input.
  EXPECT_EQ(Hex(digest), std::string(32, '0'));
  QVDigestCompute(digest);
  EXPECT_EQ(Hex(digest), kRfc1321[2].digest);

  // Reset returns 0 and clears both the input and the digest, so the next digest is of "a" alone.
  EXPECT_EQ(QVDigestReset(digest), 0);
  EXPECT_EQ(Hex(digest), std::string(32, '0'));
  QVDigestUpdate(digest, "a", 1);
  QVDigestCompute(digest);
  EXPECT_EQ(Hex(digest), kRfc1321[1].digest);
  QVDigestDelete(digest);
}

TEST_F(DigestTest, InputAfterComputeIsRefusedAndTheDigestKept) {
  QVDigest* digest = QVDigestNew();
  QVDigestUpdate(digest, "abc", 3);
  QVDigestCompute(digest);
  // After Compute, further input sets QV_ERR_INVALID and is dropped. Computing again keeps the
  // "abc" digest.
  QVDigestUpdate(digest, "more", 4);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  QVDigestCompute(digest);
  EXPECT_EQ(Hex(digest), kRfc1321[2].digest);
  QVDigestDelete(digest);
}

TEST_F(DigestTest, NullArguments) {
  // A null digest sets QV_ERR_INVALID.
  QVDigestUpdate(nullptr, "abc", 3);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  QVErrorClear();
  EXPECT_EQ(QVDigestClone(nullptr), nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  QVErrorClear();

  QVDigest* digest = QVDigestNew();
  QVDigestUpdate(digest, nullptr, 0);  // nothing to read: fine
  EXPECT_EQ(QVErrorCode(), 0u);
  QVDigestUpdate(digest, nullptr, 5);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  QVDigestCompute(digest);
  EXPECT_EQ(Hex(digest), kRfc1321[0].digest);  // the refused call added nothing
  QVDigestDelete(digest);
  // Deleting nullptr is allowed.
  QVDigestDelete(nullptr);
}

TEST_F(DigestTest, MemorySize) {
  EXPECT_EQ(QVDigestGetMemorySize(nullptr), 0u);
  QVDigest* digest = QVDigestNew();
  // The object holds at least the 16 digest bytes.
  EXPECT_GE(QVDigestGetMemorySize(digest), 16u);
  QVDigestDelete(digest);
}

using DigestDeathTest = DigestTest;

TEST_F(DigestDeathTest, ByteIndexOutOfRangeFailsTheAssertion) {
  QVDigest* digest = QVDigestNew();
  for (int32_t i : {-1, 16}) {
    // The message names the failed condition and the source file; [0-9]+ matches any line number.
    EXPECT_DEATH(QVDigestGet(digest, i),
                 "'0 <= i && i <= 15' failed at qvlib/digest/qvdigest:[0-9]+");
  }
  QVDigestDelete(digest);
}

// ---- generators ---------------------------------------------------------------

// The C library's generator on the same 48-bit state as a QVRand.
struct Reference {
  unsigned short xsubi[3];
  // jrand48 keeps the least significant word first, while QVRand's x[0] is the most significant,
  // so the words go in reverse order.
  explicit Reference(const QVRand& state) : xsubi{state.x[2], state.x[1], state.x[0]} {}
  // jrand48 returns the top 32 bits of the new state as a signed value. The cast keeps the same
  // bits as uint32_t.
  uint32_t Next() { return static_cast<uint32_t>(jrand48(xsubi)); }
};

using RandTest = DigestTest;

TEST_F(RandTest, InitTakesTheTopBytesPairwiseExchanged) {
  struct {
    uint64_t seed;
    uint16_t w0, w1, w2;
  } cases[] = {
      {0x0123456789ABCDEFULL, 0x2301, 0x6745, 0xAB89},
      {0xFF00000000000000ULL, 0x00FF, 0, 0},
      {0x000000000000FFFFULL, 0, 0, 0},  // the low 16 bits are not used
      {0x0000000000FF0000ULL, 0, 0, 0xFF00},
  };
  for (const auto& c : cases) {
    QVRand state;
    // Filling with 0xAA shows any field Init leaves unwritten.
    std::memset(&state, 0xAA, sizeof(state));
    QVRandInit(&state, c.seed);
    EXPECT_EQ(state.x[0], c.w0);
    EXPECT_EQ(state.x[1], c.w1);
    EXPECT_EQ(state.x[2], c.w2);
    // a holds the multiplier most significant word first; c holds the increment.
    EXPECT_EQ(state.a[0], 0x0005);
    EXPECT_EQ(state.a[1], 0xDEEC);
    EXPECT_EQ(state.a[2], 0xE66D);
    EXPECT_EQ(state.c, 11);
  }
}

TEST_F(RandTest, SequencesMatchTheLibraryGenerator) {
  // The seeds are zero, the lowest bit Init uses (bit 16), a mixed pattern, and all ones.
  for (uint64_t seed : {0ULL, 1ULL << 16, 0x0123456789ABCDEFULL, ~0ULL}) {
    QVRand state;
    QVRandInit(&state, seed);
    Reference reference(state);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(QVRandUInt(&state), reference.Next()) << i;
  }
}

TEST_F(RandTest, SeedZeroStartsWithZero) {
  QVRand state;
  QVRandInit(&state, 0);
  EXPECT_EQ(QVRandUInt(&state), 0u);  // upper 32 bits of X = 11
}

TEST_F(RandTest, WideAndSignedResultsUseTheSameSteps) {
  QVRand a, b;
  QVRandInit(&a, 0x1234567800000000ULL);
  QVRandInit(&b, 0x1234567800000000ULL);
  for (int i = 0; i < 100; ++i) {
    // ULong takes two steps: the first gives the low 32 bits, the second the high.
    uint64_t low = QVRandUInt(&a);
    uint64_t high = QVRandUInt(&a);
    ASSERT_EQ(QVRandULong(&b), high << 32 | low);
  }
  QVRandInit(&a, 99ULL << 40);
  QVRandInit(&b, 99ULL << 40);
  for (int i = 0; i < 100; ++i) {
    // Int and Long are the same bits read as signed.
    ASSERT_EQ(QVRandInt(&a), static_cast<int32_t>(QVRandUInt(&b)));
    ASSERT_EQ(QVRandLong(&a), static_cast<int64_t>(QVRandULong(&b)));
  }
}

TEST_F(RandTest, ProcessWideGeneratorFollowsItsSeed) {
  // A null state means the process-wide generator, which Init seeds like any other state.
  QVRandInit(nullptr, 0x0F1E2D3C4B5A6978ULL);
  QVRand state;
  QVRandInit(&state, 0x0F1E2D3C4B5A6978ULL);
  Reference reference(state);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(QVRandUInt(nullptr), reference.Next());
  // After 100 steps, ULong's two steps continue the same sequence, low word first.
  uint64_t low = reference.Next();
  uint64_t high = reference.Next();
  EXPECT_EQ(QVRandULong(nullptr), high << 32 | low);

  // Reseeded from the gathered state, it leaves the seeded sequence.
  QVRandInitRand(nullptr);
  uint32_t next[4], expected[4];
  for (int i = 0; i < 4; ++i) {
    next[i] = QVRandUInt(nullptr);
    expected[i] = reference.Next();
  }
  // All four matching would mean the reseed kept the seeded sequence.
  EXPECT_NE(std::memcmp(next, expected, sizeof(next)), 0);
  // Zipf draws from the process-wide generator as well.
  EXPECT_GE(QVRandZipf(nullptr, 2.0), 1);
}

TEST_F(RandTest, ProcessWideGeneratorIsAtomicAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 5000;  // ULong calls per thread: two steps each
  QVRandInit(nullptr, 0x7777000000000000ULL);
  // Each thread writes only its own vector, so the generator is the only thing the threads share.
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(QVRandULong(nullptr));
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Every ULong must be two consecutive steps of the one sequence, and
  // together the threads must have used each step exactly once.
  QVRand state;
  QVRandInit(&state, 0x7777000000000000ULL);
  Reference reference(state);
  std::vector<uint64_t> expected;
  for (int i = 0; i < kThreads * kDraws; ++i) {
    uint64_t low = reference.Next();
    expected.push_back(static_cast<uint64_t>(reference.Next()) << 32 | low);
  }
  std::vector<uint64_t> all;
  for (const auto& values : drawn) all.insert(all.end(), values.begin(), values.end());
  // Sorting compares the draws as multisets. Order across threads is free, but a pair split by
  // another thread's step, or a step used twice, would change the set.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST_F(RandTest, ForkedChildDrawsItsOwnSequence) {
  QVRandInit(nullptr, 0x4242424242424242ULL);
  // One draw happens before the fork, so the parent's next value is the second of the seeded
  // sequence.
  QVRandUInt(nullptr);
  // The child sends its four values back as raw bytes through out.
  const qvtest::ChildResult child = qvtest::RunInChild([](std::string& out) {
    uint32_t values[4];
    for (uint32_t& value : values) value = QVRandUInt(nullptr);
    out.assign(reinterpret_cast<const char*>(values), sizeof(values));
  });
  uint32_t parent[4];
  for (uint32_t& value : parent) value = QVRandUInt(nullptr);
  uint32_t fromChild[4] = {};
  EXPECT_EQ(child.output.size(), sizeof(fromChild));
  // Copies at most 16 bytes, so a short output cannot overrun fromChild. The size check above
  // reports a mismatch.
  std::memcpy(fromChild, child.output.data(), std::min(child.output.size(), sizeof(fromChild)));
  EXPECT_TRUE(child.Succeeded()) << child;

  // The parent goes on with its seeded sequence; the child does not.
  QVRand state;
  QVRandInit(&state, 0x4242424242424242ULL);
  Reference reference(state);
  // Skips the value drawn before the fork.
  reference.Next();
  for (uint32_t value : parent) EXPECT_EQ(value, reference.Next());
  // The child must not repeat the parent's values.
  EXPECT_NE(std::memcmp(parent, fromChild, sizeof(parent)), 0);
}

TEST_F(RandTest, InitRandSeedsDistinctStates) {
  QVRand a, b;
  QVRandInitRand(&a);
  QVRandInitRand(&b);
  // InitRand sets the same multiplier and increment as Init. Only x comes from gathered state, and
  // two calls must give different states.
  EXPECT_EQ(a.a[0], 0x0005);
  EXPECT_EQ(a.a[1], 0xDEEC);
  EXPECT_EQ(a.a[2], 0xE66D);
  EXPECT_EQ(a.c, 11);
  EXPECT_NE(std::memcmp(a.x, b.x, sizeof(a.x)), 0);
}

// ---- entropy ----------------------------------------------------------------

int32_t Collect(void* context, const void* data, uint32_t length) {
  // Appends each piece as raw bytes and returns the count so far. QVRandEntropyGet passes back the
  // result of its last call.
  auto* pieces = static_cast<std::vector<std::string>*>(context);
  pieces->emplace_back(static_cast<const char*>(data), length);
  return static_cast<int32_t>(pieces->size());
}

template <typename T>
T As(const std::string& piece) {
  T value;
  // memcpy instead of a cast, because a string's bytes need not be aligned for T.
  EXPECT_EQ(piece.size(), sizeof(T));
  std::memcpy(&value, piece.data(), sizeof(T));
  return value;
}

TEST_F(RandTest, EntropyPiecesInOrder) {
  std::vector<std::string> pieces;
  int32_t result = QVRandEntropyGet(Collect, &pieces);
  EXPECT_EQ(result, static_cast<int32_t>(pieces.size()));  // the last call's result

  size_t environment = 0;
  while (environ[environment] != nullptr) ++environment;
  // Six binary values, five strings, one piece per environment entry, and one final value.
  ASSERT_EQ(pieces.size(), 6 + 5 + environment + 1);

  // Microseconds since 1601 and seconds since 1970 agree with each other.
  constexpr uint64_t kEpochDifference = 11644473600ULL;  // seconds 1601..1970
  auto first = As<uint64_t>(pieces[0]);
  auto seconds = As<int64_t>(pieces[1]);
  // Dividing the first piece by 1000000 gives seconds since 1601. Subtracting the 1601-to-1970
  // distance must land within 2 s of piece 1.
  EXPECT_NEAR(static_cast<double>(first / 1000000 - kEpochDifference),
              static_cast<double>(seconds), 2.0);
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 5.0);
  EXPECT_EQ(As<uint64_t>(pieces[2]), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(As<uint64_t>(pieces[3]), static_cast<uint64_t>(gettid()));
  EXPECT_LT(As<uint32_t>(pieces[4]), 1u << 30);
  EXPECT_EQ(pieces[5].size(), 8u);  // a stack address

  // Strings arrive with their terminating NUL, so the expected text includes it.
  auto text = [](const char* value) { return std::string(value, std::strlen(value) + 1); };
  ASSERT_NE(KernelVersionString(), nullptr);
  EXPECT_EQ(pieces[6], text(KernelVersionString()));
  // Fixed strings, compared exactly as they stand.
  EXPECT_EQ(pieces[7], text("6.0.14965"));
  EXPECT_EQ(pieces[8], text("amd64-win64"));
  EXPECT_EQ(pieces[9], text("digest_test"));
  EXPECT_EQ(pieces[10], text(HostName()));
  for (size_t i = 0; i < environment; ++i) EXPECT_EQ(pieces[11 + i], text(environ[i]));
  // The last piece must not be smaller than the first.
  EXPECT_GE(As<uint64_t>(pieces.back()), first);
}

TEST_F(RandTest, EntropyWithoutCallbackIsAnError) {
  EXPECT_EQ(QVRandEntropyGet(nullptr, nullptr), 0);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
}

// ---- Zipf ---------------------------------------------------------------------

// Devroye's rejection method, written from its description, on the
// reference generator.
int64_t ReferenceZipf(Reference& reference, double s) {
  double b = std::pow(2.0, s - 1.0);
  for (;;) {
    double u;
    // A 32-bit step times 2^-32 gives u in [0, 1). Zero is drawn again, because u^(-1/(s-1)) would
    // be infinite.
    do u = reference.Next() * 0x1p-32;
    while (u == 0);
    // Since u < 1 and the exponent is negative, the candidate is at least 1.
    double x = std::floor(std::pow(u, -1.0 / (s - 1.0)));
    double t = std::pow(1.0 + 1.0 / x, s - 1.0);
    double v = reference.Next() * 0x1p-32;
    // Example, s = 2 and u = 0.5: b = 2, x = 2, t = 1.5, and x is accepted when v <= 0.75. Each
    // try takes two steps, so QVRandZipf must use the generator the same way to stay in step.
    if (v * x * (t - 1.0) / (b - 1.0) <= t / b) return static_cast<int64_t>(x);
  }
}

TEST_F(RandTest, ZipfFollowsTheRejectionMethod) {
  for (double s : {1.5, 2.0, 3.5}) {
    QVRand state;
    QVRandInit(&state, 0xABCDEF0123456789ULL);
    Reference reference(state);
    // A fresh state per exponent makes each comparison start from the same sequence.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(QVRandZipf(&state, s), ReferenceZipf(reference, s));
  }
}

TEST_F(RandTest, ZipfFrequenciesMatchTheDistribution) {
  constexpr int kDraws = 200000;
  // P(k) = k^-s / zeta(s): zeta(2) = pi^2 / 6, zeta(3) = 1.2020569...
  struct {
    double s, zeta;
  } cases[] = {{2.0, M_PI * M_PI / 6}, {3.0, 1.2020569031595942}};
  for (const auto& c : cases) {
    QVRand state;
    QVRandInit(&state, 0x5555AAAA5555AAAAULL);
    // counts[1] to counts[3] hold k = 1 to 3; index 0 is unused.
    int counts[4] = {};
    for (int i = 0; i < kDraws; ++i) {
      int64_t k = QVRandZipf(&state, c.s);
      ASSERT_GE(k, 1);
      if (k <= 3) ++counts[k];
    }
    for (int k = 1; k <= 3; ++k) {
      double expected = std::pow(k, -c.s) / c.zeta;
      // 0.004 is absolute. For s = 2 and k = 1 the expected share is 6/pi^2, about 0.608.
      EXPECT_NEAR(counts[k] / double(kDraws), expected, 0.004) << "s=" << c.s << " k=" << k;
    }
  }
}

TEST_F(RandTest, ZipfDrawOfZeroIsDrawnAgain) {
  // Seed 0 makes the first step 0: U = 0 would give an infinite candidate.
  QVRand state;
  QVRandInit(&state, 0);
  Reference reference(state);
  int64_t k = QVRandZipf(&state, 2.0);
  EXPECT_GE(k, 1);
  // QVRandZipf must skip the zero step exactly as the reference does, so the two still agree after
  // it.
  EXPECT_EQ(k, ReferenceZipf(reference, 2.0));
}

TEST_F(RandTest, ZipfExtremeExponents) {
  QVRand state;
  QVRandInit(&state, 12345ULL << 20);
  // Very close to 1 nearly every candidate passes 2^63 - 1; the draws end.
  for (int i = 0; i < 100; ++i) EXPECT_GE(QVRandZipf(&state, 1.0 + 1e-12), 1);
  EXPECT_EQ(QVRandZipf(&state, 1.0 + 1e-12), INT64_MAX);
  // Very large exponents leave only k = 1.
  for (double s : {200.0, 5000.0, HUGE_VAL}) EXPECT_EQ(QVRandZipf(&state, s), 1) << s;
}

TEST_F(RandTest, ZipfRefusesExponentsNotAboveOne) {
  // NaN is refused too, because NaN > 1 is false. At 1.0, s - 1 would be zero.
  for (double s : {1.0, 0.5, -2.0, std::nan("")}) {
    QVErrorClear();
    // The refusal value is 0, which no accepted draw gives, since draws are at least 1.
    EXPECT_EQ(QVRandZipf(nullptr, s), 0) << s;
    EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID) << s;
  }
}

}  // namespace
