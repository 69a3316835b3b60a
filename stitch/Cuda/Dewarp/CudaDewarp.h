#pragma once

// Fisheye maps, the lens index and remapping on the GPU (namespace orv::cuda_orv).
//
// Every wrapper launches blocks of 16 by 16 threads over the region it fills, on the given
// stream; on the null stream it waits for the whole device before it returns, on any other
// stream it returns at once (temporaries it made for the launch are released only once the
// launch has finished). A refused launch or a failed CUDA call writes one ERROR line through
// the library log.
//
// Maps are CV_32FC2 (x, y). The fisheye maps built here are normalised by the lens image's
// width and height themselves (x / width, y / height) or hold pixels (getMap); the remaps read
// normalised maps back by multiplying by width - 1 and height - 1 (mapImageNorm), or through a
// texture in [0, 1) across the image (mapImageTexture, mapImageTex).

#include <vector>

#include "Dewarp/DewarpTypes.h"
#include "Transform/Transform.h"
#include "orv_gpu.h"

namespace orv {
namespace cuda_orv {

// ---- Lens maps ------------------------------------------------------------------------------

// Fisheye-to-sphere map of one lens, normalised. Map row r lies at polar angle r * pi / mapHeight
// from +z, column c at azimuth 2 * pi - c * 2 * pi / mapWidth; `rotation` (3 by 3 CV_32F,
// row-major) turns a direction into the lens's frame. Fills regionWidth by regionHeight
// elements of `map` for the directions at map row y + regionY, column x + regionX (a region
// of 0 width or height means the whole map); `map` is the view starting at the region's
// corner. An element whose direction lies outside the field of view keeps its value; one that
// falls outside the lens image becomes (0, 0). fov 0 means the lens type's own field of view;
// another fov narrows the field-of-view test only, never the scaling of the lens polynomial.
void getMapNorm(gpu::GpuMat& map, float cx, float cy, float radius, int imageWidth, int imageHeight, int mapWidth,
                int mapHeight, int lensType, gpu::GpuMat& rotation, int regionX, int regionY, int regionWidth,
                int regionHeight, float unused, float fov, const gpu::Stream& stream);

// As getMapNorm, in pixels of an image of imageWidth by imageHeight whose circle (cx, cy,
// radius) was calibrated on a picture of calibWidth by calibHeight. Kept where
// 0 <= x < imageWidth - 1 and 0 <= y < imageHeight - 1, else (0, 0).
void getMap(gpu::GpuMat& map, float cx, float cy, float radius, int calibWidth, int calibHeight, int imageWidth,
            int imageHeight, int mapWidth, int mapHeight, int lensType, gpu::GpuMat& rotation, int regionX, int regionY,
            int regionWidth, int regionHeight, float unused, float fov, const gpu::Stream& stream);

// Rectilinear view of outputWidth by outputHeight pixels looking along -x, of half width
// outputFov / 90, into the lens picture (pixels of an image of imageWidth by imageHeight).
// The view is turned by Ry(pitch + 90) Rz(yaw) Rx(roll) Rz(extraYaw) and then by `rotation`
// when that is not empty. Returns the CUDA error of the launch.
cudaError_t cudaGetMapRect(gpu::GpuMat map, _LenParam& lens, _Euler& euler, int imageWidth, int imageHeight,
                           int outputWidth, int outputHeight, float outputFov, gpu::GpuMat rotation, float extraYaw,
                           const gpu::Stream& stream);

// One cube face of faceSize by faceSize into an equirectangular image of width by height:
// sphere pixels, or fractions of width and height for a NORMALIZED map type. `rotation`
// (3 by 3 CV_32F) turns the face directions; an empty one leaves them as they are.
void cuda_getMapCube(gpu::GpuMat& map, int width, int height, int faceSize, CUBETYPE face, MAPTYPE mapType,
                     const gpu::GpuMat& rotation, const gpu::Stream& stream);

// ---- Lens index -----------------------------------------------------------------------------

// Lens index of the masks (CV_32FC1, all of one size): bit k of index(y, x) is set where
// mask k is positive (a NaN is not). Only masks 0 to 7 have a bit. An empty index is created
// as height by width CV_8UC1; the index is cleared first.
void getAlphaIndex(const std::vector<gpu::GpuMat>& alphas, gpu::GpuMat& index, int width, int height,
                   const gpu::Stream& stream);

// ---- Remapping ------------------------------------------------------------------------------

// out(y, x) = src at the normalised position map(y, x), the map stretched over the output when
// sizes differ; both the map and the source are read bilinearly with clamped edges, results
// truncated. Output types CV_8UC1 and CV_8UC2 (same type as src, preallocated); any other
// prints "not supported mapImageNorm type" and leaves the output as it was.
void mapImageNorm(const gpu::GpuMat& src, gpu::GpuMat& out, const gpu::GpuMat& map, gpu::Stream& stream);

// out(y, x) = the source texture (normalised-float reads, normalised coordinates, linear
// filtering, clamped) at map(y, x), a position in [0, 1) across the source of srcWidth by
// srcHeight; rounded to the nearest integer. The map has the output's size. Output types
// CV_8UC1, CV_8UC2, CV_8UC3 (from a four-channel texture), CV_8UC4 and CV_16UC1.
void mapImageTexture(const unsigned long long& srcTexture, gpu::GpuMat& out, const gpu::GpuMat& map,
                     const int& srcWidth, const int& srcHeight, gpu::Stream& stream);

// As mapImageTexture, with a map of any size (CV_32FC2) stretched over the output and
// interpolated through a texture of its own. Output types CV_8UC1, CV_8UC2 and CV_16UC1.
void mapImageTex(const unsigned long long& srcTexture, gpu::GpuMat& out, const gpu::GpuMat& map,
                 const int& srcWidth, const int& srcHeight, gpu::Stream& stream);

// The texture mapImageTex reads a map through (clamped, linear, element-type reads, normalised
// coordinates), over the map's memory; 0 (and one ERROR line naming `what`) when it cannot be
// made. The caller destroys it.
cudaTextureObject_t createMapTexture(const gpu::GpuMat& map, const char* what);

// As mapImageTex, through a map texture made by createMapTexture over a map of mapWidth by
// mapHeight, which the caller keeps (and destroys once the launch has finished).
void mapImageTex(const unsigned long long& srcTexture, gpu::GpuMat& out, const unsigned long long& mapTexture,
                 int mapWidth, int mapHeight, int srcWidth, int srcHeight, gpu::Stream& stream);

// The positions the remaps above read from a map stretched over an output of the size of
// `positions` (CV_32FC2, preallocated), one per output pixel: stretchMapTex makes exactly the map
// read of mapImageTex (through a texture of createMapTexture over a map of mapWidth by
// mapHeight), stretchMapNorm exactly that of mapImageNorm. mapImageTexture (mapImageNorm) over
// the positions then gives the bytes mapImageTex (mapImageNorm) gives over the map.
void stretchMapTex(const unsigned long long& mapTexture, int mapWidth, int mapHeight, gpu::GpuMat& positions,
                   gpu::Stream& stream);

// mapImageTexture over `positions` followed by cuda_optflow::resize (INTER_AREA) down to the size
// of `out` (CV_8UC1, preallocated), in one pass: the same bytes, the full-size picture never
// stored. Each thread makes up to kAreaPixels neighbouring pixels of `out`. False (and nothing
// launched) where that resize would not shrink by area, or a thread's pixels would lie over more
// than kAreaCols full columns; the caller then takes the two steps.
bool mapImageTextureArea(const unsigned long long& srcTexture, gpu::GpuMat& out, const gpu::GpuMat& positions,
                         int srcWidth, int srcHeight, gpu::Stream& stream);
constexpr int kAreaPixels = kPixelLanes;
constexpr int kAreaCols = 2 * kPixelLanes;
void stretchMapNorm(const gpu::GpuMat& map, gpu::GpuMat& positions, gpu::Stream& stream);

// out(y, x) = src at the pixel position map(y, x) (the map has the output's size), the second
// column and row wrapping at the right and bottom edges; positions are clamped to the picture's
// pixels, so no tap reads outside it.
// One or three 8-bit channels. Prints "cn:<channels>" on every call.
void mapImage(const gpu::GpuMat& src, gpu::GpuMat& out, const gpu::GpuMat& map, gpu::Stream& stream);

// ---- Kernels --------------------------------------------------------------------------------

__global__ void kernel_getMapNorm(gpu::PtrStepSz<float2> map, float cx, float cy, int imageWidth, int imageHeight,
                                  float k, int regionX, int regionY, int regionWidth, int regionHeight, int mapWidth,
                                  int mapHeight, float fov, int lensType, gpu::PtrStep<float> rotation);
__global__ void kernel_getMap(gpu::PtrStepSz<float2> map, float cx, float cy, float sx, float sy, int imageWidth,
                              int imageHeight, float k, int regionX, int regionY, int regionWidth, int regionHeight,
                              int mapWidth, int mapHeight, float fov, int lensType, gpu::PtrStep<float> rotation);
__global__ void kernerl_getMapRect(gpu::PtrStepSz<float2> map, float sx, float sy, float k, float cx, float cy,
                                   float radius, int lensWidth, int lensHeight, float lensFov, int lensType,
                                   int lensesPerImage, int imageWidth, int imageHeight, int outputWidth,
                                   int outputHeight, int f, gpu::PtrStep<float> rotation);
__global__ void kernel_getMapCube(gpu::PtrStepSz<float2> map, int width, int height, int faceSize, int face,
                                  int mapType, gpu::PtrStep<float> rotation, bool rotate);
__global__ void kernel_getAlphaIndex(const gpu::PtrStepSz<float>* alphas, gpu::PtrStepSz<unsigned char> index,
                                     int count);

__global__ void kernel_mapImageNorm_uchar(gpu::PtrStepSz<unsigned char> src, gpu::PtrStepSz<unsigned char> out,
                                          gpu::PtrStepSz<float2> map);
__global__ void kernel_mapImageNorm_uchar2(gpu::PtrStepSz<uchar2> src, gpu::PtrStepSz<uchar2> out,
                                           gpu::PtrStepSz<float2> map);
__global__ void kernel_mapImageNorm_uchar3(gpu::PtrStepSz<uchar3> src, gpu::PtrStepSz<uchar3> out,
                                           gpu::PtrStepSz<float2> map);
__global__ void kernel_mapImageNorm_ushort(gpu::PtrStepSz<unsigned short> src, gpu::PtrStepSz<unsigned short> out,
                                           gpu::PtrStepSz<float2> map);

__global__ void kernel_mapImageTextureAreaUchar(cudaTextureObject_t src, gpu::PtrStepSz<unsigned char> out,
                                                gpu::PtrStepSz<float2> positions, int srcWidth, int srcHeight,
                                                float ifx, float ify, int pixels);
__global__ void kernel_mapImageTextureUchar(cudaTextureObject_t src, gpu::PtrStepSz<unsigned char> out,
                                            gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight);
__global__ void kernel_mapImageTextureUchar2(cudaTextureObject_t src, gpu::PtrStepSz<uchar2> out,
                                             gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight);
__global__ void kernel_mapImageTextureUchar3(cudaTextureObject_t src, gpu::PtrStepSz<uchar3> out,
                                             gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight);
__global__ void kernel_mapImageTextureUchar4(cudaTextureObject_t src, gpu::PtrStepSz<uchar4> out,
                                             gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight);
__global__ void kernel_mapImageTextureUshort(cudaTextureObject_t src, gpu::PtrStepSz<unsigned short> out,
                                             gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight);

__global__ void kernel_stretchMapTex(cudaTextureObject_t map, gpu::PtrStepSz<float2> positions, int mapWidth,
                                     int mapHeight);
__global__ void kernel_stretchMapNorm(gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float2> positions);

__global__ void kernel_mapImageTexUchar(cudaTextureObject_t src, gpu::PtrStepSz<unsigned char> out,
                                        cudaTextureObject_t map, int srcWidth, int srcHeight, int mapWidth,
                                        int mapHeight);
__global__ void kernel_mapImageTexUchar2(cudaTextureObject_t src, gpu::PtrStepSz<uchar2> out, cudaTextureObject_t map,
                                         int srcWidth, int srcHeight, int mapWidth, int mapHeight);
__global__ void kernel_mapImageTexUshort(cudaTextureObject_t src, gpu::PtrStepSz<unsigned short> out,
                                         cudaTextureObject_t map, int srcWidth, int srcHeight, int mapWidth,
                                         int mapHeight);

__global__ void kernel_mapImage_uchar(gpu::PtrStepSz<unsigned char> src, gpu::PtrStepSz<unsigned char> out,
                                      gpu::PtrStepSz<float2> map);
__global__ void kernel_mapImage_uchar3(gpu::PtrStepSz<uchar3> src, gpu::PtrStepSz<uchar3> out,
                                       gpu::PtrStepSz<float2> map);

}  // namespace cuda_orv
}  // namespace orv
