// Datagram sockets against the raw calls: datagrams of 512 bytes through
// loopback, sent in bursts of 64 and received, UDPSendBufTo and
// UDPReceiveBytesFrom vs sendto and recvfrom.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// One million by default; UDP_BENCH_COUNT lowers it on a slow machine.
int64_t Count() {
  const char* text = std::getenv("UDP_BENCH_COUNT");
  // std::atoll gives 0 for text that is not a number, and then no datagram is sent.
  return text != nullptr ? std::atoll(text) : 1000000;
}

constexpr int kBurst = 64;  // well inside the receive buffer: nothing is dropped
constexpr uint32_t kSize = 512;

void DatagramsQvlib(benchmark::State& state) {
  QVLibInit("udp_bench");
  const int64_t total = Count();
  // Both sockets use the IPv4 local address, and the receiver's bound address is read back into
  // destination.
  TCPAddr local = TCPAddrLocal(FAMILY_IPV4, 0);
  uint64_t receiver = UDPNew(&local);
  uint64_t sender = UDPNew(&local);
  TCPAddr destination{};
  UDPGetAddr(receiver, &destination, 0);
  // Only the first byte is 'q'; aggregate initialisation zeroes the other 511.
  char out[kSize] = {'q'};
  char in[kSize];
  for (auto _ : state) {
    // Sends a burst of 64, then receives all 64 before the next burst. With UDP_BENCH_COUNT=1000,
    // done takes the values 0, 64, … 960, so 16 bursts or 1024 datagrams go through.
    for (int64_t done = 0; done < total; done += kBurst) {
      for (int i = 0; i < kBurst; ++i) UDPSendBufTo(sender, destination, out, kSize);
      for (int i = 0; i < kBurst; ++i) {
        uint64_t count = 0;
        TCPAddr from;
        // A failed receive, or one of another size, ends the run: done = total stops the outer
        // loop and break stops the inner one.
        if (!UDPReceiveBytesFrom(receiver, in, sizeof(in), &count, &from) || count != kSize) {
          state.SkipWithError("lost datagram");
          done = total;
          break;
        }
      }
    }
  }
  UDPClose(receiver);
  UDPClose(sender);
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(DatagramsQvlib)->Name("512-byte datagrams through loopback/qvlib")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void DatagramsPeer(benchmark::State& state) {
  const int64_t total = Count();
  int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both sockets are bound to loopback with port 0, so the kernel picks their ports; getsockname
  // then reads the receiver's port into destination.
  bind(receiver, reinterpret_cast<sockaddr*>(&destination), sizeof(destination));
  bind(sender, reinterpret_cast<sockaddr*>(&destination), sizeof(destination));
  socklen_t length = sizeof(destination);
  getsockname(receiver, reinterpret_cast<sockaddr*>(&destination), &length);
  char out[kSize] = {'q'};
  char in[kSize];
  for (auto _ : state) {
    for (int64_t done = 0; done < total; done += kBurst) {
      for (int i = 0; i < kBurst; ++i) {
        // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
        sendto(sender, out, kSize, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&destination),
               sizeof(destination));
      }
      for (int i = 0; i < kBurst; ++i) {
        sockaddr_storage from;
        socklen_t fromLength = sizeof(from);
        // recvfrom's byte count must be exactly 512; -1 on failure also fails this test.
        if (recvfrom(receiver, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from),
                     &fromLength) != kSize) {
          state.SkipWithError("lost datagram");
          done = total;
          break;
        }
      }
    }
  }
  close(receiver);
  close(sender);
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(DatagramsPeer)->Name("512-byte datagrams through loopback/peer")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
