// The decoder's rule for pictures predicted from a reference picture that never came, over runs
// of small H.264 access units made here: parameter sets and slice headers as far as frame_num.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// One unit: 'I' an IDR picture, 'P' a reference picture, 'b' a picture that is no reference,
// 'R' an I picture after a recovery point SEI.
std::vector<uint8_t> unit(char kind, uint32_t frame_num, int log2_max) {
  std::vector<uint8_t> out;
  if (kind == 'R') out = {0, 0, 0, 1, 0x06, 0x06, 0x01, 0x80, 0x80};  // recovery_frame_cnt 0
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
      const std::vector<uint8_t> picture = unit(u.kind, u.frame_num, c.log2_max);
      data.insert(data.end(), picture.begin(), picture.end());
      const nvmm::UnitReferences refs = nvmm::readUnitReferences(data.data(), data.size(), false, &sets);
      EXPECT_EQ(refs.frame_num.has_value(), c.sets);
      if (c.sets) {
        EXPECT_EQ(refs.frame_num, u.frame_num);
      }
      spread.unitStarts(refs, pts += 33333);
      EXPECT_EQ(spread.referenceMissing(), u.missing);
      EXPECT_EQ(spread.inherited(), u.damaged);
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
