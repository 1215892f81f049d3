/*
 * qvserve - the request side: reading one HTTP/1.x request head from a
 * channel, and turning its target into a file under the document root.
 */
#ifndef QVSERVE_REQUEST_H
#define QVSERVE_REQUEST_H

#include <qvlib/qvlib.h>

#include <sys/stat.h>

/* Limits on what a client may send. */
#define QVSERVE_MAX_REQUEST_LINE 8192 /* longer: 414 */
#define QVSERVE_MAX_HEADER_LINE 8192  /* longer: 431 */
#define QVSERVE_MAX_HEADER_BYTES 65536
#define QVSERVE_MAX_HEADERS 100

typedef enum { METHOD_GET, METHOD_HEAD, METHOD_OTHER } Method;

/* A connection's received bytes not yet used: the head being read, and
 * whatever a pipelining client sent after it. */
typedef struct Input {
  size_t start, end;
  uint8_t data[QVSERVE_MAX_HEADER_BYTES];
} Input;

typedef struct Connection {
  Channel* channel;
  int (*stopping)(void); /* nonzero once the server is stopping */
  Input input;
} Connection;

typedef struct Request {
  Method method;
  char methodText[16];
  int minorVersion;    /* HTTP/1.x */
  int keepAlive;       /* the client allows another request on the connection */
  int acceptsDeflate;  /* Accept-Encoding names deflate with a non-zero weight */
  int64_t ifModifiedSince; /* seconds since 1970, or -1 */
  UByteArray target;   /* the request target as sent (NUL-terminated) */
  URL* base;           /* "http://localhost/", against which targets are read */
  URL* url;            /* the target as read */
} Request;

void RequestInit(Request* request);
void RequestFree(Request* request);

/* Outcome of reading a request head. */
typedef enum {
  READ_OK = 0,     /* a request head was read */
  READ_CLOSED,     /* the connection ended (or timed out) before a request began */
  READ_ERROR       /* a response status in *status tells the client why */
} ReadResult;

/* Reads the request line and the headers. The first byte must come by
 * idleDeadline (ms since 1970); from it the head must be complete within
 * requestTimeoutMs, else the status is 408. */
ReadResult RequestRead(Connection* connection, Request* request, uint64_t idleDeadline,
                       uint32_t requestTimeoutMs, int* status);

/* Appends bytes to a byte array and keeps it NUL-terminated. */
void AppendBytes(UByteArray* array, const void* data, size_t size);

/* The document root: its resolved path, and a descriptor that files are
 * opened beneath. */
typedef struct Root {
  char path[4096];
  int descriptor;
} Root;

/* Opens the root directory; 0 on failure (errno set). */
int RootOpen(Root* root, const char* path);

/* Opens the file the target names under the root: a regular file, or a
 * directory's index.html. Symbolic links are followed only while they stay
 * beneath the root. On success returns 0 with the open descriptor in
 * *descriptor, its status in *info and its path relative to the root in
 * *path; otherwise an HTTP status (400 bad target, 403 outside the root or
 * not readable, 404 missing). */
int RequestOpen(const Root* root, Request* request, UByteArray* path, int* descriptor,
                struct stat* info);

/* The Content-Type for a file name, from its extension. */
const char* ContentTypeOf(const char* path);

/* Whether a file of that type is worth compressing. */
int IsCompressible(const char* contentType);

/* Writes a printable copy of the text (at most limit bytes, control bytes
 * as '?') for the access log. */
void PrintableCopy(char* out, size_t size, const char* text, size_t length);

#endif /* QVSERVE_REQUEST_H */
