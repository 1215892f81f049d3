// Helpers shared by the channel, server and datagram tests: reproducible
// payloads, and a check of the pending error's code and text.
#ifndef QVLIB_TESTS_SUPPORT_NETCHECK_H
#define QVLIB_TESTS_SUPPORT_NETCHECK_H

#include <gtest/gtest.h>
#include <qvlib/error.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qvtest {

// size pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// The pending error has this code and this text.
inline void ExpectError(uint64_t code, const std::string& message) {
  EXPECT_EQ(QVErrorCode(), code);
  EXPECT_EQ(std::string(QVErrorMessage()), message);
}

}  // namespace qvtest

#endif  // QVLIB_TESTS_SUPPORT_NETCHECK_H
