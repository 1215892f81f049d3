// Growable arrays: the growth policy, heap arrays, mapped arrays and raw
// anonymous blocks, with their fatal paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Under AddressSanitizer, an impossible request must fail like the C
// library's, so that the out-of-memory report can be seen.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

constexpr uint64_t kArrayMax = 0x7fffffff;
constexpr uint64_t kBigMax = 0x7fffffffffffffffULL;

typedef QV_ARRAY(int32_t) IntArray;
typedef QV_BIG_ARRAY(int32_t) IntBigArray;
typedef QV_BIG_ARRAY(uint64_t) WordVMArray;

struct Slot {
  uint64_t id;
  uint32_t free;
};
typedef QV_ARRAY(Slot) SlotArray;

// The regular expression matching a message logged at line `line` of this
// file, level 3 and above ("...array_test.cpp:<line>": <text>).
std::string At(int line, const std::string& text) {
  return "array_test\\.cpp:" + std::to_string(line) + "\": " + text;
}

// ---- growth policy -----------------------------------------------------------

struct NextSizeCase {
  uint64_t capacity, needed, maximum, expected;
};

TEST(ArrayNextSize, FollowsTheGrowthFactors) {
  const NextSizeCase cases[] = {
      {0, 0, kArrayMax, 4},
      {0, 1, kArrayMax, 4},
      {0, 4, kArrayMax, 4},
      {0, 5, kArrayMax, 16},
      {3, 3, kArrayMax, 3},  // enough already: unchanged, even below 4
      {3, 4, kArrayMax, 12},
      {1023, 1024, kArrayMax, 4092},  // x4 still applies just below 1024
      {1024, 1025, kArrayMax, 2048},
      {2000, 2001, kArrayMax, 4000},
      {2000, 20000, kArrayMax, 32000},  // several steps at once
      {0xffffff, 0x1000000, kArrayMax, 0x1fffffe},
      {0x1000000, 0x1000001, kArrayMax, 0x1800000},
      {20000000, 20000001, kArrayMax, 30000000},
      {0x7ffffff, 0x8000000, kArrayMax, 0xbfffffe},  // 1.5 just below 128 Mi
      {2044671985, 2044671986, kArrayMax, 2147483646},  // capped at maximum - 1
      {2000000000, 2000000001, kArrayMax, 2147483646},
      {0, 1, ~0ULL, 4},
      {0xf000000000000000ULL, 0xf000000000000001ULL, ~0ULL, 0xfffffffffffffffeULL},
  };
  for (const NextSizeCase& c : cases) {
    EXPECT_EQ(ArrayNextSize(c.capacity, c.needed, c.maximum), c.expected)
        << c.capacity << " " << c.needed << " " << c.maximum;
    EXPECT_EQ(BigArrayNextSize(c.capacity, c.needed, c.maximum), c.expected);
  }
}

// From 128 Mi elements on the capacity grows by a fifth, a product taken in
// floating point: what matters is where it lands, not its last bits. One
// step lands within the product's rounding of 6/5 of the capacity (or at
// the maximum less one, if that comes first); several steps land at or
// above what is needed and at most a fifth beyond it.
void ExpectAFifthMore(uint64_t (*next)(uint64_t, uint64_t, uint64_t), uint64_t capacity,
                      uint64_t needed, uint64_t maximum) {
  using Wide = unsigned __int128;
  const uint64_t grown = next(capacity, needed, maximum);
  const std::string trace = std::to_string(capacity) + " " + std::to_string(needed);
  EXPECT_GE(grown, needed) << trace;
  EXPECT_LE(grown, maximum - 1) << trace;
  const Wide cap = maximum - 1;
  const Wide target = static_cast<Wide>(needed == capacity + 1 ? capacity : needed) * 6 / 5;
  // A double carries 53 bits: a few units of its last place, and an element.
  const Wide slack = (target >> 50) + 1;
  EXPECT_LE(static_cast<Wide>(grown), std::min(target + slack, cap)) << trace;
  if (needed == capacity + 1) {
    EXPECT_GE(static_cast<Wide>(grown) + slack, std::min(target, cap)) << trace;
  }
}

