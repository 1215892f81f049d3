// InZone: runs a test body in a child process with TZ set, so that a zone
// never leaks into other tests; the child prints its own failures.
#ifndef QVLIB_TESTS_IN_ZONE_H
#define QVLIB_TESTS_IN_ZONE_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

template <typename Body>
void InZone(const char* zone, Body body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    setenv("TZ", zone, 1);
    tzset();
    body();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failures in zone " << zone;
}

#endif  // QVLIB_TESTS_IN_ZONE_H
