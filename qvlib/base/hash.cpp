// Hash32, Hash64 (FNV-1), Prime and the UIntHash scrambling.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/hash.h>

#include <cstdlib>

#include "core/internal.h"

namespace qv {
namespace {

constexpr uint32_t kFnv32Start = 0x811c9dc5U;
constexpr uint32_t kFnv32Prime = 0x01000193U;
constexpr uint64_t kFnv64Start = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;

// Each byte depends on the previous hash through a multiply, so the loop is
// bound by that chain; unrolling only trims the loop overhead around it.
template <typename T, T kPrime>
T Fnv1(const void* data, uint64_t length, T h) {
  if (data == nullptr) return h;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (; length >= 4; p += 4, length -= 4) {
    h = (h * kPrime) ^ p[0];
    h = (h * kPrime) ^ p[1];
    h = (h * kPrime) ^ p[2];
    h = (h * kPrime) ^ p[3];
  }
  for (; length > 0; --length) h = (h * kPrime) ^ *p++;
  return h;
}

// Each about 1.2 times the previous; index 0 is only a search bound.
constexpr uint32_t kPrimes[] = {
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
constexpr uint32_t kPrimeCount = sizeof kPrimes / sizeof kPrimes[0];
static_assert(kPrimeCount == 107);

constexpr bool Increasing() {
  for (uint32_t i = 1; i < kPrimeCount; ++i) {
    if (kPrimes[i] <= kPrimes[i - 1]) return false;
  }
  return true;
}
static_assert(Increasing());

// UIntHash sends bit i of the value, inverted where kInvert[i] is 1, to bit
// kPosition[i]. Fixed forever: stored texts depend on it.
constexpr uint8_t kPosition[32] = {
    13, 2,  27, 8,  21, 30, 5,  16, 11, 24, 0,  19, 6,  29, 14, 3,
    25, 10, 31, 18, 1,  22, 9,  28, 15, 4,  20, 12, 26, 7,  23, 17,
};
constexpr uint8_t kInvert[32] = {
    1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1,
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0,
};

constexpr bool IsPermutation() {
  uint32_t seen = 0;
  for (uint8_t position : kPosition) {
    if (position >= 32) return false;
    seen |= 1U << position;
  }
  return seen == 0xffffffffU;
}
static_assert(IsPermutation());

constexpr uint32_t Scramble(uint32_t value) {
  uint32_t result = 0;
  for (int i = 0; i < 32; ++i) {
    uint32_t bit = ((value >> i) & 1) ^ kInvert[i];
    result |= bit << kPosition[i];
  }
  return result;
}

constexpr uint32_t Unscramble(uint32_t scrambled) {
  uint32_t result = 0;
  for (int i = 0; i < 32; ++i) {
    uint32_t bit = ((scrambled >> kPosition[i]) & 1) ^ kInvert[i];
    result |= bit << i;
  }
  return result;
}
static_assert(Unscramble(Scramble(0x12345678U)) == 0x12345678U);

// The whole text as a hexadecimal number; 0 unless it is one that fits in
// 32 bits. Leading zeros are allowed, however many.
uint32_t ReadHex(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    int digit = HexDigitValue(*text);
    if (digit < 0) return 0;
    value = (value << 4) | static_cast<uint64_t>(digit);
    if (value > 0xffffffffULL) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API uint32_t Hash32(const void* data, uint64_t length) {
  return qv::Fnv1<uint32_t, qv::kFnv32Prime>(data, length, qv::kFnv32Start);
}

QV_API uint32_t Hash32Extend(const void* data, uint64_t length, uint32_t previous) {
  return qv::Fnv1<uint32_t, qv::kFnv32Prime>(data, length, previous);
}

QV_API uint64_t Hash64(const void* data, uint64_t length) {
  return qv::Fnv1<uint64_t, qv::kFnv64Prime>(data, length, qv::kFnv64Start);
}

QV_API uint64_t Hash64Extend(const void* data, uint64_t length, uint64_t previous) {
  return qv::Fnv1<uint64_t, qv::kFnv64Prime>(data, length, previous);
}

QV_API uint32_t Prime(uint32_t n) {
  using qv::kPrimes;
  uint32_t lo = 0;
  uint32_t hi = qv::kPrimeCount - 1;
  while (lo < hi - 1) {
    uint32_t mid = (lo + hi) / 2;
    if (n <= kPrimes[mid]) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  if (n <= kPrimes[hi]) return kPrimes[hi];
  QV_LOG(QV_LEVEL_ABORT, "Prime(): argument too large");
  std::abort();  // level 5 never returns; this keeps a handler that does from going on
}

QV_API int32_t UIntHash(char* destination, uint32_t value) {
  return qv::Format(destination, 9, "%x", qv::Scramble(value));
}

QV_API uint32_t UIntUnhash(const char* text) { return qv::Unscramble(qv::ReadHex(text)); }

}  // extern "C"
