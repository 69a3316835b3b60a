// A short gap (missing frames, a pause, damaged pictures, lost packets and lost key frames; in
// one lens or in all six) costs only its own instants: on frame-tagged recordings at 30 per second
// (a key frame every 30), each row's only a few frames longer than its case needs (a row's own
// lens may be shorter, and then ends the run), every panorama of a run with a gap is checked
// against the clean rig's run at the same index, and each repeated panorama against the one it
// repeats.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pipeline_fixture.h"

namespace {

using namespace orv_pipeline_test;

// The clean rig's run: as long as the longest row's.
constexpr int kGapFrames = 70;
// The length of the recordings of the row being run: each row makes them only as long as its
// case needs (GapCase::frames), and compares its panoramas with the clean run's first ones.
int gapFrames = kGapFrames;

// Lens n's frame-tagged pictures at 30 per second, gapFrames of them, passed through `filter` as
// well (which may drop pictures; the recording keeps the times of those it leaves), in GOPs of
// 30 frames with `codec` added to the encoder's arguments. Each distinct recording is made once
// (the fixture's cache).
void makeGapLens(const Recordings& rec, int n, const std::string& filter = "", const std::string& codec = "",
                 const std::string& rate = "30") {
  std::string source = FrameTags::source(n, "128x72", 0);
  const size_t r = source.find(":r=10");
  if (r != std::string::npos) source.replace(r, 5, ":r=" + rate);
  if (!filter.empty()) source.insert(source.rfind('"'), "," + filter);
  rec.make(n, source + " -frames:v " + std::to_string(gapFrames) +
                  " -c:v libx264 -pix_fmt yuv420p -g 30 -x264-params scenecut=0 -fps_mode passthrough " + codec);
}

// Lens n in GOPs of 15 with `codec`, in `format` ("mp4", "mov", "mpegts", "matroska", "h264"),
// its packets `lost` (their numbers in decoding order, "0,2,3") dropped as a capture that missed
// them would leave it.
void makeLostBeginning(const Recordings& rec, int n, const std::string& codec, const std::string& lost,
                       const std::string& format) {
  std::string drop;
  for (size_t at = 0; at <= lost.size();) {
    const size_t comma = std::min(lost.find(',', at), lost.size());
    drop += (drop.empty() ? "" : "+") + std::string("eq(n\\,") + lost.substr(at, comma - at) + ")";
    at = comma + 1;
  }
  makeGapLens(rec, n, "", "-g 15 " + codec + " -bsf:v \"noise=drop=" + drop + "\" -f " + format);
}

// A rig of one container: every lens in `format` ("mp4", "mov", "mpegts", "matroska", "h264")
// with `codec` added to the encoder's arguments, and the lenses `losing` (in their recordings)
// with the packets that `drop` (an expression of the packet's number n in decoding order)
// selects dropped, as a capture that missed them would leave them.
void makeRigLosing(const Recordings& rec, const std::string& codec, const std::string& format,
                   const std::vector<int>& losing, const std::string& drop) {
  for (int n = 0; n < 6; ++n) {
    const bool loses = std::find(losing.begin(), losing.end(), n) != losing.end();
    makeGapLens(rec, n, "", codec + (loses ? " -bsf:v \"noise=drop=" + drop + "\"" : "") + " -f " + format);
  }
}

// The WARN line of a lens that lost its first GOP (a key frame every 10): it began 10 frames late.
const char* const kFirstGopLostGap =
    "dec3: {dir}/origin_3.mp4 has no picture for frame 0 (0.000 s): its next picture is from 0.333 s: 10 panoramas "
    "repeated";

// The WARN line of lenses 0 to `last` that each lost their first packet, the IDR picture of a GOP of 15:
// the line names them all, each up to its next IDR picture.
std::vector<std::string> idrLostGap(int last) {
  std::vector<std::string> lines;
  for (int n = 0; n <= last; ++n)
    lines.push_back("dec" + std::to_string(n) + ": {dir}/origin_" + std::to_string(n) +
                    ".mp4 has no picture for frame 0 (0.000 s): its next picture is from 0.500 s" +
                    (n == last ? ": 15 panoramas repeated" : ";"));
  return lines;
}

// The WARN line of a lens placed 3 frames after the IDR picture it lost: its next picture is its
// next IDR picture.
const char* const kLostBeginningGap =
    "dec3: {dir}/origin_3.mp4 has no picture for frame 0 (0.000 s): its next picture is from 0.500 s: 15 panoramas "
    "repeated";

// The WARN line of a block of lens 3 (a key frame every 15) that begins in the middle of packet 17:
// the frames the index or the block times place after it come back at the next key frame.
const char* const kBlockGap =
    "dec3: {dir}/origin_3.mp4 has no picture for frame 16 (0.533 s): a frame of its recording before its next picture "
    "cannot be read: its next undamaged picture is from 1.000 s: 14 panoramas repeated";

// Runs the program over `rec` with the environment entries `env` ("NAME=value ...").
Outcome stitchWithEnv(const Recordings& rec, const std::string& env) {
  return rec.stitchWith(env, kRun);
}

// The panoramas of the clean rig's run, made once per build of the program (kept beside the
// recordings, named by their number and the program file's size and time), read back in `dir`.
const std::vector<std::string>& cleanGapPanoramas(const fs::path& dir) {
  static std::vector<std::string> pictures;
  if (!pictures.empty()) return pictures;
  struct stat st {};
  EXPECT_EQ(stat(ORV_STITCHER, &st), 0);
  const fs::path cache = Recordings::madeFolder() /
                         ("gaps_clean_" + std::to_string(kGapFrames) + "_" + std::to_string(st.st_size) + "_" +
                          std::to_string(st.st_mtim.tv_sec) + "_" + std::to_string(st.st_mtim.tv_nsec) + ".h264");
  // One test process makes it while the others (of this suite, or of another using the same
  // folder) wait for it, instead of each making it again.
  const int lock = ::open((cache.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(lock, 0) << std::strerror(errno);
  if (lock >= 0) flock(lock, LOCK_EX);
  if (!fs::exists(cache)) {
    Recordings rec("gaps_clean", {});
    const int row = gapFrames;
    gapFrames = kGapFrames;
    for (int n = 0; n < 6; ++n) makeGapLens(rec, n);
    gapFrames = row;
    const Outcome r = stitchWithEnv(rec, "");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(lastLine(r.output).find("main exit, " + std::to_string(kGapFrames) + " panoramas written to out.h264 "),
              std::string::npos)
        << r.output;
    // Moved into place whole: a reader never finds half a file.
    const fs::path tmp = cache.string() + ".tmp" + std::to_string(getpid());
    if (r.status == 0) {
      fs::copy_file(rec.dir() / "out.h264", tmp, fs::copy_options::overwrite_existing);
      fs::rename(tmp, cache);
    }
  }
  if (lock >= 0) ::close(lock);  // and with it the lock
  if (!fs::exists(cache)) return pictures;
  fs::copy_file(cache, dir / "clean.h264", fs::copy_options::overwrite_existing);
  pictures = decodePictures(dir / "clean.h264", 64, 32);
  return pictures;
}

// How many samples of two pictures of the same size are more than 8 levels apart (the encoder,
// which sees another run, may round a level or two apart).
size_t gapSamplesOff(const std::string& a, const std::string& b) {
  size_t off = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    off += std::abs(static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i])) > 8;
  return off + (a.size() != b.size());
}

// The lines of `output` holding `level` (" WARN  ", " ERROR ").
std::vector<std::string> gapLines(const std::string& output, const std::string& level) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find(level) != std::string::npos) found.push_back(line);
  return found;
}

// Rewrites the bytes [from, to) of video packet `index` of recording n, counted back from the
// packet's end (its slice data: the units before it are parameter sets and SEI).
void flipPacketEnd(const Recordings& rec, int n, int index, long from, long to) {
  const auto packets = videoPackets(rec, n);
  ASSERT_GT(packets.size(), static_cast<size_t>(index));
  const long size = packets[index].second;
  flipPacketBytes(rec, n, index, size - to, size - from);
}

