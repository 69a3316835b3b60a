/*
 * Runs a V4L2-style video encoder element on libavcodec's libx264 or libx265. Setters record
 * settings in the Engine under the element mutex. When the output plane starts streaming,
 * onStreamStatus checks the settings, opens the codec and starts the worker; after that, setters
 * fail with EBUSY. The worker, run, takes queued output-plane pictures in order and lends them to
 * the codec without a copy. It writes each packet into the next queued capture buffer, putting the
 * codec's global headers before the first packet when they are kept out of band. An output buffer
 * with no bytes used ends the stream: the codec is drained and a final empty buffer flagged LAST
 * is delivered.
 */
#include "NvVideoEncoder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "nvmm_errno.h"
#include "nvmm_formats.h"
#include "nvmm_registry.h"

namespace {

// level_idc of each V4L2 H.264 level, in enumeration order (1b is 9 for x264).
constexpr int kH264LevelIdc[] = {10, 9,  11, 12, 13, 20, 21, 22, 30, 31,
                                 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};

// Gives the libx264 profile option for a V4L2 H.264 profile; constrained baseline shares
// "baseline", and null marks a profile that setProfile refuses.
const char* h264ProfileName(uint32_t profile) {
  switch (profile) {
    case V4L2_MPEG_VIDEO_H264_PROFILE_BASELINE:
    case V4L2_MPEG_VIDEO_H264_PROFILE_CONSTRAINED_BASELINE:
      return "baseline";
    case V4L2_MPEG_VIDEO_H264_PROFILE_MAIN:
      return "main";
    case V4L2_MPEG_VIDEO_H264_PROFILE_HIGH:
      return "high";
    default:
      return nullptr;
  }
}

// FAST maps to "veryfast", and every other value, SLOW included, falls to "slow".
const char* presetName(int preset) {
  switch (preset) {
    case V4L2_ENC_HW_PRESET_ULTRAFAST:
      return "ultrafast";
    case V4L2_ENC_HW_PRESET_FAST:
      return "veryfast";
    case V4L2_ENC_HW_PRESET_MEDIUM:
      return "medium";
    default:
      return "slow";
  }
}

}  // namespace

struct NvVideoEncoder::Engine {
  // avcodec_free_context and av_packet_free accept null members, so an Engine whose codec was
  // never opened is destroyed without harm.
  ~Engine() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
  }

  // Settings (element lock; fixed once the output plane streams).
  uint32_t fourcc = 0;
  uint32_t width = 0, height = 0;  // of the capture format
  // Taken from the output plane format; onStreamStatus refuses to start unless it equals width and
  // height.
  uint32_t in_width = 0, in_height = 0;
  uint32_t bitrate = 4000000;
  // Points at a literal from h264ProfileName; null leaves the libx264 default.
  const char* profile = nullptr;
  // Zero leaves the codec level unset.
  int level_idc = 0;
  v4l2_mpeg_video_bitrate_mode rc_mode = V4L2_MPEG_VIDEO_BITRATE_MODE_VBR;
  // Becomes the codec's gop_size.
  uint32_t idr_interval = 30;
  uint32_t iframe_interval = 30;
  uint32_t fps_num = 30, fps_den = 1;
  int preset = V4L2_ENC_HW_PRESET_MEDIUM;
  // True keeps stream headers in band; false sets AV_CODEC_FLAG_GLOBAL_HEADER, and deliver then
  // prefixes the extradata to the first packet.
  bool sps_pps_at_idr = false;
  uint32_t refs = 1;
  // Set once the codec is open; from then on the settings guard refuses every change.
  bool started = false;

  // Worker thread (and the release of picture buffers).
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  // Frame counter used as pts, in units of the time_base set from the frame rate.
  int64_t next_pts = 0;
  // Set after the out-of-band headers are copied, so that only the first packet carries them.
  bool headers_sent = false;
  // Set at the end-of-stream buffer; pictures queued after it are returned unencoded.
  bool ended = false;
};

namespace {

// A picture buffer lent to libavcodec: returned to the application when released.
struct Loan {
  // The element whose output-plane buffer index is finished when the codec frees the lent picture.
  NvVideoEncoder* encoder;
  uint32_t index;
};

}  // namespace

NvVideoEncoder* NvVideoEncoder::createVideoEncoder(const char* name, int flags) {
  return new NvVideoEncoder(name, flags);
}

NvVideoEncoder::NvVideoEncoder(const char* name, int flags)
    : NvV4l2Element(name, flags), engine_(new Engine) {}

// The engine is released only after shutdownDevice. Releasing it can run Loan callbacks that lock
// mutex_ and finish output buffers on this element.
NvVideoEncoder::~NvVideoEncoder() {
  shutdownDevice();
  engine_.reset();  // releases pictures still lent to the codec
}

