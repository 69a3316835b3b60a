#include "media/open_failure.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstring>

#include "media/mp4_walk.h"

namespace {

// The boxes an MP4 or QuickTime file may begin with.
constexpr uint32_t kFirstBoxes[] = {orv_box_type("ftyp"), orv_box_type("wide"), orv_box_type("free"),
                                    orv_box_type("skip"), orv_box_type("mdat"), orv_box_type("moov")};
constexpr uint32_t kFileType = orv_box_type("ftyp");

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

}  // namespace

orv_mp4_index orv_mp4_find_index(const std::function<size_t(uint64_t offset, uint8_t* out, size_t size)>& read,
                                 uint64_t size) {
  bool mp4 = false;  // the file type or the media data was found
  uint64_t at = 0;
  for (bool first = true; size - at >= 8; first = false) {
    uint8_t header[16];
    const size_t got = read(at, header, size - at >= 16 ? 16 : 8);
    if (got < 8) break;
    uint64_t box = uint64_t(header[0]) << 24 | uint64_t(header[1]) << 16 | uint64_t(header[2]) << 8 | header[3];
    const uint32_t type = static_cast<uint32_t>(header[4]) << 24 | static_cast<uint32_t>(header[5]) << 16 |
                          static_cast<uint32_t>(header[6]) << 8 | header[7];
    if (first) {
      bool known = false;
      for (const uint32_t t : kFirstBoxes) known |= t == type;
      if (!known) return orv_mp4_index::NOT_MP4;
    }
    // Past the boxes: what follows is not followed.
    if (!printable(type)) break;
    if (type == orv_mp4_walk::kMovie) return orv_mp4_index::PRESENT;
    mp4 |= type == kFileType || type == orv_mp4_walk::kMediaData;
    if (box == 1) {  // a 64-bit size follows the type
      if (got < 16) break;
      box = 0;
      for (int i = 8; i < 16; ++i) box = (box << 8) | header[i];
      if (box < 16) break;
    } else if (box == 0) {  // runs to the end of the file
      break;
    } else if (box < 8) {
      break;
    }
    if (box > size - at) break;  // cut inside this box: nothing follows it
    at += box;
  }
  return mp4 ? orv_mp4_index::MISSING : orv_mp4_index::NOT_MP4;
}

std::string orv_open_failure_reason(int error, orv_mp4_index index) {
  for (const int e : kSystemErrors)
    if (error == AVERROR(e)) return std::strerror(e);
  if (index == orv_mp4_index::MISSING)
    return "its index (moov) is missing: the recording was never finished, as when its camera lost power";
  return "not a recording that can be read";
}
