#include "picture_damage.h"

#include <algorithm>
#include <vector>

namespace nvmm {

namespace {

// The NAL units of an Annex B byte stream: calls `f(nal, size)` for each, its header first.
// Zero bytes before a start code (a four-byte start code, trailing zeros) are left on the
// unit before it, where they do no harm to what is read here.
template <typename F>
void forEachNalUnit(const uint8_t* data, size_t size, F f) {
  auto nextStart = [&](size_t from) {
    for (size_t i = from; i + 3 <= size; ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return size;
  };
  size_t at = nextStart(0);
  while (at < size) {
    const size_t begin = at + 3;
    at = nextStart(begin);
    if (at > begin) f(data + begin, at - begin);
  }
}

// Reads bits of an RBSP (emulation prevention bytes removed), most significant first.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool bit(uint32_t& out) {
    if (at_ >= size_ * 8) return false;
    out = (data_[at_ / 8] >> (7 - at_ % 8)) & 1u;
    ++at_;
    return true;
  }
  // An unsigned Exp-Golomb code, ue(v).
  bool ue(uint32_t& out) {
    int zeros = 0;
    for (uint32_t b = 0;; ++zeros) {
      if (zeros > 31 || !bit(b)) return false;
      if (b) break;
    }
    uint32_t rest = 0;
    for (int i = 0; i < zeros; ++i) {
      uint32_t b;
      if (!bit(b)) return false;
      rest = rest << 1 | b;
    }
    out = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
  }
  // A signed Exp-Golomb code, se(v); only whether it can be read matters here.
  bool se() {
    uint32_t v;
    return ue(v);
  }
  // n bits (n <= 32) as an unsigned number.
  bool bits(int n, uint32_t& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t b;
      if (!bit(b)) return false;
      out = out << 1 | b;
    }
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The RBSP of a NAL unit's payload (after its header): each 0x03 that follows two zero bytes
// is an emulation prevention byte.
std::vector<uint8_t> rbsp(const uint8_t* payload, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && payload[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = payload[i] == 0 ? zeros + 1 : 0;
    out.push_back(payload[i]);
  }
  return out;
}

// An H.264 SEI NAL unit's payload holds a recovery point with recovery_frame_cnt 0.
bool recoversAtOnce(const uint8_t* payload, size_t size) {
  const std::vector<uint8_t> sei = rbsp(payload, size);
  size_t at = 0;
  // Each message: its type and size, each coded as a run of 0xFF bytes and a last byte.
  auto number = [&](uint32_t& out) {
    out = 0;
    while (at < sei.size() && sei[at] == 0xFF) out += sei[at++];
    if (at >= sei.size()) return false;
    out += sei[at++];
    return true;
  };
  constexpr uint32_t kRecoveryPoint = 6;
  while (at < sei.size() && sei[at] != 0x80) {  // 0x80: the trailing bits
    uint32_t type, bytes;
    if (!number(type) || !number(bytes) || bytes > sei.size() - at) return false;
    if (type == kRecoveryPoint) {
      BitReader bits(sei.data() + at, bytes);
      uint32_t frames;
      return bits.ue(frames) && frames == 0;
    }
    at += bytes;
  }
  return false;
}

// Skips a scaling_list() of `size` entries in a sequence parameter set.
bool skipScalingList(BitReader& bits, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      uint32_t code;
      if (!bits.ue(code)) return false;
      // se(v): code k stands for (-1)^(k+1) ceil(k / 2).
      const int64_t delta = code % 2 ? (int64_t{code} + 1) / 2 : -(int64_t{code} / 2);
      next = static_cast<int>(((last + delta) % 256 + 256) % 256);
    }
    last = next == 0 ? last : next;
  }
  return true;
}

}  // namespace

void ParameterSets::read(const uint8_t* nal, size_t size) {
  if (size < 2) return;
  const int type = nal[0] & 0x1F;
  if (type != 7 && type != 8) return;
  const std::vector<uint8_t> payload = rbsp(nal + 1, size - 1);
  BitReader bits(payload.data(), payload.size());
  if (type == 8) {
    uint32_t pps, sps;
    if (bits.ue(pps) && bits.ue(sps) && pps <= 255 && sps <= 31) pps_[pps] = sps;
    return;
  }
  uint32_t profile, skipped, id;
  if (!bits.bits(8, profile) || !bits.bits(16, skipped) || !bits.ue(id) || id > 31) return;
  Numbering n;
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      uint32_t chroma, flag, depth;
      if (!bits.ue(chroma)) return;
      if (chroma == 3) {
        if (!bits.bit(flag)) return;
        n.colour_planes = flag;
      }
      if (!bits.ue(depth) || !bits.ue(depth) || !bits.bit(flag) || !bits.bit(flag)) return;
      if (flag)  // seq_scaling_matrix_present_flag
        for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
          uint32_t present;
          if (!bits.bit(present) || (present && !skipScalingList(bits, i < 6 ? 16 : 64))) return;
        }
      break;
    }
    default:
      break;
  }
  uint32_t log2_minus4, poc_type, v;
  if (!bits.ue(log2_minus4) || log2_minus4 > 12 || !bits.ue(poc_type)) return;
  n.log2_max_frame_num = log2_minus4 + 4;
  if (poc_type == 0) {
    if (!bits.ue(v)) return;
  } else if (poc_type == 1) {
    uint32_t cycle;
    if (!bits.bit(v) || !bits.se() || !bits.se() || !bits.ue(cycle) || cycle > 255) return;
    for (uint32_t i = 0; i < cycle; ++i)
      if (!bits.se()) return;
  } else if (poc_type != 2) {
    return;
  }
  uint32_t gaps, frames;
  // max_num_ref_frames, the flag, the size in macroblocks and whether every picture is a frame
  if (!bits.ue(v) || !bits.bit(gaps) || !bits.ue(v) || !bits.ue(v) || !bits.bit(frames)) return;
  n.gaps_allowed = gaps;
  n.frame_mbs_only = frames;
  sps_[id] = n;
}

