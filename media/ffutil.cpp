#include "media/ffutil.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/defs.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "util/orvlog.h"

namespace {

// FFmpeg's messages as they come, shaped as FFmpeg shapes them ("[libx264 @ 0x...] text"), each
// whole line, its control characters escaped as the log escapes them, handed to the application
// log's writer for standard error. A message may come in pieces: a line goes once it ends.
std::mutex message_lock;
std::string message_pending;  // the start of a line not ended yet
int message_prefix = 1;       // FFmpeg's state: the next piece starts a line

void message_to_log(void* avcl, int level, const char* fmt, va_list args) {
  if (level > av_log_get_level()) return;
  const std::shared_ptr<orv_log> log = orv_log::logger_;
  if (!log) {
    av_log_default_callback(avcl, level, fmt, args);
    return;
  }
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> guard(message_lock);
    va_list again;
    va_copy(again, args);
    const int prefix = message_prefix;
    char piece[1024];
    const int length = av_log_format_line2(avcl, level, fmt, args, piece, sizeof piece, &message_prefix);
    if (length >= static_cast<int>(sizeof piece)) {
      std::vector<char> whole(static_cast<size_t>(length) + 1);
      message_prefix = prefix;
      av_log_format_line2(avcl, level, fmt, again, whole.data(), length + 1, &message_prefix);
      message_pending.append(whole.data(), static_cast<size_t>(length));
    } else if (length > 0) {
      message_pending.append(piece, static_cast<size_t>(length));
    }
    va_end(again);
    for (size_t end; (end = message_pending.find('\n')) != std::string::npos;) {
      lines.push_back(orv_escape_controls(message_pending.substr(0, end)) + "\n");
      message_pending.erase(0, end + 1);
    }
  }
  for (std::string& line : lines) log->library_text(std::move(line));
}

}  // namespace

namespace ffutil {

void init() {
  // Formats, codecs and filters register themselves; only the network layer needs a start.
  avformat_network_init();
}

void send_messages_to_log() { av_log_set_callback(message_to_log); }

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
