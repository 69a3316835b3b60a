/*
 * Records the bytes a demultiplexer reads from a source so that they can be read again.
 * orv_byte_window keeps the stream's first bytes, plus one contiguous run of later bytes capped at
 * a limit. orv_input_tap places an AVIO context of its own (outer_) in front of the source
 * (inner_), so that each read passes through read_packet into the window and advances pos_. A
 * source that cannot seek, once read to its end with every byte held, can be replayed from the
 * window as a seekable one. as_stream() rewinds a seekable source and presents it as one that
 * cannot seek.
 */
#include "media/input_tap.h"

#include <algorithm>
#include <cstring>
#include <limits>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

void orv_byte_window::add(uint64_t offset, const uint8_t* data, size_t size) {
  if (size == 0 || !data) return;
  // Clamps the size so that offset + size cannot pass 2^64 - 1: an offset of max - 3 with a size
  // of 10 keeps 3 bytes.
  if (offset > std::numeric_limits<uint64_t>::max() - size) size = static_cast<size_t>(std::numeric_limits<uint64_t>::max() - offset);
  // The first bytes, as far as they follow those kept.
  if (offset <= head_.size() && head_.size() < head_size_ && offset + size > head_.size()) {
    // `from` is where the head's end falls inside `data`. With 100 bytes held and offset 60, size
    // 80: from is 40, and up to 40 bytes are appended, short of head_size_.
    const size_t from = static_cast<size_t>(head_.size() - offset);
    const size_t n = std::min(size - from, head_size_ - head_.size());
    head_.insert(head_.end(), data + from, data + from + n);
  }
  // Every byte lies below the released floor, so none joins the run (the head above may still have
  // taken some).
  if (floor_ > offset && floor_ - offset >= size) return;
  if (offset < floor_) {
    const size_t below = static_cast<size_t>(floor_ - offset);
    data += below;
    size -= below;
    offset = floor_;
  }
  // Offsets run from start_ to run_end(). With the run at 1000..1500 and an add at 1400 of 200
  // bytes, known is 100 and only the last 100 are appended. An add exactly at run_end() appends
  // everything.
  if (held() > 0 && offset >= start_ && offset <= run_end()) {
    // Bytes passed again (the source went back): only those beyond the run are new.
    const uint64_t known = run_end() - offset;
    if (known >= size) return;
    data += known;
    size -= static_cast<size_t>(known);
  } else {
    // Elsewhere: the run starts afresh there.
    run_.clear();
    skip_ = 0;
    start_ = offset;
  }
  run_.insert(run_.end(), data, data + size);
  // Drops the oldest bytes by moving skip_ and start_ rather than erasing. overflowed_ stays set,
  // so replay() refuses from then on.
  if (held() > limit_) {
    const size_t over = held() - limit_;
    skip_ += over;
    start_ += over;
    overflowed_ = true;
  }
  // Erases the skipped prefix only once it reaches half the vector, so erasing costs little per
  // byte added.
  if (skip_ > 0 && skip_ >= run_.size() / 2) {
    run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(skip_));
    skip_ = 0;
  }
}

size_t orv_byte_window::read(uint64_t offset, uint8_t* out, size_t size) const {
  if (offset > std::numeric_limits<uint64_t>::max() - size) size = static_cast<size_t>(std::numeric_limits<uint64_t>::max() - offset);
  size_t done = 0;
  // The head is read first where both it and the run hold an offset. The loop stops at the first
  // byte held by neither and returns the count read so far.
  while (done < size) {
    const uint64_t at = offset + done;
    size_t n = 0;
    if (at < head_.size()) {
      n = std::min<size_t>(size - done, static_cast<size_t>(head_.size() - at));
      std::memcpy(out + done, head_.data() + at, n);
    } else if (held() > 0 && at >= start_ && at < run_end()) {
      n = std::min<size_t>(size - done, static_cast<size_t>(run_end() - at));
      std::memcpy(out + done, run_.data() + skip_ + (at - start_), n);
    } else {
      break;
    }
    done += n;
  }
  return done;
}

