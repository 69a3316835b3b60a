// Every panorama of `stitcher` shows one instant: on frame-tagged recordings, each panorama is
// read back for the frame that each lens shows in it.

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline_fixture.h"

namespace {

using namespace orv_pipeline_test;

// Panorama k shows frame k of every lens, for each of the `count` panoramas written.
void expectOneInstantEach(const Recordings& rec, size_t count) {
  const fs::path out = rec.dir() / "out.h264";
  if (count == 0) {
    EXPECT_TRUE(!fs::exists(out) || fs::file_size(out) == 0);
    return;
  }
  const auto shown = FrameTags::read(out, 64, 32);
  ASSERT_EQ(shown.size(), count);
  for (size_t k = 0; k < shown.size(); ++k)
    for (int lens = 0; lens < 6; ++lens)
      EXPECT_EQ(shown[k][lens], static_cast<int>(k % FrameTags::kCycle)) << "panorama " << k << ", lens " << lens;
}

// B frames (pictures leave the decoder in another order than their units enter it), recordings
// whose times start elsewhere and count in other units: frame k of each lens is still one
// instant, and panorama k shows it.
TEST(Instants, EveryPanoramaShowsFrameKOfEachLens) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  Recordings rec("instants_equal", {});
  for (int n = 0; n < 6; ++n) rec.makeTagged(n, 12);
  rec.makeTagged(1, 12, "-output_ts_offset 7 -video_track_timescale 90000");
  rec.makeTagged(4, 12, "-bf 0 -video_track_timescale 1000");
  const Outcome r = rec.stitch(withDir(kRun, rec.dir().string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readText(rec.dir() / "log").find("ERROR"), std::string::npos);
  expectOneInstantEach(rec, 12);
}

// A lens without a picture for a frame set, whatever the cause, fails the run at that frame set
// with an ERROR line naming the file, the frame and its time; the panoramas before it each show
// one instant, and none after it is written.
struct LostPicture {
  const char* name;
  std::vector<int> frames;  // per lens; the lens that loses a picture has no B frames
  int lens;                 // the lens that loses a picture
  std::function<void(const Recordings&)> damage;
  std::string error;
  int written;
};

void PrintTo(const LostPicture& c, std::ostream* os) { *os << c.name; }

// Length prefix of the packet's first unit flipped: the demultiplexer finds no slice in it and
// skips the packet.
void breakPrefix(const Recordings& rec, int n, int index) { flipPacketBytes(rec, n, index, 0, 4); }

const std::vector<LostPicture> kLost = {
    // The decoder drops a picture of a lens longer than the shortest.
    {"DroppedInALongerLens", {30, 30, 40, 30, 30, 30}, 2, [](const Recordings& r) { corruptFrame(r, 2, 15); },
     "dec2: {dir}/origin_2.mp4 has no picture for frame 15 (1.500 s)", 15},
    // ... of the shortest lens.
    {"DroppedInTheShortestLens", {40, 40, 30, 40, 40, 40}, 2, [](const Recordings& r) { corruptFrame(r, 2, 15); },
     "dec2: {dir}/origin_2.mp4 has no picture for frame 15 (1.500 s)", 15},
    // ... the last picture of the shortest lens: its pictures end a frame early.
    {"LastOfTheShortestDropped", {40, 40, 40, 40, 40, 30}, 5, [](const Recordings& r) { corruptFrame(r, 5, 29); },
     "dec5: {dir}/origin_5.mp4 has no picture for frame 29 (2.900 s)", 29},
    // The demultiplexer skips a packet, in a long recording and in a short one whose decode
    // thread reaches its end (and reports it short) long before the run reaches that frame set.
    {"PacketSkipped", {80, 80, 80, 80, 80, 80}, 4, [](const Recordings& r) { breakPrefix(r, 4, 10); },
     "dec4: {dir}/origin_4.mp4 has no picture for frame 10 (1.000 s)", 10},
    {"PacketSkippedInAShortRecording", {30, 30, 30, 30, 12, 30}, 4, [](const Recordings& r) { breakPrefix(r, 4, 10); },
     "dec4: {dir}/origin_4.mp4 has no picture for frame 10 (1.000 s)", 10},
    // The first packet is skipped: the lens's pictures begin a key frame later. Its start comes
    // from the recording, not from its first picture.
    {"FirstPacketSkipped", {30, 30, 30, 80, 30, 30}, 3, [](const Recordings& r) { breakPrefix(r, 3, 0); },
     "dec3: {dir}/origin_3.mp4 has no picture for frame 0 (0.000 s): its next picture is from 1.000 s", 0},
    // Damaged slice data in a P frame (its last bytes, past the slice header): the decoder fills
    // in what it lost and hands the picture out marked, and the pictures predicted from it are
    // off too. None of them is stitched.
    {"DamagedPFrame", {30, 30, 30, 30, 30, 30}, 2, [](const Recordings& r) { flipPacketBytes(r, 2, 13, 20, 25); },
     "dec2: {dir}/origin_2.mp4: frame 13 (1.300 s) holds data that cannot be decoded", 13},
};

class InstantLost : public ::testing::TestWithParam<LostPicture> {};

TEST_P(InstantLost, FailsAtThatFrameSet) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const LostPicture& c = GetParam();
  Recordings rec(std::string("instants_") + c.name, {});
  for (int n = 0; n < 6; ++n) rec.makeTagged(n, c.frames[n], n == c.lens ? "-bf 0 -g 10" : "");
  c.damage(rec);
  const Outcome r = rec.stitch(withDir(kRun, rec.dir().string()));
  EXPECT_EQ(r.status, 255) << r.output;
  const std::string want = withDir(c.error, rec.dir().string());
  std::istringstream lines(r.output);
  bool found = false;
  for (std::string line; std::getline(lines, line);)
    found |= line.find(" ERROR ") != std::string::npos && line.find(want) != std::string::npos;
  EXPECT_TRUE(found) << "no ERROR line with \"" << want << "\" in\n" << r.output;
  const std::string count = std::to_string(c.written) + (c.written == 1 ? " panorama" : " panoramas");
  EXPECT_NE(r.output.find("run failed, " + count + " written"), std::string::npos) << r.output;
  expectOneInstantEach(rec, static_cast<size_t>(c.written));
}

