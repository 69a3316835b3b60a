// The encoder wrapper: what it writes, read back with FFmpeg.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <unistd.h>

#include "log_capture.h"
#include "media_fixture.h"
#include "stitcher/nv_video_enc.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace nvmm_test;
using namespace std::chrono_literals;

namespace {

// Encodes the pictures through the wrapper the way the stitch loop does: take a buffer, fill
// every plane (used byte count stride times height), queue it; then end of stream and close.
// Returns how many pictures were queued before the encoder refused one.
int encode(const std::vector<Picture>& pictures, const std::string& out, uint32_t bitrate,
           const char* fmt = "h264") {
  nv_video_enc enc;
  enc.set_resolution(pictures[0].width, pictures[0].height);
  enc.set_bitrate(bitrate);
  enc.set_out_filename(out);
  if (enc.open("enc", fmt) != 0) return -1;
  int queued = 0;
  for (const Picture& p : pictures) {
    NvBuffer* buf = nullptr;
    if (enc.dequeue_input_buff(buf, 0) != 0) break;
    toBuffer(p, *buf);
    for (uint32_t j = 0; j < buf->n_planes; ++j)
      buf->planes[j].bytesused = buf->planes[j].fmt.stride * buf->planes[j].fmt.height;
    enc.queue_intput_buff(buf);
    ++queued;
  }
  enc.send_eos();
  enc.close();
  return queued;
}

std::vector<Picture> sequence(int width, int height, int frames) {
  std::vector<Picture> v;
  for (int i = 0; i < frames; ++i) v.push_back(synthetic(width, height, i));
  return v;
}

}  // namespace

// The stream decodes to every frame at the requested size, High profile level 5.1, one
// reference frame, no B-frames, an IDR (with SPS and PPS before it) every 30 frames and no
// other intra frame, close to the input.
TEST(NvVideoEnc, WritesTheConfiguredH264Stream) {
  LogCapture log;
  const int kFrames = 65;
  const std::vector<Picture> input = sequence(320, 240, kFrames);
  const std::string out = testPath(".h264");
  {  // an existing longer file is truncated
    FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> junk(8 << 20, 0x5a);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(encode(input, out, 2000000), kFrames);

  const std::vector<uint8_t> stream = readFile(out);
  ASSERT_GT(stream.size(), 4u);
  EXPECT_LT(stream.size(), 8u << 20);
  const Decoded dec = decodeStreamFile(out);
  ASSERT_EQ(dec.pictures.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(dec.profile, FF_PROFILE_H264_HIGH);
  EXPECT_EQ(dec.level, 51);
  EXPECT_EQ(dec.refs, 1);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(dec.pictures[i].width, 320);
    EXPECT_EQ(dec.pictures[i].height, 240);
    EXPECT_NE(dec.pict_types[i], 'B') << i;
    EXPECT_GT(psnr(dec.pictures[i], input[i]), 35.0) << "frame " << i;
  }

  // Access units in order: parameter sets exactly before the IDR frames 0, 30 and 60.
  int picture = -1;
  bool sps = false, pps = false;
  for (const Nal& n : nalUnits(stream)) {
    if (n.type == 7) sps = true;
    if (n.type == 8) pps = true;
    if ((n.type == 1 || n.type == 5) && n.first_slice) {
      ++picture;
      const bool idr = picture % 30 == 0;
      EXPECT_EQ(n.type, idr ? 5 : 1) << "picture " << picture;
      EXPECT_EQ(sps && pps, idr) << "picture " << picture;
      sps = pps = false;
    }
  }
  EXPECT_EQ(picture + 1, kFrames);

  EXPECT_TRUE(log.has("INFO  enc open fmt:h264 w:320 h:240 bitrate:2000000 out file:" + out));
  EXPECT_TRUE(log.has("enc output plain eos"));
  EXPECT_TRUE(log.has("enc capture plane eos"));
  // The end-of-stream picture counts among the frames in, the empty last output not out.
  EXPECT_TRUE(log.has("enc close frames in:66 out:65"));
  EXPECT_FALSE(log.has("ERROR"));
}

// Level 5.1 up to the pictures it holds at 30 per second (32768 macroblocks), above that the
// lowest level that holds them, so that the stream never claims a level its pictures exceed.
TEST(NvVideoEnc, LevelHoldsThePictureSize) {
  struct Case {
    int width, height, level;
  };
  for (const Case& c : {Case{4096, 2048, 51}, Case{4096, 2064, 52}, Case{4096, 2320, 60}}) {
    const std::string out = testPath(".h264");
    ASSERT_EQ(encode(sequence(c.width, c.height, 1), out, 2000000), 1);
    const Decoded dec = decodeStreamFile(out);
    ASSERT_EQ(dec.pictures.size(), 1u) << c.width << "x" << c.height;
    EXPECT_EQ(dec.level, c.level) << c.width << "x" << c.height;
  }
}

// Fewer pictures than buffers: each is handed out fresh and send_eos still finds a free one.
// Without a file name the encoder runs and counts but writes nothing.
TEST(NvVideoEnc, FewPicturesAndNoOutputFile) {
  LogCapture log;
  const std::string out = testPath(".h264");
  ASSERT_EQ(encode(sequence(64, 48, 3), out, 500000), 3);
  EXPECT_EQ(decodeStreamFile(out).pictures.size(), 3u);
  EXPECT_TRUE(log.has("enc close frames in:4 out:3"));

  ASSERT_EQ(encode(sequence(64, 48, 5), "", 500000), 5);
  EXPECT_TRUE(log.has("enc close frames in:6 out:5"));
}

TEST(NvVideoEnc, H265StreamWithoutProfileOrLevel) {
  const std::string out = testPath(".h265");
  ASSERT_EQ(encode(sequence(64, 48, 4), out, 500000, "h265"), 4);
  const Decoded dec = decodeStreamFile(out, true);
  ASSERT_EQ(dec.pictures.size(), 4u);
  EXPECT_EQ(dec.pictures[0].width, 64);
}

TEST(NvVideoEnc, OpenFailures) {
  LogCapture log;
  {
    nv_video_enc enc;
    enc.set_resolution(64, 48);
    enc.set_bitrate(500000);
    EXPECT_EQ(enc.open("enc", "vp9"), -1);
    EXPECT_TRUE(log.has("ERROR unsupport fmt:vp9"));
  }
  {
    nv_video_enc enc;
    enc.set_resolution(64, 48);
    enc.set_bitrate(500000);
    enc.set_out_filename(testPath("/no/such/dir/out.h264"));
    EXPECT_EQ(enc.open("enc", "h264"), -1);
    EXPECT_TRUE(log.has("ERROR output file open error"));
    NvBuffer* buf = nullptr;
    EXPECT_EQ(enc.dequeue_input_buff(buf, 0), -1);
  }
  {
    nv_video_enc enc;  // odd size: refused by the encoder when the pictures start
    enc.set_resolution(63, 48);
    enc.set_bitrate(500000);
    EXPECT_EQ(enc.open("enc", "h264"), -1);
    EXPECT_TRUE(log.has("ERROR enc output plane setStreamStatus error"));
  }
}

// A frame the file does not take is an error line and aborts the encoder; nothing hangs.
TEST(NvVideoEnc, ShortWriteAbortsTheEncoder) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  LogCapture log;
  const std::vector<Picture> input = sequence(64, 48, 100);
  const int queued = encode(input, "/dev/full", 500000);
  EXPECT_LT(queued, 100);
  EXPECT_TRUE(log.has("ERROR enc write frame error"));
  EXPECT_TRUE(log.has("out:0"));
}

