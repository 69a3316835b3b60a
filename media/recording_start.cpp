#include "media/recording_start.h"

#include <algorithm>
#include <set>

#include "util/orvlog.h"
#include "util/time_math.h"

namespace {

using verdict_kind = orv_start_verdict::kind;
using loss = orv_start_verdict::loss;
using unknown_why = orv_start_verdict::unknown_why;

bool intra(const orv_start_unit& u) { return u.slice_type == 2 || u.slice_type == 4; }

// A unit a decoder can begin at: nothing before it is needed for the pictures shown from it on.
bool begins(const orv_start_unit& u) { return u.idr || intra(u) || u.recovery; }

orv_start_verdict unknown(loss by, unknown_why why) {
  orv_start_verdict v;
  v.what = verdict_kind::unknown;
  v.lost_by = by;
  v.why = why;
  return v;
}

// The place of a picture order count after the IDR picture (count 0), rounded to the nearest.
int64_t place_of(int64_t c, int64_t step) { return c >= 0 ? (c + step / 2) / step : -((-c + step / 2) / step); }

// The picture order counts of the units, as a decoder counts them after an IDR picture of frame
// number 0 and count 0; none where a unit's count cannot be read.
std::vector<std::optional<int64_t>> order_counts(const orv_start_facts& facts) {
  orv_picture_order_count counter(facts.numbering);
  std::vector<std::optional<int64_t>> counts;
  for (const orv_start_unit& u : facts.units)
    counts.push_back(u.read ? counter.next(orv_order_unit{false, u.frame_num, u.reference, u.poc_lsb}) : std::nullopt);
  return counts;
}

}  // namespace

orv_start_verdict orv_read_recording_start(const orv_start_facts& facts) {
  orv_start_verdict v;
  if (facts.units.empty()) return facts.video_unreached ? unknown(loss::unreached, unknown_why::not_read) : v;
  const orv_start_unit& first = facts.units.front();
  const int64_t half = facts.period_us > 0 ? facts.period_us / 2 : 0;
  if (facts.structure_lost_at) return unknown(loss::structure, unknown_why::nothing_counts);
  if (facts.decoded_at_us && *facts.decoded_at_us > half) return unknown(loss::decode_time, unknown_why::nothing_counts);
  // A first unit whose header cannot be read shows nothing: it is taken as it comes.
  if (!first.read || begins(first)) return v;

  // Predicted from pictures the recording does not hold: placed where its numbers prove it.
  const orv_bare_numbering& n = facts.numbering;
  if (n.gaps_allowed || first.frame_num != 1) return unknown(loss::predicted, unknown_why::frame_number);
  const std::vector<std::optional<int64_t>> counts = order_counts(facts);
  if ((n.poc_type != 0 && n.poc_type != 2) || !counts.front()) return unknown(loss::predicted, unknown_why::order_count);
  const int64_t step = facts.step > 0 ? facts.step : 1;
  const int64_t place = place_of(*counts.front(), step);
  if (place < 1) return unknown(loss::predicted, unknown_why::order_count);
  // Every unit after it up to the next IDR picture: a place after the lost one, none taken twice.
  std::set<int64_t> taken;
  std::optional<int64_t> start;
  for (size_t i = 0; i < facts.units.size(); ++i) {
    const orv_start_unit& u = facts.units[i];
    if (!counts[i]) continue;
    const int64_t p = place_of(*counts[i], step);
    if (p < 1 || !taken.insert(p).second) return unknown(loss::predicted, unknown_why::order_count);
    if (u.time == INT64_MIN || facts.period_us <= 0) continue;
    const std::optional<int64_t> offset = orv_time_mul(p, facts.period_us);
    const std::optional<int64_t> at = offset ? orv_time_sub(u.time, *offset) : std::nullopt;
    if (!at) return unknown(loss::predicted, unknown_why::times_disagree);
    if (!start) {
      start = at;
      continue;
    }
    if (!orv_time_within(*at, *start, half)) return unknown(loss::predicted, unknown_why::times_disagree);
  }
  v.what = verdict_kind::placed;
  v.lost_by = loss::predicted;
  v.place = place;
  // The start the units' times give (the first of them that has one: the others agree).
  if (facts.timed && !start) return unknown(loss::predicted, unknown_why::no_times);
  v.start_us = start;
  return v;
}

std::string orv_recording_start_text(const orv_start_verdict& v, const orv_start_facts& facts) {
  std::string text;
  const orv_start_unit* first = facts.units.empty() ? nullptr : &facts.units.front();
  switch (v.lost_by) {
    case loss::none:
      return "it begins at an IDR picture, an I-frame or a recovery point";
    case loss::structure:
      text = orv_format("its structure cannot be followed before its first frame (from byte %lld on)",
                        static_cast<long long>(facts.structure_lost_at.value_or(0)));
      break;
    case loss::decode_time:
      text = orv_format("its container places its first frame %.3f s after the start of its timeline (the decode "
                        "time of its first fragment)",
                        static_cast<double>(facts.decoded_at_us.value_or(0)) / 1e6);
      break;
    case loss::unreached:
      text = "its first video frame does not come within what is read ahead of it: the packets of its other tracks "
             "come first";
      break;
    case loss::predicted: {
      const uint32_t type = first ? first->slice_type : 0;
      text = orv_format("its first frame is a %s frame (frame number %u) predicted from frames the recording does "
                        "not hold",
                        type == 1 ? "B" : type == 3 ? "SP" : "P", first ? first->frame_num : 0);
      break;
    }
  }
  switch (v.why) {
    case unknown_why::none:
      break;
    case unknown_why::nothing_counts:
      text += ", and nothing in the recording tells how many frames came before it";
      break;
    case unknown_why::frame_number:
      text += ", and its frame number does not tell how many frames came before it (only frame number 1 follows "
              "the IDR picture alone)";
      break;
    case unknown_why::order_count:
      text += ", and its picture order counts do not place it after the IDR picture it lost";
      break;
    case unknown_why::times_disagree:
      text += ", and its picture order counts and its times place its frames apart";
      break;
    case unknown_why::no_times:
      text += ", and none of its first frames has a time to place it by";
      break;
    case unknown_why::not_read:
      text += ", so how it begins cannot be read";
      break;
  }
  return text;
}