INSTANTIATE_TEST_SUITE_P(Rows, InstantLost, ::testing::ValuesIn(kLost),
      [](const ::testing::TestParamInfo<LostPicture>& info) { return std::string(info.param.name); });

// A recording whose pictures become smaller inside it, with the new parameter sets in the
// stream: the decoder meets the new size (instead of reading the new slices with the old
// parameters), stops there, and the run fails at that frame with the panoramas before it intact.
TEST(Instants, PictureSizeChangeInsideARecordingStopsTheRun) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  Recordings rec("instants_size_change", {});
  for (int n = 0; n < 6; ++n)
    if (n != 2) rec.makeTagged(n, 30);
  rec.makeTagged(2, 15, "-bf 0", 0, "128x72", "h264");
  const std::string first = (rec.dir() / "first.h264").string();
  const Outcome moved = run("mv " + (rec.dir() / "tagged_2.h264").string() + " " + first);
  ASSERT_EQ(moved.status, 0) << moved.output;
  rec.makeTagged(2, 15, "-bf 0", 15, "96x54", "h264");
  const std::string second = (rec.dir() / "tagged_2.h264").string();
  const Outcome made = run("cat " + first + " " + second + " > " + (rec.dir() / "both.h264").string() +
        " && ffmpeg -nostdin -hide_banner -loglevel error -y -f h264 -framerate 10 -i " +
        (rec.dir() / "both.h264").string() + " -c copy " + rec.path(2));
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(rec.probe("origin_2.mp4"), "128,72,30");  // the header gives the first size only

  const Outcome r = rec.stitch(withDir(kRun, rec.dir().string()));
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("ERROR dec2: " + rec.path(2) + ": the picture size changes at frame 15 (1.500 s)"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("run failed, 15 panoramas written"), std::string::npos) << r.output;
  expectOneInstantEach(rec, 15);
}

}  // namespace
