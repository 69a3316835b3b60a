/*
 * Runs the seamless blend on BGR lens images. Each image of the single input element is turned
 * into grey for the top fixer and the flow, and the colour lists go unchanged to the BGR template
 * blender that beforeInit installs. blendImage and blendFrame differ only in the flow mode they
 * pass (0 still, 1 video), and each call prints its time to standard output.
 */
#include "SeamlessBlender/BlenderBGR/SeamlessBlenderBGR.h"

#include <iostream>

#include <opencv2/imgproc.hpp>

#include "OrvAssert.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"

namespace orv {

void SeamlessBlenderBGR::beforeInit() { templateBlender = std::make_unique<TemplateBlenderBGR>(); }

void SeamlessBlenderBGR::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

int SeamlessBlenderBGR::blendImage(InputArrayList images, InputOutputArrayList outputs) {
  return blendGrey(images, outputs, 0);
}

int SeamlessBlenderBGR::blendFrame(InputArrayList images, InputOutputArrayList outputs) {
  return blendGrey(images, outputs, 1);
}

int SeamlessBlenderBGR::blendGrey(InputArrayList& imageVect_, InputOutputArrayList& outImage_,
                                  int mode) {
  ORV_ASSERT(1 == imageVect_.size());
  ORV_ASSERT(1 == outImage_.size());
  ORV_ASSERT(templateBlender != nullptr);  // init has run
  const int64 t0 = cv::getTickCount();
  std::vector<cv::Mat> colour, grey;
  imageVect_[0].getMatVector(colour);
  for (const cv::Mat& image : colour) {
    cv::Mat g;
    // COLOR_BGR2GRAY needs colour input, so each lens image has to be a colour image.
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    grey.push_back(g);
  }
  const int64 t1 = cv::getTickCount();
  if (runTopFixer(grey))
    std::cout << "cpu topFixer time:"
              << static_cast<double>(cv::getTickCount() - t1) / cv::getTickFrequency() << std::endl;
  // Rewrites the zone pixels of fisheye2SphereMap. That map shares memory with the template
  // blender's map, so the render below sees the warped seams.
  getOpFisheye2SphereMap(grey, fisheye2SphereMap, mode);
  templateBlender->blendImage(imageVect_, outImage_);
  std::cout << (mode == 0 ? "blendImage" : "blendFrame")
            << " time:" << static_cast<double>(cv::getTickCount() - t0) / cv::getTickFrequency()
            << std::endl;
  return 0;
}

}  // namespace orv
