/*
 * Crash reports: the call stack of a running program, and a child that
 * faults after QVLibInit, reports on standard error and still ends by its
 * signal, as the shell and the service manager expect.
 */
#include <qvlib/qvlib.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void count_frame(void* arg, uint64_t address, const char* module, const char* function,
                        const char* file, int32_t line) {
  (void)address, (void)module, (void)file, (void)line;
  if (strcmp(function, "main") == 0) *(int*)arg = 1;
}

static void fault(void) {
  volatile int* nowhere = NULL;
  *nowhere = 1; /* an invalid memory access */
}

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  /* A backtrace names functions, files and lines (build with -g). */
  int sawMain = 0;
  QVBacktraceInit();
  QVBacktrace* trace = QVBacktraceGet();
  QVBacktracePrint(trace, count_frame, &sawMain);
  QVBacktraceFree(trace);

  /* The child's report goes to standard error; the environment variable QV
   * (for example QV=nocrashdump,nocrashlog,nocrashsyslog) leaves the core
   * file, the error log and the system log out. */
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    fault();
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  int bySignal = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
  printf("main %s in the backtrace; the child %s by SIGSEGV\n", sawMain ? "is" : "is not",
         bySignal ? "ended" : "did not end");
  return sawMain && bySignal ? 0 : 1;
}
