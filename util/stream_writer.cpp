#include "util/stream_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool orv_reader_gone(int err, bool terminal) {
  return err == EPIPE || err == ECONNRESET || (terminal && err == EIO);
}

orv_stream_verdict orv_stream_rules::judge(const orv_stream_wait& wait, bool stopped) const {
  if (!stopped) return wait.idle >= limit ? orv_stream_verdict::STALLED : orv_stream_verdict::WAIT;
  // A stop never waits longer for a reader that takes nothing than the run would have.
  if (wait.done == 0)
    return wait.idle >= std::min(grace, limit) ? orv_stream_verdict::LEFT_OUT : orv_stream_verdict::WAIT;
  return wait.idle >= limit ? orv_stream_verdict::CUT_SHORT : orv_stream_verdict::WAIT;
}

bool orv_stream_rules::stop_held(const orv_stream_wait& wait, bool stopped) const {
  return stopped && wait.blocked >= std::min(grace, limit) && judge(wait, stopped) == orv_stream_verdict::WAIT;
}

orv_stream_writer::orv_stream_writer(int fd, Clock clock, Pause pause)
    : fd_(fd), queue_(fd), clock_(std::move(clock)), pause_(std::move(pause)) {
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    socket_ = S_ISSOCK(st.st_mode);
    pipe_ = S_ISFIFO(st.st_mode);
    terminal_ = S_ISCHR(st.st_mode) && isatty(fd) == 1;
  }
  reader_.took(queue_.waiting());  // what waits already is not ours
  progress_ = now().time_since_epoch().count();
}

orv_wait_clock::time_point orv_stream_writer::progress() const {
  return orv_wait_clock::time_point(orv_wait_clock::duration(progress_.load()));
}

void orv_stream_writer::advanced(orv_wait_clock::time_point at) { progress_ = at.time_since_epoch().count(); }

bool orv_stream_writer::look() { return reader_.took(queue_.waiting()); }

void orv_stream_writer::unit_ended() {
  reader_.unit_ended();
  if (look()) advanced(now());
}

std::optional<uint64_t> orv_stream_writer::units_taken() {
  const std::optional<uint64_t> waiting = queue_.waiting();
  if (!waiting) return std::nullopt;
  reader_.took(waiting);
  return reader_.units_taken();
}

orv_stream_written orv_stream_writer::write(const void* data, size_t size, const Judge& judge) {
  const auto* bytes = static_cast<const char*>(data);
  orv_stream_written result;
  auto written_at = now();  // of the last byte of ours that went in
  auto taken_at = written_at;  // of the last byte the reader was seen to take
  while (result.done < size) {
    const char* rest = bytes + result.done;
    const size_t left = size - result.done;
    ssize_t n = -1;
    errno = EAGAIN;
    if (socket_) {
      n = ::send(fd_, rest, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if ((fcntl(fd_, F_GETFL) & O_NONBLOCK) != 0) {
      n = ::write(fd_, rest, left);
    } else {
      // A descriptor that blocks: written once it has room, or once it is gone (the write then
      // says how). A pipe with room takes PIPE_BUF bytes without waiting.
      pollfd room{fd_, POLLOUT, 0};
      if (poll(&room, 1, 0) > 0) n = ::write(fd_, rest, pipe_ ? std::min<size_t>(left, PIPE_BUF) : left);
    }
    if (n > 0) {
      result.done += static_cast<size_t>(n);
      reader_.wrote(static_cast<uint64_t>(n));
      written_at = taken_at = now();
      advanced(written_at);
      continue;
    }
    const int err = n < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      result.err = err;
      return result;
    }
    const auto at = now();
    if (look()) {
      taken_at = at;
      advanced(at);
    }
    const orv_stream_verdict verdict = judge(orv_stream_wait{at, at - taken_at, at - written_at, result.done});
    if (verdict != orv_stream_verdict::WAIT) {
      result.err = EAGAIN;
      result.verdict = verdict;
      return result;
    }
    if (pause_) {
      pause_(fd_);
    } else {
      // Looks at the wait clock often enough that it counts the time.
      pollfd room{fd_, POLLOUT, 0};
      poll(&room, 1, static_cast<int>(orv_wait_clock::kLookPeriod.count()));
    }
  }
  return result;
}