void orv_byte_window::release_before(uint64_t offset) {
  // The floor only rises, and the head is kept whatever it is.
  if (offset <= floor_) return;
  floor_ = offset;
  if (held() == 0) return;
  if (floor_ >= run_end()) {
    run_.clear();
    skip_ = 0;
    start_ = floor_;
    return;
  }
  // The run already starts at or above the floor: nothing to drop.
  if (floor_ <= start_) return;
  skip_ += static_cast<size_t>(floor_ - start_);
  start_ = floor_;
  if (skip_ >= run_.size() / 2) {
    run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(skip_));
    skip_ = 0;
  }
}

orv_input_tap::~orv_input_tap() {
  // The buffer belongs to the caller of avio_alloc_context, not to the context, so it is freed
  // before the context itself.
  if (outer_) {
    av_freep(&outer_->buffer);
    avio_context_free(&outer_);
  }
  avio_closep(&inner_);
}

int orv_input_tap::open(const char* url, AVDictionary** options, const AVIOInterruptCB* interrupt,
                        std::unique_ptr<orv_input_tap>& tap) {
  std::unique_ptr<orv_input_tap> t(new orv_input_tap());
  const int ret = avio_open2(&t->inner_, url, AVIO_FLAG_READ, interrupt, options);
  // On failure `tap` is left untouched, and `t` closes whatever it opened.
  if (ret < 0) return ret;
  t->seekable_ = (t->inner_->seekable & AVIO_SEEKABLE_NORMAL) != 0;
  // The demultiplexer sees the source as it is: a pipe as one that cannot seek.
  if (!t->make_context(t->inner_->seekable)) return AVERROR(ENOMEM);
  tap = std::move(t);
  return 0;
}

bool orv_input_tap::make_context(int seekable) {
  if (outer_) {
    av_freep(&outer_->buffer);
    avio_context_free(&outer_);
  }
  constexpr int kBuffer = 32768;  // FFmpeg's own for a file
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buffer) return false;
  // Read-only context (write flag 0, no write callback) whose opaque is this tap.
  outer_ = avio_alloc_context(buffer, kBuffer, 0, this, &orv_input_tap::read_packet, nullptr, &orv_input_tap::seek);
  if (!outer_) {
    av_free(buffer);
    return false;
  }
  outer_->seekable = seekable;
  return true;
}

bool orv_input_tap::replay() {
  // Only a source that cannot seek, read to its known end with no failure and no bytes dropped
  // over the limit, can be replayed.
  if (seekable_ || !end_ || failed_ || window_.overflowed()) return false;
  // Every byte from the first to the end is held.
  const uint64_t end = *end_;
  uint8_t probe[1];
  // Checks the first and last bytes, then every block in between, so that a gap between the head
  // and the run is caught.
  if (end > 0 && (window_.read(0, probe, 1) != 1 || window_.read(end - 1, probe, 1) != 1)) return false;
  for (uint64_t at = 0; at < end;) {
    uint8_t bytes[4096];
    const size_t n = window_.read(at, bytes, static_cast<size_t>(std::min<uint64_t>(sizeof bytes, end - at)));
    if (n == 0) return false;
    at += n;
  }
  if (!make_context(AVIO_SEEKABLE_NORMAL)) return false;
  replaying_ = true;
  seekable_ = true;
  pos_ = 0;
  return true;
}

bool orv_input_tap::as_stream() {
  // The window restarts at offset 0, matching the rewound source.
  if (!seekable_ || failed_ || replaying_ || avio_seek(inner_, 0, SEEK_SET) != 0) return false;
  if (!make_context(0)) return false;
  seekable_ = false;
  window_ = orv_byte_window(kHead, kLimit);
  pos_ = 0;
  end_.reset();
  return true;
}

