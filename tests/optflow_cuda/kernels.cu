#include "kernels.h"

#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "Cuda/OpticalFlow/CudaPatchMatch.cuh"

namespace orv {
namespace optflow_cuda_test {
namespace {

using cuda_optflow::Float2View;
using cuda_optflow::FloatView;

const dim3 kBlock(16, 16);

dim3 gridOver(int cols, int rows) { return dim3((cols + 15) / 16, (rows + 15) / 16); }

__global__ void kernel_testSampleUchar(gpu::PtrStepSz<uchar> img, Float2View coords, FloatView out) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= coords.cols || y >= coords.rows) return;
  const float2 c = coords(y, x);
  out(y, x) = cuda_optflow::cuda_biSlerpUchar(img, c.x, c.y);
}

__global__ void kernel_testGradientError(FloatView I0x, FloatView I0y, FloatView I1x, FloatView I1y, Float2View flow,
                                         Float2View blurred, FloatView err, Float2View grad) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= flow.cols || y >= flow.rows) return;
  const float2 f = flow(y, x), b = blurred(y, x);
  const float e = cuda_optflow::errorFunction(I0x, I0y, I1x, I1y, x, y, f.x, f.y, b.x, b.y);
  err(y, x) = e;
  grad(y, x) = cuda_optflow::errorGradient(I0x, I0y, I1x, I1y, x, y, f.x, f.y, b.x, b.y, e);
}

}  // namespace

void sampleUchar(const gpu::GpuMat& img, const gpu::GpuMat& coords, gpu::GpuMat& out) {
  out.create(coords.size(), CV_32FC1);
  ORV_LAUNCH(kernel_testSampleUchar, gridOver(coords.cols, coords.rows), kBlock, 0, 0)(img, coords, out);
  cudaDeviceSynchronize();
}

void gradientError(const gpu::GpuMat& I0x, const gpu::GpuMat& I0y, const gpu::GpuMat& I1x, const gpu::GpuMat& I1y,
                   const gpu::GpuMat& flow, const gpu::GpuMat& blurred, gpu::GpuMat& err, gpu::GpuMat& grad) {
  err.create(flow.size(), CV_32FC1);
  grad.create(flow.size(), CV_32FC2);
  ORV_LAUNCH(kernel_testGradientError, gridOver(flow.cols, flow.rows), kBlock, 0, 0)
  (I0x, I0y, I1x, I1y, flow, blurred, err, grad);
  cudaDeviceSynchronize();
}

void estimateFlowWithPreFlow(const gpu::GpuMat& I0, const gpu::GpuMat& I1, gpu::GpuMat& flow,
                             const gpu::GpuMat& preFlow, cv::Rect rect) {
  ORV_LAUNCH(cuda_optflow::kernel_estimateFlowWidthPreFlow, gridOver(I0.cols, I0.rows), kBlock, 0, 0)
  (I0, I1, flow, preFlow, rect.x, rect.y, rect.width, rect.height);
  cudaDeviceSynchronize();
}

}  // namespace optflow_cuda_test
}  // namespace orv
