#pragma once

// What the headers of an H.264 stream say about the order and the references of its pictures:
// the NAL units of an Annex B byte stream, the parameter sets as far as a slice header needs
// them, and a slice header up to its picture order count. Read from bytes of a recording, which
// may hold anything: every read is bounded by the data, and what cannot be read is not known.
// Header-only, for the demultiplexer and the decoder stand-in alike.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace orv_h264 {

// The NAL units of an Annex B byte stream: calls `f(nal, size)` for each, its header first,
// with the unit's own bytes only. A NAL unit never ends in a zero byte: zero bytes before a start
// code (the first byte of a four-byte start code, trailing zeros) belong to the byte stream, and
// a unit read over them would read as another depending on the start code that follows it.
// A unit of zero bytes alone is none.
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
    size_t end = at;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) f(data + begin, end - begin);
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

// The RBSP of a NAL unit's payload (after its header): each 0x03 that follows two zero bytes is
// an emulation prevention byte.
inline std::vector<uint8_t> rbsp(const uint8_t* payload, size_t size) {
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

// The parameter sets seen so far, as far as a slice header up to its picture order count needs
// them.
class ParameterSets {
 public:
  struct Numbering {
    uint32_t log2_max_frame_num = 4;
    bool gaps_allowed = false;    // gaps_in_frame_num_value_allowed_flag
    bool colour_planes = false;   // separate_colour_plane_flag: a colour_plane_id before frame_num
    bool frame_mbs_only = true;   // frame_mbs_only_flag: no field_pic_flag after frame_num
    uint32_t poc_type = 0;        // pic_order_cnt_type
    uint32_t log2_max_poc_lsb = 4;  // pic_order_cnt_type 0
  };

  // A sequence or picture parameter set NAL unit (its header first); others are left alone, as
  // are sets that cannot be read.
  void read(const uint8_t* nal, size_t size) {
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
    uint32_t log2_minus4, v;
    if (!bits.ue(log2_minus4) || log2_minus4 > 12 || !bits.ue(n.poc_type)) return;
    n.log2_max_frame_num = log2_minus4 + 4;
    if (n.poc_type == 0) {
      if (!bits.ue(v) || v > 12) return;
      n.log2_max_poc_lsb = v + 4;
    } else if (n.poc_type == 1) {
      uint32_t cycle;
      if (!bits.bit(v) || !bits.se() || !bits.se() || !bits.ue(cycle) || cycle > 255) return;
      for (uint32_t i = 0; i < cycle; ++i)
        if (!bits.se()) return;
    } else if (n.poc_type != 2) {
      return;
    }
    uint32_t gaps, frames;
    // max_num_ref_frames, the flag, the size in macroblocks and whether every picture is a frame
    if (!bits.ue(v) || !bits.bit(gaps) || !bits.ue(v) || !bits.ue(v) || !bits.bit(frames)) return;
    n.gaps_allowed = gaps;
    n.frame_mbs_only = frames;
    sps_[id] = n;
  }

  // What the sequence parameter set of picture parameter set `pps` says; null when either is
  // unknown.
  const Numbering* numbering(uint32_t pps) const {
    const auto p = pps_.find(pps);
    if (p == pps_.end()) return nullptr;
    const auto s = sps_.find(p->second);
    return s == sps_.end() ? nullptr : &s->second;
  }

 private:
  // Skips a scaling_list() of `size` entries.
  static bool skipScalingList(BitReader& bits, int size) {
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

  std::map<uint32_t, Numbering> sps_;
  std::map<uint32_t, uint32_t> pps_;  // the id of each picture parameter set's SPS
};

// A slice header up to its picture order count.
struct SliceHeader {
  ParameterSets::Numbering numbering;  // of its sequence parameter set
  uint32_t slice_type = 0;  // as coded: 0 to 9, the type modulo 5 (P, B, I, SP, SI)
  uint32_t frame_num = 0;
  bool field = false;   // field_pic_flag: a field of a frame
  bool bottom = false;  // bottom_field_flag
  std::optional<uint32_t> idr_pic_id;  // an IDR picture's (NAL unit type 5)
  std::optional<uint32_t> poc_lsb;  // pic_order_cnt_lsb (pic_order_cnt_type 0)
};

// The header of the coded slice `nal` (its NAL unit header first: types 1, 2 and 5) under the
// parameter sets seen; false when it cannot be read that far.
inline bool readSliceHeader(const uint8_t* nal, size_t size, const ParameterSets& sets, SliceHeader& out) {
  const int type = size > 0 ? nal[0] & 0x1F : 0;
  if (type != 1 && type != 2 && type != 5) return false;
  const std::vector<uint8_t> header = rbsp(nal + 1, std::min<size_t>(size - 1, 64));
  BitReader bits(header.data(), header.size());
  uint32_t first_mb, slice_type, pps, plane, flag = 0, v;
  const ParameterSets::Numbering* n = nullptr;
  if (!bits.ue(first_mb) || !bits.ue(slice_type) || !bits.ue(pps) || !(n = sets.numbering(pps))) return false;
  if (n->colour_planes && !bits.bits(2, plane)) return false;
  if (!bits.bits(static_cast<int>(n->log2_max_frame_num), out.frame_num)) return false;
  out.numbering = *n;
  out.slice_type = slice_type;
  out.field = out.bottom = false;
  out.idr_pic_id.reset();
  out.poc_lsb.reset();
  if (!n->frame_mbs_only) {
    if (!bits.bit(flag)) return false;
    out.field = flag;
    if (flag && !bits.bit(flag)) return false;
    out.bottom = out.field && flag;
  }
  if (type == 5) {
    if (!bits.ue(v)) return true;
    out.idr_pic_id = v;
  }
  if (n->poc_type == 0) {
    if (!bits.bits(static_cast<int>(n->log2_max_poc_lsb), v)) return true;
    out.poc_lsb = v;
  }
  return true;
}

// Whether the coded slice `nal` (its NAL unit header first) of NAL unit type 5 is one a decoder
// takes as a slice of an IDR picture: a reference slice (nal_ref_idc not 0) of type I or SI, and
// where its parameter sets are known (`sets` not null), of frame number 0 with an idr_pic_id. A
// slice of another type that says it is of an IDR picture (a P or B slice whose NAL unit type
// was damaged, say) is dropped, and starts nothing afresh.
inline bool idrSliceTaken(const uint8_t* nal, size_t size, const ParameterSets* sets) {
  if (size < 2 || (nal[0] & 0x1F) != 5 || ((nal[0] >> 5) & 3) == 0) return false;
  const std::vector<uint8_t> header = rbsp(nal + 1, std::min<size_t>(size - 1, 16));
  BitReader bits(header.data(), header.size());
  uint32_t first_mb, slice_type;
  if (!bits.ue(first_mb) || !bits.ue(slice_type) || slice_type > 9 || (slice_type % 5 != 2 && slice_type % 5 != 4))
    return false;
  SliceHeader h;
  if (!sets || !readSliceHeader(nal, size, *sets, h)) return true;
  return h.frame_num == 0 && h.idr_pic_id.has_value();
}

// What a recovery point SEI message says.
struct RecoveryPoint {
  uint32_t frames = 0;  // recovery_frame_cnt
  bool broken_link = false;
};

// The recovery point of an H.264 SEI NAL unit's payload (after its NAL unit header), when it
// holds one that can be read.
inline std::optional<RecoveryPoint> readRecoveryPoint(const uint8_t* payload, size_t size) {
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
    if (!number(type) || !number(bytes) || bytes > sei.size() - at) return std::nullopt;
    if (type == kRecoveryPoint) {
      BitReader bits(sei.data() + at, bytes);
      RecoveryPoint point;
      uint32_t exact_match, broken_link;
      if (!bits.ue(point.frames) || !bits.bit(exact_match) || !bits.bit(broken_link)) return std::nullopt;
      point.broken_link = broken_link;
      return point;
    }
    at += bytes;
  }
  return std::nullopt;
}

}  // namespace orv_h264
