#pragma once

// Saturating float -> integer conversions for kernels, identical on the device and on the CPU
// (a plain cast of an out-of-range float is undefined in C++). NaN becomes 0.
//   saturate_rz<T>(v): truncated toward zero, then clamped to T's range.
//   saturate_rn<T>(v): rounded to nearest (ties to even), then clamped to T's range.
// T: unsigned char, signed char, unsigned short, short, int.

namespace orv {

namespace gpu_detail {
// lo, hi: the range as floats (hi: the first float at or above the maximum); min, max: as T.
template <typename T> struct SatRange;
template <> struct SatRange<unsigned char> {
  static constexpr float lo = 0.0f, hi = 255.0f;
  static constexpr unsigned char min = 0, max = 255;
};
template <> struct SatRange<signed char> {
  static constexpr float lo = -128.0f, hi = 127.0f;
  static constexpr signed char min = -128, max = 127;
};
template <> struct SatRange<unsigned short> {
  static constexpr float lo = 0.0f, hi = 65535.0f;
  static constexpr unsigned short min = 0, max = 65535;
};
template <> struct SatRange<short> {
  static constexpr float lo = -32768.0f, hi = 32767.0f;
  static constexpr short min = -32768, max = 32767;
};
template <> struct SatRange<int> {
  static constexpr float lo = -2147483648.0f, hi = 2147483648.0f;
  static constexpr int min = -2147483647 - 1, max = 2147483647;
};

// v clamped to T's range and converted toward zero; NaN as 0. Types narrower than int go
// through int without branches: their whole range converts exactly.
template <typename T>
ORV_GPU_HD T saturateIntegral(float v) {
  if (sizeof(T) < sizeof(int)) {
    v = v == v ? v : 0.0f;
    v = v > SatRange<T>::lo ? v : SatRange<T>::lo;
    v = v < SatRange<T>::hi ? v : SatRange<T>::hi;
    return static_cast<T>(static_cast<int>(v));
  }
  if (!(v == v)) return T(0);
  if (v <= SatRange<T>::lo) return SatRange<T>::min;
  if (v >= SatRange<T>::hi) return SatRange<T>::max;
  return static_cast<T>(v);
}
}  // namespace gpu_detail

// The conversion truncates toward zero, so no truncf before it: a value inside the range
// converts to its truncation, and one at or beyond an end of it (truncated or not) clamps to
// that end.
template <typename T>
ORV_GPU_HD T saturate_rz(float v) {
  return gpu_detail::saturateIntegral<T>(v);
}

template <typename T>
ORV_GPU_HD T saturate_rn(float v) {
  return gpu_detail::saturateIntegral<T>(rintf(v));
}

}  // namespace orv
