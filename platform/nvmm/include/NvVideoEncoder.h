#pragma once

// Hardware video encoder element (H.264, H.265).
//
// Output plane: pitch-linear V4L2_PIX_FMT_YUV420M pictures (luma pitch a multiple of 256
// bytes, chroma pitch half the luma pitch rounded up to a multiple of 256). Capture plane:
// encoded access units, one per buffer, as an Annex B byte stream. A picture buffer whose
// plane 0 used byte count is 0 ends the stream: every frame still inside the encoder is
// delivered, then one empty capture buffer. The encoder numbers the frames itself, at the
// set frame rate. Settings are taken when the output plane starts streaming and cannot be
// changed afterwards.
//
// Stand-in: libx264 (H.264) or libx265 (H.265) through libavcodec. No B-frames. An IDR
// frame every IDR interval (scene cuts add none); the I-frame interval is accepted but
// every intra frame is an IDR. Preset types map to the x264 presets ultrafast, veryfast,
// medium and slow. Rate control (variable: peak 1.2 times the bitrate) keeps access units
// within a capture buffer; one that is still larger is refused: the encoder goes into error
// instead of writing past the buffer.

#include <memory>

#include "NvV4l2Element.h"

class NvVideoEncoder : public NvV4l2Element {
 public:
  static NvVideoEncoder* createVideoEncoder(const char* name, int flags = 0);
  ~NvVideoEncoder() override;

  int setCapturePlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height, uint32_t sizeimage);
  int setOutputPlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height);
  int setBitrate(uint32_t bitrate);
  int setProfile(uint32_t profile);  // enum v4l2_mpeg_video_h264_profile
  int setLevel(uint32_t level);      // enum v4l2_mpeg_video_h264_level
  int setRateControlMode(enum v4l2_mpeg_video_bitrate_mode mode);
  int setIDRInterval(uint32_t interval);
  int setIFrameInterval(uint32_t interval);
  int setFrameRate(uint32_t framerate_num, uint32_t framerate_den);
  int setHWPresetType(enum v4l2_enc_hw_preset_type type);
  int setInsertSpsPpsAtIdrEnabled(bool enabled);
  int setNumReferenceFrames(uint32_t num_frames);

 private:
  NvVideoEncoder(const char* name, int flags);
  int onStreamStatus(NvV4l2ElementPlane& plane, bool on) override;
  void run() override;

  struct Engine;
  std::unique_ptr<Engine> engine_;
};
