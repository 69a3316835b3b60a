// How a recording begins: the facts of its first units (as libx264 codes them, at 30 frames per
// second: type 0 picture order counts with B frames, type 2 without; MaxFrameNum 16,
// MaxPicOrderCntLsb 64) and of its container, and the verdict: whole, placed after the IDR
// picture it lost, or a beginning whose place cannot be known, and why.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "media/recording_start.h"

namespace recording_start_cases {

using kind = orv_start_verdict::kind;
using loss = orv_start_verdict::loss;
using why = orv_start_verdict::unknown_why;

constexpr int64_t kPeriod = 33333;  // 30 frames per second, as the demultiplexer rounds it
constexpr int64_t kNone = INT64_MIN;
constexpr uint32_t P = 0, B = 1, I = 2;

orv_bare_numbering typeZero() { return {0, 4, 6, false}; }
orv_bare_numbering typeTwo() { return {2, 4, 6, false}; }

// A unit whose first slice header was read.
orv_start_unit unit(uint32_t slice_type, uint32_t frame_num, bool reference, std::optional<uint32_t> lsb,
                    int64_t time = kNone) {
  orv_start_unit u;
  u.read = true;
  u.slice_type = slice_type;
  u.frame_num = frame_num;
  u.reference = reference;
  u.poc_lsb = lsb;
  u.time = time;
  return u;
}

orv_start_unit idr(int64_t time = kNone) {
  orv_start_unit u = unit(I, 0, true, 0u, time);
  u.idr = true;
  return u;
}

// Frame f of a recording whose IDR picture lay at `origin` (us): its time.
int64_t at(int64_t origin, int f) { return origin + f * kPeriod; }

struct StartCase {
  const char* name;
  orv_start_facts facts;
  kind what;
  loss lost_by = loss::none;
  why reason = why::none;
  int64_t place = 0;
  std::optional<int64_t> start = std::nullopt;
};

std::ostream& operator<<(std::ostream& os, const StartCase& c) { return os << c.name; }

orv_start_facts facts(const orv_bare_numbering& n, std::vector<orv_start_unit> units) {
  orv_start_facts f;
  f.numbering = n;
  f.step = 2;
  f.period_us = kPeriod;
  f.units = std::move(units);
  return f;
}

orv_start_facts withStructureLost(orv_start_facts f, int64_t at) {
  f.structure_lost_at = at;
  return f;
}

orv_start_facts decodedAt(orv_start_facts f, int64_t us) {
  f.decoded_at_us = us;
  return f;
}

orv_start_facts timed(orv_start_facts f) {
  f.timed = true;
  return f;
}

orv_start_facts unreached(orv_start_facts f) {
  f.video_unreached = true;
  return f;
}

orv_start_facts withStep(orv_start_facts f, int64_t step) {
  f.step = step;
  return f;
}

// An MPEG-TS recording at 1.4 s whose IDR picture (frame 0) lay at 1.433333 s: with two B frames,
// in decoding order P3 B1 B2 P6 B4 B5 (frame numbers 1, 2, 2, 2, 3, 3).
constexpr int64_t kTs = 1433333;
std::vector<orv_start_unit> lostIdrOnly(int64_t origin) {
  const auto t = [&](int f) { return origin == kNone ? kNone : at(origin, f); };
  return {unit(P, 1, true, 6u, t(3)), unit(B, 2, false, 2u, t(1)), unit(B, 2, false, 4u, t(2)),
          unit(P, 2, true, 12u, t(6)), unit(B, 3, false, 8u, t(4)), unit(B, 3, false, 10u, t(5))};
}

orv_start_unit recoveryPoint() {
  orv_start_unit u = unit(P, 7, true, 14u);
  u.recovery = true;
  return u;
}

orv_start_unit unread() {
  orv_start_unit u;
  u.time = 0;
  return u;
}

const std::vector<StartCase> kStarts = {
    {"NoUnits", facts(typeZero(), {}), kind::whole},
    // The reading stopped before the first video unit (audio packets filled what may be read
    // ahead): nothing shows how the recording begins, so it is not taken as whole.
    {"NoUnitReached", unreached(facts(typeZero(), {})), kind::unknown, loss::unreached, why::not_read},
    {"AnIdrPicture", facts(typeZero(), {idr(0), unit(P, 1, true, 6u, at(0, 3))}), kind::whole},
    // An I-frame that is not an IDR picture (a cut inside an open GOP), and a P frame carrying a
    // recovery point (intra refresh): a decoder begins there.
    {"AnOpenGopIFrame", facts(typeZero(), {unit(I, 5, true, 30u, 500000)}), kind::whole},
    {"ARecoveryPoint", facts(typeZero(), {recoveryPoint()}), kind::whole},
    // A first unit whose header cannot be read shows nothing: taken as it comes.
    {"AHeaderThatCannotBeRead", facts(typeZero(), {unread()}), kind::whole},
    // The IDR picture lost (MP4, Matroska, MPEG-TS): P frame 3 of frame number 1 and picture order
    // count 6; the B frames after it and their times agree. Placed 3 frames after the lost
    // picture, which lay where the times say.
    {"LostIdrPicture", facts(typeZero(), lostIdrOnly(kTs)), kind::placed, loss::predicted, why::none, 3, at(kTs, 0)},
    {"LostIdrPictureAndTwoBFrames",
     facts(typeZero(), {unit(P, 1, true, 6u, at(0, 3)), unit(P, 2, true, 12u, at(0, 6)), unit(B, 3, false, 8u, at(0, 4)),
                        unit(B, 3, false, 10u, at(0, 5))}),
     kind::placed, loss::predicted, why::none, 3, 0},
    // Matroska leaves the leading B frames without times: the others agree.
    {"BFramesWithoutTimes",
     facts(typeZero(), {unit(P, 1, true, 6u, at(0, 3)), unit(B, 2, false, 2u), unit(B, 2, false, 4u),
                        unit(P, 2, true, 12u, at(0, 6))}),
     kind::placed, loss::predicted, why::none, 3, 0},
    // A bare stream carries no times: placed by its counts alone.
    {"BareStream", facts(typeZero(), lostIdrOnly(kNone)), kind::placed, loss::predicted, why::none, 3, std::nullopt},
    // Without B frames (type 2: twice the frame number): P frame 1 follows the lost IDR picture.
    {"WithoutBFrames", withStep(facts(typeTwo(), {unit(P, 1, true, std::nullopt, at(0, 1)), unit(P, 2, true, std::nullopt, at(0, 2))}), 2),
     kind::placed, loss::predicted, why::none, 1, 0},
    // The counts' low part wraps inside the units looked at (MaxPicOrderCntLsb 16): the places go on.
    {"LowPartWraps",
     facts({0, 4, 4, false}, {unit(P, 1, true, 6u, at(0, 3)), unit(P, 2, true, 12u, at(0, 6)), unit(P, 3, true, 2u, at(0, 9)),
                              unit(B, 4, false, 0u, at(0, 8))}),
     kind::placed, loss::predicted, why::none, 3, 0},
    // The IDR picture and the P frame after it lost: frame number 2 follows two reference
    // pictures, which may lie anywhere before it.
    {"FrameNumberTwo", facts(typeZero(), {unit(B, 2, false, 2u, at(0, 1)), unit(P, 2, true, 12u, at(0, 6))}), kind::unknown,
     loss::predicted, why::frame_number},
    {"FrameNumbersWithGaps", facts({0, 4, 6, true}, lostIdrOnly(0)), kind::unknown, loss::predicted, why::frame_number},
    // Type 1 counts are not in the slices.
    {"OrderCountTypeOne", facts({1, 4, 6, false}, lostIdrOnly(0)), kind::unknown, loss::predicted, why::order_count},
    {"NoOrderCount", facts(typeZero(), {unit(P, 1, true, std::nullopt, 0)}), kind::unknown, loss::predicted,
     why::order_count},
    // A P frame of frame number 1 at the lost picture's own place, or one after it at a place
    // taken already.
    {"AtTheLostPicturesPlace", facts(typeZero(), {unit(P, 1, true, 0u, 0)}), kind::unknown, loss::predicted,
     why::order_count},
    {"APlaceTakenTwice", facts(typeZero(), {unit(P, 1, true, 6u, at(0, 3)), unit(B, 2, false, 6u, at(0, 3))}),
     kind::unknown, loss::predicted, why::order_count},
    // A B frame whose time lies a frame off the place its count gives.
    {"TimesDisagree",
     facts(typeZero(), {unit(P, 1, true, 6u, at(0, 3)), unit(B, 2, false, 2u, at(0, 2)), unit(B, 2, false, 4u, at(0, 2))}),
     kind::unknown, loss::predicted, why::times_disagree},
    // Within half a period they agree (a time base of a millisecond).
    {"TimesWithinHalfAPeriod",
     facts(typeZero(), {unit(P, 1, true, 6u, 100000), unit(B, 2, false, 2u, 33000), unit(B, 2, false, 4u, 67000)}),
     kind::placed, loss::predicted, why::none, 3, 100000 - 3 * kPeriod},
    // A container that times its frames, none of the first ones timed.
    {"TimedContainerWithoutTimes", timed(facts(typeZero(), lostIdrOnly(kNone))), kind::unknown, loss::predicted,
     why::no_times},
    {"TimedContainer", timed(facts(typeZero(), lostIdrOnly(kTs))), kind::placed, loss::predicted, why::none, 3,
     at(kTs, 0)},
    // Times that 64 bits cannot take back to the start.
    {"TimesBeyondRange", facts(typeZero(), {unit(P, 1, true, 6u, INT64_MIN + 1)}), kind::unknown, loss::predicted,
     why::times_disagree},
    // The structure lost before the first frame (a fragmented MP4 whose first fragment cannot be
    // read): whatever that frame is, nothing tells how many came before it.
    {"StructureLostBeforeAnIdrPicture", withStructureLost(facts(typeZero(), {idr(200000)}), 819), kind::unknown,
     loss::structure, why::nothing_counts},
    {"StructureLostBeforeAPFrame", withStructureLost(facts(typeZero(), lostIdrOnly(0)), 819), kind::unknown,
     loss::structure, why::nothing_counts},
    // A fragment's decode time puts the first frame 0.2 s after the timeline's start; less than
    // half a period after it is the start.
    {"DecodedAfterTheStart", decodedAt(facts(typeZero(), {idr(266667)}), 200000), kind::unknown, loss::decode_time,
     why::nothing_counts},
    {"DecodedWithinHalfAPeriod", decodedAt(facts(typeZero(), {idr(66667)}), 16666), kind::whole},
    {"DecodedBeforeTheStart", decodedAt(facts(typeZero(), {idr(66667)}), -66667), kind::whole},
};

class RecordingStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(RecordingStart, IsWholePlacedOrUnknown) {
  const StartCase& c = GetParam();
  const orv_start_verdict v = orv_read_recording_start(c.facts);
  EXPECT_EQ(v.what, c.what);
  EXPECT_EQ(v.lost_by, c.lost_by);
  EXPECT_EQ(v.why, c.reason);
  if (c.what != kind::placed) return;
  EXPECT_EQ(v.place, c.place);
  EXPECT_EQ(v.start_us.has_value(), c.start.has_value());
  // The start within a microsecond a frame: the period is rounded.
  if (v.start_us && c.start) {
    EXPECT_NEAR(static_cast<double>(*v.start_us), static_cast<double>(*c.start), c.place);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingStart, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The log's words: how the beginning shows lost, and why its place cannot be known.
TEST(RecordingStartText, SaysHowAndWhy) {
  const orv_start_facts p = facts(typeZero(), {unit(B, 2, false, 2u, 0)});
  EXPECT_EQ(orv_recording_start_text(orv_read_recording_start(p), p),
            "its first frame is a B frame (frame number 2) predicted from frames the recording does not hold, and its "
            "frame number does not tell how many frames came before it (only frame number 1 follows the IDR picture "
            "alone)");
  const orv_start_facts s = withStructureLost(facts(typeZero(), {idr(0)}), 865);
  EXPECT_EQ(orv_recording_start_text(orv_read_recording_start(s), s),
            "its structure cannot be followed before its first frame (from byte 865 on), and nothing in the recording "
            "tells how many frames came before it");
  const orv_start_facts d = decodedAt(facts(typeZero(), {idr(0)}), 200000);
  EXPECT_NE(orv_recording_start_text(orv_read_recording_start(d), d)
                .find("its container places its first frame 0.200 s after the start of its timeline"),
            std::string::npos);
  const orv_start_facts u = unreached(facts(typeZero(), {}));
  EXPECT_EQ(orv_recording_start_text(orv_read_recording_start(u), u),
            "its first video frame does not come within what is read ahead of it: the packets of its other tracks "
            "come first, so how it begins cannot be read");
  const orv_start_facts placed = facts(typeZero(), lostIdrOnly(0));
  EXPECT_EQ(orv_recording_start_text(orv_read_recording_start(placed), placed),
            "its first frame is a P frame (frame number 1) predicted from frames the recording does not hold");
}

}  // namespace recording_start_cases
