// Channels against the raw calls: 1 GiB through a loopback TCP pair in
// 64 KiB pieces (ChannelWriteBuf / ChannelReadBuf vs send / recv), and
// ChannelReadLine over memory vs getline on a FILE over the same bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <qvlib/qvlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// 2^30 bytes sent in 64 KiB pieces, so 16384 pieces per iteration; the total is a whole number of
// pieces, so the sender's loop writes exactly this much.
constexpr uint64_t kTotal = 1ull << 30;
constexpr size_t kPiece = 64 << 10;

// A connected loopback pair: the client and the accepted end.
struct Pair {
  int client = -1, server = -1;
  // Binds a listener to loopback with port 0, which lets the kernel choose; getsockname then reads
  // the chosen port back for the client to connect to.
  Pair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    listener_ = listener;
  }
  // Called after the client has connected; takes the one queued connection and closes the
  // listener, which the destructor does not close.
  void Accept() {
    server = accept(listener_, nullptr, nullptr);
    close(listener_);
  }
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  uint16_t port = 0;
  int listener_ = -1;
};

void LoopbackQvlib(benchmark::State& state) {
  QVLibInit("channel_bench");
  for (auto _ : state) {
    Pair pair;
    // The channel opens its own client socket, so pair.client stays -1 and only ChannelClose
    // closes it.
    Channel* writer = ChannelNew(-1, -1);
    TCPAddr endpoint = TCPAddrLocal(FAMILY_IPV4, pair.port);
    ChannelConnect(writer, &endpoint);
    pair.Accept();
    Channel* reader = ChannelNew(-1, -1);
    ChannelSetFD(reader, pair.server, 0);
    // The sender must run on its own thread, because once the socket buffers fill, a writer on the
    // reading thread would block forever; the flush pushes out whatever the channel still holds
    // after the last piece.
    std::thread sender([&] {
      std::vector<char> piece(kPiece, 'q');
      for (uint64_t sent = 0; sent < kTotal; sent += kPiece) {
        ChannelWriteBuf(writer, piece.data(), kPiece);
      }
      ChannelFlush(writer);
    });
    std::vector<char> piece(kPiece);
    uint64_t got = 0;
    while (got < kTotal) {
      uint64_t read = 0;
      // A nonzero return ends the loop early, and the short total below marks the run as failed.
      if (ChannelReadBuf(reader, piece.data(), kPiece, &read) != 0) break;
      got += read;
    }
    sender.join();
    ChannelClose(reader);
    ChannelClose(writer);
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(LoopbackQvlib)->Name("loopback 1GiB 64KiB pieces/qvlib")->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void LoopbackPeer(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair;
    pair.client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(pair.port);
    connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    pair.Accept();
    std::thread sender([&] {
      std::vector<char> piece(kPiece, 'q');
      for (uint64_t sent = 0; sent < kTotal; sent += kPiece) {
        size_t done = 0;
        while (done < kPiece) {
          // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; send may take only
          // part of a piece, so the rest is resent, and any error ends the sender, leaving the
          // receiver short.
          ssize_t n = send(pair.client, piece.data() + done, kPiece - done, MSG_NOSIGNAL);
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
      }
    });
    std::vector<char> piece(kPiece);
    uint64_t got = 0;
    while (got < kTotal) {
      size_t done = 0;
      // Fills a whole piece before counting it; end of stream or an error stops the inner loop,
      // and a piece with no bytes at all ends the outer one.
      while (done < kPiece) {
        ssize_t n = recv(pair.server, piece.data() + done, kPiece - done, 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done == 0) break;
      got += done;
    }
    sender.join();
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(LoopbackPeer)->Name("loopback 1GiB 64KiB pieces/peer")->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One million lines of 79 characters and a line feed.
const std::string& Lines() {
  // Built once and never freed: 1,000,000 lines of 80 bytes, 80,000,000 bytes in all, each line
  // one letter repeated, cycling from a to z.
  static const std::string* text = [] {
    auto* s = new std::string;
    s->reserve(80u * 1000000u);
    std::string line;
    for (int i = 0; i < 1000000; ++i) {
      line.assign(79, static_cast<char>('a' + i % 26));
      *s += line;
      *s += '\n';
    }
    return s;
  }();
  return *text;
}

void ReadLineQvlib(benchmark::State& state) {
  QVLibInit("channel_bench");
  const std::string& text = Lines();
  UByteArray line{};
  for (auto _ : state) {
    Channel* channel = ChannelNew(-1, -1);
    ChannelMemoryReader(channel, text.data(), text.size());
    uint64_t lines = 0;
    while (ChannelReadLine(channel, &line, 0)) ++lines;
    ChannelClose(channel);
    benchmark::DoNotOptimize(lines);
  }
  ArrayFree(&line);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadLineQvlib)->Name("read 1M 80-byte lines from memory/qvlib")
    ->Unit(benchmark::kMillisecond);

void ReadLinePeer(benchmark::State& state) {
  const std::string& text = Lines();
  char* line = nullptr;
  size_t capacity = 0;
  for (auto _ : state) {
    // The stream is opened read-only, so the cast only fits fmemopen's parameter; getline grows
    // one buffer kept across iterations and returns -1 at the end.
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    uint64_t lines = 0;
    while (getline(&line, &capacity, file) > 0) ++lines;
    fclose(file);
    benchmark::DoNotOptimize(lines);
  }
  free(line);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadLinePeer)->Name("read 1M 80-byte lines from memory/peer")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
