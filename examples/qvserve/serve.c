/*
 * qvserve - answering requests: files under the document root for GET and
 * HEAD, with conditional requests, deflate when the client accepts it, and
 * one access-log line per answer.
 */
#define _GNU_SOURCE
#include "serve.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

/* Files up to this size are compressed for clients that accept deflate;
 * larger ones go out as they are rather than holding a copy in memory. */
#define DEFLATE_LIMIT (8u << 20)
/* Files up to this size are read whole and sent in one piece; larger ones
 * go to plain connections by sendfile(2), and through TLS in pieces of
 * PIECE bytes. */
#define SMALL_FILE (64u << 10)
#define PIECE (256u << 10)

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

static int SendAll(Channel* channel, const void* data, size_t size) {
  return size == 0 || ChannelWriteBuf(channel, data, size);
}

/* Reads the next size bytes of the file into worker->small: 1, or 0 when
 * the file ended early or could not be read. */
static int ReadSome(Worker* worker, int descriptor, uint64_t size) {
  if ((uint64_t)worker->small.capacity < size + 1) {
    ArrayGrowExact(&worker->small, (uint32_t)size + 1);
  }
  uint64_t done = 0;
  while (done < size) {
    ssize_t got = read(descriptor, worker->small.data + done, (size_t)(size - done));
    if (got <= 0) return 0;
    done += (uint64_t)got;
  }
  return 1;
}

/* Sends size bytes of the file from its start with sendfile(2) on the
 * channel's socket, waiting for room at most timeoutMs each time: 1, or 0
 * when the file ended early, the peer went or the time ran out. */
static int SendFileDirect(Channel* channel, int descriptor, uint64_t size, int32_t timeoutMs) {
  off_t offset = 0;
  while ((uint64_t)offset < size) {
    ssize_t sent = sendfile((int)channel->handle, descriptor, &offset, (size_t)(size - offset));
    if (sent > 0) continue;
    if (sent == 0) return 0; /* the file shrank */
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !SocketWait(channel->handle, 1, timeoutMs)) return 0;
  }
  return 1;
}

/* Sends size bytes of the file through the channel a piece at a time as
 * they are read. A file that shrank meanwhile cannot keep the promised
 * length: 0, and the connection ends after what there was. */
static int SendPieces(Worker* worker, Channel* channel, int descriptor, uint64_t size) {
  for (uint64_t sent = 0; sent < size;) {
    uint64_t piece = size - sent < PIECE ? size - sent : PIECE;
    if (!ReadSome(worker, descriptor, piece) || !SendAll(channel, worker->small.data, piece)) {
      return 0;
    }
    sent += piece;
  }
  return 1;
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

/* Answers a request with the file its target names. 1 when the answer went
 * out (the connection may go on), 0 when the connection must end. */
static int SendFile(Worker* worker, Channel* channel, const Settings* settings, int keepAlive,
                    const char* peer) {
  const Request* request = &worker->request;
  struct stat status;
  int descriptor = -1;
  int failure =
      RequestOpen(&settings->root, &worker->request, &worker->path, &descriptor, &status);
  if (failure != 0) return SendError(worker, channel, failure, keepAlive, peer);
  const char* path = (const char*)worker->path.data;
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

  const char* type = ContentTypeOf(path);
  uint64_t size = (uint64_t)status.st_size;
  int head = request->method == METHOD_HEAD;
  /* A file is read whole when it is small, or when it is to be compressed. */
  int compress = !head && request->acceptsDeflate && size > 0 && size <= DEFLATE_LIMIT &&
                 IsCompressible(type);
  int whole = !head && (size <= SMALL_FILE || compress);
  if (whole && !ReadSome(worker, descriptor, size)) {
    close(descriptor);
    return SendError(worker, channel, 500, 0, peer);
  }
  const uint8_t* payload = worker->small.data;
  uint64_t length = size;
  int deflated = 0;
  if (compress) {
    if (worker->compressor == NULL) worker->compressor = CompressNew(2, 1);
    worker->deflated.count = 0;
    if (worker->compressor != NULL &&
        CompressDeflate(worker->compressor, payload, (uint32_t)size, &worker->deflated)) {
      deflated = 1;
      payload = worker->deflated.data;
      length = worker->deflated.count;
    } else {
      QVErrorClear();
    }
  }

  BeginHead(worker, 200, keepAlive);
  UByteArrayPrintf(&worker->head, "Content-Type: %s\r\nLast-Modified: %s\r\n", type, modified);
  if (IsCompressible(type)) UByteArrayPrintf(&worker->head, "Vary: Accept-Encoding\r\n");
  if (deflated) UByteArrayPrintf(&worker->head, "Content-Encoding: deflate\r\n");
  UByteArrayPrintf(&worker->head, "Content-Length: %llu\r\n\r\n", (unsigned long long)length);
  int ok = SendAll(channel, worker->head.data, worker->head.count);
  if (ok && !head) {
    if (whole) {
      ok = SendAll(channel, payload, length);
    } else if (!settings->tls) {
      /* The head goes first, then the kernel copies the file straight from
       * the page cache into the socket. */
      ok = ChannelFlush(channel) &&
           SendFileDirect(channel, descriptor, size, (int32_t)settings->idleTimeoutMs);
    } else {
      ok = SendPieces(worker, channel, descriptor, size);
    }
  }
  close(descriptor);
  ok = ok && ChannelFlush(channel);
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
    int ok = SendFile(worker, channel, settings, keepAlive, peer);
    QVErrorClear();
    if (!ok || !keepAlive) return;
  }
}
