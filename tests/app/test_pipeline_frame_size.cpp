// `stitcher` on a recording with one frame near the size of the decoder's input buffer (2 MiB):
// FFmpeg's parser reads a little past the bytes it is given, so the buffer carries FFmpeg's
// padding beyond the bytes it holds. A frame that fills the buffer is stitched; one byte more is
// refused with an ERROR line.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/orvdemux.h"
#include "pipeline_fixture.h"

namespace {

using namespace orv_pipeline_test;

constexpr long kDecoderInputBuffer = 2097152;  // the decoder's input buffer
constexpr int kBigFrameIndex = 3;  // the frame made big, in decoding order
constexpr int kBigFrameLensFrames = 6;

struct FrameSizeCase {
  const char* name;
  long bytes;     // frame kBigFrameIndex of lens 2 as the decoder receives it
  bool stitched;  // all six panoramas written; else the frame is refused
};

// The length of video frame `index` as the demultiplexer delivers it (with start codes, as the
// stitcher reads), -1 when it has none.
long deliveredLength(const std::string& path, int index) {
  orv_demux demux;
  if (demux.open(path.c_str(), true, nullptr) != 0) return -1;
  std::shared_ptr<orv_demux_frame> frame;
  for (int i = 0; demux.get_next_frame(frame) == 0;) {
    if (frame->type != orv_demux_frame::TYPE_VIDEO) continue;
    if (i++ == index) return frame->length;
  }
  return -1;
}

// Lens 2's recording: a bare stream from libx264 with a filler unit after the slice of frame
// kBigFrameIndex, put into MP4 by FFmpeg; the filler is sized so that the frame is delivered with
// exactly `bytes` bytes.
void makeBigFrameRecording(const Recordings& rec, long bytes) {
  const fs::path base = rec.dir() / "lens2.h264", padded = rec.dir() / "lens2_padded.h264";
  Outcome r = run(ffmpegTo("-f lavfi -i testsrc=size=128x72:rate=10 -frames:v " + std::to_string(kBigFrameLensFrames) +
                               " -c:v libx264 -bf 0 -pix_fmt yuv420p -f h264",
                           base));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string stream = readText(base);
  // The end of the slice of frame kBigFrameIndex: the start code of the unit after it.
  std::vector<size_t> units;  // offsets of the units' first bytes
  for (size_t i = 0; i + 3 <= stream.size(); ++i)
    if (stream.compare(i, 3, std::string("\0\0\1", 3)) == 0) units.push_back(i + 3);
  size_t slice_end = std::string::npos;
  int slices = 0;
  for (size_t k = 0; k < units.size(); ++k) {
    const int type = stream[units[k]] & 0x1F;
    if ((type == 1 || type == 5) && slices++ == kBigFrameIndex) {
      slice_end = k + 1 < units.size() ? units[k + 1] - 3 : stream.size();
      if (k + 1 < units.size() && stream[slice_end - 1] == 0) --slice_end;  // a 4-byte start code
      break;
    }
  }
  ASSERT_NE(slice_end, std::string::npos);
  long filler = bytes - 4096;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Filler data: a unit of type 12 of 0xFF bytes and its stop bit.
    const std::string unit = std::string("\0\0\0\1\x0c", 5) + std::string(filler, '\xff') + "\x80";
    std::ofstream(padded, std::ios::binary) << stream.substr(0, slice_end) << unit << stream.substr(slice_end);
    r = run(ffmpegTo("-r 10 -f h264 -i " + shellQuoted(padded.string()) + " -c copy", rec.path(2)));
    ASSERT_EQ(r.status, 0) << r.output;
    const long got = deliveredLength(rec.path(2), kBigFrameIndex);
    ASSERT_GT(got, 0);
    if (got == bytes) break;
    filler += bytes - got;
  }
  ASSERT_EQ(deliveredLength(rec.path(2), kBigFrameIndex), bytes);
  fs::remove(base);
  fs::remove(padded);
}

class BigFrame : public ::testing::TestWithParam<FrameSizeCase> {};

TEST_P(BigFrame, IsStitchedUpToTheBufferSizeAndRefusedAfter) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const FrameSizeCase& c = GetParam();
  Recordings rec(std::string("frame_size_") + c.name, {kBigFrameLensFrames, kBigFrameLensFrames, 0, kBigFrameLensFrames, kBigFrameLensFrames, kBigFrameLensFrames});
  makeBigFrameRecording(rec, c.bytes);
  const Outcome r = rec.stitch("-w 64 -h 32 -i . -o out.h264 -b 1");
  const std::string last = lastLine(r.output);
  if (c.stitched) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(last.find("INFO  main exit, " + std::to_string(kBigFrameLensFrames) + " panoramas written to out.h264"),
              std::string::npos)
        << r.output;
  } else {
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_NE(r.output.find("ERROR demux:2 ./origin_2.mp4: video frame 3 of " + std::to_string(c.bytes) +
                            " bytes exceeds the decoder's input buffer"),
              std::string::npos)
        << r.output;
    EXPECT_NE(last.find("ERROR run failed, "), std::string::npos) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BigFrame,
                         ::testing::Values(FrameSizeCase{"SixBytesShortOfTheBuffer", kDecoderInputBuffer - 6, true},
                                           FrameSizeCase{"FillsTheBuffer", kDecoderInputBuffer, true},
                                           FrameSizeCase{"OneByteOverTheBuffer", kDecoderInputBuffer + 1, false}),
                         ByName());

}  // namespace
