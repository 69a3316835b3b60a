// Every panorama of `stitcher` shows one instant: on frame-tagged recordings, each panorama is
// read back for the frame that each lens shows in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pipeline_fixture.h"

namespace {

using namespace orv_pipeline_test;

// Panorama k shows frame k of every lens (frame first + k of lens `apart`, when given), for each
// of the `count` panoramas written.
void expectOneInstantEach(const Recordings& rec, size_t count, int apart = -1, int first = 0) {
  const fs::path out = rec.dir() / "out.h264";
  if (count == 0) {
    EXPECT_TRUE(!fs::exists(out) || fs::file_size(out) == 0);
    return;
  }
  const auto shown = FrameTags::read(out, 64, 32);
  ASSERT_EQ(shown.size(), count);
  for (size_t k = 0; k < shown.size(); ++k)
    for (int lens = 0; lens < 6; ++lens)
      EXPECT_EQ(shown[k][lens], static_cast<int>((k + (lens == apart ? first : 0)) % FrameTags::kCycle))
          << "panorama " << k << ", lens " << lens;
}

// B frames (pictures leave the decoder in another order than their units enter it), recordings
// whose times start elsewhere (all of them 7 s late alike: a common offset) and count in other
// units: frame k of each lens is still one instant, and panorama k shows it.
TEST(Instants, EveryPanoramaShowsFrameKOfEachLens) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  Recordings rec("instants_equal", {});
  for (int n = 0; n < 6; ++n) rec.makeTagged(n, 12, "-output_ts_offset 7");
  rec.makeTagged(1, 12, "-output_ts_offset 7 -video_track_timescale 90000");
  rec.makeTagged(4, 12, "-output_ts_offset 7 -bf 0 -video_track_timescale 1000");
  const Outcome r = rec.stitch(withDir(kRun, rec.dir().string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readText(rec.dir() / "log").find("ERROR"), std::string::npos);
  expectOneInstantEach(rec, 12);
}

// ffprobe's entries of recording n, one value per line (e.g. "packet=flags").
std::vector<std::string> probeEntries(const Recordings& rec, int n, const std::string& what, const std::string& entries) {
  const Outcome r = run("ffprobe -v error -select_streams v:0 " + what + " -show_entries " + entries +
                        " -of csv=p=0 " + shellQuoted(rec.path(n)));
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> values;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) values.push_back(line);
  return values;
}

// Makes recording n of `frames` tagged pictures passed through `filter` too, which may drop
// pictures or change their times: the recording keeps the times it leaves. `args` go to the
// encoder.
void makeFiltered(const Recordings& rec, int n, int frames, const std::string& filter, const std::string& args = "") {
  std::string source = FrameTags::source(n, "128x72", 0);
  source.insert(source.rfind('"'), "," + filter);
  rec.make(n, source + " -frames:v " + std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p -fps_mode passthrough " +
                  args);
}

// Makes recording n of 12 tagged pictures whose times, in milliseconds, are `setpts` (an
// expression of the picture number N).
void makeRetimed(const Recordings& rec, int n, const std::string& setpts) {
  makeFiltered(rec, n, 12, "settb=1/1000,setpts=" + setpts, "-enc_time_base 1/1000 -video_track_timescale 1000");
}

// Where no gap is bridged, a lens without a picture for a frame set, whatever the cause, fails
// the run at that frame set with an ERROR line naming the file, the frame and its time; the
// panoramas before it each show one instant, and none after it is written.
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
    // The recording misses frame 15, and its picture times keep the gap. Its frame rate is
    // still that of the others: the run stitches up to the gap and names the lens there.
    {"OneFrameDropped", {30, 30, 30, 30, 30, 30}, 3,
     [](const Recordings& r) {
       makeFiltered(r, 3, 30, "select=not(eq(n\\,15))");
       const auto times = probeEntries(r, 3, "-show_packets", "packet=pts_time");
       ASSERT_EQ(times.size(), 30u);
       EXPECT_EQ(std::count_if(times.begin(), times.end(),
                               [](const std::string& t) { return std::lround(std::stod(t) * 10) == 15; }),
                 0);
     },
     "dec3: {dir}/origin_3.mp4 has no picture for frame 15 (1.500 s): its next picture is from 1.600 s", 15},
    // The first packet is skipped: the lens's pictures begin a key frame later. Its start comes
    // from the recording, not from its first picture.
    {"FirstPacketSkipped", {30, 30, 30, 80, 30, 30}, 3, [](const Recordings& r) { breakPrefix(r, 3, 0); },
     "dec3: {dir}/origin_3.mp4 has no picture for frame 0 (0.000 s): a frame of its recording before its next "
     "picture cannot be read: its next picture is from 1.000 s",
     0},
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
  const Outcome r = rec.stitchStrictly();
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

