#include "media/bare_holes.h"

#include <algorithm>
#include <limits>
#include <set>

namespace {

// Places given to the last units that a hole reading looks at.
constexpr size_t kShownPlaces = 64;

constexpr int64_t kLowestCount = std::numeric_limits<int32_t>::min();
constexpr int64_t kHighestCount = std::numeric_limits<int32_t>::max();
constexpr int64_t kTop = std::numeric_limits<int64_t>::max();

bool in_count_range(int64_t c) { return c >= kLowestCount && c <= kHighestCount; }

// a - b, or none where 64 bits cannot hold it.
std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return std::nullopt;
  return d;
}

// (a - b) modulo 2^log2.
uint32_t frame_num_distance(uint32_t a, uint32_t b, uint32_t log2) {
  const uint64_t mask = (uint64_t{1} << std::min<uint32_t>(log2, 32)) - 1;
  return static_cast<uint32_t>((uint64_t{a} - uint64_t{b}) & mask);
}

// The units a hole reading looks at: the unit after the hole, and those after it whose frame
// numbers go on from it without a loss (the first that shows one opens a hole of its own, whose
// lost frames are not this one's). Their count.
size_t units_looked_at(const orv_bare_hole& hole) {
  const orv_bare_numbering& n = hole.numbering;
  const std::vector<orv_bare_unit>& units = hole.units;
  if (n.gaps_allowed) return units.size();
  // The frame number of the last reference picture: the unit's, or the one before it.
  uint32_t reference = units[0].reference ? units[0].frame_num : frame_num_distance(units[0].frame_num, 1, n.log2_max_frame_num);
  size_t looked = 1;
  for (; looked < units.size(); ++looked) {
    const orv_bare_unit& u = units[looked];
    if (!u.framed || frame_num_distance(u.frame_num, reference, n.log2_max_frame_num) != 1) break;
    if (u.reference) reference = u.frame_num;
  }
  return looked;
}

// The places a reading gives the units: none where a count leaves 32 bits.
struct placement {
  std::vector<int64_t> places;
  std::optional<int64_t> idr_place;  // the lost IDR picture's
};

std::optional<placement> place_units(const orv_bare_hole& hole, size_t looked, bool idr_lost, int64_t shift) {
  orv_display_order order = hole.before.order;
  placement p;
  if (idr_lost) {
    order.idr_lost();
    p.idr_place = order.highest();
  }
  for (size_t i = 0; i < looked; ++i) {
    const std::optional<int64_t> count = checked_sub(hole.units[i].count, shift);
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
  if (!span || *span == kTop) return kTop;
  return *span + 1 - (last - first);
}

// Whether the placement fits the facts: no place taken twice, among the units, by the lost IDR
// picture or by a unit shown before. Fills the frames lost (`complete`: the units looked at run
// to the next IDR picture or the end), the place they are counted up to, and the places taken
// (sorted, unique).
bool fits(const orv_bare_hole& hole, const placement& p, bool complete, int64_t& frames_lost, int64_t& counted_to,
          std::vector<int64_t>& taken) {
  const std::set<int64_t> before(hole.before.shown.begin(), hole.before.shown.end());
  std::set<int64_t> units;
  for (const int64_t place : p.places) {
    if (!units.insert(place).second || before.count(place) || (p.idr_place && place == *p.idr_place)) return false;
  }
  taken.assign(before.begin(), before.end());
  taken.insert(taken.end(), units.begin(), units.end());
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  const int64_t highest = hole.before.order.highest();
  const int64_t after = highest == kTop ? highest : highest + 1;
  const int64_t last = *units.rbegin();
  // Frames lost: counted up to the highest place a unit takes, where more units follow only up to
  // the last unit whose places and those of the units before it all lie below the places of
  // the units after it (the units after those may fill the places above).
  counted_to = last;
  if (!complete) {
    counted_to = after - 1;
    int64_t below = std::numeric_limits<int64_t>::min();
    for (size_t k = 0; k + 1 < p.places.size(); ++k) {
      below = std::max(below, p.places[k]);
      if (below < *std::min_element(p.places.begin() + static_cast<std::ptrdiff_t>(k) + 1, p.places.end()))
        counted_to = below;
    }
  }
  frames_lost = empty_places(after, counted_to, taken);
  return true;
}

// What keeps a reading whose units take their places from proving its count. `lowest`: the
// lowest place its lost frames may take; `counted_to` and `taken` as fits() gives them;
// `bounded`: no lost frame may lie after the places counted (more units follow, or the next IDR
// picture).
orv_bare_reading::doubt doubt_of(const orv_bare_hole& hole, const orv_bare_reading& r, int64_t lowest,
                                 int64_t counted_to, const std::vector<int64_t>& taken, bool bounded,
                                 std::optional<int64_t> idr_place) {
  using doubt = orv_bare_reading::doubt;
  const orv_bare_numbering& n = hole.numbering;
  if (n.poc_type == 0) {
    if (idr_place && *std::min_element(r.places.begin(), r.places.end()) < *idr_place) return doubt::wrapped;
    // The places the hole spans: from the lowest its lost frames may take to the unit's, and at
    // least one for each reference picture lost and one for the unit.
    const std::optional<int64_t> apart = checked_sub(r.places.front(), lowest);
    const int64_t spanned = apart && *apart < kTop ? std::max<int64_t>(*apart + 1, int64_t{r.references_lost} + 1) : kTop;
    const int64_t half = (int64_t{1} << std::min<uint32_t>(n.log2_max_poc_lsb, 32)) / 2;
    int64_t counts;
    if (__builtin_mul_overflow(spanned, hole.before.order.step(), &counts) || counts >= half) return doubt::wrapped;
  }
  if (bounded && empty_places(lowest, counted_to, taken) < int64_t{r.references_lost}) return doubt::unplaced;
  return doubt::none;
}

// The unit's picture order count as counted from an IDR picture just before it.
struct after_idr {
  bool possible = false;         // its frame number lets an IDR picture be lost just before it
  std::optional<int64_t> count;  // its count so, where it can be read
};

after_idr count_after_idr(const orv_bare_numbering& n, const orv_bare_unit& u) {
  after_idr a;
  // A picture after an IDR picture has frame number 1 or more: the IDR picture takes 0.
  a.possible = u.frame_num != 0;
  if (!a.possible) return a;
  // A counter starts as after an IDR picture of count 0.
  a.count = orv_picture_order_count(n).next(orv_order_unit{false, u.frame_num, u.reference, u.poc_lsb});
  return a;
}

}  // namespace

