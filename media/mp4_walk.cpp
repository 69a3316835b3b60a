#include "media/mp4_walk.h"

#include <algorithm>
#include <limits>

namespace {

constexpr uint32_t kExtendedType = orv_box_type("uuid");

// Flags of a track fragment header.
constexpr uint32_t kBaseDataOffset = 0x000001;
constexpr uint32_t kSampleDescription = 0x000002;
constexpr uint32_t kDefaultDuration = 0x000008;
constexpr uint32_t kDefaultSize = 0x000010;
constexpr uint32_t kDefaultFlags = 0x000020;
constexpr uint32_t kBaseIsFragment = 0x020000;

// Flags of a track run.
constexpr uint32_t kDataOffset = 0x000001;
constexpr uint32_t kFirstSampleFlags = 0x000004;
constexpr uint32_t kSampleDuration = 0x000100;
constexpr uint32_t kSampleSize = 0x000200;
constexpr uint32_t kSampleFlags = 0x000400;
constexpr uint32_t kSampleTimeOffset = 0x000800;

}  // namespace

bool orv_mp4_walk::lose() {
  lost_ = true;
  return false;
}

std::optional<uint64_t> orv_mp4_walk::read_number(uint64_t at, int size, uint64_t end) {
  if (size < 1 || size > 8 || at > end || end - at < static_cast<uint64_t>(size)) return std::nullopt;
  uint8_t bytes[8];
  if (read_(at, bytes, static_cast<size_t>(size)) != static_cast<size_t>(size)) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | bytes[i];
  return v;
}

void orv_mp4_walk::close_ended() {
  while (!open_.empty() && open_.back().end != kToTheEnd && at_ >= open_.back().end) {
    // The next track fragment's data begins, unless it says otherwise, where this one's ended.
    if (open_.back().type == kTrackFragment) fragment_data_end_ = next_data_;
    open_.pop_back();
  }
}

bool orv_mp4_walk::read_track_extends(uint64_t data, uint64_t end) {
  // Version and flags, the track, its default sample description, duration, size and flags.
  const auto track = read_number(data + 4, 4, end);
  const auto size = read_number(data + 16, 4, end);
  if (!track || !size) return false;
  default_sizes_[static_cast<uint32_t>(*track)] = static_cast<uint32_t>(*size);
  return true;
}

bool orv_mp4_walk::read_fragment_header(uint64_t data, uint64_t end) {
  const auto flags = read_number(data, 4, end);
  const auto track = read_number(data + 4, 4, end);
  if (!flags || !track) return false;
  const uint32_t f = static_cast<uint32_t>(*flags) & 0xFFFFFF;
  uint64_t at = data + 8;
  // The samples' base: given, the fragment's start, or where the track fragment before ended
  // (the fragment's start for the first).
  uint64_t base = (f & kBaseIsFragment) ? fragment_ : fragment_data_end_;
  if (f & kBaseDataOffset) {
    const auto given = read_number(at, 8, end);
    if (!given) return false;
    base = *given;
    at += 8;
  }
  if (f & kSampleDescription) at += 4;
  if (f & kDefaultDuration) at += 4;
  const auto known = default_sizes_.find(static_cast<uint32_t>(*track));
  default_size_ = known == default_sizes_.end() ? 0 : known->second;
  if (f & kDefaultSize) {
    const auto size = read_number(at, 4, end);
    if (!size) return false;
    default_size_ = static_cast<uint32_t>(*size);
    at += 4;
  }
  if (f & kDefaultFlags) at += 4;
  if (at > end) return false;
  base_ = base;
  next_data_ = base;
  return true;
}

bool orv_mp4_walk::read_track_run(uint64_t data, uint64_t end) {
  const auto flags = read_number(data, 4, end);
  const auto count = read_number(data + 4, 4, end);
  if (!flags || !count) return false;
  const uint32_t f = static_cast<uint32_t>(*flags) & 0xFFFFFF;
  uint64_t at = data + 8;
  __int128 start = next_data_;
  if (f & kDataOffset) {
    const auto offset = read_number(at, 4, end);
    if (!offset) return false;
    start = static_cast<__int128>(base_) + static_cast<int32_t>(static_cast<uint32_t>(*offset));
    at += 4;
  }
  if (f & kFirstSampleFlags) at += 4;
  if (at > end) return false;
  // Each sample's entry: the fields the flags name, four bytes each, the size after the duration.
  const uint32_t fields = !!(f & kSampleDuration) + !!(f & kSampleSize) + !!(f & kSampleFlags) + !!(f & kSampleTimeOffset);
  const uint64_t entry = 4u * fields;
  if (entry > 0 && *count > (end - at) / entry) return false;  // it holds fewer samples than it says
  uint64_t total = 0;
  if (f & kSampleSize) {
    const uint64_t size_at = (f & kSampleDuration) ? 4 : 0;
    uint8_t chunk[4096];
    const uint64_t per_chunk = sizeof chunk / entry;
    for (uint64_t i = 0; i < *count;) {
      const uint64_t n = std::min(per_chunk, *count - i);
      if (read_(at + i * entry, chunk, static_cast<size_t>(n * entry)) != n * entry) return false;
      for (uint64_t k = 0; k < n; ++k) {
        const uint8_t* p = chunk + k * entry + size_at;
        total += static_cast<uint64_t>(p[0]) << 24 | static_cast<uint64_t>(p[1]) << 16 |
                 static_cast<uint64_t>(p[2]) << 8 | p[3];
      }
      i += n;
    }
  } else {
    total = *count * default_size_;
  }
  const __int128 data_end = start + total;
  if (start < 0 || data_end > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) return false;
  next_data_ = static_cast<uint64_t>(data_end);
  if (total > 0) samples_end_ = std::max(samples_end_, next_data_);
  return true;
}

