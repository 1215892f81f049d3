/*
 * qvserve - a small HTTP/1.1 file server built on qvlib.
 *
 *   qvserve [-daemon DIR | -rundir DIR | -service DIR] CONFIG
 *
 * CONFIG holds one setting a line ("port 8080"; see qvserve.conf). In the
 * foreground the access log goes to standard error; with -daemon or
 * -rundir (or a log_directory setting) the server detaches (the command
 * returns once it runs), works in that directory, logs to its log file and
 * keeps a pid file that refuses a second instance; with -service it stays
 * in the foreground of systemd and reports to it (Type=notify).
 * SIGHUP rotates the log file; SIGTERM and SIGINT stop the server after
 * the requests in flight (waiting at most STOP_WAIT_MS).
 */
#define _GNU_SOURCE /* realpath, sigwait, strncasecmp */
#include <qvlib/qvlib.h>

#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "serve.h"

#define STOP_WAIT_MS 10000
#define QUEUE_SIZE 1024

/* ---- settings ------------------------------------------------------------- */

/* The settings a configuration file may hold, with their limits. */
typedef struct Key {
  const char* name;
  int numeric;
  int64_t minimum, maximum;
} Key;

static const Key kKeys[] = {
    {"listen", 0, 0, 0},          {"port", 1, 0, 65535},
    {"root", 0, 0, 0},            {"threads", 1, 1, 4096},
    {"idle_timeout", 1, 1, 3600}, {"request_timeout", 1, 1, 3600},
    {"tls_certificate", 0, 0, 0}, {"tls_key", 0, 0, 0},
    {"log_directory", 0, 0, 0},
};

/* Checks one configuration line and stores it in the key store under
 * "qvserve.". Any problem is reported with the file and line, and stops
 * the reading. */
static int32_t TakeSetting(void* arg, const char* file, int32_t line, int32_t argc, char** argv) {
  (void)arg;
  const Key* key = NULL;
  for (size_t i = 0; i < sizeof(kKeys) / sizeof(kKeys[0]); ++i) {
    if (strcmp(argv[0], kKeys[i].name) == 0) key = &kKeys[i];
  }
  if (key == NULL) {
    fprintf(stderr, "qvserve: %s, line %d: unknown setting \"%s\"\n", file, line, argv[0]);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '\0') {
    fprintf(stderr, "qvserve: %s, line %d: \"%s\" takes exactly one value\n", file, line,
            argv[0]);
    return 0;
  }
  if (key->numeric) {
    int32_t error = 0;
    int64_t value = ParseLong(argv[1], (uint32_t)strlen(argv[1]), 10, &error);
    if (error != 0 || value < key->minimum || value > key->maximum) {
      QVErrorClear();
      fprintf(stderr, "qvserve: %s, line %d: \"%s\" must be a number from %lld to %lld\n", file,
              line, argv[0], (long long)key->minimum, (long long)key->maximum);
      return 0;
    }
  }
  char name[64];
  snprintf(name, sizeof(name), "qvserve.%s", argv[0]);
  ConfigKeySetString(name, argv[1], 1, NULL);
  return 1;
}

/* A setting's text, or NULL; the array keeps it. */
static const char* Setting(const char* name, UByteArray* value) {
  char key[64];
  snprintf(key, sizeof(key), "qvserve.%s", name);
  value->count = 0;
  return ConfigKeyGetString(key, NULL, value);
}

