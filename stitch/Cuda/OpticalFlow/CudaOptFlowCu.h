#pragma once

// GPU building blocks of the flow code (namespace orv::cuda_optflow): resampling, conversion,
// gradients, separable Gaussian blur, the float integral image, the motion mask, weighted sums,
// and the patch-match pieces of the GPU pyramid flow (image total, initial patch search, median
// filter, propagation sweeps).
//
// Images are CV_8UC1, CV_32FC1 or CV_32FC2 (flows and gradient pairs). Every wrapper launches
// blocks of 16 by 16 threads over the image it names (one thread per row or column, blocks of
// 1 by 16 or 16 by 1, where a thread walks a whole line). Wrappers with a stream argument launch
// on it and wait for the whole device only when it is the null stream; those without one launch
// on the null stream and always wait. An element type or interpolation a wrapper does not
// handle writes one line on standard output and computes nothing. A refused launch or a failed
// wait writes one ERROR line through the library log. Sizes are not compared: every input must
// have the size its wrapper assumes.

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace orv {
namespace cuda_optflow {

// ---- Resampling and conversion --------------------------------------------------------------

// dst = src resized to dsize (or, for dsize 0 by 0, to (int)(cols * fx) by (int)(rows * fy)).
// interpolation 1 (linear: pixel centres aligned; whole-number shrinking factors of 2 or more
// take the mean of the first 2 by 2 pixels of each footprint) or 3 (area: the plain mean of the
// whole source pixels under each destination pixel; done as linear when enlarging). 8-bit area
// and whole-factor means are truncated, 8-bit linear results rounded.
void resize(const gpu::GpuMat& src, gpu::GpuMat& dst, cv::Size dsize, float fx, float fy, int interpolation,
            gpu::Stream& stream);
// As linear resize with the result multiplied by alpha (a flow rescaled with its image); for
// dsize 0 by 0 the size is rounded to the nearest integers. `interpolation` is not read.
void resizeAlpha(const gpu::GpuMat& src, gpu::GpuMat& dst, cv::Size dsize, float alpha, float fx, float fy,
                 int interpolation, gpu::Stream& stream);
// dst (CV_32FC1 of src's size, not created) = src (CV_8UC1) * scale. Always waits.
void convert(const gpu::GpuMat& src, gpu::GpuMat& dst, float scale, gpu::Stream& stream);

// ---- Gradients ------------------------------------------------------------------------------

// dst (CV_32FC2) = (d/dx, d/dy) of a CV_32FC1 src: central differences, edge pixels repeated.
void sobelXY(const gpu::GpuMat& src, gpu::GpuMat& dst, gpu::Stream& stream);
// One central difference (dx if dx != 0, else dy if dy != 0) over the interior of src: dst is
// two columns and two rows smaller, pixel (x, y) belongs to src pixel (x + 1, y + 1).
void sobel(const gpu::GpuMat& src, gpu::GpuMat& dst, int dx, int dy, gpu::Stream& stream);

// ---- Gaussian blur --------------------------------------------------------------------------

// The border callers name for the blur below (cv::BORDER_REFLECT_101), the one it always uses.
constexpr int kBorderReflect101 = 4;

// One-dimensional Gaussian kernels (ksize rows by 1) by OpenCV's rule: sigma2 <= 0 means sigma1,
// a size <= 0 comes from its sigma, ky shares kx's storage when both are the same. A size that
// is not positive and odd raises cv::Exception -215.
void createGaussianKernels(cv::Mat& kx, cv::Mat& ky, int type, cv::Size ksize, double sigma1, double sigma2);
// Separable convolution with uploaded CV_32F kernels (taps centred on the pixel, border
// reflect-101). The X pass runs on the null stream and is waited for, the Y pass on `stream`.
// `border` is not read. Element types other than 8UC1, 32FC1, 32FC2: nothing runs. `pass`,
// when given (an image other than src and dst), holds the X pass, so that a caller blurring
// every frame allocates it once; it is made to fit when it does not.
void GaussianBlurWidthKernel(const gpu::GpuMat& src, gpu::GpuMat& dst, const gpu::GpuMat& kernelX,
                             const gpu::GpuMat& kernelY, int border, gpu::Stream& stream,
                             gpu::GpuMat* pass = nullptr);
// Builds the kernels of ksize, sigma1, sigma2 and blurs a CV_32FC1 or CV_32FC2 image with them.
void GaussianBlur(const gpu::GpuMat& src, gpu::GpuMat& dst, cv::Size ksize, double sigma1, double sigma2, int border,
                  gpu::Stream& stream);

// ---- Integral image and motion mask ---------------------------------------------------------

// dst = (h + 1) by (w + 1) CV_32FC1 integral image of an h by w CV_8UC1 src (row 0 and column 0
// zero). Float sums are exact up to 2^24. `stream` is not used: the null stream, waited for.
// `rowSums`, when given, holds the row sums between calls (made to fit when it does not).
void integral(const gpu::GpuMat& src, gpu::GpuMat& dst, gpu::Stream& stream, gpu::GpuMat* rowSums = nullptr);
// Motion mask of a lens pair against its references: 1 where either image changed by at least
// `threshold`, 255 where the changed pixels of the 20 by 12 window ending at (y + 10, x + 6)
// reach `ratio` of its (clipped) area, else 0. `sums` and `rowSums`, when given, hold the
// integral image and its row sums between calls.
void calcMotion(const gpu::GpuMat& left, const gpu::GpuMat& right, const gpu::GpuMat& prevLeft,
                const gpu::GpuMat& prevRight, gpu::GpuMat& motion, int threshold, float ratio,
                gpu::GpuMat* sums = nullptr, gpu::GpuMat* rowSums = nullptr);
// The same rule with one mask per image, each from its own difference.
void calcMotionLeftRight(const gpu::GpuMat& left, const gpu::GpuMat& right, const gpu::GpuMat& prevLeft,
                         const gpu::GpuMat& prevRight, gpu::GpuMat& motionLeft, gpu::GpuMat& motionRight,
                         int threshold, float ratio);

// ---- Weighted sums and scaling --------------------------------------------------------------

// dst = a * wa + b * wb; a and b both CV_8UC1 or both CV_32FC1; dst (not created) may be a.
void multiplyAlpha(const gpu::GpuMat& a, const gpu::GpuMat& b, gpu::GpuMat& dst, float wa, float wb);
// dst = src * scale for CV_8UC1 or CV_32FC1; dst (not created) may be src.
void multiply(const gpu::GpuMat& src, gpu::GpuMat& dst, float scale);
// flow = flow * w + preFlow * (1 - w), w = 1 where motion is non-zero, else 0.1.
void updateFlowWithMotion(const gpu::GpuMat& motion, gpu::GpuMat& flow, const gpu::GpuMat& preFlow);

// ---- Patch match ----------------------------------------------------------------------------
// The pieces of the GPU pyramid patch-match flow. I0 and I1 are CV_32FC1 images of one level,
// G0 and G1 their (d/dx, d/dy) gradients (CV_32FC2), flows CV_32FC2 displacements towards I1.
// The error of a flow f at pixel p with blurred flow b is
//   sqrt((I0(p) - I1(p + f))^2 + |G0(p) - G1(p + f)|^2) + 0.001 |b - f| + (0.5 |f.y| + 0.05 |f.x|) / cols
// with I1 and G1 sampled bilinearly, clamped at the edges. Every wrapper here waits for the
// device, apart from medianBlur on a stream of the caller's.

// Sum of all values of a CV_32FC1 image: row sums, then their sum, in single precision.
float sum(const gpu::GpuMat& src);
// Initial flow of the coarsest level: I1 is scaled in place by sum(I0) / sum(I1) (kept as it is
// when that ratio is not finite), then each pixel takes the offset within `rect` whose 5 by 5
// patch error is lowest (the zero offset weighted by 0.8, ties keeping the earlier offset; rows
// outer, columns inner). flow is CV_32FC2 of I0's size; preFlow is not read.
void adjustInitialFlow(const gpu::GpuMat& I0, gpu::GpuMat& I1, gpu::GpuMat& flow, const gpu::GpuMat& preFlow,
                       cv::Rect rect);
// Median of the ksize by ksize window (edge pixels repeated) of CV_8UC1, CV_32FC1 or CV_32FC2
// images, components apart; other types: nothing. ksize is odd, at most 9.
void medianBlur(const gpu::GpuMat& src, gpu::GpuMat& dst, int ksize, gpu::Stream& stream);
// Propagation sweeps: one thread per column (down, up) or row (right, left) walks its line,
// proposing the previous flow at the pixel (when preFlow is not empty), the neighbour's flow
// just written on the line, then the neighbour's previous flow; the proposal with the lowest
// error is kept, then one gradient step of 0.5 is taken on the error.
void sweep2DownFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                      gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow);
void sweep2UpFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                    gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow);
void sweep2RightFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                       gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow);
void sweep2LeftFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                      gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow);
// Parallel sweeps: every pixel at once, candidates read from a copy of the flow taken before
// each sub-pass (so the result does not depend on thread order). The X pass (Y pass) is a jump
// flood along rows (columns): sub-passes with steps 1, 2, 4, ... up to the largest power of two
// below the line length, each proposing the previous flow at the pixel, then the flows `step`
// pixels before and after it, edge coordinates clamped, and ending with the gradient step; a
// flow that fits thus reaches the whole line in one pass, as in a sequential sweep.
// sweepFlowXY runs the X pass, then the Y pass; sweepFlowX and sweepFlowY one of them;
// sweepFlow one sub-pass over the 3 by 3 neighbourhood.
void sweepFlowXY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                 gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow);
void sweepFlowX(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow);
void sweepFlowY(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
                gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow);