// Raises the start time of fragment `fragment` (from 0) of the fragmented MP4 recording n by
// `us` microseconds: its track fragment decode time (tfdt, version 1), in the track's timescale.
void raiseFragment(const Recordings& rec, int n, int fragment, double us) {
  std::ifstream in(rec.path(n), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(bytes[at + k]);
    return v;
  };
  const size_t mdhd = bytes.find("mdhd");
  ASSERT_NE(mdhd, std::string::npos);
  const uint32_t timescale = u32(mdhd + 4 + 4 + (bytes[mdhd + 4] == 1 ? 16 : 8));
  ASSERT_GT(timescale, 0u);
  size_t at = 0;
  for (int f = 0; f <= fragment; ++f) {
    at = bytes.find("tfdt", f == 0 ? 0 : at + 4);
    ASSERT_NE(at, std::string::npos) << "fragment " << f;
  }
  ASSERT_EQ(bytes[at + 4], 1) << "a 32-bit tfdt";
  uint64_t time = (uint64_t(u32(at + 8)) << 32) | u32(at + 12);
  time += static_cast<uint64_t>(us / 1e6 * timescale);
  for (int k = 0; k < 8; ++k) bytes[at + 8 + k] = static_cast<char>(time >> (8 * (7 - k)));
  std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << bytes;
}

// The last video packet (in decoding order) of recording n made unreadable: the length of its
// first unit becomes 0xFFFFFF00, past its end. `at`: the offset of the packet's data from the
// place ffprobe gives it (4 in Matroska, where that is the block's track number).
void breakLastPacket(const Recordings& rec, int n, long at = 0) {
  const long last = static_cast<long>(videoPackets(rec, n).size()) - 1;
  ASSERT_GE(last, 0);
  const char length[] = {'\xFF', '\xFF', '\xFF', '\x00'};
  rewritePacketBytes(rec, n, static_cast<int>(last), at, at + 4, [&](char, long k) { return length[k]; });
}

// A block of a card that failed: `count` bytes of recording n, from the middle of video packet
// `index` (in decoding order) on, set to `value`, whatever they hold (the packets after it, the
// headers of a container's elements between them).
void fillBlock(const Recordings& rec, int n, int index, long count, char value) {
  const auto packets = videoPackets(rec, n);
  ASSERT_GT(packets.size(), static_cast<size_t>(index));
  std::string bytes = readText(rec.path(n));
  const long from = packets[index].first + packets[index].second / 2;
  ASSERT_LE(from + count, static_cast<long>(bytes.size()));
  std::fill(bytes.begin() + from, bytes.begin() + from + count, value);
  std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << bytes;
}

// A filler unit of 2100 bytes put before the second access unit of lens n's bare stream: FFmpeg
// tells a bare stream by its first 2 KB, which then hold no unit that a change made after it
// could make look like another format's.
void padBareStream(const Recordings& rec, int n) {
  const auto packets = videoPackets(rec, n);
  ASSERT_GT(packets.size(), 1u);
  std::ifstream in(rec.path(n), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string filler = std::string("\0\0\0\1\x0c", 5) + std::string(2100, '\xff') + "\x80";
  bytes.insert(static_cast<size_t>(packets[1].first), filler);
  std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << bytes;
}

// One bit of the NAL unit header of the first coded slice of video packet `index` of lens n's
// bare stream: a slice of NAL unit type 1 becomes one of type 5, an IDR picture's.
void markSliceIdr(const Recordings& rec, int n, int index) {
  const auto packets = videoPackets(rec, n);
  ASSERT_GT(packets.size(), static_cast<size_t>(index));
  std::fstream f(rec.path(n), std::ios::in | std::ios::out | std::ios::binary);
  std::string unit(static_cast<size_t>(packets[index].second), '\0');
  f.seekg(packets[index].first);
  f.read(unit.data(), static_cast<std::streamsize>(unit.size()));
  for (size_t at = 0; at + 3 < unit.size(); ++at) {
    if (unit.compare(at, 3, std::string("\0\0\1", 3)) != 0) continue;
    const char header = unit[at + 3];
    if ((header & 0x1F) != 1 && (header & 0x1F) != 5) continue;
    ASSERT_EQ(header & 0x1F, 1);
    f.seekp(packets[index].first + static_cast<long>(at) + 3);
    f.put(static_cast<char>(header ^ 0x04));
    return;
  }
  FAIL() << "no coded slice in packet " << index;
}

// The NAL unit header of coded slice `slice` (from 0) of video packet `index` of recording n, an
// MP4 whose units carry 4-byte lengths: a slice of NAL unit type 1 gets `header` XORed into it.
void flipSliceHeader(const Recordings& rec, int n, int index, int slice, char header) {
  const auto packets = videoPackets(rec, n);
  ASSERT_GT(packets.size(), static_cast<size_t>(index));
  std::fstream f(rec.path(n), std::ios::in | std::ios::out | std::ios::binary);
  std::string packet(static_cast<size_t>(packets[index].second), '\0');
  f.seekg(packets[index].first);
  f.read(packet.data(), static_cast<std::streamsize>(packet.size()));
  int k = 0;
  for (size_t at = 0; at + 5 <= packet.size();) {
    uint32_t length = 0;
    for (size_t b = 0; b < 4; ++b) length = (length << 8) | static_cast<uint8_t>(packet[at + b]);
    const char type = packet[at + 4] & 0x1F;
    if ((type == 1 || type == 5) && k++ == slice) {
      ASSERT_EQ(type, 1);
      f.seekp(packets[index].first + static_cast<long>(at) + 4);
      f.put(static_cast<char>(packet[at + 4] ^ header));
      return;
    }
    at += 4 + length;
  }
  FAIL() << "no slice " << slice << " in packet " << index;
}

// The NAL units of an Annex B stream (without their start codes), in order.
std::vector<std::string> annexbUnits(const std::string& bytes) {
  std::vector<size_t> starts;
  for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos;
       at = bytes.find(std::string("\0\0\1", 3), at + 3))
    starts.push_back(at + 3);
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    std::string unit = bytes.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] - 3 : bytes.size()) - starts[k]);
    while (k + 1 < starts.size() && !unit.empty() && unit.back() == '\0') unit.pop_back();  // a 4-byte start code's
    units.push_back(unit);
  }
  return units;
}

// The bits of a NAL unit's payload (its emulation prevention bytes taken out), and back.
std::vector<bool> payloadBits(const std::string& unit) {
  std::vector<bool> bits;
  int zeros = 0;
  for (size_t at = 1; at < unit.size(); ++at) {
    const auto byte = static_cast<uint8_t>(unit[at]);
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    for (int b = 7; b >= 0; --b) bits.push_back((byte >> b) & 1);
  }
  return bits;
}

std::string unitOf(char header, std::vector<bool> bits) {
  // The last bit set is the stop bit: zeros follow it up to the end of its byte.
  while (!bits.empty() && !bits.back()) bits.pop_back();
  while (bits.size() % 8) bits.push_back(false);
  std::string unit(1, header);
  int zeros = 0;
  for (size_t at = 0; at < bits.size(); at += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>(byte << 1 | bits[at + b]);
    if (zeros >= 2 && byte <= 3) {
      unit += '\3';
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    unit += static_cast<char>(byte);
  }
  return unit;
}

struct BitReader {
  const std::vector<bool>& bits;
  size_t at = 0;
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 1 | bits.at(at++);
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (!bits.at(at)) ++zeros, ++at;
    ++at;
    return (1u << zeros) - 1 + u(zeros);
  }
};

