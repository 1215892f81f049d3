// Fingerprint, FingerprintExtend, FingerprintInit: the 64-bit polynomial
// fingerprint.
//
// The state s is a polynomial over GF(2) of degree below 64, bit j holding
// the coefficient of x^(63-j) (so multiplying by x is a right shift), kept
// reduced modulo g = x^64 + (x^64 mod g), where x^64 mod g is kFirstPower.
// Feeding byte b gives s * x^8 + b (b's bit 0 the highest power), so the
// state after data M from s0 is s0 * x^(8n) + M mod g, and the result only
// depends on the bytes, never on how they were split into steps. That lets
// three interchangeable paths compute it: byte steps, eight-byte table steps,
// and carry-less multiplication folding, which works on 16-byte blocks and
// reduces to one table step at the end.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/hash.h>

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <bit>
#include <cstring>

#include "base/internal.h"

namespace qv {
namespace {

static_assert(std::endian::native == std::endian::little,
              "eight-byte steps read words as little-endian");

constexpr uint64_t kPolynomial = 0xf48fc4ebab65b981ULL;
constexpr uint64_t kFirstPower = 0x7a47e275d5b2dcc0ULL;
constexpr uint64_t kEmpty = 0x8000000000000000ULL;  // the polynomial 1

// s * x mod g.
constexpr uint64_t TimesX(uint64_t s) { return (s & 1) != 0 ? (s ^ kPolynomial) >> 1 : s >> 1; }

// x^k mod g.
constexpr uint64_t PowerOfX(unsigned k) {
  uint64_t s = kEmpty;
  for (unsigned i = 0; i < k; ++i) s = TimesX(s);
  return s;
}

struct Tables {
  uint64_t entry[8][256];
};

// Table j, entry b: what the bits of b, standing in byte j of the state,
// become once the state is multiplied by x^64, i.e. the XOR of
// x^(127 - 8j - c) = T[63 - 8j - c] over the bits c set in b.
constexpr Tables BuildTables() {
  uint64_t power[64] = {};
  power[0] = kFirstPower;
  for (int i = 1; i < 64; ++i) power[i] = TimesX(power[i - 1]);
  Tables tables{};
  for (int j = 0; j < 8; ++j) {
    for (int b = 0; b < 256; ++b) {
      uint64_t value = 0;
      for (int c = 0; c < 8; ++c) {
        if ((b >> c) & 1) value ^= power[63 - 8 * j - c];
      }
      tables.entry[j][b] = value;
    }
  }
  return tables;
}

// Built by the compiler, so fingerprints work from the first call, before
// initialisation and from any thread, with nothing to race on.
alignas(64) constexpr Tables kTables = BuildTables();

static_assert(PowerOfX(64) == kFirstPower);
static_assert(kTables.entry[7][128] == kFirstPower);
static_assert(kTables.entry[0][1] == 0x5a49120bb14eba8cULL);

inline uint64_t ByteStep(uint64_t s, uint8_t x) {
  return ((static_cast<uint64_t>(x) << 56) | (s >> 8)) ^ kTables.entry[7][s & 0xff];
}

// s * x^64 + w: the same state as eight byte steps over w's bytes.
inline uint64_t WordStep(uint64_t s, uint64_t w) {
  const auto& t = kTables.entry;
  return w ^ t[0][s & 0xff] ^ t[1][(s >> 8) & 0xff] ^ t[2][(s >> 16) & 0xff] ^
         t[3][(s >> 24) & 0xff] ^ t[4][(s >> 32) & 0xff] ^ t[5][(s >> 40) & 0xff] ^
         t[6][(s >> 48) & 0xff] ^ t[7][s >> 56];
}

// s * x^(8r) + w for the r < 8 bytes in the low end of w: the same state as
// r byte steps, but its table look-ups do not wait for one another. Byte j
// of s (j < r) leaves the word and comes back reduced from table j + 8 - r.
// The loop always makes seven look-ups, the ones beyond r masked off, so
// that texts of varying lengths do not make the branch predictor guess.
inline uint64_t PartialStep(uint64_t s, uint64_t w, size_t r) {
  if (r == 0) return s;
  const auto& t = kTables.entry;
  uint64_t next = (s >> (8 * r)) ^ (w << (64 - 8 * r));
  for (size_t j = 0; j < 7; ++j) {
    const uint64_t keep = j < r ? ~uint64_t{0} : 0;
    const size_t table = j < r ? j + 8 - r : 0;
    next ^= t[table][(s >> (8 * j)) & 0xff] & keep;
  }
  return next;
}

inline uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// kPolynomial * x = g, so XOR-ing it in clears bit 0 without changing the
// value of any later extension.
inline uint64_t Finish(uint64_t s) { return s ^ (kPolynomial & (0 - (s & 1))); }

uint64_t TableCore(uint64_t s, const uint8_t* p, size_t n) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    s = ByteStep(s, *p++);
    --n;
  }
  for (; n >= 8; p += 8, n -= 8) s = WordStep(s, LoadWord(p));
  for (; n > 0; --n) s = ByteStep(s, *p++);
  return s;
}

