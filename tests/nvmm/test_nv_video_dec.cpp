// The decoder chain against FFmpeg's own decode of the same recordings.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "log_capture.h"
#include "media_fixture.h"
#include "shell.h"
#include "stitcher/nv_video_dec.h"
#include "stitcher/nv_video_enc.h"

using namespace nvmm_test;
using namespace std::chrono_literals;

namespace {

// Waits that only guard against a hang: generous enough for a loaded sanitizer build.
constexpr std::chrono::seconds kHangGuard{orv_test::kHangGuardS};

// Feeds access units through dequeue_input_buff / queue_input_buff, each with its time when
// `times` are given, then the end of stream (an empty buffer, or a null one).
void feed(nv_video_dec& dec, const Units& units, bool null_eos = false,
          const std::vector<int64_t>* times = nullptr) {
  for (size_t i = 0; i < units.size(); ++i) {
    const auto& u = units[i];
    NvBuffer* buf = nullptr;
    int r;
    while ((r = dec.dequeue_input_buff(buf, 20)) == -2) {
    }
    if (r != 0) return;
    ASSERT_LE(u.size(), buf->planes[0].length);
    std::memcpy(buf->planes[0].data, u.data(), u.size());
    buf->planes[0].bytesused = static_cast<uint32_t>(u.size());
    if (times) dec.set_input_timestamp((*times)[i]);
    dec.queue_input_buff(buf);
  }
  NvBuffer* buf = nullptr;
  if (dec.dequeue_input_buff(buf, 20) != 0) return;
  buf->planes[0].bytesused = 0;
  dec.queue_input_buff(null_eos ? nullptr : buf);
}

struct Output {
  std::vector<Picture> pictures;
  std::vector<int64_t> times;  // of the pictures
  std::vector<bool> damaged;   // of the pictures: picture_damaged()
  int empty = 0;           // empty end-of-stream pictures received
  int after_end = 0;       // result of one more dequeue after the empty picture
  bool pitch_ok = true;    // luma pitch a multiple of 256, chroma pitch half of it
  bool padding_zero = true;  // every row holds zeros from its width up to its pitch
  int changed_while_held = 0;  // pictures that changed while the consumer held them
};

// Whether every row of every plane holds zeros beyond its width, as a picture copied into a
// fresh buffer does: the blender's GPU headers span the whole pitch.
bool paddingZero(const NvBuffer& buf) {
  for (uint32_t j = 0; j < buf.n_planes; ++j) {
    const NvBuffer::NvBufferPlane& p = buf.planes[j];
    for (uint32_t y = 0; y < p.fmt.height; ++y) {
      const uint8_t* row = p.data + static_cast<size_t>(y) * p.fmt.stride;
      for (uint32_t x = p.fmt.width; x < p.fmt.stride; ++x)
        if (row[x] != 0) return false;
    }
  }
  return true;
}

// Takes every picture; with `hold`, keeps each that long (the chain decodes on meanwhile) and
// checks that it has not changed before giving it back.
Output consume(nv_video_dec& dec, std::chrono::milliseconds hold = 0ms) {
  Output out;
  for (;;) {
    NvBuffer* buf = nullptr;
    if (dec.dequeue_output_buff(buf, 0) != 0) break;
    if (buf->planes[0].bytesused == 0) {
      ++out.empty;
      dec.queue_output_buff(buf);  // ignored after the end
      NvBuffer* more = nullptr;
      out.after_end = dec.dequeue_output_buff(more, 0);
      break;
    }
    const uint32_t pitch = buf->planes[0].fmt.stride;
    out.pitch_ok &= buf->n_planes == 3 && pitch % 256 == 0 && pitch >= buf->planes[0].fmt.width &&
                    buf->planes[1].fmt.stride * 2 == pitch &&
                    buf->planes[2].fmt.stride == buf->planes[1].fmt.stride;
    out.padding_zero &= paddingZero(*buf);
    out.pictures.push_back(fromBuffer(*buf));
    out.times.push_back(dec.picture_timestamp());
    out.damaged.push_back(dec.picture_damaged());
    if (hold > 0ms) {
      std::this_thread::sleep_for(hold);
      out.changed_while_held += !(fromBuffer(*buf) == out.pictures.back()) || !paddingZero(*buf);
    }
    dec.queue_output_buff(buf);
  }
  return out;
}

Output decodeThroughChain(const Units& units, bool null_eos = false, const char* fmt = "h264",
                          std::chrono::milliseconds hold = 0ms,
                          const std::vector<int64_t>* times = nullptr) {
  nv_video_dec dec;
  EXPECT_EQ(dec.open("dec0", fmt), 0);
  std::thread feeder([&] { feed(dec, units, null_eos, times); });
  Output out = consume(dec, hold);
  feeder.join();
  NvBuffer* buf = nullptr;
  EXPECT_EQ(dec.dequeue_input_buff(buf, 20), -1);  // the input side has ended
  dec.close();
  return out;
}

// The access units of an MP4 of `frames` synthetic pictures.
Units syntheticUnits(int width, int height, int frames) {
  std::vector<Picture> source;
  for (int i = 0; i < frames; ++i) source.push_back(synthetic(width, height, i));
  const std::string mp4 = testPath(".mp4");
  writeMp4(mp4, source);
  return readAnnexB(mp4);
}

struct StreamCase {
  const char* name;
  int width, height, frames, bframes;
};

class DecodeMatchesFfmpeg : public ::testing::TestWithParam<StreamCase> {};

// Every picture, those still inside the decoder at the end included, is FFmpeg's picture,
// with the time of its own access unit (pictures leave in display order, so the times of B
// frames come out sorted); then exactly one empty picture, then -1.
TEST_P(DecodeMatchesFfmpeg, EveryPictureIdenticalThenOneEmpty) {
  const StreamCase c = GetParam();
  LogCapture log;
  std::vector<Picture> source;
  for (int i = 0; i < c.frames; ++i) source.push_back(synthetic(c.width, c.height, i));
  const std::string mp4 = testPath(".mp4");
  writeMp4(mp4, source, EncodeOptions{c.bframes, 12});
  std::vector<int64_t> times;
  const Units units = readAnnexB(mp4, &times);
  ASSERT_EQ(units.size(), static_cast<size_t>(c.frames));
  // Offset, so that no time is the default of a buffer.
  for (int64_t& t : times) t += 7000000;
  std::vector<int64_t> display_times = times;
  std::sort(display_times.begin(), display_times.end());
  EXPECT_EQ(display_times != times, c.bframes > 0);  // units come in decoding order
  const Decoded ref = decodeUnits(units);
  ASSERT_EQ(ref.pictures.size(), static_cast<size_t>(c.frames));

  const Output out = decodeThroughChain(units, false, "h264", 0ms, &times);
  EXPECT_EQ(out.times, display_times);
  ASSERT_EQ(out.pictures.size(), ref.pictures.size());
  for (size_t i = 0; i < ref.pictures.size(); ++i) {
    EXPECT_EQ(out.pictures[i].width, c.width);
    EXPECT_EQ(out.pictures[i].height, c.height);
    EXPECT_TRUE(out.pictures[i] == ref.pictures[i]) << "picture " << i;
  }
  EXPECT_EQ(std::count(out.damaged.begin(), out.damaged.end(), true), 0) << "a clean picture marked damaged";
  EXPECT_EQ(out.empty, 1);
  EXPECT_EQ(out.after_end, -1);
  EXPECT_TRUE(out.pitch_ok);
  EXPECT_TRUE(out.padding_zero);
  EXPECT_TRUE(log.has("INFO  dec0 open fmt:h264"));
  EXPECT_TRUE(log.has("dec0 output plane eos"));
  EXPECT_TRUE(log.has("dec0 conv output plane eos"));
  EXPECT_TRUE(log.has("dec0 conv capture plane eos"));
  EXPECT_FALSE(log.has("ERROR"));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeMatchesFfmpeg,
    ::testing::Values(StreamCase{"Qcif", 176, 144, 25, 0},
                      // coded 208x128: the converter crops to the visible size
                      StreamCase{"CroppedOddSize", 202, 118, 9, 0},
                      StreamCase{"WithBFrames", 176, 144, 14, 2},
                      // coded height 1088
                      StreamCase{"FullHd", 1920, 1080, 3, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A consumer slower than the decoder: while it holds a picture the chain decodes the next ones
// into its other buffers, and the held picture stays what it was (decoded pictures are handed
// on without a copy, so the decoder must not reuse the memory of a picture still held).
TEST(NvVideoDec, HeldPicturesStayIntactWhileTheChainDecodesAhead) {
  for (const StreamCase c : {StreamCase{"Qcif", 176, 144, 20, 0}, StreamCase{"WithBFrames", 176, 144, 20, 2}}) {
    std::vector<Picture> source;
    for (int i = 0; i < c.frames; ++i) source.push_back(synthetic(c.width, c.height, i));
    const std::string mp4 = testPath(".mp4");
    writeMp4(mp4, source, EncodeOptions{c.bframes, 12});
    const Units units = readAnnexB(mp4);
    const Decoded ref = decodeUnits(units);
    const Output out = decodeThroughChain(units, false, "h264", 15ms);
    ASSERT_EQ(out.pictures.size(), ref.pictures.size()) << c.name;
    for (size_t i = 0; i < ref.pictures.size(); ++i)
      EXPECT_TRUE(out.pictures[i] == ref.pictures[i]) << c.name << " picture " << i;
    EXPECT_EQ(out.changed_while_held, 0) << c.name;
    EXPECT_TRUE(out.padding_zero) << c.name;
  }
}

// A converted picture shows the decoder's own picture, which later pictures may be predicted
// from: it is read-only, and a write faults rather than changing what is decoded next.
TEST(NvVideoDecDeathTest, ConvertedPicturesAreReadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Units units = syntheticUnits(176, 144, 3);
  EXPECT_DEATH(
      {
        nv_video_dec dec;
        if (dec.open("dec0", "h264") != 0) std::_Exit(0);  // no fault: the test fails
        std::thread feeder([&] { feed(dec, units); });
        NvBuffer* buf = nullptr;
        if (dec.dequeue_output_buff(buf, 0) == 0 && buf->planes[0].bytesused != 0) {
          const NvBuffer::NvBufferPlane& y = buf->planes[0];
          const_cast<volatile uint8_t*>(y.data)[y.fmt.stride * (y.fmt.height / 2)] = 1;
          std::fprintf(stderr, "written\n");
        }
        feeder.detach();
        std::_Exit(0);
      },
      "");
}

// A picture whose slice data is damaged is still delivered (the decoder fills in what it lost
// from the neighbourhood), marked as damaged, and so is every picture decoded after it that
// may be predicted from it, directly or not: up to the next IDR picture, or, at a recovery point
// (an open GOP's I picture), those shown from it on are clean again while its leading pictures,
// which may refer across it, are still marked. Nothing is predicted from a picture with
// nal_ref_idc 0: its damage marks it alone. No picture before the damage is marked. With a slow
// consumer the chain decodes ahead, so the marks have to stay with their pictures; with B
// frames the pictures decoded after the damaged one include some shown before it.
// The slice NAL units of an Annex B access unit: where each starts (after its start code) and
// ends.
std::vector<std::pair<size_t, size_t>> sliceNals(const std::vector<uint8_t>& unit) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) starts.push_back(i += 3);
  std::vector<std::pair<size_t, size_t>> slices;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : unit.size();
    while (end > starts[k] && unit[end - 1] == 0) --end;  // a four-byte start code's first zero
    const int type = unit[starts[k]] & 0x1F;
    if (type == 1 || type == 5) slices.emplace_back(starts[k], end);
  }
  return slices;
}

TEST(NvVideoDec, DamageMarksThePicturesPredictedFromIt) {
  // 18 frames, key frames at 0 and 12. With two B frames, decoding order shows
  // 0 3 1 2 6 4 5 9 7 8 11 10 12 ...; with open GOPs, 0 3 1 2 6 4 5 9 7 8 12 10 11 15 ...
  struct Case {
    const char* name;
    EncodeOptions encoding;
    size_t unit;  // the damaged access unit, in decoding order
    std::vector<int> marked;  // the pictures marked, in display order
    std::chrono::milliseconds hold;
    int slice = -1;  // the slice damaged (in the middle of its data); -1: the unit's middle
  };
  const EncodeOptions p_frames{0, 12}, b_frames{2, 12}, open_gops{2, 12, false, true};
  // Several slices a picture, which a decoder may decode at once on several threads.
  const EncodeOptions sliced{0, 12, false, false, 4}, sliced_b_frames{2, 12, false, false, 4};
  for (const Case& c : {
           Case{"P frame", p_frames, 5, {5, 6, 7, 8, 9, 10, 11}, 0ms},
           Case{"P frame, slow consumer", p_frames, 5, {5, 6, 7, 8, 9, 10, 11}, 10ms},
           // P frame 9: B frames 7 and 8, shown before it, are decoded after it.
           Case{"P frame before B frames, slow consumer", b_frames, 7, {7, 8, 9, 10, 11}, 10ms},
           Case{"B frame nothing refers to", b_frames, 5, {4}, 0ms},
           // P frame 9 again: the recovery point at I frame 12 ends the damage for the pictures
           // shown from it on, but B frames 10 and 11 refer to P frame 9 across it.
           Case{"P frame before a recovery point", open_gops, 7, {7, 8, 9, 10, 11}, 0ms},
           // B frame 10, a reference for B frame 11, both leading pictures of the recovery point.
           Case{"Leading picture of a recovery point", open_gops, 11, {10, 11}, 0ms},
           // Whichever slice of a picture is damaged, and whether or not the slices after it
           // decode cleanly.
           Case{"First of four slices of a P frame", sliced, 5, {5, 6, 7, 8, 9, 10, 11}, 0ms, 0},
           Case{"Second of four slices of a P frame", sliced, 5, {5, 6, 7, 8, 9, 10, 11}, 0ms, 1},
           Case{"Last of four slices of a P frame", sliced, 5, {5, 6, 7, 8, 9, 10, 11}, 0ms, 3},
           Case{"First of four slices of a B frame nothing refers to", sliced_b_frames, 5, {4}, 0ms, 0},
       }) {
    LogCapture log;
    std::vector<Picture> source;
    for (int i = 0; i < 18; ++i) source.push_back(synthetic(176, 144, i));
    const std::string mp4 = testPath(".mp4");
    writeMp4(mp4, source, c.encoding);
    std::vector<int64_t> times;
    Units units = readAnnexB(mp4, &times);
    ASSERT_EQ(units.size(), source.size()) << c.name;
    std::vector<int64_t> display_times = times;
    std::sort(display_times.begin(), display_times.end());
    // Bytes from the middle: well past the slice header, in the macroblocks.
    std::vector<uint8_t>& unit = units[c.unit];
    size_t from = 0, to = unit.size();
    if (c.slice >= 0) {
      const auto slices = sliceNals(unit);
      ASSERT_EQ(slices.size(), static_cast<size_t>(c.encoding.slices)) << c.name;
      std::tie(from, to) = slices[static_cast<size_t>(c.slice)];
    }
    const size_t bytes = c.slice >= 0 ? 8 : 16;  // a slice of a small picture holds little
    ASSERT_GT(to - from, 4 * bytes) << c.name;
    for (size_t i = (from + to) / 2; i < (from + to) / 2 + bytes; ++i) unit[i] ^= 0xFF;
    const Output out = decodeThroughChain(units, false, "h264", c.hold, &times);
    ASSERT_EQ(out.pictures.size(), units.size()) << c.name << ": a damaged picture is not delivered";
    ASSERT_EQ(out.times, display_times) << c.name;
    std::vector<int> marked;
    for (size_t i = 0; i < out.damaged.size(); ++i)
      if (out.damaged[i]) marked.push_back(static_cast<int>(i));
    EXPECT_EQ(marked, c.marked) << c.name;
    EXPECT_EQ(out.empty, 1) << c.name;
    EXPECT_FALSE(log.has("ERROR")) << c.name << ": a damaged picture is no failure of the chain";
  }
}

TEST(NvVideoDec, NullBufferEndsTheStream) {
  const Output out = decodeThroughChain(syntheticUnits(64, 48, 12), true);
  EXPECT_EQ(out.pictures.size(), 12u);
  EXPECT_EQ(out.empty, 1);
}

// Input buffers need not hold whole frames: an elementary stream cut into pieces of any size
// decodes to FFmpeg's pictures, for both codecs.
TEST(NvVideoDec, ElementaryStreamInArbitraryPieces) {
  for (const char* fmt : {"h264", "h265"}) {
    const bool h265 = std::string(fmt) == "h265";
    const std::string path = testPath(h265 ? ".h265" : ".h264");
    {
      nv_video_enc enc;
      enc.set_resolution(96, 64);
      enc.set_bitrate(400000);
      enc.set_out_filename(path);
      ASSERT_EQ(enc.open("enc", fmt), 0);
      for (int i = 0; i < 8; ++i) {
        NvBuffer* buf = nullptr;
        ASSERT_EQ(enc.dequeue_input_buff(buf, 0), 0);
        toBuffer(synthetic(96, 64, i), *buf);
        for (uint32_t j = 0; j < 3; ++j) buf->planes[j].bytesused = buf->planes[j].fmt.sizeimage;
        enc.queue_intput_buff(buf);
      }
      enc.send_eos();
    }
    const std::vector<uint8_t> stream = readFile(path);
    Units pieces;
    for (size_t at = 0, n = 1; at < stream.size(); at += n, n = n * 7 % 997 + 1)
      pieces.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + n));
    const Decoded ref = decodeStreamFile(path, h265);
    ASSERT_EQ(ref.pictures.size(), 8u) << fmt;
    const Output out = decodeThroughChain(pieces, false, fmt);
    ASSERT_EQ(out.pictures.size(), 8u) << fmt;
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(out.pictures[i] == ref.pictures[i]) << fmt << " " << i;
    EXPECT_EQ(std::count(out.damaged.begin(), out.damaged.end(), true), 0) << fmt;
    EXPECT_EQ(out.empty, 1);
    EXPECT_TRUE(out.pitch_ok) << fmt;
    EXPECT_TRUE(out.padding_zero) << fmt;
  }
}