void sweepFlow(const gpu::GpuMat& I0, const gpu::GpuMat& I1, const gpu::GpuMat& G0, const gpu::GpuMat& G1,
               gpu::GpuMat& flow, const gpu::GpuMat& preFlow, const gpu::GpuMat& blurredFlow);

// ---- Kernels --------------------------------------------------------------------------------

__global__ void kernel_resize_linear_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float ifx, float ify);
__global__ void kernel_resize_linear_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float ifx, float ify);
__global__ void kernel_resize_linear_float2(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst, float ifx,
                                            float ify);
__global__ void kernel_resize_linear_uchar_fast(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float ifx,
                                                float ify);
__global__ void kernel_resize_linear_float_fast(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float ifx,
                                                float ify);
__global__ void kernel_resize_linear_float2_fast(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst, float ifx,
                                                 float ify);
__global__ void kernel_resize_area_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float ifx, float ify);
__global__ void kernel_resize_area_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float ifx, float ify);
__global__ void kernel_resize_area_float2(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst, float ifx,
                                          float ify);
__global__ void kernel_resize_linear_uchar_alpha(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float alpha,
                                                 float ifx, float ify);
__global__ void kernel_resize_linear_float_alpha(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float alpha,
                                                 float ifx, float ify);
__global__ void kernel_resize_linear_float2_alpha(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst,
                                                  float alpha, float ifx, float ify);
