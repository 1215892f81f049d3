// Reading a whole transfer from a channel and then the end of its input,
// for the tests of closes that must lose nothing.
#ifndef QVLIB_TESTS_SUPPORT_DRAIN_H
#define QVLIB_TESTS_SUPPORT_DRAIN_H

#include <qvlib/qvlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// What a reader of size bytes got.
struct Drained {
  std::vector<uint8_t> bytes;
  uint64_t count = 0;
  int32_t status = 99;  // the status of the read of size bytes
  int32_t end = 99;     // the status of the read after it: -1 for the end of input
  std::string error;    // the pending error when either read went wrong
};

// Reads size bytes, then one more read that must find the end of the input.
inline Drained ReadAllThenEnd(Channel* channel, size_t size) {
  Drained d;
  d.bytes.resize(size);
  d.status = ChannelReadBuf(channel, d.bytes.data(), size, &d.count);
  if (d.status == 0) {
    char byte;
    d.end = ChannelReadBuf(channel, &byte, 1, nullptr);
  }
  if (d.status != 0 || d.end != -1) d.error = QVErrorMessage();
  return d;
}

}  // namespace qvtest

#endif  // QVLIB_TESTS_SUPPORT_DRAIN_H
