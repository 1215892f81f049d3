// The fingerprint's three paths (byte steps, eight-byte table steps and
// carry-less multiplication folding) and its fixed window agree bit for
// bit, and its tables are the ones the polynomial defines.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/internal.h"

namespace {

constexpr uint64_t kPolynomial = 0xf48fc4ebab65b981ULL;
constexpr uint64_t kFirstPower = 0x7a47e275d5b2dcc0ULL;
constexpr uint64_t kEmpty = 0x8000000000000000ULL;

TEST(FingerprintTables, FollowThePowersOfTheFirstPower) {
  uint64_t power[64];
  power[0] = kFirstPower;
  for (int i = 1; i < 64; ++i) {
    power[i] = (power[i - 1] & 1) ? (power[i - 1] ^ kPolynomial) >> 1 : power[i - 1] >> 1;
  }
  ASSERT_EQ(power[63], 0x5a49120bb14eba8cULL);
  const uint64_t(*tables)[256] = qv::FingerprintTables();
  EXPECT_EQ(tables[7][128], kFirstPower);
  EXPECT_EQ(tables[0][1], 0x5a49120bb14eba8cULL);
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(tables[j][0], 0U) << j;
    for (int b = 0; b < 256; ++b) {
      uint64_t expected = 0;
      for (int c = 0; c < 8; ++c) {
        if ((b >> c) & 1) expected ^= power[63 - 8 * j - c];
      }
      ASSERT_EQ(tables[j][b], expected) << "table " << j << " entry " << b;
    }
  }
}

// Random lengths around every boundary the folding path has (16-byte blocks,
// the 64-byte lanes, the eight-byte tail), random alignments and random
// starting states, odd ones included.
TEST(FingerprintPaths, AgreeOnRandomLengthsAndAlignments) {
  if (!qv::FingerprintHasClmul()) GTEST_SKIP() << "no carry-less multiply on this CPU";
  std::mt19937_64 rng(1);
  std::vector<uint8_t> buffer(70000 + 16);
  for (auto& byte : buffer) byte = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (int i = 0; i < 300; ++i) lengths.push_back(rng() % 70000);
  lengths.push_back(65536);
  lengths.push_back(70000);
  for (size_t n : lengths) {
    size_t offset = rng() % 16;
    uint64_t state = (rng() % 4 == 0) ? kEmpty : rng();
    const uint8_t* data = buffer.data() + offset;
    uint64_t bytes = qv::FingerprintBytePath(state, data, n);
    ASSERT_EQ(qv::FingerprintTablePath(state, data, n), bytes) << n << " at " << offset;
    ASSERT_EQ(qv::FingerprintClmulPath(state, data, n), bytes) << n << " at " << offset;
  }
}

TEST(FingerprintPaths, TableAgreesWithBytesWithoutClmul) {
  std::mt19937_64 rng(2);
  std::vector<uint8_t> buffer(5000);
  for (auto& byte : buffer) byte = static_cast<uint8_t>(rng());
  for (int i = 0; i < 500; ++i) {
    size_t offset = rng() % 8;
    size_t n = rng() % (buffer.size() - offset);
    uint64_t state = rng();
    ASSERT_EQ(qv::FingerprintTablePath(state, buffer.data() + offset, n),
              qv::FingerprintBytePath(state, buffer.data() + offset, n));
  }
}

// Zero bytes, all-ones bytes and a single set bit walk every table entry's
// extremes through the folding constants.
TEST(FingerprintPaths, AgreeOnSpecialPatterns) {
  if (!qv::FingerprintHasClmul()) GTEST_SKIP() << "no carry-less multiply on this CPU";
  for (uint8_t fill : {0x00, 0xff, 0x80, 0x01}) {
    std::vector<uint8_t> data(1024, fill);
    for (uint64_t state : {kEmpty, uint64_t{0}, ~uint64_t{0}, uint64_t{1}}) {
      EXPECT_EQ(qv::FingerprintClmulPath(state, data.data(), data.size()),
                qv::FingerprintBytePath(state, data.data(), data.size()));
    }
  }
  std::vector<uint8_t> data(512, 0);
  for (size_t bit = 0; bit < data.size() * 8; bit += 7) {
    data[bit / 8] = static_cast<uint8_t>(1U << (bit % 8));
    ASSERT_EQ(qv::FingerprintClmulPath(kEmpty, data.data(), data.size()),
              qv::FingerprintBytePath(kEmpty, data.data(), data.size()))
        << bit;
    data[bit / 8] = 0;
  }
}

// Every length the window takes, random bytes and all-ones bytes: the
// window's result is the plain fingerprint of the text at its end.
TEST(FingerprintWindow, EqualsTheFingerprintOfItsText) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 20; ++round) {
    for (uint32_t n = 0; n < qv::kFingerprintWindow; ++n) {
      uint8_t window[qv::kFingerprintWindow] = {};
      uint8_t* text = window + qv::kFingerprintWindow - n;
      for (uint32_t i = 0; i < n; ++i) text[i] = round == 0 ? 0xff : static_cast<uint8_t>(rng());
      text[-1] = 0x80;
      ASSERT_EQ(qv::FingerprintWindow(window), qv::FingerprintBytePath(kEmpty, text, n))
          << n << " bytes, round " << round;
    }
  }
}

}  // namespace