// The lock_guard holds the element mutex until the calling setter returns, and it refuses changes
// with EBUSY once the codec has been opened.
#define ORV_ENC_SETTING_GUARD()                                    \
  std::lock_guard<std::mutex> lock(mutex_);                        \
  if (engine_->started) return failWith(EBUSY)

// Sets the fourcc that setProfile and setLevel check, so those have to be called after it. The
// stream gets a single plane of sizeimage bytes.
int NvVideoEncoder::setCapturePlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height,
                                          uint32_t sizeimage) {
  if (pixfmt != V4L2_PIX_FMT_H264 && pixfmt != V4L2_PIX_FMT_H265) return failWith(EINVAL);
  if (width == 0 || height == 0 || sizeimage == 0) return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  if (isStreaming(capture_plane) || numBuffers(capture_plane) > 0) return failWith(EBUSY);
  NvBuffer::NvBufferPlaneFormat fmt[1];
  nvmm::bitstreamPlane(sizeimage, fmt);
  setPlaneFormat(capture_plane, pixfmt, width, height, 1, fmt);
  engine_->fourcc = pixfmt;
  engine_->width = width;
  engine_->height = height;
  return 0;
}

// Luma pitch is the width rounded up to 256, and chroma pitch is half of that, again rounded up to
// 256. For example, width 1100 gives 1280 and 768.
int NvVideoEncoder::setOutputPlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height) {
  if (pixfmt != V4L2_PIX_FMT_YUV420M || width == 0 || height == 0) return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  if (isStreaming(output_plane) || numBuffers(output_plane) > 0) return failWith(EBUSY);
  const uint64_t pitch = nvmm::alignUp(width, 256);
  NvBuffer::NvBufferPlaneFormat fmt[3];
  if (!nvmm::yuv420Planes(width, height, pitch, nvmm::alignUp(pitch / 2, 256), fmt))
    return failWith(EINVAL);  // a plane of more than 4 GiB
  setPlaneFormat(output_plane, pixfmt, width, height, 3, fmt);
  engine_->in_width = width;
  engine_->in_height = height;
  return 0;
}

int NvVideoEncoder::setBitrate(uint32_t bitrate) {
  if (bitrate == 0) return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  engine_->bitrate = bitrate;
  return 0;
}

// Refused unless the capture format is already H.264.
int NvVideoEncoder::setProfile(uint32_t profile) {
  ORV_ENC_SETTING_GUARD();
  if (engine_->fourcc != V4L2_PIX_FMT_H264 || !h264ProfileName(profile)) return failWith(EINVAL);
  engine_->profile = h264ProfileName(profile);
  return 0;
}

// level is an index into kH264LevelIdc: 1 (1b) gives 9, 8 gives 30, and 20 or more is refused.
int NvVideoEncoder::setLevel(uint32_t level) {
  ORV_ENC_SETTING_GUARD();
  if (engine_->fourcc != V4L2_PIX_FMT_H264 || level >= sizeof kH264LevelIdc / sizeof(int))
    return failWith(EINVAL);
  engine_->level_idc = kH264LevelIdc[level];
  return 0;
}

int NvVideoEncoder::setRateControlMode(enum v4l2_mpeg_video_bitrate_mode mode) {
  if (mode != V4L2_MPEG_VIDEO_BITRATE_MODE_VBR && mode != V4L2_MPEG_VIDEO_BITRATE_MODE_CBR)
    return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  engine_->rc_mode = mode;
  return 0;
}

int NvVideoEncoder::setIDRInterval(uint32_t interval) {
  if (interval == 0) return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  engine_->idr_interval = interval;
  return 0;
}

int NvVideoEncoder::setIFrameInterval(uint32_t interval) {
  if (interval == 0) return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  engine_->iframe_interval = interval;
  return 0;
}

int NvVideoEncoder::setFrameRate(uint32_t framerate_num, uint32_t framerate_den) {
  if (framerate_num == 0 || framerate_den == 0) return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  engine_->fps_num = framerate_num;
  engine_->fps_den = framerate_den;
  return 0;
}

// Accepts only values from ULTRAFAST to SLOW inclusive.
int NvVideoEncoder::setHWPresetType(enum v4l2_enc_hw_preset_type type) {
  if (type < V4L2_ENC_HW_PRESET_ULTRAFAST || type > V4L2_ENC_HW_PRESET_SLOW)
    return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  engine_->preset = type;
  return 0;
}

int NvVideoEncoder::setInsertSpsPpsAtIdrEnabled(bool enabled) {
  ORV_ENC_SETTING_GUARD();
  engine_->sps_pps_at_idr = enabled;
  return 0;
}

