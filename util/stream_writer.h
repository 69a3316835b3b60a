#pragma once

// Writing a stream to a reader that may be slow, idle or gone, judging the reader by what it
// takes. One writer serves every stream the application writes while someone else reads: the
// encoder's output (a pipe, a FIFO, a socket, a device), standard output and standard error.
//
// orv_stream_writer never blocks for longer than a look at the clock where the kernel can tell
// room: a socket is sent to without waiting; a descriptor that does not block is written as it
// is; a pipe or FIFO whose descriptor blocks (handed over as standard output, shared with others,
// so its mode stays as it is) is written only once poll says it has room, at most PIPE_BUF bytes
// at a time, which a pipe with room takes without waiting. (A terminal or another device in
// blocking mode is written once poll says it has room, and may still hold the write: nothing
// tells what its reader takes.) While the output has no room, the writer looks at what its reader
// takes from the bytes still waiting for it (orv_stream_queue, kept in orv_stream_reader): a
// reader that takes a few bytes at a time takes something, though its pipe or socket frees no
// room for a long time. The waits are measured on the wait clock, which does not count the time
// the process spends stopped (SIGSTOP, Ctrl-Z).
//
// How long a write waits is decided at each look by a judge the caller gives. orv_stream_rules is
// the judge of a stream of whole units (the encoder's access units):
// - before a stop, a reader that takes nothing for the stall limit stalls the write: a failure;
// - after a stop, a unit not begun is written while the reader takes something, however little,
//   and left out once it takes nothing for the stop grace (1 s, or the stall limit when that is
//   shorter); a unit begun is finished while the reader takes something within each stall limit,
//   since what the reader got cannot be taken back, and cut short once it takes nothing for the
//   stall limit. Either way the stop ends the writing: no failure.
// The reader then holds the units written whole (it may hold part of the next).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "util/stream_reader.h"
#include "util/wait_clock.h"

// One look of a write at an output that has no room.
struct orv_stream_wait {
  orv_wait_clock::time_point at;     // when the look was taken
  orv_wait_clock::duration idle;     // since the reader last took something, or a byte of ours went
                                     // in, or the write began
  orv_wait_clock::duration blocked;  // since a byte of ours last went in, or the write began
  size_t done = 0;                   // bytes of this write written so far: 0 while it has not begun
};

// What a judge says at a look, and what ended a write that did not finish.
enum class orv_stream_verdict {
  WAIT,       // wait on for the reader
  STALLED,    // no stop: the reader took nothing for the stall limit (a failure)
  LEFT_OUT,   // after a stop: the write had not begun, and the reader took nothing for the grace
  CUT_SHORT,  // after a stop: the write had begun, and the reader took nothing for the stall limit
  ENDED,      // the caller ended the wait (the stream is no longer written)
};

// The rules of a stream of units (see above).
struct orv_stream_rules {
  // How long, after a stop, a unit not begun waits for a reader that takes nothing.
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  orv_wait_clock::duration limit;  // the stall limit
  orv_wait_clock::duration grace = kStopGrace;

  // The verdict at the look `wait`; `stopped`: a stop has come.
  orv_stream_verdict judge(const orv_stream_wait& wait, bool stopped) const;
  // The stop is held by a reader that takes little or nothing: after a stop, the output has had
  // no room for the grace (or the stall limit, when shorter), and the write waits on.
  bool stop_held(const orv_stream_wait& wait, bool stopped) const;
};

// The write failed with `err` because the reader has gone: a pipe or FIFO whose reader closed it,
// a socket whose peer did (EPIPE, ECONNRESET), or, on a terminal, a hangup (EIO: the terminal's
// master or its line closed). Any other error is the output's failure.
bool orv_reader_gone(int err, bool terminal);

// How a write ended.
struct orv_stream_written {
  int err = 0;  // 0: all written; the errno of the write that failed (EIO for one that took
                // nothing); EAGAIN when the judge ended it
  orv_stream_verdict verdict = orv_stream_verdict::WAIT;  // the judge's, when it ended the write
  size_t done = 0;  // bytes written
};

class orv_stream_writer {
 public:
  // The clock the waits are measured with, and the pause between two looks at an output that has
  // no room (for at most orv_wait_clock::kLookPeriod, or until it may have room): the wait clock
  // and poll unless given (tests give both, and act as the reader in the pause).
  using Clock = std::function<orv_wait_clock::time_point()>;
  using Pause = std::function<void(int fd)>;
  using Judge = std::function<orv_stream_verdict(const orv_stream_wait&)>;

  // Writes to `fd`, which stays the caller's. Looks at what it is once: a socket, or what can tell
  // the bytes waiting for its reader; what waits already is not ours.
  explicit orv_stream_writer(int fd, Clock clock = nullptr, Pause pause = nullptr);
  orv_stream_writer(const orv_stream_writer&) = delete;
  orv_stream_writer& operator=(const orv_stream_writer&) = delete;

  // Writes all of [data, data + size), going on after a signal or a partial write. While the
  // output has no room, looks at what the reader takes at every pause and asks `judge`, going on
  // while it says WAIT. Not for two threads at once.
  orv_stream_written write(const void* data, size_t size, const Judge& judge);
  // A whole unit ends at the bytes written so far; then looks at what the reader took, which lets
  // go of the units it has taken.
  void unit_ended();
  // The whole units the reader has taken, after a look at the bytes waiting for it (see
  // orv_stream_reader::units_taken): where the reader of a pipe or FIFO has gone, those it took,
  // not those still waiting for it. Nullopt when the look cannot tell the bytes waiting (the peer
  // of a Unix socket has gone, and its queue with it; a file, a terminal).
  std::optional<uint64_t> units_taken();
  // The last time a byte of ours went in or the reader was seen taking something (the writer's
  // making at first), on the writer's clock. Safe from any thread.
  orv_wait_clock::time_point progress() const;
  // The output is a socket.
  bool socket() const { return socket_; }
  // The output is a terminal.
  bool terminal() const { return terminal_; }
  // A write that failed with `err` found the reader gone (orv_reader_gone).
  bool reader_gone(int err) const { return orv_reader_gone(err, terminal_); }

 private:
  // Looks at the bytes waiting for the reader: true when it took some since the last look.
  bool look();
  orv_wait_clock::time_point now() const { return clock_ ? clock_() : orv_wait_clock::now(); }
  void advanced(orv_wait_clock::time_point at);

  int fd_;
  bool socket_ = false;
  bool pipe_ = false;
  bool terminal_ = false;
  orv_stream_queue queue_;
  orv_stream_reader reader_;
  Clock clock_;
  Pause pause_;
  std::atomic<orv_wait_clock::rep> progress_;
};
