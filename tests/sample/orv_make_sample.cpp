// orv_make_sample: writes a synthetic six-lens sample (origin_0.mp4 ... origin_5.mp4) of the
// built-in rig into a directory, for the demo and the tests.

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "SampleMaker.h"

namespace {

// The upper bound for -n; "--frames 100001" is rejected as a bad frame count.
constexpr int kMaxFrames = 100000;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: orv_make_sample -o DIR [-n FRAMES] [-s SEED]\n"
               "Writes DIR/origin_0.mp4 ... DIR/origin_5.mp4: the six fisheye recordings of the\n"
               "built-in six-lens rig (2560x1440, H.264 High, 30 fps) rendered from a synthetic,\n"
               "slowly turning panorama. DIR is created when missing.\n"
               "  -o, --out DIR       output directory\n"
               "  -n, --frames N      frames per recording, 1 to %d (default 30)\n"
               "  -s, --seed S        seed of the scene's texture, an unsigned integer (default 1)\n"
               "  -h, --help          print this help\n",
               kMaxFrames);
}

// Prints the message and the usage to stderr and returns exit status 2, which main returns before
// any output is written.
int usageError(const std::string& what) {
  std::fprintf(stderr, "orv_make_sample: %s\n", what.c_str());
  usage(stderr);
  return 2;
}

// A whole decimal number within [lo, hi].
bool parseNumber(const char* text, unsigned long long lo, unsigned long long hi, unsigned long long& out) {
  // Requiring a leading digit rejects what strtoull would otherwise accept, such as leading
  // blanks, "+" or "-4", which it would wrap to a huge value.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // errno catches overflow (ERANGE), as for seed 99999999999999999999, which exceeds UINT64_MAX;
  // *end catches trailing text, as in "12x".
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  orv_sample::SampleOptions options;
  bool haveOut = false;
  const option longOptions[] = {{"out", required_argument, nullptr, 'o'},
                                {"frames", required_argument, nullptr, 'n'},
                                {"seed", required_argument, nullptr, 's'},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  // getopt prints no messages of its own; the leading ':' in the option string makes a missing
  // value return ':' instead of '?', so the two errors get different messages.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":o:n:s:h", longOptions, nullptr)) != -1;) {
    unsigned long long v = 0;
    switch (c) {
      case 'o':
        options.outDir = optarg;
        haveOut = true;
        break;
      case 'n':
        if (!parseNumber(optarg, 1, kMaxFrames, v))
          return usageError("bad frame count '" + std::string(optarg) + "'");
        options.frames = static_cast<int>(v);
        break;
      case 's':
        if (!parseNumber(optarg, 0, UINT64_MAX, v)) return usageError("bad seed '" + std::string(optarg) + "'");
        options.seed = v;
        break;
      case 'h':
        usage(stdout);
        return 0;
      case ':':
        return usageError("option '" + std::string(argv[optind - 1]) + "' needs a value");
      default:
        return usageError("unknown option '" + std::string(argv[optind - 1]) + "'");
    }
  }
  // getopt_long moves operands after the options, so optind < argc means a leftover word such as
  // "extra".
  if (optind < argc) return usageError("unexpected argument '" + std::string(argv[optind]) + "'");
  // Checked before makeSample, so a usage error creates no directory.
  if (!haveOut || options.outDir.empty()) return usageError("no output directory given (-o DIR)");

  // Limits FFmpeg logging to errors, so a successful run leaves stderr empty.
  av_log_set_level(AV_LOG_ERROR);
  try {
    orv_sample::makeSample(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv_make_sample: %s\n", e.what());
    return 1;
  }
  std::printf("wrote %s/origin_0.mp4 ... origin_5.mp4: %d frames each\n", options.outDir.c_str(),
              options.frames);
  return 0;
}
