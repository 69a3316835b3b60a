// Construction and set-up of the CPU seamless blender: the template blender, the blend-zone
// ramps and the seam-strip maps.
#include <cmath>

#include "OrvAssert.h"
#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"
#include "TemplateBlender/BlenderBase/RowBands.h"
#include "TopFixer.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"

namespace orv {

using template_blender::runRowBands;

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kDegree = 0.017453292f;
constexpr int kSetupThreads = 6;

// Radians to degrees: the product in float, the division by pi in double.
inline double toDegrees(float radians) { return static_cast<double>(radians * 180.f) / CV_PI; }

inline float acosDegrees(float v) {
  v = v < -1.f ? -1.f : (v > 1.f ? 1.f : v);
  return static_cast<float>(toDegrees(std::acos(v)));
}

cv::Matx33f yawMatrix(float degrees) {
  cv::Matx33f R = cv::Matx33f::eye();
  Transform::rotYaw(degrees, R.val);
  return R;
}

// Sector centre of lens `index` of n (turned for one eye of a stereo pair) and the gap between
// the sector edge and the 90-degree line of the turned frame, in degrees.
struct Sector {
  float centre;
  float gap;
};

Sector sectorOf(int index, int n, PANOTYPE type) {
  const float step = 360.f / static_cast<float>(n);
  float centre = static_cast<float>(index) * step;
  if (type == EYE2)
    centre -= 180.f / static_cast<float>(n);
  else if (type == EYE1)
    centre += 180.f / static_cast<float>(n);
  return {centre, (180.f - step) / 2.f};
}

// The ramp across one blend zone, row by row: the zone is the band of half-width `halfBlend`
// degrees around the meridian at `zoneCentre` degrees of the frame turned by R, limited to
// `sideHalf` degrees of azimuth to each side. Left zones rise with the column, right zones fall.
void rampRows(cv::Mat& alpha, const cv::Mat& sphere, const cv::Matx33f& R, float zoneCentre,
              float sideHalf, float halfBlend, bool rising, int begin, int end) {
  const int W = alpha.cols;
  for (int row = begin; row < end; ++row) {
    const cv::Vec3f* d = sphere.ptr<cv::Vec3f>(row);
    float* out = alpha.ptr<float>(row);
    int firstIn = -1, lastIn = -1, firstOut = -1, lastOut = -1, count = 0;
    for (int c = 0; c < W; ++c) {
      const float x = R(0, 0) * d[c][0] + R(0, 1) * d[c][1] + R(0, 2) * d[c][2];
      const float y = R(1, 0) * d[c][0] + R(1, 1) * d[c][1] + R(1, 2) * d[c][2];
      const float A = static_cast<float>(std::fmod(toDegrees(std::atan2(y, x)) + 360.0, 360.0));
      const float w = acosDegrees(-x);
      const bool in = A + 0.00001f >= zoneCentre - sideHalf && A < zoneCentre + sideHalf &&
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
      // The zone runs over the last column into the first (or the row has none: empty range).
      const int s = lastOut + 1, e = firstOut - 1 + W;
      for (int c = s; c <= e; ++c) out[c % W] = value(c - s);
    }
  }
}

void copyPoleRows(cv::Mat& alpha) {
  if (alpha.rows < 2) return;
  alpha.row(1).copyTo(alpha.row(0));
  alpha.row(alpha.rows - 2).copyTo(alpha.row(alpha.rows - 1));
}

// Strip geometry shared by the strip builders: degrees per strip row and pixels per radian
// across the strip.
struct StripScale {
  float rowDeg;
  float f;
};

StripScale stripScale(float polarMin, float polarMax, int h) {
  const float rowDeg = (polarMax - polarMin) / static_cast<float>(h - 1);
  return {rowDeg, (360.f / rowDeg) / kTwoPi};
}

// Sphere-map position of every pixel of a strip turned by R (sign -1 for a left strip, whose
// columns run against the azimuth of the turned frame, +1 for a right one).
void sphere2Line(cv::Mat& map, const cv::Matx33f& R, const StripScale& s, float polarMin, int W,
                 int H, float sign, int threads) {
  const int w = map.cols;
  const float centreColumn = static_cast<float>(w - 1) / 2.f;
  runRowBands(map.rows, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float p = static_cast<float>(
          static_cast<double>(static_cast<float>(r) * s.rowDeg + polarMin) * CV_PI / 180.0);
      const float sinP = std::sin(p), cosP = std::cos(p);
      cv::Vec2f* out = map.ptr<cv::Vec2f>(r);
      for (int c = 0; c < w; ++c) {
        const float e = sign * (static_cast<float>(c) - centreColumn) / s.f;
        const cv::Vec3f v(e, sign * sinP, cosP);
        cv::Vec3f u = R * v;
        u /= static_cast<float>(cv::norm(u));
        const float az = std::atan2(u[1], u[0]);
        const float pol = std::acos(std::max(-1.f, std::min(1.f, u[2])));
        out[c][0] = std::fmod(3.f * kTwoPi - az, kTwoPi) * static_cast<float>(W) / kTwoPi;
        out[c][1] = static_cast<float>(H - 1) * pol / static_cast<float>(CV_PI);
      }
    }
  });
}

