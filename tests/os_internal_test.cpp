// The Linux layer's system-call table used to inject faults: full disks and
// failing devices under flushes and file growth, short and interrupted
// transfers, sends that fail part-way, connects that time out or are
// interrupted, and the reader of the kernel's TCP tables over a table file
// of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "support/listener.h"

namespace {

// What the faulty slots do; set by each test before it installs them.
std::atomic<int> faultError{0};      // the errno of a failing call
std::atomic<int> faultCalls{0};      // calls of the faulty slot so far
std::atomic<int> faultPassing{0};    // calls that succeed before the fault
std::atomic<size_t> faultLimit{0};   // bytes one call moves at most
// Holds the descriptor last passed to RecordingClose, or -1 before any call.
std::atomic<int> closedDescriptor{-1};
// Holds the descriptor returned by SocketRecorded, or -1 before any call.
std::atomic<int> createdSocket{-1};
std::string tablePath;               // stands in for /proc/net/tcp

class OsFaultTest : public ::testing::Test {
 protected:
  // The library is initialized once for the suite, not once per test.
  static void SetUpTestSuite() { QVLibInit("/usr/bin/os_internal_test"); }

  // The fault settings are globals shared by the slot functions, so each test starts from zero and
  // a fresh temporary directory.
  void SetUp() override {
    faultError = 0;
    faultCalls = 0;
    faultPassing = 0;
    faultLimit = 0;
    closedDescriptor = -1;
    createdSocket = -1;
    char pattern[] = "/tmp/os_internal_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // The real table is put back even when a test fails midway, so the next test starts on the
    // real system calls.
    qv::os::ReplaceSystemCalls(nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }

  // Puts the test's copy of the table in use.
  void Install() { qv::os::ReplaceSystemCalls(&calls_); }
  // Stops the injection part-way through a test, e.g. so that a retry runs on the real calls.
  void Restore() { qv::os::ReplaceSystemCalls(nullptr); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }

  // Reads with plain open and read rather than the library's table, so injected faults never
  // affect what the test checks.
  static std::string Contents(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  // The library's shape of a platform failure: errno -1, the raw errno through QVGetPlatformError,
  // and QV_ERROR_CODE(1, e) as the code.
  static void ExpectPlatformError(int e) {
    EXPECT_EQ(errno, -1);
    EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(e));
    EXPECT_EQ(QVErrorCode(), QV_ERROR_CODE(1, e));
  }

  // calls_ starts as a copy of the real table; tests overwrite single slots, and Install hands out
  // its address, which stays valid for the fixture's lifetime.
  qv::os::SystemCalls calls_ = qv::os::kSystemCalls;
  std::string dir_;
};

// Counts a call; true when it is one of those that pass.
bool Passes() { return faultCalls.fetch_add(1) < faultPassing.load(); }

// Fails every call with faultError and ignores its arguments.
ssize_t FailingWrite(int, const void*, size_t) {
  errno = faultError;
  return -1;
}

// Records the descriptor and then really closes it, so the test can also check that it is gone.
int RecordingClose(int descriptor) {
  closedDescriptor = descriptor;
  return close(descriptor);
}

// Every other call is interrupted; the rest move at most faultLimit bytes.
ssize_t ShortInterruptedRead(int descriptor, void* buffer, size_t size) {
  // Calls 0, 2, 4 and so on fail with EINTR, so a caller that does not retry an interruption fails
  // on its very first call.
  if (faultCalls.fetch_add(1) % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  // faultLimit must be positive here; 0 would read nothing and look like end of file.
  return read(descriptor, buffer, std::min(size, faultLimit.load()));
}

ssize_t ShortInterruptedSend(int descriptor, const void* data, size_t size, int flags) {
  if (faultCalls.fetch_add(1) % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return send(descriptor, data, std::min(size, faultLimit.load()), flags);
}

// ---- flushes on a full disk or a failing device ---------------------------------------------

TEST_F(OsFaultTest, FailedFlushKeepsTheBufferAndReportsTheError) {
  // The cases pair each error with plain and scrambled output and with a retry or a close on the
  // still-full disk.
  struct Case {
    int error;
    bool scrambled;
    bool retry;  // retry once the disk has room, else close while it is still full
  } cases[] = {
      {ENOSPC, false, true}, {EIO, false, true},  {ENOSPC, true, true},
      {EIO, true, true},     {ENOSPC, false, false}, {EIO, true, false},
  };
  const std::string text = "first line\nsecond line\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "error " << c.error << " scrambled " << c.scrambled
                                    << " retry " << c.retry);
    std::string path = Path("flush");
    Channel* channel = ChannelNew(-1, -1);
    ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "w"), 1);
    if (c.scrambled) ChannelSetObfuscationKey(channel, 0x0123456789ABCDEFULL);
    ASSERT_EQ(ChannelWriteString(channel, text.c_str()), 1);
    // The descriptor is kept to check later that the close did close it.
    int descriptor = static_cast<int>(channel->handle);

