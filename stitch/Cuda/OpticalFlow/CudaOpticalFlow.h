#pragma once

// Optical flow between the two overlap strips of a lens pair on the GPU, in both directions: the
// GPU twin of orv::OpticalFlow.
//
// calcOptFlow computes both flows of one image pair; calcFrameOptFlow does the same for video,
// keeping per pair a running reference of the strips, deriving a motion mask from it for every
// new frame and letting last frame's flow persist where nothing moves. Blur, motion mask and
// reference update run on the GPU; the patch-match flow too (cuda_opticalflow::OptFlow). The
// dense inverse search runs on the CPU on the downloaded blurred strips, one thread per
// direction, and its flows are uploaded into flowLR and flowRL (in their own storage when those
// already have the strip size and CV_32FC2, as views of a larger image do).
//
// Inputs are CV_8UC1 GPU strips of one size; they are never changed, and the driver keeps no
// view of them (the DIS references start as copies), so callers may write new strips into the
// same images for the next frame. Per pair, the video path keeps its blurred strips, motion mask
// and their host copies from frame to frame. Calls for different pairs may run at the same
// time; calls for one pair, setNums and resetFrameOptFlow may not.

#include <vector>

#include <opencv2/core.hpp>

#include "OpticalFlow/OpticalFlow.h"
#include "orv_gpu.h"

namespace orv {
namespace cuda_opticalflow {

class CudaOpticalFlow {
 public:
  // Six pairs without references; uploads the 5-tap Gaussian blur kernel (sigma 0.8).
  CudaOpticalFlow();
  ~CudaOpticalFlow();

  // Forgets every reference and holds n lens pairs.
  void setNums(int n);
  // Forgets every reference: each pair's next video frame is a first frame.
  void resetFrameOptFlow();

  // flowLR: for each pixel of left_ its displacement to right_; flowRL the reverse (CV_32FC2 of
  // the strip size). With OPTFLOWTYPE_DIS the entering flows play no part; with
  // OPTFLOWTYPE_SWEEP neither. Any other type: nothing happens.
  void calcOptFlow(const gpu::GpuMat& left_, const gpu::GpuMat& right_, gpu::GpuMat& flowLR, gpu::GpuMat& flowRL,
                   int index, OPTFLOWTYPE type);
  // The pair's next video frame: flowLR and flowRL enter holding the pair's previous flows.
  // Types other than OPTFLOWTYPE_DIS take the patch-match path. Strips of another size than the
  // pair's references start the pair over.
  void calcFrameOptFlow(const gpu::GpuMat& left_, const gpu::GpuMat& right_, gpu::GpuMat& flowLR,
                        gpu::GpuMat& flowRL, int index, OPTFLOWTYPE type);

  std::vector<gpu::GpuMat> prevLeft;   // per pair, running reference of the left strip (CV_8UC1)
  std::vector<gpu::GpuMat> prevRight;  // the same for the right strip
  int motionThreshold;                 // grey-level difference from which a pixel changed
  float motionRatio;                   // share of changed pixels from which a window moves
  float refWeight;                     // weight of the new blurred frame in the running reference
  int nums;                            // number of lens pairs
  gpu::GpuMat blurKernel;              // 1-D Gaussian, blurSize by 1, CV_32F, both directions
  int blurSize;
  float blurSigma;

 private:
  // What one pair's video frame works in, kept for its next frame.
  struct FrameScratch {
    gpu::GpuMat blurLeft, blurRight, motion;
    gpu::GpuMat blurPass, sums, rowSums;  // temporaries of the blur and the motion mask
    cv::Mat hostLeft, hostRight, hostMotion, hostLR, hostRL;
  };
  std::vector<FrameScratch> scratch;  // per pair

  // Both strips blurred on a stream of their own, waited for; the temporaries in `kept` when
  // given.
  void blurPair(const gpu::GpuMat& left, const gpu::GpuMat& right, gpu::GpuMat& blurLeft, gpu::GpuMat& blurRight,
                FrameScratch* kept = nullptr) const;
  // Motion mask against the pair's references, then the references take refWeight of the new
  // blurred strips.
  void motionAndUpdate(const gpu::GpuMat& blurLeft, const gpu::GpuMat& blurRight, int index, gpu::GpuMat& motion,
                       FrameScratch* kept = nullptr);
};

}  // namespace cuda_opticalflow
}  // namespace orv
