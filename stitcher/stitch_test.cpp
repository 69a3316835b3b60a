// `stitcher`: stitches the six recordings <dir>/origin_0.mp4 .. origin_5.mp4 of the six-lens
// rig into one H.264 panorama.
//   stitcher -w <width> -h <height> -i <input dir> -o <output file> -b <bitrate Mbit/s>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media/ffutil.h"
#include "stitcher/video_stitcher.h"
#include "util/orvlog.h"

int main(int argc, char** argv) {
  uint32_t width = 0, height = 0, bitrate = 0;
  std::string in_dir, out_file;
  int count = 0;
  int opt;
  while ((opt = getopt(argc, argv, "w:h:i:o:b:")) != -1) {
    switch (opt) {
      case 'w': width = static_cast<uint32_t>(atoi(optarg)); ++count; break;
      case 'h': height = static_cast<uint32_t>(atoi(optarg)); ++count; break;
      case 'b': bitrate = static_cast<uint32_t>(atoi(optarg)); ++count; break;
      case 'i': in_dir = optarg; ++count; break;
      case 'o': out_file = optarg; ++count; break;
      default: break;
    }
  }
  if (count <= 4) {
    std::printf("option: w:h:i:o:b:\n");
    return -1;
  }
  orv_log::init("./", "log");
  ffutil::init();
  std::vector<std::string> paths;
  for (int n = 0; n < 6; ++n) paths.push_back(in_dir + "/origin_" + std::to_string(n) + ".mp4");
  auto stitcher = std::make_shared<video_stitcher>();
  const int ret = stitcher->open(paths, out_file, width, height, bitrate);
  if (ret != 0) {
    ORV_LOG_ERROR("%s", "video stitcher open fail");
    stitcher.reset();
    return ret;
  }
  stitcher.reset();
  ORV_LOG_INFO("main exit");
  return 0;
}
