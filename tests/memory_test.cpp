// Heap wrappers, the out-of-memory report and anonymous mappings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ::testing::MatchesRegex;

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { QVLibInit("/bin/memtest"); }
};

TEST_F(MemoryTest, AllocateResizesAndReleases) {
  // Allocate with a null old block makes a fresh block; the later calls pass the block back in, so
  // one entry point both grows and shrinks it.
  auto* block = static_cast<char*>(Allocate(16, nullptr));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789abcdef", 16);
  // Growing from 16 bytes to 1 MiB must carry the 16 written bytes over, wherever the block ends
  // up.
  block = static_cast<char*>(Allocate(1 << 20, block));
  EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0);
  // Shrinking to 4 bytes keeps only the first 4 of them, which are still compared.
  block = static_cast<char*>(Allocate(4, block));
  EXPECT_EQ(std::memcmp(block, "0123", 4), 0);
  // errno is cleared first so that the check below proves a zero-size resize returns null without
  // setting errno.
  errno = 0;
  EXPECT_EQ(Allocate(0, block), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(Allocate(0, nullptr), nullptr);  // no block for nothing
  // The unsafe variant follows the same zero-size rule as Allocate.
  EXPECT_EQ(AllocateUnsafe(0, nullptr), nullptr);
}

// Small blocks grow by moving and large ones through realloc; every step
// across that line, up or down, keeps the bytes both sizes share.
TEST_F(MemoryTest, AllocateKeepsContentsAcrossSizes) {
  // The list jumps both ways, e.g. 4000 up to 70000, then 70000 down to 3 and 3 back up to 1024,
  // ending on 1023 after 200000.
  const uint64_t sizes[] = {1, 24, 25, 100, 1000, 1024, 1025, 4000, 70000, 3, 1024, 1, 200000, 1023};
  auto* block = static_cast<uint8_t*>(Allocate(sizes[0], nullptr));
  // Only byte 0 is seeded because the first step resizes 1 byte to 1 byte and so checks just kept
  // = 1 byte.
  block[0] = 1;
  uint64_t held = sizes[0];
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    block = static_cast<uint8_t*>(Allocate(size, block));
    ASSERT_NE(block, nullptr);
    // kept is the smaller of the old and new sizes: the step from 70000 to 3 checks 3 bytes, and
    // the step from 3 to 1024 also checks 3.
    uint64_t kept = held < size ? held : size;
    // The pattern is i * 7 + 1 cut to a byte, so index 40 must hold 281 mod 256 = 25.
    for (uint64_t i = 0; i < kept; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i * 7 + 1)) << i;
    // Every byte of the new size is rewritten, so the next step can check up to this size and not
    // only the smaller earlier one.
    for (uint64_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    held = size;
  }
  UnAllocate(block);
}

TEST_F(MemoryTest, Allocate0IsZeroFilled) {
  // Allocate0 takes no old block; every one of the 4096 bytes must read as zero.
  auto* block = static_cast<unsigned char*>(Allocate0(4096));
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  UnAllocate(block);
  // UnAllocate of null must return without effect.
  UnAllocate(nullptr);
}

TEST_F(MemoryTest, AllocateAligned) {
  // 24 is not a power of two, yet the aligned address is still expected to be a multiple of it.
  for (uint64_t alignment : {1ull, 2ull, 8ull, 64ull, 4096ull, 24ull}) {
    SCOPED_TRACE(alignment);
    void* aligned = nullptr;
    // The return value is the block to free; the aligned address inside it comes back through the
    // third argument, and only the returned block goes to UnAllocate.
    void* block = AllocateAligned(100, alignment, &aligned);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % alignment, 0u);
    EXPECT_GE(aligned, block);
    std::memset(aligned, 0xab, 100);  // the whole size is usable
    // With alignment 1 no shift is needed, so the aligned address is the block itself.
    if (alignment == 1) {
      EXPECT_EQ(aligned, block);
    }
    UnAllocate(block);
  }
}

TEST_F(MemoryTest, Strndup) {
  struct Case {
    const char* text;
    uint32_t n;
    const char* expected;
  } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"abc", 0, ""}, {"", 5, ""}};
  for (const Case& c : cases) {
    // Each copy is heap-owned and must go back through UnAllocate.
    char* copy = Strndup(c.text, c.n);
    EXPECT_STREQ(copy, c.expected);
    UnAllocate(copy);
  }
  // Not read past n characters even without a NUL.
  char unterminated[3] = {'x', 'y', 'z'};
  char* copy = Strndup(unterminated, 3);
  EXPECT_STREQ(copy, "xyz");
  UnAllocate(copy);
  char* dup = Strdup("text");
  EXPECT_STREQ(dup, "text");
  UnAllocate(dup);
}

