// Device math of the stand-in that kernels call per pixel: fminf and fmaxf, inline in the
// kernels' namespace, return the C library's bits for every pair of special values (signed
// zeros, infinities, quiet and signalling NaNs with their signs and payloads, subnormals); the
// saturating conversions give what their definition says (round, then clamp, NaN as 0).

#include <gtest/gtest.h>

#include <cmath>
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

// The definition of saturate_rz and saturate_rn: rounded (toward zero or to nearest even),
// then clamped to T's range; NaN becomes 0.
template <typename T>
T saturatedAsDefined(float v, bool nearest) {
  if (std::isnan(v)) return T(0);
  const double r = nearest ? std::nearbyint(static_cast<double>(v)) : std::trunc(static_cast<double>(v));
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(r < lo ? lo : (r > hi ? hi : r));
}

template <typename T>
void checkSaturation(const char* name) {
  std::vector<float> values;
  // Every integer of the range and a little beyond, with the floats around it and its halves.
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  const double from = sizeof(T) < sizeof(int) ? lo - 3.0 : -70000.0, to = sizeof(T) < sizeof(int) ? hi + 3.0 : 70000.0;
  for (double n = from; n <= to; n += 1.0)
    for (double d : {0.0, 0.5, -0.5, 0.25, 0.75}) {
      const float f = static_cast<float>(n + d);
      for (float g : {f, std::nextafter(f, -1e30f), std::nextafter(f, 1e30f)}) values.push_back(g);
    }
  // Floats of every magnitude and sign, special values, and the ends of int's range.
  for (std::uint64_t b = 0; b < (std::uint64_t(1) << 32); b += 65521) values.push_back(fromBits(static_cast<std::uint32_t>(b)));
  for (float f : {2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 1e10f, -1e10f,
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN(), -0.0f})
    values.push_back(f);
  long off = 0;
  for (float v : values) {
    for (bool nearest : {false, true}) {
      const T got = nearest ? saturate_rn<T>(v) : saturate_rz<T>(v);
      if (got != saturatedAsDefined<T>(v, nearest) && ++off <= 3)
        ADD_FAILURE() << name << (nearest ? " saturate_rn(" : " saturate_rz(") << v << ") gave " << +got;
    }
  }
  EXPECT_EQ(off, 0) << name;
}

TEST(DeviceMath, SaturatingConversionsRoundThenClamp) {
  checkSaturation<unsigned char>("unsigned char");
  checkSaturation<signed char>("signed char");
  checkSaturation<unsigned short>("unsigned short");
  checkSaturation<short>("short");
  checkSaturation<int>("int");
}

}  // namespace
}  // namespace orv

#endif  // ORV_GPU_BOARD
