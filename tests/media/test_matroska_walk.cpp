// The walk of a Matroska file beside FFmpeg: over crafted files (which blocks it finds left out,
// where it finds a file cut short, where it gives up), and through the demultiplexer over files
// that FFmpeg wrote and that were then cut or damaged as a card or a copy damages them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media/matroska_walk.h"
#include "media/orvdemux.h"
#include "media_test_util.h"

using namespace media_test;

namespace {

using Bytes = std::vector<uint8_t>;

// EBML elements: an ID as written (its marker included), a size of 8 bytes (or unknown).
Bytes ebml_id(uint32_t id) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  const int length = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  return Bytes(bytes + 4 - length, bytes + 4);
}

Bytes element(uint32_t id, const Bytes& body, bool unknown_size = false) {
  Bytes b = ebml_id(id);
  b.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8)
    b.push_back(unknown_size ? 0xFF : static_cast<uint8_t>(static_cast<uint64_t>(body.size()) >> shift));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes uint_element(uint32_t id, uint8_t value) { return element(id, {value}); }

// A block's data: its track number (one byte), its time from the cluster's, its flags, and with
// lacing (flags 0x02) the number of frames less one; then some payload.
Bytes block_data(uint8_t track, int16_t time, uint8_t flags = 0x80, uint8_t laced = 0) {
  Bytes b = {static_cast<uint8_t>(0x80 | track), static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time), flags};
  if (flags & 0x06) b.push_back(laced);
  for (int i = 0; i < 9; ++i) b.push_back(static_cast<uint8_t>(0x10 + i));
  return b;
}

constexpr uint32_t kInfo = 0x1549A966, kScale = 0x2AD7B1, kTracks = 0x1654AE6B, kEntry = 0xAE, kNumber = 0xD7,
                   kType = 0x83, kTime = 0xE7, kCues = 0x1C53BB6B;
constexpr uint32_t kSegment = orv_matroska_walk::kSegment, kCluster = orv_matroska_walk::kCluster,
                   kSimple = orv_matroska_walk::kSimpleBlock;

// A file of its own making, with the data offsets of its blocks in file order.
struct Crafted {
  Bytes bytes;
  std::vector<uint64_t> blocks;
};

// Track 1 video, track 2 audio; two clusters at 0 and 120 ms (a tick of 1 ms); blocks of track 1
// at 0, 40, 80 (that one in a block group) ms, of track 2 at 0 ms; then 120 and 160 ms of track 1.
// `change` may replace each block's data (by index in file order) or the sizes' kind.
struct CraftOptions {
  bool live = false;             // the segment and the clusters of unknown size
  std::optional<uint8_t> stray;  // block 3 (the one at 40 ms) names this track
  uint8_t laced = 0;             // block 3 holds this many frames more, laced
  bool tags = false;             // tags follow the cues
  // The ID of this block's element zeroed (a simple block's, 9 bytes before its data), as a
  // card's zeros leave it; -1 the second cluster's ID.
  std::optional<int> zeroed_id = std::nullopt;
};

Crafted craft(const CraftOptions& o = {}) {
  const Bytes header = element(0x1A45DFA3, {0x42, 0x82, 0x88, 'm', 'a', 't', 'r', 'o', 's', 'k', 'a'});
  const Bytes info = element(kInfo, element(kScale, {0x0F, 0x42, 0x40}));
  const Bytes tracks = element(kTracks, cat({element(kEntry, cat({uint_element(kNumber, 1), uint_element(kType, 1)})),
                                             element(kEntry, cat({uint_element(kNumber, 2), uint_element(kType, 2)}))}));
  std::vector<Bytes> first = {uint_element(kTime, 0), element(kSimple, block_data(1, 0)),
                              element(kSimple, block_data(2, 0)),
                              element(kSimple, block_data(o.stray.value_or(1), 40, o.laced ? 0x82 : 0x80, o.laced)),
                              element(orv_matroska_walk::kBlockGroup, element(orv_matroska_walk::kBlock, block_data(1, 80)))};
  std::vector<Bytes> second = {uint_element(kTime, 120), element(kSimple, block_data(1, 0)),
                               element(kSimple, block_data(1, 40))};
  Bytes c1, c2;
  for (const Bytes& e : first) c1.insert(c1.end(), e.begin(), e.end());
  for (const Bytes& e : second) c2.insert(c2.end(), e.begin(), e.end());
  const Bytes segment_body =
      cat({info, tracks, element(kCluster, c1, o.live), element(kCluster, c2, o.live), element(kCues, {0xBB, 0x80}),
           o.tags ? element(orv_matroska_walk::kTags, element(0x7373, {})) : Bytes{}});
  Crafted c;
  c.bytes = cat({header, element(kSegment, segment_body, o.live)});
  // The blocks' data: each block's first byte after its 9-byte header; a block group's block lies
  // 9 bytes further in.
  for (size_t at = 0; at + 9 < c.bytes.size(); ++at) {
    const bool simple = c.bytes[at] == kSimple && c.bytes[at + 1] == 0x01;
    const bool grouped = c.bytes[at] == orv_matroska_walk::kBlock && c.bytes[at + 1] == 0x01;
    if ((simple || grouped) && at + 9 < c.bytes.size() && (c.bytes[at + 9] & 0x80)) c.blocks.push_back(at + 9);
  }
  return c;
}

