#pragma once

// Helpers of the media tests: temporary directories, the ffmpeg tools, inputs made on demand.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shell.h"

namespace media_test {

namespace fs = std::filesystem;
using orv_test::shellQuoted;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

struct RunResult {
  int status = -1;
  std::string out;  // standard output
};

// Runs a shell command line (standard error discarded), at most `timeout_s` seconds; every path
// in it goes through shellQuoted. The temporary folders' names hold blanks, quotes, `$` and a
// letter beyond ASCII, so that a path left unquoted fails its test wherever the checkout is.
RunResult run(const std::string& command, int timeout_s = orv_test::kHangGuardS);

// An input made once by `ffmpeg <args> <output>` and kept in the build tree; `name` gives the
// extension. The same arguments give the same file.
std::string make_input(const std::string& name, const std::string& ffmpeg_args);

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string read_text(const std::string& path);

// MD5 of every decoded picture of a file, in decoding order.
std::vector<std::string> picture_md5s(const std::string& path);

// The place and size of each video packet of `path`, in decoding order, as ffprobe gives them (a
// Matroska packet's place is its block's track number).
std::vector<std::pair<long, long>> video_packets(const std::string& path);

// ffprobe's value for one field, e.g. probe(path, "stream=nb_read_packets", "v:0", true).
std::string probe(const std::string& path, const std::string& entries, const std::string& streams,
                  bool count_packets = false);

// The application log of a test, written to a temporary directory.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  TempDir dir_;
};

// Inputs of the tests, made once: 320x240 H.264 at 25 frames per second, a key frame every 5
// frames, no B frames; 10 frames (3 of 1920x1080 for hd_mp4), with 0.4 s of mono AAC in av_*.
std::string video_mp4();
std::string hd_mp4();
std::string av_mp4();
std::string av_ts();
std::string raw_h264();
// video_mp4's pictures with a camm track of one 1024-byte sample, byte i = i * 7.
std::string camm_mov();

}  // namespace media_test
