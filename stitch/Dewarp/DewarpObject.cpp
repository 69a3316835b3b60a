// The dewarp object: a rig's calibration, its input and output sizes, and the lens maps,
// alphas and lens indexes it hands out (owned by the object until clear, init or its end).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Dewarp/Dewarp.h"
#include "Dewarp/DewarpDetail.h"
#include "Lens.h"
#include "OffsetTokens.h"
#include "OrvAssert.h"
#include "llog_message.h"
#include "Transform/Transform.h"

namespace orv {

namespace {

using inner::splitTokens;
using inner::toFloat;
using inner::toInt;

// Longitude window: 0 up to a1, rising over (a1, a2], 1 up to b1, falling over (b1, b2), 0 on.
struct Window {
  float center, halfSpan, halfRamp, divisor;
  float operator()(float L) const {
    const float a1 = center - halfSpan - halfRamp;
    const float a2 = a1 + 2 * halfRamp;
    const float b1 = center + halfSpan - halfRamp;
    const float b2 = b1 + 2 * halfRamp;
    if (L <= a1) return 0;
    if (L <= a2) return (L - a1) / divisor;
    if (L <= b1) return 1;
    if (L < b2) return 1 - (L - b1) / divisor;
    return 0;  // from b2 on, and for a longitude that is not a number
  }
};

// Blend alpha of lens `index` over a W by H equirectangular output: a window over the longitude
// 360 - 360 * c / Wd + yaw, turned 60 degrees per lens. It depends on the column only, so row 0
// is computed and copied to the others.
std::unique_ptr<float[]> longitudeAlpha(int W, int H, int index, MAPTYPE mapType, float yaw,
                                        const Window& window) {
  std::unique_ptr<float[]> alpha(new float[static_cast<size_t>(W) * H]());
  const double wd = mapType == NORMALIZED ? W - 1 : W;
  for (int c = 0; c < W; ++c) {
    const float lon = static_cast<float>(360.0 - 360.0 * c / wd + yaw);
    const float shifted = lon + static_cast<float>(60 * index) + 360.0f;
    alpha[c] = window(static_cast<float>(std::fmod(static_cast<double>(shifted), 360.0)));
  }
  for (int r = 1; r < H; ++r) {
    std::memcpy(alpha.get() + static_cast<size_t>(r) * W, alpha.get(), W * sizeof(float));
  }
  return alpha;
}

// Alpha of lens `index` over one cube face of the given side. Longitude here is atan2(y, x) of
// the face direction, which grows toward the left of the panorama. A value that names no face
// leaves the alpha at 0.
std::unique_ptr<float[]> cubeFaceAlpha(int side, CUBETYPE face, int index, const Window& window) {
  std::unique_ptr<float[]> alpha(new float[static_cast<size_t>(side) * side]());
  float d[3];
  if (!dewarp_detail::faceDirection(face, 0, 0, d)) return alpha;
  for (int i = 0; i < side; ++i) {
    const float b = dewarp_detail::faceB(i, side);
    for (int j = 0; j < side; ++j) {
      dewarp_detail::faceDirection(face, dewarp_detail::faceA(j, side), b, d);
      const float lon = std::atan2(d[1], d[0]) * 180.0f / kPiF;
      const float shifted = lon + static_cast<float>(60 * index) + 360.0f;
      alpha[static_cast<size_t>(i) * side + j] =
          window(static_cast<float>(std::fmod(static_cast<double>(shifted), 360.0)));
    }
  }
  return alpha;
}

}  // namespace

Dewarp::Dewarp() = default;

Dewarp::~Dewarp() { clear(); }

void Dewarp::clear() {
  cubeMapVect.clear();
  mapVect.clear();
  indexVect.clear();
}

void Dewarp::setTransformType(TRANSFORMTYPE type) {
  ORV_ASSERT(SPHERE == type || CUBE == type);
  transformType = type;
}

void Dewarp::setTransformSphereMapSize(int width, int height) {
  ORV_ASSERT(width == height * 2);
  sphereWidth = width;
  sphereHeight = height;
}

bool Dewarp::setOffset(const std::string& offset) {
  const std::vector<std::string> tokens = splitTokens(offset);
  const long long count = toInt(tokens[0]);
  // A string too short for its lens count is refused whole: nothing is read past its last token
  // and the records keep what they held.
  const long long needed = count == 2 ? 17 : 9 * count + 2;
  if (count < 0 || static_cast<long long>(tokens.size()) < needed) {
    ORV_LLOG(3) << "invalid offset string: lens count " << static_cast<int>(count) << " needs "
                << (count < 0 ? 0 : needed) << " fields, found " << tokens.size()
                << "; dewarp calibration unchanged";
    return false;
  }

  const int n = static_cast<int>(count);
  const int stride = n == 2 ? 6 : 9;
  lenParamVect.resize(n);
  eulerVect.resize(n);
  for (int i = 0; i < n; ++i) {
    _LenParam& param = lenParamVect[i];
    _Euler& euler = eulerVect[i];
    const int base = i * stride;
    param.radius = toFloat(tokens[base + 1]);
    param.cx = toFloat(tokens[base + 2]);
    param.cy = toFloat(tokens[base + 3]);
    euler.yaw = toFloat(tokens[base + 4]);
    euler.pitch = toFloat(tokens[base + 5]);
    euler.roll = toFloat(tokens[base + 6]);
    // Two lenses share one picture: its width, height and lens type come once, for both.
    const int sizeBase = n == 2 ? 12 : base + 6;
    param.width = toInt(tokens[sizeBase + 1]);
    param.height = toInt(tokens[sizeBase + 2]);
    param.type = toInt(tokens[sizeBase + 3]);
    param.fov = static_cast<float>(Lens::getFov(param.type));
    param.reservedA = 2048;
    param.reservedB = 1024;
    param.lensesPerImage = n == 2 ? 2 : 1;
  }
  // The two-lens form's version is not read: the object keeps its own.
  if (n != 2) version = static_cast<Lens::LENSVER>(toInt(tokens.back()));
  return true;
}

void Dewarp::initParams(std::vector<float>& cx, std::vector<float>& cy,
                        std::vector<float>& radius, std::vector<float>& roll,
                        std::vector<float>& pitch, std::vector<float>& yaw,
                        std::vector<int>& width, std::vector<int>& height,
                        std::vector<int>& lenTypeVect, Lens::LENSVER version) {
  this->version = version;
  const size_t size = cx.size();
  ORV_ASSERT(size == cy.size() && size == radius.size() && size == roll.size() &&
             size == pitch.size() && size == yaw.size() && size == width.size() &&
             size == height.size() && size == lenTypeVect.size());
  lenParamVect.resize(size);
  eulerVect.resize(size);
  for (size_t i = 0; i < size; ++i) {
    _LenParam& param = lenParamVect[i];
    param.cx = cx[i];
    param.cy = cy[i];
    param.radius = radius[i];
    param.width = width[i];
    param.height = height[i];
    param.type = lenTypeVect[i];
    param.fov = static_cast<float>(Lens::getFov(param.type));
    param.reservedA = 2048;
    param.reservedB = 1024;
    param.lensesPerImage = 1;
    eulerVect[i].roll = roll[i];
    eulerVect[i].pitch = pitch[i];
    eulerVect[i].yaw = yaw[i];
  }
}

void Dewarp::init(std::vector<int> inWidth, std::vector<int> inHeight, int outWidth,
                  int outHeight, int type) {
  const size_t size = inWidth.size();
  ORV_ASSERT(size == inHeight.size() && size == lenParamVect.size());
  clear();
  this->outWidth = outWidth;
  this->outHeight = outHeight;
  this->inWidth = std::move(inWidth);
  this->inHeight = std::move(inHeight);
  this->type = type;
  if (transformType != CUBE) return;

  ORV_ASSERT(outWidth * 2 == outHeight * 3);
  // Every lens gets the same sphere-to-cube map, each in an array of its own.
  const std::unique_ptr<float[]> cube(
      Transform::sphere2Cube(sphereWidth, sphereHeight, outWidth, outHeight, nullptr, PIXEL));
  const size_t floats = static_cast<size_t>(outWidth) * outHeight * 2;
  for (size_t i = 0; i < size; ++i) {
    float* copy = new float[floats];
    std::memcpy(copy, cube.get(), floats * sizeof(float));
    cubeMapVect.push_back(keep(copy));
  }
}

float* Dewarp::keep(float* buffer) {
  std::unique_ptr<float[]> owned(buffer);  // freed here should the list fail to grow
  mapVect.push_back(std::move(owned));
  return buffer;
}

void Dewarp::checkLens(int index) const {
  ORV_ASSERT(0 <= index);
  ORV_ASSERT(index < (int)lenParamVect.size());
  // The lens must have been set up by init, which gives it its input size.
  ORV_ASSERT(index < (int)inWidth.size());
}

float Dewarp::lensYaw(int index, int flag, float yaw) const {
  const int count = static_cast<int>(lenParamVect.size());
  if (type == 1 && count == 2 && index == 0) return yaw + 180;
  if (flag == 1) return yaw - 360.0f * static_cast<float>(index) / static_cast<float>(count);
  return yaw;
}

float* Dewarp::getMap(int index, MAPTYPE mapType, int flag, float yaw) {
  checkLens(index);
  const float extraYaw = lensYaw(index, flag, yaw);
  const _LenParam& param = lenParamVect[index];
  const _Euler& euler = eulerVect[index];
  const int lensWidth = inWidth[index];
  const int lensHeight = inHeight[index];

  if (transformType == CUBE) {
    // Cube maps exist only for lenses set up by an init for CUBE output.
    ORV_ASSERT(index < (int)cubeMapVect.size());
    const std::unique_ptr<float[]> lensMap(getMap(param, euler, lensWidth, lensHeight,
                                                  sphereWidth, sphereHeight, 0, 0, 0, 0,
                                                  extraYaw, 0, mapType));
    return keep(Transform::mapMerge(cubeMapVect[index], lensMap.get(), outWidth, outHeight,
                                    sphereWidth, sphereHeight));
  }

  float* map = keep(getMap(param, euler, lensWidth, lensHeight, outWidth, outHeight, 0, 0, 0, 0,
                           extraYaw, 0, mapType));
  if (version == 8 && index % 2 == 1) {
    if (mapType == PIXEL) {
      flipMapTopBottomCPU(map, outWidth, outHeight, lensWidth, lensHeight);
    } else {
      flipMapTopBottomGPU(map, outWidth, outHeight, lensWidth, lensHeight);
    }
  }
  return map;
}

float* Dewarp::placeAlpha(std::unique_ptr<float[]> sphereAlpha, int index) {
  if (transformType != CUBE) return keep(sphereAlpha.release());
  return keep(Transform::getFloat(sphereAlpha.get(), cubeMapVect[index], sphereWidth,
                                  sphereHeight, outWidth, outHeight, 1));
}

void Dewarp::checkAlphaLens(int index) const {
  const int size = static_cast<int>(lenParamVect.size());
  ORV_ASSERT(0 <= index);
  ORV_ASSERT(index < size);
  if (transformType == CUBE) ORV_ASSERT(index < (int)cubeMapVect.size());
}

int Dewarp::alphaWidth() const { return transformType == CUBE ? sphereWidth : outWidth; }

int Dewarp::alphaHeight() const { return transformType == CUBE ? sphereHeight : outHeight; }

float* Dewarp::getAlpha(int index, int type, MAPTYPE mapType, float yaw, float blend) {
  ORV_ASSERT(0 == type || 1 == type);
  checkAlphaLens(index);
  const int W = alphaWidth(), H = alphaHeight();
  if (type == 0) {
    return placeAlpha(longitudeAlpha(W, H, index, mapType, yaw, {180, 30, blend / 2, blend}),
                      index);
  }
  // Type 1: the even lenses share the turn, 120 degrees each with 3-degree ramps whatever the
  // blend; the odd lenses have no share.
  if (index % 2 == 1) {
    return placeAlpha(std::unique_ptr<float[]>(new float[static_cast<size_t>(W) * H]()), index);
  }
  return placeAlpha(longitudeAlpha(W, H, index, mapType, yaw, {180, 60, 1.5f, 3}), index);
}

float* Dewarp::getAlphaLeft(int index, MAPTYPE mapType, float yaw, float blend) {
  ORV_ASSERT(0 == type || 1 == type);
  checkAlphaLens(index);
  return placeAlpha(longitudeAlpha(alphaWidth(), alphaHeight(), index, mapType, yaw,
                                   {150, 30, blend / 2, blend}),
                    index);
}

float* Dewarp::getAlphaRight(int index, MAPTYPE mapType, float yaw, float blend) {
  ORV_ASSERT(0 == type || 1 == type);
  checkAlphaLens(index);
  return placeAlpha(longitudeAlpha(alphaWidth(), alphaHeight(), index, mapType, yaw,
                                   {210, 30, blend / 2, blend}),
                    index);
}

unsigned char* Dewarp::getAlphaIndex(std::vector<float*>& alphas, int width, int height) {
  const size_t size = alphas.size();
  ORV_ASSERT(size <= 8);
  const size_t pixels = static_cast<size_t>(width) * height;
  std::unique_ptr<unsigned char[]> owned(new unsigned char[pixels]());
  unsigned char* index = owned.get();
  indexVect.push_back(std::move(owned));
  for (size_t i = 0; i < size; ++i) {
    const float* alpha = alphas[i];
    const unsigned char bit = static_cast<unsigned char>(1u << i);
    for (size_t p = 0; p < pixels; ++p) {
      if (alpha[p] > 0) index[p] |= bit;  // a weight that is not a number sets nothing
    }
  }
  return index;
}

float* Dewarp::getCubeMap(int index, CUBETYPE face, const float* R, MAPTYPE mapType) {
  checkLens(index);
  return keep(getCubeMap(lenParamVect[index], eulerVect[index], inWidth[index], inHeight[index],
                         outWidth, face, R, mapType));
}

float* Dewarp::getCubeMap(int index, CUBETYPE face, MAPTYPE mapType, int flag) {
  checkLens(index);
  const float extraYaw = lensYaw(index, flag, 0);
  return keep(getCubeMap(lenParamVect[index], eulerVect[index], inWidth[index], inHeight[index],
                         outWidth, face, extraYaw, mapType));
}

float* Dewarp::getCubeAlpha(int index, CUBETYPE face, int type, MAPTYPE /*unused*/) {
  ORV_ASSERT(0 == type || 1 == type);
  const int size = static_cast<int>(lenParamVect.size());
  ORV_ASSERT(0 <= index);
  ORV_ASSERT(index < size);
  if (type == 1 && index % 2 == 1) {
    return keep(new float[static_cast<size_t>(outWidth) * outWidth]());
  }
  const float halfSpan = type == 0 ? 30 : 60;
  return keep(cubeFaceAlpha(outWidth, face, index, {180, halfSpan, 5, 10}).release());
}

float* Dewarp::getCubeAlphaLeft(int index, CUBETYPE face, MAPTYPE /*unused*/) {
  const int size = static_cast<int>(lenParamVect.size());
  ORV_ASSERT(0 <= index);
  ORV_ASSERT(index < size);
  return keep(cubeFaceAlpha(outWidth, face, index, {210, 30, 5, 10}).release());
}

float* Dewarp::getCubeAlphaRight(int index, CUBETYPE face, MAPTYPE /*unused*/) {
  ORV_ASSERT(0 == type || 1 == type);
  const int size = static_cast<int>(lenParamVect.size());
  ORV_ASSERT(0 <= index);
  ORV_ASSERT(index < size);
  return keep(cubeFaceAlpha(outWidth, face, index, {150, 30, 5, 10}).release());
}

}  // namespace orv
