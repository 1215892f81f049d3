// base/internal.h - what the containers and utilities offer the other
// subsystems: making room in arrays, and the fingerprint machinery.
#ifndef QVLIB_BASE_INTERNAL_H
#define QVLIB_BASE_INTERNAL_H

#include <qvlib/array.h>
#include <qvlib/assert.h>

#include <cstddef>
#include <cstdint>

namespace qv {

// ---- arrays ---------------------------------------------------------------

// Makes room for extra more elements after the count of an Array-layout
// record (typed arrays included), with the arrays' growth policy, and
// returns the first free element. The count is left to the caller. Needing
// more than the arrays' maximum fails an assertion.
template <typename A>
auto ArrayReserve(A* array, uint64_t extra, const char* file, uint32_t line)
    -> decltype(array->data) {
  const uint64_t needed = uint64_t{array->count} + extra;
  if (needed > array->capacity) {
    if (needed >= ARRAY_MAX_SIZE) qvassert_("needed < ARRAY_MAX_SIZE", file, line);
    const uint64_t capacity = ArrayNextSize(array->capacity, needed, ARRAY_MAX_SIZE);
    ArrayGrowExact_(reinterpret_cast<Array*>(array), static_cast<uint32_t>(capacity),
                    sizeof(*array->data), file, line);
  }
  return array->data + array->count;
}

// ---- fingerprints -------------------------------------------------------------

// Initialisation step: chooses the fastest fingerprint path for this CPU.
// Fingerprints called earlier choose it themselves; every path gives the
// same values.
void InitFingerprint();

// The eight tables of 256 entries: table j, entry b folds byte j of the
// state. Read-only, constant-initialised.
const uint64_t (*FingerprintTables())[256];

// Each path runs the core from state over n bytes at data and finishes the
// value (bit 0 cleared), so all of them agree bit for bit.
// Byte steps only.
uint64_t FingerprintBytePath(uint64_t state, const uint8_t* data, size_t n);
// Byte steps to an 8-byte boundary, then eight-byte table steps.
uint64_t FingerprintTablePath(uint64_t state, const uint8_t* data, size_t n);
// Carry-less multiplication folding from 16 bytes on (table steps below);
// only where FingerprintHasClmul().
uint64_t FingerprintClmulPath(uint64_t state, const uint8_t* data, size_t n);
bool FingerprintHasClmul();

// Short texts in a fixed window, for callers that gather a text from
// pieces: the window's last n bytes (n < kFingerprintWindow) are the text,
// the byte before them is 0x80 and every byte before that is zero. The
// result equals Fingerprint(text, n), with no branch on n.
inline constexpr uint32_t kFingerprintWindow = 64;
uint64_t FingerprintWindow(const uint8_t* window);

}  // namespace qv

#endif  // QVLIB_BASE_INTERNAL_H
