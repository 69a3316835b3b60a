// `stitcher` against what happens around it: a standard output whose reader quits or is slow, an output
// FIFO that nobody opens or reads, copies of the stop signal, a FIFO reader paused across the
// stop, a second signal while the first stop cannot finish, a file size limit (over a new file
// and over an existing one).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_fixture.h"

namespace {

using namespace orv_pipeline_test;

const std::vector<std::string> kSmallRun{"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"};

// The number of panoramas in a last line "... N panoramas written to ...", -1 without one.
int countIn(const std::string& line) {
  const size_t at = line.find(" written to ");
  if (at == std::string::npos) return -1;
  const size_t start = line.rfind(", ", at);
  return start == std::string::npos ? -1 : std::atoi(line.c_str() + start + 2);
}

// A Child whose standard output goes into a pipe of one page that the test reads as far as it
// likes (or closes, or fills), its standard error into `dir`/stitcher.err (or, with
// `errors_in_pipe`, into the same pipe); `file_size_limit` bytes, when given, is its
// RLIMIT_FSIZE. With `nonblocking`, the program's end of the pipe does not block (as ssh and some
// launchers hand standard output over).
class PipedRun : public Child {
 public:
  PipedRun(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           rlim_t file_size_limit = RLIM_INFINITY, bool nonblocking = false, bool errors_in_pipe = false)
      : PipedRun(dir, args, env, file_size_limit, nonblocking, errors_in_pipe, makePipe()) {}
  ~PipedRun() { closeOutput(); }

  // Reads standard output until `text` has come `count` times (true), or to its end (false);
  // `guard_s` (stretched by ORV_TEST_TIMEOUT_SCALE) guards against a hang.
  bool readUntil(const std::string& text, int count, int guard_s = kHangGuardS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s * timeoutScale());
    while (out_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      read_.append(chunk, static_cast<size_t>(n));
      if (occurrences(read_, text) >= count) return true;
    }
    return false;
  }
  // Reads standard output to its end.
  void readAll(int guard_s = kHangGuardS) { readUntil(std::string(1, '\0'), 1, guard_s); }
  // What was read from standard output so far.
  const std::string& output() const { return read_; }
  // The test stops reading: the program's next write to standard output fails.
  void closeOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // Fills the pipe of standard output to the last byte with kFiller, through an opening of its
  // own that does not block: until the test reads, the program's next write to it waits.
  static constexpr char kFiller = '\x01';  // a byte that no line holds
  bool fillOutput() const {
    const int fd = ::open(("/proc/" + std::to_string(pid()) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string page(4096, kFiller);
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    while (::write(fd, &kFiller, 1) > 0) {  // what is left of a page partly filled
    }
    const bool full = errno == EAGAIN;
    ::close(fd);
    return full;
  }

 private:
  struct Pipe {
    int read = -1, write = -1;
  };
  static Pipe makePipe() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    fcntl(fds[0], F_SETPIPE_SZ, 4096);
    return {fds[0], fds[1]};
  }
  PipedRun(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
           rlim_t file_size_limit, bool nonblocking, bool errors_in_pipe, Pipe p)
      : Child(dir, args, env,
              [p, nonblocking, errors_in_pipe, err = (dir / "stitcher.err").string(),
               limit = rlimit{file_size_limit, file_size_limit}] {
                const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                return p.write >= 0 && fd >= 0 && dup2(p.write, 1) >= 0 && dup2(errors_in_pipe ? p.write : fd, 2) >= 0 &&
                       (!nonblocking || fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK) == 0) &&
                       (limit.rlim_cur == RLIM_INFINITY || setrlimit(RLIMIT_FSIZE, &limit) == 0);
              }),
        out_(p.read) {
    if (p.write >= 0) ::close(p.write);
  }

  int out_ = -1;
  std::string read_;
};

// A copy of the first stop signal that comes within this long after it is the same request.
constexpr auto kRepeatWindow = std::chrono::milliseconds(1000);

