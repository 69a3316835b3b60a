#include "stitcher/nv_video_enc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "stitch/OrvAssert.h"
#include "stitcher/v4l2_request.h"
#include "util/orvlog.h"
#include "util/stream_writer.h"
#include "util/wait_clock.h"

namespace {

constexpr uint32_t kBuffers = 10;
constexpr uint32_t kOutputBufferSize = 2097152;
constexpr uint32_t kFrameRate = 30;
// How often the wait for a FIFO output's reader looks at the stop flag and the write limit (on
// the wait clock, which does not count the time the process spends stopped).
constexpr std::chrono::milliseconds kOutputPoll{20};

double as_seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

// Level 5.1, or the lowest level above it whose picture size (MaxFS) and macroblock rate
// (MaxMBPS) hold pictures of this size at the frame rate: a stream is never labelled with a
// level its pictures exceed.
v4l2_mpeg_video_h264_level h264Level(uint32_t width, uint32_t height) {
  struct Limits {
    v4l2_mpeg_video_h264_level level;
    uint64_t max_fs, max_mbps;
  };
  static constexpr Limits kLevels[] = {{V4L2_MPEG_VIDEO_H264_LEVEL_5_1, 36864, 983040},
                                       {V4L2_MPEG_VIDEO_H264_LEVEL_5_2, 36864, 2073600},
                                       {V4L2_MPEG_VIDEO_H264_LEVEL_6_0, 139264, 4177920},
                                       {V4L2_MPEG_VIDEO_H264_LEVEL_6_1, 139264, 8355840}};
  const uint64_t mbs = uint64_t((width + 15) / 16) * ((height + 15) / 16);
  for (const Limits& l : kLevels)
    if (mbs <= l.max_fs && mbs * kFrameRate <= l.max_mbps) return l.level;
  return V4L2_MPEG_VIDEO_H264_LEVEL_6_2;
}

}  // namespace

nv_video_enc::nv_video_enc() { clearRequest(in_req_, in_planes_); }

nv_video_enc::~nv_video_enc() {
  if (!closed_) close();
}

void nv_video_enc::set_resolution(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
}

void nv_video_enc::set_bitrate(uint32_t bitrate) { bitrate_ = bitrate; }

void nv_video_enc::set_out_filename(std::string name) {
  output_ = name.empty() ? nullptr : std::make_shared<output_file>(name);
}

void nv_video_enc::abort() {
  abort_ = true;
  if (encoder_) encoder_->abort();
}

void nv_video_enc::fail_abort() {
  failed_ = true;
  abort();
}

