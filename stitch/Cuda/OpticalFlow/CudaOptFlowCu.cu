// GPU building blocks of the flow code: host wrappers and their kernels.

#include "Cuda/OpticalFlow/CudaOptFlowCu.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/Dewarp/CudaLanes.cuh"
#include "Cuda/OpticalFlow/CudaOptFlowPixel.cuh"

namespace orv {
namespace cuda_optflow {

namespace {

const dim3 kBlock(16, 16);

dim3 gridOver(int cols, int rows) { return dim3((cols + kBlock.x - 1) / kBlock.x, (rows + kBlock.y - 1) / kBlock.y); }

// The grid of the kernels that take kPixelLanes pixels of a row per thread (threadLanes).
dim3 lanesGridOver(int cols, int rows) { return cuda_lanes::lanesGrid(cols, rows, kBlock); }

// Whole-number factors of at least 2 on both axes take the fast 2 by 2 means. A factor of 1 is
// whole too, but averaging two neighbours there would blur an axis that is not resized.
bool fastFactors(float ifx, float ify) {
  const float ix = std::nearbyint(ifx), iy = std::nearbyint(ify);
  return std::fabs(ifx - ix) < 2.220446e-16f && std::fabs(ify - iy) < 2.220446e-16f && ix >= 2.f && iy >= 2.f;
}

void createIfSizeDiffers(gpu::GpuMat& m, cv::Size size, int type) {
  if (m.size() != size) m.create(size, type);
}

void waitForDevice(const char* what) { ORV_CUDA_CHECK(cudaDeviceSynchronize(), what); }

}  // namespace

// ---- Resampling -----------------------------------------------------------------------------

// Bilinear sample at the destination pixel (x, y) with the pixel centres of both images aligned.
template <typename T>
__device__ __forceinline__ typename Pixel<T>::Acc linearSample(const gpu::PtrStepSz<T>& src, int x, int y, int wd,
                                                               int hd, float ifx, float ify) {
  float sx = (static_cast<float>(x) - static_cast<float>(wd - 1) * 0.5f) * ifx + static_cast<float>(src.cols - 1) * 0.5f;
  float sy = (static_cast<float>(y) - static_cast<float>(hd - 1) * 0.5f) * ify + static_cast<float>(src.rows - 1) * 0.5f;
  sx = fminf(fmaxf(sx, 0.f), static_cast<float>(src.cols - 1));
  sy = fminf(fmaxf(sy, 0.f), static_cast<float>(src.rows - 1));
  const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  const int x1 = min(x0 + 1, src.cols - 1), y1 = min(y0 + 1, src.rows - 1);
  const float ax = sx - static_cast<float>(x0), ay = sy - static_cast<float>(y0);
  typename Pixel<T>::Acc v = zeroAcc<typename Pixel<T>::Acc>();
  v = mulAdd(v, (1.f - ax) * (1.f - ay), Pixel<T>::load(src(y0, x0)));
  v = mulAdd(v, ax * (1.f - ay), Pixel<T>::load(src(y0, x1)));
  v = mulAdd(v, (1.f - ax) * ay, Pixel<T>::load(src(y1, x0)));
  v = mulAdd(v, ax * ay, Pixel<T>::load(src(y1, x1)));
  return v;
}

template <typename T>
__device__ __forceinline__ void resizeLinear(const gpu::PtrStepSz<T>& src, gpu::PtrStepSz<T>& dst, float ifx,
                                             float ify, float alpha, bool withAlpha) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  typename Pixel<T>::Acc v = linearSample(src, x, y, dst.cols, dst.rows, ifx, ify);
  if (withAlpha) v = scaled(v, alpha);
  dst(y, x) = Pixel<T>::round(v);
}

// Mean of the 2 by 2 block at the footprint's first pixel (whole-number factors).
template <typename T>
__device__ __forceinline__ void resizeFast(const gpu::PtrStepSz<T>& src, gpu::PtrStepSz<T>& dst, float ifx, float ify,
                                           float alpha, bool withAlpha) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  const int x0 = max(0, min(static_cast<int>(static_cast<float>(x) * ifx), src.cols - 2));
  const int y0 = max(0, min(static_cast<int>(static_cast<float>(y) * ify), src.rows - 2));
  const int x1 = min(x0 + 1, src.cols - 1), y1 = min(y0 + 1, src.rows - 1);
  if constexpr (std::is_same<T, uchar>::value) {
    const int mean = (static_cast<int>(src(y0, x0)) + src(y0, x1) + src(y1, x0) + src(y1, x1)) >> 2;
    dst(y, x) = withAlpha ? Pixel<T>::round(static_cast<float>(mean) * alpha) : static_cast<uchar>(mean);
  } else {
    typename Pixel<T>::Acc v = zeroAcc<typename Pixel<T>::Acc>();
    v = mulAdd(v, 1.f, src(y0, x0));
    v = mulAdd(v, 1.f, src(y0, x1));
    v = mulAdd(v, 1.f, src(y1, x0));
    v = mulAdd(v, 1.f, src(y1, x1));
    dst(y, x) = scaled(v, withAlpha ? 0.25f * alpha : 0.25f);
  }
}

