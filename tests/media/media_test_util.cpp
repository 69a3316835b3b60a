#include "media_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>

#include "util/orvlog.h"

namespace media_test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "orv_media_XXXXXX").string();
  path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RunResult run(const std::string& command, int timeout_s) {
  RunResult r;
  const std::string wrapped =
      "timeout -k 2 " + std::to_string(timeout_s) + " sh -c '" + command + "' 2>/dev/null";
  FILE* p = popen(wrapped.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string make_input(const std::string& name, const std::string& ffmpeg_args) {
  const fs::path dir = fs::path(ORV_TEST_DATA_DIR) / "inputs";
  fs::create_directories(dir);
  const fs::path stem = fs::path(name).stem();
  const std::string key = std::to_string(std::hash<std::string>{}(ffmpeg_args));
  const fs::path target = dir / (stem.string() + "-" + key + fs::path(name).extension().string());
  if (fs::exists(target)) return target.string();
  // Several test processes may make the same input at once: each writes its own file and
  // renames it into place.
  const fs::path tmp = dir / (stem.string() + "-" + key + ".tmp" + std::to_string(getpid()) +
                              fs::path(name).extension().string());
  const RunResult r =
      run("ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpeg_args + " " + tmp.string());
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

std::vector<std::string> picture_md5s(const std::string& path) {
  const RunResult r = run("ffmpeg -nostdin -hide_banner -loglevel error -i " + path +
                          " -map 0:v:0 -f framemd5 -");
  std::vector<std::string> md5s;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    md5s.push_back(line.substr(line.find_last_of(' ') + 1));
  }
  return md5s;
}

std::string probe(const std::string& path, const std::string& entries, const std::string& streams,
                  bool count_packets) {
  std::string cmd = "ffprobe -hide_banner -loglevel error ";
  if (count_packets) cmd += "-count_packets ";
  if (!streams.empty()) cmd += "-select_streams " + streams + " ";
  cmd += "-show_entries " + entries + " -of default=nw=1:nk=1 " + path;
  std::string out = run(cmd).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

LogCapture::LogCapture() { orv_log::init(dir_.path().string(), "log"); }

LogCapture::~LogCapture() { orv_log::logger_.reset(); }

std::string LogCapture::text() const { return read_text((dir_.path() / "log").string()); }

}  // namespace media_test
