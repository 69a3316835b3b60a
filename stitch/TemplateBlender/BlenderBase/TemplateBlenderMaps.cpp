// Construction and set-up of the CPU template blender: sphere map, lens maps, blend weights,
// lens index and the optional per-frame companions.
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ColorAdjustment.h"
#include "Dewarp/Dewarp.h"
#include "OrvAssert.h"
#include "SeamCut.h"
#include "SeamFinder/SeamFinder.h"
#include "TemplateBlender/BlenderBase/RowBands.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"

namespace orv {

using template_blender::runRowBands;

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr int kSetupWorkers = 6;

// Radians to degrees: the product in float, the division by pi in double.
inline double toDegrees(float radians) { return static_cast<double>(radians * 180.f) / CV_PI; }

// acos in degrees of a dot product of unit vectors (rounding may leave it just outside [-1, 1]).
inline float acosDegrees(float v) {
  v = v < -1.f ? -1.f : (v > 1.f ? 1.f : v);
  return static_cast<float>(toDegrees(std::acos(v)));
}

// The turn about z that rotYaw applies to the identity.
cv::Matx33f yawMatrix(float degrees) {
  cv::Matx33f R = cv::Matx33f::eye();
  Transform::rotYaw(degrees, R.val);
  return R;
}

// Sector of lens `index` of n: its centre in degrees (turned for one eye of a stereo pair) and
// the gap between the sector edge and the 90-degree line of the turned frame.
struct Sector {
  float centre;
  float gap;
};

Sector sectorOf(int index, int n, PANOTYPE type) {
  const float step = 360.f / static_cast<float>(n);
  float centre = static_cast<float>(index) * step;
  if (type == EYE2)
    centre = static_cast<float>(index) * step - 180.f / static_cast<float>(n);
  else if (type == EYE1)
    centre = static_cast<float>(index) * step + 180.f / static_cast<float>(n);
  return {centre, (180.f - step) / 2.f};
}

// One ramp (rising for the left sector edge, falling for the right) across the blend zone
// around the meridian `zoneCentre` degrees of the frame turned by R.
void rampRows(cv::Mat& alpha, const cv::Mat& sphere, const cv::Matx33f& R, float zoneCentre,
              float sideHalf, float halfBlend, bool rising, int begin, int end) {
  const int W = alpha.cols;
  constexpr float eps = 1e-5f;
  for (int row = begin; row < end; ++row) {
    const cv::Vec3f* d = sphere.ptr<cv::Vec3f>(row);
    float* out = alpha.ptr<float>(row);
    int firstIn = -1, lastIn = -1, firstOut = -1, lastOut = -1, count = 0;
    for (int c = 0; c < W; ++c) {
      const float p0 = R(0, 0) * d[c][0] + R(0, 1) * d[c][1] + R(0, 2) * d[c][2];
      const float p1 = R(1, 0) * d[c][0] + R(1, 1) * d[c][1] + R(1, 2) * d[c][2];
      const float w = acosDegrees(-p0);
      const float A = static_cast<float>(std::fmod(toDegrees(std::atan2(p1, p0)) + 360.0, 360.0));
      const bool in = eps + A >= zoneCentre - sideHalf && A < zoneCentre + sideHalf &&
                      w > 90.f - halfBlend && w < 90.f + halfBlend;
      if (in) {
        if (firstIn < 0) firstIn = c;
        lastIn = c;
        ++count;
      } else {
        if (firstOut < 0) firstOut = c;
        lastOut = c;
      }
    }
    const float denominator = static_cast<float>(count + 1);
    auto value = [&](int position) {
      const float up = static_cast<float>(position + 1) / denominator;
      return rising ? up : 1.f - up;
    };
    if (firstIn > 0 || (lastIn >= 0 && lastIn < W - 1)) {
      for (int c = firstIn; c <= lastIn; ++c) out[c] = value(c - firstIn);
    } else {
      // The run touches both ends of the row: it wraps around the panorama seam.
      const int s = lastOut + 1, e = firstOut - 1 + W;
      for (int c = s; c <= e; ++c) out[c % W] = value(c - s);
    }
  }
}

// The first and last rows of a ramp repeat their neighbours (the poles).
void copyPoleRows(cv::Mat& alpha) {
  if (alpha.rows < 2) return;
  alpha.row(1).copyTo(alpha.row(0));
  alpha.row(alpha.rows - 2).copyTo(alpha.row(alpha.rows - 1));
}

}  // namespace

float alphaGamma(float x) {
  float y;
  if (x <= 0.5f)
    y = 0.5f * std::pow(2.f * x, 1.2f);
  else
    y = 1.f - 0.5f * std::pow(2.f * (1.f - x), 1.2f);
  return std::pow(y, 1.f);
}

