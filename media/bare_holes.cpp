#include "media/bare_holes.h"

#include <algorithm>
#include <limits>
#include <set>

namespace {

// Places given to the last units that a hole reading looks at.
constexpr size_t kShownPlaces = 64;

constexpr int64_t kLowestCount = std::numeric_limits<int32_t>::min();
constexpr int64_t kHighestCount = std::numeric_limits<int32_t>::max();

bool in_count_range(int64_t c) { return c >= kLowestCount && c <= kHighestCount; }

// a - b, or none where 64 bits cannot hold it.
std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return std::nullopt;
  return d;
}

// The places a reading gives the units: none where a count leaves 32 bits.
struct placement {
  std::vector<int64_t> places;
  std::optional<int64_t> idr_place;  // the lost IDR picture's
};

std::optional<placement> place_units(const orv_bare_hole& hole, bool idr_lost, int64_t shift) {
  orv_display_order order = hole.before.order;
  placement p;
  if (idr_lost) {
    order.idr_lost();
    p.idr_place = order.highest();
  }
  for (const int64_t c : hole.counts) {
    const std::optional<int64_t> count = checked_sub(c, shift);
    if (!count || !in_count_range(*count)) return std::nullopt;
    p.places.push_back(order.next(static_cast<int32_t>(*count), false));
  }
  return p;
}

// How many places of [from, to] none of `taken` (sorted, unique) holds; saturated.
int64_t empty_places(int64_t from, int64_t to, const std::vector<int64_t>& taken) {
  if (to < from) return 0;
  const auto first = std::lower_bound(taken.begin(), taken.end(), from);
  const auto last = std::upper_bound(taken.begin(), taken.end(), to);
  const std::optional<int64_t> span = checked_sub(to, from);
  if (!span || *span == std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return *span + 1 - (last - first);
}

// Whether the placement fits the facts with `references_lost` reference pictures lost; fills the
// reading's frames lost.
bool fits(const orv_bare_hole& hole, const placement& p, uint32_t references_lost, int64_t& frames_lost) {
  const std::set<int64_t> before(hole.before.shown.begin(), hole.before.shown.end());
  std::set<int64_t> units;
  for (const int64_t place : p.places) {
    if (!units.insert(place).second || before.count(place) || (p.idr_place && place == *p.idr_place)) return false;
  }
  std::vector<int64_t> taken(before.begin(), before.end());
  taken.insert(taken.end(), units.begin(), units.end());
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  const int64_t highest = hole.before.order.highest();
  const int64_t after = highest == std::numeric_limits<int64_t>::max() ? highest : highest + 1;
  const int64_t last = *units.rbegin();
  frames_lost = empty_places(after, last, taken);
  // The lost reference pictures take places no unit takes: from the lowest place known (a lost
  // picture may be shown before units decoded before it) up to the highest a unit takes, or any
  // later one where more units follow.
  if (!hole.complete) return true;
  const int64_t lowest = std::min({after, taken.front()});
  return empty_places(lowest, last, taken) >= static_cast<int64_t>(references_lost);
}

// The unit's picture order count as counted from an IDR picture just before it, where its frame
// number lets one be (a picture after an IDR picture has frame number 1 or more) and its count
// can be read so.
std::optional<int64_t> count_after_idr(const orv_bare_numbering& n, const orv_bare_unit& u) {
  if (u.frame_num == 0) return std::nullopt;
  if (n.poc_type == 0 && u.poc_lsb) {
    // The count's high part is 0 at an IDR picture: a low part beyond half its range lies before it.
    const int64_t max = int64_t{1} << std::min<uint32_t>(n.log2_max_poc_lsb, 32);
    const int64_t lsb = *u.poc_lsb;
    return lsb > max / 2 ? lsb - max : lsb;
  }
  if (n.poc_type == 2) return 2 * int64_t{u.frame_num} - (u.reference ? 0 : 1);
  return std::nullopt;
}

// (a - b) modulo 2^log2, a and b taken modulo it as well.
uint32_t frame_num_distance(uint32_t a, uint32_t b, uint32_t log2) {
  const uint64_t mask = (uint64_t{1} << std::min<uint32_t>(log2, 32)) - 1;
  return static_cast<uint32_t>((uint64_t{a} - uint64_t{b}) & mask);
}

}  // namespace

