/*
 * Test helpers that run the ffmpeg and ffprobe tools through the shell, parse their standard
 * output, and build input files on demand. make_input caches each generated file under the test
 * data directory, named by the stem, a hash of the ffmpeg arguments and the extension. TempDir
 * owns a directory that is deleted with everything in it on destruction. LogCapture points the
 * application log at such a directory for its own lifetime. camm_mov derives its file from a
 * make_input output by rewriting bytes.
 */
#include "media_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>

#include "util/orvlog.h"

namespace media_test {

TempDir::TempDir() {
  // mkdtemp needs the name to end in exactly six X characters, which it overwrites in this buffer
  // when it creates the directory.
  std::string pattern = (fs::temp_directory_path() / "orv media \u00fc'$x_XXXXXX").string();
  path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

RunResult run(const std::string& command, int timeout_s) {
  const orv_test::ShellRun r = orv_test::runShell(command, timeout_s, false);
  return RunResult{r.status, r.output};
}

std::string make_input(const std::string& name, const std::string& ffmpeg_args) {
  const fs::path dir = fs::path(ORV_TEST_DATA_DIR) / "inputs";
  fs::create_directories(dir);
  const fs::path stem = fs::path(name).stem();
  // Different arguments give a different key, so a changed recipe yields a new file rather than a
  // stale cached one; for example, video_mp4 yields inputs/v-<key>.mp4.
  const std::string key = std::to_string(std::hash<std::string>{}(ffmpeg_args));
  const fs::path target = dir / (stem.string() + "-" + key + fs::path(name).extension().string());
  // Targets only appear by rename, so an existing one is finished.
  if (fs::exists(target)) return target.string();
  // Several test processes may make the same input at once: each writes its own file and
  // renames it into place.
  const fs::path tmp = dir / (stem.string() + "-" + key + ".tmp" + std::to_string(getpid()) +
                              fs::path(name).extension().string());
  const RunResult r =
      run("ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpeg_args + " " + shellQuoted(tmp.string()));
  // The partial file is dropped, and an empty string tells callers (camm_mov checks) that
  // generation failed.
  if (r.status != 0) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return "";
  }
  fs::rename(tmp, target);
  return target.string();
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::pair<long, long>> video_packets(const std::string& path) {
  const RunResult r =
      run("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " + shellQuoted(path));
  std::vector<std::pair<long, long>> packets;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    // std::stol stops at the comma, so the number before the comma becomes the pair's second value
    // and the one after it the first; lines without a comma are skipped.
    if (comma != std::string::npos) packets.emplace_back(std::stol(line.substr(comma + 1)), std::stol(line));
  }
  return packets;
}

std::vector<std::string> picture_md5s(const std::string& path) {
  const RunResult r = run("ffmpeg -nostdin -hide_banner -loglevel error -i " + shellQuoted(path) +
                          " -map 0:v:0 -f framemd5 -");
  std::vector<std::string> md5s;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last space-separated field; with no space, npos + 1 wraps to 0 and the whole
    // line is kept.
    md5s.push_back(line.substr(line.find_last_of(' ') + 1));
  }
  return md5s;
}

std::string probe(const std::string& path, const std::string& entries, const std::string& streams,
                  bool count_packets) {
  std::string cmd = "ffprobe -hide_banner -loglevel error ";
  if (count_packets) cmd += "-count_packets ";
  if (!streams.empty()) cmd += "-select_streams " + streams + " ";
  cmd += "-show_entries " + entries + " -of default=nw=1:nk=1 " + shellQuoted(path);
  // Only trailing line ends are stripped, so a single value compares directly while several stay
  // newline-separated.
  std::string out = run(cmd).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

LogCapture::LogCapture() { orv_log::init(dir_.path().string(), "log"); }

// The logger is released in the destructor body, before the member dir_ is destroyed and its
// directory removed.
LogCapture::~LogCapture() { orv_log::logger_.reset(); }

std::string LogCapture::text() const { return read_text((dir_.path() / "log").string()); }

namespace {

// The trailing blanks let these fragments be concatenated directly into one argument string.
const char* kVideo = "-f lavfi -i testsrc=size=320x240:rate=25 ";
const char* kX264 = "-c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p ";

std::string av_args(const char* format) {
  // -t 0.4 bounds the output, giving 10 video frames at 25 per second.
  return std::string(kVideo) + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.4 " +
         kX264 + "-t 0.4 -c:a aac -ac 1 -b:a 64k -f " + format;
}

}  // namespace

std::string video_mp4() { return make_input("v.mp4", std::string(kVideo) + kX264 + "-frames:v 10"); }
std::string hd_mp4() {
  return make_input("hd.mp4", std::string("-f lavfi -i testsrc=size=1920x1080:rate=25 ") + kX264 + "-frames:v 3");
}
std::string av_mp4() { return make_input("av.mp4", av_args("mp4")); }
std::string av_ts() { return make_input("av.ts", av_args("mpegts")); }
std::string raw_h264() { return make_input("v.h264", std::string(kVideo) + kX264 + "-frames:v 10 -f h264"); }

// An H.264 recording with a camm track. Stock FFmpeg cannot write camm, so a GoPro metadata
// track is written in its place and renamed: the sample entry is what names the track.
std::string camm_mov() {
  const fs::path target = fs::path(ORV_TEST_DATA_DIR) / "inputs" / "camm.mov";
  if (fs::exists(target)) return target.string();
  TempDir dir;
  std::vector<uint8_t> samples(1024);
  // The byte value wraps modulo 256; for example, i = 40 gives 280, stored as 24.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7);
  write_bytes(dir.file("camm.bin"), samples);
  const std::string mov = make_input(
      "gpmd.mov", std::string(kVideo) + "-f data -i " + shellQuoted(dir.file("camm.bin")) +
                      " -map 0 -map 1 " + kX264 + "-frames:v 10 -c:d copy -tag:d gpmd -f mov");
  if (mov.empty()) return "";
  std::vector<uint8_t> bytes = read_bytes(mov);
  // Every occurrence is overwritten with bytes of the same length, so no box size changes.
  for (size_t i = 0; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(&bytes[i], "gpmd", 4) == 0) std::memcpy(&bytes[i], "camm", 4);
  // A per-process temporary file is renamed into place, as in make_input, so concurrent tests
  // never read a half-written target.
  const std::string tmp = target.string() + ".tmp" + std::to_string(getpid());
  write_bytes(tmp, bytes);
  fs::rename(tmp, target);
  return target.string();
}

}  // namespace media_test
