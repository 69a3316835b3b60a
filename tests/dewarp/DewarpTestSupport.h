#pragma once

// Shared by the dewarp tests: read access to the object's records, the built-in rig, and
// helpers for raw buffers.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Dewarp/Dewarp.h"
#include "rig_strings.h"

namespace orv {

// Reads the records and lists of a Dewarp; only the tests use it.
class DewarpInspector {
 public:
  explicit DewarpInspector(const Dewarp& dewarp) : d_(dewarp) {}
  const std::vector<_LenParam>& lenParams() const { return d_.lenParamVect; }
  const std::vector<_Euler>& eulers() const { return d_.eulerVect; }
  Lens::LENSVER version() const { return d_.version; }
  int type() const { return d_.type; }
  int outWidth() const { return d_.outWidth; }
  int outHeight() const { return d_.outHeight; }
  size_t ownedMaps() const { return d_.mapVect.size(); }
  size_t ownedIndexes() const { return d_.indexVect.size(); }

 private:
  const Dewarp& d_;
};

}  // namespace orv

namespace orv_test {


// A two-lens rig: both lenses side by side in one 2560 by 1280 picture, lens type 10, version 8.
inline const char* const kTwoLens =
    "2_600.000_640.000_640.000_0.000_0.000_0.000_"
    "600.000_1920.000_640.000_180.000_0.000_0.000_2560_1280_10_8";

// The built-in string with another calibration version.
inline std::string sixLensWithVersion(int version) {
  std::string text = kSixLensRig;
  return text.substr(0, text.size() - 1) + std::to_string(version);
}

template <typename T>
using Buffer = std::unique_ptr<T[]>;

inline Buffer<float> takeFloats(float* p) { return Buffer<float>(p); }
inline Buffer<unsigned char> takeBytes(unsigned char* p) { return Buffer<unsigned char>(p); }

}  // namespace orv_test
