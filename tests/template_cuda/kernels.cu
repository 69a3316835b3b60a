#include "kernels.h"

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

}  // namespace

cv::Mat deviceSample(const std::string& name, const cv::Mat& image, const std::vector<cv::Point2f>& points) {
  return sampleOnDevice<ORV_TEST_SAMPLERS>(name, image, points);
}

std::vector<std::string> deviceSamplers() { return namesOf<ORV_TEST_SAMPLERS>(); }

}  // namespace template_cuda_test
}  // namespace orv
