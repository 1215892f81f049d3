// Character classes shared by the two halves of the formatter.
#ifndef QVLIB_CORE_FORMAT_CHARS_H
#define QVLIB_CORE_FORMAT_CHARS_H

namespace qv {

// Switches rather than strchr over a short literal: on these hot paths the
// call would cost more than the whole test.
inline bool IsIntegerConversion(char c) {
  switch (c) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      return true;
    default:
      return false;
  }
}

}  // namespace qv

#endif  // QVLIB_CORE_FORMAT_CHARS_H
