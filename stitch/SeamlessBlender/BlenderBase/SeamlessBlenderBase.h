#pragma once
// The interface of every seamless blender (CPU and CUDA, every pixel format): the settings the
// front end passes down, the rig calibration as per-lens lists, and the sizes of the seam strips
// in which neighbouring lenses are compared.
//
// Calling order: construct; the setters; init; setRotation and the logo setters (after init, and
// again after every further init); then blendImage (still images) or blendFrame (video) per
// frame set.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Lens.h"
#include "Offset.h"
#include "OpticalFlow/OpticalFlow.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderBase.h"

struct cudaArray;

namespace orv {

// Size of the flow strips relative to the full seam strips.
enum SPEED : int {
  FAST = 0,    // one third
  MEDIUM = 1,  // one half
  FULL = 2,    // full size
};

class SeamlessBlenderBase {
 public:
  SeamlessBlenderBase() = default;
  virtual ~SeamlessBlenderBase() = default;
  SeamlessBlenderBase(const SeamlessBlenderBase&) = delete;
  SeamlessBlenderBase& operator=(const SeamlessBlenderBase&) = delete;

  // Parses the offset string into `offset` and the per-lens lists; validates nothing beyond
  // what orv::Offset does.
  virtual void setOffset(const std::string& offset);
  // Stores the speed; the flow strips become the full strips divided by 3 (FAST), 2 (MEDIUM)
  // or 1 (any other value), to the nearest pixel.
  virtual void setSpeed(SPEED speed);
  // Stores the blend-zone width in degrees; the strip width becomes 9 pixels per degree of
  // (angle + 4), and the flow size follows the stored speed.
  virtual void setBlendAngle(float degrees);
  virtual void setPanoType(PANOTYPE type) { panoType = type; }
  virtual void setTopFixer(bool on) { useTopFixer = on; }
  virtual void setSeamFinder(bool on) { useSeamFinder = on; }
  virtual void setColorAdjustment(bool on) { useColorAdjustment = on; }
  virtual void setComputeCapability(const float& capability) { computeCapability = capability; }
  virtual void resetTopFixer();
  virtual void setTransformType(TRANSFORMTYPE type) { transformType = type; }
  // Read on every frame: applies from the next frame on.
  virtual void setOptflowType(OPTFLOWTYPE type) { optflowType = type; }
  // This blender writes part `index` of an output frame shared by `count` blenders
  // (count 2: index 0 the top half, index 1 the bottom half).
  virtual void setOutIndex(int index, int count) {
    outIndex = index;
    outCount = count;
  }
  virtual void setOutROI(const cv::Rect& roi) { outROI = roi; }
  virtual void setMapSize(int width, int height) {
    mapWidth = width;
    mapHeight = height;
  }
  virtual void setLogoImage(cv::InputArray) {}
  virtual void setLogoImage(const InputArrayList&, const InputArrayList&) {}
  virtual void setRotation(cv::InputArray rotation) = 0;
  virtual void init(const std::string& offset) = 0;
  // Still images and video frames: entry i of `images` is the list of the n lens images of
  // plane i, entry i of `outputs` the output plane i. Not supported here (INFO line, 0).
  virtual int blendImage(InputArrayList images, InputOutputArrayList outputs);
  virtual int blendFrame(InputArrayList images, InputOutputArrayList outputs);
  // Lens images as CUDA arrays: no blender supports them (INFO line, 0).
  virtual int blendImage(const std::vector<std::vector<cudaArray*>>& images,
                         InputOutputArrayList outputs);
  virtual int blendFrame(const std::vector<std::vector<cudaArray*>>& images,
                         InputOutputArrayList outputs);
  virtual void resetFrame() { firstFrame = true; }
  virtual void setOpencl2Object(cv::InputArray) {}
  // Hooks of init: before the template blender is configured, and at the end.
  virtual void beforeInit() {}
  virtual void afterInit() {}

 protected:
  int outIndex = 0;
  int outCount = 1;
  TRANSFORMTYPE transformType = SPHERE;
  PANOTYPE panoType = MONO;
  SPEED speed = FULL;
  std::string offsetString;
  Offset offset;
  std::vector<Lens::LENSTYPE> lensTypes;
  std::vector<float> fovs;
  std::vector<float> circleX, circleY, circleRadius;
  std::vector<float> rolls, pitches, yaws;
  std::vector<int> widths, heights;
  int mapWidth = 800;
  int mapHeight = 400;
  int circleNum = 0;
  int stripWidth = 216;
  int stripHeight = 1710;
  int flowWidth = 216;
  int flowHeight = 1710;
  float blendAngle = 20.0f;
  float stripPolarMin = -5.0f;
  float stripPolarMax = 185.0f;
  bool firstFrame = true;  // set by resetFrame; not read by the blenders here
  cv::Rect outROI;         // stored; not read by the blenders here
  OPTFLOWTYPE optflowType = OPTFLOWTYPE_SWEEP;
  bool useTopFixer = false;
  float computeCapability = 5.0f;
  bool useSeamFinder = false;
  bool useColorAdjustment = false;
};

}  // namespace orv
