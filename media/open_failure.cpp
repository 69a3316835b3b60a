#include "media/open_failure.h"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "media/mp4_walk.h"

namespace {

// The boxes an MP4 or QuickTime file may begin with.
constexpr uint32_t kFirstBoxes[] = {orv_box_type("ftyp"), orv_box_type("wide"), orv_box_type("free"),
                                    orv_box_type("skip"), orv_box_type("mdat"), orv_box_type("moov")};
constexpr uint32_t kFileType = orv_box_type("ftyp");
// The boxes a movie box begins with: its header, as a rule; a track, its extends, its user data.
constexpr uint32_t kFirstInMovie[] = {orv_box_type("mvhd"), orv_box_type("trak"), orv_box_type("mvex"),
                                      orv_box_type("udta"), orv_box_type("meta"), orv_box_type("iods"),
                                      orv_box_type("cmov")};
// The most boxes a movie box is taken to hold side by side.
constexpr int kMostInMovie = 4096;

// The errors by which the system refused the open: the file or the process, not its bytes.
constexpr int kSystemErrors[] = {EACCES, EPERM,  EMFILE, ENFILE,  ENOMEM,       ENOBUFS, EIO,
                                 ENOENT, EISDIR, ENOTDIR, ELOOP, ENAMETOOLONG, ENXIO,   ENODEV};

bool printable(uint32_t type) {
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t c = (type >> shift) & 0xFF;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

uint64_t big_endian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The header of the box at `at` inside [at, end): its size (the end of the data where it runs
// there, size 0) and the size of its header; false where no whole header lies there.
bool read_header(const orv_mp4_read_fn& read, uint64_t at, uint64_t end, uint64_t& box, uint32_t& type,
                 uint64_t& header) {
  if (at > end || end - at < 8) return false;
  uint8_t h[16];
  const size_t got = read(at, h, end - at >= 16 ? 16 : 8);
  if (got < 8) return false;
  box = big_endian(h, 4);
  type = static_cast<uint32_t>(big_endian(h + 4, 4));
  header = 8;
  if (box == 1) {
    if (got < 16) return false;
    box = big_endian(h + 8, 8);
    header = 16;
  } else if (box == 0) {
    box = end - at;
  }
  return true;
}

// Where a whole movie box begins among the bytes [from, to), from a search for its type: the
// first; -1 where none does.
int64_t search_movie(const orv_mp4_read_fn& read, uint64_t size, uint64_t from, uint64_t to) {
  constexpr size_t kChunk = 64u << 10;
  std::vector<uint8_t> chunk(kChunk + 3);
  for (uint64_t at = from; at < to;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk + 3, to - at));
    const size_t got = read(at, chunk.data(), want);
    if (got < 4) break;
    for (size_t i = 0; i + 4 <= got; ++i) {
      if (std::memcmp(chunk.data() + i, "moov", 4) != 0 || at + i < from + 4) continue;
      if (orv_mp4_whole_movie_at(read, size, at + i - 4)) return static_cast<int64_t>(at + i - 4);
    }
    if (got < want) break;
    at += kChunk;
  }
  return -1;
}

}  // namespace

bool orv_mp4_begins(const orv_mp4_read_fn& read) {
  uint8_t h[8];
  if (read(0, h, sizeof h) != sizeof h) return false;
  const auto type = static_cast<uint32_t>(big_endian(h + 4, 4));
  return std::find(std::begin(kFirstBoxes), std::end(kFirstBoxes), type) != std::end(kFirstBoxes);
}

bool orv_mp4_whole_movie_at(const orv_mp4_read_fn& read, uint64_t size, uint64_t at, bool* fragmented) {
  if (fragmented) *fragmented = false;
  uint64_t box = 0, header = 0;
  uint32_t type = 0;
  // A movie box that runs to the end of the file (a size of 0) is whole as far as the file goes.
  if (!read_header(read, at, size, box, type, header) || type != orv_mp4_walk::kMovie) return false;
  if (box < header + 8 || box > size - at) return false;
  const uint64_t end = at + box;
  uint64_t child = at + header;
  bool mvex = false;
  for (int n = 0; child < end; ++n) {
    uint64_t size_of = 0, child_header = 0;
    uint32_t child_type = 0;
    if (n >= kMostInMovie || !read_header(read, child, end, size_of, child_type, child_header)) return false;
    if (size_of < child_header || !printable(child_type)) return false;
    if (n == 0 && std::find(std::begin(kFirstInMovie), std::end(kFirstInMovie), child_type) == std::end(kFirstInMovie))
      return false;
    mvex |= child_type == orv_mp4_walk::kMovieExtends;
    child += size_of;
  }
  if (child != end) return false;
  if (fragmented) *fragmented = mvex;
  return true;
}