template <typename T>
__device__ __forceinline__ void resizeArea(const gpu::PtrStepSz<T>& src, gpu::PtrStepSz<T>& dst, float ifx, float ify) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  int c0, c1, r0, r1;
  areaSpan(x, ifx, src.cols, c0, c1);
  areaSpan(y, ify, src.rows, r0, r1);
  const int count = max(0, c1 - c0 + 1) * max(0, r1 - r0 + 1);
  if (count == 0) return;
  if constexpr (std::is_same<T, uchar>::value) {
    int sum = 0;
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) sum += src(r, c);
    dst(y, x) = static_cast<uchar>(sum / count);
  } else {
    typename Pixel<T>::Acc sum = zeroAcc<typename Pixel<T>::Acc>();
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) sum = mulAdd(sum, 1.f, src(r, c));
    dst(y, x) = scaled(sum, 1.f / static_cast<float>(count));
  }
}

__global__ void kernel_resize_linear_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float ifx, float ify) {
  resizeLinear(src, dst, ifx, ify, 1.f, false);
}
__global__ void kernel_resize_linear_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float ifx, float ify) {
  resizeLinear(src, dst, ifx, ify, 1.f, false);
}
__global__ void kernel_resize_linear_float2(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst, float ifx,
                                            float ify) {
  resizeLinear(src, dst, ifx, ify, 1.f, false);
}
__global__ void kernel_resize_linear_uchar_fast(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float ifx,
                                                float ify) {
  resizeFast(src, dst, ifx, ify, 1.f, false);
}
__global__ void kernel_resize_linear_float_fast(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float ifx,
                                                float ify) {
  resizeFast(src, dst, ifx, ify, 1.f, false);
}
__global__ void kernel_resize_linear_float2_fast(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst, float ifx,
                                                 float ify) {
  resizeFast(src, dst, ifx, ify, 1.f, false);
}
__global__ void kernel_resize_area_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float ifx, float ify) {
  resizeArea(src, dst, ifx, ify);
}
__global__ void kernel_resize_area_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float ifx, float ify) {
  resizeArea(src, dst, ifx, ify);
}
__global__ void kernel_resize_area_float2(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst, float ifx,
                                          float ify) {
  resizeArea(src, dst, ifx, ify);
}
__global__ void kernel_resize_linear_uchar_alpha(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float alpha,
                                                 float ifx, float ify) {
  resizeLinear(src, dst, ifx, ify, alpha, true);
}
__global__ void kernel_resize_linear_float_alpha(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float alpha,
                                                 float ifx, float ify) {
  resizeLinear(src, dst, ifx, ify, alpha, true);
}
__global__ void kernel_resize_linear_float2_alpha(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst,
                                                  float alpha, float ifx, float ify) {
  resizeLinear(src, dst, ifx, ify, alpha, true);
}
__global__ void kernel_resize_linear_uchar_fast_alpha(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst,
                                                      float alpha, float ifx, float ify) {
  resizeFast(src, dst, ifx, ify, alpha, true);
}
__global__ void kernel_resize_linear_float_fast_alpha(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst,
                                                      float alpha, float ifx, float ify) {
  resizeFast(src, dst, ifx, ify, alpha, true);
}
__global__ void kernel_resize_linear_float2_fast_alpha(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst,
                                                       float alpha, float ifx, float ify) {
  resizeFast(src, dst, ifx, ify, alpha, true);
}