// Lens n's bare stream (x264 with CAVLC, three B frames in a pyramid: picture order counts
// modulo 64) made to count its pictures modulo 32, a range a stream may choose: the sequence
// parameter set's log2_max_pic_order_cnt_lsb_minus4 goes from 2 to 1, and each slice header's
// pic_order_cnt_lsb loses its top bit. Its pictures decode as before.
void narrowPictureOrderCounts(const Recordings& rec, int n) {
  std::ifstream in(rec.path(n), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::string out;
  int log2_max_frame_num = 0;
  for (std::string unit : annexbUnits(bytes)) {
    const int type = unit.empty() ? 0 : unit[0] & 0x1F;
    if (type == 7) {
      std::vector<bool> bits = payloadBits(unit);
      BitReader r{bits};
      const uint32_t profile = r.u(8);
      r.u(16);
      r.ue();
      if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        if (r.ue() == 3) r.u(1);
        r.ue(), r.ue(), r.u(1);
        ASSERT_EQ(r.u(1), 0u) << "scaling matrices";
      }
      log2_max_frame_num = static_cast<int>(r.ue()) + 4;
      ASSERT_EQ(r.ue(), 0u) << "picture order count type";
      ASSERT_EQ(r.ue(), 2u) << "log2_max_pic_order_cnt_lsb_minus4";
      bits[r.at - 1] = false;  // ue 2 (011) becomes ue 1 (010)
      unit = unitOf(unit[0], bits);
    } else if (type == 1 || type == 5) {
      ASSERT_GT(log2_max_frame_num, 0) << "a slice before the sequence parameter set";
      std::vector<bool> bits = payloadBits(unit);
      BitReader r{bits};
      r.ue(), r.ue(), r.ue(), r.u(log2_max_frame_num);
      if (type == 5) r.ue();
      bits.erase(bits.begin() + static_cast<std::ptrdiff_t>(r.at));
      unit = unitOf(unit[0], bits);
    }
    out += std::string("\0\0\0\1", 4) + unit;
  }
  std::ofstream(rec.path(n), std::ios::binary | std::ios::trunc) << out;
}

