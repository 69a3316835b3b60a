// A look at what a stream's reader takes, as the writer of a slow output takes one every 50 ms
// while the output has no room: the bytes waiting for the peer of a Unix socket, asked of the
// kernel's socket diagnostics through the queue's own netlink socket, against the peer of a pipe,
// whose unread bytes one ioctl tells.
//   build/bench/bench_stream_queue --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "util/stream_reader.h"

namespace {

// The writing end of a pair whose reading end holds `bytes` unread.
struct Pair {
  int fds[2] = {-1, -1};
  explicit Pair(bool socket, size_t bytes = 3000) {
    const int made = socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC);
    if (made != 0) return;
    const std::string filler(bytes, 'x');
    if (::write(fds[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) fds[1] = -1;
  }
  ~Pair() {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

void look(benchmark::State& state, bool socket) {
  const Pair pair(socket);
  if (pair.fds[1] < 0) return state.SkipWithError("no pair");
  const orv_stream_queue queue(pair.fds[1]);
  if (queue.waiting() != std::optional<uint64_t>(3000)) return state.SkipWithError("the bytes waiting are not told");
  for (auto _ : state) benchmark::DoNotOptimize(queue.waiting());
}

void BM_WaitingForUnixSocketPeer(benchmark::State& state) { look(state, true); }
BENCHMARK(BM_WaitingForUnixSocketPeer);

// The peer: a pipe's unread bytes.
void BM_WaitingInPipe(benchmark::State& state) { look(state, false); }
BENCHMARK(BM_WaitingInPipe);

}  // namespace