// How often the program's thread that takes the stop signals (named "signals") went to sleep,
// each wait for a signal once; -1 when it is not there.
long signalThreadSleeps(pid_t pid) {
  std::error_code gone;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    if (readText(task.path() / "comm") != "signals\n") continue;
    std::istringstream status(readText(task.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Waits until the thread that takes the stop signals has begun a new wait for them since this
// call (it went to sleep twice): it is done with what it took before, and a signal it finds
// from then on came after the call. False when the process has ended.
bool signalThreadLooksAgain(pid_t pid) {
  const long before = signalThreadSleeps(pid);
  return before >= 0 && waitForProcess(pid, [&] { return signalThreadSleeps(pid) >= before + 2; });
}

struct ClosedCase {
  const char* name;
  const char* text;  // the reader quits once it has read this `count` times
  int count;
};

class StandardOutputClosed : public ::testing::TestWithParam<ClosedCase> {};

// A reader of the log on standard output that quits (`stitcher ... | head -1`) does not end
// the run: the lines go on to ./log, every panorama is written and the run ends as complete.
TEST_P(StandardOutputClosed, TheRunGoesOnToItsEnd) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const ClosedCase& c = GetParam();
  Recordings rec(std::string("stdout_") + c.name, {20, 20, 20, 20, 20, 20});
  PipedRun run(rec.dir(), kSmallRun);
  if (c.count > 0) {
    ASSERT_TRUE(run.readUntil(c.text, c.count)) << run.output();
  }
  run.closeOutput();
  const int status = run.wait();
  const std::string log = readText(rec.dir() / "log");
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(lastLine(log).find("INFO  main exit, 20 panoramas written to out.h264"), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "blend time"), 20) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(rec.probe("out.h264"), "64,32,20");
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardOutputClosed,
                         ::testing::Values(ClosedCase{"BeforeTheFirstLine", "", 0},
                                           ClosedCase{"AfterTheFirstLine", "\n", 1},
                                           ClosedCase{"AfterEightPanoramas", "blend time", 8}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

// A standard output handed over without blocking (ssh, some launchers) whose reader is slow is
// waited for, not taken as gone: here the pipe is full (the test fills it) once the run is under
// way, and the reader starts late. It gets every line of ./log, the count line last.
TEST(NonBlockingStandardOutput, ReadLateGetsEveryLine) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  Recordings rec("stdout_nonblocking", {20, 20, 20, 20, 20, 20});
  PipedRun run(rec.dir(), kSmallRun, {}, RLIM_INFINITY, true);
  const fs::path log = rec.dir() / "log";
  auto alive = [&] { return kill(run.pid(), 0) == 0; };
  ASSERT_TRUE(waitForText(log, "\n", 1, alive)) << readText(log);
  ASSERT_TRUE(run.fillOutput());
  // Each line goes to ./log just before standard output, so two more lines there show that the
  // run has tried standard output since the fill; a run that waits for it writes at most one.
  // The reader starts then, or after the guard: a reader that starts early weakens the test but
  // cannot fail it.
  waitForText(log, "\n", occurrences(readText(log), "\n") + 2, alive, 1);
  run.readAll();
  const int status = run.wait();
  // The log's lines of what was read (the library writes its own timing lines there too).
  std::string out;
  std::istringstream read(run.output());
  for (std::string line; std::getline(read, line);) {
    line.erase(std::remove(line.begin(), line.end(), PipedRun::kFiller), line.end());
    if (std::regex_search(line, std::regex("^\\d{4}-\\d{2}-\\d{2} "))) out += line + "\n";
  }
  const std::string logged = readText(log);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << logged;
  EXPECT_EQ(WEXITSTATUS(status), 0) << logged;
  EXPECT_EQ(out, logged);
  EXPECT_NE(lastLine(out).find("INFO  main exit, 20 panoramas written to out.h264"), std::string::npos) << out;
}

// Appends a copy of the recording's movie box (moov) to its end: FFmpeg says "Found duplicated
// MOOV Atom. Skipped it" as it opens the recording, which it reads as before.
void duplicateMovieBox(const std::string& path) {
  const std::string bytes = readText(path);
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const size_t size = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    ASSERT_GE(size, 8u) << path;
    if (bytes.compare(at + 4, 4, "moov") == 0) {
      std::ofstream(path, std::ios::binary | std::ios::app) << bytes.substr(at, size);
      return;
    }
    at += size;
  }
  FAIL() << "no movie box in " << path;
}

struct UnreadCase {
  const char* name;
  // Standard error is the same pipe: the libraries' messages go there too, among the log lines.
  // Each recording makes FFmpeg say something as it opens, and the output's name is as long as
  // the folder's, so that lines enough come after those messages for them to be left out too.
  bool errors_too;
};

class BlockingStandardOutput : public ::testing::TestWithParam<UnreadCase> {};

// A standard output that blocks and that nobody reads (a pipe read late, `| less` left unread, a
// terminal paused with Ctrl-S) holds neither the run nor its end: nothing is read here until the
// run has written its count line to ./log and the stall limit has passed since the log began. The
// lines are as long as a path may be, so that they fill the pipe and the console's queue and some
// are left out of the console. Once read, the console gets what it held, a line saying how many
// lines it missed and how many of them ./log holds, then the newest lines, the count line last;
// ./log holds every log line, and never the libraries' messages.
TEST_P(BlockingStandardOutput, UnreadForLongerThanTheStallLimit) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const UnreadCase& c = GetParam();
  Recordings rec(std::string("stdout_unread_") + c.name, {20, 20, 20, 20, 20, 20});
  std::string folder;
  for (int n = 0; n < 1990; ++n) folder += "./";
  if (c.errors_too) {
    for (int n = 0; n < 6; ++n) duplicateMovieBox(rec.path(n));
  }
  const std::string out = c.errors_too ? folder + "out.h264" : "out.h264";  // the same file
  const auto limit = std::chrono::seconds(stallingRunLimitS());
  PipedRun run(rec.dir(), {"-w", "64", "-h", "32", "-i", folder, "-o", out, "-b", "1"},
               {"ORV_STALL_LIMIT_MS=" + std::to_string(std::chrono::milliseconds(limit).count())}, RLIM_INFINITY, false,
               c.errors_too);
  const fs::path log = rec.dir() / "log";
  auto alive = [&] { return kill(run.pid(), 0) == 0; };
  ASSERT_TRUE(waitForText(log, "\n", 1, alive)) << readText(log);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForText(log, " panoramas written to ", 1, alive)) << readText(log);
  // The run waits up to the stall limit from its count line for the console to take it: the rest
  // of the limit from the log's first line ends within that.
  std::this_thread::sleep_until(began + limit);
  run.readAll();
  const int status = run.wait();
  const std::string logged = readText(log);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << logged;
  EXPECT_EQ(WEXITSTATUS(status), 0) << logged;
  EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
  EXPECT_NE(lastLine(logged).find("INFO  main exit, 20 panoramas written to " + out), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Found duplicated MOOV"), std::string::npos) << "a library's message in ./log";
  EXPECT_EQ(rec.probe("out.h264"), "64,32,20");

  // The console: the log's lines, each whole and in the log's order, but for those it missed,
  // which the notes count apart from the libraries' messages it missed; the libraries' messages
  // (the blender's one timing line, and FFmpeg's where standard error is the same pipe); the
  // count line last.
  std::vector<std::string> lines;
  {
    std::istringstream in(logged);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::regex note("^\\S+ \\S+ INFO  standard output missed (\\d+) lines? while it took nothing; ./log holds "
                        "(every line|none of them|(\\d+) of them, not the other (\\d+)) .+");
  size_t next = 0, missed_logged = 0, missed_other = 0, notes = 0, library = 0, got = 0;
  std::istringstream console(run.output());
  std::string line, last;
  while (std::getline(console, line)) {
    last = line;
    std::smatch m;
    if (std::regex_match(line, m, note)) {
      const size_t missed = std::stoul(m[1]);
      const size_t held = m[2] == "every line" ? missed : m[2] == "none of them" ? 0 : std::stoul(m[3]);
      if (m[4].matched) {
        EXPECT_EQ(missed, held + std::stoul(m[4])) << line;
      }
      missed_logged += held;
      missed_other += missed - held;
      ++notes;
      continue;
    }
    if (!std::regex_search(line, std::regex("^\\d{4}-\\d{2}-\\d{2} "))) {
      ++library;
      continue;
    }
    while (next < lines.size() && lines[next] != line) ++next;
    ASSERT_LT(next, lines.size()) << "not a line of ./log, or out of its order: " << line;
    ++next;
    ++got;
  }
  EXPECT_GE(notes, 1u) << run.output();
  EXPECT_EQ(got + missed_logged, lines.size()) << run.output();
  EXPECT_EQ(last, lines.back());
  if (c.errors_too) {
    // FFmpeg's six messages at the opens, and the blender's and the encoder's, some left out.
    EXPECT_GT(missed_other, 0u) << run.output();
    EXPECT_GE(library + missed_other, 7u) << run.output();
  } else {
    // The blender's timing line, there or missed.
    EXPECT_EQ(library + missed_other, 1u) << run.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockingStandardOutput,
                         ::testing::Values(UnreadCase{"StandardOutput", false},
                                           UnreadCase{"StandardOutputAndErrorInOnePipe", true}),
                         ByName());

// An output FIFO that nobody opens, or whose reader takes nothing, holds the run no longer
// than the first signal or the stall limit.
struct FifoCase {
  const char* name;
  bool reader;   // a reader opens the FIFO (and never reads); without one the open waits
  bool stopped;  // SIGINT ends the wait; else the stall limit does
};

class OutputFifo : public ::testing::TestWithParam<FifoCase> {};

TEST_P(OutputFifo, HoldsTheRunNoLongerThanASignalOrTheStallLimit) {
  const FifoCase& c = GetParam();
  if (c.reader) SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  Recordings rec(std::string("out_fifo_") + c.name, {20, 20, 20, 20, 20, 20});
  const std::string fifo = (rec.dir() / "out.h264").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int reader = -1;
  if (c.reader) {
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);  // less than the run writes
  }
  const int limit_s = stallingRunLimitS();
  Launched run(rec.dir(), kSmallRun, {"ORV_STALL_LIMIT_MS=" + std::to_string(c.stopped ? 600000 : 1000 * limit_s)});
  if (c.stopped) {
    // With a reader, the signal comes once the panoramas stitched are more than the FIFO holds
    // (the encoder's queues take all 20, so the stitching gets there): what is left to write
    // after the stop cannot all go.
    const char* waiting = c.reader ? "blend time" : "enc: out.h264 has no reader yet";
    ASSERT_TRUE(waitForText(rec.dir() / "log", waiting, c.reader ? 12 : 1, [&] { return kill(run.pid(), 0) == 0; }))
        << run.output();
    run.signal(SIGINT);
  }
  const int status = run.wait();
  const std::string out = run.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  const std::string last = lastLine(out);
  if (c.stopped) {
    EXPECT_EQ(WEXITSTATUS(status), 130) << out;
    EXPECT_NE(last.find("INFO  stopped, "), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 255) << out;
    const std::string error = c.reader ? "ERROR enc write frame error:out.h264: its reader took nothing for "
                                       : "ERROR output file open error: out.h264: no reader opened it for ";
    EXPECT_NE(out.find(error + std::to_string(limit_s) + " s"), std::string::npos) << out;
    EXPECT_NE(last.find("ERROR run failed, "), std::string::npos) << out;
  }
  EXPECT_NE(last.find(" written to out.h264"), std::string::npos) << last;
  const int written = countIn(last);
  if (!c.reader) {
    EXPECT_EQ(written, 0) << last;
    return;
  }
  // What the FIFO holds: every panorama counted (and maybe part of the next).
  {
    std::ofstream file(rec.dir() / "drained.h264", std::ios::binary);
    char chunk[4096];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) file.write(chunk, n);
  }
  ::close(reader);
  const std::string probed = rec.probe("drained.h264");
  EXPECT_GE(std::atoi(probed.c_str() + probed.rfind(',') + 1), written) << probed << "\n" << last;
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputFifo,
                         ::testing::Values(FifoCase{"NoReaderThenSIGINT", false, true},
                                           FifoCase{"NoReaderForTheStallLimit", false, false},
                                           FifoCase{"ReaderTakesNothingThenSIGINT", true, true},
                                           FifoCase{"ReaderTakesNothingForTheStallLimit", true, false}),
                         [](const ::testing::TestParamInfo<FifoCase>& info) { return std::string(info.param.name); });