// Strip position of every zone pixel (0 < alpha < 1); other pixels keep their value.
void line2Sphere(cv::Mat& map, const cv::Mat& alpha, const cv::Mat& sphere, const cv::Matx33f& R,
                 const StripScale& s, float polarMin, int w, float sign, int threads) {
  const float centreColumn = static_cast<float>(w - 1) / 2.f;
  runRowBands(map.rows, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const cv::Vec3f* d = sphere.ptr<cv::Vec3f>(r);
      const float* a = alpha.ptr<float>(r);
      cv::Vec2f* out = map.ptr<cv::Vec2f>(r);
      for (int c = 0; c < map.cols; ++c) {
        if (!(a[c] > 0.f && a[c] < 1.f)) continue;
        const cv::Vec3f u = R * d[c];
        const float len = static_cast<float>(cv::norm(u));
        const float ux = u[0] / len, uy = u[1] / len, uz = u[2] / len;
        const float l = std::sqrt(uy * uy + uz * uz);
        const float m = std::atan2(sign * uy, uz);
        const float o = std::fmod(m / kDegree + 360.f, 360.f);
        out[c][0] = centreColumn + sign * ux * (1.f / l) * s.f;
        out[c][1] = (o - polarMin) / s.rowDeg;
      }
    }
  });
}

}  // namespace

SeamlessBlenderImpl::SeamlessBlenderImpl() = default;

SeamlessBlenderImpl::~SeamlessBlenderImpl() = default;

void SeamlessBlenderImpl::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

void SeamlessBlenderImpl::setLogoImage(const InputArrayList& logos, const InputArrayList& alphas) {
  if (templateBlender) templateBlender->setLogoImage(logos, alphas);
}

void SeamlessBlenderImpl::setRotation(cv::InputArray rotation) {
  if (templateBlender) templateBlender->setRotation(rotation);
}

void SeamlessBlenderImpl::resetTopFixer() {
  if (fixer) fixer->reset();
}

void SeamlessBlenderImpl::beforeInit() {
  templateBlender = std::make_unique<TemplateBlenderImpl>();
}

void SeamlessBlenderImpl::init(const std::string& text) {
  setOffset(text);
  beforeInit();
  templateBlender->setOutIndex(outIndex, outCount);
  templateBlender->setPanoType(panoType);
  templateBlender->setBlendAngle(blendAngle);
  templateBlender->setTransformType(transformType);
  templateBlender->setMapSize(mapWidth, mapHeight);
  templateBlender->setColorAdjustment(useColorAdjustment);
  templateBlender->setSeamFinder(useSeamFinder);
  templateBlender->init(offsetString);
  fisheye2SphereMap = templateBlender->getFisheye2SphereMap();
  sphereMap = templateBlender->getSphereMap();
  opticalFlow.setNums(circleNum);
  getMapAndAlpha(panoType);
  fixer.reset();
  if (useTopFixer) setTopFixer();
  afterInit();
}