TEST(NvVideoDec, OpenRejectsUnknownFormatsAndCloseReturnsAtOnce) {
  LogCapture log;
  nv_video_dec dec;
  EXPECT_EQ(dec.open("dec3", "vp9"), -1);
  EXPECT_TRUE(log.has("ERROR unsupport fmt:vp9"));
  NvBuffer* buf = nullptr;
  EXPECT_EQ(dec.dequeue_input_buff(buf, 20), -1);
  EXPECT_EQ(dec.dequeue_output_buff(buf, 0), -1);
  dec.close();
  EXPECT_TRUE(log.has("dec3 close"));
}

// A stream the decoder cannot deliver (4:2:2) fails the chain: both sides get -1, with an
// ERROR line, and nothing waits for ever.
TEST(NvVideoDec, UndecodableStreamEndsBothSides) {
  LogCapture log;
  std::vector<Picture> source;
  for (int i = 0; i < 6; ++i) source.push_back(synthetic(64, 48, i));
  const std::string mp4 = testPath(".mp4");
  writeMp4(mp4, source, EncodeOptions{0, 12, true});
  const Units units = readAnnexB(mp4);
  nv_video_dec dec;
  ASSERT_EQ(dec.open("dec0", "h264"), 0);
  auto feeder = std::async(std::launch::async, [&] { feed(dec, units); });
  NvBuffer* buf = nullptr;
  EXPECT_EQ(dec.dequeue_output_buff(buf, 0), -1);
  ASSERT_EQ(feeder.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(dec.dequeue_input_buff(buf, 20), -1);
  dec.abort();  // a stop after the failure (the pipeline stops every chain) keeps it a failure
  dec.close();
  EXPECT_TRUE(dec.failed());
  EXPECT_TRUE(log.has("ERROR dec0 abort"));
}

// A stream whose pictures get smaller inside it (new parameter sets before the key frame of the
// new size): the chain delivers every picture of the first size, then its one empty picture,
// and says why; the feeding side is refused from then on. That is no failure of the chain.
TEST(NvVideoDec, PictureSizeChangeStopsAfterThePicturesOfTheFirstSize) {
  LogCapture log;
  Units units = syntheticUnits(64, 48, 5);
  const Units smaller = syntheticUnits(48, 32, 4);
  const Decoded ref = decodeUnits(units);
  ASSERT_EQ(ref.pictures.size(), 5u);
  units.insert(units.end(), smaller.begin(), smaller.end());
  nv_video_dec dec;
  ASSERT_EQ(dec.open("dec0", "h264"), 0);
  auto feeder = std::async(std::launch::async, [&] { feed(dec, units); });
  const Output out = consume(dec);
  ASSERT_EQ(out.pictures.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(out.pictures[i] == ref.pictures[i]) << i;
  EXPECT_EQ(out.empty, 1);
  EXPECT_TRUE(dec.size_changed());
  NvBuffer* buf = nullptr;
  EXPECT_EQ(dec.dequeue_input_buff(buf, 20), -1);
  dec.abort();  // the pipeline's stop: the feeder may wait for an input the decoder never takes
  ASSERT_EQ(feeder.wait_for(kHangGuard), std::future_status::ready);
  dec.close();
  EXPECT_FALSE(dec.failed());
  EXPECT_TRUE(log.has("dec0 picture size changes inside the stream"));
  EXPECT_FALSE(log.has("ERROR"));
}

// A chain that never received input (the decoder still waits for the stream's size, without
// a limit) closes: close() ends that wait instead of waiting for it.
TEST(NvVideoDec, CloseOfAnUnfedDecoderIsPrompt) {
  for (const char* fmt : {"h264", "h265"}) {
    nv_video_dec dec;
    ASSERT_EQ(dec.open("dec1", fmt), 0);
    auto closing = std::async(std::launch::async, [&] { dec.close(); });
    const bool closed = closing.wait_for(kHangGuard) == std::future_status::ready;
    if (!closed) dec.abort();  // release the wait, so that the test ends
    EXPECT_TRUE(closed) << fmt << ": close waits for ever";
  }
}

// A stream that ends before the decoder has made any picture (nothing fed, or only bytes it
// cannot decode) still ends with exactly one empty picture, then -1, and promptly: the
// consuming side does not wait for a converter that was never set up.
TEST(NvVideoDec, InputEndingBeforeAnyPictureGivesOneEmptyPicture) {
  struct Case {
    const char* name;
    Units units;
    bool null_eos;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"nothing, null end of stream", {}, true},
      {"no start code", {std::vector<uint8_t>(64, 0xA5)}, false},
      {"a lone parameter set", {{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0A, 0xF8, 0x41, 0xA2}}, false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    nv_video_dec dec;
    ASSERT_EQ(dec.open("dec0", "h264"), 0) << c.name;
    auto feeder = std::async(std::launch::async, [&] { feed(dec, c.units, c.null_eos); });
    auto taker = std::async(std::launch::async, [&] { return consume(dec); });
    const bool done = taker.wait_for(kHangGuard) == std::future_status::ready;
    if (!done) dec.abort();  // release the waits, so that the test ends
    ASSERT_TRUE(done) << c.name << ": the consuming side waits for ever";
    const Output out = taker.get();
    feeder.get();
    EXPECT_TRUE(out.pictures.empty()) << c.name;
    EXPECT_EQ(out.empty, 1) << c.name;
    EXPECT_EQ(out.after_end, -1) << c.name;
    dec.close();
    EXPECT_FALSE(log.has("ERROR")) << c.name;
  }
}

// The clock of a chain's wait for its first picture: the wait clock until the test stops it,
// then still, so that no time passes however slowly the chain decodes. Against a hang it jumps
// an hour ahead once it has stood still for a minute.
class StoppableClock {
 public:
  orv_wait_clock::time_point now() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopped_) return orv_wait_clock::now();
    const bool stuck = std::chrono::steady_clock::now() - stopped_at_ > std::chrono::minutes(1);
    return *stopped_ + (stuck ? std::chrono::hours(1) : orv_wait_clock::duration(0));
  }
  void stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = orv_wait_clock::now();
    stopped_at_ = std::chrono::steady_clock::now();
  }

 private:
  std::mutex lock_;
  std::optional<orv_wait_clock::time_point> stopped_;
  std::chrono::steady_clock::time_point stopped_at_;
};

