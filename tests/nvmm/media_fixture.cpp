/*
 * Makes the media the decoder tests compare against, all at test time. Deterministic pictures are
 * encoded with libx264 into an MP4, the video track is read back as Annex B access units, and
 * FFmpeg decodes those units or a raw elementary stream into packed pictures. `Reference` is the
 * shared decode path: packets go in through `send`, and one `finish` flushes the decoder and adds
 * the stream's profile, level and reference count. Helpers copy pictures into and out of
 * `NvBuffer` planes, compute PSNR, scan NAL headers and give each test its own file path.
 */
#include "media_fixture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace nvmm_test {
namespace {

// The codecs' statistics and banners are not part of what the tests look at.
const int g_quiet = (av_log_set_level(AV_LOG_ERROR), 0);

// Every FFmpeg step in this file goes through here, so a failed step reaches the test as an
// exception naming that step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Copies only the visible width of each row and drops the row padding from `linesize`. The plane
// sizes come from `Picture`, so the frame is read as 4:2:0: width 202 gives chroma rows of 101
// bytes.
Picture fromFrame(const AVFrame* f) {
  Picture p;
  p.width = f->width;
  p.height = f->height;
  for (int j = 0; j < 3; ++j) {
    const int w = p.planeWidth(j), h = p.planeHeight(j);
    p.planes[j].resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      std::memcpy(&p.planes[j][static_cast<size_t>(y) * w], f->data[j] + y * f->linesize[j], w);
  }
  return p;
}

char pictType(const AVFrame* f) {
  switch (f->pict_type) {
    case AV_PICTURE_TYPE_I:
      return 'I';
    case AV_PICTURE_TYPE_P:
      return 'P';
    case AV_PICTURE_TYPE_B:
      return 'B';
    default:
      return '?';
  }
}

// Decodes packets (null data: end) with FFmpeg's H.264 decoder.
class Reference {
 public:
  // The decoder runs on one thread, and frames are collected in the order `avcodec_receive_frame`
  // returns them.
  explicit Reference(AVCodecID id = AV_CODEC_ID_H264) {
    const AVCodec* codec = avcodec_find_decoder(id);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    check(avcodec_open2(ctx_, codec, nullptr) == 0, "open decoder");
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Reference() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  // The packet only points at the caller's bytes. A null `data` sends the drain request, after
  // which the receive loop takes every frame still held. Any `send` after that drain fails
  // `check`, so `finish` must be the last call.
  void send(const uint8_t* data, int size) {
    av_packet_unref(pkt_);
    pkt_->data = const_cast<uint8_t*>(data);
    pkt_->size = size;
    check(avcodec_send_packet(ctx_, data ? pkt_ : nullptr) == 0, "send packet");
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      out_.pictures.push_back(fromFrame(frame_));
      out_.pict_types.push_back(pictType(frame_));
    }
  }
  // Profile, level and refs are read once all packets are decoded. The collected output is
  // returned by value.
  Decoded finish() {
    send(nullptr, 0);
    out_.profile = ctx_->profile;
    out_.level = ctx_->level;
    out_.refs = ctx_->refs;
    return out_;
  }

  // Public so that the parser in `decodeStreamFile` can be given this decoder's context.
  AVCodecContext* ctx_;

 private:
  AVFrame* frame_;
  AVPacket* pkt_;
  Decoded out_;
};

}  // namespace

// Chroma samples are placed on the luma grid (scale 2), so all three planes show the same shapes.
// For index 0 at x=0, y=0 the sample lies in the square: luma 220-4=216, and chroma 160-4+30=186.
Picture synthetic(int width, int height, int index) {
  Picture p;
  p.width = width;
  p.height = height;
  for (int j = 0; j < 3; ++j) {
    const int w = p.planeWidth(j), h = p.planeHeight(j);
    p.planes[j].resize(static_cast<size_t>(w) * h);
    const int scale = j == 0 ? 1 : 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int X = x * scale, Y = y * scale;
        int v = (X + 2 * Y + 3 * index) / 3 + 40;
        // A bright square moving across the picture.
        const int sx = (index * 5) % std::max(1, width), sy = (index * 3) % std::max(1, height);
        if (X >= sx && X < sx + width / 4 && Y >= sy && Y < sy + height / 4) v = 220 - 60 * j;
        // Fixed texture.
        const uint32_t hsh = static_cast<uint32_t>(X * 73856093u) ^ static_cast<uint32_t>(Y * 19349663u);
        v += static_cast<int>((hsh >> 7) % 9) - 4 + 30 * j;
        // Clamped into 0..255 before narrowing to a byte.
        p.planes[j][static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::min(255, std::max(0, v)));
      }
    }
  }
  return p;
}

