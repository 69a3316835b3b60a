/*
 * Checks the tables the CPU template blender builds for a six-lens ring rig on a 240 by 120 map:
 * their sizes and types, the per-pixel sphere directions, the fisheye lens maps, the core and ramp
 * weights, the lens bitmask index and the version 8 flip. `built` makes one Blender per pano type
 * and version and keeps it in a static cache, so the tests that use it share it and only read from
 * it. Tests that call setters or weight builders directly make their own Blender. Lens i's tables
 * sit in rows i*kMapH up to (i+1)*kMapH of each stacked matrix, which lensRows cuts out.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "SyntheticRig.h"

namespace {

using Blender = orv_test::Inspector<orv::TemplateBlenderImpl>;
// n is the rig's lens count, so every stacked table is n*kMapH = 720 rows tall.
constexpr int kMapW = 240, kMapH = 120, n = 6;

// Blenders of the ring rig on a 240 by 120 map, built once per pano type and version.
Blender& built(orv::PANOTYPE pano, int version = 7) {
  // Keyed by (pano type, version); operator[] creates an empty pointer on first lookup, which
  // marks a blender not yet built.
  static std::map<std::pair<int, int>, std::unique_ptr<Blender>> cache;
  std::unique_ptr<Blender>& b = cache[{pano, version}];
  // Map size and pano type are set before init, so the tables init builds come out at 240 by 120
  // for that pano type.
  if (!b) {
    b = std::make_unique<Blender>();
    b->setMapSize(kMapW, kMapH);
    b->setPanoType(pano);
    b->init(orv_test::ringRig(version));
  }
  return *b;
}

// Returns an ROI header onto lens `lens`'s band rather than a copy, so writes through it reach
// `stacked`; for lens 2 that is rows 240 to 359.
cv::Mat lensRows(const cv::Mat& stacked, int lens) { return stacked(cv::Rect(0, lens * kMapH, kMapW, kMapH)); }

TEST(TemplateMaps, TablesHaveTheirLayouts) {
  Blender& b = built(orv::MONO);
  // offsetString must hold exactly the rig string that init was given.
  EXPECT_EQ(b.offsetString, orv_test::ringRig());
  EXPECT_EQ(b.sphereMap.size(), cv::Size(kMapW, kMapH));
  EXPECT_EQ(b.sphereMap.type(), CV_32FC3);
  EXPECT_EQ(b.alphaIndex.size(), cv::Size(kMapW, kMapH));
  EXPECT_EQ(b.alphaIndex.type(), CV_8UC1);
  // All three weight tables stack one kMapH-row band per lens, one float per pixel.
  for (const cv::Mat* m : {&b.sphereAlpha, &b.leftSphereAlpha, &b.rightSphereAlpha}) {
    EXPECT_EQ(m->size(), cv::Size(kMapW, n * kMapH));
    EXPECT_EQ(m->type(), CV_32FC1);
  }
  EXPECT_EQ(b.fisheye2SphereMap.size(), cv::Size(kMapW, n * kMapH));
  EXPECT_EQ(b.fisheye2SphereMap.type(), CV_32FC2);
  ASSERT_EQ(b.lensRects.size(), size_t(n));
  // Lens 3's rectangle is its band of the stacked tables, rows 360 to 479 across the full width.
  EXPECT_EQ(b.lensRects[3], cv::Rect(0, 3 * kMapH, kMapW, kMapH));
  // The getters share the tables.
  EXPECT_EQ(b.getSphereMap().data, b.sphereMap.data);
  EXPECT_EQ(b.getFisheye2SphereMap().data, b.fisheye2SphereMap.data);
  EXPECT_EQ(b.getSphereAlpha().data, b.sphereAlpha.data);
}

TEST(TemplateMaps, SphereMapHoldsEveryPixelsDirection) {
  Blender& b = built(orv::MONO);
  for (int r = 0; r < kMapH; ++r)
    for (int c = 0; c < kMapW; ++c) {
      // Each stored direction must match the test rig's own directionAt to 1e-5 at every pixel.
      const cv::Vec3d want = orv_test::directionAt(c, r, kMapW, kMapH);
      const cv::Vec3f got = b.sphereMap.at<cv::Vec3f>(r, c);
      ASSERT_LT(cv::norm(cv::Vec3d(got) - want), 1e-5) << r << "," << c;
    }
  // Row 0 must be the north pole (z = 1) and the last row the south pole (z = -1); column 17 is
  // one sample column.
  EXPECT_NEAR(b.sphereMap.at<cv::Vec3f>(0, 17)[2], 1.f, 1e-6);
  EXPECT_NEAR(b.sphereMap.at<cv::Vec3f>(kMapH - 1, 17)[2], -1.f, 1e-6);
}

// The lens map sends every panorama pixel inside a lens's field of view to the fisheye pixel
// that sees it: rendering the pattern through the map gives the pattern back.
TEST(TemplateMaps, LensMapsSeeTheirDirections) {
  Blender& b = built(orv::MONO);
  const auto lenses = orv_test::parseRig(orv_test::ringRig());
  for (int i = 0; i < n; ++i) {
    const cv::Matx33d R = orv_test::lensRotation(lenses[i]);
    const cv::Mat map = lensRows(b.fisheye2SphereMap, i);
    for (int r = 0; r < kMapH; r += 7)
      for (int c = 0; c < kMapW; c += 3) {
        // R turns a panorama direction into lens i's frame, where theta is the angle off the
        // lens's z axis.
        const cv::Vec3d d = R * orv_test::directionAt(c, r, kMapW, kMapH);
        const double theta = std::acos(d[2]) * 180 / M_PI;
        const cv::Vec2f uv = map.at<cv::Vec2f>(r, c);
        // Directions more than 100 degrees off the axis lie outside the lens, and their map
        // entries must be (0, 0).
        if (theta > 100) {
          EXPECT_EQ(uv, cv::Vec2f(0, 0));
          continue;
        }
        // Expected radius in pixels: fov2Radius scaled so that 100 degrees lands at 80, so theta =
        // 100 gives rho = 80, a point on the circle of radius 80 around (80, 80) once uv is
        // multiplied by 160.
        const double rho = 80 * orv::Lens::fov2Radius(theta, 12) / orv::Lens::fov2Radius(100, 12);
        const double phi = std::atan2(d[1], d[0]);
        EXPECT_NEAR(uv[0] * 160, 80 + rho * std::cos(phi), 0.05);
        EXPECT_NEAR(uv[1] * 160, 80 + rho * std::sin(phi), 0.05);
      }
  }
}

TEST(TemplateMaps, NeighbouringRampsShareTheirColumnsAndSumToOne) {
  for (orv::PANOTYPE pano : {orv::MONO, orv::EYE1, orv::EYE2}) {
    Blender& b = built(pano);
    int mismatchedRows = 0;
    for (int i = 0; i < n; ++i) {
      const cv::Mat right = lensRows(b.rightSphereAlpha, i);
      // Lens i's right ramp is paired with the left ramp of the next lens, with lens 5 wrapping to
      // lens 0.
      const cv::Mat left = lensRows(b.leftSphereAlpha, (i + 1) % n);
      for (int r = 0; r < kMapH; ++r) {
        bool same = true;
        // A row matches only when both ramps are positive on exactly the same columns. Mismatched
        // rows are counted and skip the sum check.
        for (int c = 0; c < kMapW; ++c) same = same && (right.at<float>(r, c) > 0) == (left.at<float>(r, c) > 0);
        if (!same) {
          ++mismatchedRows;
          continue;
        }
        for (int c = 0; c < kMapW; ++c) {
          if (right.at<float>(r, c) > 0) {
            // Where both ramps are positive they must add to 1 within 1e-6.
            ASSERT_NEAR(right.at<float>(r, c) + left.at<float>(r, c), 1.f, 1e-6)
                << pano << " lens " << i << " at " << r << "," << c;
          }
        }
      }
    }
    // Float rounding on the zone boundary may move one column of a few rows near the poles.
    EXPECT_LE(mismatchedRows, n * 4) << "pano " << pano;
  }
}

TEST(TemplateMaps, WeightsSumToOneAndTheIndexNamesEveryWeightedLens) {
  Blender& b = built(orv::MONO);
  int off = 0;
  for (int r = 0; r < kMapH; ++r)
    for (int c = 0; c < kMapW; ++c) {
      float sum = 0;
      // bits gets bit i for each lens with positive weight, the layout that alphaIndex must hold
      // exactly.
      unsigned bits = 0;
      for (int i = 0; i < n; ++i) {
        const float w = lensRows(b.sphereAlpha, i).at<float>(r, c);
        ASSERT_GE(w, 0.f);
        ASSERT_LE(w, 1.f + 1e-6f);
        sum += w;
        if (w > 0) bits |= 1u << i;
      }
      ASSERT_EQ(b.alphaIndex.at<uchar>(r, c), bits) << r << "," << c;
      // Pixels whose weights miss 1 by more than 1e-5 are counted, and at most 1% of them (288 of
      // 28800) may be off.
      if (std::abs(sum - 1.f) > 1e-5f) ++off;
    }
  EXPECT_LE(off, kMapW * kMapH / 100);
  // On the equator: the overlap of lenses 0 and 1 (azimuth 150) and the core of lens 2 (60).
  EXPECT_EQ(b.alphaIndex.at<uchar>(kMapH / 2, kMapW * (360 - 150) / 360), 3);
  // Azimuth 60 is column 200, and mask 4 means only lens 2 weighs there.
  EXPECT_EQ(b.alphaIndex.at<uchar>(kMapH / 2, kMapW * (360 - 60) / 360), 4);
}

TEST(TemplateMaps, SectorsSitWhereThePanoTypePutsThem) {
  // Sector centre of lens i: column kMapW/2 + i*kMapW/n, turned by +-kMapW/12 for the two eyes.
  const int eq = kMapH / 2;
  for (auto [pano, shift] : {std::pair{orv::MONO, 0}, {orv::EYE1, kMapW / 12}, {orv::EYE2, -kMapW / 12}}) {
    Blender& b = built(pano);
    for (int i = 0; i < n; ++i) {
      const cv::Mat w = lensRows(b.sphereAlpha, i);
      // For example MONO lens 0 gives 120, and EYE1 lens 5 gives (120 + 200 + 20) % 240 = 100. The
      // second modulo keeps a negative sum in 0..239.
      const int centre = ((kMapW / 2 + i * kMapW / n + shift) % kMapW + kMapW) % kMapW;
      EXPECT_EQ(w.at<float>(eq, centre), 1.f) << pano << " lens " << i;
      // The column half a turn from the centre must carry no weight for that lens.
      EXPECT_EQ(w.at<float>(eq, (centre + kMapW / 2) % kMapW), 0.f) << pano << " lens " << i;
    }
    // Equator of MONO lens 0: core for azimuths 160..200 degrees, ramps 140..160 and 200..220.
    if (pano == orv::MONO) {
      const cv::Mat w = lensRows(b.sphereAlpha, 0);
      for (int c = 0; c < kMapW; ++c) {
        // az = 360 - 1.5c degrees, so column 0 is azimuth 360 and column 120 is azimuth 180.
        const double az = 360.0 - c * 360.0 / kMapW;
        // A one-degree margin at each zone boundary is left unchecked, so rounding at the boundary
        // cannot fail the test.
        if (az >= 161 && az <= 199) {
          EXPECT_EQ(w.at<float>(eq, c), 1.f) << c;
        }
        if (az < 139 || az > 221) {
          EXPECT_EQ(w.at<float>(eq, c), 0.f) << c;
        }
        if ((az > 141 && az < 159) || (az > 201 && az < 219)) {
          EXPECT_GT(w.at<float>(eq, c), 0.f) << c;
          EXPECT_LT(w.at<float>(eq, c), 1.f) << c;
        }
      }
    }
    // The two eyes are the mono sectors turned by one twelfth of the width.
    if (pano != orv::MONO) {
      const cv::Mat mono = built(orv::MONO).sphereAlpha;
      for (int i = 0; i < n; ++i) {
        cv::Mat shifted;
        const cv::Mat m = lensRows(mono, i);
        // s is the right rotation in columns: 20 for EYE1, and 220 (that is -20 mod 240) for EYE2.
        const int s = (shift + kMapW) % kMapW;
        // Putting the last s columns in front of the rest rotates every row right by s columns.
        cv::hconcat(m.colRange(kMapW - s, kMapW), m.colRange(0, kMapW - s), shifted);
        // Two rows at each pole are left out, and the mean absolute difference per pixel must stay
        // under 0.01.
        const cv::Mat rows = lensRows(b.sphereAlpha, i).rowRange(2, kMapH - 2);
        EXPECT_LT(cv::norm(rows, shifted.rowRange(2, kMapH - 2), cv::NORM_L1) / rows.total(), 0.01)
            << pano << " lens " << i;
      }
    }
  }
}

TEST(TemplateMaps, RampAcrossThePanoramaSeamIsOneRun) {
  // EYE1 puts the left edge of lens 3's sector on column 0.
  Blender& b = built(orv::EYE1);
  const cv::Mat left = lensRows(b.leftSphereAlpha, 3);
  const int eq = kMapH / 2;
  ASSERT_GT(left.at<float>(eq, 0), 0.f);
  ASSERT_GT(left.at<float>(eq, kMapW - 1), 0.f);
  // Walk the run from its start (on the high columns) across the seam: strictly rising.
  int start = kMapW - 1;
  while (left.at<float>(eq, start - 1) > 0) --start;
  float previous = 0;
  int count = 0;
  // c keeps counting past kMapW - 1 while c % kMapW wraps to column 0, so the run is followed
  // across the seam.
  for (int c = start; left.at<float>(eq, c % kMapW) > 0; ++c, ++count) {
    EXPECT_GT(left.at<float>(eq, c % kMapW), previous) << c;
    previous = left.at<float>(eq, c % kMapW);
  }
  // A run of count columns holds k/(count+1) for k = 1..count, so a 20-column run ends at 20/21.
  EXPECT_NEAR(previous, float(count) / float(count + 1), 1e-6);
}

TEST(TemplateMaps, PoleRowsOfTheRampsRepeatTheirNeighbours) {
  Blender& b = built(orv::MONO);
  for (const cv::Mat* ramp : {&b.leftSphereAlpha, &b.rightSphereAlpha})
    for (int i = 0; i < n; ++i) {
      const cv::Mat m = lensRows(*ramp, i);
      // The pole rows must equal their neighbours exactly, since the infinity norm of the
      // difference must be 0.
      EXPECT_EQ(cv::norm(m.row(0), m.row(1), cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(m.row(kMapH - 1), m.row(kMapH - 2), cv::NORM_INF), 0);
    }
}

TEST(TemplateMaps, RowFullyInsideTheZoneIsRampedUpToTheLastColumn) {
  Blender b;
  b.setMapSize(kMapW, kMapH);
  // Only setOffset is called, without init, so the builder runs on the hand-made inputs below.
  b.setOffset(orv_test::ringRig());
  // Every direction of this map is on the left zone's meridian of lens 0.
  cv::Mat sphere(kMapH, kMapW, CV_32FC3, cv::Vec3f(-0.866025f, -0.5f, 0.f));
  cv::Mat left = cv::Mat::zeros(kMapH, kMapW, CV_32FC1);
  // The last column is preset to 7 so that the test can show the builder leaves it alone.
  left.col(kMapW - 1).setTo(7.f);
  b.getLeftSphereAlpha(left, kMapW, kMapH, 0, n, sphere, orv::MONO, 3);
  // The whole row lies inside the zone, so column c gets (c+1)/241: column 0 gets 1/241 and column
  // 238 gets 239/241.
  for (int c = 0; c < kMapW - 1; ++c) EXPECT_FLOAT_EQ(left.at<float>(kMapH / 2, c), float(c + 1) / (kMapW + 1));
  EXPECT_EQ(left.at<float>(kMapH / 2, kMapW - 1), 7.f);
}

TEST(TemplateMaps, Version8TurnsTheMapsOfOddLensesUpsideDown) {
  Blender& v7 = built(orv::MONO, 7);
  Blender& v8 = built(orv::MONO, 8);
  for (int i = 0; i < n; ++i) {
    std::vector<cv::Mat> a, c;
    cv::split(lensRows(v7.fisheye2SphereMap, i), a);
    cv::split(lensRows(v8.fisheye2SphereMap, i), c);
    // The u channel must be identical in both versions for every lens.
    EXPECT_EQ(cv::norm(a[0], c[0], cv::NORM_INF), 0) << i;
    // Picture row y becomes row h - 1 - y: v = y / h becomes (h - 1) / h - v.
    const float h = static_cast<float>(orv_test::parseRig(orv_test::ringRig(8))[i].height);
    // Even lenses keep v, and odd lenses get (h-1)/h - v; with h = 4, v = 0.25 becomes 0.5.
    const cv::Mat expectedV = i % 2 ? cv::Mat((h - 1) / h - a[1]) : a[1];
    EXPECT_LE(cv::norm(expectedV, c[1], cv::NORM_INF), 1e-6) << i;
  }
}

TEST(TemplateMaps, SetAlphaResizesFloatMasksAndIgnoresOthers) {
  Blender b;
  b.setMapSize(kMapW, kMapH);
  b.init(orv_test::ringRig());
  const cv::Mat before = b.sphereAlpha.clone();
  const cv::Mat index = b.alphaIndex.clone();
  // Half-size 8-bit masks must leave sphereAlpha exactly as it was.
  b.setAlpha(std::vector<cv::Mat>(n, cv::Mat(kMapH / 2, kMapW / 2, CV_8UC1, cv::Scalar(255))));
  EXPECT_EQ(cv::norm(before, b.sphereAlpha, cv::NORM_INF), 0);

  std::vector<cv::Mat> masks;
  // Half-size float masks with lens i held constant at 0.1*i; after setAlpha each full-size band
  // must hold that constant, in the same buffer.
  for (int i = 0; i < n; ++i) masks.push_back(cv::Mat(kMapH / 2, kMapW / 2, CV_32FC1, cv::Scalar(0.1 * i)));
  const uchar* data = b.sphereAlpha.data;
  b.setAlpha(masks);
  EXPECT_EQ(b.sphereAlpha.data, data);
  for (int i = 0; i < n; ++i) {
    double lo, hi;
    cv::minMaxLoc(lensRows(b.sphereAlpha, i), &lo, &hi);
    EXPECT_NEAR(lo, 0.1 * i, 1e-6);
    EXPECT_NEAR(hi, 0.1 * i, 1e-6);
  }
  // alphaIndex must not change, even though lens 0's weight is now 0 everywhere.
  EXPECT_EQ(cv::norm(index, b.alphaIndex, cv::NORM_INF), 0);
}

TEST(TemplateMapsDeathTest, WeightBuildersRefuseALensOutsideTheRig) {
  // The threadsafe style re-runs the test binary for each death check instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Blender b;
  b.setMapSize(kMapW, kMapH);
  b.setOffset(orv_test::ringRig());
  cv::Mat sphere(kMapH, kMapW, CV_32FC3, cv::Scalar::all(0)), alpha;
  // Index n is one past the last lens and -1 is below the first. Each call must abort with this
  // assertion text.
  EXPECT_DEATH(b.getMidSphereAlpha(alpha, kMapW, kMapH, n, n, sphere, orv::MONO, 2),
               "index >= 0 && index < circleNum");
  EXPECT_DEATH(b.getLeftSphereAlpha(alpha, kMapW, kMapH, -1, n, sphere, orv::MONO, 2),
               "index >= 0 && index < circleNum");
  EXPECT_DEATH(b.getRightSphereAlpha(alpha, kMapW, kMapH, n, n, sphere, orv::MONO, 2),
               "index >= 0 && index < circleNum");
}

}  // namespace
