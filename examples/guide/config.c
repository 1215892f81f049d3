/*
 * Configuration: keys loaded from text into the process-wide store, read
 * with defaults, and changed at run time.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>
#include <string.h>

/* Each line holds a key and its value; the quotes let the name keep its space, which the check
   below expects to read back as "front end". */
static const char settings[] =
    "# one key and its value a line\n"
    "server.port 8080\n"
    "server.name \"front end\"\n"
    "server.tls true\n";

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  if (!LoadConfigurationKeys(settings, (uint32_t)strlen(settings))) {
    QVMessageError(3, "cannot load the settings");
    return 1;
  }
  UByteArray name = {0};
  ConfigKeyGetString("server.name", "", &name);
  /* The second argument is the default, returned only when the key is undefined; here the store
     holds 8080. */
  uint64_t port = ConfigKeyGetULong("server.port", 80);
  int32_t tls = ConfigKeyGetBoolean("server.tls", 0);
  uint64_t threads = ConfigKeyGetULong("server.threads", 4); /* undefined: the default */
  printf("%s on port %llu, tls %d, %llu threads\n", (const char*)name.data,
         (unsigned long long)port, tls, (unsigned long long)threads);

  int ok = strcmp((const char*)name.data, "front end") == 0 && port == 8080 && tls == 1 &&
           threads == 4;
  /* A run-time change: the next read returns 8443, not the loaded 8080. */
  ConfigKeyReplaceString("server.port", "8443");
  ok = ok && ConfigKeyGetULong("server.port", 80) == 8443;
  ArrayFree(&name);
  return ok ? 0 : 1;
}
