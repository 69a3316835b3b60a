// Patch-match pieces of the GPU pyramid flow: image total, initial patch search, median
// filter and propagation sweeps, with their kernels and device functions.

#include <cmath>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "OrvAssert.h"

namespace orv {
namespace cuda_optflow {

namespace {

const dim3 kBlock(16, 16);
const dim3 kColumnBlock(16, 1);  // one thread per column
const dim3 kRowBlock(1, 16);     // one thread per row
constexpr int kMedianBuffer = 100;

dim3 gridOver(int cols, int rows) { return dim3((cols + 15) / 16, (rows + 15) / 16); }

}  // namespace

// ---- Device functions -----------------------------------------------------------------------

// Mean absolute difference of the 5 by 5 patches around (x0, y0) in I0 and (x1, y1) in I1: the
// I0 patch is cut at the image edge, the I1 patch clamped to it; a displacement of 5 pixels
// doubles the error.
__device__ __forceinline__ float computePatchError(const FloatView& I0, const FloatView& I1, int x0, int y0, int x1,
                                                   int y1) {
  const int kPatchRadius = 2;
  float sum = 0.f;
  int count = 0;
  for (int dy = -kPatchRadius; dy <= kPatchRadius; ++dy) {
    if (y0 + dy < 0 || y0 + dy >= I0.rows) continue;
    const int yy = min(max(y1 + dy, 0), I1.rows - 1);
    for (int dx = -kPatchRadius; dx <= kPatchRadius; ++dx) {
      if (x0 + dx < 0 || x0 + dx >= I0.cols) continue;
      const int xx = min(max(x1 + dx, 0), I1.cols - 1);
      sum += fabsf(I0(y0 + dy, x0 + dx) - I1(yy, xx));
      ++count;
    }
  }
  const float dist = sqrtf(static_cast<float>((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)));
  return (sum / static_cast<float>(count)) * (dist / 5.f + 1.f);
}

// Bilinear taps of (x, y) clamped into the image (a position that is not a number reads pixel 0).
struct SlerpTaps {
  int x0, x1, y0, y1;
  float ax, ay;  // weights of column x0 and row y0
};

__device__ __forceinline__ SlerpTaps slerpTaps(float x, float y, int cols, int rows) {
  SlerpTaps t;
  x = fminf(fmaxf(x, 0.f), static_cast<float>(cols - 1));
  y = fminf(fmaxf(y, 0.f), static_cast<float>(rows - 1));
  t.x0 = static_cast<int>(x);
  t.y0 = static_cast<int>(y);
  t.x1 = min(t.x0 + 1, cols - 1);
  t.y1 = min(t.y0 + 1, rows - 1);
  t.ax = 1.f - x + static_cast<float>(t.x0);
  t.ay = 1.f - y + static_cast<float>(t.y0);
  return t;
}

// The host flow's arithmetic, term by term.
__device__ __forceinline__ float slerpMix(const SlerpTaps& t, float v00, float v01, float v10, float v11) {
  const float ax = t.ax, ay = t.ay;
  return v00 * ax * ay + v01 * (ay - ax * ay) + v10 * (ax - ax * ay) + v11 * (1.f - ax - ay + ax * ay);
}

__device__ __forceinline__ float cuda_biSlerpFloat(const FloatView& img, float x, float y) {
  const SlerpTaps t = slerpTaps(x, y, img.cols, img.rows);
  return slerpMix(t, img(t.y0, t.x0), img(t.y0, t.x1), img(t.y1, t.x0), img(t.y1, t.x1));
}

__device__ __forceinline__ float2 cuda_biSlerpFloat2(const Float2View& img, float x, float y) {
  const SlerpTaps t = slerpTaps(x, y, img.cols, img.rows);
  const float2 a = img(t.y0, t.x0), b = img(t.y0, t.x1), c = img(t.y1, t.x0), d = img(t.y1, t.x1);
  return make_float2(slerpMix(t, a.x, b.x, c.x, d.x), slerpMix(t, a.y, b.y, c.y, d.y));
}

// The images of one level, as the error functions read them.
struct Level {
  FloatView I0, I1;
  Float2View G0, G1;
};

// Error of flow f at (x, y) against the blurred flow b.
__device__ __forceinline__ float errorFunctionXY(const Level& L, int x, int y, const float2& f, const float2& b) {
  const float x1 = static_cast<float>(x) + f.x, y1 = static_cast<float>(y) + f.y;
  const float di = L.I0(y, x) - cuda_biSlerpFloat(L.I1, x1, y1);
  const float2 g0 = L.G0(y, x), g1 = cuda_biSlerpFloat2(L.G1, x1, y1);
  const float dgx = g0.x - g1.x, dgy = g0.y - g1.y;
  const float bx = b.x - f.x, by = b.y - f.y;
  const float cols = static_cast<float>(L.G0.cols);
  return sqrtf(di * di + dgx * dgx + dgy * dgy) + 0.001f * sqrtf(bx * bx + by * by) + 0.5f * fabsf(f.y) / cols +
         0.05f * fabsf(f.x) / cols;
}

// Forward-difference gradient of the error at f, whose error is err.
__device__ __forceinline__ float2 errorGradientXY(const Level& L, int x, int y, const float2& f, const float2& b,
                                                  float err) {
  const float kGradEpsilon = 0.001f;
  const float ex = errorFunctionXY(L, x, y, make_float2(f.x + kGradEpsilon, f.y), b);
  const float ey = errorFunctionXY(L, x, y, make_float2(f.x, f.y + kGradEpsilon), b);
  return make_float2((ex - err) / kGradEpsilon, (ey - err) / kGradEpsilon);
}

// Adopts the candidate when its error is strictly lower.
__device__ __forceinline__ void kernel_proposeFlowUpdate(const Level& L, int x, int y, float& err, float2& flow,
                                                         const float2& blurred, const float2& candidate) {
  const float e = errorFunctionXY(L, x, y, candidate, blurred);
  if (e < err) {
    err = e;
    flow = candidate;
  }
}

__device__ __forceinline__ float2 descend(const Level& L, int x, int y, const float2& f, const float2& b, float err) {
  const float kGradientStepSize = 0.5f;
  const float2 g = errorGradientXY(L, x, y, f, b, err);
  return make_float2(f.x - kGradientStepSize * g.x, f.y - kGradientStepSize * g.y);
}

template <typename T>
__device__ __forceinline__ void bubbleSortValues(T* v, int n) {
  for (int i = 0; i < n - 1; ++i)
    for (int j = 0; j < n - 1 - i; ++j)
      if (v[j + 1] < v[j]) {
        const T t = v[j];
        v[j] = v[j + 1];
        v[j + 1] = t;
      }
}

__device__ __forceinline__ void bubble_sort_uchar(uchar* v, int n) { bubbleSortValues(v, n); }
__device__ __forceinline__ void bubble_sort(float* v, int n) { bubbleSortValues(v, n); }

// ---- Image total ----------------------------------------------------------------------------

__global__ void kernel_sum_col(FloatView src, FloatView rowSums) {
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (blockIdx.x * blockDim.x + threadIdx.x != 0 || y >= src.rows) return;
  float s = 0.f;
  for (int x = 0; x < src.cols; ++x) s += src(y, x);
  rowSums(y, 0) = s;
}

__global__ void kernel_sum_row(FloatView rowSums, FloatView total) {
  if (blockIdx.x * blockDim.x + threadIdx.x != 0 || blockIdx.y * blockDim.y + threadIdx.y != 0) return;
  float s = 0.f;
  for (int y = 0; y < rowSums.rows; ++y) s += rowSums(y, 0);
  total(0, 0) = s;
}

float sum(const gpu::GpuMat& src) {
  ORV_ASSERT(src.type() == CV_32FC1 && !src.empty());
  gpu::GpuMat rowSums(src.rows, 1, CV_32FC1);
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_sum_col, dim3(1, (src.rows + 15) / 16), kRowBlock, 0, nullptr)(src, rowSums);
  ORV_CUDA_LAUNCHED("kernel_sum_col", nullptr);
  gpu::GpuMat total(1, 1, CV_32FC1, cv::Scalar::all(0));
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_sum_row, dim3(1, 1), dim3(1, 1), 0, nullptr)(rowSums, total);
  ORV_CUDA_LAUNCHED("kernel_sum_row", nullptr);
  cv::Mat host;
  total.download(host);
  return host.at<float>(0, 0);
}

