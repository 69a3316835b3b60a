/*
 * Runs one raw frame set through the seamless pipeline. Both public entry points share blendRaw,
 * which splits each lens frame into colour planes and derives 8-bit guides from the greens. The
 * top fixer and the map builder work only on those guides, and then the raw template blender
 * renders all three planes into the single output. beforeInit must have installed the
 * TemplateBlenderRaw, because blendRaw reaches it through a checked downcast.
 */
#include "SeamlessBlender/BlenderRaw/SeamlessBlenderRaw.h"

#include "OrvAssert.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"
#include "llog_message.h"

namespace orv {

using seamless_raw::kGuideScale;
using seamless_raw::secondsSince;

void SeamlessBlenderRaw::beforeInit() { templateBlender = std::make_unique<TemplateBlenderRaw>(); }

int SeamlessBlenderRaw::blendImage(InputArrayList images, InputOutputArrayList outputs) {
  return blendRaw(images, outputs, 0);
}

int SeamlessBlenderRaw::blendFrame(InputArrayList images, InputOutputArrayList outputs) {
  return blendRaw(images, outputs, 1);
}

int SeamlessBlenderRaw::blendRaw(InputArrayList& imageVect_, InputOutputArrayList& outImage_,
                                 int mode) {
  ORV_ASSERT(1 == imageVect_.size());
  ORV_ASSERT(1 == outImage_.size());
  auto* raw = dynamic_cast<TemplateBlenderRaw*>(templateBlender.get());
  ORV_ASSERT(raw != nullptr);  // init has run
  const int64 t0 = cv::getTickCount();
  std::vector<cv::Mat> frames;
  imageVect_[0].getMatVector(frames);
  const size_t n = frames.size();
  std::vector<cv::Mat> greens(n), reds(n), blues(n), guides(n);
  for (size_t k = 0; k < n; ++k) {
    TemplateBlenderRaw::splitRaw(frames[k], greens[k], reds[k], blues[k], TemplateBlenderRaw::kRawWorkers);
    // convertTo rounds and saturates: a green sample of 2048 gives guide 128, and anything from
    // 4080 up gives 255.
    greens[k].convertTo(guides[k], CV_8U, kGuideScale);
  }

  const int64 t1 = cv::getTickCount();
  if (runTopFixer(guides)) ORV_LLOG(1) << " cpu topFixer time:" << secondsSince(t1);
  // mode is passed through as given: 0 from blendImage, 1 from blendFrame; the rebuilt
  // fisheye2SphereMap is what blendPlanes renders with next.
  getOpFisheye2SphereMap(guides, fisheye2SphereMap, mode);

  cv::Mat out = outImage_[0].getMat();
  raw->blendPlanes(greens, reds, blues, out);
  ORV_LLOG(1) << (mode == 0 ? "blendImage" : "blendFrame") << " time:" << secondsSince(t0);
  return 0;
}

}  // namespace orv