TEST(ArrayNextSize, GrowsByAFifthFrom128Mi) {
  struct Case {
    uint64_t capacity, needed, maximum;
  };
  const Case cases[] = {
      {0x8000000, 0x8000001, kArrayMax},  // the first step of a fifth
      {191102976, 191102977, kArrayMax},
      {200000000, 200000001, kArrayMax},
      {1703893321, 1703893322, kArrayMax},
      {1789569705, 1789569706, kArrayMax},  // 6/5 of it is the cap itself
      {200000000, 1000000000, kArrayMax},   // several steps at once
      {200000000, 200000001, kBigMax},
      {1ULL << 40, 3ULL << 40, kBigMax},
      {0x7000000000000000ULL, 0x7000000000000001ULL, ~0ULL},
      {0xd555555555555555ULL, 0xd555555555555556ULL, ~0ULL},  // the cap comes first
  };
  for (const Case& c : cases) {
    ExpectAFifthMore(ArrayNextSize, c.capacity, c.needed, c.maximum);
    ExpectAFifthMore(BigArrayNextSize, c.capacity, c.needed, c.maximum);
  }
}

TEST(ArrayNextSize, OneElementAtATimeFromEmpty) {
  // The capacities an Array passes through, grown one element at a time,
  // up to the last exact step (x1.5 below 128 Mi).
  const uint64_t milestones[] = {4,        16,       64,       256,      1024,      2048,
                                 4096,     16777216, 25165824, 37748736, 56623104,  84934656,
                                 127401984, 191102976};
  std::vector<uint64_t> seen;
  uint64_t capacity = 0;
  while (capacity != kArrayMax - 1) {
    const uint64_t grown = ArrayNextSize(capacity, capacity + 1, kArrayMax);
    ASSERT_GT(grown, capacity);
    if (capacity >= 0x8000000) ExpectAFifthMore(ArrayNextSize, capacity, capacity + 1, kArrayMax);
    capacity = grown;
    seen.push_back(capacity);
  }
  size_t next = 0;
  for (uint64_t value : seen) {
    if (next < std::size(milestones) && value == milestones[next]) ++next;
  }
  EXPECT_EQ(next, std::size(milestones)) << "missing " << milestones[next];
  EXPECT_EQ(seen.front(), 4u);
}

TEST(ArrayNextSizeDeathTest, RefusesToGrowPastTheMaximum) {
  EXPECT_DEATH(ArrayNextSize(0x7ffffffe, 0x7fffffff, kArrayMax),
               "'newCapacity != capacity' failed at qvlib/array:[0-9]+");
  EXPECT_DEATH(ArrayNextSize(0x7fffffff, 0x80000000, kArrayMax),
               "'newCapacity <= maxSize - 1' failed at qvlib/array:[0-9]+");
}

// ---- Array -----------------------------------------------------------------

TEST(Array, ZeroedRecordIsEmptyAndInitResets) {
  IntArray a = {};
  EXPECT_EQ(ArrayLength(a), 0u);
  ArrayAppend(&a, 7);
  IntArray owner = a;
  ArrayInit(&a);  // forgets the storage without releasing it
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.capacity, 0u);
  EXPECT_EQ(ArrayNth(owner, 0), 7);
  ArrayFree(&owner);
}

TEST(Array, AppendGrowsThroughThePolicyAndKeepsElements) {
  IntArray a = {};
  std::vector<uint32_t> capacities;
  for (int32_t i = 0; i < 5000; ++i) {
    ArrayAppend(&a, i * 3);
    if (capacities.empty() || capacities.back() != a.capacity) capacities.push_back(a.capacity);
  }
  EXPECT_THAT(capacities, ::testing::ElementsAre(4u, 16u, 64u, 256u, 1024u, 2048u, 4096u, 8192u));
  ASSERT_EQ(ArrayLength(a), 5000u);
  for (int32_t i = 0; i < 5000; ++i) ASSERT_EQ(ArrayNth(a, i), i * 3);
  EXPECT_EQ(ArrayLast(a), 4999 * 3);
  ArrayFree(&a);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.capacity, 0u);
}

TEST(Array, AppendValueMayReadTheArrayItself) {
  IntArray a = {};
  ArrayAppend(&a, 1);
  for (int i = 0; i < 20; ++i) ArrayAppend(&a, ArrayLast(a) * 2);
  EXPECT_EQ(ArrayLast(a), 1 << 20);
  ArrayFree(&a);
}