// ---- Initial flow ---------------------------------------------------------------------------

__global__ void kernel_estimateFlow(FloatView I0, FloatView I1, Float2View flow, int rectX, int rectY, int rectWidth,
                                    int rectHeight) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= I0.cols || y >= I0.rows) return;
  float best = computePatchError(I0, I1, x, y, x, y) * 0.8f;  // the zero displacement is favoured
  int bx = x, by = y;
  for (int dy = rectY; dy < rectY + rectHeight; ++dy)
    for (int dx = rectX; dx < rectX + rectWidth; ++dx) {
      const int x1 = x + dx, y1 = y + dy;
      if (x1 < 0 || x1 >= I1.cols || y1 < 0 || y1 >= I1.rows) continue;
      const float e = computePatchError(I0, I1, x, y, x1, y1);
      if (e < best) {
        best = e;
        bx = x1;
        by = y1;
      }
    }
  flow(y, x) = make_float2(static_cast<float>(bx - x), static_cast<float>(by - y));
}

void adjustInitialFlow(const gpu::GpuMat& I0, gpu::GpuMat& I1, gpu::GpuMat& flow, const gpu::GpuMat& /*preFlow*/,
                       cv::Rect rect) {
  const float ratio = sum(I0) / sum(I1);
  // An I1 that sums to zero gives no usable ratio; scaling by it would leave only NaNs behind
  // for the sweeps of this level.
  if (std::isfinite(ratio)) multiply(I1, I1, ratio);
  cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_estimateFlow, gridOver(I0.cols, I0.rows), kBlock, 0, nullptr)
  (I0, I1, flow, rect.x, rect.y, rect.width, rect.height);
  ORV_CUDA_LAUNCHED("kernel_estimateFlow", nullptr);
}

