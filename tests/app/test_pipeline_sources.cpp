// The same recordings give the same run whatever their source: a file, or a FIFO that a writer
// feeds; a container with picture times, or a bare H.264 stream (or packets) without them. On
// frame-tagged recordings, each panorama is read back for the frame that each lens shows in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline_fixture.h"

namespace {

using namespace orv_pipeline_test;

// Frame-tagged source of lens n, its pictures passed through `filter` too (which may drop them
// or change their times: the recording keeps the times it leaves).
std::string sourcesFiltered(int n, const std::string& filter) {
  std::string source = FrameTags::source(n, "128x72", 0);
  source.insert(source.rfind('"'), "," + filter);
  return source;
}

// Makes recording n of `frames` tagged pictures through `filter` ("" none) in MP4 with `args`,
// then copies its streams into `container` ("matroska", "mpegts", "h264" for a bare stream of
// start codes) at the recording's place; "mp4" keeps it. `copy`: further options of that copy.
void makeSource(const Recordings& rec, int n, int frames, const std::string& filter, const std::string& args,
                const std::string& container, const std::string& copy = "") {
  const std::string source = filter.empty() ? FrameTags::source(n, "128x72", 0) : sourcesFiltered(n, filter);
  rec.make(n, source + " -frames:v " + std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p -fps_mode passthrough " +
                  args);
  if (container == "mp4") return;
  const std::string whole = (rec.dir() / ("whole_" + std::to_string(n) + ".mp4")).string();
  const std::string bsf = container == "h264" ? " -bsf:v h264_mp4toannexb,dump_extra=freq=keyframe" : "";
  const Outcome r = run("mv " + shellQuoted(rec.path(n)) + " " + shellQuoted(whole) + " && " +
                        ffmpegTo(copy + " -i " + shellQuoted(whole) + " -c copy -an" + bsf + " -f " + container, rec.path(n)));
  ASSERT_EQ(r.status, 0) << r.output;
}

// Clears the time flags of every video PES header of the MPEG-TS recording n: its packets reach
// the demultiplexer without presentation (or decoding) times. The count of headers cleared.
int clearPresentationTimes(const Recordings& rec, int n) {
  std::string bytes = readText(rec.path(n));
  int cleared = 0;
  for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    auto* p = reinterpret_cast<unsigned char*>(&bytes[at]);
    if (p[0] != 0x47 || !(p[1] & 0x40)) continue;  // a PES header starts where a unit starts
    const int control = (p[3] >> 4) & 3;
    size_t payload = 4 + ((control & 2) ? 1 + p[4] : 0);
    if (!(control & 1) || payload + 9 > 188) continue;
    if (p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1 && (p[payload + 3] & 0xF0) == 0xE0) {
      p[payload + 7] &= 0x3F;  // PTS_DTS_flags: none
      ++cleared;
    }
  }
  std::ofstream(rec.path(n), std::ios::binary) << bytes;
  return cleared;
}

// The tagged recordings cut at 1.5 s without decoding: 26 frames in open GOPs of 15 with B
// frames, so that the cut begins at frame 15, an I-frame that is not an IDR picture, and the
// B frames decoded after it are shown before it and refer to frame 14, which the cut left out.
// 11 frames are shown, from 15 on.
const std::string kOpenGops = "-g 15 -bf 3 -x264-params open-gop=1:scenecut=0";