// Damage spreads: every picture decoded after a damaged frame that others are predicted from is
// damaged too, up to the next key frame, whether it is shown before the damaged frame (B frames)
// or the damaged frame is never shown (it lies before the start of a trimmed recording). Where no
// gap is bridged, the run stops at the first frame FFmpeg's own decode of the lens shows damaged,
// naming that lens, the frame and its time, and the panoramas before it are those of the run
// without the damage.
struct SpreadingDamage {
  const char* name;
  std::string codec;  // lens 2's encoding (FFmpeg's test pattern, 10 frames per second)
  int frames;         // of lens 2; the other lenses have as many as it shows
  double trim;        // seconds cut from lens 2's start with an edit list (0: none)
  int packet;         // the damaged video packet of lens 2, in decoding order
  int frame;          // the first damaged frame lens 2 shows, where the run stops
  const char* time;   // of that frame
};

void PrintTo(const SpreadingDamage& c, std::ostream* os) { *os << c.name; }

// Two B frames between P frames, decoded as I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 P15 B13 B14.
const std::string kTwoBFrames = "-g 30 -bf 2 -x264-params b-adapt=0:scenecut=0";

const std::vector<SpreadingDamage> kSpreading = {
    // P frame 12: B frames 10 and 11, decoded after it, are predicted from it.
    {"PFrameBeforeItsBFrames", kTwoBFrames, 16, 0, 10, 10, "1.000 s"},
    // The last P frame (15) and the B frames 13 and 14 before it.
    {"LastPFrame", kTwoBFrames, 16, 0, 13, 13, "1.300 s"},
    // Frame 3 of 20, before the start at 0.5 s: never shown, but every shown frame (from 5 on)
    // is predicted from it.
    {"BeforeTheEditListStart", "-bf 0 -g 60", 20, 0.5, 3, 0, "0.000 s"},
};

// How many samples of two pictures of the same size are more than 8 levels apart.
size_t samplesOff(const std::string& a, const std::string& b) {
  size_t off = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    off += std::abs(static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i])) > 8;
  return off;
}

class DamageSpreads : public ::testing::TestWithParam<SpreadingDamage> {};

TEST_P(DamageSpreads, RunStopsAtTheFirstFrameItReaches) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const SpreadingDamage& c = GetParam();
  const int shown = c.frames - static_cast<int>(std::lround(c.trim * 10));
  std::vector<int> frames(6, shown);
  frames[2] = 0;
  Recordings rec(std::string("spreading_") + c.name, frames);
  rec.make(2, "-f lavfi -i testsrc=size=128x72:rate=10 -vf hue=h=120 -frames:v " + std::to_string(c.frames) +
                  " -c:v libx264 -pix_fmt yuv420p " + c.codec);
  if (c.trim > 0) {
    const std::string whole = (rec.dir() / "whole.mp4").string();
    const Outcome cut = run("mv " + shellQuoted(rec.path(2)) + " " + shellQuoted(whole) + " && " +
                            ffmpegTo("-ss " + std::to_string(c.trim) + " -i " + shellQuoted(whole) + " -c copy", rec.path(2)));
    ASSERT_EQ(cut.status, 0) << cut.output;
  }
  // The run without the damage, for the panoramas to compare with.
  if (c.frame > 0) {
    const Outcome clean = rec.stitch(withDir(kRun, rec.dir().string()));
    ASSERT_EQ(clean.status, 0) << clean.output;
    fs::rename(rec.dir() / "out.h264", rec.dir() / "clean.h264");
  }
  const auto clean_lens = decodePictures(rec.path(2), 128, 72);
  ASSERT_EQ(clean_lens.size(), static_cast<size_t>(shown));

  scramblePacketBytes(rec, 2, c.packet, 16, 1);
  // FFmpeg's own decode: the damage first shows at that frame, and no frame before it changes.
  const auto damaged_lens = decodePictures(rec.path(2), 128, 72);
  ASSERT_EQ(damaged_lens.size(), clean_lens.size());
  for (int k = 0; k < c.frame; ++k) ASSERT_EQ(damaged_lens[k], clean_lens[k]) << "lens 2, frame " << k;
  ASSERT_GT(samplesOff(damaged_lens[c.frame], clean_lens[c.frame]), 0u) << "the damage does not reach frame " << c.frame;

  const Outcome r = rec.stitchStrictly();
  EXPECT_EQ(r.status, 255) << r.output;
  const auto errors = errorLines(r.output);
  const std::string want = "dec2: " + rec.path(2) + ": frame " + std::to_string(c.frame) + " (" + c.time +
                           ") holds data that cannot be decoded, or is predicted from a frame that does";
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) { return line.find(want) != std::string::npos; }))
      << "no ERROR line with \"" << want << "\" in\n" << r.output;
  for (const std::string& line : errors)
    for (int n : {0, 1, 3, 4, 5}) EXPECT_EQ(line.find("origin_" + std::to_string(n)), std::string::npos) << line;
  EXPECT_NE(lastLine(r.output).find("run failed, " + std::to_string(c.frame) + " panoramas written"), std::string::npos)
      << r.output;
  // The panoramas written are the clean run's, frame by frame (the encoder, which sees a shorter
  // run, may round a level or two apart).
  if (c.frame == 0) {
    EXPECT_FALSE(fs::exists(rec.dir() / "out.h264"));
    return;
  }
  const auto panoramas = decodePictures(rec.dir() / "out.h264", 64, 32);
  const auto clean_panoramas = decodePictures(rec.dir() / "clean.h264", 64, 32);
  ASSERT_EQ(panoramas.size(), static_cast<size_t>(c.frame));
  for (size_t k = 0; k < panoramas.size(); ++k) EXPECT_EQ(samplesOff(panoramas[k], clean_panoramas[k]), 0u) << "panorama " << k;
}

