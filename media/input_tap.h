#pragma once

// The bytes a demultiplexer reads from its source, as it reads them: the source is opened through
// FFmpeg's protocols, and the demultiplexer reads it through an I/O context of ours that hands
// on each read and keeps what the readers behind it still need (the walks of a container's
// structure, the look at the end of an MPEG-TS file). So a source that is read once and gone (a
// FIFO, a pipe, a network stream) is judged from the very bytes the demultiplexer got, as a file
// is; a source that can seek (a file) gives the readers what they need that the demultiplexer
// skipped from the source itself, and its place is kept for the demultiplexer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct AVDictionary;
struct AVIOContext;
struct AVIOInterruptCB;

// The bytes of a source as they pass, held from a point on for readers that follow behind, and
// its first bytes. Bytes that pass at another place than where the last ended (a source that
// seeks) start the held run afresh. Pure: any bytes at all may be added.
class orv_byte_window {
 public:
  // Keeps the first `head` bytes of the source for good, and at most `limit` bytes besides.
  orv_byte_window(size_t head, size_t limit) : head_size_(head), limit_(limit) {}

  // Bytes of the source at `offset`, as they pass.
  void add(uint64_t offset, const uint8_t* data, size_t size);
  // Copies up to `size` held bytes at `offset` into `out`: how many, as far as they are held from
  // there on (0 where the byte at `offset` is not held).
  size_t read(uint64_t offset, uint8_t* out, size_t size) const;
  // No byte before `offset` is read from now on: it is let go (the first bytes kept for good
  // aside), and those that pass later are not held.
  void release_before(uint64_t offset);
  // More than the limit was to be held: bytes were let go before they were released.
  bool overflowed() const { return overflowed_; }
  // The bytes held besides the first ones.
  size_t held() const { return run_.size() - skip_; }

 private:
  uint64_t run_end() const { return start_ + held(); }

  size_t head_size_;
  size_t limit_;
  std::vector<uint8_t> head_;  // the first bytes, as far as they have passed
  std::vector<uint8_t> run_;   // the bytes held, from run_[skip_] at start_ on
  size_t skip_ = 0;
  uint64_t start_ = 0;
  uint64_t floor_ = 0;  // nothing before it is held
  bool overflowed_ = false;
};

// A source opened for a demultiplexer, read through a tap.
class orv_input_tap {
 public:
  // The first bytes kept for good, and the most kept besides.
  static constexpr size_t kHead = 1024;
  static constexpr size_t kLimit = 64u << 20;

  ~orv_input_tap();
  orv_input_tap(const orv_input_tap&) = delete;
  orv_input_tap& operator=(const orv_input_tap&) = delete;

  // Opens `url` for reading with FFmpeg's protocols: `options` those of the protocol (the ones it
  // does not take are left there), `interrupt` called while a read waits. 0, or FFmpeg's error.
  static int open(const char* url, AVDictionary** options, const AVIOInterruptCB* interrupt,
                  std::unique_ptr<orv_input_tap>& tap);

  // The I/O context that the demultiplexer reads (its "pb"): the tap's own.
  AVIOContext* context() const { return outer_; }
  bool seekable() const { return seekable_; }
  orv_byte_window& window() { return window_; }
  // Reads up to `size` bytes at `offset` into `out`: those the window holds; what it lacks, from
  // a source that can seek, from the source itself (the demultiplexer's place kept). How many.
  size_t read_at(uint64_t offset, uint8_t* out, size_t size);
  // The demultiplexer's place in the source: where the bytes it reads next begin.
  uint64_t position() const { return pos_; }
  // The size of the source: a seekable source's as it tells it, another's once it has ended
  // (the bytes that passed); none while unknown.
  std::optional<uint64_t> size();
  // A source that cannot seek has given its end to a read.
  bool ended() const { return end_.has_value(); }
  // Reads a source that cannot seek on to its end (at most `limit` bytes more), through the
  // demultiplexer's I/O context, so that its bytes pass the tap: whether its end came.
  bool read_to_end(uint64_t limit);
  // A read of the source for the readers, or the return to the demultiplexer's place, failed:
  // from then on the demultiplexer's reads fail too.
  bool failed() const { return failed_; }

  // A fresh I/O context for another open of the same source, after FFmpeg refused it as it
  // came (the old one is let go: FFmpeg holds none of it once its open failed).
  // - replay: a source that cannot seek, read on to its end and held whole from its first byte,
  //   is read again from the bytes held, as a file that can seek: FFmpeg opens it as it opens
  //   the same file. False where its end has not come or it was not held whole.
  // - as_stream: a source that can seek (a file) is read again from its first byte as one that
  //   cannot, as through a FIFO. False where it cannot be read from its start again.
  bool replay();
  bool as_stream();
  // Read from the bytes held (replay): none of them is let go.
  bool replaying() const { return replaying_; }

 private:
  orv_input_tap() : window_(kHead, kLimit) {}
  static int read_packet(void* opaque, uint8_t* buffer, int size);
  static int64_t seek(void* opaque, int64_t offset, int whence);
  // Makes the I/O context that the demultiplexer reads, told `seekable` (FFmpeg's flags).
  bool make_context(int seekable);

  AVIOContext* inner_ = nullptr;  // the source, as FFmpeg's protocol opened it
  AVIOContext* outer_ = nullptr;  // ours, over it
  bool seekable_ = false;
  orv_byte_window window_;
  uint64_t pos_ = 0;  // of the next byte the demultiplexer reads
  std::optional<uint64_t> end_;  // where the source ended, read on to its end
  bool failed_ = false;
  bool replaying_ = false;
};