void SeamlessBlenderImpl::getMapAndAlpha(PANOTYPE type) {
  const int W = mapWidth, H = mapHeight, n = circleNum, w = flowWidth, h = flowHeight;
  builtStripWidth = stripWidth;
  builtStripHeight = stripHeight;
  leftSphereAlpha = cv::Mat::zeros(n * H, W, CV_32FC1);
  rightSphereAlpha = leftSphereAlpha.clone();
  leftLine2SphereMap.create(H, W, CV_32FC2);
  rightLine2SphereMap.create(H, W, CV_32FC2);
  for (cv::Mat* m : {&leftFisheye2LineMap, &rightFisheye2LineMap, &leftSphere2LineMap,
                     &rightSphere2LineMap, &flowLR, &flowRL})
    m->create(n * h, w, CV_32FC2);
  flowLR.setTo(0);
  flowRL.setTo(0);
  stripRois.clear();
  sphereRois.clear();
  for (int i = 0; i < n; ++i) {
    stripRois.emplace_back(0, i * h, w, h);
    sphereRois.emplace_back(0, i * H, W, H);
  }

  inner::WorkerGroup lenses;
  for (int i = 0; i < n; ++i) {
    lenses.run([this, i, W, H, n, w, h, type] {
      const cv::Rect& strip = stripRois[static_cast<size_t>(i)];
      const cv::Rect& lens = sphereRois[static_cast<size_t>(i)];
      cv::Mat left = leftSphereAlpha(lens), right = rightSphereAlpha(lens);
      getLeftSphereAlpha(left, W, H, i, n, sphereMap, type, kSetupThreads);
      getRightSphereAlpha(right, W, H, i, n, sphereMap, type, kSetupThreads);
      cv::Mat fisheye = fisheye2SphereMap(lens);
      cv::Mat leftS2L = leftSphere2LineMap(strip), rightS2L = rightSphere2LineMap(strip);
      getLeftSphere2LineMap(leftS2L, i, kSetupThreads);
      cv::Mat leftF2L = leftFisheye2LineMap(strip);
      Transform::mapMerge(leftS2L.ptr<float>(), fisheye.ptr<float>(), leftF2L.ptr<float>(), w, h, W,
                          H);
      getRightSphere2LineMap(rightS2L, i, kSetupThreads);
      cv::Mat rightF2L = rightFisheye2LineMap(strip);
      Transform::mapMerge(rightS2L.ptr<float>(), fisheye.ptr<float>(), rightF2L.ptr<float>(), w, h,
                          W, H);
    });
  }
  lenses.join();
  // The strip positions of the zone pixels go into maps shared by all lenses. A pixel on the
  // boundary between two zones of one side can pass the zone test of both lenses, so these are
  // written one lens after another (the later lens keeps such a pixel), never concurrently.
  for (int i = 0; i < n; ++i) {
    const cv::Rect& lens = sphereRois[static_cast<size_t>(i)];
    getLeftLine2SphereMap(leftLine2SphereMap, leftSphereAlpha(lens), i, kSetupThreads);
    getRightLine2SphereMap(rightLine2SphereMap, rightSphereAlpha(lens), i, kSetupThreads);
  }
}

void SeamlessBlenderImpl::getLeftSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                             const cv::Mat& sphere, PANOTYPE type, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  if (alpha.empty()) alpha = cv::Mat::zeros(H, W, CV_32FC1);
  const Sector s = sectorOf(index, n, type);
  const cv::Matx33f R = yawMatrix(s.centre + s.gap);
  const float side = 180.f / static_cast<float>(n);
  runRowBands(H, threads, [&](int begin, int end) {
    rampRows(alpha, sphere, R, 270.f, side, blendAngle / 2.f, true, begin, end);
  });
  copyPoleRows(alpha);
}

void SeamlessBlenderImpl::getRightSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                              const cv::Mat& sphere, PANOTYPE type, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  if (alpha.empty()) alpha = cv::Mat::zeros(H, W, CV_32FC1);
  const Sector s = sectorOf(index, n, type);
  const cv::Matx33f R = yawMatrix(s.centre - s.gap);
  const float side = 180.f / static_cast<float>(n);
  runRowBands(H, threads, [&](int begin, int end) {
    rampRows(alpha, sphere, R, 90.f, side, blendAngle / 2.f, false, begin, end);
  });
  copyPoleRows(alpha);
}

