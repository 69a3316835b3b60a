#pragma once

// The blocks of a Matroska (or WebM) file as its own structure lays them out, walked in file
// order beside FFmpeg's demultiplexer, which tells nothing of what it could not read: a block
// whose header is damaged (it names no track of the file) makes it drop that block and the rest
// of its cluster, and a file cut short inside a block, a cluster or the segment simply ends. The
// walk reads only the headers of the elements (the ID and the size of each, the first bytes of a
// block) through a reader of the file's bytes, and never trusts a size further than the data:
// any bytes at all may be read there.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class orv_matroska_walk {
 public:
  // Reads up to `size` bytes at `offset` into `out`: how many it read, fewer only where the
  // data ends.
  using read_fn = std::function<size_t(uint64_t offset, uint8_t* out, size_t size)>;
  // The size of the data (asked once the walk is at its end).
  using size_fn = std::function<uint64_t()>;

  // The frames of the blocks that the walk passed and the demultiplexer did not deliver: those of
  // the video track (before its first frame is delivered, of every video track the file names),
  // and those of blocks that name no track of the file. Added to by reach and finish.
  struct passed {
    uint32_t frames = 0;
    int64_t first_time_us = INT64_MIN;  // the time of the first of them whose time can be read
    bool untimed = false;  // one of them has no time to trust (its block names no track)
    // The walk could not follow the structure inside a cluster of known size from
    // `skipped_from` on, and took up again at its end (`skipped_to`), where FFmpeg takes up
    // again too: the blocks there, of any number, were lost (see reach).
    bool skipped = false;
    uint64_t skipped_from = 0, skipped_to = 0;
  };

  // Where the data ends inside an element whose size the file gives: the file was cut short.
  struct cut {
    uint64_t data_end = 0;     // the size of the data
    uint64_t element_end = 0;  // where the innermost element the data ends inside would end; 0:
                               // the data ends inside the ID or the size of an element
    uint32_t element_id = 0;   // that element's ID (a cluster, a block, the segment, one stepped
                               // over such as the cues); 0 as above
  };

  orv_matroska_walk(read_fn read, size_fn size) : read_(std::move(read)), size_(std::move(size)) {}

  // Walks on to the block whose data begins at `pos` (as FFmpeg gives a packet's position: the
  // block's track number), one the demultiplexer delivered, adding the blocks passed on the way to
  // `missed`. `video`: it is a video frame, whose track is the video track from then on. Frames
  // laced into one block share its position. False once the walk has lost its way (a structure it
  // cannot follow, no block where FFmpeg says one is): from then on it tells nothing. A structure
  // it cannot follow inside a cluster whose size it knows (an element's ID or size damaged) is
  // stepped over to the cluster's end, as FFmpeg skips to the next cluster there: the stretch is
  // added to `missed` (skipped), and the walk goes on; should FFmpeg deliver a block inside it,
  // the walk has lost its way.
  bool reach(uint64_t pos, bool video, passed& missed);
  // Walks on to the end of the data, adding the blocks passed to `missed`; false when the walk has
  // lost its way.
  bool finish(passed& missed);
  // After finish: where the data ends inside an element whose size the file gives.
  const std::optional<cut>& cut_short() const { return cut_; }
  bool lost() const { return lost_; }
  // The walk's place: no byte before it is read from now on (where the walk lost its way, the
  // element it could not follow begins there, or lies before it).
  uint64_t position() const { return at_; }

  // Element IDs the walk knows.
  static constexpr uint32_t kSegment = 0x18538067;
  static constexpr uint32_t kCluster = 0x1F43B675;
  static constexpr uint32_t kSimpleBlock = 0xA3;
  static constexpr uint32_t kBlockGroup = 0xA0;
  static constexpr uint32_t kBlock = 0xA1;
  static constexpr uint32_t kCues = 0x1C53BB6B;
  static constexpr uint32_t kTags = 0x1254C367;

 private:
  static constexpr uint64_t kUnknown = UINT64_MAX;  // an element of unknown size
  struct open_element {
    uint32_t id;
    uint64_t end;  // kUnknown: the element ends where an element that is none of its own begins
  };
  struct block {
    uint32_t id = 0;    // a simple block, or a block of a block group
    uint64_t data = 0;  // where its track number begins
    uint64_t end = 0;
    std::optional<uint64_t> track;  // none where its header cannot be read
    uint32_t frames = 1;
    std::optional<int64_t> time_us;
    bool whole = true;  // the data holds all of it
  };
  enum class step { element, block, end, lost };

  // Takes the element at the walk's place: steps into it, over it, or reads it; a block is
  // returned in `b`.
  step next(block& b);
  // Reads an unsigned integer element of `size` bytes at `at`.
  std::optional<uint64_t> read_uint(uint64_t at, uint64_t size);
  // Reads the header of a block (element `id`, its data at `at`, ending at `end`).
  block read_block(uint32_t id, uint64_t at, uint64_t end);
  // Adds a block that was not delivered to `missed`, where it is a video frame or names no track.
  void count(const block& b, passed& missed) const;
  // Ends the elements that end at the walk's place; a track entry ended is taken.
  void close_ended();
  // The walk has lost its way.
  bool fail();
  // The structure at the walk's place cannot be followed: inside a cluster of known size, the
  // walk steps to its end (noted in skipped_); else it has lost its way.
  step lose();
  // Moves a stretch stepped over to `missed`.
  void take_skipped(passed& missed);

  read_fn read_;
  size_fn size_;
  uint64_t at_ = 0;
  bool partial_ = false;  // the data ends inside the header of the element at the walk's place
  std::optional<block> last_;  // the last block passed
  uint32_t stepped_over_ = 0;  // the ID of the element whose end the walk's place is (stepped over,
                               // or a block passed)
  std::vector<open_element> open_;
  bool lost_ = false;
  bool finished_ = false;
  std::optional<std::pair<uint64_t, uint64_t>> skipped_;  // a stretch stepped over: from, to
  std::optional<cut> cut_;
  std::optional<uint64_t> cluster_time_;
  uint64_t timecode_scale_ = 1000000;  // nanoseconds a tick
  // The tracks the file names (its Tracks element), and of them the video tracks.
  std::set<uint64_t> tracks_;
  std::set<uint64_t> video_tracks_;
  std::optional<uint64_t> entry_number_, entry_type_;  // of the track entry being read
  std::optional<uint64_t> video_track_;  // the track of the video frames delivered
  std::optional<uint64_t> last_block_;   // the data of the last block reached
};
