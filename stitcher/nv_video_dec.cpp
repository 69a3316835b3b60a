#include "stitcher/nv_video_dec.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include "stitch/OrvAssert.h"
#include "stitcher/v4l2_request.h"
#include "util/orvlog.h"
#include "util/timeval_time.h"
#include "util/wait_clock.h"

namespace {

constexpr uint32_t kInputBuffers = 10;
constexpr uint32_t kInputBufferSize = 2097152;
constexpr useconds_t kPictureWaitUs = 5000;
constexpr useconds_t kFreeBufferWaitUs = 10000;
// The wait for the first picture polls the decoder's events in slices of this length, so
// that the end of the input and a stop are seen promptly.
constexpr uint32_t kEventPollMs = 20;

}  // namespace

nv_video_dec::nv_video_dec() {
  clearRequest(in_req_, in_planes_);
  clearRequest(out_req_, out_planes_);
}

nv_video_dec::~nv_video_dec() {
  if (!closed_) close();
}

void nv_video_dec::halt() {
  abort_ = true;
  if (decoder_) decoder_->abort();
  if (converter_) converter_->abort();
}

void nv_video_dec::abort() {
  stop_requested_ = true;
  halt();
}

void nv_video_dec::fail_abort(const char* reason) {
  if (!stop_requested_ && !abort_) {
    failed_ = true;
    if (reason)
      ORV_LOG_ERROR("%s abort: %s", name_.c_str(), reason);
    else
      ORV_LOG_ERROR("%s abort", name_.c_str());
  }
  halt();
}

