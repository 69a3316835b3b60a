#include "NvVideoDecoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "buffer_memory.h"
#include "nvmm_errno.h"
#include "nvmm_formats.h"
#include "nvmm_registry.h"
#include "picture_damage.h"
#include "util/timeval_time.h"

static_assert(kOrvNoTime == AV_NOPTS_VALUE, "a packet without a time is one of no time");

// Held by the decoder's engine, a class of the header, so named outside this file.
namespace nvmm_decoder {

// The memory the decoder decodes into: device memory laid out as the converter lays out its
// pictures, so that the converter hands a picture on instead of copying it. A block is kept for
// reuse once the codec and every picture over it have let go, and freed with the pool.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  // The layout of one picture block. Blocks are reused only for the same layout, so the
  // columns between the coded width and the pitch, which the decoder never writes, stay zero.
  struct Layout {
    int coded_width = 0, rows = 0;
    uint32_t pitch[3] = {};
    size_t offset[3] = {};
    size_t bytes = 0;
    bool operator==(const Layout& o) const {
      return coded_width == o.coded_width && rows == o.rows && pitch[0] == o.pitch[0] &&
             bytes == o.bytes;
    }
  };
  // One block lent to the codec (the opaque value of its AVBufferRef).
  struct Loan {
    std::shared_ptr<PicturePool> pool;
    std::shared_ptr<uint8_t> memory;
    Layout layout;
  };

  // The layout of a picture of the frame's coded size, or false when the codec needs one that
  // the converter's layout cannot give (then the codec allocates as it always does).
  static bool layoutFor(AVCodecContext* ctx, const AVFrame* f, Layout& out) {
    int w = f->width, h = f->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, align);
    const uint64_t luma = nvmm::pitchLinearLumaPitch(static_cast<uint64_t>(f->width));
    const uint64_t chroma = nvmm::pitchLinearChromaPitch(static_cast<uint64_t>(f->width));
    if (luma < static_cast<uint64_t>(w) || chroma < static_cast<uint64_t>(w + 1) / 2 ||
        luma > (1u << 20))
      return false;
    const uint64_t pitch[3] = {luma, chroma, chroma};
    const uint64_t rows[3] = {static_cast<uint64_t>(h), static_cast<uint64_t>(h + 1) / 2,
                              static_cast<uint64_t>(h + 1) / 2};
    uint64_t at = 0;
    for (int j = 0; j < 3; ++j) {
      if (align[j] <= 0 || pitch[j] % static_cast<uint64_t>(align[j]) != 0) return false;
      out.pitch[j] = static_cast<uint32_t>(pitch[j]);
      out.offset[j] = static_cast<size_t>(at);
      at = nvmm::alignUp(at + pitch[j] * rows[j], 256);
    }
    out.coded_width = f->width;
    out.rows = h;
    out.bytes = static_cast<size_t>(at + 256);  // SIMD code may read a little past the end
    return true;
  }

  // A block of the layout lent to the frame (buf[0], data, linesize); false when out of memory.
  bool lend(const Layout& layout, AVFrame* f) {
    std::shared_ptr<uint8_t> memory;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = free_.size(); i-- > 0;) {
        if (free_[i].first == layout) {
          memory = std::move(free_[i].second);
          free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (memory) {
      if (!writable(memory.get(), layout.bytes, true)) return false;
    } else {
      memory = nvmm::allocateBufferMemory(layout.bytes);
    }
    if (!memory) return false;
    uint8_t* base = memory.get();
    Loan* loan = new Loan{shared_from_this(), std::move(memory), layout};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lent_.insert(loan);
    }
    f->buf[0] = av_buffer_create(base, layout.bytes, &PicturePool::giveBack, loan, 0);
    if (!f->buf[0]) {
      giveBack(loan, nullptr);
      return false;
    }
    for (int j = 0; j < 3; ++j) {
      f->data[j] = base + layout.offset[j];
      f->linesize[j] = static_cast<int>(layout.pitch[j]);
    }
    f->extended_data = f->data;
    return true;
  }

  // A decoded picture is final: its block stays read-only until the codec gets it again. The
  // converter hands the picture on without a copy and the decoder may still predict from it,
  // so a write into a converted picture would change later pictures; it faults instead.
  static bool seal(const Loan& loan) { return writable(loan.memory.get(), loan.layout.bytes, false); }

  // The loan behind the memory of a frame that holds it, when that is a block of this pool;
  // else null.
  const Loan* loanOf(const AVFrame* f) {
    if (!f->buf[0] || f->buf[1]) return nullptr;
    const void* opaque = av_buffer_get_opaque(f->buf[0]);
    std::lock_guard<std::mutex> lock(mutex_);
    return lent_.count(opaque) ? static_cast<const Loan*>(opaque) : nullptr;
  }

 private:
  static bool writable(uint8_t* block, size_t bytes, bool on) {
    return nvmm::protectBufferMemory(block, bytes, on);
  }

  static void giveBack(void* opaque, uint8_t*) {
    Loan* loan = static_cast<Loan*>(opaque);
    {
      PicturePool& pool = *loan->pool;
      std::lock_guard<std::mutex> lock(pool.mutex_);
      pool.lent_.erase(loan);
      pool.free_.emplace_back(loan->layout, std::move(loan->memory));
    }
    delete loan;
  }

  std::mutex mutex_;
  std::vector<std::pair<Layout, std::shared_ptr<uint8_t>>> free_;  // most recently freed last
  std::unordered_set<const void*> lent_;                            // loans not given back
};

}  // namespace nvmm_decoder

