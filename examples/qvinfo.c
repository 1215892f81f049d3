/*
 * qvinfo - shows the library's runtime spine at work: identity values,
 * process figures, and an error raised, re-raised and printed.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>

static int open_settings(const char* path) {
  /* A failure deep down: raise it where it happens... */
  QVErrorThrow(QV_ERR_INVALID, "no settings file \"%s\"", path);
  return 0;
}

static int load_configuration(void) {
  if (!open_settings("/etc/qvinfo.conf")) {
    /* ...and add context on the way out. */
    QVErrorRethrow("cannot load the configuration");
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  char executable[512];
  char figures[512];
  QVDumpMemStats(figures, sizeof(figures));
  printf("version      %s\n", QVVersionString());
  printf("architecture %s\n", QVArchitecture());
  printf("kernel       %s (%u.%u)\n", KernelVersionString(), KernelVersionMajor(),
         KernelVersionMinor());
  printf("host         %s\n", HostName());
  printf("program      %s\n", QVProgramName());
  printf("executable   %s\n", QVExecutable(executable, sizeof(executable)) ? executable : "?");
  printf("thread       %s\n", ThreadGetName());
  printf("memory       %s\n", figures);
  fflush(stdout);

  if (!load_configuration()) {
    QVSetMessageStream(1, stdout);
    printf("\nerror code   (%u, %u)\n", (unsigned)(QVErrorCode() >> 32),
           (unsigned)(QVErrorCode() & 0xffffffffu));
    QVMessageError(3, "qvinfo stopped");
    printf("error stack:\n");
    QVErrorPrintStack();
  }
  return 0;
}
