#pragma once

// GPU kernels of the CUDA template blender and their launch wrappers
// (namespace orv::cuda_orv_template).
//
// Set-up (run once at init): the sphere direction map, the top-to-bottom flip of a lens map,
// the full-weight core of a lens and its rising (left) and falling (right) blend ramps.
// Per frame: the blend of one output plane from the n lens images through the lens-stacked
// fisheye-to-sphere map and weights, with an optional rotation and logo, as an
// equirectangular or a 3 by 2 cube-map output, through textures or plain device views.
//
// Layouts (W, H the map width and height, n the lens count):
// - sphere map: H by W CV_32FC4, the unit direction of each equirectangular pixel in the first
//   three channels: row r at polar angle r * pi / (H - 1) from +z, column c at azimuth
//   2 * pi - c * 2 * pi / W; the fourth channel is not written;
// - lens-stacked images (weights CV_32FC1, fisheye-to-sphere map CV_32FC2): n * H by W, lens i
//   in rows i * H to i * H + H - 1;
// - lens index: H by W CV_8UC1, bit k set where lens k has a positive weight.
//
// Every wrapper runs one thread per pixel of the image it names, in blocks of 16 by 16 (the
// equirectangular blends 32 by 16), with no shared memory. A wrapper with a stream argument
// waits for the whole device after the launch on the null stream and returns at once on any
// other; the others say whether they wait. A refused launch or a failed CUDA call writes one
// ERROR line through the library log and leaves its output as it was.

#include <vector>

#include "Cuda/TemplateBlender/BlenderBase/CudaZoneBounds.h"
#include "TemplateBlender/BlenderBase/BlenderTypes.h"
#include "orv_gpu.h"

namespace orv {
namespace cuda_orv_template {

// ---- Set-up ---------------------------------------------------------------------------------

// Fills the H by W CV_32FC4 sphere map with the unit direction of each pixel.
void cuda_getSphereMap(gpu::GpuMat& map, const gpu::Stream& stream);

// (u, v) -> (u, 1 - v) in every element of a CV_32FC2 lens map, so that the fisheye image is
// read upside down. Default stream; does not wait (later default-stream work is ordered after).
void cuda_flipMapTopBottom(gpu::GpuMat& map, int height);

// Full-weight core of lens i of n: alpha (H by W CV_32FC1, lens i's rectangle of the weights)
// becomes 1 where the direction lies in the lens's sector more than blendAngle / 2 away from
// its two blend zones; other pixels keep their value.
void cuda_getMidSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                            float blendAngle, int n, const gpu::Stream& stream);

// Blend zone at the left (right) edge of lens i's sector: the pixels of `alpha` (H by W
// CV_32FC1) inside the zone become positive, the others are left as they are. Default stream;
// waits for the device.
void cuda_getLeftSphereAlpha0(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                              float blendAngle, int n);
void cuda_getRightSphereAlpha0(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                               float blendAngle, int n);

// Rising (falling) ramp of lens i over its left (right) blend zone, added to `alpha` (lens i's
// H by W rectangle, CV_32FC1): in every row the m zone pixels, from the first to the last
// (a run that touches both ends of the row continues across the seam from the last column to
// column 0), get 1/(m+1) .. m/(m+1) (falling: m/(m+1) .. 1/(m+1)); a row wholly inside the
// zone ramps columns 0 .. W-2 and leaves column W-1 at 0. Rows 0 and H-1 become copies of rows
// 1 and H-2. The zone is marked on the GPU, the ramps are drawn by `threads` CPU threads over
// bands of rows. Returns when the result is in `alpha`.
void cuda_getLeftSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                             float blendAngle, int n, int threads);
void cuda_getRightSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                              float blendAngle, int n, int threads);

// The cylinder centre of lens i of n, 180 - i * 360 / n degrees (+180/n for EYE1, -180/n for
// EYE2), handed with half the blend angle to kernel_getCylinderAlpha, which writes no weight and
// prints that centre ("%f\n") once for every pixel of `alpha`. The blender does not use it.
// Waits for the device after the launch on the null stream.
void cuda_getCylinderAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                           float blendAngle, int n, const gpu::Stream& stream);