// ---- Median filter --------------------------------------------------------------------------

// Gathers the window around (x, y), edge pixels repeated, through `get`, sorts it and returns
// the middle value.
template <typename V, typename Get, typename Sort>
__device__ __forceinline__ V windowMedian(int x, int y, int cols, int rows, int ksize, Get get, Sort sort) {
  V buf[kMedianBuffer];
  const int r = ksize / 2;
  int n = 0;
  for (int dy = -r; dy <= r; ++dy) {
    const int yy = min(max(y + dy, 0), rows - 1);
    for (int dx = -r; dx <= r; ++dx) buf[n++] = get(yy, min(max(x + dx, 0), cols - 1));
  }
  if (n == 0) return V();
  sort(buf, n);
  return buf[n / 2];
}

struct SortUchar {
  __device__ __forceinline__ void operator()(uchar* v, int n) const { bubble_sort_uchar(v, n); }
};
struct SortFloat {
  __device__ __forceinline__ void operator()(float* v, int n) const { bubble_sort(v, n); }
};

template <typename T>
struct ViewAt {
  gpu::PtrStepSz<T> view;
  __device__ __forceinline__ T operator()(int y, int x) const { return view(y, x); }
};
struct ComponentAt {
  Float2View view;
  bool second;
  __device__ __forceinline__ float operator()(int y, int x) const { return second ? view(y, x).y : view(y, x).x; }
};