TEST_F(MemoryTest, AllocateUnsafeFailureIsAPendingError) {
  char* block = static_cast<char*>(Allocate(8, nullptr));
  std::memcpy(block, "keepme!", 8);
  // Half of UINT64_MAX cannot be met; the unsafe variant returns null instead of aborting, and the
  // old block stays in place with its bytes, as the next check shows.
  void* result = AllocateUnsafe(UINT64_MAX / 2, block);
  EXPECT_EQ(result, nullptr);
  EXPECT_STREQ(block, "keepme!");
  char expected[128];
  // The expected text carries only the low 32 bits of the size, so UINT64_MAX / 2 appears as
  // 4294967295, and the pointer as 16 upper-case hex digits.
  snprintf(expected, sizeof(expected), "malloc failed: ptr=0x%016llX size=%lu: %s",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block)),
           static_cast<unsigned long>(static_cast<uint32_t>(UINT64_MAX / 2)), std::strerror(ENOMEM));
  EXPECT_STREQ(QVErrorMessage(), expected);
  // For a heap failure the code is plain ENOMEM, while the mapping failures below compare against
  // QV_ERROR_CODE(1, ...).
  EXPECT_EQ(QVErrorCode(), static_cast<uint64_t>(ENOMEM));
  UnAllocate(block);
}

TEST_F(MemoryTest, DumpMemStats) {
  char buffer[512];
  // The buffer must hold eight comma-separated named process figures.
  QVDumpMemStats(buffer, sizeof(buffer));
  EXPECT_THAT(buffer, MatchesRegex("VmPeak=[0-9]+, VmSize=[0-9]+, VmHWM=[0-9]+, VmRSS=[0-9]+, "
                                   "VmData=[0-9]+, VmStk=[0-9]+, VmPTE=[0-9]+, VmSwap=[0-9]+"));
  char small[10];
  // With only 10 bytes the text is cut, leaving room for the terminating NUL.
  QVDumpMemStats(small, sizeof(small));
  // Cut to size - 1 characters (the figures themselves move between calls).
  EXPECT_EQ(std::strlen(small), 9u);
  EXPECT_EQ(std::string(small).substr(0, 7), "VmPeak=");
}

// This death test has no fixture, so QVLibInit runs in the child; the report then starts with oom,
// the base name of /bin/oom.
TEST(MemoryDeathTest, OutOfMemoryReport) {
  auto big = [] {
    QVLibInit("/bin/oom");
    // A fresh request shows as ptr=0x0000000000000000 in the report, followed by the process
    // figures and strerror(ENOMEM), and then the child aborts.
    Allocate(UINT64_MAX / 2, nullptr);
  };
  EXPECT_EXIT(big(), ::testing::KilledBySignal(SIGABRT),
              "oom: \"memory_test.cpp:[0-9]+\": malloc failed: ptr=0x0000000000000000 "
              "size=4294967295, process=\\{VmPeak=[0-9]+, VmSize=[0-9]+, VmHWM=[0-9]+, "
              "VmRSS=[0-9]+, VmData=[0-9]+, VmStk=[0-9]+, VmPTE=[0-9]+, VmSwap=[0-9]+\\}: " +
                  std::string(std::strerror(ENOMEM)));
}

TEST(MemoryDeathTest, SmallRequestsCarryNoFigures) {
  // Exhaust the address space so that a 4096-byte request fails.
  auto run = [] {
    QVLibInit("/bin/oom");
    rlimit limit{};
    // Only the soft limit is lowered, to 1 GiB; a million 4096-byte requests would need 4 GiB, so
    // one of them must fail before the loop ends.
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 1ull << 30;
    setrlimit(RLIMIT_AS, &limit);
    for (int i = 0; i < (1 << 20); ++i) Allocate(4096, nullptr);
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // With the address space used up, the sanitizer's own mappings fail in
  // the abort report that follows the message, and it exits by itself.
  const auto ended = [](int status) {
    // Either an abort or a nonzero exit counts as the end of the child.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
           (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  };
#else
  const auto ended = ::testing::KilledBySignal(SIGABRT);
#endif
  EXPECT_EXIT(run(), ended,
              "malloc failed: ptr=0x0000000000000000 size=4096: " + std::string(std::strerror(ENOMEM)));
}

TEST(MemoryDeathTest, StrdupOfNull) {
  auto run = [] {
    QVLibInit("/bin/dup");
    // Strdup of null aborts with a report that shows the zero pointer.
    Strdup(nullptr);
  };
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGABRT),
              "dup: \"memory_test.cpp:[0-9]+\": strdup failed: ptr=0x0000000000000000");
}