    faultError = c.error;
    calls_.write = FailingWrite;
    calls_.close = RecordingClose;
    Install();
    EXPECT_EQ(ChannelFlush(channel), 0);
    ExpectPlatformError(c.error);
    // The unwritten bytes stay buffered: the count is still 23, the length of the two lines.
    EXPECT_EQ(channel->writeCount, static_cast<int32_t>(text.size()));
    // Sync flushes first, so it fails with the same error.
    EXPECT_EQ(ChannelSync(channel), 0);  // flushes first
    ExpectPlatformError(c.error);

    if (c.retry) {
      Restore();
      // With the real write back in place, the kept buffer goes out on this flush.
      EXPECT_EQ(ChannelFlush(channel), 1);
      EXPECT_EQ(ChannelClose(channel), 1);
    } else {
      // A close on the full disk returns 0 but, as the checks below show, still closes the
      // descriptor.
      EXPECT_EQ(ChannelClose(channel), 0);
      ExpectPlatformError(c.error);  // the flush's error, not the close's
      EXPECT_EQ(closedDescriptor.load(), descriptor);
      EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
      Restore();
    }

    std::string written = Contents(path);
    if (!c.retry) {
      // Nothing reached the file when the disk never had room.
      EXPECT_EQ(written, "");
    } else if (!c.scrambled) {
      EXPECT_EQ(written, text);
    } else {
      // The bytes were scrambled once: a reader with the key gets the text.
      EXPECT_NE(written, text);
      Channel* reader = ChannelNew(-1, -1);
      ChannelMemoryReader(reader, written.data(), written.size());
      ChannelSetObfuscationKey(reader, 0x0123456789ABCDEFULL);
      std::string back(text.size(), '\0');
      uint64_t read = 0;
      // 0 is what a read of the full requested size returns; a read that hits the end short
      // returns -1, as in the next test.
      EXPECT_EQ(ChannelReadBuf(reader, back.data(), back.size(), &read), 0);
      EXPECT_EQ(back, text);
      ChannelClose(reader);
    }
  }
}

// ---- short and interrupted transfers ---------------------------------------------------------

TEST_F(OsFaultTest, ShortAndInterruptedReadsStillGiveWholeLines) {
  // The long line spans three buffers and 5 more bytes, and the first line ends in CR LF, which
  // must not appear in the result.
  const std::string longLine(3 * CHANNEL_BUFFER_SIZE + 5, 'x');
  const std::string text = "alpha\r\n" + longLine + "\nomega";
  std::string path = Path("lines");
  WriteFile(path, text);
  // With every other call interrupted and at most 7 bytes per successful read, each line is put
  // together from many pieces.
  faultLimit = 7;
  calls_.read = ShortInterruptedRead;
  Install();

  Channel* channel = ChannelNew(-1, -1);
  ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "r"), 1);
  UByteArray line{};
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), "alpha");
  ASSERT_EQ(ChannelReadLine(channel, &line, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), longLine);
  // The last line has no line feed: the call returns 0 yet fills in omega and sets QV_ERR_EOF.
  EXPECT_EQ(ChannelReadLine(channel, &line, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line.data), line.count), "omega");
  EXPECT_EQ(QVErrorCode(), QV_ERR_EOF);

  // A block larger than the buffer is received straight, piece by piece.
  ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "r"), 1);
  std::string all(text.size() + 10, '\0');
  uint64_t read = 0;
  // The request is 10 bytes larger than the file, so the read returns -1 with read set to the
  // file's size.
  EXPECT_EQ(ChannelReadBuf(channel, all.data(), all.size(), &read), -1);
  EXPECT_EQ(read, text.size());
  EXPECT_EQ(all.substr(0, read), text);
  // Each successful read moves at most 7 bytes and follows an interrupted call, so there are more
  // than 2 × size / 7 calls.
  EXPECT_GT(faultCalls.load(), 2 * static_cast<int>(text.size() / 7));
  ArrayFree(&line);
  ChannelClose(channel);
}

