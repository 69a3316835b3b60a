/*
 * Tests Offset, which parses and writes the underscore-separated rig string. The string is a lens
 * count followed, for each lens, by radius, cx, cy, yaw, pitch and roll, then width, height and
 * lens type, with the version as the last token. A one-lens record is 11 tokens; the two-lens form
 * is 17, with a single width, height and type shared by both lenses. Lists gathers the output of
 * every list getter into one value, so a test can compare whole records before and after a call.
 * setOffset returns false on malformed text and leaves the record as it was; getOffset writes the
 * record back as text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "llog_capture.h"
#include "Offset.h"
#include "rig_strings.h"

namespace {

using orv::Lens;
using orv::Offset;
using orv_test::kSixLensRig;

struct Lists {
  // Starts at -1, so a count that getCircleNum never wrote stays visible.
  int count = -1;
  Lens::LENSVER version{};
  std::vector<Lens::LENSTYPE> type;
  std::vector<int> width, height;
  std::vector<float> cx, cy, radius, roll, pitch, yaw;

  explicit Lists(Offset& o) {
    o.getCircleNum(count);
    o.getVersion(version);
    o.getLensType(type);
    o.getWidthAndHeight(width, height);
    o.getCircle(cx, cy, radius);
    o.getEuler(roll, pitch, yaw);
  }
  // Compares floats exactly; the records compared come from the same parsed text.
  bool operator==(const Lists& b) const {
    return count == b.count && version == b.version && type == b.type && width == b.width &&
           height == b.height && cx == b.cx && cy == b.cy && radius == b.radius &&
           roll == b.roll && pitch == b.pitch && yaw == b.yaw;
  }
};

TEST(OffsetString, BuiltInSixLensStringParses) {
  const std::string text = kSixLensRig;
  // The length is pinned, so any edit to the built-in string fails here first.
  ASSERT_EQ(text.size(), 376u);
  Offset offset;
  ASSERT_TRUE(offset.setOffset(text));
  const Lists got(offset);
  EXPECT_EQ(got.count, 6);
  EXPECT_EQ(got.version, 7);
  const float yaw[] = {0, 60, 60, 0, -60, -60};
  const float pitchRoll[] = {0, 0, -180, -180, -180, 0};
  ASSERT_EQ(got.type.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.radius[i], 1280.f);
    EXPECT_EQ(got.cx[i], 1280.f);
    EXPECT_EQ(got.cy[i], 720.f);
    EXPECT_EQ(got.width[i], 2560);
    EXPECT_EQ(got.height[i], 1440);
    EXPECT_EQ(got.type[i], 12);
    EXPECT_EQ(got.yaw[i], yaw[i]);
    EXPECT_EQ(got.pitch[i], pitchRoll[i]);
    EXPECT_EQ(got.roll[i], pitchRoll[i]);
  }
  // EXPECT_EQ treats -0 and 0 as equal, so only signbit shows that the sign survived parsing.
  EXPECT_TRUE(std::signbit(got.pitch[0]));  // "-0.000" keeps its sign

  float cx, cy, radius, roll, pitch, yawOne;
  int width, height;
  Lens::LENSTYPE type;
  // The one-lens getters with index 4 must agree with element 4 of the lists read above.
  offset.getCircle(cx, cy, radius, 4);
  offset.getEuler(roll, pitch, yawOne, 4);
  offset.getSize(width, height, 4);
  offset.getLensType(type, 4);
  EXPECT_EQ(yawOne, -60.f);
  EXPECT_EQ(pitch, -180.f);
  EXPECT_EQ(width, 2560);
  EXPECT_EQ(type, 12);
}

TEST(OffsetString, WritesTheBuiltInStringBackByteForByte) {
  Offset offset;
  ASSERT_TRUE(offset.setOffset(kSixLensRig));
  std::string written = "stale";
  // Returns 1 and replaces "stale" instead of appending to it.
  EXPECT_EQ(offset.getOffset(written), 1);
  EXPECT_EQ(written, kSixLensRig);

  // A copy owns its lists and text.
  Offset copy = offset;
  offset.setOffset("0_3");
  EXPECT_EQ(copy.getOffset(written), 1);
  EXPECT_EQ(written, kSixLensRig);
}

TEST(OffsetString, TokenRules) {
  struct Case {
    const char* text;
    int count;
    int version;
  } const cases[] = {
      {"0_7", 0, 7},
      {"0_", 0, 0},         // trailing "_": an empty last token
      {"0_7_", 0, 0},       // extra tokens are allowed; the version is the last token
      {"0_abc", 0, 0},      // not a number reads as 0
      {"0_99999999999", 0, 2147483647},  // saturates instead of overflowing
  };
  // Every text here has count 0, so all the lens lists stay empty and only the version changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Offset offset;
    ASSERT_TRUE(offset.setOffset(c.text));
    const Lists got(offset);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.version, c.version);
    EXPECT_TRUE(got.cx.empty() && got.type.empty() && got.yaw.empty());
  }

  // Two consecutive underscores give an empty token, read as 0.
  Offset offset;
  // Tokens in order: count 1, radius 100.5, an empty cx read as 0, cy 30, yaw 10, pitch 20, roll
  // -5, width 640, height 480, type 9, version 8.
  ASSERT_TRUE(offset.setOffset("1_100.5__30_10_20_-5_640_480_9_8"));
  const Lists got(offset);
  EXPECT_EQ(got.radius[0], 100.5f);
  EXPECT_EQ(got.cx[0], 0.f);
  EXPECT_EQ(got.cy[0], 30.f);
  EXPECT_EQ(got.yaw[0], 10.f);
  EXPECT_EQ(got.pitch[0], 20.f);
  EXPECT_EQ(got.roll[0], -5.f);
  EXPECT_EQ(got.width[0], 640);
  EXPECT_EQ(got.height[0], 480);
  EXPECT_EQ(got.type[0], 9);
  EXPECT_EQ(got.version, 8);
}

TEST(OffsetString, TwoLensForm) {
  const std::string text =
      "2_900.000_960.000_960.000_0.000_0.000_0.000_"
      "900.000_2880.000_960.000_180.000_0.500_-0.250_3840_1920_8_6";
  Offset offset;
  ASSERT_TRUE(offset.setOffset(text));
  const Lists got(offset);
  EXPECT_EQ(got.count, 2);
  EXPECT_EQ(got.version, 6);
  EXPECT_EQ(got.cx, (std::vector<float>{960, 2880}));
  EXPECT_EQ(got.yaw, (std::vector<float>{0, 180}));
  EXPECT_EQ(got.roll, (std::vector<float>{0, -0.25f}));
  // The shared width, height and type are not read into a new record.
  EXPECT_EQ(got.width, (std::vector<int>{0, 0}));
  EXPECT_EQ(got.height, (std::vector<int>{0, 0}));
  EXPECT_EQ(got.type, (std::vector<Lens::LENSTYPE>{Lens::LENSTYPE(0), Lens::LENSTYPE(0)}));
  std::string written;
  offset.getOffset(written);
  // The writer emits the shared three as 0 because parsing the two-lens form left them 0.
  EXPECT_EQ(written,
            "2_900.000_960.000_960.000_0.000_0.000_0.000_"
            "900.000_2880.000_960.000_180.000_0.500_-0.250_0_0_0_6");

  // Set through the list setters, the shared three come from lens 0.
  offset.setWidthAndHeight({3840, 1}, {1920, 1});
  offset.setLensType({Lens::LENSTYPE(8), Lens::LENSTYPE(1)});
  offset.getOffset(written);
  EXPECT_EQ(written, text);
}

TEST(OffsetString, ReparseWithFewerLensesKeepsLeadingEntries) {
  Offset offset;
  ASSERT_TRUE(offset.setOffset(kSixLensRig));
  // Parsing a shorter string shrinks every list to the new count, here one entry.
  ASSERT_TRUE(offset.setOffset("1_500_600_700_1_2_3_1000_800_10_3"));
  Lists got(offset);
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.version, 3);
  EXPECT_EQ(got.cx, (std::vector<float>{600}));
  EXPECT_EQ(got.type.size(), 1u);
  EXPECT_EQ(got.width, (std::vector<int>{1000}));

  // A two-lens string after it keeps lens 0's width, height and type and zero-fills lens 1.
  ASSERT_TRUE(offset.setOffset("2_1_2_3_4_5_6_7_8_9_10_11_12_13_14_15_16"));
  got = Lists(offset);
  EXPECT_EQ(got.width, (std::vector<int>{1000, 0}));
  // Lens 0 keeps type 10 from the one-lens string, and lens 1 is zero-filled.
  EXPECT_EQ(got.type, (std::vector<Lens::LENSTYPE>{Lens::LENSTYPE(10), Lens::LENSTYPE(0)}));
  EXPECT_EQ(got.version, 16);
}

// Each bad text must fail both setOffset and parseOffset, log an ERROR line containing "invalid
// offset string", and leave the record and its written text unchanged. The huge counts must be
// rejected rather than wrapping around or sizing lists from them.
TEST(OffsetString, MalformedTextIsReportedAndChangesNothing) {
  const char* const bad[] = {
      "",                                          // empty text
      "6",                                         // count without anything else
      "6_1280_1280_720_0_0_0_2560_1440_12_7",      // one lens given, six announced
      "2_1_2_3_4_5_6_7_8_9_10_11_12_13_14_15",     // two lenses need 17 tokens
      "1_1_2_3_4_5_6_7_8_9",                       // one lens needs 11 tokens
      "-1_7",                                      // negative count
      "-2147483648_7",
      "2147483647_1_2_3",                          // absurd count
      "99999999999999999999_1",
      "4611686018427387904_1",
  };
  Offset offset;
  ASSERT_TRUE(offset.setOffset(kSixLensRig));
  const Lists before(offset);
  for (const char* text : bad) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    orv_test::LogCapture log("offset");
    EXPECT_FALSE(offset.setOffset(text));
    EXPECT_FALSE(offset.parseOffset(text));
    const std::string lines = log.text();
    EXPECT_NE(lines.find("][ERROR "), std::string::npos) << lines;
    EXPECT_NE(lines.find("invalid offset string"), std::string::npos) << lines;
    EXPECT_TRUE(Lists(offset) == before);
    std::string written;
    offset.getOffset(written);
    EXPECT_EQ(written, kSixLensRig);
  }

  Offset fresh;
  orv_test::LogCapture log("offset_fresh");
  // On a fresh object a failed parse leaves the defaults: count 0, version 0 and no lenses,
  // written as "0_0".
  EXPECT_FALSE(fresh.setOffset("3_1_2"));
  const Lists empty(fresh);
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.version, 0);
  EXPECT_TRUE(empty.cx.empty());
  std::string written;
  fresh.getOffset(written);
  EXPECT_EQ(written, "0_0");
}

// Widths, heights, lens types and versions at the ends of the int range are written in full,
// so the text parses back to the same record.
TEST(OffsetString, ExtremeIntegersAreWrittenInFull) {
  const std::string text =
      "1_1.000_2.000_3.000_4.000_5.000_6.000_-2147483648_-2147483648_-2147483648_-2147483648";
  const std::string two =
      "2_1.000_2.000_3.000_4.000_5.000_6.000_7.000_8.000_9.000_10.000_11.000_12.000_"
      "2147483647_-2147483648_2147483647_-2147483648";
  for (const std::string& t : {text, two}) {
    Offset offset;
    ASSERT_TRUE(offset.setOffset(t));
    if (t == two) {  // the shared three are not read: set them as the text has them
      // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
      offset.setWidthAndHeight({2147483647, 0}, {-2147483647 - 1, 0});
      offset.setLensType({Lens::LENSTYPE(2147483647), Lens::LENSTYPE(0)});
    }
    std::string written;
    offset.getOffset(written);
    EXPECT_EQ(written, t);
    // Only the one-lens text reads back to the same record; the two-lens form would lose its
    // shared three on parsing.
    if (t == text) {  // and it reads back
      Offset again;
      ASSERT_TRUE(again.setOffset(written));
      EXPECT_TRUE(Lists(again) == Lists(offset));
    }
  }
}

TEST(OffsetStringDeathTest, OneLensGettersCheckTheIndex) {
  Offset offset;
  ASSERT_TRUE(offset.setOffset(kSixLensRig));
  float a, b, c;
  // The index must lie in 0..count - 1; 6 is one past the last of six lenses.
  EXPECT_DEATH(offset.getCircle(a, b, c, 6), "index >= 0 && index <");
  EXPECT_DEATH(offset.getEuler(a, b, c, -1), "index >= 0 && index <");
  int w, h;
  EXPECT_DEATH(offset.getSize(w, h, 6), "index >= 0 && index <");
  Lens::LENSTYPE type;
  EXPECT_DEATH(offset.getLensType(type, 7), "index >= 0 && index <");
  // Raising the count to 7 leaves only six stored lens types, so getOffset stops on its size
  // check.
  offset.setCircleNum(7);
  std::string text;
  EXPECT_DEATH(offset.getOffset(text), "lensType_\\.size\\(\\) >= n");
}

}  // namespace
