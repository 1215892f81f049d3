// qvlib/assert_internal.h - the crash-options word, for the crash handlers.
#ifndef QVLIB_ASSERT_INTERNAL_H
#define QVLIB_ASSERT_INTERNAL_H

#include <cstdint>

namespace qv {

uint32_t CrashOptions();
void SetCrashOptions(uint32_t options);

// Adjusts the crash options from the words of the environment variable "QV".
void CrashOptionsFromEnvironment();

}  // namespace qv

#endif  // QVLIB_ASSERT_INTERNAL_H
