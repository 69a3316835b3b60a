#include "gpu_kernels.h"

#include <cstring>

namespace nvmm_test {
namespace {

const dim3 kBlock(16, 16);

dim3 gridFor(int cols, int rows) {
  return dim3((cols + kBlock.x - 1) / kBlock.x, (rows + kBlock.y - 1) / kBlock.y);
}

}  // namespace

__global__ void kernel_invert(orv::gpu::PtrStepSz<unsigned char> src, orv::gpu::PtrStepSz<unsigned char> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  dst(y, x) = static_cast<unsigned char>(255 - src(y, x));
}

__global__ void kernel_readTexture(cudaTextureObject_t tex, orv::gpu::PtrStepSz<unsigned char> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  dst(y, x) = tex2D<unsigned char>(tex, x + 0.5f, y + 0.5f);
}

cudaError_t invertPlane(const orv::gpu::GpuMat& src, orv::gpu::GpuMat& dst) {
  ORV_LAUNCH(kernel_invert, gridFor(dst.cols, dst.rows), kBlock, 0, 0)(src, dst);
  return cudaGetLastError();
}

cudaError_t readThroughTexture(const orv::gpu::GpuMat& src, orv::gpu::GpuMat& dst) {
  dst.create(src.size(), CV_8UC1);
  cudaResourceDesc res;
  std::memset(&res, 0, sizeof(res));
  res.resType = cudaResourceTypePitch2D;
  res.res.pitch2D.devPtr = src.data;
  res.res.pitch2D.desc = cudaCreateChannelDesc<unsigned char>();
  res.res.pitch2D.width = static_cast<size_t>(src.cols);
  res.res.pitch2D.height = static_cast<size_t>(src.rows);
  res.res.pitch2D.pitchInBytes = src.step;
  cudaTextureDesc td;
  std::memset(&td, 0, sizeof(td));
  td.addressMode[0] = td.addressMode[1] = cudaAddressModeClamp;
  td.filterMode = cudaFilterModePoint;
  td.readMode = cudaReadModeElementType;
  td.normalizedCoords = 0;
  cudaTextureObject_t tex = 0;
  cudaError_t e = cudaCreateTextureObject(&tex, &res, &td, nullptr);
  if (e != cudaSuccess) return e;
  ORV_LAUNCH(kernel_readTexture, gridFor(dst.cols, dst.rows), kBlock, 0, 0)(tex, dst);
  e = cudaGetLastError();
  cudaDeviceSynchronize();
  cudaDestroyTextureObject(tex);
  return e;
}

}  // namespace nvmm_test
