// qvlib/init_internal.h - what initialisation leaves for other families.
#ifndef QVLIB_INIT_INTERNAL_H
#define QVLIB_INIT_INTERNAL_H

#include <cstdint>

namespace qv {

// Seconds since 1970 at QVLibInit; 0 before it.
int64_t ProcessStartTime();

// QVLibSetEmbedded / QVLibKeepGlobalExceptionHandler were called.
bool IsEmbedded();
bool KeepsPreviousFilter();

}  // namespace qv

#endif  // QVLIB_INIT_INTERNAL_H