void resize(const gpu::GpuMat& src, gpu::GpuMat& dst, cv::Size dsize, float fx, float fy, int interpolation,
            gpu::Stream& stream) {
  if (dsize != cv::Size()) {
    fx = static_cast<float>(dsize.width) / static_cast<float>(src.cols);
    fy = static_cast<float>(dsize.height) / static_cast<float>(src.rows);
  } else {
    dsize = cv::Size(static_cast<int>(static_cast<float>(src.cols) * fx),
                     static_cast<int>(static_cast<float>(src.rows) * fy));
  }
  createIfSizeDiffers(dst, dsize, src.type());
  const float ifx = 1.f / fx, ify = 1.f / fy;
  if (interpolation == cv::INTER_AREA && (ifx < 1.f || ify < 1.f)) interpolation = cv::INTER_LINEAR;

  const dim3 grid = gridOver(dst.cols, dst.rows);
  if (interpolation == cv::INTER_LINEAR) {
    const bool fast = fastFactors(ifx, ify);
    cudaStream_t cs = cuda_check::launchStream(stream);
    switch (src.type()) {
      case CV_8UC1:
        if (fast) {
          ORV_LAUNCH(kernel_resize_linear_uchar_fast, grid, kBlock, 0, cs)(src, dst, ifx, ify);
          ORV_CUDA_LAUNCHED("kernel_resize_linear_uchar_fast", cs);
        } else {
          ORV_LAUNCH(kernel_resize_linear_uchar, grid, kBlock, 0, cs)(src, dst, ifx, ify);
          ORV_CUDA_LAUNCHED("kernel_resize_linear_uchar", cs);
        }
        break;
      case CV_32FC1:
        if (fast) {
          ORV_LAUNCH(kernel_resize_linear_float_fast, grid, kBlock, 0, cs)(src, dst, ifx, ify);
          ORV_CUDA_LAUNCHED("kernel_resize_linear_float_fast", cs);
        } else {
          ORV_LAUNCH(kernel_resize_linear_float, grid, kBlock, 0, cs)(src, dst, ifx, ify);
          ORV_CUDA_LAUNCHED("kernel_resize_linear_float", cs);
        }
        break;
      case CV_32FC2:
        if (fast) {
          ORV_LAUNCH(kernel_resize_linear_float2_fast, grid, kBlock, 0, cs)(src, dst, ifx, ify);
          ORV_CUDA_LAUNCHED("kernel_resize_linear_float2_fast", cs);
        } else {
          ORV_LAUNCH(kernel_resize_linear_float2, grid, kBlock, 0, cs)(src, dst, ifx, ify);
          ORV_CUDA_LAUNCHED("kernel_resize_linear_float2", cs);
        }
        break;
      default:
        std::puts("not supported cuda resize type");
    }
  } else if (interpolation == cv::INTER_AREA) {
    cudaStream_t cs = cuda_check::launchStream(stream);
    switch (src.type()) {
      case CV_8UC1:
        ORV_LAUNCH(kernel_resize_area_uchar, grid, kBlock, 0, cs)(src, dst, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_area_uchar", cs);
        break;
      case CV_32FC1:
        ORV_LAUNCH(kernel_resize_area_float, grid, kBlock, 0, cs)(src, dst, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_area_float", cs);
        break;
      case CV_32FC2:
        ORV_LAUNCH(kernel_resize_area_float2, grid, kBlock, 0, cs)(src, dst, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_area_float2", cs);
        break;
      default:
        std::puts("not supported cuda resize type");
    }
  } else {
    std::puts("not supported cuda resize interpolation type");
  }
}

void resizeAlpha(const gpu::GpuMat& src, gpu::GpuMat& dst, cv::Size dsize, float alpha, float fx, float fy,
                 int /*interpolation*/, gpu::Stream& stream) {
  if (dsize == cv::Size())
    dsize = cv::Size(cvRound(static_cast<float>(src.cols) * fx), cvRound(static_cast<float>(src.rows) * fy));
  createIfSizeDiffers(dst, dsize, src.type());
  const float ifx = static_cast<float>(src.cols) / static_cast<float>(dsize.width);
  const float ify = static_cast<float>(src.rows) / static_cast<float>(dsize.height);
  const bool fast = fastFactors(ifx, ify);
  const dim3 grid = gridOver(dst.cols, dst.rows);
  cudaStream_t cs = cuda_check::launchStream(stream);
  switch (src.type()) {
    case CV_8UC1:
      if (fast) {
        ORV_LAUNCH(kernel_resize_linear_uchar_fast_alpha, grid, kBlock, 0, cs)(src, dst, alpha, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_linear_uchar_fast_alpha", cs);
      } else {
        ORV_LAUNCH(kernel_resize_linear_uchar_alpha, grid, kBlock, 0, cs)(src, dst, alpha, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_linear_uchar_alpha", cs);
      }
      break;
    case CV_32FC1:
      if (fast) {
        ORV_LAUNCH(kernel_resize_linear_float_fast_alpha, grid, kBlock, 0, cs)(src, dst, alpha, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_linear_float_fast_alpha", cs);
      } else {
        ORV_LAUNCH(kernel_resize_linear_float_alpha, grid, kBlock, 0, cs)(src, dst, alpha, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_linear_float_alpha", cs);
      }
      break;
    case CV_32FC2:
      if (fast) {
        ORV_LAUNCH(kernel_resize_linear_float2_fast_alpha, grid, kBlock, 0, cs)(src, dst, alpha, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_linear_float2_fast_alpha", cs);
      } else {
        ORV_LAUNCH(kernel_resize_linear_float2_alpha, grid, kBlock, 0, cs)(src, dst, alpha, ifx, ify);
        ORV_CUDA_LAUNCHED("kernel_resize_linear_float2_alpha", cs);
      }
      break;
    default:
      std::puts("not supported cuda resizeAlpha type");
  }
}

// ---- Conversion and gradients ---------------------------------------------------------------

__global__ void kernel_convert_uchar_float(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<float> dst, float scale) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= src.cols || y >= src.rows) return;
  dst(y, x) = static_cast<float>(src(y, x)) * scale;
}

void convert(const gpu::GpuMat& src, gpu::GpuMat& dst, float scale, gpu::Stream& stream) {
  if (src.type() == CV_8UC1 && dst.type() == CV_32FC1 && !dst.empty()) {
    cudaStream_t cs = cuda_check::launchStream(stream);
    ORV_LAUNCH(kernel_convert_uchar_float, gridOver(src.cols, src.rows), kBlock, 0, cs)(src, dst, scale);
    ORV_CUDA_LAUNCHED("kernel_convert_uchar_float", cs);
  } else {
    std::puts("cuda convert not supported type");
  }
  waitForDevice("convert synchronize");
}

__global__ void kernel_sobelXY(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float2> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  const int xl = max(x - 1, 0), xr = min(x + 1, src.cols - 1);
  const int yu = max(y - 1, 0), yd = min(y + 1, src.rows - 1);
  dst(y, x) = make_float2(src(y, xr) - src(y, xl), src(yd, x) - src(yu, x));
}

__global__ void kernel_sobel_dx(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  dst(y, x) = src(y + 1, x + 2) - src(y + 1, x);
}

__global__ void kernel_sobel_dy(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  dst(y, x) = src(y + 2, x + 1) - src(y, x + 1);
}

void sobelXY(const gpu::GpuMat& src, gpu::GpuMat& dst, gpu::Stream& stream) {
  createIfSizeDiffers(dst, src.size(), CV_MAKETYPE(src.depth(), 2));
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_sobelXY, gridOver(dst.cols, dst.rows), kBlock, 0, cs)(src, dst);
  ORV_CUDA_LAUNCHED("kernel_sobelXY", cs);
}

void sobel(const gpu::GpuMat& src, gpu::GpuMat& dst, int dx, int dy, gpu::Stream& stream) {
  const cv::Size size(src.cols - 2, src.rows - 2);
  if (size.width <= 0 || size.height <= 0) return;  // no interior pixel
  createIfSizeDiffers(dst, size, src.type());
  cudaStream_t cs = cuda_check::launchStream(stream);
  if (dx != 0) {
    ORV_LAUNCH(kernel_sobel_dx, gridOver(dst.cols, dst.rows), kBlock, 0, cs)(src, dst);
    ORV_CUDA_LAUNCHED("kernel_sobel_dx", cs);
  } else if (dy != 0) {
    ORV_LAUNCH(kernel_sobel_dy, gridOver(dst.cols, dst.rows), kBlock, 0, cs)(src, dst);
    ORV_CUDA_LAUNCHED("kernel_sobel_dy", cs);
  }
}

// ---- Gaussian blur --------------------------------------------------------------------------

void createGaussianKernels(cv::Mat& kx, cv::Mat& ky, int type, cv::Size ksize, double sigma1, double sigma2) {
  const int depth = CV_MAT_DEPTH(type);
  if (sigma2 <= 0) sigma2 = sigma1;
  // A size from its sigma: three sigmas each side for 8-bit images, four otherwise, made odd.
  if (ksize.width <= 0 && sigma1 > 0) ksize.width = cvRound(sigma1 * (depth == CV_8U ? 3 : 4) * 2 + 1) | 1;
  if (ksize.height <= 0 && sigma2 > 0) ksize.height = cvRound(sigma2 * (depth == CV_8U ? 3 : 4) * 2 + 1) | 1;
  CV_Assert(ksize.width > 0 && ksize.width % 2 == 1 && ksize.height > 0 && ksize.height % 2 == 1);
  sigma1 = std::max(sigma1, 0.0);
  sigma2 = std::max(sigma2, 0.0);
  kx = cv::getGaussianKernel(ksize.width, sigma1, std::max(depth, CV_32F));
  if (ksize.height == ksize.width && std::abs(sigma1 - sigma2) < DBL_EPSILON)
    ky = kx;
  else
    ky = cv::getGaussianKernel(ksize.height, sigma2, std::max(depth, CV_32F));
}

// Tap k of a one-dimensional kernel stored as a column (or a row).
__device__ __forceinline__ float kernelTap(const gpu::PtrStepSz<float>& kernel, int k) {
  return kernel.cols == 1 ? kernel(k, 0) : kernel(0, k);
}

// Reflect-101 (the edge pixel is not repeated), folded until the index lies in [0, n).
__device__ __forceinline__ int reflect101(int i, int n) {
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
  return i;
}

// Pixel (x, y) of one pass: the taps k = -r .. r (r = half the kernel's length) summed in that
// order, the source index reflected at the borders.
template <typename T>
__device__ __forceinline__ void blurPixel(const gpu::PtrStepSz<T>& src, gpu::PtrStepSz<T>& dst,
                                          const gpu::PtrStepSz<float>& kernel, bool alongX, int x, int y) {
  const int taps = max(kernel.rows, kernel.cols);
  const int r = taps / 2;
  typename Pixel<T>::Acc v = zeroAcc<typename Pixel<T>::Acc>();
  for (int k = -r; k <= r; ++k) {
    const T s = alongX ? src(y, reflect101(x + k, src.cols)) : src(reflect101(y + k, src.rows), x);
    v = mulAdd(v, kernelTap(kernel, k + r), Pixel<T>::load(s));
  }
  dst(y, x) = Pixel<T>::round(v);
}

// Longest kernel whose taps a blur thread keeps at hand.
constexpr int kBlurTapsKept = 15;

// Pixels x0 .. x0 + kPixelLanes - 1 of row y (those inside the image), each exactly as
// blurPixel makes it: the same products summed in the same order. The thread reads the taps
// once, and the pixels whose taps all lie inside the image read them without reflection.
template <typename T>
__device__ __forceinline__ void blurPass(const gpu::PtrStepSz<T>& src, gpu::PtrStepSz<T>& dst,
                                         const gpu::PtrStepSz<float>& kernel, bool alongX) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(src.cols, src.rows, x0, end, y)) return;
  const int taps = max(kernel.rows, kernel.cols);
  const int r = taps / 2;
  // An even length reads one tap beyond the kernel, as blurPixel does: left to it.
  if (taps % 2 == 0 || taps > kBlurTapsKept) {
    for (int x = x0; x < end; ++x) blurPixel(src, dst, kernel, alongX, x, y);
    return;
  }
  float w[kBlurTapsKept];
  for (int k = 0; k < taps; ++k) w[k] = kernelTap(kernel, k);
  typedef typename Pixel<T>::Acc Acc;
  if (alongX) {
    const T* row = src.ptr(y);
    for (int x = x0; x < end; ++x) {
      if (x < r || x + r >= src.cols) {
        blurPixel(src, dst, kernel, alongX, x, y);
        continue;
      }
      Acc v = zeroAcc<Acc>();
      for (int k = -r; k <= r; ++k) v = mulAdd(v, w[k + r], Pixel<T>::load(row[x + k]));
      dst(y, x) = Pixel<T>::round(v);
    }
    return;
  }
  if (y < r || y + r >= src.rows) {
    for (int x = x0; x < end; ++x) blurPixel(src, dst, kernel, alongX, x, y);
    return;
  }
  for (int x = x0; x < end; ++x) {
    Acc v = zeroAcc<Acc>();
    for (int k = -r; k <= r; ++k) v = mulAdd(v, w[k + r], Pixel<T>::load(src(y + k, x)));
    dst(y, x) = Pixel<T>::round(v);
  }
}

__global__ void kernel_gausssianBlurX_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst,
                                            gpu::PtrStepSz<float> kernel) {
  blurPass(src, dst, kernel, true);
}
__global__ void kernel_gausssianBlurX_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst,
                                            gpu::PtrStepSz<float> kernel) {
  blurPass(src, dst, kernel, true);
}
__global__ void kernel_gausssianBlurX_float2(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst,
                                             gpu::PtrStepSz<float> kernel) {
  blurPass(src, dst, kernel, true);
}
__global__ void kernel_gausssianBlurY_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst,
                                            gpu::PtrStepSz<float> kernel) {
  blurPass(src, dst, kernel, false);
}
__global__ void kernel_gausssianBlurY_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst,
                                            gpu::PtrStepSz<float> kernel) {
  blurPass(src, dst, kernel, false);
}
__global__ void kernel_gausssianBlurY_float2(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst,
                                             gpu::PtrStepSz<float> kernel) {
  blurPass(src, dst, kernel, false);
}