// ---- Set-up kernels -------------------------------------------------------------------------

__global__ void kernel_getSphereMap(gpu::PtrStepSz<float4> map);
__global__ void kernel_flipMapTopBottom(gpu::PtrStepSz<float2> map, float last);
__global__ void kernel_getMidSphereAlpha(gpu::PtrStepSz<float> alpha, int i, gpu::PtrStepSz<float4> sphere,
                                         gpu::PtrStepSz<float> R1, gpu::PtrStepSz<float> R2, float centre,
                                         float halfBlend, template_geometry::CoreBounds bounds);
__global__ void kernel_getLeftSphereAlpha0(gpu::PtrStepSz<float> alpha, int i, gpu::PtrStepSz<float4> sphere,
                                           gpu::PtrStepSz<float> R, float centre, float halfBlend, int n,
                                           template_geometry::ZoneBounds bounds);
__global__ void kernel_getRightSphereAlpha0(gpu::PtrStepSz<float> alpha, int i, gpu::PtrStepSz<float4> sphere,
                                            gpu::PtrStepSz<float> R, float centre, float halfBlend, int n,
                                            template_geometry::ZoneBounds bounds);
__global__ void kernel_getCylinderAlpha(gpu::PtrStepSz<float> alpha, int i, int n, gpu::PtrStepSz<float4> sphere,
                                        float centre, float halfBlend);

// ---- Lens entries kept on the device --------------------------------------------------------

// The device copy of the lens entries a blend reads (n texture handles or image views), kept
// from call to call by a caller that blends again and again: put rewrites it only when the
// entries change, and makes it anew only when they no longer fit. Every blend waits for the
// device before it returns, so a rewrite never meets a kernel that reads the copy.
class LensArray {
 public:
  LensArray() = default;
  ~LensArray();
  LensArray(const LensArray&) = delete;
  LensArray& operator=(const LensArray&) = delete;
  // The device copy of the `bytes` bytes at `host`; nullptr (after an ERROR line) when it cannot
  // be made.
  const void* put(const void* host, size_t bytes, const char* what);

 private:
  void* data_ = nullptr;
  size_t capacity_ = 0;
  std::vector<unsigned char> held_;  // what the device copy holds
};

// The lens-weight table of an equirectangular output plane of C by R without rotation: for
// each pixel, in lens order, the lenses whose index bit is set around its map position and
// whose weight there is positive, exactly as the blend kernels of the same path look them up.
// `lenses` (R by C, CV_8UC1) holds the bits of a pixel's lenses; slot s of `weights` (CV_32FC1,
// pixel (j, i) at row s * R + i) holds the weight of its s-th lens, the one of its s-th lowest
// set bit. `weights` has as many slots as the most lenses a pixel takes; the slots past a
// pixel's last lens are neither written nor read. They depend on the weights and the lens index
// only, not on the fisheye-to-sphere map.
struct LensWeightTable {
  gpu::GpuMat lenses, weights;
  bool empty() const { return lenses.empty(); }
};

