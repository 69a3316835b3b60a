// Runs of the `stitcher` program on small recordings made here: the shell runner, the folder of
// recordings and what the tests read back from a run's output.
//
// Command lines: every path in one goes through shellQuoted (tests/common/shell.h), and the
// program through kStitcher. A run of the program over a folder of recordings is rec.stitch(args)
// or rec.stitchWith(env, args), where args name the folder as "{dir}" (see kRun): they quote it.
// Other commands run in the folder with runIn(rec.dir(), command). The folders of recordings
// have blanks, quotes, `$` and a letter beyond ASCII in their names, so a path left unquoted
// fails its test wherever the checkout is.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "SyntheticRig.h"
#include "shell.h"
#include "test_sizes.h"

namespace orv_pipeline_test {

namespace fs = std::filesystem;
using orv_test::shellQuoted;

// The program, as a word of a command line.
inline const std::string kStitcher = shellQuoted(ORV_STITCHER);

// Runs that stitch frames are left to the other builds under ThreadSanitizer: one frame set
// takes minutes there, and what it reports inside the flow's parallel loops (OpenCV over TBB,
// whose hand-offs it cannot see) cannot be told from our own code.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#define SKIP_RUNS_THAT_STITCH_UNDER_TSAN() \
  if (orv_pipeline_test::kThreadSanitized) GTEST_SKIP() << "stitches frames: left out under ThreadSanitizer"

// The arguments of a small run of the stitcher program over the folder "{dir}" (see withDir).
inline const std::string kRun = "-w 64 -h 32 -i {dir} -o out.h264 -b 1";

struct Outcome {
  int status = -1;  // exit code of the program, -1 when it did not exit by itself
  std::string output;
};

// ORV_TEST_TIMEOUT_SCALE as a whole factor (1 when unset).
inline int timeoutScale() {
  const char* scale = std::getenv("ORV_TEST_TIMEOUT_SCALE");
  return scale ? std::max(1, std::atoi(scale)) : 1;
}

// The stall limit, in seconds, of a run that is to stall (a lens or an output that takes
// nothing): the program names every lens whose input it waited on for half the limit (an open
// or a read of a recording) and every lens whose decoder gave no picture for the whole limit, so
// the lenses and the outputs that do go on must never be waited on that long, however loaded the
// machine; and the test lasts as long. ORV_TEST_TIMEOUT_SCALE stretches it for the slower builds.
inline int stallingRunLimitS() { return std::max(10, 2 * timeoutScale()); }

// How long a test waits for anything before it takes it for a hang (see orv_test::kHangGuardS):
// every limit of these helpers is this guard unless a caller waits less on purpose, where what
// it waits for may rightly not come.
using orv_test::kHangGuardS;

// Runs a shell command line made of fixed text and quoted paths (shellQuoted), its standard
// error with its standard output. The time limit only guards against a hang;
// ORV_TEST_TIMEOUT_SCALE (a whole factor) stretches it for builds that run several times slower,
// such as ThreadSanitizer's.
inline Outcome run(const std::string& command, int timeout_s = kHangGuardS) {
  const orv_test::ShellRun r = orv_test::runShell(command, timeout_s * timeoutScale(), true);
  return Outcome{r.status, r.output};
}

// Runs a shell command line (as run does) in the folder `dir`: the whole line, background jobs
// (&) and all.
inline Outcome runIn(const fs::path& dir, const std::string& command, int timeout_s = kHangGuardS) {
  return run("cd " + shellQuoted(dir.string()) + " || exit\n" + command, timeout_s);
}

// The ffmpeg command line that writes `args` to the file `out`, quietly.
inline std::string ffmpegTo(const std::string& args, const fs::path& out) {
  return "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + shellQuoted(out.string());
}

// `text` with each "{dir}" replaced by `dir`.
inline std::string withDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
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
      : dir_(fs::path(::testing::TempDir()) / ("orv pipeline \u00fc'$x " + name + "_" + std::to_string(getpid()))) {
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
        source = "-f rawvideo -pix_fmt bgr24 -s 128x72 -r 10 -i " + shellQuoted(raw.string());
      }
      const std::string args = source + " -frames:v " + std::to_string(frames[n]) + " -c:v libx264 -qp 0 -pix_fmt yuv420p";
      if (content == RIG) {
        const Outcome r = run(ffmpegTo(args, out));
        EXPECT_EQ(r.status, 0) << r.output;
      } else {
        make(static_cast<int>(n), args);
      }
    }
  }
  ~Recordings() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }
  std::string path(int n) const { return (dir_ / ("origin_" + std::to_string(n) + ".mp4")).string(); }

  // The folder of made recordings: ORV_TEST_RECORDINGS when set (so that the builds of one
  // checkout, which make the same recordings, share them), else one in the build tree.
  static fs::path madeFolder() {
    const char* shared = std::getenv("ORV_TEST_RECORDINGS");
    const fs::path folder = shared && *shared ? fs::path(shared) : fs::path(ORV_TEST_DATA_DIR) / "recordings";
    fs::create_directories(folder);
    return folder;
  }

  // Makes (or replaces) recording n with `ffmpeg <args> origin_n.mp4`. Each recording is made
  // once and copied from the folder of made recordings.
  void make(int n, const std::string& args) const {
    const fs::path cache = madeFolder();
    const fs::path made = cache / (std::to_string(std::hash<std::string>{}(args)) + ".mp4");
    if (!fs::exists(made)) {
      // Test processes may make the same recording at once: each writes its own file first.
      const fs::path tmp = cache / (made.stem().string() + ".tmp" + std::to_string(getpid()) + ".mp4");
      const Outcome r = run(ffmpegTo(args, tmp));
      EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
      if (r.status != 0) return;
      fs::rename(tmp, made);
    }
    fs::copy_file(made, path(n), fs::copy_options::overwrite_existing);
  }

  // Makes recording n of frame-tagged pictures (see FrameTags): `frames` pictures of w by h at
  // 10 per second, the first numbered `first`, encoded by libx264 with `codec` (B frames unless
  // it says otherwise) into `container` ("mp4", or "h264" for a bare stream named
  // tagged_n.h264).
  void makeTagged(int n, int frames, const std::string& codec = "", int first = 0, const std::string& size = "128x72",
                  const std::string& container = "mp4") const;

  // Runs `stitcher` in the directory (its log file lands there) with the given arguments, a
  // piece of command line (which may redirect the program's streams) that names this folder as
  // "{dir}" or as itself: either way it is quoted here. The time limit only guards against a
  // hang: runs under the sanitizers on a loaded machine are slow.
  Outcome stitch(const std::string& args, int timeout_s = kHangGuardS) const { return stitchWith("", args, timeout_s); }
  // As stitch, with the environment entries `env` ("NAME=value ...", fixed text) put before it.
  Outcome stitchWith(const std::string& env, const std::string& args, int timeout_s = kHangGuardS) const {
    return runIn(dir_, (env.empty() ? "" : env + " ") + kStitcher + " " + inShell(args), timeout_s);
  }
  // `args` for a command line: this folder, named as "{dir}" or as itself, quoted. (The folder's
  // name holds a single quote, so its quoted form never holds the name itself.)
  std::string inShell(std::string args) const {
    const std::string name = dir_.string();
    for (size_t at; (at = args.find(name)) != std::string::npos;) args.replace(at, name.size(), "{dir}");
    return withDir(args, shellQuoted(name));
  }
  // The small run over this folder where no gap is bridged (ORV_GAP_LIMIT_MS=0): the first frame
  // set a lens has no usable picture for fails the run.
  Outcome stitchStrictly() const;

  // "width,height,frames" of the H.264 elementary stream at `file`.
  std::string probe(const std::string& file) const {
    const Outcome r = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=width,height,nb_read_frames -of csv=p=0 " + shellQuoted((dir_ / file).string()));
    std::string s = r.output;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  // The first picture of a recording or stream as 8-bit BGR.
  cv::Mat firstPictureBGR(const std::string& file, int w, int h) const {
    const fs::path raw = dir_ / (file + ".bgr");
    const Outcome r = run(ffmpegTo("-i " + shellQuoted((dir_ / file).string()) + " -frames:v 1 -f rawvideo -pix_fmt bgr24", raw));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string bytes = readText(raw);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(w * h * 3));
    if (bytes.size() != static_cast<size_t>(w * h * 3)) return cv::Mat();
    return cv::Mat(h, w, CV_8UC3, const_cast<char*>(bytes.data())).clone();
  }

 private:
  fs::path dir_;
};

