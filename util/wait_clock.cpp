#include "util/wait_clock.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "util/stream_reader.h"

orv_wait_clock::time_point orv_wait_clock::now() {
  static std::mutex lock;
  static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  static duration counted{0};
  std::lock_guard<std::mutex> guard(lock);
  const auto steady = std::chrono::steady_clock::now();
  // The steady clock never goes back; the step is what passed since the last look, capped.
  counted += std::min<duration>(steady - last, kMaxStep);
  last = steady;
  return time_point(counted);
}

int orv_write_all(int fd, const char* data, size_t size,
                  const std::function<bool(orv_wait_clock::duration)>& keep_waiting) {
  auto progress = orv_wait_clock::now();  // of the last byte taken
  // Asked only once the output is slow: what the reader takes while there is no room for more.
  std::optional<orv_stream_queue> queue;
  std::optional<orv_stream_reader> reader;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      if (reader) reader->wrote(static_cast<uint64_t>(n));
      progress = orv_wait_clock::now();
      continue;
    }
    const int err = n < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return err;
    if (!queue) {
      queue.emplace(fd);
      reader.emplace();
    }
    if (reader->took(queue->waiting())) progress = orv_wait_clock::now();
    if (!keep_waiting(orv_wait_clock::now() - progress)) return EAGAIN;
    // Looks at the wait clock often enough that it counts the time.
    pollfd room{fd, POLLOUT, 0};
    poll(&room, 1, static_cast<int>(orv_wait_clock::kLookPeriod.count()));
  }
  return 0;
}