INSTANTIATE_TEST_SUITE_P(Rows, DamageSpreads, ::testing::ValuesIn(kSpreading),
      [](const ::testing::TestParamInfo<SpreadingDamage>& info) { return std::string(info.param.name); });

// The timing of one lens made apart from five plain ones (12 tagged frames at 10 per second):
// a recording trimmed by an edit list stitches from its own start; a lens whose frame rate, or
// whose picture times, do not fit the rig is named, and only that lens, however early its
// pictures come (one lens that runs early must not make the other five the culprits); picture
// times that jitter by a few milliseconds are no fault.
struct LensTiming {
  const char* name;
  int lens;                                               // the lens made apart
  std::function<void(const Recordings&, int lens)> make;  // makes recording `lens`
  int status;
  std::string error;  // in the one ERROR line naming a lens ("{dir}" for the folder); "" for none
  int written;
  int first;  // the frame of the lens apart that panorama 0 shows
  bool strict = false;  // no gap is bridged (ORV_GAP_LIMIT_MS=0)
  bool fifo = false;    // the lens apart is read through a FIFO, which a writer feeds its recording
};

void PrintTo(const LensTiming& c, std::ostream* os) { *os << c.name; }

// Lens n of 40 tagged pictures with `args` for the muxer, and 4 s of audio, a key frame every 30
// and no B frames: its video lost packets 0 to 14 (1.5 s), its audio none, so that the audio of
// those 1.5 s (more than 64 packets) comes before the first video frame. (The key frame 30 it
// keeps gives its index a list of key frames: the index is then read for the rate.)
void makeAudioFirst(const Recordings& rec, int n, const std::string& args) {
  rec.make(n, "-f lavfi -i sine=sample_rate=48000:duration=4 " + FrameTags::source(n, "128x72", 0) +
                  " -map 1:v -map 0:a -t 4 -c:v libx264 -pix_fmt yuv420p -g 30 -bf 0 -c:a aac "
                  "-bsf:v \"noise=drop=lt(n\\,15)\" " + args);
  // "stream_index" per packet, in the order FFmpeg delivers them: more than 64 of audio (1) first.
  const Outcome order = run("ffprobe -v error -show_entries packet=stream_index -of csv=p=0 " + shellQuoted(rec.path(n)));
  std::istringstream lines(order.output);
  int audio = 0;
  for (std::string line; std::getline(lines, line) && line.rfind('0', 0) != 0;) audio += line.rfind('1', 0) == 0;
  EXPECT_GT(audio, 64) << order.output;
}

// The type of the first coded slice of recording n's first packet: 5 for an IDR picture.
int firstSliceType(const Recordings& rec, int n) {
  const auto packets = videoPackets(rec, n);
  if (packets.empty()) return -1;
  std::ifstream f(rec.path(n), std::ios::binary);
  std::vector<unsigned char> data(static_cast<size_t>(packets[0].second));
  f.seekg(packets[0].first);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Units with 4-byte length prefixes.
  for (size_t at = 0; at + 5 <= data.size();) {
    const size_t length = (size_t(data[at]) << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    const int type = data[at + 4] & 0x1F;
    if (type == 1 || type == 5) return type;
    at += 4 + length;
  }
  return -1;
}

// Makes recording n of 26 tagged pictures in open GOPs of 15 frames with B frames, and cuts it
// at 1.5 s without decoding (`cut`: further output options): it begins at frame 15, an I-frame
// that is not an IDR picture, and the B frames decoded after it are shown before it and refer
// to frame 14, which the cut left out. Its 11 shown pictures begin with frame 15: it is the
// shortest recording, whose end the run checks.
void makeOpenGopCut(const Recordings& rec, int n, const std::string& x264_params, const std::string& cut) {
  rec.makeTagged(n, 26, "-g 15 -bf 3 -x264-params open-gop=1:scenecut=0" + x264_params);
  const std::string whole = (rec.dir() / "whole.mp4").string();
  const Outcome made = run("mv " + shellQuoted(rec.path(n)) + " " + shellQuoted(whole) + " && " +
                           ffmpegTo("-ss 1.5 -i " + shellQuoted(whole) + " -c copy " + cut, rec.path(n)));
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(firstSliceType(rec, n), 1);
  const auto flags = probeEntries(rec, n, "-show_packets", "packet=flags");
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags[0].substr(0, 1), "K");
}

