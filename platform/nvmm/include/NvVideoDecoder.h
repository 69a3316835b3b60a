#pragma once

// Hardware video decoder element (H.264, H.265).
//
// Output plane: compressed stream, one memory plane per buffer. Capture plane: decoded
// pictures. Once the decoder knows the coded size it raises V4L2_EVENT_RESOLUTION_CHANGE;
// the capture plane's format and crop (the visible rectangle) are readable from then on,
// and the application sets the capture plane up and queues its buffers.
//
// Stand-in: FFmpeg's software decoders. A decoded picture is 8-bit planar YUV 4:2:0
// (V4L2_PIX_FMT_YUV420M) held by the capture buffer it was delivered in, readable through
// the buffer's DMA descriptor until that buffer is queued again. Pictures are decoded into
// device memory in the converter's pitch-linear layout and are read-only once delivered (later
// pictures may be predicted from them, and the converter hands them on without a copy): a
// write into one faults. A buffer with plane 0's used byte count 0 queued on the output plane
// ends the stream: every picture still inside the decoder is delivered, after which dequeues
// on the capture plane fail with EPIPE.
// Pictures come out in display order (for streams without reordering this is decoding
// order, which is what disableDPB asks for). Each picture carries the timestamp of the
// output buffer that held the start of its own access unit, whatever the reordering.
// A damaged picture is delivered all the same, with V4L2_BUF_FLAG_ERROR in the flags of its
// dequeue: it may not show what was recorded. A picture is damaged when its own data could not
// be decoded in full (damaged slices, whose areas the decoder fills in from their neighbours),
// and when it is decoded after a damaged picture that later pictures may be predicted from
// (a reference picture, shown or not), up to the next picture that starts the references
// afresh: an IDR picture, or a recovery point (an H.264 recovery point SEI with
// recovery_frame_cnt 0, an H.265 CRA picture) for the pictures shown from it on. An H.264
// recovery point SEI with a count above 0 (intra refresh) decoded after the damage ends it at
// the reference frame the count names, for the pictures shown from that frame on, unless a
// picture is lost or damaged before that frame. So the mark
// also reaches pictures shown before the damaged one (B frames decoded after it). Pictures
// decoded cleanly from clean references never carry the flag. A frame whose data the decoder
// drops whole (its slice headers cannot be read) gives no picture and marks none.
// Parameter sets inside the stream are used as they come. A change of picture size after the
// capture plane is set up raises V4L2_EVENT_RESOLUTION_CHANGE again and stops the decoder:
// the pictures of the old size are delivered, then dequeues on the capture plane fail with
// EPIPE, and no further input is taken (the stand-in does not reconfigure).

#include <memory>

#include "NvV4l2Element.h"

class NvVideoDecoder : public NvV4l2Element {
 public:
  static NvVideoDecoder* createVideoDecoder(const char* name, int flags = 0);
  ~NvVideoDecoder() override;

  int setOutputPlaneFormat(uint32_t pixfmt, uint32_t sizeimage);
  int setCapturePlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height);
  int getMinimumCapturePlaneBuffers(int& num);
  int disableCompleteFrameInputBuffer();
  int disableDPB();

 private:
  NvVideoDecoder(const char* name, int flags);
  int onStreamStatus(NvV4l2ElementPlane& plane, bool on) override;
  void run() override;

  struct Engine;
  std::unique_ptr<Engine> engine_;
};
