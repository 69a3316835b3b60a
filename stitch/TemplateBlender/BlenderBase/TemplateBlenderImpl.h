#pragma once
// The CPU template blender. init builds, once, the tables every frame is blended with (map size
// W by H, n lenses):
//   sphereMap          H by W CV_32FC3   unit direction of every panorama pixel
//   fisheye2SphereMap  n*H by W CV_32FC2 per lens: normalised fisheye position seeing that
//                                        direction, (0, 0) outside the lens's field of view
//   sphereAlpha        n*H by W CV_32FC1 per lens: blend weight (core + left + right ramp)
//   left/rightSphereAlpha                the rising and falling ramps at the sector edges
//   alphaIndex         H by W CV_8UC1    bit k set where lens k has positive weight
// Lens i owns rows i*H to i*H + H - 1 of the stacked tables (lensRects[i]). The seamless
// blender takes sphereMap and fisheye2SphereMap through the getters and rewrites the latter in
// place, so these layouts are exact.
//
// blendImage then computes every output pixel as the weight-normalised sum of the lens images
// sampled through the tables, with an optional rotation, a logo over the bottom of the
// panorama, and equirectangular or 3 by 2 cube-map output.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "TemplateBlender/BlenderBase/TemplateBlenderBase.h"

namespace orv {

class ColorAdjustment;
class MultiCamSeamCut;
class SeamFinder;

// Smooth step used for blend ramps: 0.5 (2x)^1.2 up to x = 0.5, mirrored above.
float alphaGamma(float x);

class TemplateBlenderImpl : public TemplateBlenderBase {
 public:
  TemplateBlenderImpl();
  ~TemplateBlenderImpl() override;

  using TemplateBlenderBase::blendImage;
  using TemplateBlenderBase::setLogoImage;
  using TemplateBlenderBase::setSeamCut;

  void init(const std::string& offset) override;

  cv::Mat getSphereMap() { return sphereMap; }
  cv::Mat getFisheye2SphereMap() { return fisheye2SphereMap; }
  cv::Mat getSphereAlpha() { return sphereAlpha; }
  cv::Mat getLeftSphereAlpha() { return leftSphereAlpha; }
  cv::Mat getRightSphereAlpha() { return rightSphereAlpha; }

  // The rotation becomes a header of the given 3 by 3 CV_32FC1 matrix (no copy); empty: none.
  void setRotation(cv::InputArray rotation) override;
  // Resizes alpha i (single-channel CV_32F, any size; at least n of them) bilinearly into lens
  // i's weights. The lens index is not rebuilt.
  void setAlpha(cv::InputArray alphas) override;

  // Logos: one logo (8-bit, the plane's channel count) and one CV_8UC1 alpha of the logo's size
  // per output plane. The lists must have the same length. Headers, no copies.
  void setLogoImage(cv::InputArray logo) override;
  void setLogoImage(const InputArrayList& logo,
                    const InputArrayList& logoAlpha) override;
  // Alphas from the fourth channel of 8-bit BGRA logos, else fully opaque.
  void setLogoImage(const InputArrayList& logo);

  // One frame set; returns 0. Planes run in parallel unless a per-frame hook is on.
  int blendImage(InputArrayList in, InputOutputArrayList out) override;
  // One plane: n lens images of one type (8-bit with 1 to 3 channels, or 16-bit with 1) into
  // the allocated output of the same type; `plane` selects the logo. Returns 0.
  int blend(cv::InputArray imageVect, cv::InputOutputArray outImage, int plane);

 protected:
  // ---- set-up (maps and alphas) ----
  void getMapAndAlpha(PANOTYPE type);
  void getSphereMap(cv::Mat& map);
  // Turns a lens map of a picture `height` rows high upside down.
  static void flipMapTopBottom(cv::Mat& map, int height);
  void getMidSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                         PANOTYPE type, int workers);
  void getLeftSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                          PANOTYPE type, int workers);
  void getRightSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                           const cv::Mat& sphere, PANOTYPE type, int workers);
  static void getAlphaIndex(std::vector<cv::Mat>& weights, cv::Mat& index, int workers);
  void setSeamCut();
  std::vector<cv::Mat> lensViews(cv::Mat& stacked) const;

  // ---- per frame ----
  void doSeamCut(const std::vector<cv::Mat>& images);
  int alphaBlendLogo(const std::vector<cv::Mat>& images, cv::Mat& out, const cv::Mat& logo,
                     const cv::Mat& logoAlpha, int workers);
  int alphaBlendLogo(const std::vector<cv::Mat>& images, cv::Mat& out, const cv::Mat& gains,
                     const cv::Mat& logo, const cv::Mat& logoAlpha, int workers);
  int alphaCubeBlendLogo(const std::vector<cv::Mat>& images, cv::Mat& out, const cv::Mat& logo,
                         const cv::Mat& logoAlpha, int workers);

  std::vector<cv::Mat> logos;
  std::vector<cv::Mat> logoAlphas;
  cv::Mat rotation;
  cv::Mat sphereMap;
  cv::Mat alphaIndex;
  cv::Mat sphereAlpha;
  cv::Mat leftSphereAlpha;
  cv::Mat rightSphereAlpha;
  cv::Mat fisheye2SphereMap;
  std::vector<cv::Rect> lensRects;
  std::shared_ptr<SeamFinder> seamFinder;
  std::shared_ptr<ColorAdjustment> colorMatcher;
  std::unique_ptr<MultiCamSeamCut> seamCutter;
};

}  // namespace orv
