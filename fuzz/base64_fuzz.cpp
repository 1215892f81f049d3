// Base64: decoding any bytes stays in bounds and every kernel agrees;
// encoding then decoding gives the input back, with or without line breaks.
#include <qvlib/qvlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text/internal.h"

#include "fuzz_support.h"

namespace {

// Compares count first, and skips memcmp when the count is 0, so an empty array's data pointer is
// never handed to it.
bool Same(const UByteArray& a, const UByteArray& b) {
  return a.count == b.count && (a.count == 0 || std::memcmp(a.data, b.data, a.count) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  const char* text = reinterpret_cast<const char*>(data);
  const qv::Base64Level best = qv::Base64BestLevel();

  UByteArray reference = {};
  // The scalar decoder gives the reference; the loop then compares levels 1 up to the best level
  // against it.
  qv::Base64SetLevel(qv::Base64Level::kScalar);
  Base64Decode(&reference, text, n);
  for (int level = 1; level <= static_cast<int>(best); ++level) {
    qv::Base64SetLevel(static_cast<qv::Base64Level>(level));
    UByteArray decoded = {};
    Base64Decode(&decoded, text, n);
    Check(Same(decoded, reference));
    ArrayFree(&decoded);
  }
  ArrayFree(&reference);

  for (int lines = 0; lines <= 1; ++lines) {
    qv::Base64SetLevel(best);
    UByteArray encoded = {};
    Base64Encode(&encoded, data, n, lines);
    // Four characters per started group of three bytes, plus two per started line of 76
    // characters: n = 100 gives 34 * 4 = 136, then (136 + 75) / 76 = 2 lines, so 136 + 4 = 140.
    Check(encoded.count == (n + 2) / 3 * 4 + (lines ? ((n + 2) / 3 * 4 + 75) / 76 * 2 : 0));
    // Every level, scalar included, must encode identically and decode back to the input.
    for (int level = 0; level <= static_cast<int>(best); ++level) {
      qv::Base64SetLevel(static_cast<qv::Base64Level>(level));
      UByteArray again = {};
      Base64Encode(&again, data, n, lines);
      Check(Same(again, encoded));
      UByteArray decoded = {};
      Base64Decode(&decoded, reinterpret_cast<const char*>(encoded.data), encoded.count);
      Check(decoded.count == n && (n == 0 || std::memcmp(decoded.data, data, n) == 0));
      ArrayFree(&again);
      ArrayFree(&decoded);
    }
    ArrayFree(&encoded);
  }
  // Leaves the best level set for the next input.
  qv::Base64SetLevel(best);
  return 0;
}