__global__ void kernel_medianBlurUchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, int ksize) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= src.cols || y >= src.rows) return;
  dst(y, x) = windowMedian<uchar>(x, y, src.cols, src.rows, ksize, ViewAt<uchar>{src}, SortUchar());
}

__global__ void kernel_medianBlurFloat(FloatView src, FloatView dst, int ksize) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= src.cols || y >= src.rows) return;
  dst(y, x) = windowMedian<float>(x, y, src.cols, src.rows, ksize, ViewAt<float>{src}, SortFloat());
}

__global__ void kernel_medianBlurFloat2(Float2View src, Float2View dst, int ksize) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= src.cols || y >= src.rows) return;
  const float mx = windowMedian<float>(x, y, src.cols, src.rows, ksize, ComponentAt{src, false}, SortFloat());
  const float my = windowMedian<float>(x, y, src.cols, src.rows, ksize, ComponentAt{src, true}, SortFloat());
  dst(y, x) = make_float2(mx, my);
}

void medianBlur(const gpu::GpuMat& src, gpu::GpuMat& dst, int ksize, gpu::Stream& stream) {
  // The window lives in a per-thread buffer of kMedianBuffer values.
  ORV_ASSERT(ksize > 0 && ksize % 2 == 1 && ksize * ksize <= kMedianBuffer);
  if (dst.size() != src.size()) dst.create(src.size(), src.type());
  const dim3 grid = gridOver(src.cols, src.rows);
  cudaStream_t cs = cuda_check::launchStream(stream);
  switch (src.type()) {
    case CV_8UC1:
      ORV_LAUNCH(kernel_medianBlurUchar, grid, kBlock, 0, cs)(src, dst, ksize);
      ORV_CUDA_LAUNCHED("kernel_medianBlurUchar", cs);
      break;
    case CV_32FC1:
      ORV_LAUNCH(kernel_medianBlurFloat, grid, kBlock, 0, cs)(src, dst, ksize);
      ORV_CUDA_LAUNCHED("kernel_medianBlurFloat", cs);
      break;
    case CV_32FC2:
      ORV_LAUNCH(kernel_medianBlurFloat2, grid, kBlock, 0, cs)(src, dst, ksize);
      ORV_CUDA_LAUNCHED("kernel_medianBlurFloat2", cs);
      break;
    default:
      break;
  }
}

// ---- Directional sweeps ---------------------------------------------------------------------

// One step of a walk along a line: pixel (x, y), whose predecessor on the line is (nx, ny) when
// hasNeighbour. `pre` is read only when withPre.
template <bool withPre>
__device__ __forceinline__ void sweepStep(const Level& L, Float2View& flow, const Float2View& pre,
                                          const Float2View& blurred, int x, int y, int nx, int ny, bool hasNeighbour) {
  const float2 b = blurred(y, x);
  float2 f = flow(y, x);
  float err = errorFunctionXY(L, x, y, f, b);
  if (withPre) kernel_proposeFlowUpdate(L, x, y, err, f, b, pre(y, x));
  if (hasNeighbour) {
    kernel_proposeFlowUpdate(L, x, y, err, f, b, flow(ny, nx));
    if (withPre) kernel_proposeFlowUpdate(L, x, y, err, f, b, pre(ny, nx));
  }
  flow(y, x) = descend(L, x, y, f, b, err);
}

enum SweepDirection { kDown, kUp, kRight, kLeft };

