// text/unicode_tables.h - what the generated character tables share with
// the library's own code.
#ifndef QVLIB_TEXT_UNICODE_TABLES_H
#define QVLIB_TEXT_UNICODE_TABLES_H

#include <qvlib/unicode.h>

#include <cstdint>

namespace qv {

// Size of the letter-name pool of tables.cpp.
inline constexpr uint32_t kLetterNamePoolSize = 7783;

// The letter names, NUL-terminated words addressed by the offsets of
// c2u_conv_name__; offset 0 is the empty word.
extern const char kLetterNamePool[kLetterNamePoolSize];

// Value of code point c (below QV_UNICODE_LIMIT) in a two-level table of
// block size B: one index read, one value read.
template <uint32_t B, typename Table>
inline auto UnicodeLookup(const Table& table, uint32_t c) {
  static_assert((B & (B - 1)) == 0, "blocks are a power of two");
  const uint16_t entry = table.index[c / B];
  return entry == 0 ? table.value[c / B] : table.value[entry + c % B];
}

}  // namespace qv

#endif  // QVLIB_TEXT_UNICODE_TABLES_H
