#pragma once

// The muxer: writes H.264 or H.265 video, AAC audio and a camm track into the container the
// output URL chooses (MP4 file, FLV over RTMP, MPEG-TS over UDP or TCP, HLS, RTSP, DASH), with
// creation-time, make, model and encoding-tool metadata and spherical-video metadata.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVStream;

struct orv_mux_param {
  bool has_video = false;
  std::string video_mime;  // "video/hevc" selects H.265, anything else H.264
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t video_timescale = 0;  // ticks per second of the video frames' timestamps
  const uint8_t* video_config = nullptr;  // codec configuration, copied into the stream
  int video_config_len = 0;
  int video_bitrate = 0;  // kbit/s
  std::string stereo_mode;  // when set, the video is tagged as spherical with this stereo mode
  std::string xmp;          // when set, container metadata "xmp"
  bool has_audio = false;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
  uint32_t audio_timescale = 0;
  const uint8_t* audio_config = nullptr;  // AAC AudioSpecificConfig
  uint32_t audio_config_len = 0;
  int audio_bitrate = 0;  // kbit/s
  bool spatial_audio = false;
  bool has_camm = false;
  int camm_timescale = 0;
  // Given to the header write; they replace the muxer's own private options (RTSP: "timeout",
  // 3 s in microseconds).
  std::map<std::string, std::string> header_options;
  // Given to the opening of the output; they replace the muxer's own I/O timeouts (RTMP:
  // "rw_timeout", TCP: "timeout", 3 s in microseconds).
  std::map<std::string, std::string> io_options;
};

struct orv_mux_frame {
  enum : uint8_t { TYPE_AUDIO = 1, TYPE_VIDEO = 2, TYPE_CAMM = 4 };

  const uint8_t* data = nullptr;
  uint32_t length = 0;
  int64_t pts = 0;  // in the timescale of the frame's stream
  int64_t dts = 0;
  int64_t duration = 0;
  uint8_t type = 0;
  bool key = false;
  int64_t pos = 0;  // written back by write: the output position after the frame
};

class orv_mux {
 public:
  orv_mux();
  ~orv_mux();
  orv_mux(const orv_mux&) = delete;
  orv_mux& operator=(const orv_mux&) = delete;

  int open(const orv_mux_param& param, const char* url);
  // 0 when written or silently skipped (empty frame, no such stream), -1 on failure.
  int write(orv_mux_frame& frame);
  void flush();
  void close();

  // `url` with its user and password, and an RTMP stream key, replaced by "***": the form
  // every log line shows.
  static std::string redact_url(const std::string& url);

 private:
  friend struct orv_mux_probe;  // tests reach the URL table

  int init_video(const orv_mux_param& param);
  int init_audio(const orv_mux_param& param);
  int init_camm(const orv_mux_param& param);
  static void get_stream_info_from_url(std::string url, std::string& format,
                                       std::string& protocol, bool& flush);

  AVFormatContext* context_;
  AVStream* video_stream_;
  AVStream* audio_stream_;
  AVStream* camm_stream_;
  AVRational audio_time_base_;
  AVRational video_time_base_;
  AVRational camm_time_base_;
  bool header_written_;
  std::mutex lock_;
};
