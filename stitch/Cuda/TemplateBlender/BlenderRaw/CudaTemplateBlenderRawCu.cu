// The Bayer raw path on the GPU: hot-pixel repair, split and merge, host wrappers and kernels.

#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRawCu.h"

#include "Cuda/Dewarp/CudaCheck.h"
#include "OrvAssert.h"

namespace orv {
namespace cuda_orv_raw {

namespace {

constexpr int kBorder = 2;
constexpr float kHotPixelFactor = 1.6f;
const dim3 kBlock(16, 16);

dim3 gridOver(int width, int height) {
  return dim3((width + kBlock.x - 1) / kBlock.x, (height + kBlock.y - 1) / kBlock.y);
}

__device__ __forceinline__ bool threadPixel(int width, int height, int& x, int& y) {
  x = blockIdx.x * blockDim.x + threadIdx.x;
  y = blockIdx.y * blockDim.y + threadIdx.y;
  return x < width && y < height;
}

// Creates an empty plane; one passed non-empty must already have the size and type.
void createOrCheck(gpu::GpuMat& plane, int rows, int cols) {
  if (plane.empty())
    plane.create(rows, cols, CV_16UC1);
  else
    ORV_ASSERT(plane.type() == CV_16UC1 && plane.rows == rows && plane.cols == cols);
}

}  // namespace

// ---- Kernels --------------------------------------------------------------------------------

__global__ void kernel_fixBadPixels(gpu::PtrStepSz<unsigned short> src, gpu::PtrStepSz<unsigned short> dst,
                                    float factor) {
  int c, a;
  if (!threadPixel(src.cols, src.rows, c, a)) return;
  const unsigned short* row = src.ptr(a);
  unsigned short value = row[c];
  if (a >= 2 && a < src.rows - 2 && c >= 2 && c < src.cols - 2) {
    const unsigned short* up = src.ptr(a - 1);
    const unsigned short* down = src.ptr(a + 1);
    const float x = static_cast<float>(value) / factor;
    if (up[c] < x && row[c - 1] < x && row[c + 1] < x && down[c] < x) {
      int sum;
      if ((a & 1) == (c & 1))  // red or blue: the same colour two steps away
        sum = src.ptr(a - 2)[c] + row[c - 2] + row[c + 2] + src.ptr(a + 2)[c];
      else  // green: the four diagonal neighbours
        sum = up[c - 1] + up[c + 1] + down[c - 1] + down[c + 1];
      value = static_cast<unsigned short>(sum / 4);
    }
  }
  dst(a, c) = value;
}

__global__ void kernel_splitRaw(gpu::PtrStepSz<unsigned short> padded, gpu::PtrStepSz<unsigned short> green,
                                gpu::PtrStepSz<unsigned short> red, gpu::PtrStepSz<unsigned short> blue,
                                int border) {
  int i, a;
  if (!threadPixel(red.cols, red.rows, i, a)) return;
  // P(r, c): the repaired sample at frame position (r, c).
  const unsigned short* p0 = padded.ptr(2 * a + border) + border;
  const unsigned short* pUp = padded.ptr(2 * a - 1 + border) + border;
  const unsigned short* p1 = padded.ptr(2 * a + 1 + border) + border;
  const unsigned short* p2 = padded.ptr(2 * a + 2 + border) + border;
  const int c = 2 * i;
  red(a, i) = p0[c];
  blue(a, i) = p1[c + 1];
  green(2 * a, c + 1) = p0[c + 1];
  green(2 * a + 1, c) = p1[c];
  // Mean of the four green neighbours to nearest: (s + 2) / 4 is s / 4.0 + 0.5 truncated.
  green(2 * a, c) = static_cast<unsigned short>((pUp[c] + p0[c + 1] + p1[c] + p0[c - 1] + 2) / 4);
  green(2 * a + 1, c + 1) = static_cast<unsigned short>((p0[c + 1] + p1[c + 2] + p2[c + 1] + p1[c] + 2) / 4);
}

__global__ void kernel_mergeRaw(gpu::PtrStepSz<unsigned short> green, gpu::PtrStepSz<unsigned short> red,
                                gpu::PtrStepSz<unsigned short> blue, gpu::PtrStepSz<unsigned short> out) {
  int i, a;
  if (!threadPixel(red.cols, red.rows, i, a)) return;
  const int c = 2 * i;
  // The greens come from the same positions, so `out` may be the green plane.
  const unsigned short g0 = green(2 * a, c + 1), g1 = green(2 * a + 1, c);
  out(2 * a, c) = red(a, i);
  out(2 * a, c + 1) = g0;
  out(2 * a + 1, c) = g1;
  out(2 * a + 1, c + 1) = blue(a, i);
}

// ---- Wrappers -------------------------------------------------------------------------------

void cuda_fixBadPixels(gpu::GpuMat& raw, float factor) {
  ORV_ASSERT(raw.type() == CV_16UC1);
  if (raw.empty()) return;
  const gpu::GpuMat before = raw.clone();
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_fixBadPixels, gridOver(raw.cols, raw.rows), kBlock, 0, cs)(before, raw, factor);
  ORV_CUDA_LAUNCHED("kernel_fixBadPixels", cs);
}

void cuda_splitRaw(const gpu::GpuMat& raw, gpu::GpuMat& green, gpu::GpuMat& red, gpu::GpuMat& blue,
                   gpu::Stream& stream) {
  ORV_ASSERT(raw.type() == CV_16UC1);
  const int halfCols = raw.cols / 2, halfRows = raw.rows / 2;
  createOrCheck(green, 2 * halfRows, 2 * halfCols);
  createOrCheck(red, halfRows, halfCols);
  createOrCheck(blue, halfRows, halfCols);
  if (halfCols == 0 || halfRows == 0) return;  // nothing to split (a grid of 0 blocks is refused)

  cudaStream_t cs = cuda_check::launchStream(stream);
  gpu::GpuMat padded, repaired;
  gpu::copyMakeBorder(raw, padded, kBorder, kBorder, kBorder, kBorder, cv::BORDER_REFLECT_101, cv::Scalar(),
                      stream);
  repaired.create(padded.rows, padded.cols, CV_16UC1);
  ORV_LAUNCH(kernel_fixBadPixels, gridOver(padded.cols, padded.rows), kBlock, 0, cs)
  (padded, repaired, kHotPixelFactor);
  if (ORV_CUDA_LAUNCHED("kernel_fixBadPixels", cs) == cudaSuccess) {
    ORV_LAUNCH(kernel_splitRaw, gridOver(halfCols, halfRows), kBlock, 0, cs)(repaired, green, red, blue, kBorder);
    ORV_CUDA_LAUNCHED("kernel_splitRaw", cs);
  }
  // The padded and repaired copies are released on return.
  if (cs != nullptr) ORV_CUDA_CHECK(cudaStreamSynchronize(cs), "cuda_splitRaw");
}

void cuda_mergeRaw(const gpu::GpuMat& green, const gpu::GpuMat& red, const gpu::GpuMat& blue, gpu::GpuMat& out,
                   gpu::Stream& stream) {
  ORV_ASSERT(green.type() == CV_16UC1 && red.type() == CV_16UC1 && blue.type() == CV_16UC1);
  ORV_ASSERT(blue.size() == red.size());
  ORV_ASSERT(green.rows >= 2 * red.rows && green.cols >= 2 * red.cols);
  if (out.empty())
    out.create(2 * red.rows, 2 * red.cols, CV_16UC1);
  else
    ORV_ASSERT(out.type() == CV_16UC1 && out.rows >= 2 * red.rows && out.cols >= 2 * red.cols);
  if (red.empty()) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_mergeRaw, gridOver(red.cols, red.rows), kBlock, 0, cs)(green, red, blue, out);
  ORV_CUDA_LAUNCHED("kernel_mergeRaw", cs);
}

}  // namespace cuda_orv_raw
}  // namespace orv
