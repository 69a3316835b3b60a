#pragma once

// What the fuzz targets share to read their inputs and check what they find.

#include <cstdint>
#include <cstdlib>

// A big-endian 64-bit value from 8 bytes of the input.
inline int64_t fuzz_read_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

// Stops the target where a property does not hold: libFuzzer reports the input.
inline void fuzz_require(bool ok) {
  if (!ok) std::abort();
}
