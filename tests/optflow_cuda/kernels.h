#pragma once

// Test launches of the patch-match device functions and kernels that no library wrapper
// launches, kept in a .cu file so that they also compile under the real nvcc.

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace orv {
namespace optflow_cuda_test {

// out (CV_32FC1 of coords' size) = cuda_biSlerpUchar of img (CV_8UC1) at each (x, y) of coords
// (CV_32FC2).
void sampleUchar(const gpu::GpuMat& img, const gpu::GpuMat& coords, gpu::GpuMat& out);

// Per pixel of flow (CV_32FC2, the size of the four CV_32FC1 gradient views): err (CV_32FC1) =
// errorFunction at the flow against blurred, grad (CV_32FC2) = errorGradient with that error.
void gradientError(const gpu::GpuMat& I0x, const gpu::GpuMat& I0y, const gpu::GpuMat& I1x, const gpu::GpuMat& I1y,
                   const gpu::GpuMat& flow, const gpu::GpuMat& blurred, gpu::GpuMat& err, gpu::GpuMat& grad);

// kernel_estimateFlowWidthPreFlow over I0 (16 by 16 blocks), then a device wait.
void estimateFlowWithPreFlow(const gpu::GpuMat& I0, const gpu::GpuMat& I1, gpu::GpuMat& flow,
                             const gpu::GpuMat& preFlow, cv::Rect rect);

}  // namespace optflow_cuda_test
}  // namespace orv