// The size comes from plane 0. Each plane's format must match the 4:2:0 plane size. A mismatch is
// recorded as a non-fatal failure and the copy still goes on, row by row at the plane's stride.
Picture fromBuffer(const NvBuffer& buf) {
  Picture p;
  p.width = static_cast<int>(buf.planes[0].fmt.width);
  p.height = static_cast<int>(buf.planes[0].fmt.height);
  for (int j = 0; j < 3; ++j) {
    const NvBuffer::NvBufferPlane& pl = buf.planes[j];
    const int w = p.planeWidth(j), h = p.planeHeight(j);
    EXPECT_EQ(pl.fmt.width, static_cast<uint32_t>(w));
    EXPECT_EQ(pl.fmt.height, static_cast<uint32_t>(h));
    p.planes[j].resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      std::memcpy(&p.planes[j][static_cast<size_t>(y) * w], pl.data + static_cast<size_t>(y) * pl.fmt.stride, w);
  }
  return p;
}

// Nothing is checked here: each buffer plane must hold at least the picture's plane size. The
// bytes past the width in each row are left as they were.
void toBuffer(const Picture& pic, NvBuffer& buf) {
  for (int j = 0; j < 3; ++j) {
    NvBuffer::NvBufferPlane& pl = buf.planes[j];
    const int w = pic.planeWidth(j), h = pic.planeHeight(j);
    for (int y = 0; y < h; ++y)
      std::memcpy(pl.data + static_cast<size_t>(y) * pl.fmt.stride, &pic.planes[j][static_cast<size_t>(y) * w], w);
  }
}

// The size comes from the first picture. The global-header flag puts the parameter sets into the
// MP4's extradata, where the Annex B filter in `readAnnexB` finds them. With `bit_rate` 0, CRF 20
// sets the quality.
void writeMp4(const std::string& path, const std::vector<Picture>& pictures, EncodeOptions options) {
  check(!pictures.empty(), "no pictures");
  AVFormatContext* oc = nullptr;
  check(avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()) >= 0, "mp4 context");
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  check(codec != nullptr, "libx264");
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = pictures[0].width;
  enc->height = pictures[0].height;
  enc->pix_fmt = options.chroma422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, 30};
  enc->framerate = AVRational{30, 1};
  enc->gop_size = options.gop;
  enc->max_b_frames = options.bframes;
  enc->bit_rate = 0;
  enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  enc->thread_count = 1;
  av_opt_set(enc->priv_data, "preset", "veryfast", 0);
  av_opt_set(enc->priv_data, "crf", "20", 0);
  // With 4 slices and open GOPs, for example, the string is "slices=4:open-gop=1".
  std::string params = "slices=" + std::to_string(options.slices);
  if (options.open_gop) params += ":open-gop=1";
  av_opt_set(enc->priv_data, "x264-params", params.c_str(), 0);
  check(avcodec_open2(enc, codec, nullptr) == 0, "open libx264");
  AVStream* st = avformat_new_stream(oc, nullptr);
  avcodec_parameters_from_context(st->codecpar, enc);
  st->time_base = enc->time_base;
  check(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0, "open mp4 file");
  check(avformat_write_header(oc, nullptr) >= 0, "mp4 header");

  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  // Writes every packet the encoder has ready. Times are rescaled from 1/30 s to the stream's time
  // base, which `avformat_write_header` may have changed.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      check(av_interleaved_write_frame(oc, pkt) >= 0, "write packet");
    }
  };
  for (size_t i = 0; i < pictures.size(); ++i) {
    const Picture& p = pictures[i];
    f->format = enc->pix_fmt;
    f->width = p.width;
    f->height = p.height;
    check(av_frame_get_buffer(f, 0) == 0, "frame buffer");
    for (int j = 0; j < 3; ++j) {
      // For 4:2:2 the frame's chroma planes have full height while the picture's have half. There
      // are `p.height` rows, and row y copies picture row y/2, so each chroma row is used twice.
      const int rows = j > 0 && options.chroma422 ? p.height : p.planeHeight(j);
      for (int y = 0; y < rows; ++y) {
        const int from = rows == p.planeHeight(j) ? y : y / 2;
        std::memcpy(f->data[j] + y * f->linesize[j],
                    &p.planes[j][static_cast<size_t>(from) * p.planeWidth(j)], p.planeWidth(j));
      }
    }
    // One tick of 1/30 s per picture, in display order.
    f->pts = static_cast<int64_t>(i);
    check(avcodec_send_frame(enc, f) == 0, "send frame");
    // Releases this picture's buffer so that `av_frame_get_buffer` allocates a fresh one for the
    // next.
    av_frame_unref(f);
    drain();
  }
  // A null frame flushes the frames still delayed for B frames and lookahead, and `drain` writes
  // them.
  avcodec_send_frame(enc, nullptr);
  drain();
  av_write_trailer(oc);
  avio_closep(&oc->pb);
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&enc);
  avformat_free_context(oc);
}

