#pragma once

// Texture objects over GPU images. A texture views the image's memory (no copy): the image
// must stay allocated, in place and of the same size for as long as the texture exists.
//
//   cudaTextureAddressMode modes[3] = {cudaAddressModeClamp, cudaAddressModeClamp, cudaAddressModeClamp};
//   const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(image);
//   const cudaTextureDesc desc = cudaTexture::createTextureDesc(modes, cudaFilterModeLinear,
//                                                               cudaReadModeNormalizedFloat, 1);
//   cudaTextureObject_t tex = 0;
//   cudaCreateTextureObject(&tex, &res, &desc, nullptr);
//   ...
//   cudaDestroyTextureObject(tex);

#include <vector>

#include "orv_gpu.h"

namespace orv {
namespace cudaTexture {

// Pitch-linear 2D resource over `mat`: its data pointer (a region's first element), columns,
// rows and row step. Supported types: CV_8UC1, CV_16UC1, CV_32FC1, CV_8UC2, CV_32FC2, CV_8UC4,
// CV_32FC4. Any other type prints "unsported cuda texutre!" and leaves the channel format
// empty, so creating a texture from the descriptor fails.
cudaResourceDesc createResDescFromGpuMat(const gpu::GpuMat& mat);

// Texture descriptor: address modes of x and y from addressMode[0] and [1] (the third
// dimension always wraps), the filter and read modes, and normalised coordinates when
// `normalizedCoords` is nonzero; everything else zero.
cudaTextureDesc createTextureDesc(cudaTextureAddressMode* addressMode, cudaTextureFilterMode filterMode,
                                  cudaTextureReadMode readMode, int normalizedCoords);

// A texture over the whole of `image` (createResDescFromGpuMat, createTextureDesc with x and y
// as the address modes); 0 (and an ERROR line naming `what`) when it cannot be made. The caller
// destroys it.
cudaTextureObject_t makeTexture(const gpu::GpuMat& image, cudaTextureAddressMode x, cudaTextureAddressMode y,
                                cudaTextureFilterMode filter, cudaTextureReadMode read, int normalizedCoords,
                                const char* what);

// Destroys `texture` unless it is 0 (an ERROR line naming `what` when that fails), and sets it
// to 0.
void destroyTexture(cudaTextureObject_t& texture, const char* what = "cudaDestroyTextureObject");

// Creates a texture over `src` (wrap, linear filtering, normalised-float reads, texel
// coordinates) and stores its handle in `texture`; the caller destroys it. Waits for the
// device on the null stream. `dst` is not used. A failed creation is logged and leaves
// `texture` at 0.
void gpuMatTexture(const gpu::GpuMat& src, gpu::GpuMat& dst, unsigned long long& texture, gpu::Stream& stream);

// Element-type conversions, one thread per pixel of the source (values are not rescaled;
// the added fourth channel is 1). Threads outside the source or the destination do nothing.
__global__ void kernel_ucharTofloat(gpu::PtrStepSz<unsigned char> src, gpu::PtrStepSz<float> dst);
__global__ void kernel_uchar2Tofloat2(gpu::PtrStepSz<uchar2> src, gpu::PtrStepSz<float2> dst);
__global__ void kernel_uchar3ToUchar4(gpu::PtrStepSz<uchar3> src, gpu::PtrStepSz<uchar4> dst);
__global__ void kernel_uchar3Tofloat4(gpu::PtrStepSz<uchar3> src, gpu::PtrStepSz<float4> dst);
__global__ void kernel_uchar4Tofloat4(gpu::PtrStepSz<uchar4> src, gpu::PtrStepSz<float4> dst);
__global__ void kernel_float4Tofloat4(gpu::PtrStepSz<float4> src, gpu::PtrStepSz<float4> dst);

// Textures over images, kept from call to call: the texture of an image's buffer (data, step,
// size, type) is made once and used again while the buffer stays the same. Calls come in
// rounds (a blend, a frame set); trim drops the least recently used beyond a bound, never one
// of the current round. Destroys what it holds.
class KeptTextures {
 public:
  KeptTextures() = default;
  ~KeptTextures() { clear(); }
  KeptTextures(const KeptTextures&) = delete;
  KeptTextures& operator=(const KeptTextures&) = delete;

  void newRound() { ++round_; }
  // The kept texture of `image`, or make() (0 when it fails: nothing is kept then).
  template <class Make>
  cudaTextureObject_t get(const gpu::GpuMat& image, Make make) {
    for (Kept& k : kept_)
      if (k.data == image.data && k.step == image.step && k.size == image.size() && k.type == image.type()) {
        k.used = round_;
        return k.texture;
      }
    const cudaTextureObject_t texture = make();
    if (texture != 0) kept_.push_back({image.data, image.step, image.size(), image.type(), texture, round_});
    return texture;
  }
  void trim(size_t bound);
  size_t size() const { return kept_.size(); }
  void clear();

 private:
  struct Kept {
    const void* data;
    size_t step;
    cv::Size size;
    int type;
    cudaTextureObject_t texture;
    unsigned long long used;  // the round that last used it
  };
  std::vector<Kept> kept_;
  unsigned long long round_ = 0;
};

}  // namespace cudaTexture
}  // namespace orv
