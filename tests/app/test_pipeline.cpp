// `stitcher` from its command line to its output file, on six small recordings made here.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "SyntheticRig.h"
#include "stitcher/video_stitcher.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit code of the program, -1 when it did not exit by itself
  std::string output;
};

// Runs a shell command line made of fixed text and paths under the test's own directory. The
// time limit guards against hangs; ORV_TEST_TIMEOUT_SCALE (a whole factor) stretches it for
// builds that run several times slower, such as ThreadSanitizer's.
Outcome run(const std::string& command, int timeout_s = 60) {
  if (const char* scale = std::getenv("ORV_TEST_TIMEOUT_SCALE")) timeout_s *= std::max(1, std::atoi(scale));
  const std::string wrapped = "timeout -k 2 " + std::to_string(timeout_s) + " sh -c '" + command + "' 2>&1";
  Outcome r;
  FILE* p = popen(wrapped.c_str(), "r");
  if (!p) return r;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) r.output.append(chunk, n);
  const int status = pclose(p);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory with recording n holding frames[n] pictures of 128 by 72 (the rig's 16:9
// pictures at a small size); 0 frames leaves the recording out.
class Recordings {
 public:
  enum Content {
    TEST_PATTERN,  // FFmpeg's test pattern, its hue turned by 60 * n degrees in recording n, and
                   // a tone in an audio track that the stitcher skips
    RIG,           // what lens n of the built-in rig sees of the known panorama
  };

  Recordings(const std::string& name, const std::vector<int>& frames, Content content = TEST_PATTERN)
      : dir_(fs::path(::testing::TempDir()) / ("orv_pipeline_" + name + "_" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::vector<cv::Mat> lenses =
        content == RIG ? orv_test::renderRig(orv_test::kSixLensRig, 128, 72) : std::vector<cv::Mat>();
    for (size_t n = 0; n < frames.size(); ++n) {
      if (frames[n] == 0) continue;
      const std::string out = (dir_ / ("origin_" + std::to_string(n) + ".mp4")).string();
      std::string source = "-f lavfi -i testsrc=size=128x72:rate=10 -f lavfi -i sine=sample_rate=48000:duration=" +
                           std::to_string(frames[n] / 10.0) + " -vf hue=h=" + std::to_string(60 * n) + " -c:a aac";
      if (content == RIG) {
        const fs::path raw = dir_ / ("lens_" + std::to_string(n) + ".bgr");
        std::ofstream file(raw, std::ios::binary);
        for (int f = 0; f < frames[n]; ++f)
          file.write(reinterpret_cast<const char*>(lenses[n].data), lenses[n].total() * lenses[n].elemSize());
        file.close();
        source = "-f rawvideo -pix_fmt bgr24 -s 128x72 -r 10 -i " + raw.string();
      }
      const Outcome r = run("ffmpeg -nostdin -hide_banner -loglevel error -y " + source + " -frames:v " +
                            std::to_string(frames[n]) + " -c:v libx264 -qp 0 -pix_fmt yuv420p " + out);
      EXPECT_EQ(r.status, 0) << r.output;
    }
  }
  ~Recordings() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

  // Runs `stitcher` in the directory (its log file lands there) with the given arguments.
  Outcome stitch(const std::string& args, int timeout_s = 60) const {
    return run("cd " + dir_.string() + " && " ORV_STITCHER " " + args, timeout_s);
  }

  // "width,height,frames" of the H.264 elementary stream at `file`.
  std::string probe(const std::string& file) const {
    const Outcome r = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=width,height,nb_read_frames -of csv=p=0 " + (dir_ / file).string());
    std::string s = r.output;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  // The first picture of a recording or stream as 8-bit BGR.
  cv::Mat firstPictureBGR(const std::string& file, int w, int h) const {
    const fs::path raw = dir_ / (file + ".bgr");
    const Outcome r = run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + (dir_ / file).string() +
                          " -frames:v 1 -f rawvideo -pix_fmt bgr24 " + raw.string());
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string bytes = readText(raw);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(w * h * 3));
    if (bytes.size() != static_cast<size_t>(w * h * 3)) return cv::Mat();
    return cv::Mat(h, w, CV_8UC3, const_cast<char*>(bytes.data())).clone();
  }

 private:
  fs::path dir_;
};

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

// The shortest recording ends the run; the decoders still fed are stopped, nothing hangs. The
// input directory ends in a slash, and the bitrate (5000 Mbit/s) is beyond 32 bits in bit/s and
// is capped.
TEST(Pipeline, UnequalRecordingsEndAtTheShortest) {
  Recordings rec("unequal", {40, 40, 40, 3, 40, 40});
  const Outcome r = rec.stitch("-w 128 -h 64 -i " + rec.dir().string() + "/ -o out.h264 -b 5000", 30);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rec.probe("out.h264"), "128,64,3");
  const std::string log = readText(rec.dir() / "log");
  EXPECT_NE(log.find("main exit"), std::string::npos);
  EXPECT_NE(log.find("bitrate:4294967295"), std::string::npos);
}

TEST(Pipeline, MissingRecordingFailsOpen) {
  Recordings rec("missing", {2, 2, 2, 0, 2, 2});
  const Outcome r = rec.stitch("-w 128 -h 64 -i " + rec.dir().string() + " -o out.h264 -b 1");
  EXPECT_GE(r.status, 128) << r.output;  // a negative exit code
  const std::string log = readText(rec.dir() / "log");
  const size_t demux = log.find("ERROR demux open error");
  const size_t stitcher = log.find("ERROR video stitcher open fail");
  ASSERT_NE(demux, std::string::npos) << log;
  ASSERT_NE(stitcher, std::string::npos) << log;
  EXPECT_LT(demux, stitcher);
  EXPECT_NE(log.find("dec2 close"), std::string::npos) << log;  // the decoders opened before are closed
  EXPECT_EQ(log.find("main exit"), std::string::npos);
}

// Repeated options pass the count of five although -h and -b are missing: the height and the
// bitrate stay 0 and the encoder refuses to open.
TEST(Pipeline, RepeatedOptionsPassTheCountButNotTheEncoder) {
  Recordings rec("repeated", {1, 1, 1, 1, 1, 1});
  const std::string dir = rec.dir().string();
  const Outcome r = rec.stitch("-i " + dir + " -i " + dir + " -i " + dir + " -o out.h264 -w 128");
  EXPECT_EQ(r.status, 255) << r.output;
  const std::string log = readText(rec.dir() / "log");
  const size_t enc = log.find("ERROR enc open fail");
  ASSERT_NE(enc, std::string::npos) << log;
  EXPECT_NE(log.find("ERROR video stitcher open fail", enc), std::string::npos);
}

TEST(Pipeline, ShortCommandLinePrintsTheOptions) {
  Recordings rec("usage", {});
  for (const std::string args : {"-w 128 -h 64 -i . -o out.h264", "-w 128 -x 3 -h 64 -i . -o out.h264"}) {
    const Outcome r = rec.stitch(args);
    EXPECT_EQ(r.status, 255) << args;
    const std::string usage = "option: w:h:i:o:b:\n";  // after getopt's own complaint, if any
    ASSERT_GE(r.output.size(), usage.size());
    EXPECT_EQ(r.output.substr(r.output.size() - usage.size()), usage);
    EXPECT_FALSE(fs::exists(rec.dir() / "log"));
  }
}

}  // namespace
