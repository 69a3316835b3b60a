#pragma once

// Test media made at test time: synthetic pictures, H.264 in an MP4 made with libx264, the
// Annex B access units a demultiplexer hands out, and FFmpeg's own decode for comparison.

#include <cstdint>
#include <string>
#include <vector>

#include "NvBuffer.h"

namespace nvmm_test {

// Planar YUV 4:2:0, rows packed.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> planes[3];

  int planeWidth(int j) const { return j == 0 ? width : (width + 1) / 2; }
  int planeHeight(int j) const { return j == 0 ? height : (height + 1) / 2; }
  bool operator==(const Picture& o) const {
    return width == o.width && height == o.height && planes[0] == o.planes[0] &&
           planes[1] == o.planes[1] && planes[2] == o.planes[2];
  }
};

using Units = std::vector<std::vector<uint8_t>>;

// Deterministic moving content with texture, different for every index.
Picture synthetic(int width, int height, int index);
// A tight copy of the picture in a pitch-linear YUV 4:2:0 buffer (plane widths and heights
// from the buffer's plane formats).
Picture fromBuffer(const NvBuffer& buf);
// Writes the picture into the buffer's planes at their strides.
void toBuffer(const Picture& pic, NvBuffer& buf);

struct EncodeOptions {
  int bframes = 0;
  int gop = 12;
  bool chroma422 = false;  // High 4:2:2 (each chroma row used twice)
  // Open GOPs: every key frame after the first is an I picture with a recovery point, not an
  // IDR picture, and the B frames before it in display order may refer across it.
  bool open_gop = false;
  // Slices per picture (libx264 cuts each picture into this many rows of macroblocks).
  int slices = 1;
};
// Encodes the pictures with libx264 into an MP4 file.
void writeMp4(const std::string& path, const std::vector<Picture>& pictures,
              EncodeOptions options = EncodeOptions());
// The H.264 track of an MP4 as Annex B access units, with their presentation times in
// microseconds when `pts` is given.
Units readAnnexB(const std::string& path, std::vector<int64_t>* pts = nullptr);

struct Decoded {
  std::vector<Picture> pictures;
  std::vector<char> pict_types;  // 'I', 'P', 'B'
  int profile = -1;
  int level = -1;
  int refs = -1;
};
// FFmpeg's own decode of access units.
Decoded decodeUnits(const Units& units);
// FFmpeg's own decode of an H.264 (or H.265) elementary stream file.
Decoded decodeStreamFile(const std::string& path, bool h265 = false);

double psnr(const Picture& a, const Picture& b);

std::vector<uint8_t> readFile(const std::string& path);
// A path in the test data directory, unique to the running test.
std::string testPath(const std::string& suffix);

// NAL unit types of an Annex B byte stream, with whether each slice starts a picture.
struct Nal {
  int type;
  bool first_slice;  // slice NAL units: first_mb_in_slice == 0
  int ref_idc;       // nal_ref_idc: 0 when no later picture is predicted from the unit
};
std::vector<Nal> nalUnits(const std::vector<uint8_t>& stream);

}  // namespace nvmm_test
