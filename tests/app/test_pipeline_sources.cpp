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

// Calls visit(header) for the PES header of each video PES of the MPEG-TS recording n, in the
// order of the file, with the bytes of the recording, which are written back afterwards; stops
// when visit returns false.
void forEachVideoPes(const Recordings& rec, int n, const std::function<bool(unsigned char*)>& visit) {
  std::string bytes = readText(rec.path(n));
  for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    auto* p = reinterpret_cast<unsigned char*>(&bytes[at]);
    if (p[0] != 0x47 || !(p[1] & 0x40)) continue;  // a PES header starts where a unit starts
    const int control = (p[3] >> 4) & 3;
    size_t payload = 4 + ((control & 2) ? 1 + p[4] : 0);
    if (!(control & 1) || payload + 14 > 188) continue;
    if (p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1 && (p[payload + 3] & 0xF0) == 0xE0 &&
        !visit(p + payload))
      break;
  }
  std::ofstream(rec.path(n), std::ios::binary) << bytes;
}

// Clears the time flags of every video PES header of the MPEG-TS recording n: its packets reach
// the demultiplexer without presentation (or decoding) times. The count of headers cleared.
int clearPresentationTimes(const Recordings& rec, int n) {
  int cleared = 0;
  forEachVideoPes(rec, n, [&](unsigned char* pes) {
    pes[7] &= 0x3F;  // PTS_DTS_flags: none
    ++cleared;
    return true;
  });
  return cleared;
}

// The presentation time of a PES header (33 bits, 90 kHz), and its replacement.
int64_t pesTime(const unsigned char* pes) {
  const unsigned char* t = pes + 9;
  return (int64_t((t[0] >> 1) & 7) << 30) | (int64_t(t[1]) << 22) | (int64_t(t[2] >> 1) << 15) | (int64_t(t[3]) << 7) |
         (t[4] >> 1);
}
void setPesTime(unsigned char* pes, int64_t time) {
  unsigned char* t = pes + 9;
  t[0] = static_cast<unsigned char>((t[0] & 0xF1) | (((time >> 30) & 7) << 1));
  t[1] = static_cast<unsigned char>(time >> 22);
  t[2] = static_cast<unsigned char>((((time >> 15) & 0x7F) << 1) | 1);
  t[3] = static_cast<unsigned char>(time >> 7);
  t[4] = static_cast<unsigned char>(((time & 0x7F) << 1) | 1);
}

// MPEG-TS recording n with the presentation time of its video PES `index` (in decoding order)
// changed by `change` (ticks of 90 kHz, the first PES's time given too).
void retimePes(const Recordings& rec, int n, int index, const std::function<int64_t(int64_t, int64_t)>& change) {
  int k = 0;
  int64_t first = -1;
  forEachVideoPes(rec, n, [&](unsigned char* pes) {
    EXPECT_TRUE(pes[7] & 0x80) << "a PES without a presentation time";
    if (first < 0) first = pesTime(pes);
    if (k++ == index) {
      setPesTime(pes, change(pesTime(pes), first) & ((int64_t(1) << 33) - 1));
      return false;
    }
    return true;
  });
  EXPECT_GT(k, index);
}

// The recording n with the bit `bit` of its bytes from `at` on flipped, counted from the last
// of `width` bytes (a big-endian number there).
void flipBit(const Recordings& rec, int n, size_t at, int width, int bit) {
  std::string bytes = readText(rec.path(n));
  ASSERT_LE(at + width, bytes.size());
  bytes[at + width - 1 - bit / 8] = static_cast<char>(bytes[at + width - 1 - bit / 8] ^ (1 << (bit % 8)));
  std::ofstream(rec.path(n), std::ios::binary) << bytes;
}

// The offset of the time of the first block of the Matroska recording n: 16 bits, relative to
// its cluster's, after the block's track number.
size_t firstBlockTime(const Recordings& rec, int n) {
  const auto packets = videoPackets(rec, n);
  EXPECT_FALSE(packets.empty());
  if (packets.empty()) return 0;
  const std::string bytes = readText(rec.path(n));
  const size_t track = static_cast<size_t>(packets[0].first);  // a packet's place is its block's track number
  EXPECT_EQ(static_cast<unsigned char>(bytes[track]), 0x81) << "track 1";
  return track + 1;
}

// The offset of the decode time of the first fragment of the fragmented MP4 recording n, and
// its width in bytes.
std::pair<size_t, int> firstFragmentTime(const Recordings& rec, int n) {
  const std::string bytes = readText(rec.path(n));
  const size_t tfdt = bytes.find("tfdt");
  EXPECT_NE(tfdt, std::string::npos);
  if (tfdt == std::string::npos) return {0, 0};
  return {tfdt + 8, bytes[tfdt + 4] == 1 ? 8 : 4};
}

// Changes the picture order count of the first IDR picture of the bare stream n from 0: the
// byte of its slice header that holds it, 0x84 as libx264 writes it, becomes 0x86.
void shiftFirstIdrOrder(const Recordings& rec, int n) {
  std::string bytes = readText(rec.path(n));
  size_t at = 0;
  while ((at = bytes.find(std::string("\0\0\1", 3), at)) != std::string::npos && (bytes[at + 3] & 0x1F) != 5) at += 3;
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(static_cast<unsigned char>(bytes[at + 5]), 0x84);
  bytes[at + 5] = static_cast<char>(0x86);
  std::ofstream(rec.path(n), std::ios::binary) << bytes;
}

