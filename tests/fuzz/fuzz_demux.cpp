// The demultiplexer over a whole file: opened, its parameters read, every frame read, a seek
// back to the start and a few frames read again. Inputs of odd size are read with start codes,
// the others with length prefixes. The file is written to a temporary folder of this process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/log.h>
}

#include "media/orvdemux.h"

namespace {

// The input file, in a folder of this process; both removed at exit (plain arrays: they
// outlive every destructor).
char demux_fuzz_dir[4096];
char demux_fuzz_file[4200];

std::string demux_fuzz_path() {
  if (!demux_fuzz_file[0]) {
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(demux_fuzz_dir, sizeof demux_fuzz_dir, "%s/orv_fuzz_demux_%ld",
                  tmp && *tmp ? tmp : "/tmp", static_cast<long>(getpid()));
    mkdir(demux_fuzz_dir, 0700);
    std::snprintf(demux_fuzz_file, sizeof demux_fuzz_file, "%s/input", demux_fuzz_dir);
    std::atexit([] {
      std::remove(demux_fuzz_file);
      rmdir(demux_fuzz_dir);
    });
    av_log_set_level(AV_LOG_QUIET);
  }
  return demux_fuzz_file;
}

bool demux_fuzz_write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
  return std::fclose(f) == 0 && ok;
}

// Reads up to `limit` frames and touches every byte of each and of the padding after it, so
// that a frame whose bytes or padding run past what it owns is caught.
void demux_fuzz_read(orv_demux& demux, int limit) {
  std::shared_ptr<orv_demux_frame> frame;
  volatile uint8_t sink = 0;
  for (int i = 0; i < limit && demux.get_next_frame(frame) == 0; ++i) {
    if (!frame) std::abort();
    if (frame->length && !frame->data) std::abort();
    uint8_t sum = 0;
    for (uint32_t j = 0; j < frame->length; ++j) sum = static_cast<uint8_t>(sum + frame->data[j]);
    // FFmpeg's input padding follows, zeroed where the demultiplexer made the buffer.
    if (frame->data)
      for (uint32_t j = 0; j < AV_INPUT_BUFFER_PADDING_SIZE; ++j) {
        const uint8_t pad = frame->data[frame->length + j];
        if (pad != 0 && frame->owner_kind == orv_demux_frame::OWNER_BUFFER) std::abort();
        sum = static_cast<uint8_t>(sum + pad);
      }
    sink = static_cast<uint8_t>(sink + sum);
    frame.reset();
  }
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = demux_fuzz_path();
  if (!demux_fuzz_write(path, data, size)) return 0;
  orv_demux demux;
  if (demux.open(path.c_str(), size % 2 == 1, nullptr) != 0) return 0;
  orv_demux_param param{};
  demux.get_param(param);
  if (param.sps_len && !param.sps) std::abort();
  if (param.pps_len && !param.pps) std::abort();
  demux.get_metadata("creation_time");
  demux_fuzz_read(demux, 2000);
  if (demux.seek_frame(0, 2) == 0) demux_fuzz_read(demux, 8);
  demux.close();
  return 0;
}
