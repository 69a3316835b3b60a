// The decoder's rule for pictures predicted from a reference picture that never came, over runs
// of small H.264 access units made here: parameter sets and slice headers as far as frame_num.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "platform/nvmm/src/picture_damage.h"

namespace {

// Writes an RBSP bit by bit, most significant first.
class BitWriter {
 public:
  void bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  void ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    int n = 0;
    while ((v >> n) > 1) ++n;
    bits(0, n);
    bits(static_cast<uint32_t>(v), n + 1);
  }
  // The NAL unit with a start code: `header`, then the bits and the stop bit. Units this small
  // hold no 00 00 0x sequence.
  std::vector<uint8_t> unit(uint8_t header) {
    bit(1);
    while (count_ % 8) bit(0);
    std::vector<uint8_t> out(5 + bytes_.size(), 0);
    out[3] = 1;
    out[4] = header;
    std::copy(bytes_.begin(), bytes_.end(), out.begin() + 5);
    return out;
  }

 private:
  void bit(uint32_t b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>(b << (7 - count_ % 8));
    ++count_;
  }
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// A sequence parameter set (Baseline, or High without scaling matrices) with MaxFrameNum
// 2^log2_max and the gaps flag, and picture parameter set 0 referring to it.
std::vector<uint8_t> parameterSets(int log2_max, bool gaps, bool high = false) {
  BitWriter sps;
  sps.bits(high ? 100 : 66, 8);
  sps.bits(0, 8);
  sps.bits(30, 8);
  sps.ue(0);  // seq_parameter_set_id
  if (high) {
    sps.ue(1);     // chroma_format_idc
    sps.ue(0);     // bit_depth_luma_minus8
    sps.ue(0);     // bit_depth_chroma_minus8
    sps.bits(0, 1);
    sps.bits(0, 1);  // no scaling matrix
  }
  sps.ue(static_cast<uint32_t>(log2_max - 4));
  sps.ue(0);  // pic_order_cnt_type
  sps.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  sps.ue(2);  // max_num_ref_frames
  sps.bits(gaps, 1);
  sps.ue(7);        // pic_width_in_mbs_minus1
  sps.ue(4);        // pic_height_in_map_units_minus1
  sps.bits(1, 1);   // frame_mbs_only_flag
  std::vector<uint8_t> out = sps.unit(0x67);
  BitWriter pps;
  pps.ue(0);
  pps.ue(0);
  const std::vector<uint8_t> p = pps.unit(0x68);
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A recovery point SEI NAL unit: recovery_frame_cnt `frames`, exact_match_flag 1, and
// broken_link_flag `broken`.
std::vector<uint8_t> recoveryPoint(uint32_t frames, bool broken) {
  BitWriter payload;
  payload.ue(frames);
  payload.bits(1, 1);
  payload.bits(broken, 1);
  payload.bits(0, 2);  // changing_slice_group_idc
  // The payload alone (after the start code and header unit() writes), closed by its stop bit.
  const std::vector<uint8_t> bytes = payload.unit(0);
  std::vector<uint8_t> out{0, 0, 0, 1, 0x06, 0x06, static_cast<uint8_t>(bytes.size() - 5)};
  for (size_t i = 5; i < bytes.size(); ++i) out.push_back(bytes[i]);
  out.push_back(0x80);
  return out;
}

// One unit: 'I' an IDR picture, 'P' a reference picture, 'b' a picture that is no reference,
// 'R' an I picture after a recovery point SEI with recovery_frame_cnt 0. With `recovery` 0 or
// more, a recovery point SEI with that recovery_frame_cnt comes first (and `broken`, its
// broken_link_flag).
std::vector<uint8_t> unit(char kind, uint32_t frame_num, int log2_max, int recovery = -1, bool broken = false) {
  std::vector<uint8_t> out;
  if (kind == 'R') out = {0, 0, 0, 1, 0x06, 0x06, 0x01, 0x80, 0x80};  // recovery_frame_cnt 0
  if (recovery >= 0) out = recoveryPoint(static_cast<uint32_t>(recovery), broken);
  BitWriter slice;
  slice.ue(0);                                             // first_mb_in_slice
  slice.ue(kind == 'I' || kind == 'R' ? 7 : kind == 'b' ? 6 : 5);  // slice_type
  slice.ue(0);                                             // pic_parameter_set_id
  slice.bits(frame_num, log2_max);
  const uint8_t header = kind == 'I' ? 0x65 : kind == 'b' ? 0x01 : 0x41;
  const std::vector<uint8_t> s = slice.unit(header);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(PictureDamage, ReferenceMissingFromTheFrameNumbers) {
  struct Unit {
    char kind;
    uint32_t frame_num;
    bool missing;  // this unit follows a gap
    bool damaged;  // its picture may be predicted from damaged data
    int recovery = -1;    // the recovery_frame_cnt of its recovery point SEI, if any
    bool broken = false;  // and its broken_link_flag
  };
  struct Case {
    const char* name;
    int log2_max;
    bool gaps, high, sets;
    std::vector<Unit> units;
  };
  const Case cases[] = {
      {"every reference in turn", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'b', 2, false, false}, {'b', 2, false, false},
        {'P', 2, false, false}, {'P', 3, false, false}}},
      {"a lost P frame", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 3, true, true}, {'b', 4, false, true},
        {'P', 4, false, true}, {'I', 0, false, false}, {'P', 1, false, false}}},
      {"a lost picture that is no reference", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 2, false, false}}},
      {"a lost IDR picture", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 2, false, false}, {'P', 1, true, true},
        {'P', 2, false, true}, {'I', 0, false, false}, {'P', 1, false, false}}},
      {"frame numbers wrap", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 14, true, true}, {'P', 15, false, true}, {'P', 0, false, true},
        {'I', 0, false, false}}},
      {"a wrap is no gap", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 2, false, false}, {'P', 3, false, false},
        {'P', 4, false, false}, {'P', 5, false, false}, {'P', 6, false, false}, {'P', 7, false, false},
        {'P', 8, false, false}, {'P', 9, false, false}, {'P', 10, false, false}, {'P', 11, false, false},
        {'P', 12, false, false}, {'P', 13, false, false}, {'P', 14, false, false}, {'P', 15, false, false},
        {'P', 0, false, false}, {'P', 1, false, false}}},
      {"gaps allowed", 4, true, false, true, {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 5, false, false}}},
      {"High profile, 256 frame numbers", 8, false, true, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 200, true, true}, {'P', 201, false, true}}},
      {"no parameter sets", 4, false, false, false,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 9, false, false}}},
      // A recovery point ends the damage for the pictures shown from it on.
      {"a recovery point after a lost picture", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 3, true, true}, {'R', 4, false, false},
        {'P', 5, false, false}}},
      // A gradual recovery (intra refresh) ends the damage at the reference frame whose number is
      // its SEI's plus recovery_frame_cnt (here 4 + 3).
      {"a gradual recovery after a lost picture", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 3, true, true}, {'P', 4, false, true, 3},
        {'P', 5, false, true}, {'P', 6, false, true}, {'P', 7, false, false}, {'P', 8, false, false}}},
      // Its point lies past the wrap: (15 + 3) modulo 16.
      {"a gradual recovery across the wrap", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 14, true, true}, {'P', 15, false, true, 3}, {'P', 0, false, true},
        {'P', 1, false, true}, {'P', 2, false, false}, {'P', 3, false, false}}},
      // A picture that is no reference carries the number of the reference frame after it: the
      // point is that frame.
      {"a gradual recovery ends at a reference frame", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 3, true, true}, {'P', 4, false, true, 2},
        {'P', 5, false, true}, {'b', 6, false, true}, {'P', 6, false, false}, {'b', 7, false, false}}},
      // P frame 5 lost after the recovery point SEI of P frame 4: that recovery counted on it, and
      // the damage lasts up to the point of the next one (8 + 1).
      {"a second loss inside a gradual recovery", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 3, true, true}, {'P', 4, false, true, 2},
        {'P', 6, true, true}, {'P', 7, false, true}, {'P', 8, false, true, 1}, {'P', 9, false, false}}},
      // Of two recoveries under way, the one whose point comes first holds (FFmpeg's rule too).
      {"a later recovery point SEI whose point comes first", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 2, true, true}, {'P', 3, false, true, 5}, {'P', 4, false, true, 1},
        {'P', 5, false, false}, {'P', 6, false, false}}},
      {"a later recovery point SEI whose point comes after", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 2, true, true}, {'P', 3, false, true, 2}, {'P', 4, false, true, 5},
        {'P', 5, false, false}, {'P', 6, false, false}}},
      // A recovery point SEI before the damage: what is decoded from it on counts on the picture
      // lost, so it ends nothing; with no damage it changes nothing.
      {"a recovery point before the damage", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false, 3}, {'P', 3, true, true}, {'P', 4, false, true},
        {'P', 5, false, true}, {'I', 0, false, false}}},
      {"a recovery point and no damage", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false, 2}, {'P', 2, false, false}, {'P', 3, false, false},
        {'P', 4, false, false}}},
      {"a recovery point with recovery_frame_cnt 0", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 2, true, true}, {'P', 3, false, false, 0}, {'P', 4, false, false}}},
      // A broken link: the stream was joined to another one at P frame 2, so even with nothing
      // lost the pictures from it up to its recovery point (4) are wrong.
      {"a broken link", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 1, false, false}, {'P', 2, false, true, 2, true}, {'P', 3, false, true},
        {'P', 4, false, false}, {'P', 5, false, false}}},
      // A count of MaxFrameNum or more names no frame: no recovery.
      {"a recovery count beyond the frame numbers", 4, false, false, true,
       {{'I', 0, false, false}, {'P', 2, true, true}, {'P', 3, false, true, 17}, {'P', 4, false, true},
        {'P', 5, false, true}, {'I', 0, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvmm::ParameterSets sets;
    nvmm::DamageSpread spread;
    int64_t pts = 0;
    for (size_t k = 0; k < c.units.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "unit " << k);
      const Unit& u = c.units[k];
      std::vector<uint8_t> data;
      if (c.sets && (k == 0 || u.kind == 'I')) data = parameterSets(c.log2_max, c.gaps, c.high);
      const std::vector<uint8_t> picture = unit(u.kind, u.frame_num, c.log2_max, u.recovery, u.broken);
      data.insert(data.end(), picture.begin(), picture.end());
      const nvmm::UnitReferences refs = nvmm::readUnitReferences(data.data(), data.size(), false, &sets);
      EXPECT_EQ(refs.frame_num.has_value(), c.sets);
      const int recovery = u.kind == 'R' ? 0 : u.recovery;
      EXPECT_EQ(refs.recovery_frames, recovery >= 0 ? std::optional<uint32_t>(recovery) : std::nullopt);
      EXPECT_EQ(refs.recovery, recovery == 0);
      EXPECT_EQ(refs.broken_link, u.broken);
      if (c.sets) {
        EXPECT_EQ(refs.frame_num, u.frame_num);
      }
      spread.unitStarts(refs, pts += 33333);
      EXPECT_EQ(spread.referenceMissing(), u.missing);
      EXPECT_EQ(spread.inherited(), u.damaged);
    }
  }
}

