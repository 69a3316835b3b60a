#include "kernels.h"

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessSampler.cuh"
#include "../common/device_sampler.cuh"

namespace orv {
namespace seamless_cuda_test {
namespace {

using namespace device_sampler_test;

ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpFloat, float, float)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpFloat2, float2, float2)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpFloat3, float3, float3)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpUchar3, uchar3, uchar3)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpUchar4, uchar4, uchar4)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpFloat2_00, float2, float2)

#define ORV_TEST_SAMPLERS \
  cuda_slerpFloat, cuda_slerpFloat2, cuda_slerpFloat3, cuda_slerpUchar3, cuda_slerpUchar4, cuda_slerpFloat2_00

__device__ unsigned char singleRead(cudaTextureObject_t src, float2 p, int srcWidth, int srcHeight) {
  const float t =
      tex2D<float>(src, p.x + 0.5f / static_cast<float>(srcWidth), p.y + 0.5f / static_cast<float>(srcHeight));
  return saturate_rz<unsigned char>(t * 255.f + 0.5f);
}

__global__ void kernel_singleReadRemap(cudaTextureObject_t src, int srcWidth, int srcHeight,
                                       gpu::PtrStepSz<float2> positions, gpu::PtrStepSz<unsigned char> out) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out.cols || y >= out.rows) return;
  out(y, x) = singleRead(src, positions(y, x), srcWidth, srcHeight);
}

__global__ void kernel_singleReadStretchedRemap(cudaTextureObject_t src, int srcWidth, int srcHeight,
                                                cudaTextureObject_t map, int mapWidth, int mapHeight,
                                                gpu::PtrStepSz<unsigned char> out) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out.cols || y >= out.rows) return;
  const float2 p = tex2D<float2>(map, static_cast<float>(x) / static_cast<float>(out.cols) + 0.5f / mapWidth,
                                 static_cast<float>(y) / static_cast<float>(out.rows) + 0.5f / mapHeight);
  out(y, x) = singleRead(src, p, srcWidth, srcHeight);
}

dim3 gridOf(cv::Size size, dim3 block) {
  return dim3((static_cast<unsigned>(size.width) + block.x - 1) / block.x,
              (static_cast<unsigned>(size.height) + block.y - 1) / block.y);
}

}  // namespace

cv::Mat singleReadRemap(cudaTextureObject_t src, int srcWidth, int srcHeight, const gpu::GpuMat& positions) {
  gpu::GpuMat out(positions.size(), CV_8UC1);
  const dim3 block(16, 16);
  ORV_LAUNCH(kernel_singleReadRemap, gridOf(out.size(), block), block, 0, 0)
  (src, srcWidth, srcHeight, positions, out);
  cudaDeviceSynchronize();
  cv::Mat host;
  out.download(host);
  return host;
}

cv::Mat singleReadStretchedRemap(cudaTextureObject_t src, int srcWidth, int srcHeight, cudaTextureObject_t map,
                                 int mapWidth, int mapHeight, cv::Size outSize) {
  gpu::GpuMat out(outSize, CV_8UC1);
  const dim3 block(16, 16);
  ORV_LAUNCH(kernel_singleReadStretchedRemap, gridOf(outSize, block), block, 0, 0)
  (src, srcWidth, srcHeight, map, mapWidth, mapHeight, out);
  cudaDeviceSynchronize();
  cv::Mat host;
  out.download(host);
  return host;
}

cv::Mat deviceSample(const std::string& name, const cv::Mat& image, const std::vector<cv::Point2f>& points) {
  return sampleOnDevice<ORV_TEST_SAMPLERS>(name, image, points);
}

std::vector<std::string> deviceSamplers() { return namesOf<ORV_TEST_SAMPLERS>(); }

}  // namespace seamless_cuda_test
}  // namespace orv