using qvtest::Listener;

TEST_F(OsFaultTest, ShortAndInterruptedSendsDeliverEveryByte) {
  Listener listener;
  Channel* channel = ChannelNew(-1, 5000);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  // The connect has already completed, so the pending connection waits in the listener's queue
  // until this accept.
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::vector<uint8_t> data(200000);
  // Adding i / 251 keeps the pattern from repeating in step with 7 or with the 1000-byte send
  // limit.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> received;
  // The reader drains the socket concurrently, so the sends are not stalled by a full socket
  // buffer.
  std::thread reader([&] {
    uint8_t buffer[8192];
    ssize_t n;
    while ((n = recv(peer, buffer, sizeof(buffer), 0)) > 0) {
      received.insert(received.end(), buffer, buffer + n);
    }
  });
  faultLimit = 1000;
  calls_.send = ShortInterruptedSend;
  Install();
  EXPECT_EQ(ChannelWriteBuf(channel, data.data(), 100), 1);       // buffered
  EXPECT_EQ(ChannelWriteBuf(channel, data.data() + 100, data.size() - 100), 1);  // straight
  // The shutdown must push out everything before the peer sees the end of the stream, which is
  // where the reader thread stops.
  EXPECT_EQ(ChannelShutdown(channel), 1);
  reader.join();
  EXPECT_EQ(received, data);
  // 200000 / 1000 = 200 sends, each preceded by an interrupted call, so more than 399 calls.
  EXPECT_GT(faultCalls.load(), 2 * static_cast<int>(data.size() / 1000) - 1);
  ChannelClose(channel);
  close(peer);
}

// Lets faultPassing calls through, each sending at most faultLimit bytes,
// then fails with faultError.
ssize_t SendShortThenFailing(int descriptor, const void* data, size_t size, int flags) {
  if (Passes()) return send(descriptor, data, std::min(size, faultLimit.load()), flags);
  errno = faultError;
  return -1;
}