// Accepts 1 to 16 references.
int NvVideoEncoder::setNumReferenceFrames(uint32_t num_frames) {
  if (num_frames == 0 || num_frames > 16) return failWith(EINVAL);
  ORV_ENC_SETTING_GUARD();
  engine_->refs = num_frames;
  return 0;
}

#undef ORV_ENC_SETTING_GUARD

// The output plane starting to stream opens the codec with the settings made so far.
int NvVideoEncoder::onStreamStatus(NvV4l2ElementPlane& plane, bool on) {
  // Only the output plane turning on opens the codec; the capture plane and stream-off return 0
  // with no effect.
  if (&plane != &output_plane || !on) return 0;
  Engine& e = *engine_;
  int64_t capture_bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second stream-on of the output plane does nothing.
    if (e.started) return 0;
    // Both formats must be set with equal sizes and even width and height for 4:2:0; for example,
    // 1920x1081 fails because (1920|1081)&1 is 1.
    if (e.fourcc == 0 || e.in_width == 0 || e.in_width != e.width || e.in_height != e.height ||
        (e.width | e.height) & 1)
      return failWith(EINVAL);
    capture_bytes = planeFormat(capture_plane, 0).sizeimage;
  }
  const bool h264 = e.fourcc == V4L2_PIX_FMT_H264;
  // ENODEV when this libavcodec lacks the needed encoder.
  const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
  if (!codec) return failWith(ENODEV);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  e.pkt = av_packet_alloc();
  if (!ctx || !e.pkt) {
    avcodec_free_context(&ctx);
    return failWith(ENOMEM);
  }
  ctx->width = static_cast<int>(e.width);
  ctx->height = static_cast<int>(e.height);
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // time_base is the inverse of the frame rate, so pts advances by one per frame; for example,
  // 30000/1001 fps gives a time_base of 1001/30000.
  ctx->time_base = AVRational{static_cast<int>(e.fps_den), static_cast<int>(e.fps_num)};
  ctx->framerate = AVRational{static_cast<int>(e.fps_num), static_cast<int>(e.fps_den)};
  ctx->bit_rate = e.bitrate;
  // Rate control keeps every access unit within one capture buffer: a rate buffer of three
  // quarters of it, filled at the bitrate (constant) or at a peak of 1.2 times it (variable).
  ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(INT32_MAX, capture_bytes * 8 * 3 / 4));
  // With the default 4,000,000 bit/s, VBR peaks at 4,800,000.
  ctx->rc_max_rate = e.rc_mode == V4L2_MPEG_VIDEO_BITRATE_MODE_CBR ? int64_t(e.bitrate)
                                                                   : int64_t(e.bitrate) * 6 / 5;
  ctx->gop_size = static_cast<int>(e.idr_interval);
  // Without B-frames, packets come out in the order pictures are sent.
  ctx->max_b_frames = 0;
  ctx->refs = static_cast<int>(e.refs);
  // Zero lets libavcodec choose the thread count.
  ctx->thread_count = 0;
  if (!e.sps_pps_at_idr) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(ctx->priv_data, "preset", presetName(e.preset), 0);
  if (h264) {
    if (e.profile) av_opt_set(ctx->priv_data, "profile", e.profile, 0);
    if (e.level_idc) ctx->level = e.level_idc;
    // scenecut=0 stops scene-change keyframes, so keyframes follow gop_size only. Without the
    // global header flag, libx264 repeats its headers in band.
    av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
  } else {
    av_opt_set(ctx->priv_data, "x265-params",
               e.sps_pps_at_idr ? "scenecut=0:repeat-headers=1:log-level=error"
                                : "scenecut=0:log-level=error",
               0);
  }
  // On failure started stays false, so a later stream-on tries again.
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return failWith(EINVAL);
  }
  // ctx and started are published under the lock before the worker starts, and the setters check
  // started under the same lock.
  std::lock_guard<std::mutex> lock(mutex_);
  e.ctx = ctx;
  e.started = true;
  startWorker();
  return 0;
}

