#include "Cuda/Dewarp/CudaTexture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Cuda/Dewarp/CudaCheck.h"

namespace orv {
namespace cudaTexture {

cudaResourceDesc createResDescFromGpuMat(const gpu::GpuMat& mat) {
  cudaResourceDesc res;
  std::memset(&res, 0, sizeof(res));
  res.resType = cudaResourceTypePitch2D;
  res.res.pitch2D.devPtr = mat.data;
  res.res.pitch2D.width = mat.cols;
  res.res.pitch2D.height = mat.rows;
  res.res.pitch2D.pitchInBytes = mat.step;
  switch (mat.type()) {
    case CV_8UC1: res.res.pitch2D.desc = cudaCreateChannelDesc<unsigned char>(); break;
    case CV_16UC1: res.res.pitch2D.desc = cudaCreateChannelDesc<unsigned short>(); break;
    case CV_32FC1: res.res.pitch2D.desc = cudaCreateChannelDesc<float>(); break;
    case CV_8UC2: res.res.pitch2D.desc = cudaCreateChannelDesc<uchar2>(); break;
    case CV_32FC2: res.res.pitch2D.desc = cudaCreateChannelDesc<float2>(); break;
    case CV_8UC4: res.res.pitch2D.desc = cudaCreateChannelDesc<uchar4>(); break;
    case CV_32FC4: res.res.pitch2D.desc = cudaCreateChannelDesc<float4>(); break;
    default: std::printf("unsported cuda texutre!\n"); break;  // channel format stays all zero
  }
  return res;
}

cudaTextureDesc createTextureDesc(cudaTextureAddressMode* addressMode, cudaTextureFilterMode filterMode,
                                  cudaTextureReadMode readMode, int normalizedCoords) {
  cudaTextureDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  desc.addressMode[0] = addressMode[0];
  desc.addressMode[1] = addressMode[1];
  desc.addressMode[2] = cudaAddressModeWrap;
  desc.filterMode = filterMode;
  desc.readMode = readMode;
  desc.normalizedCoords = normalizedCoords;
  return desc;
}

cudaTextureObject_t makeTexture(const gpu::GpuMat& image, cudaTextureAddressMode x, cudaTextureAddressMode y,
                                cudaTextureFilterMode filter, cudaTextureReadMode read, int normalizedCoords,
                                const char* what) {
  cudaTextureAddressMode modes[3] = {x, y, cudaAddressModeWrap};
  const cudaResourceDesc res = createResDescFromGpuMat(image);
  const cudaTextureDesc desc = createTextureDesc(modes, filter, read, normalizedCoords);
  cudaTextureObject_t tex = 0;
  if (ORV_CUDA_CHECK(cudaCreateTextureObject(&tex, &res, &desc, nullptr), what) != cudaSuccess) return 0;
  return tex;
}

void destroyTexture(cudaTextureObject_t& texture, const char* what) {
  if (texture != 0) ORV_CUDA_CHECK(cudaDestroyTextureObject(texture), what);
  texture = 0;
}

void gpuMatTexture(const gpu::GpuMat& src, gpu::GpuMat& /*dst*/, unsigned long long& texture, gpu::Stream& stream) {
  texture = makeTexture(src, cudaAddressModeWrap, cudaAddressModeWrap, cudaFilterModeLinear,
                        cudaReadModeNormalizedFloat, 0, "gpuMatTexture create texture");
  if (gpu::StreamAccessor::getStream(stream) == nullptr)
    ORV_CUDA_CHECK(cudaDeviceSynchronize(), "gpuMatTexture device synchronize");
}

namespace {

// Pixel of this thread, or false when it lies outside the source or the destination.
template <typename S, typename D>
__device__ __forceinline__ bool pixelOf(const gpu::PtrStepSz<S>& src, const gpu::PtrStepSz<D>& dst, int& x, int& y) {
  x = blockIdx.x * blockDim.x + threadIdx.x;
  y = blockIdx.y * blockDim.y + threadIdx.y;
  return x < src.cols && y < src.rows && x < dst.cols && y < dst.rows;
}

}  // namespace

__global__ void kernel_ucharTofloat(gpu::PtrStepSz<unsigned char> src, gpu::PtrStepSz<float> dst) {
  int x, y;
  if (!pixelOf(src, dst, x, y)) return;
  dst(y, x) = static_cast<float>(src(y, x));
}

__global__ void kernel_uchar2Tofloat2(gpu::PtrStepSz<uchar2> src, gpu::PtrStepSz<float2> dst) {
  int x, y;
  if (!pixelOf(src, dst, x, y)) return;
  const uchar2 s = src(y, x);
  dst(y, x) = make_float2(s.x, s.y);
}

__global__ void kernel_uchar3ToUchar4(gpu::PtrStepSz<uchar3> src, gpu::PtrStepSz<uchar4> dst) {
  int x, y;
  if (!pixelOf(src, dst, x, y)) return;
  const uchar3 s = src(y, x);
  dst(y, x) = make_uchar4(s.x, s.y, s.z, 1);
}

__global__ void kernel_uchar3Tofloat4(gpu::PtrStepSz<uchar3> src, gpu::PtrStepSz<float4> dst) {
  int x, y;
  if (!pixelOf(src, dst, x, y)) return;
  const uchar3 s = src(y, x);
  dst(y, x) = make_float4(s.x, s.y, s.z, 1.0f);
}

__global__ void kernel_uchar4Tofloat4(gpu::PtrStepSz<uchar4> src, gpu::PtrStepSz<float4> dst) {
  int x, y;
  if (!pixelOf(src, dst, x, y)) return;
  const uchar4 s = src(y, x);
  dst(y, x) = make_float4(s.x, s.y, s.z, s.w);
}

__global__ void kernel_float4Tofloat4(gpu::PtrStepSz<float4> src, gpu::PtrStepSz<float4> dst) {
  int x, y;
  if (!pixelOf(src, dst, x, y)) return;
  dst(y, x) = src(y, x);
}

void KeptTextures::trim(size_t bound) {
  while (kept_.size() > bound) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
    if (oldest->used == round_) break;
    destroyTexture(oldest->texture, "kept texture destroy");
    kept_.erase(oldest);
  }
}

void KeptTextures::clear() {
  for (Kept& k : kept_) destroyTexture(k.texture, "kept texture destroy");
  kept_.clear();
}

}  // namespace cudaTexture
}  // namespace orv
