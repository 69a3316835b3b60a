#include <gtest/gtest.h>

#include "SeamlessRig.h"
#include "Transform/Transform.h"

namespace {

using Blender = orv_test::SeamlessInspector<orv::SeamlessBlenderImpl>;

void configure(Blender& b, int W, int H, orv::PANOTYPE pano = orv::MONO,
               orv::SPEED speed = orv::FAST) {
  b.setMapSize(W, H);
  b.setPanoType(pano);
  b.setSpeed(speed);
  b.init(orv_test::ringRig());
}

Blender& standard() {
  static Blender b;
  static bool ready = false;
  if (!ready) {
    configure(b, 400, 200);
    ready = true;
  }
  return b;
}

// Zone pixels of one row: first, last and count of positive alphas.
struct ZoneRun {
  int first = -1, last = -1, count = 0;
};

ZoneRun runOf(const cv::Mat& alpha, int row) {
  ZoneRun r;
  const float* a = alpha.ptr<float>(row);
  for (int c = 0; c < alpha.cols; ++c)
    if (a[c] > 0.f) {
      if (r.first < 0) r.first = c;
      r.last = c;
      ++r.count;
    }
  return r;
}

double azimuthDistance(const cv::Vec3d& a, const cv::Vec3d& b) {
  return std::acos(std::max(-1.0, std::min(1.0, a.dot(b) / cv::norm(a) / cv::norm(b))));
}

// The two lenses of a pair decide independently, each in its own turned frame, whether a pixel
// lies in their shared zone; on the zone border float rounding can make them disagree about a
// single pixel, and with it about the ramp of that row. Every other row must be complementary.
TEST(SeamlessMaps, ZoneAlphasOfNeighboursAreComplementary) {
  Blender& b = standard();
  const int n = b.circleNum;
  for (int i = 0; i < n; ++i) {
    const int next = (i + 1) % n;
    const cv::Mat right = b.rightSphereAlpha(b.sphereRois[i]);
    const cv::Mat left = b.leftSphereAlpha(b.sphereRois[next]);
    int zone = 0, borderRows = 0;
    for (int y = 0; y < right.rows; ++y) {
      if (runOf(right, y).count != runOf(left, y).count) {
        ++borderRows;
        continue;
      }
      for (int x = 0; x < right.cols; ++x) {
        const float r = right.at<float>(y, x), l = left.at<float>(y, x);
        ASSERT_EQ(r > 0.f, l > 0.f) << "pair " << i << " at " << y << "," << x;
        if (r > 0.f) {
          ++zone;
          EXPECT_LT(r, 1.f);
          EXPECT_NEAR(r + l, 1.f, 1e-5f) << "pair " << i << " at " << y << "," << x;
        }
      }
    }
    EXPECT_LE(borderRows, 4) << "pair " << i;
    EXPECT_GT(zone, 200 * 10) << "pair " << i;
  }
}

TEST(SeamlessMaps, ZonesLieOnTheSeamMeridians) {
  Blender b;
  configure(b, 800, 400);
  const int W = 800;
  // Lens 0 meets lens 1 on the meridian at azimuth 150 degrees: column (360 - 150) / 360 * W.
  const cv::Mat left1 = b.leftSphereAlpha(b.sphereRois[1]);
  const ZoneRun equator = runOf(left1, 200);
  EXPECT_NEAR(equator.count, 44, 2);
  EXPECT_NEAR((equator.first + equator.last) / 2.0, (360 - 150) / 360.0 * W, 1.0);
  EXPECT_FLOAT_EQ(left1.at<float>(200, equator.first), 1.f / (equator.count + 1));
  EXPECT_FLOAT_EQ(left1.at<float>(200, equator.last),
                  static_cast<float>(equator.count) / (equator.count + 1));
  // Near the pole the zone widens to the whole 60 degrees its azimuth bounds allow.
  const ZoneRun polar = runOf(b.rightSphereAlpha(b.sphereRois[0]), 1);
  EXPECT_NEAR(polar.count, 133, 2);
  EXPECT_NEAR((polar.first + polar.last) / 2.0, 467, 2);
  for (const cv::Mat* stacked : {&b.leftSphereAlpha, &b.rightSphereAlpha})
    for (const cv::Rect& lens : b.sphereRois) {
      const cv::Mat a = (*stacked)(lens);
      EXPECT_EQ(cv::norm(a.row(0), a.row(1), cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(a.row(a.rows - 1), a.row(a.rows - 2), cv::NORM_INF), 0);
    }
}

TEST(SeamlessMaps, EyeTurnsMoveTheZonesAndAZoneMayWrap) {
  const int W = 400, H = 200;
  Blender mono, eye1, eye2;
  configure(mono, W, H, orv::MONO);
  configure(eye1, W, H, orv::EYE1);
  configure(eye2, W, H, orv::EYE2);
  const ZoneRun m = runOf(mono.leftSphereAlpha(mono.sphereRois[1]), H / 2);
  const ZoneRun e1 = runOf(eye1.leftSphereAlpha(eye1.sphereRois[1]), H / 2);
  const ZoneRun e2 = runOf(eye2.leftSphereAlpha(eye2.sphereRois[1]), H / 2);
  // 30 degrees are W / 12 columns; a larger centre means a smaller azimuth, a larger column.
  EXPECT_NEAR((e1.first + e1.last) / 2.0 - (m.first + m.last) / 2.0, W / 12.0, 1.0);
  EXPECT_NEAR((e2.first + e2.last) / 2.0 - (m.first + m.last) / 2.0, -W / 12.0, 1.0);

  // With EYE1 the right zone of lens 2 lies on azimuth 0: one ramp across the last and first
  // columns.
  const cv::Mat right2 = eye1.rightSphereAlpha(eye1.sphereRois[2]);
  const ZoneRun wrap = runOf(right2, H / 2);
  ASSERT_EQ(wrap.first, 0);
  ASSERT_EQ(wrap.last, W - 1);
  const float step = 1.f / static_cast<float>(wrap.count + 1);
  EXPECT_NEAR(right2.at<float>(H / 2, W - 1) - right2.at<float>(H / 2, 0), step, 1e-6f);
  EXPECT_NEAR(right2.at<float>(H / 2, 0) - right2.at<float>(H / 2, 1), step, 1e-6f);
}

TEST(SeamlessMaps, NeighbouringStripsShowTheSameDirections) {
  Blender& b = standard();
  const int W = b.mapWidth, H = b.mapHeight, n = b.circleNum;
  for (int i = 0; i < n; ++i) {
    const int next = (i + 1) % n;
    const cv::Mat right = b.rightSphere2LineMap(b.stripRois[i]);
    const cv::Mat left = b.leftSphere2LineMap(b.stripRois[next]);
    double worst = 0;
    for (int r = 0; r < right.rows; ++r)
      for (int c = 0; c < right.cols; ++c) {
        const cv::Vec2f p = right.at<cv::Vec2f>(r, c), q = left.at<cv::Vec2f>(r, c);
        worst = std::max(worst, azimuthDistance(orv_test::directionAt(p[0], p[1], W, H),
                                                orv_test::directionAt(q[0], q[1], W, H)));
      }
    EXPECT_LT(worst, 1e-4) << "pair " << i;
  }
}

// Known answer: both strips of a pair, sampled from the rendered lenses, show the texture at
// their strip directions (away from the poles, where the lenses see the sphere obliquely).
TEST(SeamlessMaps, StripsSampledFromTheRigShowTheScene) {
  Blender& b = standard();
  const std::vector<cv::Mat>& images = orv_test::alignedRing();
  const int W = b.mapWidth, H = b.mapHeight, n = b.circleNum;
  for (int i = 0; i < n; ++i) {
    const int next = (i + 1) % n;
    cv::Mat a(b.flowHeight, b.flowWidth, CV_8UC3), c(b.flowHeight, b.flowWidth, CV_8UC3);
    orv::Transform::getImageNorm(images[i], a, b.rightFisheye2LineMap(b.stripRois[i]), 1);
    orv::Transform::getImageNorm(images[next], c, b.leftFisheye2LineMap(b.stripRois[next]), 1);
    const cv::Mat dirs = b.rightSphere2LineMap(b.stripRois[i]);
    const int top = b.flowHeight * 35 / 190, bottom = b.flowHeight * 155 / 190;
    double errA = 0, errC = 0, diff = 0;
    long count = 0;
    for (int r = top; r < bottom; ++r)
      for (int col = 0; col < b.flowWidth; ++col) {
        const cv::Vec2f p = dirs.at<cv::Vec2f>(r, col);
        const cv::Vec3d want = orv_test::texture(orv_test::directionAt(p[0], p[1], W, H));
        for (int k = 0; k < 3; ++k) {
          errA += std::abs(a.at<cv::Vec3b>(r, col)[k] - want[k]);
          errC += std::abs(c.at<cv::Vec3b>(r, col)[k] - want[k]);
          diff += std::abs(a.at<cv::Vec3b>(r, col)[k] - c.at<cv::Vec3b>(r, col)[k]);
          ++count;
        }
      }
    EXPECT_LT(errA / count, 4.0) << "pair " << i;
    EXPECT_LT(errC / count, 4.0) << "pair " << i;
    EXPECT_LT(diff / count, 4.0) << "pair " << i;
  }
}

TEST(SeamlessMaps, LineMapsInvertTheStripMapsInsideTheZones) {
  Blender& b = standard();
  const int W = b.mapWidth, H = b.mapHeight, n = b.circleNum;
  for (int i = 0; i < n; ++i) {
    const cv::Mat alpha = b.rightSphereAlpha(b.sphereRois[i]);
    const cv::Mat strip = b.rightSphere2LineMap(b.stripRois[i]);
    double worstInverse = 0, worstShared = 0;
    // Rows 0 and H - 1 repeat their neighbours' ramps but lie on the poles.
    for (int y = 1; y < H - 1; ++y)
      for (int x = 0; x < W; ++x) {
        if (!(alpha.at<float>(y, x) > 0.f && alpha.at<float>(y, x) < 1.f)) continue;
        const cv::Vec2f s = b.rightLine2SphereMap.at<cv::Vec2f>(y, x);
        const cv::Vec2f t = b.leftLine2SphereMap.at<cv::Vec2f>(y, x);
        worstShared = std::max(worstShared, cv::norm(s - t));
        // The strip position found for this sphere pixel looks back at it (directions are
        // interpolated, not map positions, which wrap around the panorama).
        const int c0 = std::min(std::max(static_cast<int>(s[0]), 0), strip.cols - 2);
        const int r0 = std::min(std::max(static_cast<int>(s[1]), 0), strip.rows - 2);
        const double fx = s[0] - c0, fy = s[1] - r0;
        auto dir = [&](int r, int c) {
          const cv::Vec2f p = strip.at<cv::Vec2f>(r, c);
          return orv_test::directionAt(p[0], p[1], W, H);
        };
        const cv::Vec3d back = (1 - fy) * ((1 - fx) * dir(r0, c0) + fx * dir(r0, c0 + 1)) +
                               fy * ((1 - fx) * dir(r0 + 1, c0) + fx * dir(r0 + 1, c0 + 1));
        worstInverse =
            std::max(worstInverse, azimuthDistance(back, orv_test::directionAt(x, y, W, H)));
      }
    EXPECT_LT(worstShared, 1e-2) << "pair " << i;
    EXPECT_LT(worstInverse, 1e-3) << "pair " << i;
  }
}

TEST(SeamlessMaps, StripMapsAreBuiltAtTheFlowSize) {
  Blender& b = standard();
  ASSERT_EQ(b.flowWidth, 72);
  ASSERT_EQ(b.flowHeight, 570);
  for (const cv::Mat* m : {&b.leftFisheye2LineMap, &b.rightFisheye2LineMap, &b.leftSphere2LineMap,
                           &b.rightSphere2LineMap, &b.flowLR, &b.flowRL}) {
    EXPECT_EQ(m->rows, 6 * 570);
    EXPECT_EQ(m->cols, 72);
    EXPECT_EQ(m->type(), CV_32FC2);
  }
  EXPECT_EQ(cv::countNonZero(b.flowLR.reshape(1) != 0), 0);
  // 171.6 strip columns per radian across the seam (one column about a third of a degree).
  const cv::Mat strip = b.rightSphere2LineMap(b.stripRois[0]);
  const int mid = 570 / 2;
  const cv::Vec2f p = strip.at<cv::Vec2f>(mid, 30), q = strip.at<cv::Vec2f>(mid, 40);
  const double angle = azimuthDistance(orv_test::directionAt(p[0], p[1], b.mapWidth, b.mapHeight),
                                       orv_test::directionAt(q[0], q[1], b.mapWidth, b.mapHeight));
  EXPECT_NEAR(10 / angle, 171.6, 0.5);
  // The fisheye-to-sphere map is shared with the template blender.
  EXPECT_EQ(b.fisheye2SphereMap.data, b.templateBlender->getFisheye2SphereMap().data);
  EXPECT_EQ(b.sphereMap.data, b.templateBlender->getSphereMap().data);
}

TEST(SeamlessMapsDeathTest, LensIndexOutsideTheRigStops) {
  Blender& b = standard();
  cv::Mat alpha;
  EXPECT_DEATH(b.getLeftSphereAlpha(alpha, 400, 200, 6, 6, b.sphereMap, orv::MONO, 1),
               "index >= 0 && index < circleNum");
}

TEST(SeamlessMaps, SettersBeforeInitAndWithoutTopFixerDoNothing) {
  Blender b;
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F), logo(8, 8, CV_8UC3, cv::Scalar::all(1));
  b.setRotation(R);
  b.setLogoImage(logo);
  b.resetTopFixer();
  EXPECT_EQ(b.templateBlender, nullptr);
}

}  // namespace
