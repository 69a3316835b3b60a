/*
 * Repairs the zenith area of each lens's fisheye-to-sphere map using optical flow between lenses
 * in a square view looking up. setSphereMap must come first; setFisheye2SphereMap then builds
 * sphere2TopMap, fisheye2TopMaps (the composition of the two), top2SphereMap and topAlpha.
 * setImage renders each lens into the view and runs one task per lens. Each task sums the DIS flow
 * from every other lens, scales it, restores its map from the saved copy and rewrites it with
 * fixTop. Each task writes only its own map and flow; the view maps and alpha are only read.
 */
#include "TopFixer.h"

#include <cmath>

#include "OpticalFlow/dis_flow.h"
#include "OrvAssert.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"
#include "angles.h"

namespace orv {

void TopFixer::setSphereMap(const cv::Mat& map) { sphereMap = map; }

void TopFixer::setFisheye2SphereMap(std::vector<cv::Mat>& maps) {
  // topMap2SphereMap, called below, reads sphereMap.
  ORV_ASSERT(!sphereMap.empty());
  fisheye2SphereMaps = maps;
  // The clones are what setImage and reset restore from.
  for (const cv::Mat& m : maps) savedMaps.push_back(m.clone());
  sphereMap2TopMap();
  topMap2SphereMap();
  calcTopAlpha();
}

void TopFixer::sphere2Top(cv::Mat& map, int sphereWidth, int sphereHeight, float viewFov) {
  // Used with z = 0.5 below, this f places the view edge at fov / 2. With 300 columns and a fov of
  // 30, f is about 300 / 0.268 = 1120, and 150 / f / 0.5 = tan 15 degrees.
  const float f =
      static_cast<float>(map.cols) / std::tan(viewFov / 2.f * static_cast<float>(CV_PI) / 180.f);
  const int halfW = map.cols / 2, halfH = map.rows / 2;
  for (int r = 0; r < map.rows; ++r) {
    cv::Vec2f* out = map.ptr<cv::Vec2f>(r);
    for (int c = 0; c < map.cols; ++c) {
      // Up in the view is +x and right is +y. The centre pixel is almost (0, 0, 0.5), the zenith.
      cv::Vec3f v(-(static_cast<float>(r - halfH) + 0.5f) / f,
                  (static_cast<float>(c - halfW) + 0.5f) / f, 0.5f);
      v /= static_cast<float>(cv::norm(v));
      float u = std::atan2(-v[1], v[0]) / kTwoPiF;
      if (u < 0.f) u += 1.f;
      // t is the polar angle over pi, so it is 0 at the zenith.
      const float t = std::acos(v[2]) / static_cast<float>(CV_PI);
      // Column j of the sphere map lies at azimuth -2 pi j / sphereWidth, so u turns into
      // sphereWidth * u (x wraps there); row i lies at polar angle pi i / (sphereHeight - 1).
      out[c] = cv::Vec2f(static_cast<float>(sphereWidth) * u,
                         static_cast<float>(sphereHeight - 1) * t);
    }
  }
}

void TopFixer::top2Sphere(cv::Mat& map, const cv::Mat& sphere, int viewWidth, int viewHeight,
                          float viewFov) {
  // The same focal length as f in sphere2Top, so this inverts that mapping.
  const float scale =
      static_cast<float>(static_cast<double>(viewWidth) /
                         std::tan(static_cast<double>(viewFov) / 2.0 * CV_PI / 180.0));
  const float halfW = static_cast<float>(viewWidth / 2), halfH = static_cast<float>(viewHeight / 2);
  for (int r = 0; r < map.rows; ++r) {
    const cv::Vec3f* s = sphere.ptr<cv::Vec3f>(r);
    cv::Vec2f* out = map.ptr<cv::Vec2f>(r);
    for (int c = 0; c < map.cols; ++c) {
      out[c] = cv::Vec2f(-1.f, -1.f);
      // Also skips NaN, because the test is written negated.
      if (!(s[c][2] > 0.f)) continue;  // the southern hemisphere and the equator
      // Scales the direction onto the plane z = 0.5 used by sphere2Top.
      const float g = 0.5f / s[c][2];
      const float column = s[c][1] * g * scale + halfW;
      const float row = -(s[c][0] * g * scale) + halfH;
      // Only positions strictly inside the view keep a value; the others stay (-1, -1).
      if (column > 0.f && column < static_cast<float>(viewWidth - 1) && row > 0.f &&
          row < static_cast<float>(viewHeight - 1))
        out[c] = cv::Vec2f(column - 0.5f, row - 0.5f);
    }
  }
}

void TopFixer::sphereMap2TopMap() {
  ORV_ASSERT(!fisheye2SphereMaps.empty());
  sphere2TopMap.create(height, width, CV_32FC2);
  // The lens map's size is taken as the sphere size.
  const int W = fisheye2SphereMaps[0].cols, H = fisheye2SphereMaps[0].rows;
  sphere2Top(sphere2TopMap, W, H, fov);
  fisheye2TopMaps.clear();
  for (cv::Mat& lensMap : fisheye2SphereMaps) {
    ORV_ASSERT(lensMap.isContinuous() && lensMap.type() == CV_32FC2);
    cv::Mat view(height, width, CV_32FC2);
    // mapMerge reads raw float buffers, hence the continuity and type check. It samples the lens
    // map at each view pixel's sphere position, with x wrapping and y clamped.
    Transform::mapMerge(sphere2TopMap.ptr<float>(), lensMap.ptr<float>(), view.ptr<float>(), width,
                        height, lensMap.cols, lensMap.rows);
    fisheye2TopMaps.push_back(view);
  }
}

void TopFixer::topMap2SphereMap() {
  top2SphereMap.create(fisheye2SphereMaps[0].size(), CV_32FC2);
  top2Sphere(top2SphereMap, sphereMap, width, height, fov);
}

void TopFixer::calcAlphaStep0(cv::Mat& polar) {
  const int halfW = width / 2, halfH = height / 2;
  // For a 300-pixel view, halfW is 150 and radius is 90.
  const float radius = static_cast<float>(halfW) * 0.6f;
  for (int r = 0; r < polar.rows; ++r) {
    cv::Vec2f* out = polar.ptr<cv::Vec2f>(r);
    for (int c = 0; c < polar.cols; ++c) {
      const float dx = static_cast<float>(c - halfW), dy = static_cast<float>(r - halfH);
      float angle = std::atan2(dx, dy) * 180.f / static_cast<float>(CV_PI);
      if (angle < 0.f) angle += 360.f;
      // fmod folds an angle that rounds up to 360 back below it.
      out[c] = cv::Vec2f(std::sqrt(dx * dx + dy * dy) / radius, std::fmod(angle, 360.f));
    }
  }
}

void TopFixer::calcAlphaStep1(cv::Mat& alpha, const cv::Mat& polar, float) {
  for (int r = 0; r < alpha.rows; ++r) {
    const cv::Vec2f* p = polar.ptr<cv::Vec2f>(r);
    float* out = alpha.ptr<float>(r);
    // Alpha is the distance over the radius, capped at 1. A pixel 45 from the centre with radius
    // 90 gets 0.5.
    for (int c = 0; c < alpha.cols; ++c) out[c] = std::min(p[c][0], 1.0f);
  }
}

void TopFixer::calcTopAlpha() {
  cv::Mat polar(height, width, CV_32FC2);
  calcAlphaStep0(polar);
  topAlpha.create(height, width, CV_32FC1);
  calcAlphaStep1(topAlpha, polar, 0.f);
}

void TopFixer::setImage(const std::vector<cv::Mat>& images) {
  // Lenses without a map (more images than maps) have no view: they take no part.
  const size_t n = std::min(images.size(), fisheye2TopMaps.size());
  std::vector<cv::Mat> views(n);
  for (size_t i = 0; i < n; ++i) {
    views[i].create(height, width, images[i].type());
    // Normalised remap: map positions are scaled by the image size, on 2 threads.
    Transform::getImageNorm(images[i], views[i], fisheye2TopMaps[i], 2);
  }
  inner::WorkerGroup lenses;
  for (size_t i = 0; i < n; ++i) {
    // views is captured by reference; the join below keeps it alive for every task.
    lenses.run([this, &views, i, n] {
      cv::Mat sum = cv::Mat::zeros(height, width, CV_32FC2);
      cv::Mat flow(height, width, CV_32FC2);
      // Each task creates its own DIS instance, so none is shared between threads.
      cv::Ptr<cv::orvOptflow::DISOpticalFlow> dis = cv::orvOptflow::createOptFlow_DIS(2);
      for (size_t k = 0; k < n; ++k) {
        if (k == i) continue;
        flow.setTo(0);
        for (int pass = 0; pass < 3; ++pass) dis->calc(views[k], views[i], flow);
        sum += flow;
      }
      // The divisor is fixed at 6 whatever n is. With six lenses the five flows are averaged over
      // six; with four lenses the three flows are still divided by six.
      sum /= kTopFlowDivisor;
      // Starting from the saved copy each frame keeps repairs from building up on the blender's
      // map.
      savedMaps[i].copyTo(fisheye2SphereMaps[i]);
      fixTop(fisheye2SphereMaps[i], top2SphereMap, fisheye2TopMaps[i], sum, topAlpha);
    });
  }
  lenses.join();
}

void TopFixer::reset() {
  // Bounded by both vectors, so a fixer without saved maps restores nothing.
  for (size_t i = 0; i < fisheye2SphereMaps.size() && i < savedMaps.size(); ++i)
    savedMaps[i].copyTo(fisheye2SphereMaps[i]);
}

void TopFixer::fixTop(cv::Mat& map, const cv::Mat& top2Sphere, const cv::Mat& fisheye2TopMap,
                      cv::Mat flow, cv::Mat alpha) {
  for (int r = 0; r < map.rows; ++r) {
    const cv::Vec2f* st = top2Sphere.ptr<cv::Vec2f>(r);
    cv::Vec2f* out = map.ptr<cv::Vec2f>(r);
    for (int c = 0; c < map.cols; ++c) {
      // Sphere pixels outside the view, marked negative or NaN, keep the restored value.
      if (!(st[c][0] >= 0.f)) continue;
      cv::Vec2f d;
      cv::Vec<float, 1> a;
      Transform::slerp00(flow, st[c], d, 2);
      Transform::slerp00(alpha, st[c], a, 1);
      // The flow moves the view position fully where alpha is 0 and not at all where it is 1. For
      // example a = 0.25 and d = (4, -2) give a move of (3, -1.5).
      const cv::Vec2f p = st[c] + d * (1.f - a[0]);
      cv::Vec2f value;
      // The new map entry is the lens position seen at the moved view position.
      Transform::slerp00(fisheye2TopMap, p, value, 2);
      out[c] = value;
    }
  }
}

void mul1(cv::Mat& flow, cv::Mat& alpha) {
  for (int r = 0; r < flow.rows; ++r) {
    cv::Vec2f* f = flow.ptr<cv::Vec2f>(r);
    const float* a = alpha.ptr<float>(r);
    // Applies the same (1 - alpha) weighting as fixTop to a whole flow image.
    for (int c = 0; c < flow.cols; ++c) f[c] *= 1.f - a[c];
  }
}

}  // namespace orv
