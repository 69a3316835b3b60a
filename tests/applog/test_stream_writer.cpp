// The one writer of a stream whose reader may be slow, idle or gone (orv_stream_writer), under the
// rules of a stream of units before and after a stop (orv_stream_rules). Each row writes units to
// a real pipe or socket of one page whose reader the test drives itself: the writer's clock is the
// test's, and the writer's pause between two looks is the test's turn, which moves the clock on
// and lets the reader take what the row says at that time. Nothing races and no wall-clock time
// is waited for: a row takes as long as its looks, whatever the load.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "util/stream_writer.h"

namespace {

using std::chrono::milliseconds;
using Verdict = orv_stream_verdict;

constexpr milliseconds kNever = milliseconds::max();
// How far the test's clock moves at each pause of the writer: the writer's own look period.
constexpr milliseconds kLook = orv_wait_clock::kLookPeriod;

enum class Output {
  BLOCKING_PIPE,     // a pipe of one page whose writing end blocks (standard output from a shell)
  NONBLOCKING_PIPE,  // the same, its writing end not blocking (ssh, a FIFO the writer opened)
  UNIX_SOCKET,       // a Unix stream socket with the smallest send buffer
};

// What the reader takes, on the test's clock from the start of the row.
struct Reader {
  size_t bytes = 0;               // at each turn
  milliseconds every{100};        // a turn every
  milliseconds starts{0};         // the first turn
  milliseconds pause_from = kNever, pause_to = kNever;  // no turn in [pause_from, pause_to)
  milliseconds leaves = kNever;   // closes its end then
};

// A reader that takes nothing; one that takes 200 bytes every 0.1 s (2 KB/s, less than a page a
// second: a pipe of one page has room again only every two seconds).
const Reader kIdle{};
const Reader kSlow{200, milliseconds(100)};

struct WriterCase {
  const char* name;
  Output output;
  std::vector<size_t> units;  // written one after the other, until one does not finish
  Reader reader;
  milliseconds stop;          // when the stop comes; kNever: it does not
  milliseconds limit;         // the stall limit
  // What happens:
  size_t whole;               // units written whole
  Verdict verdict;            // that ended the unit after them (WAIT: all were written)
  int err;                    // of that unit's write (0: all were written)
  milliseconds ended;         // when the last write ended, within two looks; kNever: not checked
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// The output of a row: the writer's end and the reader's.
struct Ends {
  int writer = -1, reader = -1;
  ~Ends() {
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
};

bool open_output(Output output, Ends& ends) {
  int fds[2];
  if (output == Output::UNIX_SOCKET) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    const int smallest = 1;  // the kernel raises it to its least
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    ends.reader = fds[0];
    ends.writer = fds[1];
    return true;
  }
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  ends.reader = fds[0];
  ends.writer = fds[1];
  if (fcntl(fds[0], F_SETPIPE_SZ, 4096) != 4096) return false;
  if (output == Output::NONBLOCKING_PIPE) fcntl(fds[1], F_SETFL, O_NONBLOCK);
  return true;
}

// The socket diagnostics tell what the peer of a Unix socket has not taken (not only what its
// own send buffer holds): a reader that takes a few bytes at a time can be seen.
bool unix_peer_queue_told() {
  Ends ends;
  if (!open_output(Output::UNIX_SOCKET, ends)) return false;
  const orv_stream_queue queue(ends.writer);
  const std::string bytes(3000, 's');
  if (::send(ends.writer, bytes.data(), bytes.size(), MSG_DONTWAIT) != 3000) return false;
  char c;
  return ::read(ends.reader, &c, 1) == 1 && queue.waiting() == std::optional<uint64_t>(2999);
}

// Takes up to `most` bytes at the reader's end without waiting: what it took.
size_t take(int fd, size_t most) {
  std::string chunk(std::max<size_t>(most, 1), '\0');
  const ssize_t n = ::recv(fd, chunk.data(), most, MSG_DONTWAIT);
  if (n < 0 && errno == ENOTSOCK) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const ssize_t r = ::read(fd, chunk.data(), most);
    fcntl(fd, F_SETFL, flags);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

class StreamWriter : public ::testing::TestWithParam<WriterCase> {};

// Before a stop, a reader that takes nothing for the stall limit stalls the write, and one that
// takes something, however little, is waited for. After a stop, every unit is written while the
// reader takes something; a unit not begun is left out once the reader takes nothing for the
// grace, and one begun is finished for as long as the reader takes something within each stall
// limit, then cut short. The reader holds exactly the bytes written: the whole units and the part
// of the next that went in.
TEST_P(StreamWriter, JudgesTheReaderByWhatItTakes) {
  const WriterCase& c = GetParam();
  if (c.output == Output::UNIX_SOCKET && !unix_peer_queue_told())
    GTEST_SKIP() << "this kernel has no socket diagnostics for Unix sockets";
  // As in the application: a reader gone fails the write, it does not end the process.
  signal(SIGPIPE, SIG_IGN);
  Ends ends;
  ASSERT_TRUE(open_output(c.output, ends));
  const orv_wait_clock::time_point start(std::chrono::hours(1));
  orv_wait_clock::time_point now = start;
  const auto since = [&] { return std::chrono::duration_cast<milliseconds>(now - start); };
  size_t received = 0;
  milliseconds next_turn = c.reader.starts;
  // The writer's pause: the clock moves one look on, and the reader has its turns until then.
  const auto pause = [&](int) {
    now += kLook;
    if (ends.reader >= 0 && since() >= c.reader.leaves) {
      ::close(ends.reader);
      ends.reader = -1;
    }
    for (; ends.reader >= 0 && next_turn <= since(); next_turn += c.reader.every)
      if (c.reader.bytes > 0 && !(next_turn >= c.reader.pause_from && next_turn < c.reader.pause_to))
        received += take(ends.reader, c.reader.bytes);
  };
  orv_stream_writer writer(ends.writer, [&] { return now; }, pause);
  const orv_stream_rules rules{c.limit};
  size_t whole = 0, written = 0;
  orv_stream_written last;
  for (const size_t size : c.units) {
    const std::string unit(size, static_cast<char>('a' + whole % 26));
    last = writer.write(unit.data(), unit.size(),
                        [&](const orv_stream_wait& wait) { return rules.judge(wait, since() >= c.stop); });
    written += last.done;
    if (last.err != 0) break;
    writer.unit_ended();
    ++whole;
  }
  EXPECT_EQ(whole, c.whole);
  EXPECT_EQ(last.err, c.err);
  EXPECT_EQ(last.verdict, c.verdict);
  if (c.ended != kNever) {
    EXPECT_GE(since(), c.ended);
    EXPECT_LE(since(), c.ended + 2 * kLook);
  }
  if (c.err == 0 || c.verdict != Verdict::WAIT) {
    // What the reader holds: every byte written, no more.
    ::close(ends.writer);
    ends.writer = -1;
    for (size_t n; (n = take(ends.reader, 65536)) > 0;) received += n;
    EXPECT_EQ(received, written);
    if (c.verdict == Verdict::CUT_SHORT) {
      EXPECT_GT(last.done, 0u) << "the unit cut short had begun";
    }
    if (c.verdict == Verdict::LEFT_OUT) {
      EXPECT_EQ(last.done, 0u) << "the unit left out had begun";
    }
  }
}

const milliseconds kLimit{10000};
const milliseconds kStart{0};
const std::vector<size_t> kSmallUnits{3000, 3000, 3000, 3000, 3000};  // less than a page each
const std::vector<size_t> kLargeUnits{6000, 6000};                     // more than a page each

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamWriter,
    ::testing::Values(
        // Before a stop.
        WriterCase{"ReaderTakesNothingStallsTheWrite", Output::BLOCKING_PIPE, kLargeUnits, kIdle, kNever, kLimit, 0,
                   Verdict::STALLED, EAGAIN, kLimit},
        WriterCase{"ReaderTakesNothingStallsTheWriteWithoutBlocking", Output::NONBLOCKING_PIPE, kLargeUnits, kIdle,
                   kNever, kLimit, 0, Verdict::STALLED, EAGAIN, kLimit},
        WriterCase{"SocketReaderTakesNothingStallsTheWrite", Output::UNIX_SOCKET, {20000}, kIdle, kNever, kLimit, 0,
                   Verdict::STALLED, EAGAIN, kLimit},
        // A page frees every 2 s; the reader takes something within each 1 s limit.
        WriterCase{"SlowReaderIsWaitedFor", Output::BLOCKING_PIPE, kSmallUnits, kSlow, kNever, milliseconds(1000), 5,
                   Verdict::WAIT, 0, kNever},
        WriterCase{"SlowSocketReaderIsWaitedFor", Output::UNIX_SOCKET, {20000, 20000}, kSlow, kNever,
                   milliseconds(1000), 2, Verdict::WAIT, 0, kNever},
        // After a stop, a reader idle with a unit begun: the unit is finished while it may be, and
        // the writing ends after the stall limit as a stop, not after the grace, not as a stall.
        WriterCase{"StopWithAUnitBegunAndTheReaderIdle", Output::BLOCKING_PIPE, kLargeUnits, kIdle, kStart, kLimit, 0,
                   Verdict::CUT_SHORT, EAGAIN, kLimit},
        WriterCase{"StopWithAUnitBegunAndTheReaderIdleWithoutBlocking", Output::NONBLOCKING_PIPE, kLargeUnits, kIdle,
                   kStart, kLimit, 0, Verdict::CUT_SHORT, EAGAIN, kLimit},
        WriterCase{"StopWithAUnitBegunAndTheSocketReaderIdle", Output::UNIX_SOCKET, {20000}, kIdle, kStart, kLimit, 0,
                   Verdict::CUT_SHORT, EAGAIN, kLimit},
        // The reader took nothing from the start; the stop comes in the middle of the wait.
        WriterCase{"StopWhileAUnitBegunWaits", Output::BLOCKING_PIPE, kLargeUnits, kIdle, milliseconds(4000), kLimit,
                   0, Verdict::CUT_SHORT, EAGAIN, kLimit},
        // A reader that read for a while, then paused for good.
        WriterCase{"StopWithTheReaderPausedInAUnitBegun", Output::NONBLOCKING_PIPE, {6000, 6000, 6000},
                   Reader{4096, milliseconds(100), milliseconds(100), milliseconds(150), kNever}, kStart, kLimit, 1,
                   Verdict::CUT_SHORT, EAGAIN, milliseconds(100) + kLimit},
        // After a stop, a reader idle with no unit begun: the next is left out after the grace.
        WriterCase{"StopWithNoUnitBegunAndTheReaderIdle", Output::BLOCKING_PIPE, kSmallUnits, kIdle, kStart, kLimit, 1,
                   Verdict::LEFT_OUT, EAGAIN, orv_stream_rules::kStopGrace},
        // ... or after the stall limit, where that is shorter.
        WriterCase{"StopWithNoUnitBegunAndALimitShorterThanTheGrace", Output::BLOCKING_PIPE, kSmallUnits, kIdle,
                   kStart, milliseconds(400), 1, Verdict::LEFT_OUT, EAGAIN, milliseconds(400)},
        // After a stop, a slow steady reader gets every unit, begun or not (a page every 2 s).
        WriterCase{"StopWithASlowSteadyReader", Output::BLOCKING_PIPE, kSmallUnits, kSlow, kStart, kLimit, 5,
                   Verdict::WAIT, 0, kNever},
        WriterCase{"StopWithASlowSteadyReaderWithoutBlocking", Output::NONBLOCKING_PIPE, kSmallUnits, kSlow, kStart,
                   kLimit, 5, Verdict::WAIT, 0, kNever},
        WriterCase{"StopWithASlowSteadySocketReader", Output::UNIX_SOCKET, {20000, 20000}, kSlow, kStart, kLimit, 2,
                   Verdict::WAIT, 0, kNever},
        // A pause of 1.5 s inside a unit begun is within the stall limit: the unit is finished.
        WriterCase{"StopWithAPauseInAUnitBegun", Output::BLOCKING_PIPE, {6000},
                   Reader{200, milliseconds(100), milliseconds(0), milliseconds(500), milliseconds(2000)}, kStart,
                   kLimit, 1, Verdict::WAIT, 0, kNever},
        // A pause of 1.5 s before a unit begins is longer than the grace: it is left out (the first
        // unit is read whole at 1.5 s, the second goes in, the reader pauses at 2 s).
        WriterCase{"StopWithAPauseBeforeAUnitBegins", Output::BLOCKING_PIPE, kSmallUnits,
                   Reader{200, milliseconds(100), milliseconds(100), milliseconds(2000), milliseconds(3500)}, kStart,
                   kLimit, 2, Verdict::LEFT_OUT, EAGAIN, milliseconds(2900)},
        // A reader that goes away: the write fails with the pipe's reason.
        WriterCase{"ReaderGoes", Output::BLOCKING_PIPE, kLargeUnits,
                   Reader{0, milliseconds(100), milliseconds(0), kNever, kNever, milliseconds(500)}, kNever, kLimit, 0,
                   Verdict::WAIT, EPIPE, milliseconds(500)}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// The rules alone at the edges: the stall limit and the grace are reached at exactly their length;
// a stop never waits longer for a reader that takes nothing than the run would have.
TEST(StreamRules, LimitsAreReachedAtTheirLength) {
  const orv_stream_rules rules{milliseconds(5000)};
  const auto wait = [](milliseconds idle, size_t done) {
    return orv_stream_wait{orv_wait_clock::time_point(), idle, idle, done};
  };
  struct Row {
    milliseconds idle;
    size_t done;
    bool stopped;
    Verdict verdict;
  } rows[] = {
      {milliseconds(4999), 0, false, Verdict::WAIT},     {milliseconds(5000), 0, false, Verdict::STALLED},
      {milliseconds(4999), 10, false, Verdict::WAIT},    {milliseconds(5000), 10, false, Verdict::STALLED},
      {milliseconds(999), 0, true, Verdict::WAIT},       {milliseconds(1000), 0, true, Verdict::LEFT_OUT},
      {milliseconds(1000), 10, true, Verdict::WAIT},     {milliseconds(4999), 10, true, Verdict::WAIT},
      {milliseconds(5000), 10, true, Verdict::CUT_SHORT},
  };
  for (const Row& r : rows)
    EXPECT_EQ(rules.judge(wait(r.idle, r.done), r.stopped), r.verdict)
        << r.idle.count() << " ms idle, " << r.done << " bytes done, stopped " << r.stopped;
  const orv_stream_rules short_limit{milliseconds(300)};
  EXPECT_EQ(short_limit.judge(wait(milliseconds(300), 0), true), Verdict::LEFT_OUT);
  EXPECT_EQ(short_limit.judge(wait(milliseconds(299), 0), true), Verdict::WAIT);
  // The stop is held (which the writer says once) only after a stop, once the output has had no
  // room for the grace, and while the write waits on.
  const auto held = [](milliseconds idle, milliseconds blocked, size_t done) {
    return orv_stream_wait{orv_wait_clock::time_point(), idle, blocked, done};
  };
  EXPECT_FALSE(rules.stop_held(held(milliseconds(2000), milliseconds(2000), 10), false));
  EXPECT_FALSE(rules.stop_held(held(milliseconds(100), milliseconds(999), 0), true));
  EXPECT_TRUE(rules.stop_held(held(milliseconds(100), milliseconds(1000), 0), true));
  EXPECT_TRUE(rules.stop_held(held(milliseconds(2000), milliseconds(2000), 10), true));
  EXPECT_FALSE(rules.stop_held(held(milliseconds(1000), milliseconds(2000), 0), true));  // left out
  EXPECT_FALSE(rules.stop_held(held(milliseconds(5000), milliseconds(5000), 10), true));  // cut short
}

// The errors by which a write finds its reader gone: a pipe's or a socket's everywhere, a hangup
// (EIO) only on a terminal, where nothing else answers so; any other error is the output's own.
TEST(StreamWriter, KnowsTheErrorsOfAReaderGone) {
  struct Case {
    int err;
    bool terminal;
    bool gone;
  };
  for (const Case& c : {Case{EPIPE, false, true}, Case{ECONNRESET, false, true}, Case{EPIPE, true, true},
                        Case{EIO, true, true}, Case{EIO, false, false}, Case{ENOSPC, false, false},
                        Case{ENOSPC, true, false}, Case{ENXIO, true, false}, Case{EAGAIN, true, false},
                        Case{0, true, false}})
    EXPECT_EQ(orv_reader_gone(c.err, c.terminal), c.gone) << c.err << (c.terminal ? " on a terminal" : "");
}

// A terminal is known as one: a hangup there is its reader gone.
TEST(StreamWriter, TellsATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(orv_stream_writer(terminal).terminal());
  EXPECT_TRUE(orv_stream_writer(terminal).reader_gone(EIO));
  EXPECT_FALSE(orv_stream_writer(fds[1]).terminal());
  EXPECT_FALSE(orv_stream_writer(fds[1]).reader_gone(EIO));
  for (const int fd : {master, terminal, fds[0], fds[1]}) ::close(fd);
}

}  // namespace
