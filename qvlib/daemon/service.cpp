// The daemon's command-line options and service mode: the program runs as a
// service of the system's service manager, which it tells when it is
// running and when it stops (the notification socket named by
// $NOTIFY_SOCKET) and which asks it to stop with SIGTERM.
//
// The thread that called QVSetDaemon plays the dispatcher: it starts the
// service body (ServiceMain, which calls the program's exported main) on a
// thread of its own, then waits on a pipe for a stop request (fed by the
// SIGTERM handler) or the end of the body, and ends the process with
// status 0 when either comes.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/daemon.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>

#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "daemon/internal.h"

namespace qv {
namespace {

// The service manager's status record, as the program reports it.
struct ServiceStatus {
  uint32_t type;          // 16: a process of its own
  uint32_t state;         // 4 running, 1 stopped
  uint32_t controls;      // 1: stop accepted
  uint32_t exitCode;      // 0, or 1066 with a service-specific code
  uint32_t specificCode;  // main's non-zero result
  uint32_t checkPoint;
  uint32_t waitHint;
};

constexpr uint32_t kOwnProcess = 16;
constexpr uint32_t kRunning = 4;
constexpr uint32_t kStopped = 1;
constexpr uint32_t kAcceptStop = 1;
constexpr uint32_t kStopControl = 1;
constexpr uint32_t kServiceSpecificError = 1066;

// What reaches the dispatcher through its pipe.
constexpr char kStopRequest = 'S';
constexpr char kBodyEnded = 'E';

constinit char* serviceName = nullptr;
// The service manager's notification socket, read once at start: the
// program may change its environment later.
constinit char notifySocket[sizeof(sockaddr_un::sun_path)] = "";
constinit int32_t serviceArgc = 0;
constinit char** serviceArgv = nullptr;
constinit ServiceStatus status{};
constinit os::StaticLock statusLock;
// The dispatcher's pipe: [0] it reads, [1] the signal handler and the
// service body write.
constinit int dispatcherPipe[2] = {-1, -1};

typedef int (*MainFunction)(int argc, char** argv);

void OnStopSignal(int) {
  const int saved = errno;
  const char request = kStopRequest;
  // Async-signal-safe: one write on the pipe.
  os::Write(dispatcherPipe[1], &request, 1);
  errno = saved;
}

// Tells the service manager the state of the record: 0 on failure, with
// the platform error pending. Without a manager listening ($NOTIFY_SOCKET
// unset) there is nobody to tell, which is no failure.
int32_t ReportStatus() {
  os::LockGuard guard(statusLock);
  if (notifySocket[0] == '\0') return 1;
  const char* message = status.state == kRunning ? "READY=1" : "STOPPING=1";
  return os::SendDatagram(notifySocket, message, std::strlen(message)) == 0 ? 1 : 0;
}

void ServiceHandler(uint32_t control) {
  if (control == kStopControl) {
    QV_LOG_IN("ServiceHandler", QV_LEVEL_TIMESTAMP, "Service stop requested");
    os::LockGuard guard(statusLock);
    status.state = kStopped;
  }
  if (!ReportStatus()) {
    QV_LOG_ERROR_IN("ServiceHandler", QV_LEVEL_FATAL, "SetServiceStatus() failed");
  }
}

void* ServiceMain(void*) {
  if (os::SetSignalHandler(SIGTERM, OnStopSignal) != 0) {
    QV_FAIL_ERRNO();
    QV_LOG_ERROR_IN("ServiceMain", QV_LEVEL_FATAL, "RegisterServiceCtrlHandler() failed");
  }
  {
    os::LockGuard guard(statusLock);
    status = ServiceStatus{kOwnProcess, kRunning, kAcceptStop, 0, 0, 0, 0};
  }
  if (!ReportStatus()) {
    QV_LOG_ERROR_IN("ServiceMain", QV_LEVEL_FATAL, "SetServiceStatus() failed");
  }
  void* module = os::OpenModule(nullptr);
  if (module == nullptr) {
    QV_LOG_ERROR_IN("ServiceMain", QV_LEVEL_FATAL, "cannot retrieve main module handle");
  }
  auto entry = reinterpret_cast<MainFunction>(os::FindModuleSymbol(module, "main"));
  if (entry == nullptr) {
    QV_LOG_ERROR_IN("ServiceMain", QV_LEVEL_FATAL, "cannot retrieve main() entry point");
  }
  QV_LOG_IN("ServiceMain", QV_LEVEL_TIMESTAMP, "Service %s started", serviceName);
  const int result = entry(serviceArgc, serviceArgv);
  QV_LOG_IN("ServiceMain", QV_LEVEL_TIMESTAMP, "Service %s stopped, status=%d", serviceName,
            result);
  {
    os::LockGuard guard(statusLock);
    status.state = kStopped;
    status.exitCode = result != 0 ? kServiceSpecificError : 0;
    status.specificCode = static_cast<uint32_t>(result);
  }
  if (!ReportStatus()) {
    QV_LOG_ERROR_IN("ServiceMain", QV_LEVEL_FATAL, "SetServiceStatus() failed");
  }
  const char ended = kBodyEnded;
  os::Write(dispatcherPipe[1], &ended, 1);
  return nullptr;
}

// Runs the service until it stops; then the process ends.
[[noreturn]] void RunDispatcher() {
  if (os::NewPipe(dispatcherPipe) != 0) {
    QV_FAIL_ERRNO();
    QV_LOG_ERROR_IN("ServiceMain", QV_LEVEL_FATAL, "RegisterServiceCtrlHandler() failed");
  }
  const int started = os::StartDetachedThread(ServiceMain, nullptr);
  if (started != 0) {
    QV_FAIL_SYSTEM(started);
    QV_LOG_ERROR_IN("QVSetDaemon", QV_LEVEL_FATAL, "StartServiceCtrlDispatcher() failed");
  }
  for (;;) {
    char event = 0;
    // Waiting in poll rather than read lets tools that run signal handlers
    // only inside blocking calls (thread sanitizers) deliver the stop.
    ssize_t n = os::PollDescriptor(dispatcherPipe[0], POLLIN, -1);
    if (n > 0) n = os::Read(dispatcherPipe[0], &event, 1);
    if (n <= 0) {
      if (n < 0) QV_FAIL_ERRNO();
      QV_LOG_ERROR_IN("QVSetDaemon", QV_LEVEL_FATAL, "StartServiceCtrlDispatcher() failed");
    }
    if (event == kStopRequest) {
      ServiceHandler(kStopControl);
      break;
    }
    if (event == kBodyEnded) break;
  }
  std::exit(0);
}

bool IsDaemonOption(const char* argument) {
  return std::strcmp(argument, "-daemon") == 0 || std::strcmp(argument, "-rundir") == 0 ||
         std::strcmp(argument, "-service") == 0;
}

// The program name after its last separator, without a final ".exe".
char* ServiceNameOf(const char* program) {
  const char* separator = nullptr;
  for (const char* p = program; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') separator = p;
  }
  const char* name = separator != nullptr && separator[1] != '\0' ? separator + 1 : program;
  char* copy = Strdup_(name, QV_SOURCE, __LINE__);
  const size_t length = std::strlen(copy);
  if (length > 4 && strcasecmp(copy + length - 4, ".exe") == 0) copy[length - 4] = '\0';
  return copy;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API void QVSetDaemon(int32_t* argc, char** argv) {
  if (qv::serviceName != nullptr || argc == nullptr || argv == nullptr || *argc < 2) return;
  const char* directory = nullptr;
  bool service = false;
  int32_t kept = 1;
  for (int32_t i = 1; i < *argc; ++i) {
    if (i + 1 < *argc && qv::IsDaemonOption(argv[i])) {
      if (std::strcmp(argv[i], "-service") == 0) service = true;
      directory = argv[i + 1];
      ++i;
      continue;
    }
    argv[kept++] = argv[i];
  }
  if (directory == nullptr) return;
  *argc = kept;
  argv[kept] = nullptr;
  qv::EnterDaemonMode(directory, !service);
  if (!service) return;
  qv::serviceName = qv::ServiceNameOf(argv[0] != nullptr ? argv[0] : "");
  qv::serviceArgc = *argc;
  qv::serviceArgv = argv;
  if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket != nullptr) {
    // A name too long for a socket address stays whole, so that sending
    // fails rather than reaching another socket.
    if (std::strlen(socket) < sizeof(qv::notifySocket)) {
      std::strcpy(qv::notifySocket, socket);
    } else {
      std::strcpy(qv::notifySocket, "?");
    }
  }
  QV_LOG(QV_LEVEL_TIMESTAMP, "Starting service %s", qv::serviceName);
  qv::RunDispatcher();
}

}  // extern "C"
