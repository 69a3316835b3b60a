#pragma once

// Kernels that make kPixelLanes neighbouring pixels of a row per thread: each pixel exactly as
// a thread of its own would make it, the thread's shared work (its row's values, its arguments)
// done once. A launch over a region of cols by rows takes the grid lanesGrid(cols, rows, block).

#include "orv_gpu.h"

namespace orv {
namespace cuda_lanes {

inline dim3 lanesGrid(int cols, int rows, const dim3& block) {
  const int threads = (cols + kPixelLanes - 1) / kPixelLanes;
  return dim3((threads + block.x - 1) / block.x, (rows + block.y - 1) / block.y);
}

// The columns [x0, end) of row y that this thread makes; false past a region of cols by rows.
__device__ __forceinline__ bool threadLanes(int cols, int rows, int& x0, int& end, int& y) {
  x0 = (blockIdx.x * blockDim.x + threadIdx.x) * kPixelLanes;
  y = blockIdx.y * blockDim.y + threadIdx.y;
  end = min(x0 + kPixelLanes, cols);
  return x0 < cols && y < rows;
}

}  // namespace cuda_lanes
}  // namespace orv
