#pragma once

// Hardware format converter element.
//
// Output plane: source pictures, normally DMA buffers shared with a decoder's capture
// plane. Capture plane: converted pictures. A source buffer whose plane 0 used byte count
// is 0 ends the stream: the converter returns one empty capture buffer (all used byte
// counts 0) and dequeues on its capture plane then fail with EPIPE. A converted picture
// carries the timestamp its source buffer was queued with.
//
// Stand-in: converts planar YUV 4:2:0 (V4L2_PIX_FMT_YUV420M, either layout) into pitch-linear
// V4L2_PIX_FMT_YUV420M, taking the crop rectangle of the source (the whole source picture
// when no crop is set); the capture size must equal the crop size (no scaling). Capture
// buffers are laid out with the luma pitch a multiple of 256 bytes and the chroma pitch
// half of it. A decoded picture already in that layout (the decoder decodes into it) is not
// copied: the capture buffer shows the picture's own (read-only) memory until it is queued
// again.

#include "NvV4l2Element.h"

class NvVideoConverter : public NvV4l2Element {
 public:
  static NvVideoConverter* createVideoConverter(const char* name, int flags = 0);
  ~NvVideoConverter() override;

  int setOutputPlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height,
                           enum v4l2_nv_buffer_layout type);
  int setCapturePlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height,
                            enum v4l2_nv_buffer_layout type);
  int setCropRect(uint32_t left, uint32_t top, uint32_t width, uint32_t height);

 private:
  NvVideoConverter(const char* name, int flags);
  int onStreamStatus(NvV4l2ElementPlane& plane, bool on) override;
  void run() override;
  const char* convert(uint32_t src_index, uint32_t dst_index);

  struct v4l2_rect crop_ = {};
  bool crop_set_ = false;
  bool started_ = false;
};