orv_mp4_index_found orv_mp4_find_index(const orv_mp4_read_fn& read, uint64_t size) {
  orv_mp4_index_found found;
  found.data_end = size;
  bool mp4 = false;  // the file type or the media data was found
  bool damaged = false;
  bool stopped = false;      // inside the file, where no box follows (damage) or one runs past its end
  uint64_t at = 0;
  uint64_t search_from = 0;  // where the last box stepped over begins: its size may be the damage
  for (bool first = true; size - at >= 8; first = false) {
    uint64_t box = 0, header = 0;
    uint32_t type = 0;
    if (!read_header(read, at, size, box, type, header)) break;
    if (first && std::find(std::begin(kFirstBoxes), std::end(kFirstBoxes), type) == std::end(kFirstBoxes))
      return found;
    // Past the boxes: no box begins here. Damage, unless the file ends in a short run of zeros
    // or the like left where its writer stopped: a header that is not one is damage all the same.
    if (!printable(type) || box < header) {
      damaged = stopped = true;
      break;
    }
    mp4 |= type == kFileType || type == orv_mp4_walk::kMediaData;
    const bool runs_past = box > size - at;
    if (type == orv_mp4_walk::kMovie || (runs_past && type == kFileType)) {
      if (!runs_past) {
        found.index = orv_mp4_index::PRESENT;
        found.at = at;
        orv_mp4_whole_movie_at(read, size, at, &found.fragmented);
        return found;
      }
      found.index = orv_mp4_index::CUT;
      found.at = at;
      found.box = type;
      found.box_end = box > UINT64_MAX - at ? UINT64_MAX : at + box;
      return found;
    }
    if (runs_past) {  // the file ends inside this box: nothing follows it
      stopped = true;
      break;
    }
    search_from = at;
    at += box;
  }
  // No movie box where the boxes lead: one may lie whole out of their reach, where a size that
  // was damaged (or bytes lost or added before it) leaves it.
  // A movie box lies near the damage, or at the end of the file.
  const uint64_t first_end = search_from + std::min(size - search_from, kIndexSearch);
  int64_t moov = search_movie(read, size, search_from, first_end);
  if (moov < 0 && first_end < size)
    moov = search_movie(read, size, std::max(first_end, size - std::min(size, kIndexSearch)), size);
  if (moov >= 0 || damaged) {
    if (moov < 0 && !mp4) return found;
    found.index = orv_mp4_index::DAMAGED;
    // Where the walk stopped; where it went on to the end, the last box (which runs over it).
    found.at = stopped ? at : search_from;
    found.moov = moov;
    return found;
  }
  if (mp4) found.index = orv_mp4_index::MISSING;
  return found;
}

std::string orv_mp4_cut_reason(const orv_mp4_index_found& found) {
  std::string type;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((found.box >> shift) & 0xFF);
    type += c >= 0x20 && c < 0x7F && c != '\'' ? c : '?';
  }
  char text[256];
  std::snprintf(text, sizeof text, "it is cut short: its %" PRIu64 " bytes end inside %s, a box '%s' that runs to byte %" PRIu64,
                found.data_end, found.box == orv_mp4_walk::kMovie ? "its index" : "its first box", type.c_str(),
                found.box_end);
  return text;
}

std::string orv_open_failure_reason(int error, const orv_mp4_index_found& found) {
  for (const int e : kSystemErrors)
    if (error == AVERROR(e)) return std::strerror(e);
  char text[256];
  switch (found.index) {
    case orv_mp4_index::MISSING:
      return "its index (moov) is missing: the recording was never finished, as when its camera lost power";
    case orv_mp4_index::CUT:
      return orv_mp4_cut_reason(found);
    case orv_mp4_index::DAMAGED:
      if (found.moov >= 0)
        std::snprintf(text, sizeof text,
                      "its boxes are damaged: they cannot be followed from byte %" PRIu64
                      " on, and its index (moov), whole at byte %" PRId64 ", lies out of their reach",
                      found.at, found.moov);
      else
        std::snprintf(text, sizeof text,
                      "its boxes are damaged: they cannot be followed from byte %" PRIu64
                      " on, and no index (moov) is found past there",
                      found.at);
      return text;
    default:
      return "not a recording that can be read";
  }
}
