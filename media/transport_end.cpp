#include "media/transport_end.h"

namespace {

constexpr uint8_t kSync = 0x47;
constexpr uint32_t kPacket = 188;

}  // namespace

std::optional<orv_ts_layout> orv_ts_find_layout(const uint8_t* head, size_t size) {
  if (!head) return std::nullopt;
  struct kind {
    uint32_t unit, prefix;
  };
  for (size_t at = 0; at < size && at < 204; ++at) {
    if (head[at] != kSync) continue;
    for (const kind k : {kind{188, 0}, kind{192, 4}, kind{204, 0}}) {
      if (at < k.prefix) continue;
      int seen = 0;
      bool broken = false;
      for (uint64_t sync = at; sync < size && seen < 4; sync += k.unit, ++seen) broken |= head[sync] != kSync;
      if (!broken && seen >= 2) return orv_ts_layout{at, k.unit, k.prefix};
    }
  }
  return std::nullopt;
}

orv_ts_last_unit orv_ts_find_last_unit(const orv_ts_layout& layout, uint64_t file_size) {
  orv_ts_last_unit last;
  if (layout.unit == 0 || layout.first_sync < layout.prefix) return last;
  const uint64_t first = layout.first_sync - layout.prefix;
  if (file_size <= first) return last;
  const uint64_t whole = (file_size - first) / layout.unit;
  const uint64_t rest = (file_size - first) % layout.unit;
  // A unit of 204 bytes whose last 16 are missing still holds its whole packet.
  const bool packet_whole = layout.unit == 204 && rest >= kPacket;
  last.start = first + whole * layout.unit;
  if (rest == 0 && whole > 0) last.start -= layout.unit;
  // Where a unit would end past what 64 bits hold (no file is that large), the end is the largest.
  last.end = last.start > UINT64_MAX - layout.unit ? UINT64_MAX : last.start + layout.unit;
  last.cut = rest != 0 && !packet_whole;
  return last;
}
