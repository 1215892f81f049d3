/* A service program for the daemon tests, in plain C against the public
 * headers. Its command line, after the daemon options:
 *   wait       logs "body waiting" and sleeps until the process is stopped;
 *   return N   logs "body returning N" and returns N from main;
 *   serve      logs "serving", then rotates its log on each SIGHUP (logging
 *              "rotated") and returns 0 on SIGTERM (logging "stopping"), as
 *              a daemon program does.
 * Built twice: with main exported (found as the service body) and without. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <qvlib/qvlib.h>

static int Serve(const sigset_t* signals) {
  QVMessage(QV_LEVEL_TIMESTAMP, "serving");
  for (;;) {
    int number = 0;
    if (sigwait(signals, &number) != 0) continue;
    if (number == SIGTERM) break;
    QVDaemonRotateLog(NULL, NULL, NULL, -1);
    QVMessage(QV_LEVEL_TIMESTAMP, "rotated");
  }
  QVMessage(QV_LEVEL_TIMESTAMP, "stopping");
  return 0;
}

int main(int argc, char** argv) {
  int32_t count = argc;
  QVLibInit(argv[0]);
  /* Blocked from the start, so that a signal sent as soon as the pid file
   * names the daemon waits for sigwait. */
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  if (strcmp(argv[argc - 1], "serve") == 0) sigprocmask(SIG_BLOCK, &signals, NULL);
  QVSetDaemon(&count, argv);
  if (count >= 2 && strcmp(argv[1], "serve") == 0) return Serve(&signals);
  if (count >= 2 && strcmp(argv[1], "wait") == 0) {
    QVMessage(QV_LEVEL_TIMESTAMP, "body waiting");
    for (;;) pause();
  }
  if (count >= 3 && strcmp(argv[1], "return") == 0) {
    QVMessage(QV_LEVEL_TIMESTAMP, "body returning %s", argv[2]);
    return atoi(argv[2]);
  }
  QVMessage(QV_LEVEL_ERROR, "unknown command");
  return 2;
}