inline Outcome Recordings::stitchStrictly() const { return stitchWith("ORV_GAP_LIMIT_MS=0", kRun); }

// The pictures FFmpeg decodes from `file` (a stream or a recording of w by h pictures, shown
// as its edit list says), each as planar YUV 4:2:0 bytes.
inline std::vector<std::string> decodePictures(const fs::path& file, int w, int h) {
  const fs::path raw = file.string() + ".yuv";
  const Outcome r = run(ffmpegTo("-i " + shellQuoted(file.string()) + " -f rawvideo -pix_fmt yuv420p", raw));
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string bytes = readText(raw);
  fs::remove(raw);
  const size_t size = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<std::string> pictures;
  for (size_t at = 0; at + size <= bytes.size(); at += size) pictures.push_back(bytes.substr(at, size));
  return pictures;
}

// Frame-tagged recordings: picture f of lens n is flat, its luma tells f (modulo kCycle) and its
// chroma tells n. The six chroma points lie on a circle, so that where lenses blend the chroma
// falls inside it: a chroma near lens n's point is lens n's alone, and the luma there is lens
// n's frame.
struct FrameTags {
  static constexpr int kCycle = 40;
  static int luma(int frame) { return 16 + 5 * (frame % kCycle); }
  static int u(int lens) { return static_cast<int>(std::lround(128 + 64 * std::cos(M_PI * lens / 3))); }
  static int v(int lens) { return static_cast<int>(std::lround(128 + 64 * std::sin(M_PI * lens / 3))); }

