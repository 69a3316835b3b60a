#include "kernels.h"

#include <cstring>

namespace orv {
namespace gpu_layer_test {
namespace {

dim3 gridFor(int cols, int rows, dim3 block) {
  return dim3((cols + block.x - 1) / block.x, (rows + block.y - 1) / block.y);
}

}  // namespace

__global__ void kernel_count(gpu::PtrStepSz<int> counts) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= counts.cols || y >= counts.rows) return;
  counts(y, x) += 1;
}

__global__ void kernel_linearIds(gpu::PtrStepSz<int> out) {
  const unsigned int block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned int thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  const unsigned int id = block * (blockDim.x * blockDim.y * blockDim.z) + thread;
  if (id < static_cast<unsigned int>(out.cols)) out(0, id) = static_cast<int>(id);
}

__global__ void kernel_lastWriterWins(gpu::PtrStepSz<int> out) {
  out(0, 0) = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
}

__global__ void kernel_remapBilinear(gpu::PtrStepSz<unsigned char> src, gpu::PtrStepSz<float2> map,
                                     gpu::PtrStepSz<unsigned char> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  const float2 p = map(y, x);
  const float sx = fminf(fmaxf(p.x, 0.0f), static_cast<float>(src.cols - 1));
  const float sy = fminf(fmaxf(p.y, 0.0f), static_cast<float>(src.rows - 1));
  const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  const int x1 = min(x0 + 1, src.cols - 1), y1 = min(y0 + 1, src.rows - 1);
  const float fx = sx - x0, fy = sy - y0;
  const float v = (1.0f - fx) * (1.0f - fy) * src(y0, x0) + fx * (1.0f - fy) * src(y0, x1) +
                  (1.0f - fx) * fy * src(y1, x0) + fx * fy * src(y1, x1);
  dst(y, x) = saturate_rn<unsigned char>(v);
}

template <typename T>
__global__ void kernel_fetch(cudaTextureObject_t tex, gpu::PtrStepSz<float2> coords, gpu::PtrStepSz<T> out) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out.cols || y >= out.rows) return;
  const float2 c = coords(y, x);
  out(y, x) = tex2D<T>(tex, c.x, c.y);
}

cudaError_t countVisits(gpu::GpuMat& counts, dim3 block) {
  return countVisits(counts, gridFor(counts.cols, counts.rows, block), block);
}

cudaError_t countVisits(gpu::GpuMat& counts, dim3 grid, dim3 block) {
  ORV_LAUNCH(kernel_count, grid, block, 0, 0)(counts);
  const cudaError_t e = cudaGetLastError();
  cudaDeviceSynchronize();
  return e;
}

cudaError_t countVisits(gpu::PtrStepSz<int> counts, dim3 block) {
  ORV_LAUNCH(kernel_count, gridFor(counts.cols, counts.rows, block), block, 0, 0)(counts);
  const cudaError_t e = cudaGetLastError();
  cudaDeviceSynchronize();
  return e;
}

cudaError_t writeLinearIds(gpu::GpuMat& out, dim3 grid, dim3 block) {
  ORV_LAUNCH(kernel_linearIds, grid, block, 0, 0)(out);
  const cudaError_t e = cudaGetLastError();
  cudaDeviceSynchronize();
  return e;
}

void lastWriterWins(gpu::GpuMat& out, dim3 block) {
  ORV_LAUNCH(kernel_lastWriterWins, dim3(1), block, 0, 0)(out);
  cudaDeviceSynchronize();
}

void remapBilinear(const gpu::GpuMat& src, const gpu::GpuMat& map, gpu::GpuMat& dst) {
  dst.create(map.size(), CV_8UC1);
  const dim3 block(16, 16);
  ORV_LAUNCH(kernel_remapBilinear, gridFor(dst.cols, dst.rows, block), block, 0, 0)(src, map, dst);
  cudaDeviceSynchronize();
}

void fetchTexture(cudaTextureObject_t tex, const gpu::GpuMat& coords, gpu::GpuMat& out) {
  const dim3 block(16, 16);
  const dim3 grid = gridFor(out.cols, out.rows, block);
  switch (out.type()) {
    case CV_32FC1: ORV_LAUNCH(kernel_fetch<float>, grid, block, 0, 0)(tex, coords, out); break;
    case CV_32FC2: ORV_LAUNCH(kernel_fetch<float2>, grid, block, 0, 0)(tex, coords, out); break;
    case CV_32FC4: ORV_LAUNCH(kernel_fetch<float4>, grid, block, 0, 0)(tex, coords, out); break;
    case CV_8UC1: ORV_LAUNCH(kernel_fetch<unsigned char>, grid, block, 0, 0)(tex, coords, out); break;
    default: break;
  }
  cudaDeviceSynchronize();
}

cudaResourceDesc resourceOf(const gpu::GpuMat& m, cudaChannelFormatDesc format) {
  cudaResourceDesc r;
  std::memset(&r, 0, sizeof(r));
  r.resType = cudaResourceTypePitch2D;
  r.res.pitch2D.devPtr = m.data;
  r.res.pitch2D.desc = format;
  r.res.pitch2D.width = static_cast<size_t>(m.cols);
  r.res.pitch2D.height = static_cast<size_t>(m.rows);
  r.res.pitch2D.pitchInBytes = m.step;
  return r;
}

cudaTextureDesc textureDesc(cudaTextureAddressMode x, cudaTextureAddressMode y, cudaTextureFilterMode filter,
                            cudaTextureReadMode read, bool normalizedCoords) {
  cudaTextureDesc d;
  std::memset(&d, 0, sizeof(d));
  d.addressMode[0] = x;
  d.addressMode[1] = y;
  d.addressMode[2] = cudaAddressModeWrap;
  d.filterMode = filter;
  d.readMode = read;
  d.normalizedCoords = normalizedCoords ? 1 : 0;
  return d;
}

}  // namespace gpu_layer_test
}  // namespace orv
