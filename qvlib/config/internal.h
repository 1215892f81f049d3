// config/internal.h - what the configuration reader offers the key store:
// the reading of text whose length may exceed 32 bits (a whole file read).
#ifndef QVLIB_CONFIG_INTERNAL_H
#define QVLIB_CONFIG_INTERNAL_H

#include <qvlib/config.h>

#include <cstddef>
#include <cstdint>

namespace qv::config {

// ReadConfigFile_ over a buffer of any length (buffer not NULL).
int32_t ReadText(const char* fileName, const char* buffer, size_t length, int32_t depth,
                 ConfigLineHandler handler, void* arg);

}  // namespace qv::config

#endif  // QVLIB_CONFIG_INTERNAL_H