template <SweepDirection dir, bool withPre>
__device__ __forceinline__ void sweepLine(const Level& L, Float2View& flow, const Float2View& pre,
                                          const Float2View& blurred) {
  const int cols = L.G0.cols, rows = L.G0.rows;
  if (dir == kDown || dir == kUp) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    if (blockIdx.y * blockDim.y + threadIdx.y != 0 || x >= cols) return;
    if (dir == kDown)
      for (int y = 0; y < rows; ++y) sweepStep<withPre>(L, flow, pre, blurred, x, y, x, y - 1, y > 0);
    else
      for (int y = rows - 1; y >= 0; --y) sweepStep<withPre>(L, flow, pre, blurred, x, y, x, y + 1, y < rows - 1);
  } else {
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (blockIdx.x * blockDim.x + threadIdx.x != 0 || y >= rows) return;
    if (dir == kRight)
      for (int x = 0; x < cols; ++x) sweepStep<withPre>(L, flow, pre, blurred, x, y, x - 1, y, x > 0);
    else
      for (int x = cols - 1; x >= 0; --x) sweepStep<withPre>(L, flow, pre, blurred, x, y, x + 1, y, x < cols - 1);
  }
}

__global__ void kernel_sweep2DownFlowXY(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                        Float2View blurredFlow) {
  sweepLine<kDown, false>(Level{I0, I1, G0, G1}, flow, flow, blurredFlow);
}
__global__ void kernel_sweep2UpFlowXY(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                      Float2View blurredFlow) {
  sweepLine<kUp, false>(Level{I0, I1, G0, G1}, flow, flow, blurredFlow);
}
__global__ void kernel_sweep2RightFlowXY(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                         Float2View blurredFlow) {
  sweepLine<kRight, false>(Level{I0, I1, G0, G1}, flow, flow, blurredFlow);
}
__global__ void kernel_sweep2LeftFlowXY(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                        Float2View blurredFlow) {
  sweepLine<kLeft, false>(Level{I0, I1, G0, G1}, flow, flow, blurredFlow);
}
__global__ void kernel_sweep2DownFlowXYWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                    Float2View flow, Float2View preFlow, Float2View blurredFlow) {
  sweepLine<kDown, true>(Level{I0, I1, G0, G1}, flow, preFlow, blurredFlow);
}
__global__ void kernel_sweep2UpFlowXYWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                  Float2View flow, Float2View preFlow, Float2View blurredFlow) {
  sweepLine<kUp, true>(Level{I0, I1, G0, G1}, flow, preFlow, blurredFlow);
}
__global__ void kernel_sweep2RightFlowXYWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                     Float2View flow, Float2View preFlow, Float2View blurredFlow) {
  sweepLine<kRight, true>(Level{I0, I1, G0, G1}, flow, preFlow, blurredFlow);
}
__global__ void kernel_sweep2LeftFlowXYWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                    Float2View flow, Float2View preFlow, Float2View blurredFlow) {
  sweepLine<kLeft, true>(Level{I0, I1, G0, G1}, flow, preFlow, blurredFlow);
}

// Launches `kernel` on the null stream and waits for the device.
#define ORV_FLOW_LAUNCH(kernel, grid, block, ...)                 \
  do {                                                            \
    cuda_check::launchStream(gpu::Stream::Null());                \
    ORV_LAUNCH(kernel, grid, block, 0, nullptr)(__VA_ARGS__);     \
    ORV_CUDA_LAUNCHED(#kernel, nullptr);                          \
  } while (0)

namespace {

dim3 columnGrid(const gpu::GpuMat& G0) { return dim3((G0.cols + 15) / 16, 1); }
dim3 rowGrid(const gpu::GpuMat& G0) { return dim3(1, (G0.rows + 15) / 16); }

}  // namespace

void sweep2DownFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                      gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow) {
  if (preFlow.empty())
    ORV_FLOW_LAUNCH(kernel_sweep2DownFlowXY, columnGrid(G0), kColumnBlock, I0, I1, G0, G1, flow, blurredFlow);
  else
    ORV_FLOW_LAUNCH(kernel_sweep2DownFlowXYWidthPreFlow, columnGrid(G0), kColumnBlock, I0, I1, G0, G1, flow, preFlow,
                    blurredFlow);
}

