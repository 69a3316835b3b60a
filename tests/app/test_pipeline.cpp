// `stitcher` from its command line to its output file, on six small recordings made here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "SyntheticRig.h"
#include "pipeline_fixture.h"
#include "stitcher/video_stitcher.h"

namespace {

using namespace orv_pipeline_test;

TEST(Pipeline, BuiltInRigIsTheSixLensCalibration) {
  EXPECT_EQ(std::string(video_stitcher::kOffset), orv_test::kSixLensRig);
  EXPECT_EQ(std::string(video_stitcher::kOffset).size(), 376u);
}

// Every frame set becomes one panorama of the requested size; the six lenses of the built-in
// rig, rendered from a known panorama, are stitched back to it.
TEST(Pipeline, SixRecordingsBecomeOnePanoramaPerFrameSet) {
  constexpr int PW = 256, PH = 128;
  Recordings rec("equal", {3, 3, 3, 3, 3, 3}, Recordings::RIG);
  const Outcome r = rec.stitch("-w 256 -h 128 -i " + rec.dir().string() + " -o out.h264 -b 20");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rec.probe("out.h264"), "256,128,3");
  const std::string log = readText(rec.dir() / "log");
  EXPECT_NE(log.find("main exit"), std::string::npos);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  const cv::Mat pano = rec.firstPictureBGR("out.h264", PW, PH);
  ASSERT_FALSE(pano.empty());
  // Away from the poles, where a 128 by 72 lens picture has too few pixels to show the pattern.
  const orv_test::ErrorStats e = orv_test::compareWithPattern(
      pano, PH / 6, PH - PH / 6, [&](int i, int j) { return orv_test::directionAt(j, i, PW, PH); });
  EXPECT_LT(e.mean, 4.0);
  EXPECT_LT(e.max, 20.0);
}

// The shortest recording ends the run, which one INFO line names; the decoders still fed are
// stopped without an error line, nothing hangs. The input directory ends in a slash.
TEST(Pipeline, UnequalRecordingsEndAtTheShortest) {
  Recordings rec("unequal", {40, 40, 40, 3, 40, 40});
  const Outcome r = rec.stitch("-w 128 -h 64 -i " + rec.dir().string() + "/ -o out.h264 -b 4294");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rec.probe("out.h264"), "128,64,3");
  const std::string log = readText(rec.dir() / "log");
  EXPECT_NE(log.find("origin_3.mp4 is the shortest recording"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("bitrate:4294000000"), std::string::npos);
  EXPECT_NE(log.find("main exit, 3 panoramas written to out.h264"), std::string::npos) << log;
}

// A slow start does not end the run: here one recording opens only after longer than a
// decoder's wait for its first picture (a pipe whose writer starts late), while the decoders
// of the others are already open.
TEST(Pipeline, SlowOpeningInputDoesNotFailTheRun) {
  Recordings rec("slow", {2, 2, 2, 2, 2, 0});
  const std::string fifo = rec.path(5);
  const std::string real = (rec.dir() / "real_5.mp4").string();
  const Outcome made = run(ffmpegTo("-f lavfi -i testsrc=size=128x72:rate=10 -frames:v 2 -c:v libx264 -pix_fmt yuv420p "
                                    "-movflags +faststart",
                                    real) +
                           " && mkfifo " + shellQuoted(fifo));
  ASSERT_EQ(made.status, 0) << made.output;
  const int delay_s = 3;
  // The writer gives up after a while, so that nothing is left waiting if the run failed early.
  // The stall limit is one that only a hang reaches: what is shown is that nothing else gives up
  // on the late recording.
  const Outcome r = runIn(rec.dir(),
                          "(sleep " + std::to_string(delay_s) + "; timeout " + std::to_string(kHangGuardS) +
                              " sh -c 'cat \"$1\" > \"$2\"' sh " + shellQuoted(real) + " " + shellQuoted(fifo) +
                              ") >/dev/null 2>&1 & ORV_STALL_LIMIT_MS=600000 " + kStitcher +
                              " -w 64 -h 32 -i . -o out.h264 -b 1");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rec.probe("out.h264"), "64,32,2");
  const std::string log = readText(rec.dir() / "log");
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("main exit, 2 panoramas written to out.h264"), std::string::npos) << log;
}