orv_bare_verdict orv_read_bare_hole(const orv_bare_hole& hole) {
  orv_bare_verdict verdict;
  if (hole.units.empty() || !hole.units[0].framed) return verdict;
  const orv_bare_numbering& n = hole.numbering;
  const orv_bare_before& before = hole.before;
  const orv_bare_unit& unit = hole.units[0];
  const int64_t highest = before.order.highest();
  const size_t looked = units_looked_at(hole);
  const bool complete = hole.complete && looked == hole.units.size();

  // The counts as read: the frame numbers tell how many reference pictures were lost.
  orv_bare_reading as_read;
  const bool numbered = before.reference_frame_num && !n.gaps_allowed;
  const uint32_t apart = numbered ? frame_num_distance(unit.frame_num, *before.reference_frame_num, n.log2_max_frame_num) : 1;
  const bool references_lost = apart != 1;
  as_read.references_lost = references_lost ? frame_num_distance(apart, 1, n.log2_max_frame_num) : 0;
  // A reference picture lost lies in the places counted, unless the units reach the end of the
  // stream: then it may have been shown after them, with nothing to misplace.
  const bool bounded = !complete || hole.idr_follows;
  int64_t counted_to = 0;
  std::vector<int64_t> taken;
  const std::optional<placement> read = place_units(hole, looked, false, 0);
  const bool read_fits = read && fits(hole, *read, complete, as_read.frames_lost, counted_to, taken);
  if (read) as_read.places = read->places;
  if (read_fits) {
    // A reference picture decoded after the last one before the hole is shown above the places
    // given before that one, or at the lowest place a unit takes.
    const int64_t floor = before.reference_floor == kTop ? kTop : before.reference_floor + 1;
    const int64_t lowest = std::min(floor, *std::min_element(as_read.places.begin(), as_read.places.end()));
    as_read.doubted = doubt_of(hole, as_read, lowest, counted_to, taken, bounded, before.idr_place);
  }
  // Frame number 1 after a reference picture of frame number 0 that is no IDR picture: the unit
  // may follow a lost IDR picture whose frame numbers line up, which shows only as a place the
  // counts as read leave empty before it.
  bool lined_up_loss = false;
  if (numbered && before.reference_frame_num == 0u && !before.reference_idr && unit.frame_num == 1 && read) {
    const int64_t own = read->places.front();
    const int64_t taken_before = std::count_if(read->places.begin(), read->places.end(),
                                               [&](int64_t p) { return p > highest && p < own; });
    lined_up_loss = own > highest && own - highest - 1 > taken_before;
  }
  if (!references_lost && read_fits && !lined_up_loss) return verdict;

  std::vector<orv_bare_reading> candidates{as_read};
  std::vector<bool> placed{read.has_value()};
  if (read_fits) verdict.fits.push_back(as_read);
  // An IDR picture lost just before the unit, and the reference pictures its frame number counts
  // after it. Where the unit's count cannot be read as counted from one (picture order count type
  // 1), nothing tells it apart from the counts as read: no count is proven.
  const after_idr after = count_after_idr(n, unit);
  const bool unread = after.possible && !after.count;
  if (after.count) {
    orv_bare_reading lost;
    lost.idr_lost = true;
    lost.references_lost = unit.frame_num;
    const std::optional<int64_t> shift = checked_sub(unit.count, *after.count);
    const std::optional<placement> p = shift ? place_units(hole, looked, true, *shift) : std::nullopt;
    if (p) {
      lost.shift = *shift;
      lost.places = p->places;
      // The pictures after the lost IDR picture are shown from its place on.
      if (fits(hole, *p, complete, lost.frames_lost, counted_to, taken)) {
        lost.doubted = doubt_of(hole, lost, *p->idr_place, counted_to, taken, bounded, p->idr_place);
        verdict.fits.push_back(lost);
      }
    }
    candidates.push_back(lost);
    placed.push_back(p.has_value());
  }

  const bool doubted = std::any_of(verdict.fits.begin(), verdict.fits.end(),
                                   [](const orv_bare_reading& r) { return r.doubted != orv_bare_reading::doubt::none; });
  if (!unread && !doubted &&
      (verdict.fits.size() == 1 || (verdict.fits.size() == 2 && verdict.fits[0].places == verdict.fits[1].places))) {
    verdict.what = orv_bare_verdict::kind::counted;
    verdict.reading = verdict.fits.front();
    return verdict;
  }
  // More than one count fits, none, or one in doubt: the units are placed by the first that fits
  // (the counts as read where none does). Nothing is sure from the place after those given
  // before the unit (where a lost IDR picture would lie), or from the first place the readings
  // part at if lower.
  verdict.what = orv_bare_verdict::kind::uncounted;
  verdict.reading = verdict.fits.empty() ? as_read : verdict.fits.front();
  std::vector<const orv_bare_reading*> parting;
  if (!verdict.fits.empty()) {
    for (const orv_bare_reading& r : verdict.fits) parting.push_back(&r);
  } else {
    for (size_t i = 0; i < candidates.size(); ++i)
      if (placed[i]) parting.push_back(&candidates[i]);
  }
  int64_t unsure = highest == kTop ? highest : highest + 1;
  for (size_t i = 0; i < looked; ++i) {
    bool parted = parting.size() < 2;
    for (const orv_bare_reading* r : parting) parted = parted || r->places[i] != parting.front()->places[i];
    if (!parted) continue;
    for (const orv_bare_reading* r : parting) unsure = std::min(unsure, r->places[i]);
  }
  verdict.unsure_from = unsure;
  return verdict;
}