// Makes the edit list of recording n (an MP4 with one video track) start `seconds` into its
// media: the media time of its first entry that is not empty.
void moveEditListStart(const Recordings& rec, int n, double seconds) {
  std::string bytes = readText(rec.path(n));
  auto get = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int k = 0; k < width; ++k) v = (v << 8) | static_cast<uint8_t>(bytes[at + k]);
    return v;
  };
  const size_t mdhd = bytes.find("mdhd"), elst = bytes.find("elst");
  ASSERT_NE(mdhd, std::string::npos);
  ASSERT_NE(elst, std::string::npos) << "no edit list";
  const uint64_t timescale = get(mdhd + 4 + 4 + (bytes[mdhd + 4] == 1 ? 16 : 8), 4);
  const int width = bytes[elst + 4] == 1 ? 8 : 4;  // of the duration and the media time
  size_t entry = elst + 12;
  for (uint64_t e = get(elst + 8, 4); e > 0; --e, entry += 2 * width + 4) {
    const uint64_t media_time = get(entry + width, width);
    if (media_time >> (8 * width - 1)) continue;  // -1: an empty edit
    const uint64_t start = static_cast<uint64_t>(seconds * static_cast<double>(timescale));
    for (int k = 0; k < width; ++k) bytes[entry + width + k] = static_cast<char>(start >> (8 * (width - 1 - k)));
    std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << bytes;
    return;
  }
  FAIL() << "no edit with media";
}

// Makes recording n of 12 tagged pictures whose decoding times keep 10 frames per second, as its
// index says (the rate the run checks at open), while its picture times step by 100 + `ms`
// milliseconds: a lens whose clock runs at another rate, 5 % apart, shown by its picture times.
void makeDrifting(const Recordings& rec, int n, int ms) {
  rec.makeTagged(n, 12, "-bf 0");
  const std::string plain = (rec.dir() / "plain.mp4").string();
  const std::string step = std::to_string(std::abs(ms)) + "/1000/TB";
  const std::string pts = ms > 0 ? "PTS+N*" + step : "PTS+(11-N)*" + step;
  const Outcome made = run("mv " + shellQuoted(rec.path(n)) + " " + shellQuoted(plain) + " && " +
                           ffmpegTo("-i " + shellQuoted(plain) + " -c copy -bsf:v \"setts=pts=" + pts + "\"", rec.path(n)));
  ASSERT_EQ(made.status, 0) << made.output;
  const auto times = probeEntries(rec, n, "-show_packets", "packet=pts_time,dts_time");
  ASSERT_EQ(times.size(), 12u);
  auto at = [&](size_t k, size_t field) { return std::stod(times[k].substr(field ? times[k].find(',') + 1 : 0)); };
  EXPECT_NEAR(at(11, 1) - at(0, 1), 1.1, 0.002);                     // decoding times
  EXPECT_NEAR(at(11, 0) - at(0, 0), 1.1 + 11 * ms / 1000.0, 0.002);  // picture times
}

// Stores the first two fragments (moof and mdat) of the fragmented MP4 recording n the other way
// round, the base offsets of their track fragments (tfhd) moved with them: the frames of the
// second come first, then those of the first.
void swapFirstFragments(const Recordings& rec, int n) {
  std::string bytes = readText(rec.path(n));
  auto get = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int k = 0; k < width; ++k) v = (v << 8) | static_cast<uint8_t>(bytes[at + k]);
    return v;
  };
  // The top-level boxes: where each begins and its type.
  std::vector<std::pair<size_t, std::string>> boxes;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint64_t size = get(at, 4);
    ASSERT_GE(size, 8u) << "a box of 64-bit size or to the end at " << at;
    boxes.emplace_back(at, bytes.substr(at + 4, 4));
    at += size;
  }
  boxes.emplace_back(bytes.size(), "");
  std::vector<std::pair<size_t, size_t>> fragments;  // [begin, end)
  for (size_t k = 0; k + 2 < boxes.size(); ++k)
    if (boxes[k].second == "moof" && boxes[k + 1].second == "mdat") fragments.emplace_back(boxes[k].first, boxes[k + 2].first);
  ASSERT_GE(fragments.size(), 2u);
  ASSERT_EQ(fragments[0].second, fragments[1].first);
  std::string first = bytes.substr(fragments[0].first, fragments[0].second - fragments[0].first);
  std::string second = bytes.substr(fragments[1].first, fragments[1].second - fragments[1].first);
  // Each fragment moves by the other's size; an absolute base offset moves with it.
  auto move = [&](std::string& fragment, int64_t by) {
    const size_t tfhd = fragment.find("tfhd");
    ASSERT_NE(tfhd, std::string::npos);
    if (!(static_cast<uint8_t>(fragment[tfhd + 7]) & 1)) return;  // base-data-offset-present
    uint64_t base = 0;
    for (int k = 0; k < 8; ++k) base = (base << 8) | static_cast<uint8_t>(fragment[tfhd + 12 + k]);
    base += static_cast<uint64_t>(by);
    for (int k = 0; k < 8; ++k) fragment[tfhd + 12 + k] = static_cast<char>(base >> (8 * (7 - k)));
  };
  move(first, static_cast<int64_t>(second.size()));
  move(second, -static_cast<int64_t>(first.size()));
  bytes.replace(fragments[0].first, first.size() + second.size(), second + first);
  std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << bytes;
}