// By default the wait clock, which does not count the time the process spends stopped.
int64_t nv_video_dec::clock_ms() const {
  const orv_wait_clock::time_point now = wait_clock_ ? wait_clock_() : orv_wait_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

void nv_video_dec::note_input_activity() { last_input_ms_ = std::max<int64_t>(1, clock_ms()); }

int nv_video_dec::open(std::string name, std::string fmt) {
  name_ = name;
  if (fmt == "h264") {
    fourcc_ = V4L2_PIX_FMT_H264;
  } else if (fmt == "h265") {
    fourcc_ = V4L2_PIX_FMT_H265;
  } else {
    ORV_LOG_ERROR("unsupport fmt:%s", fmt.c_str());
    return -1;
  }
  decoder_ = NvVideoDecoder::createVideoDecoder(name_.c_str(), 0);
  if (!decoder_) {
    ORV_LOG_ERROR("createVideoDecoder error");
    return -1;
  }
  if (decoder_->subscribeEvent(V4L2_EVENT_RESOLUTION_CHANGE, 0, 0) < 0) {
    ORV_LOG_ERROR("subscribeEvent error");
    return -1;
  }
  if (decoder_->disableCompleteFrameInputBuffer() < 0) {
    ORV_LOG_ERROR("disableCompleteFrameInputBuffer error");
    return -1;
  }
  if (decoder_->setOutputPlaneFormat(fourcc_, kInputBufferSize) < 0) {
    ORV_LOG_ERROR("setOutputPlaneFormat error");
    return -1;
  }
  if (decoder_->disableDPB() < 0) {
    ORV_LOG_ERROR("disableDPB error");
    return -1;
  }
  if (decoder_->output_plane.setupPlane(V4L2_MEMORY_MMAP, kInputBuffers, true, false) < 0) {
    ORV_LOG_ERROR("output_plane setupPlane error");
    return -1;
  }
  converter_ = NvVideoConverter::createVideoConverter("conv", 0);
  if (!converter_) {
    ORV_LOG_ERROR("createVideoConverter error");
    return -1;
  }
  if (decoder_->output_plane.setStreamStatus(true) < 0) {
    ORV_LOG_ERROR("setStreamStatus error");
    return -1;
  }
  abort_ = false;
  capture_thread_ = std::thread(&nv_video_dec::capture_plane_loop, this);
  ORV_LOG_INFO("%s open fmt:%s", name_.c_str(), fmt.c_str());
  return 0;
}

int nv_video_dec::setup_capture_plane() {
  // A stop on request during the set-up makes its steps fail: that is not an error.
  auto setup_error = [this](const char* what) {
    if (!stop_requested_) ORV_LOG_ERROR("%s", what);
  };
  struct v4l2_format format;
  struct v4l2_crop crop;
  std::memset(&format, 0, sizeof format);
  std::memset(&crop, 0, sizeof crop);
  if (decoder_->capture_plane.getFormat(format) < 0) {
    setup_error("getFormat error");
    return -1;
  }
  if (decoder_->capture_plane.getCrop(crop) < 0) {
    setup_error("getCrop error");
    return -1;
  }
  const uint32_t crop_w = crop.c.width, crop_h = crop.c.height;
  ORV_LOG_INFO("%s fmt change width:%d height:%d", name_.c_str(), static_cast<int>(crop_w),
               static_cast<int>(crop_h));
  const v4l2_pix_format_mplane& mp = format.fmt.pix_mp;
  if (decoder_->setCapturePlaneFormat(mp.pixelformat, mp.width, mp.height) < 0) {
    setup_error("setCapturePlaneFormat error");
    return -1;
  }
  int min_buffers = 0;
  if (decoder_->getMinimumCapturePlaneBuffers(min_buffers) < 0) {
    setup_error("getMinimumCapturePlaneBuffers error");
    return -1;
  }
  if (decoder_->capture_plane.setupPlane(V4L2_MEMORY_MMAP, min_buffers + 5, false, false) < 0) {
    setup_error("capure plain setupPlane error");
    return -1;
  }
  if (converter_->setOutputPlaneFormat(mp.pixelformat, mp.width, mp.height,
                                       V4L2_NV_BUFFER_LAYOUT_BLOCKLINEAR) < 0) {
    setup_error("conv setOutputPlaneFormat error");
    return -1;
  }
  if (converter_->setCapturePlaneFormat(V4L2_PIX_FMT_YUV420M, crop_w, crop_h,
                                        V4L2_NV_BUFFER_LAYOUT_PITCH) < 0) {
    setup_error("conv setCapturePlaneFormat error");
    return -1;
  }
  if (converter_->setCropRect(0, 0, crop_w, crop_h) < 0) {
    setup_error("conv setCropRect error");
    return -1;
  }
  const uint32_t count = decoder_->capture_plane.getNumBuffers();
  if (converter_->output_plane.setupPlane(V4L2_MEMORY_DMABUF, count, false, false) < 0) {
    setup_error("conv output plane setupPlane error");
    return -1;
  }
  if (converter_->capture_plane.setupPlane(V4L2_MEMORY_MMAP, count, true, false) < 0) {
    setup_error("conv capture plane setupPlane error");
    return -1;
  }
  if (converter_->output_plane.setStreamStatus(true) < 0) {
    setup_error("conv output plane setStreamStatus error");
    return -1;
  }
  if (converter_->capture_plane.setStreamStatus(true) < 0) {
    setup_error("conv capture plane setStreamStatus error");
    return -1;
  }
  for (uint32_t i = 0; i < converter_->output_plane.getNumBuffers(); ++i)
    free_bufs_.enqueue(converter_->output_plane.getNthBuffer(i));
  for (uint32_t i = 0; i < converter_->capture_plane.getNumBuffers(); ++i) {
    struct v4l2_buffer req;
    struct v4l2_plane planes[MAX_PLANES];
    clearRequest(req, planes);
    req.index = i;
    if (converter_->capture_plane.qBuffer(req, nullptr) < 0) {
      setup_error("conv capture plane qBuffer error");
      return -1;
    }
  }
  converter_->output_plane.setDQThreadCallback(conv_outputplane_cb);
  converter_->output_plane.startDQThread(this);
  if (decoder_->capture_plane.setStreamStatus(true) < 0) {
    setup_error("dec capture plane setStreamStatus error");
    return -1;
  }
  for (uint32_t i = 0; i < decoder_->capture_plane.getNumBuffers(); ++i) {
    struct v4l2_buffer req;
    struct v4l2_plane planes[MAX_PLANES];
    clearRequest(req, planes);
    req.index = i;
    if (decoder_->capture_plane.qBuffer(req, nullptr) < 0) {
      setup_error("dec capture plane qBuffer error");
      return -1;
    }
  }
  ORV_LOG_INFO("%s capture plane setup", name_.c_str());
  return 0;
}

// Waits for the resolution-change event of the decoder's first picture. Before any input the
// wait lasts as long as the chain lives; after the first input, when a limit is set, it ends
// that long after the last input activity. Input that drains without a picture ends it at once.
bool nv_video_dec::wait_first_picture() {
  struct v4l2_event event;
  std::memset(&event, 0, sizeof event);
  for (;;) {
    if (abort_) return false;
    if (decoder_->dqEvent(event, kEventPollMs) == 0) {
      if (event.type == V4L2_EVENT_RESOLUTION_CHANGE) return true;
      continue;
    }
    if (errno != EAGAIN) {
      fail_abort("the decoder failed before its first picture");
      return false;
    }
    if (input_end_) {
      // The decoder has consumed all its input, so the event of a picture decoded from it has
      // been raised by now: take it if it came after the poll above.
      return decoder_->dqEvent(event, 0) == 0 && event.type == V4L2_EVENT_RESOLUTION_CHANGE;
    }
    const int64_t last = last_input_ms_;
    const int64_t limit = first_picture_wait_.count();
    if (limit > 0 && last != 0 && clock_ms() - last > limit) {
      const std::string reason = "no picture within " + std::to_string(limit) + " ms of the last input";
      fail_abort(reason.c_str());
      return false;
    }
  }
}

// Passes every decoded picture to the converter, then the converter's end of stream. The loop
// runs until the decoder has delivered its last picture (its capture plane then answers
// EPIPE), so the pictures still inside the decoder when the input ends are passed on too.
void nv_video_dec::capture_plane_loop() {
  ORV_LOG_INFO("%s capure loop start", name_.c_str());
  bool running = false;
  if (wait_first_picture() && !abort_) {
    if (setup_capture_plane() < 0) {
      input_end_ = true;
      if (!stop_requested_) failed_ = true;
      halt();
    } else {
      running = true;
      capture_ready_ = true;
    }
  }
  while (running && !abort_ && !decoder_->isInError()) {
    struct v4l2_buffer req;
    struct v4l2_plane planes[MAX_PLANES];
    clearRequest(req, planes);
    NvBuffer* picture = nullptr;
    if (decoder_->capture_plane.dqBuffer(req, &picture, nullptr, 0) < 0) {
      if (errno == EAGAIN) {
        usleep(kPictureWaitUs);
        continue;
      }
      if (errno == EPIPE) {  // the decoder has delivered its last picture
        note_size_change();
        break;
      }
      fail_abort(std::strerror(errno));
      break;
    }
    NvBuffer* conv_in = nullptr;
    while (!abort_ && !converter_->isInError()) {
      if (free_bufs_.dequeue(conv_in)) break;
      usleep(kFreeBufferWaitUs);
    }
    if (!conv_in) break;
    struct v4l2_buffer conv_req;
    struct v4l2_plane conv_planes[MAX_PLANES];
    clearRequest(conv_req, conv_planes);
    conv_req.index = conv_in->index;
    conv_req.timestamp = req.timestamp;
    damage_marks_.enqueue((req.flags & V4L2_BUF_FLAG_ERROR) != 0);
    if (converter_->output_plane.qBuffer(conv_req, picture) < 0) {
      fail_abort(std::strerror(errno));
      break;
    }
  }
  conv_send_eos();
  capture_done_ = true;
  ORV_LOG_INFO("%s capture loop exit", name_.c_str());
}

// A decoder whose pictures end with its resolution-change event raised again has met a
// change of picture size and stopped there.
void nv_video_dec::note_size_change() {
  struct v4l2_event event;
  std::memset(&event, 0, sizeof event);
  while (decoder_->dqEvent(event, 0) == 0) {
    if (event.type != V4L2_EVENT_RESOLUTION_CHANGE) continue;
    size_changed_ = true;
    ORV_LOG_INFO("%s picture size changes inside the stream: decoding stops", name_.c_str());
    return;
  }
}

bool nv_video_dec::conv_outputplane_cb(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer,
                                       NvBuffer* shared, void* arg) {
  ORV_ASSERT(arg != nullptr);
  return static_cast<nv_video_dec*>(arg)->conv_output_plane_done(v4l2_buf, buffer, shared);
}

bool nv_video_dec::conv_output_plane_done(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer,
                                          NvBuffer* shared) {
  if (!v4l2_buf) {
    fail_abort("the converter failed");
    return false;
  }
  if (v4l2_buf->m.planes[0].bytesused == 0) {
    ORV_LOG_INFO("%s conv output plane eos", name_.c_str());
    return false;
  }
  ORV_ASSERT(shared != nullptr);
  struct v4l2_buffer req;
  struct v4l2_plane planes[MAX_PLANES];
  clearRequest(req, planes);
  req.index = shared->index;
  if (decoder_->capture_plane.qBuffer(req, nullptr) < 0) {
    fail_abort(std::strerror(errno));
    return false;
  }
  free_bufs_.enqueue(buffer);
  return true;
}

// Queues an empty converter input. The wait for a free one ends when the chain is aborted or
// the converter fails, since its consumed buffers no longer come back then.
void nv_video_dec::conv_send_eos() {
  if (!converter_ || !converter_->output_plane.getStreamStatus()) return;
  NvBuffer* buf = nullptr;
  while (!abort_ && !converter_->isInError()) {
    if (free_bufs_.dequeue(buf)) break;
    usleep(kFreeBufferWaitUs);
  }
  if (!buf) return;
  struct v4l2_buffer req;
  struct v4l2_plane planes[MAX_PLANES];
  clearRequest(req, planes);
  req.index = buf->index;
  converter_->output_plane.qBuffer(req, nullptr);
}

int nv_video_dec::dequeue_input_buff(NvBuffer*& buf, uint32_t retries) {
  if (input_end_ || abort_ || size_changed_) return -1;
  if (decoder_->isInError()) {
    if (!stop_requested_ && !abort_) {
      ORV_LOG_ERROR("%s in error", name_.c_str());
      failed_ = true;
    }
    abort_ = true;
    return -1;
  }
  clearRequest(in_req_, in_planes_);
  if (fresh_count_ < decoder_->output_plane.getNumBuffers()) {
    in_req_.index = fresh_count_;
    buf = decoder_->output_plane.getNthBuffer(fresh_count_);
    ++fresh_count_;
    return 0;
  }
  NvBuffer* b = nullptr;
  if (decoder_->output_plane.dqBuffer(in_req_, &b, nullptr, retries) < 0) {
    if (errno == EAGAIN) return -2;
    fail_abort(std::strerror(errno));
    return -1;
  }
  note_input_activity();  // the decoder has taken an input
  buf = b;
  return 0;
}

void nv_video_dec::set_input_timestamp(int64_t us) { in_req_.timestamp = orv_timeval_from_us(us); }

void nv_video_dec::queue_input_buff(NvBuffer* buf) {
  if (input_end_ || abort_) return;
  if (buf) {
    in_req_.m.planes[0].bytesused = buf->planes[0].bytesused;
  } else {
    // The queue takes the count from the buffer itself: mark the one handed out last empty.
    in_req_.m.planes[0].bytesused = 0;
    if (NvBuffer* last = decoder_->output_plane.getNthBuffer(in_req_.index))
      last->planes[0].bytesused = 0;
  }
  if (decoder_->output_plane.qBuffer(in_req_, nullptr) < 0) {
    fail_abort(std::strerror(errno));
    return;
  }
  if (in_req_.m.planes[0].bytesused != 0) {
    note_input_activity();
    return;
  }
  // End of stream: wait until the decoder has consumed every queued input.
  while (decoder_->output_plane.getNumQueuedBuffers() > 0 && !decoder_->isInError()) {
    struct v4l2_buffer req;
    struct v4l2_plane planes[MAX_PLANES];
    clearRequest(req, planes);
    if (decoder_->output_plane.dqBuffer(req, nullptr, nullptr, kUnlimited) < 0) {
      fail_abort(std::strerror(errno));
      break;
    }
  }
  input_end_ = true;
  ORV_LOG_INFO("%s output plane eos", name_.c_str());
}

int nv_video_dec::dequeue_output_buff(NvBuffer*& buf, uint32_t retries) {
  if (abort_ || output_end_) return -1;
  // The converter has no picture to wait for until the capture side is set up.
  while (!capture_ready_) {
    if (abort_) return -1;
    if (capture_done_ && !capture_ready_) {
      // The input ended before any picture: the end of the stream is all there is.
      if (abort_) return -1;
      eos_picture_.n_planes = 3;
      for (NvBuffer::NvBufferPlane& plane : eos_picture_.planes) plane.bytesused = 0;
      buf = &eos_picture_;
      picture_damaged_ = false;
      output_end_ = true;
      ORV_LOG_INFO("%s conv capture plane eos", name_.c_str());
      return 0;
    }
    usleep(kPictureWaitUs);
  }
  if (converter_->isInError()) {
    if (!stop_requested_ && !abort_) {
      ORV_LOG_ERROR("%s in error", name_.c_str());
      failed_ = true;
    }
    abort_ = true;
    return -1;
  }
  clearRequest(out_req_, out_planes_);
  NvBuffer* b = nullptr;
  if (converter_->capture_plane.dqBuffer(out_req_, &b, nullptr, retries) < 0) {
    fail_abort(std::strerror(errno));
    return -1;
  }
  buf = b;
  picture_damaged_ = false;
  if (out_req_.m.planes[0].bytesused == 0) {
    output_end_ = true;
    ORV_LOG_INFO("%s conv capture plane eos", name_.c_str());
  } else {
    // The converter turns its inputs into pictures in the order they were queued, so this
    // picture's mark is the oldest one left.
    bool damaged = false;
    if (damage_marks_.dequeue(damaged)) picture_damaged_ = damaged;
  }
  return 0;
}

int64_t nv_video_dec::picture_timestamp() const { return orv_us_from_timeval(out_req_.timestamp); }

void nv_video_dec::queue_output_buff(NvBuffer* /*buf*/) {
  if (abort_ || output_end_) return;
  if (converter_->capture_plane.qBuffer(out_req_, nullptr) < 0) fail_abort(std::strerror(errno));
}

void nv_video_dec::close() {
  // Both sides have ended. Unless the consuming side took the end of the stream, nobody takes
  // the remaining pictures, so the chain's own threads could wait for ever: abort it.
  if (!output_end_) abort();
  if (capture_thread_.joinable()) capture_thread_.join();
  if (converter_) {
    converter_->output_plane.waitForDQThread(kUnlimited);
    delete converter_;
    converter_ = nullptr;
  }
  if (decoder_) {
    delete decoder_;
    decoder_ = nullptr;
  }
  closed_ = true;
  ORV_LOG_INFO("%s close", name_.c_str());
}
