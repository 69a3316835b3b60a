#include "kernels.h"

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessSampler.cuh"
#include "../common/device_sampler.cuh"

namespace orv {
namespace seamless_cuda_test {
namespace {

using namespace device_sampler_test;

ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpFloat, float, float)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpFloat2, float2, float2)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpFloat3, float3, float3)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpUchar3, uchar3, uchar3)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpUchar4, uchar4, uchar4)
ORV_TEST_SAMPLER(cuda_orv_seamless, cuda_slerpFloat2_00, float2, float2)

#define ORV_TEST_SAMPLERS \
  cuda_slerpFloat, cuda_slerpFloat2, cuda_slerpFloat3, cuda_slerpUchar3, cuda_slerpUchar4, cuda_slerpFloat2_00

}  // namespace

cv::Mat deviceSample(const std::string& name, const cv::Mat& image, const std::vector<cv::Point2f>& points) {
  return sampleOnDevice<ORV_TEST_SAMPLERS>(name, image, points);
}

std::vector<std::string> deviceSamplers() { return namesOf<ORV_TEST_SAMPLERS>(); }

}  // namespace seamless_cuda_test
}  // namespace orv