const std::vector<LensTiming> kTiming = {
    // Cut at 0.55 s from 18 frames without copying a new key frame: the frames from the key
    // frame at 0 on are kept, the 6 before the cut marked for discarding by the edit list. Its
    // 12 shown pictures begin with frame 6. Lens 0: its end is the one the run meets first.
    {"TrimmedByAnEditList", 0,
     [](const Recordings& rec, int n) {
       rec.makeTagged(n, 18);
       const std::string whole = (rec.dir() / "whole.mp4").string();
       const Outcome cut = run("mv " + shellQuoted(rec.path(n)) + " " + shellQuoted(whole) + " && " +
                               ffmpegTo("-ss 0.55 -i " + shellQuoted(whole) + " -c copy", rec.path(n)));
       ASSERT_EQ(cut.status, 0) << cut.output;
       const Outcome trace = run("ffprobe -v trace " + shellQuoted(rec.path(n)));
       EXPECT_NE(trace.output.find("type:'elst'"), std::string::npos) << "no edit list";
       // "pts,flags" per packet: those placed before the start are marked for discarding.
       const auto packets = probeEntries(rec, n, "-show_packets", "packet=pts,flags");
       ASSERT_EQ(packets.size(), 18u);
       int discarded = 0;
       for (const std::string& p : packets) {
         const bool discard = p.find('D') != std::string::npos;
         EXPECT_EQ(discard, std::stol(p) < 0) << p;
         discarded += discard;
       }
       EXPECT_EQ(discarded, 6);
     },
     0, "", 12, 6},
    // An edit list that starts at 10 s of a recording of 1.5 s: it shows no frame, and is
    // refused before the first panorama.
    {"EditListStartsAfterTheLastFrame", 0,
     [](const Recordings& rec, int n) {
       rec.makeTagged(n, 15);
       const std::string whole = (rec.dir() / "whole.mp4").string();
       const Outcome cut = run("mv " + shellQuoted(rec.path(n)) + " " + shellQuoted(whole) + " && " +
                               ffmpegTo("-ss 0.2 -i " + shellQuoted(whole) + " -c copy", rec.path(n)));
       ASSERT_EQ(cut.status, 0) << cut.output;
       moveEditListStart(rec, n, 10);
     },
     255, "unsupported recording: {dir}/origin_0.mp4: no video frame to show: its edit list starts after its last frame",
     0, 0},
    // 20 frames per second among lenses of 10: refused before the first panorama.
    {"TwiceTheRate", 3, [](const Recordings& rec, int n) { rec.makeTagged(n, 24, "-r 20"); }, 255,
     "unsupported recording: {dir}/origin_3.mp4: 20 frames per second, but the other lenses have 10: every lens "
     "must have the same frame rate",
     0, 0},
    // 8 frames per second: a lower rate is refused as well.
    {"ALowerRate", 3, [](const Recordings& rec, int n) { rec.makeTagged(n, 10, "-r 8"); }, 255,
     "unsupported recording: {dir}/origin_3.mp4: 8 frames per second, but the other lenses have 10: every lens "
     "must have the same frame rate",
     0, 0},
    // Cut at an I-frame that is not an IDR picture, with an edit list that marks the B frames
    // before it; without one, as a camera may split its recordings; and with the parameter sets
    // in the stream as well. The lens shows its frames from 15 on.
    {"CutAtAnOpenGopIFrame", 2, [](const Recordings& rec, int n) { makeOpenGopCut(rec, n, "", ""); }, 0, "", 11,
     15},
    {"CutAtAnOpenGopIFrameWithoutAnEditList", 2,
     [](const Recordings& rec, int n) { makeOpenGopCut(rec, n, "", "-use_editlist 0"); }, 0, "", 11, 15},
    {"CutAtAnOpenGopIFrameWithParameterSetsInTheStream", 2,
     [](const Recordings& rec, int n) { makeOpenGopCut(rec, n, ":repeat-headers=1", ""); }, 0, "", 11, 15},
    // A bare stream with B frames put into MP4 at 10 per second: each access unit's time is its
    // place in decoding order, so the pictures' times come out of display order (and the first
    // two units are placed before the start). Where no gap is bridged it is named at once; else
    // its first picture, from 0.1 s, counts as a gap at the start, and it is named at frame 2,
    // whose picture is from 0 s.
    {"PictureTimesOutOfDisplayOrder", 3,
     [](const Recordings& rec, int n) {
       rec.makeTagged(n, 12, "", 0, "128x72", "h264");
       const Outcome muxed = run(ffmpegTo(
           "-r 10 -i " + shellQuoted((rec.dir() / ("tagged_" + std::to_string(n) + ".h264")).string()) + " -c copy",
           rec.path(n)));
       ASSERT_EQ(muxed.status, 0) << muxed.output;
       std::vector<double> times;
       for (const std::string& t : probeEntries(rec, n, "-show_frames", "frame=pts_time")) times.push_back(std::stod(t));
       ASSERT_FALSE(times.empty());
       EXPECT_FALSE(std::is_sorted(times.begin(), times.end()));
     },
     255, "dec3: {dir}/origin_3.mp4 has no picture for frame 0 (0.000 s)", 0, 0, true},
    // Picture times 5 ms a frame late, or early, though the index keeps 10 frames per second:
    // the lens runs at another rate, and is named where it has drifted half a frame. (Its
    // pictures still follow each other: no frame is missing, none out of display order.)
    {"SlowerPictureTimes", 3, [](const Recordings& rec, int n) { makeDrifting(rec, n, 5); }, 255,
     "dec3: {dir}/origin_3.mp4 has no picture for frame 11 (1.100 s): it runs at another rate than the other lenses "
     "and has drifted half a frame: its picture there is from 1.155 s",
     11, 0},
    {"FasterPictureTimes", 3, [](const Recordings& rec, int n) { makeDrifting(rec, n, -5); }, 255,
     "dec3: {dir}/origin_3.mp4 has no picture for frame 11 (1.100 s): it runs at another rate than the other lenses "
     "and has drifted half a frame: its picture there is from 1.045 s",
     11, 0},
    // A fragmented recording whose two fragments are stored the other way round: frames 6 to 11
    // first, then 0 to 5 from their IDR picture on. FFmpeg takes its start from the first
    // fragment and marks the frames of the second for discarding, as it marks those an edit list
    // places before the start; but they come after a later key frame, where no edit list places
    // any. The first fragment's decode time (0.6 s) puts its first frame after the start of the
    // recording's timeline: the frames before it are not where its beginning is, and nothing
    // tells where that lies. Refused before the first panorama.
    {"FragmentsStoredOutOfOrder", 4,
     [](const Recordings& rec, int n) {
       rec.makeTagged(n, 12, "-g 6 -bf 2 -movflags frag_keyframe+empty_moov");
       swapFirstFragments(rec, n);
       if (::testing::Test::HasFatalFailure()) return;
       // "pts_time,flags" per packet, in the order of the file.
       const auto packets = probeEntries(rec, n, "-show_packets", "packet=pts_time,flags");
       ASSERT_EQ(packets.size(), 12u);
       for (size_t k = 0; k < packets.size(); ++k) {
         EXPECT_EQ(packets[k].find('D') != std::string::npos, k >= 6) << packets[k];
         EXPECT_EQ(std::stod(packets[k]) >= 0.75, k < 6) << packets[k];
       }
     },
     255,
     "dec4: {dir}/origin_4.mp4: its first frames were lost: its container places its first frame 0.600 s after the "
     "start of its timeline (the decode time of its first fragment), and nothing in the recording tells how many "
     "frames came before it: the instant it begins at cannot be known",
     0, 0},
    // Lost beginnings whose place nothing proves: refused before the first panorama. A fragmented
    // MP4 whose first fragment cannot be read (its track fragment header's size damaged): FFmpeg
    // begins at the second, whose decode time is 0.6 s.
    {"FirstFragmentCannotBeRead", 4,
     [](const Recordings& rec, int n) {
       rec.makeTagged(n, 12, "-g 6 -bf 2 -movflags frag_keyframe+empty_moov");
       damageFirstFragmentHeader(rec, n);
       const auto packets = probeEntries(rec, n, "-show_packets", "packet=dts_time");
       ASSERT_EQ(packets.size(), 6u);
       EXPECT_NEAR(std::stod(packets[0]), 0.6, 0.001);
     },
     255,
     "dec4: {dir}/origin_4.mp4: its first frames were lost: its structure cannot be followed before its first frame "
     "(from byte ",
     0, 0},
    // The IDR picture and the P frame after it lost (MPEG-TS without B frames): frame number 2
    // may follow any two reference pictures.
    {"IdrPictureAndFirstPFrameLost", 3,
     [](const Recordings& rec, int n) { rec.makeTagged(n, 12, "-g 6 -bf 0 -bsf:v \"noise=drop=lte(n\\,1)\" -f mpegts"); },
     255,
     "dec3: {dir}/origin_3.mp4: its first frames were lost: its first frame is a P frame (frame number 2) predicted "
     "from frames the recording does not hold, and its frame number does not tell how many frames came before it",
     0, 0},
    // A bare stream that lost its IDR picture and the two B frames shown before P frame 3, one of
    // them a reference: placed after the lost IDR picture, it still lost a reference picture its
    // counts cannot place.
    {"BareStreamLostIdrPictureAndTwoBFrames", 3,
     [](const Recordings& rec, int n) {
       rec.makeTagged(n, 12, "-g 6 -bf 2 -bsf:v \"noise=drop=eq(n\\,0)+eq(n\\,2)+eq(n\\,3)\" -f h264");
     },
     255, "dec3: {dir}/origin_3.mp4 has no picture for frame 0 (0.000 s): a bare stream carries no times", 0, 0},
    // An MP4 with audio whose video lost its first 1.5 s (packets 0 to 14, a key frame every 30)
    // and kept its audio: FFmpeg delivers more than 64 audio packets before the first video
    // frame, P frame 15. The beginning is read from that frame, however many packets of the
    // other track come first: refused before the first panorama. Through a FIFO as well (an MP4
    // with its index first), where the audio is read ahead as it comes.
    {"AudioBeforeALostBeginning", 3, [](const Recordings& rec, int n) { makeAudioFirst(rec, n, ""); }, 255,
     "dec3: {dir}/origin_3.mp4: its first frames were lost: its first frame is a P frame (frame number 15) predicted "
     "from frames the recording does not hold, and its frame number does not tell how many frames came before it",
     0, 0},
    {"AudioBeforeALostBeginningThroughAFifo", 3,
     [](const Recordings& rec, int n) { makeAudioFirst(rec, n, "-movflags +faststart"); }, 255,
     "dec3: {dir}/origin_3.mp4: its first frames were lost: its first frame is a P frame (frame number 15) predicted "
     "from frames the recording does not hold, and its frame number does not tell how many frames came before it",
     0, 0, false, true},
    // Picture times 0 to 4 ms late, frames 3 and 4 both at 0.3 s: two pictures of one time that
    // the stream shows apart (their frame numbers or picture order counts differ), so the second is
    // no more of the first one's frame. Its time cannot be right: the lens is named at frame 4,
    // and no panorama is written a frame ahead. (Without B frames the muxer moves the second
    // time a tick on.)
    {"TwoFramesOfOneTime", 3, [](const Recordings& rec, int n) { makeRetimed(rec, n, "N*100+2*mod(N\\,3)-102*eq(N\\,4)"); }, 255,
     "dec3: {dir}/origin_3.mp4 has no picture for frame 4 (0.400 s): its picture there is from 0.300 s, before that "
     "frame",
     4, 0},
    // B frame 3, decoded after P frame 4 and shown before it, timed at 0.43 s, after P frame 4's
    // 0.4 s (its packet's time moved alone, the decode times kept): a time the picture order
    // counts contradict. The lens is named at frame 3, before any panorama mixes two instants.
    {"TimeAgainstTheDisplayOrder", 3,
     [](const Recordings& rec, int n) {
       makeFiltered(rec, n, 12, "settb=1/1000,setpts=N*100",
                    "-enc_time_base 1/1000 -video_track_timescale 1000 -bsf:v \"setts=pts=if(eq(N\\,4)\\,PTS+130\\,PTS)\"");
       const auto packets = probeEntries(rec, n, "-show_packets", "packet=pts");
       ASSERT_EQ(packets.size(), 12u);
       EXPECT_EQ(packets[1], "400");  // P frame 4, decoded second
       EXPECT_EQ(packets[4], "430");  // B frame 3, decoded after it
     },
     255,
     "dec3: {dir}/origin_3.mp4 has no picture for frame 3 (0.300 s): its picture there is from 0.430 s, a time its "
     "stream contradicts",
     3, 0},
    // Started 7 s after the others (an empty edit of 7 s): later than a gap at the start may
    // bridge, it is refused before the first panorama, named with how late it begins.
    {"StartedSevenSecondsLate", 3, [](const Recordings& rec, int n) { rec.makeTagged(n, 12, "-output_ts_offset 7"); },
     255,
     "dec3: {dir}/origin_3.mp4: it begins 7.000 s (70 frames) after the start the other lenses share, later than the "
     "gap limit (2.000 s) bridges: its first frames were lost, or it was started late; the run stops before the first "
     "panorama",
     0, 0},
    // Picture times 0 to 8 ms late, in milliseconds: the average rate is 1500/151, not 10.
    {"PictureTimesJitter", 2,
     [](const Recordings& rec, int n) {
       makeRetimed(rec, n, "N*100+4*mod(N\\,3)");
       const auto times = probeEntries(rec, n, "-show_packets", "packet=pts");
       ASSERT_EQ(times.size(), 12u);
       EXPECT_NE(std::stol(times[1]) % 100, 0);
     },
     0, "", 12, 0},
};