// ---- carry-less multiplication folding --------------------------------------
//
// A 16-byte block loaded into a register is the polynomial W0 * x^64 + W1 of
// its two little-endian words: register bit k holds x^(127-k). In that layout
// the carry-less product of two 64-bit states comes out multiplied by x, so
// the constants are x^(d-1) for a shift by x^d. Folding a block A forward by
// d bits: A * x^d = A.lo * x^(64+d) + A.hi * x^d, each term one product.

constexpr uint64_t kFold128Lo = PowerOfX(64 + 128 - 1);
constexpr uint64_t kFold128Hi = PowerOfX(128 - 1);
constexpr uint64_t kFold512Lo = PowerOfX(64 + 512 - 1);
constexpr uint64_t kFold512Hi = PowerOfX(512 - 1);
constexpr uint64_t kFold256Lo = PowerOfX(64 + 256 - 1);
constexpr uint64_t kFold256Hi = PowerOfX(256 - 1);
constexpr uint64_t kFold384Lo = PowerOfX(64 + 384 - 1);
constexpr uint64_t kFold384Hi = PowerOfX(384 - 1);

// One block is enough for folding to beat the table steps.
constexpr size_t kClmulMinimum = 16;

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i a, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, constants, 0x00),
                       _mm_clmulepi64_si128(a, constants, 0x11));
}

__attribute__((target("pclmul"))) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Needs n >= kClmulMinimum.
__attribute__((target("pclmul"))) uint64_t ClmulFold(uint64_t s, const uint8_t* p, size_t n) {
  const __m128i fold128 = _mm_set_epi64x(static_cast<int64_t>(kFold128Hi),
                                         static_cast<int64_t>(kFold128Lo));
  const __m128i fold512 = _mm_set_epi64x(static_cast<int64_t>(kFold512Hi),
                                         static_cast<int64_t>(kFold512Lo));
  // The start state joins the first block as s * x^128.
  const __m128i start = _mm_set_epi64x(static_cast<int64_t>(s), 0);
  __m128i a = _mm_xor_si128(Load(p), Fold(start, fold128));
  if (n >= 64) {
    // Four lanes take every fourth block, so four products are in flight.
    __m128i lane1 = Load(p + 16);
    __m128i lane2 = Load(p + 32);
    __m128i lane3 = Load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
      a = _mm_xor_si128(Fold(a, fold512), Load(p));
      lane1 = _mm_xor_si128(Fold(lane1, fold512), Load(p + 16));
      lane2 = _mm_xor_si128(Fold(lane2, fold512), Load(p + 32));
      lane3 = _mm_xor_si128(Fold(lane3, fold512), Load(p + 48));
    }
    a = _mm_xor_si128(Fold(a, fold128), lane1);
    a = _mm_xor_si128(Fold(a, fold128), lane2);
    a = _mm_xor_si128(Fold(a, fold128), lane3);
  } else {
    p += 16;
    n -= 16;
  }
  for (; n >= 16; p += 16, n -= 16) a = _mm_xor_si128(Fold(a, fold128), Load(p));
  // a = H * x^64 + L: one table step reduces it to 64 bits.
  const uint64_t high = static_cast<uint64_t>(_mm_cvtsi128_si64(a));
  const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)));
  s = WordStep(high, low);
  if (n >= 8) {
    s = WordStep(s, LoadWord(p));
    p += 8;
    n -= 8;
  }
  // The last n < 8 bytes end a word that starts inside the text.
  return n == 0 ? s : PartialStep(s, LoadWord(p + n - 8) >> (8 * (8 - n)), n);
}

