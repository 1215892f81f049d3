/*
 * qvserve - answering requests: files under the document root for GET and
 * HEAD, with conditional requests, deflate when the client accepts it, and
 * one access-log line per answer.
 */
#define _GNU_SOURCE /* realpath, sigwait, strncasecmp */
#include "serve.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Files up to this size are compressed for clients that accept deflate;
 * larger ones go out as they are rather than holding a copy in memory. */
#define DEFLATE_LIMIT (8u << 20)
/* Files up to this size are read rather than mapped. */
#define SMALL_FILE (64u << 10)

void WorkerInit(Worker* worker, int (*stopping)(void)) {
  memset(worker, 0, sizeof(*worker));
  worker->connection.stopping = stopping;
  RequestInit(&worker->request);
}

void WorkerFree(Worker* worker) {
  RequestFree(&worker->request);
  ArrayFree(&worker->path);
  ArrayFree(&worker->head);
  ArrayFree(&worker->deflated);
  ArrayFree(&worker->small);
  if (worker->compressor != NULL) CompressDelete(worker->compressor);
}

static const char* ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

/* HTTP dates have a two-digit day ("Mon, 05 Jan 2009 10:00:00 GMT"). */
static void HttpDate(char* buffer, int64_t milliseconds) {
  if (!PrintTimeRFC822(buffer, milliseconds)) {
    strcpy(buffer, "Thu, 01 Jan 1970 00:00:00 GMT");
    return;
  }
  if (buffer[6] == ' ') {
    memmove(buffer + 6, buffer + 5, strlen(buffer + 5) + 1);
    buffer[5] = '0';
  }
}

/* Starts the response head in worker->head. */
static void BeginHead(Worker* worker, int status, int keepAlive) {
  char date[48];
  HttpDate(date, (int64_t)GetCurrentTimeMilliseconds());
  worker->head.count = 0;
  UByteArrayPrintf(&worker->head,
                   "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: qvserve\r\nConnection: %s\r\n", status,
                   ReasonOf(status), date, keepAlive ? "keep-alive" : "close");
}

static int SendAll(Channel* channel, const void* data, size_t size) {
  return size == 0 || ChannelWriteBuf(channel, data, size);
}

static void LogAccess(Worker* worker, const char* peer, int status, uint64_t bytes) {
  const Request* request = &worker->request;
  char target[512];
  const char* text = request->target.data != NULL ? (const char*)request->target.data : "-";
  PrintableCopy(target, sizeof(target), text, request->target.count > 0 ? request->target.count : 1);
  QVMessage(2, "%s \"%s %s HTTP/1.%d\" %d %llu", peer,
            request->methodText[0] != '\0' ? request->methodText : "-", target,
            request->minorVersion, status, (unsigned long long)bytes);
}

/* An answer without a file: a short text body (none for HEAD). */
static int SendError(Worker* worker, Channel* channel, int status, int keepAlive,
                     const char* peer) {
  char body[128];
  int length = snprintf(body, sizeof(body), "%d %s\n", status, ReasonOf(status));
  BeginHead(worker, status, keepAlive);
  UByteArrayPrintf(&worker->head, "Content-Type: text/plain; charset=utf-8\r\n");
  if (status == 501) UByteArrayPrintf(&worker->head, "Allow: GET, HEAD\r\n");
  UByteArrayPrintf(&worker->head, "Content-Length: %d\r\n\r\n", length);
  int head = worker->request.method == METHOD_HEAD;
  int ok = SendAll(channel, worker->head.data, worker->head.count) &&
           (head || SendAll(channel, body, (size_t)length)) && ChannelFlush(channel);
  LogAccess(worker, peer, status, head ? 0 : (uint64_t)length);
  return ok;
}

/* Answers a request for the file at worker->path. 1 when the answer went
 * out (the connection may go on), 0 when the connection must end. */