TEST(Array, AccessorsWorkOnRecordsOfStructs) {
  SlotArray slots = {};
  for (uint64_t i = 0; i < 10; ++i) ArrayAppend(&slots, (Slot{i * 100, uint32_t(i % 2)}));
  EXPECT_EQ(ArrayNth(slots, 3).id, 300u);
  ArrayNth(slots, 3).free = 7;
  EXPECT_EQ(slots.data[3].free, 7u);
  EXPECT_EQ(ArrayLast(slots).id, 900u);
  ArrayFree(&slots);
}

TEST(Array, GrowLeavesTheCountAndReturnsTheData) {
  Array a = {};
  void* data = ArrayGrow_(&a, 8, __FILE__, __LINE__);
  EXPECT_EQ(data, a.data);
  EXPECT_EQ(a.capacity, 4u);
  EXPECT_EQ(a.count, 0u);
  a.count = 4;
  std::memset(a.data, 0xab, 32);
  ArrayGrow_(&a, 8, __FILE__, __LINE__);
  EXPECT_EQ(a.capacity, 16u);
  EXPECT_EQ(a.count, 4u);
  EXPECT_EQ(static_cast<uint8_t*>(a.data)[31], 0xab);
  ArrayFree_(&a);
}

TEST(Array, GrowExactOnlyGrows) {
  IntArray a = {};
  ArrayGrowExact(&a, 10);
  EXPECT_EQ(a.capacity, 10u);
  ArrayAppend(&a, 42);
  ArrayGrowExact(&a, 5);  // smaller: nothing happens
  EXPECT_EQ(a.capacity, 10u);
  ArrayGrowExact(&a, 1000);
  EXPECT_EQ(a.capacity, 1000u);
  EXPECT_EQ(ArrayNth(a, 0), 42);
  ArrayFree(&a);
}

TEST(Array, ShrinkNeverDropsElements) {
  IntArray a = {};
  for (int i = 0; i < 10; ++i) ArrayAppend(&a, i);
  ASSERT_EQ(a.capacity, 16u);
  ArrayShrink(&a, 5);  // below the count: refused
  EXPECT_EQ(a.capacity, 16u);
  ArrayShrink(&a, 20);  // above the capacity: no growth
  EXPECT_EQ(a.capacity, 16u);
  ArrayShrink(&a, 10);
  EXPECT_EQ(a.capacity, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ArrayNth(a, i), i);
  a.count = 0;
  ArrayShrink(&a, 0);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.capacity, 0u);
}

TEST(Array, CopyReplacesTheContents) {
  IntArray source = {};
  IntArray destination = {};
  for (int i = 0; i < 100; ++i) ArrayAppend(&source, -i);
  for (int i = 0; i < 3; ++i) ArrayAppend(&destination, 1000 + i);
  ArrayCopy(&destination, &source);
  EXPECT_EQ(destination.capacity, 256u);  // ArrayNextSize(4, 100)
  ASSERT_EQ(ArrayLength(destination), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ArrayNth(destination, i), -i);

  // Capacity that suffices is kept, even when larger.
  IntArray small = {};
  ArrayAppend(&small, 5);
  ArrayCopy(&destination, &small);
  EXPECT_EQ(destination.capacity, 256u);
  EXPECT_EQ(ArrayLength(destination), 1u);
  EXPECT_EQ(ArrayNth(destination, 0), 5);

  // An empty source only sets the count.
  void* storage = destination.data;
  IntArray empty = {};
  ArrayCopy(&destination, &empty);
  EXPECT_EQ(ArrayLength(destination), 0u);
  EXPECT_EQ(destination.data, storage);
  EXPECT_EQ(destination.capacity, 256u);

  // Onto itself: unchanged.
  ArrayCopy(&source, &source);
  EXPECT_EQ(ArrayLength(source), 100u);
  EXPECT_EQ(ArrayNth(source, 99), -99);
  ArrayFree(&source);
  ArrayFree(&destination);
  ArrayFree(&small);
}

