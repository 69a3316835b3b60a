#pragma once

// Test launches of kernels that no library wrapper launches (the lens polynomial on the device,
// the element-type conversions, the three-channel and 16-bit normalised remaps), kept in a .cu
// file so that they also compile under the real nvcc.

#include <vector>

#include "orv_gpu.h"

namespace orv {
namespace s1_cuda_test {

// coeff (n by 5, CV_32FC1): row t holds the device coefficients of lens type types[t].
void deviceCoefficients(const std::vector<int>& types, gpu::GpuMat& coeff);
// radius (rows by cols, CV_32FC1): r(theta(y, x)) of lens type types[y] on the device.
void deviceRadius(const std::vector<int>& types, const gpu::GpuMat& theta, gpu::GpuMat& radius);

// Launches the conversion kernel named `kernel` ("ucharTofloat", ...) over src into dst.
// Returns cudaGetLastError() after the launch.
cudaError_t convert(const char* kernel, const gpu::GpuMat& src, gpu::GpuMat& dst);

// kernel_mapImageNorm_uchar3 (CV_8UC3) or kernel_mapImageNorm_ushort (CV_16UC1) by out's type.
void mapImageNormDirect(const gpu::GpuMat& src, gpu::GpuMat& out, const gpu::GpuMat& map);

// out (CV_32FC1, CV_32FC2 or CV_32FC4) = tex2D of the texture at each (x, y) of coords.
void fetch(cudaTextureObject_t tex, const gpu::GpuMat& coords, gpu::GpuMat& out);

}  // namespace s1_cuda_test
}  // namespace orv