struct SecondCase {
  const char* name;
  bool existed;         // the output file was there before the run
  const char* content;  // what it held
};

class SecondSignal : public ::testing::TestWithParam<SecondCase> {};

// A second signal, after the window in which a copy of the first is the same request, ends the
// process at once even while the first stop cannot finish: here every log line waits on a
// standard output that nobody reads. An output file that the run created
// and that holds nothing is removed first; one that was there before the run stays as it was.
// The run is held once the encoder has opened the output, so no panorama is written in
// practice; one that got through would be kept as a file holding whole panoramas.
TEST_P(SecondSignal, EndsTheProcessAtOnce) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const SecondCase& c = GetParam();
  Recordings rec(std::string("stop_twice_") + c.name, {20, 20, 20, 20, 20, 20});
  const fs::path out = rec.dir() / "out.h264";
  if (c.existed) std::ofstream(out, std::ios::binary) << c.content;
  PipedRun run(rec.dir(), kSmallRun, {"ORV_STALL_LIMIT_MS=600000"});
  ASSERT_TRUE(run.readUntil("INFO  enc open", 1)) << run.output();
  ASSERT_TRUE(run.fillOutput());
  run.signal(SIGINT);
  ASSERT_TRUE(taken(run.pid(), SIGINT)) << "the first SIGINT was not taken";
  // The program is done with the first; the window passes, and the program looks for signals
  // once more after it: the second comes later than the window, whatever the load.
  ASSERT_TRUE(signalThreadLooksAgain(run.pid()));
  std::this_thread::sleep_for(kRepeatWindow);
  ASSERT_TRUE(signalThreadLooksAgain(run.pid()));
  run.signal(SIGINT);
  const int status = run.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << readText(rec.dir() / "log");
  const bool panoramas = fs::exists(out) && fs::file_size(out) > 0 && readText(out) != c.content;
  if (panoramas) {
    EXPECT_NE(rec.probe("out.h264"), "") << "a panorama got through before the run was held";
  } else if (c.existed) {
    ASSERT_TRUE(fs::exists(out)) << "the file that was there before the run was removed";
    EXPECT_EQ(readText(out), c.content);
  } else {
    EXPECT_FALSE(fs::exists(out)) << "an empty output file that the run created was left";
  }
  EXPECT_EQ(leftBeside(rec.dir(), "out.h264"), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, SecondSignal,
                         ::testing::Values(SecondCase{"NewOutput", false, ""},
                                           SecondCase{"EmptyOutputThatExisted", true, ""},
                                           SecondCase{"OutputThatExisted", true, "an older panorama"}),
                         [](const ::testing::TestParamInfo<SecondCase>& info) { return std::string(info.param.name); });

