/*
 * Checks the BGR template blender against synthetic rigs whose lens pictures are drawn from a
 * known colour pattern, comparing each blended pixel with the pattern along that pixel's viewing
 * direction. configure sets the map size and pano type and then calls init; setRotation and
 * setLogoImage are called after it and take effect on the next blend. Away from the poles the mean
 * error must stay under 1.5 levels and the worst under 8.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "SyntheticRig.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"

namespace {

using BGRBlender = orv_test::Inspector<orv::TemplateBlenderBGR>;
using orv::InputArrayList;
using orv::InputOutputArrayList;
using orv_test::kRingMapH;
using orv_test::kRingMapW;

// Largest channel difference between an image and a constant colour.
double maxDiff(const cv::Mat& image, const cv::Scalar& colour) {
  // Compares with a solid image of the same size and type, so 0 means every pixel equals the
  // colour exactly.
  return cv::norm(image, cv::Mat(image.size(), image.type(), colour), cv::NORM_INF);
}

using orv_test::ringImages;

// The map size is set independently of the output size later passed to blendImage.
void configure(BGRBlender& b, const std::string& rig, orv::PANOTYPE pano = orv::MONO) {
  b.setMapSize(kRingMapW, kRingMapH);
  b.setPanoType(pano);
  b.init(rig);
}

cv::Mat blendBGR(BGRBlender& b, const std::vector<cv::Mat>& images, cv::Size size) {
  // Prefilled with 77, so pixels the blender leaves unwritten show up as errors instead of passing
  // by chance.
  cv::Mat out(size, CV_8UC3, cv::Scalar::all(77));
  EXPECT_EQ(b.blendImage(InputArrayList{images}, InputOutputArrayList{out}), 0);
  return out;
}

// Direction of output pixel (i, j) of an equirectangular output of the given size.
auto panoDirection(cv::Size size) {
  // Columns scale by mapW / width because the panorama wraps, rows by (mapH - 1) / (height - 1) so
  // the last row lands on the map's last row: on a 200 by 100 map, row 149 of a 150-row output
  // gives y = 149 * 99 / 149 = 99.
  return [size](int i, int j) {
    const double x = j * double(kRingMapW) / size.width, y = i * double(kRingMapH - 1) / (size.height - 1);
    return orv_test::directionAt(x, y, kRingMapW, kRingMapH);
  };
}

// Away from the poles (the outer 15 degrees of polar angle, where the lenses see the sphere
// most obliquely) the panorama is the pattern; near them it is still close on average.
void expectPattern(const cv::Mat& pano, const std::function<cv::Vec3d(int, int)>& dir,
                   const std::string& what) {
  // The height spans 180 degrees, so 100 rows give edge = 100 * 15 / 180 = 8 with integer
  // division.
  const int edge = pano.rows * 15 / 180;
  const orv_test::ErrorStats mid = orv_test::compareWithPattern(pano, edge, pano.rows - edge, dir);
  EXPECT_LT(mid.mean, 1.5) << what;
  EXPECT_LE(mid.max, 8) << what;
  const orv_test::ErrorStats all = orv_test::compareWithPattern(pano, 0, pano.rows, dir);
  EXPECT_LT(all.mean, 3) << what;
}

TEST(TemplateBlend, RingRigGivesThePatternBack) {
  for (orv::PANOTYPE pano : {orv::MONO, orv::EYE1, orv::EYE2}) {
    BGRBlender b;
    configure(b, orv_test::ringRig(), pano);
    for (cv::Size size : {cv::Size(kRingMapW, kRingMapH), cv::Size(320, 150)}) {
      const cv::Mat out = blendBGR(b, ringImages(), size);
      expectPattern(out, panoDirection(size), "pano " + std::to_string(pano) + " " +
                                                   std::to_string(size.width));
    }
  }
}

TEST(TemplateBlend, BuiltInRigGivesThePatternBack) {
  BGRBlender b;
  configure(b, orv_test::kSixLensRig);
  // The six-lens rig string is used both to configure the blender and to render its lens pictures.
  const std::vector<cv::Mat> images = orv_test::renderRig(orv_test::kSixLensRig, 256, 144);
  expectPattern(blendBGR(b, images, cv::Size(kRingMapW, kRingMapH)), panoDirection(cv::Size(kRingMapW, kRingMapH)),
                "built-in");
}

TEST(TemplateBlend, RotationTurnsThePanorama) {
  BGRBlender b;
  configure(b, orv_test::ringRig());
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  // Each call updates the same float buffer in place, starting from identity, so R combines yaw,
  // pitch and roll in this order.
  orv::Transform::rotYaw(40.f, R.ptr<float>());
  orv::Transform::rotPitch(-25.f, R.ptr<float>());
  orv::Transform::rotRoll(15.f, R.ptr<float>());
  b.setRotation(R);
  const cv::Matx33d Rd(cv::Matx33f(R.ptr<float>()));
  const cv::Mat out = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  // Output pixel (i, j) shows the direction R * d(i, j). The output poles are not the map
  // poles here, so compare over the rows whose turned direction is away from the map poles.
  const auto dir = panoDirection(cv::Size(kRingMapW, kRingMapH));
  double sum = 0, worst = 0;
  long count = 0;
  for (int i = 0; i < kRingMapH; ++i)
    for (int j = 0; j < kRingMapW; ++j) {
      const cv::Vec3d d = Rd * dir(i, j);
      // |z| above cos 15 degrees means the turned direction is within 15 degrees of a map pole;
      // such pixels are skipped.
      if (std::abs(d[2]) > std::cos(15 * M_PI / 180)) continue;
      const cv::Vec3d want = orv_test::pattern(d);
      for (int k = 0; k < 3; ++k) {
        const double e = std::abs(out.at<cv::Vec3b>(i, j)[k] - want[k]);
        sum += e;
        worst = std::max(worst, e);
        ++count;
      }
    }
  EXPECT_LT(sum / count, 1.5);
  EXPECT_LE(worst, 8);
}

TEST(TemplateBlend, IdentityRotationMatchesNoRotation) {
  BGRBlender b;
  configure(b, orv_test::ringRig());
  const cv::Mat plain = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  const cv::Mat identity = cv::Mat::eye(3, 3, CV_32F);
  // An identity rotation may differ by one level, but an empty Mat clears the rotation and must
  // give the unrotated output back exactly.
  b.setRotation(identity);
  const cv::Mat turned = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  EXPECT_LE(cv::norm(plain, turned, cv::NORM_INF), 1);
  b.setRotation(cv::Mat());
  EXPECT_EQ(cv::norm(plain, blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH)), cv::NORM_INF), 0);
}

TEST(TemplateBlend, TwoBlendersShareOneFrameTopAndBottom) {
  BGRBlender top, bottom;
  // With an out count of 2, blender 0 writes only the top rows / 2 rows of the shared frame and
  // blender 1 the next rows / 2.
  top.setOutIndex(0, 2);
  bottom.setOutIndex(1, 2);
  configure(top, orv_test::ringRig());
  configure(bottom, orv_test::ringRig());
  // For 201 rows each half has 100 rows, and row 200, written by neither blender, must keep the
  // fill colour.
  for (int rows : {200, 201}) {
    cv::Mat frame(rows, kRingMapW, CV_8UC3, cv::Scalar(1, 2, 3));
    ASSERT_EQ(top.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{frame}), 0);
    const cv::Mat half = frame.rowRange(0, rows / 2);
    EXPECT_EQ(maxDiff(frame.rowRange(rows / 2, rows), cv::Scalar(1, 2, 3)), 0);
    expectPattern(half.clone(), panoDirection(half.size()), "top");
    ASSERT_EQ(bottom.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{frame}), 0);
    EXPECT_EQ(cv::norm(frame.rowRange(0, rows / 2), half, cv::NORM_INF), 0);
    expectPattern(frame.rowRange(rows / 2, 2 * (rows / 2)).clone(), panoDirection(half.size()),
                  "bottom");
    if (rows % 2) {
      EXPECT_EQ(maxDiff(frame.row(rows - 1), cv::Scalar(1, 2, 3)), 0);
    }
  }
}

TEST(TemplateBlend, PixelsNoLensCoversComeOutBlack) {
  BGRBlender b;
  configure(b, orv_test::ringRig());
  // Zeroing this block of the index map is expected to leave its cells covered by no lens.
  b.alphaIndex(cv::Rect(50, 40, 30, 20)).setTo(0);
  const cv::Mat out = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  // The index cells of output pixel (i, j) are (i, j) to (i + 1, j + 1).
  EXPECT_EQ(cv::norm(out(cv::Rect(50, 40, 29, 19)), cv::NORM_INF), 0);
  // Guards against an all-black image: column 0 of reshape(1) is the blue of image column 0.
  EXPECT_GT(cv::countNonZero(out.reshape(1).col(0)), 0);
  const cv::Mat identity = cv::Mat::eye(3, 3, CV_32F);
  b.setRotation(identity);
  const cv::Mat turned = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  // With a rotation set, black is checked one pixel further in on each side.
  EXPECT_EQ(cv::norm(turned(cv::Rect(51, 41, 27, 17)), cv::NORM_INF), 0);
}

TEST(TemplateBlend, SixteenBitPlanesBlendWithoutTheLogo) {
  BGRBlender b;
  configure(b, orv_test::ringRig());
  std::vector<cv::Mat> grey16;
  for (const cv::Mat& image : ringImages()) {
    cv::Mat g, g16;
    // Green scaled by 100 reaches 25500, beyond 8 bits; the check below divides by 100 again.
    cv::extractChannel(image, g, 1);
    g.convertTo(g16, CV_16UC1, 100);
    grey16.push_back(g16);
  }
  cv::Mat plain(kRingMapH, kRingMapW, CV_16UC1, cv::Scalar(0));
  b.blendImage(InputArrayList{grey16}, InputOutputArrayList{plain});
  const cv::Mat logo(8, 40, CV_8UC1, cv::Scalar(255)), alpha(8, 40, CV_8UC1, cv::Scalar(255));
  // Qualified to reach the overload taking separate logo and alpha lists.
  b.orv::TemplateBlenderImpl::setLogoImage(InputArrayList{logo}, InputArrayList{alpha});
  cv::Mat out(kRingMapH, kRingMapW, CV_16UC1, cv::Scalar(0));
  b.blendImage(InputArrayList{grey16}, InputOutputArrayList{out});
  // The opaque logo must leave the 16-bit output identical to the logo-free one.
  EXPECT_EQ(cv::norm(plain, out, cv::NORM_INF), 0);
  const auto dir = panoDirection(out.size());
  double sum = 0;
  // Rows mapH / 6 to mapH - mapH / 6 drop 30 degrees at each pole; the divisor counts exactly the
  // summed pixels.
  for (int i = kRingMapH / 6; i < kRingMapH - kRingMapH / 6; ++i)
    for (int j = 0; j < kRingMapW; ++j) sum += std::abs(out.at<ushort>(i, j) / 100.0 - orv_test::pattern(dir(i, j))[1]);
  EXPECT_LT(sum / (kRingMapW * (kRingMapH - 2 * (kRingMapH / 6))), 1.5);
}

TEST(TemplateBlend, UnsupportedOutputTypeIsReportedAndLeftAlone) {
  BGRBlender b;
  configure(b, orv_test::ringRig());
  std::vector<cv::Mat> bgra;
  for (const cv::Mat& image : ringImages()) {
    cv::Mat x;
    cv::cvtColor(image, x, cv::COLOR_BGR2BGRA);
    bgra.push_back(x);
  }
  // Four-channel pictures and output must still return 0, but log an error and leave the output as
  // filled.
  for (orv::TRANSFORMTYPE type : {orv::SPHERE, orv::CUBE}) {
    b.setTransformType(type);
    orv_test::LogCapture log("badtype");
    cv::Mat out(60, 90, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    EXPECT_EQ(b.blendImage(InputArrayList{bgra}, InputOutputArrayList{out}), 0);
    EXPECT_EQ(maxDiff(out, cv::Scalar(1, 2, 3, 4)), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("ERROR"), std::string::npos);
    EXPECT_NE(text.find("not supported outImage type!"), std::string::npos);
  }
}

// Direction of pixel (a, b) of a 3 by 2 cube map of face f, as the cube layout defines it.
cv::Vec3d cubeDirection(int a, int b, int f) {
  // k and row pick the f by f tile in a 3 by 2 layout; s and t run from pixel centres and are
  // widened by 1.01. For f = 48, pixel (72, 24) gives k = 1, row = 0, s = t = (24.5 / 48 - 0.5) *
  // 1.01 = 0.0105, so P is close to -y.
  const int k = a / f, row = b / f;
  const double s = ((a - k * f + 0.5) / f - 0.5) * 1.01, t = ((b - row * f + 0.5) / f - 0.5) * 1.01;
  cv::Vec3d P;
  if (row == 0)
    P = k == 0 ? cv::Vec3d(s, 0.5, -t) : k == 1 ? cv::Vec3d(-s, -0.5, -t) : cv::Vec3d(-t, s, 0.5);
  else
    P = k == 0 ? cv::Vec3d(t, s, -0.5) : k == 1 ? cv::Vec3d(-0.5, s, -t) : cv::Vec3d(0.5, -s, -t);
  return cv::normalize(P);
}

TEST(TemplateBlend, CubeMapShowsThePatternOnEveryFace) {
  const int f = 48;
  // Face centres look along +y, -y, +z / -z, -x, +x.
  const cv::Vec3d centres[6] = {{0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {-1, 0, 0}, {1, 0, 0}};
  // Checks cubeDirection itself: a tile's centre pixel sits half a pixel off the middle, about
  // 0.03 from the face centre for f = 48.
  for (int k = 0; k < 6; ++k)
    EXPECT_LT(cv::norm(cubeDirection((k % 3) * f + f / 2, (k / 3) * f + f / 2, f) - centres[k]), 0.04);
  cv::Mat turn = cv::Mat::eye(3, 3, CV_32F);
  orv::Transform::rotYaw(-35.f, turn.ptr<float>());
  orv::Transform::rotRoll(20.f, turn.ptr<float>());
  // An empty Mat means no rotation, so the expected directions then use identity.
  for (const cv::Mat& R : {cv::Mat(), turn}) {
    BGRBlender b;
    b.setTransformType(orv::CUBE);
    configure(b, orv_test::ringRig());
    b.setRotation(R);
    const cv::Matx33d Rd = R.empty() ? cv::Matx33d::eye() : cv::Matx33d(cv::Matx33f(R));
    const cv::Mat out = blendBGR(b, ringImages(), cv::Size(3 * f, 2 * f));
    // Pixels that look at the poles are left out.
    double sum = 0, worst = 0;
    long count = 0;
    for (int b2 = 0; b2 < 2 * f; ++b2)
      for (int a = 0; a < 3 * f; ++a) {
        const cv::Vec3d d = Rd * cubeDirection(a, b2, f);
        if (std::abs(d[2]) > std::cos(15 * M_PI / 180)) continue;
        const cv::Vec3d want = orv_test::pattern(d);
        for (int k = 0; k < 3; ++k) {
          const double e = std::abs(out.at<cv::Vec3b>(b2, a)[k] - want[k]);
          sum += e;
          worst = std::max(worst, e);
          ++count;
        }
      }
    EXPECT_LT(sum / count, 1.5) << (R.empty() ? "plain" : "turned");
    EXPECT_LE(worst, 8) << (R.empty() ? "plain" : "turned");
  }
}

TEST(TemplateBlend, LogoCoversTheBottomOfTheMap) {
  BGRBlender b;
  configure(b, orv_test::ringRig());
  const cv::Mat plain = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  // A 400 by 32 logo on a 200 by 100 map: ratio 0.16, so map rows from 84 on carry it.
  cv::Mat logo(32, 400, CV_8UC3, cv::Scalar(10, 200, 30));
  cv::Mat alpha(32, 400, CV_8UC1, cv::Scalar(255));
  b.orv::TemplateBlenderImpl::setLogoImage(InputArrayList{logo}, InputArrayList{alpha});
  cv::Mat out = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  // With full alpha, rows above 84 keep the logo-free blend and rows from 84 show the logo colour
  // exactly.
  EXPECT_EQ(cv::norm(out.rowRange(0, 84), plain.rowRange(0, 84), cv::NORM_INF), 0);
  EXPECT_EQ(maxDiff(out.rowRange(84, kRingMapH), cv::Scalar(10, 200, 30)), 0);
  // A half-transparent logo mixes.
  alpha.setTo(102);  // 0.4
  // No second setLogoImage: the blender shares alpha's buffer, so setTo already changes what it
  // blends.
  out = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  // 102 / 255 = 0.4: a blue of 100 in row 90 should become 0.6 * 100 + 0.4 * 10 = 64, within one
  // level.
  for (int j = 0; j < kRingMapW; j += 13) {
    const cv::Vec3b p = plain.at<cv::Vec3b>(90, j), got = out.at<cv::Vec3b>(90, j);
    const cv::Vec3d want = cv::Vec3d(p) * 0.6 + cv::Vec3d(10, 200, 30) * 0.4;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1.01) << j;
  }
  // The logo and alpha are shared with the caller.
  EXPECT_EQ(b.logos[0].data, logo.data);
}

TEST(TemplateBlend, PlanesBeyondTheLogosGetNone) {
  BGRBlender b;
  configure(b, orv_test::ringRig());
  std::vector<cv::Mat> grey;
  for (const cv::Mat& image : ringImages()) {
    cv::Mat g;
    cv::extractChannel(image, g, 0);
    grey.push_back(g);
  }
  const cv::Mat logo(32, 400, CV_8UC3, cv::Scalar(10, 200, 30)), alpha(32, 400, CV_8UC1, cv::Scalar(255));
  b.orv::TemplateBlenderImpl::setLogoImage(InputArrayList{logo}, InputArrayList{alpha});
  cv::Mat bgr(kRingMapH, kRingMapW, CV_8UC3), plane1(kRingMapH, kRingMapW, CV_8UC1),
      plane1Plain(kRingMapH, kRingMapW, CV_8UC1);
  // plane1 lies beyond the one logo, so it must equal a blend of the same grey plane with logos
  // cleared by empty lists.
  b.blendImage(InputArrayList{ringImages(), grey}, InputOutputArrayList{bgr, plane1});
  EXPECT_EQ(maxDiff(bgr.rowRange(84, kRingMapH), cv::Scalar(10, 200, 30)), 0);
  b.orv::TemplateBlenderImpl::setLogoImage(InputArrayList{}, InputArrayList{});
  b.blendImage(InputArrayList{grey}, InputOutputArrayList{plane1Plain});
  EXPECT_EQ(cv::norm(plane1, plane1Plain, cv::NORM_INF), 0);
}

TEST(TemplateBlend, OneRowOutputShowsTheTopRow) {
  BGRBlender b;
  configure(b, orv_test::ringRig());
  cv::Mat row(1, kRingMapW, CV_8UC3, cv::Scalar::all(0));
  b.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{row});
  const cv::Mat full = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
  EXPECT_EQ(cv::norm(row, full.row(0), cv::NORM_INF), 0);
}

TEST(TemplateBlend, HooksKeepThePanoramaClose) {
  // Pairs a label with a pointer to one of the base's bool setters, so the three hooks share one
  // loop.
  struct Case {
    const char* name;
    void (orv::TemplateBlenderBase::*set)(bool);
  };
  for (const Case& c : {Case{"seam finder", &orv::TemplateBlenderBase::setSeamFinder},
                        Case{"colour", &orv::TemplateBlenderBase::setColorAdjustment},
                        Case{"seam cut", &orv::TemplateBlenderBase::setSeamCut}}) {
    BGRBlender b;
    (b.*c.set)(true);
    configure(b, orv_test::ringRig());
    const cv::Mat out = blendBGR(b, ringImages(), cv::Size(kRingMapW, kRingMapH));
    const int edge = kRingMapH * 15 / 180;
    const orv_test::ErrorStats e =
        orv_test::compareWithPattern(out, edge, kRingMapH - edge, panoDirection(out.size()));
    EXPECT_LT(e.mean, 3) << c.name;
  }
}

TEST(TemplateBlendDeathTest, WrongInputsStopTheProgram) {
  // The threadsafe style re-runs the test binary for each death check instead of forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BGRBlender b;
  configure(b, orv_test::ringRig());
  std::vector<cv::Mat> five(ringImages().begin(), ringImages().begin() + 5);
  cv::Mat out(kRingMapH, kRingMapW, CV_8UC3), empty;
  // Death messages are regexes, so parentheses are escaped.
  EXPECT_DEATH(b.blend(five, out, 0), "circleNum == imageVect.size\\(\\)");
  EXPECT_DEATH(b.blend(ringImages(), empty, 0), "!outImage.empty\\(\\)");
  // An empty alpha list on the two-list overload stops the program, unlike the one-list overload,
  // which derives alphas itself.
  const cv::Mat logo(4, 8, CV_8UC3);
  EXPECT_DEATH(b.orv::TemplateBlenderImpl::setLogoImage(InputArrayList{logo}, InputArrayList{}),
               "size == logoAlpha.size\\(\\)");
}

}  // namespace