class LensTimingRuns : public ::testing::TestWithParam<LensTiming> {};

TEST_P(LensTimingRuns, NameThatLensAndNoOther) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const LensTiming& c = GetParam();
  Recordings rec(std::string("timing_") + c.name, {});
  for (int n = 0; n < 6; ++n)
    if (n != c.lens) rec.makeTagged(n, 12);
  c.make(rec, c.lens);
  if (::testing::Test::HasFatalFailure()) return;
  // The writer sends the recording and ends, as `cat` from a file does.
  std::unique_ptr<Fifo> fifo;
  if (c.fifo) fifo = std::make_unique<Fifo>(rec, c.lens, "cat real_" + std::to_string(c.lens) + ".mp4; exit");
  const Outcome r = c.strict ? rec.stitchStrictly() : rec.stitch(withDir(kRun, rec.dir().string()));
  expectRunNamingOneLens(r, rec, c.lens, c.error, c.status, c.written);
  if (c.written == 0) {
    EXPECT_FALSE(fs::exists(rec.dir() / "out.h264"));
  }
  expectOneInstantEach(rec, static_cast<size_t>(c.written), c.lens, c.first);
}

INSTANTIATE_TEST_SUITE_P(Rows, LensTimingRuns, ::testing::ValuesIn(kTiming),
      [](const ::testing::TestParamInfo<LensTiming>& info) { return std::string(info.param.name); });

