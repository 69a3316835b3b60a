#pragma once

// Where an MPEG-TS file ends inside a transport packet: FFmpeg drops such a packet without a word,
// and with it the frame it began, so that a file cut short there reads as a shorter one. Pure
// arithmetic over the file's first bytes and its size; any bytes at all may be read there.

#include <cstddef>
#include <cstdint>
#include <optional>

// How a file's transport packets lie: where the first one's sync byte (0x47) is, and the size of
// the unit each packet takes (188; 192 with a 4-byte prefix before the sync byte, as M2TS writes;
// 204 with 16 bytes of error correction after the packet).
struct orv_ts_layout {
  uint64_t first_sync = 0;
  uint32_t unit = 188;
  uint32_t prefix = 0;  // bytes of a unit before its sync byte
};

// The layout that the first bytes of a file show: the first place from which sync bytes follow
// each other a unit apart, four times (twice where the bytes hold no more); none when no unit fits.
std::optional<orv_ts_layout> orv_ts_find_layout(const uint8_t* head, size_t size);

// Where the last unit of a file of `file_size` bytes with `layout` begins, and whether the file
// ends inside it (a unit cut short).
struct orv_ts_last_unit {
  uint64_t start = 0;  // of the unit (its prefix, if any)
  uint64_t end = 0;    // where the unit would end
  bool cut = false;
};
orv_ts_last_unit orv_ts_find_last_unit(const orv_ts_layout& layout, uint64_t file_size);