namespace {

// X pass on the null stream, Y pass on `stream`; `waitBetween` waits for the device in between.
void separableBlur(const gpu::GpuMat& src, gpu::GpuMat& dst, const gpu::GpuMat& kernelX, const gpu::GpuMat& kernelY,
                   gpu::Stream& stream, bool waitBetween, gpu::GpuMat* pass) {
  gpu::GpuMat local;
  gpu::GpuMat& tmp = pass != nullptr ? *pass : local;
  tmp.create(src.size(), src.type());
  const dim3 grid = lanesGridOver(src.cols, src.rows);
  cudaStream_t cs = nullptr;
  switch (src.type()) {
    case CV_8UC1:
      cuda_check::launchStream(gpu::Stream::Null());
      ORV_LAUNCH(kernel_gausssianBlurX_uchar, grid, kBlock, 0, nullptr)(src, tmp, kernelX);
      ORV_CUDA_LAUNCHED("kernel_gausssianBlurX_uchar", nullptr);
      if (waitBetween) waitForDevice("GaussianBlur synchronize");
      cs = cuda_check::launchStream(stream);
      ORV_LAUNCH(kernel_gausssianBlurY_uchar, grid, kBlock, 0, cs)(tmp, dst, kernelY);
      ORV_CUDA_LAUNCHED("kernel_gausssianBlurY_uchar", cs);
      break;
    case CV_32FC1:
      cuda_check::launchStream(gpu::Stream::Null());
      ORV_LAUNCH(kernel_gausssianBlurX_float, grid, kBlock, 0, nullptr)(src, tmp, kernelX);
      ORV_CUDA_LAUNCHED("kernel_gausssianBlurX_float", nullptr);
      if (waitBetween) waitForDevice("GaussianBlur synchronize");
      cs = cuda_check::launchStream(stream);
      ORV_LAUNCH(kernel_gausssianBlurY_float, grid, kBlock, 0, cs)(tmp, dst, kernelY);
      ORV_CUDA_LAUNCHED("kernel_gausssianBlurY_float", cs);
      break;
    case CV_32FC2:
      cuda_check::launchStream(gpu::Stream::Null());
      ORV_LAUNCH(kernel_gausssianBlurX_float2, grid, kBlock, 0, nullptr)(src, tmp, kernelX);
      ORV_CUDA_LAUNCHED("kernel_gausssianBlurX_float2", nullptr);
      if (waitBetween) waitForDevice("GaussianBlur synchronize");
      cs = cuda_check::launchStream(stream);
      ORV_LAUNCH(kernel_gausssianBlurY_float2, grid, kBlock, 0, cs)(tmp, dst, kernelY);
      ORV_CUDA_LAUNCHED("kernel_gausssianBlurY_float2", cs);
      break;
    default:
      return;
  }
  // The temporary must outlive the Y pass on a stream of the caller's.
  if (cs != nullptr) ORV_CUDA_CHECK(cudaStreamSynchronize(cs), "GaussianBlur stream synchronize");
}

}  // namespace