  // The ffmpeg input of lens n's pictures, numbered from `first`.
  static std::string source(int lens, const std::string& size, int first) {
    return "-f lavfi -i nullsrc=s=" + size + ":r=10 -vf \"format=yuv420p,geq=lum=16+5*mod(N+" + std::to_string(first) +
           "\\," + std::to_string(kCycle) + "):cb=" + std::to_string(u(lens)) + ":cr=" + std::to_string(v(lens)) + "\"";
  }

  // Per picture of the H.264 stream `file` (w by h), per lens, the frame (modulo kCycle) that
  // the lens shows there; -1 where no pixel shows that lens alone.
  static std::vector<std::vector<int>> read(const fs::path& file, int w, int h) {
    const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
    std::vector<std::vector<int>> shown;
    for (const std::string& picture : decodePictures(file, w, h)) {
      const auto* y = reinterpret_cast<const uint8_t*>(picture.data());
      const uint8_t* u_plane = y + luma;
      const uint8_t* v_plane = u_plane + chroma;
      std::vector<int> frames(6, -1);
      for (int lens = 0; lens < 6; ++lens) {
        std::vector<int> levels;
        for (int cy = 0; cy < h / 2; ++cy)
          for (int cx = 0; cx < w / 2; ++cx) {
            const int du = u_plane[cy * (w / 2) + cx] - u(lens), dv = v_plane[cy * (w / 2) + cx] - v(lens);
            if (du * du + dv * dv > 64) continue;
            for (int k = 0; k < 4; ++k) levels.push_back(y[(2 * cy + k / 2) * w + 2 * cx + k % 2]);
          }
        if (levels.empty()) continue;
        std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
        frames[lens] = static_cast<int>(std::lround((levels[levels.size() / 2] - 16) / 5.0)) % kCycle;
      }
      shown.push_back(frames);
    }
    return shown;
  }
};