static int LoadSettings(const char* file, Settings* settings, TCPAddr* endpoint,
                        uint32_t* threads) {
  int32_t result = ReadConfigFile(file, TakeSetting, NULL);
  if (result == -2) {
    fprintf(stderr, "qvserve: %s: cannot read the configuration file: %s\n", file,
            QVErrorMessage());
    return 0;
  }
  if (result != 0) return 0; /* the reason was reported with its line */

  UByteArray value = {0};
  const char* root = Setting("root", &value);
  if (root == NULL) {
    fprintf(stderr, "qvserve: %s: no \"root\" setting (the document root)\n", file);
    ArrayFree(&value);
    return 0;
  }
  if (!FileIsDirectory(root) || !RootOpen(&settings->root, root)) {
    fprintf(stderr, "qvserve: %s: the document root \"%s\" is not a directory\n", file, root);
    ArrayFree(&value);
    return 0;
  }

  const char* host = Setting("listen", &value);
  char text[300];
  snprintf(text, sizeof(text), "%s:%u", host != NULL ? host : "127.0.0.1",
           ConfigKeyGetUInt("qvserve.port", 8080));
  if (!TCPAddrSetHostPort(endpoint, text)) {
    fprintf(stderr, "qvserve: %s: cannot listen on \"%s\": %s\n", file, text, QVErrorMessage());
    ArrayFree(&value);
    return 0;
  }
  *threads = ConfigKeyGetUInt("qvserve.threads", 64);
  settings->idleTimeoutMs = ConfigKeyGetUInt("qvserve.idle_timeout", 15) * 1000;
  settings->requestTimeoutMs = ConfigKeyGetUInt("qvserve.request_timeout", 10) * 1000;
  ArrayFree(&value);
  return 1;
}

/* ---- the queue of accepted connections ------------------------------------- */

static Mutex queueLock = MUTEX_INITIALIZER;
static Condition workQueued = CONDITION_INITIALIZER;   /* workers wait here */
static Condition workTaken = CONDITION_INITIALIZER;    /* the acceptor and the stop wait here */
static Channel* queue[QUEUE_SIZE];
static uint32_t queueHead, queueCount, busyWorkers;
static atomic_int stopping;

static int Stopping(void) { return atomic_load(&stopping); }

static Settings settings;

static uintptr_t WorkerMain(void* arg) {
  (void)arg;
  Worker* worker = malloc(sizeof(Worker));
  if (worker == NULL) return 0;
  WorkerInit(worker, Stopping);
  MutexLock(&queueLock);
  for (;;) {
    while (queueCount == 0 && !Stopping()) ConditionWait(&workQueued, &queueLock);
    if (queueCount == 0) break;
    Channel* channel = queue[queueHead];
    queueHead = (queueHead + 1) % QUEUE_SIZE;
    --queueCount;
    ++busyWorkers;
    ConditionSignal(&workTaken);
    MutexUnlock(&queueLock);

    ServeConnection(worker, channel, &settings);
    ChannelClose(channel);
    QVErrorClear();

    MutexLock(&queueLock);
    --busyWorkers;
    if (Stopping()) ConditionSignal(&workTaken);
  }
  MutexUnlock(&queueLock);
  WorkerFree(worker);
  free(worker);
  return 1;
}

/* ---- signals --------------------------------------------------------------- */

static ChannelSelectEvent wakeUp;

/* SIGHUP rotates the log; SIGTERM and SIGINT stop the server. The signals
 * are blocked in every thread and taken here, so that they are handled in
 * a normal thread rather than in a signal handler. */
static uintptr_t SignalMain(void* arg) {
  sigset_t* signals = arg;
  for (;;) {
    int number = 0;
    if (sigwait(signals, &number) != 0) continue;
    if (number == SIGHUP) {
      QVDaemonRotateLog(NULL, NULL, NULL, -1);
      continue;
    }
    atomic_store(&stopping, 1);
    ChannelSelectEventNotify(&wakeUp);
    MutexLock(&queueLock); /* an acceptor waiting for room in the queue */
    ConditionSignal(&workTaken);
    MutexUnlock(&queueLock);
    return 0;
  }
}

/* ---- main ------------------------------------------------------------------ */

static int Usage(void) {
  fprintf(stderr, "usage: qvserve [-daemon DIR | -rundir DIR | -service DIR] CONFIG\n");
  return 2;
}