// 60 frames per second in an MP4 whose time unit is 1/90 s, each time rounded to milliseconds
// first (as a recording remuxed from Matroska has them): the intervals of a frame (16.7 ms) are
// one unit or two (11.1 ms, 22.2 ms) in any mix, and every picture lies within 5.6 ms of its
// instant. Every picture is on time: panorama k shows frame k of every lens, none repeated.
struct CoarseTimeUnit {
  const char* name;
  std::string codec;  // of lenses 0 to 2
  std::string other;  // of lenses 3 to 5
};

void PrintTo(const CoarseTimeUnit& c, std::ostream* os) { *os << c.name; }

const std::vector<CoarseTimeUnit> kCoarse = {
    // An IDR picture at frame 35: the P frame decoded first after it (frame number 1) is shown
    // after an interval of two units, where a usual interval of one unit would see a hole that
    // a lost IDR picture left.
    {"BFrames", "-g 35", "-g 35"},
    // Pictures in display order, in their index too: the interval most of them keep may be one
    // unit, 90 per second, where the rate is 60.
    {"NoBFrames", "-g 35 -bf 0", "-g 35 -bf 0"},
    // Both in one rig: the index of the lenses with B frames holds decoding times, whose span
    // over the first frames is a unit longer. The rates taken from them (59.66 and 60.34) are
    // as far apart as a unit over that span allows, more than 1%, and still one rate.
    {"BFramesAmongLensesWithout", "-g 35", "-g 35 -bf 0"},
};

