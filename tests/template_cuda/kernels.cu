#include "kernels.h"

#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateGeometry.cuh"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateSampler.cuh"
#include "../common/device_sampler.cuh"

namespace orv {
namespace template_cuda_test {
namespace {

using namespace device_sampler_test;

ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpFloat, float, float)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpFloat2, float2, float2)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpFloat3, float3, float3)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpFloat4, float4, float4)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar, unsigned char, float)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar2, uchar2, float2)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar3, uchar3, float3)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar4, uchar4, float4)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar_00, unsigned char, float)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar2_00, uchar2, float2)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar3_00, uchar3, float3)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar4_00, uchar4, float4)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUshort_00, unsigned short, float)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpFloat_00, float, float)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar_10, unsigned char, float)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar2_10, uchar2, float2)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar3_10, uchar3, float3)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUchar4_10, uchar4, float4)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpUshort_10, unsigned short, float)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpFloat_10, float, float)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpFloat2_10, float2, float2)
ORV_TEST_SAMPLER(cuda_orv_template, cuda_slerpFloat4_10, float4, float4)

#define ORV_TEST_SAMPLERS                                                                                   \
  cuda_slerpFloat, cuda_slerpFloat2, cuda_slerpFloat3, cuda_slerpFloat4, cuda_slerpUchar, cuda_slerpUchar2, \
      cuda_slerpUchar3, cuda_slerpUchar4, cuda_slerpUchar_00, cuda_slerpUchar2_00, cuda_slerpUchar3_00,     \
      cuda_slerpUchar4_00, cuda_slerpUshort_00, cuda_slerpFloat_00, cuda_slerpUchar_10, cuda_slerpUchar2_10, \
      cuda_slerpUchar3_10, cuda_slerpUchar4_10, cuda_slerpUshort_10, cuda_slerpFloat_10, cuda_slerpFloat2_10, \
      cuda_slerpFloat4_10

namespace tg = cuda_orv_template::template_geometry;

__global__ void kernel_zoneDecisions(gpu::PtrStepSz<float2> points, tg::ZoneBounds bounds, float side, float half,
                                     int n, gpu::PtrStepSz<int> bounded, gpu::PtrStepSz<int> exact) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= points.cols) return;
  const float2 v = points(0, i);
  bounded(0, i) = tg::zoneByBounds(v.x, v.y, bounds);
  exact(0, i) = tg::zoneTest(v.x, v.y, side, half, n) ? 1 : 0;
}

__global__ void kernel_coreDecisions(gpu::PtrStepSz<float2> points, gpu::PtrStepSz<float> cosines,
                                     tg::CoreBounds bounds, float limit, float centre, gpu::PtrStepSz<int> out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= points.cols) return;
  const float2 v = points(0, i);
  const float c = cosines(0, i);
  const float lon = tg::longitude(v.x, v.y, centre);
  const float a = tg::degreesAcos(c);
  out(0, i) = tg::coreSide(v.x, v.y, bounds);
  out(1, i) = lon >= 180.f && lon <= 360.f ? 1 : (lon >= 0.f && lon < 180.f ? 2 : 0);
  out(2, i) = c > bounds.coreMax ? 1 : 0;
  out(3, i) = c < bounds.coreMin ? 1 : 0;
  out(4, i) = a >= 0.f && a <= limit ? 1 : 0;
}

std::vector<int> row(const cv::Mat& m, int r) { return std::vector<int>(m.ptr<int>(r), m.ptr<int>(r) + m.cols); }

}  // namespace

ZoneDecisions zoneDecisions(const std::vector<cv::Point2f>& points, float side, float halfBlend, int n) {
  const int count = static_cast<int>(points.size());
  const gpu::GpuMat in(cv::Mat(1, count, CV_32FC2, const_cast<cv::Point2f*>(points.data())));
  gpu::GpuMat bounded(1, count, CV_32SC1), exact(1, count, CV_32SC1);
  ORV_LAUNCH(kernel_zoneDecisions, dim3((count + 255) / 256), dim3(256), 0, nullptr)
  (in, tg::zoneBounds(side, halfBlend, n), side, halfBlend, n, bounded, exact);
  cudaDeviceSynchronize();
  cv::Mat b, e;
  bounded.download(b);
  exact.download(e);
  return {row(b, 0), row(e, 0)};
}

CoreDecisions coreDecisions(const std::vector<cv::Point2f>& points, const std::vector<float>& cosines, float limit,
                            float centre) {
  const int count = static_cast<int>(points.size());
  const gpu::GpuMat in(cv::Mat(1, count, CV_32FC2, const_cast<cv::Point2f*>(points.data())));
  const gpu::GpuMat c(cv::Mat(1, count, CV_32FC1, const_cast<float*>(cosines.data())));
  gpu::GpuMat out(5, count, CV_32SC1);
  ORV_LAUNCH(kernel_coreDecisions, dim3((count + 255) / 256), dim3(256), 0, nullptr)
  (in, c, tg::coreBounds(limit, centre), limit, centre, out);
  cudaDeviceSynchronize();
  cv::Mat o;
  out.download(o);
  return {row(o, 0), row(o, 1), row(o, 2), row(o, 3), row(o, 4)};
}

cv::Mat deviceSample(const std::string& name, const cv::Mat& image, const std::vector<cv::Point2f>& points) {
  return sampleOnDevice<ORV_TEST_SAMPLERS>(name, image, points);
}

std::vector<std::string> deviceSamplers() { return namesOf<ORV_TEST_SAMPLERS>(); }

}  // namespace template_cuda_test
}  // namespace orv
