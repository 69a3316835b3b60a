// Raw-buffer lens maps of orv::Dewarp: for every point of an equirectangular output grid, where
// its direction is seen in one lens's picture.

#include <cmath>
#include <cstddef>
#include <vector>

#include "Dewarp/Dewarp.h"
#include "Dewarp/DewarpDetail.h"
#include "Lens.h"
#include "Transform/Transform.h"

namespace orv {

namespace {

using dewarp_detail::gridHeight;
using dewarp_detail::gridWidth;
using dewarp_detail::storePosition;

// Passed to forEachRowBand, which splits the rows of the parameter-based map among this many
// workers.
constexpr int kMapWorkers = 8;

}  // namespace

// Writes two floats per point of the region, in rows y0 to y0+regionHeight and columns x0 to
// x0+regionWidth. Each point becomes a direction on the sphere, is rotated by the row-major matrix
// R, and is measured by its angle from the lens axis (z). Points within half the field of view are
// projected through the lens curve to a picture position. Every other point stays at (0, 0).
void Dewarp::getMap(float* map, float cx, float cy, float radius, int calibWidth, int calibHeight,
                    int inWidth, int inHeight, int outWidth, int outHeight, int lensType,
                    const float* R, int x0, int y0, int regionWidth, int regionHeight,
                    float /*unused*/, float fov, MAPTYPE type) {
  // A field of view of 0 means the default of the lens type.
  if (fov == 0) fov = static_cast<float>(Lens::getFov(lensType));
  // k makes the field's edge (angle fov/2) land exactly `radius` calibration pixels from the
  // centre.
  const float k = radius / fov2Radius<float>(fov / 2, lensType);
  // Calibration is measured on a calibWidth by calibHeight picture. For example, calibWidth 4000
  // and inWidth 2000 give sx 0.5, so a calibrated x of 1500 lands at 750.
  const float sx = static_cast<float>(inWidth) / static_cast<float>(calibWidth);
  const float sy = static_cast<float>(inHeight) / static_cast<float>(calibHeight);
  // A zero width or height selects the whole output grid.
  if (regionWidth == 0 || regionHeight == 0) {
    x0 = 0;
    y0 = 0;
    regionWidth = outWidth;
    regionHeight = outHeight;
  }
  const double wd = gridWidth(outWidth, type);
  const double hd = gridHeight(outHeight, type);
  const double halfFov = fov / 2;

  // The region is packed from the start of map. x0 and y0 shift only the angles, so map needs
  // regionWidth * regionHeight * 2 floats.
  float* point = map;
  for (int r = y0; r < y0 + regionHeight; ++r) {
    const double theta = r * kPi / hd;
    for (int c = x0; c < x0 + regionWidth; ++c, point += 2) {
      // Longitude falls as the column rises: column 0 sits at 2π.
      const double phi = 2 * kPi - c * 2 * kPi / wd;
      const double vx = std::cos(phi) * std::sin(theta);
      const double vy = std::sin(phi) * std::sin(theta);
      const double vz = std::cos(theta);
      double dx = R[0] * vx + R[1] * vy + R[2] * vz;
      double dy = R[3] * vx + R[4] * vy + R[5] * vz;
      double dz = R[6] * vx + R[7] * vy + R[8] * vz;
      // Renormalizing keeps dz within acos's domain up to rounding. A zero vector gives a
      // non-number, which the test below rejects.
      const double n = std::sqrt(dx * dx + dy * dy + dz * dz);
      dx /= n;
      dy /= n;
      dz /= n;
      const double angle = std::acos(dz) * 180 / kPi;
      // (0, 0) marks a point the lens does not see. It is written before every early exit.
      point[0] = 0;
      point[1] = 0;
      if (!(angle <= halfFov && angle >= 0)) continue;  // also rejects a non-number
      const double az = std::atan2(dy, dx);
      const double rho = k * fov2Radius<double>(angle, lensType);
      const float x = static_cast<float>((std::cos(az) * rho + cx) * sx);
      const float y = static_cast<float>((std::sin(az) * rho + cy) * sy);
      // Positions at or past the last column or row keep the (0, 0) marker.
      if (x >= 0 && x < inWidth - 1 && y >= 0 && y < inHeight - 1) {
        storePosition(point, x, y, inWidth, inHeight, type);
      }
    }
  }
}

// Returns a zero-filled outWidth * outHeight * 2 buffer that the caller frees with delete[]. Only
// its first regionWidth * regionHeight points are filled.
float* Dewarp::getMap(float cx, float cy, float radius, int calibWidth, int calibHeight,
                      int inWidth, int inHeight, int outWidth, int outHeight, int lensType,
                      const float* R, int x0, int y0, int regionWidth, int regionHeight,
                      float unused, float fov, MAPTYPE type) {
  float* map = new float[static_cast<size_t>(outWidth) * outHeight * 2]();
  getMap(map, cx, cy, radius, calibWidth, calibHeight, inWidth, inHeight, outWidth, outHeight,
         lensType, R, x0, y0, regionWidth, regionHeight, unused, fov, type);
  return map;
}

// Same projection as the raw overload, but the matrix is built from the Euler angles plus an extra
// yaw. Column trigonometry is precomputed, and row bands run in parallel.
void Dewarp::getMap(float* map, const _LenParam& param, const _Euler& euler, int inWidth,
                    int inHeight, int outWidth, int outHeight, int x0, int y0, int regionWidth,
                    int regionHeight, float yaw, float fov, MAPTYPE type) {
  if (fov == 0) fov = static_cast<float>(Lens::getFov(param.type));
  const float k = param.radius / fov2Radius<float>(fov / 2, param.type);
  const float sx = static_cast<float>(inWidth) / static_cast<float>(param.width);
  const float sy = static_cast<float>(inHeight) / static_cast<float>(param.height);

  // Identity, then the rotations in this fixed order. Reordering them changes the result, since
  // rotations do not commute.
  float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Transform::rotPitch(euler.pitch + 90, R);
  Transform::rotYaw(euler.yaw, R);
  Transform::rotRoll(euler.roll, R);
  Transform::rotYaw(yaw, R);

  if (regionWidth == 0 || regionHeight == 0) {
    x0 = 0;
    y0 = 0;
    regionWidth = outWidth;
    regionHeight = outHeight;
  }
  const double wd = gridWidth(outWidth, type);
  const double hd = gridHeight(outHeight, type);

  // The azimuth depends on the column only: its sine and cosine are shared by every row.
  std::vector<float> cosPhi(regionWidth), sinPhi(regionWidth);
  for (int c = 0; c < regionWidth; ++c) {
    const float phi = static_cast<float>(2 * kPi - (x0 + c) * 2 * kPi / wd);
    cosPhi[c] = std::cos(phi);
    sinPhi[c] = std::sin(phi);
  }

  const float halfFov = fov / 2;
  const int lensesPerImage = param.lensesPerImage;
  const int half = inWidth / 2;
  // With two lenses in one picture, a lens whose centre lies left of the middle keeps x below
  // half; the other keeps x from half on. For example, inWidth 3840 gives half 1920, so a lens at
  // cx 960 is bounded by xEnd 1920.
  const bool leftLens = param.cx < static_cast<float>(half);
  // Horizontal bounds of the lens's part of the picture.
  float xMin = 0, xEnd = static_cast<float>(inWidth - 1);
  if (lensesPerImage == 2) {
    if (leftLens) {
      xEnd = static_cast<float>(half);
    } else {
      xMin = static_cast<float>(half);
    }
  }
  const float yEnd = static_cast<float>(inHeight - 1);

  dewarp_detail::forEachRowBand(regionHeight, kMapWorkers, [&](int first, int end) {
    for (int rr = first; rr < end; ++rr) {
      const float theta = static_cast<float>((y0 + rr) * kPi / hd);
      const float sinTheta = std::sin(theta);
      const float cosTheta = std::cos(theta);
      // Each row's offset depends only on rr, so bands handled by different workers never write
      // the same floats.
      float* point = map + static_cast<size_t>(rr) * regionWidth * 2;
      for (int c = 0; c < regionWidth; ++c, point += 2) {
        const float vx = cosPhi[c] * sinTheta;
        const float vy = sinPhi[c] * sinTheta;
        const float vz = cosTheta;
        float dx = R[0] * vx + R[1] * vy + R[2] * vz;
        float dy = R[3] * vx + R[4] * vy + R[5] * vz;
        float dz = R[6] * vx + R[7] * vy + R[8] * vz;
        const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
        dx /= n;
        dy /= n;
        dz /= n;
        const float angle = std::acos(dz) * 180.0f / kPiF;
        if (!(angle <= halfFov && angle >= 0)) {  // also rejects a non-number
          point[0] = 0;
          point[1] = 0;
          continue;
        }
        // These points keep what the buffer held before; the allocating overload has zeroed it.
        if (lensesPerImage != 1 && lensesPerImage != 2) continue;  // not written at all
        const float az = std::atan2(dy, dx);
        const float rho = k * fov2Radius<float>(angle, param.type);
        const float x = (std::cos(az) * rho + param.cx) * sx;
        const float y = (std::sin(az) * rho + param.cy) * sy;
        if (x >= xMin && x < xEnd && y >= 0 && y < yEnd) {
          storePosition(point, x, y, inWidth, inHeight, type);
        } else {
          point[0] = 0;
          point[1] = 0;
        }
      }
    }
  });
}

// Allocating form of the parameter-based map: a zero-filled outWidth * outHeight * 2 buffer that
// the caller owns.
float* Dewarp::getMap(const _LenParam& param, const _Euler& euler, int inWidth, int inHeight,
                      int outWidth, int outHeight, int x0, int y0, int regionWidth,
                      int regionHeight, float yaw, float fov, MAPTYPE type) {
  float* map = new float[static_cast<size_t>(outWidth) * outHeight * 2]();
  getMap(map, param, euler, inWidth, inHeight, outWidth, outHeight, x0, y0, regionWidth,
         regionHeight, yaw, fov, type);
  return map;
}

// Mirrors pixel rows: y becomes srcHeight - 1 - y. For example, with srcHeight 1080, y 100 becomes
// 979.
void Dewarp::flipMapTopBottomCPU(float* map, int width, int height, int /*unused*/,
                                 int srcHeight) {
  const size_t points = static_cast<size_t>(width) * height;
  const float last = static_cast<float>(srcHeight - 1);
  for (size_t p = 0; p < points; ++p) map[2 * p + 1] = last - map[2 * p + 1];
}

// Mirrors normalized rows: y becomes 1 - y, so 0.25 becomes 0.75.
void Dewarp::flipMapTopBottomGPU(float* map, int width, int height, int /*unused*/,
                                 int /*unused*/) {
  const size_t points = static_cast<size_t>(width) * height;
  for (size_t p = 0; p < points; ++p) map[2 * p + 1] = 1.0f - map[2 * p + 1];
}

}  // namespace orv