// One lens (or two) made apart from the clean rig. With status 0 the run bridges the gaps: the
// panoramas in `repeats` ([first, first + count)) repeat the one before them (the first whole one
// after them for a gap at the start), every other panorama is the clean run's at the same index.
// With 255 the run fails at the gap's first frame, writing the clean run's panoramas before it.
struct GapCase {
  const char* name;
  std::function<void(const Recordings&)> make;
  std::string env;  // environment entries of the run
  int status;
  std::vector<std::string> lines;  // each in a WARN line (status 0) or an ERROR line ("{dir}")
  int written;
  std::vector<std::pair<int, int>> repeats;
  int frames = kGapFrames;  // of each recording: up to a few frames past the row's last gap
  std::vector<int> fifos = {};  // the lenses read through FIFOs
  // Status 0: what the ERROR lines of a run that bridges its gaps may say (a step of the
  // demultiplexer that failed on a frame it left out); none by default.
  std::vector<std::string> errors_too = {};
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

const std::vector<GapCase> kGaps = {
    {"OneFrameDropped", [](const Recordings& r) { makeGapLens(r, 3, "select=not(eq(n\\,20))", "-bf 0"); }, "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 20 (0.667 s): its next picture is from 0.700 s: 1 panorama "
      "repeated"},
     26, {{20, 1}}, 26},
    {"ThreeFramesDropped", [](const Recordings& r) { makeGapLens(r, 3, "select=not(between(n\\,20\\,22))"); }, "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 20 (0.667 s): its next picture is from 0.767 s: 3 "
      "panoramas repeated"},
     28, {{20, 3}}, 28},
    // The decoder drops picture 20 (its slice header is broken), which the pictures after it are
    // predicted from: a lost picture, as a lost packet is. What is decoded after it up to the next
    // key frame (30) cannot be trusted: the gap runs to it, and the line names that frame, the
    // first the lens shows again, not the damaged picture that follows the lost one.
    {"PictureDroppedByTheDecoder",
     [](const Recordings& r) {
       makeGapLens(r, 0, "", "-bf 0");
       corruptFrame(r, 0, 20);
     },
     "", 0,
     {"dec0: {dir}/origin_0.mp4 has no picture for frame 20 (0.667 s): its next undamaged picture is from 1.000 s: 10 "
      "panoramas repeated"},
     34, {{20, 10}}, 34},
    // The length prefix of packet 20 is broken: the demultiplexer cannot read the frame and
    // leaves it out. The index places it, and the frames after it: a frame lost, as a packet
    // that never came, and the pictures predicted from it up to the next key frame (30) with it.
    {"PacketUnreadable",
     [](const Recordings& r) {
       makeGapLens(r, 0, "", "-bf 0");
       flipPacketBytes(r, 0, 20, 0, 4);
     },
     "", 0,
     {"dec0: {dir}/origin_0.mp4 has no picture for frame 20 (0.667 s): a frame of its recording before its next "
      "picture cannot be read: its next undamaged picture is from 1.000 s: 10 panoramas repeated"},
     34, {{20, 10}}, 34, {}, {"video bit stream filter fail"}},
    // A block of a card zeroed, or filled with 0xFF, in the middle of lens 3's recording (B
    // frames, a key frame every 15): the frames whose data it covers cannot be read, or are
    // damaged. The index in MP4, the block times in Matroska (whose cluster's structure breaks
    // there: the rest of the cluster is lost) place the frames after it: a gap up to the next
    // key frame (30), bridged.
    {"BlockOfZerosInMp4",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-g 15");
       fillBlock(r, 3, 17, 48, '\0');
     },
     "", 0, {kBlockGap},
     34, {{16, 14}}, 34},
    {"BlockOfOnesInMp4",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-g 15");
       fillBlock(r, 3, 17, 48, '\xFF');
     },
     "", 0, {kBlockGap},
     34, {{16, 14}}, 34, {}, {"video bit stream filter fail"}},
    {"BlockOfZerosInAMatroskaCluster",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-g 15 -cluster_time_limit 100 -f matroska");
       fillBlock(r, 3, 17, 40, '\0');  // up to 6 bytes before the next cluster
     },
     "", 0, {kBlockGap},
     34, {{16, 14}}, 34},
    // The same block in MPEG-TS, whose packets' times place the frames after it.
    {"BlockOfZerosInMpegTs",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-g 15 -f mpegts");
       fillBlock(r, 3, 17, 2 * 188, '\0');  // transport packets of 188 bytes
     },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 16 (0.533 s): its picture holds data that cannot be decoded, "
      "or is predicted from a frame that does: 3 panoramas repeated",
      "dec3: {dir}/origin_3.mp4 has no picture for frame 20 (0.667 s): its picture holds data that cannot be decoded, "
      "or is predicted from a frame that does: 10 panoramas repeated"},
     34, {{16, 3}, {20, 10}}, 34},
    // Beyond the gap limit it is not bridged.
    {"BlockOfZerosInMp4BeyondTheLimit",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-g 15");
       fillBlock(r, 3, 17, 48, '\0');
     },
     "ORV_GAP_LIMIT_MS=200", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 16 (0.533 s): a frame of its recording before its next "
      "picture cannot be read: its next picture (from ",
      "the gap from frame 16 (0.533 s) is not bridged: it lasts longer than the gap limit of 0.2 s"},
     16, {}, 34},
    // The block in the last cluster of a Matroska recording: nothing after it places what it
    // held. The run fails where the lens misses a frame.
    {"BlockOfZerosInTheLastMatroskaCluster",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-g 15 -cluster_time_limit 100 -f matroska");
       fillBlock(r, 3, 31, 20, '\0');  // the last cluster holds packets 31 to 33
     },
     "", 255, {"its structure cannot be followed from byte "}, 31, {}, 34},
    // The same for the last frame, in recordings whose headers do not count their frames
    // (fragmented MP4, Matroska with B frames): no frame after it tells, the end of the
    // recording does.
    {"LastPacketUnreadable",
     [](const Recordings& r) {
       makeGapLens(r, 0, "", "-bf 0 -movflags frag_keyframe+empty_moov");
       breakLastPacket(r, 0);
     },
     "", 255,
     {"dec0: {dir}/origin_0.mp4 has no picture for frame 39 (1.300 s): 40 video frames gave 39 pictures"}, 39, {}, 40},
    {"LastPacketUnreadableInMatroska",
     [](const Recordings& r) {
       makeGapLens(r, 0, "", "-f matroska");
       breakLastPacket(r, 0, 4);
     },
     "", 255,
     {"dec0: {dir}/origin_0.mp4 has no picture for frame 39 (1.300 s): 40 video frames gave 39 pictures"}, 39, {}, 40},
    // A pause of 1 s: the camera recorded nothing from frame 15 to 44.
    {"OneSecondPause", [](const Recordings& r) { makeGapLens(r, 3, "select=not(between(n\\,15\\,44))"); }, "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 15 (0.500 s): its next picture is from 1.500 s: 30 "
      "panoramas repeated"},
     50, {{15, 30}}, 50},
    // Damaged slice data in P frame 20: every picture up to the next key frame (30) is damaged.
    {"DamagedPFrame",
     [](const Recordings& r) {
       makeGapLens(r, 2, "", "-bf 0");
       flipPacketEnd(r, 2, 20, 0, 5);
     },
     "", 0,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 20 (0.667 s): its picture holds data that cannot be "
      "decoded, or is predicted from a frame that does: 10 panoramas repeated"},
     36, {{20, 10}}, 36},
    // The first key frame damaged: the whole first GOP, bridged by the first whole panorama.
    {"DamagedFirstGop",
     [](const Recordings& r) {
       makeGapLens(r, 2, "", "-bf 0");
       flipPacketEnd(r, 2, 0, 0, 5);
     },
     "", 0,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 0 (0.000 s): its picture holds data that cannot be "
      "decoded, or is predicted from a frame that does: 30 panoramas repeated"},
     36, {{0, 30}}, 36},
    {"TwoLensesAtDifferentInstants",
     [](const Recordings& r) {
       makeGapLens(r, 1, "select=not(eq(n\\,10))");
       makeGapLens(r, 4, "select=not(between(n\\,20\\,21))");
     },
     "", 0,
     {"dec1: {dir}/origin_1.mp4 has no picture for frame 10 (0.333 s): its next picture is from 0.367 s: 1 panorama "
      "repeated",
      "dec4: {dir}/origin_4.mp4 has no picture for frame 20 (0.667 s): its next picture is from 0.733 s: 2 "
      "panoramas repeated"},
     26, {{10, 1}, {20, 2}}, 26},
    // The same pause with a limit of half a second: not bridged.
    {"LongerThanTheLimit", [](const Recordings& r) { makeGapLens(r, 3, "select=not(between(n\\,15\\,44))"); },
     "ORV_GAP_LIMIT_MS=500", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 15 (0.500 s): its next picture is from 1.500 s; the run "
      "stops before a panorama mixes two instants",
      "the gap from frame 15 (0.500 s) is not bridged: it lasts longer than the gap limit of 0.5 s"},
     15, {}, 50},
    // A limit below one period (33 ms at 30 frames per second): not even one missing frame is
    // bridged, though it lies within half a frame of the limit.
    {"LimitBelowOnePeriod", [](const Recordings& r) { makeGapLens(r, 3, "select=not(eq(n\\,3))", "-bf 0"); },
     "ORV_GAP_LIMIT_MS=20", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 3 (0.100 s): its next picture is from 0.133 s; the run "
      "stops before a panorama mixes two instants",
      "the gap from frame 3 (0.100 s) is not bridged: it lasts longer than the gap limit of 0.02 s (ORV_GAP_LIMIT_MS)"},
     3, {}, 8},
    // Damage in the last GOP, which runs to the end of the recordings: the lens never comes back.
    {"RunsToTheEnd",
     [](const Recordings& r) {
       makeGapLens(r, 2, "", "-bf 0");
       flipPacketEnd(r, 2, 35, 0, 5);
     },
     "", 255,
     {"dec2: {dir}/origin_2.mp4: frame 35 (1.167 s) holds data that cannot be decoded, or is predicted from a frame "
      "that does",
      "the gap from frame 35 (1.167 s) is not bridged"},
     35, {}, 40},
    // 29.76 frames per second among lenses of 30 (0.8 % apart, one rate at open): no gap, its
    // pictures follow each other. It is named where it has drifted half a period.
    {"DriftIsNamed", [](const Recordings& r) { makeGapLens(r, 3, "", "", "3720/125"); }, "", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 63 (2.100 s): it runs at another rate than the other lenses "
      "and has drifted half a frame: its picture there is from 2.117 s"},
     63, {}, 70},
    // No gap is bridged: the run stops at the first frame a lens has no picture for, as it did
    // before gaps were bridged, and a second line says why the gap was not bridged.
    {"StrictLimit", [](const Recordings& r) { makeGapLens(r, 3, "select=not(eq(n\\,20))", "-bf 0"); },
     "ORV_GAP_LIMIT_MS=0", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 20 (0.667 s): its next picture is from 0.700 s; the run "
      "stops before a panorama mixes two instants",
      "the gap from frame 20 (0.667 s) is not bridged: no gap is bridged with a gap limit of 0 (ORV_GAP_LIMIT_MS); "
      "the run stops at its first frame"},
     20, {}, 26},
    // The packet of P frame 16 (packet 13) never came: B frames 13 to 15, decoded after it, and
    // every picture up to the next key frame (30) are predicted from a picture the decoder never
    // had.
    {"LostPFramePacket", [](const Recordings& r) { makeGapLens(r, 1, "", "-bsf:v \"noise=drop=eq(n\\,13)\""); }, "", 0,
     {"dec1: {dir}/origin_1.mp4 has no picture for frame 13 (0.433 s): its picture holds data that cannot be "
      "decoded, or is predicted from a frame that does: 17 panoramas repeated"},
     36, {{13, 17}}, 36},
    // The packet of the key frame 30 never came: its GOP is predicted from it.
    {"LostIdrPacket", [](const Recordings& r) { makeGapLens(r, 1, "", "-bsf:v \"noise=drop=eq(n\\,30)\""); }, "", 0,
     {"dec1: {dir}/origin_1.mp4 has no picture for frame 30 (1.000 s): its next undamaged picture is from 2.000 s: 30 "
      "panoramas repeated"},
     66, {{30, 30}}, 66},
    // Frame 15 missing in every lens: the instant is still on the rig's timeline, a gap of all six.
    {"InstantMissingInAllSix",
     [](const Recordings& r) {
       for (int n = 0; n < 6; ++n) makeGapLens(r, n, "trim=end_frame=22,select=not(eq(n\\,15))");
     },
     "", 0,
     {"WARN  dec0: {dir}/origin_0.mp4 has no picture for frame 15 (0.500 s): its next picture is from 0.533 s; dec1: ",
      "dec5: {dir}/origin_5.mp4 has no picture for frame 15 (0.500 s): its next picture is from 0.533 s: 1 panorama "
      "repeated"},
     22, {{15, 1}}, 22},
    // Frame 15 missing in all lenses but lens 0, which is on time and never named.
    {"InstantMissingInFive",
     [](const Recordings& r) {
       for (int n = 1; n < 6; ++n) makeGapLens(r, n, "trim=end_frame=22,select=not(eq(n\\,15))");
     },
     "", 0,
     {"WARN  dec1: {dir}/origin_1.mp4 has no picture for frame 15 (0.500 s): its next picture is from 0.533 s; dec2: ",
      "dec5: {dir}/origin_5.mp4 has no picture for frame 15 (0.500 s): its next picture is from 0.533 s: 1 panorama "
      "repeated"},
     22, {{15, 1}}, 22},
    // At 60 frames per second, a pause of exactly the limit (30 frames, 0.5 s) is bridged, though
    // 30 periods rounded to 16667 us add up to more.
    {"ExactlyTheLimitAt60",
     [](const Recordings& r) {
       for (int n = 0; n < 6; ++n) makeGapLens(r, n, n == 3 ? "select=not(between(n\\,15\\,44))" : "", "", "60");
     },
     "ORV_GAP_LIMIT_MS=500", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 15 (0.250 s): its next picture is from 0.750 s: 30 "
      "panoramas repeated"},
     50, {{15, 30}}, 50},
    // Lost IDR pictures. Lens 2's key frames are forced to 32 and 40: the last reference
    // picture before 32 has frame number 0 (MaxFrameNum 16) and the P frame after it 1, and its
    // picture order counts (MaxPicOrderCntLsb 64) line up too, so nothing in the stream shows the
    // loss of IDR picture 32; its time does. What is decoded after it up to the next key frame is
    // predicted from the pictures before it: the gap runs to 40. The recording is the shortest,
    // 45 frames.
    {"LostIdrWhoseNumbersLineUp",
     [](const Recordings& r) {
       makeGapLens(r, 2, "",
                   "-frames:v 45 -g 1000 -force_key_frames \"expr:eq(n,32)+eq(n,40)\" -bsf:v \"noise=drop=eq(n\\,32)\"");
     },
     "", 0,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 32 (1.067 s): its next undamaged picture is from 1.333 s: 8 "
      "panoramas repeated"},
     45, {{32, 8}}},
    // The same in a bare stream, with key frames at 34 and 40: its times come from its picture
    // order counts, which go on from the last IDR picture it had; they are counted from the lost
    // one where that places the frames after it without holes. The stream is the shortest, and a
    // bare one: the line naming it says that frames it lost just before an IDR picture cannot
    // be seen.
    {"LostIdrInABareStream",
     [](const Recordings& r) {
       makeGapLens(r, 2, "",
                   "-frames:v 45 -g 1000 -force_key_frames \"expr:eq(n,34)+eq(n,40)\" -bsf:v \"noise=drop=eq(n\\,34)\" "
                   "-f h264");
     },
     "", 0,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 34 (1.133 s): its next undamaged picture is from 1.333 s: 6 "
      "panoramas repeated",
      "{dir}/origin_2.mp4 is the shortest recording: the panorama ends with its last frame (45 frame sets), the longer "
      "recordings are cut there; it carries no times (a bare stream)"},
     45, {{34, 6}}},
    // A bare stream without B frames loses P frame 15, the last before its frame numbers wrap to
    // 0 (MaxFrameNum 16): a reference picture of frame number 0 that is not an IDR picture cannot
    // follow a lost IDR picture (the IDR picture takes 0, the next picture 1), so the one frame
    // lost is counted. The pictures after it are predicted from it, up to the next key frame.
    {"WrapLossInABareStream",
     [](const Recordings& r) { makeGapLens(r, 2, "", "-bf 0 -bsf:v \"noise=drop=eq(n\\,15)\" -f h264"); }, "", 0,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 15 (0.500 s): its next undamaged picture is from 1.000 s: 15 "
      "panoramas repeated"},
     32, {{15, 15}}, 32},
    // P frames 15 and 16 lost (frame numbers 15 and 0): the next P frame, frame number 1, follows
    // two lost frames as well as a lost IDR picture. The stream proves no count: the run stops at
    // the first frame it lost.
    {"TwoFrameWrapLossInABareStream",
     [](const Recordings& r) {
       makeGapLens(r, 2, "", "-bf 0 -bsf:v \"noise=drop=between(n\\,15\\,16)\" -f h264");
     },
     "", 255,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 15 (0.500 s): a bare stream carries no times, and the "
      "frames it lost from there on cannot be counted: its frame numbers and picture order counts fit more than one "
      "count, or none that they prove; the run stops before a panorama mixes two instants"},
     15, {}, 20},
    // With B frames (a reference B frame between P frames), the IDR picture 30 and the P frame 34
    // decoded after it lost: the next unit is reference B frame 32, frame number 2. Two reference
    // pictures lost fit as read (and two B frames more), and so does the lost IDR picture with
    // the P frame after it.
    {"LostIdrAndPInABareStream",
     [](const Recordings& r) { makeGapLens(r, 4, "", "-bsf:v \"noise=drop=between(n\\,30\\,31)\" -f h264"); }, "",
     255,
     {"dec4: {dir}/origin_4.mp4 has no picture for frame 30 (1.000 s): a bare stream carries no times, and the "
      "frames it lost from there on cannot be counted"},
     30, {}, 40},
    // The same where every lens is a bare stream.
    {"LostIdrAndPInSixBareStreams",
     [](const Recordings& r) {
       for (int n = 0; n < 6; ++n) makeGapLens(r, n, "", "-f h264");
       makeGapLens(r, 4, "", "-bsf:v \"noise=drop=between(n\\,30\\,31)\" -f h264");
     },
     "", 255,
     {"dec4: {dir}/origin_4.mp4 has no picture for frame 30 (1.000 s): a bare stream carries no times, and the "
      "frames it lost from there on cannot be counted"},
     30, {}, 40},
    // Without B frames, the last P frame of a GOP (29) and the IDR picture after it lost: four
    // frames as read, or a lost IDR picture and the frames shown last before it, which nothing
    // shows.
    {"LastPAndIdrLostInABareStream",
     [](const Recordings& r) {
       makeGapLens(r, 2, "", "-bf 0 -bsf:v \"noise=drop=between(n\\,29\\,30)\" -f h264");
     },
     "", 255,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 29 (0.967 s): a bare stream carries no times, and the "
      "frames it lost from there on cannot be counted"},
     29, {}, 34},
    // Six bare streams in x264's default shape (three B frames in a pyramid), a key frame every
    // 20: the last group before IDR picture 20 is coded P19, reference B17, B18. Lens 3 lost P19
    // (packet 17): its frame numbers prove a reference picture lost, and the places before the
    // IDR picture are all taken: it was shown after B18, and how many frames were, nothing
    // shows. The run stops at frame 17, from where its count is not sure.
    {"LastPBeforeAnIdrInABareStream",
     [](const Recordings& r) {
       for (int n = 0; n < 6; ++n) makeGapLens(r, n, "", "-g 20 -f h264");
       makeGapLens(r, 3, "", "-g 20 -bsf:v \"noise=drop=eq(n\\,17)\" -f h264");
     },
     "", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 17 (0.567 s): a bare stream carries no times, and the "
      "frames it lost from there on cannot be counted"},
     17, {}, 24},
    // The same where lens 3 is the longest recording: the line names it, not the shortest.
    {"LastPBeforeAnIdrInTheLongestBareStream",
     [](const Recordings& r) {
       for (int n = 0; n < 6; ++n) makeGapLens(r, n, "", "-g 20 -f h264");
       makeGapLens(r, 3, "", "-frames:v 26 -g 20 -bsf:v \"noise=drop=eq(n\\,17)\" -f h264");
     },
     "", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 17 (0.567 s): a bare stream carries no times, and the "
      "frames it lost from there on cannot be counted"},
     17, {}, 24},
    // Reference B17 lost instead (packet 18): its place lies below P19's, left empty, and B18
    // is predicted from it. A gap of two frames.
    {"LastReferenceBBeforeAnIdrInABareStream",
     [](const Recordings& r) {
       for (int n = 0; n < 6; ++n) makeGapLens(r, n, "", "-g 20 -f h264");
       makeGapLens(r, 3, "", "-g 20 -bsf:v \"noise=drop=eq(n\\,18)\" -f h264");
     },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 17 (0.567 s): its next undamaged picture is from 0.633 s: 2 "
      "panoramas repeated"},
     24, {{17, 2}}, 24},
    // Lens 3's picture order counts wrap at 32, and it lost packets 13 to 16 (P16, B14, B13,
    // B15): from B10 (count 20) to P19 (38) the count goes more than half the range and is read
    // 32 short. From a lost IDR picture, P19's frame number counts nine reference pictures lost
    // in four places. No count is proven: the run stops at frame 13.
    {"CountWrappedInABareStream",
     [](const Recordings& r) {
       for (int n = 0; n < 6; ++n) makeGapLens(r, n, "", "-g 20 -f h264");
       makeGapLens(r, 3, "",
                   "-g 20 -x264-params scenecut=0:cabac=0 -bsf:v \"noise=drop=between(n\\,13\\,16)\" -f h264");
       narrowPictureOrderCounts(r, 3);
     },
     "", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 13 (0.433 s): a bare stream carries no times, and the "
      "frames it lost from there on cannot be counted"},
     13, {}, 24},
    // One bit turns the NAL unit type of B frame 4, no reference (packet 5 of GOPs of 6 with two B
    // frames), from 1 into 5, an IDR picture's. The decoder drops that unit and decodes every
    // other picture; a unit the decoder does not take (a B slice cannot be an IDR picture's)
    // starts no count afresh: the lens misses frame 4 only.
    {"UnitThatOnlySaysItIsAnIdrPicture",
     [](const Recordings& r) {
       makeGapLens(r, 1, "", "-g 6 -bf 2 -f h264");
       padBareStream(r, 1);
       markSliceIdr(r, 1, 5);
     },
     "", 0,
     {"dec1: {dir}/origin_1.mp4 has no picture for frame 4 (0.133 s): its next picture is from 0.167 s: 1 panorama "
      "repeated"},
     12, {{4, 1}}, 12},
    // Without B frames, a key frame every 15: after the IDR picture 15 was lost, the decoder
    // gives no picture for frames 16 to 28, which it was given. They are lost pictures, as a lost
    // packet is: the gap runs to the next key frame (30), within the limit...
    {"GopTheDecoderSwallows",
     [](const Recordings& r) { makeGapLens(r, 2, "", "-frames:v 45 -bf 0 -g 15 -bsf:v \"noise=drop=eq(n\\,15)\""); },
     "", 0,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 15 (0.500 s): its next undamaged picture is from 1.000 s: 15 "
      "panoramas repeated"},
     45, {{15, 15}}},
    // ... and beyond a limit of 0.3 s, the run fails at the gap's first frame.
    {"GopTheDecoderSwallowsBeyondTheLimit",
     [](const Recordings& r) { makeGapLens(r, 2, "", "-frames:v 45 -bf 0 -g 15 -bsf:v \"noise=drop=eq(n\\,15)\""); },
     "ORV_GAP_LIMIT_MS=300", 255,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 15 (0.500 s): its next picture (from 0.967 s) is damaged; the "
      "run stops before a panorama mixes two instants",
      "the gap from frame 15 (0.500 s) is not bridged: it lasts longer than the gap limit of 0.3 s"},
     15, {}},
    // Intra refresh, the IDR picture 20 lost: the decoder hands out P frame 19, decoded before the
    // loss, only after a picture decoded after it. P frame 19 is clean and shown; the pictures
    // decoded after the loss are damaged up to a key frame the recording does not hold. The gap
    // opens at 20 and never ends.
    {"PictureHandedOutLateAfterALostIdr",
     [](const Recordings& r) {
       makeGapLens(r, 2, "",
                   "-frames:v 40 -intra-refresh 1 -force_key_frames \"expr:eq(n,20)\" -bsf:v \"noise=drop=eq(n\\,20)\"");
     },
     "", 255,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 20 (0.667 s): its next picture (from 1.300 s) is damaged; the "
      "run stops before a panorama mixes two instants",
      "the gap from frame 20 (0.667 s) is not bridged: {dir}/origin_2.mp4 ends before every lens has a usable picture "
      "again"},
     20, {}},
    // Intra refresh (a refresh every 10 frames, B frames), P frame 8 (packet 5) lost: B frames
    // 5 to 7 are decoded after it. The recovery point SEI of P frame 12 names frame number
    // 5 + 9, B frame 26: the gap runs from 5 to 25 (25, decoded after 26, is shown before it),
    // and P frame 28, decoded before 26, is clean.
    {"IntraRefreshLostPFrame",
     [](const Recordings& r) {
       makeGapLens(r, 2, "", "-frames:v 30 -intra-refresh 1 -g 10 -bsf:v \"noise=drop=eq(n\\,5)\"");
     },
     "", 0,
     {"dec2: {dir}/origin_2.mp4 has no picture for frame 5 (0.167 s): its picture holds data that cannot be "
      "decoded, or is predicted from a frame that does: 21 panoramas repeated"},
     30, {{5, 21}}},
    // Intra refresh without B frames, a refresh every 15 frames (recovery point SEIs at 15 and 30,
    // each whole again 6 frame numbers on, frame numbers wrapping at 16). P frame 17 lost, inside
    // the refresh begun at 15: the refresh begun at 30 ends the gap (36).
    {"IntraRefreshLossInsideARefresh",
     [](const Recordings& r) { makeGapLens(r, 3, "", "-intra-refresh 1 -g 15 -bf 0 -bsf:v \"noise=drop=eq(n\\,17)\""); },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 17 (0.567 s): its next undamaged picture is from 1.200 s: 19 "
      "panoramas repeated"},
     40, {{17, 19}}, 40},
    // P frame 16 lost, the one of frame number 0 just after the refresh start at 15: the decoder
    // then holds back its pictures up to 30, the next refresh's start, whole as far as their data
    // go. The gap ends where it does for frame 17.
    {"IntraRefreshLossJustAfterARefreshStart",
     [](const Recordings& r) { makeGapLens(r, 3, "", "-intra-refresh 1 -g 15 -bf 0 -bsf:v \"noise=drop=eq(n\\,16)\""); },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 16 (0.533 s): its next undamaged picture is from 1.200 s: 20 "
      "panoramas repeated"},
     40, {{16, 20}}, 40},
    // The same within a gap limit of 1 s: 16 to 35 last 0.667 s.
    {"IntraRefreshLossJustAfterARefreshStartWithinTheLimit",
     [](const Recordings& r) { makeGapLens(r, 3, "", "-intra-refresh 1 -g 15 -bf 0 -bsf:v \"noise=drop=eq(n\\,16)\""); },
     "ORV_GAP_LIMIT_MS=1000", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 16 (0.533 s): its next undamaged picture is from 1.200 s: 20 "
      "panoramas repeated"},
     40, {{16, 20}}, 40},
    // Pictures of four slices, two B frames between P frames: decoding order I0 P3 B1 b2 P6 B4 b5.
    // The third slice of b2 (packet 3), no reference, says it holds an IDR picture's (NAL unit
    // type 5): the Annex B conversion puts parameter sets before it, where the decoder sees a new
    // picture start. It decodes the frame's slices before it and after it into two pictures, each
    // damaged, and gives both the frame's time: they count as one damaged picture, a gap of one
    // frame. A B slice cannot be an IDR picture's, and the decoder keeps its references: the
    // frames after it are whole.
    {"OneSliceSaysItIsOfAnIdrPicture",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-slices 4 -bf 2");
       flipSliceHeader(r, 3, 3, 2, 0x04);
     },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 2 (0.067 s): its picture holds data that cannot be decoded, "
      "or is predicted from a frame that does: 1 panorama repeated"},
     8, {{2, 1}}, 8},
    // Every slice of it: the decoder drops the frame whole, and keeps its references.
    {"EverySliceSaysItIsOfAnIdrPicture",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-slices 4 -bf 2");
       for (int slice = 0; slice < 4; ++slice) flipSliceHeader(r, 3, 3, slice, 0x04);
     },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 2 (0.067 s): its next picture is from 0.100 s: 1 panorama "
      "repeated"},
     8, {{2, 1}}, 8},
    // The same in P frame 3 (packet 1), a key frame every 6: it and the frames predicted from it,
    // B frames 1 and 2 decoded after it among them, are damaged up to the key frame.
    {"OneSliceOfAPFrameSaysItIsOfAnIdrPicture",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-slices 4 -bf 2 -g 6");
       flipSliceHeader(r, 3, 1, 2, 0x04);
     },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 1 (0.033 s): its picture holds data that cannot be decoded, "
      "or is predicted from a frame that does: 5 panoramas repeated"},
     9, {{1, 5}}, 9},
    // The third slice of b2 turned into an SEI unit (type 6): a unit that ends a picture where
    // a slice came before it, so again two pictures of one frame.
    {"OneSliceSaysItIsAnSei",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-slices 4 -bf 2");
       flipSliceHeader(r, 3, 3, 2, 0x07);
     },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 2 (0.067 s): its picture holds data that cannot be decoded, "
      "or is predicted from a frame that does: 1 panorama repeated"},
     8, {{2, 1}}, 8},
    // Matroska, one key frame in a long GOP, B frames (a pyramid) and 16 references. The B frame
    // 3 lost, no reference: decoding order I0 P4 B2 b1 b3 P8 ... P frame 4, shown first after the
    // hole, has frame number 1, as a picture after an IDR picture has; but it is decoded before
    // the hole, and the first picture decoded after it, P frame 8, carries frame number 3. No
    // IDR picture was lost there: the hole costs its own instant.
    {"LostBFrameBeforeALongGopsFirstP",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-g 250 -refs 16 -bsf:v \"noise=drop=eq(n\\,4)\" -f matroska");
     },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 3 (0.100 s): its next picture is from 0.133 s: 1 panorama "
      "repeated"},
     20, {{3, 1}}, 20},
    // The last frame before an IDR picture lost: nothing decoded after it is predicted from it.
    {"LastFrameBeforeAnIdrLost",
     [](const Recordings& r) { makeGapLens(r, 4, "", "-frames:v 20 -bf 0 -g 15 -bsf:v \"noise=drop=eq(n\\,14)\""); },
     "", 0,
     {"dec4: {dir}/origin_4.mp4 has no picture for frame 14 (0.467 s): its next picture is from 0.500 s: 1 panorama "
      "repeated"},
     20, {{14, 1}}},
    // The second fragment's start raised by 4.9e18 us: a time whose distance to the instant
    // overflows a doubled 64-bit difference. Named at its first frame; the lens never comes back
    // within the limit.
    {"FragmentTimeJump",
     [](const Recordings& r) {
       makeGapLens(r, 3, "", "-g 15 -bf 0 -movflags frag_keyframe+empty_moov");
       raiseFragment(r, 3, 1, 4.9e18);
     },
     "", 255,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 15 (0.500 s): its next picture is from 4900000000000.500 s"},
     15, {}, 20},
    // Lost beginnings: lens 3 (GOPs of 15) lost its first packets, its stream beginning with P
    // frame 3 of frame number 1 and picture order count 6, whose times agree. It is placed 3
    // frames after the IDR picture it lost, and what it lacks up to its next IDR picture (15) is
    // a gap at the start. MPEG-TS and Matroska, the IDR picture and the two B frames shown before
    // that P frame lost (packets 0, 2 and 3; Matroska leaves B frames without times).
    {"LostBeginningInMpegTs", [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2", "0,2,3", "mpegts"); }, "", 0,
     {kLostBeginningGap}, 20, {{0, 15}}, 20},
    {"LostBeginningInMatroska", [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2", "0,2,3", "matroska"); }, "",
     0, {kLostBeginningGap}, 20, {{0, 15}}, 20},
    // The IDR picture alone lost: MP4, whose muxer wrote an edit list from P frame 3 (the B frames
    // before it marked for discarding); the other containers; MPEG-TS without B frames (P frame 1).
    {"LostIdrPictureInMp4", [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2", "0", "mp4"); }, "", 0,
     {kLostBeginningGap}, 20, {{0, 15}}, 20},
    {"LostIdrPictureInFaststartMp4",
     [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2 -movflags +faststart", "0", "mp4"); }, "", 0,
     {kLostBeginningGap}, 20, {{0, 15}}, 20},
    {"LostIdrPictureInMov", [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2", "0", "mov"); }, "", 0,
     {kLostBeginningGap}, 20, {{0, 15}}, 20},
    {"LostIdrPictureInFragmentedMp4",
     [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2 -movflags frag_keyframe+empty_moov", "0", "mp4"); }, "",
     0, {kLostBeginningGap}, 20, {{0, 15}}, 20},
    {"LostIdrPictureInM2ts",
     [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2 -mpegts_m2ts_mode 1", "0", "mpegts"); }, "", 0,
     {kLostBeginningGap}, 20, {{0, 15}}, 20},
    {"LostIdrPictureInMpegTsWithoutBFrames",
     [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 0", "0", "mpegts"); }, "", 0, {kLostBeginningGap}, 20,
     {{0, 15}}, 20},
    // A bare stream beginning with P frame 3: its counts place it.
    {"LostIdrPictureInABareStream", [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2", "0", "h264"); }, "", 0,
     {kLostBeginningGap}, 20, {{0, 15}}, 20},
    // Through FIFOs, as from files.
    {"LostBeginningInMpegTsThroughAFifo",
     [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2", "0,2,3", "mpegts"); }, "", 0, {kLostBeginningGap}, 20,
     {{0, 15}}, 20, {3}},
    {"LostIdrPictureInFaststartMp4ThroughAFifo",
     [](const Recordings& r) { makeLostBeginning(r, 3, "-bf 2 -movflags +faststart", "0", "mp4"); }, "", 0,
     {kLostBeginningGap}, 20, {{0, 15}}, 20, {3}},
    // One timeline for the rig. Lens 3 lost its whole first GOP (packets 0 to 9, a key frame
    // every 10, no B frames) and begins at its second IDR picture, which its container times
    // 0.333 s after the others' first frames: an MP4's or a MOV's empty edit, a Matroska first
    // time, an MPEG-TS first time. It began 10 frames late: counted from the rig's start, the
    // frames it lacks are a gap at the start. (The other lenses are of its container: a clock is
    // compared with clocks of its own kind.)
    {"FirstGopLostInMp4", [](const Recordings& r) { makeRigLosing(r, "-g 10 -bf 0", "mp4", {3}, "lt(n\\,10)"); }, "",
     0, {kFirstGopLostGap}, 20, {{0, 10}}, 20},
    {"FirstGopLostInMov", [](const Recordings& r) { makeRigLosing(r, "-g 10 -bf 0", "mov", {3}, "lt(n\\,10)"); }, "",
     0, {kFirstGopLostGap}, 20, {{0, 10}}, 20},
    {"FirstGopLostInMatroska",
     [](const Recordings& r) { makeRigLosing(r, "-g 10 -bf 0", "matroska", {3}, "lt(n\\,10)"); }, "", 0,
     {kFirstGopLostGap}, 20, {{0, 10}}, 20},
    {"FirstGopLostInMpegTs", [](const Recordings& r) { makeRigLosing(r, "-g 10 -bf 0", "mpegts", {3}, "lt(n\\,10)"); },
     "", 0, {kFirstGopLostGap}, 20, {{0, 10}}, 20},
    {"FirstGopLostInM2ts",
     [](const Recordings& r) { makeRigLosing(r, "-g 10 -bf 0 -mpegts_m2ts_mode 1", "mpegts", {3}, "lt(n\\,10)"); }, "",
     0, {kFirstGopLostGap}, 20, {{0, 10}}, 20},
    {"FirstGopLostInMpegTsThroughAFifo",
     [](const Recordings& r) { makeRigLosing(r, "-g 10 -bf 0", "mpegts", {3}, "lt(n\\,10)"); }, "", 0,
     {kFirstGopLostGap}, 20, {{0, 10}}, 20, {3}},
    // Lens 3 (B frames, a key frame every 20) lost its first GOP and the IDR picture after it
    // (packets 0 to 20): its stream places it 4 frames after that IDR picture, which lies 20
    // frames after the rig's start. Its frames up to its next IDR picture (40) are the gap.
    {"FirstGopAndNextIdrLostInMp4", [](const Recordings& r) { makeRigLosing(r, "-g 20", "mp4", {3}, "lt(n\\,21)"); },
     "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 0 (0.000 s): its next picture is from 1.333 s: 40 panoramas "
      "repeated"},
     45, {{0, 40}}, 45},
    {"FirstGopAndNextIdrLostInMatroska",
     [](const Recordings& r) { makeRigLosing(r, "-g 20", "matroska", {3}, "lt(n\\,21)"); }, "", 0,
     {"dec3: {dir}/origin_3.mp4 has no picture for frame 0 (0.000 s): its next picture is from 1.333 s: 40 panoramas "
      "repeated"},
     45, {{0, 40}}, 45},
    // In MPEG-TS with B frames, the muxer shifted the other lenses' times by their first frame's
    // delay (two frames), and not lens 3's, whose first unit decodes later: how many frames late
    // it begins cannot be told, and it is refused.
    {"FirstGopAndNextIdrLostInMpegTs",
     [](const Recordings& r) { makeRigLosing(r, "-g 20", "mpegts", {3}, "lt(n\\,21)"); }, "", 255,
     {"dec3: {dir}/origin_3.mp4: it begins 0.500 s after the start the other lenses share, but their times may lie "
      "up to 0.067 s off that start"},
     0, {}, 45},
    // Lenses that each lost their first packet, the IDR picture of a GOP of 15, are placed after
    // it, each a frame after the rig's start: however many they are, all six included, the gap at
    // the start is bridged, and the lenses on time are never named. Without B frames and with
    // them, in MP4, MPEG-TS, fragmented MP4 and bare streams.
    {"IdrLostInSixLenses",
     [](const Recordings& r) { makeRigLosing(r, "-g 15 -bf 0", "mp4", {0, 1, 2, 3, 4, 5}, "eq(n\\,0)"); }, "", 0,
     idrLostGap(5), 20, {{0, 15}}, 20},
    {"IdrLostInFourMpegTsLenses",
     [](const Recordings& r) { makeRigLosing(r, "-g 15 -bf 0", "mpegts", {0, 1, 2, 3}, "eq(n\\,0)"); }, "", 0,
     idrLostGap(3), 20, {{0, 15}}, 20},
    {"IdrLostInFiveLensesWithBFrames",
     [](const Recordings& r) {
       makeRigLosing(r, "-g 15 -x264-params bframes=2:scenecut=0", "mp4", {0, 1, 2, 3, 4}, "eq(n\\,0)");
     },
     "", 0, idrLostGap(4), 20, {{0, 15}}, 20},
    {"IdrLostInSixFragmentedMp4Lenses",
     [](const Recordings& r) {
       makeRigLosing(r, "-g 15 -bf 0 -movflags frag_keyframe+empty_moov", "mp4", {0, 1, 2, 3, 4, 5}, "eq(n\\,0)");
     },
     "", 0, idrLostGap(5), 20, {{0, 15}}, 20},
    {"IdrLostInSixBareStreams",
     [](const Recordings& r) { makeRigLosing(r, "-g 15 -bf 0", "h264", {0, 1, 2, 3, 4, 5}, "eq(n\\,0)"); }, "", 0,
     idrLostGap(5), 20, {{0, 15}}, 20},
    // Guards: all six beginning 7 s late alike (a fragmented MP4's first decode time, a Matroska
    // or MPEG-TS first time) is a common offset, no lost beginning; six MPEG-TS lenses of
    // unrelated origins (independent encoders) share no clock, and each keeps its own start.
    {"SixFragmentsDecoded7sLateAlike",
     [](const Recordings& r) {
       makeRigLosing(r, "-g 10 -bf 0 -movflags frag_keyframe+empty_moov", "mp4", {}, "");
       for (int n = 0; n < 6; ++n) raiseFragment(r, n, 0, 7e6);
     },
     "", 0, {}, 10, {}, 10},
    {"SixMatroskaLenses7sLateAlike",
     [](const Recordings& r) { makeRigLosing(r, "-g 10 -bf 0 -output_ts_offset 7", "matroska", {}, ""); }, "", 0, {},
     10, {}, 10},
    {"SixMpegTsLenses7sLateAlike",
     [](const Recordings& r) { makeRigLosing(r, "-g 10 -output_ts_offset 7", "mpegts", {}, ""); }, "", 0, {}, 10, {},
     10},
    {"SixMpegTsLensesOfUnrelatedOrigins",
     [](const Recordings& r) {
       const char* const offsets[] = {"0", "100", "3000.5", "20000", "45000.25", "70000"};
       for (int n = 0; n < 6; ++n)
         makeGapLens(r, n, "", std::string("-g 10 -output_ts_offset ") + offsets[n] + " -f mpegts");
     },
     "", 0, {}, 10, {}, 10},
};

class GapRuns : public ::testing::TestWithParam<GapCase> {};

TEST_P(GapRuns, CostOnlyTheirOwnInstants) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const GapCase& c = GetParam();
  Recordings rec(std::string("gaps_") + c.name, {});
  const auto& clean = cleanGapPanoramas(rec.dir());
  ASSERT_EQ(clean.size(), static_cast<size_t>(kGapFrames));
  // The clean run is as long as the longest row's recordings.
  ASSERT_LE(c.frames, kGapFrames) << "a row longer than the clean run: raise kGapFrames";
  ASSERT_LE(c.written, c.frames);
  gapFrames = c.frames;
  for (int n = 0; n < 6; ++n) makeGapLens(rec, n);
  c.make(rec);
  if (::testing::Test::HasFatalFailure()) return;
  // Each writer sends its recording and ends, as `cat` from a file does.
  std::vector<std::unique_ptr<Fifo>> fifos;
  for (int n : c.fifos) fifos.push_back(std::make_unique<Fifo>(rec, n, "cat real_" + std::to_string(n) + ".mp4; exit"));
  const Outcome r = stitchWithEnv(rec, c.env);
  EXPECT_EQ(r.status, c.status) << r.output;
  const auto warnings = gapLines(r.output, " WARN  ");
  // One WARN line per gap (a bare stream that ends first has one of its own).
  std::vector<std::string> gap_warnings;
  for (const std::string& w : warnings)
    if (w.find(" has no picture for frame ") != std::string::npos) gap_warnings.push_back(w);
  const auto errors = gapLines(r.output, " ERROR ");
  const auto& named = c.status == 0 ? warnings : errors;
  for (const std::string& text : c.lines) {
    const std::string want = withDir(text, rec.dir().string());
    EXPECT_TRUE(std::any_of(named.begin(), named.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }))
        << "no line with \"" << want << "\" in\n" << r.output;
  }
  int repeated = 0;
  for (const auto& gap : c.repeats) repeated += gap.second;
  if (c.status == 0) {
    for (const std::string& e : errors)
      EXPECT_TRUE(std::any_of(c.errors_too.begin(), c.errors_too.end(),
                              [&](const std::string& t) { return e.find(t) != std::string::npos; }))
          << e << "\nin\n" << r.output;
    EXPECT_EQ(gap_warnings.size(), c.repeats.size()) << r.output;
  } else {
    EXPECT_TRUE(warnings.empty()) << r.output;
  }
  const std::string count = std::to_string(c.written) + " panoramas written to out.h264" +
                            (repeated ? " (" + std::to_string(repeated) + " repeated where a lens had no picture)" : "") +
                            " ";
  EXPECT_NE(lastLine(r.output).find((c.status == 0 ? "main exit, " : "run failed, ") + count), std::string::npos)
      << r.output;

  // Refused before the first panorama: nothing written.
  if (c.written == 0) {
    const fs::path out = rec.dir() / "out.h264";
    EXPECT_TRUE(!fs::exists(out) || fs::file_size(out) == 0);
    return;
  }
  // Panorama by panorama: which clean panorama each one shows.
  std::vector<int> source(static_cast<size_t>(c.written));
  for (int k = 0; k < c.written; ++k) source[k] = k;
  for (const auto& [first, n] : c.repeats)
    for (int k = first; k < first + n && k < c.written; ++k) source[k] = first > 0 ? first - 1 : first + n;
  const auto panoramas = decodePictures(rec.dir() / "out.h264", 64, 32);
  ASSERT_EQ(panoramas.size(), static_cast<size_t>(c.written));
  const auto shown = FrameTags::read(rec.dir() / "out.h264", 64, 32);
  ASSERT_EQ(shown.size(), panoramas.size());
  for (size_t k = 0; k < panoramas.size(); ++k) {
    EXPECT_EQ(gapSamplesOff(panoramas[k], clean[source[k]]), 0u) << "panorama " << k << " is not clean panorama " << source[k];
    for (int lens = 0; lens < 6; ++lens)
      EXPECT_EQ(shown[k][lens], source[k] % FrameTags::kCycle) << "panorama " << k << ", lens " << lens;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, GapRuns, ::testing::ValuesIn(kGaps), ByName());

// A bare stream carries no times: the frame it loses last before an IDR picture (P frame 14 of
// lens 4, a key frame every 15) leaves no hole in its picture order counts, which start afresh at
// the IDR picture, and nothing else in the stream shows it. Its pictures from there on are
// stitched a frame early. The stream ending first is all that tells of it, and the line that
// names it as the shortest recording says so: a WARN line, not an INFO line.
TEST(BareStreams, LossJustBeforeAnIdrIsToldOnlyByTheEnd) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  Recordings rec("gaps_bare_end", {});
  const auto& clean = cleanGapPanoramas(rec.dir());
  ASSERT_EQ(clean.size(), static_cast<size_t>(kGapFrames));
  for (int n = 0; n < 6; ++n) makeGapLens(rec, n);
  makeGapLens(rec, 4, "", "-frames:v 20 -bf 0 -g 15 -bsf:v \"noise=drop=eq(n\\,14)\" -f h264");
  const Outcome r = stitchWithEnv(rec, "");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string named = withDir(
      " WARN  {dir}/origin_4.mp4 is the shortest recording: the panorama ends with its last frame (19 frame sets), the "
      "longer recordings are cut there; it carries no times (a bare stream), so frames it may have lost just before an "
      "IDR picture cannot be seen",
      rec.dir().string());
  EXPECT_NE(r.output.find(named), std::string::npos) << r.output;
  EXPECT_NE(lastLine(r.output).find("main exit, 19 panoramas written to out.h264 "), std::string::npos) << r.output;
  // The panoramas before the loss are the clean rig's.
  const auto panoramas = decodePictures(rec.dir() / "out.h264", 64, 32);
  ASSERT_EQ(panoramas.size(), 19u);
  for (size_t k = 0; k < 14; ++k) EXPECT_EQ(gapSamplesOff(panoramas[k], clean[k]), 0u) << "panorama " << k;
}

}  // namespace