orv_bare_verdict orv_read_bare_hole(const orv_bare_hole& hole) {
  orv_bare_verdict verdict;
  if (hole.counts.empty()) return verdict;
  const orv_bare_numbering& n = hole.numbering;
  const orv_bare_before& before = hole.before;
  const int64_t highest = before.order.highest();

  // The counts as read: the frame numbers tell how many reference pictures were lost.
  orv_bare_reading as_read;
  const bool numbered = before.reference_frame_num && !n.gaps_allowed;
  const uint32_t apart =
      numbered ? frame_num_distance(hole.unit.frame_num, *before.reference_frame_num, n.log2_max_frame_num) : 1;
  const bool references_lost = numbered && apart != 1;
  as_read.references_lost = references_lost ? frame_num_distance(apart, 1, n.log2_max_frame_num) : 0;
  const std::optional<placement> read = place_units(hole, false, 0);
  const bool read_fits = read && fits(hole, *read, as_read.references_lost, as_read.frames_lost);
  if (read) as_read.places = read->places;
  // Frame number 1 after a reference picture of frame number 0 that is no IDR picture: the unit
  // may follow a lost IDR picture whose frame numbers line up, which shows only as a place the
  // counts as read leave empty before it.
  bool lined_up_loss = false;
  if (numbered && before.reference_frame_num == 0u && !before.reference_idr && hole.unit.frame_num == 1 && read) {
    const int64_t own = read->places.front();
    const int64_t taken = std::count_if(read->places.begin(), read->places.end(),
                                        [&](int64_t p) { return p > highest && p < own; });
    lined_up_loss = own > highest && own - highest - 1 > taken;
  }
  if (!references_lost && read_fits && !lined_up_loss) return verdict;

  std::vector<orv_bare_reading> candidates;
  std::vector<bool> placed;
  if (read_fits) verdict.fits.push_back(as_read);
  candidates.push_back(as_read);
  placed.push_back(read.has_value());
  // An IDR picture lost just before the unit, and the reference pictures its frame number counts
  // after it.
  if (const std::optional<int64_t> after = count_after_idr(n, hole.unit)) {
    orv_bare_reading lost;
    lost.idr_lost = true;
    lost.references_lost = hole.unit.frame_num;
    const std::optional<int64_t> shift = checked_sub(hole.counts.front(), *after);
    const std::optional<placement> p = shift ? place_units(hole, true, *shift) : std::nullopt;
    if (p) {
      lost.shift = *shift;
      lost.places = p->places;
      if (fits(hole, *p, lost.references_lost, lost.frames_lost)) verdict.fits.push_back(lost);
    }
    candidates.push_back(lost);
    placed.push_back(p.has_value());
  }

  if (verdict.fits.size() == 1 || (verdict.fits.size() == 2 && verdict.fits[0].places == verdict.fits[1].places)) {
    verdict.what = orv_bare_verdict::kind::counted;
    verdict.reading = verdict.fits.front();
    return verdict;
  }
  // More than one count fits, or none: the units are placed by the first that fits (the counts
  // as read where none does), and nothing is sure from the first place the readings part at, or
  // the one after those given before the unit where an IDR picture may have been lost there.
  verdict.what = orv_bare_verdict::kind::uncounted;
  verdict.reading = verdict.fits.empty() ? as_read : verdict.fits.front();
  std::vector<const orv_bare_reading*> looked;
  if (!verdict.fits.empty()) {
    for (const orv_bare_reading& r : verdict.fits) looked.push_back(&r);
  } else {
    for (size_t i = 0; i < candidates.size(); ++i)
      if (placed[i]) looked.push_back(&candidates[i]);
  }
  int64_t unsure = highest == std::numeric_limits<int64_t>::max() ? highest : highest + 1;
  for (size_t i = 0; i < hole.counts.size(); ++i) {
    bool parted = looked.size() < 2;
    for (const orv_bare_reading* r : looked) parted = parted || r->places[i] != looked.front()->places[i];
    if (!parted) continue;
    for (const orv_bare_reading* r : looked) unsure = std::min(unsure, r->places[i]);
  }
  verdict.unsure_from = unsure;
  return verdict;
}

bool orv_bare_hole_may_open(const orv_bare_numbering& numbering, const orv_bare_before& before,
                            const orv_bare_unit& unit, int64_t count) {
  if (before.reference_frame_num && !numbering.gaps_allowed) {
    const uint32_t apart = frame_num_distance(unit.frame_num, *before.reference_frame_num, numbering.log2_max_frame_num);
    if (apart != 1) return true;
    if (*before.reference_frame_num == 0 && !before.reference_idr && unit.frame_num == 1) return true;
  }
  // A count that leaves 32 bits, or a place taken already: the counts as read do not fit.
  if (!in_count_range(count)) return true;
  orv_display_order order = before.order;
  const int64_t place = order.next(static_cast<int32_t>(count), false);
  return std::find(before.shown.begin(), before.shown.end(), place) != before.shown.end();
}

orv_bare_before orv_bare_count::before() const {
  orv_bare_before b;
  b.order = order_;
  b.shown.assign(shown_.begin(), shown_.end());
  b.reference_frame_num = reference_frame_num_;
  b.reference_idr = reference_idr_;
  return b;
}

void orv_bare_count::take(const orv_bare_verdict& verdict, const orv_bare_hole& hole) {
  if (verdict.what == orv_bare_verdict::kind::whole) return;
  // The frame numbers go on from the last reference picture the reading lost before the unit.
  reference_frame_num_ = frame_num_distance(hole.unit.frame_num, 1, hole.numbering.log2_max_frame_num);
  reference_idr_ = verdict.reading.idr_lost && hole.unit.frame_num == 1;
  if (!verdict.reading.idr_lost) return;
  int64_t shift;
  shift_ = __builtin_add_overflow(shift_, verdict.reading.shift, &shift)
               ? (verdict.reading.shift > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min())
               : shift;
  order_.idr_lost();
}

std::optional<int64_t> orv_bare_count::place(int64_t count, bool idr, const std::optional<orv_bare_unit>& unit) {
  if (idr) shift_ = 0;
  if (!in_count_range(count)) return std::nullopt;
  const int64_t place = order_.next(static_cast<int32_t>(count), idr);
  shown_.push_back(place);
  if (shown_.size() > kShownPlaces) shown_.pop_front();
  if (idr) {
    reference_frame_num_ = 0;
    reference_idr_ = true;
  } else if (!unit) {
    // A unit whose frame number is not known (a field, a header that cannot be read): the frame
    // numbers tell nothing until the next reference frame.
    reference_frame_num_.reset();
  } else if (unit->reference) {
    reference_frame_num_ = unit->frame_num;
    reference_idr_ = false;
  }
  return place;
}