TEST(ArrayDeathTest, FatalPaths) {
  Array a = {};
  Array b = {};
  EXPECT_DEATH(ArrayGrowExact_(&a, 0x7fffffff, 1, __FILE__, __LINE__),
               "'eltCount < UINT_MAX_VALUE / 2' failed at qvlib/array:[0-9]+");
  EXPECT_DEATH(ArrayCopy_(&a, 4, &b, 8, __FILE__, __LINE__),
               "'aSize == bSize' failed at qvlib/array:[0-9]+");
  // 4 elements of 2^60 bytes cannot be had: the out-of-memory report names
  // this line and aborts.
  int line = __LINE__ + 1;
  EXPECT_DEATH(ArrayGrow_(&a, uint64_t{1} << 60, __FILE__, __LINE__),
               At(line, "malloc failed: ptr=0x0+ size=[0-9]+"));
  ArrayGrowExact_(&a, 2, 1, __FILE__, __LINE__);
  line = __LINE__ + 1;
  EXPECT_DEATH(ArrayGrowExact_(&a, 3, uint64_t{1} << 62, __FILE__, __LINE__),
               At(line, "malloc failed: ptr=0x[0-9A-F]{16} size=[0-9]+"));
  ArrayFree_(&a);
}

// ---- BigArray ----------------------------------------------------------------

TEST(BigArray, BehavesLikeArrayWithWideCounts) {
  IntBigArray a = {};
  for (int32_t i = 0; i < 3000; ++i) BigArrayAppend(&a, i);
  EXPECT_EQ(a.capacity, 4096u);
  EXPECT_EQ(ArrayLength(a), 3000u);
  EXPECT_EQ(ArrayNth(a, 2999), 2999);

  BigArrayShrink(&a, 3000);
  EXPECT_EQ(a.capacity, 3000u);
  BigArrayShrink(&a, 10);
  EXPECT_EQ(a.capacity, 3000u);
  BigArrayGrowExact(&a, 5000);
  EXPECT_EQ(a.capacity, 5000u);

  IntBigArray b = {};
  BigArrayCopy(&b, &a);
  EXPECT_EQ(b.capacity, 4096u);  // BigArrayNextSize(0, 3000)
  EXPECT_EQ(ArrayLength(b), 3000u);
  EXPECT_EQ(std::memcmp(a.data, b.data, 3000 * sizeof(int32_t)), 0);

  BigArrayFree(&a);
  BigArrayFree(&b);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.capacity, 0u);
  BigArrayInit(&b);
  EXPECT_EQ(b.capacity, 0u);
}

TEST(BigArrayDeathTest, FatalPaths) {
  BigArray a = {};
  BigArray b = {};
  EXPECT_DEATH(BigArrayGrowExact_(&a, kBigMax, 1, __FILE__, __LINE__),
               "'eltCount < ULONG_MAX_VALUE / 2' failed at qvlib/array:[0-9]+");
  EXPECT_DEATH(BigArrayCopy_(&a, 1, &b, 2, __FILE__, __LINE__),
               "'aSize == bSize' failed at qvlib/array:[0-9]+");
  int line = __LINE__ + 1;
  EXPECT_DEATH(BigArrayGrow_(&a, uint64_t{1} << 61, __FILE__, __LINE__),
               At(line, "malloc failed: ptr=0x0+ size="));
}

// ---- VMArray -------------------------------------------------------------------

TEST(VMArray, GrowsInPagesAndKeepsContents) {
  WordVMArray a = {};
  for (uint64_t i = 0; i < 100000; ++i) VMArrayAppend(&a, i * i);
  EXPECT_EQ(a.capacity, 131072u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % sysconf(_SC_PAGESIZE), 0u);
  for (uint64_t i = 0; i < 100000; ++i) ASSERT_EQ(ArrayNth(a, i), i * i);
  // Mapped storage beyond the count reads as zero.
  for (uint64_t i = 100000; i < a.capacity; i += 997) ASSERT_EQ(a.data[i], 0u);

  WordVMArray b = {};
  VMArrayAppend(&b, 1);
  VMArrayCopy(&b, &a);
  EXPECT_EQ(ArrayLength(b), 100000u);
  EXPECT_EQ(b.capacity, 131072u);  // ArrayNextSize(4, 100000)
  EXPECT_EQ(ArrayNth(b, 77777), 77777ULL * 77777ULL);

  WordVMArray empty = {};
  VMArrayCopy(&b, &empty);
  EXPECT_EQ(ArrayLength(b), 0u);
  EXPECT_EQ(b.capacity, 131072u);

  VMArrayFree(&a);
  VMArrayFree(&b);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.capacity, 0u);
  VMArrayInit(&b);
  EXPECT_EQ(b.data, nullptr);
}

