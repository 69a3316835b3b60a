#pragma once

// Optical flow between the two overlap strips of a lens pair, in both directions.
//
// calcOptFlow computes both flows of one image pair. calcFrameOptFlow does the same for video:
// per pair it keeps a running reference of the blurred grey strips, derives a motion mask from
// it for every new frame, and lets last frame's flow persist where nothing moves.
//
// Inputs are 8-bit strips of one size, grey (used in place: they come back blurred) or BGR.
// On a pair's first video frame the references take over the grey strips' storage, so callers
// hand in fresh strips and do not touch them afterwards. Calls for different pairs may run at
// the same time; calls for one pair, setNums and resetFrameOptFlow may not.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "OpticalFlow/optical_flow/OpticalFlowInterface.h"

namespace orv {

// Flow method of a lens pair.
enum OPTFLOWTYPE : int {
  OPTFLOWTYPE_SWEEP = 0,  // pyramid patch-match flow (orv::OptFlow)
  OPTFLOWTYPE_DIS = 1,    // dense inverse search, preset 2
};

class OpticalFlow {
 public:
  OpticalFlow();
  ~OpticalFlow();

  // Forgets every reference and holds n lens pairs.
  void setNums(int n);
  // Forgets every reference: each pair's next video frame is a first frame.
  void resetFrameOptFlow();

  // flowLR: for each pixel of `left` its displacement to `right`; flowRL the reverse. Both are
  // CV_32FC2 of the strip size; with OPTFLOWTYPE_DIS a flow of that size and type is refined.
  void calcOptFlow(const cv::Mat& left, const cv::Mat& right, cv::Mat& flowLR, cv::Mat& flowRL,
                   int index, OPTFLOWTYPE type);
  // The pair's next video frame: flowLR and flowRL enter holding the pair's previous flows.
  void calcFrameOptFlow(const cv::Mat& left, const cv::Mat& right, cv::Mat& flowLR,
                        cv::Mat& flowRL, int index, OPTFLOWTYPE type);

  // Motion mask of a pair against its references (CV_8UC1): 0 unchanged, 1 changed in a quiet
  // area, 255 inside a 20 by 12 window where at least motionRatio of the pixels changed.
  void calcMotion(const cv::Mat& left, const cv::Mat& right, cv::Mat& prevLeft,
                  cv::Mat& prevRight, cv::Mat& motion);
  // One such mask per image, threshold 10 and ratio 0.2.
  static void calcMotion(const cv::Mat& left, const cv::Mat& right, const cv::Mat& prevLeft,
                         const cv::Mat& prevRight, cv::Mat& motionLeft, cv::Mat& motionRight);
  // Float mask of one image (0 or 255 where the window moves), counted directly.
  void calcMotion(const cv::Mat& image, const cv::Mat& prev, cv::Mat& motion);

  // Forward-backward check of both flows, then fills the inconsistent pixels from coarser
  // levels (see buildDown / buildUp). left and right are not read.
  void optimizeFlow(cv::Mat& flowLR, cv::Mat& flowRL, const cv::Mat& left, const cv::Mat& right);

  std::vector<cv::Mat> prevLeft;   // per pair, running reference of the blurred grey left strip
  std::vector<cv::Mat> prevRight;  // the same for the right strip
  int motionThreshold;             // grey-level difference from which a pixel changed
  float motionRatio;               // share of changed pixels from which a window moves
  float refWeight;                 // weight of the new frame in the running reference
  int nums;                        // number of lens pairs
};

// Half-size flow averaging the valid (mask non-zero) pixels of each 2 by 2 block; `mask`
// becomes the half-size validity mask. Empty when `mask` has no hole.
cv::Mat down(const cv::Mat& flow, cv::Mat& mask);
// Levels of down() until one has no hole; flows[0] shares storage with `flow`.
void buildDown(cv::Mat& flow, cv::Mat mask, std::vector<cv::Mat>& flows,
               std::vector<cv::Mat>& masks);
// Holes of `flow` take the coarse level's value; then the level is blurred 3 by 3.
void up(cv::Mat& flow, const cv::Mat& mask, const cv::Mat& coarse);
// up() from the second-coarsest level down to level 0.
void buildUp(std::vector<cv::Mat>& flows, std::vector<cv::Mat>& masks);

}  // namespace orv

namespace surround360 {
namespace optical_flow {

// A new pixel flow object with its standard coefficients, owned by the caller: "pixflow_low"
// (starts from zero flow) or "pixflow_search_20" (seeds the coarsest level by a search on the
// hinted side). Any other name throws the std::string
// "unrecognized flow algorithm name: " followed by the name.
OpticalFlowInterface* makeOpticalFlowByName(const std::string& flowAlgName);

}  // namespace optical_flow
}  // namespace surround360
