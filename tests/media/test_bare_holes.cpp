// Holes in a stream without times: each hole's facts (the frame numbers and picture order counts
// on both sides of it), the readings of the frames lost that fit them, and the verdict. The
// streams are those libx264 writes: without B frames (picture order count type 2, MaxFrameNum 16)
// and with three B frames in a pyramid (type 0, MaxFrameNum 16, MaxPicOrderCntLsb 64, or 32 as a
// stream may set it), their units as the demultiplexer reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "media/bare_holes.h"

namespace {

// A unit in decoding order as the stream codes it: where it is shown (its frame), and what its
// first slice header says.
struct Coded {
  int frame;
  bool idr = false;
  bool reference = true;
  uint32_t frame_num = 0;
  uint32_t lsb = 0;  // pic_order_cnt_lsb (type 0)
};

constexpr uint32_t kLog2FrameNum = 4, kLog2Lsb = 6;

orv_bare_numbering withoutB() { return {2, kLog2FrameNum, kLog2Lsb, false}; }
orv_bare_numbering pyramid(uint32_t log2_lsb = kLog2Lsb) { return {0, kLog2FrameNum, log2_lsb, false}; }

// A GOP of `frames` frames from frame `first` on, as libx264 codes it: an IDR picture, then P
// frames (`b` false), or groups of four frames (`b` true) coded P, its reference B frame, then the
// two B frames that are no references (a shorter last group: P, reference B, B; or P, B; or P).
// Picture order counts wrap at 2^log2_lsb.
std::vector<Coded> gop(int first, int frames, bool b, uint32_t log2_lsb = kLog2Lsb) {
  std::vector<Coded> units{{first, true, true, 0, 0}};
  uint32_t refs = 1;  // reference pictures so far
  auto add = [&](int d, bool ref) {
    units.push_back({first + d, false, ref, refs % (1u << kLog2FrameNum), static_cast<uint32_t>(2 * d) % (1u << log2_lsb)});
    refs += ref;
  };
  for (int d = 1; d < frames;) {
    const int left = b ? std::min(4, frames - d) : 1;
    add(d + left - 1, true);                    // P
    if (left >= 3) add(d + (left == 4), true);  // reference B
    if (left == 4) add(d, false), add(d + 2, false);
    if (left == 3) add(d + 1, false);
    if (left == 2) add(d, false);
    d += left;
  }
  return units;
}

// GOPs one after the other: each starts at the frame where the one before ends.
std::vector<Coded> stream(const std::vector<int>& gops, bool b, uint32_t log2_lsb = kLog2Lsb) {
  std::vector<Coded> units;
  int first = 0;
  for (const int frames : gops) {
    for (const Coded& c : gop(first, frames, b, log2_lsb)) units.push_back(c);
    first += frames;
  }
  return units;
}

// The picture order counts of the units a stream still holds, as a decoder (and FFmpeg's parser)
// reads them: type 0 from the low part and the previous reference picture's count, type 2 from the
// frame numbers, each going on across the units lost.
std::vector<int32_t> countsAsRead(const std::vector<Coded>& units, const orv_bare_numbering& n) {
  std::vector<int32_t> counts;
  const int64_t max_lsb = int64_t{1} << n.log2_max_poc_lsb, max_fn = int64_t{1} << n.log2_max_frame_num;
  int64_t prev_msb = 0, prev_lsb = 0, offset = 0, prev_fn = 0;
  for (const Coded& u : units) {
    if (u.idr) {
      prev_msb = prev_lsb = offset = prev_fn = 0;
      counts.push_back(0);
      continue;
    }
    if (n.poc_type == 0) {
      int64_t msb = prev_msb;
      if (u.lsb < prev_lsb && prev_lsb - u.lsb >= max_lsb / 2) msb += max_lsb;
      else if (u.lsb > prev_lsb && u.lsb - prev_lsb > max_lsb / 2) msb -= max_lsb;
      counts.push_back(static_cast<int32_t>(msb + u.lsb));
      if (u.reference) prev_msb = msb, prev_lsb = u.lsb;
    } else {
      if (prev_fn > u.frame_num) offset += max_fn;
      counts.push_back(static_cast<int32_t>(2 * (offset + u.frame_num) - (u.reference ? 0 : 1)));
      prev_fn = u.frame_num;
    }
  }
  return counts;
}

orv_bare_unit unitOf(const Coded& c, int64_t count) {
  orv_bare_unit u;
  u.count = count;
  u.framed = true;
  u.frame_num = c.frame_num;
  u.reference = c.reference;
  u.poc_lsb = c.lsb;
  return u;
}

// The facts of the hole before unit `at` of `units` (the stream as it came, `counts` its counts
// as read), as the demultiplexer gathers them: what the stream's count holds before it, then it
// and the units after it up to the next IDR picture, at most 16 after it.
orv_bare_hole holeAt(const orv_bare_count& count, const std::vector<Coded>& units, const std::vector<int32_t>& counts,
                     const orv_bare_numbering& n, size_t at) {
  orv_bare_hole hole;
  hole.numbering = n;
  hole.before = count.before();
  size_t i = at;
  for (; i < units.size() && hole.units.size() <= 16 && (i == at || !units[i].idr); ++i)
    hole.units.push_back(unitOf(units[i], count.count(counts[i], false)));
  hole.complete = i == units.size() || units[i].idr;
  hole.idr_follows = i < units.size() && units[i].idr;
  return hole;
}

// The same where every unit before `at` was counted as read.
orv_bare_hole factsAt(const std::vector<Coded>& units, const orv_bare_numbering& n, size_t at) {
  const std::vector<int32_t> counts = countsAsRead(units, n);
  orv_bare_count count(2);
  for (size_t i = 0; i < at; ++i) count.place(unitOf(units[i], counts[i]), units[i].idr);
  return holeAt(count, units, counts, n, at);
}

// `units` without those at the indices `lost` (in decoding order).
std::vector<Coded> losing(std::vector<Coded> units, const std::set<size_t>& lost) {
  std::vector<Coded> kept;
  for (size_t i = 0; i < units.size(); ++i)
    if (!lost.count(i)) kept.push_back(units[i]);
  return kept;
}

// The index in decoding order of the unit shown at `frame`.
size_t decodedAt(const std::vector<Coded>& units, int frame) {
  for (size_t i = 0; i < units.size(); ++i)
    if (units[i].frame == frame) return i;
  ADD_FAILURE() << "no frame " << frame;
  return 0;
}

using K = orv_bare_verdict::kind;

using D = orv_bare_reading::doubt;

struct Reading {
  bool idr_lost;
  int64_t frames_lost;
  D doubted = D::none;
};

struct HoleCase {
  const char* name;
  orv_bare_hole hole;
  bool may_open;
  K kind;
  std::vector<Reading> fits;
  // counted: the frames the units take (their places); uncounted: the first frame not sure.
  std::vector<int64_t> places;
  int64_t unsure_from = 0;
};

void PrintTo(const HoleCase& c, std::ostream* os) { *os << c.name; }

// The hole of a stream of `gops` that lost the units shown at the frames `lost` (its unit the
// first one left after the first of them in decoding order).
orv_bare_hole streamHole(const std::vector<int>& gops, bool b, const std::set<int>& lost,
                         uint32_t log2_lsb = kLog2Lsb) {
  const std::vector<Coded> units = stream(gops, b, log2_lsb);
  std::set<size_t> indices;
  for (const int f : lost) indices.insert(decodedAt(units, f));
  const std::vector<Coded> kept = losing(units, indices);
  const size_t first = *indices.begin();  // the unit after the hole keeps that index
  return factsAt(kept, b ? pyramid(log2_lsb) : withoutB(), first);
}

std::vector<HoleCase> holeCases() {
  std::vector<HoleCase> cases;
  const std::vector<int> gops30{30, 30, 30};
  // Without B frames, P frame 15 lost, the last before frame number 0: a reference picture of
  // frame number 0 that is no IDR picture cannot follow a lost IDR picture, which takes 0 itself
  // (the P frame after one has 1). Only the wrap fits: one frame lost.
  cases.push_back({"WrapLossWithoutB", streamHole(gops30, false, {15}), true, K::counted, {{false, 1}},
                   {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}});
  // P frames 15 and 16 lost (frame numbers 15 and 0): the P frame after them, frame number 1, may
  // follow them as well as a lost IDR picture.
  cases.push_back({"TwoFrameWrapLossWithoutB", streamHole(gops30, false, {15, 16}), true, K::uncounted,
                   {{false, 2}, {true, 1}}, {}, 15});
  // The last P frame of a GOP and the IDR picture after it: four frames lost as read (frame numbers
  // 13 to 0), or an IDR picture and the frames shown last before it, which nothing shows.
  cases.push_back({"LastPAndIdrLostWithoutB", streamHole(gops30, false, {29, 30}), true, K::uncounted,
                   {{false, 4}, {true, 1}}, {}, 29});
  // The IDR picture alone: three frames as read, or the IDR picture (with none shown before it).
  cases.push_back({"IdrLostWithoutB", streamHole(gops30, false, {30}), true, K::uncounted, {{false, 3}, {true, 1}},
                   {}, 30});
  // A P frame inside a GOP: one frame as read, or an IDR picture and the four P frames after it.
  cases.push_back({"PFrameLostWithoutB", streamHole(gops30, false, {20}), true, K::uncounted,
                   {{false, 1}, {true, 5}}, {}, 20});
  // With B frames, the IDR picture 30 and the P frame decoded after it (34, frame number 1): the
  // next unit is the reference B frame 32, frame number 2. Two reference pictures lost either way:
  // as read with two B frames more, or from a lost IDR picture.
  cases.push_back({"IdrAndPLostWithB", streamHole(gops30, true, {30, 34}), true, K::uncounted,
                   {{false, 4}, {true, 2}}, {}, 30});
  // The IDR picture, the P frame and the reference B frame after it: a B frame of frame number 3
  // is next.
  cases.push_back({"IdrPAndBLostWithB", streamHole(gops30, true, {30, 34, 32}), true, K::uncounted,
                   {{false, 5}, {true, 3}}, {}, 30});
  // Key frames at 34 and 40 of a long GOP, the IDR picture 34 lost: as read, B frame 35 would take
  // the place of frame 33, shown already, and 15 reference pictures would have been lost in six
  // places; from a lost IDR picture, every unit takes its frame.
  {
    const std::vector<int> gops{34, 6, 5};
    cases.push_back({"IdrLostWhoseCountsFallBack", streamHole(gops, true, {34}), true, K::counted, {{true, 1}},
                     {38, 36, 35, 37, 39}});
  }
  // Key frames at 32 and 40 of a long GOP: the last reference picture before 32 has frame number 0
  // and the P frame after it 1, and the counts go on as from the lost IDR picture: both readings
  // place the units alike, one count.
  {
    const std::vector<int> gops{32, 8, 5};
    cases.push_back({"IdrLostWhoseCountsLineUp", streamHole(gops, true, {32}), true, K::counted,
                     {{false, 1}, {true, 1}}, {36, 34, 33, 35, 39, 37, 38}});
  }
  // x264's default shape, a key frame every 20: the last group before IDR picture 20 is coded
  // P19, reference B17, B18. P19 lost: the frame numbers prove a reference picture lost (8, then
  // 10), and the counts as read leave no place for it before the IDR picture: it was shown after
  // B18, and how many frames were, nothing shows. Not sure from frame 17 on.
  const std::vector<int> gops20{20, 20, 20};
  cases.push_back({"LastPBeforeAnIdrWithBFramesAfterIt", streamHole(gops20, true, {19}), true, K::uncounted,
                   {{false, 0, D::unplaced}}, {}, 17});
  {
    // The same where the units after it reach the end of the stream: whatever followed them
    // was lost at its end, and misplaces nothing.
    orv_bare_hole h = streamHole({20}, true, {19});
    cases.push_back({"LastPBeforeTheEndWithBFramesAfterIt", h, true, K::counted, {{false, 0}}, {17, 18}});
    // A read that fails while the units are read ahead is no end: more units may follow.
    h.complete = false;
    cases.push_back({"LookAheadCutByAFailedRead", h, true, K::uncounted, {{false, 0, D::unplaced}}, {}, 17});
  }
  // Reference B17 lost (9, then 11): its place lies below P19's, among those the counts as read
  // leave empty.
  cases.push_back({"ReferenceBBeforeAnIdrLost", streamHole(gops20, true, {17}), true, K::counted, {{false, 0}}, {18}});
  // Picture order counts that wrap at 32: P16, B14, B13 and B15 lost. From B10 (count 20) to
  // P19 (38) the count goes more than half the range, and is read 32 short: P19 would take the
  // place of frame 3. From a lost IDR picture, its frame number 9 counts nine reference pictures
  // lost in four places.
  cases.push_back({"CountWrappedInTheHole", streamHole({20, 10}, true, {16, 14, 13, 15}, 5), true, K::uncounted,
                   {{true, 1, D::wrapped}}, {}, 13});
  {
    // A long GOP (counts modulo 64) that lost 17 frames, 5 to 21: from B2 (count 4) to P24 (48)
    // the count goes more than half the range and is read 64 short, before the IDR picture, and
    // P32 takes the IDR picture's place; from a lost IDR picture, P24's count read from its low
    // part alone is as far off, and P32 takes the lost one's place. No count fits: not sure from
    // the first place a unit takes.
    std::set<int> lost;
    for (int f = 5; f <= 21; ++f) lost.insert(f);
    cases.push_back({"LongLossWrapsTheCount", streamHole({60}, true, lost), true, K::uncounted, {}, {}, -10});
  }
  // A B frame that is no reference lost: its place stays empty, and the frame numbers go on.
  cases.push_back({"BFrameLostWithB", streamHole(gops30, true, {5}), false, K::whole, {}, {}});
  {
    // The frame shown last before an IDR picture: the IDR picture starts the counts afresh (no
    // hole is read before one) and the P frame after it has frame number 1, as after any IDR
    // picture. Nothing shows it.
    const std::vector<Coded> units = stream({15, 15}, false);
    const std::vector<Coded> kept = losing(units, {decodedAt(units, 14)});
    cases.push_back({"LossJustBeforeAnIdrShowsNowhere", factsAt(kept, withoutB(), decodedAt(kept, 16)), false, K::whole,
                     {}, {}});
  }
  {
    // Frame number 1 after a reference B frame of frame number 0, the frame numbers wrapping: the
    // units after it reach the lost IDR picture 34 (unit 35 on), but its own hole's units end
    // where their frame numbers show another: nothing lost before B frame 29.
    const std::vector<Coded> units = stream({34, 6}, true);
    const std::vector<Coded> kept = losing(units, {decodedAt(units, 34)});
    cases.push_back({"AnotherHoleAheadIsNotThisOnes", factsAt(kept, pyramid(), decodedAt(kept, 29)), true, K::whole,
                     {}, {}});
  }
  // The P frame after an IDR picture the stream holds: frame number 1 after frame number 0,
  // and the counts go on.
  cases.push_back({"PFrameAfterAnIdr", factsAt(stream(gops30, true), pyramid(), 1), false, K::whole, {}, {}});
  {
    // Frame numbers that may jump (gaps_in_frame_num_value_allowed_flag): a jump shows no loss.
    orv_bare_hole h = streamHole(gops30, false, {20});
    h.numbering.gaps_allowed = true;
    cases.push_back({"FrameNumbersThatMayJump", h, false, K::whole, {}, {}});
  }
  {
    // Picture order count type 1, which is not read as counted from a lost IDR picture: the
    // counts as read fit, and nothing tells them from one.
    orv_bare_hole h = streamHole(gops30, false, {20});
    h.numbering.poc_type = 1;
    cases.push_back({"PictureOrderCountType1", h, true, K::uncounted, {{false, 1}}, {}, 20});
  }
  {
    // Frame number 0 after 14 (no IDR picture can be lost before it), and a count that takes a
    // place shown already: no count fits. Not sure from the first place a unit takes.
    orv_bare_hole h = streamHole(gops30, false, {15});
    h.units[0].count = 20;
    cases.push_back({"NoCountFits", h, true, K::uncounted, {}, {}, 10});
  }
  {
    // Counts that leave 32 bits (after what a lost IDR picture before took from them): the counts
    // as read cannot be placed, and those from a lost IDR picture can.
    orv_bare_hole h = streamHole(gops30, false, {30});
    for (orv_bare_unit& u : h.units) u.count -= int64_t{1} << 32;
    std::vector<int64_t> frames;
    for (int f = 31; f <= 47; ++f) frames.push_back(f);
    cases.push_back({"CountsThatLeave32Bits", h, true, K::counted, {{true, 1}}, frames});
  }
  {
    // A unit whose slice header was not read (a field): nothing to read a hole from.
    orv_bare_hole h = streamHole(gops30, false, {15});
    h.units[0].framed = false;
    cases.push_back({"UnitNotFramed", h, false, K::whole, {}, {}});
  }
  return cases;
}

class BareHoles : public ::testing::TestWithParam<HoleCase> {};

TEST_P(BareHoles, ReadingsThatFitAndTheVerdict) {
  const HoleCase& c = GetParam();
  EXPECT_EQ(orv_bare_hole_may_open(c.hole.numbering, c.hole.before, c.hole.units[0]), c.may_open);
  const orv_bare_verdict v = orv_read_bare_hole(c.hole);
  EXPECT_EQ(v.what, c.kind);
  ASSERT_EQ(v.fits.size(), c.fits.size());
  for (size_t i = 0; i < c.fits.size(); ++i) {
    EXPECT_EQ(v.fits[i].idr_lost, c.fits[i].idr_lost) << "reading " << i;
    EXPECT_EQ(v.fits[i].frames_lost, c.fits[i].frames_lost) << "reading " << i;
    EXPECT_EQ(v.fits[i].doubted, c.fits[i].doubted) << "reading " << i;
  }
  if (c.kind == K::counted) {
    EXPECT_EQ(v.reading.places, c.places);
  } else if (c.kind == K::uncounted) {
    EXPECT_EQ(v.unsure_from, c.unsure_from);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BareHoles, ::testing::ValuesIn(holeCases()),
                         [](const ::testing::TestParamInfo<HoleCase>& info) { return std::string(info.param.name); });

// Every run of one to three units lost from these streams, counted as the demultiplexer counts
// them: every picture placed before the first place a hole leaves unsure lies at its own frame.
// (Left out: runs that lose the frame shown last before an IDR picture and every unit decoded
// after it before that IDR picture, which nothing in the stream shows: the IDR picture, or one
// lost with it, takes its place.)
TEST(BareHoles, NoPictureIsPlacedOffItsFrameBeforeTheCountIsUnsure) {
  struct Stream {
    const char* name;
    std::vector<int> gops;
    bool b;
    uint32_t log2_lsb = kLog2Lsb;
  };
  const Stream streams[] = {{"without B frames", {30, 30, 10}, false},
                            {"B frames", {30, 30, 10}, true},
                            {"a long GOP, key frames at 34 and 40", {34, 6, 10}, true},
                            {"GOPs of 6", {6, 6, 6, 6}, true},
                            {"x264's default shape, a key frame every 20", {20, 20, 10}, true},
                            {"the same, counts that wrap at 32", {20, 20, 10}, true, 5}};
  int counted = 0, unsure = 0;
  for (const Stream& s : streams) {
    const std::vector<Coded> units = stream(s.gops, s.b, s.log2_lsb);
    const orv_bare_numbering n = s.b ? pyramid(s.log2_lsb) : withoutB();
    for (size_t first = 1; first < units.size(); ++first) {
      for (size_t length = 1; length <= 3 && first + length < units.size(); ++length) {
        std::set<size_t> lost;
        for (size_t i = first; i < first + length; ++i) lost.insert(i);
        // The run reaches the unit decoded last before an IDR picture and holds the frame shown
        // last before it.
        const bool unseen = std::any_of(units.begin(), units.end(), [&](const Coded& u) {
          const size_t idr = decodedAt(units, u.frame);
          return u.idr && u.frame > 0 && lost.count(idr - 1) && lost.count(decodedAt(units, u.frame - 1));
        });
        if (unseen) continue;
        const std::vector<Coded> kept = losing(units, lost);
        const std::vector<int32_t> counts = countsAsRead(kept, n);
        SCOPED_TRACE(testing::Message() << s.name << ": units " << first << " to " << first + length - 1 << " lost");
        orv_bare_count count(2);
        int64_t stop = std::numeric_limits<int64_t>::max();
        std::vector<std::pair<int64_t, int>> placed;  // place, frame
        for (size_t i = 0; i < kept.size(); ++i) {
          orv_bare_unit u = unitOf(kept[i], count.count(counts[i], kept[i].idr));
          if (!kept[i].idr && orv_bare_hole_may_open(n, count.before(), u)) {
            const orv_bare_hole hole = holeAt(count, kept, counts, n, i);
            const orv_bare_verdict v = orv_read_bare_hole(hole);
            count.take(v, hole);
            u.count = count.count(counts[i], false);
            counted += v.what == K::counted;
            if (v.what == K::uncounted) {
              ++unsure;
              stop = std::min(stop, v.unsure_from);
            }
          }
          const std::optional<int64_t> place = count.place(u, kept[i].idr);
          ASSERT_TRUE(place.has_value());
          placed.emplace_back(*place, kept[i].frame);
        }
        for (const auto& [place, frame] : placed)
          if (place < stop) {
            EXPECT_EQ(place, frame) << "frame " << frame;
          }
      }
    }
  }
  // Both verdicts come up among them.
  EXPECT_GT(counted, 0);
  EXPECT_GT(unsure, 0);
}

}  // namespace