struct SourceCase {
  const char* name;
  std::function<void(const Recordings&)> make;  // makes the six recordings
  std::vector<int> fifos;                        // the lenses read through FIFOs
  int status;
  std::string error;  // in an ERROR line naming lens `lens` ("{dir}" for the folder); "" for none
  int lens;           // the only lens any ERROR line names
  int written;
  int first;  // the frame every lens shows in panorama 0
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// Six tagged lenses of `frames` at 10 per second made by makeSource with `args`, `container` and
// `copy`; lens `lens` made by `one` instead.
std::function<void(const Recordings&)> sixLenses(int frames, const std::string& args, const std::string& container,
                                                 const std::string& copy, int lens = -1,
                                                 std::function<void(const Recordings&, int)> one = nullptr) {
  return [=](const Recordings& rec) {
    for (int n = 0; n < 6; ++n) {
      if (n == lens) {
        one(rec, n);
      } else {
        makeSource(rec, n, frames, "", args, container, copy);
      }
    }
  };
}

// A lens that loses frame 5 of 12 (its times keep the gap), one whose times pause for a second
// after frame 4, in Matroska (whose index holds key frames only: the rate comes from the first
// frames read ahead), as files and through FIFOs: the lens is named where its picture is
// missing. Bare open-GOP cuts start at their first I-frame without counting the leading frames
// they cannot show as lost, as files and through FIFOs. A damaged bare stream is named with the
// frame's time at the rate of the stitch; an MPEG-TS lens without presentation times is timed
// by its pictures' order.
const std::vector<SourceCase> kSources = {
    {"MatroskaDropAsFiles",
     sixLenses(12, "", "matroska", "", 2, [](const Recordings& r, int n) { makeSource(r, n, 12, "select=not(eq(n\\,5))", "", "matroska"); }),
     {}, 255, "dec2: {dir}/origin_2.mp4 has no picture for frame 5 (0.500 s): its next picture is from 0.600 s", 2, 5, 0},
    {"MatroskaDropThroughFifos",
     sixLenses(12, "", "matroska", "", 2, [](const Recordings& r, int n) { makeSource(r, n, 12, "select=not(eq(n\\,5))", "", "matroska"); }),
     {0, 1, 2, 3, 4, 5}, 255,
     "dec2: {dir}/origin_2.mp4 has no picture for frame 5 (0.500 s): its next picture is from 0.600 s", 2, 5, 0},
    {"MatroskaPauseThroughFifos",
     sixLenses(12, "", "matroska", "", 2,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "settb=1/1000,setpts=N*100+1000*gte(N\\,5)",
                            "-enc_time_base 1/1000 -video_track_timescale 1000", "matroska");
               }),
     {0, 1, 2, 3, 4, 5}, 255,
     "dec2: {dir}/origin_2.mp4 has no picture for frame 5 (0.500 s): its next picture is from 1.500 s", 2, 5, 0},
    {"BareOpenGopCutsAsFiles",
     sixLenses(26, kOpenGops, "h264", "-ss 1.5"), {}, 0, "", -1, 11, 15},
    {"BareOpenGopCutsThroughFifos",
     sixLenses(26, kOpenGops, "h264", "-ss 1.5"), {0, 1, 2, 3, 4, 5}, 0, "", -1, 11, 15},
    {"DamagedBareStream",
     sixLenses(12, "", "h264", "", 2,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "-bf 0 -g 10", "h264");
                 flipPacketBytes(r, n, 7, 20, 25);  // its slice data, past the slice header
               }),
     {}, 255, "dec2: {dir}/origin_2.mp4: frame 7 (0.700 s) holds data that cannot be decoded", 2, 7, 0},
    {"TransportStreamWithoutPresentationTimes",
     sixLenses(12, "", "mp4", "", 3,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "", "mpegts");
                 EXPECT_EQ(clearPresentationTimes(r, n), 12);
               }),
     {}, 0, "", -1, 12, 0},
};

class SourceRuns : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceRuns, GiveTheRunOfTheRecordings) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const SourceCase& c = GetParam();
  Recordings rec(std::string("sources_") + c.name, {});
  c.make(rec);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::unique_ptr<Fifo>> fifos;
  // Each writer sends its recording and ends, as `cat` from a file does.
  for (int n : c.fifos)
    fifos.push_back(std::make_unique<Fifo>(rec, n, "cat real_" + std::to_string(n) + ".mp4; exit"));
  // Where no gap is bridged, so that each lens is named where it has no picture.
  const Outcome r = rec.stitchStrictly();
  expectRunNamingOneLens(r, rec, c.lens, c.error, c.status, c.written);
  const auto shown = FrameTags::read(rec.dir() / "out.h264", 64, 32);
  ASSERT_EQ(shown.size(), static_cast<size_t>(c.written));
  for (size_t k = 0; k < shown.size(); ++k)
    for (int lens = 0; lens < 6; ++lens)
      EXPECT_EQ(shown[k][lens], static_cast<int>((c.first + k) % FrameTags::kCycle)) << "panorama " << k << ", lens " << lens;
}

INSTANTIATE_TEST_SUITE_P(Rows, SourceRuns, ::testing::ValuesIn(kSources),
      [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

}  // namespace
