#include "kernels.h"

#include <cstring>

#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/Dewarp/CudaLens.cuh"
#include "Cuda/Dewarp/CudaTexture.h"

namespace orv {
namespace s1_cuda_test {
namespace {

const dim3 kBlock(16, 16);

dim3 gridOver(int cols, int rows) { return dim3((cols + 15) / 16, (rows + 15) / 16); }

__global__ void kernel_testCoefficients(const int* types, gpu::PtrStepSz<float> coeff) {
  const int t = blockIdx.y * blockDim.y + threadIdx.y;
  if (threadIdx.x != 0 || t >= coeff.rows) return;
  cuda_orv::cuda_getCoeff1(types[t], coeff.ptr(t));
}

__global__ void kernel_testRadius(const int* types, gpu::PtrStepSz<float> theta, gpu::PtrStepSz<float> radius) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= theta.cols || y >= theta.rows) return;
  radius(y, x) = cuda_orv::cuda_fov2Radius1(theta(y, x), types[y]);
}

template <typename T>
__global__ void kernel_testFetch(cudaTextureObject_t tex, gpu::PtrStepSz<float2> coords, gpu::PtrStepSz<T> out) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out.cols || y >= out.rows) return;
  const float2 c = coords(y, x);
  out(y, x) = tex2D<T>(tex, c.x, c.y);
}

// The lens types as a device array, freed with the object.
struct DeviceTypes {
  int* data = nullptr;
  explicit DeviceTypes(const std::vector<int>& types) {
    cudaMalloc(&data, sizeof(int) * types.size());
    cudaMemcpy(data, types.data(), sizeof(int) * types.size(), cudaMemcpyHostToDevice);
  }
  ~DeviceTypes() { cudaFree(data); }
};

}  // namespace

void deviceCoefficients(const std::vector<int>& types, gpu::GpuMat& coeff) {
  const DeviceTypes d(types);
  coeff.create(static_cast<int>(types.size()), 5, CV_32FC1);
  ORV_LAUNCH(kernel_testCoefficients, gridOver(1, coeff.rows), kBlock, 0, 0)(d.data, coeff);
  cudaDeviceSynchronize();
}

void deviceRadius(const std::vector<int>& types, const gpu::GpuMat& theta, gpu::GpuMat& radius) {
  const DeviceTypes d(types);
  radius.create(theta.size(), CV_32FC1);
  ORV_LAUNCH(kernel_testRadius, gridOver(theta.cols, theta.rows), kBlock, 0, 0)(d.data, theta, radius);
  cudaDeviceSynchronize();
}

cudaError_t convert(const char* kernel, const gpu::GpuMat& src, gpu::GpuMat& dst) {
  using namespace cudaTexture;
  cudaGetLastError();
  const dim3 grid = gridOver(src.cols, src.rows);
  if (std::strcmp(kernel, "ucharTofloat") == 0)
    ORV_LAUNCH(kernel_ucharTofloat, grid, kBlock, 0, 0)(src, dst);
  else if (std::strcmp(kernel, "uchar2Tofloat2") == 0)
    ORV_LAUNCH(kernel_uchar2Tofloat2, grid, kBlock, 0, 0)(src, dst);
  else if (std::strcmp(kernel, "uchar3ToUchar4") == 0)
    ORV_LAUNCH(kernel_uchar3ToUchar4, grid, kBlock, 0, 0)(src, dst);
  else if (std::strcmp(kernel, "uchar3Tofloat4") == 0)
    ORV_LAUNCH(kernel_uchar3Tofloat4, grid, kBlock, 0, 0)(src, dst);
  else if (std::strcmp(kernel, "uchar4Tofloat4") == 0)
    ORV_LAUNCH(kernel_uchar4Tofloat4, grid, kBlock, 0, 0)(src, dst);
  else if (std::strcmp(kernel, "float4Tofloat4") == 0)
    ORV_LAUNCH(kernel_float4Tofloat4, grid, kBlock, 0, 0)(src, dst);
  else
    return cudaErrorInvalidValue;
  const cudaError_t error = cudaGetLastError();
  cudaDeviceSynchronize();
  return error;
}

void mapImageNormDirect(const gpu::GpuMat& src, gpu::GpuMat& out, const gpu::GpuMat& map) {
  const dim3 grid = gridOver(out.cols, out.rows);
  if (out.type() == CV_8UC3)
    ORV_LAUNCH(cuda_orv::kernel_mapImageNorm_uchar3, grid, kBlock, 0, 0)(src, out, map);
  else if (out.type() == CV_16UC1)
    ORV_LAUNCH(cuda_orv::kernel_mapImageNorm_ushort, grid, kBlock, 0, 0)(src, out, map);
  cudaDeviceSynchronize();
}

void fetch(cudaTextureObject_t tex, const gpu::GpuMat& coords, gpu::GpuMat& out) {
  const dim3 grid = gridOver(out.cols, out.rows);
  switch (out.type()) {
    case CV_32FC1: ORV_LAUNCH(kernel_testFetch<float>, grid, kBlock, 0, 0)(tex, coords, out); break;
    case CV_32FC2: ORV_LAUNCH(kernel_testFetch<float2>, grid, kBlock, 0, 0)(tex, coords, out); break;
    case CV_32FC4: ORV_LAUNCH(kernel_testFetch<float4>, grid, kBlock, 0, 0)(tex, coords, out); break;
    default: break;
  }
  cudaDeviceSynchronize();
}

}  // namespace s1_cuda_test
}  // namespace orv
