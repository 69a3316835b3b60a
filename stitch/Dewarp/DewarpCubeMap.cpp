// Cube-face and flat-view maps of orv::Dewarp: from a cube face to the equirectangular sphere,
// and from a cube face or a perspective view straight into a lens's picture.

#include <cmath>
#include <cstddef>

#include "Dewarp/Dewarp.h"
#include "Dewarp/DewarpDetail.h"
#include "Lens.h"
#include "Transform/Transform.h"

namespace orv {

namespace {

using dewarp_detail::faceA;
using dewarp_detail::faceB;
using dewarp_detail::faceDirection;
using dewarp_detail::storePosition;

inline void rotate(const float* R, const float v[3], float d[3]) {
  d[0] = R[0] * v[0] + R[1] * v[1] + R[2] * v[2];
  d[1] = R[3] * v[0] + R[4] * v[1] + R[5] * v[2];
  d[2] = R[6] * v[0] + R[7] * v[1] + R[8] * v[2];
}

inline void normalize(float d[3]) {
  const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  d[0] /= n;
  d[1] /= n;
  d[2] /= n;
}

// Position of a unit direction in a W by H equirectangular image, in pixels of the PIXEL grid:
// column 0 at azimuth 2*pi, row 0 at the zenith. The row is not wrapped: the nadir lies at row H,
// below the last row, where a clamping sampler reads the bottom row.
inline void spherePosition(const float d[3], int W, int H, float* point) {
  const float w = static_cast<float>(W);
  point[0] = std::fmod((1 - std::atan2(d[1], d[0]) / (2 * kPiF)) * w + w, w);
  point[1] = static_cast<float>(H) * std::acos(d[2]) / kPiF;
}

// Rotation into a lens's frame: Ry(pitch + 90) * Rz(yaw) * Rx(roll), then optionally
// Rz(extra yaw) and R.
struct LensRotation {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  LensRotation(const _Euler& euler, bool withYaw, float extraYaw, const float* R) {
    Transform::rotPitch(euler.pitch + 90, m);
    Transform::rotYaw(euler.yaw, m);
    Transform::rotRoll(euler.roll, m);
    if (withYaw) Transform::rotYaw(extraYaw, m);
    if (R) {
      float b[9];
      for (int i = 0; i < 9; ++i) b[i] = R[i];
      Transform::mul(m, b);
    }
  }
};

// The projection of the lens forms: scale of the polynomial from the record's own field of view.
struct LensProjection {
  const _LenParam& param;
  float k;
  float halfFov;
  explicit LensProjection(const _LenParam& p)
      : param(p),
        k(p.radius / fov2Radius<float>(p.fov / 2, p.type)),
        halfFov(p.fov / 2) {}