// The 64-byte window as one polynomial, reduced: its four blocks are moved
// forward by 384, 256 and 128 bits at once, so the products overlap.
__attribute__((target("pclmul"))) uint64_t ClmulWindow(const uint8_t* w) {
  const __m128i fold128 = _mm_set_epi64x(static_cast<int64_t>(kFold128Hi),
                                         static_cast<int64_t>(kFold128Lo));
  const __m128i fold256 = _mm_set_epi64x(static_cast<int64_t>(kFold256Hi),
                                         static_cast<int64_t>(kFold256Lo));
  const __m128i fold384 = _mm_set_epi64x(static_cast<int64_t>(kFold384Hi),
                                         static_cast<int64_t>(kFold384Lo));
  const __m128i a = _mm_xor_si128(Fold(Load(w), fold384), Fold(Load(w + 16), fold256));
  const __m128i b = _mm_xor_si128(Fold(Load(w + 32), fold128), Load(w + 48));
  const __m128i sum = _mm_xor_si128(a, b);
  const uint64_t high = static_cast<uint64_t>(_mm_cvtsi128_si64(sum));
  const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
  return WordStep(high, low);
}

uint64_t ClmulCore(uint64_t s, const uint8_t* p, size_t n) {
  return n < kClmulMinimum ? TableCore(s, p, n) : ClmulFold(s, p, n);
}

bool CpuHasClmul() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_PCLMUL) != 0;
}

constexpr uint32_t kPathUnknown = 0;
constexpr uint32_t kPathTable = 1;
constexpr uint32_t kPathClmul = 2;

constinit std::atomic<uint32_t> chosenPath{kPathUnknown};

uint32_t ChoosePath() {
  uint32_t path = CpuHasClmul() ? kPathClmul : kPathTable;
  // Racing first callers store the same value.
  chosenPath.store(path, std::memory_order_relaxed);
  return path;
}

uint32_t Path() {
  const uint32_t path = chosenPath.load(std::memory_order_relaxed);
  return path != kPathUnknown ? path : ChoosePath();
}

uint64_t Run(uint64_t s, const void* data, uint32_t length) {
  if (data == nullptr) return Finish(s);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return Finish(Path() == kPathClmul ? ClmulCore(s, p, length) : TableCore(s, p, length));
}

}  // namespace

void InitFingerprint() { ChoosePath(); }

uint64_t FingerprintWindow(const uint8_t* window) {
  // Zero bytes in front of a text add nothing to its polynomial, and the
  // 0x80 byte is the empty state moved ahead of the text.
  return Finish(Path() == kPathClmul ? ClmulWindow(window)
                                     : TableCore(0, window, kFingerprintWindow));
}

const uint64_t (*FingerprintTables())[256] { return kTables.entry; }

uint64_t FingerprintBytePath(uint64_t state, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) state = ByteStep(state, data[i]);
  return Finish(state);
}

uint64_t FingerprintTablePath(uint64_t state, const uint8_t* data, size_t n) {
  return Finish(TableCore(state, data, n));
}

uint64_t FingerprintClmulPath(uint64_t state, const uint8_t* data, size_t n) {
  return Finish(ClmulCore(state, data, n));
}

bool FingerprintHasClmul() { return CpuHasClmul(); }

}  // namespace qv

extern "C" {

QV_API void FingerprintInit(void) { qv::InitFingerprint(); }

QV_API uint64_t Fingerprint(const void* data, uint32_t length) {
  return qv::Run(qv::kEmpty, data, length);
}

QV_API uint64_t FingerprintExtend(uint64_t fingerprint, const void* data, uint32_t length) {
  return qv::Run(fingerprint, data, length);
}

}  // extern "C"