TemplateBlenderImpl::TemplateBlenderImpl() = default;

TemplateBlenderImpl::~TemplateBlenderImpl() = default;

std::vector<cv::Mat> TemplateBlenderImpl::lensViews(cv::Mat& stacked) const {
  std::vector<cv::Mat> views;
  for (int i = 0; i < circleNum; ++i) views.push_back(stacked(lensRects[static_cast<size_t>(i)]));
  return views;
}

void TemplateBlenderImpl::init(const std::string& text) {
  beforInit();
  offsetString = text;
  setOffset(text);
  getMapAndAlpha(panoType);
  afterInit();
  if (useColorAdjustment) {
    colorMatcher = std::make_shared<ColorAdjustment>();
    std::vector<cv::Mat> weights = lensViews(sphereAlpha);
    std::vector<cv::Mat> maps = lensViews(fisheye2SphereMap);
    colorMatcher->setEye2SphereAlpha(weights);
    colorMatcher->setEye2SphereMap(maps);
  }
  if (useSeamCut) setSeamCut();
  if (useSeamFinder) {
    seamFinder = std::make_shared<SeamFinder>();
    seamFinder->setSphereMap(sphereMap);
    std::vector<cv::Mat> weights = lensViews(sphereAlpha);
    seamFinder->setEye2SphereAlpha(weights);
    seamFinder->setEye2SphereMap(lensViews(fisheye2SphereMap));
  }
}

void TemplateBlenderImpl::setSeamCut() {
  std::vector<cv::Mat> maps = lensViews(fisheye2SphereMap);
  seamCutter = std::make_unique<MultiCamSeamCut>();
  seamCutter->Init(offsetString);
  seamCutter->setFisheye2SphereMap(maps);
}

void TemplateBlenderImpl::getMapAndAlpha(PANOTYPE type) {
  const int W = mapWidth, H = mapHeight, n = circleNum;
  sphereAlpha = cv::Mat::zeros(n * H, W, CV_32FC1);
  leftSphereAlpha = sphereAlpha.clone();
  rightSphereAlpha = sphereAlpha.clone();
  fisheye2SphereMap = cv::Mat::zeros(n * H, W, CV_32FC2);
  for (int i = 0; i < n; ++i) lensRects.emplace_back(0, i * H, W, H);
  sphereMap.create(H, W, CV_32FC3);
  getSphereMap(sphereMap);

  Lens::LENSVER version;
  offset.getVersion(version);
  inner::WorkerGroup lenses;
  for (int i = 0; i < n; ++i) {
    lenses.run([this, i, W, H, n, type, version] {
      const cv::Rect rect = lensRects[static_cast<size_t>(i)];
      cv::Mat R = cv::Mat::eye(3, 3, CV_32FC1);
      Transform::rotPitch(pitches[i] + 90.f, R.ptr<float>());
      Transform::rotYaw(yaws[i], R.ptr<float>());
      Transform::rotRoll(rolls[i], R.ptr<float>());
      cv::Mat map = fisheye2SphereMap(rect);
      Dewarp::getMap(map, sphereMap, circleX[i], circleY[i], circleRadius[i], lensTypes[i],
                     widths[i], heights[i], W, H, R);
      if (version == 8 && i % 2 == 1) flipMapTopBottom(map);
      cv::Mat mid = sphereAlpha(rect), left = leftSphereAlpha(rect),
              right = rightSphereAlpha(rect);
      getMidSphereAlpha(mid, W, H, i, n, sphereMap, type, kSetupWorkers);
      getLeftSphereAlpha(left, W, H, i, n, sphereMap, type, kSetupWorkers);
      getRightSphereAlpha(right, W, H, i, n, sphereMap, type, kSetupWorkers);
      mid += left;
      mid += right;
    });
  }
  lenses.join();
  std::vector<cv::Mat> weights = lensViews(sphereAlpha);
  getAlphaIndex(weights, alphaIndex, kSetupWorkers);
}

void TemplateBlenderImpl::getSphereMap(cv::Mat& map) {
  const int W = map.cols, H = map.rows;
  runRowBands(H, kSetupWorkers, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float theta = static_cast<float>(r * CV_PI / (H - 1));
      const float sinTheta = std::sin(theta), cosTheta = std::cos(theta);
      cv::Vec3f* out = map.ptr<cv::Vec3f>(r);
      for (int c = 0; c < W; ++c) {
        const float phi = kTwoPi - static_cast<float>(c) * kTwoPi / static_cast<float>(W);
        out[c] = cv::Vec3f(std::cos(phi) * sinTheta, std::sin(phi) * sinTheta, cosTheta);
      }
    }
  });
}

