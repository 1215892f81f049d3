// What a daemon and a service need from the system: standard descriptors,
// the session, signals, a thread of their own, dynamic libraries (the
// program's entry point among them) and the service manager's notification
// socket.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "os/os.h"

namespace qv::os {

int DuplicateOnto(int from, int to) {
  for (;;) {
    const int result = ::dup2(from, to);
    if (result >= 0 || (errno != EINTR && errno != EBUSY)) return result;
  }
}

int DuplicateDescriptor(int descriptor) { return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3); }

int ChangeDirectory(const char* path) { return ::chdir(path); }

mode_t SetCreationMask(mode_t mask) { return ::umask(mask); }

int DetachFromTerminal() {
  if (::setsid() >= 0) return 0;
  const int terminal = Open("/dev/tty", O_RDWR | O_NOCTTY);
  if (terminal < 0) return errno == ENXIO || errno == ENOENT ? 0 : -1;
  const int result = ::ioctl(terminal, TIOCNOTTY);
  CloseQuietly(terminal);
  return result < 0 ? -1 : 0;
}

int ForkDaemon() {
  int ends[2];
  if (NewPipe(ends) != 0) return -1;
  const pid_t child = Calls().fork();
  if (child < 0) {
    CloseQuietly(ends[0]);
    CloseQuietly(ends[1]);
    return -1;
  }
  if (child == 0) {
    ::close(ends[0]);
    return ends[1];
  }
  // The original runs none of the program's code from here on, and leaves
  // by _exit: its buffered output and exit handlers belong to the daemon,
  // which has copies of them.
  ::close(ends[1]);
  char started = 0;
  if (Read(ends[0], &started, 1) == 1) ::_exit(0);
  // The daemon ended (its end of the pipe closed) before it started.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  if (WIFSIGNALED(status)) ::_exit(128 + WTERMSIG(status));
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void DaemonStarted(int descriptor) {
  const char started = 1;
  Write(descriptor, &started, 1);
  CloseQuietly(descriptor);
}

int SetSignalHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal, &action, nullptr);
}

int StartDetachedThread(void* (*function)(void*), void* argument) {
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result != 0) return result;
  result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (result == 0) result = pthread_create(&thread, &attributes, function, argument);
  pthread_attr_destroy(&attributes);
  return result;
}

// The loader gives no error number, only a text; a library or symbol it
// could not find is reported as a missing file.
void* OpenModule(const char* name) {
  void* module = ::dlopen(name, RTLD_NOW);
  if (module == nullptr) Fail(ENOENT);
  return module;
}

void* FindModuleSymbol(void* module, const char* name) {
  void* address = ::dlsym(module, name);
  if (address == nullptr) Fail(ENOENT);
  return address;
}

int CloseModule(void* module) { return ::dlclose(module); }

int SendDatagram(const char* address, const void* data, size_t size) {
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  const size_t length = std::strlen(address);
  if (length < 2 || length >= sizeof(peer.sun_path) || (address[0] != '/' && address[0] != '@')) {
    Fail(EINVAL);
    return -1;
  }
  std::memcpy(peer.sun_path, address, length);
  // An abstract name starts with a NUL and is not terminated.
  socklen_t peerLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (address[0] == '@') {
    peer.sun_path[0] = '\0';
  } else {
    ++peerLength;
  }
  const int descriptor = NewSocket(AF_UNIX, SOCK_DGRAM);
  if (descriptor < 0) return -1;
  int result = -1;
  if (Calls().connect(descriptor, reinterpret_cast<const sockaddr*>(&peer), peerLength) == 0) {
    const ssize_t sent = Send(descriptor, data, size, 0);
    if (sent == static_cast<ssize_t>(size)) {
      result = 0;
    } else if (sent >= 0) {
      errno = EMSGSIZE;
    }
  }
  if (result < 0) FailErrno();
  CloseQuietly(descriptor);
  return result;
}

}  // namespace qv::os
