// Look-ups in the generated character tables (unicode_tables.cpp).
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/unicode.h>

#include "text/unicode_tables.h"

namespace {

// The layouts are part of the ABI: pin their sizes.
static_assert(sizeof(QVCClassTable) == 60928);
static_assert(sizeof(QVCClassDataTable) == 32000);
static_assert(sizeof(QVCClassExTable) == 7168);
static_assert(sizeof(QVAlphaTable) == 5888);
static_assert(sizeof(QVNumericTable) == 50688);
static_assert(sizeof(QVAccentTable) == 33280);
static_assert(sizeof(QVNormalTable) == 35328);
static_assert(sizeof(QVCaseTable) == 16896);
static_assert(sizeof(QVNameTable) == 17920);

// Finds the offset of c's name in a two-level table with 256-entry blocks; an offset of 0 gives
// nullptr rather than the empty word at the pool's start.
const char* LetterName(uint32_t c) {
  // For c = 0x141 this reads index[1]: if that entry is 0 the whole block shares value[1],
  // otherwise value[entry + 0x41].
  const uint16_t offset = qv::UnicodeLookup<256>(c2u_conv_name__, c);
  return offset == 0 ? nullptr : qv::kLetterNamePool + offset;
}

}  // namespace

extern "C" {

QV_API double UCS2GetCharNumericValue(uint16_t unit) {
  return qv::UnicodeLookup<64>(c2u_conv_numeric__, unit);
}

QV_API double UCS4GetCharNumericValue(uint32_t code_point) {
  // UnicodeLookup requires c below QV_UNICODE_LIMIT, so larger values return -1.0 instead of
  // indexing past the table.
  if (code_point >= QV_UNICODE_LIMIT) return -1.0;
  return qv::UnicodeLookup<64>(c2u_conv_numeric__, code_point);
}

QV_API const char* UCS2GetCharLetterName(uint16_t unit) { return LetterName(unit); }

QV_API const char* UCS4GetCharLetterName(uint32_t code_point) {
  // The same limit as the numeric look-up applies; out-of-range code points have no name.
  if (code_point >= QV_UNICODE_LIMIT) return nullptr;
  return LetterName(code_point);
}

}  // extern "C"
