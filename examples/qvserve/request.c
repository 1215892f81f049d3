/*
 * qvserve - reading request heads and mapping targets to files.
 *
 * The head is read through the connection's own input buffer rather than
 * line by line from the channel, so that every receive can be given the
 * time left until the request's deadline: a client that trickles one byte
 * at a time cannot hold a worker longer than the request time-out, and one
 * that sends an endless header runs into the head's size limit.
 */
#define _GNU_SOURCE /* realpath, sigwait, strncasecmp */
#include "request.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

void RequestInit(Request* request) {
  memset(request, 0, sizeof(*request));
  request->ifModifiedSince = -1;
  request->base = URLNew();
  request->url = URLNew();
  URLParse("http://localhost/", request->base, NULL, 1);
}

void RequestFree(Request* request) {
  ArrayFree(&request->target);
  URLDelete(request->base);
  URLDelete(request->url);
}

void AppendBytes(UByteArray* array, const void* data, size_t size) {
  if ((size_t)(array->capacity - array->count) < size + 1) {
    ArrayGrowExact(array, (uint32_t)(array->count + size + 1));
  }
  if (size > 0) memcpy(array->data + array->count, data, size);
  array->count += (uint32_t)size;
  array->data[array->count] = 0;
}

/* ---- receiving ------------------------------------------------------------ */

/* Receives more bytes into the input buffer, waiting at most until the
 * deadline, in slices so that a stop request is seen. 1 bytes came; 0 the
 * connection ended, failed or the time ran out (*timedOut says which). */
static int Fill(Connection* connection, uint64_t deadline, int* timedOut) {
  Input* input = &connection->input;
  *timedOut = 0;
  for (;;) {
    uint64_t now = GetCurrentTimeMilliseconds();
    if (now >= deadline) {
      *timedOut = 1;
      return 0;
    }
    uint64_t left = deadline - now;
    int32_t slice = left > 500 ? 500 : (int32_t)left;
    ChannelSetReadTimeout(connection->channel, slice);
    uint64_t received = 0;
    int32_t status = ChannelReceive(connection->channel, input->data + input->end,
                                    sizeof(input->data) - input->end, 0, &received, 1);
    if (received > 0) {
      input->end += (size_t)received;
      return 1;
    }
    if (status == -3) {
      QVErrorClear();
      if (connection->stopping != NULL && connection->stopping()) return 0;
      continue;
    }
    return 0;
  }
}

/* ---- parsing -------------------------------------------------------------- */

static int IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return 1;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return 1;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != NULL;
}

static int EqualsIgnoringCase(const char* text, size_t length, const char* word) {
  return strlen(word) == length && strncasecmp(text, word, length) == 0;
}

/* Parses "METHOD SP target SP HTTP/1.x": 0 or a status. */
static int ParseRequestLine(Request* request, const char* line, size_t length) {
  size_t i = 0;
  while (i < length && IsTokenChar((unsigned char)line[i])) ++i;
  if (i == 0 || i >= length || line[i] != ' ') return 400;
  if (i >= sizeof(request->methodText)) return 501;
  memcpy(request->methodText, line, i);
  request->methodText[i] = '\0';
  request->method = strcmp(request->methodText, "GET") == 0    ? METHOD_GET
                    : strcmp(request->methodText, "HEAD") == 0 ? METHOD_HEAD
                                                               : METHOD_OTHER;
  size_t targetStart = ++i;
  while (i < length && line[i] != ' ') {
    unsigned char c = (unsigned char)line[i];
    /* Only visible ASCII: raw spaces, controls and 8-bit bytes are never
     * part of a well-formed target. */
    if (c <= 0x20 || c >= 0x7f) return 400;
    ++i;
  }
  size_t targetLength = i - targetStart;
  if (targetLength == 0 || i >= length) return 400;
  request->target.count = 0;
  AppendBytes(&request->target, line + targetStart, targetLength);
  const char* version = line + i + 1;
  size_t versionLength = length - i - 1;
  if (versionLength != 8 || memcmp(version, "HTTP/", 5) != 0 || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return 400;
  }
  if (version[5] != '1') return 505;
  request->minorVersion = version[7] - '0';
  request->keepAlive = request->minorVersion >= 1;
  return 0;
}

