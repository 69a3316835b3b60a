#pragma once
// The interface of every template blender (CPU and CUDA, every pixel format): the settings they
// share, with their defaults, and the rig calibration as per-lens lists.
//
// Calling order: construct; the setters (pano type, output index, blend angle, transform type,
// map size, compute capability and the three switches); init once; setRotation, the logo
// setters and setAlpha (after init) at any time; then blendImage once per frame.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Lens.h"
#include "Offset.h"
#include "TemplateBlender/BlenderBase/BlenderTypes.h"

namespace orv {

// Per-plane lists of the list forms of blendImage and setLogoImage. cv::InputArray is a
// reference type, so the lists hold the proxies themselves; build them with these names
// (a bare cv::Mat converts to both a proxy and a list, which makes calls ambiguous).
using InputArrayList = std::vector<cv::_InputArray>;
using InputOutputArrayList = std::vector<cv::_InputOutputArray>;

class TemplateBlenderBase {
 public:
  TemplateBlenderBase() = default;
  virtual ~TemplateBlenderBase() = default;
  TemplateBlenderBase(const TemplateBlenderBase&) = delete;
  TemplateBlenderBase& operator=(const TemplateBlenderBase&) = delete;

  // Parses the offset string into `offset` and the per-lens lists. Validates nothing beyond
  // what orv::Offset does: the lists hold whatever the parser produced.
  virtual void setOffset(const std::string& offset);
  virtual void setBlendAngle(float degrees) { blendAngle = degrees; }
  virtual void setPanoType(PANOTYPE type) { panoType = type; }
  virtual void setSeamCut(bool on) { useSeamCut = on; }
  virtual void setSeamFinder(bool on) { useSeamFinder = on; }
  virtual void setColorAdjustment(bool on) { useColorAdjustment = on; }
  virtual void setComputeCapability(const float& capability) { computeCapability = capability; }
  virtual void setTransformType(TRANSFORMTYPE type) { transformType = type; }
  virtual void setOutROI(const cv::Rect& roi) { outROI = roi; }
  // This blender writes part `index` of an output frame shared by `count` blenders
  // (count 2: index 0 the top half, index 1 the bottom half).
  virtual void setOutIndex(int index, int count) {
    outIndex = index;
    outCount = count;
  }
  virtual void setCubeMapSize(int size) { cubeMapSize = size; }
  virtual void setMapSize(int width, int height) {
    mapWidth = width;
    mapHeight = height;
  }
  // 3 by 3 CV_32FC1 rotation applied to every output pixel; an empty matrix means none.
  virtual void setRotation(cv::InputArray rotation) = 0;
  // One logo image (8-bit BGRA, BGR or grey) made into one logo and one alpha per plane by the
  // per-format blenders; does nothing here.
  virtual void setLogoImage(cv::InputArray logo);
  // One logo and one 8-bit alpha per output plane; does nothing here.
  virtual void setLogoImage(const InputArrayList& logo,
                            const InputArrayList& logoAlpha);
  // Builds every map and mask from the offset string.
  virtual void init(const std::string& offset) = 0;
  // Replaces the per-lens blend weights; not supported here (INFO line, no change).
  virtual void setAlpha(cv::InputArray alphas);
  // Single-image blending: no template blender supports it (INFO line, returns 0).
  virtual int blendImage(cv::InputArray image, cv::InputOutputArray out);
  // One frame set: entry i of `in` is the list of the n lens images of plane i, entry i of
  // `out` the output plane i. Not supported here (INFO line, returns 0).
  virtual int blendImage(InputArrayList in, InputOutputArrayList out);
  virtual void setOpencl2Object(cv::InputArray) {}
  // Hooks around the map building of init.
  virtual void beforInit() {}
  virtual void afterInit() {}

 protected:
  // This blender's part of an output frame (a cv::Mat or a GPU image): all of it with output
  // count 1; with count 2 its top (index 0) or bottom (index 1) half of rows/2 rows, so an odd
  // last row belongs to neither; an empty image for any other count or index.
  template <class Image>
  Image outputPart(const Image& frame) const {
    const int half = frame.rows / 2;
    if (outCount == 1) return frame;
    if (outCount == 2 && outIndex == 0) return frame(cv::Rect(0, 0, frame.cols, half));
    if (outCount == 2 && outIndex == 1) return frame(cv::Rect(0, half, frame.cols, half));
    return Image();
  }

  bool useSeamCut = false;
  bool useSeamFinder = false;
  bool useColorAdjustment = false;
  int outIndex = 0;
  int outCount = 1;
  TRANSFORMTYPE transformType = SPHERE;
  PANOTYPE panoType = MONO;
  Offset offset;
  std::string offsetString;
  std::vector<Lens::LENSTYPE> lensTypes;
  std::vector<float> fovs;
  std::vector<float> circleX, circleY, circleRadius;
  std::vector<float> rolls, pitches, yaws;
  std::vector<int> widths, heights;
  int mapWidth = 800;
  int mapHeight = 400;
  int cubeMapSize = 256;  // stored; no blender reads it
  int circleNum = 0;
  float blendAngle = 20.0f;
  cv::Rect outROI;  // stored; no blender reads it
  float computeCapability = 5.0f;
};

}  // namespace orv
