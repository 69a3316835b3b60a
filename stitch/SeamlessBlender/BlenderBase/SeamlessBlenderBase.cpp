/*
 * Default behaviour of every seamless blender. setOffset unpacks the calibration into per-lens
 * lists, and setBlendAngle and setSpeed together derive the strip and flow sizes. The blend entry
 * points that a blender does not override only log an INFO line.
 */
#include "SeamlessBlender/BlenderBase/SeamlessBlenderBase.h"

#include "llog_message.h"

namespace orv {

void SeamlessBlenderBase::setOffset(const std::string& text) {
  offsetString = text;
  offset.setOffset(text);
  offset.getLensType(lensTypes);
  offset.getEuler(rolls, pitches, yaws);
  offset.getCircle(circleX, circleY, circleRadius);
  offset.getWidthAndHeight(widths, heights);
  fovs.clear();
  // The list is cleared first so that a second setOffset does not append to the field-of-view list
  // of the first.
  for (Lens::LENSTYPE type : lensTypes) fovs.push_back(static_cast<float>(Lens::getFov(type)));
  offset.getCircleNum(circleNum);
}

void SeamlessBlenderBase::setSpeed(SPEED value) {
  speed = value;
  float divisor = 1.f;
  if (value == FAST)
    divisor = 3.0f;
  else if (value == MEDIUM)
    divisor = 2.0f;
  // With the default 216 by 1710 strip, MEDIUM gives 216 / 2 + 0.5, truncated to 108, and 1710 / 2
  // + 0.5, truncated to 855. FAST gives 72 by 570.
  if (divisor == 1.f) {
    flowWidth = stripWidth;
    flowHeight = stripHeight;
  } else {
    flowWidth = static_cast<int>(static_cast<float>(stripWidth) / divisor + 0.5f);
    flowHeight = static_cast<int>(static_cast<float>(stripHeight) / divisor + 0.5f);
  }
}

void SeamlessBlenderBase::setBlendAngle(float degrees) {
  blendAngle = degrees;
  // Nine pixels per degree of the angle plus 4: the default 20 degrees gives (24 * 3) * 3 = 216.
  // The strip height stays as it is.
  stripWidth = static_cast<int>(((degrees + 4.f) * 3.f) * 3.f);
  flowWidth = stripWidth;
  // Reapplies the stored speed so that the flow size follows the new strip width.
  setSpeed(speed);
}

void SeamlessBlenderBase::resetTopFixer() { ORV_LLOG(1) << "not supported resetTopFixer"; }

// Returns 0 like a successful blend, so only the log line shows that nothing was done.
int SeamlessBlenderBase::blendImage(InputArrayList, InputOutputArrayList) {
  ORV_LLOG(1) << "not supported blendImage type";
  return 0;
}

int SeamlessBlenderBase::blendFrame(InputArrayList, InputOutputArrayList) {
  ORV_LLOG(1) << "not supported blendFrame type";
  return 0;
}

int SeamlessBlenderBase::blendImage(const std::vector<std::vector<cudaArray*>>&,
                                    InputOutputArrayList) {
  ORV_LLOG(1) << "not supported blendImage type";
  return 0;
}

int SeamlessBlenderBase::blendFrame(const std::vector<std::vector<cudaArray*>>&,
                                    InputOutputArrayList) {
  ORV_LLOG(1) << "not supported blendFrame type";
  return 0;
}

}  // namespace orv
