/*
 * Converts fisheye camera parameters between three forms. The first is the intrinsic and extrinsic
 * structs. The second is a whitespace-separated stream form that write produces and read parses.
 * The third is an underscore-separated text form with angles in degrees. The angle constructor
 * turns pitch, yaw and roll into a rotation, wraps it in rig matrices chosen by lens type and
 * version, and stores the axis-angle vector. getRefinedRotation strips those same matrices, so
 * getEuler, and through it toString, gives back the angles that were read. The text readers and
 * writers keep one field order, and the first lens of a stereo pair uses a flagged version on both
 * sides. All templates are instantiated for float and double.
 */
#include "CameraParams.h"

#include "Lens.h"
#include "angles.h"
#include "rotation_transform.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>

namespace orv {

namespace {

template <typename T>
using Mat33 = cv::Matx<T, 3, 3>;

// The rig matrices.
template <typename T>
const Mat33<T> kA(0, 0, -1, 0, 1, 0, 1, 0, 0);  // Ry(-90 degrees)
template <typename T>
const Mat33<T> kB(-1, 0, 0, 0, -1, 0, 0, 0, 1);  // Rz(180 degrees)
template <typename T>
const Mat33<T> kC(1, 0, 0, 0, -1, 0, 0, 0, -1);  // Rx(180 degrees)
template <typename T>
const Mat33<T> kD(1, 0, 0, 0, 0, -1, 0, 1, 0);  // Rx(90 degrees)
template <typename T>
const Mat33<T> kE(0, 1, 0, -1, 0, 0, 0, 0, 1);  // Rz(-90 degrees)

// Rodrigues turns the vector (x, y, z) into a rotation by its length about its direction; (0, p,
// 0) is a turn of p radians about y.
template <typename T>
Mat33<T> rodriguesMatrix(T x, T y, T z) {
  cv::Matx<T, 3, 1> vector(x, y, z);
  Mat33<T> matrix;
  cv::Rodrigues(vector, matrix);
  return matrix;
}

// The rig fix-up that the angle constructor multiplies on the right.
template <typename T>
Mat33<T> rigFixUp(int lensType, int version) {
  // The branches are tried in order, so version 8 with lens type 13 takes the 7-or-8 branch. The
  // lens-13 branch with B therefore applies only to versions above 8 or negative: version 9 gives
  // B·E·Dᵀ and version 5 gives E·Dᵀ. getRefinedRotation tests the same cases in the same order to
  // undo them.
  if (version == 6) return kB<T> * kA<T>.t();
  if (version == 7 || version == 8) return kC<T> * kB<T> * kA<T>.t();
  if (lensType == 13) {
    if (version >= 8 || version < 0) return kB<T> * kE<T> * kD<T>.t();
    return kE<T> * kD<T>.t();
  }
  return Mat33<T>::eye();
}

// Formatted extraction that leaves `field` alone when the stream cannot deliver it.
template <typename V>
bool extract(std::istream& in, V& field) {
  // Reading into a temporary leaves field unchanged on failure. The failed stream then fails every
  // later extraction, so a chain joined by && stops at the first bad field.
  V value{};
  if (!(in >> value)) return false;
  field = value;
  return true;
}

// One field of the text form: formatted extraction, then exactly one separator character.
template <typename V>
bool extractField(std::istream& in, V& field) {
  if (!extract(in, field)) return false;
  // Skips one character, such as the "_" after "1.5" in "1.5_2". Its result is not checked, so a
  // field at the very end of the text still counts as read.
  in.get();
  return true;
}

template <typename T>
void lensTables(int lensType, T& fov, cv::Vec<T, 5>& coeffs) {
  // Only the first five coefficients are used, so the table for lensType must supply at least
  // five.
  fov = static_cast<T>(Lens::getFov(lensType));
  std::vector<double> c;
  Lens::getCoeff(c, lensType);
  for (int k = 0; k < 5; ++k) coeffs[k] = static_cast<T>(c[k]);
}

// The first lens of a stereo pair carries this flagged version into both rotation building and
// Euler extraction. The pair reader and the pair writer both flag it, so its angles round-trip.
int flagged(int version) { return version | kFirstLensFlag; }

// Degrees as they are formatted: the float instance narrows them to float first (through a
// volatile, which GCC 12's vectorizer cannot fold away).
template <typename T>
double toDegrees(T angle) {
  volatile T degrees = static_cast<T>(static_cast<double>(angle) * 180.0 / kPi);
  return static_cast<double>(degrees);
}

void appendFormatted(std::string& text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void appendFormatted(std::string& text, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the full text needs, so n ≥ 512 means the buffer holds a cut-off
  // copy and a second pass is needed.
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buffer) {
    text.append(buffer, static_cast<size_t>(n));
    return;
  }
  // Huge values in %f form: format again into a buffer of the exact length.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it is started again before the second pass.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  // Drops the terminating zero that vsnprintf wrote into the last byte.
  big.resize(static_cast<size_t>(n));
  text += big;
}

// The shortest text a nine-field lens group can take: nine one-character fields, each
// followed by its separator, the last one possibly at the end of the text.
constexpr std::streamoff kMinGroupLength = 18;

}  // namespace

// ---- tagFisheyeIntrincParams ----

template <typename T>
tagFisheyeIntrincParams<T>::tagFisheyeIntrincParams()
    : center(0, 0), radius(0), fov(0), coeffs(T(0), T(0), T(0), T(0), T(0)), lensType(0),
      version(0) {}

// The radius starts at 1, the center at the origin, and fov and coeffs come from the lens tables.
template <typename T>
tagFisheyeIntrincParams<T>::tagFisheyeIntrincParams(int lensType_, int version_)
    : center(0, 0), radius(1), lensType(lensType_), version(version_) {
  lensTables(lensType, fov, coeffs);
}

template <typename T>
int tagFisheyeIntrincParams<T>::write(std::ostream& out) const {
  // Writes one group per line in the order read expects: center x and y, radius, fov, five
  // coefficients, lens type, version. Returns 1 when the stream took everything and 0 otherwise.
  out << center.x << ' ' << center.y << std::endl;
  out << radius << std::endl;
  out << fov << std::endl;
  for (int k = 0; k < 5; ++k) out << coeffs[k] << ' ';
  out << std::endl;
  out << lensType << std::endl;
  out << version << std::endl;
  return out.fail() ? 0 : 1;
}

template <typename T>
int tagFisheyeIntrincParams<T>::read(std::istream& in) {
  // Reads in write's order. On the first failure it returns 0, leaving that field and all later
  // ones as they were, while earlier fields are already overwritten.
  bool ok = extract(in, center.x) && extract(in, center.y) && extract(in, radius) &&
            extract(in, fov);
  for (int k = 0; ok && k < 5; ++k) ok = extract(in, coeffs[k]);
  ok = ok && extract(in, lensType) && extract(in, version);
  return ok ? 1 : 0;
}

// ---- tagExtrincParams ----

template <typename T>
tagExtrincParams<T>::tagExtrincParams() : axisAngle{0, 0, 0}, translation{0, 0, 0} {}

template <typename T>
tagExtrincParams<T>::tagExtrincParams(T pitch, T yaw, T roll, int lensType, int version)
    : translation{0, 0, 0} {
  // Degrees become radians; for example, a pitch of 90 gives π/2.
  const T p = static_cast<T>(pitch * kPi / 180.0);
  const T y = static_cast<T>(yaw * kPi / 180.0);
  const T r = static_cast<T>(roll * kPi / 180.0);
  // M is the turn about y by pitch times the turn about z by yaw times the turn about x by roll;
  // getRefinedRotation recovers exactly this M.
  const Mat33<T> M =
      rodriguesMatrix<T>(0, p, 0) * rodriguesMatrix<T>(0, 0, y) * rodriguesMatrix<T>(r, 0, 0);
  // Aᵀ on the left and the rig fix-up on the right are what getRefinedRotation strips off again.
  // Only the axis-angle vector of the result is stored, and translation stays zero.
  const Mat33<T> R = kA<T>.t() * M * rigFixUp<T>(lensType, version);
  cv::Matx<T, 3, 1> vector;
  cv::Rodrigues(R, vector);
  for (int k = 0; k < 3; ++k) axisAngle[k] = vector(k);
}

template <typename T>
tagExtrincParams<T>::tagExtrincParams(const T* axisAngle_)
    : axisAngle{axisAngle_[0], axisAngle_[1], axisAngle_[2]}, translation{0, 0, 0} {}

template <typename T>
tagExtrincParams<T>::tagExtrincParams(const T* axisAngle_, const T* translation_)
    : axisAngle{axisAngle_[0], axisAngle_[1], axisAngle_[2]},
      translation{translation_[0], translation_[1], translation_[2]} {}

template <typename T>
void tagExtrincParams<T>::getTranslation(T* out) const {
  for (int k = 0; k < 3; ++k) out[k] = translation[k];
}

template <typename T>
void tagExtrincParams<T>::getRotation(T* matrix) const {
  const Mat33<T> R = rodriguesMatrix<T>(axisAngle[0], axisAngle[1], axisAngle[2]);
  // The nine values come out row-major.
  for (int k = 0; k < 9; ++k) matrix[k] = R.val[k];
}

template <typename T>
void tagExtrincParams<T>::getAxisAngle(T* vector) const {
  for (int k = 0; k < 3; ++k) vector[k] = axisAngle[k];
}

template <typename T>
void tagExtrincParams<T>::setAxisAngle(const T* vector) {
  for (int k = 0; k < 3; ++k) axisAngle[k] = vector[k];
}

template <typename T>
void tagExtrincParams<T>::getQuaternion(T* quaternion) const {
  // The quaternion is written x, y, z, w: the unit axis times sin(angle/2), then cos(angle/2). For
  // example, (0, 0, π) gives t = π, s = 1 and c ≈ 0, so roughly (0, 0, 1, 0).
  const T rx = axisAngle[0], ry = axisAngle[1], rz = axisAngle[2];
  const T t = static_cast<T>(std::sqrt(static_cast<double>(rx * rx + ry * ry + rz * rz)));
  if (t > std::numeric_limits<T>::epsilon()) {
    const T h = t / T(2);
    const T s = static_cast<T>(std::sin(static_cast<double>(h)));
    const T c = static_cast<T>(std::cos(static_cast<double>(h)));
    const T inv = T(1) / t;
    quaternion[0] = rx * inv * s;
    quaternion[1] = ry * inv * s;
    quaternion[2] = rz * inv * s;
    quaternion[3] = c;
  } else {
    // A rotation shorter than epsilon is taken as none, which gives the identity (0, 0, 0, 1) and
    // avoids dividing by t.
    quaternion[0] = quaternion[1] = quaternion[2] = T(0);
    quaternion[3] = T(1);
  }
}

template <typename T>
void tagExtrincParams<T>::getRefinedRotation(T* matrix, int lensType, int version) const {
  Mat33<T> R = rodriguesMatrix<T>(axisAngle[0], axisAngle[1], axisAngle[2]);
  // Each branch multiplies by the inverse of rigFixUp's matrix for the same case. B and C are
  // 180-degree turns and are their own inverses, so B·Aᵀ is undone by A·B, and C·B·Aᵀ by A·B·C.
  if (version == 6) {
    R = R * kA<T> * kB<T>;
  } else if (version == 7 || version == 8) {
    R = R * kA<T> * kB<T> * kC<T>;
  } else if (lensType == 13) {
    // Takes off exactly what the constructor put on, B included for the versions that got
    // it, so that angles written from the record read back as the same rotation.
    R = R * kD<T> * kE<T>.t();
    if (version >= 8 || version < 0) R = R * kB<T>;
  }
  // A on the left cancels the Aᵀ that the angle constructor put there, leaving the M built from
  // pitch, yaw and roll.
  R = kA<T> * R;
  for (int k = 0; k < 9; ++k) matrix[k] = R.val[k];
}

template <typename T>
void tagExtrincParams<T>::getEuler(T& pitch, T& yaw, T& roll, int lensType, int version) const {
  T R[9];
  getRefinedRotation(R, lensType, version);
  T angles[3];
  // angles[0], angles[1] and angles[2] are taken as pitch, yaw and roll, in the constructor's
  // order; toString converts them with toDegrees.
  DCM2Euler(R, angles, EULER_YZX);
  pitch = angles[0];
  yaw = angles[1];
  roll = angles[2];
}

template <typename T>
int tagExtrincParams<T>::write(std::ostream& out) const {
  // Writes the axis-angle on one line and the translation on the next, space-separated; read takes
  // them back in this order.
  out << axisAngle[0] << ' ' << axisAngle[1] << ' ' << axisAngle[2] << std::endl;
  out << translation[0] << ' ' << translation[1] << ' ' << translation[2] << std::endl;
  return out.fail() ? 0 : 1;
}

template <typename T>
int tagExtrincParams<T>::read(std::istream& in) {
  bool ok = true;
  for (int k = 0; ok && k < 3; ++k) ok = extract(in, axisAngle[k]);
  for (int k = 0; ok && k < 3; ++k) ok = extract(in, translation[k]);
  return ok ? 1 : 0;
}

// ---- Text form ----

namespace {

// Reads one nine-field lens group; true when all nine fields could be read.
template <typename T>
bool readLensGroup(std::istream& in, tagFisheyeIntrincParams<T>& intrinsic,
                   tagExtrincParams<T>& extrinsic, cv::Size_<int>& size) {
  // The angles default to 0, so a failed read still builds a rotation from defined values.
  float yaw = 0, pitch = 0, roll = 0;
  // Field order is radius, center x, center y, yaw, pitch, roll, width, height, lens type, each
  // followed by one separator.
  const bool ok = extractField(in, intrinsic.radius) && extractField(in, intrinsic.center.x) &&
                  extractField(in, intrinsic.center.y) && extractField(in, yaw) &&
                  extractField(in, pitch) && extractField(in, roll) &&
                  extractField(in, size.width) && extractField(in, size.height) &&
                  extractField(in, intrinsic.lensType);
  // The lens tables and the rotation are rebuilt even when a field failed, from whatever was read.
  // The rotation uses intrinsic.version, which must already be set before the call.
  lensTables(intrinsic.lensType, intrinsic.fov, intrinsic.coeffs);
  extrinsic = tagExtrincParams<T>(pitch, yaw, roll, intrinsic.lensType, intrinsic.version);
  return ok;
}

}  // namespace

template <typename T>
void fromString(std::istream& in, tagFisheyeIntrincParams<T>& intrinsic,
                tagExtrincParams<T>& extrinsic, cv::Size_<int>& size) {
  // Success is not reported here, and intrinsic.version is whatever the caller left in it.
  readLensGroup(in, intrinsic, extrinsic, size);
}

template <typename T>
int fromString(const std::string& text, std::vector<tagFisheyeIntrincParams<T>>& intrinsics,
               std::vector<tagExtrincParams<T>>& extrinsics, std::vector<cv::Size_<int>>& sizes) {
  // The version is what follows the last "_": -1 when that is blank, 0 when it does not
  // begin with an integer.
  const size_t last = text.rfind('_');
  // For example, "2_..._7" gives "7" and version 7; "2_..._x" gives 0; a text ending in "_" gives
  // blank and -1; a text with no "_" is parsed whole.
  const std::string versionText = last == std::string::npos ? text : text.substr(last + 1);
  int version = -1;
  if (versionText.find_first_not_of(" \t\n\v\f\r") != std::string::npos) {
    std::istringstream versionIn(versionText);
    if (!(versionIn >> version)) version = 0;
  }

  std::istringstream in(text);
  int count = 0;
  // A text that does not start with a count empties all three lists and returns 0.
  if (!(in >> count)) {
    intrinsics.clear();
    extrinsics.clear();
    sizes.clear();
    return 0;
  }
  // Skips the separator after the count.
  in.get();
  // A count the text cannot hold is rejected before anything is allocated for it.
  const std::streamoff consumed =
      in ? static_cast<std::streamoff>(in.tellg()) : static_cast<std::streamoff>(text.size());
  const std::streamoff remaining = static_cast<std::streamoff>(text.size()) - consumed;
  // The last group may lack its trailing separator, hence the +1. With 35 characters left, (35 +
  // 1) / 18 = 2 groups are allowed; with 34, only 1 is.
  if (count < 0 || count > (remaining + 1) / kMinGroupLength) return -1;

  // Read into fresh lists, so that a rejected text leaves the caller's lists as they were.
  std::vector<tagFisheyeIntrincParams<T>> readIntrinsics(static_cast<size_t>(count));
  std::vector<tagExtrincParams<T>> readExtrinsics(static_cast<size_t>(count));
  std::vector<cv::Size_<int>> readSizes(static_cast<size_t>(count), cv::Size_<int>(0, 0));
  for (int i = 0; i < count; ++i) {
    // Every group gets the version from the text's tail before it is read, because readLensGroup
    // builds the rotation with it.
    readIntrinsics[i].version = version;
    if (!readLensGroup(in, readIntrinsics[i], readExtrinsics[i], readSizes[i])) return -1;
  }
  // The lists are swapped in only after all groups were read, so a -1 return leaves the caller's
  // lists untouched.
  intrinsics.swap(readIntrinsics);
  extrinsics.swap(readExtrinsics);
  sizes.swap(readSizes);
  return count;
}

template <typename T>
void fromString(std::istream& in, tagFisheyeIntrincParams<T>& first,
                tagFisheyeIntrincParams<T>& second, tagExtrincParams<T>& firstExtrinsic,
                tagExtrincParams<T>& secondExtrinsic, cv::Size_<int>& size) {
  int count = 0;
  float angles[2][3] = {{0, 0, 0}, {0, 0, 0}};  // yaw, pitch, roll of each lens
  tagFisheyeIntrincParams<T>* lens[2] = {&first, &second};
  // The layout is the count, then radius, center x, center y, yaw, pitch and roll for each lens,
  // then width, height, lens type and version. The version has no separator after it.
  bool ok = extractField(in, count);
  for (int i = 0; i < 2; ++i) {
    ok = ok && extractField(in, lens[i]->radius) && extractField(in, lens[i]->center.x) &&
         extractField(in, lens[i]->center.y) && extractField(in, angles[i][0]) &&
         extractField(in, angles[i][1]) && extractField(in, angles[i][2]);
  }
  ok = ok && extractField(in, size.width) && extractField(in, size.height) &&
       extractField(in, first.lensType) && extract(in, first.version);

  // The lens tables, type and version are read once and copied to the second lens.
  lensTables(first.lensType, first.fov, first.coeffs);
  second.fov = first.fov;
  second.coeffs = first.coeffs;
  second.lensType = first.lensType;
  second.version = first.version;
  // The constructor takes pitch, yaw, roll, so each lens's stored yaw, pitch, roll are passed as
  // [1], [0], [2]; only the first lens gets the flagged version.
  firstExtrinsic = tagExtrincParams<T>(angles[0][1], angles[0][0], angles[0][2], first.lensType,
                                       flagged(first.version));
  secondExtrinsic = tagExtrincParams<T>(angles[1][1], angles[1][0], angles[1][2],
                                        first.lensType, first.version);
}

template <typename T>
void fromString(const std::string& text, tagFisheyeIntrincParams<T>& first,
                tagFisheyeIntrincParams<T>& second, tagExtrincParams<T>& firstExtrinsic,
                tagExtrincParams<T>& secondExtrinsic, cv::Size_<int>& size) {
  std::istringstream in(text);
  fromString(in, first, second, firstExtrinsic, secondExtrinsic, size);
}

template <typename T>
void toString(std::string& text, const tagFisheyeIntrincParams<T>& intrinsic,
              const tagExtrincParams<T>& extrinsic, const cv::Size_<int>& size) {
  T pitch, yaw, roll;
  // The Euler angles are recovered with the same lens type and version that built the rotation, so
  // the degrees written match the ones read.
  extrinsic.getEuler(pitch, yaw, roll, intrinsic.lensType, intrinsic.version);
  // Appends to text. Yaw, pitch and roll go in the order readLensGroup takes them, each with three
  // decimals, and every field ends in "_". The version is not part of a group.
  appendFormatted(text, "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%d_%d_%d_",
                  static_cast<double>(intrinsic.radius), static_cast<double>(intrinsic.center.x),
                  static_cast<double>(intrinsic.center.y), toDegrees(yaw), toDegrees(pitch),
                  toDegrees(roll), size.width, size.height, intrinsic.lensType);
}

template <typename T>
int toString(std::string& text, const std::vector<tagFisheyeIntrincParams<T>>& intrinsics,
             const std::vector<tagExtrincParams<T>>& extrinsics, const cv::Size_<int>& size) {
  // An empty list, or lists of different lengths, returns -1 and leaves text unchanged.
  if (intrinsics.empty() || extrinsics.size() != intrinsics.size()) return -1;
  std::string written;
  appendFormatted(written, "%d_", static_cast<int>(intrinsics.size()));
  for (size_t i = 0; i < intrinsics.size(); ++i)
    toString(written, intrinsics[i], extrinsics[i], size);
  // The version goes last, after the final group's "_", which is where fromString looks for it.
  // Two lenses give "2_", both groups, then the first lens's version, and every group uses the
  // same size.
  appendFormatted(written, "%d", intrinsics[0].version);
  // text is replaced, not appended to.
  text.swap(written);
  return static_cast<int>(intrinsics.size());
}

template <typename T>
void toString(std::string& text, const tagFisheyeIntrincParams<T>& first,
              const tagFisheyeIntrincParams<T>& second, const tagExtrincParams<T>& firstExtrinsic,
              const tagExtrincParams<T>& secondExtrinsic, const cv::Size_<int>& size) {
  // Replaces text. The first lens's type and version stand for both lenses, as the pair reader
  // assumes.
  text = "2_";
  const tagFisheyeIntrincParams<T>* lens[2] = {&first, &second};
  const tagExtrincParams<T>* extrinsic[2] = {&firstExtrinsic, &secondExtrinsic};
  for (int i = 0; i < 2; ++i) {
    T pitch, yaw, roll;
    // Only the first lens uses the flagged version, matching the pair reader.
    const int version = i == 0 ? flagged(first.version) : first.version;
    extrinsic[i]->getEuler(pitch, yaw, roll, first.lensType, version);
    appendFormatted(text, "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_",
                    static_cast<double>(lens[i]->radius), static_cast<double>(lens[i]->center.x),
                    static_cast<double>(lens[i]->center.y), toDegrees(yaw), toDegrees(pitch),
                    toDegrees(roll));
  }
  appendFormatted(text, "%d_%d_%d_%d", size.width, size.height, first.lensType, first.version);
}

// The template bodies exist only in this file, so other files can use only the types instantiated
// below, float and double.
#define ORV_INSTANTIATE_CAMERA_PARAMS(T)                                                        \
  template struct tagFisheyeIntrincParams<T>;                                                   \
  template struct tagExtrincParams<T>;                                                          \
  template int fromString<T>(const std::string&, std::vector<tagFisheyeIntrincParams<T>>&,      \
                             std::vector<tagExtrincParams<T>>&, std::vector<cv::Size_<int>>&);  \
  template void fromString<T>(std::istream&, tagFisheyeIntrincParams<T>&,                       \
                              tagExtrincParams<T>&, cv::Size_<int>&);                           \
  template void fromString<T>(std::istream&, tagFisheyeIntrincParams<T>&,                       \
                              tagFisheyeIntrincParams<T>&, tagExtrincParams<T>&,                \
                              tagExtrincParams<T>&, cv::Size_<int>&);                           \
  template void fromString<T>(const std::string&, tagFisheyeIntrincParams<T>&,                  \
                              tagFisheyeIntrincParams<T>&, tagExtrincParams<T>&,                \
                              tagExtrincParams<T>&, cv::Size_<int>&);                           \
  template void toString<T>(std::string&, const tagFisheyeIntrincParams<T>&,                    \
                            const tagExtrincParams<T>&, const cv::Size_<int>&);                 \
  template int toString<T>(std::string&, const std::vector<tagFisheyeIntrincParams<T>>&,        \
                           const std::vector<tagExtrincParams<T>>&, const cv::Size_<int>&);     \
  template void toString<T>(std::string&, const tagFisheyeIntrincParams<T>&,                    \
                            const tagFisheyeIntrincParams<T>&, const tagExtrincParams<T>&,      \
                            const tagExtrincParams<T>&, const cv::Size_<int>&);

ORV_INSTANTIATE_CAMERA_PARAMS(float)
ORV_INSTANTIATE_CAMERA_PARAMS(double)

#undef ORV_INSTANTIATE_CAMERA_PARAMS

}  // namespace orv
