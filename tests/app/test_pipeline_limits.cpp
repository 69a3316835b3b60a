// `stitcher` at its limits: inputs that stop sending, a stop by signal, a terminal that hangs up
// while it takes the stream, a process stopped for longer than the stall limit, the system
// refusing a recording, the largest panorama.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline_fixture.h"
#include "util/wait_clock.h"

namespace {

using namespace orv_pipeline_test;

struct StallCase {
  const char* name;
  std::vector<int> fifos;  // the lenses that stop sending
  const char* writer;      // what the writer of each FIFO sends before it goes silent, "" none
  bool stitches;           // panoramas are stitched before the stall
  // Not 0: the six recordings are frame-tagged (kTaggedFrames pictures, B frames) and the writer
  // of each FIFO sends the first `sent` video packets of its recording instead of `writer`.
  int sent = 0;
  // With `sent`: the encoder's arguments of the recordings, and the container of the lenses
  // that stall ("h264": a bare stream).
  const char* codec = "-movflags +faststart";
  const char* container = "mp4";
};

// The length of the frame-tagged recordings: long enough that their first ten packets, header
// included, hold more than the demultiplexer's first look at an input (2 KiB), so that the
// stall comes once they are open.
constexpr int kTaggedFrames = 80;

// The bytes of recording n up to the end of its first `packets` video packets.
long firstPacketsBytes(const Recordings& rec, int n, int packets) {
  const auto all = videoPackets(rec, n);
  EXPECT_GT(all.size(), static_cast<size_t>(packets));
  if (all.size() <= static_cast<size_t>(packets)) return 0;
  return all[packets - 1].first + all[packets - 1].second;
}

// The count N of the last line "... run failed, N panoramas written to ..." (or "main exit, N
// panoramas written to ...").
int writtenByFailedRun(const std::string& last) {
  for (const std::string before : {"failed, ", "main exit, "}) {
    const size_t at = last.find(before);
    if (at != std::string::npos) return std::atoi(last.c_str() + at + before.size());
  }
  return -1;
}

class StitcherStalls : public ::testing::TestWithParam<StallCase> {};

// A lens that sends nothing for the stall limit (shortened here) fails the run whatever the
// reason: the run ends with one ERROR line naming the recordings waited on, writes the
// panoramas stitched so far and leaves no empty output file. A lens that stalls after some
// frames keeps them: what its decoder holds is stitched, so the run writes as many panoramas
// as the same bytes give as a cut file, each showing one instant.
TEST_P(StitcherStalls, NamingTheRecordingsWaitedOn) {
  const StallCase& c = GetParam();
  if (c.stitches) SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  std::vector<int> frames(6, c.sent ? 0 : 20);
  for (int n : c.fifos) frames[n] = 0;
  Recordings rec(std::string("stall_") + c.name, frames);
  std::vector<std::string> writers(6, c.writer);
  int cut_written = -1;  // panoramas of the run on the cut files
  if (c.sent) {
    Recordings cut(std::string("stall_cut_") + c.name, {});
    const bool bare = std::string(c.container) == "h264";
    for (const Recordings* r : {&rec, &cut})
      for (int n = 0; n < 6; ++n) {
        const bool stalls = std::find(c.fifos.begin(), c.fifos.end(), n) != c.fifos.end();
        r->makeTagged(n, kTaggedFrames, c.codec, 0, "128x72", stalls ? c.container : "mp4");
        if (stalls && bare) fs::rename(r->dir() / ("tagged_" + std::to_string(n) + ".h264"), r->path(n));
      }
    for (int n : c.fifos) {
      const long bytes = firstPacketsBytes(rec, n, c.sent);
      ASSERT_GT(bytes, 2048) << "the cut ends inside the first look at the input";
      fs::resize_file(cut.path(n), static_cast<uintmax_t>(bytes));
      writers[n] = "head -c " + std::to_string(bytes) + " real_" + std::to_string(n) + ".mp4";
    }
    // Where no gap is bridged: a cut inside a group of B frames leaves its lens without the
    // pictures of a few instants before its last one.
    const Outcome r = cut.stitchStrictly();
    // A cut MP4 recording ends before the frames its header counts; a bare stream counts none.
    EXPECT_EQ(r.status, bare ? 0 : 255) << r.output;
    cut_written = writtenByFailedRun(lastLine(r.output));
    EXPECT_GT(cut_written, 1) << r.output;
  }
  std::vector<std::unique_ptr<Fifo>> fifos;
  for (int n : c.fifos) fifos.push_back(std::make_unique<Fifo>(rec, n, writers[n]));
  const int limit_s = stallingRunLimitS();
  Launched run(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
               {"ORV_STALL_LIMIT_MS=" + std::to_string(1000 * limit_s), "ORV_GAP_LIMIT_MS=0"});
  const int status = run.wait();
  const std::string out = run.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 255) << out;
  std::string names;
  for (int n : c.fifos) names += (names.empty() ? "" : ", ") + std::string("./origin_") + std::to_string(n) + ".mp4";
  EXPECT_NE(out.find("ERROR stalled: no picture from " + names + " for " + std::to_string(limit_s) + " s"),
            std::string::npos)
      << out;
  // One line tells why: the stall is neither reported twice (the watchdog and the read limit of
  // the demultiplexer both see it) nor as a read error, nor do the frames the stalled lens never
  // sent get lines of their own.
  EXPECT_EQ(occurrences(out, "ERROR stalled:"), 1) << out;
  for (const char* other : {"ERROR demux:", "has no picture for frame", "cannot be decoded"})
    EXPECT_EQ(out.find(other), std::string::npos) << other << "\n" << out;
  const std::string last = lastLine(out);
  EXPECT_NE(last.find("ERROR run failed, "), std::string::npos) << last;
  const int written = writtenByFailedRun(last);
  if (written > 0) {
    EXPECT_EQ(rec.probe("out.h264"), "64,32," + std::to_string(written));
  } else {
    EXPECT_FALSE(fs::exists(rec.dir() / "out.h264")) << "an empty output file was left";
  }
  if (!c.sent) return;
  EXPECT_EQ(written, cut_written) << out;
  const auto shown = FrameTags::read(rec.dir() / "out.h264", 64, 32);
  ASSERT_EQ(shown.size(), static_cast<size_t>(std::max(written, 0)));
  for (size_t k = 0; k < shown.size(); ++k)
    for (int lens = 0; lens < 6; ++lens)
      EXPECT_EQ(shown[k][lens], static_cast<int>(k % FrameTags::kCycle)) << "panorama " << k << ", lens " << lens;
}

