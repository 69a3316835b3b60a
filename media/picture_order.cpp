/*
 * Computes H.264 picture order counts frame by frame in decoding order (types 0 and 2) and flags
 * frames whose times contradict the display order those counts prove.
 */
#include "media/picture_order.h"

#include <algorithm>

std::optional<int64_t> orv_picture_order_count::next(const orv_order_unit& u) {
  if (n_.poc_type == 2) {
    // Clamped at 32 so the shift stays defined for any header value.
    const int64_t max_frame_num = int64_t{1} << std::min<uint32_t>(n_.log2_max_frame_num, 32);
    if (u.idr) {
      frame_num_offset_ = 0;
    } else if (u.frame_num < prev_frame_num_) {
      // A lower frame number means it wrapped: with log2 4 (16), frame 15 then reference frame 1
      // gives offset 16 and count 2*(16+1)=34.
      frame_num_offset_ += max_frame_num;
    }
    prev_frame_num_ = u.idr ? 0 : u.frame_num;
    return u.idr ? 0 : 2 * (frame_num_offset_ + u.frame_num) - (u.reference ? 0 : 1);
  }
  if (n_.poc_type != 0 || !u.poc_lsb) return std::nullopt;
  const int64_t max_lsb = int64_t{1} << std::min<uint32_t>(n_.log2_max_poc_lsb, 32);
  const int64_t lsb = *u.poc_lsb;
  int64_t msb = 0;  // an IDR picture's high part
  if (!u.idr) {
    msb = prev_msb_;
    // An lsb jump of at least half the range counts as a wrap into the next or previous high part.
    if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2)
      msb += max_lsb;
    else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2)
      msb -= max_lsb;
  }
  // Only reference and IDR pictures set the base later frames are counted from.
  if (u.reference || u.idr) {
    prev_msb_ = msb;
    prev_lsb_ = lsb;
  }
  return msb + lsb;
}

bool orv_order_times::next(std::optional<int64_t> count, std::optional<int64_t> time, bool idr) {
  if (idr) period_.clear();
  if (!count || !time) return false;
  bool contradicts = false;
  for (const seen& s : period_) contradicts = contradicts || (s.count > *count && s.time < *time);
  // Only the last 32 frames are kept.
  if (period_.size() == kKept) period_.pop_front();
  period_.push_back({*count, *time});
  return contradicts;
}