TEST_F(OsFaultTest, SendFailingPartWayIsNotRepeatedByTheRetry) {
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 97);
  // UINT64_MAX is the key used for the plain run, as the trace labels it.
  for (uint64_t key : {UINT64_MAX, uint64_t{0x0123456789ABCDEFull}}) {
    SCOPED_TRACE(key == UINT64_MAX ? "plain" : "scrambled");
    Listener listener;
    Channel* channel = ChannelNew(-1, 5000);
    TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
    ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
    int peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ChannelSetObfuscationKey(channel, key);
    ASSERT_EQ(ChannelWriteBuf(channel, data.data(), data.size()), 1);

    faultCalls = 0;
    // Two sends of 1000 bytes pass, then ENOBUFS: 5000 - 2000 = 3000 bytes stay unsent.
    faultPassing = 2;
    faultLimit = 1000;
    faultError = ENOBUFS;
    calls_.send = SendShortThenFailing;
    Install();
    EXPECT_EQ(ChannelFlush(channel), 0);
    ExpectPlatformError(ENOBUFS);
    EXPECT_EQ(channel->writeCount, 3000);
    Restore();
    // The retry must send only the remaining 3000 bytes; resending the first 2000 would make 7000
    // arrive, and scrambled bytes must not be scrambled again.
    EXPECT_EQ(ChannelFlush(channel), 1);
    EXPECT_EQ(ChannelShutdown(channel), 1);

    std::string received;
    char buffer[8192];
    ssize_t n;
    while ((n = recv(peer, buffer, sizeof(buffer), 0)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
    close(peer);
    ChannelClose(channel);
    // The size check comes first, so a resend shows up as a size mismatch before any content
    // comparison.
    ASSERT_EQ(received.size(), data.size());
    Channel* reader = ChannelNew(-1, -1);
    ChannelMemoryReader(reader, received.data(), received.size());
    ChannelSetObfuscationKey(reader, key);
    std::string back(data.size(), '\0');
    uint64_t read = 0;
    EXPECT_EQ(ChannelReadBuf(reader, back.data(), back.size(), &read), 0);
    EXPECT_EQ(back, data);
    ChannelClose(reader);
  }
}

// ---- connects ------------------------------------------------------------------------------

int SocketRecorded(int family, int type, int protocol) {
  int fd = socket(family, type, protocol);
  createdSocket = fd;
  return fd;
}

// Reports a connect still in progress, as a non-blocking connect does.
int ConnectInProgress(int, const sockaddr*, socklen_t) {
  errno = EINPROGRESS;
  return -1;
}

// Reports that nothing became ready, as a poll that timed out does.
int PollNothing(pollfd*, nfds_t, int) { return 0; }

// Connects for real, then reports what a signal during a blocking connect
// would: an interruption.
int ConnectInterrupted(int descriptor, const sockaddr* address, socklen_t length) {
  if (connect(descriptor, address, length) != 0) return -1;
  errno = EINTR;
  return -1;
}

int ConnectBusy(int, const sockaddr*, socklen_t) {
  errno = EAGAIN;
  return -1;
}

TEST_F(OsFaultTest, ConnectThatNeverCompletesTimesOutAndClosesItsSocket) {
  calls_.socket = SocketRecorded;
  calls_.connect = ConnectInProgress;
  calls_.poll = PollNothing;
  calls_.close = RecordingClose;
  Install();
  Channel* channel = ChannelNewEx(-1, -1, 50);
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, 9);
  EXPECT_EQ(ChannelConnect(channel, &endpoint), 0);
  // A connect that never completes fails with QV_ERR_TIMEOUT, and its message is just timeout.
  EXPECT_EQ(QVErrorCode(), QV_ERR_TIMEOUT);
  EXPECT_STREQ(QVErrorMessage(), "timeout");
  EXPECT_EQ(ChannelConnected(channel), 0);
  EXPECT_GE(createdSocket.load(), 0);
  // The socket made for the failed attempt is closed, not left behind.
  EXPECT_EQ(closedDescriptor.load(), createdSocket.load());

  // The channel is reusable once the network behaves.
  Restore();
  Listener listener;
  endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
  EXPECT_EQ(ChannelConnect(channel, &endpoint), 1);
  ChannelClose(channel);
}

TEST_F(OsFaultTest, InterruptedBlockingConnectCompletesInTheBackground) {
  Listener listener;
  calls_.connect = ConnectInterrupted;
  Install();
  Channel* channel = ChannelNew(-1, -1);  // no time-outs: a blocking connect
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, listener.port);
  // The connect succeeds although the call reported EINTR, and the data below shows the socket is
  // usable.
  ASSERT_EQ(ChannelConnect(channel, &endpoint), 1);
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(ChannelWriteString(channel, "ping"), 1);
  ASSERT_EQ(ChannelFlush(channel), 1);
  char got[4];
  EXPECT_EQ(recv(peer, got, sizeof(got), MSG_WAITALL), 4);
  EXPECT_EQ(std::memcmp(got, "ping", 4), 0);
  close(peer);
  ChannelClose(channel);
}

TEST_F(OsFaultTest, BusyLocalSocketWithoutConnectTimeOutFailsAtOnce) {
  calls_.connect = ConnectBusy;
  Install();
  Channel* channel = ChannelNewEx(-1, -1, 0);
  TCPAddr endpoint{};
  ASSERT_EQ(TCPAddrSetHostPort(&endpoint, "/busy:5"), 1);
  EXPECT_EQ(ChannelConnect(channel, &endpoint), 0);
  // EAGAIN surfaces at once as a platform error; the channel is left unconnected.
  ExpectPlatformError(EAGAIN);
  EXPECT_EQ(ChannelConnected(channel), 0);
  ChannelClose(channel);
}

int AcceptInterruptedOnce(int descriptor, sockaddr* address, socklen_t* length, int flags) {
  // Only the first call is interrupted; later ones accept for real.
  if (faultCalls.fetch_add(1) == 0) {
    errno = EINTR;
    return -1;
  }
  return accept4(descriptor, address, length, flags);
}

