#include "media/ffutil.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace ffutil {

void init() {
  // Formats, codecs and filters register themselves; only the network layer needs a start.
  avformat_network_init();
}

std::string err2str(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_make_error_string(text, sizeof text, code);
  return text;
}

}  // namespace ffutil