// Lens n's Matroska recording (12 tagged frames) cut short to `keep` bytes, `keep` given the
// file's size and the place and size of each video packet in decoding order, as ffprobe gives
// them (a packet's place is its block's track number). The file is checked to end inside its
// Matroska structure: ffprobe says so.
void cutMatroska(const Recordings& rec, int n,
                 const std::function<long(long, const std::vector<std::pair<long, long>>&)>& keep) {
  makeSource(rec, n, 12, "", "", "matroska");
  const auto packets = videoPackets(rec, n);
  ASSERT_EQ(packets.size(), 12u);
  fs::resize_file(rec.path(n), static_cast<uintmax_t>(keep(static_cast<long>(fs::file_size(rec.path(n))), packets)));
  const Outcome probe = run("ffprobe -v error -show_packets " + shellQuoted(rec.path(n)) + " >/dev/null");
  EXPECT_NE(probe.output.find("File ended prematurely"), std::string::npos) << probe.output;
}

// Lens n's Matroska recording (12 tagged frames) with the first four bytes at the place ffprobe
// gives video packet `index` (in decoding order) made 0xFFFFFF00, as a tool that writes a NAL
// unit length there would: in Matroska they are the block's track number, time and flags, so the
// block names no track and FFmpeg leaves it out, with the rest of its cluster.
void breakMatroskaBlock(const Recordings& rec, int n, int index) {
  makeSource(rec, n, 12, "", "", "matroska");
  const char length[] = {'\xFF', '\xFF', '\xFF', '\x00'};
  rewritePacketBytes(rec, n, index, 0, 4, [&](char, long k) { return length[k]; });
  const Outcome probe = run("ffprobe -v error -show_packets " + shellQuoted(rec.path(n)) + " >/dev/null");
  EXPECT_NE(probe.output.find("Invalid track number"), std::string::npos) << probe.output;
}

// The top-level boxes of MP4 recording n: their types and where each begins and ends.
struct TopBox {
  std::string type;
  long begin, end;
};
std::vector<TopBox> topBoxes(const Recordings& rec, int n) {
  const std::string b = readText(rec.path(n));
  std::vector<TopBox> boxes;
  for (size_t at = 0; at + 8 <= b.size();) {
    long size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(b[at + i]);
    if (size < 8) break;
    boxes.push_back({b.substr(at + 4, 4), static_cast<long>(at), static_cast<long>(at) + size});
    at += static_cast<size_t>(size);
  }
  return boxes;
}

// Lens n's fragmented MP4 recording of 12 tagged frames without B-frames, a fragment for each
// key frame, one every 4 frames: three fragments, each its 'moof' box of track runs and its
// 'mdat' box of samples. Cut short to `keep` bytes, given the third fragment's boxes and the
// place and size of each video packet in decoding order.
void cutFragmented(const Recordings& rec, int n,
                   const std::function<long(const TopBox& moof, const TopBox& mdat,
                                            const std::vector<std::pair<long, long>>&)>& keep) {
  makeSource(rec, n, 12, "", "-g 4 -bf 0 -movflags frag_keyframe+empty_moov", "mp4");
  std::vector<TopBox> fragments;
  for (const TopBox& box : topBoxes(rec, n))
    if (box.type == "moof" || box.type == "mdat") fragments.push_back(box);
  ASSERT_EQ(fragments.size(), 6u);
  const auto packets = videoPackets(rec, n);
  ASSERT_EQ(packets.size(), 12u);
  fs::resize_file(rec.path(n), static_cast<uintmax_t>(keep(fragments[4], fragments[5], packets)));
}

// Lens n's fragmented MP4 recording of 12 tagged frames with AAC audio beside them, a fragment
// for each key frame, one every 4 frames: each fragment's 'mdat' box holds its video samples,
// then its audio samples (libx264 holds no frames back, so that the audio does not run ahead;
// the audio's priming is not made up for by stretching the first video frame). Cut 20 bytes short of the end of the last but one 'mdat' box, among
// the audio samples after the last video sample it holds: through a pipe, FFmpeg cannot reach
// the fragment after it, and fails with invalid data instead of ending.
void makeFragmentedWithAudio(const Recordings& rec, int n) {
  std::string source = FrameTags::source(n, "128x72", 0);
  source.insert(source.find(" -vf "), " -f lavfi -i sine=sample_rate=48000:duration=1.2");
  rec.make(n, source + " -frames:v 12 -c:v libx264 -pix_fmt yuv420p -g 4 -bf 0 -tune zerolatency -c:a aac "
                  "-avoid_negative_ts make_non_negative -movflags frag_keyframe+empty_moov");
}
void cutFragmentedWithAudio(const Recordings& rec, int n) {
  makeFragmentedWithAudio(rec, n);
  std::vector<TopBox> media;
  for (const TopBox& box : topBoxes(rec, n))
    if (box.type == "mdat") media.push_back(box);
  ASSERT_GE(media.size(), 3u);
  fs::resize_file(rec.path(n), static_cast<uintmax_t>(media[media.size() - 2].end - 20));
}

