// The main of every test program. ctest runs the programs with the crash
// outputs switched off; a program started by hand, often from the source
// tree, would otherwise leave an error log and a core file in its working
// directory each time a death test or a sanitizer report ends a process
// that had initialised the library. A QV already in the environment (the
// crash tests set their own for the children they start) is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QV", "nocrashdump,nocrashlog,nocrashsyslog", 0);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
