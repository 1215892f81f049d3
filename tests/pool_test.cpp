// Pools of recycled items, and QSort.
//
// QSort's arrangement of equal keys is checked against a plain recursive
// transcription of the sort's steps (ReferenceSort below): it sorts the same
// way but without the production code's exchange strategies and its
// smaller-side-first recursion, which must not change the result.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- pools ------------------------------------------------------------------

struct Event {
  uint32_t operation;
  void* item;
  void* argument;
  bool operator==(const Event&) const = default;
};

std::mutex eventsLock;
std::vector<Event> events;

void Record(uint32_t operation, void* item, void* argument) {
  std::lock_guard<std::mutex> guard(eventsLock);
  events.push_back({operation, item, argument});
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    QVErrorClear();
  }
  void TearDown() override {
    PoolFree(pool, nullptr);
    LocalCPoolFree(local, nullptr);
  }
  Pool pool = POOL_INITIALIZER(Record);
  LocalCPool local = LOCAL_CPOOL_INITIALIZER(Record);
};

TEST_F(PoolTest, ReleasedItemsComeBackLatestFirst) {
  void* a = PoolAcquire(pool, 64, 0xFFFFFFFF, 0xFFFFFFFF);
  void* b = PoolAcquire(pool, 64, 0xFFFFFFFF, 0xFFFFFFFF);
  ASSERT_NE(a, b);
  EXPECT_EQ(pool.t.count, 2u);
  PoolRelease(pool, a);
  PoolRelease(pool, b);
  EXPECT_EQ(pool.t.count, 0u);
  EXPECT_EQ(pool.released.count, 2u);
  void* c = PoolAcquire(pool, 64, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(c, b);
  EXPECT_EQ(pool.t.count, 1u);
  std::vector<Event> expected = {{POOL_ITEM_NEW, a, nullptr},      {POOL_ITEM_NEW, b, nullptr},
                                 {POOL_ITEM_RELEASED, a, nullptr}, {POOL_ITEM_RELEASED, b, nullptr},
                                 {POOL_ITEM_REUSED, b, nullptr}};
  EXPECT_EQ(events, expected);
  PoolRelease(pool, c);
}

TEST_F(PoolTest, CompactDiscardsReleasedItemsOnly) {
  int marker = 0;
  void* out = PoolAcquire(pool, 16, 0xFFFFFFFF, 0xFFFFFFFF);
  void* a = PoolAcquire(pool, 16, 0xFFFFFFFF, 0xFFFFFFFF);
  void* b = PoolAcquire(pool, 16, 0xFFFFFFFF, 0xFFFFFFFF);
  PoolRelease(pool, a);
  PoolRelease(pool, b);
  events.clear();
  PoolCompact(pool, &marker);
  std::vector<Event> expected = {{POOL_ITEM_DISCARD, a, &marker}, {POOL_ITEM_DISCARD, b, &marker}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(pool.released.count, 0u);
  EXPECT_GE(pool.released.capacity, 2u);  // the list keeps its storage
  EXPECT_EQ(pool.t.count, 1u);           // the item that is out stays out

  // The pool is empty again: the next acquire allocates.
  events.clear();
  void* c = PoolAcquire(pool, 16, 0xFFFFFFFF, 0xFFFFFFFF);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].operation, static_cast<uint32_t>(POOL_ITEM_NEW));
  PoolRelease(pool, c);
  PoolRelease(pool, out);
}

TEST_F(PoolTest, CompactOfAnEmptyPoolCallsNothing) {
  PoolCompact(pool, nullptr);
  LocalCPoolCompact(local, nullptr);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(pool.released.data, nullptr);
}

