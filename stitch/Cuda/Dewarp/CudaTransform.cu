// Rotations held on the GPU, map composition and the sphere-to-cube map: host wrappers and
// their kernels.

#include "Cuda/Dewarp/CudaTransform.h"

#include <cmath>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/Dewarp/CudaSampler.cuh"

namespace orv {
namespace cudaTransform {

namespace {

constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = 2.f * kPiF;
constexpr float kCubeOverscan = 1.01f;

const dim3 kBlock(16, 16);

dim3 gridOver(int width, int height) {
  return dim3((width + kBlock.x - 1) / kBlock.x, (height + kBlock.y - 1) / kBlock.y);
}

// Downloads the rotation, applies `turn` to it on the host and uploads it back.
template <typename Turn>
void turnOnHost(gpu::GpuMat& rotation, Turn turn) {
  cv::Mat m;
  rotation.download(m);
  CV_Assert(m.type() == CV_32FC1 && m.rows == 3 && m.cols == 3);
  cv::Mat r = m.clone();  // continuous
  turn(r.ptr<float>());
  rotation.upload(r);
}

}  // namespace

void cuda_rotRoll(float angle, gpu::GpuMat& rotation) {
  turnOnHost(rotation, [angle](float* R) { Transform::rotRoll(angle, R); });
}

void cuda_rotPitch(float angle, gpu::GpuMat& rotation) {
  turnOnHost(rotation, [angle](float* R) { Transform::rotPitch(angle, R); });
}

void cuda_rotYaw(float angle, gpu::GpuMat& rotation) {
  turnOnHost(rotation, [angle](float* R) { Transform::rotYaw(angle, R); });
}

float cos_wrap(float x) { return std::cos(x); }

// ---- Map composition ------------------------------------------------------------------------

__global__ void kernel_mapMerge(gpu::PtrStepSz<float2> a, gpu::PtrStepSz<float2> b, gpu::PtrStepSz<float2> output,
                                int width, int height, int bWidth, int bHeight) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= min(width, output.cols) || y >= min(height, output.rows)) return;
  const float2 p = a(y, x);
  float2 q;
  cuda_orv::cuda_slerpSphereFloat2(b, p.x, p.y, q, min(bWidth, b.cols), min(bHeight, b.rows));
  output(y, x) = q;
}

void mapMerge(const gpu::GpuMat& a, const gpu::GpuMat& b, gpu::GpuMat& output, int width, int height, int bWidth,
              int bHeight, gpu::Stream& stream) {
  if (output.empty()) output.create(height, width, CV_32FC2);
  if (width <= 0 || height <= 0) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_mapMerge, gridOver(width, height), kBlock, 0, cs)(a, b, output, width, height, bWidth, bHeight);
  ORV_CUDA_LAUNCHED("kernel_mapMerge", cs);
}

// ---- Sphere to cube -------------------------------------------------------------------------

__global__ void kernel_sphere2Cube(gpu::PtrStepSz<float2> map, int sphereWidth, int sphereHeight, int outputWidth,
                                   int outputHeight, gpu::PtrStep<float> rotation, int type) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= min(outputWidth, map.cols) || y >= min(outputHeight, map.rows)) return;
  const int face = outputWidth / 3;
  const int faceCol = x / face, faceRow = y / face;
  if (faceCol >= 3 || faceRow >= 2) return;  // beyond the 3 by 2 faces

  // Face coordinates at the pixel centre, widened about the face centre.
  float a = (static_cast<float>(x - faceCol * face) + 0.5f) / static_cast<float>(face);
  float b = (static_cast<float>(y - faceRow * face) + 0.5f) / static_cast<float>(face);
  a = (a - 0.5f) * kCubeOverscan + 0.5f;
  b = (b - 0.5f) * kCubeOverscan + 0.5f;
  float v[3];
  switch (faceRow * 3 + faceCol) {
    case 0: v[0] = a - 0.5f; v[1] = 0.5f; v[2] = 0.5f - b; break;    // top left, +y
    case 1: v[0] = 0.5f - a; v[1] = -0.5f; v[2] = 0.5f - b; break;   // top middle, -y
    case 2: v[0] = 0.5f - b; v[1] = a - 0.5f; v[2] = 0.5f; break;    // top right, +z
    case 3: v[0] = b - 0.5f; v[1] = a - 0.5f; v[2] = -0.5f; break;   // bottom left, -z
    case 4: v[0] = -0.5f; v[1] = a - 0.5f; v[2] = 0.5f - b; break;   // bottom middle, -x
    default: v[0] = 0.5f; v[1] = 0.5f - a; v[2] = 0.5f - b; break;   // bottom right, +x
  }
  float d[3];
  for (int r = 0; r < 3; ++r) {
    const float* m = rotation.ptr(r);
    d[r] = (m[0] * v[0] + m[1] * v[1]) + m[2] * v[2];
  }
  // Equirectangular fractions: longitude 0 at +x growing toward -y, latitude 0 at +z; then the
  // half-pixel offsets of the sphere image.
  const float l = sqrtf((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
  float lon = atan2f(-d[1] / l, d[0] / l) / kTwoPiF;
  if (lon < 0.f) lon += 1.f;
  float lat = acosf(d[2] / l) / kPiF;
  lon -= 0.5f / static_cast<float>(sphereWidth - 1);
  if (lon < 0.f) lon += 1.f;
  lat -= 0.5f / static_cast<float>(sphereHeight - 1);
  if (lat < 0.f) lat = 0.f;
  map(y, x) = type == NORMALIZED
                  ? make_float2(lon, lat)
                  : make_float2(static_cast<float>(sphereWidth) * lon, static_cast<float>(sphereHeight) * lat);
}

void sphere2Cube(gpu::GpuMat& map, int sphereWidth, int sphereHeight, int outputWidth, int outputHeight,
                 const gpu::GpuMat& rotation, MAPTYPE type, gpu::Stream& stream) {
  if (map.empty()) map.create(outputHeight, outputWidth, CV_32FC2);
  const gpu::GpuMat turn = rotation.empty() ? gpu::GpuMat(cv::Mat::eye(3, 3, CV_32F)) : rotation;
  if (outputWidth < 3 || outputHeight <= 0) return;  // no face of a pixel
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_sphere2Cube, gridOver(outputWidth, outputHeight), kBlock, 0, cs)
  (map, sphereWidth, sphereHeight, outputWidth, outputHeight, turn, static_cast<int>(type));
  ORV_CUDA_LAUNCHED("kernel_sphere2Cube", cs);
  if (cs != nullptr) ORV_CUDA_CHECK(cudaStreamSynchronize(cs), "sphere2Cube stream synchronize");
}

}  // namespace cudaTransform
}  // namespace orv
