#pragma once

// Launches a device sampler over a list of points, for the sampler tests of the kernel modules.
// A sampler is a struct with Pixel and Result types, a static name() and a static __device__
// run(view, x, y, result) that calls the sampler with the view's columns and rows.
//
//   ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar3_00, uchar3, float3)
//   sampleOnDevice<cuda_slerpUchar3_00, ...>("cuda_slerpUchar3_00", image, points);

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "OrvAssert.h"
#include "orv_gpu.h"

namespace orv {
namespace device_sampler_test {

#define ORV_TEST_SAMPLER(Namespace, Name, In, Out)                                          \
  struct Name {                                                                             \
    typedef In Pixel;                                                                       \
    typedef Out Result;                                                                     \
    static const char* name() { return #Name; }                                             \
    __device__ static void run(const gpu::PtrStepSz<In>& src, float x, float y, Out& out) { \
      Namespace::Name(src, x, y, out, src.cols, src.rows);                                  \
    }                                                                                       \
  };

template <typename R> inline int resultType();
template <> inline int resultType<float>() { return CV_32FC1; }
template <> inline int resultType<float2>() { return CV_32FC2; }
template <> inline int resultType<float3>() { return CV_32FC3; }
template <> inline int resultType<float4>() { return CV_32FC4; }
template <> inline int resultType<uchar3>() { return CV_8UC3; }
template <> inline int resultType<uchar4>() { return CV_8UC4; }

template <class S>
__global__ void kernel_testSample(gpu::PtrStepSz<typename S::Pixel> src, gpu::PtrStepSz<float2> points,
                                  gpu::PtrStepSz<typename S::Result> out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= points.cols) return;
  const float2 p = points(0, i);
  S::run(src, p.x, p.y, out(0, i));
}

// out (1 by points.cols, of the result type) = the sampler `name` over src at each point.
template <class S>
bool launch(const std::string& name, const gpu::GpuMat& src, const gpu::GpuMat& points, gpu::GpuMat& out) {
  if (name != S::name()) return false;
  out.create(1, points.cols, resultType<typename S::Result>());
  ORV_LAUNCH(kernel_testSample<S>, dim3((points.cols + 63) / 64), dim3(64), 0, 0)(src, points, out);
  cudaDeviceSynchronize();
  return true;
}

template <class... S>
bool launchAny(const std::string& name, const gpu::GpuMat& src, const gpu::GpuMat& points, gpu::GpuMat& out) {
  return (launch<S>(name, src, points, out) || ...);
}

// The sampler `name`, one of S, over a host image at host points: a 1 by points.size() matrix
// of its result type.
template <class... S>
cv::Mat sampleOnDevice(const std::string& name, const cv::Mat& image, const std::vector<cv::Point2f>& points) {
  const gpu::GpuMat src(image), p(cv::Mat(points).reshape(2, 1));
  gpu::GpuMat out;
  ORV_ASSERT(launchAny<S...>(name, src, p, out));
  cv::Mat host;
  out.download(host);
  return host;
}

template <class... S>
std::vector<std::string> namesOf() {
  return {S::name()...};
}

}  // namespace device_sampler_test
}  // namespace orv