TEST_F(PoolTest, FreeDiscardsAndDropsTheStorage) {
  void* a = PoolAcquire(pool, 16, 0xFFFFFFFF, 0xFFFFFFFF);
  PoolRelease(pool, a);
  events.clear();
  PoolFree(pool, &pool);
  std::vector<Event> expected = {{POOL_ITEM_DISCARD, a, &pool}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(pool.released.data, nullptr);
  EXPECT_EQ(pool.released.count, 0u);
  EXPECT_EQ(pool.released.capacity, 0u);
  // The locks are gone and back to their static values.
  EXPECT_EQ(pool.lock, MUTEX_INITIALIZER);
  EXPECT_EQ(pool.returned.semaphore, nullptr);
}

TEST_F(PoolTest, ItemsOwningStorageAreReusedWithIt) {
  // The pattern pools exist for: an item's own buffer survives a release.
  struct Record {
    char* buffer;
  };
  static std::atomic<int> allocations{0};
  auto callback = [](uint32_t operation, void* item, void*) {
    auto* record = static_cast<Record*>(item);
    if (operation == POOL_ITEM_NEW) {
      record->buffer = static_cast<char*>(std::malloc(32));
      ++allocations;
    } else if (operation == POOL_ITEM_DISCARD) {
      std::free(record->buffer);
    }
  };
  LocalCPool records = LOCAL_CPOOL_INITIALIZER(callback);
  auto* first = static_cast<Record*>(LocalCPoolAcquire(records, sizeof(Record)));
  std::strcpy(first->buffer, "kept");
  LocalCPoolRelease(records, first);
  auto* again = static_cast<Record*>(LocalCPoolAcquire(records, sizeof(Record)));
  EXPECT_EQ(again, first);
  EXPECT_STREQ(again->buffer, "kept");
  EXPECT_EQ(allocations.load(), 1);
  LocalCPoolRelease(records, again);
  LocalCPoolFree(records, nullptr);
  EXPECT_EQ(records.released.data, nullptr);
}

TEST_F(PoolTest, LocalPoolCycle) {
  int marker = 0;
  void* a = LocalCPoolAcquire(local, 8);
  LocalCPoolRelease(local, a);
  void* b = LocalCPoolAcquire(local, 8);
  EXPECT_EQ(b, a);
  LocalCPoolRelease(local, b);
  LocalCPoolCompact(local, &marker);
  void* c = LocalCPoolAcquire(local, 8);
  LocalCPoolRelease(local, c);
  LocalCPoolFree(local, &marker);
  ASSERT_EQ(events.size(), 8u);
  uint32_t operations[8];
  for (size_t i = 0; i < 8; ++i) operations[i] = events[i].operation;
  uint32_t expected[8] = {POOL_ITEM_NEW,     POOL_ITEM_RELEASED, POOL_ITEM_REUSED,
                          POOL_ITEM_RELEASED, POOL_ITEM_DISCARD, POOL_ITEM_NEW,
                          POOL_ITEM_RELEASED, POOL_ITEM_DISCARD};
  EXPECT_TRUE(std::equal(operations, operations + 8, expected));
  EXPECT_EQ(events[4].argument, &marker);
  EXPECT_EQ(events[7].argument, &marker);
}

TEST_F(PoolTest, NullPoolsAreRefused) {
  PoolCompact_(nullptr, nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  QVErrorClear();
  LocalCPoolFree_(nullptr, nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
}

// Several threads share a pool whose limit is below their number: at no time
// are more items out than the limit, waiters are woken by releases, and in
// the end the count is back to 0 with no more items made than the limit.
TEST_F(PoolTest, ThreadsWaitAtTheLimit) {
  constexpr uint32_t kLimit = 3;
  constexpr int kThreads = 6;
  constexpr int kCycles = 2000;
  static std::atomic<int> out{0};
  static std::atomic<int> mostOut{0};
  static std::atomic<int> made{0};
  out = 0;
  mostOut = 0;
  made = 0;
  auto callback = [](uint32_t operation, void*, void*) {
    if (operation == POOL_ITEM_NEW) ++made;
  };
  Pool shared = POOL_INITIALIZER(callback);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < kCycles; ++i) {
        // Half the threads wait without limit, half in short waits.
        uint32_t timeout = (i % 2 == 0) ? 0xFFFFFFFF : 1;
        auto* item = static_cast<int*>(PoolAcquire(shared, sizeof(int), kLimit, timeout));
        int now = ++out;
        int seen = mostOut.load();
        while (now > seen && !mostOut.compare_exchange_weak(seen, now)) {
        }
        *item = i;  // the item is ours alone while it is out
        --out;
        PoolRelease(shared, item);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(mostOut.load(), static_cast<int>(kLimit));
  EXPECT_LE(made.load(), static_cast<int>(kLimit));
  EXPECT_EQ(shared.t.count, 0u);
  EXPECT_EQ(shared.released.count, static_cast<uint32_t>(made.load()));
  PoolFree(shared, nullptr);
}

TEST_F(PoolTest, AcquireAtTheLimitReturnsOnlyAfterARelease) {
  Pool single = POOL_INITIALIZER(nullptr);
  void* held = PoolAcquire(single, 8, 1, 0xFFFFFFFF);
  std::atomic<bool> released{false};
  std::atomic<bool> sawRelease{false};
  std::thread waiter([&] {
    // Time-outs of 1 ms keep expiring; acquire must go on waiting.
    void* item = PoolAcquire(single, 8, 1, 1);
    sawRelease = released.load();
    PoolRelease(single, item);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  released = true;
  PoolRelease(single, held);
  waiter.join();
  EXPECT_TRUE(sawRelease.load());
  EXPECT_EQ(single.t.count, 0u);
  PoolFree(single, nullptr);
}

using PoolDeathTest = PoolTest;

void ReleaseTwice(Pool& counted, void* item) {
  PoolRelease(counted, item);
  PoolRelease(counted, item);
}
constexpr int kSecondReleaseLine = __LINE__ - 2;

TEST_F(PoolDeathTest, ReleasingMoreThanAcquiredFailsTheAssertion) {
  Pool counted = POOL_INITIALIZER(nullptr);
  void* item = PoolAcquire(counted, 8, 0xFFFFFFFF, 0xFFFFFFFF);
  std::string message = "'\\(counted\\)\\.t\\.count > 0' failed at .*pool_test\\.cpp:" +
                        std::to_string(kSecondReleaseLine);
  EXPECT_DEATH(ReleaseTwice(counted, item), message);
  PoolRelease(counted, item);
  PoolFree(counted, nullptr);
}

// ---- QSort ----------------------------------------------------------------

// Elements whose keys repeat and whose ids tell equal keys apart.
struct Element {
  int32_t key;
  int32_t id;
};

struct SortRun {
  const char* base = nullptr;
  uint64_t n = 0;
  uint64_t size = 0;
  uint64_t comparisons = 0;
  bool strayPointer = false;
};

int32_t CompareKeys(const void* a, const void* b, void* argument) {
  auto* run = static_cast<SortRun*>(argument);
  ++run->comparisons;
  for (const void* p : {a, b}) {
    auto offset = static_cast<const char*>(p) - run->base;
    if (offset < 0 || static_cast<uint64_t>(offset) >= run->n * run->size ||
        offset % static_cast<int64_t>(run->size) != 0) {
      run->strayPointer = true;
    }
  }
  int32_t x, y;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  return (x > y) - (x < y);
}

void ExchangeBytes(char* a, char* b, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) std::swap(a[i], b[i]);
}

class Reference {
 public:
  Reference(uint64_t size, QSortCompare compare, SortRun* run)
      : size_(size), compare_(compare), run_(run) {}

  void Sort(char* base, uint64_t n) {
    if (n < 7) return Insertion(base, n);
    char* pm = base + (n / 2) * size_;
    if (n > 7) {
      char* pl = base;
      char* pn = base + (n - 1) * size_;
      if (n > 40) {
        uint64_t d = (n / 8) * size_;
        pl = Med3(pl, pl + d, pl + 2 * d);
        pm = Med3(pm - d, pm, pm + d);
        pn = Med3(pn - 2 * d, pn - d, pn);
      }
      pm = Med3(pl, pm, pn);
    }
    ExchangeBytes(base, pm, size_);
    bool swapped = false;
    char *pa = base + size_, *pb = pa, *pc = base + (n - 1) * size_, *pd = pc;
    for (;;) {
      int r;
      while (pb <= pc && (r = Cmp(pb, base)) <= 0) {
        if (r == 0) {
          swapped = true;
          ExchangeBytes(pa, pb, size_);
          pa += size_;
        }
        pb += size_;
      }
      while (pb <= pc && (r = Cmp(pc, base)) >= 0) {
        if (r == 0) {
          swapped = true;
          ExchangeBytes(pc, pd, size_);
          pd -= size_;
        }
        pc -= size_;
      }
      if (pb > pc) break;
      ExchangeBytes(pb, pc, size_);
      swapped = true;
      pb += size_;
      pc -= size_;
    }
    if (!swapped && n < 64) return Insertion(base, n);
    char* end = base + n * size_;
    uint64_t r = std::min<uint64_t>(pa - base, pb - pa);
    ExchangeBytes(base, pb - r, r);
    r = std::min<uint64_t>(pd - pc, end - pd - size_);
    ExchangeBytes(pb, end - r, r);
    if (static_cast<uint64_t>(pb - pa) > size_) Sort(base, (pb - pa) / size_);
    if (static_cast<uint64_t>(pd - pc) > size_) Sort(end - (pd - pc), (pd - pc) / size_);
  }

 private:
  int Cmp(char* a, char* b) { return compare_(a, b, run_); }
  char* Med3(char* a, char* b, char* c) {
    return Cmp(a, b) < 0 ? (Cmp(b, c) < 0 ? b : (Cmp(a, c) < 0 ? c : a))
                         : (Cmp(b, c) > 0 ? b : (Cmp(a, c) < 0 ? a : c));
  }
  void Insertion(char* base, uint64_t n) {
    for (char* pm = base + size_; pm < base + n * size_; pm += size_) {
      for (char* pl = pm; pl > base && Cmp(pl - size_, pl) > 0; pl -= size_) {
        ExchangeBytes(pl, pl - size_, size_);
      }
    }
  }
  uint64_t size_;
  QSortCompare compare_;
  SortRun* run_;
};

// Sorts a copy of the elements both ways; returns QSort's comparison count.
uint64_t ExpectReferenceArrangement(const std::vector<Element>& input) {
  std::vector<Element> sorted = input, expected = input;
  SortRun run{reinterpret_cast<const char*>(sorted.data()), sorted.size(), sizeof(Element)};
  QSort(sorted.data(), sorted.size(), sizeof(Element), CompareKeys, &run);
  SortRun referenceRun{reinterpret_cast<const char*>(expected.data()), expected.size(),
                       sizeof(Element)};
  Reference(sizeof(Element), CompareKeys, &referenceRun)
      .Sort(reinterpret_cast<char*>(expected.data()), expected.size());

  EXPECT_FALSE(run.strayPointer);
  EXPECT_EQ(run.comparisons, referenceRun.comparisons);
  bool same = std::equal(sorted.begin(), sorted.end(), expected.begin(),
                         [](const Element& a, const Element& b) {
                           return a.key == b.key && a.id == b.id;
                         });
  EXPECT_TRUE(same) << "n=" << input.size();
  return run.comparisons;
}

std::vector<Element> FromKeys(const std::vector<int32_t>& keys) {
  std::vector<Element> elements;
  for (size_t i = 0; i < keys.size(); ++i) {
    elements.push_back({keys[i], static_cast<int32_t>(i)});
  }
  return elements;
}

TEST(QSortTest, AllPermutationsUpToSeven) {
  for (int n = 0; n <= 7; ++n) {
    std::vector<int32_t> keys(n);
    std::iota(keys.begin(), keys.end(), 0);
    do {
      std::vector<Element> input = FromKeys(keys);
      uint64_t comparisons = ExpectReferenceArrangement(input);
      if (n <= 1) {
        EXPECT_EQ(comparisons, 0u);
      }
      if (n == 6) {
        EXPECT_LE(comparisons, 15u);  // insertion only
      }
    } while (std::next_permutation(keys.begin(), keys.end()));
  }
}

TEST(QSortTest, AllKeySequencesOfThreeValuesUpToSeven) {
  // Equal keys make the arrangement observable through the ids.
  for (int n = 1; n <= 7; ++n) {
    int total = 1;
    for (int i = 0; i < n; ++i) total *= 3;
    for (int code = 0; code < total; ++code) {
      std::vector<int32_t> keys;
      for (int i = 0, c = code; i < n; ++i, c /= 3) keys.push_back(c % 3);
      ExpectReferenceArrangement(FromKeys(keys));
    }
  }
}

TEST(QSortTest, ShapesAroundTheThresholds) {
  std::mt19937 random(7);
  for (uint64_t n : {8, 39, 40, 41, 63, 64, 65, 100, 257, 1000}) {
    std::vector<int32_t> ascending(n), descending(n), fewKeys(n), organPipe(n), randomKeys(n);
    for (uint64_t i = 0; i < n; ++i) {
      ascending[i] = static_cast<int32_t>(i);
      descending[i] = static_cast<int32_t>(n - i);
      fewKeys[i] = static_cast<int32_t>(random() % 3);
      organPipe[i] = static_cast<int32_t>(std::min(i, n - i));
      randomKeys[i] = static_cast<int32_t>(random() % (n / 2 + 1));
    }
    for (const auto* keys : {&ascending, &descending, &fewKeys, &organPipe, &randomKeys}) {
      ExpectReferenceArrangement(FromKeys(*keys));
    }
  }
}

TEST(QSortTest, OrderedInputBelow64IsFinishedByInsertion) {
  // 50 in order: the pivot takes 4 med3 of 2 comparisons; moving the pivot
  // (25) to the front leaves 0 at index 25. The partition compares indexes
  // 1..26 upwards and 49..26 downwards (50) and exchanges nothing, so
  // insertion finishes the range: 1 for index 1, 2 each for 2..24 while 25
  // moves up, 25 to bring 0 down, 1 each for 26..49 (96).
  std::vector<int32_t> keys(50);
  std::iota(keys.begin(), keys.end(), 0);
  EXPECT_EQ(ExpectReferenceArrangement(FromKeys(keys)), 8u + 50 + 96);
  // 100 in order: the partition is used although nothing moved, and the
  // sort recurses.
  keys.resize(100);
  std::iota(keys.begin(), keys.end(), 0);
  ExpectReferenceArrangement(FromKeys(keys));
}

TEST(QSortTest, EqualKeysNeedOnePartitionPass) {
  // The pivot: 4 med3 of 3 comparisons each on equal keys; then one
  // comparison for each other element, all gathered as equal; no recursion.
  std::vector<int32_t> keys(1000, 5);
  EXPECT_EQ(ExpectReferenceArrangement(FromKeys(keys)), 12u + 999);
}

// Element sizes and alignments that take each exchange strategy.
TEST(QSortTest, ElementSizesAndAlignments) {
  std::mt19937 random(11);
  struct Shape {
    uint64_t size, offset;
  } shapes[] = {{4, 0}, {4, 1}, {8, 0}, {8, 4}, {3, 0}, {5, 1}, {12, 0}, {16, 0}, {40, 3}};
  for (const Shape& shape : shapes) {
    for (uint64_t n : {2, 6, 7, 30, 200}) {
      std::vector<char> storage(shape.offset + n * shape.size + 8);
      char* base = storage.data() + shape.offset;
      for (uint64_t i = 0; i < n * shape.size; ++i) base[i] = static_cast<char>(random());
      // The key is the first 3 bytes (sign-free), the rest a tag.
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t key = random() % 17;
        std::memcpy(base + i * shape.size, &key, std::min<uint64_t>(shape.size, 4));
        if (shape.size < 4) base[i * shape.size + shape.size - 1] = 0;
      }
      auto keyOf = [&](const char* element) {
        int32_t key = 0;
        std::memcpy(&key, element, std::min<uint64_t>(shape.size, 4));
        return key;
      };
      std::vector<char> expected(base, base + n * shape.size);

      QSortCompare compare = CompareKeys;
      if (shape.size < 4) {
        compare = [](const void* a, const void* b, void* argument) {
          auto* r = static_cast<SortRun*>(argument);
          ++r->comparisons;
          int32_t x = 0, y = 0;
          std::memcpy(&x, a, r->size);
          std::memcpy(&y, b, r->size);
          return (x > y) - (x < y);
        };
      }
      SortRun run{base, n, shape.size};
      QSort(base, n, shape.size, compare, &run);
      SortRun referenceRun{expected.data(), n, shape.size};
      Reference(shape.size, compare, &referenceRun).Sort(expected.data(), n);
      EXPECT_EQ(std::memcmp(base, expected.data(), n * shape.size), 0)
          << "size " << shape.size << " offset " << shape.offset << " n " << n;
      EXPECT_EQ(run.comparisons, referenceRun.comparisons);
      EXPECT_FALSE(run.strayPointer);
      for (uint64_t i = 1; i < n; ++i) {
        ASSERT_LE(keyOf(base + (i - 1) * shape.size), keyOf(base + i * shape.size));
      }
    }
  }
}

TEST(QSortTest, LargeRandomInputIsASortedPermutation) {
  std::mt19937 random(2024);
  std::vector<uint32_t> values(200000);
  for (uint32_t& value : values) value = random();
  std::vector<uint32_t> expected = values;
  std::sort(expected.begin(), expected.end());
  auto compare = [](const void* a, const void* b, void*) -> int32_t {
    uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
    return (x > y) - (x < y);
  };
  QSort(values.data(), values.size(), sizeof(uint32_t), compare, nullptr);
  EXPECT_EQ(values, expected);
}

// ---- comparisons that are not a consistent order ---------------------------

// A comparison that answers from a script, then from a random source (or 0
// once both run out), whatever the elements; it also notes pointers that are
// not at an element of the array.
struct Oracle {
  const int32_t* script = nullptr;
  size_t scriptLength = 0;
  size_t calls = 0;
  std::mt19937* random = nullptr;
  const char* base = nullptr;
  uint64_t n = 0;
  uint64_t size = 0;
  bool strayPointer = false;
};

int32_t AnswerFromOracle(const void* a, const void* b, void* argument) {
  auto* oracle = static_cast<Oracle*>(argument);
  for (const void* p : {a, b}) {
    auto offset = static_cast<const char*>(p) - oracle->base;
    if (offset < 0 || static_cast<uint64_t>(offset) >= oracle->n * oracle->size ||
        offset % static_cast<int64_t>(oracle->size) != 0) {
      oracle->strayPointer = true;
    }
  }
  const size_t call = oracle->calls++;
  if (call < oracle->scriptLength) return oracle->script[call];
  if (oracle->random != nullptr) return static_cast<int32_t>((*oracle->random)() % 3) - 1;
  return 0;
}

// The elements of an array as a sorted list of byte strings: equal for two
// arrays exactly when one is a rearrangement of the other.
std::vector<std::string> Multiset(const char* base, uint64_t n, uint64_t size) {
  std::vector<std::string> elements;
  for (uint64_t i = 0; i < n; ++i) elements.emplace_back(base + i * size, size);
  std::sort(elements.begin(), elements.end());
  return elements;
}

// Sorts distinct elements (their index in the first bytes, the rest a tag)
// with the oracle and checks that each comes out exactly once.
void ExpectRearrangement(uint64_t n, uint64_t size, uint64_t offset, Oracle oracle,
                         std::mt19937& fill) {
  std::vector<char> storage(offset + n * size + 8);
  char* base = storage.data() + offset;
  for (uint64_t i = 0; i < n; ++i) {
    char* element = base + i * size;
    for (uint64_t j = 0; j < size; ++j) element[j] = static_cast<char>(fill());
    // Index bytes keep the elements distinct even when size is 1 (n <= 256).
    for (uint64_t j = 0, v = i; j < size && j < 8; ++j, v >>= 8) element[j] = static_cast<char>(v);
  }
  const std::vector<std::string> before = Multiset(base, n, size);
  oracle.base = base;
  oracle.n = n;
  oracle.size = size;
  QSort(base, n, size, AnswerFromOracle, &oracle);
  EXPECT_FALSE(oracle.strayPointer) << "n " << n << " size " << size;
  EXPECT_TRUE(Multiset(base, n, size) == before)
      << "n " << n << " size " << size << " offset " << offset << " after " << oracle.calls
      << " comparisons";
}

TEST(QSortTest, ScriptedInconsistentAnswersKeepEveryElement) {
  // The partition's two inner pointers meet on one element that is first
  // judged greater, then less, than the pivot.
  {
    int v[7] = {0, 1, 2, 3, 4, 5, 6};
    const int32_t script[] = {1, -1, 0, 1, 0, 0, -1, -1, 1};
    Oracle oracle;
    oracle.script = script;
    oracle.scriptLength = std::size(script);
    oracle.base = reinterpret_cast<const char*>(v);
    oracle.n = 7;
    oracle.size = sizeof(int);
    QSort(v, 7, sizeof(int), AnswerFromOracle, &oracle);
    std::vector<int> sorted(v, v + 7);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(oracle.strayPointer);
  }
  // Every script of up to nine answers from {-1, 0, 1} on 7 and 8 elements
  // (then 0), which reaches each way the pointers can meet.
  std::mt19937 fill(5);
  for (uint64_t n : {7, 8}) {
    for (size_t length = 1; length <= 9; ++length) {
      int total = 1;
      for (size_t i = 0; i < length; ++i) total *= 3;
      for (int code = 0; code < total; ++code) {
        int32_t script[9];
        for (size_t i = 0, c = static_cast<size_t>(code); i < length; ++i, c /= 3) {
          script[i] = static_cast<int32_t>(c % 3) - 1;
        }
        Oracle oracle;
        oracle.script = script;
        oracle.scriptLength = length;
        ExpectRearrangement(n, 4, 0, oracle, fill);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(QSortTest, RandomInconsistentAnswersKeepEveryElement) {
  std::mt19937 fill(17);
  std::mt19937 answers(29);
  struct Shape {
    uint64_t size, offset;
  } shapes[] = {{1, 0}, {3, 0}, {3, 1}, {4, 0}, {4, 2}, {8, 0}, {8, 4}, {24, 0}, {24, 3}};
  for (const Shape& shape : shapes) {
    for (uint64_t n : {2, 6, 7, 8, 9, 20, 40, 41, 63, 64, 100, 256}) {
      for (int round = 0; round < 40; ++round) {
        Oracle oracle;
        oracle.random = &answers;
        ExpectRearrangement(n, shape.size, shape.offset, oracle, fill);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(QSortTest, BadArgumentsSortNothing) {
  auto never = [](const void*, const void*, void*) -> int32_t {
    ADD_FAILURE() << "compared";
    return 0;
  };
  int32_t values[3] = {3, 2, 1};
  QVErrorClear();
  QSort(values, 0, 4, never, nullptr);
  QSort(values, 1, 4, never, nullptr);
  QSort(nullptr, 0, 4, never, nullptr);
  QSort(values, 3, 0, never, nullptr);
  EXPECT_EQ(QVErrorCode(), 0u);

  QSort(nullptr, 3, 4, never, nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  QVErrorClear();
  QSort(values, 3, 4, nullptr, nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  QVErrorClear();
  QSort(values, 1ULL << 62, 8, never, nullptr);
  EXPECT_EQ(QVErrorCode(), QV_ERR_INVALID);
  EXPECT_EQ(values[0], 3);
}

}  // namespace