// A missing recording fails the open after the decoders of the recordings before it have
// opened; they are closed again, and the failing step is written before the pipeline's line.
TEST(Pipeline, MissingRecordingFailsOpen) {
  Recordings rec("missing", {2, 2, 2, 0, 2, 2});
  const Outcome r = rec.stitch("-w 128 -h 64 -i " + rec.dir().string() + " -o out.h264 -b 1");
  EXPECT_EQ(r.status, 255) << r.output;
  const std::string log = readText(rec.dir() / "log");
  const size_t demux = log.find("ERROR demux open error: " + rec.path(3) + ": No such file or directory");
  const size_t stitcher = log.find("ERROR video stitcher open fail");
  ASSERT_NE(demux, std::string::npos) << log;
  ASSERT_NE(stitcher, std::string::npos) << log;
  EXPECT_LT(demux, stitcher);
  EXPECT_NE(log.find("dec2 close"), std::string::npos) << log;  // the decoders opened before are closed
  EXPECT_EQ(log.find("main exit"), std::string::npos);
}

// The recordings open at once, but of several bad ones the run names the first, as opening
// them one after the other would: a recording of another size before a missing one, before one
// of another codec.
TEST(Pipeline, OfSeveralBadRecordingsTheFirstIsReported) {
  Recordings rec("several-bad", {2, 2, 2, 0, 2, 2});
  rec.make(2, "-f lavfi -i testsrc=size=192x108:rate=10 -frames:v 2 -c:v libx264 -pix_fmt yuv420p");
  rec.make(5, "-f lavfi -i testsrc=size=128x72:rate=10 -frames:v 2 -c:v libx265 -x265-params log-level=error "
              "-pix_fmt yuv420p");
  const Outcome r = rec.stitch("-w 64 -h 32 -i " + rec.dir().string() + " -o out.h264 -b 1");
  EXPECT_EQ(r.status, 255) << r.output;
  const std::string log = readText(rec.dir() / "log");
  EXPECT_NE(log.find("ERROR unsupported recording: " + rec.path(2) +
                     ": 192x108 pictures, but the other lenses have 128x72: every lens must have the same size"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(rec.path(3) + ":"), std::string::npos) << log;
  EXPECT_EQ(log.find("hevc"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR video stitcher open fail"), std::string::npos) << log;
  EXPECT_NE(log.find("dec1 close"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(rec.dir() / "out.h264"));
}

// A run that fails, whatever the cause, exits non-zero with an ERROR line naming the setting or
// file and the reason, and its last line says how many panoramas were written.
struct FailingRun {
  const char* name;
  std::vector<int> frames;  // test-pattern recordings made first (0: none)
  std::function<void(const Recordings&)> prepare;
  std::string args;                 // "{dir}" stands for the input folder
  std::vector<std::string> errors;  // each on an ERROR line; "{dir}" as above
  int written;                      // panoramas written; -1: not checked
  std::string kept;                 // a file of the folder the run must leave unchanged
};

void PrintTo(const FailingRun& run, std::ostream* os) { *os << run.name; }

const std::string kPattern = "-f lavfi -i testsrc=size=128x72:rate=10 -c:v libx264 -pix_fmt yuv420p ";

class StitcherFails : public ::testing::TestWithParam<FailingRun> {};

TEST_P(StitcherFails, WithItsReasonAndTheCountWritten) {
  const FailingRun& c = GetParam();
  Recordings rec(std::string("fail_") + c.name, c.frames);
  if (c.prepare) c.prepare(rec);
  const std::string dir = rec.dir().string();
  std::string kept_before;
  if (!c.kept.empty()) {
    if (!fs::exists(rec.dir() / c.kept)) std::ofstream(rec.dir() / c.kept) << "an earlier panorama";
    kept_before = readText(rec.dir() / c.kept);
  }
  const Outcome r = rec.stitch(withDir(c.args, dir));
  EXPECT_EQ(r.status, 255) << r.output;
  std::istringstream lines(r.output);
  std::vector<std::string> errors;
  std::string line, last;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.find("ERROR") != std::string::npos) errors.push_back(line);
    last = line;
  }
  for (const std::string& e : c.errors) {
    const std::string want = withDir(e, dir);
    bool found = false;
    for (const std::string& l : errors) found |= l.find(want) != std::string::npos;
    EXPECT_TRUE(found) << "no ERROR line with \"" << want << "\" in\n" << r.output;
  }
  EXPECT_NE(last.find("run failed, "), std::string::npos) << last;
  if (c.written >= 0) {
    const std::string count = std::to_string(c.written) + (c.written == 1 ? " panorama" : " panoramas");
    EXPECT_NE(last.find(count + " written"), std::string::npos) << last;
    if (c.written > 0) {
      EXPECT_EQ(rec.probe("out.h264"), "64,32," + std::to_string(c.written));
    }
  }
  if (c.kept == "log") {
    // The log keeps what it held; the run's own lines follow.
    const std::string log = readText(rec.dir() / "log");
    EXPECT_EQ(log.rfind(kept_before, 0), 0u) << log;
    EXPECT_NE(lastLine(log).find(" ERROR run failed, 0 panoramas written "), std::string::npos) << log;
  } else if (!c.kept.empty()) {
    EXPECT_EQ(readText(rec.dir() / c.kept), kept_before) << c.kept << " was changed";
  } else if (c.written == 0) {
    EXPECT_FALSE(fs::exists(rec.dir() / "out.h264")) << "a failed run without output left a file";
  }
}

const std::vector<int> kThree = {3, 3, 3, 3, 3, 3};

const std::vector<FailingRun> kFailingRuns = {
        // Settings, checked before anything opens.
        FailingRun{"NegativeWidth", {}, nullptr, "-w -3840 -h 1920 -i {dir} -o out.h264 -b 20",
                   {"-w -3840: the panorama width must be an even number of pixels from 16 to 16384"}, 0, "out.h264"},
        FailingRun{"NegativeBitrate", {}, nullptr, "-w 3840 -h 1920 -i {dir} -o out.h264 -b -5",
                   {"-b -5: the bitrate must be a whole number of Mbit/s from 1 to 4294"}, 0, ""},
        FailingRun{"BitrateBeyond32Bits", {}, nullptr, "-w 3840 -h 1920 -i {dir} -o out.h264 -b 5000", {"-b 5000:"}, 0, ""},
        FailingRun{"OddHeight", {}, nullptr, "-w 3840 -h 1081 -i {dir} -o out.h264 -b 20", {"-h 1081:"}, 0, ""},
        FailingRun{"NotANumber", {}, nullptr, "-w 12abc -h 64 -i {dir} -o out.h264 -b 20", {"-w 12abc:"}, 0, ""},
        // Five options, but -i given three times, -h and -b missing.
        FailingRun{"RepeatedOptions", {}, nullptr, "-i {dir} -i {dir} -i {dir} -o out.h264 -w 128",
                   {"-i {dir} -i {dir} -i {dir}: the option is given more than once", "-h missing", "-b missing"}, 0, ""},
        FailingRun{"MissingFolder", {}, nullptr, "-w 64 -h 32 -i {dir}/nope -o out.h264 -b 1",
                   {"-i {dir}/nope: No such file or directory"}, 0, ""},
        FailingRun{"OutputIsAnInput", kThree, nullptr, "-w 64 -h 32 -i {dir} -o {dir}/origin_2.mp4 -b 1",
                   {"-o {dir}/origin_2.mp4: the output file is one of the input recordings"}, 0, "origin_2.mp4"},
        // The program runs in {dir}, so its log file is {dir}/log.
        FailingRun{"OutputIsTheLogFile", kThree, nullptr, "-w 64 -h 32 -i {dir} -o {dir}/log -b 1",
                   {"-o {dir}/log: the output file is the program's log file ./log"}, 0, ""},
        // ... however it is reached: a link to it, whether the log exists yet or not, or a second name.
        FailingRun{"OutputIsALinkToTheLogFile", kThree, [](const Recordings& r) { fs::create_symlink("log", r.dir() / "loglink"); },
                   "-w 64 -h 32 -i {dir} -o loglink -b 1",
                   {"-o loglink: the output file is the program's log file ./log"}, 0, ""},
        FailingRun{"OutputIsALinkToTheExistingLogFile", kThree,
                   [](const Recordings& r) {
                     std::ofstream(r.dir() / "log") << "an earlier run";
                     fs::create_directories(r.dir() / "sub");
                     fs::create_symlink("../log", r.dir() / "sub" / "loglink");
                   },
                   "-w 64 -h 32 -i {dir} -o sub/loglink -b 1",
                   {"-o sub/loglink: the output file is the program's log file ./log"}, 0, "log"},
        FailingRun{"OutputIsAHardLinkOfTheLogFile", kThree,
                   [](const Recordings& r) {
                     std::ofstream(r.dir() / "log") << "an earlier run";
                     fs::create_hard_link(r.dir() / "log", r.dir() / "second_name");
                   },
                   "-w 64 -h 32 -i {dir} -o second_name -b 1",
                   {"-o second_name: the output file is the program's log file ./log"}, 0, "log"},
        FailingRun{"UnwritableOutput", kThree, nullptr, "-w 64 -h 32 -i {dir} -o {dir}/no/such/out.h264 -b 1",
                   {"-o {dir}/no/such/out.h264: No such file or directory"}, 0, ""},
        // Inputs, checked when they open; an existing output is left alone.
        FailingRun{"MissingRecording", {2, 2, 2, 0, 2, 2}, nullptr, kRun,
                   {"demux open error: {dir}/origin_3.mp4: No such file or directory", "video stitcher open fail"}, 0,
                   "out.h264"},
        FailingRun{"H265Recording", kThree,
                   [](const Recordings& r) {
                     r.make(0, "-f lavfi -i testsrc=size=128x72:rate=10 -frames:v 3 -c:v libx265 "
                               "-x265-params log-level=error -pix_fmt yuv420p");
                   },
                   kRun, {"{dir}/origin_0.mp4: hevc video, only H.264 is supported"}, 0, "out.h264"},
        FailingRun{"Chroma422", kThree, [](const Recordings& r) { r.make(1, kPattern + "-frames:v 3 -pix_fmt yuv422p"); },
                   kRun, {"{dir}/origin_1.mp4: pixel format yuv422p, only 8-bit 4:2:0"}, 0, ""},
        FailingRun{"Chroma444", kThree, [](const Recordings& r) { r.make(4, kPattern + "-frames:v 3 -pix_fmt yuv444p"); },
                   kRun, {"{dir}/origin_4.mp4: pixel format yuv444p, only 8-bit 4:2:0"}, 0, ""},
        FailingRun{"AudioOnly", kThree,
                   [](const Recordings& r) { r.make(2, "-f lavfi -i sine=sample_rate=48000:duration=0.3 -c:a aac"); },
                   kRun, {"{dir}/origin_2.mp4: no video track"}, 0, ""},
        FailingRun{"OneLensOfAnotherSize", kThree,
                   [](const Recordings& r) {
                     r.make(3, "-f lavfi -i testsrc=size=192x108:rate=10 -frames:v 3 -c:v libx264 -pix_fmt yuv420p");
                   },
                   kRun, {"{dir}/origin_3.mp4: 192x108 pictures, but the other lenses have 128x72"}, 0, ""},
        // The odd size in lens 0: the lens named is the one off the size most lenses share.
        FailingRun{"LensZeroOfAnotherSize", kThree,
                   [](const Recordings& r) {
                     r.make(0, "-f lavfi -i testsrc=size=192x108:rate=10 -frames:v 3 -c:v libx264 -pix_fmt yuv420p");
                   },
                   kRun, {"unsupported recording: {dir}/origin_0.mp4: 192x108 pictures, but the other lenses have 128x72"},
                   0, ""},
        // Failures while running.
        FailingRun{"FullDisk", {2, 2, 2, 2, 2, 2}, nullptr, "-w 64 -h 32 -i {dir} -o /dev/full -b 1",
                   {"enc write frame error:/dev/full: No space left on device"}, 0, ""},
        FailingRun{"AccessUnitBeyondTheInputBuffer", {},
                   [](const Recordings& r) {
                     // Lossless noise: far more than 2 MiB in one frame.
                     r.make(0, "-f lavfi -i \"nullsrc=size=1920x1080:rate=10,geq=random(1)*255:random(2)*255:random(3)*255\" -frames:v 1 "
                               "-c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p");
                     for (int n = 1; n < 6; ++n)
                       r.make(n, "-f lavfi -i testsrc=size=1920x1080:rate=10 -frames:v 1 -c:v libx264 -pix_fmt yuv420p");
                   },
                   kRun, {"{dir}/origin_0.mp4: video frame 0 of ", "exceeds the decoder's input buffer of 2097152 bytes"},
                   -1, ""},
        FailingRun{"FileEndsEarly", kThree,
                   [](const Recordings& r) {
                     r.make(4, kPattern + "-frames:v 10 -movflags +faststart");
                     fs::resize_file(r.path(4), fs::file_size(r.path(4)) / 2);
                   },
                   kRun, {"{dir}/origin_4.mp4 ends early: ", " of its 10 video frames read"}, -1, ""},
        // The same in the shortest recording: what it holds is stitched, and the run fails at
        // the first frame set it has no picture for.
        FailingRun{"ShortestFileEndsEarly", {40, 40, 40, 40, 0, 40},
                   [](const Recordings& r) {
                     r.make(4, kPattern + "-frames:v 10 -movflags +faststart");
                     fs::resize_file(r.path(4), fs::file_size(r.path(4)) / 2);
                   },
                   kRun,
                   {"{dir}/origin_4.mp4 ends early: ", "dec4: {dir}/origin_4.mp4 has no picture for frame ",
                    "the recording ends after "},
                   -1, ""},
        // The decoder drops P frame 3 (decoded second): B frames 1 and 2, decoded after it, are
        // predicted from a picture it never had, and the lens ends inside that gap.
        FailingRun{"CorruptFrame", {4, 4, 4, 4, 4, 4},
                   [](const Recordings& r) {
                     r.make(2, kPattern + "-frames:v 4 -g 100");
                     corruptFrame(r, 2, 1);
                   },
                   kRun,
                   {"dec2: {dir}/origin_2.mp4: frame 1 (0.100 s) holds data that cannot be decoded, or is predicted "
                    "from a frame that does",
                    "the gap from frame 1 (0.100 s) is not bridged: {dir}/origin_2.mp4 ends before every lens has a "
                    "usable picture again"},
                   1, ""}};

INSTANTIATE_TEST_SUITE_P(Rows, StitcherFails, ::testing::ValuesIn(kFailingRuns),
                         [](const ::testing::TestParamInfo<FailingRun>& info) { return std::string(info.param.name); });

// A command line that is not options with their values names each fault on an ERROR line, then
// gives the usage text, and ends with the count line as every run does; nothing opens. An option
// given twice is such a fault. Fewer than five distinct options also give the option string on a
// line of its own. The ERROR lines and the count line reach ./log too, the count line last.
TEST(Pipeline, UsageExplainsTheOptions) {
  Recordings rec("usage", {});
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> errors;  // each on an ERROR line
    bool option_string;
  };
  const std::string tail = " -i . -o out.h264 -b 1";
  for (const Case& c : {
           Case{"--help", 0, {}, false},
           Case{"", 255, {"-w missing", "-h missing", "-b missing", "-i missing", "-o missing"}, true},
           Case{"-h 960 -b 10 -i . -o out.h264", 255, {"-w missing: the panorama width"}, true},
           Case{"-w 128 -h 64 -i . -o out.h264", 255, {"-b missing: the bitrate"}, true},
           Case{"-w 128 -x 3 -h 64" + tail, 255, {"-x: unknown option", "3: unexpected argument"}, false},
           Case{"--width 128 -w 128 -h 64" + tail, 255, {"--width: unknown option", "128: unexpected argument"}, false},
           Case{"-w 128" + tail + " -h", 255, {"-h: the option needs a value"}, true},
           Case{"-w 128 -h 64" + tail + " stray", 255, {"stray: unexpected argument"}, false},
           Case{"-w 99999 -w 128 -h 64" + tail, 255, {"-w 99999 -w 128: the option is given more than once"}, false},
           Case{"-w 128 -h 64 -i . -o a.h264 -o out.h264 -b 1", 255, {"-o a.h264 -o out.h264: the option is given"}, false},
           Case{"-w 128 -h 64" + tail + " -b 5", 255, {"-b 1 -b 5: the option is given more than once"}, false},
           Case{"-w 128 -h 64 -i none -i . -o out.h264 -b 1", 255, {"-i none -i .: the option is given"}, false},
           Case{"-w 1 -w 2 -w 3 -w 4 -w 5", 255,
                {"-w 1 -w 2 -w 3 -w 4 -w 5: the option", "-h missing", "-b missing", "-i missing", "-o missing"}, true},
       }) {
    const Outcome r = rec.stitch(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    std::vector<std::string> errors;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ERROR ", 0) == 0) errors.push_back(line.substr(6));
    ASSERT_EQ(errors.size(), c.errors.size()) << c.args << "\n" << r.output;
    for (size_t e = 0; e < errors.size(); ++e) EXPECT_EQ(errors[e].rfind(c.errors[e], 0), 0u) << c.args << ": " << errors[e];
    EXPECT_EQ(r.output.find("option: w:h:i:o:b:\n") != std::string::npos, c.option_string) << c.args;
    EXPECT_EQ(r.output.find("invalid option"), std::string::npos) << "getopt's own message\n" << r.output;
    for (const char* text : {"usage: stitcher -w WIDTH", "-w WIDTH    panorama width in pixels",
                             "-h HEIGHT   panorama height in pixels", "-i INPUT_DIR  folder holding origin_0.mp4",
                             "-o OUTPUT   output file: an H.264 elementary stream", "-b BITRATE  encoder bitrate in Mbit/s"})
      EXPECT_NE(r.output.find(text), std::string::npos) << c.args << ": " << text;
    // The usage text ends with the line naming the reference of a run's rules.
    const std::string reference = "Every rule of a run, under a heading each: docs/running.md in the source tree.";
    if (c.status != 0) {
      EXPECT_NE(r.output.find(reference + "\nrun failed, 0 panoramas written\n"), std::string::npos) << c.args;
      EXPECT_EQ(lastLine(r.output), "run failed, 0 panoramas written") << c.args;
    } else {
      EXPECT_EQ(lastLine(r.output), reference) << c.args;
    }
    // Nothing opened: no output file.
    for (const char* out : {"out.h264", "a.h264"}) EXPECT_FALSE(fs::exists(rec.dir() / out)) << c.args;
    if (c.status == 0) {
      EXPECT_FALSE(fs::exists(rec.dir() / "log")) << c.args;
      continue;
    }
    const std::string log = readText(rec.dir() / "log");
    fs::remove(rec.dir() / "log");
    std::vector<std::string> logged;
    std::istringstream log_lines(log);
    for (std::string line; std::getline(log_lines, line);) {
      const size_t at = line.find(" ERROR ");
      ASSERT_NE(at, std::string::npos) << line;
      logged.push_back(line.substr(at + 7, line.rfind(' ') - at - 7));
    }
    errors.push_back("run failed, 0 panoramas written");
    EXPECT_EQ(logged, errors) << c.args << "\n" << log;
  }
}

// A line is never cut, however long the names in it: here the input folder's path is 4070
// characters long (legal: below PATH_MAX), its first recording is missing, and the line that
// says so holds more than 4096 characters, on standard output and in ./log alike.
TEST(Pipeline, LongLinesAreWrittenWhole) {
  Recordings rec("long_path", {});
  std::string folder = rec.dir().string();
  constexpr size_t kLength = 4070;
  ASSERT_LT(folder.size() + 201, kLength);
  while (kLength - folder.size() > 201) folder += "/" + std::string(100, 'd');
  folder += "/" + std::string(kLength - folder.size() - 1, 'e');
  ASSERT_EQ(folder.size(), kLength);
  fs::create_directories(folder);
  Launched run(rec.dir(), {"-w", "64", "-h", "32", "-i", folder, "-o", "out.h264", "-b", "1"});
  const int status = run.wait();
  const std::string out = run.output();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  const std::string error = " ERROR demux open error: " + folder + "/origin_0.mp4: No such file or directory ";
  for (const std::string& text : {out, readText(rec.dir() / "log")}) {
    const size_t at = text.find(error);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
    const size_t end = text.find('\n', at);
    EXPECT_GT(end - text.rfind('\n', at), 4096u);
    // Whole: the source file and line end it.
    const std::string tail = text.substr(at + error.size(), end - at - error.size());
    EXPECT_TRUE(std::regex_match(tail, std::regex("\\S+\\.cpp:\\d+"))) << tail;
  }
  EXPECT_NE(lastLine(out).find("ERROR run failed, 0 panoramas written to out.h264"), std::string::npos);
}

// A name is written into a line with its control characters escaped, so that it can neither
// forge a line nor drive the terminal: in the log, and in the ERROR lines of the settings
// written before the log starts. The last line is always the run's own count line.
struct NamedRun {
  const char* name;
  std::vector<std::string> args;
  std::string folder;             // a folder made first, in the test's folder
  std::string escaped;            // as a line writes the name
  std::string last;               // in the last line
};

void PrintTo(const NamedRun& run, std::ostream* os) { *os << run.name; }

class NamesInLines : public ::testing::TestWithParam<NamedRun> {};

TEST_P(NamesInLines, AreEscaped) {
  const NamedRun& c = GetParam();
  Recordings rec(std::string("names_") + c.name, {});
  if (!c.folder.empty()) fs::create_directory(rec.dir() / c.folder);
  Launched run(rec.dir(), c.args);
  const int status = run.wait();
  const std::string out = run.output();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255) << out;
  EXPECT_NE(out.find(c.escaped), std::string::npos) << out;
  // No control character but the line ends.
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](char ch) { return ch != '\n' && (ch < 0x20 || ch == 0x7f); }), 0)
      << out;
  EXPECT_NE(lastLine(out).find(c.last), std::string::npos) << out;
  if (!fs::exists(rec.dir() / "log")) return;
  const std::string log = readText(rec.dir() / "log");
  std::istringstream lines(log);
  const std::regex layout("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{6} (ERROR|INFO ) .* \\S+:\\d+");
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, layout)) << line;
  EXPECT_NE(lastLine(log).find(c.last), std::string::npos) << log;
}

