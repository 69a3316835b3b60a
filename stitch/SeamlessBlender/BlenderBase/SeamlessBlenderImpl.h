#pragma once
// The CPU seamless blender. init creates a template blender, takes over its sphere map and its
// lens-stacked fisheye-to-sphere map (headers over the same memory) and builds, for every lens,
// its two blend zones with their alpha ramps and, per zone, a seam strip: a flowWidth by
// flowHeight image of the zone in which the seam runs straight down the middle column, rows
// from 5 degrees beyond the north pole to 5 degrees beyond the south pole. The right strip of
// lens i and the left strip of lens i + 1 show the same directions pixel for pixel.
//
// Per frame, for each lens and its right-hand neighbour, both strips are sampled from the lens
// images, the flow between them is measured in both directions, and the fisheye-to-sphere map
// of both lenses is rewritten inside their shared zone so that each lens is pulled toward its
// neighbour by the flow weighted with (1 - alpha); the template blender then renders through
// the rewritten map.
//
// Tables (W by H the map size, w by h the flow size, n lenses; lens-stacked: lens i owns rows
// i*H.. or i*h..; maps hold (x, y) float pairs):
//   left/rightFisheye2LineMap  n*h by w  normalised fisheye position of each strip pixel
//   left/rightSphere2LineMap   n*h by w  sphere-map position of each strip pixel
//   left/rightLine2SphereMap   H by W    strip position of each zone pixel (one for all lenses)
//   left/rightSphereAlpha      n*H by W  zone ramps, strictly inside (0, 1) in the zone, else 0
//   flowLR, flowRL             n*h by w  per lens pair, the last flows between its strips
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "OpticalFlow/OpticalFlow.h"
#include "SeamlessBlender/BlenderBase/SeamlessBlenderBase.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"

namespace orv {

class TopFixer;

class SeamlessBlenderImpl : public SeamlessBlenderBase {
 public:
  SeamlessBlenderImpl();
  ~SeamlessBlenderImpl() override;

  using SeamlessBlenderBase::blendFrame;
  using SeamlessBlenderBase::blendImage;

  // Before the first init there is no template blender: the logo and rotation setters and
  // resetTopFixer then do nothing.
  void setLogoImage(cv::InputArray logo) override;
  void setLogoImage(const InputArrayList& logos, const InputArrayList& alphas) override;
  void setRotation(cv::InputArray rotation) override;
  void resetTopFixer() override;

  void beforeInit() override;
  void afterInit() override {}
  void init(const std::string& offset) override;

  // images[0] holds the n lens images flow is measured on (8-bit with 1 to 3 channels or 16-bit
  // with 1; the flow methods take 8-bit grey); the whole lists go to the template blender.
  // Settings changed after init (sizes, speed, top fixer) apply from the next init on; the
  // frames in between use the sizes of the last init. Returns 0.
  int blendImage(InputArrayList images, InputOutputArrayList outputs) override;
  int blendFrame(InputArrayList images, InputOutputArrayList outputs) override;

  // Flow warping of every lens pair into `map` (fisheye2SphereMap); mode 0 still images,
  // anything else video.
  void getOpFisheye2SphereMap(cv::InputArray images, cv::Mat& map, int mode);
  // Rewrites the zone pixels (0 < alpha < 1) of one lens's block of the fisheye-to-sphere map:
  // the strip position of the pixel moved by flow * (1 - alpha), through line2fish.
  static void getLineSphereMap(const cv::Mat& line2fish, const cv::Mat& flow, const cv::Mat& alpha,
                               const cv::Mat& line2sphere, cv::Mat& map, int index, int threads);

  // Builds the top fixer over the current fisheye-to-sphere map.
  void setTopFixer();
  using SeamlessBlenderBase::setTopFixer;
  // Rebuilds the fisheye-to-strip maps of every lens from the current fisheye2SphereMap.
  void getFisheye2LineMap();

  TemplateBlenderImpl* getTemplateBlender() { return templateBlender.get(); }

 protected:
  // ---- set-up ----
  void getMapAndAlpha(PANOTYPE type);
  void getLeftSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                          PANOTYPE type, int threads);
  void getRightSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                           PANOTYPE type, int threads);
  void getMidSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                         PANOTYPE type, int threads);
  void getLeftSphere2LineMap(cv::Mat& map, int index, int threads);
  void getRightSphere2LineMap(cv::Mat& map, int index, int threads);
  void getLeftLine2SphereMap(cv::Mat& map, const cv::Mat& alpha, int index, int threads);
  void getRightLine2SphereMap(cv::Mat& map, const cv::Mat& alpha, int index, int threads);

  // The generic per-frame step, with the lens images flow is measured on.
  int blendWith(const std::vector<cv::Mat>& flowImages, InputArrayList images,
                InputOutputArrayList outputs, int mode);
  // Runs the top fixer (when built) on the flow images and rebuilds the strip maps; returns
  // false when there is none.
  bool runTopFixer(const std::vector<cv::Mat>& flowImages);

  cv::Mat sphereMap;
  cv::Mat leftFisheye2LineMap, rightFisheye2LineMap;
  cv::Mat leftLine2SphereMap, rightLine2SphereMap;
  cv::Mat leftSphere2LineMap, rightSphere2LineMap;
  cv::Mat flowLR, flowRL;
  std::vector<cv::Rect> stripRois;
  std::vector<cv::Rect> sphereRois;
  OpticalFlow opticalFlow;
  std::unique_ptr<TemplateBlenderImpl> templateBlender;
  cv::Mat fisheye2SphereMap;
  cv::Mat leftSphereAlpha, rightSphereAlpha;
  std::unique_ptr<TopFixer> fixer;

  // Full strip size as of the last init (the flow size is that of the strip-size maps).
  int builtStripWidth = 0;
  int builtStripHeight = 0;
};

}  // namespace orv
