// Runs of the `stitcher` program on small recordings made here: the shell runner, the folder of
// recordings and what the tests read back from a run's output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "SyntheticRig.h"

namespace orv_pipeline_test {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit code of the program, -1 when it did not exit by itself
  std::string output;
};

// ORV_TEST_TIMEOUT_SCALE as a whole factor (1 when unset).
inline int timeoutScale() {
  const char* scale = std::getenv("ORV_TEST_TIMEOUT_SCALE");
  return scale ? std::max(1, std::atoi(scale)) : 1;
}

// Runs a shell command line made of fixed text and paths under the test's own directory. The
// time limit guards against hangs; ORV_TEST_TIMEOUT_SCALE (a whole factor) stretches it for
// builds that run several times slower, such as ThreadSanitizer's.
inline Outcome run(const std::string& command, int timeout_s = 60) {
  timeout_s *= timeoutScale();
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

inline std::string readText(const fs::path& path) {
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
      const std::string args = source + " -frames:v " + std::to_string(frames[n]) + " -c:v libx264 -qp 0 -pix_fmt yuv420p";
      if (content == RIG) {
        const Outcome r = run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + out);
        EXPECT_EQ(r.status, 0) << r.output;
      } else {
        make(static_cast<int>(n), args);
      }
    }
  }
  ~Recordings() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }
  std::string path(int n) const { return (dir_ / ("origin_" + std::to_string(n) + ".mp4")).string(); }

  // Makes (or replaces) recording n with `ffmpeg <args> origin_n.mp4`. Each recording is made
  // once in the build tree and copied from there.
  void make(int n, const std::string& args) const {
    const fs::path cache = fs::path(ORV_TEST_DATA_DIR) / "recordings";
    fs::create_directories(cache);
    const fs::path made = cache / (std::to_string(std::hash<std::string>{}(args)) + ".mp4");
    if (!fs::exists(made)) {
      // Test processes may make the same recording at once: each writes its own file first.
      const fs::path tmp = cache / (made.stem().string() + ".tmp" + std::to_string(getpid()) + ".mp4");
      const Outcome r = run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + tmp.string());
      EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
      if (r.status != 0) return;
      fs::rename(tmp, made);
    }
    fs::copy_file(made, path(n), fs::copy_options::overwrite_existing);
  }

  // Runs `stitcher` in the directory (its log file lands there) with the given arguments. The
  // time limit only guards against a hang: runs under the sanitizers on a loaded machine are slow.
  Outcome stitch(const std::string& args, int timeout_s = 300) const {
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

// `stitcher` started as a child of the test process (so that it takes SIGINT, which a shell
// ignores in its background jobs), in `dir` with `args`, extra environment entries
// ("NAME=value") and its output in `dir`/stitcher.out.
class Launched {
 public:
  Launched(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : out_(dir / "stitcher.out") {
    // Everything the child needs is made before the fork.
    std::vector<std::string> strings{ORV_STITCHER};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string where = dir.string(), out = out_.string();
    pid_ = fork();
    if (pid_ != 0) return;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || chdir(where.c_str()) != 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ~Launched() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { kill(pid_, sig); }
  // The wait status once the program has ended; after `guard_s` (a guard against a hang,
  // stretched by ORV_TEST_TIMEOUT_SCALE) it is killed and -1 returned.
  int wait(int guard_s = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s * timeoutScale());
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    return status;
  }
  std::string output() const { return readText(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until `path` holds `text` `count` times; false after `guard_s` (a guard against a
// hang, stretched by ORV_TEST_TIMEOUT_SCALE) or when `alive` says the writer has ended.
inline bool waitForText(const fs::path& path, const std::string& text, int count,
                        const std::function<bool()>& alive, int guard_s = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s * timeoutScale());
  while (std::chrono::steady_clock::now() < end) {
    const std::string s = readText(path);
    int n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    if (n >= count) return true;
    if (!alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The last non-empty line of `text`.
inline std::string lastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return last;
}

}  // namespace orv_pipeline_test
