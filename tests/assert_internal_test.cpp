// The crash-options word and its adjustment from the environment.
#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
#include <stdlib.h>

#include "core/internal.h"

namespace {

// Each case sets the word, puts its text in QV and reads the environment again; the table shows
// that words are split at commas and spaces, that a later word undoes an earlier one, and that
// words in other case or with extra letters change nothing.
TEST(CrashOptions, FromEnvironment) {
  struct Case {
    const char* value;
    uint32_t before;
    uint32_t after;
  } cases[] = {
      {"", 0x3b00, 0x3b00},
      {"crashstack", 0x3b00, 0x3f00},
      {"nocrashdump,nocrashlog", 0x3b00, 0x2300},
      {"crashstack nocrashstack", 0x3b00, 0x3b00},
      {"nocrashsyslog, crashdump", 0x0100, 0x1100},
      {"CrashStack crashstack2 other", 0x3b00, 0x3b00},  // case matters, whole words only
      {",,crashlog,,", 0x0000, 0x0800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    qv::SetCrashOptions(c.before);
    setenv("QV", c.value, 1);
    qv::CrashOptionsFromEnvironment();
    EXPECT_EQ(qv::CrashOptions(), c.after);
  }
  // Clears QV and puts back the starting word, so the tests that follow see neither this run's
  // text nor its result.
  unsetenv("QV");
  qv::SetCrashOptions(0x3b00);
}

TEST(CrashOptions, Verbosity) {
  qv::SetCrashOptions(0x3b00 | CRASH_STACK);
  QVAssertSetVerbosity(0);
  EXPECT_EQ(qv::CrashOptions(), static_cast<uint32_t>(CRASH_STDERR | CRASH_SYSLOG));
  QVAssertSetVerbosity(1);
  EXPECT_EQ(qv::CrashOptions(), 0x3b00u);  // CRASH_STACK stays off
}

}  // namespace
