/*
 * Files and directories: a scratch directory under the temporary
 * directory, a file written and copied into it, a walk over its entries,
 * and its removal.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int32_t count_entry(const char* name, void* argument) {
  (void)name;
  (*(uint32_t*)argument)++;
  return 1; /* go on */
}

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  UByteArray directory = {0};
  AppendTemporaryDirectory(&directory); /* "/tmp/" unless TMPDIR says otherwise */
  UByteArray name = {0};
  UByteArrayPrintf(&name, "qvlib-guide-%d", (int)getpid());
  if (!DirectoryCreate((const char*)directory.data, (const char*)name.data, 0)) {
    QVMessageError(3, "cannot create %s", (const char*)directory.data);
    return 1;
  }

  UByteArrayPrintf(&directory, "%s", (const char*)name.data);
  UByteArray path = {0};
  UByteArrayPrintf(&path, "%s/notes.txt", (const char*)directory.data);
  FILE* stream = fopen((const char*)path.data, "w");
  if (stream == NULL) return 1;
  fputs("first line\n", stream);
  fclose(stream);

  UByteArray copy = {0};
  UByteArrayPrintf(&copy, "%s/notes.bak", (const char*)directory.data);
  int ok = FileCopy((const char*)path.data, (const char*)copy.data, NULL) == 1 &&
           FileSize((const char*)copy.data) == 11;

  uint32_t entries = 0;
  DirectoryEnumerate((const char*)directory.data, count_entry, &entries);
  printf("%u entries in %s\n", entries, (const char*)directory.data);
  ok = ok && entries == 2;

  ok = DirectoryRemoveContents((const char*)directory.data) && ok;
  ok = DirectoryRemove((const char*)directory.data) && ok;
  ArrayFree(&copy);
  ArrayFree(&path);
  ArrayFree(&name);
  ArrayFree(&directory);
  return ok ? 0 : 1;
}