int orv_input_tap::read_packet(void* opaque, uint8_t* buffer, int size) {
  auto* t = static_cast<orv_input_tap*>(opaque);
  if (t->failed_) return AVERROR(EIO);
  if (t->replaying_) {
    // While replaying, the window is the whole source, and a read past what it holds is the end of
    // file.
    const size_t n = t->window_.read(t->pos_, buffer, static_cast<size_t>(std::max(size, 0)));
    if (n == 0) return AVERROR_EOF;
    t->pos_ += n;
    return static_cast<int>(n);
  }
  const int n = avio_read_partial(t->inner_, buffer, size);
  if (n > 0) {
    t->window_.add(t->pos_, buffer, static_cast<size_t>(n));
    t->pos_ += static_cast<uint64_t>(n);
    return n;
  }
  if (n == 0 || n == AVERROR_EOF) {
    // An end read in order from offset 0 makes end_ the source's size, which replay() and size()
    // rely on.
    t->end_ = t->pos_;
    return AVERROR_EOF;
  }
  return n;
}

int64_t orv_input_tap::seek(void* opaque, int64_t offset, int whence) {
  auto* t = static_cast<orv_input_tap*>(opaque);
  if (t->replaying_) {
    const int64_t end = static_cast<int64_t>(*t->end_);
    if (whence & AVSEEK_SIZE) return end;
    const int from = whence & ~AVSEEK_FORCE;
    const int64_t base = from == SEEK_SET ? 0 : from == SEEK_CUR ? static_cast<int64_t>(t->pos_) : from == SEEK_END ? end : -1;
    // Keeps the result within 0..end. With end 1000 and pos_ 900, SEEK_CUR +200 gives EINVAL,
    // while -900 gives 0.
    if (base < 0 || offset < -base || offset > end - base) return AVERROR(EINVAL);
    t->pos_ = static_cast<uint64_t>(base + offset);
    return base + offset;
  }
  if (whence & AVSEEK_SIZE) return avio_size(t->inner_);
  if (t->failed_) return AVERROR(EIO);
  const int64_t r = avio_seek(t->inner_, offset, whence & ~AVSEEK_FORCE);
  if (r >= 0) {
    t->pos_ = static_cast<uint64_t>(r);
    // After a live seek the end is no longer known; the next end of file records it again.
    t->end_.reset();
  }
  return r;
}

size_t orv_input_tap::read_at(uint64_t offset, uint8_t* out, size_t size) {
  const size_t held = window_.read(offset, out, size);
  // The source is read directly only while live and seekable.
  if (held == size || !seekable_ || failed_ || replaying_) return held;
  // The rest from the source itself; then back to the demultiplexer's place.
  const uint64_t from = offset + held;
  const int64_t here = avio_tell(inner_);
  if (here < 0 || from > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return held;
  size_t got = 0;
  if (avio_seek(inner_, static_cast<int64_t>(from), SEEK_SET) >= 0) {
    // avio_read takes an int, so one call reads at most INT_MAX bytes.
    const size_t want = std::min<size_t>(size - held, static_cast<size_t>(std::numeric_limits<int>::max()));
    const int n = avio_read(inner_, out + held, static_cast<int>(want));
    got = n > 0 ? static_cast<size_t>(n) : 0;
  }
  // If the demultiplexer's position cannot be restored, later reads fail with EIO instead of
  // reading from the wrong place.
  if (avio_seek(inner_, here, SEEK_SET) != here) failed_ = true;
  return held + got;
}

std::optional<uint64_t> orv_input_tap::size() {
  if (!seekable_ || replaying_) return end_;
  const int64_t s = avio_size(inner_);
  return s >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(s)) : std::nullopt;
}

bool orv_input_tap::read_to_end(uint64_t limit) {
  uint8_t bytes[4096];
  // Reads through outer_ so that the bytes land in the window. `limit` is checked before each
  // block, so the loop may read up to one block past it.
  for (uint64_t read = 0; !end_ && !failed_ && read <= limit;) {
    const int n = avio_read_partial(outer_, bytes, sizeof bytes);
    if (n <= 0) break;
    read += static_cast<uint64_t>(n);
  }
  return end_.has_value();
}
