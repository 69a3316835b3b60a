#include "picture_damage.h"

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

}  // namespace

UnitReferences readUnitReferences(const uint8_t* data, size_t size, bool hevc) {
  UnitReferences unit;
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
    } else if (type == 6 && recoversAtOnce(nal + 1, bytes - 1)) {
      unit.recovery = true;
    }
  });
  return unit;
}

void DamageSpread::unitStarts(const UnitReferences& unit, int64_t pts) {
  reference_ = unit.reference;
  pts_ = pts;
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

void DamageSpread::pictureDamaged() {
  if (!reference_) return;
  (leading() ? leading_ : trailing_) = true;
}

}  // namespace nvmm