// A set wait for the first picture starts with the feeding: a chain fed only after a set-up
// longer than that wait delivers every picture. Once fed, the chain's clock stands still: the
// chain is not judged by how soon it decodes.
TEST(NvVideoDec, FeedingLateAfterOpenDeliversEveryPicture) {
  const Units units = syntheticUnits(64, 48, 4);
  LogCapture log;
  nv_video_dec dec;
  StoppableClock clock;
  const std::chrono::milliseconds wait(200);
  dec.set_first_picture_wait(wait);
  dec.set_wait_clock([&clock] { return clock.now(); });
  ASSERT_EQ(dec.open("dec0", "h264"), 0);
  // A set-up longer than the wait: a chain that counted it would give up meanwhile or at its
  // first look after it.
  std::this_thread::sleep_for(wait + 300ms);
  clock.stop();
  std::thread feeder([&] { feed(dec, units); });
  const Output out = consume(dec);
  feeder.join();
  dec.close();
  EXPECT_EQ(out.pictures.size(), 4u);
  EXPECT_EQ(out.empty, 1);
  EXPECT_FALSE(log.has("ERROR")) << "late feeding failed the chain";
}

// With a wait set, a chain fed only data without a picture (here SEI units) and never ended
// gives up that long after its last input, with an ERROR line; the consuming side then fails.
TEST(NvVideoDec, SetFirstPictureWaitEndsAChainFedNoPicture) {
  LogCapture log;
  nv_video_dec dec;
  dec.set_first_picture_wait(200ms);
  ASSERT_EQ(dec.open("dec0", "h264"), 0);
  const std::vector<uint8_t> sei = {0, 0, 0, 1, 6, 5, 16, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x80};
  auto taker = std::async(std::launch::async, [&] {
    NvBuffer* buf = nullptr;
    return dec.dequeue_output_buff(buf, 0);
  });
  for (int i = 0; i < 3; ++i) {
    NvBuffer* buf = nullptr;
    ASSERT_EQ(dec.dequeue_input_buff(buf, 20), 0);
    std::memcpy(buf->planes[0].data, sei.data(), sei.size());
    buf->planes[0].bytesused = static_cast<uint32_t>(sei.size());
    dec.queue_input_buff(buf);
  }
  ASSERT_EQ(taker.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(taker.get(), -1);
  dec.close();
  EXPECT_TRUE(dec.failed());
  EXPECT_TRUE(log.has("ERROR dec0 abort: no picture within 200 ms of the last input"));
}

// A chain stopped on request (the pipeline's normal end) writes no ERROR line.
TEST(NvVideoDec, StopOnRequestIsNotAnError) {
  const Units units = syntheticUnits(64, 48, 40);
  LogCapture log;
  nv_video_dec dec;
  ASSERT_EQ(dec.open("dec0", "h264"), 0);
  auto feeder = std::async(std::launch::async, [&] { feed(dec, units); });
  NvBuffer* buf = nullptr;
  ASSERT_EQ(dec.dequeue_output_buff(buf, 0), 0);
  std::this_thread::sleep_for(100ms);  // the chain fills up and the feeder waits
  dec.abort();
  ASSERT_EQ(feeder.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(dec.dequeue_output_buff(buf, 0), -1);
  dec.close();
  EXPECT_FALSE(dec.failed());
  EXPECT_FALSE(log.has("ERROR")) << "a requested stop was reported as an error";
}

TEST(NvVideoDec, FirstTenInputBuffersAreHandedOutFreshInOrder) {
  nv_video_dec dec;
  ASSERT_EQ(dec.open("dec0", "h264"), 0);
  for (uint32_t i = 0; i < 10; ++i) {
    NvBuffer* buf = nullptr;
    ASSERT_EQ(dec.dequeue_input_buff(buf, 0), 0);
    EXPECT_EQ(buf->index, i);
    EXPECT_EQ(buf->planes[0].length, 2097152u);
  }
}

// abort() from another thread ends the consuming side's wait for a picture and the feeding
// side's wait for a free input buffer.
TEST(NvVideoDec, AbortFromAnotherThreadEndsEveryWait) {
  const Units units = syntheticUnits(64, 48, 60);

  nv_video_dec dec;
  ASSERT_EQ(dec.open("dec0", "h264"), 0);
  // Nothing consumes: the chain fills up and the feeder ends up waiting for an input buffer.
  auto feeder = std::async(std::launch::async, [&] { feed(dec, units); });
  auto taker = std::async(std::launch::async, [&] {
    NvBuffer* buf = nullptr;
    int r;
    while ((r = dec.dequeue_output_buff(buf, 0)) == 0) {  // keeps every picture it takes
    }
    return r;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(feeder.wait_for(0s), std::future_status::timeout);
  dec.abort();
  ASSERT_EQ(feeder.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(taker.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(taker.get(), -1);
  NvBuffer* buf = nullptr;
  EXPECT_EQ(dec.dequeue_input_buff(buf, 20), -1);
  EXPECT_EQ(dec.dequeue_output_buff(buf, 0), -1);
}

}  // namespace
