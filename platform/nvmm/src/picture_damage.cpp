#include "picture_damage.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/time_math.h"

namespace nvmm {

UnitReferences readUnitReferences(const uint8_t* data, size_t size, bool hevc, ParameterSets* sets) {
  UnitReferences unit;
  bool slice_seen = false;
  orv_h264::forEachNalUnit(data, size, [&](const uint8_t* nal, size_t bytes) {
    if (hevc) {
      const int type = (nal[0] >> 1) & 0x3F;
      if (type > 31) return;  // not a picture's slice
      unit.reference = true;
      if (type >= 16 && type <= 20) unit.idr = true;  // BLA_W_LP to IDR_N_LP
      if (type == 21) unit.recovery = true;           // CRA_NUT
      return;
    }
    const int type = nal[0] & 0x1F;
    const int ref_idc = (nal[0] >> 5) & 3;
    if (type >= 1 && type <= 5) {  // coded slices and slice data partitions
      unit.reference |= ref_idc != 0;
      unit.idr |= type == 5;
      unit.h264_slice = true;
      // The first slice header of the unit (every slice of a picture has its frame_num).
      if (sets && !slice_seen && type != 3 && type != 4) {
        slice_seen = true;
        orv_h264::SliceHeader header;
        if (orv_h264::readSliceHeader(nal, bytes, *sets, header)) {
          unit.frame_num = header.frame_num;
          unit.field = header.field;
          unit.max_frame_num = uint32_t{1} << header.numbering.log2_max_frame_num;
          unit.gaps_allowed = header.numbering.gaps_allowed;
        }
      }
    } else if (sets && (type == 7 || type == 8)) {
      sets->read(nal, bytes);
    } else if (type == 6 && !unit.recovery_frames) {
      if (const std::optional<orv_h264::RecoveryPoint> point = orv_h264::readRecoveryPoint(nal + 1, bytes - 1)) {
        unit.recovery_frames = point->frames;
        unit.recovery = point->frames == 0;
        unit.broken_link = point->broken_link;
      }
    }
  });
  return unit;
}

bool dropImpossibleIdrSlices(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  std::vector<std::pair<size_t, size_t>> dropped;  // [from, to) of each
  orv_h264::forEachNalUnit(data, size, [&](const uint8_t* nal, size_t bytes) {
    if ((nal[0] & 0x1F) != 5) return;
    bool impossible = (nal[0] & 0x60) == 0;  // nal_ref_idc 0
    const std::vector<uint8_t> header = orv_h264::rbsp(nal + 1, std::min<size_t>(bytes - 1, 16));
    orv_h264::BitReader bits(header.data(), header.size());
    uint32_t first_mb, slice_type;
    if (bits.ue(first_mb) && bits.ue(slice_type)) impossible = impossible || (slice_type % 5 != 2 && slice_type % 5 != 4);
    if (!impossible) return;
    // The unit with its start code (four bytes with a zero before it); the zero bytes after it
    // are not the unit's (they start the next one).
    const size_t at = static_cast<size_t>(nal - data);
    const size_t from = at >= 4 && data[at - 4] == 0 ? at - 4 : at - 3;
    dropped.emplace_back(from, at + bytes);
  });
  if (dropped.empty()) return false;
  out.clear();
  size_t from = 0;
  for (const auto& [begin, end] : dropped) {
    out.insert(out.end(), data + from, data + begin);
    from = end;
  }
  out.insert(out.end(), data + from, data + size);
  return true;
}

void DamageSpread::unitStarts(const UnitReferences& unit, int64_t pts, bool reference_lost) {
  const uint64_t number = units_++;
  reference_ = unit.reference;
  frame_ = unit.h264_slice && !(unit.frame_num && unit.field);
  pts_ = pts;
  recovered_.reset();
  // Without gaps allowed, a picture's frame_num is that of the last reference picture (a
  // picture that is no reference, or the second field of a pair), or the one after it: any
  // other tells a reference picture in between that never came.
  missing_ = !unit.idr && !unit.gaps_allowed && unit.frame_num && prev_ref_frame_num_ &&
             *unit.frame_num != *prev_ref_frame_num_ && *unit.frame_num != (*prev_ref_frame_num_ + 1) % unit.max_frame_num;
  missing_ = missing_ || (reference_lost && !unit.idr);
  if (missing_) {
    // Where the missing picture lay against the last recovery point is not known: both the
    // pictures shown before it and the others may be predicted from it. A gradual recovery under
    // way counted on it.
    trailing_ = true;
    if (recovery_pts_ != kNone) leading_ = true;
    gradual_.reset();
  }
  if (unit.idr || unit.reference) prev_ref_frame_num_ = unit.frame_num;
  if (unit.idr) {
    trailing_ = leading_ = false;
    recovery_pts_ = kNone;
    gradual_.reset();
    return;
  }
  if (unit.broken_link) {
    // Joined to another stream here: what is decoded from here on may be predicted from pictures
    // of the other one, up to this unit's recovery point.
    trailing_ = true;
    gradual_.reset();
  }
  // The recovery point of a gradual recovery under way: the first reference frame with the
  // frame_num it names. The pictures decoded since its SEI were damaged only by what came before
  // it.
  if (gradual_ && unit.reference && unit.frame_num == gradual_->target) {
    if (pts != kNone) {
      recovered_ = gradual_->since;
      recoverAt(pts);
    }
    gradual_.reset();
  }
  if (unit.recovery && pts != kNone) {
    recoverAt(pts);
    gradual_.reset();
  } else if (unit.recovery_frames && *unit.recovery_frames > 0 && unit.frame_num &&
             *unit.recovery_frames < unit.max_frame_num) {
    // A gradual recovery: decoding that starts here is right again at the reference frame
    // recovery_frame_cnt frame numbers on. Of two under way, the one whose point comes first
    // holds.
    const uint32_t frames = *unit.recovery_frames, max = unit.max_frame_num;
    if (!gradual_ || (gradual_->target + max - *unit.frame_num) % max > frames)
      gradual_ = Gradual{number, (*unit.frame_num + frames) % max};
  }
}

void DamageSpread::recoverAt(int64_t pts) {
  // The pictures shown before this one may still be predicted from what came before it (the
  // leading pictures of an earlier recovery point are shown before those, so are no longer
  // referred to). Without a time, the pictures shown before it cannot be told from the others:
  // the damage stays for all of them (the callers recover only at a unit with a time).
  leading_ = trailing_;
  trailing_ = false;
  recovery_pts_ = pts;
}

bool DamageSpread::pictureLost() {
  if (!frame_) return false;
  pictureDamaged();
  return true;
}

void DamageSpread::pictureDamaged() {
  if (!reference_) return;
  pictureLeftOut();
  // A gradual recovery under way counted on this picture being whole.
  gradual_.reset();
}

void DamageSpread::pictureLeftOut() {
  if (!reference_) return;
  (leading() ? leading_ : trailing_) = true;
}

void PictureLedger::unitStarts(const UnitReferences& unit, int64_t pts) {
  Unit u;
  u.seq = next_seq_++;
  u.refs = unit;
  u.pts = pts;
  u.before = spread_;
  units_.push_back(u);
  spread_.unitStarts(unit, pts);
  if (const std::optional<uint64_t> since = spread_.recovered()) recover(*since, pts);
  while (units_.size() > kUnitsKept) {
    if (units_.front().picture) {
      const auto p = pictures_.find(*units_.front().picture);
      if (p != pictures_.end()) p->second.seq.reset();
    }
    units_.pop_front();
  }
}

uint64_t PictureLedger::pictureStarted() {
  const uint64_t id = next_picture_++;
  Picture& p = pictures_[id];
  p.inherited = spread_.inherited();
  p.recovering = spread_.recovering();
  if (!units_.empty()) {
    Unit& u = units_.back();
    // A picture started before it in the same unit is one the codec made up: it is never handed
    // out, and no loss is looked for at it.
    if (u.picture) {
      const auto earlier = pictures_.find(*u.picture);
      if (earlier != pictures_.end()) earlier->second.seq.reset();
    }
    u.picture = id;
    p.seq = u.seq;
    p.pts = u.pts;
  }
  return id;
}

void PictureLedger::unitDecoded(bool started, bool damaged) {
  Unit* u = units_.empty() ? nullptr : &units_.back();
  if (!started && spread_.pictureLost()) {
    if (u) u->lost = true;
    return;
  }
  if (!damaged) return;
  spread_.pictureDamaged();
  if (u) u->damaged = true;
}

void PictureLedger::forget(uint64_t picture) { pictures_.erase(picture); }

PictureLedger::Unit* PictureLedger::unit(uint64_t seq) {
  if (units_.empty() || seq < units_.front().seq || seq > units_.back().seq) return nullptr;
  return &units_[static_cast<size_t>(seq - units_.front().seq)];
}

void HandOutRhythm::add(int64_t apart) {
  if (apart <= 0) return;
  intervals_.push_back(apart);
  if (intervals_.size() > kKept) intervals_.pop_front();
}

namespace {

// The mean of intervals above 0, summed as quotients and remainders so that no sum overflows.
int64_t meanOf(const std::vector<int64_t>& intervals) {
  const int64_t n = static_cast<int64_t>(intervals.size());
  int64_t quotients = 0, remainders = 0;
  for (int64_t d : intervals) {
    quotients += d / n;
    remainders += d % n;
  }
  return quotients + remainders / n;
}

}  // namespace

std::optional<int64_t> HandOutRhythm::usual() const {
  if (intervals_.size() < 2) return std::nullopt;
  const std::vector<int64_t> all(intervals_.begin(), intervals_.end());
  // The holes and pauses by the mean of them all are left out (none where one and a half of it
  // cannot be represented); the shortest interval never is.
  const int64_t mean = meanOf(all);
  const std::optional<int64_t> longest = orv_time_add(mean, mean / 2);
  std::vector<int64_t> kept;
  for (int64_t d : all)
    if (!longest || d <= *longest) kept.push_back(d);
  return meanOf(kept);
}

bool HandOutRhythm::hole(const std::optional<int64_t>& apart) const {
  const std::optional<int64_t> usual_interval = usual();
  if (!usual_interval) return false;
  const std::optional<int64_t> allowed = orv_time_add(*usual_interval, *usual_interval / 2);
  if (!allowed) return false;
  return !apart || *apart > *allowed;
}

void PictureLedger::recover(uint64_t since, int64_t pts) {
  for (auto& [id, pic] : pictures_) {
    if (pic.at == state::lost || pic.recovering != since || pic.pts == kNoTime || pic.pts < pts) continue;
    pic.inherited = false;
    pic.recovering.reset();
  }
}

void PictureLedger::replay(uint64_t from) {
  Unit* first = unit(from);
  if (!first) return;
  DamageSpread s = first->before;
  for (size_t i = static_cast<size_t>(from - units_.front().seq); i < units_.size(); ++i) {
    Unit& u = units_[i];
    u.before = s;  // a loss found later starts from the damage known now
    s.unitStarts(u.refs, u.pts, u.reference_lost);
    if (const std::optional<uint64_t> since = s.recovered()) recover(*since, u.pts);
    if (u.picture) {
      // Every loss found so far is followed again: the spread found now holds all the damage
      // it held before, and more.
      const auto p = pictures_.find(*u.picture);
      if (p != pictures_.end() && p->second.at != state::lost) {
        p->second.inherited = s.inherited();
        p->second.recovering = s.recovering();
      }
    }
    if (u.lost) {
      s.pictureLost();
    } else if (u.damaged) {
      s.pictureDamaged();
    } else if (u.left_out) {
      s.pictureLeftOut();
    }
  }
  spread_ = s;
}

PictureLedger::HandOut PictureLedger::handOut(uint64_t picture) {
  HandOut out;
  const auto it = pictures_.find(picture);
  if (it == pictures_.end()) return out;
  if (it->second.at == state::lost) {
    pictures_.erase(it);
    out.shown = false;
    return out;
  }
  const int64_t p = it->second.pts;
  const int64_t q = last_shown_;
  if (p != kNoTime && q != kNoTime && p > q) {
    // Pictures decoded but not handed out, shown between the last picture handed out and this
    // one, and holes in the times that none of them fills.
    // The first unit decoded after a frame found lost (the first of those shown after a hole).
    uint64_t loss_from = std::numeric_limits<uint64_t>::max();
    std::vector<Picture*> skipped;
    std::vector<int64_t> times{q};
    for (auto& [id, pic] : pictures_) {
      if (pic.at != state::pending || pic.pts == kNoTime || pic.pts <= q || pic.pts >= p) continue;
      skipped.push_back(&pic);
      times.push_back(pic.pts);
    }
    times.push_back(p);
    std::sort(times.begin(), times.end());
    // Holes in the times that no picture decoded fills: frames the stream lacks.
    for (size_t k = 1; k < times.size(); ++k) {
      if (!rhythm_.hole(orv_time_sub(times[k], times[k - 1]))) continue;
      // The first unit decoded of those shown after the hole: the pictures decoded from it on
      // may be predicted from the frame the hole held.
      const auto shownAfter = [&](const Unit& u) { return u.pts != kNoTime && u.pts > times[k - 1]; };
      const auto first = std::find_if(units_.begin(), units_.end(), shownAfter);
      if (first == units_.end() || first->refs.idr) continue;
      const UnitReferences& r = first->refs;
      if (r.h264_slice && r.frame_num && !r.gaps_allowed) {
        // Frame numbers that leave no gap show that no reference picture was lost but an IDR
        // picture, which resets them: the picture decoded first after it carries 0 or 1. An IDR
        // picture lost in the hole was decoded after every picture shown before it (the codec
        // hands those out ahead of it), and before every picture shown after it. A picture shown
        // before the hole but decoded after this one (the B frames shown before a P frame,
        // decoded after it) shows that no IDR picture fits there; else this one is the picture
        // decoded first after the hole, and any number other than 0 and 1 shows the same.
        const bool decoded_ahead = std::any_of(std::next(first), units_.end(), [&](const Unit& u) {
          return u.pts != kNoTime && u.pts <= times[k - 1];
        });
        if (decoded_ahead || *r.frame_num > 1) continue;
      }
      first->reference_lost = true;
      loss_from = std::min(loss_from, first->seq);
    }
    const bool loss_found = loss_from != std::numeric_limits<uint64_t>::max();
    if (loss_found) replay(loss_from);
    const auto decodedBeforeTheLoss = [&](const Picture* pic) {
      return loss_found && pic->seq && *pic->seq < loss_from;
    };
    if (it->second.inherited && std::any_of(skipped.begin(), skipped.end(), decodedBeforeTheLoss)) {
      // This picture is predicted from a lost one, and a picture decoded before the loss and
      // shown before this one is still to come: a lost IDR picture leaves the codec counting the
      // display order afresh, so it hands the pictures decoded after the loss out ahead of those
      // decoded before it. This one is left out (it is damaged, and shows no more than a hole
      // would), and those are waited for.
      pictures_.erase(it);
      out.shown = false;
      trim();
      return out;
    }
    // Otherwise they never come: the codec hands out in display order. A reference among them
    // is lost to the pictures decoded after it.
    std::optional<uint64_t> left_from;
    for (Picture* pic : skipped) {
      pic->at = state::lost;
      Unit* u = pic->seq ? unit(*pic->seq) : nullptr;
      if (u && u->refs.reference) {
        u->left_out = true;
        left_from = std::min(left_from.value_or(u->seq), u->seq);
      }
    }
    if (left_from) replay(*left_from);
    if (const std::optional<int64_t> apart = orv_time_sub(p, q)) rhythm_.add(*apart);
  }
  if (p != kNoTime && (q == kNoTime || p > q)) last_shown_ = p;
  out.damaged = it->second.inherited;
  pictures_.erase(it);
  trim();
  return out;
}

void PictureLedger::trim() {
  // A loss found at a later hand-out reaches back to pictures not handed out yet and to the
  // units shown after the last picture handed out; the units before both are done with.
  while (units_.size() > 1) {
    const Unit& u = units_.front();
    const bool waiting = u.picture && pictures_.count(*u.picture) && pictures_.at(*u.picture).at == state::pending;
    const bool ahead = u.pts != kNoTime && (last_shown_ == kNoTime || u.pts > last_shown_);
    if (waiting || ahead) break;
    units_.pop_front();
  }
}

}  // namespace nvmm