// An output file the encoder created is not left behind empty by a run without pictures,
// whether the stream was ended or the encoder stopped.
TEST(NvVideoEnc, CreatedOutputGoesWithARunWithoutPictures) {
  for (const bool ended : {true, false}) {
    const std::string out = testPath(".h264");
    std::remove(out.c_str());
    nv_video_enc enc;
    enc.set_resolution(64, 48);
    enc.set_bitrate(500000);
    enc.set_out_filename(out);
    ASSERT_EQ(enc.open("enc", "h264"), 0);
    EXPECT_EQ(access(out.c_str(), F_OK), 0) << "open checks the file by creating it";
    if (ended)
      enc.send_eos();
    else
      enc.abort();
    enc.close();
    EXPECT_EQ(enc.frames_out(), 0u);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << (ended ? "ended" : "stopped") << ": an empty output file was left";
  }
}

// An existing output file is touched only by the first access unit: an encoder that opens and
// ends without a picture leaves it as it was. A failed write is the encoder's own failure; a
// stop on request is not.
TEST(NvVideoEnc, ExistingOutputSurvivesARunWithoutPictures) {
  const std::string out = testPath(".h264");
  const std::vector<uint8_t> before(1000, 0x5a);
  {
    FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(before.data(), 1, before.size(), f);
    std::fclose(f);
  }
  {
    nv_video_enc enc;
    enc.set_resolution(64, 48);
    enc.set_bitrate(500000);
    enc.set_out_filename(out);
    ASSERT_EQ(enc.open("enc", "h264"), 0);
    enc.abort();
    enc.close();
    EXPECT_FALSE(enc.failed());
    EXPECT_EQ(enc.frames_out(), 0u);
  }
  EXPECT_EQ(readFile(out), before);

  if (access("/dev/full", W_OK) != 0) return;
  LogCapture log;
  nv_video_enc enc;
  enc.set_resolution(64, 48);
  enc.set_bitrate(500000);
  enc.set_out_filename("/dev/full");
  ASSERT_EQ(enc.open("enc", "h264"), 0);
  NvBuffer* buf = nullptr;
  ASSERT_EQ(enc.dequeue_input_buff(buf, 0), 0);
  toBuffer(synthetic(64, 48, 0), *buf);
  for (uint32_t j = 0; j < buf->n_planes; ++j) buf->planes[j].bytesused = buf->planes[j].fmt.sizeimage;
  enc.queue_intput_buff(buf);
  enc.send_eos();
  enc.close();
  EXPECT_TRUE(enc.failed());
  EXPECT_EQ(enc.frames_out(), 0u);
  EXPECT_TRUE(log.has("ERROR enc write frame error:/dev/full: No space left on device"));
}

TEST(NvVideoEnc, AbortFromAnotherThreadEndsTheWaitForAPictureBuffer) {
  nv_video_enc enc;
  enc.set_resolution(64, 48);
  enc.set_bitrate(500000);
  ASSERT_EQ(enc.open("enc", "h264"), 0);
  NvBuffer* buf = nullptr;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(enc.dequeue_input_buff(buf, 0), 0);
  auto waiter = std::async(std::launch::async, [&] {
    NvBuffer* b = nullptr;
    return enc.dequeue_input_buff(b, 0);  // all ten are held here: waits
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  enc.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);  // against a hang only
  EXPECT_EQ(waiter.get(), -1);
  enc.send_eos();  // does nothing once aborted
  enc.close();
}
