#pragma once

// Picture layouts of the stand-in's buffers.

#include <cstdint>
#include <limits>

extern "C" {
#include <libavcodec/defs.h>
}

#include "NvBuffer.h"

namespace nvmm {

inline uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Planar YUV 4:2:0 in three memory planes; chroma planes are (width+1)/2 by (height+1)/2.
// Sizes are computed in 64 bits; false (nothing written) when a pitch or a plane size does
// not fit the 32-bit fields of a plane format.
inline bool yuv420Planes(uint64_t width, uint64_t height, uint64_t luma_pitch,
                         uint64_t chroma_pitch, NvBuffer::NvBufferPlaneFormat out[3]) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const uint64_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  // Each factor is checked first, so the products (below 2^64) are exact.
  if (width > kMax || height > kMax || luma_pitch > kMax || chroma_pitch > kMax) return false;
  const uint64_t luma_size = luma_pitch * height, chroma_size = chroma_pitch * ch;
  if (luma_size > kMax || chroma_size > kMax) return false;
  auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  out[0] = {u32(width), u32(height), 1, u32(luma_pitch), u32(luma_size)};
  out[1] = {u32(cw), u32(ch), 1, u32(chroma_pitch), u32(chroma_size)};
  out[2] = out[1];
  return true;
}

// The pitch-linear picture layout of the converter: the luma pitch is the width rounded up to
// a multiple of 256 bytes, the chroma pitch half of it. The decoder decodes into pictures laid
// out the same way, so that the converter can hand them on without a copy.
inline uint64_t pitchLinearLumaPitch(uint64_t width) { return alignUp(width, 256); }
inline uint64_t pitchLinearChromaPitch(uint64_t width) { return pitchLinearLumaPitch(width) / 2; }

// Every buffer's memory runs this many bytes past its planes. FFmpeg's parsers and bitstream
// readers read up to that far past the bytes they are given, and take them to be zero: the
// device zeroes them after the bytes a buffer holds before it hands them to FFmpeg, and after
// the bytes it writes into one.
constexpr uint32_t kStreamPadding = AV_INPUT_BUFFER_PADDING_SIZE;

// A single plane of sizeimage bytes (compressed streams).
inline void bitstreamPlane(uint32_t sizeimage, NvBuffer::NvBufferPlaneFormat out[1]) {
  out[0] = {sizeimage, 1, 1, sizeimage, sizeimage};
}

}  // namespace nvmm
