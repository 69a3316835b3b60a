#include "media/ffutil.h"

#include <cstring>

extern "C" {
#include <libavcodec/defs.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace ffutil {

void init() {
  // Formats, codecs and filters register themselves; only the network layer needs a start.
  avformat_network_init();
}

uint8_t* alloc_padded(size_t size) {
  if (size > SIZE_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return nullptr;
  auto* buffer = static_cast<uint8_t*>(av_malloc(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (buffer) std::memset(buffer + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return buffer;
}

std::string err2str(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_make_error_string(text, sizeof text, code);
  return text;
}

}  // namespace ffutil