__global__ void kernel_resize_linear_uchar_fast_alpha(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst,
                                                      float alpha, float ifx, float ify);
__global__ void kernel_resize_linear_float_fast_alpha(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst,
                                                      float alpha, float ifx, float ify);
__global__ void kernel_resize_linear_float2_fast_alpha(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst,
                                                       float alpha, float ifx, float ify);
__global__ void kernel_convert_uchar_float(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<float> dst, float scale);
__global__ void kernel_sobelXY(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float2> dst);
__global__ void kernel_sobel_dx(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst);
__global__ void kernel_sobel_dy(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst);
__global__ void kernel_gausssianBlurX_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst,
                                            gpu::PtrStepSz<float> kernel);
__global__ void kernel_gausssianBlurX_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst,
                                            gpu::PtrStepSz<float> kernel);
__global__ void kernel_gausssianBlurX_float2(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst,
                                             gpu::PtrStepSz<float> kernel);
__global__ void kernel_gausssianBlurY_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst,
                                            gpu::PtrStepSz<float> kernel);
__global__ void kernel_gausssianBlurY_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst,
                                            gpu::PtrStepSz<float> kernel);
__global__ void kernel_gausssianBlurY_float2(gpu::PtrStepSz<float2> src, gpu::PtrStepSz<float2> dst,
                                             gpu::PtrStepSz<float> kernel);
__global__ void kernel_integral_x(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<float> rowSums);
__global__ void kernel_integral_y(gpu::PtrStepSz<float> rowSums, gpu::PtrStepSz<float> dst);
__global__ void kernel_calcMotion0(gpu::PtrStepSz<uchar> left, gpu::PtrStepSz<uchar> right,
                                   gpu::PtrStepSz<uchar> prevLeft, gpu::PtrStepSz<uchar> prevRight,
                                   gpu::PtrStepSz<uchar> motion, int threshold);