inline void Recordings::makeTagged(int n, int frames, const std::string& codec, int first, const std::string& size,
                                   const std::string& container) const {
  const std::string args =
      FrameTags::source(n, size, first) + " -frames:v " + std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p " + codec;
  if (container == "mp4") {
    make(n, args);
    return;
  }
  const Outcome r = run(ffmpegTo(args + " -f h264", dir_ / ("tagged_" + std::to_string(n) + ".h264")));
  EXPECT_EQ(r.status, 0) << r.output;
}

// Offset and size in the file of each video packet of recording n, in decoding order.
inline std::vector<std::pair<long, long>> videoPackets(const Recordings& rec, int n) {
  const Outcome r = run("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size "
                        "-of default=noprint_wrappers=1 " + shellQuoted(rec.path(n)));
  // Each packet gives a pos= and a size= line.
  std::vector<long> pos, size;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    (line.compare(0, eq, "pos") == 0 ? pos : size).push_back(std::stol(line.substr(eq + 1)));
  }
  EXPECT_EQ(pos.size(), size.size());
  std::vector<std::pair<long, long>> packets;
  for (size_t i = 0; i < std::min(pos.size(), size.size()); ++i) packets.emplace_back(pos[i], size[i]);
  return packets;
}

// Rewrites the bytes [from, to) of video packet `index` (in decoding order) of recording n,
// those of them that the packet holds (a negative `from` counts from the packet's middle): the
// k-th of them becomes change(its value, k).
inline void rewritePacketBytes(const Recordings& rec, int n, int index, long from, long to,
                               const std::function<char(char, long)>& change) {
  const auto packets = videoPackets(rec, n);
  ASSERT_GT(packets.size(), static_cast<size_t>(index));
  const auto [pos, size] = packets[index];
  if (from < 0) {
    to += size / 2;
    from += size / 2;
  }
  ASSERT_GE(from, 0);
  ASSERT_GT(size, from);
  to = std::min(to, size);
  std::fstream f(rec.path(n), std::ios::in | std::ios::out | std::ios::binary);
  for (long at = from; at < to; ++at) {
    f.seekg(pos + at);
    const char c = change(static_cast<char>(f.get()), at - from);
    f.seekp(pos + at);
    f.put(c);
  }
}

// Recording n of `rec`, a fragmented MP4, with the size of its first track fragment header (tfhd)
// damaged so that it runs past the box holding it: FFmpeg reads the fragments from the second on.
inline void damageFirstFragmentHeader(const Recordings& rec, int n) {
  std::string bytes = readText(rec.path(n));
  const size_t tfhd = bytes.find("tfhd");
  ASSERT_NE(tfhd, std::string::npos);
  ASSERT_GE(tfhd, 4u);
  for (int k = 0; k < 4; ++k) bytes[tfhd - 4 + k] = static_cast<char>(k < 2 ? 0 : 0xFF);  // 65535 bytes
  std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << bytes;
}

// Flips the bytes [from, to) of video packet `index` (in decoding order) of recording n, those
// of them that the packet holds.
inline void flipPacketBytes(const Recordings& rec, int n, int index, long from, long to) {
  rewritePacketBytes(rec, n, index, from, to, [](char c, long) { return static_cast<char>(c ^ 0xFF); });
}

// Overwrites `count` bytes in the middle of video packet `index` (in decoding order) of recording
// n with a pattern seeded by `seed` (std::minstd_rand, whose values the standard fixes): the same
// damage on every machine.
inline void scramblePacketBytes(const Recordings& rec, int n, int index, long count, unsigned seed) {
  std::minstd_rand pattern(seed);
  rewritePacketBytes(rec, n, index, -count / 2, count - count / 2,
                     [&](char, long) { return static_cast<char>(pattern() >> 16); });
}