/* Exported: in service mode the library runs it again as the service body. */
int main(int argc, char** argv) {
  QVLibInit(argv[0]);
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, NULL);

  /* The daemon modes change the working directory: name the configuration
   * file by its absolute path first. */
  static UByteArray configPath;
  if (argc >= 2) {
    const char* last = argv[argc - 1];
    if (last[0] != '-' && PathMakeAbsolute(&configPath, last)) argv[argc - 1] = (char*)configPath.data;
  }
  int before = argc;
  QVSetDaemon(&argc, argv);
  int daemonMode = argc != before;
  if (argc != 2) return Usage();

  TCPAddr endpoint;
  uint32_t threads = 0;
  if (!LoadSettings(argv[1], &settings, &endpoint, &threads)) return 2;

  UByteArray value = {0};
  const char* logDirectory = Setting("log_directory", &value);
  if (!daemonMode && logDirectory != NULL) QVSetDaemonDir(logDirectory);

  UByteArray certificate = {0};
  const char* certificateFile = Setting("tls_certificate", &certificate);
  const char* keyFile = Setting("tls_key", &value);
  if ((certificateFile == NULL) != (keyFile == NULL)) {
    fprintf(stderr, "qvserve: %s: tls_certificate and tls_key go together\n", argv[1]);
    return 2;
  }
  if (certificateFile != NULL) {
    if (!SSLInit() || !LoadServerSSLCertEx2(NULL, certificateFile, 1, keyFile, 1)) {
      QVMessageError(3, "qvserve: cannot set up TLS");
      return 2;
    }
    settings.tls = 1;
  }
  ArrayFree(&certificate);
  ArrayFree(&value);

  TCPServer* server = TCPServerOpen(endpoint);
  if (server == NULL) {
    QVMessageError(3, "qvserve: cannot listen");
    return 1;
  }
  TCPAddr bound;
  UByteArray text = {0};
  if (TCPServerGetAddr(server, &bound) && TCPAddrGetIPPort(bound, &text)) {
    QVMessage(2, "listening on %s", (const char*)text.data);
    printf("listening on %s\n", (const char*)text.data);
    fflush(stdout);
  }
  ArrayFree(&text);

  wakeUp = ChannelSelectEventNew();
  Thread signalThread = ThreadCreate(SignalMain, &signals, 0);
  Thread* workers = calloc(threads, sizeof(Thread));
  for (uint32_t i = 0; i < threads; ++i) workers[i] = ThreadCreate(WorkerMain, NULL, 0);

  uint64_t sockets[2] = {TCPServerGetFD(server), ChannelSelectEventGetFD(&wakeUp)};
  UByteArray ready = {0};
  while (!Stopping()) {
    if (ChannelSelectFD(NULL, sockets, 2, &ready, -1) != 0) {
      QVErrorClear();
      continue;
    }
    if (ready.data[1] || !ready.data[0]) continue;
    Channel* channel =
        ChannelNew((int32_t)settings.requestTimeoutMs, (int32_t)settings.idleTimeoutMs);
    if (!TCPServerAccept(server, channel)) {
      QVMessageError(1, "accept failed");
      ChannelClose(channel);
      continue;
    }
    MutexLock(&queueLock);
    while (queueCount == QUEUE_SIZE && !Stopping()) ConditionWait(&workTaken, &queueLock);
    if (Stopping()) {
      MutexUnlock(&queueLock);
      ChannelClose(channel);
      break;
    }
    queue[(queueHead + queueCount) % QUEUE_SIZE] = channel;
    ++queueCount;
    ConditionSignal(&workQueued);
    MutexUnlock(&queueLock);
  }
  ArrayFree(&ready);
  TCPServerClose(server);
  QVMessage(2, "stopping");

  /* Connections still queued are closed unanswered; requests in flight
   * get STOP_WAIT_MS to finish. */
  MutexLock(&queueLock);
  while (queueCount > 0) {
    ChannelClose(queue[queueHead]);
    queueHead = (queueHead + 1) % QUEUE_SIZE;
    --queueCount;
  }
  ConditionBroadcast(&workQueued);
  uint64_t deadline = GetCurrentTimeMilliseconds() + STOP_WAIT_MS;
  while (busyWorkers > 0) {
    uint64_t now = GetCurrentTimeMilliseconds();
    if (now >= deadline) break;
    ConditionTimedWait(&workTaken, &queueLock, (uint32_t)(deadline - now));
  }
  int finished = busyWorkers == 0;
  MutexUnlock(&queueLock);
  if (finished) {
    for (uint32_t i = 0; i < threads; ++i) ThreadJoin(workers[i]);
  }
  ThreadJoin(signalThread);
  ChannelSelectEventFree(&wakeUp);
  QVMessage(2, finished ? "stopped" : "stopped with requests still running");
  free(workers);
  return 0;
}