// Lens n's fragmented MP4 recording of 12 tagged frames in two fragments of 6, the second
// fragment's track run overwritten with zeros (a box of size 0 and type 0 inside its track
// fragment): FFmpeg reads it as running to the end of the track fragment, and never reads the
// fragment's samples.
void zeroSecondTrackRun(const Recordings& rec, int n) {
  makeSource(rec, n, 12, "", "-g 6 -bf 0 -movflags frag_keyframe+empty_moov", "mp4");
  std::string bytes = readText(rec.path(n));
  const size_t second = bytes.find("trun", bytes.find("trun") + 4);
  ASSERT_NE(second, std::string::npos);
  const size_t at = second - 4;
  size_t size = 0;
  for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
  ASSERT_LE(at + size, bytes.size());
  std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size), '\0');
  std::ofstream(rec.path(n), std::ios::binary) << bytes;
}

// Lens n's Matroska recording of 12 tagged frames, GOPs of 6 with 2 B-frames, with one bit of
// the ID of video packet `index`'s simple block flipped (0xA3 into 0x23): FFmpeg leaves it and
// the rest of its cluster out without a word.
void flipSimpleBlockId(const Recordings& rec, int n, int index) {
  makeSource(rec, n, 12, "", "-g 6 -bf 2", "matroska");
  const auto packets = videoPackets(rec, n);
  ASSERT_GT(packets.size(), static_cast<size_t>(index));
  std::string bytes = readText(rec.path(n));
  // The ID lies before the block's size, a variable-size integer whose first byte tells its length.
  const long data = packets[index].first;
  long id = -1;
  for (long length = 1; length <= 8 && id < 0 && data - length - 1 >= 0; ++length)
    if (static_cast<unsigned char>(bytes[data - length - 1]) == 0xA3 &&
        (static_cast<unsigned char>(bytes[data - length]) >> (8 - length)) == 1)
      id = data - length - 1;
  ASSERT_GE(id, 0);
  bytes[id] = 0x23;
  std::ofstream(rec.path(n), std::ios::binary) << bytes;
}

// The H.264 slice of video packet `index` (in decoding order) of the bare stream n: its NAL unit
// header byte (the first unit of type 1 or 5 after a start code); 0 when there is none.
int sliceHeaderByte(const Recordings& rec, int n, int index) {
  const auto packets = videoPackets(rec, n);
  if (packets.size() <= static_cast<size_t>(index)) return 0;
  const std::string bytes = readText(rec.path(n)).substr(packets[index].first, packets[index].second);
  for (size_t at = 0; (at = bytes.find(std::string("\0\0\1", 3), at)) != std::string::npos; at += 3)
    if (at + 3 < bytes.size() && ((bytes[at + 3] & 0x1F) == 1 || (bytes[at + 3] & 0x1F) == 5))
      return static_cast<unsigned char>(bytes[at + 3]);
  return 0;
}

// Lens n's bare stream of 12 tagged frames, each with a pattern of a level or two that moves from
// frame to frame, at a fixed quantizer, so that its B frames carry data of their own, decoded as
// I0 P4 B2 b1 b3 P8 B6 b5 b7 ...: cut inside video packet `index`, two thirds of it kept. That
// unit, a B frame (a reference one, `reference`, or not), is the last the file holds; the frames
// decoded after it are cut off, and it comes out damaged: FFmpeg's own decode gives `pictures`.
void cutBareStreamInsideABFrame(const Recordings& rec, int n, int index, bool reference, size_t pictures) {
  makeSource(rec, n, 12, "geq=lum=lum(X\\,Y)+mod(X*X+Y*7+N*5\\,3):cb=cb(X\\,Y):cr=cr(X\\,Y)",
             "-qp 8 -x264-params b-adapt=0:scenecut=0", "h264");
  const auto packets = videoPackets(rec, n);
  ASSERT_EQ(packets.size(), 12u);
  const int header = sliceHeaderByte(rec, n, index);
  ASSERT_EQ(header & 0x1F, 1) << "no slice of a picture other than an IDR picture";
  ASSERT_EQ((header >> 5) != 0, reference) << "nal_ref_idc " << (header >> 5);
  fs::resize_file(rec.path(n), static_cast<uintmax_t>(packets[index].first + packets[index].second * 2 / 3));
  EXPECT_EQ(decodePictures(rec.path(n), 128, 72).size(), pictures);
}

// The tagged recordings cut at 1.5 s without decoding: 26 frames in open GOPs of 15 with B
// frames, so that the cut begins at frame 15, an I-frame that is not an IDR picture, and the
// B frames decoded after it are shown before it and refer to frame 14, which the cut left out.
// 11 frames are shown, from 15 on.
const std::string kOpenGops = "-g 15 -bf 3 -x264-params open-gop=1:scenecut=0";

// Lens n's MP4 recording of 4 tagged frames without its index: cut where its 'moov' box, after
// the media data, begins.
void cutBeforeTheIndex(const Recordings& rec, int n) {
  makeSource(rec, n, 4, "", "", "mp4");
  const auto boxes = topBoxes(rec, n);
  ASSERT_EQ(boxes.back().type, "moov");
  fs::resize_file(rec.path(n), static_cast<uintmax_t>(boxes.back().begin));
}
const std::string kMoovMissing = "demux open error: {dir}/origin_3.mp4: its index (moov) is missing";