void GaussianBlurWidthKernel(const gpu::GpuMat& src, gpu::GpuMat& dst, const gpu::GpuMat& kernelX,
                             const gpu::GpuMat& kernelY, int /*border*/, gpu::Stream& stream, gpu::GpuMat* pass) {
  createIfSizeDiffers(dst, src.size(), src.type());
  separableBlur(src, dst, kernelX, kernelY, stream, true, pass);
}

void GaussianBlur(const gpu::GpuMat& src, gpu::GpuMat& dst, cv::Size ksize, double sigma1, double sigma2,
                  int /*border*/, gpu::Stream& stream) {
  cv::Mat kx, ky;
  createGaussianKernels(kx, ky, src.type(), ksize, sigma1, sigma2);
  if (kx.depth() != CV_32F) kx.convertTo(kx, CV_32F);
  if (ky.depth() != CV_32F) ky.convertTo(ky, CV_32F);
  const gpu::GpuMat gx(kx), gy(ky);
  createIfSizeDiffers(dst, src.size(), src.type());
  if (src.type() != CV_32FC1 && src.type() != CV_32FC2) return;
  separableBlur(src, dst, gx, gy, stream, false, nullptr);
}

// ---- Integral image and motion mask ---------------------------------------------------------

// One thread per source row: running sums one row and one column down.
__global__ void kernel_integral_x(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<float> rowSums) {
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (blockIdx.x * blockDim.x + threadIdx.x != 0 || y >= src.rows) return;
  float sum = 0.f;
  for (int x = 1; x <= src.cols; ++x) {
    sum += static_cast<float>(src(y, x - 1));
    rowSums(y + 1, x) = sum;
  }
}

