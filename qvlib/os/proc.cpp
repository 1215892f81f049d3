// The kernel's files under /proc: small status files and the TCP socket
// tables.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/os.h"

namespace qv::os {
namespace {

constexpr const char* kTcpTable4 = "/proc/net/tcp";
constexpr const char* kTcpTable6 = "/proc/net/tcp6";

constinit std::atomic<int> tcpTableState{0};  // 0 unknown, 1 present, -1 missing

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the hexadecimal address of a socket table row: 32-bit words
// printed in the machine's byte order, so their memory image is the
// address in network order.
bool DecodeTableAddress(const char* hex, size_t length, uint8_t* bytes) {
  if (length != 8 && length != 32) return false;
  for (size_t word = 0; word < length / 8; ++word) {
    uint32_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
      const int digit = HexValue(hex[word * 8 + i]);
      if (digit < 0) return false;
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    std::memcpy(bytes + word * 4, &value, 4);
  }
  return true;
}

// Whether the table row (NUL-terminated) is the socket bound to the local
// endpoint; if so its owner and inode are filled.
bool MatchRow(const char* row, const uint8_t* address, size_t length, uint16_t port,
              uint32_t* uid, unsigned long* inode) {
  char local[40];
  unsigned int localPort = 0;
  unsigned int owner = 0;
  unsigned long node = 0;
  if (std::sscanf(row, " %*u: %39[0-9A-Fa-f]:%x %*s %*x %*s %*s %*s %u %*d %lu", local,
                  &localPort, &owner, &node) != 4) {
    return false;
  }
  uint8_t rowBytes[16];
  size_t rowLength = std::strlen(local);
  if (rowLength / 2 != length || !DecodeTableAddress(local, rowLength, rowBytes)) return false;
  if (localPort != port || std::memcmp(rowBytes, address, length) != 0) return false;
  *uid = owner;
  *inode = node;
  return true;
}

}  // namespace

long ReadSmallFile(const char* path, char* buffer, size_t size) {
  if (size == 0) return -1;
  int fd = Open(path, O_RDONLY);
  if (fd < 0) return -1;
  size_t total = 0;
  while (total + 1 < size) {
    ssize_t n = Read(fd, buffer + total, size - 1 - total);
    if (n < 0) {
      CloseQuietly(fd);
      return -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  buffer[total] = '\0';
  Close(fd);
  return static_cast<long>(total);
}

bool TcpTablesAvailable() {
  int state = tcpTableState.load(std::memory_order_relaxed);
  if (state == 0) {
    ErrorPreserver preserve;
    state = access(kTcpTable4, R_OK) == 0 || access(kTcpTable6, R_OK) == 0 ? 1 : -1;
    tcpTableState.store(state, std::memory_order_relaxed);
  }
  return state > 0;
}

int FindTcpSocket(const uint8_t* address, size_t length, uint16_t port, uint32_t* uid,
                  unsigned long* inode) {
  int descriptor = Open(length == 4 ? kTcpTable4 : kTcpTable6, O_RDONLY);
  if (descriptor < 0) {
    if (errno == ENOENT) return 0;
    FailErrno();
    return -1;
  }
  // Rows are taken whole from a buffer that refills behind them; the first
  // row holds the column titles. A connection that has ended leaves a row
  // without an inode on its endpoint, which a new socket may share, so a
  // row with an owner is looked for past such rows, which only count when
  // no other is there.
  char buffer[4096];
  size_t held = 0;
  bool header = true;
  bool ended = false;  // a row of an ended connection named the endpoint
  int found = 0;
  while (found == 0) {
    ssize_t n = Read(descriptor, buffer + held, sizeof(buffer) - 1 - held);
    if (n < 0) {
      FailErrno();
      found = -1;
      break;
    }
    held += static_cast<size_t>(n);
    buffer[held] = '\0';
    char* row = buffer;
    for (;;) {
      char* feed = static_cast<char*>(std::memchr(row, '\n', held - (row - buffer)));
      if (feed == nullptr && (n > 0 || *row == '\0')) break;  // the rest is not whole yet
      if (feed != nullptr) *feed = '\0';
      uint32_t rowUid = 0;
      unsigned long rowInode = 0;
      if (header) {
        header = false;
      } else if (MatchRow(row, address, length, port, &rowUid, &rowInode)) {
        if (rowInode != 0 || !ended) {
          *uid = rowUid;
          *inode = rowInode;
        }
        if (rowInode != 0) {
          found = 1;
          break;
        }
        ended = true;
      }
      if (feed == nullptr) break;
      row = feed + 1;
    }
    if (n == 0) break;
    held -= static_cast<size_t>(row - buffer);
    // A row longer than the buffer is no socket row: drop what there is.
    if (held == sizeof(buffer) - 1) held = 0;
    std::memmove(buffer, row, held);
  }
  if (found == 0 && ended) found = 1;
  if (found < 0) {
    CloseQuietly(descriptor);
  } else {
    Close(descriptor);
  }
  return found;
}

}  // namespace qv::os
