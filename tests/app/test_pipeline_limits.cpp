// `stitcher` at its limits: inputs that stop sending, a stop by signal, the largest panorama.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pipeline_fixture.h"

namespace {

using namespace orv_pipeline_test;

// Recording n of `rec` becomes a FIFO; with `writer` (a shell command writing to standard
// output) a writer process feeds it, killed when the test ends.
class Fifo {
 public:
  Fifo(const Recordings& rec, int n, const std::string& writer = "") : pid_file_(rec.dir() / ("writer_" + std::to_string(n))) {
    const std::string path = rec.path(n);
    // A regular recording of lens n (made for the writer), then the FIFO in its place.
    if (!writer.empty()) {
      rec.make(n, "-f lavfi -i testsrc=size=128x72:rate=10 -frames:v 20 -c:v libx264 -pix_fmt yuv420p -movflags +faststart");
      fs::rename(path, rec.dir() / ("real_" + std::to_string(n) + ".mp4"));
    }
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    if (writer.empty()) return;
    // The writer opens the FIFO (waiting for the reader), writes, then holds it open silently;
    // `exec` keeps one process to kill. Bounded in case the test dies first.
    const Outcome r = run("cd " + rec.dir().string() + " && (timeout 600 sh -c \"" + writer + "; exec sleep 600\" > " +
                          path + " 2>/dev/null & echo $! > " + pid_file_.string() + ") >/dev/null 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  ~Fifo() {
    const std::string pid = readText(pid_file_);
    if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
  }

 private:
  fs::path pid_file_;
};

struct StallCase {
  const char* name;
  std::vector<int> fifos;  // the lenses that stop sending
  const char* writer;      // what the writer of each FIFO sends before it goes silent, "" none
  bool stitches;           // panoramas are stitched before the stall
};

class StitcherStalls : public ::testing::TestWithParam<StallCase> {};

// A lens that sends nothing for the stall limit (shortened here) fails the run whatever the
// reason: the run ends with an ERROR line naming the recordings waited on, writes the
// panoramas stitched so far and leaves no empty output file.
TEST_P(StitcherStalls, NamingTheRecordingsWaitedOn) {
  const StallCase& c = GetParam();
  if (c.stitches) SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  std::vector<int> frames(6, 20);
  for (int n : c.fifos) frames[n] = 0;
  Recordings rec(std::string("stall_") + c.name, frames);
  std::vector<std::unique_ptr<Fifo>> fifos;
  for (int n : c.fifos) fifos.push_back(std::make_unique<Fifo>(rec, n, c.writer));
  const int limit_s = 2 * timeoutScale();
  Launched run(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
               {"ORV_STALL_LIMIT_MS=" + std::to_string(1000 * limit_s)});
  const int status = run.wait();
  const std::string out = run.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 255) << out;
  std::string names;
  for (int n : c.fifos) names += (names.empty() ? "" : ", ") + std::string("./origin_") + std::to_string(n) + ".mp4";
  EXPECT_NE(out.find("ERROR stalled: no picture from " + names + " for " + std::to_string(limit_s) + " s"),
            std::string::npos)
      << out;
  const std::string last = lastLine(out);
  EXPECT_NE(last.find("ERROR run failed, "), std::string::npos) << last;
  const size_t at = last.find("failed, ") + 8;
  const int written = std::atoi(last.c_str() + at);
  if (written > 0) {
    EXPECT_EQ(rec.probe("out.h264"), "64,32," + std::to_string(written));
  } else {
    EXPECT_FALSE(fs::exists(rec.dir() / "out.h264")) << "an empty output file was left";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StitcherStalls,
                         ::testing::Values(StallCase{"NeverOpened", {3}, "", false},
                                           StallCase{"TwoNeverOpened", {2, 4}, "", false},
                                           StallCase{"OpenedButSilent", {3}, "true", false},
                                           StallCase{"SilentAfterItsHeader", {5}, "head -c 1500 real_5.mp4", false},
                                           StallCase{"SilentAfterTheWholeRecording", {0}, "cat real_0.mp4", true}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// A run whose lens 5 never ends (its writer holds the FIFO open after the recording), stopped
// by a signal once the log shows panorama `at` stitched.
struct SignalCase {
  int sig;
  int status;
};

class StitcherStops : public ::testing::TestWithParam<SignalCase> {};

// Stops the reading, writes every panorama stitched, ends with "stopped, N panoramas written
// to FILE" and the shell's status for the signal.
TEST_P(StitcherStops, WritingWhatIsStitched) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const SignalCase& c = GetParam();
  constexpr int at = 3;
  Recordings rec("stop_" + std::to_string(c.sig), {20, 20, 20, 20, 20, 0});
  Fifo fifo(rec, 5, "cat real_5.mp4");
  Launched run(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
               {"ORV_STALL_LIMIT_MS=600000"});
  ASSERT_TRUE(waitForText(rec.dir() / "log", "blend time", at, [&] { return kill(run.pid(), 0) == 0; }))
      << run.output();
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
  EXPECT_EQ(rec.probe("out.h264"), "64,32," + std::to_string(written));
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

// SIGHUP: the terminal or the session that started the run closes.
INSTANTIATE_TEST_SUITE_P(Signals, StitcherStops,
                         ::testing::Values(SignalCase{SIGINT, 130}, SignalCase{SIGTERM, 143}, SignalCase{SIGHUP, 129}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           const int sig = info.param.sig;
                           return std::string(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

// The stall limit from the environment is checked with the other settings, before anything
// opens.
TEST(StallLimit, BadSettingIsRefused) {
  Recordings rec("stall_setting", {});
  for (const char* value : {"1s", "0", "-5", "", "86400001"}) {
    fs::remove(rec.dir() / "log");
    Launched run(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
                 {std::string("ORV_STALL_LIMIT_MS=") + value});
    const int status = run.wait();
    const std::string out = run.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << value << "\n" << out;
    EXPECT_NE(out.find(std::string("ERROR ORV_STALL_LIMIT_MS=") + value +
                       ": the stall limit must be a whole number of milliseconds from 1 to 86400000"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(rec.dir() / "log")) << value;
  }
}

// The largest panorama is H.264's highest level (6.2): 139264 macroblocks of 16x16. Sizes at
// the limit get past the settings (here to the missing recordings); one macroblock row or
// column more is refused before anything opens (no log file).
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
    EXPECT_EQ(fs::exists(rec.dir() / "log"), c.accepted) << size;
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