// The filter turns length-prefixed samples into start-code units and puts the parameter sets in
// front of key frames. Each output packet is one access unit in decoding order. A pts of 2 in a
// 1/30 time base becomes 66667 µs.
Units readAnnexB(const std::string& path, std::vector<int64_t>* pts) {
  AVFormatContext* ic = nullptr;
  check(avformat_open_input(&ic, path.c_str(), nullptr, nullptr) == 0, "open mp4");
  check(avformat_find_stream_info(ic, nullptr) >= 0, "stream info");
  const int vs = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  check(vs >= 0, "video stream");
  AVBSFContext* bsf = nullptr;
  check(av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf) == 0, "bsf");
  avcodec_parameters_copy(bsf->par_in, ic->streams[vs]->codecpar);
  check(av_bsf_init(bsf) == 0, "bsf init");
  Units units;
  AVPacket* pkt = av_packet_alloc();
  auto take = [&] {
    while (av_bsf_receive_packet(bsf, pkt) == 0) {
      units.emplace_back(pkt->data, pkt->data + pkt->size);
      if (pts) pts->push_back(av_rescale_q(pkt->pts, ic->streams[vs]->time_base, AVRational{1, 1000000}));
      av_packet_unref(pkt);
    }
  };
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == vs) {
      check(av_bsf_send_packet(bsf, pkt) == 0, "bsf send");
      take();
    }
    av_packet_unref(pkt);
  }
  // The null packet ends the filter's input, and `take` collects whatever it still holds.
  av_bsf_send_packet(bsf, nullptr);
  take();
  av_packet_free(&pkt);
  av_bsf_free(&bsf);
  avformat_close_input(&ic);
  return units;
}

// One packet per access unit, then the flush.
Decoded decodeUnits(const Units& units) {
  Reference ref;
  for (const auto& u : units) ref.send(u.data(), static_cast<int>(u.size()));
  return ref.finish();
}

// The parser cuts raw bytes into frames, and each call consumes `used` bytes. `flushed` is set
// before the call, so exactly one call is made with no data once `size` reaches 0. An empty or
// missing file therefore makes only that call and yields no pictures.
Decoded decodeStreamFile(const std::string& path, bool h265) {
  const std::vector<uint8_t> bytes = readFile(path);
  const AVCodecID id = h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  Reference ref(id);
  AVCodecParserContext* parser = av_parser_init(id);
  const uint8_t* data = bytes.data();
  int size = static_cast<int>(bytes.size());
  bool flushed = false;
  while (!flushed) {
    flushed = size == 0;  // a call without data returns the last frame
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser, ref.ctx_, &out, &out_size, size ? data : nullptr,
                                      size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    size -= used;
    if (out_size > 0) ref.send(out, out_size);
  }
  av_parser_close(parser);
  return ref.finish();
}

// Sums squared differences over the samples both pictures hold and divides by the sample count of
// `a`. Identical pictures give 99. For 176x144, every sample off by 1 gives se = n = 38016, so
// 10·log10(65025) ≈ 48.1.
double psnr(const Picture& a, const Picture& b) {
  double se = 0;
  size_t n = 0;
  for (int j = 0; j < 3; ++j) {
    for (size_t i = 0; i < a.planes[j].size() && i < b.planes[j].size(); ++i) {
      const double d = double(a.planes[j][i]) - double(b.planes[j][i]);
      se += d * d;
    }
    n += a.planes[j].size();
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

// A file that cannot be opened gives an empty vector. Otherwise the file is read in 64 KiB chunks.
std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

namespace {
// Carries the parent process's directory to a death test's child through the environment.
const char kTestDirVariable[] = "ORV_NVMM_TEST_DIR";
}  // namespace

// Parameterized names contain '/'. "Streams/DecodeMatchesFfmpeg" with test
// "EveryPictureIdenticalThenOneEmpty/Qcif" gives
// "Streams_DecodeMatchesFfmpeg_EveryPictureIdenticalThenOneEmpty_Qcif" plus the suffix. Calls
// within one test with the same suffix get the same path.
std::string testPath(const std::string& suffix) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  // One directory per test process, so that two runs of one test never share a file. A death
  // test's child (the program started again) writes into its parent's, which removes it.
  static const std::string dir = [] {
    const char* parents = std::getenv(kTestDirVariable);
    // A child is recognised by the death-test flag together with the inherited variable. Otherwise
    // a directory is made that lives until the process exits, and its path is exported for
    // children started later.
    if (parents && !GTEST_FLAG_GET(internal_run_death_test).empty()) return std::string(parents);
    static const orv_test::TempDir made("orv_nvmm");
    setenv(kTestDirVariable, made.str().c_str(), 1);
    return made.str();
  }();
  return dir + "/" + name + suffix;
}

// Finds three-byte start codes, so a four-byte one is matched at its last three bytes. Type is the
// low 5 bits and `ref_idc` bits 5–6. For 00 00 01 65 88 this gives type 5, `ref_idc` 3 and a first
// slice. Scanning resumes after the header byte.
std::vector<Nal> nalUnits(const std::vector<uint8_t>& s) {
  std::vector<Nal> nals;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const size_t h = i + 3;
      const int type = s[h] & 0x1f;
      const bool slice = type == 1 || type == 5;
      // first_mb_in_slice is ue(v): 0 is the single bit '1'.
      nals.push_back({type, slice && h + 1 < s.size() && (s[h + 1] & 0x80), (s[h] >> 5) & 3});
      i = h;
    }
  }
  return nals;
}

}  // namespace nvmm_test

// libx265 (3.5) keeps one small allocation per encoder it opened; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
