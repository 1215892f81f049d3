/*
 * Errors: raise where a failure happens, add context on the way out, and
 * read or log the pending error at the top.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>
#include <string.h>

static int32_t parse_port(const char* text) {
  int32_t error = 0;
  uint64_t port = ParseULong(text, (uint32_t)strlen(text), 10, &error);
  if (error != 0 || port == 0 || port > 65535) {
    QVErrorThrow(QV_ERR_INVALID, "bad port \"%s\"", text);
    return 0;
  }
  return (int32_t)port;
}

static int32_t read_settings(const char* portText) {
  int32_t port = parse_port(portText);
  if (port == 0) {
    QVErrorRethrow("cannot read the settings");
    return 0;
  }
  return port;
}

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  if (read_settings("8080") != 8080) return 1;
  if (read_settings("80x") != 0) return 1;

  /* The pending error carries the code of the first raise and the text of
   * the last context added. */
  if (QVErrorCode() != QV_ERR_INVALID) return 1;
  printf("failed: %s\n", QVErrorMessage());
  QVErrorClear();
  return QVErrorCode() == 0 ? 0 : 1;
}
