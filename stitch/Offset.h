#pragma once

// The offset string: a rig's calibration text, fields separated by "_":
//   n, then per lens radius_cx_cy_yaw_pitch_roll_width_height_lenstype, then the version;
//   a two-lens string carries six fields per lens, then width_height_lenstype once, then the
//   version.
// `Offset` parses it into per-lens lists and writes the lists back in the same form.

#include <string>
#include <vector>

#include "Lens.h"

namespace orv {

class Offset {
 public:
  Offset() = default;
  ~Offset() = default;

  // Stores the text and parses it. A malformed text (negative count, fewer tokens than the count
  // needs, empty) is reported as an ERROR line through the library log and leaves the whole
  // record, stored text included, as it was; the result is then false.
  bool setOffset(const std::string& offset);
  // Fills count, lists and version from the text without storing it; same failure rule.
  bool parseOffset(const std::string& offset);
  // Rebuilds the stored text from count, lists and version and copies it out.
  int getOffset(std::string& offset);

  void setCircleNum(int circleNum);
  int getCircleNum(int& circleNum);

  void setVersion(Lens::LENSVER version);
  int getVersion(Lens::LENSVER& version);

  void setLensType(std::vector<Lens::LENSTYPE> lensType);
  int getLensType(std::vector<Lens::LENSTYPE>& lensType);
  int getLensType(Lens::LENSTYPE& lensType, int index);

  void setWidthAndHeight(std::vector<int> width, std::vector<int> height);
  int getWidthAndHeight(std::vector<int>& width, std::vector<int>& height);
  void setSize(std::vector<int> width, std::vector<int> height);
  int getSize(std::vector<int>& width, std::vector<int>& height);
  int getSize(int& width, int& height, int index);

  // Circles are given as centre x, centre y, radius.
  void setCircle(std::vector<float> cx, std::vector<float> cy, std::vector<float> radius);
  int getCircle(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius);
  int getCircle(float& cx, float& cy, float& radius, int index);

  // Euler angles in degrees, given as roll, pitch, yaw.
  void setEuler(std::vector<float> roll, std::vector<float> pitch, std::vector<float> yaw);
  int getEuler(std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw);
  int getEuler(float& roll, float& pitch, float& yaw, int index);

 private:
  std::string offset_;
  int circleNum_ = 0;
  Lens::LENSVER version_ = Lens::LENSVER(0);
  std::vector<Lens::LENSTYPE> lensType_;
  std::vector<int> width_;
  std::vector<int> height_;
  std::vector<float> cx_;
  std::vector<float> cy_;
  std::vector<float> radius_;
  std::vector<float> roll_;
  std::vector<float> pitch_;
  std::vector<float> yaw_;
};

}  // namespace orv
