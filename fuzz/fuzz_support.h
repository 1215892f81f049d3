// What the fuzz targets share.
#ifndef QVLIB_FUZZ_SUPPORT_H
#define QVLIB_FUZZ_SUPPORT_H

#include <sched.h>

// A property the target checks; a broken one stops the fuzzer with a crash.
inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Moves the process into a fresh network namespace once, so that name
// look-ups made by the target can never leave the machine; false when the
// namespace cannot be had.
inline bool Isolated() {
  static int state = -1;
  if (state < 0) state = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
  return state == 1;
}

#endif  // QVLIB_FUZZ_SUPPORT_H