void sweep2UpFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                    gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow) {
  if (preFlow.empty())
    ORV_FLOW_LAUNCH(kernel_sweep2UpFlowXY, columnGrid(G0), kColumnBlock, I0, I1, G0, G1, flow, blurredFlow);
  else
    ORV_FLOW_LAUNCH(kernel_sweep2UpFlowXYWidthPreFlow, columnGrid(G0), kColumnBlock, I0, I1, G0, G1, flow, preFlow,
                    blurredFlow);
}

void sweep2RightFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                       gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow) {
  if (preFlow.empty())
    ORV_FLOW_LAUNCH(kernel_sweep2RightFlowXY, rowGrid(G0), kRowBlock, I0, I1, G0, G1, flow, blurredFlow);
  else
    ORV_FLOW_LAUNCH(kernel_sweep2RightFlowXYWidthPreFlow, rowGrid(G0), kRowBlock, I0, I1, G0, G1, flow, preFlow,
                    blurredFlow);
}

void sweep2LeftFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                      gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow) {
  if (preFlow.empty())
    ORV_FLOW_LAUNCH(kernel_sweep2LeftFlowXY, rowGrid(G0), kRowBlock, I0, I1, G0, G1, flow, blurredFlow);
  else
    ORV_FLOW_LAUNCH(kernel_sweep2LeftFlowXYWidthPreFlow, rowGrid(G0), kRowBlock, I0, I1, G0, G1, flow, preFlow,
                    blurredFlow);
}

// ---- Parallel sweeps ------------------------------------------------------------------------

// A parallel pass runs every pixel at once from a snapshot of the flow that no thread writes, so
// the result does not depend on thread order. Along a row (X pass) or a column (Y pass) it is a
// jump flood: sub-passes with steps of the largest power of two below the line length, then
// half of that, down to 1; in each one a pixel proposes the snapshot's flows `step` pixels
// before and after it (clamped into the image), so a flow that fits reaches every pixel of the
// line within one pass, as it does in a sequential sweep. Each sub-pass proposes the previous
// flow at the pixel first and ends with the gradient step.
enum ParallelReach { kAlongRow, kAlongColumn, kNeighbourhood };

template <ParallelReach reach, bool withPre>
__device__ __forceinline__ void parallelStep(const Level& L, Float2View& flow, const Float2View& snapshot,
                                             const Float2View& pre, const Float2View& blurred, int step) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  const int cols = L.G0.cols, rows = L.G0.rows;
  if (x >= cols || y >= rows) return;
  const float2 b = blurred(y, x);
  float2 f = snapshot(y, x);
  float err = errorFunctionXY(L, x, y, f, b);
  if (withPre) kernel_proposeFlowUpdate(L, x, y, err, f, b, pre(y, x));
  const int ry = reach == kAlongRow ? 0 : 1, rx = reach == kAlongColumn ? 0 : 1;
  for (int dy = -ry; dy <= ry; ++dy)
    for (int dx = -rx; dx <= rx; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int cx = min(max(x + dx * step, 0), cols - 1), cy = min(max(y + dy * step, 0), rows - 1);
      kernel_proposeFlowUpdate(L, x, y, err, f, b, snapshot(cy, cx));
    }
  flow(y, x) = descend(L, x, y, f, b, err);
}

