/*
 * Collects GPU tables into GpuTables, either filled at random or built lens by lens through the
 * CUDA set-up kernels, and then derives the lens index from the stacked weights. host() downloads
 * a GpuTables into the HostTables form that the host reference uses. TableTextures and
 * LensTextures wrap the tables and lens images in CUDA texture objects through `texture` and
 * destroy them in their destructors, so they must outlive every kernel that reads them. The
 * remaining helpers make seeded images and measure differences.
 */
#pragma once

// Blend inputs for the tests of the blend kernels: tables on the GPU (random, or those of the
// six-lens rig built by the set-up kernels), their textures, lens images and logos.

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "BlendReference.h"
#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/Dewarp/CudaTexture.h"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImplCu.h"
#include "Offset.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"
#include "mat_checks.h"
#include "orv_gpu.h"
#include "rig_strings.h"

namespace orv {
namespace template_cuda_test {

using orv_test::download;
using orv_test::equal;

// The CPU blender with its lens index and map flip in reach.
class CpuBlender : public TemplateBlenderImpl {
 public:
  // Returns a header onto alphaIndex that shares its data.
  cv::Mat index() const { return alphaIndex; }
  using TemplateBlenderImpl::flipMapTopBottom;
};

struct GpuTables {
  // map and alpha stack n bands of H rows (two-channel lens coordinates and one-channel weights),
  // while index and sphere are H by W, with sphere holding four floats per pixel.
  gpu::GpuMat map, alpha, index, sphere;
  int W = 0, H = 0, n = 0;