struct RepeatCase {
  const char* name;
  int copies;       // of SIGTERM, sent within the window
  bool each_taken;  // each after the program took the one before; else back to back
  bool fifo;        // the output is a FIFO whose reader pauses across the stop; else the run's
                    // end waits on a standard output that nobody reads
};

class StopRequest : public ::testing::TestWithParam<RepeatCase> {};

// One request to stop stays one stop, however many copies of its signal arrive (`timeout` and
// other tools signal the process, then its process group): the run ends with exit 143 and the
// count line, and the output holds exactly the panoramas counted. The copies come while the
// run is held: the pair apart (the first taken before the next is sent) is what happened on a
// loaded machine. A panorama whose write to a FIFO has begun is finished after the stop, for
// as long as the reader takes something within the stall limit: the reader here takes nothing
// until the program has waited for it past the stop, then reads on, and gets the panoramas
// counted, each whole.
TEST_P(StopRequest, StaysOneStop) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const RepeatCase& c = GetParam();
  Recordings rec(std::string("stop_request_") + c.name, {20, 20, 20, 20, 20, 20});
  const fs::path out = rec.dir() / "out.h264";
  const fs::path log = rec.dir() / "log";
  int reader = -1;
  if (c.fifo) {
    ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
    reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);
  }
  // Panoramas of 256 by 128 at 50 Mbit/s: the first, some 18 kB, is more than the FIFO holds.
  const std::vector<std::string> env{"ORV_STALL_LIMIT_MS=600000"};
  std::unique_ptr<Launched> launched;
  std::unique_ptr<PipedRun> piped;
  if (c.fifo) {
    launched = std::make_unique<Launched>(
        rec.dir(), std::vector<std::string>{"-w", "256", "-h", "128", "-i", ".", "-o", "out.h264", "-b", "50"}, env);
  } else {
    piped = std::make_unique<PipedRun>(rec.dir(), kSmallRun, env);
  }
  Child* const run = c.fifo ? static_cast<Child*>(launched.get()) : piped.get();
  const pid_t pid = run->pid();
  auto alive = [pid] { return kill(pid, 0) == 0; };
  if (c.fifo) {
    // The FIFO is full: the write of the first panorama has begun.
    ASSERT_TRUE(waitForProcess(pid, [reader] {
      int queued = 0;
      return ioctl(reader, FIONREAD, &queued) == 0 && queued >= 4096;
    })) << readText(log);
  } else {
    ASSERT_TRUE(piped->readUntil("INFO  enc open", 1)) << piped->output();
    ASSERT_TRUE(piped->fillOutput());
  }
  const auto first = std::chrono::steady_clock::now();
  for (int n = 0; n < c.copies; ++n) {
    kill(pid, SIGTERM);
    if (c.each_taken || n == c.copies - 1) {
      ASSERT_TRUE(taken(pid, SIGTERM)) << "copy " << n << " was not taken";
    }
  }
  if (std::chrono::steady_clock::now() - first >= kRepeatWindow) {
    // The test was held longer than the window between copies: the last may rightly end the
    // process at once.
    GTEST_SKIP() << "the copies came further apart than " << kRepeatWindow.count() << " ms";
  }
  // Done with every copy, and still there.
  ASSERT_TRUE(signalThreadLooksAgain(pid)) << "a copy of the stop signal ended the process";
  if (c.fifo) {
    ASSERT_TRUE(waitForText(log, "takes nothing after the stop", 1, alive)) << readText(log);
    // The reader reads on, to the end of the stream.
    std::ofstream got(rec.dir() / "got.h264", std::ios::binary);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardS * timeoutScale());
    for (ssize_t n = 1; n != 0 && std::chrono::steady_clock::now() < end;) {
      pollfd ready{reader, POLLIN, 0};
      poll(&ready, 1, 100);
      char chunk[4096];
      n = ::read(reader, chunk, sizeof chunk);
      if (n > 0) got.write(chunk, n);
    }
    ::close(reader);
  } else {
    piped->readAll();
  }
  const int status = run->wait();
  const std::string logged = readText(log);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << logged;
  EXPECT_EQ(WEXITSTATUS(status), 143) << logged;
  EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
  const std::string last = lastLine(logged);
  EXPECT_NE(last.find("INFO  stopped, "), std::string::npos) << logged;
  const int written = countIn(last);
  const std::string probed = rec.probe(c.fifo ? "got.h264" : "out.h264");
  EXPECT_EQ(std::atoi(probed.c_str() + probed.rfind(',') + 1), written) << probed << "\n" << last;
  if (c.fifo) {
    EXPECT_GT(written, 0) << last;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StopRequest,
                         ::testing::Values(RepeatCase{"PairBackToBack", 2, false, false},
                                           RepeatCase{"PairApart", 2, true, false},
                                           RepeatCase{"FourCopiesApart", 4, true, false},
                                           RepeatCase{"FifoReaderPausedAcrossTheStop", 2, true, true}),
                         ByName());