// The losses only the hand-out shows, over runs of H.264 units (MaxFrameNum 16) in decoding
// order, each with its place in display order (its time, at 30 per second). A unit may never
// reach the decoder ('x'), or the codec may never hand its picture out ('n'), or hand it out
// only after the picture that follows it ('l'), or find its data damaged ('d'). The codec hands
// each picture out once `reorder` more units are decoded (the rest at the end), in display
// order. A gradual recovery ends the damage in display order, which a hand-out follows too.
TEST(PictureDamage, ReferenceLostFromTheHandOut) {
  struct Unit {
    char kind;  // as unit() makes it
    uint32_t frame_num;
    int place;
    char fate = ' ';
    int recovery = -1;  // the recovery_frame_cnt of its recovery point SEI, if any
  };
  using Units = std::vector<Unit>;
  // `count` P frames from place `place` on, with frame numbers from `frame_num` on.
  auto pFrames = [](int place, uint32_t frame_num, int count) {
    Units out;
    for (int i = 0; i < count; ++i) out.push_back({'P', (frame_num + i) % 16, place + i});
    return out;
  };
  // Pairs of a P frame and the B frame shown before it (no reference), from place `place` on.
  auto pbPairs = [](int place, uint32_t frame_num, int count) {
    Units out;
    for (int i = 0; i < count; ++i) {
      out.push_back({'P', (frame_num + i) % 16, place + 2 * i + 1});
      out.push_back({'b', (frame_num + i + 1) % 16, place + 2 * i});
    }
    return out;
  };
  auto join = [](std::initializer_list<Units> parts) {
    Units out;
    for (const Units& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    int reorder;
    bool gaps;
    Units units;
    std::vector<int> damaged;   // the places of the pictures handed out damaged
    std::vector<int> left_out;  // the places of the pictures handed out that are left out
  };
  const Case cases[] = {
      // The last reference picture before IDR picture 17 has frame number 0, the P frame after
      // it 1: the frame numbers show no gap. Its time does, and the P frame after it carries a
      // number that follows an IDR picture: damaged up to the next one.
      {"a lost IDR picture whose neighbours' frame numbers line up", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 16), {{'I', 0, 17, 'x'}}, pFrames(18, 1, 3), {{'I', 0, 21}}, pFrames(22, 1, 2)}),
       {18, 19, 20}, {}},
      // The same with B frames: the hole lies in the middle of the decoding order, after P frame
      // 34 (decoded first after the lost IDR picture 33, with frame number 1).
      {"a lost IDR picture before B frames", 2, false,
       join({{{'I', 0, 0}}, pbPairs(1, 1, 16), {{'I', 0, 33, 'x'}}, pbPairs(34, 1, 3), {{'I', 0, 40}}, pbPairs(41, 1, 1)}),
       {34, 35, 36, 37, 38, 39}, {}},
      // A B frame lost in the middle: the P frame decoded before it, and first of those shown
      // after it, carries frame number 3, which no IDR picture is followed by.
      {"a lost picture that is no reference", 2, false,
       join({{{'I', 0, 0}}, pbPairs(1, 1, 2), {{'P', 3, 6}, {'b', 4, 5, 'x'}}, pbPairs(7, 4, 2), {{'I', 0, 11}}}), {}, {}},
      // B frames in a pyramid, the first GOP: I0 P4 B2 b1 b3 P8 ... B frame 3 lost, no reference.
      // P frame 4, first of those shown after it, carries frame number 1, as a picture after an
      // IDR picture does; but B frames 2 and 1, shown before the hole, are decoded after it, so no
      // IDR picture fits the hole (it would be decoded after them and before P frame 4).
      {"a lost B frame shown before a GOP's first P frame", 2, false,
       {{'I', 0, 0}, {'P', 1, 4}, {'P', 2, 2}, {'b', 3, 1}, {'b', 3, 3, 'x'}, {'P', 3, 8}, {'P', 4, 6}, {'b', 5, 5},
        {'b', 5, 7}, {'P', 5, 12}, {'P', 6, 10}, {'b', 7, 9}, {'b', 7, 11}, {'I', 0, 13}},
       {}, {}},
      // The same where the frame numbers wrap: P frame 22, decoded first after the hole, carries 1.
      // P frame 18, the first shown after it, 15.
      {"a lost B frame before a P frame whose frame number wraps to 1", 2, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 14),
             {{'P', 15, 18}, {'P', 0, 16}, {'b', 1, 15}, {'b', 1, 17, 'x'}, {'P', 1, 22}, {'P', 2, 20}, {'b', 3, 19},
              {'b', 3, 21}, {'I', 0, 23}}}),
       {}, {}},
      // A lost IDR picture among the same B frames: P frame 9, decoded first after it, carries 1,
      // and the B frames decoded after it are shown after the hole too.
      {"a lost IDR picture before a B pyramid", 2, false,
       {{'I', 0, 0}, {'P', 1, 4}, {'P', 2, 2}, {'b', 3, 1}, {'b', 3, 3}, {'I', 0, 5, 'x'}, {'P', 1, 9}, {'P', 2, 7},
        {'b', 3, 6}, {'b', 3, 8}, {'P', 3, 13}, {'P', 4, 11}, {'b', 5, 10}, {'b', 5, 12}, {'I', 0, 14}},
       {6, 7, 8, 9, 10, 11, 12, 13}, {}},
      // The frame shown last before an IDR picture: the first decoded after it is the IDR picture.
      {"a lost frame before an IDR picture", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 8), {{'P', 9, 9, 'x'}, {'I', 0, 10}}, pFrames(11, 1, 2)}), {}, {}},
      // Frames the encoder never had (a pause): the frame numbers go on, past 1.
      {"a pause", 0, false, join({{{'I', 0, 0}}, pFrames(1, 1, 5), pFrames(9, 6, 3)}), {}, {}},
      // A pause after which the frame number is 1, as after an IDR picture: read as a lost IDR
      // picture. Harmless, it costs the pictures up to the next key frame.
      {"a pause read as a lost IDR picture", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 16), pFrames(20, 1, 2), {{'I', 0, 22}}}), {20, 21}, {}},
      // With gaps in the frame numbers allowed, they show nothing of a frame lost.
      {"frame numbers with gaps allowed", 0, true,
       join({{{'I', 0, 0}}, pFrames(1, 1, 2), {{'P', 3, 3, 'x'}}, pFrames(4, 4, 2), {{'I', 0, 6}}}), {4, 5}, {}},
      // A recovery point after the lost IDR picture: the pictures shown from it on are clean.
      {"a recovery point after a lost IDR picture", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 16), {{'I', 0, 17, 'x'}}, pFrames(18, 1, 2), {{'R', 3, 20}}, pFrames(21, 4, 2)}),
       {18, 19}, {}},
      // A reference picture handed out after the next one: it is left out, and the pictures
      // decoded after it are predicted from a picture never shown.
      {"a reference picture handed out late", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 2), {{'P', 3, 3, 'l'}}, pFrames(4, 4, 3), {{'I', 0, 7}}}), {4, 5, 6}, {3}},
      // P frame 16, decoded before the lost IDR picture 17, handed out after P frame 18, decoded
      // after it (the codec counts the display order afresh from the P frame): P frame 16 is
      // clean and shown; P frame 18, damaged, is left out rather than handed out ahead of it.
      {"a picture decoded before a lost IDR picture handed out after one decoded after it", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 15), {{'P', 0, 16, 'l'}, {'I', 0, 17, 'x'}}, pFrames(18, 1, 3), {{'I', 0, 21}},
             pFrames(22, 1, 2)}),
       {19, 20}, {18}},
      // One that is no reference, never handed out: nothing is predicted from it.
      {"a picture that is no reference never handed out", 2, false,
       join({{{'I', 0, 0}}, pbPairs(1, 1, 1), {{'P', 2, 4}, {'b', 3, 3, 'n'}}, pbPairs(5, 3, 2), {{'I', 0, 9}}}), {}, {}},
      // The first picture decoded after the lost IDR picture reached the decoder whole but was
      // never handed out: the first unit shown after the hole is still the one it tells by.
      {"a lost IDR picture, and the picture after it never handed out", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 16), {{'I', 0, 17, 'x'}, {'P', 1, 18, 'n'}}, pFrames(19, 2, 2), {{'I', 0, 21}}}),
       {19, 20}, {}},
      // P frame 3 lost; P frame 4 carries a recovery point SEI whose point is P frame 6 (4 + 2),
      // shown at 6. P frame 5, decoded before it, is shown after it (8): clean. B frame 5,
      // decoded after it, is shown before it: still damaged.
      {"a gradual recovery, its point shown before a frame decoded ahead of it", 2, false,
       {{'I', 0, 0}, {'P', 1, 1}, {'P', 2, 2}, {'P', 3, 3, 'x'}, {'P', 4, 4, ' ', 2}, {'P', 5, 8}, {'P', 6, 6},
        {'b', 7, 5}, {'b', 7, 7}, {'P', 7, 9}, {'I', 0, 10}},
       {4, 5}, {}},
      // The lost IDR picture 17 is found only when picture 18 is handed out, six units after it
      // is decoded: by then the recovery point (P frame 4, shown at 20) is decoded, and the
      // damage is followed again through the recovery, P frame 3 (shown at 22) clean again.
      {"a lost IDR picture found after a gradual recovery", 6, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 16),
             {{'I', 0, 17, 'x'}, {'P', 1, 18}, {'P', 2, 19, ' ', 2}, {'P', 3, 22}, {'P', 4, 20}, {'b', 5, 21}, {'P', 5, 23},
              {'I', 0, 24}}}),
       {18, 19}, {}},
      // P frame 5 lost; the codec never hands out P frames 6 and 7, decoded from whole data, the
      // second of which starts a refresh (recovery point SEI, point 7 + 2). Pictures the codec
      // holds back are no data lost: the refresh counts, and P frame 9 is clean.
      {"a gradual recovery whose first picture is never handed out", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 4),
             {{'P', 5, 5, 'x'}, {'P', 6, 6, 'n'}, {'P', 7, 7, 'n', 2}, {'P', 8, 8}, {'P', 9, 9}, {'P', 10, 10}}}),
       {8}, {}},
      // P frame 5 turns out damaged inside the recovery that counted on it: the damage lasts up
      // to the next IDR picture.
      {"a damaged picture inside a gradual recovery", 0, false,
       join({{{'I', 0, 0}}, pFrames(1, 1, 2), {{'P', 3, 3, 'x'}, {'P', 4, 4, ' ', 2}, {'P', 5, 5, 'd'}}, pFrames(6, 6, 2),
             {{'I', 0, 8}}}),
       {4, 5, 6, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvmm::ParameterSets sets;
    nvmm::PictureLedger ledger;
    std::map<int, uint64_t> pending;  // place: picture, decoded and not handed out yet
    std::map<int, char> fate;
    std::vector<int> damaged, left_out;
    auto handOut = [&](int place, uint64_t picture) {
      const nvmm::PictureLedger::HandOut h = ledger.handOut(picture);
      if (!h.shown) left_out.push_back(place);
      if (h.shown && h.damaged) damaged.push_back(place);
    };
    std::optional<std::pair<int, uint64_t>> held;  // a picture handed out after the next
    // Hands out, in display order, the pictures up to `upto`.
    auto handOutUpTo = [&](int upto) {
      while (!pending.empty() && pending.begin()->first <= upto) {
        const auto [place, picture] = *pending.begin();
        pending.erase(pending.begin());
        if (fate[place] == 'n') continue;
        if (fate[place] == 'l' && !held) {
          held = std::make_pair(place, picture);
          continue;
        }
        handOut(place, picture);
        if (held) handOut(held->first, held->second);
        held.reset();
      }
    };
    for (size_t k = 0; k < c.units.size(); ++k) {
      const Unit& u = c.units[k];
      if (u.fate != 'x') {
        std::vector<uint8_t> data;
        if (k == 0 || u.kind == 'I') data = parameterSets(4, c.gaps);
        const std::vector<uint8_t> picture = unit(u.kind, u.frame_num, 4, u.recovery);
        data.insert(data.end(), picture.begin(), picture.end());
        ledger.unitStarts(nvmm::readUnitReferences(data.data(), data.size(), false, &sets), int64_t{u.place} * 33333);
        pending[u.place] = ledger.pictureStarted();
        fate[u.place] = u.fate;
        ledger.unitDecoded(true, u.fate == 'd');
      }
      handOutUpTo(static_cast<int>(k) - c.reorder);
    }
    handOutUpTo(std::numeric_limits<int>::max());
    if (held) handOut(held->first, held->second);
    EXPECT_EQ(damaged, c.damaged);
    EXPECT_EQ(left_out, c.left_out);
    EXPECT_LE(ledger.unitsKept(), nvmm::PictureLedger::kUnitsKept);
  }
}

