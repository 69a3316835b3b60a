#pragma once

// The CUDA seamless blender. init configures a CUDA template blender, takes over its sphere map
// and its lens-stacked fisheye-to-sphere map (headers over the same device memory) and builds
// on the GPU, per lens, the maps of its two seam strips and the ramps of its two blend zones,
// with the same tables and formulas as the CPU seamless blender (SeamlessBlenderImpl.h).
//
// Per frame, one worker per lens pair cuts the right strip of lens i and the left strip of
// lens i + 1 out of the fisheye frames (through textures when the compute capability is at
// least 3.0 and the frames are not 8-bit three-channel; while the strip maps stay the same, the
// lens position of every strip pixel is kept, see CudaStripCutter.h), measures the flow between
// them in both directions with the CUDA lens-pair flow driver, and then every blend zone of the
// shared fisheye-to-sphere map is rewritten by that flow weighted with (1 - alpha); the template
// blender then renders every plane through the rewritten map. An optional top fixer first
// repairs the zenith cap. All GPU work has finished when a call returns; an exception in a lens
// or pair worker reaches the caller after every worker has ended.

#include <memory>
#include <string>
#include <vector>

#include "Cuda/OpticalFlow/CudaOpticalFlow.h"
#include "Cuda/SeamlessBlender/BlenderBase/CudaStripCutter.h"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImpl.h"
#include "SeamlessBlender/BlenderBase/SeamlessBlenderBase.h"
#include "orv_gpu.h"

namespace orv {

class CudaTopFixer;

class CudaSeamlessBlenderImpl : public SeamlessBlenderBase {
 public:
  CudaSeamlessBlenderImpl();
  ~CudaSeamlessBlenderImpl() override;

  using SeamlessBlenderBase::blendFrame;
  using SeamlessBlenderBase::blendImage;
  using SeamlessBlenderBase::setTopFixer;

  // Before the first init there is no template blender: these then do nothing.
  void resetTopFixer() override;
  void setLogoImage(cv::InputArray logo) override;
  void setLogoImage(const InputArrayList& logos, const InputArrayList& alphas) override;
  void setRotation(cv::InputArray rotation) override;

  void init(const std::string& offset) override;

  // in[k] holds plane k of every lens (a vector of n GPU images), out[k] the GPU output plane k;
  // flow and the top fixer use in[0]. Return 0.
  int blendImage(InputArrayList in, InputOutputArrayList out) override;
  int blendFrame(InputArrayList in, InputOutputArrayList out) override;
  // Forgets the flow history of every pair.
  void resetFrame() override;

  void beforeInit() override;
  void afterInit() override {}

  // Builds the top fixer over the current lens maps.
  void setTopFixer();
  // Rebuilds the fisheye-to-strip maps of every lens from the current fisheye2SphereMap.
  void getFisheye2LineMap();
  // Flow warping of the blend zones of `map` (fisheye2SphereMap) from the lens frames `images`
  // (n GPU images); mode 0 still images, anything else the next video frame.
  void getOpFisheye2SphereMap(cv::InputArray images, gpu::GpuMat& map, int mode);

  CudaTemplateBlenderImpl* getTemplateBlender() { return templateBlender.get(); }

 protected:
  void getMapAndAlpha(PANOTYPE type);
  // The per-frame step after the caller has picked the frames flow is measured on.
  int blendWith(const std::vector<gpu::GpuMat>& flowFrames, InputArrayList in, InputOutputArrayList out,
                int mode);

  gpu::GpuMat sphereMap;
  gpu::GpuMat leftFisheye2LineMap, rightFisheye2LineMap;
  gpu::GpuMat leftLine2SphereMap, rightLine2SphereMap;
  gpu::GpuMat leftSphere2LineMap, rightSphere2LineMap;
  gpu::GpuMat flowLR, flowRL;
  // The strips of lens pair i, kept from frame to frame: left is the right strip of lens i,
  // right the left strip of lens i + 1, both of the flow size.
  struct PairStrips {
    gpu::GpuMat left, right;
  };
  std::vector<PairStrips> pairStrips;
  // Cuts them (strips 2i and 2i + 1); told whenever the strip maps are made again.
  CudaStripCutter stripCutter;
  std::vector<cv::Rect> stripRois;
  std::vector<cv::Rect> sphereRois;
  cuda_opticalflow::CudaOpticalFlow opticalFlow;
  std::unique_ptr<CudaTemplateBlenderImpl> templateBlender;
  gpu::GpuMat fisheye2SphereMap;
  gpu::GpuMat leftSphereAlpha, rightSphereAlpha;
  // Per lens, the boxes around its left and right blend zones (0 < alpha < 1) within its rows of
  // the map (two where a zone crosses the panorama's edges): the zone rewrites touch nothing
  // outside them.
  std::vector<std::vector<cv::Rect>> leftZones, rightZones;
  std::unique_ptr<CudaTopFixer> fixer;

  // Full strip size as of the last init (the flow size is that of the strip maps).
  int builtStripWidth = 0;
  int builtStripHeight = 0;
};

}  // namespace orv
