/*
 * qvserve - serving the requests of one connection.
 */
#ifndef QVSERVE_SERVE_H
#define QVSERVE_SERVE_H

#include "request.h"

typedef struct Settings {
  Root root;                  /* the document root */
  uint32_t idleTimeoutMs;     /* keep-alive wait for the next request */
  uint32_t requestTimeoutMs;  /* from a request's first byte to its whole head */
  int tls;                    /* connections start with a TLS handshake */
} Settings;

/* A worker's reusable state: its connection buffer, request record, file
 * path and compression buffers. */
typedef struct Worker {
  Connection connection;
  Request request;
  UByteArray path;
  UByteArray head;
  UByteArray deflated;
  UByteArray small; /* the contents of a small file */
  Compress* compressor;
} Worker;

void WorkerInit(Worker* worker, int (*stopping)(void));
void WorkerFree(Worker* worker);

/* Serves requests on the connected channel until the client closes, a
 * time-out or an error ends the connection, or the server stops. The
 * channel is left connected; the caller disconnects it. */
void ServeConnection(Worker* worker, Channel* channel, const Settings* settings);

#endif /* QVSERVE_SERVE_H */