// A hole between two pictures handed out one after the other is more than one and a half of the
// usual interval, whatever the unit the times were counted in: an interval of one frame is never
// one, an interval of two frames always is.
TEST(PictureDamage, HoleInTheTimesHandedOut) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<int64_t> frame30(8, 33333);
  // 60 frames per second in 1/90 s (one unit 11111.1 us): intervals of one unit and of two for
  // a frame, three for two frames. Five of one unit among the last eight: their median is one.
  const std::vector<int64_t> frame60at90{11111, 11112, 22222, 22223, 11111, 22222, 11111, 11112};
  struct Case {
    const char* name;
    std::vector<int64_t> intervals;           // added in this order
    std::optional<int64_t> usual;
    std::vector<std::optional<int64_t>> on_time, holes;  // intervals probed
  };
  std::vector<int64_t> faster(8, 100000);
  faster.insert(faster.end(), frame30.begin(), frame30.end());
  const Case cases[] = {
      {"none known", {}, std::nullopt, {66667, std::nullopt}, {}},
      {"one known", {33333}, std::nullopt, {66667}, {}},
      {"an even rate", frame30, 33333, {33333, 49999}, {50000, 66667, std::nullopt}},
      {"60 fps in 1/90 s", frame60at90, 15278, {11111, 22222, 22223}, {33333, 44444}},
      {"60 fps in 1/90 s, the other way round", {22222, 22222, 11111, 11111, 22222, 11111, 22222, 22222}, 18055,
       {11111, 22222}, {33333}},
      {"60 fps in 1/1000 s", {17000, 16000, 17000, 17000, 16000, 17000, 17000, 16000}, 16625, {17000}, {33000, 34000}},
      // A hole or a pause among the intervals known does not hide the next one.
      {"a hole among them", {33333, 33333, 66667, 33333, 33333, 33333, 33333, 33333}, 33333, {33334}, {66666}},
      {"a pause among them", {33333, 33333, 10000000, 33333, 33333, 33333, 33333, 33333}, 33333, {33334}, {66666}},
      {"only the last eight count", faster, 33333, {33334}, {66666}},
      {"near the top", {kMax, kMax}, kMax, {kMax, std::nullopt}, {}},
      {"near the top, one and a half of it", {kMax / 2, kMax / 2}, kMax / 2, {kMax / 2 + kMax / 4}, {kMax, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvmm::HandOutRhythm rhythm;
    for (int64_t d : c.intervals) rhythm.add(d);
    EXPECT_EQ(rhythm.usual(), c.usual);
    for (const std::optional<int64_t>& apart : c.on_time) EXPECT_FALSE(rhythm.hole(apart)) << apart.value_or(-1);
    for (const std::optional<int64_t>& apart : c.holes) EXPECT_TRUE(rhythm.hole(apart)) << apart.value_or(-1);
  }
}

// The slices a unit says are an IDR picture's that cannot be: no reference (nal_ref_idc 0), or
// a slice other than I or SI. They are dropped, start code and all; every other unit stays.
TEST(PictureDamage, SlicesThatCannotBeAnIdrPicturesAreDropped) {
  // A slice NAL unit with start code: `header`, first_mb_in_slice `first_mb` and slice_type
  // `type` (the rest of its header left out).
  auto slice = [](uint8_t header, uint32_t first_mb, uint32_t type) {
    BitWriter bits;
    bits.ue(first_mb);
    bits.ue(type);
    bits.ue(0);  // pic_parameter_set_id
    return bits.unit(header);
  };
  using Units = std::vector<std::vector<uint8_t>>;
  const std::vector<uint8_t> sets = parameterSets(4, false);
  // The same unit after a three-byte start code.
  auto threeByte = [](std::vector<uint8_t> unit) {
    unit.erase(unit.begin());
    return unit;
  };
  // An IDR-typed unit whose slice_type is cut off by its end; read on over the zero byte of a
  // four-byte start code after it, it would read as a P slice.
  const std::vector<uint8_t> cut_idr{0, 0, 1, 0x65, 0x00, 0x88, 0x84};
  const struct Case {
    const char* name;
    Units units;
    std::vector<bool> kept;  // per unit
  } cases[] = {
      {"an IDR picture of I slices", {sets, slice(0x65, 0, 7), slice(0x65, 10, 7)}, {true, true, true}},
      {"an IDR picture of SI slices", {slice(0x25, 0, 4), slice(0x25, 10, 9)}, {true, true}},
      {"a B frame", {slice(0x01, 0, 6), slice(0x01, 10, 6)}, {true, true}},
      // One slice of a B frame that is no reference says it is an IDR picture's, and the Annex B
      // conversion put parameter sets before it.
      {"one slice of a B frame", {slice(0x01, 0, 6), slice(0x01, 10, 6), sets, slice(0x05, 20, 6), slice(0x01, 30, 6)},
       {true, true, true, false, true}},
      {"every slice of a B frame", {sets, slice(0x05, 0, 6), slice(0x05, 10, 1)}, {true, false, false}},
      {"a slice of a P frame", {slice(0x41, 0, 5), slice(0x45, 10, 0)}, {true, false}},
      {"an I slice that is no reference", {slice(0x05, 0, 7)}, {false}},
      {"an I slice of a reference picture", {slice(0x41, 0, 5), slice(0x45, 10, 2)}, {true, true}},
      // Nothing of its slice header to read: its NAL unit header alone tells nothing against it.
      {"a slice header that cannot be read", {{0, 0, 1, 0x65}, slice(0x41, 0, 5)}, {true, true}},
      {"no reference and no slice header", {{0, 0, 1, 0x05}, slice(0x41, 0, 5)}, {false, true}},
      // The zero bytes before a start code are not the unit's: what follows it changes nothing.
      {"a header cut off by a three-byte start code", {cut_idr, threeByte(slice(0x41, 0, 5))}, {true, true}},
      {"a header cut off by a four-byte start code", {cut_idr, slice(0x41, 0, 5)}, {true, true}},
      {"a header cut off by trailing zero bytes", {cut_idr, {0, 0}, slice(0x41, 0, 5)}, {true, true, true}},
      {"a header cut off at the end", {slice(0x41, 0, 5), cut_idr, {0, 0}}, {true, true, true}},
      // A unit dropped takes its start code along, not the zero bytes after it.
      {"a unit dropped before a four-byte start code", {cut_idr, threeByte(slice(0x05, 0, 7)), {0}, slice(0x41, 0, 5)},
       {true, false, true, true}},
      {"nothing but parameter sets", {sets}, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data, want;
    bool drops = false;
    for (size_t k = 0; k < c.units.size(); ++k) {
      data.insert(data.end(), c.units[k].begin(), c.units[k].end());
      const bool kept = k < c.kept.size() ? c.kept[k] : true;
      if (kept) want.insert(want.end(), c.units[k].begin(), c.units[k].end());
      drops = drops || !kept;
    }
    std::vector<uint8_t> out{0xAA};
    EXPECT_EQ(nvmm::dropImpossibleIdrSlices(data.data(), data.size(), out), drops);
    if (drops) {
      EXPECT_EQ(out, want);
      // What is left holds none: dropping again drops nothing.
      std::vector<uint8_t> again;
      EXPECT_FALSE(nvmm::dropImpossibleIdrSlices(out.data(), out.size(), again));
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>{0xAA});  // untouched
    }
  }
}

// A unit that starts no picture: an H.264 frame the decoder dropped whole is a reference picture
// it never had; a unit of H.265, or one known to be a field, is not.
TEST(PictureDamage, UnitThatStartsNoPicture) {
  struct Case {
    const char* name;
    nvmm::UnitReferences unit;
    bool dropped;  // pictureLost(): the decoder dropped it whole
    bool lost;     // the pictures decoded after it are damaged
  };
  nvmm::UnitReferences frame, unread, field, nonref, hevc;
  frame.reference = frame.h264_slice = true;
  frame.frame_num = 1;
  frame.max_frame_num = 16;
  unread.reference = unread.h264_slice = true;  // its header could not be read
  field = frame;
  field.field = true;
  nonref = frame;
  nonref.reference = false;
  hevc.reference = true;
  for (const Case& c : {Case{"a reference frame", frame, true, true}, Case{"a header that cannot be read", unread, true, true},
                        Case{"a field", field, false, false}, Case{"no reference", nonref, true, false},
                        Case{"H.265", hevc, false, false}}) {
    SCOPED_TRACE(c.name);
    nvmm::DamageSpread spread;
    nvmm::UnitReferences idr;
    idr.idr = idr.reference = idr.h264_slice = true;
    idr.frame_num = 0;
    spread.unitStarts(idr, 0);
    spread.unitStarts(c.unit, 33333);
    EXPECT_EQ(spread.pictureLost(), c.dropped);
    nvmm::UnitReferences next;
    next.h264_slice = true;
    spread.unitStarts(next, 66666);
    EXPECT_EQ(spread.inherited(), c.lost);
  }
}

}  // namespace