// A size and alignment whose sum does not fit in 64 bits cannot be met:
// the out-of-memory report, not a block shrunk by the wrapped sum.
TEST(MemoryDeathTest, AlignedRequestsBeyondTheAddressSpace) {
  struct Case {
    uint64_t size, alignment;
  };
  // Each wrapped figure is size + alignment - 1 modulo 2^64; for example 100 + (2^64 - 16) - 1 =
  // 83.
  const Case cases[] = {
      {100, 0xFFFFFFFFFFFFFFF0},  // wraps to 83 bytes
      {3, UINT64_MAX},            // wraps to 1 byte
      {4096, 0xFFFFFFFFFFFFF001}, // wraps to 0: realloc would free the block
  };
  for (const Case& c : cases) {
    auto run = [&c] {
      QVLibInit("/bin/oom");
      void* aligned = nullptr;
      AllocateAligned(c.size, c.alignment, &aligned);
      // If AllocateAligned returned, the child prints and exits with 0, which fails the
      // expectation of a SIGABRT.
      std::fprintf(stderr, "returned, aligned %p\n", aligned);
      std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGABRT),
                "oom: \"memory_test.cpp:[0-9]+\": malloc failed: ptr=0x[0-9A-Fa-f]{16} "
                "size=4294967295, process=\\{VmPeak=[0-9]+.*\\}: " +
                    std::string(std::strerror(ENOMEM)))
        << c.size << " " << c.alignment;
  }
}

TEST(MemoryDeathTest, AlignmentZero) {
  void* aligned;
  // A zero alignment trips an assertion inside the library before any allocation is made.
  EXPECT_DEATH(AllocateAligned(8, 0, &aligned), "'align > 0' failed at qvlib/qvlib:[0-9]+");
}

TEST_F(MemoryTest, MapUnmapRemap) {
  // errno is set to 5 first so the check below shows that a zero-length map returns null and
  // resets errno to 0.
  errno = 5;
  EXPECT_EQ(MemoryMap(0), nullptr);
  EXPECT_EQ(errno, 0);
  auto* map = static_cast<unsigned char*>(MemoryMap(8192));
  ASSERT_NE(map, nullptr);
  // A fresh anonymous mapping is zero-filled.
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(map[i], 0);
  for (int i = 0; i < 8192; ++i) map[i] = static_cast<unsigned char>(i * 7);
  // Shrinking from 8192 to 4096 bytes keeps the first 4096 bytes in place.
  map = static_cast<unsigned char*>(MemoryRemap(map, 8192, 4096));
  ASSERT_NE(map, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(map[i], static_cast<unsigned char>(i * 7)) << i;
  map = static_cast<unsigned char*>(MemoryRemap(map, 4096, 1 << 20));
  ASSERT_NE(map, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(map[i], static_cast<unsigned char>(i * 7)) << i;
  // After growing to 1 MiB the added pages read as zero; one byte per 4096-byte page is sampled.
  for (int i = 4096; i < (1 << 20); i += 4096) ASSERT_EQ(map[i], 0) << i;
  // Remapping to size 0 returns null.
  EXPECT_EQ(MemoryRemap(map, 1 << 20, 0), nullptr);
  // Unmapping null reports success as 1.
  EXPECT_EQ(MemoryUnmap(nullptr, 10), 1);
  // A remap from null with old size 0 acts as a fresh 100-byte map.
  void* fresh = MemoryRemap(nullptr, 0, 100);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(MemoryUnmap(fresh, 100), 1);
}

TEST_F(MemoryTest, MapFailureIsAPlatformError) {
  EXPECT_EQ(MemoryMap(UINT64_MAX / 2), nullptr);
  // On a platform failure errno is set to -1, and the real errno travels in QVErrorCode as
  // QV_ERROR_CODE(1, ENOMEM).
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, ENOMEM));
  // Address 1 is not page-aligned, so the unmap is refused with EINVAL and the wrapper returns 0.
  EXPECT_EQ(MemoryUnmap(reinterpret_cast<void*>(1), 4096), 0);  // unaligned
  EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, EINVAL));
}

}  // namespace