// Flips the bytes of the slice header of video frame `index` of recording n (after the length
// and the NAL header): the decoder drops the picture.
inline void corruptFrame(const Recordings& rec, int n, int index) { flipPacketBytes(rec, n, index, 5, 40); }

// Recording n of `rec` becomes a FIFO; with `writer` (a shell command writing to standard
// output) a writer process feeds it, killed when the test ends. The writer finds the recording
// of lens n as real_n.mp4: the one the folder holds, else a test pattern of 20 frames.
class Fifo {
 public:
  Fifo(const Recordings& rec, int n, const std::string& writer = "") : pid_file_(rec.dir() / ("writer_" + std::to_string(n))) {
    const std::string path = rec.path(n);
    // A regular recording of lens n for the writer, then the FIFO in its place.
    if (!writer.empty()) {
      if (!fs::exists(path))
        rec.make(n, "-f lavfi -i testsrc=size=128x72:rate=10 -frames:v 20 -c:v libx264 -pix_fmt yuv420p -movflags +faststart");
      fs::rename(path, rec.dir() / ("real_" + std::to_string(n) + ".mp4"));
    }
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    if (writer.empty()) return;
    // The writer opens the FIFO (waiting for the reader), writes, then holds it open silently;
    // `exec` keeps one process to kill. Bounded by the hang guard in case the test dies first.
    const std::string guard = std::to_string(kHangGuardS * timeoutScale());
    const Outcome r = runIn(rec.dir(), "(timeout " + guard + " sh -c " + shellQuoted(writer + "; exec sleep " + guard) + " > " +
                                           shellQuoted(path) + " 2>/dev/null & echo $! > " +
                                           shellQuoted(pid_file_.string()) + ") >/dev/null 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  ~Fifo() {
    // `timeout` passes SIGTERM on to the writer it runs (SIGKILL would leave the writer behind).
    const std::string pid = readText(pid_file_);
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
  }

 private:
  fs::path pid_file_;
};

// `stitcher` started as a child of the test process (so that it takes SIGINT, which a shell
// ignores in its background jobs), in `dir` with `args` and extra environment entries
// ("NAME=value"). Between the fork and the exec, `prepare` sets up the child's standard output
// and error and whatever else the test needs; it runs in the child, so it makes only
// async-signal-safe calls, and returns false when something fails. `program` is the stitcher
// to run (a copy another user can reach, say).
class Child {
 public:
  Child(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::function<bool()>& prepare, const std::string& program = ORV_STITCHER) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string where = dir.string();
    pid_ = fork();
    if (pid_ != 0) return;
    // The program starts as from a shell's foreground, whatever the test process inherited (a
    // test run started in the background or under nohup ignores SIGINT or SIGHUP, and an ignored
    // signal stays ignored in the program): the stop signals and SIGPIPE at their defaults,
    // nothing blocked. `prepare` sets what a test needs otherwise.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!prepare() || chdir(where.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { kill(pid_, sig); }
  // The wait status once the program has ended; after `guard_s` (a guard against a hang,
  // stretched by ORV_TEST_TIMEOUT_SCALE) it is killed and -1 returned.
  int wait(int guard_s = kHangGuardS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s * timeoutScale());
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A Child whose standard output and error go to `dir`/stitcher.out.
class Launched : public Child {
 public:
  Launched(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : Child(dir, args, env, [out = (dir / "stitcher.out").string()] {
          const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          return fd >= 0 && dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0;
        }),
        out_(dir / "stitcher.out") {}
  std::string output() const { return readText(out_); }

 private:
  fs::path out_;
};

// How often `text` occurs in `s`.
inline int occurrences(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// Waits until `path` holds `text` `count` times; false after `guard_s` (a guard against a
// hang, stretched by ORV_TEST_TIMEOUT_SCALE) or when `alive` says the writer has ended.
inline bool waitForText(const fs::path& path, const std::string& text, int count,
                        const std::function<bool()>& alive, int guard_s = kHangGuardS) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s * timeoutScale());
  while (std::chrono::steady_clock::now() < end) {
    if (occurrences(readText(path), text) >= count) return true;
    if (!alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until `done` holds for process `pid`; false after `guard_s` (a guard against a hang,
// stretched by ORV_TEST_TIMEOUT_SCALE) or once the process has gone.
inline bool waitForProcess(pid_t pid, const std::function<bool()>& done, int guard_s = kHangGuardS) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s * timeoutScale());
  while (std::chrono::steady_clock::now() < end) {
    if (!fs::exists("/proc/" + std::to_string(pid) + "/status")) return false;
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Signal `sig` is pending for the process as a whole: sent, not taken yet.
inline bool pending(pid_t pid, int sig) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// Waits until the process has taken `sig`; false after the guard or when it has ended.
inline bool taken(pid_t pid, int sig) {
  return waitForProcess(pid, [pid, sig] { return !pending(pid, sig); });
}

// The last non-empty line of `text`.
inline std::string lastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return last;
}

// The lines of `output` with " ERROR ".
inline std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> errors;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" ERROR ") != std::string::npos) errors.push_back(line);
  return errors;
}

// ./log in `dir` is that of a run refused before anything opened: its ERROR lines and its count
// line, last, and no other line (whatever opens writes INFO lines).
inline bool refusedBeforeOpening(const fs::path& dir) {
  const std::string log = readText(dir / "log");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" ERROR ") == std::string::npos) return false;
  return lastLine(log).find(" ERROR run failed, 0 panoramas written ") != std::string::npos;
}