const std::string kForged = "2026-01-05 08:03:09:123456 INFO  main exit, 30 panoramas written to p2.h264";

INSTANTIATE_TEST_SUITE_P(
    Rows, NamesInLines,
    ::testing::Values(
        // An output name that would add a count line of success to a failed run (a lens missing).
        NamedRun{"ForgedCountLine",
                 {"-w", "64", "-h", "32", "-i", ".", "-o", "p2.h264\n" + kForged, "-b", "1"},
                 "",
                 "ERROR run failed, 0 panoramas written to p2.h264\\n" + kForged + " ",
                 "ERROR run failed, 0 panoramas written to p2.h264\\n"},
        // A terminal escape in the folder's name, quoted by the ERROR line of the missing lens.
        NamedRun{"TerminalEscape",
                 {"-w", "64", "-h", "32", "-i", "in\x1b[2Jdir", "-o", "out.h264", "-b", "1"},
                 "in\x1b[2Jdir",
                 "ERROR demux open error: in\\x1b[2Jdir/origin_0.mp4: No such file or directory",
                 "ERROR run failed, 0 panoramas written to out.h264"},
        // A setting refused before the log starts, on standard error and in ./log.
        NamedRun{"BeforeTheLogStarts",
                 {"-w", "64", "-h", "32", "-i", "no\rsuch\tfolder", "-o", "out.h264", "-b", "1"},
                 "",
                 "ERROR -i no\\rsuch\\tfolder: No such file or directory",
                 "run failed, 0 panoramas written"}),
    [](const ::testing::TestParamInfo<NamedRun>& info) { return std::string(info.param.name); });