// One thread per source column: thread x accumulates column x + 1 (column 0 stays zero).
__global__ void kernel_integral_y(gpu::PtrStepSz<float> rowSums, gpu::PtrStepSz<float> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x + 1;
  if (blockIdx.y * blockDim.y + threadIdx.y != 0 || x >= dst.cols) return;
  float sum = 0.f;
  for (int y = 1; y < dst.rows; ++y) {
    sum += rowSums(y, x);
    dst(y, x) = sum;
  }
}

void integral(const gpu::GpuMat& src, gpu::GpuMat& dst, gpu::Stream& /*stream*/, gpu::GpuMat* rowSumsKept) {
  const int h = src.rows, w = src.cols;
  // Row 0 and column 0 of the row sums are never read: the x pass writes every other element
  // before the y pass reads it, so the image needs no clearing.
  gpu::GpuMat local;
  gpu::GpuMat& rowSums = rowSumsKept != nullptr ? *rowSumsKept : local;
  rowSums.create(h + 1, w + 1, CV_32FC1);
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_integral_x, dim3(1, (h + 15) / 16), dim3(1, 16), 0, nullptr)(src, rowSums);
  ORV_CUDA_LAUNCHED("kernel_integral_x", nullptr);
  dst.create(h + 1, w + 1, CV_32FC1);
  dst.setTo(cv::Scalar::all(0));
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_integral_y, dim3((w + 15) / 16, 1), dim3(16, 1), 0, nullptr)(rowSums, dst);
  ORV_CUDA_LAUNCHED("kernel_integral_y", nullptr);
}