INSTANTIATE_TEST_SUITE_P(Rows, StitcherStalls,
                         ::testing::Values(StallCase{"NeverOpened", {3}, "", false},
                                           StallCase{"TwoNeverOpened", {2, 4}, "", false},
                                           StallCase{"OpenedButSilent", {3}, "true", false},
                                           StallCase{"SilentAfterItsHeader", {5}, "head -c 1500 real_5.mp4", false},
                                           StallCase{"SilentAfterTheWholeRecording", {0}, "cat real_0.mp4", true},
                                           // The cut falls inside a group of B frames: the last
                                           // picture its decoder holds is of a later instant.
                                           StallCase{"SilentAfterTenFrames", {3}, "", true, 10},
                                           // Both decoders end on a whole group of B frames.
                                           StallCase{"TwoSilentAfterNineFrames", {2, 4}, "", true, 9},
                                           // A bare stream opens after its first second, not
                                           // after the 5 s FFmpeg analyses of it by default.
                                           StallCase{"BareStreamSilentAfterFortyFrames", {3}, "", true, 40, "-g 1 -bf 0",
                                                     "h264"}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// A run whose lens 5 never ends (its writer holds the FIFO open after the recording), stopped
// by a signal once the log shows panorama `at` stitched; or, `opening`, a run whose lens 5 has
// no writer, stopped once the other five have opened, while lens 5 waits inside its open.
struct SignalCase {
  int sig;
  int status;
  bool opening = false;
};

class StitcherStops : public ::testing::TestWithParam<SignalCase> {};

// Stops the reading, writes every panorama stitched, ends with "stopped, N panoramas written
// to FILE" and the shell's status for the signal. A stop is no failure wherever it lands: no
// ERROR line, also from an open it cuts short; a file the run created holding no panorama is
// removed.
TEST_P(StitcherStops, WritingWhatIsStitched) {
  const SignalCase& c = GetParam();
  if (!c.opening) SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const int at = c.opening ? 0 : 3;
  Recordings rec("stop_" + std::to_string(c.sig) + (c.opening ? "_opening" : ""), {20, 20, 20, 20, 20, 0});
  Fifo fifo(rec, 5, c.opening ? "" : "cat real_5.mp4");
  Launched run(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
               {"ORV_STALL_LIMIT_MS=600000"});
  const auto alive = [&] { return kill(run.pid(), 0) == 0; };
  if (c.opening) {
    ASSERT_TRUE(waitForText(rec.dir() / "log", " open fmt:h264", 5, alive)) << run.output();
  } else {
    ASSERT_TRUE(waitForText(rec.dir() / "log", "blend time", at, alive)) << run.output();
  }
  run.signal(c.sig);
  const int status = run.wait();
  const std::string out = run.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
  const std::string last = lastLine(out);
  ASSERT_NE(last.find("INFO  stopped, "), std::string::npos) << out;
  const int written = std::atoi(last.c_str() + last.find("stopped, ") + 9);
  EXPECT_GE(written, at) << last;
  EXPECT_NE(last.find(" written to out.h264"), std::string::npos) << last;
  if (c.opening) {
    EXPECT_EQ(written, 0) << last;
    EXPECT_FALSE(fs::exists(rec.dir() / "out.h264")) << "an empty output file was left";
  } else {
    EXPECT_EQ(rec.probe("out.h264"), "64,32," + std::to_string(written));
  }
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

// SIGHUP: the terminal or the session that started the run closes.
INSTANTIATE_TEST_SUITE_P(Signals, StitcherStops,
                         ::testing::Values(SignalCase{SIGINT, 130}, SignalCase{SIGTERM, 143}, SignalCase{SIGHUP, 129},
                                           SignalCase{SIGHUP, 129, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           const int sig = info.param.sig;
                           return std::string(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP") +
                                  (info.param.opening ? "WhileTheRecordingsOpen" : "");
                         });

// Recording n of `rec` as a FIFO that the test writes itself, through an opening of its own that
// both reads and writes (on Linux such an opening of a FIFO does not wait for a partner, and
// the test never reads from it): the FIFO holds what the test sent until the program reads it,
// and ends once the test closes it.
class FedFifo {
 public:
  FedFifo(const Recordings& rec, int n) : path_(rec.path(n)), bytes_(readText(path_)) {
    EXPECT_LT(bytes_.size(), 60000u) << "the FIFO holds less than the recording";
    fs::remove(path_);
    EXPECT_EQ(mkfifo(path_.c_str(), 0644), 0);
  }
  ~FedFifo() { close(); }
  FedFifo(const FedFifo&) = delete;
  FedFifo& operator=(const FedFifo&) = delete;

  size_t size() const { return bytes_.size(); }
  // Sends bytes [from, to) of the recording.
  bool send(size_t from, size_t to) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    return fd_ >= 0 && ::write(fd_, bytes_.data() + from, to - from) == static_cast<ssize_t>(to - from);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  std::string bytes_;
  int fd_ = -1;
};

// Waits until the process is stopped (state T); false after the guard or when it has ended.
bool stoppedState(pid_t pid) {
  return waitForProcess(pid, [pid] {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');  // the state follows the command's name
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T';
  });
}

// A run stopped (SIGSTOP, as Ctrl-Z stops it) and continued later, held stopped for longer
// than the stall limit.
struct SuspendCase {
  const char* name;
  int sent;               // video packets of lens 3 sent before the stop; 0: the FIFO is not even opened
  const char* under_way;  // the stop comes once the log holds this `count` times
  int count;
  // The stall limit; the run is held stopped for longer than that.
  int limit_s;
};

class StitcherSuspended : public ::testing::TestWithParam<SuspendCase> {};

// The length of the recordings of a suspended run: enough that the first ten packets, header
// included, are past the demultiplexer's first look at an input, with frames left to stitch
// once the run goes on.
constexpr int kSuspendFrames = 30;

// The time a process spends stopped is not a stall, whatever the phase: here lens 3 is a FIFO
// that the test feeds; at the stop the run waits for it (to open, or for its next frames), and
// the test sends the rest only while the run is stopped. Continued, the run stitches every
// panorama. A run that fails is judged by how long it ran: no wait of its own can have lasted
// longer than the time it ran before the stop and after it, with one step of the wait clock
// for the stop (orv_wait_clock::kMaxStep). When that comes near the stall limit (a machine so
// loaded that the run could have stalled while it ran), the row cannot show anything and is
// skipped; else the run's failure is the program's.
TEST_P(StitcherSuspended, GoesOnWhenContinued) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const SuspendCase& c = GetParam();
  Recordings rec(std::string("suspend_") + c.name, {});
  for (int n = 0; n < 6; ++n) rec.makeTagged(n, kSuspendFrames, "-movflags +faststart");
  const size_t first = c.sent ? static_cast<size_t>(firstPacketsBytes(rec, 3, c.sent)) : 0;
  if (c.sent) {
    ASSERT_GT(first, 2048u) << "the first part ends inside the first look at the input";
  }
  FedFifo fifo(rec, 3);
  if (c.sent) {
    ASSERT_TRUE(fifo.send(0, first));
  }
  const int limit_s = c.limit_s * timeoutScale();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point launched = Clock::now();
  Launched run(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
               {"ORV_STALL_LIMIT_MS=" + std::to_string(1000 * limit_s)});
  const fs::path log = rec.dir() / "log";
  auto alive = [&] { return kill(run.pid(), 0) == 0; };
  ASSERT_TRUE(waitForText(log, c.under_way, c.count, alive)) << run.output();
  run.signal(SIGSTOP);
  ASSERT_TRUE(stoppedState(run.pid())) << run.output();
  const Clock::duration before_stop = Clock::now() - launched;
  // A process that is stopped cannot fail: this wait only has to last at least the limit.
  std::this_thread::sleep_for(std::chrono::seconds(limit_s) + std::chrono::seconds(1));
  ASSERT_TRUE(fifo.send(first, fifo.size()));
  if (c.sent) fifo.close();
  const Clock::time_point continued = Clock::now();
  run.signal(SIGCONT);
  // The test's opening stays until the run has opened the FIFO too, so that it is never left
  // without a writer.
  if (!c.sent) {
    ASSERT_TRUE(waitForText(log, "demux url:./origin_3.mp4", 1, alive)) << run.output();
    fifo.close();
  }
  const int status = run.wait();
  const Clock::duration ran = before_stop + (Clock::now() - continued) + orv_wait_clock::kMaxStep;
  const std::string out = run.output();
  const bool went_on = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!went_on && ran + std::chrono::seconds(1) >= std::chrono::seconds(limit_s))
    GTEST_SKIP() << "the run ran for " << std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()
                 << " ms besides the stop, near the stall limit of " << limit_s << " s: the machine is too loaded "
                 << "to tell a stall of its own from one the stop caused\n" << out;
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_NE(lastLine(out).find("INFO  main exit, " + std::to_string(kSuspendFrames) + " panoramas written to out.h264"),
            std::string::npos)
      << out;
  EXPECT_EQ(rec.probe("out.h264"), "64,32," + std::to_string(kSuspendFrames));
}

INSTANTIATE_TEST_SUITE_P(Rows, StitcherSuspended,
                         ::testing::Values(SuspendCase{"WhileTheRecordingsOpen", 0, "demux url", 1, 10},
                                           SuspendCase{"WhileStitching", 10, "blend time", 1, 10}),
                         [](const ::testing::TestParamInfo<SuspendCase>& info) { return std::string(info.param.name); });

struct HangupCase {
  const char* name;
  const char* out;  // the -o value: standard output, or the controlling terminal by name
};

class TerminalHangsUp : public ::testing::TestWithParam<HangupCase> {};

// A terminal that hangs up while it takes the stream (its master closes: the kernel sends SIGHUP
// to its session and answers writes with EIO) stops the run as SIGHUP does: 129, "stopped, N
// panoramas written", no ERROR line. Here the run's controlling terminal is a pty that takes the
// stream raw; the test reads a few panoramas, each more than the pty holds, then closes the
// master while the writer waits for room.
TEST_P(TerminalHangsUp, StopsTheRun) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const HangupCase& c = GetParam();
  constexpr int kFrames = 20;
  constexpr int kRead = 4;  // panoramas begun in what the test reads
  Recordings rec(std::string("hangup_") + c.name, std::vector<int>(6, kFrames));
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  const std::string err = (rec.dir() / "stitcher.err").string();
  const bool by_name = std::string(c.out) == "/dev/tty";
  Child run(rec.dir(), {"-w", "512", "-h", "256", "-i", ".", "-o", c.out, "-b", "8"}, {"ORV_STALL_LIMIT_MS=600000"},
            [err, slave, by_name] {
              const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
              return fd >= 0 && dup2(fd, 2) >= 0 && setsid() >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0 &&
                     dup2(slave, 0) >= 0 && dup2(by_name ? fd : slave, 1) >= 0;
            });
  ::close(slave);
  const fs::path log = rec.dir() / "log";
  std::string got;
  ASSERT_TRUE(waitForProcess(run.pid(), [&] {
    pollfd ready{master, POLLIN, 0};
    char chunk[4096];
    const ssize_t n = poll(&ready, 1, 0) > 0 ? ::read(master, chunk, sizeof chunk) : 0;
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
    return slicesIn(got) >= kRead;
  })) << readText(log);
  ::close(master);
  const int status = run.wait();
  const std::string text = readText(log);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 129) << text;
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("INFO  enc: the terminal of ") + c.out + " hung up as the run stopped"), std::string::npos)
      << text;
  const std::string last = lastLine(text);
  ASSERT_NE(last.find("INFO  stopped, "), std::string::npos) << text;
  EXPECT_NE(last.find(std::string(" written to ") + c.out), std::string::npos) << last;
  // The panoramas counted went to the terminal whole: the reader got those it read.
  const int written = std::atoi(last.c_str() + last.find("stopped, ") + 9);
  EXPECT_GE(written, kRead - 1) << last;
  EXPECT_LT(written, kFrames) << last;
  std::ofstream(rec.dir() / "got.h264", std::ios::binary) << got;
  const std::string probed = rec.probe("got.h264");
  EXPECT_GE(std::atoi(probed.c_str() + probed.rfind(',') + 1), kRead - 1) << probed;
}

