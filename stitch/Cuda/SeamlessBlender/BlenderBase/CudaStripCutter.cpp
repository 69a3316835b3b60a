/*
 * Cuts seam strips out of lens frames for the flow. begin starts a frame set: it grows the
 * per-strip records and gets a texture per frame from the kept-texture pool. cut then remaps one
 * strip, either straight at the map's size or into a full-size strip that is area-shrunk to the
 * map's size. Per strip, a map texture and the stretched positions are cached and rebuilt only
 * when their source buffer, strip size, read path or generation no longer match. A cut touches
 * only its own strip's record, so distinct strips can be cut from different threads after one
 * begin.
 */
#include "Cuda/SeamlessBlender/BlenderBase/CudaStripCutter.h"

#include <algorithm>

#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/Dewarp/CudaTexture.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "OrvAssert.h"

namespace orv {

namespace {

// Frame textures kept per frame of a set: a decoder hands out frames from a small pool of
// buffers, and each of them keeps its texture.
constexpr size_t kKeptTexturesPerFrame = 4;

}  // namespace

// Only the per-strip map textures are released here; the frame textures belong to kept_.
CudaStripCutter::~CudaStripCutter() {
  for (Strip& s : strips_) cudaTexture::destroyTexture(s.mapTexture, "strip map texture destroy");
}

// The lambda runs only when kept_ holds no texture for this frame's buffer; it makes a clamped,
// linearly filtered texture read as normalised floats.
cudaTextureObject_t CudaStripCutter::frameTextureOf(const gpu::GpuMat& frame) {
  return kept_.get(frame, [&] {
    return cudaTexture::makeTexture(frame, cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear,
                                    cudaReadModeNormalizedFloat, 1, "strip frame texture");
  });
}

const std::vector<cudaTextureObject_t>& CudaStripCutter::begin(const std::vector<gpu::GpuMat>& frames,
                                                               bool textures, size_t strips) {
  // A new round of the frame-texture pool starts with each frame set, before any frame is looked
  // up.
  kept_.newRound();
  // strips_ only grows, so a smaller count leaves the other strips' cached positions and map
  // textures in place.
  if (strips_.size() < strips) strips_.resize(strips);
  // Every entry is reset to 0, so without textures, or where a texture cannot be made, the caller
  // gets 0 and takes the image path.
  textures_.assign(frames.size(), 0);
  if (!textures) return textures_;
  for (size_t i = 0; i < frames.size(); ++i) textures_[i] = frameTextureOf(frames[i]);
  // The pool is capped at four textures per frame, and at four when there are no frames: for
  // example, 6 frames keep at most 24.
  kept_.trim(kKeptTexturesPerFrame * std::max<size_t>(frames.size(), 1));
  return textures_;
}

// The texture is reused while the map's data pointer, step and size match. Otherwise the old one
// is destroyed first; a failed make leaves 0, which forces another try on the next call.
cudaTextureObject_t CudaStripCutter::mapTextureOf(Strip& s, const gpu::GpuMat& map) {
  const Source from{map.data, map.step, map.size()};
  if (s.mapTexture != 0 && s.mapTextureFrom == from) return s.mapTexture;
  cudaTexture::destroyTexture(s.mapTexture, "strip map texture destroy");
  s.mapTexture = cuda_orv::createMapTexture(map, "strip map texture");
  s.mapTextureFrom = from;
  return s.mapTexture;
}

// Positions are rebuilt when they belong to an older generation, another map buffer, another strip
// size or the other read path. After mapsChanged, for example, the generation differs, so the next
// cut stretches again.
bool CudaStripCutter::keptPositions(Strip& s, bool textured, const gpu::GpuMat& map, const cv::Size& stripSize) {
  const Source from{map.data, map.step, map.size()};
  if (s.positionsGeneration != generation_ || !(s.positionsFrom == from) || s.positionsSize != stripSize ||
      s.positionsTextured != textured) {
    // Cleared first so that a failed map texture leaves the positions marked as missing, and the
    // next call tries again.
    s.positionsGeneration = 0;
    s.positions.create(stripSize, CV_32FC2);
    if (textured) {
      const cudaTextureObject_t mapTexture = mapTextureOf(s, map);
      if (mapTexture == 0) return false;
      // The stretch reads the map the same way the remap through the small map would, so the kept
      // positions give that remap's bytes.
      cuda_orv::stretchMapTex(mapTexture, map.cols, map.rows, s.positions, gpu::Stream::Null());
    } else {
      cuda_orv::stretchMapNorm(map, s.positions, gpu::Stream::Null());
    }
    s.positionsFrom = from;
    s.positionsSize = stripSize;
    s.positionsTextured = textured;
    s.positionsGeneration = generation_;
  }
  return true;
}

void CudaStripCutter::cut(size_t strip, const gpu::GpuMat& frame, cudaTextureObject_t frameTexture,
                          const gpu::GpuMat& map, const cv::Size& stripSize, bool mapsKept, gpu::GpuMat& out) {
  ORV_ASSERT(strip < strips_.size());
  Strip& s = strips_[strip];
  const cv::Size flowSize = map.size();
  out.create(flowSize, frame.type());
  // Equal sizes need neither stretching nor shrinking: the frame is remapped straight into out.
  if (stripSize == flowSize) {
    // The map has the strip's size already: one read of it per pixel in any case.
    if (frameTexture != 0)
      cuda_orv::mapImageTexture(frameTexture, out, map, frame.cols, frame.rows, gpu::Stream::Null());
    else
      cuda_orv::mapImageNorm(frame, out, map, gpu::Stream::Null());
    return;
  }
  if (mapsKept) {
    const bool textured = frameTexture != 0;
    const bool positions = keptPositions(s, textured, map, stripSize);
    // Through a texture, the full strip's pixels are read and shrunk in one pass where it can.
    if (positions && textured &&
        cuda_orv::mapImageTextureArea(frameTexture, out, s.positions, frame.cols, frame.rows, gpu::Stream::Null()))
      return;
    // mapImageTextureArea can decline; the full strip is then stored and shrunk below.
    s.full.create(stripSize, frame.type());
    if (positions && textured)
      cuda_orv::mapImageTexture(frameTexture, s.full, s.positions, frame.cols, frame.rows, gpu::Stream::Null());
    else if (positions)
      cuda_orv::mapImageNorm(frame, s.full, s.positions, gpu::Stream::Null());
  } else if (frameTexture != 0) {
    // Without kept maps, the texture path reads the small map through its own texture at every
    // full-strip pixel, then reads the frame there.
    s.full.create(stripSize, frame.type());
    const cudaTextureObject_t mapTexture = mapTextureOf(s, map);
    if (mapTexture != 0)
      cuda_orv::mapImageTex(frameTexture, s.full, mapTexture, map.cols, map.rows, frame.cols, frame.rows,
                            gpu::Stream::Null());
  } else {
    // The image path remaps through the small map straight into the full-size strip.
    s.full.create(stripSize, frame.type());
    cuda_orv::mapImageNorm(frame, s.full, map, gpu::Stream::Null());
  }
  // An area resize from the full strip size down to the map's size, such as 216 by 1710 down to
  // the flow size.
  cuda_optflow::resize(s.full, out, flowSize, 0.f, 0.f, cv::INTER_AREA, gpu::Stream::Null());
}

}  // namespace orv