// Lens n's MP4 recording of 4 tagged frames made with `args`, its bytes then changed by `change`,
// given the top-level boxes.
void changeMp4(const Recordings& rec, int n, const std::string& args,
               const std::function<void(std::string&, const std::vector<TopBox>&)>& change) {
  makeSource(rec, n, 4, "", args, "mp4");
  const auto boxes = topBoxes(rec, n);
  std::string bytes = readText(rec.path(n));
  change(bytes, boxes);
  std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << bytes;
}
const TopBox& topBox(const std::vector<TopBox>& boxes, const std::string& type) {
  const auto it = std::find_if(boxes.begin(), boxes.end(), [&](const TopBox& b) { return b.type == type; });
  EXPECT_NE(it, boxes.end()) << "no box " << type;
  return it == boxes.end() ? boxes.front() : *it;
}
// Its index after its media data, whole, out of reach of its boxes: 400 bytes added inside its
// media data, 7 lost from it, its free box's size made 7, as a failing card or a careless copy
// leaves them.
void addInsideTheMediaData(const Recordings& rec, int n) {
  changeMp4(rec, n, "", [](std::string& b, const std::vector<TopBox>& boxes) {
    const TopBox& mdat = topBox(boxes, "mdat");
    b.insert(static_cast<size_t>((mdat.begin + mdat.end) / 2), olderFile(400));
  });
}
void loseInsideTheMediaData(const Recordings& rec, int n) {
  changeMp4(rec, n, "", [](std::string& b, const std::vector<TopBox>& boxes) {
    const TopBox& mdat = topBox(boxes, "mdat");
    b.erase(static_cast<size_t>((mdat.begin + mdat.end) / 2), 7);
  });
}
void shrinkTheFreeBox(const Recordings& rec, int n) {
  changeMp4(rec, n, "", [](std::string& b, const std::vector<TopBox>& boxes) {
    const TopBox& free = topBox(boxes, "free");
    ASSERT_EQ(free.end - free.begin, 8);
    b[static_cast<size_t>(free.begin + 3)] = 7;
  });
}
const std::string kIndexOutOfReach = "demux open error: {dir}/origin_3.mp4: its boxes are damaged: they cannot be followed "
                                     "from byte ";
// Cut short inside its index: at the front (a third of it kept), in front of fragments (inside
// its header, 'mvhd'), at the end (inside its video track's handler, 'hdlr', or its user data
// after its tracks, the last 10 bytes).
void cutInsideTheIndexFirst(const Recordings& rec, int n) {
  changeMp4(rec, n, "-movflags +faststart", [](std::string& b, const std::vector<TopBox>& boxes) {
    const TopBox& moov = topBox(boxes, "moov");
    b.resize(static_cast<size_t>(moov.begin + (moov.end - moov.begin) / 3));
  });
}
void cutInsideTheIndexOfFragments(const Recordings& rec, int n) {
  changeMp4(rec, n, "-movflags frag_keyframe+empty_moov", [](std::string& b, const std::vector<TopBox>&) {
    const size_t header = b.find("mvhd");
    ASSERT_NE(header, std::string::npos);
    b.resize(header + 50);
  });
}
void cutInsideTheHandler(const Recordings& rec, int n) {
  changeMp4(rec, n, "", [](std::string& b, const std::vector<TopBox>& boxes) {
    const size_t handler = b.find("hdlr", static_cast<size_t>(topBox(boxes, "moov").begin));
    ASSERT_NE(handler, std::string::npos);
    b.resize(handler + 10);
  });
}
void cutInsideTheUserData(const Recordings& rec, int n) {
  changeMp4(rec, n, "", [](std::string& b, const std::vector<TopBox>& boxes) {
    ASSERT_EQ(boxes.back().type, "moov");
    ASSERT_LT(b.rfind("udta"), b.size() - 10);
    b.resize(b.size() - 10);
  });
}
const std::string kIndexCut = "demux open error: {dir}/origin_3.mp4: it is cut short: its ";
// Lens n's fragmented MP4 recording with AAC (as cutFragmentedWithAudio makes it), cut inside the header of
// the last track fragment of its last fragment (the audio's): FFmpeg, reading every fragment as
// it opens a file, refuses the file; the fragments before it are whole.
void cutInsideTheLastFragmentHeader(const Recordings& rec, int n) {
  makeFragmentedWithAudio(rec, n);
  std::string b = readText(rec.path(n));
  const size_t header = b.rfind("tfhd");
  ASSERT_NE(header, std::string::npos);
  ASSERT_GT(header, b.rfind("moof"));
  b.resize(header + 8);
  std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << b;
}

