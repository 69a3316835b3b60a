// Device math of the stand-in that kernels call per pixel: fminf and fmaxf, inline in the
// kernels' namespace, return the C library's bits for every pair of special values (signed
// zeros, infinities, quiet and signalling NaNs with their signs and payloads, subnormals).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "orv_gpu.h"

#ifndef ORV_GPU_BOARD

namespace orv {
namespace {

float fromBits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof(f));
  return f;
}

std::uint32_t bitsOf(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

TEST(DeviceMath, FminfAndFmaxfReturnTheLibrarysBits) {
  const std::vector<float> values = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1919.0f, -3.5e-3f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
      std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
      fromBits(0x7fc00000u), fromBits(0xffc00000u), fromBits(0x7fc01234u),  // quiet NaNs
      fromBits(0x7f800001u), fromBits(0xff812345u)};                        // signalling NaNs
  // Through volatile pointers: the library's answer, not the compiler's folding of it.
  float (*volatile libMin)(float, float) = ::fminf;
  float (*volatile libMax)(float, float) = ::fmaxf;
  for (float x : values)
    for (float y : values) {
      volatile float vx = x, vy = y;
      EXPECT_EQ(bitsOf(libMin(vx, vy)), bitsOf(fminf(vx, vy))) << std::hex << bitsOf(x) << " " << bitsOf(y);
      EXPECT_EQ(bitsOf(libMax(vx, vy)), bitsOf(fmaxf(vx, vy))) << std::hex << bitsOf(x) << " " << bitsOf(y);
      EXPECT_EQ(bitsOf(libMin(vx, vy)), bitsOf(::min(static_cast<float>(vx), static_cast<float>(vy))));
      EXPECT_EQ(bitsOf(libMax(vx, vy)), bitsOf(::max(static_cast<float>(vx), static_cast<float>(vy))));
    }
}

}  // namespace
}  // namespace orv

#endif  // ORV_GPU_BOARD