namespace {

// The changed pixels of the window around (x, y) (rows y - 9 to y + 10, columns x - 5 to x + 6,
// clipped) reach `ratio` of the window's area.
__device__ __forceinline__ bool movingArea(const gpu::PtrStepSz<float>& sums, int x, int y, int w, int h, float ratio) {
  const int y0 = max(0, y - 10) + 1, y1 = min(h - 1, y + 10) + 1;
  const int x0 = max(0, x - 6) + 1, x1 = min(w - 1, x + 6) + 1;
  const float count = sums(y1, x1) + sums(y0, x0) - sums(y1, x0) - sums(y0, x1);
  const int limit = static_cast<int>(static_cast<float>((x1 - x0) * (y1 - y0)) * ratio);
  return count >= static_cast<float>(limit);
}

}  // namespace

// kPixelLanes pixels of a row per thread (threadLanes).
__global__ void kernel_calcMotion0(gpu::PtrStepSz<uchar> left, gpu::PtrStepSz<uchar> right,
                                   gpu::PtrStepSz<uchar> prevLeft, gpu::PtrStepSz<uchar> prevRight,
                                   gpu::PtrStepSz<uchar> motion, int threshold) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(left.cols, left.rows, x0, end, y)) return;
  for (int x = x0; x < end; ++x) {
    const int d = max(abs(left(y, x) - prevLeft(y, x)), abs(right(y, x) - prevRight(y, x)));
    motion(y, x) = d >= threshold ? 1 : 0;
  }
}

// kPixelLanes pixels of a row per thread (threadLanes).
__global__ void kernel_calcMotion1(gpu::PtrStepSz<float> sums, gpu::PtrStepSz<uchar> motion, float ratio) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(motion.cols, motion.rows, x0, end, y)) return;
  for (int x = x0; x < end; ++x)
    if (movingArea(sums, x, y, motion.cols, motion.rows, ratio)) motion(y, x) = 255;
}

__global__ void kernel_calcMotionLeftRight0(gpu::PtrStepSz<uchar> left, gpu::PtrStepSz<uchar> right,
                                            gpu::PtrStepSz<uchar> prevLeft, gpu::PtrStepSz<uchar> prevRight,
                                            gpu::PtrStepSz<uchar> motionLeft, gpu::PtrStepSz<uchar> motionRight,
                                            int threshold) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= left.cols || y >= left.rows) return;
  motionLeft(y, x) = abs(left(y, x) - prevLeft(y, x)) >= threshold ? 1 : 0;
  motionRight(y, x) = abs(right(y, x) - prevRight(y, x)) >= threshold ? 1 : 0;
}

__global__ void kernel_calcMotionLeftRight1(gpu::PtrStepSz<float> sumsLeft, gpu::PtrStepSz<float> sumsRight,
                                            gpu::PtrStepSz<uchar> motionLeft, gpu::PtrStepSz<uchar> motionRight,
                                            float ratio) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= motionLeft.cols || y >= motionLeft.rows) return;
  if (movingArea(sumsLeft, x, y, motionLeft.cols, motionLeft.rows, ratio)) motionLeft(y, x) = 255;
  if (movingArea(sumsRight, x, y, motionLeft.cols, motionLeft.rows, ratio)) motionRight(y, x) = 255;
}

void calcMotion(const gpu::GpuMat& left, const gpu::GpuMat& right, const gpu::GpuMat& prevLeft,
                const gpu::GpuMat& prevRight, gpu::GpuMat& motion, int threshold, float ratio, gpu::GpuMat* sumsKept,
                gpu::GpuMat* rowSums) {
  createIfSizeDiffers(motion, left.size(), CV_8UC1);
  const dim3 grid = lanesGridOver(left.cols, left.rows);
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_calcMotion0, grid, kBlock, 0, nullptr)(left, right, prevLeft, prevRight, motion, threshold);
  ORV_CUDA_LAUNCHED("kernel_calcMotion0", nullptr);
  gpu::GpuMat local;
  gpu::GpuMat& sums = sumsKept != nullptr ? *sumsKept : local;
  integral(motion, sums, gpu::Stream::Null(), rowSums);
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_calcMotion1, grid, kBlock, 0, nullptr)(sums, motion, ratio);
  ORV_CUDA_LAUNCHED("kernel_calcMotion1", nullptr);
}