// ---- Per-frame blend --------------------------------------------------------------------------
//
// Each call blends one output plane of C columns and R rows. Output pixel (column j, row i)
// sits at map position x = j * W / C, y = i * (H - 1) / (R - 1) (equirectangular output; the
// rotation, when not empty, turns it through the sphere map), or at the map position of its
// direction on a 3 by 2 cube map of faces C / 3 wide (cube output; the rotation turns the
// direction). Every lens k whose bit is set in the lens index around that position and whose
// weight there is positive adds its image, sampled through its fisheye-to-sphere map, times
// the weight; the sum is divided by the sum of the weights (a pixel no lens covers comes out
// 0). A logo of logoCols by logoRows covers the bottom 2 * logoRows / logoCols of the map
// across its full width and is mixed in as value * (1 - a / 255) + logo * a / 255 with its
// 8-bit alpha a (8-bit outputs only; logoCols or logoRows 0 means no logo). The result is
// rounded to the output's type. Lenses from the ninth on have no index bit and never count.
//
// Texture path: the lens images are read through textures in pixels (clamped, linear,
// normalised-float reads) of imageCols by imageRows; the map, weights, lens index and sphere
// map through textures over the whole stacked images in normalised coordinates (x wrapping,
// y clamped; the index point-sampled, the others linear, element-type reads); the logo and its
// alpha likewise with normalised-float reads. A logo handle of 0 means no logo.
// Image path: the same images as device views; every lens image and the logo have the
// output's type, the logo alpha is CV_8UC1; each lens image is sampled at its own size.
//
// Output types: CV_8UC1 to CV_8UC4 and CV_16UC1 (equirectangular), CV_8UC1 to CV_8UC4 (cube);
// any other type prints "not support kernel_alphaBlendLogoTexture type" (texture path) or
// "not support kernel_alphaBlendLogo type" (image path) and leaves the output as it was.
// Default stream; every call waits for the device. All return 0.
//
// kept, optional: a LensArray that holds the device copy of the lens entries (texture handles
// or views) from call to call, instead of one made and freed per call.
//
// lensWeights, optional for equirectangular output: a lens-weight table of the output's size
// made by lensWeightTable* of the same path from the same weights and lens index. Without a
// rotation the kernel then takes each pixel's lenses and weights from it instead of the lens
// index and the weights; the result is the same.
int alphaBlendLogoTexture(const std::vector<cudaTextureObject_t>& images, gpu::GpuMat& out,
                          cudaTextureObject_t logo, cudaTextureObject_t logoAlpha, cudaTextureObject_t map,
                          cudaTextureObject_t alpha, cudaTextureObject_t index, cudaTextureObject_t sphereMap,
                          const gpu::GpuMat& rotation, int W, int H, int imageCols, int imageRows, int logoCols,
                          int logoRows, const LensWeightTable& lensWeights = LensWeightTable(),
                          LensArray* kept = nullptr);
int alphaBlendLogoImage(const std::vector<gpu::GpuMat>& images, gpu::GpuMat& out, const gpu::GpuMat& logo,
                        const gpu::GpuMat& logoAlpha, const gpu::GpuMat& map, const gpu::GpuMat& alpha,
                        const gpu::GpuMat& index, const gpu::GpuMat& sphereMap, const gpu::GpuMat& rotation, int W,
                        int H, int imageCols, int imageRows, int logoCols, int logoRows,
                        const LensWeightTable& lensWeights = LensWeightTable(), LensArray* kept = nullptr);

// Makes the lens-weight table of an output plane of C by R for the blends of the same path.
// Default stream; waits.
//
// bound, optional: a slot count no pixel exceeds (lensIndexBound gives one); the table is then
// made in one pass instead of two (a second pass only if a pixel takes more after all).
void lensWeightTableTexture(cudaTextureObject_t alpha, cudaTextureObject_t index, int C, int R, int W, int H, int n,
                            LensWeightTable& table, int bound = 0);
void lensWeightTableImage(const gpu::GpuMat& alpha, const gpu::GpuMat& index, int C, int R, int W, int H, int n,
                          LensWeightTable& table, int bound = 0);
// The most lens bits that the four cells around any map position hold together (the cells the
// blends read: x0 and x0 + 1 wrapping, y0 and y0 + 1 clamped, in the H by W CV_8UC1 lens index
// on the GPU): no pixel takes more lenses. Downloads the index; host work over W * H cells.
int lensIndexBound(const gpu::GpuMat& index, int W, int H);
int cubeAlphaBlendLogoTexture(const std::vector<cudaTextureObject_t>& images, gpu::GpuMat& out,
                              cudaTextureObject_t logo, cudaTextureObject_t logoAlpha, cudaTextureObject_t map,
                              cudaTextureObject_t alpha, cudaTextureObject_t index, const gpu::GpuMat& rotation,
                              int W, int H, int imageCols, int imageRows, int logoCols, int logoRows,
                              LensArray* kept = nullptr);
