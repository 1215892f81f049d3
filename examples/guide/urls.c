/*
 * URLs and dates: a reference resolved against a base, its normal form and
 * fingerprint, and an HTTP date printed and read back.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  URL base, link, normal;
  URLInit(&base);
  URLInit(&link);
  URLInit(&normal);
  UByteArray text = {0};
  int ok = URLParse("http://Example.COM/docs/guide/index.html", &base, NULL, 1) &&
           URLParse("../api/./channels.html?v=2", &link, &base, 1);
  if (!ok) return 1;
  URLNormalize(&normal, &link);
  URLPrint(&text, &normal);
  printf("%s (fingerprint %016llx)\n", (const char*)text.data,
         (unsigned long long)URLFingerprint(&normal, 0));
  ok = strcmp((const char*)text.data, "http://example.com/docs/api/channels.html?v=2") == 0;
  /* Texts that other parsers could read as naming another host are refused. */
  ok = ok && !URLParse("http://evil.example\\@good.example/", &link, NULL, 1);

  /* 2009-01-05 10:00:00 UTC, in milliseconds since 1970. */
  int64_t when = 1231149600000LL;
  char date[40];
  ok = ok && PrintTimeRFC822(date, when);
  printf("%s\n", date);
  ok = ok && strcmp(date, "Mon, 5 Jan 2009 10:00:00 GMT") == 0 &&
       ParseDateTime(date) == when / 1000;

  ArrayFree(&text);
  URLFree(&normal);
  URLFree(&link);
  URLFree(&base);
  return ok ? 0 : 1;
}
