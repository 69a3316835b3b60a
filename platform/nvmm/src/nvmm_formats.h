#pragma once

// Picture layouts of the stand-in's buffers.

#include <cstdint>

#include "NvBuffer.h"

namespace nvmm {

inline uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Planar YUV 4:2:0 in three memory planes; chroma planes are (width+1)/2 by (height+1)/2.
inline void yuv420Planes(uint32_t width, uint32_t height, uint32_t luma_pitch,
                         uint32_t chroma_pitch, NvBuffer::NvBufferPlaneFormat out[3]) {
  const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  out[0] = {width, height, 1, luma_pitch, luma_pitch * height};
  out[1] = {cw, ch, 1, chroma_pitch, chroma_pitch * ch};
  out[2] = out[1];
}

// A single plane of sizeimage bytes (compressed streams).
inline void bitstreamPlane(uint32_t sizeimage, NvBuffer::NvBufferPlaneFormat out[1]) {
  out[0] = {sizeimage, 1, 1, sizeimage, sizeimage};
}

}  // namespace nvmm
