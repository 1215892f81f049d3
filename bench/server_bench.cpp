// Servers and select events against the raw calls: 10,000 sequential
// connect/accept/close cycles through TCPServerAccept vs an accept4 loop,
// and the wake-up latency of a select event (notify in one thread,
// ChannelSelectFD returning in another) vs eventfd and poll.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <qvlib/qvlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace {

constexpr int kCycles = 10000;
// Each round trip is two wake-ups, one in each thread.
constexpr int kRoundTrips = 10000;

// Builds the loopback address with the given port. Both values pass through htonl and htons into
// network byte order.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A client that connects, and closes with a reset so that no connection
// lingers in TIME_WAIT across the many cycles.
bool ConnectAndForget(const sockaddr_in& address, int* client) {
  *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Linger is on with a zero timeout, so close resets the connection instead of going through the
  // usual closing handshake.
  linger abort{1, 0};
  setsockopt(*client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  // If socket failed, *client is -1 and connect fails too, so the result is false.
  return connect(*client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

void AcceptCyclesQvlib(benchmark::State& state) {
  QVLibInit("server_bench");
  // Port 0 lets the system pick a free port; TCPServerGetAddr reads back which one.
  TCPServer* server = TCPServerOpen(TCPAddrLocal(FAMILY_IPV4, 0));
  TCPAddr local{};
  TCPServerGetAddr(server, &local);
  const sockaddr_in address = Loopback(local.port);
  // One channel takes every accepted connection in turn, and it is disconnected at the end of each
  // cycle before the next accept.
  Channel* channel = ChannelNew(-1, -1);
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      int client;
      // The connect completes against the listen backlog before accept is called, so one thread
      // can run both halves in sequence.
      if (!ConnectAndForget(address, &client) || !TCPServerAccept(server, channel)) {
        state.SkipWithError("connect or accept failed");
        close(client);
        break;
      }
      close(client);
      ChannelDisconnect(channel);
    }
  }
  ChannelClose(channel);
  TCPServerClose(server);
  state.SetItemsProcessed(state.iterations() * kCycles);
}
BENCHMARK(AcceptCyclesQvlib)->Name("10000 connect-accept-close cycles/qvlib")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void AcceptCyclesPeer(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  // Bound to port 0. getsockname then writes the chosen port into address, which becomes the
  // connect target.
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, SOMAXCONN);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      int client;
      int accepted = -1;
      if (!ConnectAndForget(address, &client) ||
          (accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
        state.SkipWithError("connect or accept failed");
        close(client);
        break;
      }
      close(client);
      close(accepted);
    }
  }
  close(listener);
  state.SetItemsProcessed(state.iterations() * kCycles);
}
BENCHMARK(AcceptCyclesPeer)->Name("10000 connect-accept-close cycles/peer")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Ping-pong between two threads over two events: each round trip is two
// wake-ups; the figure is the time per wake-up.
void EventWakeQvlib(benchmark::State& state) {
  QVLibInit("server_bench");
  ChannelSelectEvent ping = ChannelSelectEventNew();
  ChannelSelectEvent pong = ChannelSelectEventNew();
  // Waits on the event's descriptor alone, with no channels and no timeout, then resets the event
  // so the next notify wakes the next wait.
  auto wait = [](ChannelSelectEvent* event, UByteArray* results) {
    uint64_t socket = ChannelSelectEventGetFD(event);
    bool woken = ChannelSelectFD(nullptr, &socket, 1, results, -1) == 0;
    ChannelSelectEventNotifyReset(event);
    return woken;
  };
  for (auto _ : state) {
    // A new partner thread starts for each iteration; its start-up is timed but spread over 10,000
    // round trips.
    std::thread partner([&] {
      UByteArray results{};
      for (int i = 0; i < kRoundTrips; ++i) {
        // The partner answers each ping with a pong, so the two loops strictly alternate.
        if (!wait(&ping, &results)) break;
        ChannelSelectEventNotify(&pong);
      }
      ArrayFree(&results);
    });
    UByteArray results{};
    for (int i = 0; i < kRoundTrips; ++i) {
      // The main thread goes first; each pass is ping out, pong back.
      ChannelSelectEventNotify(&ping);
      if (!wait(&pong, &results)) {
        state.SkipWithError("wait failed");
        break;
      }
    }
    ArrayFree(&results);
    partner.join();
  }
  ChannelSelectEventFree(&ping);
  ChannelSelectEventFree(&pong);
  state.SetItemsProcessed(state.iterations() * kRoundTrips * 2);
  // kIsRate divides the count by the elapsed time, and kInvert turns that rate into time per
  // wake-up.
  state.counters["per wake-up ns"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRoundTrips * 2),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(EventWakeQvlib)->Name("event wake-up, 20000 per run/qvlib")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void EventWakePeer(benchmark::State& state) {
  // Nonblocking, so the drain loop in wait ends when a read finds the counter at zero.
  int ping = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int pong = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto wait = [](int event) {
    pollfd entry{event, POLLIN, 0};
    bool woken = poll(&entry, 1, -1) == 1;
    uint64_t value;
    // Empties the counter so that the next poll blocks until the partner's next write.
    while (read(event, &value, sizeof(value)) > 0) {
    }
    return woken;
  };
  auto notify = [](int event) {
    uint64_t one = 1;
    // Each write adds one to the counter and makes the descriptor readable.
    return write(event, &one, sizeof(one)) == sizeof(one);
  };
  for (auto _ : state) {
    std::thread partner([&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        if (!wait(ping)) break;
        notify(pong);
      }
    });
    for (int i = 0; i < kRoundTrips; ++i) {
      notify(ping);
      if (!wait(pong)) {
        state.SkipWithError("wait failed");
        break;
      }
    }
    partner.join();
  }
  close(ping);
  close(pong);
  state.SetItemsProcessed(state.iterations() * kRoundTrips * 2);
  state.counters["per wake-up ns"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRoundTrips * 2),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(EventWakePeer)->Name("event wake-up, 20000 per run/peer")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
