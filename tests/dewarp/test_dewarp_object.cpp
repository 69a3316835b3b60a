/*
 * Exercises the Dewarp object as a whole: parsing offset strings into per-lens records and Euler
 * angles, filling records from lists, stopping on broken preconditions, choosing the extra yaw and
 * flip of each lens map from rig mode, flag and version, laying out cube output, and releasing the
 * buffers it owns. Each test builds its own object, loads a rig with setOffset, and calls init
 * with per-lens input sizes before asking for any member map. DewarpInspector reads the private
 * state back so the parsed values and buffer counts can be checked directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Dewarp/Dewarp.h"
#include "DewarpTestSupport.h"
#include "Lens.h"

namespace {

using orv::Dewarp;
using orv::DewarpInspector;
using orv_test::kSixLensRig;
using orv_test::kTwoLens;

// Default equirectangular output grid for the member maps, two columns per row.
constexpr int kOutW = 64;
constexpr int kOutH = 32;

// Sizes the input lists from the number of records already parsed, so it must follow setOffset;
// this keeps init's rule that every input-size list matches the record count.
void initRig(Dewarp& d, int inW = 2560, int inH = 1440, int type = 0) {
  const size_t n = DewarpInspector(d).lenParams().size();
  d.init(std::vector<int>(n, inW), std::vector<int>(n, inH), kOutW, kOutH, type);
}

// Bit-for-bit comparison, stricter than comparing with ==; n counts floats, not bytes.
bool sameFloats(const float* a, const float* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

TEST(DewarpOffset, SixLensStringGivesNineFieldRecords) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset(kSixLensRig));
  const DewarpInspector in(d);
  ASSERT_EQ(in.lenParams().size(), 6u);
  ASSERT_EQ(in.eulers().size(), 6u);
  EXPECT_EQ(in.version(), 7);
  // Expected angles per lens; for every lens of this rig the pitch and the roll are equal, so one
  // table serves both.
  const float yaw[] = {0, 60, 60, 0, -60, -60};
  const float pitchRoll[] = {0, 0, -180, -180, -180, 0};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const orv::_LenParam& p = in.lenParams()[i];
    EXPECT_EQ(p.radius, 1280.f);
    EXPECT_EQ(p.cx, 1280.f);
    EXPECT_EQ(p.cy, 720.f);
    EXPECT_EQ(p.width, 2560);
    EXPECT_EQ(p.height, 1440);
    EXPECT_EQ(p.type, 12);
    EXPECT_EQ(p.fov, 200.f);
    EXPECT_EQ(p.lensesPerImage, 1);
    EXPECT_EQ(p.reservedA, 2048);
    EXPECT_EQ(p.reservedB, 1024);
    EXPECT_EQ(in.eulers()[i].yaw, yaw[i]);
    EXPECT_EQ(in.eulers()[i].pitch, pitchRoll[i]);
    EXPECT_EQ(in.eulers()[i].roll, pitchRoll[i]);
  }
}

TEST(DewarpOffset, TwoLensStringSharesOnePictureAndKeepsTheVersion) {
  Dewarp fresh;
  ASSERT_TRUE(fresh.setOffset(kTwoLens));
  // The two-lens form's version is not read: a new object keeps its initial version, and like
  // the rig mode and the output size, that has a defined value before anything sets it.
  EXPECT_EQ(DewarpInspector(fresh).version(), 0);
  EXPECT_EQ(DewarpInspector(fresh).type(), 0);
  EXPECT_EQ(DewarpInspector(fresh).outWidth(), 0);
  EXPECT_EQ(DewarpInspector(fresh).outHeight(), 0);

  // Loading the six-lens rig first sets version 7; the two-lens string that follows replaces the
  // records but, not reading a version, leaves that 7 in place.
  Dewarp d;
  ASSERT_TRUE(d.setOffset(kSixLensRig));
  ASSERT_TRUE(d.setOffset(kTwoLens));
  const DewarpInspector in(d);
  EXPECT_EQ(in.version(), 7);
  ASSERT_EQ(in.lenParams().size(), 2u);
  const float cx[] = {640, 1920};
  const float yaw[] = {0, 180};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const orv::_LenParam& p = in.lenParams()[i];
    EXPECT_EQ(p.radius, 600.f);
    EXPECT_EQ(p.cx, cx[i]);
    EXPECT_EQ(p.cy, 640.f);
    EXPECT_EQ(p.width, 2560);
    EXPECT_EQ(p.height, 1280);
    EXPECT_EQ(p.type, 10);
    EXPECT_EQ(p.fov, static_cast<float>(orv::Lens::getFov(10)));
    EXPECT_EQ(p.lensesPerImage, 2);
    EXPECT_EQ(in.eulers()[i].yaw, yaw[i]);
  }
}

// Each string is tried on an object already holding the six-lens rig, so the checks after the
// refusal show that nothing was replaced.
TEST(DewarpOffset, StringTooShortForItsCountIsRefusedAndChangesNothing) {
  const std::string sixLens = kSixLensRig;
  const char* const refused[] = {
      "",                                            // one empty token
      "-1_7",                                        // negative count
      "6_1280_1280_720_0_0_0_2560_1440_12_7",        // one lens of six
      "2_600_640_640_0_0_0_600_1920_640_0_0_0_2560",  // two-lens form cut before its type
      "999999999_1_2_3",                             // absurd count
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    Dewarp d;
    ASSERT_TRUE(d.setOffset(sixLens));
    // The refusal is reported on standard output with an "[ERROR " prefix, which is captured here
    // and searched for.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.setOffset(text));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[ERROR "), std::string::npos) << log;
    const DewarpInspector in(d);
    EXPECT_EQ(in.lenParams().size(), 6u);
    EXPECT_EQ(in.version(), 7);
    EXPECT_EQ(in.eulers()[1].yaw, 60.f);
  }
}

// With a count of zero only the version token is read and the record list ends up empty.
TEST(DewarpOffset, CountZeroTakesOnlyTheVersion) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset("0_8"));
  EXPECT_TRUE(DewarpInspector(d).lenParams().empty());
  EXPECT_EQ(DewarpInspector(d).version(), 8);
}

// Records filled from lists take their field of view from the lens type through Lens::getFov and
// always count one lens per picture.
TEST(DewarpParams, InitParamsFillsRecordsFromLists) {
  std::vector<float> cx{100, 200}, cy{50, 60}, radius{40, 45}, roll{1, 2}, pitch{3, 4},
      yaw{5, 6};
  std::vector<int> width{320, 330}, height{240, 250}, type{14, 15};
  Dewarp d;
  d.initParams(cx, cy, radius, roll, pitch, yaw, width, height, type, orv::Lens::LENSVER(8));
  const DewarpInspector in(d);
  EXPECT_EQ(in.version(), 8);
  ASSERT_EQ(in.lenParams().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const orv::_LenParam& p = in.lenParams()[i];
    EXPECT_EQ(p.cx, cx[i]);
    EXPECT_EQ(p.cy, cy[i]);
    EXPECT_EQ(p.radius, radius[i]);
    EXPECT_EQ(p.width, width[i]);
    EXPECT_EQ(p.height, height[i]);
    EXPECT_EQ(p.type, type[i]);
    EXPECT_EQ(p.fov, static_cast<float>(orv::Lens::getFov(type[i])));
    EXPECT_EQ(p.lensesPerImage, 1);
    EXPECT_EQ(in.eulers()[i].roll, roll[i]);
    EXPECT_EQ(in.eulers()[i].pitch, pitch[i]);
    EXPECT_EQ(in.eulers()[i].yaw, yaw[i]);
  }
}

// The death messages are the failed condition's text, matched as regular expressions, hence the
// escaped dots, parentheses and bars.
TEST(DewarpParamsDeathTest, PreconditionsStopWithTheirCondition) {
  std::vector<float> two{1, 2}, one{1};
  std::vector<int> twoInts{1, 2};
  Dewarp d;
  // The yaw list has one entry while the others have two, breaking the equal-length rule.
  EXPECT_DEATH(d.initParams(two, two, two, two, two, one, twoInts, twoInts, twoInts,
                            orv::Lens::LENSVER(7)),
               "size == cy\\.size\\(\\) && size == radius\\.size\\(\\) && .*"
               "size == lenTypeVect\\.size\\(\\)");
  // 1024 by 512 passes the sphere-size rule; 1000 is not twice 512 and stops the process.
  d.setTransformSphereMapSize(1024, 512);
  EXPECT_DEATH(d.setTransformSphereMapSize(1000, 512), "width == height \\* 2");

  ASSERT_TRUE(d.setOffset(kSixLensRig));
  // Two input sizes for six parsed records break the count rule.
  EXPECT_DEATH(d.init({1, 2}, {1, 2}, 64, 32, 0),
               "size == inHeight\\.size\\(\\) && size == lenParamVect\\.size\\(\\)");
  // In CUBE mode the output must be 3 by 2 faces: 96 * 2 = 64 * 3 = 192 passes, while 62 * 3 = 186
  // does not.
  d.setTransformType(orv::CUBE);
  d.init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), 96, 64, 0);
  EXPECT_DEATH(d.init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), 96, 62, 0),
               "outWidth \\* 2 == outHeight \\* 3");
}

// The second object has records but no input sizes, since init never ran, so the index check
// against inWidth is the one that fires.
TEST(DewarpMapDeathTest, LensIndexIsCheckedAtBothEnds) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset(kSixLensRig));
  initRig(d);
  EXPECT_DEATH(d.getMap(-1, orv::PIXEL, 0, 0), "0 <= index");
  EXPECT_DEATH(d.getMap(6, orv::PIXEL, 0, 0), "index < \\(int\\)lenParamVect\\.size\\(\\)");
  // A lens the object has records for but no input size yet (init not called since).
  Dewarp late;
  ASSERT_TRUE(late.setOffset(kSixLensRig));
  EXPECT_DEATH(late.getMap(0, orv::PIXEL, 0, 0), "index < \\(int\\)inWidth\\.size\\(\\)");
}

// expectedYaw is the extra yaw the member getMap should end up handing to the static builder for
// the given rig mode, index and flag.
struct YawCase {
  std::string offset;
  int type;
  int index;
  int flag;
  float yaw;
  float expectedYaw;
};

// Worked through the cases: with the flag, a six-lens rig adds -360 * index / 6, so index 5 gets
// -300 and, with yaw 10, -290; two lenses give -360 * 1 / 2 = -180 for lens 1; rig mode 1 with two
// lenses adds 180 to lens 0 whether or not the flag is set (10 becomes 190).
TEST(DewarpMap, ExtraYawFollowsRigModeAndFlag) {
  const YawCase cases[] = {
      {kTwoLens, 1, 0, 0, 10, 190},   // mode 1 turns lens 0 of two by 180, whatever the flag
      {kTwoLens, 1, 0, 1, 10, 190},
      {kTwoLens, 1, 1, 1, 0, -180},   // lens 1 of two with the flag
      {kTwoLens, 0, 0, 1, 0, 0},
      {kTwoLens, 0, 1, 0, 25, 25},
      {kSixLensRig, 0, 3, 1, 0, -180},
      {kSixLensRig, 0, 5, 1, 0, -300},
      {kSixLensRig, 1, 5, 1, 10, -290},  // mode 1 only matters for two lenses
      {kSixLensRig, 0, 5, 0, 7, 7},
  };
  for (const YawCase& c : cases) {
    // c.offset[0] is the first character of the offset string, its lens-count digit.
    SCOPED_TRACE(testing::Message() << c.offset[0] << " lenses, type " << c.type << ", index "
                                    << c.index << ", flag " << c.flag);
    Dewarp d;
    ASSERT_TRUE(d.setOffset(c.offset));
    initRig(d, 2560, 1440, c.type);
    const float* got = d.getMap(c.index, orv::PIXEL, c.flag, c.yaw);
    const DewarpInspector in(d);
    const auto want = orv_test::takeFloats(
        Dewarp::getMap(in.lenParams()[c.index], in.eulers()[c.index], 2560, 1440, kOutW, kOutH,
                       0, 0, 0, 0, c.expectedYaw, 0, orv::PIXEL));
    EXPECT_TRUE(sameFloats(got, want.get(), kOutW * kOutH * 2));
  }
}

// Under version 8 each odd lens has its y mirrored as y becoming last - y while x stays put; even
// lenses come out bit-identical to version 7.
TEST(DewarpMap, VersionEightTurnsOddLensesUpsideDown) {
  Dewarp v7, v8;
  ASSERT_TRUE(v7.setOffset(orv_test::sixLensWithVersion(7)));
  ASSERT_TRUE(v8.setOffset(orv_test::sixLensWithVersion(8)));
  const int inW = 1280, inH = 720;
  initRig(v7, inW, inH);
  initRig(v8, inW, inH);
  const size_t points = kOutW * kOutH;
  for (int lens = 0; lens < 6; ++lens) {
    for (orv::MAPTYPE type : {orv::PIXEL, orv::NORMALIZED}) {
      SCOPED_TRACE(testing::Message() << "lens " << lens << ", map type " << type);
      const float* a = v7.getMap(lens, type, 1, 0);
      const float* b = v8.getMap(lens, type, 1, 0);
      if (lens % 2 == 0) {
        EXPECT_TRUE(sameFloats(a, b, points * 2));
        continue;
      }
      // The mirror line is the last row, inH - 1 in pixels or 1 as a fraction.
      const float last = type == orv::PIXEL ? inH - 1.f : 1.f;
      int outsideView = 0;
      for (size_t p = 0; p < points; ++p) {
        ASSERT_EQ(b[2 * p], a[2 * p]);
        ASSERT_EQ(b[2 * p + 1], last - a[2 * p + 1]);
        // A point no lens sees, (0, 0), becomes (0, last).
        if (a[2 * p] == 0 && a[2 * p + 1] == 0) ++outsideView;
      }
      // The unseen points prove the mirror is applied to every point, not only to those a lens
      // sees.
      EXPECT_GT(outsideView, 0);
    }
  }
}

// The transform type is set before setOffset and init, so init applies the CUBE size rule and the
// version-8 flip is not applied to lens 1.
TEST(DewarpMap, CubeOutputIsNeverFlipped) {
  Dewarp v7, v8;
  for (Dewarp* d : {&v7, &v8}) d->setTransformType(orv::CUBE);
  ASSERT_TRUE(v7.setOffset(orv_test::sixLensWithVersion(7)));
  ASSERT_TRUE(v8.setOffset(orv_test::sixLensWithVersion(8)));
  for (Dewarp* d : {&v7, &v8}) d->init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), 96, 64, 0);
  const float* a = v7.getMap(1, orv::PIXEL, 0, 0);
  const float* b = v8.getMap(1, orv::PIXEL, 0, 0);
  EXPECT_TRUE(sameFloats(a, b, 96 * 64 * 2));
}

TEST(DewarpMap, CubeOutputSeesTheFrontLensAtTheMiddleFace) {
  // The bottom-middle face of the 3 by 2 layout looks along -x, the middle of the panorama,
  // which is lens 0's optical axis: its centre shows lens 0's circle centre.
  Dewarp d;
  d.setTransformType(orv::CUBE);
  ASSERT_TRUE(d.setOffset(kSixLensRig));
  const int side = 64;
  // A 3 * side by 2 * side output keeps the CUBE rule, faces being side by side.
  d.init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), 3 * side, 2 * side, 0);
  const float* map = d.getMap(0, orv::PIXEL, 0, 0);
  // Row side + side / 2 = 96 of a 192-wide layout, column 96: the centre of the bottom-middle
  // face, index 96 * 192 + 96.
  const size_t centre = static_cast<size_t>(side + side / 2) * 3 * side + side + side / 2;
  // The face pixel centre is half a pixel off the face centre: a face pixel spans about 1.4
  // degrees, about 18 pixels of the fisheye picture here.
  EXPECT_NEAR(map[2 * centre], 1280, 20);
  EXPECT_NEAR(map[2 * centre + 1], 720, 20);
  // Lens 3 looks the other way: it does not see that direction.
  const float* back = d.getMap(3, orv::PIXEL, 0, 0);
  EXPECT_EQ(back[2 * centre], 0);
  EXPECT_EQ(back[2 * centre + 1], 0);
}

// Six maps and six alphas make twelve owned maps; one alpha index is owned on top.
TEST(DewarpOwnership, InitAndClearReleaseEveryBuffer) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset(kSixLensRig));
  initRig(d);
  std::vector<float*> alphas;
  for (int i = 0; i < 6; ++i) {
    d.getMap(i, orv::NORMALIZED, 1, 0);
    alphas.push_back(d.getAlpha(i, 0, orv::PIXEL, 0, 20));
  }
  // The index is built from the six alpha buffers just obtained, over the same output grid.
  d.getAlphaIndex(alphas, kOutW, kOutH);
  EXPECT_EQ(DewarpInspector(d).ownedMaps(), 12u);
  EXPECT_EQ(DewarpInspector(d).ownedIndexes(), 1u);
  initRig(d);  // frees all of them (the leak checker of the sanitizer build would tell)
  EXPECT_EQ(DewarpInspector(d).ownedMaps(), 0u);
  EXPECT_EQ(DewarpInspector(d).ownedIndexes(), 0u);
  // A single map is owned again before clear, which has to drop it.
  d.getMap(0, orv::PIXEL, 0, 0);
  d.clear();
  EXPECT_EQ(DewarpInspector(d).ownedMaps(), 0u);
}

}  // namespace