void calcMotionLeftRight(const gpu::GpuMat& left, const gpu::GpuMat& right, const gpu::GpuMat& prevLeft,
                         const gpu::GpuMat& prevRight, gpu::GpuMat& motionLeft, gpu::GpuMat& motionRight,
                         int threshold, float ratio) {
  if (motionLeft.size() != left.size()) {
    motionLeft.create(left.size(), CV_8UC1);
    motionRight.create(left.size(), CV_8UC1);
  }
  const dim3 grid = gridOver(left.cols, left.rows);
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_calcMotionLeftRight0, grid, kBlock, 0, nullptr)
  (left, right, prevLeft, prevRight, motionLeft, motionRight, threshold);
  ORV_CUDA_LAUNCHED("kernel_calcMotionLeftRight0", nullptr);
  gpu::GpuMat sumsLeft, sumsRight;
  integral(motionLeft, sumsLeft, gpu::Stream::Null());
  integral(motionRight, sumsRight, gpu::Stream::Null());
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_calcMotionLeftRight1, grid, kBlock, 0, nullptr)(sumsLeft, sumsRight, motionLeft, motionRight, ratio);
  ORV_CUDA_LAUNCHED("kernel_calcMotionLeftRight1", nullptr);
}

// ---- Weighted sums and scaling --------------------------------------------------------------

// kPixelLanes pixels of a row per thread (threadLanes).
__global__ void kernel_multiplyAlpha(gpu::PtrStepSz<uchar> a, gpu::PtrStepSz<uchar> b, gpu::PtrStepSz<uchar> dst,
                                     float wa, float wb) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(a.cols, a.rows, x0, end, y)) return;
  for (int x = x0; x < end; ++x)
    dst(y, x) = Pixel<uchar>::round(static_cast<float>(a(y, x)) * wa + static_cast<float>(b(y, x)) * wb);
}

__global__ void kernel_multiplyAlphaFloat(gpu::PtrStepSz<float> a, gpu::PtrStepSz<float> b,
                                          gpu::PtrStepSz<float> dst, float wa, float wb) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= a.cols || y >= a.rows) return;
  dst(y, x) = a(y, x) * wa + b(y, x) * wb;
}

__global__ void kernel_multiply_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float scale) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= src.cols || y >= src.rows) return;
  dst(y, x) = Pixel<uchar>::round(static_cast<float>(src(y, x)) * scale);
}

__global__ void kernel_multiply_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float scale) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= src.cols || y >= src.rows) return;
  dst(y, x) = src(y, x) * scale;
}

__global__ void kernel_updateFlowWithMotion(gpu::PtrStepSz<uchar> motion, gpu::PtrStepSz<float2> flow,
                                            gpu::PtrStepSz<float2> preFlow) {
  const float kStillWeight = 0.1f;  // share of the new flow where nothing moves
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= motion.cols || y >= motion.rows) return;
  const float w = motion(y, x) != 0 ? 1.f : kStillWeight;
  const float2 f = flow(y, x), p = preFlow(y, x);
  flow(y, x) = make_float2(f.x * w + p.x * (1.f - w), f.y * w + p.y * (1.f - w));
}

void multiplyAlpha(const gpu::GpuMat& a, const gpu::GpuMat& b, gpu::GpuMat& dst, float wa, float wb) {
  const dim3 grid = gridOver(a.cols, a.rows);
  cuda_check::launchStream(gpu::Stream::Null());
  if (a.type() == CV_8UC1 && b.type() == CV_8UC1) {
    ORV_LAUNCH(kernel_multiplyAlpha, lanesGridOver(a.cols, a.rows), kBlock, 0, nullptr)(a, b, dst, wa, wb);
    ORV_CUDA_LAUNCHED("kernel_multiplyAlpha", nullptr);
  } else if (a.type() == CV_32FC1 && b.type() == CV_32FC1) {
    ORV_LAUNCH(kernel_multiplyAlphaFloat, grid, kBlock, 0, nullptr)(a, b, dst, wa, wb);
    ORV_CUDA_LAUNCHED("kernel_multiplyAlphaFloat", nullptr);
  } else {
    std::puts("not supported cuda multiplyAlpha type");
    waitForDevice("multiplyAlpha synchronize");
  }
}

void multiply(const gpu::GpuMat& src, gpu::GpuMat& dst, float scale) {
  const dim3 grid = gridOver(src.cols, src.rows);
  cuda_check::launchStream(gpu::Stream::Null());
  if (src.type() == CV_8UC1) {
    ORV_LAUNCH(kernel_multiply_uchar, grid, kBlock, 0, nullptr)(src, dst, scale);
    ORV_CUDA_LAUNCHED("kernel_multiply_uchar", nullptr);
  } else if (src.type() == CV_32FC1) {
    ORV_LAUNCH(kernel_multiply_float, grid, kBlock, 0, nullptr)(src, dst, scale);
    ORV_CUDA_LAUNCHED("kernel_multiply_float", nullptr);
  } else {
    waitForDevice("multiply synchronize");
  }
}

void updateFlowWithMotion(const gpu::GpuMat& motion, gpu::GpuMat& flow, const gpu::GpuMat& preFlow) {
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_updateFlowWithMotion, gridOver(motion.cols, motion.rows), kBlock, 0, nullptr)
  (motion, flow, preFlow);
  ORV_CUDA_LAUNCHED("kernel_updateFlowWithMotion", nullptr);
}

}  // namespace cuda_optflow
}  // namespace orv