__global__ void kernel_sweepFlowXY_x(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                     Float2View snapshot, Float2View blurredFlow, int step) {
  parallelStep<kAlongRow, false>(Level{I0, I1, G0, G1}, flow, snapshot, snapshot, blurredFlow, step);
}
__global__ void kernel_sweepFlowXY_y(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                     Float2View snapshot, Float2View blurredFlow, int step) {
  parallelStep<kAlongColumn, false>(Level{I0, I1, G0, G1}, flow, snapshot, snapshot, blurredFlow, step);
}
__global__ void kernel_sweepFlowXY_xWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                 Float2View flow, Float2View snapshot, Float2View preFlow,
                                                 Float2View blurredFlow, int step) {
  parallelStep<kAlongRow, true>(Level{I0, I1, G0, G1}, flow, snapshot, preFlow, blurredFlow, step);
}
__global__ void kernel_sweepFlowXY_yWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                 Float2View flow, Float2View snapshot, Float2View preFlow,
                                                 Float2View blurredFlow, int step) {
  parallelStep<kAlongColumn, true>(Level{I0, I1, G0, G1}, flow, snapshot, preFlow, blurredFlow, step);
}
__global__ void kernel_sweepFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                 Float2View snapshot, Float2View blurredFlow) {
  parallelStep<kNeighbourhood, false>(Level{I0, I1, G0, G1}, flow, snapshot, snapshot, blurredFlow, 1);
}
__global__ void kernel_sweepFlowWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                             Float2View flow, Float2View snapshot, Float2View preFlow,
                                             Float2View blurredFlow) {
  parallelStep<kNeighbourhood, true>(Level{I0, I1, G0, G1}, flow, snapshot, preFlow, blurredFlow, 1);
}

namespace {

// The first jump-flood step over a line of `length` pixels: the largest power of two below it
// (1 for lines of up to 2 pixels), so that the steps add up to any distance along the line.
int firstJumpStep(int length) {
  int step = 1;
  while (step * 2 < length) step *= 2;
  return step;
}

// One X (alongRow) or Y pass: every sub-pass reads a snapshot of flow taken just before it.
void parallelPass(bool alongRow, const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0,
                  const gpu::GpuMat& G1, gpu::GpuMat& flow, const gpu::GpuMat& preFlow,
                  const gpu::GpuMat& blurredFlow) {
  gpu::GpuMat snapshot;
  const dim3 grid = gridOver(G0.cols, G0.rows);
  for (int step = firstJumpStep(alongRow ? G0.cols : G0.rows); step >= 1; step /= 2) {
    flow.copyTo(snapshot);
    if (alongRow && preFlow.empty())
      ORV_FLOW_LAUNCH(kernel_sweepFlowXY_x, grid, kBlock, I0, I1, G0, G1, flow, snapshot, blurredFlow, step);
    else if (alongRow)
      ORV_FLOW_LAUNCH(kernel_sweepFlowXY_xWidthPreFlow, grid, kBlock, I0, I1, G0, G1, flow, snapshot, preFlow,
                      blurredFlow, step);
    else if (preFlow.empty())
      ORV_FLOW_LAUNCH(kernel_sweepFlowXY_y, grid, kBlock, I0, I1, G0, G1, flow, snapshot, blurredFlow, step);
    else
      ORV_FLOW_LAUNCH(kernel_sweepFlowXY_yWidthPreFlow, grid, kBlock, I0, I1, G0, G1, flow, snapshot, preFlow,
                      blurredFlow, step);
  }
}

}  // namespace

void sweepFlowX(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow) {
  parallelPass(true, I0, I1, G0, G1, flow, preFlow, blurredFlow);
}

void sweepFlowY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow) {
  parallelPass(false, I0, I1, G0, G1, flow, preFlow, blurredFlow);
}

void sweepFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                 gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow) {
  sweepFlowX(I0, I1, G0, G1, flow, preFlow, blurredFlow);
  sweepFlowY(I0, I1, G0, G1, flow, preFlow, blurredFlow);
}

void sweepFlow(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
               gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow) {
  const gpu::GpuMat snapshot = flow.clone();
  if (preFlow.empty())
    ORV_FLOW_LAUNCH(kernel_sweepFlow, gridOver(G0.cols, G0.rows), kBlock, I0, I1, G0, G1, flow, snapshot,
                    blurredFlow);
  else
    ORV_FLOW_LAUNCH(kernel_sweepFlowWidthPreFlow, gridOver(G0.cols, G0.rows), kBlock, I0, I1, G0, G1, flow,
                    snapshot, preFlow, blurredFlow);
}

#undef ORV_FLOW_LAUNCH

}  // namespace cuda_optflow
}  // namespace orv
