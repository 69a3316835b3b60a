// `stitcher` from its command line to its output file, on six small recordings made here.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit code of the program, -1 when it did not exit by itself
  std::string output;
};

// Runs a shell command line made of fixed text and paths under the test's own directory.
Outcome run(const std::string& command, int timeout_s = 60) {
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

// A fresh directory with recording n holding frames[n] pictures of a 128 by 72 test pattern
// (the rig's 16:9 pictures at a small size); 0 frames leaves the recording out.
class Recordings {
 public:
  Recordings(const std::string& name, const std::vector<int>& frames)
      : dir_(fs::path(::testing::TempDir()) / ("orv_pipeline_" + name + "_" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (size_t n = 0; n < frames.size(); ++n) {
      if (frames[n] == 0) continue;
      const Outcome r = run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=128x72:rate=10 "
                        "-frames:v " + std::to_string(frames[n]) +
                        " -c:v libx264 -pix_fmt yuv420p " + (dir_ / ("origin_" + std::to_string(n) + ".mp4")).string());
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

 private:
  fs::path dir_;
};

TEST(Pipeline, SixRecordingsBecomeOnePanoramaPerFrameSet) {
  Recordings rec("equal", {4, 4, 4, 4, 4, 4});
  const Outcome r = rec.stitch("-w 256 -h 128 -i " + rec.dir().string() + " -o out.h264 -b 2");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rec.probe("out.h264"), "256,128,4");
  const std::string log = readText(rec.dir() / "log");
  EXPECT_NE(log.find("main exit"), std::string::npos);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The shortest recording ends the run; the decoders still fed are stopped, nothing hangs.
TEST(Pipeline, UnequalRecordingsEndAtTheShortest) {
  Recordings rec("unequal", {40, 40, 40, 3, 40, 40});
  const Outcome r = rec.stitch("-w 128 -h 64 -i " + rec.dir().string() + "/ -o out.h264 -b 1", 30);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rec.probe("out.h264"), "128,64,3");
  EXPECT_NE(readText(rec.dir() / "log").find("main exit"), std::string::npos);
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
