/*
 * Processes: a child started from an argument list (no shell: the quotes and
 * the semicolon below reach it as plain bytes), its output read through a
 * pipe (the child inherits nothing else), and its exit status.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  int output[2];
  if (pipe(output) != 0) return 1;
  char* arguments[] = {"printf", "%s|", "two words", "'quoted'; not a command", NULL};
  /* The three streams are this process's own (0, 1, 2) or all chosen: here
   * stdout is the pipe, stdin and stderr the null device (-1). */
  Process* child = ProcessExecuteDontInheritHandles("/usr/bin/printf", arguments, NULL, -1,
                                                    output[1], -1);
  close(output[1]);
  if (child == NULL) {
    QVMessageError(3, "cannot start printf");
    return 1;
  }

  char text[256];
  size_t length = 0;
  ssize_t n;
  while ((n = read(output[0], text + length, sizeof(text) - 1 - length)) > 0) length += (size_t)n;
  text[length] = '\0';
  close(output[0]);

  int32_t exitCode = -1, signal = -1;
  if (!ProcessWait(child, 1, &exitCode, &signal)) return 1;
  printf("child wrote \"%s\", exit code %d, signal %d\n", text, exitCode, signal);
  return strcmp(text, "two words|'quoted'; not a command|") == 0 && exitCode == 0 && signal == 0
             ? 0
             : 1;
}