namespace {

using nvmm_decoder::PicturePool;

// References to the memory of a delivered picture, held by its capture buffer.
struct PictureMemory {
  PictureMemory() = default;
  PictureMemory(const PictureMemory&) = delete;
  PictureMemory& operator=(const PictureMemory&) = delete;
  ~PictureMemory() {
    for (AVBufferRef*& b : refs) av_buffer_unref(&b);
  }
  std::vector<AVBufferRef*> refs;
};

// The picture the codec decodes into its frame `f`: the start of the memory of its first plane,
// which every frame that refers to the picture shows (cropping moves the data pointers, not
// this). Null for a frame without memory.
const uint8_t* pictureKey(const AVFrame* f) { return f->buf[0] ? f->buf[0]->data : nullptr; }

// The codec could not decode the frame's picture in full (slices lost, areas concealed from
// their neighbours), or knows it to be corrupt.
bool damagedFrame(const AVFrame* f) {
  return f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

}  // namespace

struct NvVideoDecoder::Engine {
  ~Engine() {
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }

  // Settings (element lock).
  uint32_t fourcc = 0;
  bool complete_frames = true;
  bool started = false;

  // Stream format, known after the first picture (element lock).
  bool resolved = false;
  uint32_t width = 0, height = 0;  // visible
  int min_buffers = 0;

  // get_buffer2 of the codec (its opaque value is the engine): planar 4:2:0 pictures come from
  // the decoder's pool. Each picture started is noted for the damage it may be predicted from.
  static int getPictureBuffer(AVCodecContext* ctx, AVFrame* f, int flags) {
    auto& e = *static_cast<Engine*>(ctx->opaque);
    PicturePool::Layout layout;
    int r;
    if (!(ctx->codec->capabilities & AV_CODEC_CAP_DR1) ||
        (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) ||
        !PicturePool::layoutFor(ctx, f, layout))
      r = avcodec_default_get_buffer2(ctx, f, flags);
    else
      r = e.pictures->lend(layout, f) ? 0 : AVERROR(ENOMEM);
    if (r == 0) e.pictureStarted(f);
    return r;
  }

  // The codec starts decoding a picture into its frame `f`, in the unit under way. A picture
  // decoded into the same memory before can no longer be handed out.
  void pictureStarted(AVFrame* f) {
    started_in_unit = true;
    current = f;
    current_key = pictureKey(f);
    const auto [it, fresh] = ids.try_emplace(current_key, 0);
    if (!fresh) ledger.forget(it->second);
    it->second = ledger.pictureStarted();
  }

  // An access unit is decoded. When it damaged the picture started last (its own, or the first
  // field of the picture whose second field it is), later pictures may be predicted from that
  // picture as long as the codec holds it. The codec's frames live as long as the codec; its
  // frame shows the memory of the picture while it holds it, and the picture's error flags. A
  // unit that started no picture: the codec dropped its data, or it is a second field.
  void unitDecoded() {
    ledger.unitDecoded(started_in_unit, current && pictureKey(current) == current_key && damagedFrame(current));
  }

  // Whether a picture the codec hands out is shown, and whether it is damaged: its own data, or
  // data it is predicted from. Asked once per picture.
  nvmm::PictureLedger::HandOut handOut(const AVFrame* f) {
    const auto it = ids.find(pictureKey(f));
    nvmm::PictureLedger::HandOut out;
    if (it != ids.end()) {
      out = ledger.handOut(it->second);
      ids.erase(it);
    }
    out.damaged = out.damaged || damagedFrame(f);
    return out;
  }

