// text/internal.h - what the encodings and character tables offer the other
// subsystems: the Base64 kernels' selection, for tests and benchmarks.
#ifndef QVLIB_TEXT_INTERNAL_H
#define QVLIB_TEXT_INTERNAL_H


namespace qv {

// ---- base64 -------------------------------------------------------------------

// Instruction-set levels of the Base64 kernels.
enum class Base64Level { kScalar = 0, kSsse3 = 1, kAvx2 = 2 };

// The best level this processor runs.
Base64Level Base64BestLevel();

// Makes Base64Encode and Base64Decode use the given level (at most the best
// one; a higher request is lowered) and returns the level in force before.
// Process-wide; meant for tests and benchmarks, not for concurrent use.
Base64Level Base64SetLevel(Base64Level level);

}  // namespace qv

#endif  // QVLIB_TEXT_INTERNAL_H
