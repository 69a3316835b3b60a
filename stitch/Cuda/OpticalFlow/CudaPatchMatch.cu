// Patch-match pieces of the GPU pyramid flow: image total, initial patch search, median
// filter and propagation sweeps, with their kernels and device functions.

#include <cmath>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "Cuda/OpticalFlow/CudaPatchMatch.cuh"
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

// The patch search of pixel (x, y): the zero displacement (its error weighted by 0.8), then,
// when withPre, the previous flow at the pixel rounded to whole pixels, then the offsets of the
// rectangle, rows outer and columns inner; targets outside I1 are skipped and a candidate needs
// a strictly lower error to win.
template <bool withPre>
__device__ __forceinline__ void estimateFlowAt(const FloatView& I0, const FloatView& I1, Float2View& flow,
                                               const Float2View& preFlow, int rectX, int rectY, int rectWidth,
                                               int rectHeight) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= I0.cols || y >= I0.rows) return;
  float best = computePatchError(I0, I1, x, y, x, y) * 0.8f;  // the zero displacement is favoured
  int bx = x, by = y;
  const auto propose = [&](int x1, int y1) {
    if (x1 < 0 || x1 >= I1.cols || y1 < 0 || y1 >= I1.rows) return;
    const float e = computePatchError(I0, I1, x, y, x1, y1);
    if (e < best) {
      best = e;
      bx = x1;
      by = y1;
    }
  };
  if (withPre) {
    const float2 p = preFlow(y, x);
    // A previous flow that is not a number, or beyond any image, has no target.
    if (fabsf(p.x) < 1e6f && fabsf(p.y) < 1e6f) propose(x + __float2int_rn(p.x), y + __float2int_rn(p.y));
  }
  for (int dy = rectY; dy < rectY + rectHeight; ++dy)
    for (int dx = rectX; dx < rectX + rectWidth; ++dx) propose(x + dx, y + dy);
  flow(y, x) = make_float2(static_cast<float>(bx - x), static_cast<float>(by - y));
}

__global__ void kernel_estimateFlow(FloatView I0, FloatView I1, Float2View flow, int rectX, int rectY, int rectWidth,
                                    int rectHeight) {
  estimateFlowAt<false>(I0, I1, flow, flow, rectX, rectY, rectWidth, rectHeight);
}

__global__ void kernel_estimateFlowWidthPreFlow(FloatView I0, FloatView I1, Float2View flow, Float2View preFlow,
                                                int rectX, int rectY, int rectWidth, int rectHeight) {
  estimateFlowAt<true>(I0, I1, flow, preFlow, rectX, rectY, rectWidth, rectHeight);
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
// jump flood: sub-passes with steps 1, 2, 4, ... up to the largest power of two below the line
// length; in each one a pixel proposes the snapshot's flows `step` pixels before and after it
// (clamped into the image). The steps add up to any distance along the line, so a flow that fits
// reaches every pixel of the line within one pass, as it does in a sequential sweep; the short
// steps first settle each neighbourhood before the long ones carry it further. Each sub-pass
// proposes the previous flow at the pixel first and ends with the gradient step.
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

// The last jump-flood step over a line of `length` pixels: the largest power of two below it
// (1 for lines of up to 2 pixels), so that the steps add up to any distance along the line.
int lastJumpStep(int length) {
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
  const int last = lastJumpStep(alongRow ? G0.cols : G0.rows);
  for (int step = 1; step <= last; step *= 2) {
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