int nv_video_enc::open(std::string name, std::string fmt) {
  name_ = name;
  if (fmt == "h264") {
    fourcc_ = V4L2_PIX_FMT_H264;
  } else if (fmt == "h265") {
    fourcc_ = V4L2_PIX_FMT_H265;
  } else {
    ORV_LOG_ERROR("unsupport fmt:%s", fmt.c_str());
    return -1;
  }
  if (output_ && !open_output()) return -1;
  encoder_ = NvVideoEncoder::createVideoEncoder(name_.c_str(), 0);
  if (!encoder_) {
    ORV_LOG_ERROR("createVideoEncoder error");
    return -1;
  }
  const bool h264 = fourcc_ == V4L2_PIX_FMT_H264;
  NvVideoEncoder& e = *encoder_;
  // The settings in order; each is applied only when all before it succeeded.
  const char* failed = nullptr;
  auto apply = [&](bool when, auto&& call, const char* error) {
    if (failed || !when) return;
    if (call() < 0) failed = error;
  };
  apply(true, [&] { return e.setCapturePlaneFormat(fourcc_, width_, height_, kOutputBufferSize); },
        "enc setCapturePlaneFormat error");
  apply(true, [&] { return e.setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, width_, height_); },
        "enc setOutputPlaneFormat error");
  apply(true, [&] { return e.setBitrate(bitrate_); }, "enc setBitrate error");
  apply(h264, [&] { return e.setProfile(V4L2_MPEG_VIDEO_H264_PROFILE_HIGH); },
        "enc setProfile error");
  apply(h264, [&] { return e.setLevel(h264Level(width_, height_)); }, "enc setLevel error");
  apply(true, [&] { return e.setRateControlMode(V4L2_MPEG_VIDEO_BITRATE_MODE_VBR); },
        "enc setRateControlMode error");
  apply(true, [&] { return e.setIDRInterval(30); }, "enc setIDRInterval error");
  apply(true, [&] { return e.setIFrameInterval(30); }, "enc setIFrameInterval error");
  apply(true, [&] { return e.setFrameRate(kFrameRate, 1); }, "enc setFrameRate error");
  apply(true, [&] { return e.setHWPresetType(V4L2_ENC_HW_PRESET_FAST); },
        "enc setHWPresetType error");
  apply(true, [&] { return e.setInsertSpsPpsAtIdrEnabled(true); },
        "enc setInsertSpsPpsAtIdrEnabled error");
  apply(true, [&] { return e.setNumReferenceFrames(1); }, "enc setNumReferenceFrames error");
  apply(true, [&] { return e.output_plane.setupPlane(V4L2_MEMORY_MMAP, kBuffers, true, false); },
        "enc output plane setupPlane error");
  apply(true, [&] { return e.capture_plane.setupPlane(V4L2_MEMORY_MMAP, kBuffers, true, false); },
        "enc capture plane setupPlane error");
  apply(true, [&] { return e.output_plane.setStreamStatus(true); },
        "enc output plane setStreamStatus error");
  apply(true, [&] { return e.capture_plane.setStreamStatus(true); },
        "enc capture plane setStreamStatus error");
  if (failed) {
    ORV_LOG_ERROR("%s", failed);
    return -1;
  }
  e.capture_plane.setDQThreadCallback(capture_plane_dq_cb);
  e.capture_plane.startDQThread(this);
  for (uint32_t i = 0; i < e.capture_plane.getNumBuffers(); ++i) {
    struct v4l2_buffer req;
    struct v4l2_plane planes[MAX_PLANES];
    clearRequest(req, planes);
    req.index = i;
    if (e.capture_plane.qBuffer(req, nullptr) < 0) {
      ORV_LOG_ERROR("%s abort", name_.c_str());
      fail_abort();
      return -1;
    }
  }
  abort_ = false;
  ORV_LOG_INFO("%s open fmt:%s w:%u h:%u bitrate:%u out file:%s", name_.c_str(), fmt.c_str(),
               width_, height_, bitrate_, out_name());
  return 0;
}