struct LimitCase {
  const char* name;
  rlim_t bytes;     // RLIMIT_FSIZE of the run
  bool some;        // at least one panorama fits
  size_t existing;  // bytes of an output file there before the run (more than the limit), 0 none
};

class FileSizeLimit : public ::testing::TestWithParam<LimitCase> {};

// A write that the disk or the file size limit cuts short fails the run with an ERROR line, and
// the file holds exactly the panoramas that the last line counts (what part of the next one got
// in is cut off again); a file that the run created and that holds none is removed, and one
// that was there before the run stays as it was, byte for byte, unless a whole panorama took
// its place (with its permission bits). The log file falls under the same limit; the lines are
// read from standard output.
TEST_P(FileSizeLimit, LeavesExactlyThePanoramasCounted) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const LimitCase& c = GetParam();
  Recordings rec(std::string("fsize_") + c.name, {20, 20, 20, 20, 20, 20});
  const fs::path file = rec.dir() / "out.h264";
  const std::string before = olderFile(c.existing);
  if (c.existing > 0) {
    std::ofstream(file, std::ios::binary) << before;
    fs::permissions(file, fs::perms(0640));
  }
  PipedRun run(rec.dir(), kSmallRun, {}, c.bytes);
  run.readAll();
  const int status = run.wait();
  const std::string out = run.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 255) << out;
  EXPECT_NE(out.find("ERROR enc write frame error:out.h264: File too large"), std::string::npos) << out;
  const std::string last = lastLine(out);
  EXPECT_NE(last.find("ERROR run failed, "), std::string::npos) << out;
  const int written = countIn(last);
  EXPECT_EQ(leftBeside(rec.dir(), "out.h264"), "");
  if (c.existing > 0) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  }
  if (!c.some) {
    EXPECT_EQ(written, 0) << last;
    if (c.existing > 0) {
      EXPECT_EQ(readText(file), before) << "the file that was there before the run changed";
    } else {
      EXPECT_FALSE(fs::exists(file)) << "an empty output file was left";
    }
    return;
  }
  EXPECT_GT(written, 0) << last;
  EXPECT_LE(fs::file_size(file), c.bytes);
  EXPECT_EQ(rec.probe("out.h264"), "64,32," + std::to_string(written)) << last;
}

INSTANTIATE_TEST_SUITE_P(Rows, FileSizeLimit,
                         ::testing::Values(LimitCase{"SomePanoramas", 4096, true, 0},
                                           LimitCase{"NotTheFirstPanorama", 1000, false, 0},
                                           LimitCase{"SomePanoramasOverAnExistingFile", 4096, true, 6000},
                                           LimitCase{"NotTheFirstPanoramaOverAnExistingFile", 1000, false, 3000}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
