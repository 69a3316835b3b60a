/*
 * Computes optical flow in both directions between the two overlap strips of each lens pair. The
 * strips are first blurred on the GPU; then either dense inverse search runs on the host, one
 * thread per direction, or the GPU patch-match flow runs. calcOptFlow treats a pair as a still
 * image. calcFrameOptFlow keeps per pair a running reference in prevLeft and prevRight and a
 * FrameScratch, so frames of one pair must come in order. A first frame, or strips whose size
 * differs from the references, seeds the references. Later frames take a motion mask against the
 * references, blend the new blurred strips into them and refine last frame's flows under that
 * mask.
 */
#include "Cuda/OpticalFlow/CudaOpticalFlow.h"

#include "Cuda/OpticalFlow/CudaOptFlow.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "OpticalFlow/dis_flow.h"
#include "OrvAssert.h"
#include "WorkerGroup.h"

namespace orv {
namespace cuda_opticalflow {

using inner::runPair;

namespace {

constexpr int kDisPasses = 3;  // single images: each pass refines the one before

// The GPU blur writes nothing for other element types, which would leave the flows undefined.
void checkStrips(const gpu::GpuMat& left, const gpu::GpuMat& right) {
  CV_Assert(left.type() == CV_8UC1 && right.type() == CV_8UC1);
  CV_Assert(left.size() == right.size() && !left.empty());
}

// A fresh host copy on each call, used by the still-image path, which keeps no scratch.
cv::Mat downloaded(const gpu::GpuMat& m) {
  cv::Mat h;
  m.download(h);
  return h;
}

}  // namespace

// scratch starts with the same six entries as the references, so calcFrameOptFlow can index it by
// pair.
CudaOpticalFlow::CudaOpticalFlow()
    : prevLeft(6),
      prevRight(6),
      motionThreshold(10),
      motionRatio(0.2f),
      refWeight(0.3f),
      nums(6),
      blurSize(5),
      blurSigma(0.8f),
      scratch(6) {
  // The kernel is built once here from blurSize and blurSigma; changing those fields later does
  // not rebuild blurKernel.
  cv::Mat kx, ky;
  cuda_optflow::createGaussianKernels(kx, ky, CV_32F, cv::Size(blurSize, blurSize), static_cast<double>(blurSigma),
                                      0);
  blurKernel.upload(kx);
}

CudaOpticalFlow::~CudaOpticalFlow() {
  blurKernel.release();
  prevLeft.clear();
  prevRight.clear();
}

// Clearing before the resize empties every reference that survives the resize too, so each pair's
// next frame is a first frame. scratch keeps its old entries for indices below n.
void CudaOpticalFlow::setNums(int n) {
  prevLeft.clear();
  prevRight.clear();
  prevLeft.resize(n);
  prevRight.resize(n);
  scratch.resize(static_cast<size_t>(n));
  nums = n;
}

void CudaOpticalFlow::resetFrameOptFlow() { setNums(nums); }

void CudaOpticalFlow::blurPair(const gpu::GpuMat& left, const gpu::GpuMat& right, gpu::GpuMat& blurLeft,
                               gpu::GpuMat& blurRight, FrameScratch* kept) const {
  gpu::Stream stream;
  // Each blur has ended when it returns, so both may use one image for their X passes.
  gpu::GpuMat* pass = kept != nullptr ? &kept->blurPass : nullptr;
  cuda_optflow::GaussianBlurWidthKernel(left, blurLeft, blurKernel, blurKernel, cuda_optflow::kBorderReflect101, stream,
                                        pass);
  cuda_optflow::GaussianBlurWidthKernel(right, blurRight, blurKernel, blurKernel, cuda_optflow::kBorderReflect101,
                                        stream, pass);
  // Waiting here means both blurred strips are complete when blurPair returns.
  stream.waitForCompletion();
}

void CudaOpticalFlow::motionAndUpdate(const gpu::GpuMat& blurLeft, const gpu::GpuMat& blurRight, int index,
                                      gpu::GpuMat& motion, FrameScratch* kept) {
  gpu::GpuMat& refLeft = prevLeft[index];
  gpu::GpuMat& refRight = prevRight[index];
  // The mask is taken against the references before they are updated; swapping the steps would
  // compare the new frame with a reference that already holds part of it.
  cuda_optflow::calcMotion(blurLeft, blurRight, refLeft, refRight, motion, motionThreshold, motionRatio,
                           kept != nullptr ? &kept->sums : nullptr, kept != nullptr ? &kept->rowSums : nullptr);
  // With refWeight 0.3, keep is 0.7: an old reference value of 100 and a new blurred value of 200
  // give 0.7 * 100 + 0.3 * 200 = 130.
  const float keep = 1.0f - refWeight;
  cuda_optflow::multiplyAlpha(refLeft, blurLeft, refLeft, keep, refWeight);
  cuda_optflow::multiplyAlpha(refRight, blurRight, refRight, keep, refWeight);
}

void CudaOpticalFlow::calcOptFlow(const gpu::GpuMat& left_, const gpu::GpuMat& right_, gpu::GpuMat& flowLR,
                                  gpu::GpuMat& flowRL, int index, OPTFLOWTYPE type) {
  ORV_ASSERT(index >= 0 && index < nums);
  ORV_ASSERT(left_.channels() == right_.channels());
  // For any other type, flowLR and flowRL are left untouched.
  if (type != OPTFLOWTYPE_DIS && type != OPTFLOWTYPE_SWEEP) return;
  checkStrips(left_, right_);

  gpu::GpuMat blurLeft, blurRight;
  blurPair(left_, right_, blurLeft, blurRight);

  if (type == OPTFLOWTYPE_DIS) {
    const cv::Mat hostLeft = downloaded(blurLeft), hostRight = downloaded(blurRight);
    cv::Mat fLR, fRL;  // empty: the first pass starts from zero flow
    auto dis = [](const cv::Mat& from, const cv::Mat& to, cv::Mat& flow) {
      cv::Ptr<cv::orvOptflow::DISOpticalFlow> of = cv::orvOptflow::createOptFlow_DIS(cv::orvOptflow::kDisPreset);
      for (int pass = 0; pass < kDisPasses; pass++) of->calc(from, to, flow);
    };
    // Each direction builds its own DIS instance and writes its own flow, so the two threads share
    // only the host strips, which they only read.
    runPair([&] { dis(hostLeft, hostRight, fLR); }, [&] { dis(hostRight, hostLeft, fRL); });
    flowLR.upload(fLR);
    flowRL.upload(fRL);
  } else {
    OptFlow of;
    // An empty image where calcFrameOptFlow passes the motion mask.
    of.calc(blurLeft, blurRight, flowLR, gpu::GpuMat());
    of.calc(blurRight, blurLeft, flowRL, gpu::GpuMat());
  }
}

void CudaOpticalFlow::calcFrameOptFlow(const gpu::GpuMat& left_, const gpu::GpuMat& right_, gpu::GpuMat& flowLR,
                                       gpu::GpuMat& flowRL, int index, OPTFLOWTYPE type) {
  ORV_ASSERT(index >= 0 && index < nums);
  ORV_ASSERT(left_.channels() == right_.channels());
  checkStrips(left_, right_);

  gpu::GpuMat& refLeft = prevLeft[index];
  gpu::GpuMat& refRight = prevRight[index];
  // Strips of another size than the references start the pair over.
  const bool firstFrame = refLeft.empty() || refLeft.size() != left_.size() || refRight.size() != right_.size();

  if (type == OPTFLOWTYPE_DIS) {
    if (firstFrame) {
      calcOptFlow(left_, right_, flowLR, flowRL, index, OPTFLOWTYPE_DIS);
      refLeft = left_.clone();  // the unblurred strips, copied: the caller may reuse its own
      refRight = right_.clone();
      return;
    }
    // Every image of the pair's scratch is written in full before it is read.
    FrameScratch& s = scratch[static_cast<size_t>(index)];
    // Passing the scratch keeps the blur and motion temporaries allocated from frame to frame.
    blurPair(left_, right_, s.blurLeft, s.blurRight, &s);
    motionAndUpdate(s.blurLeft, s.blurRight, index, s.motion, &s);

    s.blurLeft.download(s.hostLeft);
    s.blurRight.download(s.hostRight);
    s.motion.download(s.hostMotion);
    flowLR.download(s.hostLR);  // last frame's flows
    flowRL.download(s.hostRL);
    auto dis = [&s](const cv::Mat& from, const cv::Mat& to, cv::Mat& flow) {
      // Unlike the still path, one pass per direction, starting from last frame's flow and guided
      // by the motion mask.
      cv::orvOptflow::createOptFlow_DIS(cv::orvOptflow::kDisPreset)->calc(from, to, flow, s.hostMotion);
    };
    runPair([&] { dis(s.hostLeft, s.hostRight, s.hostLR); }, [&] { dis(s.hostRight, s.hostLeft, s.hostRL); });
    flowLR.upload(s.hostLR);
    flowRL.upload(s.hostRL);
    return;
  }

  // The patch-match path, also for values outside the enumeration.
  gpu::GpuMat blurLeft, blurRight;
  blurPair(left_, right_, blurLeft, blurRight);
  if (firstFrame) {
    // The references take over the local blurred images, unlike the DIS path, which stores
    // unblurred copies.
    refLeft = blurLeft;
    refRight = blurRight;
    // calcOptFlow blurs once more: the first flows come from twice-blurred strips.
    calcOptFlow(blurLeft, blurRight, flowLR, flowRL, index, OPTFLOWTYPE_SWEEP);
    return;
  }
  gpu::GpuMat motion;
  motionAndUpdate(blurLeft, blurRight, index, motion);
  OptFlow of;
  of.setSweepFlag(1);
  // Both directions use the one motion mask that motionAndUpdate produced against the references.
  of.calc(blurLeft, blurRight, flowLR, motion);
  of.calc(blurRight, blurLeft, flowRL, motion);
}

}  // namespace cuda_opticalflow
}  // namespace orv