TEST(VMArrayDeathTest, FatalPaths) {
  VMArray a = {};
  VMArray b = {};
  EXPECT_DEATH(VMArrayCopy_(&a, 1, &b, 2, __FILE__, __LINE__),
               "'aSize == bSize' failed at qvlib/array:[0-9]+");
  // 4 × 2^46 bytes exceed the address space: the mapping fails and the
  // process exits with status 1.
  int line = __LINE__ + 1;
  EXPECT_EXIT(VMArrayGrow_(&a, uint64_t{1} << 46, __FILE__, __LINE__), ::testing::ExitedWithCode(1),
              At(line, "memory map failed: ptr=0000000000000000 size=0: "));
}

// ---- AnonArray -----------------------------------------------------------------

struct AnonCase {
  uint64_t granularity, bits;
  uint32_t count;
  uint64_t usable;
};

TEST(AnonArray, UsableSizeIsWholeGranules) {
  const AnonCase cases[] = {
      {4096, 8, 1, 4096}, {4096, 8, 4096, 4096}, {4096, 8, 4097, 8192},
      {1, 3, 5, 2},       {16, 8, 16, 16},       {16, 1, 129, 32},
      {100, 8, 100, 100}, {100, 8, 101, 200},    {4096, 64, 0, 0},
  };
  for (const AnonCase& c : cases) {
    uint64_t usable = 12345;
    void* data = AnonArrayGrow(c.granularity, nullptr, c.bits, c.count, &usable);
    EXPECT_EQ(usable, c.usable) << c.granularity << " " << c.bits << " " << c.count;
    EXPECT_EQ(data == nullptr, c.usable == 0);
    if (data != nullptr) {
      // The size word in front counts itself.
      EXPECT_EQ(static_cast<uint64_t*>(data)[-1], c.usable + 8);
      std::memset(data, 0x5a, c.usable);
    }
    AnonArrayFree(data);
  }
}

TEST(AnonArray, GrowingKeepsContentsAndZeroFills) {
  auto* data = static_cast<uint8_t*>(AnonArrayGrow(4096, nullptr, 8, 100, nullptr));
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 4096; ++i) data[i] = static_cast<uint8_t>(i);
  uint64_t usable = 0;
  data = static_cast<uint8_t*>(AnonArrayGrow(4096, data, 8, 40000, &usable));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(usable, 40960u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i));
  for (int i = 4096; i < 40960; ++i) ASSERT_EQ(data[i], 0);
  // Shrinking keeps the front.
  data = static_cast<uint8_t*>(AnonArrayGrow(4096, data, 8, 10, &usable));
  EXPECT_EQ(usable, 4096u);
  EXPECT_EQ(data[4095], 0xff);
  // A zero size gives NULL and leaves the old block alone.
  EXPECT_EQ(AnonArrayGrow(4096, data, 8, 0, &usable), nullptr);
  EXPECT_EQ(usable, 0u);
  EXPECT_EQ(data[10], 10);
  AnonArrayFree(data);
  AnonArrayFree(nullptr);
}

TEST(AnonArrayDeathTest, FatalPaths) {
  int line = __LINE__ + 1;
  EXPECT_DEATH(AnonArrayGrow(4096, nullptr, uint64_t{1} << 50, 1000, nullptr),
               At(line, "array malloc failed: ptr=0000000000000000 size=0: "));
  // A size word that does not describe a mapping cannot be unmapped.
  alignas(16) static uint64_t fake[4] = {0, 4096, 0, 0};
  line = __LINE__ + 1;
  EXPECT_DEATH(AnonArrayFree(&fake[2]), At(line, "array free failed: base=[0-9A-F]{16}"));
}

TEST(VMap, NotProvidedHere) {
  EXPECT_EQ(VMapAlloc(4096), nullptr);
  int x = 0;
  EXPECT_EQ(VMapRealloc(&x, 4096), nullptr);
  VMapFree(&x);
  EXPECT_EQ(QVErrorCode(), 0u);
}

}  // namespace
