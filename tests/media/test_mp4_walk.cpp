// The walk of an MP4 file's boxes: over crafted files, whole, cut at each kind of place and
// damaged, where it finds the file cut short and where it gives up; walked at once and as the
// bytes come one by one (as from a pipe), with the same result.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "media/mp4_walk.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_box32(Bytes& b, uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
void put_box64(Bytes& b, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A file under construction, with the place and end of each box by a name of the test's own.
struct BoxLayout {
  Bytes bytes;
  std::map<std::string, std::pair<uint64_t, uint64_t>> boxes;  // name: begin, end
};

// Boxes are written with their size left open and closed once their contents are written.
class BoxWriter {
 public:
  size_t open(const char* type, bool large = false) {
    const size_t at = l.bytes.size();
    put_box32(l.bytes, large ? 1 : 0);
    l.bytes.insert(l.bytes.end(), type, type + 4);
    if (large) put_box64(l.bytes, 0);
    starts.push_back({at, large});
    return at;
  }
  void close(const std::string& name) {
    const auto [at, large] = starts.back();
    starts.pop_back();
    const uint64_t size = l.bytes.size() - at;
    if (large) {
      for (int i = 0; i < 8; ++i) l.bytes[at + 8 + i] = static_cast<uint8_t>(size >> (56 - 8 * i));
    } else {
      for (int i = 0; i < 4; ++i) l.bytes[at + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }
    l.boxes[name] = {at, l.bytes.size()};
  }
  void leaf(const char* type, const Bytes& body, const std::string& name) {
    open(type);
    l.bytes.insert(l.bytes.end(), body.begin(), body.end());
    close(name);
  }
  size_t here() const { return l.bytes.size(); }
  BoxLayout l;

 private:
  std::vector<std::pair<size_t, bool>> starts;
};

Bytes full_box(uint32_t flags) {
  Bytes b;
  put_box32(b, flags);  // version 0
  return b;
}

// How the crafted file is made.
struct Mp4Craft {
  bool fragmented = true;
  bool large_media = false;     // the second media data box gives its size in 64 bits
  bool last_to_the_end = false; // the last media data box has size 0: it runs to the end
  bool mfra = true;             // an index box at the end
};

// A fragmented file: ftyp; moov (mvhd, mvex with the defaults of tracks 1 and 2: sizes 10 and
// 0); fragment 1 (its track run of track 1 gives three sample sizes, its data from the
// fragment's start) and its media data; fragment 2 (track 1 with a base given and the default
// size, four samples; track 2, its base where track 1's data ends, default size 5, two samples)
// and its media data; an index. Unfragmented: ftyp, moov (mvhd only), mdat.
BoxLayout craft_boxes(const Mp4Craft& c = {}) {
  BoxWriter w;
  w.leaf("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0}, "ftyp");
  w.open("moov");
  w.leaf("mvhd", Bytes(20, 0), "mvhd");
  if (c.fragmented) {
    w.open("mvex");
    for (const auto& [track, size] : {std::pair<uint32_t, uint32_t>{1, 10}, {2, 0}}) {
      Bytes trex = full_box(0);
      for (uint32_t v : {track, 1u, 100u, size, 0u}) put_box32(trex, v);
      w.leaf("trex", trex, "trex" + std::to_string(track));
    }
    w.close("mvex");
  }
  w.close("moov");
  if (!c.fragmented) {
    w.leaf("mdat", Bytes(100, 0x55), "mdat1");
    return w.l;
  }

  // Fragment 1: the track run's data begins 8 bytes past the fragment (its media data's header).
  const size_t moof1 = w.open("moof");
  w.leaf("mfhd", Bytes{0, 0, 0, 0, 0, 0, 0, 1}, "mfhd1");
  w.open("traf");
  Bytes tfhd = full_box(0x020000);  // the base is the fragment's start
  put_box32(tfhd, 1);
  w.leaf("tfhd", tfhd, "tfhd1");
  const size_t trun1 = w.here();
  Bytes trun = full_box(0x000201);  // a data offset and sample sizes
  put_box32(trun, 3);
  put_box32(trun, 0);  // the data offset, set below
  for (uint32_t size : {10u, 20u, 30u}) put_box32(trun, size);
  w.leaf("trun", trun, "trun1");
  w.close("traf1");
  w.close("moof1");
  const uint64_t offset1 = w.here() + 8 - moof1;
  for (int i = 0; i < 4; ++i) w.l.bytes[trun1 + 16 + i] = static_cast<uint8_t>(offset1 >> (24 - 8 * i));
  w.leaf("mdat", Bytes(60, 0x11), "mdat1");

  // Fragment 2.
  const size_t moof2 = w.open("moof");
  w.leaf("mfhd", Bytes{0, 0, 0, 0, 0, 0, 0, 2}, "mfhd2");
  w.open("traf");
  const size_t tfhd2 = w.here();
  tfhd = full_box(0x000001);  // the base given
  put_box32(tfhd, 1);
  put_box64(tfhd, 0);  // set below
  w.leaf("tfhd", tfhd, "tfhd2");
  const size_t trun2 = w.here();
  trun = full_box(0x000001);  // a data offset; the default size
  put_box32(trun, 4);
  put_box32(trun, 0);  // set below
  w.leaf("trun", trun, "trun2");
  w.close("traf2");
  w.open("traf");
  tfhd = full_box(0x000010);  // the default size; the base where the track fragment before ends
  put_box32(tfhd, 2);
  put_box32(tfhd, 5);
  w.leaf("tfhd", tfhd, "tfhd3");
  trun = full_box(0);  // no data offset: the data follows the run before
  put_box32(trun, 2);
  w.leaf("trun", trun, "trun3");
  w.close("traf3");
  w.close("moof2");
  const uint64_t media2 = w.here();
  for (int i = 0; i < 8; ++i) w.l.bytes[tfhd2 + 16 + i] = static_cast<uint8_t>(moof2 >> (56 - 8 * i));
  const uint64_t offset2 = media2 + (c.large_media ? 16 : 8) - moof2;
  for (int i = 0; i < 4; ++i) w.l.bytes[trun2 + 16 + i] = static_cast<uint8_t>(offset2 >> (24 - 8 * i));
  w.open("mdat", c.large_media);
  w.l.bytes.insert(w.l.bytes.end(), 50, 0x22);  // 4 x 10 of track 1, 2 x 5 of track 2
  w.close("mdat2");
  if (c.last_to_the_end) {
    for (int i = 0; i < 4; ++i) w.l.bytes[media2 + i] = 0;
  } else if (c.mfra) {
    w.leaf("mfra", Bytes(8, 0), "mfra");
  }
  return w.l;
}

// Where the file ends, and what it does to the bytes.
struct Mp4WalkCase {
  const char* name;
  Mp4Craft craft;
  // The size the file is cut to (from the layout; none: whole), and a damage of its bytes.
  std::function<std::optional<uint64_t>(const BoxLayout&)> cut;
  std::function<void(BoxLayout&)> damage;
  bool followed;
  // The cut found: none; a box (its type, its end from the layout); the samples (their end); a
  // header (end 0).
  enum { none, box, samples, header } found;
  const char* box_type;  // of the box cut
  std::function<uint64_t(const BoxLayout&)> element_end;
};

void PrintTo(const Mp4WalkCase& c, std::ostream* os) { *os << c.name; }

std::function<std::optional<uint64_t>(const BoxLayout&)> cut_at(const std::string& box, int64_t from_begin) {
  return [box, from_begin](const BoxLayout& l) -> std::optional<uint64_t> { return l.boxes.at(box).first + from_begin; };
}
std::function<std::optional<uint64_t>(const BoxLayout&)> at_end_of(const std::string& box, int64_t more = 0) {
  return [box, more](const BoxLayout& l) -> std::optional<uint64_t> { return l.boxes.at(box).second + more; };
}
std::function<uint64_t(const BoxLayout&)> end_of(const std::string& box) {
  return [box](const BoxLayout& l) { return l.boxes.at(box).second; };
}
// The end of fragment 2's samples: its media data's end.
std::function<uint64_t(const BoxLayout&)> samples_end() { return end_of("mdat2"); }

const auto kWholeFile = [](const BoxLayout&) -> std::optional<uint64_t> { return std::nullopt; };
const auto kUndamaged = [](BoxLayout&) {};

// Writes a 32-bit number into the box `box` at `offset` from its start.
std::function<void(BoxLayout&)> set32(const std::string& box, uint64_t offset, uint32_t value) {
  return [=](BoxLayout& l) {
    const uint64_t p = l.boxes.at(box).first + offset;
    for (int i = 0; i < 4; ++i) l.bytes[p + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
}

// Writes zeros over the box `box`.
std::function<void(BoxLayout&)> zero(const std::string& box) {
  return [=](BoxLayout& l) {
    const auto [begin, end] = l.boxes.at(box);
    std::fill(l.bytes.begin() + static_cast<long>(begin), l.bytes.begin() + static_cast<long>(end), 0);
  };
}

const Mp4Craft kLarge{true, true, false, true};
const Mp4Craft kToTheEnd{true, false, true, false};

const Mp4WalkCase kMp4Walks[] = {
    {"Whole", {}, kWholeFile, kUndamaged, true, Mp4WalkCase::none, "", nullptr},
    {"Unfragmented", {false}, kWholeFile, kUndamaged, true, Mp4WalkCase::none, "", nullptr},
    {"UnfragmentedCutInsideItsMediaData", {false}, cut_at("mdat1", 40), kUndamaged, true, Mp4WalkCase::box, "mdat", end_of("mdat1")},
    // Between two fragments the file cannot tell it is cut; nor where the index at the end is
    // all that is missing.
    {"CutBetweenFragments", {}, cut_at("moof2", 0), kUndamaged, true, Mp4WalkCase::none, "", nullptr},
    {"CutBeforeTheIndex", {}, cut_at("mfra", 0), kUndamaged, true, Mp4WalkCase::none, "", nullptr},
    {"CutInsideAFragmentsHeader", {}, cut_at("moof2", 5), kUndamaged, true, Mp4WalkCase::header, "", nullptr},
    // The innermost box the data ends inside is named.
    {"CutInsideATrackRun", {}, cut_at("trun2", 14), kUndamaged, true, Mp4WalkCase::box, "trun", end_of("trun2")},
    {"CutInsideATrackFragmentHeader", {}, cut_at("tfhd3", 9), kUndamaged, true, Mp4WalkCase::box, "tfhd", end_of("tfhd3")},
    {"CutInsideABoxSteppedOver", {}, cut_at("mfhd2", 12), kUndamaged, true, Mp4WalkCase::box, "mfhd", end_of("mfhd2")},
    {"CutBetweenTrackFragments", {}, cut_at("traf3", 0), kUndamaged, true, Mp4WalkCase::box, "moof", end_of("moof2")},
    // The fragment whole, its media data missing, or only its header there: its samples are cut.
    {"CutAfterAWholeFragment", {}, at_end_of("moof2"), kUndamaged, true, Mp4WalkCase::samples, "", samples_end()},
    {"CutInsideTheLastMediaData", {}, cut_at("mdat2", 30), kUndamaged, true, Mp4WalkCase::box, "mdat", end_of("mdat2")},
    {"CutInsideTheIndex", {}, cut_at("mfra", 12), kUndamaged, true, Mp4WalkCase::box, "mfra", end_of("mfra")},
    {"CutInsideALargeSizeHeader", kLarge, cut_at("mdat2", 12), kUndamaged, true, Mp4WalkCase::header, "", nullptr},
    {"CutInsideLargeMediaData", kLarge, cut_at("mdat2", 20), kUndamaged, true, Mp4WalkCase::box, "mdat",
     end_of("mdat2")},
    // A last box of size 0 runs to the end, wherever that is: its samples still tell.
    {"LastMediaDataRunsToTheEnd", kToTheEnd, kWholeFile, kUndamaged, true, Mp4WalkCase::none, "", nullptr},
    {"LastMediaDataRunsToTheEndCut", kToTheEnd, cut_at("mdat2", 30), kUndamaged, true, Mp4WalkCase::samples, "",
     samples_end()},
    // Damaged: a track run that holds fewer samples than it says, a track fragment running past
    // its fragment, a box smaller than its header: the walk gives up.
    {"TrackRunHoldsFewerSamples", {}, kWholeFile, set32("trun1", 12, 1000), false, Mp4WalkCase::none, "", nullptr},
    {"TrackFragmentRunsPastItsFragment", {}, kWholeFile, set32("traf2", 0, 4000), false, Mp4WalkCase::none, "", nullptr},
    {"BoxSmallerThanItsHeader", {}, kWholeFile, set32("mfhd2", 0, 4), false, Mp4WalkCase::none, "", nullptr},
    // A box the format allows nowhere there: a track run overwritten with zeros (size 0, type 0),
    // a size of 0 below the top level, a type of four zero bytes; the walk gives up where FFmpeg
    // would read on past them (a size of 0: to the end of the box holding it) without a word.
    {"TrackRunZeroed", {}, kWholeFile, zero("trun2"), false, Mp4WalkCase::none, "", nullptr},
    {"SizeZeroBelowTheTopLevel", {}, kWholeFile, set32("trun2", 0, 0), false, Mp4WalkCase::none, "", nullptr},
    {"TypeOfZeros", {}, kWholeFile, set32("mfhd2", 4, 0), false, Mp4WalkCase::none, "", nullptr},
    {"TopLevelTypeOfZeros", {}, kWholeFile, set32("mfra", 4, 0), false, Mp4WalkCase::none, "", nullptr},
    // A sample size that runs past the file's end, though the file is whole.
    {"TrackRunPastTheEnd", {}, kWholeFile, set32("trun1", 20, 5000), true, Mp4WalkCase::samples, "", nullptr},
};

// The walk of `bytes`, the data coming `step` bytes at a time (0: all at once); the walk's result.
struct Mp4Walked {
  bool followed;
  bool fragmented;
  std::optional<orv_mp4_walk::cut> cut;
};

Mp4Walked walk_boxes(const Bytes& bytes, size_t step) {
  orv_mp4_walk w([&bytes](uint64_t offset, uint8_t* out, size_t size) -> size_t {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<uint64_t>(size, bytes.size() - offset);
    std::memcpy(out, bytes.data() + offset, n);
    return n;
  });
  bool followed = true;
  uint64_t place = 0;
  if (step > 0)
    for (size_t come = 0; followed && come < bytes.size(); come += step) {
      followed = w.advance(come);
      // The walk's place only moves on: the bytes before it may be let go.
      EXPECT_GE(w.position(), place);
      place = w.position();
    }
  followed = followed && w.finish(bytes.size());
  EXPECT_EQ(w.lost(), !followed);
  return {followed, w.fragmented(), w.cut_short()};
}

class Mp4Walk : public ::testing::TestWithParam<Mp4WalkCase> {};

TEST_P(Mp4Walk, FindsTheCutAndWhereItGivesUp) {
  const Mp4WalkCase& c = GetParam();
  BoxLayout l = craft_boxes(c.craft);
  c.damage(l);
  if (const auto keep = c.cut(l)) {
    ASSERT_LT(*keep, l.bytes.size());
    l.bytes.resize(*keep);
  }
  for (const size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE("bytes coming " + std::to_string(step) + " at a time");
    const Mp4Walked w = walk_boxes(l.bytes, step);
    EXPECT_EQ(w.followed, c.followed);
    if (!c.followed) continue;
    EXPECT_EQ(w.fragmented, c.craft.fragmented);
    ASSERT_EQ(w.cut.has_value(), c.found != Mp4WalkCase::none);
    if (!w.cut) continue;
    EXPECT_EQ(w.cut->data_end, l.bytes.size());
    EXPECT_EQ(w.cut->samples, c.found == Mp4WalkCase::samples);
    if (c.found == Mp4WalkCase::header) {
      EXPECT_EQ(w.cut->element_end, 0u);
      EXPECT_EQ(w.cut->box, 0u);
      continue;
    }
    EXPECT_GT(w.cut->element_end, w.cut->data_end);
    if (c.element_end) {
      EXPECT_EQ(w.cut->element_end, c.element_end(l));
    }
    if (c.found == Mp4WalkCase::box) {
      char type[5] = {};
      for (int i = 0; i < 4; ++i) type[i] = static_cast<char>(w.cut->box >> (24 - 8 * i));
      EXPECT_STREQ(type, c.box_type);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Mp4Walk, ::testing::ValuesIn(kMp4Walks),
                         [](const ::testing::TestParamInfo<Mp4WalkCase>& info) { return std::string(info.param.name); });

// The walk lost is lost for good: nothing more is walked, and the box it could not follow is
// where it stands.
TEST(Mp4Walk, LostForGoodWhereItCouldNotFollow) {
  BoxLayout l = craft_boxes();
  set32("traf2", 0, 4000)(l);
  const Bytes& bytes = l.bytes;
  orv_mp4_walk w([&bytes](uint64_t offset, uint8_t* out, size_t size) -> size_t {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<uint64_t>(size, bytes.size() - offset);
    std::memcpy(out, bytes.data() + offset, n);
    return n;
  });
  EXPECT_FALSE(w.advance(bytes.size()));
  EXPECT_EQ(w.position(), l.boxes.at("traf2").first);
  EXPECT_TRUE(w.fragmented());
  EXPECT_FALSE(w.advance(bytes.size()));
  EXPECT_FALSE(w.finish(bytes.size()));
  EXPECT_FALSE(w.cut_short().has_value());
}

}  // namespace