void TemplateBlenderImpl::flipMapTopBottom(cv::Mat& map) {
  for (int r = 0; r < map.rows; ++r) {
    cv::Vec2f* p = map.ptr<cv::Vec2f>(r);
    for (int c = 0; c < map.cols; ++c) p[c][1] = 1.f - p[c][1];
  }
}

void TemplateBlenderImpl::getMidSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                            const cv::Mat& sphere, PANOTYPE type, int workers) {
  if (alpha.empty()) alpha = cv::Mat::zeros(H, W, CV_32FC1);
  ORV_ASSERT(index >= 0 && index < circleNum);
  const Sector s = sectorOf(index, n, type);
  const float limit = 90.f - blendAngle / 2.f;
  const cv::Matx33f R1 = yawMatrix(s.centre + s.gap), R2 = yawMatrix(s.centre - s.gap);
  runRowBands(H, workers, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const cv::Vec3f* d = sphere.ptr<cv::Vec3f>(r);
      float* out = alpha.ptr<float>(r);
      for (int c = 0; c < W; ++c) {
        const float lon = static_cast<float>(
            std::fmod(toDegrees(std::atan2(d[c][1], d[c][0])) + 360.0 + s.centre, 360.0));
        const float a1 = acosDegrees(-(R1(0, 0) * d[c][0] + R1(0, 1) * d[c][1] + R1(0, 2) * d[c][2]));
        const float a2 = acosDegrees(-(R2(0, 0) * d[c][0] + R2(0, 1) * d[c][1] + R2(0, 2) * d[c][2]));
        if ((lon >= 180.f && lon <= 360.f && a1 >= 0.f && a1 <= limit) ||
            (lon >= 0.f && lon < 180.f && a2 >= 0.f && a2 <= limit))
          out[c] = 1.f;
      }
    }
  });
}

void TemplateBlenderImpl::getLeftSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                             const cv::Mat& sphere, PANOTYPE type, int workers) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  if (alpha.empty()) alpha = cv::Mat::zeros(H, W, CV_32FC1);
  const Sector s = sectorOf(index, n, type);
  const cv::Matx33f R = yawMatrix(s.centre + s.gap);
  const float B = 180.f / static_cast<float>(n);
  runRowBands(H, workers, [&](int begin, int end) {
    rampRows(alpha, sphere, R, 270.f, B, blendAngle / 2.f, true, begin, end);
  });
  copyPoleRows(alpha);
}

void TemplateBlenderImpl::getRightSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                              const cv::Mat& sphere, PANOTYPE type, int workers) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  if (alpha.empty()) alpha = cv::Mat::zeros(H, W, CV_32FC1);
  const Sector s = sectorOf(index, n, type);
  const cv::Matx33f R = yawMatrix(s.centre - s.gap);
  const float B = 180.f / static_cast<float>(n);
  runRowBands(H, workers, [&](int begin, int end) {
    rampRows(alpha, sphere, R, 90.f, B, blendAngle / 2.f, false, begin, end);
  });
  copyPoleRows(alpha);
}

void TemplateBlenderImpl::getAlphaIndex(std::vector<cv::Mat>& weights, cv::Mat& index,
                                        int workers) {
  if (weights.empty()) return;
  const int rows = weights[0].rows, cols = weights[0].cols;
  if (index.empty()) index.create(rows, cols, CV_8UC1);
  index.setTo(0);
  const int n = static_cast<int>(weights.size()) < 8 ? static_cast<int>(weights.size()) : 8;
  runRowBands(rows, workers, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      unsigned char* out = index.ptr<unsigned char>(r);
      for (int k = 0; k < n; ++k) {
        const float* w = weights[k].ptr<float>(r);
        const unsigned char bit = static_cast<unsigned char>(1u << k);
        for (int c = 0; c < cols; ++c)
          if (w[c] > 0.f) out[c] |= bit;
      }
    }
  });
}

void TemplateBlenderImpl::setRotation(cv::InputArray R) {
  const cv::Mat m = R.getMat();
  ORV_ASSERT(m.empty() || (m.rows == 3 && m.cols == 3 && m.type() == CV_32FC1));
  rotation = m;
}

void TemplateBlenderImpl::setAlpha(cv::InputArray alphas) {
  std::vector<cv::Mat> list;
  alphas.getMatVector(list);
  ORV_ASSERT(static_cast<int>(list.size()) >= circleNum);
  for (int i = 0; i < circleNum; ++i) {
    cv::Mat view = sphereAlpha(lensRects[static_cast<size_t>(i)]);
    // Only a single-channel float mask can be written into the weights; others change nothing.
    if (list[i].type() != CV_32FC1) continue;
    cv::resize(list[i], view, view.size(), 0, 0, cv::INTER_LINEAR);
  }
}

}  // namespace orv