int cubeAlphaBlendLogoImage(const std::vector<gpu::GpuMat>& images, gpu::GpuMat& out, const gpu::GpuMat& logo,
                            const gpu::GpuMat& logoAlpha, const gpu::GpuMat& map, const gpu::GpuMat& alpha,
                            const gpu::GpuMat& index, const gpu::GpuMat& rotation, int W, int H, int imageCols,
                            int imageRows, int logoCols, int logoRows, LensArray* kept = nullptr);

// ---- Two planes in one pass -------------------------------------------------------------------
//
// The chroma planes of planar 4:2:0: two CV_8UC1 output planes of one size blended in one launch,
// which takes each pixel's lens bits, weights (or lens-weight table entries) and lens positions
// once and reads the lens images of both planes. Each plane comes out bit for bit as the
// single-plane wrappers above make it with the same arguments, logo included. `images` holds
// plane 0's n lens entries, then plane 1's (2n, all CV_8UC1 on the image path; on the texture
// path both planes' lens images are imageCols by imageRows). `transform` SPHERE (lensWeights as
// above) or CUBE; any other draws nothing. Default stream; waits for the device. Return 0.

// The two output planes and the logo of each: textures on the texture path, images (the logo
// CV_8UC1, its alpha CV_8UC1) on the image path, and its size; no logo: handles 0, empty
// images, size 0 by 0.
struct PlanePair {
  gpu::GpuMat out[2];
  cudaTextureObject_t logoTexture[2] = {0, 0}, logoAlphaTexture[2] = {0, 0};
  gpu::GpuMat logo[2], logoAlpha[2];
  int logoCols[2] = {0, 0}, logoRows[2] = {0, 0};
};

int alphaBlendLogoTexturePair(const std::vector<cudaTextureObject_t>& images, PlanePair& planes,
                              TRANSFORMTYPE transform, cudaTextureObject_t map, cudaTextureObject_t alpha,
                              cudaTextureObject_t index, cudaTextureObject_t sphereMap, const gpu::GpuMat& rotation,
                              int W, int H, int imageCols, int imageRows,
                              const LensWeightTable& lensWeights = LensWeightTable(), LensArray* kept = nullptr);
int alphaBlendLogoImagePair(const std::vector<gpu::GpuMat>& images, PlanePair& planes, TRANSFORMTYPE transform,
                            const gpu::GpuMat& map, const gpu::GpuMat& alpha, const gpu::GpuMat& index,
                            const gpu::GpuMat& sphereMap, const gpu::GpuMat& rotation, int W, int H,
                            const LensWeightTable& lensWeights = LensWeightTable(), LensArray* kept = nullptr);

// Blend of a three-channel 8-bit output of outWidth by outHeight (its size, asserted) from n lens
// images (CV_8UC3) through per-lens tables at the output's size: maps[k] (CV_32FC2, normalised
// lens coordinates) and alphas[k] (CV_32FC1). Output pixel (x, y) = the sum over the lenses whose
// weight alphas[k](y, x) is positive of lens k sampled at maps[k](y, x), as the blend kernels
// sample lens images, times that weight, divided by the sum of the weights (0 where no lens
// weighs), rounded. Then row 1 is copied over row 0 and row outHeight - 2 over row
// outHeight - 1 (when there are two rows). Default stream; waits for the device. Returns 0.
// The blender does not use it.
int alphaBlend(const std::vector<gpu::GpuMat>& images, gpu::GpuMat& outImage, const std::vector<gpu::GpuMat>& maps,
               const std::vector<gpu::GpuMat>& alphas, int outWidth, int outHeight);

// Reads a four-channel texture made with normalised coordinates (float4 texels, or 8-bit or
// 16-bit ones read as normalised floats) into `image` (CV_32FC4, asserted): pixel (x, y) is the
// texture fetched at ((x + 0.5) / columns, (y + 0.5) / rows), so an image of the texture's size
// receives its texels and another size the texture stretched over it, filtered and addressed as
// the texture was made. Default stream; waits for the device. A texture handle of 0 reads
// nothing. The blender does not use it.
void textureImage(cudaTextureObject_t texture, gpu::GpuMat& image);

__global__ void kernel_alphaBlend(const gpu::PtrStepSz<uchar3>* images, const gpu::PtrStepSz<float2>* maps,
                                  const gpu::PtrStepSz<float>* alphas, gpu::PtrStepSz<uchar3> out, int outWidth,
                                  int outHeight, int n);