bool orv_mp4_walk::read_contents(uint32_t type, uint64_t data, uint64_t end) {
  switch (type) {
    case kTrackExtends:
      return read_track_extends(data, end);
    case kFragmentHeader:
      return read_fragment_header(data, end);
    case kTrackRun:
      return read_track_run(data, end);
    default:
      return true;
  }
}

bool orv_mp4_walk::next(uint64_t available) {
  close_ended();
  waiting_ = wait::none;
  const uint64_t parent_end = open_.empty() ? kToTheEnd : open_.back().end;
  const uint32_t parent = open_.empty() ? 0 : open_.back().type;
  // Fewer bytes than a header at the end of a box: nothing the box holds (as FFmpeg reads it).
  if (parent_end != kToTheEnd && parent_end - at_ < 8) {
    at_ = parent_end;
    return true;
  }
  uint8_t h[16];
  if (at_ >= available || available - at_ < 8 || read_(at_, h, 8) != 8) {
    waiting_ = wait::header;
    return false;
  }
  uint64_t size = static_cast<uint64_t>(h[0]) << 24 | static_cast<uint64_t>(h[1]) << 16 |
                  static_cast<uint64_t>(h[2]) << 8 | h[3];
  const uint32_t type = static_cast<uint32_t>(h[4]) << 24 | static_cast<uint32_t>(h[5]) << 16 |
                        static_cast<uint32_t>(h[6]) << 8 | h[7];
  uint64_t header = 8;
  if (size == 1) {  // the size follows the type, in 64 bits
    if (available - at_ < 16 || read_(at_ + 8, h + 8, 8) != 8) {
      waiting_ = wait::header;
      return false;
    }
    size = 0;
    for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
    header = 16;
  }
  if (type == kExtendedType) header += 16;
  // A box the format does not allow where it stands: a type of four zero bytes, or a size of 0
  // (the box runs to the end of the file) below the top level, where only the last box may give
  // it. Zeros written over a box leave both: what it held is lost without a word.
  if (type == 0 || (size == 0 && !open_.empty())) return lose();
  uint64_t end = parent_end;  // a size of 0: the box runs to the end of the file
  if (size != 0) {
    if (size < header || size > kToTheEnd - 1 - at_) return lose();
    end = at_ + size;
  }
  // A box that runs past the one holding it: a size the walk cannot trust.
  if (parent_end != kToTheEnd && end > parent_end) return lose();

  const bool container = (type == kMovie && parent == 0) || (type == kMovieExtends && parent == kMovie) ||
                         (type == kFragment && parent == 0) || (type == kTrackFragment && parent == kFragment);
  if (container) {
    if (type == kFragment || type == kMovieExtends) fragmented_ = true;
    if (type == kFragment) fragment_ = fragment_data_end_ = at_;
    if (type == kTrackFragment) {
      default_size_ = 0;
      base_ = next_data_ = fragment_data_end_;
    }
    open_.push_back({type, end});
    at_ += header;
    return true;
  }
  const bool read = (type == kTrackExtends && parent == kMovieExtends) ||
                    ((type == kFragmentHeader || type == kTrackRun) && parent == kTrackFragment);
  if (read) {
    if (end == kToTheEnd || end - at_ > kLargestRead) return lose();
    if (end > available) {
      waiting_ = wait::contents;
      waiting_type_ = type;
      waiting_end_ = end;
      return false;
    }
    if (!read_contents(type, at_ + header, end)) return lose();
    at_ = end;
    return true;
  }
  skipped_ = type;
  if (end == kToTheEnd) {  // nothing follows it
    at_end_ = true;
    at_ = kToTheEnd;
    return false;
  }
  at_ = end;
  return true;
}

bool orv_mp4_walk::advance(uint64_t available) {
  if (lost_) return false;
  if (finished_) return true;
  while (!at_end_ && next(available)) {
  }
  return !lost_;
}

bool orv_mp4_walk::finish(uint64_t size) {
  if (lost_) return false;
  if (finished_) return true;
  if (!advance(size)) return false;
  finished_ = true;
  if (!at_end_) {
    if (waiting_ == wait::contents) {
      cut_ = cut{size, waiting_end_, waiting_type_, false};
    } else if (at_ > size) {  // the box stepped over last runs past the end
      cut_ = cut{size, at_, skipped_, false};
    } else {
      // The data ends between two boxes, or inside a header: the innermost box that holds it
      // and runs on, else the header.
      for (auto it = open_.rbegin(); it != open_.rend() && !cut_; ++it)
        if (it->end != kToTheEnd && it->end > size) cut_ = cut{size, it->end, it->type, false};
      if (!cut_ && at_ < size) cut_ = cut{size, 0, 0, false};
    }
  }
  if (!cut_ && samples_end_ > size) cut_ = cut{size, samples_end_, 0, true};
  return true;
}
