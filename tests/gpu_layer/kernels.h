#pragma once

// Test kernels of the GPU layer with their host wrappers (kernels.cu), so that the same
// kernels compile under the real nvcc.

#include "orv_gpu.h"

namespace orv {
namespace gpu_layer_test {

// Adds 1 to every element of counts (CV_32SC1) once per thread that covers it; the grid is
// rounded up to whole blocks of the given shape. Returns cudaGetLastError() after the launch.
cudaError_t countVisits(gpu::GpuMat& counts, dim3 block);
// Same, with any grid (for configurations the device refuses).
cudaError_t countVisits(gpu::GpuMat& counts, dim3 grid, dim3 block);
// Counts over a view given directly (for views over memory that is not device memory).
cudaError_t countVisits(gpu::PtrStepSz<int> counts, dim3 block);

// out (1 by n, CV_32SC1): out[i] = i for every thread of a 3D grid, its global linear number
// computed from threadIdx, blockIdx, blockDim and gridDim in all three dimensions.
cudaError_t writeLinearIds(gpu::GpuMat& out, dim3 grid, dim3 block);

// A kernel whose result depends on the order of the threads: every thread writes its thread
// number into out(0, 0) (CV_32SC1), so the last one to run wins.
void lastWriterWins(gpu::GpuMat& out, dim3 block);

// Bilinear remap of an 8-bit plane through a CV_32FC2 pixel map (clamped at the edges).
void remapBilinear(const gpu::GpuMat& src, const gpu::GpuMat& map, gpu::GpuMat& dst);

// Fetches the texture at each (x, y) of coords (CV_32FC2) into out (CV_32FC1, CV_32FC2 or
// CV_32FC4 by the channels the texture returns as floats), or into an 8-bit out (CV_8UC1) for
// element-type reads of an 8-bit texture.
void fetchTexture(cudaTextureObject_t tex, const gpu::GpuMat& coords, gpu::GpuMat& out);

// Describes a GPU image as a pitch-2D texture resource.
cudaResourceDesc resourceOf(const gpu::GpuMat& m, cudaChannelFormatDesc format);
cudaTextureDesc textureDesc(cudaTextureAddressMode x, cudaTextureAddressMode y, cudaTextureFilterMode filter,
                            cudaTextureReadMode read, bool normalizedCoords);

}  // namespace gpu_layer_test
}  // namespace orv