void SeamlessBlenderImpl::getMidSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                            const cv::Mat& sphere, PANOTYPE type, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  if (alpha.empty()) alpha = cv::Mat::zeros(H, W, CV_32FC1);
  const Sector s = sectorOf(index, n, type);
  const float limit = 90.f - blendAngle / 2.f;
  const cv::Matx33f R1 = yawMatrix(s.centre + s.gap), R2 = yawMatrix(s.centre - s.gap);
  runRowBands(H, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const cv::Vec3f* d = sphere.ptr<cv::Vec3f>(r);
      float* out = alpha.ptr<float>(r);
      for (int c = 0; c < W; ++c) {
        const float lon = static_cast<float>(
            std::fmod(toDegrees(std::atan2(d[c][1], d[c][0])) + 360.0 + s.centre, 360.0));
        const float a1 =
            acosDegrees(-(R1(0, 0) * d[c][0] + R1(0, 1) * d[c][1] + R1(0, 2) * d[c][2]));
        const float a2 =
            acosDegrees(-(R2(0, 0) * d[c][0] + R2(0, 1) * d[c][1] + R2(0, 2) * d[c][2]));
        if ((lon >= 180.f && lon <= 360.f && a1 <= limit) ||
            (lon >= 0.f && lon < 180.f && a2 <= limit))
          out[c] = 1.f;
      }
    }
  });
}

void SeamlessBlenderImpl::getLeftSphere2LineMap(cv::Mat& map, int index, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  const Sector s = sectorOf(index, circleNum, panoType);
  sphere2Line(map, yawMatrix(-(s.centre + s.gap)),
              stripScale(stripPolarMin, stripPolarMax, map.rows), stripPolarMin, mapWidth,
              mapHeight, -1.f, threads);
}

void SeamlessBlenderImpl::getRightSphere2LineMap(cv::Mat& map, int index, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  const Sector s = sectorOf(index, circleNum, panoType);
  sphere2Line(map, yawMatrix(-(s.centre - s.gap)),
              stripScale(stripPolarMin, stripPolarMax, map.rows), stripPolarMin, mapWidth,
              mapHeight, 1.f, threads);
}

void SeamlessBlenderImpl::getLeftLine2SphereMap(cv::Mat& map, const cv::Mat& alpha, int index,
                                                int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  const Sector s = sectorOf(index, circleNum, panoType);
  line2Sphere(map, alpha, sphereMap, yawMatrix(s.centre + s.gap),
              stripScale(stripPolarMin, stripPolarMax, flowHeight), stripPolarMin, flowWidth, -1.f,
              threads);
}

void SeamlessBlenderImpl::getRightLine2SphereMap(cv::Mat& map, const cv::Mat& alpha, int index,
                                                 int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  const Sector s = sectorOf(index, circleNum, panoType);
  line2Sphere(map, alpha, sphereMap, yawMatrix(s.centre - s.gap),
              stripScale(stripPolarMin, stripPolarMax, flowHeight), stripPolarMin, flowWidth, 1.f,
              threads);
}

void SeamlessBlenderImpl::setTopFixer() {
  std::vector<cv::Mat> maps;
  for (const cv::Rect& lens : sphereRois) maps.push_back(fisheye2SphereMap(lens));
  fixer = std::make_unique<TopFixer>();
  fixer->setSphereMap(sphereMap);
  fixer->setFisheye2SphereMap(maps);
}

void SeamlessBlenderImpl::getFisheye2LineMap() {
  const int W = fisheye2SphereMap.cols, H = sphereRois.empty() ? 0 : sphereRois[0].height;
  for (size_t i = 0; i < stripRois.size(); ++i) {
    const cv::Rect& strip = stripRois[i];
    cv::Mat fisheye = fisheye2SphereMap(sphereRois[i]);
    cv::Mat leftS2L = leftSphere2LineMap(strip), rightS2L = rightSphere2LineMap(strip);
    cv::Mat leftF2L = leftFisheye2LineMap(strip), rightF2L = rightFisheye2LineMap(strip);
    Transform::mapMerge(leftS2L.ptr<float>(), fisheye.ptr<float>(), leftF2L.ptr<float>(),
                        strip.width, strip.height, W, H);
    Transform::mapMerge(rightS2L.ptr<float>(), fisheye.ptr<float>(), rightF2L.ptr<float>(),
                        strip.width, strip.height, W, H);
  }
}

}  // namespace orv