  // Worker thread only.
  std::shared_ptr<PicturePool> pictures = std::make_shared<PicturePool>();
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  bool ended = false;  // end of stream processed; later input is dropped
  // Damage from decoding order to hand-out: the picture started last (the codec's frame and the
  // picture's memory, which the frame holds while the codec keeps the picture), and the number
  // the ledger gave the picture decoded into each memory.
  nvmm::PictureLedger ledger;
  nvmm::ParameterSets sets;  // H.264: for the frame numbers of the slices
  std::vector<uint8_t> taken;  // an access unit without the slices the decoder drops
  // The input buffers the parser reads: where each starts in the stream of bytes it has taken,
  // and its time. Every access unit takes the time of the buffer that holds its start, as a V4L2
  // decoder gives every picture the time of the buffer its data came from: two pictures of the
  // data of one buffer carry the same.
  std::deque<std::pair<int64_t, int64_t>> fed;
  int64_t parsed = 0;  // bytes the parser has taken
  static constexpr size_t kBuffersTimed = 1024;  // at most this many buffers are kept in `fed`
  AVFrame* current = nullptr;
  const uint8_t* current_key = nullptr;
  bool started_in_unit = false;  // the unit under way started a picture
  std::unordered_map<const uint8_t*, uint64_t> ids;
};

NvVideoDecoder* NvVideoDecoder::createVideoDecoder(const char* name, int flags) {
  return new NvVideoDecoder(name, flags);
}

NvVideoDecoder::NvVideoDecoder(const char* name, int flags)
    : NvV4l2Element(name, flags), engine_(new Engine) {}

NvVideoDecoder::~NvVideoDecoder() {
  shutdownDevice();
  engine_.reset();
}

int NvVideoDecoder::setOutputPlaneFormat(uint32_t pixfmt, uint32_t sizeimage) {
  if (pixfmt != V4L2_PIX_FMT_H264 && pixfmt != V4L2_PIX_FMT_H265) return failWith(EINVAL);
  if (sizeimage == 0) return failWith(EINVAL);
  std::lock_guard<std::mutex> lock(mutex_);
  if (isStreaming(output_plane) || numBuffers(output_plane) > 0) return failWith(EBUSY);
  NvBuffer::NvBufferPlaneFormat fmt[1];
  nvmm::bitstreamPlane(sizeimage, fmt);
  setPlaneFormat(output_plane, pixfmt, 0, 0, 1, fmt);
  engine_->fourcc = pixfmt;
  return 0;
}

int NvVideoDecoder::setCapturePlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!engine_->resolved) return failWith(EINVAL);
  if (isStreaming(capture_plane)) return failWith(EBUSY);
  const v4l2_pix_format_mplane& mp = format(capture_plane).fmt.pix_mp;
  if (pixfmt != mp.pixelformat || width != mp.width || height != mp.height)
    return failWith(EINVAL);
  return 0;
}

int NvVideoDecoder::getMinimumCapturePlaneBuffers(int& num) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!engine_->resolved) return failWith(EINVAL);
  num = engine_->min_buffers;
  return 0;
}

int NvVideoDecoder::disableCompleteFrameInputBuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (engine_->started) return failWith(EBUSY);
  engine_->complete_frames = false;
  return 0;
}

int NvVideoDecoder::disableDPB() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (engine_->started) return failWith(EBUSY);
  return 0;  // pictures already leave as soon as they are decoded (see the header)
}

int NvVideoDecoder::onStreamStatus(NvV4l2ElementPlane& plane, bool on) {
  if (&plane != &output_plane || !on) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (engine_->fourcc == 0) return failWith(EINVAL);
  if (!engine_->started) {
    engine_->started = true;
    startWorker();
  }
  return 0;
}