static int SendFile(Worker* worker, Channel* channel, int keepAlive, const char* peer) {
  const Request* request = &worker->request;
  const char* path = (const char*)worker->path.data;
  int descriptor = FileOpenFlags(NULL, path, O_RDONLY, 0, 1);
  if (descriptor < 0) return SendError(worker, channel, 404, keepAlive, peer);
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    return SendError(worker, channel, 403, keepAlive, peer);
  }
  char modified[48];
  HttpDate(modified, (int64_t)status.st_mtime * 1000);
  if (request->ifModifiedSince >= 0 && (int64_t)status.st_mtime <= request->ifModifiedSince) {
    close(descriptor);
    BeginHead(worker, 304, keepAlive);
    UByteArrayPrintf(&worker->head, "Last-Modified: %s\r\n\r\n", modified);
    int ok = SendAll(channel, worker->head.data, worker->head.count) && ChannelFlush(channel);
    LogAccess(worker, peer, 304, 0);
    return ok;
  }

  uint64_t size = (uint64_t)status.st_size;
  const uint8_t* body = NULL;
  void* view = NULL;
  if (size > 0 && size <= SMALL_FILE) {
    /* Small files are read: cheaper than mapping and unmapping them. */
    if ((uint64_t)worker->small.capacity < size + 1) {
      ArrayGrowExact(&worker->small, (uint32_t)size + 1);
    }
    uint64_t done = 0;
    while (done < size) {
      ssize_t got = read(descriptor, worker->small.data + done, (size_t)(size - done));
      if (got <= 0) break;
      done += (uint64_t)got;
    }
    size = done; /* a file cut short meanwhile is sent as it now is */
    body = worker->small.data;
  } else if (size > 0) {
    int32_t empty = 0;
    uint64_t mapped = 0;
    view = FileMapFD(descriptor, 1, &mapped, &empty);
    if (view == NULL && !empty) {
      close(descriptor);
      QVErrorClear();
      return SendError(worker, channel, 500, 0, peer);
    }
    size = view != NULL ? mapped : 0;
    body = view;
  }
  close(descriptor);

  const char* type = ContentTypeOf(path);
  int deflated = 0;
  if (request->acceptsDeflate && size > 0 && size <= DEFLATE_LIMIT && IsCompressible(type)) {
    if (worker->compressor == NULL) worker->compressor = CompressNew(2, 1);
    worker->deflated.count = 0;
    if (worker->compressor != NULL &&
        CompressDeflate(worker->compressor, body, (uint32_t)size, &worker->deflated)) {
      deflated = 1;
    } else {
      QVErrorClear();
    }
  }
  const uint8_t* payload = deflated ? worker->deflated.data : body;
  uint64_t length = deflated ? worker->deflated.count : size;

  BeginHead(worker, 200, keepAlive);
  UByteArrayPrintf(&worker->head, "Content-Type: %s\r\nLast-Modified: %s\r\n", type, modified);
  if (IsCompressible(type)) UByteArrayPrintf(&worker->head, "Vary: Accept-Encoding\r\n");
  if (deflated) UByteArrayPrintf(&worker->head, "Content-Encoding: deflate\r\n");
  UByteArrayPrintf(&worker->head, "Content-Length: %llu\r\n\r\n", (unsigned long long)length);
  int head = request->method == METHOD_HEAD;
  int ok = SendAll(channel, worker->head.data, worker->head.count) &&
           (head || SendAll(channel, payload, length)) && ChannelFlush(channel);
  if (view != NULL) FileUnmap(view);
  LogAccess(worker, peer, 200, head ? 0 : length);
  return ok;
}

void ServeConnection(Worker* worker, Channel* channel, const Settings* settings) {
  Connection* connection = &worker->connection;
  connection->channel = channel;
  connection->input.start = connection->input.end = 0;

  char peer[64] = "-";
  TCPAddr address;
  UByteArray text = {0};
  if (ChannelGetAddr(channel, &address, 1) && TCPAddrGetIPPort(address, &text) &&
      text.data != NULL) {
    snprintf(peer, sizeof(peer), "%s", (const char*)text.data);
  }
  ArrayFree(&text);
  QVErrorClear();

  if (settings->tls) {
    ChannelSetReadTimeout(channel, (int32_t)settings->requestTimeoutMs);
    if (!ChannelStartSSL(channel, 0)) {
      QVMessageError(1, "%s: TLS handshake failed", peer);
      QVErrorClear();
      return;
    }
  }

  for (;;) {
    int status = 0;
    uint64_t idleDeadline = GetCurrentTimeMilliseconds() + settings->idleTimeoutMs;
    ReadResult result = RequestRead(connection, &worker->request, idleDeadline,
                                    settings->requestTimeoutMs, &status);
    QVErrorClear();
    if (result == READ_CLOSED) return;
    if (result == READ_ERROR) {
      /* The stream's framing is no longer known: answer and close. */
      SendError(worker, channel, status, 0, peer);
      return;
    }
    int keepAlive = worker->request.keepAlive && !connection->stopping();
    if (worker->request.method == METHOD_OTHER) {
      if (!SendError(worker, channel, 501, keepAlive, peer) || !keepAlive) return;
      continue;
    }
    status = RequestResolve(settings->root, &worker->request, &worker->path);
    int ok = status != 0 ? SendError(worker, channel, status, keepAlive, peer)
                         : SendFile(worker, channel, keepAlive, peer);
    QVErrorClear();
    if (!ok || !keepAlive) return;
  }
}
