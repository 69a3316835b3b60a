#pragma once

// Calibration records of one lens and their file-stream and text forms.
//
// A lens of a rig is described by an intrinsic record (where its image circle lies, which lens
// model it has), an extrinsic record (how it is turned, as a rotation vector) and its picture
// size. Both records exist for float and double.
//
// Rotation conventions: matrices are 3 by 3 and row-major; Rx, Ry and Rz are the right-handed
// rotations about the x, y and z axes, exactly as cv::Rodrigues gives them for (t, 0, 0),
// (0, t, 0) and (0, 0, t).
//
// Versions: a version with bit 31 set (kFirstLensFlag) marks the first lens of a two-lens rig;
// it equals none of 6, 7 and 8 and counts as negative.

#include <opencv2/core.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace orv {

// Bit 31 of a version: the first lens of a two-lens rig.
constexpr std::int32_t kFirstLensFlag = INT32_MIN;

// Intrinsic record of one fisheye lens.
template <typename T>
struct tagFisheyeIntrincParams {
  cv::Point_<T> center;   // centre of the image circle, pixels of the lens picture
  T radius;               // radius of the image circle, pixels
  T fov;                  // field of view of the lens model, degrees
  cv::Vec<T, 5> coeffs;   // c0 to c4 of the lens polynomial
  std::int32_t lensType;  // orv::Lens::LENSTYPE
  std::int32_t version;   // orv::Lens::LENSVER

  // Every field 0.
  tagFisheyeIntrincParams();
  // Centre (0, 0), radius 1, field of view and coefficients from the lens tables.
  tagFisheyeIntrincParams(int lensType, int version);
  tagFisheyeIntrincParams(const tagFisheyeIntrincParams&) = default;
  tagFisheyeIntrincParams& operator=(const tagFisheyeIntrincParams&) = default;

  // File-stream form, six lines: "cx cy", radius, field of view, the five coefficients each
  // followed by a space, lens type, version; in the stream's own number format. Return 1, or
  // 0 when the stream failed (read keeps the fields it could not read).
  int write(std::ostream& out) const;
  int read(std::istream& in);
};

// Extrinsic record of one lens: its rotation as a rotation vector (unit axis times angle in
// radians) and a translation.
template <typename T>
struct tagExtrincParams {
  T axisAngle[3];
  T translation[3];

  // Rotation vector and translation 0.
  tagExtrincParams();
  // R = A^T Ry(pitch) Rz(yaw) Rx(roll) F, angles in degrees, F the rig fix-up chosen by the
  // version and lens type; translation 0.
  tagExtrincParams(T pitch, T yaw, T roll, int lensType, int version);
  explicit tagExtrincParams(const T* axisAngle);
  tagExtrincParams(const T* axisAngle, const T* translation);
  tagExtrincParams(const tagExtrincParams&) = default;
  tagExtrincParams& operator=(const tagExtrincParams&) = default;

  void getTranslation(T* out) const;

  // Rotation matrix of the rotation vector (nine values, row-major).
  void getRotation(T* matrix) const;
  void getAxisAngle(T* vector) const;
  // Replaces the rotation vector; the translation is left alone.
  void setAxisAngle(const T* vector);
  // Quaternion (x, y, z, w) of the rotation vector.
  void getQuaternion(T* quaternion) const;
  // Rotation matrix with the rig fix-up of this lens type and version taken off.
  void getRefinedRotation(T* matrix, int lensType, int version) const;
  // Pitch, yaw and roll in radians of the refined rotation (sequence EULER_YZX).
  void getEuler(T& pitch, T& yaw, T& roll, int lensType, int version) const;

  // File-stream form, two lines: the rotation vector, the translation. Return 1, or 0 when
  // the stream failed (read keeps the fields it could not read).
  int write(std::ostream& out) const;
  int read(std::istream& in);
};

// ---- Text form: the offset string read into records and written from them ----

// List reader: parses a whole offset string (nine-field lens groups). On success the three
// lists hold one entry per lens and the lens count is returned. A text whose count is
// negative, larger than the text can hold, or whose lens groups cannot all be read is
// rejected: -1 is returned and the lists are left as they were. A text without a readable
// count gives 0 and empty lists.
template <typename T>
int fromString(const std::string& text, std::vector<tagFisheyeIntrincParams<T>>& intrinsics,
               std::vector<tagExtrincParams<T>>& extrinsics, std::vector<cv::Size_<int>>& sizes);

// Lens reader: reads one nine-field lens group from `in`, each field followed by one
// separator character. The extrinsic record is built with the version that `intrinsic`
// already holds. Reading stops at the first field that cannot be read (the fields after it
// keep their values; the stream shows the failure).
template <typename T>
void fromString(std::istream& in, tagFisheyeIntrincParams<T>& intrinsic,
                tagExtrincParams<T>& extrinsic, cv::Size_<int>& size);

// Two-lens reader: reads a whole two-lens offset string. Both records get the shared lens
// type, version, field of view and coefficients; the first lens's rotation is built with the
// first-lens flag.
template <typename T>
void fromString(std::istream& in, tagFisheyeIntrincParams<T>& first,
                tagFisheyeIntrincParams<T>& second, tagExtrincParams<T>& firstExtrinsic,
                tagExtrincParams<T>& secondExtrinsic, cv::Size_<int>& size);
template <typename T>
void fromString(const std::string& text, tagFisheyeIntrincParams<T>& first,
                tagFisheyeIntrincParams<T>& second, tagExtrincParams<T>& firstExtrinsic,
                tagExtrincParams<T>& secondExtrinsic, cv::Size_<int>& size);

// Lens writer: appends one nine-field lens group to `text`.
template <typename T>
void toString(std::string& text, const tagFisheyeIntrincParams<T>& intrinsic,
              const tagExtrincParams<T>& extrinsic, const cv::Size_<int>& size);

// List writer: replaces `text` by a whole offset string of the lists, one picture size for
// every lens, the version of the first record. Returns the lens count, or -1 (text
// unchanged) when the list is empty or the two lists differ in length.
template <typename T>
int toString(std::string& text, const std::vector<tagFisheyeIntrincParams<T>>& intrinsics,
             const std::vector<tagExtrincParams<T>>& extrinsics, const cv::Size_<int>& size);

// Two-lens writer: replaces `text` by a whole two-lens offset string.
template <typename T>
void toString(std::string& text, const tagFisheyeIntrincParams<T>& first,
              const tagFisheyeIntrincParams<T>& second, const tagExtrincParams<T>& firstExtrinsic,
              const tagExtrincParams<T>& secondExtrinsic, const cv::Size_<int>& size);

}  // namespace orv
