#include <gtest/gtest.h>
#include <qvlib/qvlib.h>
TEST(Smoke, Init) { QVLibInit("/a/b/prog.exe"); EXPECT_STREQ(QVProgramName(), "prog.exe"); }