bool nv_video_enc::open_output() {
  const char* name = out_name();
  std::string refused;
  if (!output_->claim(refused)) {
    ORV_LOG_ERROR("output file open error: %s: %s", name, refused.c_str());
    return false;
  }
  if (output_->fd() >= 0) {
    out_fd_ = output_->fd();
    regular_ = output_->regular();
    if (!regular_) writer_ = std::make_unique<orv_stream_writer>(out_fd_);
    return true;
  }
  if (output_->open_error() != 0) {
    ORV_LOG_ERROR("output file open error: %s: %s", name, std::strerror(output_->open_error()));
    return false;
  }
  // A FIFO or a device. Opened without blocking: a FIFO that nobody reads yet refuses (ENXIO)
  // instead of holding the open until a reader comes. Never as the controlling terminal.
  const auto start = orv_wait_clock::now();
  int fd = -1;
  for (uint32_t waits = 0;;) {
    fd = ::open(output_->path().c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 || errno != ENXIO) break;
    // Only a FIFO may get its reader later; any other file that refuses so refuses for good
    // (/dev/tty without a controlling terminal, a device without its hardware).
    struct stat st;
    if (stat(output_->path().c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      errno = ENXIO;
      break;
    }
    if (waits == 0)
      ORV_LOG_INFO("%s: %s has no reader yet: waiting for one", name_.c_str(), name);
    ++waits;
    if (stop_requested()) {
      ORV_LOG_INFO("%s: stopped while %s waited for a reader", name_.c_str(), name);
      stopped_ = true;
      return false;
    }
    if (orv_wait_clock::now() - start >= write_limit_) {
      ORV_LOG_ERROR("output file open error: %s: no reader opened it for %g s", name,
                    as_seconds(write_limit_));
      return false;
    }
    std::this_thread::sleep_for(kOutputPoll);
  }
  if (fd < 0) {
    ORV_LOG_ERROR("output file open error: %s: %s", name, std::strerror(errno));
    return false;
  }
  // Written with write(2) alone, waited on in write_output.
  out_fd_ = fd;
  own_fd_ = true;
  writer_ = std::make_unique<orv_stream_writer>(out_fd_);
  return true;
}

bool nv_video_enc::capture_plane_dq_cb(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer,
                                       NvBuffer* shared, void* arg) {
  ORV_ASSERT(arg != nullptr);
  return static_cast<nv_video_enc*>(arg)->capture_plane_done(v4l2_buf, buffer, shared);
}

bool nv_video_enc::capture_plane_done(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer,
                                      NvBuffer* /*shared*/) {
  if (!v4l2_buf) {
    if (!abort_) ORV_LOG_ERROR("%s abort", name_.c_str());
    if (!abort_) fail_abort();
    return false;
  }
  if (v4l2_buf->m.planes[0].bytesused == 0) {
    ORV_LOG_INFO("%s capture plane eos", name_.c_str());
    return false;
  }
  if (write_video_frame(buffer) < 0) {
    if (stopped_) {
      abort();
    } else {
      fail_abort();
    }
    return false;
  }
  if (encoder_->capture_plane.qBuffer(*v4l2_buf, nullptr) < 0) {
    ORV_LOG_ERROR("%s abort", name_.c_str());
    fail_abort();
    return false;
  }
  return true;
}

bool nv_video_enc::stopped_as_reader_left(int err) {
  if (!writer_->reader_gone(err)) return false;
  const auto coming = [this] { return stop_requested() || (stop_coming_ && stop_coming_()); };
  const auto start = orv_wait_clock::now();
  if (!coming()) {
    // A terminal that hangs up signals its session (SIGHUP) as it does, and the shell in it passes
    // the signal on to its jobs: the stop may follow the failed write by a moment.
    if (!writer_->terminal()) return false;
    const auto grace = std::min<orv_wait_clock::duration>(orv_stream_rules::kStopGrace, write_limit_);
    while (!coming()) {
      if (orv_wait_clock::now() - start >= grace) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The stop is on its way: the stop flag follows at once.
  while (!stop_requested()) {
    if (orv_wait_clock::now() - start >= write_limit_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool nv_video_enc::write_output(const uint8_t* data, size_t size) {
  const orv_stream_rules rules{write_limit_};
  bool told_stopped = false;  // the line saying the frame begun is finished after the stop
  const orv_stream_written written = writer_->write(data, size, [&](const orv_stream_wait& w) {
    const bool stopped = stop_requested();
    const orv_stream_verdict verdict = rules.judge(w, stopped);
    if (rules.stop_held(w, stopped)) {
      // Said once a frame for a reader that takes nothing, once a run for one that takes little.
      if (w.idle >= std::min<orv_wait_clock::duration>(rules.grace, write_limit_)) {
        if (!told_stopped)
          ORV_LOG_INFO("%s: %s takes nothing after the stop: the frame begun is finished first, for up to %g s",
                       name_.c_str(), out_name(), as_seconds(write_limit_));
        told_stopped = true;
      } else if (!told_slow_stop_) {
        ORV_LOG_INFO("%s: %s takes little after the stop: the frames stitched are written while its reader "
                     "takes something", name_.c_str(), out_name());
        told_slow_stop_ = true;
      }
    }
    return verdict;
  });
  if (written.err == 0) return true;
  switch (written.verdict) {
    case orv_stream_verdict::LEFT_OUT:
      ORV_LOG_INFO("%s: %s takes nothing after the stop: the writing ends", name_.c_str(), out_name());
      stopped_ = true;
      return false;
    case orv_stream_verdict::CUT_SHORT:
      // Only what the reader takes could finish the frame: the stop ends the writing here.
      ORV_LOG_INFO("%s: the reader of %s took nothing for %g s: the stop ends the writing inside the frame begun",
                   name_.c_str(), out_name(), as_seconds(write_limit_));
      stopped_ = true;
      return false;
    case orv_stream_verdict::STALLED:
      ORV_LOG_ERROR("%s write frame error:%s: its reader took nothing for %g s", name_.c_str(), out_name(),
                    as_seconds(write_limit_));
      return false;
    case orv_stream_verdict::WAIT:
    case orv_stream_verdict::ENDED:
      break;
  }
  const int err = written.err;
  if (writer_->reader_gone(err)) {
    // What still waited for the reader is lost with it: it holds the access units it took. (The
    // peer of a socket takes its queue with it: the units handed over are all that is known.)
    if (const std::optional<uint64_t> taken = writer_->units_taken()) frames_out_ = static_cast<uint32_t>(*taken);
    if (stopped_as_reader_left(err)) {
      if (writer_->terminal())
        ORV_LOG_INFO("%s: the terminal of %s hung up as the run stopped: the writing ends", name_.c_str(), out_name());
      else
        ORV_LOG_INFO("%s: the reader of %s went away after the stop: the writing ends", name_.c_str(), out_name());
      stopped_ = true;
      return false;
    }
  }
  ORV_LOG_ERROR("%s write frame error:%s: %s%s", name_.c_str(), out_name(), std::strerror(err),
                writer_->terminal() && writer_->reader_gone(err) ? " (the terminal hung up)" : "");
  return false;
}

// Appends one access unit to the output; a short write is an error, not a lost frame. A regular
// file takes it whole or not at all (output_file::write_unit: the first one replaces an
// existing file's content only once it fits).
int nv_video_enc::write_video_frame(NvBuffer* buffer) {
  if (out_fd_ >= 0) {
    const uint8_t* data = buffer->planes[0].data;
    const size_t size = buffer->planes[0].bytesused;
    if (regular_) {
      const int err = output_->write_unit(data, size);
      if (err != 0) {
        ORV_LOG_ERROR("%s write frame error:%s: %s", name_.c_str(), out_name(), std::strerror(err));
        if (output_->cut_back_error() != 0)
          ORV_LOG_ERROR("%s: %s cannot be cut back to its whole frames: %s", name_.c_str(),
                        out_name(), std::strerror(output_->cut_back_error()));
        return -1;
      }
    } else if (!write_output(data, size)) {
      return -1;
    } else {
      writer_->unit_ended();
    }
  }
  ++frames_out_;
  return 0;
}

int nv_video_enc::dequeue_input_buff(NvBuffer*& buf, uint32_t retries) {
  if (abort_ || input_end_) return -1;
  if (encoder_->isInError()) {
    ORV_LOG_ERROR("%s is in error", name_.c_str());
    abort_ = true;
    failed_ = true;
    return -1;
  }
  clearRequest(in_req_, in_planes_);
  if (fresh_count_ < encoder_->output_plane.getNumBuffers()) {
    in_req_.index = fresh_count_;
    buf = encoder_->output_plane.getNthBuffer(fresh_count_);
    ++fresh_count_;
    return 0;
  }
  NvBuffer* b = nullptr;
  if (encoder_->output_plane.dqBuffer(in_req_, &b, nullptr, retries) < 0) {
    if (errno == EAGAIN) return -2;
    ORV_LOG_ERROR("%s abort", name_.c_str());
    fail_abort();
    return -1;
  }
  buf = b;
  return 0;
}

void nv_video_enc::queue_intput_buff(NvBuffer* buf) {
  if (abort_ || input_end_) return;
  if (buf) {
    in_req_.m.planes[0].bytesused = buf->planes[0].bytesused;
  } else {
    // The queue takes the count from the buffer itself: mark the one handed out last empty.
    in_req_.m.planes[0].bytesused = 0;
    if (NvBuffer* last = encoder_->output_plane.getNthBuffer(in_req_.index))
      last->planes[0].bytesused = 0;
  }
  ++frames_in_;
  if (encoder_->output_plane.qBuffer(in_req_, nullptr) < 0) {
    ORV_LOG_ERROR("%s output plane qbuffer error", name_.c_str());
    ORV_LOG_ERROR("%s abort", name_.c_str());
    fail_abort();
    return;
  }
  if (in_req_.m.planes[0].bytesused == 0) {
    ORV_LOG_INFO("%s output plain eos", name_.c_str());
    input_end_ = true;
  }
}

void nv_video_enc::send_eos() {
  NvBuffer* buf = nullptr;
  if (dequeue_input_buff(buf, kUnlimited) == 0) queue_intput_buff(nullptr);
}

void nv_video_enc::close() {
  // Without an end of stream the encoder would never deliver its last output: abort it.
  if (!input_end_) abort();
  if (encoder_) {
    encoder_->capture_plane.waitForDQThread(kUnlimited);
    delete encoder_;
    encoder_ = nullptr;
  }
  if (own_fd_) ::close(out_fd_);
  out_fd_ = -1;
  own_fd_ = false;
  // What the encoder made and that holds no whole access unit is not left behind.
  if (output_) output_->close();
  closed_ = true;
  ORV_LOG_INFO("%s close frames in:%u out:%u", name_.c_str(), frames_in_, frames_out_.load());
}
