// Fisheye maps, the lens index and remapping on the GPU: host wrappers and their kernels.

#include "Cuda/Dewarp/CudaDewarp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/Dewarp/CudaLanes.cuh"
#include "Cuda/Dewarp/CudaLens.cuh"
#include "Cuda/Dewarp/CudaSampler.cuh"
#include "Cuda/Dewarp/CudaTexture.h"
#include "Cuda/OpticalFlow/CudaOptFlowPixel.cuh"
#include "Lens.h"
#include "OrvAssert.h"
#include "Transform/Transform.h"

namespace orv {
namespace cuda_orv {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = 2.f * kPiF;

const dim3 kBlock(16, 16);

dim3 gridOver(int width, int height) {
  return dim3((width + kBlock.x - 1) / kBlock.x, (height + kBlock.y - 1) / kBlock.y);
}

// The grid of the kernels that take kPixelLanes pixels of a row per thread.
dim3 lanesGridOver(int width, int height) { return cuda_lanes::lanesGrid(width, height, kBlock); }

// True when nothing is to be launched over a width by height region (a grid of 0 blocks is a
// refused launch, not an empty one).
bool emptyRegion(int width, int height) { return width <= 0 || height <= 0; }

// Makes sure a launch on `stream` has finished before the caller releases what it used: the
// null stream has been waited for already by ORV_CUDA_LAUNCHED.
void finishBeforeRelease(cudaStream_t stream, const char* what) {
  if (stream != nullptr) ORV_CUDA_CHECK(cudaStreamSynchronize(stream), what);
}

// ---- Device helpers -------------------------------------------------------------------------

__device__ __forceinline__ bool threadPixel(int width, int height, int& x, int& y) {
  x = blockIdx.x * blockDim.x + threadIdx.x;
  y = blockIdx.y * blockDim.y + threadIdx.y;
  return x < width && y < height;
}

// The first of the thread's kPixelLanes pixels and its row; false past the region.
__device__ __forceinline__ bool threadLanes(int width, int height, int& x0, int& y) {
  int end;
  return cuda_lanes::threadLanes(width, height, x0, end, y);
}

// d = R * v, each row summed left to right.
__device__ __forceinline__ void turn(const gpu::PtrStep<float>& R, const float* v, float* d) {
  for (int r = 0; r < 3; ++r) {
    const float* m = R.ptr(r);
    d[r] = (m[0] * v[0] + m[1] * v[1]) + m[2] * v[2];
  }
}

// Direction of equirectangular map element (row, col): polar angle row * pi / rowSteps (in
// double precision), azimuth 2 * pi - col * 2 * pi / mapWidth. The sphere maps of the blenders
// take rowSteps = height - 1 (first and last rows on the poles); a pixel map takes the height.
// The polar angle's sine and cosine belong to the row: mapDirectionAt takes them made once.
__device__ __forceinline__ float mapPolar(int row, int rowSteps) { return static_cast<float>(row * kPi / rowSteps); }
__device__ __forceinline__ void mapDirectionAt(float sinPolar, float cosPolar, int col, int mapWidth, float* v) {
  const float azimuth = kTwoPiF - static_cast<float>(col) * kTwoPiF / static_cast<float>(mapWidth);
  v[0] = sinPolar * cosf(azimuth);
  v[1] = sinPolar * sinf(azimuth);
  v[2] = cosPolar;
}
__device__ __forceinline__ void mapDirection(int row, int col, int mapWidth, int rowSteps, float* v) {
  const float polar = mapPolar(row, rowSteps);
  mapDirectionAt(sinf(polar), cosf(polar), col, mapWidth, v);
}

// Turns the direction v into the lens frame and projects it through the lens model: the
// circle-centred offset (cos(phi) * r, sin(phi) * r). False outside half the field of view.
__device__ __forceinline__ bool lensOffset(const gpu::PtrStep<float>& R, const float* v, float k, float fov,
                                           int lensType, float& ox, float& oy) {
  float d[3];
  turn(R, v, d);
  const float n = sqrtf((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
  d[0] /= n;
  d[1] /= n;
  d[2] /= n;
  const float theta = acosf(d[2]) * 180.f / kPiF;
  if (!(theta <= fov / 2 && theta >= 0.f)) return false;  // also a direction that is not a number
  const float phi = atan2f(d[1], d[0]);
  const float r = k * cuda_fov2Radius1(theta, lensType);
  ox = cosf(phi) * r;
  oy = sinf(phi) * r;
  return true;
}

}  // namespace

// ---- Lens maps ------------------------------------------------------------------------------

// kPixelLanes pixels of a row per thread, which makes the row's polar sine and cosine once.
__global__ void kernel_getMapNorm(gpu::PtrStepSz<float2> map, float cx, float cy, int imageWidth, int imageHeight,
                                  float k, int regionX, int regionY, int regionWidth, int regionHeight, int mapWidth,
                                  int mapHeight, float fov, int lensType, gpu::PtrStep<float> rotation) {
  const int width = min(regionWidth, map.cols);
  int x0, end, y;
  if (!cuda_lanes::threadLanes(width, min(regionHeight, map.rows), x0, end, y)) return;
  // Rows on the grid of the sphere direction map, so that the map meets the blenders' weights.
  const float polar = mapPolar(y + regionY, max(mapHeight - 1, 1));
  const float sinPolar = sinf(polar), cosPolar = cosf(polar);
  for (int x = x0; x < end; ++x) {
    float v[3], ox, oy;
    mapDirectionAt(sinPolar, cosPolar, x + regionX, mapWidth, v);
    if (!lensOffset(rotation, v, k, fov, lensType, ox, oy)) continue;
    // Written even beyond the picture's border: a reader clamps it to the nearest edge pixel, as
    // on the CPU, where a (0, 0) would take the picture's corner.
    map(y, x) = make_float2((ox + cx) / static_cast<float>(imageWidth), (oy + cy) / static_cast<float>(imageHeight));
  }
}

__global__ void kernel_getMap(gpu::PtrStepSz<float2> map, float cx, float cy, float sx, float sy, int imageWidth,
                              int imageHeight, float k, int regionX, int regionY, int regionWidth, int regionHeight,
                              int mapWidth, int mapHeight, float fov, int lensType, gpu::PtrStep<float> rotation) {
  int x, y;
  if (!threadPixel(min(regionWidth, map.cols), min(regionHeight, map.rows), x, y)) return;
  float v[3], ox, oy;
  mapDirection(y + regionY, x + regionX, mapWidth, mapHeight, v);
  if (!lensOffset(rotation, v, k, fov, lensType, ox, oy)) return;
  const float u = (ox + cx) * sx;
  const float w = (oy + cy) * sy;
  const bool inside = u >= 0.f && u < static_cast<float>(imageWidth - 1) && w >= 0.f &&
                      w < static_cast<float>(imageHeight - 1);
  map(y, x) = inside ? make_float2(u, w) : make_float2(0.f, 0.f);
}

namespace {

// Field of view for the test (fov, or the type's own when 0) and the polynomial scale k, which
// always puts the type's own half field of view on the circle radius.
void lensScale(int lensType, float radius, float& fov, float& k) {
  const float fov0 = static_cast<float>(Lens::getFov(lensType));
  if (fov == 0) fov = fov0;
  k = radius / fov2Radius<float>(fov0 / 2, lensType);
}

void wholeMapIfEmpty(int mapWidth, int mapHeight, int& x, int& y, int& width, int& height) {
  if (width != 0 && height != 0) return;
  x = 0;
  y = 0;
  width = mapWidth;
  height = mapHeight;
}

}  // namespace

void getMapNorm(gpu::GpuMat& map, float cx, float cy, float radius, int imageWidth, int imageHeight, int mapWidth,
                int mapHeight, int lensType, gpu::GpuMat& rotation, int regionX, int regionY, int regionWidth,
                int regionHeight, float /*unused*/, float fov, const gpu::Stream& stream) {
  float k;
  lensScale(lensType, radius, fov, k);
  wholeMapIfEmpty(mapWidth, mapHeight, regionX, regionY, regionWidth, regionHeight);
  if (emptyRegion(regionWidth, regionHeight)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_getMapNorm, lanesGridOver(regionWidth, regionHeight), kBlock, 0, cs)
  (map, cx, cy, imageWidth, imageHeight, k, regionX, regionY, regionWidth, regionHeight, mapWidth, mapHeight, fov,
   lensType, rotation);
  ORV_CUDA_LAUNCHED("kernel_getMapNorm", cs);
}

void getMap(gpu::GpuMat& map, float cx, float cy, float radius, int calibWidth, int calibHeight, int imageWidth,
            int imageHeight, int mapWidth, int mapHeight, int lensType, gpu::GpuMat& rotation, int regionX, int regionY,
            int regionWidth, int regionHeight, float /*unused*/, float fov, const gpu::Stream& stream) {
  float k;
  lensScale(lensType, radius, fov, k);
  const float sx = static_cast<float>(imageWidth) / static_cast<float>(calibWidth);
  const float sy = static_cast<float>(imageHeight) / static_cast<float>(calibHeight);
  wholeMapIfEmpty(mapWidth, mapHeight, regionX, regionY, regionWidth, regionHeight);
  if (emptyRegion(regionWidth, regionHeight)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_getMap, gridOver(regionWidth, regionHeight), kBlock, 0, cs)
  (map, cx, cy, sx, sy, imageWidth, imageHeight, k, regionX, regionY, regionWidth, regionHeight, mapWidth, mapHeight,
   fov, lensType, rotation);
  ORV_CUDA_LAUNCHED("kernel_getMap", cs);
}

// ---- Rectilinear view -----------------------------------------------------------------------

__global__ void kernerl_getMapRect(gpu::PtrStepSz<float2> map, float sx, float sy, float k, float cx, float cy,
                                   float /*radius*/, int lensWidth, int /*lensHeight*/, float lensFov, int lensType,
                                   int lensesPerImage, int imageWidth, int imageHeight, int outputWidth,
                                   int outputHeight, int f, gpu::PtrStep<float> rotation) {
  int x, y;
  if (!threadPixel(min(outputWidth, map.cols), min(outputHeight, map.rows), x, y)) return;
  const float focal = static_cast<float>(f);
  const float v[3] = {-1.f, static_cast<float>(2 * x - outputWidth) / focal,
                      static_cast<float>(outputHeight - 2 * y) / focal};
  float2 point = make_float2(0.f, 0.f);
  float ox, oy;
  if ((lensesPerImage == 1 || lensesPerImage == 2) && lensOffset(rotation, v, k, lensFov, lensType, ox, oy)) {
    const float px = (ox + cx) * sx;
    const float py = (oy + cy) * sy;
    bool inside = py >= 0.f && py < static_cast<float>(imageHeight - 1);
    if (lensesPerImage == 2) {
      // Two lenses side by side: each keeps its own half, chosen by its circle centre.
      const float half = static_cast<float>(imageWidth / 2);
      if (cx < static_cast<float>(lensWidth / 2))
        inside = inside && px >= 0.f && px < half;
      else
        inside = inside && px >= half && px < static_cast<float>(imageWidth - 1);
    } else {
      inside = inside && px >= 0.f && px < static_cast<float>(imageWidth - 1);
    }
    if (inside) point = make_float2(px, py);
  }
  map(y, x) = point;
}

cudaError_t cudaGetMapRect(gpu::GpuMat map, _LenParam& lens, _Euler& euler, int imageWidth, int imageHeight,
                           int outputWidth, int outputHeight, float outputFov, gpu::GpuMat rotation, float extraYaw,
                           const gpu::Stream& stream) {
  const float r = fov2Radius<float>(lens.fov / 2, lens.type);
  const double sx = static_cast<float>(imageWidth) / static_cast<float>(lens.width);
  const double sy = static_cast<float>(imageHeight) / static_cast<float>(lens.height);
  const float k = lens.radius / r;

  cv::Mat m = cv::Mat::eye(3, 3, CV_32F);
  float* M = m.ptr<float>();
  Transform::rotPitch(euler.pitch + 90, M);
  Transform::rotYaw(euler.yaw, M);
  Transform::rotRoll(euler.roll, M);
  Transform::rotYaw(extraYaw, M);
  if (!rotation.empty()) {
    cv::Mat given;
    rotation.download(given);
    ORV_ASSERT(given.type() == CV_32FC1 && given.rows == 3 && given.cols == 3);
    cv::Mat b = given.clone();  // continuous
    Transform::mul(M, b.ptr<float>());
  }
  const gpu::GpuMat turned(m);
  const int f = static_cast<int>(outputWidth * 90.0 / outputFov);

  if (emptyRegion(outputWidth, outputHeight)) return cudaSuccess;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernerl_getMapRect, gridOver(outputWidth, outputHeight), kBlock, 0, cs)
  (map, static_cast<float>(sx), static_cast<float>(sy), k, lens.cx, lens.cy, lens.radius, lens.width, lens.height,
   lens.fov, lens.type, lens.lensesPerImage, imageWidth, imageHeight, outputWidth, outputHeight, f, turned);
  const cudaError_t error = ORV_CUDA_LAUNCHED("kernerl_getMapRect", cs);
  finishBeforeRelease(cs, "kernerl_getMapRect stream synchronize");  // `turned` is released on return
  return error;
}

// ---- Cube face ------------------------------------------------------------------------------

__global__ void kernel_getMapCube(gpu::PtrStepSz<float2> map, int width, int height, int faceSize, int face,
                                  int mapType, gpu::PtrStep<float> rotation, bool rotate) {
  int x, y;
  if (!threadPixel(min(faceSize, map.cols), min(faceSize, map.rows), x, y)) return;
  const float a = static_cast<float>((2.0 * x - faceSize) / faceSize);
  const float b = static_cast<float>((faceSize - 2.0 * y) / faceSize);
  float v[3];
  switch (face) {
    case POS_Y: v[0] = a; v[1] = 1.f; v[2] = b; break;
    case NEG_Y: v[0] = -a; v[1] = -1.f; v[2] = b; break;
    case POS_Z: v[0] = b; v[1] = a; v[2] = 1.f; break;
    case NEG_Z: v[0] = -b; v[1] = a; v[2] = -1.f; break;
    case NEG_X: v[0] = -1.f; v[1] = a; v[2] = b; break;
    case POS_X: v[0] = 1.f; v[1] = -a; v[2] = b; break;
    default: return;  // names no face: the map stays as it is
  }
  const float n = sqrtf(a * a + b * b + 1.f);
  v[0] /= n;
  v[1] /= n;
  v[2] /= n;
  float d[3] = {v[0], v[1], v[2]};
  if (rotate) turn(rotation, v, d);
  // Column 0 at azimuth 2 * pi, row 0 at the zenith; the nadir lies at row `height`, below the
  // last row, where a clamping sampler reads the bottom row.
  const float w = static_cast<float>(width);
  float px = fmodf((1.f - atan2f(d[1], d[0]) / (2.f * kPiF)) * w + w, w);
  float py = static_cast<float>(height) * acosf(d[2]) / kPiF;
  if (mapType == NORMALIZED) {
    px /= w;
    py /= static_cast<float>(height);
  }
  map(y, x) = make_float2(px, py);
}

void cuda_getMapCube(gpu::GpuMat& map, int width, int height, int faceSize, CUBETYPE face, MAPTYPE mapType,
                     const gpu::GpuMat& rotation, const gpu::Stream& stream) {
  if (emptyRegion(faceSize, faceSize)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_getMapCube, gridOver(faceSize, faceSize), kBlock, 0, cs)
  (map, width, height, faceSize, static_cast<int>(face), static_cast<int>(mapType), rotation, !rotation.empty());
  ORV_CUDA_LAUNCHED("kernel_getMapCube", cs);
}

// ---- Lens index -----------------------------------------------------------------------------

__global__ void kernel_getAlphaIndex(const gpu::PtrStepSz<float>* alphas, gpu::PtrStepSz<unsigned char> index,
                                     int count) {
  int x, y;
  if (!threadPixel(index.cols, index.rows, x, y)) return;
  unsigned char bits = index(y, x);
  const int lenses = min(count, 8);  // one byte holds eight lenses
  for (int k = 0; k < lenses; ++k) {
    const gpu::PtrStepSz<float> alpha = alphas[k];
    if (x < alpha.cols && y < alpha.rows && alpha(y, x) > 0.f) bits |= static_cast<unsigned char>(1u << k);
  }
  index(y, x) = bits;
}

void getAlphaIndex(const std::vector<gpu::GpuMat>& alphas, gpu::GpuMat& index, int width, int height,
                   const gpu::Stream& stream) {
  const int count = static_cast<int>(alphas.size());
  if (index.empty()) index.create(height, width, CV_8UC1);
  index.setTo(cv::Scalar::all(0));
  if (emptyRegion(width, height)) return;

  std::vector<gpu::PtrStepSz<float>> views;
  views.reserve(alphas.size());
  for (const gpu::GpuMat& alpha : alphas) views.push_back(alpha);
  gpu::PtrStepSz<float>* deviceViews = nullptr;
  if (count > 0) {
    const size_t bytes = sizeof(gpu::PtrStepSz<float>) * static_cast<size_t>(count);
    if (ORV_CUDA_CHECK(cudaMalloc(&deviceViews, bytes), "getAlphaIndex cudaMalloc") != cudaSuccess) return;
    if (ORV_CUDA_CHECK(cudaMemcpy(deviceViews, views.data(), bytes, cudaMemcpyHostToDevice),
                       "getAlphaIndex cudaMemcpy") != cudaSuccess) {
      cudaFree(deviceViews);
      return;
    }
  }
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_getAlphaIndex, gridOver(width, height), kBlock, 0, cs)(deviceViews, index, count);
  ORV_CUDA_LAUNCHED("kernel_getAlphaIndex", cs);
  finishBeforeRelease(cs, "getAlphaIndex stream synchronize");
  if (deviceViews != nullptr) ORV_CUDA_CHECK(cudaFree(deviceViews), "getAlphaIndex cudaFree");
}

// ---- Normalised remap -----------------------------------------------------------------------

namespace {

// Normalised source position of output pixel (x, y): the map element itself when the map has
// the output's size, else the map sampled bilinearly (clamped) at
// (x * map columns / output columns, y * map rows / output rows).
__device__ __forceinline__ float2 normalizedPosition(const gpu::PtrStepSz<float2>& map, int x, int y, int outCols,
                                                     int outRows) {
  if (map.cols == outCols && map.rows == outRows) return map(y, x);
  const float mx = static_cast<float>(x * map.cols) / static_cast<float>(outCols);
  const float my = static_cast<float>(y * map.rows) / static_cast<float>(outRows);
  float2 uv;
  cuda_slerpFloat2_00(map, mx, my, uv, map.cols, map.rows);
  return uv;
}

__device__ __forceinline__ void sampleClamped(const gpu::PtrStepSz<unsigned char>& src, float x, float y,
                                              unsigned char& out) {
  cuda_slerpUchar_00(src, x, y, out, src.cols, src.rows);
}
__device__ __forceinline__ void sampleClamped(const gpu::PtrStepSz<uchar2>& src, float x, float y, uchar2& out) {
  cuda_slerpUchar2_00(src, x, y, out, src.cols, src.rows);
}
__device__ __forceinline__ void sampleClamped(const gpu::PtrStepSz<uchar3>& src, float x, float y, uchar3& out) {
  cuda_slerpUchar3_00(src, x, y, out, src.cols, src.rows);
}
__device__ __forceinline__ void sampleClamped(const gpu::PtrStepSz<unsigned short>& src, float x, float y,
                                              unsigned short& out) {
  cuda_slerpUshort_00(src, x, y, out, src.cols, src.rows);
}

// A normalised position (u, v) is source pixel (u * columns, v * rows), pixel centres at
// integers: the rule of the lens maps, whose builders divide by the picture's size.
template <typename T>
__device__ __forceinline__ void mapImageNormAt(const gpu::PtrStepSz<T>& src, gpu::PtrStepSz<T>& out,
                                               const gpu::PtrStepSz<float2>& map) {
  int x, y;
  if (!threadPixel(out.cols, out.rows, x, y)) return;
  const float2 uv = normalizedPosition(map, x, y, out.cols, out.rows);
  sampleClamped(src, uv.x * static_cast<float>(src.cols), uv.y * static_cast<float>(src.rows), out(y, x));
}

}  // namespace

__global__ void kernel_mapImageNorm_uchar(gpu::PtrStepSz<unsigned char> src, gpu::PtrStepSz<unsigned char> out,
                                          gpu::PtrStepSz<float2> map) {
  mapImageNormAt(src, out, map);
}

__global__ void kernel_mapImageNorm_uchar2(gpu::PtrStepSz<uchar2> src, gpu::PtrStepSz<uchar2> out,
                                           gpu::PtrStepSz<float2> map) {
  mapImageNormAt(src, out, map);
}

__global__ void kernel_mapImageNorm_uchar3(gpu::PtrStepSz<uchar3> src, gpu::PtrStepSz<uchar3> out,
                                           gpu::PtrStepSz<float2> map) {
  mapImageNormAt(src, out, map);
}

__global__ void kernel_mapImageNorm_ushort(gpu::PtrStepSz<unsigned short> src, gpu::PtrStepSz<unsigned short> out,
                                           gpu::PtrStepSz<float2> map) {
  mapImageNormAt(src, out, map);
}

void mapImageNorm(const gpu::GpuMat& src, gpu::GpuMat& out, const gpu::GpuMat& map, gpu::Stream& stream) {
  const int type = out.type();
  if (type != CV_8UC1 && type != CV_8UC2) {
    std::printf("not supported mapImageNorm type\n");
    return;
  }
  if (emptyRegion(out.cols, out.rows)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  const dim3 grid = gridOver(out.cols, out.rows);
  if (type == CV_8UC1) {
    ORV_LAUNCH(kernel_mapImageNorm_uchar, grid, kBlock, 0, cs)(src, out, map);
    ORV_CUDA_LAUNCHED("kernel_mapImageNorm_uchar", cs);
  } else {
    ORV_LAUNCH(kernel_mapImageNorm_uchar2, grid, kBlock, 0, cs)(src, out, map);
    ORV_CUDA_LAUNCHED("kernel_mapImageNorm_uchar2", cs);
  }
}

// ---- Texture remaps -------------------------------------------------------------------------

namespace {

// A texel read in normalised-float mode, t in [0, 1], back to its integer range: t * max
// rounded once (+ 0.5, truncated), saturated.
__device__ __forceinline__ unsigned char toUchar(float t) { return saturate_rz<unsigned char>(t * 255.f + 0.5f); }
__device__ __forceinline__ unsigned short toUshort(float t) {
  return saturate_rz<unsigned short>(t * 65535.f + 0.5f);
}

// The texture read type of each output type: normalised floats, three channels read as four.
template <typename T> struct Fetched;
template <> struct Fetched<unsigned char> { typedef float F; };
template <> struct Fetched<uchar2> { typedef float2 F; };
template <> struct Fetched<uchar3> { typedef float4 F; };
template <> struct Fetched<uchar4> { typedef float4 F; };
template <> struct Fetched<unsigned short> { typedef float F; };

__device__ __forceinline__ void storeFetched(float t, unsigned char& out) { out = toUchar(t); }
__device__ __forceinline__ void storeFetched(float2 t, uchar2& out) { out = make_uchar2(toUchar(t.x), toUchar(t.y)); }
__device__ __forceinline__ void storeFetched(float4 t, uchar3& out) {
  out = make_uchar3(toUchar(t.x), toUchar(t.y), toUchar(t.z));
}
__device__ __forceinline__ void storeFetched(float4 t, uchar4& out) {
  out = make_uchar4(toUchar(t.x), toUchar(t.y), toUchar(t.z), toUchar(t.w));
}
__device__ __forceinline__ void storeFetched(float t, unsigned short& out) { out = toUshort(t); }

// Pixels x0 .. x0 + kPixelLanes - 1 of row y of `out` (those left of column `width`): the
// source texture at the normalised positions uv[l] (the centre of pixel x is (x + 0.5) / width).
template <typename F>
__device__ __forceinline__ void fetchLanes(cudaTextureObject_t src, const float2* uv, int srcWidth, int srcHeight,
                                           F* f) {
  constexpr int L = kPixelLanes;
  cudaTextureObject_t t[L];
  float u[L], v[L];
  for (int l = 0; l < L; ++l) {
    t[l] = src;
    u[l] = uv[l].x + 0.5f / static_cast<float>(srcWidth);
    v[l] = uv[l].y + 0.5f / static_cast<float>(srcHeight);
  }
  tex2DLanes<L>(t, u, v, f);
}

template <typename T>
__device__ __forceinline__ void storeFetchedLanes(cudaTextureObject_t src, const float2* uv, int srcWidth,
                                                  int srcHeight, gpu::PtrStepSz<T>& out, int x0, int y, int width) {
  typename Fetched<T>::F f[kPixelLanes];
  fetchLanes(src, uv, srcWidth, srcHeight, f);
  for (int l = 0; l < kPixelLanes && x0 + l < width; ++l) storeFetched(f[l], out(y, x0 + l));
}

template <typename T>
__device__ __forceinline__ void mapImageTextureAt(cudaTextureObject_t src, gpu::PtrStepSz<T>& out,
                                                  const gpu::PtrStepSz<float2>& map, int srcWidth, int srcHeight) {
  const int width = min(out.cols, map.cols);
  int x0, y;
  if (!threadLanes(width, min(out.rows, map.rows), x0, y)) return;
  float2 uv[kPixelLanes];
  for (int l = 0; l < kPixelLanes; ++l) uv[l] = map(y, min(x0 + l, width - 1));
  storeFetchedLanes(src, uv, srcWidth, srcHeight, out, x0, y, width);
}

// The map texture, stretched over an output of outSize pixels along an axis: texel centres of
// the map meet the output's pixel corners scaled, (x / output columns + 0.5 / map columns, ...).
__device__ __forceinline__ float stretchedMapCoord(int x, int outSize, int mapSize) {
  return static_cast<float>(x) / static_cast<float>(outSize) + 0.5f / mapSize;
}

// The map read at pixels x0 .. x0 + kPixelLanes - 1 of row y of an output of outCols by
// outRows (lanes past the last column read its position again).
__device__ __forceinline__ void stretchedMapLanes(cudaTextureObject_t map, int x0, int y, int outCols, int outRows,
                                                  int mapWidth, int mapHeight, float2* uv) {
  constexpr int L = kPixelLanes;
  cudaTextureObject_t t[L];
  float u[L], v[L];
  for (int l = 0; l < L; ++l) {
    t[l] = map;
    u[l] = stretchedMapCoord(min(x0 + l, outCols - 1), outCols, mapWidth);
    v[l] = stretchedMapCoord(y, outRows, mapHeight);
  }
  tex2DLanes<L>(t, u, v, uv);
}

template <typename T>
__device__ __forceinline__ void mapImageTexAt(cudaTextureObject_t src, gpu::PtrStepSz<T>& out,
                                              cudaTextureObject_t map, int srcWidth, int srcHeight, int mapWidth,
                                              int mapHeight) {
  int x0, y;
  if (!threadLanes(out.cols, out.rows, x0, y)) return;
  float2 uv[kPixelLanes];
  stretchedMapLanes(map, x0, y, out.cols, out.rows, mapWidth, mapHeight, uv);
  storeFetchedLanes(src, uv, srcWidth, srcHeight, out, x0, y, out.cols);
}

}  // namespace

__global__ void kernel_mapImageTextureUchar(cudaTextureObject_t src, gpu::PtrStepSz<unsigned char> out,
                                            gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight) {
  mapImageTextureAt(src, out, map, srcWidth, srcHeight);
}

__global__ void kernel_mapImageTextureUchar2(cudaTextureObject_t src, gpu::PtrStepSz<uchar2> out,
                                             gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight) {
  mapImageTextureAt(src, out, map, srcWidth, srcHeight);
}

__global__ void kernel_mapImageTextureUchar3(cudaTextureObject_t src, gpu::PtrStepSz<uchar3> out,
                                             gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight) {
  mapImageTextureAt(src, out, map, srcWidth, srcHeight);
}

__global__ void kernel_mapImageTextureUchar4(cudaTextureObject_t src, gpu::PtrStepSz<uchar4> out,
                                             gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight) {
  mapImageTextureAt(src, out, map, srcWidth, srcHeight);
}

__global__ void kernel_mapImageTextureUshort(cudaTextureObject_t src, gpu::PtrStepSz<unsigned short> out,
                                             gpu::PtrStepSz<float2> map, int srcWidth, int srcHeight) {
  mapImageTextureAt(src, out, map, srcWidth, srcHeight);
}

__global__ void kernel_mapImageTextureAreaUchar(cudaTextureObject_t src, gpu::PtrStepSz<unsigned char> out,
                                                gpu::PtrStepSz<float2> positions, int srcWidth, int srcHeight,
                                                float ifx, float ify, int pixels) {
  const int x0 = (blockIdx.x * blockDim.x + threadIdx.x) * pixels;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x0 >= out.cols || y >= out.rows) return;
  const int lanes = min(pixels, out.cols - x0);
  int first[kAreaPixels], last[kAreaPixels], sum[kAreaPixels];
  for (int i = 0; i < lanes; ++i) {
    cuda_optflow::areaSpan(x0 + i, ifx, positions.cols, first[i], last[i]);
    sum[i] = 0;
  }
  int r0, r1;
  cuda_optflow::areaSpan(y, ify, positions.rows, r0, r1);
  // The full columns under the thread's pixels (mapImageTextureArea keeps them within kAreaCols).
  const int c0 = first[0], c1 = last[lanes - 1];
  for (int r = r0; r <= r1; ++r) {
    unsigned char full[kAreaCols];
    for (int c = c0; c <= c1; c += kPixelLanes) {
      float2 uv[kPixelLanes];
      for (int l = 0; l < kPixelLanes; ++l) uv[l] = positions(r, min(c + l, c1));
      float f[kPixelLanes];
      fetchLanes(src, uv, srcWidth, srcHeight, f);
      for (int l = 0; l < kPixelLanes && c + l <= c1; ++l) storeFetched(f[l], full[c + l - c0]);
    }
    for (int i = 0; i < lanes; ++i)
      for (int c = first[i]; c <= last[i]; ++c) sum[i] += full[c - c0];
  }
  for (int i = 0; i < lanes; ++i) {
    const int count = max(0, last[i] - first[i] + 1) * max(0, r1 - r0 + 1);
    if (count > 0) out(y, x0 + i) = static_cast<unsigned char>(sum[i] / count);
  }
}

__global__ void kernel_stretchMapTex(cudaTextureObject_t map, gpu::PtrStepSz<float2> positions, int mapWidth,
                                     int mapHeight) {
  int x0, y;
  if (!threadLanes(positions.cols, positions.rows, x0, y)) return;
  float2 uv[kPixelLanes];
  stretchedMapLanes(map, x0, y, positions.cols, positions.rows, mapWidth, mapHeight, uv);
  for (int l = 0; l < kPixelLanes && x0 + l < positions.cols; ++l) positions(y, x0 + l) = uv[l];
}

__global__ void kernel_stretchMapNorm(gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float2> positions) {
  int x, y;
  if (!threadPixel(positions.cols, positions.rows, x, y)) return;
  positions(y, x) = normalizedPosition(map, x, y, positions.cols, positions.rows);
}

__global__ void kernel_mapImageTexUchar(cudaTextureObject_t src, gpu::PtrStepSz<unsigned char> out,
                                        cudaTextureObject_t map, int srcWidth, int srcHeight, int mapWidth,
                                        int mapHeight) {
  mapImageTexAt(src, out, map, srcWidth, srcHeight, mapWidth, mapHeight);
}

__global__ void kernel_mapImageTexUchar2(cudaTextureObject_t src, gpu::PtrStepSz<uchar2> out, cudaTextureObject_t map,
                                         int srcWidth, int srcHeight, int mapWidth, int mapHeight) {
  mapImageTexAt(src, out, map, srcWidth, srcHeight, mapWidth, mapHeight);
}

__global__ void kernel_mapImageTexUshort(cudaTextureObject_t src, gpu::PtrStepSz<unsigned short> out,
                                         cudaTextureObject_t map, int srcWidth, int srcHeight, int mapWidth,
                                         int mapHeight) {
  mapImageTexAt(src, out, map, srcWidth, srcHeight, mapWidth, mapHeight);
}

void mapImageTexture(const unsigned long long& srcTexture, gpu::GpuMat& out, const gpu::GpuMat& map,
                     const int& srcWidth, const int& srcHeight, gpu::Stream& stream) {
  ORV_ASSERT(out.size() == map.size());
  if (emptyRegion(out.cols, out.rows)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  const dim3 grid = lanesGridOver(out.cols, out.rows);
  switch (out.type()) {
    case CV_8UC1:
      ORV_LAUNCH(kernel_mapImageTextureUchar, grid, kBlock, 0, cs)(srcTexture, out, map, srcWidth, srcHeight);
      ORV_CUDA_LAUNCHED("kernel_mapImageTextureUchar", cs);
      break;
    case CV_8UC2:
      ORV_LAUNCH(kernel_mapImageTextureUchar2, grid, kBlock, 0, cs)(srcTexture, out, map, srcWidth, srcHeight);
      ORV_CUDA_LAUNCHED("kernel_mapImageTextureUchar2", cs);
      break;
    case CV_8UC3:
      ORV_LAUNCH(kernel_mapImageTextureUchar3, grid, kBlock, 0, cs)(srcTexture, out, map, srcWidth, srcHeight);
      ORV_CUDA_LAUNCHED("kernel_mapImageTextureUchar3", cs);
      break;
    case CV_8UC4:
      ORV_LAUNCH(kernel_mapImageTextureUchar4, grid, kBlock, 0, cs)(srcTexture, out, map, srcWidth, srcHeight);
      ORV_CUDA_LAUNCHED("kernel_mapImageTextureUchar4", cs);
      break;
    case CV_16UC1:
      ORV_LAUNCH(kernel_mapImageTextureUshort, grid, kBlock, 0, cs)(srcTexture, out, map, srcWidth, srcHeight);
      ORV_CUDA_LAUNCHED("kernel_mapImageTextureUshort", cs);
      break;
    default:
      break;  // other output types are left as they are
  }
}

cudaTextureObject_t createMapTexture(const gpu::GpuMat& map, const char* what) {
  return cudaTexture::makeTexture(map, cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear,
                                  cudaReadModeElementType, 1, what);
}

void mapImageTex(const unsigned long long& srcTexture, gpu::GpuMat& out, const unsigned long long& mapTexture,
                 int mapWidth, int mapHeight, int srcWidth, int srcHeight, gpu::Stream& stream) {
  if (emptyRegion(out.cols, out.rows)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  const dim3 grid = lanesGridOver(out.cols, out.rows);
  switch (out.type()) {
    case CV_8UC1:
      ORV_LAUNCH(kernel_mapImageTexUchar, grid, kBlock, 0, cs)
      (srcTexture, out, mapTexture, srcWidth, srcHeight, mapWidth, mapHeight);
      ORV_CUDA_LAUNCHED("kernel_mapImageTexUchar", cs);
      break;
    case CV_8UC2:
      ORV_LAUNCH(kernel_mapImageTexUchar2, grid, kBlock, 0, cs)
      (srcTexture, out, mapTexture, srcWidth, srcHeight, mapWidth, mapHeight);
      ORV_CUDA_LAUNCHED("kernel_mapImageTexUchar2", cs);
      break;
    case CV_16UC1:
      ORV_LAUNCH(kernel_mapImageTexUshort, grid, kBlock, 0, cs)
      (srcTexture, out, mapTexture, srcWidth, srcHeight, mapWidth, mapHeight);
      ORV_CUDA_LAUNCHED("kernel_mapImageTexUshort", cs);
      break;
    default:
      break;  // other output types are left as they are
  }
}

void mapImageTex(const unsigned long long& srcTexture, gpu::GpuMat& out, const gpu::GpuMat& map,
                 const int& srcWidth, const int& srcHeight, gpu::Stream& stream) {
  const cudaTextureObject_t mapTexture = createMapTexture(map, "mapImageTex map texture");
  if (mapTexture == 0) return;
  const cudaStream_t cs = cuda_check::launchStream(stream);
  mapImageTex(srcTexture, out, mapTexture, map.cols, map.rows, srcWidth, srcHeight, stream);
  finishBeforeRelease(cs, "mapImageTex stream synchronize");
  ORV_CUDA_CHECK(cudaDestroyTextureObject(mapTexture), "mapImageTex destroy map texture");
}

bool mapImageTextureArea(const unsigned long long& srcTexture, gpu::GpuMat& out, const gpu::GpuMat& positions,
                         int srcWidth, int srcHeight, gpu::Stream& stream) {
  ORV_ASSERT(positions.type() == CV_32FC2);
  if (out.type() != CV_8UC1 || emptyRegion(out.cols, out.rows) || emptyRegion(positions.cols, positions.rows))
    return false;
  // The factors as cuda_optflow::resize takes them; it shrinks by area only, never grows.
  const float ifx = 1.f / (static_cast<float>(out.cols) / static_cast<float>(positions.cols));
  const float ify = 1.f / (static_cast<float>(out.rows) / static_cast<float>(positions.rows));
  if (ifx < 1.f || ify < 1.f) return false;
  // Each thread makes as many pixels as lie over one read of kPixelLanes full columns where the
  // factor is whole; its pixels lie over at most pixels * ifx + 2 full columns (one more for
  // rounding).
  const int pixels = std::max(1, std::min(kAreaPixels, static_cast<int>(kPixelLanes / std::ceil(ifx))));
  if (static_cast<float>(pixels) * ifx + 3.f > static_cast<float>(kAreaCols)) return false;
  cudaStream_t cs = cuda_check::launchStream(stream);
  const dim3 grid = gridOver((out.cols + pixels - 1) / pixels, out.rows);
  ORV_LAUNCH(kernel_mapImageTextureAreaUchar, grid, kBlock, 0, cs)
  (srcTexture, out, positions, srcWidth, srcHeight, ifx, ify, pixels);
  ORV_CUDA_LAUNCHED("kernel_mapImageTextureAreaUchar", cs);
  return true;
}

void stretchMapTex(const unsigned long long& mapTexture, int mapWidth, int mapHeight, gpu::GpuMat& positions,
                   gpu::Stream& stream) {
  ORV_ASSERT(positions.type() == CV_32FC2);
  if (emptyRegion(positions.cols, positions.rows)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_stretchMapTex, lanesGridOver(positions.cols, positions.rows), kBlock, 0, cs)
  (mapTexture, positions, mapWidth, mapHeight);
  ORV_CUDA_LAUNCHED("kernel_stretchMapTex", cs);
}

void stretchMapNorm(const gpu::GpuMat& map, gpu::GpuMat& positions, gpu::Stream& stream) {
  ORV_ASSERT(map.type() == CV_32FC2 && positions.type() == CV_32FC2);
  if (emptyRegion(positions.cols, positions.rows)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_stretchMapNorm, gridOver(positions.cols, positions.rows), kBlock, 0, cs)(map, positions);
  ORV_CUDA_LAUNCHED("kernel_stretchMapNorm", cs);
}

// ---- Pixel remap ----------------------------------------------------------------------------

namespace {

// One axis of the pixel remap: the position clamped to the picture's pixels [0, n - 1] (NaN ->
// 0), its truncation and the next pixel, which wraps to 0 past the last one.
__device__ __forceinline__ void wrapNextAxis(float v, int n, int& i0, int& i1, float& f) {
  v = fminf(fmaxf(v, 0.f), static_cast<float>(n - 1));
  i0 = static_cast<int>(v);
  i1 = i0 + 1 >= n ? i0 + 1 - n : i0 + 1;
  f = v - static_cast<float>(i0);
}

__device__ __forceinline__ unsigned char mixPixel(float fx, float fy, unsigned char p00, unsigned char p10,
                                                  unsigned char p01, unsigned char p11) {
  return saturate_rz<unsigned char>((1.f - fx) * (1.f - fy) * p00 + fx * (1.f - fy) * p10 + (1.f - fx) * fy * p01 +
                                    fx * fy * p11);
}

}  // namespace

__global__ void kernel_mapImage_uchar(gpu::PtrStepSz<unsigned char> src, gpu::PtrStepSz<unsigned char> out,
                                      gpu::PtrStepSz<float2> map) {
  int x, y;
  if (!threadPixel(min(out.cols, map.cols), min(out.rows, map.rows), x, y)) return;
  const float2 p = map(y, x);
  int x0, x1, y0, y1;
  float fx, fy;
  wrapNextAxis(p.x, src.cols, x0, x1, fx);
  wrapNextAxis(p.y, src.rows, y0, y1, fy);
  out(y, x) = mixPixel(fx, fy, src(y0, x0), src(y0, x1), src(y1, x0), src(y1, x1));
}

__global__ void kernel_mapImage_uchar3(gpu::PtrStepSz<uchar3> src, gpu::PtrStepSz<uchar3> out,
                                       gpu::PtrStepSz<float2> map) {
  int x, y;
  if (!threadPixel(min(out.cols, map.cols), min(out.rows, map.rows), x, y)) return;
  const float2 p = map(y, x);
  int x0, x1, y0, y1;
  float fx, fy;
  wrapNextAxis(p.x, src.cols, x0, x1, fx);
  wrapNextAxis(p.y, src.rows, y0, y1, fy);
  const uchar3 p00 = src(y0, x0), p10 = src(y0, x1), p01 = src(y1, x0), p11 = src(y1, x1);
  out(y, x) = make_uchar3(mixPixel(fx, fy, p00.x, p10.x, p01.x, p11.x), mixPixel(fx, fy, p00.y, p10.y, p01.y, p11.y),
                          mixPixel(fx, fy, p00.z, p10.z, p01.z, p11.z));
}

void mapImage(const gpu::GpuMat& src, gpu::GpuMat& out, const gpu::GpuMat& map, gpu::Stream& stream) {
  ORV_ASSERT(out.size() == map.size());
  std::printf("cn:%d\n", out.channels());
  if (emptyRegion(out.cols, out.rows)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  const dim3 grid = gridOver(out.cols, out.rows);
  if (out.channels() == 1) {
    ORV_LAUNCH(kernel_mapImage_uchar, grid, kBlock, 0, cs)(src, out, map);
    ORV_CUDA_LAUNCHED("kernel_mapImage_uchar", cs);
  }
  if (out.channels() == 3) {
    ORV_LAUNCH(kernel_mapImage_uchar3, grid, kBlock, 0, cs)(src, out, map);
    ORV_CUDA_LAUNCHED("kernel_mapImage_uchar3", cs);
  }
}

}  // namespace cuda_orv
}  // namespace orv