// A run over `rec` that names lens `lens` and no other: its exit status, an ERROR line holding
// `error` ("{dir}" for the folder; no ERROR line at all when empty), and a last line counting
// `written` panoramas.
inline void expectRunNamingOneLens(const Outcome& r, const Recordings& rec, int lens, const std::string& error,
                                   int status, int written) {
  EXPECT_EQ(r.status, status) << r.output;
  const auto errors = errorLines(r.output);
  for (int n = 0; n < 6; ++n) {
    if (n == lens) continue;
    for (const std::string& line : errors)
      EXPECT_EQ(line.find("origin_" + std::to_string(n) + ".mp4"), std::string::npos) << line;
  }
  if (error.empty()) {
    EXPECT_TRUE(errors.empty()) << r.output;
  } else {
    const std::string want = withDir(error, rec.dir().string());
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& line) { return line.find(want) != std::string::npos; }))
        << "no ERROR line with \"" << want << "\" in\n" << r.output;
  }
  const std::string count = std::to_string(written) + (written == 1 ? " panorama" : " panoramas") + " written to out.h264";
  EXPECT_NE(lastLine(r.output).find((status == 0 ? "main exit, " : "run failed, ") + count), std::string::npos)
      << r.output;
}

// The H.264 slices that begin in `stream` (one a panorama): a start code and a slice's NAL unit
// type.
inline int slicesIn(const std::string& stream) {
  int slices = 0;
  for (size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos && at + 3 < stream.size();
       at = stream.find(std::string("\0\0\1", 3), at + 3)) {
    const int type = stream[at + 3] & 0x1f;
    if (type == 1 || type == 5) ++slices;
  }
  return slices;
}

// `bytes` bytes that stand for an older file at the output's place: no text, no start code.
inline std::string olderFile(size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes; ++i) s += static_cast<char>(i * 7);
  return s;
}

// Names each row of a table of cases by its `name`.
struct ByName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// The hidden files ".name.XXXXXX" in `dir` beside the output `name`, one name a line: a run
// writes its output in place and leaves nothing beside it.
inline std::string leftBeside(const fs::path& dir, const std::string& name) {
  std::string left;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("." + name + ".", 0) == 0) left += entry.path().filename().string() + "\n";
  return left;
}

}  // namespace orv_pipeline_test