// The device: takes compressed buffers in queue order, decodes them and delivers every
// picture into the next queued capture buffer.
void NvVideoDecoder::run() {
  Engine& e = *engine_;

  auto openCodec = [&]() -> bool {
    const AVCodec* codec =
        avcodec_find_decoder(e.fourcc == V4L2_PIX_FMT_H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    e.ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    e.pkt = av_packet_alloc();
    e.frame = av_frame_alloc();
    if (!e.ctx || !e.pkt || !e.frame) return false;
    // One thread, the caller's. What tells a damaged picture is FFmpeg's error concealment,
    // which it turns off with slice threads: the slices decoded at once report no error, so a
    // picture of several slices went out unmarked whenever the decoder had cores to spare. With
    // frame threads, a picture that leaves the codec after later ones (B frames) carries the
    // error flags it had before its own decoding ended. The stitcher runs one decoder a lens,
    // which keeps the cores busy without threads of their own.
    e.ctx->thread_count = 1;
    e.ctx->thread_type = 0;
    e.ctx->opaque = &e;
    e.ctx->get_buffer2 = Engine::getPictureBuffer;
    if (!e.complete_frames) {
      e.parser = av_parser_init(codec->id);
      if (!e.parser) return false;
    }
    return avcodec_open2(e.ctx, codec, nullptr) == 0;
  };

  // Hands one decoded picture to the application. False when the element failed.
  auto deliver = [&](AVFrame* f) -> bool {
    std::unique_lock<std::mutex> lock(mutex_);
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
      fail("unsupported picture format (only 8-bit YUV 4:2:0)");
      return false;
    }
    // A picture handed out after a later one is left out: the frame has no picture.
    const nvmm::PictureLedger::HandOut handout = e.handOut(f);
    if (!handout.shown) {
      av_frame_unref(f);
      return true;
    }
    const uint32_t w = static_cast<uint32_t>(f->width), h = static_cast<uint32_t>(f->height);
    if (!e.resolved) {
      const uint32_t coded_w = std::max<uint32_t>(w, e.ctx->coded_width);
      const uint32_t coded_h = std::max<uint32_t>(h, e.ctx->coded_height);
      NvBuffer::NvBufferPlaneFormat fmt[3];
      if (!nvmm::yuv420Planes(coded_w, coded_h, f->linesize[0], f->linesize[1], fmt)) {
        fail("picture too large");
        return false;
      }
      setPlaneFormat(capture_plane, V4L2_PIX_FMT_YUV420M, coded_w, coded_h, 3, fmt);
      setPlaneCrop(capture_plane, {0, 0, w, h});
      setAttachOnly(capture_plane);
      e.width = w;
      e.height = h;
      e.min_buffers = std::max(1, e.ctx->refs) + 1;
      e.resolved = true;
      raiseEvent(V4L2_EVENT_RESOLUTION_CHANGE);
    } else if (w != e.width || h != e.height) {
      // The capture plane is set up for the old size: announce the change and stop after the
      // pictures already delivered.
      raiseEvent(V4L2_EVENT_RESOLUTION_CHANGE);
      markDrained(capture_plane);
      return false;
    }
    if (!waitDevice(lock, [&] { return hasQueued(capture_plane); })) return false;
    const uint32_t index = take(capture_plane);
    NvmmSurface& s = surface(capture_plane, index);
    // A picture decoded into a pool block from the block's start, as wide as it was coded,
    // has only zeros beyond its width in every row.
    const PicturePool::Loan* loan = e.pictures->loanOf(f);
    if (loan && !PicturePool::seal(*loan)) {
      fail("cannot protect a decoded picture");
      return false;
    }
    s.zero_padded = loan && loan->layout.coded_width == f->width && f->data[0] == f->buf[0]->data;
    uint32_t bytesused[3];
    for (int j = 0; j < 3; ++j) {
      const uint32_t rows = j == 0 ? h : (h + 1) / 2;
      s.planes[j].data = f->data[j];
      s.planes[j].pitch = static_cast<uint32_t>(f->linesize[j]);
      s.planes[j].width = j == 0 ? w : (w + 1) / 2;
      s.planes[j].height = rows;
      bytesused[j] = s.planes[j].pitch * rows;
    }
    // The buffer keeps references to the picture's memory only: the frame itself, with
    // whatever else the codec attached to it, is let go here on the codec's own thread.
    auto held = std::make_shared<PictureMemory>();
    for (AVBufferRef* b : f->buf) {
      if (!b) continue;
      held->refs.push_back(av_buffer_ref(b));
      if (!held->refs.back()) {
        fail("out of memory");
        return false;
      }
    }
    // The picture's own packet time, which the codec carries through reordering; none when its
    // packet had none.
    const struct timeval timestamp = orv_timeval_from_us(f->pts);
    // A damaged picture is still delivered, marked as such.
    const bool damaged = handout.damaged;
    av_frame_unref(f);
    s.memory = std::move(held);
    finish(capture_plane, index, bytesused, damaged ? V4L2_BUF_FLAG_ERROR : 0, &timestamp);
    return true;
  };

  auto receiveAll = [&]() -> bool {
    for (;;) {
      const int r = avcodec_receive_frame(e.ctx, e.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail("decoding failed");
        return false;
      }
      if (!deliver(e.frame)) return false;
    }
  };

  // Feeds one packet (null: end of stream). Broken data is skipped, as a hardware decoder
  // drops what it cannot decode. A packet is one access unit, which the codec decodes in full
  // before the receive loop ends (then its picture is final, concealment done).
  auto sendPacket = [&](const uint8_t* data, int size, int64_t pts) -> bool {
    AVPacket* p = nullptr;
    const bool hevc = e.fourcc == V4L2_PIX_FMT_H265;
    if (data && !hevc && nvmm::dropImpossibleIdrSlices(data, static_cast<size_t>(size), e.taken)) {
      if (e.taken.empty()) {
        e.ledger.unitStarts(nvmm::UnitReferences(), pts);
        e.started_in_unit = false;
        e.unitDecoded();
        return true;
      }
      data = e.taken.data();
      size = static_cast<int>(e.taken.size());
    }
    if (data) {
      av_packet_unref(e.pkt);
      e.pkt->data = const_cast<uint8_t*>(data);  // not reference-counted: libavcodec copies
      e.pkt->size = size;
      e.pkt->pts = pts;
      p = e.pkt;
      e.ledger.unitStarts(nvmm::readUnitReferences(data, static_cast<size_t>(size), hevc, &e.sets), pts);
      e.started_in_unit = false;
    }
    for (;;) {
      const int r = avcodec_send_packet(e.ctx, p);
      if (r == AVERROR(EAGAIN)) {
        if (!receiveAll()) return false;
        continue;
      }
      if (r == AVERROR(ENOMEM)) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail("out of memory");
        return false;
      }
      break;
    }
    if (!receiveAll()) return false;
    if (data) e.unitDecoded();
    return true;
  };

  // The time of the access unit the parser gave out last: that of the buffer that held its
  // start. The buffers before that one are done with.
  auto unitTime = [&]() -> int64_t {
    const int64_t start = e.parser->frame_offset;
    while (e.fed.size() > 1 && e.fed[1].first <= start) e.fed.pop_front();
    return e.fed.empty() || e.fed.front().first > start ? AV_NOPTS_VALUE : e.fed.front().second;
  };

  auto decode = [&](const uint8_t* data, int size, int64_t pts) -> bool {
    if (e.complete_frames) return sendPacket(data, size, pts);
    e.fed.emplace_back(e.parsed, pts);
    // Input in which the parser finds no access unit for long: a unit that starts that far back
    // has no time.
    if (e.fed.size() > Engine::kBuffersTimed) e.fed.pop_front();
    while (size > 0) {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used =
          av_parser_parse2(e.parser, e.ctx, &out, &out_size, data, size, pts, AV_NOPTS_VALUE, 0);
      if (used < 0) break;
      data += used;
      size -= used;
      e.parsed += used;
      if (out_size > 0 && !sendPacket(out, out_size, unitTime())) return false;
      if (used == 0 && out_size == 0) break;
    }
    return true;
  };

  auto drain = [&]() -> bool {
    if (e.parser) {
      uint8_t* out = nullptr;
      int out_size = 0;
      av_parser_parse2(e.parser, e.ctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE,
                       AV_NOPTS_VALUE, 0);
      if (out_size > 0 && !sendPacket(out, out_size, unitTime())) return false;
    }
    return sendPacket(nullptr, 0, AV_NOPTS_VALUE);
  };

  for (;;) {
    uint32_t index;
    const uint8_t* data;
    uint32_t size;
    int64_t pts;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!waitDevice(lock, [&] { return hasQueued(output_plane); })) return;
      index = take(output_plane);
      data = surface(output_plane, index).planes[0].data;
      size = slot(output_plane, index).bytesused[0];
      // Buffer timestamps in microseconds, the time unit the decoder's packets carry; no time
      // is AV_NOPTS_VALUE.
      pts = orv_us_from_timeval(slot(output_plane, index).timestamp);
    }
    bool ok = true;
    if (!e.ended) {
      if (!e.ctx && !openCodec()) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail("cannot open the software decoder");
        return;
      }
      if (size > 0) {
        // The bytes after the stream, up to the padding's end, are what an earlier, longer
        // frame left there: zero them for the parser (the buffer's memory has them, see
        // kStreamPadding; the queue refuses more bytes than the plane holds).
        std::memset(const_cast<uint8_t*>(data) + size, 0, nvmm::kStreamPadding);
        ok = decode(data, static_cast<int>(size), pts);
      } else {
        ok = drain();
        e.ended = true;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finish(output_plane, index, nullptr, 0);
    if (!ok) return;
    if (size == 0) markDrained(capture_plane);
  }
}