TEST_F(OsFaultTest, AcceptRetriesAnInterruptionAndClosesOnExec) {
  Listener listener;
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  calls_.accept4 = AcceptInterruptedOnce;
  Install();
  int accepted = qv::os::Accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Two calls: the interrupted one and its retry.
  EXPECT_EQ(faultCalls.load(), 2);
  // The accepted descriptor has close-on-exec set.
  EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
  close(accepted);
  close(client);
}

int PollInterruptedOnce(pollfd* entries, nfds_t count, int timeoutMs) {
  if (faultCalls.fetch_add(1) == 0) {
    errno = EINTR;
    return -1;
  }
  return poll(entries, count, timeoutMs);
}

TEST_F(OsFaultTest, InterruptedWaitGoesOn) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  calls_.poll = PollInterruptedOnce;
  Install();
  // A 20 ms wait that is interrupted once goes on and ends in 0 when nothing arrives.
  EXPECT_EQ(qv::os::PollDescriptor(ends[0], POLLIN, 20), 0);  // nothing came
  EXPECT_EQ(faultCalls.load(), 2);
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  faultCalls = 0;
  // A wait of -1 has no time limit and returns 1 once data is there.
  EXPECT_EQ(qv::os::PollDescriptor(ends[0], POLLIN, -1), 1);
  close(ends[0]);
  close(ends[1]);
  // On a closed descriptor the result is -1 with the raw EBADF in errno, not the -1 form of a
  // platform error.
  EXPECT_EQ(qv::os::PollDescriptor(ends[0], POLLIN, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

// ---- growing a file ----------------------------------------------------------------------------

ssize_t PwriteFailingPartWay(int descriptor, const void* data, size_t size, off_t offset) {
  if (Passes()) return pwrite(descriptor, data, std::min(size, faultLimit.load()), offset);
  // With faultError 0 the call writes nothing and returns 0, without setting errno.
  if (faultError == 0) return 0;  // a device that takes nothing
  errno = faultError;
  return -1;
}

std::atomic<int> syncs{0};
int FsyncFailing(int) {
  ++syncs;
  errno = EIO;
  return -1;
}
int FsyncCounted(int descriptor) {
  ++syncs;
  return fsync(descriptor);
}

TEST_F(OsFaultTest, FillThatFailsPartWayLeavesTheDataAndReportsTheError) {
  // 3 MiB and 5 bytes, so the growth needs several writes of up to 1 MiB each.
  constexpr uint64_t kSize = 3 * 1048576 + 5;
  struct Case {
    const char* name;
    int passing;     // pwrite calls that go through
    size_t limit;    // bytes each of them writes
    int error;       // then fails with this (0: writes nothing)
    bool syncFails;
    int expected;
  } cases[] = {
      {"disk full after one block", 1, 1048576, ENOSPC, false, ENOSPC},
      {"short write then device error", 2, 4096, EIO, false, EIO},
      {"device takes nothing", 0, 0, 0, false, EIO},
      {"sync fails", 100, 1048576, 0, true, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("grow");
    WriteFile(path, "abc");
    Channel* channel = ChannelNew(-1, -1);
    ASSERT_EQ(ChannelOpenFile(channel, path.c_str(), "a"), 1);
    faultCalls = 0;
    faultPassing = c.passing;
    faultLimit = c.limit;
    faultError = c.error;
    syncs = 0;
    calls_.pwrite = PwriteFailingPartWay;
    calls_.fsync = c.syncFails ? FsyncFailing : FsyncCounted;
    Install();
    // Every case fails; a device that takes nothing is still reported as EIO even though its
    // pwrite set no errno.
    EXPECT_EQ(ChannelFileTruncate(channel, kSize, 1, 0), 0);
    ExpectPlatformError(c.expected);
    // Only the sync case gets far enough to sync: 100 passing writes of 1 MiB cover the whole
    // growth, while the other cases fail while writing.
    EXPECT_EQ(syncs.load(), c.syncFails ? 1 : 0);
    Restore();

    std::string contents = Contents(path);
    ASSERT_GE(contents.size(), 3u);
    EXPECT_LE(contents.size(), kSize);
    EXPECT_EQ(contents.substr(0, 3), "abc");
    // Whatever part was written holds only zero bytes after abc.
    EXPECT_EQ(contents.find_first_not_of('\0', 3), std::string::npos);

    // A second try with room on the disk completes the file.
    EXPECT_EQ(ChannelFileTruncate(channel, kSize, 1, 0), 1);
    ChannelClose(channel);
    contents = Contents(path);
    EXPECT_EQ(contents.size(), kSize);
    EXPECT_EQ(contents.substr(0, 3), "abc");
    EXPECT_EQ(contents.find_first_not_of('\0', 3), std::string::npos);
  }
}

// ---- the kernel's TCP table --------------------------------------------------------------------

// Opens the test's table file in place of /proc/net/tcp; its error for
// another name in faultError, if set.
int OpenTable(const char* path, int flags, mode_t mode) {
  // Any other path goes to the real open, so the other files the code opens are unaffected.
  if (std::strcmp(path, "/proc/net/tcp") != 0) return open(path, flags, mode);
  // With faultError set, the table's open fails with that error.
  if (faultError != 0) {
    errno = faultError;
    return -1;
  }
  return open(tablePath.c_str(), flags, mode);
}

ssize_t ReadInSmallPieces(int descriptor, void* buffer, size_t size) {
  // 37 bytes per read makes rows straddle read boundaries.
  return read(descriptor, buffer, std::min<size_t>(size, 37));
}

TEST_F(OsFaultTest, TcpTableRowsAreFoundAcrossShortReads) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string tail = " 1 0000000000000000 100 0 0 10 0\n";
  const std::string timers = " 00000000:00000000 00:00000000 00000000";
  // Three rows, with a line of 5000 z characters between the first two and no line feed after the
  // last.
  const std::string table =
      header + "   0: 0100007F:1F90 00000000:0000 0A" + timers + "  1000        0 12345" + tail +
      std::string(5000, 'z') + "\n" +  // a row longer than any buffer
      "   1: 0100007F:0050 00000000:0000 0A" + timers + "     0        0 0" + tail +
      "   2: 0201A8C0:0016 00000000:0000 0A" + timers + "     0        0 77" +
      tail.substr(0, tail.size() - 1);  // the last row without a line feed
  tablePath = Path("tcp");
  WriteFile(tablePath, table);
  calls_.open = OpenTable;
  calls_.read = ReadInSmallPieces;
  Install();

  struct Case {
    uint8_t address[4];
    uint16_t port;
    int found;
    uint32_t uid;
    unsigned long inode;
  } cases[] = {
      {{127, 0, 0, 1}, 8080, 1, 1000, 12345},
      {{127, 0, 0, 1}, 80, 1, 0, 0},
      {{192, 168, 1, 2}, 22, 1, 0, 77},
      {{127, 0, 0, 1}, 81, 0, 0, 0},
      {{127, 0, 0, 2}, 8080, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // The 99 sentinels show that the outputs were written when a row is found.
    uint32_t uid = 99;
    unsigned long inode = 99;
    EXPECT_EQ(qv::os::FindTcpSocket(c.address, 4, c.port, &uid, &inode), c.found);
    if (c.found == 1) {
      EXPECT_EQ(uid, c.uid);
      EXPECT_EQ(inode, c.inode);
    }
  }

  // Through the library: a row without an inode has no owner left.
  TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, 80);
  // The same table is read through the installed open and read slots.
  EXPECT_EQ(TCPAddrPeerGetSecurityFlags(&endpoint, 0), 1);

  const uint8_t loopback[4] = {127, 0, 0, 1};
  uint32_t uid = 0;
  unsigned long inode = 0;
  faultError = ENOENT;  // no table: nothing found
  // A missing table is not an error: the result is 0.
  EXPECT_EQ(qv::os::FindTcpSocket(loopback, 4, 80, &uid, &inode), 0);
  faultError = EACCES;  // unreadable: an error
  // An unreadable table gives -1, with errno -1 and EACCES as the platform error.
  EXPECT_EQ(qv::os::FindTcpSocket(loopback, 4, 80, &uid, &inode), -1);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(QVGetPlatformError(), static_cast<uint32_t>(EACCES));
}

}  // namespace
