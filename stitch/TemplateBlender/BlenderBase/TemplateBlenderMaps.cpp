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
#include "TemplateBlender/BlenderBase/ZoneRamps.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"
#include "angles.h"

namespace orv {

using template_blender::kSetupWorkers;
using template_blender::runRowBands;

// Rising half and mirrored falling half meet at 0.5, so the curve is symmetric about (0.5, 0.5);
// for example, x = 0.25 gives 0.5 * 0.5^1.2 ≈ 0.218 and x = 0.75 gives 1 - 0.218 = 0.782.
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

// Each view shares memory with the stacked table, so writing a view writes that lens's rows.
// lensRects must already hold circleNum rects, which getMapAndAlpha appends.
std::vector<cv::Mat> TemplateBlenderImpl::lensViews(cv::Mat& stacked) const {
  std::vector<cv::Mat> views;
  for (int i = 0; i < circleNum; ++i) views.push_back(stacked(lensRects[static_cast<size_t>(i)]));
  return views;
}

// offsetString is kept because setSeamCut later hands it to the seam cutter's Init. The companions
// below are created only after getMapAndAlpha, since each receives per-lens views of the finished
// tables.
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

// The stacked tables are zero-filled first, so pixels a lens never sees keep weight 0 and map (0,
// 0). sphereMap is filled before the lens workers start because every worker reads it.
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
  // Each lens runs on its own worker and writes only its own rows of the stacked tables, while
  // sphereMap is only read, so the workers need no locking.
  inner::WorkerGroup lenses;
  for (int i = 0; i < n; ++i) {
    lenses.run([this, i, W, H, n, type, version] {
      const cv::Rect rect = lensRects[static_cast<size_t>(i)];
      // The rotation is built by applying pitch (offset by 90 degrees), then yaw, then roll to the
      // same matrix, in that order.
      cv::Mat R = cv::Mat::eye(3, 3, CV_32FC1);
      Transform::rotPitch(pitches[i] + 90.f, R.ptr<float>());
      Transform::rotYaw(yaws[i], R.ptr<float>());
      Transform::rotRoll(rolls[i], R.ptr<float>());
      cv::Mat map = fisheye2SphereMap(rect);
      Dewarp::getMap(map, sphereMap, circleX[i], circleY[i], circleRadius[i], lensTypes[i],
                     widths[i], heights[i], W, H, R);
      // For lens version 8, odd-numbered lenses get their map turned upside down against that
      // lens's picture height.
      if (version == 8 && i % 2 == 1) flipMapTopBottom(map, heights[i]);
      cv::Mat mid = sphereAlpha(rect), left = leftSphereAlpha(rect),
              right = rightSphereAlpha(rect);
      getMidSphereAlpha(mid, W, H, i, n, sphereMap, type, kSetupWorkers);
      getLeftSphereAlpha(left, W, H, i, n, sphereMap, type, kSetupWorkers);
      getRightSphereAlpha(right, W, H, i, n, sphereMap, type, kSetupWorkers);
      // The final weight is core plus both ramps, and each ramp is zero outside its own zone. For
      // example, a pixel only in the left zone gets just that ramp's value.
      mid += left;
      mid += right;
    });
  }
  lenses.join();
  // The lens index needs every lens's weights, so it is built only after join.
  std::vector<cv::Mat> weights = lensViews(sphereAlpha);
  getAlphaIndex(weights, alphaIndex, kSetupWorkers);
}

void TemplateBlenderImpl::getSphereMap(cv::Mat& map) {
  const int W = map.cols, H = map.rows;
  runRowBands(H, kSetupWorkers, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      // Rows map theta from 0 at row 0 to pi at row H - 1, so H must be at least 2. With H = 3,
      // the rows point to z = 1, 0 and -1.
      const float theta = static_cast<float>(r * CV_PI / (H - 1));
      const float sinTheta = std::sin(theta), cosTheta = std::cos(theta);
      cv::Vec3f* out = map.ptr<cv::Vec3f>(r);
      for (int c = 0; c < W; ++c) {
        // Azimuth falls from 2pi at column 0 in steps of 2pi / W. With W = 4, the columns get 2pi,
        // 3pi/2, pi and pi/2.
        const float phi = kTwoPiF - static_cast<float>(c) * kTwoPiF / static_cast<float>(W);
        out[c] = cv::Vec3f(std::cos(phi) * sinTheta, std::sin(phi) * sinTheta, cosTheta);
      }
    }
  });
}

void TemplateBlenderImpl::flipMapTopBottom(cv::Mat& map, int height) {
  // Picture row y becomes row height - 1 - y: v = y / height becomes (height - 1) / height - v.
  const float last = static_cast<float>(height - 1) / static_cast<float>(height);
  for (int r = 0; r < map.rows; ++r) {
    cv::Vec2f* p = map.ptr<cv::Vec2f>(r);
    for (int c = 0; c < map.cols; ++c) p[c][1] = last - p[c][1];
  }
}

void TemplateBlenderImpl::getMidSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                            const cv::Mat& sphere, PANOTYPE type, int workers) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  template_blender::midZoneAlpha(alpha, W, H, index, n, sphere, type, blendAngle, workers);
}

void TemplateBlenderImpl::getLeftSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                             const cv::Mat& sphere, PANOTYPE type, int workers) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  template_blender::leftZoneAlpha(alpha, W, H, index, n, sphere, type, blendAngle, workers);
}

void TemplateBlenderImpl::getRightSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                              const cv::Mat& sphere, PANOTYPE type, int workers) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  template_blender::rightZoneAlpha(alpha, W, H, index, n, sphere, type, blendAngle, workers);
}

// Each lens k below 8 sets bit k where its weight is positive, so for example weights in lenses 0
// and 2 give 5. Lenses from index 8 up get no bit. An empty list returns at once and leaves index
// untouched. An existing index is reused as is, not resized.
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

// Only the first circleNum entries are used. The resize target is a view of the right size and
// type, so cv::resize writes in place into sphereAlpha's rows.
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