INSTANTIATE_TEST_SUITE_P(Rows, TerminalHangsUp,
                         ::testing::Values(HangupCase{"StandardOutput", "/dev/stdout"},
                                           HangupCase{"ControllingTerminalByName", "/dev/tty"}),
                         [](const ::testing::TestParamInfo<HangupCase>& info) { return std::string(info.param.name); });

// A run started with stop signals ignored: `nohup` ignores SIGHUP, a shell ignores SIGINT in its
// background jobs. The run is held on lens 5 (a FIFO that the test feeds) while the signals come.
struct IgnoredCase {
  const char* name;
  std::vector<int> ignored;  // ignored when the program starts
  std::vector<int> sent;     // sent while the run waits for lens 5
  int status;                // 0: the run goes on to its end; else the run stops
};

class SignalsIgnoredAtStart : public ::testing::TestWithParam<IgnoredCase> {};

// The signal mask `field` ("SigIgn:", "SigBlk:") of /proc/PID/status.
uint64_t procSignalMask(pid_t pid, const std::string& field) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  return 0;
}

// A signal ignored at start stays ignored for the whole run (neither blocked nor waited for):
// sent, it stops nothing, and the run writes every panorama. The signals that were not ignored
// still stop the run.
TEST_P(SignalsIgnoredAtStart, StayIgnored) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const IgnoredCase& c = GetParam();
  Recordings rec(std::string("ignored_") + c.name, {});
  for (int n = 0; n < 6; ++n) rec.makeTagged(n, kSuspendFrames, "-movflags +faststart");
  const size_t first = static_cast<size_t>(firstPacketsBytes(rec, 5, 10));
  ASSERT_GT(first, 2048u) << "the first part ends inside the first look at the input";
  FedFifo fifo(rec, 5);
  ASSERT_TRUE(fifo.send(0, first));
  const std::string out = (rec.dir() / "stitcher.out").string();
  std::vector<struct sigaction> ignore(c.ignored.size());
  for (auto& a : ignore) {
    a.sa_handler = SIG_IGN;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;
  }
  const std::vector<int> ignored = c.ignored;
  Child run(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
            {"ORV_STALL_LIMIT_MS=600000"}, [out, ignored, ignore] {
              for (size_t i = 0; i < ignored.size(); ++i)
                if (sigaction(ignored[i], &ignore[i], nullptr) != 0) return false;
              const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              return fd >= 0 && dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0;
            });
  const fs::path log = rec.dir() / "log";
  auto alive = [&] { return kill(run.pid(), 0) == 0; };
  ASSERT_TRUE(waitForText(log, "blend time", 1, alive)) << readText(out);
  const uint64_t ignoring = procSignalMask(run.pid(), "SigIgn:");
  const uint64_t blocking = procSignalMask(run.pid(), "SigBlk:");
  for (const int sig : c.ignored) {
    EXPECT_TRUE((ignoring >> (sig - 1)) & 1) << sig << " is no longer ignored";
    EXPECT_FALSE((blocking >> (sig - 1)) & 1) << sig << " is blocked, so it would be waited for";
  }
  for (const int sig : c.sent) run.signal(sig);
  if (c.status == 0) {
    // An ignored signal is discarded as it is sent; the run is still there to take the rest.
    ASSERT_TRUE(alive()) << readText(out);
    ASSERT_TRUE(fifo.send(first, fifo.size()));
    fifo.close();
  }
  const int status = run.wait();
  const std::string text = readText(out);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), c.status) << text;
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  const std::string last = lastLine(text);
  if (c.status == 0) {
    EXPECT_NE(last.find("INFO  main exit, " + std::to_string(kSuspendFrames) + " panoramas written to out.h264"),
              std::string::npos)
        << text;
    EXPECT_EQ(rec.probe("out.h264"), "64,32," + std::to_string(kSuspendFrames));
  } else {
    EXPECT_NE(last.find("INFO  stopped, "), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SignalsIgnoredAtStart,
                         ::testing::Values(IgnoredCase{"HangupUnderNohup", {SIGHUP}, {SIGHUP}, 0},
                                           IgnoredCase{"InterruptInABackgroundJob", {SIGINT}, {SIGINT}, 0},
                                           IgnoredCase{"BothIgnoredTerminateStops", {SIGHUP, SIGINT},
                                                       {SIGHUP, SIGINT, SIGTERM}, 143}),
                         [](const ::testing::TestParamInfo<IgnoredCase>& info) { return std::string(info.param.name); });

// The millisecond settings from the environment are checked with the other settings, before
// anything opens: a bad value is named with what the setting must be, and nothing runs.
TEST(MillisecondSettings, BadValuesAreRefused) {
  struct Setting {
    const char* name;
    const char* must_be;
    std::vector<const char*> bad;
  };
  const Setting settings[] = {
      {"ORV_STALL_LIMIT_MS", "the stall limit must be a whole number of milliseconds from 1 to 86400000",
       {"1s", "0", "-5", "", "86400001"}},
      {"ORV_GAP_LIMIT_MS", "the gap limit must be a whole number of milliseconds from 0 to 86400000",
       {"2s", "-1", "", "86400001", "1e3"}},
  };
  Recordings rec("millisecond_settings", {});
  for (const Setting& setting : settings) {
    for (const char* value : setting.bad) {
      const std::string assignment = std::string(setting.name) + "=" + value;
      fs::remove(rec.dir() / "log");
      Launched run(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"}, {assignment});
      const int status = run.wait();
      const std::string out = run.output();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << assignment << "\n" << out;
      EXPECT_NE(out.find("ERROR " + assignment + ": " + setting.must_be), std::string::npos) << out;
      EXPECT_EQ(lastLine(out), "run failed, 0 panoramas written") << assignment;
      EXPECT_TRUE(refusedBeforeOpening(rec.dir())) << assignment;
    }
  }
}

// How the system refuses a recording.
enum class Refusal {
  OpenFiles,   // the run may hold six descriptors open: its standard streams, the output, the log
               // and one recording
  Permission,  // origin_2.mp4 may not be read by the user of the run (root runs as nobody)
};

struct RefusalCase {
  const char* name;
  Refusal refusal;
  std::string error;  // a regular expression for the ERROR line naming the recording
};

class SystemRefusesARecording : public ::testing::TestWithParam<RefusalCase> {};

// Where the system refuses to open a recording, the ERROR line that names it gives the system's
// reason, not "not a recording that can be read".
TEST_P(SystemRefusesARecording, TheLineNamingItGivesTheReason) {
  const RefusalCase& c = GetParam();
  Recordings rec(std::string("refused_") + c.name, {2, 2, 2, 2, 2, 2});
  const bool root = geteuid() == 0;
  if (c.refusal == Refusal::Permission) {
    if (root && runIn(rec.dir(), "setpriv --reuid=65534 --regid=65534 --clear-groups test -r origin_0.mp4").status != 0)
      GTEST_SKIP() << "nobody cannot reach the recordings of " << rec.dir();
    fs::permissions(rec.path(2), root ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);
  }
  // As nobody, the run takes a copy of the program beside the recordings: the build's own may lie
  // in a folder only its owner can enter.
  std::string program = ORV_STITCHER;
  std::vector<std::string> env;
  if (c.refusal == Refusal::Permission && root) {
    const fs::path copy = rec.dir() / "program" / "stitcher";
    fs::create_directories(copy.parent_path());
    fs::copy_file(ORV_STITCHER, copy, fs::copy_options::overwrite_existing);
    for (const fs::path& p : {copy.parent_path(), copy})
      fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    program = copy.string();
    // So does a sanitizer's suppressions file, which its runtime reads before the program runs.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    std::smatch given;
    const std::string options = tsan ? tsan : "";
    if (std::regex_search(options, given, std::regex("suppressions=(\"[^\"]*\"|\\S+)"))) {
      std::string from = given[1].str();
      if (from.size() >= 2 && from.front() == '"') from = from.substr(1, from.size() - 2);
      const fs::path supp = copy.parent_path() / "tsan.supp";
      fs::copy_file(from, supp, fs::copy_options::overwrite_existing);
      fs::permissions(supp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
      env.push_back("TSAN_OPTIONS=" + given.prefix().str() + "suppressions=\"" + supp.string() + "\"" +
                    given.suffix().str());
    }
  }
  const std::string out = (rec.dir() / "stitcher.out").string();
  const Refusal refusal = c.refusal;
  Child run(rec.dir(), {"-w", "64", "-h", "32", "-i", rec.dir().string(), "-o", "/dev/null", "-b", "1"}, env,
            [out, refusal, root] {
              const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
              if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) return false;
              if (refusal == Refusal::OpenFiles) {
                for (int other = 3; other < 1024; ++other) ::close(other);
                const rlimit six{6, 6};
                return setrlimit(RLIMIT_NOFILE, &six) == 0;
              }
              return !root || (setgid(65534) == 0 && setuid(65534) == 0);
            },
            program);
  const int status = run.wait();
  const std::string text = readText(out);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 255) << text;
  const std::regex error(" ERROR " + c.error + " \\S+:\\d+");
  const auto errors = errorLines(text);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) { return std::regex_search(line, error); }))
      << text;
  EXPECT_EQ(text.find("not a recording that can be read"), std::string::npos) << text;
  EXPECT_NE(lastLine(text).find("ERROR run failed, 0 panoramas written to /dev/null"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SystemRefusesARecording,
    ::testing::Values(RefusalCase{"TooManyOpenFiles", Refusal::OpenFiles,
                                  "demux open error: .*/origin_[0-5]\\.mp4: Too many open files"},
                      RefusalCase{"PermissionDenied", Refusal::Permission,
                                  "demux open error: .*/origin_2\\.mp4: Permission denied"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The largest panorama is H.264's highest level (6.2): 139264 macroblocks of 16x16. Sizes at
// the limit get past the settings (here to the missing recordings); one macroblock row or
// column more is refused before anything opens (./log holds only the refusal).
TEST(PanoramaSize, RefusedBeyondTheHighestLevel) {
  Recordings rec("size_limit", {});
  struct Case {
    const char* w;
    const char* h;
    bool accepted;
  };
  for (const Case& c : {Case{"16384", "2176", true}, Case{"16384", "2178", false}, Case{"8432", "4216", true},
                        Case{"8436", "4218", false}, Case{"16384", "8192", false},
                        Case{"16384", "2162", true},
                        // 139258 macroblocks by area, 139390 once each side is rounded up to whole ones
                        Case{"8476", "4206", false}}) {
    fs::remove(rec.dir() / "log");
    const std::string size = std::string("-w ") + c.w + " -h " + c.h;
    const Outcome r = rec.stitch(size + " -i . -o out.h264 -b 20");
    EXPECT_EQ(r.status, 255) << size << "\n" << r.output;
    const bool refused = r.output.find("ERROR " + size + ": the panorama may hold at most 139264 macroblocks") != std::string::npos;
    EXPECT_EQ(refused, !c.accepted) << r.output;
    EXPECT_EQ(refusedBeforeOpening(rec.dir()), !c.accepted) << size;
    if (c.accepted) {
      EXPECT_NE(r.output.find("demux open error"), std::string::npos) << r.output;
    }
  }
}

// A whole run at the largest size (exactly 139264 macroblocks); too slow for the sanitizer
// builds, which check the limit above.
TEST(PanoramaSize, LargestSizeIsStitched) {
  if (orv_test::kSanitized) GTEST_SKIP() << "a panorama of 35 megapixels takes minutes under the sanitizers";
  Recordings rec("size_largest", {1, 1, 1, 1, 1, 1});
  const Outcome r = rec.stitch("-w 16384 -h 2176 -i . -o out.h264 -b 1");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rec.probe("out.h264"), "16384,2176,1");
}

}  // namespace
