// `stitcher`: stitches the six recordings <dir>/origin_0.mp4 .. origin_5.mp4 of the six-lens
// rig into one H.264 panorama.
//   stitcher -w <width> -h <height> -i <input dir> -o <output file> -b <bitrate Mbit/s>
//
// The exit status is 0 only after a complete run; every failure writes an ERROR line naming
// the setting or file and the reason, and the last line of every run that got past the
// command line says how many panoramas were written.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/ffutil.h"
#include "stitcher/video_stitcher.h"
#include "util/orvlog.h"

namespace {

// What the encoder takes: even sizes (4:2:0 chroma) up to 16384, a bitrate that fits 32 bits
// in bit/s.
constexpr long kMinSize = 16;
constexpr long kMaxSize = 16384;
constexpr long kMaxMbps = 4294;

const char kUsage[] =
    "option: w:h:i:o:b:\n"
    "usage: stitcher -w WIDTH -h HEIGHT -i INPUT_DIR -o OUTPUT -b BITRATE\n"
    "Stitches the six recordings of the six-lens rig into one equirectangular panorama.\n"
    "  -w WIDTH    panorama width in pixels: an even number from 16 to 16384\n"
    "  -h HEIGHT   panorama height in pixels: an even number from 16 to 16384\n"
    "              (an equirectangular panorama is twice as wide as high, e.g. 3840 x 1920)\n"
    "  -i INPUT_DIR  folder holding origin_0.mp4 ... origin_5.mp4, one recording per lens:\n"
    "              H.264 video, 8-bit 4:2:0, all six of the same picture size\n"
    "  -o OUTPUT   output file: an H.264 elementary stream (no container, no spherical\n"
    "              metadata); an existing file is replaced once the first panorama is written\n"
    "  -b BITRATE  encoder bitrate in Mbit/s: a whole number from 1 to 4294\n"
    "  --help      this text\n"
    "The run stops at the end of the shortest recording. The exit status is 0 only when every\n"
    "frame set was stitched and written; the last line says how many panoramas were written.\n";

int usage(FILE* to, int code) {
  std::fputs(kUsage, to);
  return code;
}

// A command-line error before the log starts: the same ERROR shape on standard error.
void settingError(const char* fmt, const std::string& a, const std::string& b = "") {
  std::fprintf(stderr, "ERROR ");
  std::fprintf(stderr, fmt, a.c_str(), b.c_str());
  std::fprintf(stderr, "\n");
}

// A whole decimal number within [lo, hi] and, when `even`, even.
bool parseNumber(const char* text, long lo, long hi, bool even, long& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi || (even && v % 2 != 0)) return false;
  value = v;
  return true;
}

std::string plural(uint32_t n) {
  return std::to_string(n) + (n == 1 ? " panorama" : " panoramas");
}

}  // namespace

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a)
    if (std::strcmp(argv[a], "--help") == 0) return usage(stdout, 0);

  const char* width_arg = nullptr;
  const char* height_arg = nullptr;
  const char* bitrate_arg = nullptr;
  std::string in_dir, out_file;
  bool have_in = false, have_out = false;
  int count = 0;
  int opt;
  while ((opt = getopt(argc, argv, "w:h:i:o:b:")) != -1) {
    switch (opt) {
      case 'w': width_arg = optarg; ++count; break;
      case 'h': height_arg = optarg; ++count; break;
      case 'b': bitrate_arg = optarg; ++count; break;
      case 'i': in_dir = optarg; have_in = true; ++count; break;
      case 'o': out_file = optarg; have_out = true; ++count; break;
      default: return usage(stdout, -1);  // getopt has named the bad option
    }
  }
  if (count <= 4 || optind < argc) return usage(stdout, -1);

  // Every setting is checked before anything opens.
  bool ok = true;
  long width = 0, height = 0, mbps = 0;
  struct Number {
    const char* option;
    const char* arg;
    long lo, hi;
    bool even;
    long* value;
    const char* what;
  };
  const Number numbers[] = {
      {"-w", width_arg, kMinSize, kMaxSize, true, &width,
       "the panorama width must be an even number of pixels from 16 to 16384"},
      {"-h", height_arg, kMinSize, kMaxSize, true, &height,
       "the panorama height must be an even number of pixels from 16 to 16384"},
      {"-b", bitrate_arg, 1, kMaxMbps, false, &mbps,
       "the bitrate must be a whole number of Mbit/s from 1 to 4294"},
  };
  for (const Number& n : numbers) {
    if (!n.arg) {
      settingError("%s missing: %s", n.option, n.what);
      ok = false;
    } else if (!parseNumber(n.arg, n.lo, n.hi, n.even, *n.value)) {
      settingError("%s: %s", std::string(n.option) + " " + n.arg, n.what);
      ok = false;
    }
  }
  std::vector<std::string> paths;
  struct stat st;
  if (!have_in) {
    settingError("%s missing: %s", "-i", "the folder of the six recordings is required");
    ok = false;
  } else if (stat(in_dir.c_str(), &st) != 0) {
    settingError("%s: %s", "-i " + in_dir, std::strerror(errno));
    ok = false;
  } else if (!S_ISDIR(st.st_mode)) {
    settingError("%s: %s", "-i " + in_dir, std::strerror(ENOTDIR));
    ok = false;
  } else {
    for (int n = 0; n < 6; ++n) paths.push_back(in_dir + "/origin_" + std::to_string(n) + ".mp4");
  }
  if (!have_out || out_file.empty()) {
    settingError("%s missing: %s", "-o", "the output file is required");
    ok = false;
  } else if (stat(out_file.c_str(), &st) == 0) {
    // Writing over a recording would destroy it while it is read.
    struct stat in;
    for (const std::string& p : paths) {
      if (stat(p.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
        settingError("%s: %s", "-o " + out_file, "the output file is one of the input recordings");
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    std::fflush(stderr);
    std::printf("run failed, 0 panoramas written\n");
    return -1;
  }

  orv_log::init("./", "log");
  ffutil::init();
  auto stitcher = std::make_shared<video_stitcher>();
  const int ret = stitcher->open(paths, out_file, static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(height), static_cast<uint32_t>(mbps));
  if (ret != 0) ORV_LOG_ERROR("%s", "video stitcher open fail");
  stitcher->finish();  // lasts as long as the stitching
  const uint32_t written = stitcher->panoramas();
  const bool failed = ret != 0 || stitcher->failed();
  stitcher.reset();
  if (failed) {
    ORV_LOG_ERROR("run failed, %s written to %s", plural(written).c_str(), out_file.c_str());
    return ret != 0 ? ret : -1;
  }
  ORV_LOG_INFO("main exit, %s written to %s", plural(written).c_str(), out_file.c_str());
  return 0;
}
