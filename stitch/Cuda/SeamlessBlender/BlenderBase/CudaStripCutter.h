#pragma once

// The seam strips of the CUDA seamless blender, cut out of the lens frames once per frame.
//
// A strip map (CV_32FC2, normalised lens positions) is as small as the flow; stretched over the
// full strip it gives one lens position per strip pixel, the lens frame is read there and the
// full strip is then shrunk by area averaging to the map's size. The texture path reads the map
// and the frame through textures, the image path reads both as plain images.
//
// The strip maps stay as they are from frame to frame unless the top fixer makes them again
// before every frame. So the cutter keeps, per strip, the stretched map itself (the position of
// every full strip pixel, made by the very map read the remap makes) and then reads only the
// frame per pixel; the bytes are those of the remap through the small map. Through a frame
// texture, that read and the shrinking are one pass (cuda_orv::mapImageTextureArea) and the full
// strip is not stored. The positions are
// made again when the map's buffer or the strip size changes, or after mapsChanged(). Textures
// over the frames are kept while a frame's buffer (data, step, size, type) stays the same.
//
//   orv::CudaStripCutter cutter;
//   cutter.mapsChanged();                                   // after the maps were (re)made
//   const auto& tex = cutter.begin(frames, textures, 12);   // per frame set, one thread
//   cutter.cut(k, frames[lens], tex[lens], map, {216, 1710}, true, strip);  // any thread, own k
//
// All GPU work of a call has finished when it returns.

#include <vector>

#include "Cuda/Dewarp/CudaTexture.h"
#include "orv_gpu.h"

namespace orv {

class CudaStripCutter {
 public:
  CudaStripCutter() = default;
  ~CudaStripCutter();
  CudaStripCutter(const CudaStripCutter&) = delete;
  CudaStripCutter& operator=(const CudaStripCutter&) = delete;

  // The strip maps were made again: each strip's positions are made again on its next cut.
  void mapsChanged() { ++generation_; }

  // Starts a frame set of `strips` strips. With `textures`, returns a texture per frame
  // (normalised-float reads, linear, clamped, normalised coordinates), kept from earlier frame sets
  // where the frame's buffer is the same; a texture that cannot be made is 0 (and logged), and
  // that frame's strips are then read as an image. Without, returns one 0 per frame.
  const std::vector<cudaTextureObject_t>& begin(const std::vector<gpu::GpuMat>& frames, bool textures,
                                                size_t strips);

  // Strip `strip` (below begin's count; distinct strips may be cut from different threads at
  // once) of `frame`, through `map` stretched over stripSize, into `out` (the map's size, the
  // frame's type: CV_8UC1; at the map's size also CV_8UC2, and CV_16UC1 through a texture, as
  // only single bytes are shrunk). `frameTexture` is the
  // frame's texture from begin, or 0 for the image path. `mapsKept` says the map will read the
  // same at the next frame (no top fixer): then the strip's positions are kept and used.
  void cut(size_t strip, const gpu::GpuMat& frame, cudaTextureObject_t frameTexture, const gpu::GpuMat& map,
           const cv::Size& stripSize, bool mapsKept, gpu::GpuMat& out);

 private:
  // What a strip's kept positions or map texture were made from.
  struct Source {
    const void* data = nullptr;
    size_t step = 0;
    cv::Size size;
    bool operator==(const Source& o) const { return data == o.data && step == o.step && size == o.size; }
  };
  struct Strip {
    gpu::GpuMat full;       // the strip at its full size, before it is shrunk (where it is stored)
    gpu::GpuMat positions;  // the stretched map: the lens position of every full strip pixel
    Source positionsFrom;
    cv::Size positionsSize;
    bool positionsTextured = false;
    unsigned long long positionsGeneration = 0;  // 0: none made
    cudaTextureObject_t mapTexture = 0;          // over the map, for the map reads
    Source mapTextureFrom;
  };

  cudaTextureObject_t frameTextureOf(const gpu::GpuMat& frame);
  cudaTextureObject_t mapTextureOf(Strip& s, const gpu::GpuMat& map);
  // Makes the strip's kept positions where they are missing or stale; false when the map's
  // texture cannot be made (the positions are then missing).
  bool keptPositions(Strip& s, bool textured, const gpu::GpuMat& map, const cv::Size& stripSize);

  std::vector<Strip> strips_;
  cudaTexture::KeptTextures kept_;  // the frame textures, a round per frame set
  std::vector<cudaTextureObject_t> textures_;
  unsigned long long generation_ = 1;
};

}  // namespace orv