/* Whether a comma-separated list names the token with a non-zero weight. */
static int ListAccepts(const char* value, size_t length, const char* token) {
  size_t i = 0;
  while (i < length) {
    while (i < length && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    size_t start = i;
    while (i < length && value[i] != ',' && value[i] != ';' && value[i] != ' ' &&
           value[i] != '\t') {
      ++i;
    }
    int matches = EqualsIgnoringCase(value + start, i - start, token);
    int weighted = 1;
    while (i < length && value[i] != ',') {
      if (value[i] == ';') {
        size_t p = i + 1;
        while (p < length && (value[p] == ' ' || value[p] == '\t')) ++p;
        if (p + 1 < length && (value[p] | 0x20) == 'q' && value[p + 1] == '=') {
          double weight = strtod(value + p + 2, NULL);
          weighted = weight > 0.0;
        }
      }
      ++i;
    }
    if (matches && weighted) return 1;
  }
  return 0;
}

/* Takes one header line: 0 or a status. */
static int ParseHeader(Request* request, const char* line, size_t length, int* hosts) {
  if (line[0] == ' ' || line[0] == '\t') return 400; /* obsolete line folding */
  size_t colon = 0;
  while (colon < length && IsTokenChar((unsigned char)line[colon])) ++colon;
  if (colon == 0 || colon >= length || line[colon] != ':') return 400;
  size_t start = colon + 1;
  size_t end = length;
  while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
  while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  const char* value = line + start;
  size_t valueLength = end - start;
  for (size_t i = 0; i < valueLength; ++i) {
    unsigned char c = (unsigned char)value[i];
    if ((c < 0x20 && c != '\t') || c == 0x7f) return 400;
  }
  if (EqualsIgnoringCase(line, colon, "Host")) {
    ++*hosts;
  } else if (EqualsIgnoringCase(line, colon, "Connection")) {
    if (ListAccepts(value, valueLength, "close")) request->keepAlive = 0;
    if (ListAccepts(value, valueLength, "keep-alive")) request->keepAlive = 1;
  } else if (EqualsIgnoringCase(line, colon, "Accept-Encoding")) {
    request->acceptsDeflate = ListAccepts(value, valueLength, "deflate");
  } else if (EqualsIgnoringCase(line, colon, "If-Modified-Since")) {
    int64_t seconds = ParseDateTimeWithLength(value, (uint32_t)valueLength);
    if (seconds > 0) {
      request->ifModifiedSince = seconds;
    } else {
      QVErrorClear(); /* an unreadable date is ignored, as HTTP asks */
    }
  } else if (EqualsIgnoringCase(line, colon, "Content-Length")) {
    /* GET and HEAD carry no body here; one would desynchronise the
     * connection, so it is refused rather than skipped. */
    for (size_t i = 0; i < valueLength; ++i) {
      if (value[i] < '0' || value[i] > '9') return 400;
    }
    if (valueLength == 0) return 400;
    for (size_t i = 0; i < valueLength; ++i) {
      if (value[i] != '0') return 413;
    }
  } else if (EqualsIgnoringCase(line, colon, "Transfer-Encoding")) {
    return 501;
  }
  return 0;
}

ReadResult RequestRead(Connection* connection, Request* request, uint64_t idleDeadline,
                       uint32_t requestTimeoutMs, int* status) {
  Input* input = &connection->input;
  request->method = METHOD_OTHER;
  request->methodText[0] = '\0';
  request->minorVersion = 0;
  request->keepAlive = 0;
  request->acceptsDeflate = 0;
  request->ifModifiedSince = -1;
  request->target.count = 0;

  /* Bytes left over from the previous request start this one. */
  if (input->start > 0) {
    memmove(input->data, input->data + input->start, input->end - input->start);
    input->end -= input->start;
    input->start = 0;
  }
  int timedOut = 0;
  if (input->end == 0 && !Fill(connection, idleDeadline, &timedOut)) return READ_CLOSED;

  uint64_t deadline = GetCurrentTimeMilliseconds() + requestTimeoutMs;
  size_t lineStart = 0;
  size_t scanned = 0;
  int lines = 0;
  int hosts = 0;
  int emptyLeading = 0;
  for (;;) {
    uint8_t* lf = memchr(input->data + scanned, '\n', input->end - scanned);
    if (lf == NULL) {
      size_t open = input->end - lineStart;
      size_t limit = lines == 0 ? QVSERVE_MAX_REQUEST_LINE : QVSERVE_MAX_HEADER_LINE;
      if (open > limit + 1) {
        *status = lines == 0 ? 414 : 431;
        return READ_ERROR;
      }
      if (input->end == sizeof(input->data)) {
        *status = 431;
        return READ_ERROR;
      }
      scanned = input->end;
      if (!Fill(connection, deadline, &timedOut)) {
        if (timedOut && input->end > 0) {
          *status = 408;
          return READ_ERROR;
        }
        return READ_CLOSED;
      }
      continue;
    }
    size_t end = (size_t)(lf - input->data);
    size_t length = end - lineStart;
    const char* line = (const char*)input->data + lineStart;
    if (length > 0 && line[length - 1] == '\r') --length;
    if (memchr(line, '\0', length) != NULL) {
      *status = 400;
      return READ_ERROR;
    }
    scanned = lineStart = end + 1;
    if (lines == 0) {
      if (length == 0) {
        /* A client may send an empty line before the request. */
        if (++emptyLeading > 4) {
          *status = 400;
          return READ_ERROR;
        }
        continue;
      }
      if (length > QVSERVE_MAX_REQUEST_LINE) {
        *status = 414;
        return READ_ERROR;
      }
      int result = ParseRequestLine(request, line, length);
      if (result != 0) {
        *status = result;
        return READ_ERROR;
      }
      ++lines;
      continue;
    }
    if (length == 0) break; /* the end of the head */
    if (length > QVSERVE_MAX_HEADER_LINE || ++lines > QVSERVE_MAX_HEADERS + 1) {
      *status = 431;
      return READ_ERROR;
    }
    int result = ParseHeader(request, line, length, &hosts);
    if (result != 0) {
      *status = result;
      return READ_ERROR;
    }
  }
  input->start = lineStart;
  if (request->minorVersion >= 1 && hosts != 1) {
    *status = 400;
    return READ_ERROR;
  }
  if (hosts > 1) {
    *status = 400;
    return READ_ERROR;
  }
  return READ_OK;
}

/* ---- targets -------------------------------------------------------------- */

static int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF. */
static int IsStrictUtf8(const uint8_t* text, size_t length) {
  const uint8_t* position = text;
  const uint8_t* end = text + length;
  while (position < end) {
    const uint8_t* start = position;
    int32_t value = ReadUTF8(&position, end);
    if (value < 0) return 0;
    size_t used = (size_t)(position - start);
    size_t shortest = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    if (used != shortest || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return 0;
  }
  return 1;
}

int RootOpen(Root* root, const char* path) {
  if (realpath(path, root->path) == NULL) return 0;
  root->descriptor = open(root->path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return root->descriptor >= 0;
}

/* Opens a path relative to the root without leaving it: openat2 refuses
 * ".." above the root and symbolic links that lead out of it (EXDEV);
 * kernels without it get the same answer from realpath and a prefix
 * check. A descriptor, or -1 with errno. */
static int OpenBeneath(const Root* root, const char* relative) {
  struct open_how how;
  memset(&how, 0, sizeof(how));
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long descriptor = syscall(SYS_openat2, root->descriptor, relative[0] != '\0' ? relative : ".",
                            &how, sizeof(how));
  if (descriptor >= 0 || errno != ENOSYS) return (int)descriptor;

  char candidate[PATH_MAX];
  char resolved[PATH_MAX];
  if (snprintf(candidate, sizeof(candidate), "%s/%s", root->path, relative) >=
      (int)sizeof(candidate)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (realpath(candidate, resolved) == NULL) return -1;
  size_t length = strlen(root->path);
  if (strncmp(resolved, root->path, length) != 0 ||
      (resolved[length] != '/' && resolved[length] != '\0')) {
    errno = EXDEV;
    return -1;
  }
  return open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

static int StatusOfOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return 404;
    default:
      return 403; /* EXDEV (outside the root), EACCES, ELOOP, ... */
  }
}

/* Decodes the target's path (already checked and put in one form by the
 * URL parser) into *path relative to the root: 0 or 400. */
static int DecodePath(Request* request, UByteArray* path) {
  const char* target = (const char*)request->target.data;
  if (target == NULL || (target[0] != '/' && strncasecmp(target, "http://", 7) != 0 &&
                         strncasecmp(target, "https://", 8) != 0)) {
    return 400;
  }
  /* Backslashes are path separators elsewhere; here they are refused. */
  if (strchr(target, '\\') != NULL) return 400;

  URL* url = request->url;
  int status = URLParse2(target, url, request->base, 1, 1) ? 0 : 400;
  path->count = 0;
  AppendBytes(path, "", 0);
  if (status == 0) {
    /* Skip the leading '/': the path is relative to the root. */
    const uint8_t* text = url->u_path.data + 1;
    size_t length = url->u_path.count > 1 ? url->u_path.count - 2 : 0;
    for (size_t i = 0; i < length && status == 0; ++i) {
      uint8_t c = text[i];
      if (c == '%') {
        if (i + 2 >= length || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
          status = 400;
          break;
        }
        c = (uint8_t)(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        /* An encoded separator would make two segments out of one. */
        if (c == '/' || c == '\\') status = 400;
        i += 2;
      }
      if (c < 0x20 || c == 0x7f) status = 400;
      AppendBytes(path, &c, 1);
    }
  }
  if (status == 0 && !IsStrictUtf8(path->data, path->count)) status = 400;
  if (status == 0) {
    /* No segment may be "." or "..", however it was written. */
    const char* segment = (const char*)path->data;
    for (;;) {
      const char* slash = strchr(segment, '/');
      size_t length = slash != NULL ? (size_t)(slash - segment) : strlen(segment);
      if ((length == 1 && segment[0] == '.') ||
          (length == 2 && segment[0] == '.' && segment[1] == '.')) {
        status = 400;
        break;
      }
      if (slash == NULL) break;
      segment = slash + 1;
    }
  }
  QVErrorClear();
  return status;
}

int RequestOpen(const Root* root, Request* request, UByteArray* path, int* descriptor,
                struct stat* info) {
  int status = DecodePath(request, path);
  if (status != 0) return status;
  int file = OpenBeneath(root, (const char*)path->data);
  if (file < 0) return StatusOfOpenError(errno);
  if (fstat(file, info) != 0) {
    close(file);
    return 403;
  }
  if (S_ISDIR(info->st_mode)) {
    close(file);
    if (path->count > 0 && path->data[path->count - 1] != '/') AppendBytes(path, "/", 1);
    AppendBytes(path, "index.html", 10);
    file = OpenBeneath(root, (const char*)path->data);
    if (file < 0) return StatusOfOpenError(errno);
    if (fstat(file, info) != 0) {
      close(file);
      return 403;
    }
  }
  if (!S_ISREG(info->st_mode)) {
    close(file);
    return 403;
  }
  *descriptor = file;
  return 0;
}

/* ---- content types -------------------------------------------------------- */

static const struct {
  const char* extension;
  const char* type;
} kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"gz", "application/gzip"},
    {"zip", "application/zip"},
};

const char* ContentTypeOf(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* dot = strrchr(slash != NULL ? slash : path, '.');
  if (dot != NULL) {
    for (size_t i = 0; i < sizeof(kTypes) / sizeof(kTypes[0]); ++i) {
      if (strcasecmp(dot + 1, kTypes[i].extension) == 0) return kTypes[i].type;
    }
  }
  return "application/octet-stream";
}

int IsCompressible(const char* contentType) {
  return strncmp(contentType, "text/", 5) == 0 || strcmp(contentType, "application/json") == 0 ||
         strcmp(contentType, "application/xml") == 0 ||
         strcmp(contentType, "image/svg+xml") == 0;
}

void PrintableCopy(char* out, size_t size, const char* text, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length && n + 1 < size; ++i) {
    unsigned char c = (unsigned char)text[i];
    out[n++] = c < 0x20 || c >= 0x7f || c == '"' ? '?' : (char)c;
  }
  out[n] = '\0';
}