// The ranges and limits that the README, docs/running.md and --help quote are the program's own:
// each range's ends get past the settings (here to the missing recordings), one step beyond them
// is refused with an ERROR line that quotes the same range, and the defaults are those of the
// pipeline. The largest panoramas the docs quote are taken, and one macroblock row more is not.
std::string docText(const std::string& where, const Recordings& rec) {
  std::string text = where == "--help" ? rec.stitch("--help").output : readText(fs::path(ORV_SOURCE_DIR) / where);
  // A phrase may be wrapped anywhere: every run of blanks and line ends counts as one blank.
  text = std::regex_replace(text, std::regex("\\s+"), " ");
  EXPECT_GT(text.size(), 1000u) << where;
  return text;
}

struct DocumentedRange {
  const char* setting;  // an option, or an environment variable
  long lo, hi;
  bool even;
  std::vector<std::pair<std::string, std::string>> quotes;  // where, what it says
};

TEST(Pipeline, DocumentedRangesAreTheProgramsOwn) {
  Recordings rec("documented_ranges", {});
  const auto range = [](long lo, long hi) { return "from " + std::to_string(lo) + " to " + std::to_string(hi); };
  const auto ms = [](std::chrono::milliseconds limit) { return std::to_string(limit.count()); };
  const auto seconds = [](std::chrono::milliseconds limit) { return std::to_string(limit.count() / 1000) + " s"; };
  const std::string stall = ms(video_stitcher::kStallLimit), gap = ms(video_stitcher::kGapLimit);
  const DocumentedRange ranges[] = {
      {"-w", 16, 16384, true,
       {{"README.md", "panorama width in pixels: an even number " + range(16, 16384)},
        {"--help", "panorama width in pixels: an even number " + range(16, 16384)}}},
      {"-h", 16, 16384, true,
       {{"README.md", "panorama height in pixels: an even number " + range(16, 16384)},
        {"--help", "panorama height in pixels: an even number " + range(16, 16384)}}},
      {"-b", 1, 4294, false,
       {{"README.md", "encoder bitrate in Mbit/s: a whole number " + range(1, 4294)},
        {"--help", "encoder bitrate in Mbit/s: a whole number " + range(1, 4294)}}},
      {"ORV_STALL_LIMIT_MS", 1, 86400000, false,
       {{"README.md", "the stall limit in ms, 1 to 86400000 (default " + stall + ")"},
        {"docs/running.md", "the stall limit in milliseconds, a whole number " + range(1, 86400000) + " (default " + stall},
        {"--help", "sends no picture for " + seconds(video_stitcher::kStallLimit)}}},
      {"ORV_GAP_LIMIT_MS", 0, 86400000, false,
       {{"README.md", "the gap limit in ms, 0 to 86400000 (default " + gap + ")"},
        {"docs/running.md", "the gap limit in milliseconds, a whole number " + range(0, 86400000) + " (default " + gap},
        {"--help", "A gap of up to " + seconds(video_stitcher::kGapLimit)}}},
  };
  std::map<std::string, std::string> docs;
  for (const std::string where : {"README.md", "docs/running.md", "--help"}) docs[where] = docText(where, rec);
  // A run with one setting at `value`: refused naming it, or past the settings.
  const auto refused = [&rec](const std::string& setting, long value) {
    const bool option = setting[0] == '-';
    const std::string named = option ? setting + " " + std::to_string(value) : setting + "=" + std::to_string(value);
    std::string args = "-w 64 -h 32 -i . -o out.h264 -b 1";
    if (option) args = std::regex_replace(args, std::regex(setting + " \\d+"), named);
    const Outcome r = option ? rec.stitch(args) : rec.stitchWith(named, args);
    EXPECT_EQ(r.status, 255) << named << "\n" << r.output;
    const size_t at = r.output.find("ERROR " + named + ": ");
    if (at == std::string::npos) {
      // Past the settings, a run names a recording it could not open (or waited on).
      EXPECT_NE(r.output.find("origin_"), std::string::npos) << named << ": neither refused nor opened\n" << r.output;
      return std::string();
    }
    return r.output.substr(at, r.output.find('\n', at) - at);
  };
  for (const DocumentedRange& c : ranges) {
    for (const auto& [where, what] : c.quotes) EXPECT_NE(docs[where].find(what), std::string::npos) << where << ": " << what;
    const long step = c.even ? 2 : 1;
    for (const long inside : {c.lo, c.hi}) EXPECT_EQ(refused(c.setting, inside), "") << c.setting << " " << inside;
    std::vector<long> outside = {c.lo - step, c.hi + step};
    if (c.even) outside.push_back(c.lo + 1);
    for (const long value : outside) {
      const std::string error = refused(c.setting, value);
      EXPECT_NE(error.find(range(c.lo, c.hi)), std::string::npos) << c.setting << " " << value << ": " << error;
    }
  }
  // The largest sizes: each quoted one is taken, and one macroblock row more is refused, the
  // widest holding exactly the macroblocks quoted.
  const std::regex quoted_size("(at 2:1 up to|at the widest) (\\d+) x (\\d+)");
  const std::regex quoted_macroblocks("at most (\\d+) macroblocks of 16x16 pixels");
  for (const std::string where : {"README.md", "--help"}) {
    std::smatch limit;
    ASSERT_TRUE(std::regex_search(docs[where], limit, quoted_macroblocks)) << where;
    const long macroblocks = std::stol(limit[1]);
    int sizes = 0;
    for (std::sregex_iterator m(docs[where].begin(), docs[where].end(), quoted_size), end; m != end; ++m, ++sizes) {
      const long w = std::stol((*m)[2]), h = std::stol((*m)[3]);
      if ((*m)[1] == "at the widest") {
        EXPECT_EQ(((w + 15) / 16) * ((h + 15) / 16), macroblocks) << where;
      }
      for (const long height : {h, h + 16}) {
        const std::string size = "-w " + std::to_string(w) + " -h " + std::to_string(height);
        const Outcome r = rec.stitch(size + " -i . -o out.h264 -b 1");
        const bool taken = r.output.find("ERROR " + size + ": the panorama may hold at most " +
                                         std::to_string(macroblocks) + " macroblocks") == std::string::npos;
        EXPECT_EQ(taken, height == h) << where << ": " << size << "\n" << r.output;
      }
    }
    EXPECT_GE(sizes, 1) << where;
  }
}

}  // namespace
