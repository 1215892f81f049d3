// The poller against a plain epoll loop doing the same work: 5,000
// registered socket pairs, of which 100 chosen at random are made ready
// per round; the round waits, and reads the byte of each ready socket.
#include <benchmark/benchmark.h>
#include <qvlib/qvlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Each pair costs two descriptors, so a run needs more than 10,000 open files.
constexpr int kPairs = 5000;
constexpr int kReadyPerRound = 100;

// The socket pairs and the order in which rounds make them ready.
struct Pairs {
  std::vector<int> watched, peers;
  std::vector<int> order;
  // Cleared when a socketpair call fails; the pairs made before that are still closed by the
  // destructor.
  bool ok = true;
  Pairs() {
    for (int i = 0; i < kPairs; ++i) {
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        ok = false;
        return;
      }
      watched.push_back(ends[0]);
      peers.push_back(ends[1]);
    }
    // A fixed seed gives both benchmarks the same order: 64 rounds of 100 indices, 6,400 in all,
    // which Poke starts over once next passes the end.
    std::mt19937 random(5000);
    for (int round = 0; round < 64; ++round) {
      // Picks are independent, so one round can name the same pair more than once.
      for (int k = 0; k < kReadyPerRound; ++k) order.push_back(static_cast<int>(random() % kPairs));
    }
  }
  ~Pairs() {
    for (int fd : watched) close(fd);
    for (int fd : peers) close(fd);
  }
  // Makes the next round's sockets ready: how many distinct ones.
  int Poke(size_t* next) {
    // Reused across calls to avoid an allocation per round; assign clears all 5,000 flags each
    // time.
    static thread_local std::vector<char> poked;
    poked.assign(kPairs, 0);
    int distinct = 0;
    for (int k = 0; k < kReadyPerRound; ++k) {
      int i = order[(*next)++ % order.size()];
      // A repeated pick writes no second byte, so the result counts readable sockets, each good
      // for exactly one read. If 3 of the 100 picks repeat, it returns 97.
      if (poked[i]) continue;
      poked[i] = 1;
      ++distinct;
      if (write(peers[i], "x", 1) != 1) return -1;
    }
    return distinct;
  }
};

void RoundsQvlib(benchmark::State& state) {
  QVLibInit("poller_bench");
  Pairs pairs;
  Poller* poller = PollerNew();
  if (!pairs.ok || poller == nullptr) {
    state.SkipWithError("no socket pairs or no poller");
    return;
  }
  for (int i = 0; i < kPairs; ++i) {
    // The user pointer is the address of the watched descriptor inside the vector. The vector is
    // not resized after the constructor, so the address stays valid and tells the loop below which
    // descriptor to read.
    PollerAddFD(poller, static_cast<uint64_t>(pairs.watched[i]), POLLER_READ, &pairs.watched[i]);
  }
  // There is room for 256 events and at most 100 are ready, so one wait can usually collect the
  // whole round; the loop waits again while any remain.
  std::vector<PollerEvent> events(256);
  size_t next = 0;
  for (auto _ : state) {
    int left = pairs.Poke(&next);
    while (left > 0) {
      int32_t n = PollerWait(poller, events.data(), static_cast<uint32_t>(events.size()), 1000);
      if (n <= 0) {
        state.SkipWithError("the wait failed or timed out");
        break;
      }
      for (int32_t k = 0; k < n; ++k) {
        char byte;
        // Reading the one byte empties the socket, so it is not counted again in a later round.
        if (read(*static_cast<int*>(events[k].pointer), &byte, 1) == 1) --left;
      }
    }
  }
  PollerDelete(poller);
  // Counts 100 items per round even when repeats made fewer sockets ready.
  state.SetItemsProcessed(state.iterations() * kReadyPerRound);
}
BENCHMARK(RoundsQvlib)->Name("5000 pairs, 100 ready per round/qvlib")->UseRealTime();

void RoundsPeer(benchmark::State& state) {
  Pairs pairs;
  int set = epoll_create1(EPOLL_CLOEXEC);
  if (!pairs.ok || set < 0) {
    state.SkipWithError("no socket pairs or no epoll set");
    return;
  }
  for (int i = 0; i < kPairs; ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &pairs.watched[i];
    // EPOLLIN without EPOLLET keeps the set level-triggered.
    epoll_ctl(set, EPOLL_CTL_ADD, pairs.watched[i], &event);
  }
  std::vector<epoll_event> events(256);
  size_t next = 0;
  for (auto _ : state) {
    int left = pairs.Poke(&next);
    while (left > 0) {
      int n = epoll_wait(set, events.data(), static_cast<int>(events.size()), 1000);
      if (n <= 0) {
        state.SkipWithError("the wait failed or timed out");
        break;
      }
      for (int k = 0; k < n; ++k) {
        char byte;
        if (read(*static_cast<int*>(events[k].data.ptr), &byte, 1) == 1) --left;
      }
    }
  }
  close(set);
  state.SetItemsProcessed(state.iterations() * kReadyPerRound);
}
BENCHMARK(RoundsPeer)->Name("5000 pairs, 100 ready per round/peer")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
