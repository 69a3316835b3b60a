/*
 * Implements the base template blender's offset parsing and the do-nothing defaults of its
 * optional operations.
 */
#include "TemplateBlender/BlenderBase/TemplateBlenderBase.h"

#include "llog_message.h"

namespace orv {

// The per-lens lists are read back only after the text is parsed; fovs is cleared and rebuilt from
// the lens types, so a second call does not append to the old values.
void TemplateBlenderBase::setOffset(const std::string& text) {
  offset.setOffset(text);
  offset.getLensType(lensTypes);
  offset.getEuler(rolls, pitches, yaws);
  offset.getCircle(circleX, circleY, circleRadius);
  offset.getWidthAndHeight(widths, heights);
  fovs.clear();
  for (Lens::LENSTYPE type : lensTypes) fovs.push_back(static_cast<float>(Lens::getFov(type)));
  offset.getCircleNum(circleNum);
}

void TemplateBlenderBase::setLogoImage(cv::InputArray) {}

void TemplateBlenderBase::setLogoImage(const InputArrayList&,
                                       const InputArrayList&) {}

// Unsupported here: logs at INFO level and keeps the current weights.
void TemplateBlenderBase::setAlpha(cv::InputArray) { ORV_LLOG(1) << "not supported blend type"; }

int TemplateBlenderBase::blendImage(cv::InputArray, cv::InputOutputArray) {
  ORV_LLOG(1) << "not supported blend type";
  return 0;
}

int TemplateBlenderBase::blendImage(InputArrayList, InputOutputArrayList) {
  ORV_LLOG(1) << "not supported blend type";
  return 0;
}

}  // namespace orv
