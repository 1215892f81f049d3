/* A service program for the daemon tests, in plain C against the public
 * headers. Its command line, after the daemon options:
 *   wait       logs "body waiting" and sleeps until the process is stopped;
 *   return N   logs "body returning N" and returns N from main.
 * Built twice: with main exported (found as the service body) and without. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <qvlib/qvlib.h>

int main(int argc, char** argv) {
  int32_t count = argc;
  QVLibInit(argv[0]);
  QVSetDaemon(&count, argv);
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
