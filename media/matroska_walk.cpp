#include "media/matroska_walk.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// Element IDs (with their length markers, as they are written).
constexpr uint32_t kSeekHead = 0x114D9B74;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTimecodeScale = 0x2AD7B1;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kTrackNumber = 0xD7;
constexpr uint32_t kTrackType = 0x83;
constexpr uint32_t kClusterTime = 0xE7;
constexpr uint32_t kChapters = 0x1043A770;
constexpr uint32_t kAttachments = 0x1941A469;
constexpr uint64_t kVideoTrack = 1;

// The elements that only a segment holds: one of them ends a cluster of unknown size.
bool top_level(uint32_t id) {
  return id == orv_matroska_walk::kCluster || id == kSeekHead || id == kInfo || id == kTracks ||
         id == orv_matroska_walk::kCues || id == orv_matroska_walk::kTags || id == kChapters || id == kAttachments;
}

// The length of a variable-size integer from its first byte (1 to 8); 0 for the byte 0.
int vint_length(uint8_t first) {
  for (int length = 1; length <= 8; ++length)
    if (first & (0x80 >> (length - 1))) return length;
  return 0;
}

}  // namespace

bool orv_matroska_walk::fail() {
  lost_ = true;
  return false;
}

orv_matroska_walk::step orv_matroska_walk::lose() {
  // The innermost cluster, where its size is known and the place lies inside it.
  auto cluster = std::find_if(open_.rbegin(), open_.rend(), [](const open_element& e) { return e.id == kCluster; });
  if (cluster == open_.rend() || cluster->end == kUnknown || at_ >= cluster->end) {
    lost_ = true;
    return step::lost;
  }
  const uint64_t end = cluster->end;
  if (!skipped_) skipped_ = std::make_pair(at_, end);
  skipped_->second = end;
  open_.erase(std::prev(cluster.base()), open_.end());
  at_ = end;
  stepped_over_ = kCluster;
  partial_ = false;
  return step::element;
}

void orv_matroska_walk::take_skipped(passed& missed) {
  if (!skipped_) return;
  if (!missed.skipped) missed.skipped_from = skipped_->first;
  missed.skipped = true;
  missed.skipped_to = skipped_->second;
  skipped_.reset();
}

void orv_matroska_walk::close_ended() {
  while (!open_.empty() && open_.back().end != kUnknown && at_ >= open_.back().end) {
    if (open_.back().id == kTrackEntry && entry_number_) {
      tracks_.insert(*entry_number_);
      if (entry_type_ == kVideoTrack) video_tracks_.insert(*entry_number_);
    }
    open_.pop_back();
  }
}

std::optional<uint64_t> orv_matroska_walk::read_uint(uint64_t at, uint64_t size) {
  if (size > 8) return std::nullopt;
  uint8_t bytes[8];
  if (read_(at, bytes, size) != size) return std::nullopt;
  uint64_t v = 0;
  for (uint64_t i = 0; i < size; ++i) v = (v << 8) | bytes[i];
  return v;
}

orv_matroska_walk::block orv_matroska_walk::read_block(uint32_t id, uint64_t at, uint64_t end) {
  block b;
  b.id = id;
  b.data = at;
  b.end = end;
  // Its track number (a variable-size integer), its time from the cluster's (16 bits, signed),
  // its flags, and with lacing the number of frames less one.
  uint8_t h[12] = {};
  const uint64_t room = end - at;
  const size_t got = read_(at, h, static_cast<size_t>(std::min<uint64_t>(room, sizeof h)));
  const int length = got > 0 ? vint_length(h[0]) : 0;
  if (length > 0 && got >= static_cast<size_t>(length) + 3) {
    uint64_t track = h[0] & (0xFF >> length);
    for (int i = 1; i < length; ++i) track = (track << 8) | h[i];
    b.track = track;
    const int16_t relative = static_cast<int16_t>((h[length] << 8) | h[length + 1]);
    const uint8_t flags = h[length + 2];
    if (flags & 0x06) b.frames = got > static_cast<size_t>(length) + 3 ? h[length + 3] + 1u : 1u;
    if (cluster_time_ && *cluster_time_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      const __int128 ticks = static_cast<__int128>(*cluster_time_) + relative;
      const __int128 ns = ticks * static_cast<__int128>(timecode_scale_);
      const __int128 us = (ns + (ns >= 0 ? 500 : -500)) / 1000;
      if (us > std::numeric_limits<int64_t>::min() && us <= std::numeric_limits<int64_t>::max())
        b.time_us = static_cast<int64_t>(us);
    }
  }
  uint8_t last = 0;
  b.whole = read_(end - 1, &last, 1) == 1;
  return b;
}