orv_matroska_walk walk_over(const Bytes& bytes) {
  auto data = std::make_shared<Bytes>(bytes);
  return orv_matroska_walk(
      [data](uint64_t offset, uint8_t* out, size_t size) -> size_t {
        if (offset >= data->size()) return 0;
        const size_t n = std::min<uint64_t>(size, data->size() - offset);
        std::memcpy(out, data->data() + offset, n);
        return n;
      },
      [data] { return static_cast<uint64_t>(data->size()); });
}

// Where the file ends: whole, inside the last block (its header whole), just before the last
// block, inside the last block's element header, inside the last element (after the clusters).
enum class Cut { none, inside_block, before_block, inside_header, inside_last_element };

struct WalkCase {
  const char* name;
  CraftOptions options;
  std::vector<int> delivered;  // the blocks FFmpeg delivers (by index), in order
  Cut cut;
  bool followed;               // every reach and the finish succeed
  uint32_t frames;             // missed
  int64_t first_time_us;
  bool untimed;
  uint32_t cut_element;  // 0: not cut
  bool skipped = false;  // the rest of a cluster stepped over
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class MatroskaWalk : public ::testing::TestWithParam<WalkCase> {};

// Blocks: 0 video 0 ms, 1 audio 0 ms, 2 video 40 ms, 3 video 80 ms (grouped), 4 video 120 ms,
// 5 video 160 ms.
TEST_P(MatroskaWalk, FindsWhatFFmpegLeftOut) {
  const WalkCase& c = GetParam();
  Crafted f = craft(c.options);
  ASSERT_EQ(f.blocks.size(), 6u);
  const uint64_t whole = f.bytes.size();
  // The last block's element: a 1-byte ID and an 8-byte size before its data.
  if (c.cut == Cut::inside_block) f.bytes.resize(f.blocks[5] + 6);
  if (c.cut == Cut::before_block) f.bytes.resize(f.blocks[5] - 9);
  if (c.cut == Cut::inside_header) f.bytes.resize(f.blocks[5] - 5);
  if (c.cut == Cut::inside_last_element) f.bytes.resize(f.bytes.size() - 1);
  if (c.options.zeroed_id && *c.options.zeroed_id >= 0) f.bytes[f.blocks[*c.options.zeroed_id] - 9] = 0;
  if (c.options.zeroed_id && *c.options.zeroed_id < 0) {
    const uint8_t id[] = {0x1F, 0x43, 0xB6, 0x75};
    const auto first = std::search(f.bytes.begin(), f.bytes.end(), id, id + 4);
    const auto second = std::search(first + 4, f.bytes.end(), id, id + 4);
    ASSERT_NE(second, f.bytes.end());
    std::fill(second, second + 4, 0);
  }
  orv_matroska_walk walk = walk_over(f.bytes);
  orv_matroska_walk::passed missed;
  bool followed = true;
  for (int b : c.delivered) followed = followed && walk.reach(f.blocks[b], b != 1, missed);
  followed = followed && walk.finish(missed);
  EXPECT_EQ(followed, c.followed);
  EXPECT_EQ(walk.lost(), !c.followed);
  if (!c.followed) return;
  EXPECT_EQ(missed.frames, c.frames);
  EXPECT_EQ(missed.first_time_us, c.first_time_us);
  EXPECT_EQ(missed.untimed, c.untimed);
  EXPECT_EQ(missed.skipped, c.skipped);
  const auto& cut = walk.cut_short();
  EXPECT_EQ(cut.has_value(), c.cut_element != 0 || c.cut == Cut::inside_header);
  if (cut) {
    EXPECT_EQ(cut->data_end, f.bytes.size());
    EXPECT_EQ(cut->element_id, c.cut_element);
    if (c.cut_element) {
      EXPECT_GT(cut->element_end, cut->data_end);
      EXPECT_LE(cut->element_end, whole);
    }
  }
}

constexpr int64_t kNone = INT64_MIN;

const WalkCase kWalks[] = {
    {"EveryBlockDelivered", {}, {0, 1, 2, 3, 4, 5}, Cut::none, true, 0, kNone, false, 0},
    {"VideoBlockLeftOut", {}, {0, 1, 3, 4, 5}, Cut::none, true, 1, 40000, false, 0},
    {"AudioBlockLeftOut", {}, {0, 2, 3, 4, 5}, Cut::none, true, 0, kNone, false, 0},
    // FFmpeg drops a block that names no track, and the rest of its cluster.
    {"BlockNamingNoTrack", {false, 7, 0}, {0, 1, 4, 5}, Cut::none, true, 2, 80000, true, 0},
    {"LacedBlockLeftOut", {false, {}, 2}, {0, 1, 3, 4, 5}, Cut::none, true, 3, 40000, false, 0},
    {"BlocksLeftOutAtTheEnd", {}, {0, 1, 2}, Cut::none, true, 3, 80000, false, 0},
    // Before FFmpeg delivers a video frame, the video track is every track of video.
    {"FirstBlockLeftOut", {}, {1, 2, 3, 4, 5}, Cut::none, true, 1, 0, false, 0},
    // The live form: sizes left open, a cluster ended by the next one and by the cues.
    {"LiveEveryBlockDelivered", {true, {}, 0}, {0, 1, 2, 3, 4, 5}, Cut::none, true, 0, kNone, false, 0},
    {"LiveBlockLeftOut", {true, {}, 0}, {0, 1, 2, 3, 5}, Cut::none, true, 1, 120000, false, 0},
    // Cut short: inside the last block (which counts as left out), between two blocks (the
    // cluster says more follows), inside an element's header (the innermost element of known size
    // is named; in a live file none is, and the header is the element cut).
    {"CutInsideTheLastBlock", {}, {0, 1, 2, 3, 4}, Cut::inside_block, true, 1, 160000, false, kSimple},
    {"CutBetweenBlocks", {}, {0, 1, 2, 3, 4}, Cut::before_block, true, 0, kNone, false, kCluster},
    {"CutInsideAHeader", {}, {0, 1, 2, 3, 4}, Cut::inside_header, true, 0, kNone, false, kCluster},
    // A live file cut between two blocks cannot tell; one cut inside a block can.
    {"LiveCutBetweenBlocks", {true, {}, 0}, {0, 1, 2, 3, 4}, Cut::before_block, true, 0, kNone, false, 0},
    {"LiveCutInsideTheLastBlock", {true, {}, 0}, {0, 1, 2, 3, 4}, Cut::inside_block, true, 1, 160000, false, kSimple},
    {"LiveCutInsideAHeader", {true, {}, 0}, {0, 1, 2, 3, 4}, Cut::inside_header, true, 0, kNone, false, 0},
    // Cut inside the cues or the tags after the last cluster, every block delivered: that element
    // is cut, in a segment of known size or not.
    {"CutInsideTheCues", {}, {0, 1, 2, 3, 4, 5}, Cut::inside_last_element, true, 0, kNone, false, kCues},
    {"LiveCutInsideTheCues", {true, {}, 0}, {0, 1, 2, 3, 4, 5}, Cut::inside_last_element, true, 0, kNone, false, kCues},
    {"CutInsideTheTags", {false, {}, 0, true}, {0, 1, 2, 3, 4, 5}, Cut::inside_last_element, true, 0, kNone, false,
     orv_matroska_walk::kTags},
    {"TagsAfterTheCuesWhole", {false, {}, 0, true}, {0, 1, 2, 3, 4, 5}, Cut::none, true, 0, kNone, false, 0},
    // FFmpeg delivers a block where the walk finds none, or out of order: the walk gives up.
    {"PositionOfNoBlock", {}, {0, 1, 2, 5, 3}, Cut::none, false, 0, kNone, false, 0},
    // A block's ID zeroed: FFmpeg leaves the rest of its cluster out and goes on at the next
    // one, and so does the walk where it knows the cluster's end; the frames stepped over are not
    // counted (how many there were cannot be read), but said to be lost. In the last cluster too:
    // nothing after it places them, which the demultiplexer tells. Where the cluster's size is
    // left open, or the cluster's own ID is damaged, the walk has lost its way.
    {"BlockIdZeroed", {false, {}, 0, false, 2}, {0, 1, 4, 5}, Cut::none, true, 0, kNone, false, 0, true},
    {"BlockIdZeroedInTheLastCluster", {false, {}, 0, false, 5}, {0, 1, 2, 3, 4}, Cut::none, true, 0, kNone, false, 0,
     true},
    {"LiveBlockIdZeroed", {true, {}, 0, false, 2}, {0, 1, 4, 5}, Cut::none, false, 0, kNone, false, 0},
    {"ClusterIdZeroed", {false, {}, 0, false, -1}, {0, 1, 2, 3}, Cut::none, false, 0, kNone, false, 0},
    // FFmpeg delivers a block inside the stretch the walk stepped over: the walk gives up.
    {"BlockDeliveredInsideTheStretch", {false, {}, 0, false, 2}, {0, 1, 3, 4}, Cut::none, false, 0, kNone, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, MatroskaWalk, ::testing::ValuesIn(kWalks),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

struct DemuxCase {
  const char* name;
  // Damages the copy of the recording (its bytes and its video packets' places).
  void (*damage)(Bytes& bytes, const std::vector<std::pair<long, long>>& packets);
  int delivered;         // video frames delivered, -1: fewer than 10
  bool cut;              // the demultiplexer finds the file cut short
  const char* element;   // inside which
  bool untimed;          // frames that could not be read have no time
};

void PrintTo(const DemuxCase& c, std::ostream* os) { *os << c.name; }

// The first four bytes of a block (its track number, its time, its flags) as a NAL unit length
// of 0xFFFFFF00 written at the packet's place would leave them: it names no track.
void break_block(Bytes& bytes, long pos) {
  const uint8_t length[] = {0xFF, 0xFF, 0xFF, 0x00};
  std::copy(length, length + 4, bytes.begin() + pos);
}

const DemuxCase kDemuxCases[] = {
    {"Whole", [](Bytes&, const std::vector<std::pair<long, long>>&) {}, 10, false, "", false},
    {"CutInsideTheLastVideoBlock",
     [](Bytes& b, const std::vector<std::pair<long, long>>& p) { b.resize(p.back().first + p.back().second / 2); }, 9,
     true, "a block", false},
    {"CutInHalf", [](Bytes& b, const std::vector<std::pair<long, long>>&) { b.resize(b.size() / 2); }, -1, true, "",
     false},
    {"LastBlockNamesNoTrack", [](Bytes& b, const std::vector<std::pair<long, long>>& p) { break_block(b, p.back().first); },
     9, false, "", true},
    // FFmpeg leaves the rest of the block's cluster out as well.
    {"InnerBlockNamesNoTrack", [](Bytes& b, const std::vector<std::pair<long, long>>& p) { break_block(b, p[6].first); },
     -1, false, "", true},
};

class MatroskaThroughTheDemux : public ::testing::TestWithParam<DemuxCase> {};

// Ten frames of 320x240 video at 25 per second, a key frame every 5, with AAC audio: every frame
// is delivered or counted as one that could not be read, and a cut is found.
TEST_P(MatroskaThroughTheDemux, CountsEveryFrameAndFindsTheCut) {
  const DemuxCase& c = GetParam();
  const std::string made =
      make_input("av.mkv", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100:duration=0.4 "
                           "-c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -frames:v 10 -c:a aac -ac 1 "
                           "-f matroska");
  ASSERT_FALSE(made.empty());
  const auto packets = video_packets(made);
  ASSERT_EQ(packets.size(), 10u);
  Bytes bytes = read_bytes(made);
  c.damage(bytes, packets);
  TempDir dir;
  const std::string path = dir.file("lens.mkv");
  write_bytes(path, bytes);

  orv_demux demux;
  ASSERT_EQ(demux.open(path.c_str(), true, nullptr), 0);
  std::shared_ptr<orv_demux_frame> f;
  int delivered = 0, result = 0;
  uint32_t unreadable = 0;
  bool untimed = false;
  while ((result = demux.get_next_frame(f)) == 0) {
    if (f->type != orv_demux_frame::TYPE_VIDEO) continue;
    ++delivered;
    unreadable += f->unreadable_before;
    untimed |= f->unreadable_before > 0 && f->first_unreadable_pts == INT64_MIN;
  }
  EXPECT_EQ(result, orv_demux::END_OF_FILE);
  int64_t first_at_end = 0;
  const uint32_t at_end = demux.unreadable_at_end(first_at_end);
  unreadable += at_end;
  untimed |= at_end > 0 && first_at_end == INT64_MIN;
  if (c.delivered >= 0) {
    EXPECT_EQ(delivered, c.delivered);
  } else {
    EXPECT_LT(delivered, 10);
  }
  if (!c.cut || c.delivered >= 0) {
    EXPECT_EQ(delivered + static_cast<int>(unreadable), 10) << unreadable << " could not be read";
  }
  EXPECT_EQ(untimed, c.untimed);
  orv_demux::cut_short_at where;
  EXPECT_EQ(demux.cut_short(where), c.cut);
  if (c.cut) {
    EXPECT_EQ(where.data_end, static_cast<int64_t>(bytes.size()));
    if (*c.element) {
      EXPECT_STREQ(where.element, c.element);
    }
    EXPECT_GT(where.element_end, where.data_end);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MatroskaThroughTheDemux, ::testing::ValuesIn(kDemuxCases),
                         [](const ::testing::TestParamInfo<DemuxCase>& info) { return std::string(info.param.name); });

}  // namespace