class CoarseTimeUnits : public ::testing::TestWithParam<CoarseTimeUnit> {};

TEST_P(CoarseTimeUnits, EveryPictureIsOnTime) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const CoarseTimeUnit& c = GetParam();
  Recordings rec(std::string("coarse_") + c.name, {});
  for (int n = 0; n < 6; ++n)
    makeFiltered(rec, n, 60, "settb=1/1000,setpts=round(N*50/3)",
                 "-enc_time_base 1/1000 -video_track_timescale 90 " + (n < 3 ? c.codec : c.other));
  if (::testing::Test::HasFailure()) return;
  const Outcome r = rec.stitch(withDir(kRun, rec.dir().string()));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string log = readText(rec.dir() / "log");
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
  EXPECT_EQ(log.find(" WARN "), std::string::npos) << log;
  const std::string count = lastLine(r.output);
  EXPECT_NE(count.find("main exit, 60 panoramas written to out.h264"), std::string::npos) << r.output;
  EXPECT_EQ(count.find("repeated"), std::string::npos) << r.output;
  expectOneInstantEach(rec, 60);
}

INSTANTIATE_TEST_SUITE_P(Rows, CoarseTimeUnits, ::testing::ValuesIn(kCoarse),
      [](const ::testing::TestParamInfo<CoarseTimeUnit>& info) { return std::string(info.param.name); });

// Every lens pauses for 0.3 s after frame 5: the rig's timeline stays whole, so the three
// instants that all six miss are a gap like any other, bridged by the panorama of frame 5 written
// again three times. No lens is at fault.
TEST(Instants, APauseInEveryLensIsAGap) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  Recordings rec("instants_pause", {});
  for (int n = 0; n < 6; ++n) makeRetimed(rec, n, "N*100+300*gte(N\\,6)");
  const Outcome r = rec.stitch(withDir(kRun, rec.dir().string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(errorLines(r.output).empty()) << r.output;
  for (int n = 0; n < 6; ++n)
    EXPECT_NE(r.output.find(withDir("dec" + std::to_string(n) + ": {dir}/origin_" + std::to_string(n) +
                                        ".mp4 has no picture for frame 6 (0.600 s): its next picture is from 0.900 s",
                                    rec.dir().string())),
              std::string::npos)
        << r.output;
  EXPECT_NE(lastLine(r.output).find("main exit, 15 panoramas written to out.h264 (3 repeated where a lens had no picture)"),
            std::string::npos)
      << r.output;
  const auto shown = FrameTags::read(rec.dir() / "out.h264", 64, 32);
  ASSERT_EQ(shown.size(), 15u);
  for (size_t k = 0; k < shown.size(); ++k)
    for (int lens = 0; lens < 6; ++lens)
      EXPECT_EQ(shown[k][lens], k < 6 ? int(k) : k < 9 ? 5 : int(k) - 3) << "panorama " << k << ", lens " << lens;
}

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
  const Outcome moved = run("mv " + shellQuoted((rec.dir() / "tagged_2.h264").string()) + " " + shellQuoted(first));
  ASSERT_EQ(moved.status, 0) << moved.output;
  rec.makeTagged(2, 15, "-bf 0", 15, "96x54", "h264");
  const std::string second = (rec.dir() / "tagged_2.h264").string();
  const std::string both = shellQuoted((rec.dir() / "both.h264").string());
  const Outcome made = run("cat " + shellQuoted(first) + " " + shellQuoted(second) + " > " + both + " && " +
                           ffmpegTo("-f h264 -framerate 10 -i " + both + " -c copy", rec.path(2)));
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
