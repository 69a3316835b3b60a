#pragma once

// Test kernels over mapped hardware buffers, with their host wrappers (gpu_kernels.cu), so
// that the same kernels compile under the real nvcc.

#include "orv_gpu.h"

namespace nvmm_test {

// dst(y, x) = 255 - src(y, x) over dst's size, on the null stream without waiting for the
// kernel (as the blenders do; the caller synchronises). Returns cudaGetLastError() after the
// launch.
cudaError_t invertPlane(const orv::gpu::GpuMat& src, orv::gpu::GpuMat& dst);

// Reads an 8-bit plane texel by texel through a texture over it (point sampling at the texel
// centres, element reads) into dst, created at src's size. Returns the first failure of the
// texture's creation or the launch, else cudaSuccess.
cudaError_t readThroughTexture(const orv::gpu::GpuMat& src, orv::gpu::GpuMat& dst);

}  // namespace nvmm_test
