#pragma once

// The vendor additions to V4L2 that the multimedia elements understand, on top of the
// system's <linux/videodev2.h>.

#include <linux/videodev2.h>

// H.265 elementary stream, as the board's codecs name it.
#define V4L2_PIX_FMT_H265 v4l2_fourcc('H', '2', '6', '5')

// Raised by a decoder once it knows the coded size of the stream (same value as
// V4L2_EVENT_SOURCE_CHANGE).
#define V4L2_EVENT_RESOLUTION_CHANGE 5

// Memory layout of a picture buffer.
enum v4l2_nv_buffer_layout {
  V4L2_NV_BUFFER_LAYOUT_PITCH = 0,
  V4L2_NV_BUFFER_LAYOUT_BLOCKLINEAR = 1,
};

// Speed/quality trade-off of the encoder.
enum v4l2_enc_hw_preset_type {
  V4L2_ENC_HW_PRESET_ULTRAFAST = 1,
  V4L2_ENC_HW_PRESET_FAST,
  V4L2_ENC_HW_PRESET_MEDIUM,
  V4L2_ENC_HW_PRESET_SLOW,
};
