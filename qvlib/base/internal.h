// base/internal.h - what the containers and utilities offer the other
// subsystems: the fingerprint machinery.
#ifndef QVLIB_BASE_INTERNAL_H
#define QVLIB_BASE_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace qv {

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

}  // namespace qv

#endif  // QVLIB_BASE_INTERNAL_H
