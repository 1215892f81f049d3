// The Base64 kernels: every instruction-set level gives the scalar results.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>

#include <random>
#include <string>

#include "text/internal.h"

namespace {

using qv::Base64Level;

std::string Coded(Base64Level level, bool decode, const std::string& in, int lines) {
  const Base64Level previous = qv::Base64SetLevel(level);
  UByteArray out = {};
  if (decode) {
    Base64Decode(&out, in.data(), static_cast<uint32_t>(in.size()));
  } else {
    Base64Encode(&out, in.data(), static_cast<uint32_t>(in.size()), lines);
  }
  qv::Base64SetLevel(previous);
  std::string text(reinterpret_cast<char*>(out.data), out.count);
  ArrayFree(&out);
  return text;
}

TEST(Base64Kernels, EveryLevelMatchesScalar) {
  std::mt19937 rng(11);
  const int best = static_cast<int>(qv::Base64BestLevel());
  for (size_t n : {0u, 1u, 11u, 12u, 15u, 16u, 23u, 24u, 27u, 28u, 29u, 52u, 57u, 58u, 100u,
                   1000u, 65537u}) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (int lines : {0, 1}) {
      const std::string text = Coded(Base64Level::kScalar, false, data, lines);
      ASSERT_EQ(Coded(Base64Level::kScalar, true, text, 0), data);
      for (int level = 1; level <= best; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << level << " n " << n << " lines " << lines);
        EXPECT_EQ(Coded(static_cast<Base64Level>(level), false, data, lines), text);
        EXPECT_EQ(Coded(static_cast<Base64Level>(level), true, text, 0), data);
      }
    }
  }
}

TEST(Base64Kernels, ForeignBytesAnywhereInAVectorBlock) {
  // One foreign byte at every position of a long text: the vector decoders
  // must hand that block to the byte path and resume after it.
  std::mt19937 rng(12);
  std::string data(300, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string text = Coded(Base64Level::kScalar, false, data, 0);
  const int best = static_cast<int>(qv::Base64BestLevel());
  for (size_t at = 0; at <= text.size(); at += 7) {
    for (const char* junk : {"\n", "=", "\xff", " \r\n", "*"}) {
      std::string noisy = text;
      noisy.insert(at, junk);
      for (int level = 0; level <= best; ++level)
        ASSERT_EQ(Coded(static_cast<Base64Level>(level), true, noisy, 0), data)
            << "level " << level << " at " << at;
    }
  }
  // Every character outside the alphabet is rejected by the vector checks.
  for (int c = 0; c < 256; ++c) {
    std::string block(64, 'A');
    block[c % 64] = static_cast<char>(c);
    const std::string expected = Coded(Base64Level::kScalar, true, block, 0);
    for (int level = 1; level <= best; ++level)
      EXPECT_EQ(Coded(static_cast<Base64Level>(level), true, block, 0), expected) << c;
  }
}

}  // namespace
