#pragma once

// The boxes of an MP4 (or QuickTime) file as its own structure lays them out, walked in file
// order beside FFmpeg's demultiplexer, which tells nothing of a fragmented file cut short: it
// reads the fragments it finds whole and ends where they end, so that a file cut inside a
// fragment's box, or before the samples its track runs give, reads as a shorter one. The walk
// reads the headers of the boxes (the size and the type of each), and of the fragments the boxes
// that place their samples (the track fragment headers and track runs, with the defaults of the
// movie's track extends), through a reader of the file's bytes; it never trusts a size further
// than the data: any bytes at all may be read there.
//
// It walks as the bytes come: `advance` goes on over what has come so far and waits where a box
// it reads has not come whole, so that a source that is read once (a pipe) is walked as it
// passes, and only the bytes from the walk's place on are needed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

// A box type from its four characters, as the file gives it (big-endian).
constexpr uint32_t orv_box_type(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

class orv_mp4_walk {
 public:
  // Reads up to `size` bytes at `offset` into `out`: how many it read, fewer only where the
  // data ends (or has not come yet: the walk reads no further than it was told has come).
  using read_fn = std::function<size_t(uint64_t offset, uint8_t* out, size_t size)>;

  // Where the data ends before the end that the file's structure gives it: the file was cut short.
  struct cut {
    uint64_t data_end = 0;     // the size of the data
    uint64_t element_end = 0;  // where the innermost box the data ends inside would end, or the
                               // samples of a track run; 0: the data ends inside a box's header
    uint32_t box = 0;          // that box's type (its four characters, big-endian); 0 as above
    bool samples = false;      // the boxes are whole, the samples a track run gives are not
  };

  explicit orv_mp4_walk(read_fn read) : read_(std::move(read)) {}

  // Walks on over the boxes of the bytes before `available` (those that have come so far): a box
  // whose contents the walk reads waits until it has come whole. False once the walk has lost its
  // way (a size that runs past the box holding it, a track run that holds less than it says, a
  // box the format does not allow where it stands: a type of four zero bytes, a size of 0 below
  // the top level): from then on it tells nothing.
  bool advance(uint64_t available);
  // The data ends at `size`: walks to it, and tells where the file was cut short; false when the
  // walk has lost its way.
  bool finish(uint64_t size);
  const std::optional<cut>& cut_short() const { return cut_; }
  bool lost() const { return lost_; }
  // The walk's place: no byte before it is read from now on (where the walk lost its way, the
  // box it could not follow begins there).
  uint64_t position() const { return at_; }
  // The file holds movie fragments (its movie extends them, or a fragment was found).
  bool fragmented() const { return fragmented_; }

  // Box types the walk knows.
  static constexpr uint32_t kMovie = orv_box_type("moov");
  static constexpr uint32_t kMovieExtends = orv_box_type("mvex");
  static constexpr uint32_t kTrackExtends = orv_box_type("trex");
  static constexpr uint32_t kFragment = orv_box_type("moof");
  static constexpr uint32_t kTrackFragment = orv_box_type("traf");
  static constexpr uint32_t kFragmentHeader = orv_box_type("tfhd");
  static constexpr uint32_t kTrackRun = orv_box_type("trun");
  static constexpr uint32_t kMediaData = orv_box_type("mdat");

  // The largest box whose contents the walk reads (a track run of a million samples); a larger
  // one is not followed.
  static constexpr uint64_t kLargestRead = 16u << 20;

 private:
  static constexpr uint64_t kToTheEnd = UINT64_MAX;  // a box that runs to the end of the data
  struct open_box {
    uint32_t type;
    uint64_t end;  // kToTheEnd: to the end of the data
  };
  // Where the walk waits, and why: the bytes it needs there have not come.
  enum class wait { none, header, contents };

  // Takes the box at the walk's place, where `available` bytes have come: steps into it, over it,
  // or reads it; false where it waits (`waiting_` says why) or has lost its way.
  bool next(uint64_t available);
  // Reads the contents of a box the walk knows (`data`: after its header; `end`: its end).
  bool read_contents(uint32_t type, uint64_t data, uint64_t end);
  bool read_track_extends(uint64_t data, uint64_t end);
  bool read_fragment_header(uint64_t data, uint64_t end);
  bool read_track_run(uint64_t data, uint64_t end);
  // Reads a big-endian number of `size` bytes (at most 8) at `at`, inside [at, end).
  std::optional<uint64_t> read_number(uint64_t at, int size, uint64_t end);
  // Ends the boxes that end at the walk's place; a fragment's track fragment ended is taken.
  void close_ended();
  bool lose();

  read_fn read_;
  uint64_t at_ = 0;
  std::vector<open_box> open_;
  bool lost_ = false;
  bool finished_ = false;
  bool fragmented_ = false;
  bool at_end_ = false;  // a box that runs to the end of the data was passed: nothing follows it
  wait waiting_ = wait::none;
  uint32_t waiting_type_ = 0;  // of the box whose contents the walk waits for
  uint64_t waiting_end_ = 0;
  uint32_t skipped_ = 0;  // the type of the last box stepped over (the walk's place is its end)
  std::optional<cut> cut_;
  // The default sample size of each track (its track extends box).
  std::map<uint32_t, uint32_t> default_sizes_;
  // The fragment being read: where it begins, where the data of its last track fragment ends.
  uint64_t fragment_ = 0;
  uint64_t fragment_data_end_ = 0;
  // The track fragment being read: its samples' base, its default sample size, where its next
  // track run's samples begin where the run does not say (after those of the run before).
  uint64_t base_ = 0;
  uint32_t default_size_ = 0;
  uint64_t next_data_ = 0;
  // The furthest end of the samples that the track runs give.
  uint64_t samples_end_ = 0;
};
