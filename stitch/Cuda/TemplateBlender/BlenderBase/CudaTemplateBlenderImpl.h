#pragma once

// The CUDA template blender. init builds, once and on the GPU, the tables every frame is
// blended with (map size W by H, n lenses; layouts as the CPU template blender's):
//   sphereMap          H by W CV_32FC4   unit direction of every panorama pixel (fourth channel 0)
//   fisheye2SphereMap  n*H by W CV_32FC2 per lens: normalised fisheye position, (0, 0) outside
//                                        the lens's field of view
//   sphereAlpha        n*H by W CV_32FC1 per lens: blend weight (core + left + right ramp)
//   left/rightSphereAlpha                the rising and falling ramps alone
//   alphaIndex         H by W CV_8UC1    bit k set where lens k has positive weight (8 lenses)
// and, when the compute capability is at least 3.0, texture objects over the sphere map, the
// lens index, the weights and the fisheye-to-sphere map (they view the images' memory, so
// in-place rewrites of the map are what later frames are blended from; the weights change
// through setAlpha only).
//
// Per frame, blendImage blends each output plane from the n lens images of that plane (GPU
// images of one type) through the tables, with an optional rotation and a logo per plane; the
// texture path reads everything through hardware-filtered textures, the image path (three-
// channel 8-bit planes, or a compute capability below 3.0) through device views. All GPU work
// is on the default stream and has finished when a call returns.

#include <memory>
#include <string>
#include <vector>

#include "Cuda/Dewarp/CudaTexture.h"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImplCu.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderBase.h"
#include "orv_gpu.h"

namespace orv {

class CudaTemplateBlenderImpl : public TemplateBlenderBase {
 public:
  CudaTemplateBlenderImpl() = default;
  ~CudaTemplateBlenderImpl() override;

  using TemplateBlenderBase::blendImage;
  using TemplateBlenderBase::setLogoImage;

  // Parses the calibration and builds the tables (and textures); a second call rebuilds them.
  // A cv::Exception raised while a lens's tables are built reaches the caller once every lens
  // worker has finished.
  void init(const std::string& offset) override;

  // Headers sharing the tables (no copy).
  gpu::GpuMat getSphereMap() { return sphereMap; }
  gpu::GpuMat getSphereAlpha() { return sphereAlpha; }
  gpu::GpuMat getLeftSphereAlpha() { return leftSphereAlpha; }
  gpu::GpuMat getRightSphereAlpha() { return rightSphereAlpha; }
  gpu::GpuMat getFisheye2SphereMap() { return fisheye2SphereMap; }

  // 3 by 3 CV_32FC1: a host matrix is uploaded, a GPU one shared; empty switches rotation off.
  void setRotation(cv::InputArray rotation) override;
  // Does nothing here; the per-format blenders make the per-plane logos.
  void setLogoImage(cv::InputArray logo) override;
  // One logo (GPU image of the plane's type) and one CV_8UC1 alpha of its size per output
  // plane, shared, not copied; they must stay alive and unchanged while in use. Replaces the
  // earlier logos and their textures.
  void setLogoImage(const InputArrayList& logo, const InputArrayList& logoAlpha) override;
  // n weight images (GPU or host, single-channel 32-bit float, any size), resized bilinearly
  // into the lens weights. The ramps and the lens index stay as init made them. After init.
  void setAlpha(cv::InputArray alphas) override;

  // Entry i of `in` is the vector of n GPU lens images of plane i, entry i of `out` the GPU
  // output plane i (all of it, or its top or bottom half for a stereo pair). Returns 0.
  int blendImage(InputArrayList in, InputOutputArrayList out) override;
  // One plane: n GPU lens images into the GPU output, with the logo of index `plane`. Returns 0.
  int blend(cv::InputArray imageVect, cv::InputOutputArray outImage, int plane);
  // Two planes in one pass, each exactly as blend makes it: n GPU lens images of each plane into
  // its GPU output, with the logos of indices planeA and planeB. One launch when both planes and
  // all their lens images are 8-bit single-channel, the outputs of one size and the first lens
  // images of one size (the chroma planes of planar 4:2:0); otherwise two blend calls.
  void blendPair(cv::InputArray imagesA, cv::InputArray imagesB, const gpu::GpuMat& outA, const gpu::GpuMat& outB,
                 int planeA, int planeB);

 protected:
  void getMapAndAlpha(PANOTYPE type);
  void getTextures();
  void destroySetupTextures();
  void destroyLogoTextures();
  bool texturesReady() const;
  // Whether lens images like these are blended through textures.
  bool texturePath(const std::vector<gpu::GpuMat>& images) const;
  // The logo of a plane on the texture or the image path (none: handles 0, empty, 0 by 0).
  struct PlaneLogo {
    cudaTextureObject_t texture = 0, alphaTexture = 0;
    gpu::GpuMat image, alpha;
    int cols = 0, rows = 0;
  };
  PlaneLogo planeLogo(int plane, bool texture) const;
  // The input textures of one blend over the lens images, appended to `textures`; false when one
  // could not be made. A texture is kept and used again while its image's buffer (data, size,
  // step and type) stays the same: the most recently used ones are kept, up to a bound.
  bool lensTextures(const std::vector<gpu::GpuMat>& images, std::vector<cudaTextureObject_t>& textures);
  void destroyLensTextures();
  // The device copy of the lens entries of plane `plane`'s blends, kept from call to call
  // (nullptr for a negative plane: a copy per call).
  cuda_orv_template::LensArray* lensArray(int plane);

  gpu::GpuMat rotation;
  std::vector<gpu::GpuMat> logos;
  std::vector<gpu::GpuMat> logoAlphas;
  std::vector<cudaTextureObject_t> logoTextures;
  std::vector<cudaTextureObject_t> logoAlphaTextures;
  cudaTextureObject_t sphereMapTexture = 0;
  cudaTextureObject_t alphaIndexTexture = 0;
  cudaTextureObject_t sphereAlphaTexture = 0;
  cudaTextureObject_t fisheye2SphereMapTexture = 0;
  gpu::GpuMat sphereMap;
  gpu::GpuMat alphaIndex;
  gpu::GpuMat sphereAlpha;
  gpu::GpuMat leftSphereAlpha;
  gpu::GpuMat rightSphereAlpha;
  gpu::GpuMat fisheye2SphereMap;
  std::vector<cv::Rect> lensRects;

  // The lenses and weights of each pixel of an equirectangular output plane without rotation,
  // made on first use per plane size and path from the weights and the lens index (which do not
  // change from frame to frame; init and setAlpha drop them).
  struct SizedTable {
    cv::Size size;
    bool texture;
    cuda_orv_template::LensWeightTable table;
  };
  // The table of an output plane of `size` on the texture or the image path when `tabled`, else
  // an empty one (the kernels then look each pixel's lenses up).
  const cuda_orv_template::LensWeightTable& lensWeightTable(bool tabled, const cv::Size& size, bool texture);
  std::vector<SizedTable> lensWeightTables;

  cudaTexture::KeptTextures keptTextures;  // the lens textures, a round per lensTextures call
  std::vector<std::shared_ptr<cuda_orv_template::LensArray>> lensArrays;  // shared_ptr: complete type needed only where made
};

}  // namespace orv
