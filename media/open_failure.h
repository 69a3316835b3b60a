#pragma once

// Why a recording could not be opened, as the line that names it says it: the system's reason
// where the open failed for one (too many open files, no permission, no memory), an MP4 whose
// index is missing, cut short or out of reach past damaged boxes, or a file that is not a
// recording that can be read.
//
// The index of an MP4 (or QuickTime) file is its movie box, 'moov': where each frame lies, and
// what the tracks hold. A recording whose writer never finished it (a camera that lost power)
// holds its file type and its media data, but no index, and nothing in it can be found. One
// whose boxes were damaged (a size changed, bytes lost or added inside its media data) may hold
// its index whole where the walk of its boxes cannot reach it: it was finished, and damaged since.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// What the top-level boxes of a file say of its index.
enum class orv_mp4_index {
  NOT_MP4,  // the file does not begin as an MP4 file does
  PRESENT,  // a movie box is among the top-level boxes, whole (or running to the end of the file)
  MISSING,  // an MP4 file (its file type or its media data found) that holds no movie box
  CUT,      // the file ends inside its file type box or its movie box: it is cut short
  DAMAGED,  // the top-level boxes cannot be followed from a byte on (a size that leaves no box
            // where the next should begin): a whole movie box may lie out of their reach
};

struct orv_mp4_index_found {
  orv_mp4_index index = orv_mp4_index::NOT_MP4;
  uint64_t data_end = 0;  // the size of the file
  // CUT: where the box the file ends inside begins, its type and where it would end.
  // DAMAGED: where the boxes cannot be followed from (`box`, `box_end`: 0).
  uint64_t at = 0;
  uint32_t box = 0;
  uint64_t box_end = 0;
  // DAMAGED: where a whole movie box lies that the walk cannot reach; -1 where none is found.
  int64_t moov = -1;
  // PRESENT: the movie box extends into movie fragments (it holds an 'mvex' box).
  bool fragmented = false;
};

// Reads up to `size` bytes at `offset` into `out`: how many, fewer where the data ends.
using orv_mp4_read_fn = std::function<size_t(uint64_t offset, uint8_t* out, size_t size)>;

// Walks the headers of the top-level boxes of a file of `size` bytes, read through `read`. Any
// bytes at all may be read; no size is trusted further than the data. Where the walk finds no
// movie box, it looks for a whole one (its boxes following each other to its end, the first of
// them one a movie box holds) in the bytes from the last box it stepped over on, at most
// kIndexSearch bytes from there and the last kIndexSearch bytes of the file.
orv_mp4_index_found orv_mp4_find_index(const orv_mp4_read_fn& read, uint64_t size);
constexpr uint64_t kIndexSearch = 64u << 20;

// The file begins as an MP4 file does: with a box of a type an MP4 or QuickTime file begins with.
bool orv_mp4_begins(const orv_mp4_read_fn& read);

// Whether a whole movie box begins at `at` (see above); `fragmented` set when it holds an 'mvex'.
bool orv_mp4_whole_movie_at(const orv_mp4_read_fn& read, uint64_t size, uint64_t at, bool* fragmented = nullptr);

// The reason of the line that names a recording that could not be opened: `error` is FFmpeg's
// error code of the open (AVERROR(errno) where the system refused), `found` what the file's boxes
// say of its index.
std::string orv_open_failure_reason(int error, const orv_mp4_index_found& found);

// The reason of the line that names a recording cut short inside its index or its file type box
// (CUT): "it is cut short: its N bytes end inside ...".
std::string orv_mp4_cut_reason(const orv_mp4_index_found& found);
