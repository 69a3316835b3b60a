// The picture order counts of frames in decoding order, as a decoder counts them: the one counter
// that the reading of a recording's beginning and of a bare stream's holes share.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "media/picture_order.h"

namespace {

constexpr std::nullopt_t none = std::nullopt;

orv_order_unit frame(uint32_t frame_num, bool reference, std::optional<uint32_t> lsb, bool idr = false) {
  return orv_order_unit{idr, frame_num, reference, lsb};
}

TEST(PictureOrderCount, CountsAsADecoderDoes) {
  const orv_bare_numbering zero{0, 4, 4, false};  // MaxPicOrderCntLsb 16
  const orv_bare_numbering two{2, 4, 4, false};   // MaxFrameNum 16
  const struct {
    const char* name;
    orv_bare_numbering numbering;
    std::vector<orv_order_unit> units;
    std::vector<std::optional<int64_t>> counts;
  } cases[] = {
      {"B frames after an IDR picture", zero,
       {frame(0, true, 0u, true), frame(1, true, 6u), frame(2, false, 2u), frame(2, false, 4u)}, {0, 6, 2, 4}},
      // The low part wraps past 16 between reference pictures: the high part follows it.
      {"the low part wraps", zero, {frame(1, true, 6u), frame(2, true, 12u), frame(3, true, 2u), frame(4, false, 14u)},
       {6, 12, 18, 14}},
      // The high part follows the last reference picture, not the non-reference one after it.
      {"a non-reference picture is no reference", zero,
       {frame(1, true, 6u), frame(2, true, 12u), frame(3, false, 4u), frame(3, true, 6u)}, {6, 12, 20, 6}},
      // Before the IDR picture the counter starts from: a low part beyond half the range lies before it.
      {"a picture before the IDR picture", zero, {frame(1, false, 14u)}, {-2}},
      {"half the range lies after it", zero, {frame(1, false, 8u)}, {8}},
      // Whatever its low part, an IDR picture's high part is 0.
      {"an IDR picture's low part beyond half the range", zero, {frame(0, true, 12u, true), frame(1, true, 14u)},
       {12, 14}},
      {"an IDR picture starts afresh", zero,
       {frame(1, true, 6u), frame(2, true, 12u), frame(3, true, 2u), frame(0, true, 2u, true)}, {6, 12, 18, 2}},
      // A frame whose low part is not known is left out: the next counts on from the one before.
      {"a low part not known", zero, {frame(1, true, 6u), frame(2, true, 12u), frame(3, true, none), frame(4, true, 2u)},
       {6, 12, none, 18}},
      {"type 2: twice the frame number", two, {frame(0, true, none, true), frame(1, true, none), frame(2, false, none)},
       {0, 2, 3}},
      {"type 2: the frame number wraps", two, {frame(15, true, none), frame(0, true, none), frame(1, true, none)},
       {30, 32, 34}},
      {"the low part wraps twice", zero,
       {frame(1, true, 6u), frame(2, true, 12u), frame(3, true, 2u), frame(4, true, 8u), frame(5, true, 14u),
        frame(6, true, 4u)},
       {6, 12, 18, 24, 30, 36}},
      // A non-reference picture counts the frame number on too: the reference picture after it
      // with the same frame number is not past another wrap.
      {"type 2: the frame number wraps at a non-reference picture", two,
       {frame(15, true, none), frame(0, false, none), frame(0, true, none), frame(1, true, none)}, {30, 31, 32, 34}},
      {"type 2: an IDR picture starts afresh after a wrap", two,
       {frame(15, true, none), frame(0, true, none), frame(0, true, none, true), frame(1, true, none)}, {30, 32, 0, 2}},
      {"type 1 is not read", {1, 4, 4, false}, {frame(1, true, 2u)}, {none}},
  };
  for (const auto& c : cases) {
    orv_picture_order_count counter(c.numbering);
    std::vector<std::optional<int64_t>> counts;
    for (const orv_order_unit& u : c.units) counts.push_back(counter.next(u));
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

// A frame shown before one decoded ahead of it must be timed before it; an IDR picture starts the
// order afresh; frames whose count or time is not known are left out. Times in frames.
TEST(PictureOrderTimes, ATimeAgainstTheDisplayOrderIsContradicted) {
  struct frame_in {
    std::optional<int64_t> count, time;
    bool idr = false;
  };
  const struct {
    const char* name;
    std::vector<frame_in> frames;  // decoding order
    std::vector<bool> contradicted;
  } cases[] = {
      {"B frames in their order", {{0, 0, true}, {8, 4}, {4, 2}, {2, 1}, {6, 3}}, {false, false, false, false, false}},
      {"a B frame timed after the P frame decoded ahead of it", {{0, 0, true}, {8, 4}, {4, 2}, {2, 1}, {6, 5}},
       {false, false, false, false, true}},
      // One time for two frames is left to the reading of two pictures of one time.
      {"a B frame timed as the P frame", {{0, 0, true}, {8, 4}, {6, 4}}, {false, false, false}},
      // Timed before a frame it is shown after: its picture comes out after that one's, which shows it.
      {"a P frame timed before the frame before it", {{0, 0, true}, {2, 1}, {4, 0}}, {false, false, false}},
      {"an IDR picture starts afresh", {{0, 0, true}, {8, 4}, {0, 3, true}, {2, 5}}, {false, false, false, false}},
      {"a count not known", {{0, 0, true}, {8, 4}, {std::nullopt, 9}, {6, 3}}, {false, false, false, false}},
      {"a time not known", {{0, 0, true}, {8, std::nullopt}, {6, 5}}, {false, false, false}},
      {"times at the limits", {{0, INT64_MIN + 1, true}, {8, INT64_MIN + 2}, {6, INT64_MAX}}, {false, false, true}},
  };
  for (const auto& c : cases) {
    orv_order_times check;
    std::vector<bool> got;
    for (const frame_in& f : c.frames) got.push_back(check.next(f.count, f.time, f.idr));
    EXPECT_EQ(got, c.contradicted) << c.name;
  }
}

}  // namespace