bool orv_bare_hole_may_open(const orv_bare_numbering& numbering, const orv_bare_before& before,
                            const orv_bare_unit& unit) {
  if (!unit.framed) return false;
  if (before.reference_frame_num && !numbering.gaps_allowed) {
    const uint32_t apart = frame_num_distance(unit.frame_num, *before.reference_frame_num, numbering.log2_max_frame_num);
    if (apart != 1) return true;
    if (*before.reference_frame_num == 0 && !before.reference_idr && unit.frame_num == 1) return true;
  }
  // A count that leaves 32 bits, or a place taken already: the counts as read do not fit.
  if (!in_count_range(unit.count)) return true;
  orv_display_order order = before.order;
  const int64_t place = order.next(static_cast<int32_t>(unit.count), false);
  return std::find(before.shown.begin(), before.shown.end(), place) != before.shown.end();
}

orv_bare_before orv_bare_count::before() const {
  orv_bare_before b;
  b.order = order_;
  b.shown.assign(shown_.begin(), shown_.end());
  b.reference_frame_num = reference_frame_num_;
  b.reference_idr = reference_idr_;
  b.reference_floor = reference_floor_;
  b.idr_place = idr_place_;
  return b;
}

void orv_bare_count::take(const orv_bare_verdict& verdict, const orv_bare_hole& hole) {
  if (verdict.what == orv_bare_verdict::kind::whole || hole.units.empty()) return;
  // The frame numbers go on from the last reference picture the reading lost before the unit.
  const uint32_t frame_num = hole.units[0].frame_num;
  reference_frame_num_ = frame_num_distance(frame_num, 1, hole.numbering.log2_max_frame_num);
  reference_idr_ = verdict.reading.idr_lost && frame_num == 1;
  if (!verdict.reading.idr_lost) return;
  // The lost IDR picture is shown after every place given before it.
  reference_floor_ = order_.highest();
  int64_t shift;
  if (__builtin_add_overflow(shift_, verdict.reading.shift, &shift))
    shift = verdict.reading.shift > 0 ? kTop : std::numeric_limits<int64_t>::min();
  shift_ = shift;
  order_.idr_lost();
  idr_place_ = order_.highest();
}

std::optional<int64_t> orv_bare_count::place(const orv_bare_unit& unit, bool idr) {
  if (idr) shift_ = 0;
  if (!in_count_range(unit.count)) return std::nullopt;
  const int64_t highest = order_.highest();
  const int64_t place = order_.next(static_cast<int32_t>(unit.count), idr);
  shown_.push_back(place);
  if (shown_.size() > kShownPlaces) shown_.pop_front();
  if (idr) {
    reference_frame_num_ = 0;
    reference_idr_ = true;
    reference_floor_ = highest;
    idr_place_ = place;
  } else if (!unit.framed) {
    // A unit whose frame number is not known (a field, a header that cannot be read): the frame
    // numbers tell nothing until the next reference frame.
    reference_frame_num_.reset();
  } else if (unit.reference) {
    reference_frame_num_ = unit.frame_num;
    reference_idr_ = false;
    reference_floor_ = highest;
  }
  return place;
}