__global__ void kernel_textureImage(cudaTextureObject_t texture, gpu::PtrStepSz<float4> image);

// A lens-weight table as the kernels read it.
struct TableView {
  gpu::PtrStepSz<unsigned char> lenses;
  gpu::PtrStepSz<float> weights;
};

// What every pixel of an equirectangular plane blended from a lens-weight table shares, worked
// out once per launch: the steps x = W / C and y = (H - 1) / (R - 1) of the map position
// (j * x, i * y) of output pixel (j, i), and the table's slot count.
struct TableSteps {
  float x, y;
  int slots;
};

// ---- Blend kernels ----------------------------------------------------------------------------
// The seven integers of every blend kernel: W, H, lens image columns and rows, logo columns and
// rows, lens count n.

#define ORV_TEMPLATE_BLEND_KERNELS(Name, T)                                                                      \
  __global__ void kernel_alphaBlendLogoTexture##Name(                                                          \
      const cudaTextureObject_t* images, gpu::PtrStepSz<T> out, cudaTextureObject_t logo,                      \
      cudaTextureObject_t logoAlpha, cudaTextureObject_t map, cudaTextureObject_t alpha,                       \
      cudaTextureObject_t index, cudaTextureObject_t sphereMap, gpu::PtrStepSz<float> rotation, int W, int H,  \
      int imageCols, int imageRows, int logoCols, int logoRows, int n);                                        \
  __global__ void kernel_alphaBlendLogo##Name(                                                                 \
      const gpu::PtrStepSz<T>* images, gpu::PtrStepSz<T> out, gpu::PtrStepSz<T> logo,                         \
      gpu::PtrStepSz<unsigned char> logoAlpha, gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float> alpha,        \
      gpu::PtrStepSz<unsigned char> index, gpu::PtrStepSz<float4> sphereMap, gpu::PtrStepSz<float> rotation,   \
      int W, int H, int imageCols, int imageRows, int logoCols, int logoRows, int n);                          \
  __global__ void kernel_cubeAlphaBlendLogo##Name(                                                             \
      const gpu::PtrStepSz<T>* images, gpu::PtrStepSz<T> out, gpu::PtrStepSz<T> logo,                         \
      gpu::PtrStepSz<unsigned char> logoAlpha, gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float> alpha,        \
      gpu::PtrStepSz<unsigned char> index, gpu::PtrStepSz<float> rotation, int W, int H, int imageCols,        \
      int imageRows, int logoCols, int logoRows, int n);

// Cube output through textures: 8-bit outputs only.
#define ORV_TEMPLATE_CUBE_TEXTURE_KERNEL(Name, T)                                                                \
  __global__ void kernel_cubeAlphaBlendLogoTexture##Name(                                                      \
      const cudaTextureObject_t* images, gpu::PtrStepSz<T> out, cudaTextureObject_t logo,                      \
      cudaTextureObject_t logoAlpha, cudaTextureObject_t map, cudaTextureObject_t alpha,                       \
      cudaTextureObject_t index, gpu::PtrStepSz<float> rotation, int W, int H, int imageCols, int imageRows,   \
      int logoCols, int logoRows, int n);

ORV_TEMPLATE_BLEND_KERNELS(Uchar, unsigned char)
ORV_TEMPLATE_BLEND_KERNELS(Uchar2, uchar2)
ORV_TEMPLATE_BLEND_KERNELS(Uchar3, uchar3)
ORV_TEMPLATE_BLEND_KERNELS(Uchar4, uchar4)
ORV_TEMPLATE_BLEND_KERNELS(Ushort, unsigned short)  // the cube one is launched by no wrapper
ORV_TEMPLATE_CUBE_TEXTURE_KERNEL(Uchar, unsigned char)
ORV_TEMPLATE_CUBE_TEXTURE_KERNEL(Uchar2, uchar2)
ORV_TEMPLATE_CUBE_TEXTURE_KERNEL(Uchar3, uchar3)
ORV_TEMPLATE_CUBE_TEXTURE_KERNEL(Uchar4, uchar4)
#undef ORV_TEMPLATE_CUBE_TEXTURE_KERNEL
#undef ORV_TEMPLATE_BLEND_KERNELS