orv_matroska_walk::step orv_matroska_walk::next(block& b) {
  close_ended();
  uint8_t h[12];
  const size_t got = read_(at_, h, sizeof h);
  partial_ = false;
  if (got == 0) return step::end;
  const int id_length = vint_length(h[0]);
  if (id_length == 0 || id_length > 4) return lose();
  if (got < static_cast<size_t>(id_length) + 1) {
    partial_ = true;
    return step::end;
  }
  const int size_length = vint_length(h[id_length]);
  if (size_length == 0) return lose();
  if (got < static_cast<size_t>(id_length + size_length)) {
    partial_ = true;
    return step::end;
  }
  uint32_t id = 0;
  for (int i = 0; i < id_length; ++i) id = (id << 8) | h[i];
  uint64_t size = h[id_length] & (0xFF >> size_length);
  bool all_ones = size == (0xFFu >> size_length);
  for (int i = 1; i < size_length; ++i) {
    size = (size << 8) | h[id_length + i];
    all_ones = all_ones && h[id_length + i] == 0xFF;
  }
  const uint64_t data = at_ + id_length + size_length;

  // An element that only a segment holds ends a cluster of unknown size.
  if (top_level(id))
    while (!open_.empty() && open_.back().id == kCluster && open_.back().end == kUnknown) open_.pop_back();
  const bool parent_known = !open_.empty() && open_.back().end != kUnknown;
  const uint32_t parent = open_.empty() ? 0 : open_.back().id;
  if (all_ones) {
    // Only a segment and a cluster (a live recording's) may leave their size open.
    if (id != kSegment && id != kCluster) return lose();
    if (id == kCluster) cluster_time_.reset();
    open_.push_back({id, kUnknown});
    at_ = data;
    return step::element;
  }
  if (size > std::numeric_limits<uint64_t>::max() - data) return lose();
  const uint64_t end = data + size;
  // An element that runs past the one holding it: a size the walk cannot trust.
  if (parent_known && end > open_.back().end) return lose();

  switch (id) {
    case kSegment:
    case kInfo:
    case kTracks:
    case kCluster:
    case kBlockGroup:
    case kTrackEntry:
      if (id == kCluster) cluster_time_.reset();
      if (id == kTrackEntry) entry_number_.reset(), entry_type_.reset();
      open_.push_back({id, end});
      at_ = data;
      return step::element;
    case kTimecodeScale:
      // A scale of up to 2^63 ns per tick keeps a block's time in nanoseconds within 128 bits.
      if (parent == kInfo)
        if (const auto v = read_uint(data, size);
            v && *v > 0 && *v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          timecode_scale_ = *v;
      break;
    case kTrackNumber:
      if (parent == kTrackEntry) entry_number_ = read_uint(data, size);
      break;
    case kTrackType:
      if (parent == kTrackEntry) entry_type_ = read_uint(data, size);
      break;
    case kClusterTime:
      if (parent == kCluster) cluster_time_ = read_uint(data, size);
      break;
    case kSimpleBlock:
    case kBlock:
      if ((id == kSimpleBlock && parent == kCluster) || (id == kBlock && parent == kBlockGroup)) {
        b = read_block(id, data, end);
        stepped_over_ = id;
        at_ = end;
        return step::block;
      }
      break;
    default:
      break;
  }
  stepped_over_ = id;
  at_ = end;
  return step::element;
}

void orv_matroska_walk::count(const block& b, passed& missed) const {
  const bool video = b.track && (video_track_ ? *b.track == *video_track_ : video_tracks_.count(*b.track) > 0);
  const bool no_track = !b.track || (!tracks_.empty() && tracks_.count(*b.track) == 0);
  if (!video && !no_track) return;
  missed.frames += std::min<uint32_t>(b.frames, std::numeric_limits<uint32_t>::max() - missed.frames);
  // A block that names no track has no time to trust either.
  if (video && missed.first_time_us == INT64_MIN && b.time_us) missed.first_time_us = *b.time_us;
  missed.untimed = missed.untimed || !video || !b.time_us;
}

bool orv_matroska_walk::reach(uint64_t pos, bool video, passed& missed) {
  if (lost_ || finished_) return false;
  if (last_block_ && *last_block_ == pos) return true;  // another frame of a laced block
  for (;;) {
    block b;
    switch (next(b)) {
      case step::lost:
      case step::end:
        return fail();
      case step::element:
        if (at_ > pos) return fail();
        break;
      case step::block:
        if (b.data == pos) {
          take_skipped(missed);
          last_block_ = pos;
          if (video && b.track && !video_track_) video_track_ = b.track;
          return true;
        }
        if (b.data > pos || !b.whole) return fail();
        count(b, missed);
        break;
    }
  }
}

bool orv_matroska_walk::finish(passed& missed) {
  if (lost_) return false;
  if (finished_) return true;
  for (;;) {
    block b;
    const step s = next(b);
    if (s == step::lost) return false;
    if (s == step::end) break;
    take_skipped(missed);
    if (s == step::block) {
      count(b, missed);
      last_ = b;
    }
  }
  finished_ = true;
  const uint64_t size = size_();
  if (last_ && !last_->whole) {
    cut_ = cut{size, last_->end, last_->id};
    return true;
  }
  // The element stepped over last (the cues or the tags after the last cluster, say), or the
  // block passed last, runs past the end: the walk's place is its end, and the elements holding
  // it may have been closed.
  if (at_ > size) {
    cut_ = cut{size, at_, stepped_over_};
    return true;
  }
  for (auto it = open_.rbegin(); it != open_.rend(); ++it)
    if (it->end != kUnknown && it->end > size) {
      cut_ = cut{size, it->end, it->id};
      return true;
    }
  if (partial_) cut_ = cut{size, 0, 0};
  return true;
}