// The device: encodes queued pictures in queue order and delivers every access unit into the
// next queued capture buffer.
void NvVideoEncoder::run() {
  Engine& e = *engine_;

  // One access unit into one capture buffer. False when the element failed.
  auto deliver = [&](const AVPacket* p, bool last) -> bool {
    // Out-of-band headers go only with the first packet.
    const bool headers = !e.headers_sent && (e.ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
    const uint32_t size =
        p ? static_cast<uint32_t>(p->size) + (headers ? e.ctx->extradata_size : 0) : 0;
    uint32_t index;
    uint8_t* dst;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Blocks until the application queues a capture buffer; false when waitDevice gives up.
      if (!waitDevice(lock, [&] { return hasQueued(capture_plane); })) return false;
      index = take(capture_plane);
      if (size > planeFormat(capture_plane, 0).sizeimage) {
        fail("encoded frame larger than its buffer, refused");
        return false;
      }
      // Taken under the lock and written outside it; the buffer has been taken off the queue, so
      // no other code writes it meanwhile.
      dst = surface(capture_plane, index).planes[0].data;
    }
    if (p) {
      uint32_t at = 0;
      if (headers) {
        std::memcpy(dst, e.ctx->extradata, e.ctx->extradata_size);
        at = static_cast<uint32_t>(e.ctx->extradata_size);
        e.headers_sent = true;
      }
      std::memcpy(dst + at, p->data, p->size);
      // Buffer memory runs kStreamPadding bytes past the plane, so this write stays inside it.
      std::memset(dst + size, 0, nvmm::kStreamPadding);  // the stream is read as FFmpeg's input
    }
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t flags = last ? V4L2_BUF_FLAG_LAST : 0;
    if (p && (p->flags & AV_PKT_FLAG_KEY)) flags |= V4L2_BUF_FLAG_KEYFRAME;
    // size becomes the buffer's bytes used.
    finish(capture_plane, index, &size, flags);
    if (last) markDrained(capture_plane);
    return true;
  };

  auto receiveAll = [&]() -> bool {
    for (;;) {
      // Pulls every packet that is ready. EAGAIN (more input needed) and EOF (drain finished) both
      // count as success.
      const int r = avcodec_receive_packet(e.ctx, e.pkt);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail("encoding failed");
        return false;
      }
      const bool ok = deliver(e.pkt, false);
      // Unreferenced after each delivery so the same packet is reused.
      av_packet_unref(e.pkt);
      if (!ok) return false;
    }
  };

  // Lends the picture buffer to the codec without a copy; it goes back to the application
  // when the codec lets go of it.
  auto encode = [&](uint32_t index) -> bool {
    AVFrame* f = av_frame_alloc();
    Loan* loan = new Loan{this, index};
    NvmmSurface* s;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      s = &surface(output_plane, index);
    }
    // The release callback runs on whichever thread drops the last reference. It locks mutex_, so
    // the frame must never be freed while mutex_ is held.
    AVBufferRef* ref = av_buffer_create(
        s->planes[0].data, planeFormat(output_plane, 0).sizeimage,
        [](void* opaque, uint8_t*) {
          Loan* l = static_cast<Loan*>(opaque);
          std::lock_guard<std::mutex> lock(l->encoder->mutex_);
          l->encoder->finish(l->encoder->output_plane, l->index, nullptr, 0);
          delete l;
        },
        loan, 0);
    // Unreferencing ref runs the release callback, which finishes the buffer and deletes loan;
    // without ref, loan is deleted here.
    if (!f || !ref) {
      av_frame_free(&f);
      if (ref)
        av_buffer_unref(&ref);
      else
        delete loan;
      std::lock_guard<std::mutex> lock(mutex_);
      fail("out of memory");
      return false;
    }
    f->buf[0] = ref;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = static_cast<int>(e.width);
    f->height = static_cast<int>(e.height);
    for (int j = 0; j < 3; ++j) {
      f->data[j] = s->planes[j].data;
      f->linesize[j] = static_cast<int>(s->planes[j].pitch);
    }
    f->pts = e.next_pts++;
    const int r = avcodec_send_frame(e.ctx, f);
    // Drops only this function's reference: the codec takes its own for pictures it keeps, so the
    // buffer goes back when the codec lets go.
    av_frame_free(&f);
    if (r < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      fail("encoding failed");
      return false;
    }
    return receiveAll();
  };

  for (;;) {
    uint32_t index;
    bool eos;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!waitDevice(lock, [&] { return hasQueued(output_plane); })) return;
      index = take(output_plane);
      // Zero bytes used in plane 0 marks the end of the stream.
      eos = slot(output_plane, index).bytesused[0] == 0;
    }
    if (e.ended) {  // nothing is encoded after the end of the stream
      std::lock_guard<std::mutex> lock(mutex_);
      finish(output_plane, index, nullptr, 0);
      continue;
    }
    if (!eos) {
      if (!encode(index)) return;
      continue;
    }
    e.ended = true;
    // A null frame makes the codec flush; receiveAll then collects the remaining packets.
    const bool ok = avcodec_send_frame(e.ctx, nullptr) == 0 && receiveAll();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finish(output_plane, index, nullptr, 0);
      if (!ok) {
        fail("encoding failed");
        return;
      }
    }
    // The closing empty buffer carries LAST, after which run keeps returning late pictures
    // unencoded.
    if (!deliver(nullptr, true)) return;
  }
}