  // Projects the direction v (turned by R, then normalised) into the calibration picture.
  // False when the direction lies outside the field of view.
  bool project(const float* R, const float v[3], float& x, float& y) const {
    float d[3];
    rotate(R, v, d);
    normalize(d);
    const float theta = std::acos(d[2]) * 180.0f / kPiF;
    if (!(theta <= halfFov && theta >= 0)) return false;  // also rejects a non-number
    const float phi = std::atan2(d[1], d[0]);
    const float rho = k * fov2Radius<float>(theta, param.type);
    x = std::cos(phi) * rho + param.cx;
    y = std::sin(phi) * rho + param.cy;
    return true;
  }
};

// Horizontal part of the picture that a lens of the face and view forms may use; sized in
// input pixels, the side chosen by the record's circle centre against half the calibration width.
inline bool insideLensPart(const _LenParam& param, float x, float y, int inWidth, int inHeight) {
  if (!(y >= 0 && y < static_cast<float>(inHeight - 1))) return false;
  if (param.lensesPerImage == 2) {
    const float half = static_cast<float>(inWidth / 2);
    if (param.cx < static_cast<float>(param.width / 2)) return x >= 0 && x < half;
    return x >= half && x < static_cast<float>(inWidth - 1);
  }
  return x >= 0 && x < static_cast<float>(inWidth - 1);
}

}  // namespace

void Dewarp::getMapCube(float* map, int sphereWidth, int sphereHeight, int side, CUBETYPE face,
                        MAPTYPE /*unused*/, const float* R) {
  float v[3];
  if (!faceDirection(face, 0, 0, v)) return;  // names no face: the map stays as it is
  for (int i = 0; i < side; ++i) {
    const float b = faceB(i, side);
    for (int j = 0; j < side; ++j) {
      const float a = faceA(j, side);
      faceDirection(face, a, b, v);
      const float n = std::sqrt(a * a + b * b + 1);
      v[0] /= n;
      v[1] /= n;
      v[2] /= n;
      float d[3] = {v[0], v[1], v[2]};
      if (R) rotate(R, v, d);
      spherePosition(d, sphereWidth, sphereHeight, map + 2 * (static_cast<size_t>(i) * side + j));
    }
  }
}

float* Dewarp::getMapCube(int sphereWidth, int sphereHeight, int side, CUBETYPE face,
                          MAPTYPE type, const float* R) {
  float* map = new float[static_cast<size_t>(side) * side * 2]();
  getMapCube(map, sphereWidth, sphereHeight, side, face, type, R);
  return map;
}

void Dewarp::getMapCube(float* map, int sphereWidth, int sphereHeight, int side, const float* R,
                        MAPTYPE type) {
  const int g = type == NORMALIZED ? side - 1 : side;
  for (int i = 0; i < side; ++i) {
    const float b = faceB(i, g);
    for (int j = 0; j < side; ++j) {
      const float v[3] = {-1, faceA(j, g), b};
      float d[3];
      rotate(R, v, d);
      normalize(d);
      spherePosition(d, sphereWidth, sphereHeight, map + 2 * (static_cast<size_t>(i) * side + j));
    }
  }
}

float* Dewarp::getMapCube(int sphereWidth, int sphereHeight, int side, const float* R,
                          MAPTYPE type) {
  float* map = new float[static_cast<size_t>(side) * side * 2]();
  getMapCube(map, sphereWidth, sphereHeight, side, R, type);
  return map;
}

float* Dewarp::getMapCube(const _LenParam& param, const _Euler& euler, int inWidth, int inHeight,
                          int side, const float* R, float yaw, MAPTYPE type) {
  float* map = new float[static_cast<size_t>(side) * side * 2]();
  const LensRotation rotation(euler, true, yaw, R);
  const LensProjection lens(param);
  const int g = type == NORMALIZED ? side - 1 : side;
  // Always two lenses per picture here, the side chosen against half the input width.
  const float half = static_cast<float>(inWidth / 2);
  const bool leftLens = param.cx < half;
  const float xMin = leftLens ? 0 : half;
  const float xEnd = leftLens ? half : static_cast<float>(inWidth - 1);
  for (int i = 0; i < side; ++i) {
    const float b = faceB(i, g);
    for (int j = 0; j < side; ++j) {
      const float v[3] = {-1, faceA(j, g), b};
      float x, y;
      if (!lens.project(rotation.m, v, x, y)) continue;
      if (x >= xMin && x < xEnd && y >= 0 && y < static_cast<float>(inHeight - 1)) {
        storePosition(map + 2 * (static_cast<size_t>(i) * side + j), x, y, inWidth, inHeight,
                      type);
      }
    }
  }
  return map;
}

namespace {

// The face-to-lens map of getCubeMap, turned by `rotation`.
float* cubeFaceToLens(const _LenParam& param, const LensRotation& rotation, int inWidth,
                      int inHeight, int side, CUBETYPE face, MAPTYPE type) {
  float* map = new float[static_cast<size_t>(side) * side * 2]();
  float v[3];
  if (!faceDirection(face, 0, 0, v)) return map;  // names no face: every point stays (0, 0)
  const LensProjection lens(param);
  const float sx = static_cast<float>(inWidth) / static_cast<float>(param.width);
  const float sy = static_cast<float>(inHeight) / static_cast<float>(param.height);
  for (int i = 0; i < side; ++i) {
    const float b = faceB(i, side);
    for (int j = 0; j < side; ++j) {
      faceDirection(face, faceA(j, side), b, v);
      float x, y;
      if (!lens.project(rotation.m, v, x, y)) continue;
      x *= sx;
      y *= sy;
      if (!insideLensPart(param, x, y, inWidth, inHeight)) continue;
      float* point = map + 2 * (static_cast<size_t>(i) * side + j);
      if (type == NORMALIZED) {
        point[0] = x / static_cast<float>(inWidth);
        point[1] = y / static_cast<float>(inHeight);
      } else {
        point[0] = x;
        point[1] = y;
      }
    }
  }
  return map;
}

}  // namespace

float* Dewarp::getCubeMap(const _LenParam& param, const _Euler& euler, int inWidth, int inHeight,
                          int side, CUBETYPE face, const float* R, MAPTYPE type) {
  return cubeFaceToLens(param, LensRotation(euler, false, 0, R), inWidth, inHeight, side, face,
                        type);
}

float* Dewarp::getCubeMap(const _LenParam& param, const _Euler& euler, int inWidth, int inHeight,
                          int side, CUBETYPE face, float yaw, MAPTYPE type) {
  return cubeFaceToLens(param, LensRotation(euler, true, yaw, nullptr), inWidth, inHeight, side,
                        face, type);
}

float* Dewarp::getMapRect(const _LenParam& param, const _Euler& euler, int inWidth, int inHeight,
                          int outWidth, int outHeight, float viewAngle, const float* R, float yaw,
                          MAPTYPE type) {
  float* map = new float[static_cast<size_t>(outWidth) * outHeight * 2]();
  if (param.lensesPerImage != 1 && param.lensesPerImage != 2) return map;  // every point (0, 0)
  const LensRotation rotation(euler, true, yaw, R);
  const LensProjection lens(param);
  const float sx = static_cast<float>(inWidth) / static_cast<float>(param.width);
  const float sy = static_cast<float>(inHeight) / static_cast<float>(param.height);
  const int wd = type == NORMALIZED ? outWidth - 1 : outWidth;
  const int hd = type == NORMALIZED ? outHeight - 1 : outHeight;
  // Equal steps across and down; the half width of the view plane is viewAngle / 90.
  const float f = static_cast<float>(wd) * 90 / viewAngle;
  for (int i = 0; i < outHeight; ++i) {
    const float b = static_cast<float>(hd - 2 * i) / f;
    for (int j = 0; j < outWidth; ++j) {
      const float v[3] = {-1, static_cast<float>(2 * j - wd) / f, b};
      float x, y;
      if (!lens.project(rotation.m, v, x, y)) continue;
      x *= sx;
      y *= sy;
      if (!insideLensPart(param, x, y, inWidth, inHeight)) continue;
      storePosition(map + 2 * (static_cast<size_t>(i) * outWidth + j), x, y, inWidth, inHeight,
                    type);
    }
  }
  return map;
}

}  // namespace orv