// Two planes in one pass (alphaBlendLogo*Pair). Leading parameters: the lens entries (plane 0's
// n, then plane 1's), the two outputs, each plane's logo and logo alpha, and the map; trailing:
// W and H (after the table and its steps, or the rotation), then, on the texture path, the lens
// image columns and rows, then each plane's logo columns and rows and the lens count n.
#define ORV_TEMPLATE_PAIR_TEXTURE_LEAD                                                                         \
  const cudaTextureObject_t* images, gpu::PtrStepSz<unsigned char> out0, gpu::PtrStepSz<unsigned char> out1, \
      cudaTextureObject_t logo0, cudaTextureObject_t logoAlpha0, cudaTextureObject_t logo1,                  \
      cudaTextureObject_t logoAlpha1, cudaTextureObject_t map
#define ORV_TEMPLATE_PAIR_IMAGE_LEAD                                                                           \
  const gpu::PtrStepSz<unsigned char>* images, gpu::PtrStepSz<unsigned char> out0,                           \
      gpu::PtrStepSz<unsigned char> out1, gpu::PtrStepSz<unsigned char> logo0,                               \
      gpu::PtrStepSz<unsigned char> logoAlpha0, gpu::PtrStepSz<unsigned char> logo1,                         \
      gpu::PtrStepSz<unsigned char> logoAlpha1, gpu::PtrStepSz<float2> map
#define ORV_TEMPLATE_PAIR_LOGO_SIZES int logoCols0, int logoRows0, int logoCols1, int logoRows1, int n

__global__ void kernel_alphaBlendLogoTextureUcharPair(ORV_TEMPLATE_PAIR_TEXTURE_LEAD, cudaTextureObject_t alpha,
                                                      cudaTextureObject_t index, cudaTextureObject_t sphereMap,
                                                      gpu::PtrStepSz<float> rotation, int W, int H, int imageCols,
                                                      int imageRows, ORV_TEMPLATE_PAIR_LOGO_SIZES);
__global__ void kernel_alphaBlendLogoTextureUcharPairTable(ORV_TEMPLATE_PAIR_TEXTURE_LEAD,
                                                           TableView table, TableSteps steps, int W,
                                                           int H, int imageCols, int imageRows,
                                                           ORV_TEMPLATE_PAIR_LOGO_SIZES);
__global__ void kernel_cubeAlphaBlendLogoTextureUcharPair(ORV_TEMPLATE_PAIR_TEXTURE_LEAD, cudaTextureObject_t alpha,
                                                          cudaTextureObject_t index, gpu::PtrStepSz<float> rotation,
                                                          int W, int H, int imageCols, int imageRows,
                                                          ORV_TEMPLATE_PAIR_LOGO_SIZES);
__global__ void kernel_alphaBlendLogoUcharPair(ORV_TEMPLATE_PAIR_IMAGE_LEAD, gpu::PtrStepSz<float> alpha,
                                               gpu::PtrStepSz<unsigned char> index, gpu::PtrStepSz<float4> sphereMap,
                                               gpu::PtrStepSz<float> rotation, int W, int H,
                                               ORV_TEMPLATE_PAIR_LOGO_SIZES);
__global__ void kernel_alphaBlendLogoUcharPairTable(ORV_TEMPLATE_PAIR_IMAGE_LEAD, TableView table,
                                                    TableSteps steps, int W, int H, ORV_TEMPLATE_PAIR_LOGO_SIZES);
__global__ void kernel_cubeAlphaBlendLogoUcharPair(ORV_TEMPLATE_PAIR_IMAGE_LEAD, gpu::PtrStepSz<float> alpha,
                                                   gpu::PtrStepSz<unsigned char> index,
                                                   gpu::PtrStepSz<float> rotation, int W, int H,
                                                   ORV_TEMPLATE_PAIR_LOGO_SIZES);

}  // namespace cuda_orv_template
}  // namespace orv