struct SourceCase {
  const char* name;
  std::function<void(const Recordings&)> make;  // makes the six recordings
  std::vector<int> fifos;                        // the lenses read through FIFOs
  int status;
  std::string error;  // in an ERROR line naming lens `lens` ("{dir}" for the folder); "" for none
  int lens;           // the only lens any ERROR line names
  int written;
  int first;  // the frame every lens shows in panorama 0
  std::string info = "";  // in an INFO line, "" for none
  bool bridged = false;   // gaps are bridged (the default limit); else none is
  std::string error_end = "";  // in the ERROR line that holds `error` too, "" for none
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
    // One bit of lens 0's first time flipped (the first PES's PTS, bit 29; the first block's,
    // bit 14; the first fragment's decode time, bit 24; the picture order count of the first
    // IDR picture): its start lies after the pictures that follow, which lead no IDR picture.
    // The lens is named where its first picture before the start comes, and the start as the
    // fault where that picture lies further before it than the run has come. The first
    // fragment's decode time puts the first frame after the start of the recording's timeline:
    // its beginning shows lost, and the lens is refused before the first panorama.
    {"TransportStreamFirstTimeOff",
     sixLenses(12, "", "mpegts", "", 0,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "", "mpegts");
                 retimePes(r, n, 0, [](int64_t t, int64_t) { return t ^ (int64_t(1) << 29); });
               }),
     {}, 255, "dec0: {dir}/origin_0.mp4 has no picture for frame 1 (0.100 s): the start of its recording (", 0, 1, 0},
    {"MatroskaFirstTimeOff",
     sixLenses(12, "", "matroska", "", 0,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "", "matroska");
                 flipBit(r, n, firstBlockTime(r, n), 2, 14);
               }),
     {}, 255, "dec0: {dir}/origin_0.mp4 has no picture for frame 1 (0.100 s): the start of its recording (", 0, 1, 0},
    {"FragmentedFirstTimeOff",
     sixLenses(12, "", "mp4", "", 0,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "-g 5 -movflags frag_keyframe+empty_moov", "mp4");
                 const auto [at, width] = firstFragmentTime(r, n);
                 flipBit(r, n, at, width, 24);
               }),
     {}, 255, "dec0: {dir}/origin_0.mp4: its first frames were lost: its container places its first frame ", 0, 0, 0},
    {"BareStreamFirstOrderCountOff",
     sixLenses(12, "", "h264", "", 0,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "", "h264");
                 shiftFirstIdrOrder(r, n);
               }),
     {}, 255, "dec0: {dir}/origin_0.mp4 has no picture for frame 0 (0.000 s): the start of its recording (0.000 s)", 0,
     0, 0},
    // A frame inside an MPEG-TS recording timed half a second before its start: no gap, the
    // run stops there.
    {"TransportStreamFrameBeforeTheStart",
     sixLenses(12, "", "mpegts", "", 0,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "-bf 0", "mpegts");
                 retimePes(r, n, 8, [](int64_t, int64_t first) { return first - 45000; });
               }),
     {}, 255,
     "dec0: {dir}/origin_0.mp4 has no picture for frame 8 (0.800 s): its picture there is from -0.500 s, before the "
     "start of its recording, where only the leading pictures of its first I-frame may lie: it is out of display order",
     0, 8, 0},
    // Matroska keeps the leading B frames of an open-GOP cut without times: they are timed by
    // their picture order counts, before the I-frame, and left out.
    {"MatroskaOpenGopCuts", sixLenses(26, kOpenGops, "matroska", "-ss 1.5"), {}, 0, "", -1, 11, 15},
    // A Matroska recording cut short (its header counts no frames): inside its last block, after
    // its eighth block (its cluster says more follows), in half. It fails the run as a cut
    // recording does in any container, though gaps are bridged: what it holds is stitched up to
    // the first frame set the lens has no picture for, which is no gap.
    {"MatroskaCutInsideItsLastBlock",
     sixLenses(12, "", "matroska", "", 2,
               [](const Recordings& r, int n) {
                 cutMatroska(r, n, [](long, const std::vector<std::pair<long, long>>& p) {
                   return p.back().first + p.back().second / 2;
                 });
               }),
     {}, 255, "demux:2 {dir}/origin_2.mp4 ends early: it is cut short: its ", 2, 10, 0, "", true},
    {"MatroskaCutBetweenBlocks",
     sixLenses(12, "", "matroska", "", 2,
               [](const Recordings& r, int n) {
                 // A block's data: its track number, time and flags (4 bytes), then the frame.
                 cutMatroska(r, n, [](long, const std::vector<std::pair<long, long>>& p) {
                   return p[7].first + 4 + p[7].second;
                 });
               }),
     {}, 255, "bytes end inside a cluster that runs to byte ", 2, 7, 0, "", true},
    {"MatroskaCutInHalf",
     sixLenses(12, "", "matroska", "", 2,
               [](const Recordings& r, int n) {
                 cutMatroska(r, n, [](long size, const std::vector<std::pair<long, long>>&) { return size / 2; });
               }),
     {}, 255, "demux:2 {dir}/origin_2.mp4 ends early: it is cut short: its ", 2, 0, 0, "", true},
    // An MPEG-TS recording whose last 300 bytes are cut: it ends inside a transport packet, and
    // its last frame is lost with the packets after it.
    {"TransportStreamCutInsideAPacket",
     sixLenses(12, "", "mpegts", "", 2,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "", "mpegts");
                 ASSERT_EQ(fs::file_size(r.path(n)) % 188, 0u);
                 fs::resize_file(r.path(n), fs::file_size(r.path(n)) - 300);
               }),
     {}, 255, "demux:2 {dir}/origin_2.mp4 ends early: it is cut short: its ", 2, 10, 0, "", true},
    // A fragmented MP4 recording cut short: inside its third fragment's 'moof' box, right after
    // that box (its samples missing), inside that fragment's 'mdat' box after its second sample.
    // (One cut between two fragments cannot be told from a shorter recording.)
    {"FragmentedCutInsideAFragment",
     sixLenses(12, "", "mp4", "", 3,
               [](const Recordings& r, int n) {
                 cutFragmented(r, n, [](const TopBox& moof, const TopBox&, const std::vector<std::pair<long, long>>&) {
                   return (moof.begin + moof.end) / 2;
                 });
               }),
     {}, 255, "demux:3 {dir}/origin_3.mp4 ends early: it is cut short: its ", 3, 8, 0, "", true},
    {"FragmentedCutAfterAFragmentsBox",
     sixLenses(12, "", "mp4", "", 3,
               [](const Recordings& r, int n) {
                 cutFragmented(r, n, [](const TopBox& moof, const TopBox&, const std::vector<std::pair<long, long>>&) {
                   return moof.end;
                 });
               }),
     {}, 255, "bytes end inside the samples of a track run that runs to byte ", 3, 8, 0, "", true},
    {"FragmentedCutInsideItsLastMediaData",
     sixLenses(12, "", "mp4", "", 3,
               [](const Recordings& r, int n) {
                 cutFragmented(r, n, [](const TopBox&, const TopBox& mdat, const std::vector<std::pair<long, long>>& p) {
                   EXPECT_EQ(p[10].first, mdat.begin + 8 + p[8].second + p[9].second);
                   return p[10].first;
                 });
               }),
     {}, 255, "bytes end inside a box 'mdat' that runs to byte ", 3, 10, 0, "", true},
    // Cut short, as above, and read through a FIFO: the same as a file.
    {"MatroskaCutInsideItsLastBlockThroughAFifo",
     sixLenses(12, "", "matroska", "", 2,
               [](const Recordings& r, int n) {
                 cutMatroska(r, n, [](long, const std::vector<std::pair<long, long>>& p) {
                   return p.back().first + p.back().second / 2;
                 });
               }),
     {2}, 255, "demux:2 {dir}/origin_2.mp4 ends early: it is cut short: its ", 2, 10, 0, "", true},
    {"TransportStreamCutInsideAPacketThroughAFifo",
     sixLenses(12, "", "mpegts", "", 2,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "", "mpegts");
                 fs::resize_file(r.path(n), fs::file_size(r.path(n)) - 300);
               }),
     {2}, 255, "demux:2 {dir}/origin_2.mp4 ends early: it is cut short: its ", 2, 10, 0, "", true},
    // A fragmented MP4 with audio cut among the audio samples of a fragment after its last video
    // sample: as a file, and through a FIFO, where FFmpeg fails instead of ending: the same run.
    {"FragmentedWithAudioCutAfterItsLastVideo", sixLenses(12, "", "mp4", "", 3, cutFragmentedWithAudio), {}, 255,
     "bytes end inside a box 'mdat' that runs to byte ", 3, 8, 0, "", true},
    {"FragmentedWithAudioCutAfterItsLastVideoThroughAFifo", sixLenses(12, "", "mp4", "", 3, cutFragmentedWithAudio), {3},
     255, "bytes end inside a box 'mdat' that runs to byte ", 3, 8, 0, "", true},
    // A Matroska recording cut inside the cues that follow its last cluster: every frame was
    // read, yet the file is cut short.
    {"MatroskaCutInsideItsCues",
     sixLenses(12, "", "matroska", "", 3,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "", "matroska");
                 fs::resize_file(r.path(n), fs::file_size(r.path(n)) - 4);
               }),
     {}, 255, "bytes end inside the Cues element that runs to byte ", 3, 12, 0, "", true},
    // A track run zeroed: a box that the format allows nowhere there, so the structure cannot be
    // followed from it, and the fragment's frames are frames that cannot be read.
    {"FragmentedTrackRunZeroed", sixLenses(12, "", "mp4", "", 1, zeroSecondTrackRun), {}, 255,
     "demux:1 {dir}/origin_1.mp4: its structure cannot be followed from byte ", 1, 6, 0, "", true},
    // A simple block's ID damaged: the structure cannot be followed from there, so nothing after
    // it is vouched for: the frames FFmpeg left out are frames that cannot be read.
    {"MatroskaSimpleBlockIdDamaged",
     sixLenses(12, "", "matroska", "", 3, [](const Recordings& r, int n) { flipSimpleBlockId(r, n, 7); }), {}, 255,
     "demux:3 {dir}/origin_3.mp4: its structure cannot be followed from byte ", 3, 7, 0, "", true},
    // A bare stream cut inside its last access unit, a B frame (decoding order I0 P4 B2 b1 b3 P8
    // B6 b5 b7): P frame 8, decoded before it, comes after it in display order, so that the
    // damaged frame is no end of the lens. Still the file ends inside it: it fails the run as a
    // last frame cut in half does, at the first frame the lens misses from there on. Inside B
    // frame 7, which no frame refers to, and inside B frame 6, a reference (B frames 5 and 7,
    // decoded after it, are cut off).
    {"BareStreamCutInsideItsLastBFrame",
     sixLenses(12, "", "mp4", "", 3, [](const Recordings& r, int n) { cutBareStreamInsideABFrame(r, n, 8, false, 9); }),
     {}, 255, "dec3: {dir}/origin_3.mp4 is cut short inside its last frame (0.700 s)", 3, 7, 0, "", true},
    {"BareStreamCutInsideItsLastReferenceBFrame",
     sixLenses(12, "", "mp4", "", 3, [](const Recordings& r, int n) { cutBareStreamInsideABFrame(r, n, 6, true, 7); }),
     {}, 255, "dec3: {dir}/origin_3.mp4 is cut short inside its last frame (0.600 s)", 3, 5, 0, "", true},
    // An MP4 with its index at the front, cut inside B frame 10 (decoding order ... P8 B6 b5 b7
    // P12 B10 b9 b11): its index counts 16 frames, 10 are read. B frames 9 and 11, decoded after
    // 10, are cut off with it, though P frame 12 came: the frames the lens misses from there on
    // are cut off, not a gap.
    {"FaststartCutInsideABFrame",
     sixLenses(16, "", "mp4", "", 3,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 16, "", "-movflags +faststart", "mp4");
                 const auto packets = videoPackets(r, n);
                 ASSERT_EQ(packets.size(), 16u);
                 fs::resize_file(r.path(n), static_cast<uintmax_t>(packets[10].first + packets[10].second / 2));
               }),
     {}, 255,
     "dec3: {dir}/origin_3.mp4 has no picture for frame 9 (0.900 s): a frame of its recording before its next picture "
     "(from 1.200 s) cannot be read",
     3, 9, 0, "", true},
    // A block whose header names no track: the last one in decoding order, and one inside,
    // which FFmpeg leaves out with the rest of its cluster. Frames that cannot be read, not a
    // gap, though gaps are bridged.
    {"MatroskaLastBlockNamesNoTrack",
     sixLenses(12, "", "matroska", "", 2, [](const Recordings& r, int n) { breakMatroskaBlock(r, n, 11); }), {}, 255,
     "dec2: {dir}/origin_2.mp4 has no picture for frame 10 (1.000 s)", 2, 10, 0, "", true},
    {"MatroskaInnerBlockNamesNoTrack",
     sixLenses(12, "", "matroska", "", 2, [](const Recordings& r, int n) { breakMatroskaBlock(r, n, 5); }), {}, 255,
     "dec2: {dir}/origin_2.mp4 has no picture for frame 5 (0.500 s)", 2, 5, 0, "", true},
    // A fragmented MP4 whose first fragment cannot be read, through a FIFO: its first frames were
    // lost, and nothing proves how many. Refused before the first panorama, as the file is.
    {"FirstFragmentCannotBeReadThroughAFifo",
     sixLenses(12, "", "mp4", "", 4,
               [](const Recordings& r, int n) {
                 makeSource(r, n, 12, "", "-g 6 -bf 2 -movflags frag_keyframe+empty_moov", "mp4");
                 damageFirstFragmentHeader(r, n);
               }),
     {4}, 255,
     "dec4: {dir}/origin_4.mp4: its first frames were lost: its structure cannot be followed before its first frame",
     4, 0, 0},
    // The recording of a camera that lost power: its media data, but no index (moov) after it.
    // As a file and through a FIFO: the lens is named with that reason.
    {"MoovMissing", sixLenses(4, "", "mp4", "", 3, cutBeforeTheIndex), {}, 255, kMoovMissing, 3, 0, 0},
    {"MoovMissingThroughAFifo", sixLenses(4, "", "mp4", "", 3, cutBeforeTheIndex), {3}, 255, kMoovMissing, 3, 0, 0},
    // The index whole, out of reach of the boxes: damage, not a recording never finished. The
    // line says where the boxes stop and where the index lies; the same through a FIFO.
    {"IndexOutOfReachPastBytesAdded", sixLenses(4, "", "mp4", "", 3, addInsideTheMediaData), {}, 255, kIndexOutOfReach,
     3, 0, 0, "", false, "lies out of their reach"},
    {"IndexOutOfReachPastBytesAddedThroughAFifo", sixLenses(4, "", "mp4", "", 3, addInsideTheMediaData), {3}, 255,
     kIndexOutOfReach, 3, 0, 0, "", false, "lies out of their reach"},
    {"IndexOutOfReachPastBytesLost", sixLenses(4, "", "mp4", "", 3, loseInsideTheMediaData), {}, 255, kIndexOutOfReach,
     3, 0, 0, "", false, "lies out of their reach"},
    {"IndexOutOfReachPastAFreeBoxTooSmall", sixLenses(4, "", "mp4", "", 3, shrinkTheFreeBox), {}, 255, kIndexOutOfReach,
     3, 0, 0, "", false, "lies out of their reach"},
    {"IndexOutOfReachPastAFreeBoxTooSmallThroughAFifo", sixLenses(4, "", "mp4", "", 3, shrinkTheFreeBox), {3}, 255,
     kIndexOutOfReach, 3, 0, 0, "", false, "lies out of their reach"},
    // Cut short inside its index: named cut short, whatever was left of its tracks, as a file
    // and through a FIFO.
    {"CutInsideTheIndexFirst", sixLenses(4, "", "mp4", "", 3, cutInsideTheIndexFirst), {}, 255, kIndexCut, 3, 0, 0, "",
     false, "bytes end inside its index, a box 'moov' that runs to byte "},
    {"CutInsideTheIndexFirstThroughAFifo", sixLenses(4, "", "mp4", "", 3, cutInsideTheIndexFirst), {3}, 255, kIndexCut,
     3, 0, 0, "", false, "bytes end inside its index, a box 'moov' that runs to byte "},
    {"CutInsideTheIndexOfFragments", sixLenses(4, "", "mp4", "", 3, cutInsideTheIndexOfFragments), {}, 255, kIndexCut,
     3, 0, 0, "", false, "bytes end inside its index, a box 'moov' that runs to byte "},
    {"CutInsideTheHandler", sixLenses(4, "", "mp4", "", 3, cutInsideTheHandler), {}, 255, kIndexCut, 3, 0, 0, "", false,
     "bytes end inside its index, a box 'moov' that runs to byte "},
    {"CutInsideTheHandlerThroughAFifo", sixLenses(4, "", "mp4", "", 3, cutInsideTheHandler), {3}, 255, kIndexCut, 3, 0,
     0, "", false, "bytes end inside its index, a box 'moov' that runs to byte "},
    // Cut inside the user data after its tracks: every frame read, then named cut short; through a
    // FIFO, FFmpeg refuses it as it comes, and it is read again from its bytes as the file is.
    {"CutInsideTheUserData", sixLenses(4, "", "mp4", "", 3, cutInsideTheUserData), {}, 255,
     "demux:3 {dir}/origin_3.mp4 ends early: it is cut short: its ", 3, 4, 0, "", true, "inside a box 'udta'"},
    {"CutInsideTheUserDataThroughAFifo", sixLenses(4, "", "mp4", "", 3, cutInsideTheUserData), {3}, 255,
     "demux:3 {dir}/origin_3.mp4 ends early: it is cut short: its ", 3, 4, 0, "", true, "inside a box 'udta'"},
    // A fragmented MP4 with audio cut inside its last fragment's header: its earlier fragments
    // are read, as a file (read again fragment by fragment) and through a FIFO.
    {"FragmentedWithAudioCutInsideItsLastHeader", sixLenses(12, "", "mp4", "", 3, cutInsideTheLastFragmentHeader), {},
     255, "demux:3 {dir}/origin_3.mp4 ends early: it is cut short: its ", 3, 8, 0, "", true, "inside a box 'tfhd'"},
    {"FragmentedWithAudioCutInsideItsLastHeaderThroughAFifo",
     sixLenses(12, "", "mp4", "", 3, cutInsideTheLastFragmentHeader), {3}, 255,
     "demux:3 {dir}/origin_3.mp4 ends early: it is cut short: its ", 3, 8, 0, "", true, "inside a box 'tfhd'"},
    // Lens 0 is the shortest, and no lens's header counts its frames.
    {"MatroskaShortestFirst",
     sixLenses(12, "", "matroska", "", 0, [](const Recordings& r, int n) { makeSource(r, n, 8, "", "", "matroska"); }),
     {}, 0, "", -1, 8, 0, "{dir}/origin_0.mp4 is the shortest recording"},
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
  // Where no gap is bridged, so that each lens is named where it has no picture; where the
  // row says so, with gaps bridged, so that what must fail the run is not taken for a gap.
  const Outcome r = c.bridged ? rec.stitch(kRun) : rec.stitchStrictly();
  expectRunNamingOneLens(r, rec, c.lens, c.error, c.status, c.written);
  // A recording refused at open: every ERROR line about it names its file, the demultiplexer's
  // own included; the run's closing lines name none.
  if (c.written == 0 && c.lens >= 0 && c.error.rfind("demux open error", 0) == 0) {
    for (const std::string& line : errorLines(r.output)) {
      if (line.find("video stitcher open fail") == std::string::npos && line.find("run failed") == std::string::npos) {
        EXPECT_NE(line.find("origin_" + std::to_string(c.lens) + ".mp4"), std::string::npos) << line;
      }
    }
  }
  if (!c.error_end.empty()) {
    const std::string want = withDir(c.error, rec.dir().string());
    const auto errors = errorLines(r.output);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
      const size_t at = line.find(want);
      return at != std::string::npos && line.find(c.error_end, at + want.size()) != std::string::npos;
    })) << "no ERROR line with \"" << want << "\" then \"" << c.error_end << "\" in\n" << r.output;
  }
  if (!c.info.empty()) {
    EXPECT_NE(r.output.find(" INFO  " + withDir(c.info, rec.dir().string())), std::string::npos) << r.output;
  }
  if (c.written == 0) {
    EXPECT_FALSE(fs::exists(rec.dir() / "out.h264"));
    return;
  }
  const auto shown = FrameTags::read(rec.dir() / "out.h264", 64, 32);
  ASSERT_EQ(shown.size(), static_cast<size_t>(c.written));
  for (size_t k = 0; k < shown.size(); ++k)
    for (int lens = 0; lens < 6; ++lens)
      EXPECT_EQ(shown[k][lens], static_cast<int>((c.first + k) % FrameTags::kCycle)) << "panorama " << k << ", lens " << lens;
}

INSTANTIATE_TEST_SUITE_P(Rows, SourceRuns, ::testing::ValuesIn(kSources),
      [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

}  // namespace