const ParameterSets::Numbering* ParameterSets::numbering(uint32_t pps) const {
  const auto p = pps_.find(pps);
  if (p == pps_.end()) return nullptr;
  const auto s = sps_.find(p->second);
  return s == sps_.end() ? nullptr : &s->second;
}

UnitReferences readUnitReferences(const uint8_t* data, size_t size, bool hevc, ParameterSets* sets) {
  UnitReferences unit;
  bool slice_seen = false;
  forEachNalUnit(data, size, [&](const uint8_t* nal, size_t bytes) {
    if (hevc) {
      const int type = (nal[0] >> 1) & 0x3F;
      if (type > 31) return;  // not a picture's slice
      unit.reference = true;
      if (type >= 16 && type <= 20) unit.idr = true;  // BLA_W_LP to IDR_N_LP
      if (type == 21) unit.recovery = true;           // CRA_NUT
      return;
    }
    const int type = nal[0] & 0x1F;
    const int ref_idc = (nal[0] >> 5) & 3;
    if (type >= 1 && type <= 5) {  // coded slices and slice data partitions
      unit.reference |= ref_idc != 0;
      unit.idr |= type == 5;
      unit.h264_slice = true;
      // The first slice header of the unit (every slice of a picture has its frame_num).
      if (sets && !slice_seen && type != 3 && type != 4) {
        slice_seen = true;
        const std::vector<uint8_t> header = rbsp(nal + 1, std::min<size_t>(bytes - 1, 64));
        BitReader bits(header.data(), header.size());
        uint32_t first_mb, slice_type, pps, plane, frame_num, field = 0;
        const ParameterSets::Numbering* n = nullptr;
        if (bits.ue(first_mb) && bits.ue(slice_type) && bits.ue(pps) && (n = sets->numbering(pps)) &&
            (!n->colour_planes || bits.bits(2, plane)) && bits.bits(static_cast<int>(n->log2_max_frame_num), frame_num) &&
            (n->frame_mbs_only || bits.bit(field))) {
          unit.frame_num = frame_num;
          unit.field = field;
          unit.max_frame_num = uint32_t{1} << n->log2_max_frame_num;
          unit.gaps_allowed = n->gaps_allowed;
        }
      }
    } else if (sets && (type == 7 || type == 8)) {
      sets->read(nal, bytes);
    } else if (type == 6 && recoversAtOnce(nal + 1, bytes - 1)) {
      unit.recovery = true;
    }
  });
  return unit;
}

void DamageSpread::unitStarts(const UnitReferences& unit, int64_t pts) {
  reference_ = unit.reference;
  frame_ = unit.h264_slice && !(unit.frame_num && unit.field);
  pts_ = pts;
  // Without gaps allowed, a picture's frame_num is that of the last reference picture (a
  // picture that is no reference, or the second field of a pair), or the one after it: any
  // other tells a reference picture in between that never came.
  missing_ = !unit.idr && !unit.gaps_allowed && unit.frame_num && prev_ref_frame_num_ &&
             *unit.frame_num != *prev_ref_frame_num_ && *unit.frame_num != (*prev_ref_frame_num_ + 1) % unit.max_frame_num;
  if (missing_) {
    // Where the missing picture lay against the last recovery point is not known: both the
    // pictures shown before it and the others may be predicted from it.
    trailing_ = true;
    if (recovery_pts_ != kNone) leading_ = true;
  }
  if (unit.idr || unit.reference) prev_ref_frame_num_ = unit.frame_num;
  if (unit.idr) {
    trailing_ = leading_ = false;
    recovery_pts_ = kNone;
  } else if (unit.recovery && pts != kNone) {
    // The pictures shown before this one may still be predicted from what came before it (the
    // leading pictures of an earlier recovery point are shown before those, so are no longer
    // referred to). Without a time, the pictures shown before it cannot be told from the others:
    // the damage stays for all of them.
    leading_ = trailing_;
    trailing_ = false;
    recovery_pts_ = pts;
  }
}

bool DamageSpread::pictureLost() {
  if (!frame_) return false;
  pictureDamaged();
  return true;
}

void DamageSpread::pictureDamaged() {
  if (!reference_) return;
  (leading() ? leading_ : trailing_) = true;
}

}  // namespace nvmm