  HostTables host() const {
    HostTables t;
    t.map = download(map);
    t.alpha = download(alpha);
    t.index = download(index);
    // The device sphere map has four channels; dropping the fourth gives the three-channel layout
    // of HostTables.
    cv::cvtColor(download(sphere), t.sphere, cv::COLOR_BGRA2BGR);
    t.W = W, t.H = H, t.n = n;
    return t;
  }
};

// The index is rebuilt from t.alpha, so it must be called after the weights are final.
inline void buildIndex(GpuTables& t) {
  std::vector<gpu::GpuMat> lenses;
  // Each entry is an ROI onto lens k's band, not a copy.
  for (int k = 0; k < t.n; ++k) lenses.push_back(t.alpha(cv::Rect(0, k * t.H, t.W, t.H)));
  t.index.release();
  cuda_orv::getAlphaIndex(lenses, t.index, t.W, t.H, gpu::Stream::Null());
}

inline gpu::GpuMat gpuSphereMap(int W, int H) {
  // The kernel receives only this buffer, so its H by W size sets the size of the map.
  gpu::GpuMat sphere(H, W, CV_32FC4, cv::Scalar::all(0));
  cuda_orv_template::cuda_getSphereMap(sphere, gpu::Stream::Null());
  return sphere;
}

// Random maps in [0, 1) and random weights, about a third of them 0.
inline GpuTables randomTables(int n, int W, int H, uint64 seed) {
  cv::RNG rng(seed);
  GpuTables t;
  t.W = W, t.H = H, t.n = n;
  cv::Mat map(n * H, W, CV_32FC2), alpha(n * H, W, CV_32FC1);
  rng.fill(map, cv::RNG::UNIFORM, 0.f, 1.f);
  // Values drawn in [-0.5, 1) and clamped at 0, so the third of the range below 0 becomes exactly
  // 0.
  rng.fill(alpha, cv::RNG::UNIFORM, -0.5f, 1.f);
  alpha = cv::max(alpha, 0.f);
  t.map.upload(map);
  t.alpha.upload(alpha);
  t.sphere = gpuSphereMap(W, H);
  buildIndex(t);
  return t;
}

// The tables of the built-in six-lens rig at a W by H map, as the CUDA template blender
// builds them: lens maps, core plus ramps, the lens index.
inline GpuTables rigTables(int W, int H) {
  Offset offset;
  offset.setOffset(orv_test::kSixLensRig);
  GpuTables t;
  // The lens count comes from the rig, and every per-lens vector below is indexed by it.
  offset.getCircleNum(t.n);
  t.W = W, t.H = H;
  std::vector<Lens::LENSTYPE> types;
  std::vector<int> widths, heights;
  std::vector<float> cx, cy, radius, roll, pitch, yaw;
  offset.getLensType(types);
  offset.getWidthAndHeight(widths, heights);
  offset.getCircle(cx, cy, radius);
  offset.getEuler(roll, pitch, yaw);
  t.sphere = gpuSphereMap(W, H);
  t.map.create(t.n * H, W, CV_32FC2);
  t.map.setTo(cv::Scalar::all(0));
  t.alpha.create(t.n * H, W, CV_32FC1);
  t.alpha.setTo(cv::Scalar::all(0));
  for (int i = 0; i < t.n; ++i) {
    // Each Transform call turns R in place, so the order pitch (offset by 90), then yaw, then roll
    // is part of the rotation.
    cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
    Transform::rotPitch(pitch[i] + 90, R.ptr<float>());
    Transform::rotYaw(yaw[i], R.ptr<float>());
    Transform::rotRoll(roll[i], R.ptr<float>());
    gpu::GpuMat rotation(R);
    // Lens i's map kernel writes straight into its band of t.map.
    gpu::GpuMat map = t.map(cv::Rect(0, i * H, W, H));
    cuda_orv::getMapNorm(map, cx[i], cy[i], radius[i], widths[i], heights[i], W, H, types[i], rotation, 0, 0, 0, 0,
                         0, 0, gpu::Stream::Null());
    gpu::GpuMat alpha = t.alpha(cv::Rect(0, i * H, W, H));
    gpu::GpuMat left(H, W, CV_32FC1, cv::Scalar::all(0)), right = left.clone();
    const PANOTYPE mono = static_cast<PANOTYPE>(0);
    // Blend angle 20 degrees. The core weight goes into the band and the two ramps into separate
    // buffers, and the three are added on the host.
    cuda_orv_template::cuda_getMidSphereAlpha(alpha, i, t.sphere, mono, 20.f, t.n, gpu::Stream::Null());
    cuda_orv_template::cuda_getLeftSphereAlpha(left, i, t.sphere, mono, 20.f, t.n, 6);
    cuda_orv_template::cuda_getRightSphereAlpha(right, i, t.sphere, mono, 20.f, t.n, 6);
    cv::Mat sum = download(alpha) + download(left) + download(right);
    // sum has the band's size and type, so the upload writes into the band of t.alpha.
    alpha.upload(sum);
  }
  buildIndex(t);
  return t;
}

// Texture over `image` with the given address modes, filter, read mode and coordinates.
inline cudaTextureObject_t texture(const gpu::GpuMat& image, cudaTextureAddressMode x, cudaTextureAddressMode y,
                                   cudaTextureFilterMode filter, cudaTextureReadMode read, int normalized) {
  cudaTextureAddressMode modes[3] = {x, y, cudaAddressModeWrap};
  const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(image);
  const cudaTextureDesc desc = cudaTexture::createTextureDesc(modes, filter, read, normalized);
  cudaTextureObject_t tex = 0;
  // A failed creation is reported as a test failure rather than stopping the test.
  EXPECT_EQ(cudaSuccess, cudaCreateTextureObject(&tex, &res, &desc, nullptr));
  return tex;
}

// The textures of the texture path, made as the CUDA template blender makes them.
struct TableTextures {
  cudaTextureObject_t map = 0, alpha = 0, index = 0, sphere = 0;
  explicit TableTextures(const GpuTables& t) {
    // Tables wrap horizontally across the azimuth seam and clamp vertically, with normalised
    // coordinates. Only the index uses point filtering, so its bitmasks are never interpolated.
    map = texture(t.map, cudaAddressModeWrap, cudaAddressModeClamp, cudaFilterModeLinear, cudaReadModeElementType, 1);
    alpha =
        texture(t.alpha, cudaAddressModeWrap, cudaAddressModeClamp, cudaFilterModeLinear, cudaReadModeElementType, 1);
    index =
        texture(t.index, cudaAddressModeWrap, cudaAddressModeClamp, cudaFilterModePoint, cudaReadModeElementType, 1);
    sphere =
        texture(t.sphere, cudaAddressModeWrap, cudaAddressModeClamp, cudaFilterModeLinear, cudaReadModeElementType, 1);
  }
  ~TableTextures() {
    for (cudaTextureObject_t tex : {map, alpha, index, sphere}) cudaDestroyTextureObject(tex);
  }
};

struct LensTextures {
  std::vector<cudaTextureObject_t> handles;
  // Lens images clamp on both axes, use pixel coordinates and are read back as normalised floats.
  explicit LensTextures(const std::vector<gpu::GpuMat>& images) {
    for (const gpu::GpuMat& m : images)
      handles.push_back(texture(m, cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear,
                                cudaReadModeNormalizedFloat, 0));
  }
  ~LensTextures() {
    for (cudaTextureObject_t tex : handles) cudaDestroyTextureObject(tex);
  }
};

inline cudaTextureObject_t logoTexture(const gpu::GpuMat& logo) {
  // An empty logo yields handle 0 and no texture object.
  if (logo.empty()) return 0;
  return texture(logo, cudaAddressModeWrap, cudaAddressModeClamp, cudaFilterModeLinear, cudaReadModeNormalizedFloat,
                 1);
}

// Smooth random images (noise blurred), 8-bit or 16-bit.
inline cv::Mat smoothImage(int rows, int cols, int type, uint64 seed) {
  // A float image with the requested channel count, which is blurred before it is converted.
  cv::Mat f(rows, cols, CV_32FC(CV_MAT_CN(type)));
  cv::RNG(seed).fill(f, cv::RNG::UNIFORM, 0.f, 1.f);
  cv::GaussianBlur(f, f, cv::Size(0, 0), 3.0);
  // reshape(1) stretches all channels together onto [0, 1].
  cv::normalize(f.reshape(1), f.reshape(1), 0.0, 1.0, cv::NORM_MINMAX);
  cv::Mat out;
  // Scales to the full range of the type: 65535 for 16-bit and 255 otherwise.
  f.convertTo(out, type, CV_MAT_DEPTH(type) == CV_16U ? 65535.0 : 255.0);
  return out;
}

inline cv::Mat randomImage(int rows, int cols, int type, uint64 seed) {
  cv::Mat m(rows, cols, type);
  // 16-bit values are kept below 32768.
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 32768 : 256);
  return m;
}

inline std::vector<gpu::GpuMat> upload(const std::vector<cv::Mat>& host) {
  std::vector<gpu::GpuMat> out;
  for (const cv::Mat& m : host) out.emplace_back(m);
  return out;
}

inline int maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  // reshape(1) lets minMaxLoc take the maximum over every channel.
  cv::absdiff(a.reshape(1), b.reshape(1), d);
  double m = 0;
  cv::minMaxLoc(d, nullptr, &m);
  return static_cast<int>(m);
}

}  // namespace template_cuda_test
}  // namespace orv
