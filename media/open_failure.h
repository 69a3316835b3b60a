#pragma once

// Why a recording could not be opened, as the line that names it says it: the system's reason
// where the open failed for one (too many open files, no permission, no memory), an MP4 whose
// index is missing, or a file that is not a recording that can be read.
//
// The index of an MP4 (or QuickTime) file is its movie box, 'moov': where each frame lies, and
// what the tracks hold. A recording whose writer never finished it (a camera that lost power)
// holds its file type and its media data, but no index, and nothing in it can be found.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// What the top-level boxes of a file say of its index.
enum class orv_mp4_index {
  NOT_MP4,  // the file does not begin as an MP4 file does
  PRESENT,  // a movie box is among the top-level boxes
  MISSING,  // an MP4 file (its file type or its media data found) without a movie box
};

// Walks the headers of the top-level boxes of a file of `size` bytes, read through `read` (up
// to `size` bytes at `offset` into `out`: how many, fewer where the data ends). Any bytes at all
// may be read; no size is trusted further than the data.
orv_mp4_index orv_mp4_find_index(const std::function<size_t(uint64_t offset, uint8_t* out, size_t size)>& read,
                                 uint64_t size);

// The reason of the line that names a recording that could not be opened: `error` is FFmpeg's
// error code of the open (AVERROR(errno) where the system refused), `index` what the file's boxes
// say of its index.
std::string orv_open_failure_reason(int error, orv_mp4_index index);