__global__ void kernel_calcMotion1(gpu::PtrStepSz<float> sums, gpu::PtrStepSz<uchar> motion, float ratio);
__global__ void kernel_calcMotionLeftRight0(gpu::PtrStepSz<uchar> left, gpu::PtrStepSz<uchar> right,
                                            gpu::PtrStepSz<uchar> prevLeft, gpu::PtrStepSz<uchar> prevRight,
                                            gpu::PtrStepSz<uchar> motionLeft, gpu::PtrStepSz<uchar> motionRight,
                                            int threshold);
__global__ void kernel_calcMotionLeftRight1(gpu::PtrStepSz<float> sumsLeft, gpu::PtrStepSz<float> sumsRight,
                                            gpu::PtrStepSz<uchar> motionLeft, gpu::PtrStepSz<uchar> motionRight,
                                            float ratio);
__global__ void kernel_multiplyAlpha(gpu::PtrStepSz<uchar> a, gpu::PtrStepSz<uchar> b, gpu::PtrStepSz<uchar> dst,
                                     float wa, float wb);
__global__ void kernel_multiplyAlphaFloat(gpu::PtrStepSz<float> a, gpu::PtrStepSz<float> b,
                                          gpu::PtrStepSz<float> dst, float wa, float wb);
__global__ void kernel_multiply_uchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, float scale);
__global__ void kernel_multiply_float(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float scale);
__global__ void kernel_updateFlowWithMotion(gpu::PtrStepSz<uchar> motion, gpu::PtrStepSz<float2> flow,
                                            gpu::PtrStepSz<float2> preFlow);

using FloatView = gpu::PtrStepSz<float>;
using Float2View = gpu::PtrStepSz<float2>;

__global__ void kernel_sum_col(FloatView src, FloatView rowSums);
__global__ void kernel_sum_row(FloatView rowSums, FloatView total);
__global__ void kernel_estimateFlow(FloatView I0, FloatView I1, Float2View flow, int rectX, int rectY, int rectWidth,
                                    int rectHeight);
// As kernel_estimateFlow, with the previous flow at the pixel, rounded to whole pixels, tried
// after the zero displacement and before the rectangle. No wrapper launches it.
__global__ void kernel_estimateFlowWidthPreFlow(FloatView I0, FloatView I1, Float2View flow, Float2View preFlow,
                                                int rectX, int rectY, int rectWidth, int rectHeight);
__global__ void kernel_medianBlurUchar(gpu::PtrStepSz<uchar> src, gpu::PtrStepSz<uchar> dst, int ksize);
__global__ void kernel_medianBlurFloat(FloatView src, FloatView dst, int ksize);
__global__ void kernel_medianBlurFloat2(Float2View src, Float2View dst, int ksize);
__global__ void kernel_sweep2DownFlowXY(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                        Float2View blurredFlow);
__global__ void kernel_sweep2UpFlowXY(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                      Float2View blurredFlow);
__global__ void kernel_sweep2RightFlowXY(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                         Float2View blurredFlow);
__global__ void kernel_sweep2LeftFlowXY(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                        Float2View blurredFlow);
__global__ void kernel_sweep2DownFlowXYWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                    Float2View flow, Float2View preFlow, Float2View blurredFlow);
__global__ void kernel_sweep2UpFlowXYWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                  Float2View flow, Float2View preFlow, Float2View blurredFlow);
__global__ void kernel_sweep2RightFlowXYWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                     Float2View flow, Float2View preFlow, Float2View blurredFlow);
__global__ void kernel_sweep2LeftFlowXYWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                    Float2View flow, Float2View preFlow, Float2View blurredFlow);
__global__ void kernel_sweepFlowXY_x(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                     Float2View snapshot, Float2View blurredFlow, int step);
__global__ void kernel_sweepFlowXY_y(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                     Float2View snapshot, Float2View blurredFlow, int step);
__global__ void kernel_sweepFlowXY_xWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                 Float2View flow, Float2View snapshot, Float2View preFlow,
                                                 Float2View blurredFlow, int step);
__global__ void kernel_sweepFlowXY_yWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                                 Float2View flow, Float2View snapshot, Float2View preFlow,
                                                 Float2View blurredFlow, int step);
__global__ void kernel_sweepFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1, Float2View flow,
                                 Float2View snapshot, Float2View blurredFlow);
__global__ void kernel_sweepFlowWidthPreFlow(FloatView I0, FloatView I1, Float2View G0, Float2View G1,
                                             Float2View flow, Float2View snapshot, Float2View preFlow,
                                             Float2View blurredFlow);

}  // namespace cuda_optflow
}  // namespace orv
