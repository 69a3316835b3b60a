// Per-frame blend kernels of the CUDA template blender, with their launch wrappers.
//
// One device routine blends a pixel for every kernel: the kernels differ in how they find the
// map position (equirectangular or cube output) and in where they read the tables from
// (textures or device views), which the two source types below hide.

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>

#include <opencv2/core.hpp>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/Dewarp/CudaLanes.cuh"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImplCu.h"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateGeometry.cuh"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateSampler.cuh"
#include "OrvAssert.h"

namespace orv {
namespace cuda_orv_template {

namespace {

using template_geometry::dot3;

constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = template_geometry::kTwoPiF;

// ---- Pixel types ----------------------------------------------------------------------------

// Channel count, scalar, texture read type (normalised float) and full scale of each output
// element type. Three-channel images are read through textures of four channels.
template <typename T> struct Px;
template <> struct Px<unsigned char> {
  enum { cn = 1 };
  typedef unsigned char S;
  typedef float Tex;
};
template <> struct Px<uchar2> {
  enum { cn = 2 };
  typedef unsigned char S;
  typedef float2 Tex;
};
template <> struct Px<uchar3> {
  enum { cn = 3 };
  typedef unsigned char S;
  typedef float4 Tex;
};
template <> struct Px<uchar4> {
  enum { cn = 4 };
  typedef unsigned char S;
  typedef float4 Tex;
};
template <> struct Px<unsigned short> {
  enum { cn = 1 };
  typedef unsigned short S;
  typedef float Tex;
};

template <typename T>
__device__ __forceinline__ float fullScale() {
  return sizeof(typename Px<T>::S) == 1 ? 255.f : 65535.f;
}

// Channels of a pixel, or of a texture read, as floats.
template <typename P>
__device__ __forceinline__ void channels(const P& p, float* f) {
  cuda_orv::cuda_channels(p, f);
}

// value + 0.5 truncated into the pixel's type, per channel.
template <typename S>
__device__ __forceinline__ S rounded(float v) {
  return saturate_rz<S>(__fadd_rn(v, 0.5f));
}
__device__ __forceinline__ void store(const float* v, unsigned char& p) { p = rounded<unsigned char>(v[0]); }
__device__ __forceinline__ void store(const float* v, unsigned short& p) { p = rounded<unsigned short>(v[0]); }
__device__ __forceinline__ void store(const float* v, uchar2& p) {
  p = make_uchar2(rounded<unsigned char>(v[0]), rounded<unsigned char>(v[1]));
}
__device__ __forceinline__ void store(const float* v, uchar3& p) {
  p = make_uchar3(rounded<unsigned char>(v[0]), rounded<unsigned char>(v[1]), rounded<unsigned char>(v[2]));
}
__device__ __forceinline__ void store(const float* v, uchar4& p) {
  p = make_uchar4(rounded<unsigned char>(v[0]), rounded<unsigned char>(v[1]), rounded<unsigned char>(v[2]),
                  rounded<unsigned char>(v[3]));
}

// ---- Device samplers ----------------------------------------------------------------------

// The samplers of an 8-bit or 16-bit element type: both axes clamped (lens images), and x
// wrapped with y clamped (logos and their alphas); float results of the type's channels.
template <typename T> struct Samplers;
#define ORV_TEMPLATE_SAMPLERS(T, Result, clampedSampler, wrappedSampler)                                       \
  template <> struct Samplers<T> {                                                                           \
    typedef Result R;                                                                                        \
    __device__ static void clamped(const gpu::PtrStepSz<T>& s, float x, float y, Result& r) {                \
      clampedSampler(s, x, y, r, s.cols, s.rows);                                                            \
    }                                                                                                        \
    __device__ static void wrapped(const gpu::PtrStepSz<T>& s, float x, float y, Result& r) {                \
      wrappedSampler(s, x, y, r, s.cols, s.rows);                                                            \
    }                                                                                                        \
  };
ORV_TEMPLATE_SAMPLERS(unsigned char, float, cuda_slerpUchar_00, cuda_slerpUchar_10)
ORV_TEMPLATE_SAMPLERS(uchar2, float2, cuda_slerpUchar2_00, cuda_slerpUchar2_10)
ORV_TEMPLATE_SAMPLERS(uchar3, float3, cuda_slerpUchar3_00, cuda_slerpUchar3_10)
ORV_TEMPLATE_SAMPLERS(uchar4, float4, cuda_slerpUchar4_00, cuda_slerpUchar4_10)
ORV_TEMPLATE_SAMPLERS(unsigned short, float, cuda_slerpUshort_00, cuda_slerpUshort_10)
#undef ORV_TEMPLATE_SAMPLERS

// Samples stay floats: truncating them would turn a constant image into one a level darker
// wherever the four weights sum to a little less than 1.
template <typename T>
__device__ __forceinline__ void cuda_slerp_00(const gpu::PtrStepSz<T>& src, float x, float y, float* out) {
  typename Samplers<T>::R r;
  Samplers<T>::clamped(src, x, y, r);
  channels(r, out);
}

template <typename T>
__device__ __forceinline__ void cuda_slerp_10(const gpu::PtrStepSz<T>& src, float x, float y, float* out) {
  typename Samplers<T>::R r;
  Samplers<T>::wrapped(src, x, y, r);
  channels(r, out);
}

// The direction at map position (x, y): the first three channels of the sphere map.
__device__ __forceinline__ float3 sphereDirectionAt(const gpu::PtrStepSz<float4>& sphere, float x, float y) {
  float4 d;
  cuda_slerpFloat4_10(sphere, x, y, d, sphere.cols, sphere.rows);
  return make_float3(d.x, d.y, d.z);
}

// y clamped to [0, rows - 1]; a position that is not a number becomes 0.
__device__ __forceinline__ float clampRow(float y, int rows) {
  return fminf(fmaxf(y, 0.f), static_cast<float>(rows - 1));
}

// ---- Table sources --------------------------------------------------------------------------

// Lens k's rows of a lens-stacked image.
template <typename E>
__device__ __forceinline__ gpu::PtrStepSz<E> lensRows(const gpu::PtrStepSz<E>& stacked, int k, int W, int H) {
  return gpu::PtrStepSz<E>(H, W, const_cast<E*>(stacked.ptr(k * H)), stacked.step);
}

// The tables as device views.
template <typename T>
struct ImageSource {
  const gpu::PtrStepSz<T>* images;
  gpu::PtrStepSz<T> logo;
  gpu::PtrStepSz<unsigned char> logoAlpha;
  gpu::PtrStepSz<float2> map;
  gpu::PtrStepSz<float> alpha;
  gpu::PtrStepSz<unsigned char> index;
  gpu::PtrStepSz<float4> sphere;
  int W, H, logoCols, logoRows;

  // A map position, as the lens weights and maps are read at it.
  struct At {
    float x, y;
  };
  __device__ At at(float x, float y) const { return {x, y}; }

  __device__ unsigned char lensBits(int x, int y) const { return index(y, x); }
  __device__ float3 direction(float x, float y) const { return sphereDirectionAt(sphere, x, y); }
  __device__ float weight(int k, const At& p) const {
    float w;
    cuda_slerpFloat_10(lensRows(alpha, k, W, H), p.x, p.y, w, W, H);
    return w;
  }
  __device__ float2 fisheye(int k, const At& p) const {
    float2 f;
    cuda_slerpFloat2_10(lensRows(map, k, W, H), p.x, p.y, f, W, H);
    return f;
  }
  __device__ void lens(int k, float u, float v, float* out) const {
    const gpu::PtrStepSz<T> image = images[k];
    cuda_slerp_00(image, __fmul_rn(u, static_cast<float>(image.cols)), __fmul_rn(v, static_cast<float>(image.rows)),
                  out);
  }
  template <int L>
  __device__ void weightLanes(int k, const At* p, float* out) const {
    for (int l = 0; l < L; ++l) out[l] = weight(k, p[l]);
  }
  template <int L>
  __device__ void fisheyeLanes(const int* k, const At* p, float2* out) const {
    for (int l = 0; l < L; ++l) out[l] = fisheye(k[l], p[l]);
  }
  template <int L>
  __device__ void lensLanes(const int* k, const float2* p, float (*out)[L]) const {
    for (int l = 0; l < L; ++l) {
      float v[4];
      lens(k[l], p[l].x, p[l].y, v);
      for (int c = 0; c < Px<T>::cn; ++c) out[c][l] = v[c];
    }
  }
  __device__ bool hasLogo() const { return logo.data != nullptr && logoAlpha.data != nullptr; }
  __device__ float logoWeight(float x, float y) const {  // 0 .. 255
    float a;
    cuda_slerp_10(logoAlpha, x, y, &a);
    return a;
  }
  __device__ void logoColour(float x, float y, float* out) const { cuda_slerp_10(logo, x, y, out); }
};

// The tables as textures: lens images in pixels, everything else in normalised coordinates
// with the texel centres at (i + 0.5) / size, so that a map position falls where the view
// samplers take it.
template <typename T>
struct TextureSource {
  const cudaTextureObject_t* images;
  cudaTextureObject_t logo, logoAlpha, map, alpha, index, sphere;
  int W, H, n, imageCols, imageRows, logoCols, logoRows;

  __device__ float u(float x) const { return __fdiv_rn(__fadd_rn(x, 0.5f), static_cast<float>(W)); }
  // Lens k's row `row` (clamped to 0 .. H - 1), inside the lens's own rows of the stacked texture.
  __device__ float v(int k, float row) const {
    return __fdiv_rn(__fadd_rn(__fadd_rn(static_cast<float>(k * H), row), 0.5f), static_cast<float>(n * H));
  }
  // A map position, as the lens weights and maps are read at it: its texture column, the same
  // for every lens, and its row clamped to a lens's rows.
  struct At {
    float u, row;
  };
  __device__ At at(float x, float y) const { return {u(x), clampRow(y, H)}; }

  __device__ unsigned char lensBits(int x, int y) const {
    return tex2D<unsigned char>(index, u(static_cast<float>(x)),
                                __fdiv_rn(__fadd_rn(static_cast<float>(y), 0.5f), static_cast<float>(H)));
  }
  __device__ float3 direction(float x, float y) const {
    const float4 d = tex2D<float4>(sphere, u(x), __fdiv_rn(__fadd_rn(clampRow(y, H), 0.5f), static_cast<float>(H)));
    return make_float3(d.x, d.y, d.z);
  }
  __device__ float weight(int k, const At& p) const { return tex2D<float>(alpha, p.u, v(k, p.row)); }
  __device__ float2 fisheye(int k, const At& p) const { return tex2D<float2>(map, p.u, v(k, p.row)); }
  __device__ void lens(int k, float s, float t, float* out) const {
    typedef typename Px<T>::Tex Tex;
    const Tex p = tex2D<Tex>(images[k], __fadd_rn(__fmul_rn(s, static_cast<float>(imageCols)), 0.5f),
                             __fadd_rn(__fmul_rn(t, static_cast<float>(imageRows)), 0.5f));
    float f[4];
    channels(p, f);
    for (int c = 0; c < Px<T>::cn; ++c) out[c] = __fmul_rn(f[c], fullScale<T>());
  }
  // weight, fisheye and lens for L pixels at once: lane l reads lens k (k[l]); lensLanes gives
  // channel c of lane l in out[c][l].
  template <int L>
  __device__ void weightLanes(int k, const At* p, float* out) const {
    cudaTextureObject_t t[L];
    float x[L], y[L];
    for (int l = 0; l < L; ++l) {
      t[l] = alpha;
      x[l] = p[l].u;
      y[l] = v(k, p[l].row);
    }
    tex2DLanes<L>(t, x, y, out);
  }
  template <int L>
  __device__ void fisheyeLanes(const int* k, const At* p, float2* out) const {
    cudaTextureObject_t t[L];
    float x[L], y[L];
    for (int l = 0; l < L; ++l) {
      t[l] = map;
      x[l] = p[l].u;
      y[l] = v(k[l], p[l].row);
    }
    tex2DLanes<L>(t, x, y, out);
  }
  template <int L>
  __device__ void lensLanes(const int* k, const float2* p, float (*out)[L]) const {
    typedef typename Px<T>::Tex Tex;
    cudaTextureObject_t t[L];
    float x[L], y[L];
    for (int l = 0; l < L; ++l) {
      t[l] = images[k[l]];
      x[l] = __fadd_rn(__fmul_rn(p[l].x, static_cast<float>(imageCols)), 0.5f);
      y[l] = __fadd_rn(__fmul_rn(p[l].y, static_cast<float>(imageRows)), 0.5f);
    }
    Tex r[L];
    tex2DLanes<L>(t, x, y, r);
    for (int l = 0; l < L; ++l) {
      float f[4];
      channels(r[l], f);
      for (int c = 0; c < Px<T>::cn; ++c) out[c][l] = __fmul_rn(f[c], fullScale<T>());
    }
  }
  __device__ bool hasLogo() const { return logo != 0 && logoAlpha != 0; }
  __device__ float logoU(float x) const { return __fdiv_rn(__fadd_rn(x, 0.5f), static_cast<float>(logoCols)); }
  __device__ float logoV(float y) const {
    return __fdiv_rn(__fadd_rn(clampRow(y, logoRows), 0.5f), static_cast<float>(logoRows));
  }
  __device__ float logoWeight(float x, float y) const {
    return __fmul_rn(tex2D<float>(logoAlpha, logoU(x), logoV(y)), 255.f);
  }
  __device__ void logoColour(float x, float y, float* out) const {
    typedef typename Px<T>::Tex Tex;
    float f[4];
    channels(tex2D<Tex>(logo, logoU(x), logoV(y)), f);
    for (int c = 0; c < Px<T>::cn; ++c) out[c] = __fmul_rn(f[c], 255.f);
  }
};

// ---- Map positions --------------------------------------------------------------------------

// Map position of the direction d turned by the rotation (row r dotted with d gives
// component r), normalised: x = (2 pi - azimuth) / 2 pi * W, y = polar angle / pi * (H - 1).
__device__ __forceinline__ void rotatedPosition(const float3& d, const gpu::PtrStepSz<float>& rotation, float& x,
                                                float& y, int W, int H) {
  float q[3];
  for (int r = 0; r < 3; ++r) {
    const float* m = rotation.ptr(r);
    q[r] = dot3(m[0], m[1], m[2], d.x, d.y, d.z);
  }
  const float norm = __fsqrt_rn(dot3(q[0], q[1], q[2], q[0], q[1], q[2]));
  for (float& c : q) c = __fdiv_rn(c, norm);
  const float theta = acosf(q[2]);
  const float w = fmodf(__fadd_rn(atan2f(q[1], q[0]), kTwoPiF), kTwoPiF);
  x = __fmul_rn(__fdiv_rn(__fsub_rn(kTwoPiF, w), kTwoPiF), static_cast<float>(W));
  y = __fmul_rn(__fdiv_rn(theta, kPiF), static_cast<float>(H - 1));
}

__device__ __forceinline__ void kernel_RotationCoord(const gpu::PtrStepSz<float4>& sphere, float& x, float& y,
                                                     const gpu::PtrStepSz<float>& rotation, int W, int H) {
  rotatedPosition(sphereDirectionAt(sphere, x, y), rotation, x, y, W, H);
}

template <typename T>
__device__ __forceinline__ void kernel_RotationCoordTexture(const TextureSource<T>& src, float& x, float& y,
                                                            const gpu::PtrStepSz<float>& rotation, int W, int H) {
  rotatedPosition(src.direction(x, y), rotation, x, y, W, H);
}

// Map position of cube-layout pixel (column a, row b) with faces of f pixels: the 3 by 2 faces
// look along +y, -y, +z (top row) and -z, -x, +x (bottom row), each widened by 1 %.
__device__ __forceinline__ void kernel_cube2SphereCoord(int a, int b, float& x, float& y, int f, int W, int H,
                                                        const gpu::PtrStepSz<float>& rotation) {
  const int column = a < f ? 0 : (a < 2 * f ? 1 : 2);
  const int row = b < f ? 0 : 1;
  const float size = static_cast<float>(f);
  float s = __fdiv_rn(__fadd_rn(static_cast<float>(a - column * f), 0.5f), size);
  float t = __fdiv_rn(__fadd_rn(static_cast<float>(b - row * f), 0.5f), size);
  s = __fadd_rn(__fmul_rn(__fsub_rn(s, 0.5f), 1.01f), 0.5f);
  t = __fadd_rn(__fmul_rn(__fsub_rn(t, 0.5f), 1.01f), 0.5f);
  float P[3];
  switch (row * 3 + column) {
    case 0: P[0] = s - 0.5f, P[1] = 0.5f, P[2] = 0.5f - t; break;
    case 1: P[0] = 0.5f - s, P[1] = -0.5f, P[2] = 0.5f - t; break;
    case 2: P[0] = 0.5f - t, P[1] = s - 0.5f, P[2] = 0.5f; break;
    case 3: P[0] = t - 0.5f, P[1] = s - 0.5f, P[2] = -0.5f; break;
    case 4: P[0] = -0.5f, P[1] = s - 0.5f, P[2] = 0.5f - t; break;
    default: P[0] = 0.5f, P[1] = 0.5f - s, P[2] = 0.5f - t; break;
  }
  if (rotation.data != nullptr) {
    float q[3];
    for (int r = 0; r < 3; ++r) {
      const float* m = rotation.ptr(r);
      q[r] = dot3(m[0], m[1], m[2], P[0], P[1], P[2]);
    }
    P[0] = q[0], P[1] = q[1], P[2] = q[2];
  }
  const float norm = __fsqrt_rn(dot3(P[0], P[1], P[2], P[0], P[1], P[2]));
  for (float& c : P) c = __fdiv_rn(c, norm);
  float lon = static_cast<float>(static_cast<double>(atan2f(-P[1], P[0])) / (2.0 * template_geometry::kPi));
  if (lon < 0.f) lon = __fadd_rn(lon, 1.f);
  const float lat = static_cast<float>(static_cast<double>(acosf(P[2])) / template_geometry::kPi);
  x = __fmul_rn(static_cast<float>(W), lon);
  y = __fmul_rn(static_cast<float>(H - 1), lat);
}

// Bitwise OR of the lens index at columns x0, x1 and rows y0, y1.
template <class Source>
__device__ __forceinline__ unsigned char cellBits(const Source& src, int x0, int x1, int y0, int y1) {
  return src.lensBits(x0, y0) | src.lensBits(x1, y0) | src.lensBits(x0, y1) | src.lensBits(x1, y1);
}

// Bitwise OR of the lens index at the four cells of the bilinear cell at (x, y), taken at the
// taps the samplers use: x wraps (x = W is column 0, the column after the last is 0), y is
// clamped (the row after the last is the last).
template <class Source>
__device__ __forceinline__ unsigned char getImageIndex(const Source& src, float x, float y, int W, int H) {
  float px, py;
  int x0, x1, y0, y1;
  cuda_orv::cuda_wrapAxis(x, W, px, x0, x1);
  cuda_orv::cuda_clampAxis(y, H, py, y0, y1);
  return cellBits(src, x0, x1, y0, y1);
}

// ---- The pixel --------------------------------------------------------------------------------
//
// The pixel routines blend P output planes of one size and element type at once: src[q] reads
// plane q's lens pictures and logo into out[q]. The lens bits, weights and lens positions do not
// depend on the plane and are read once, through src[0]. P is 1 except for the chroma planes of
// planar 4:2:0, which are blended together; each plane's arithmetic is that of a lone plane.

// Adds lens k, of weight w at map position `at`, to the sums of every plane.
template <int cn, int P, class Source>
__device__ __forceinline__ void addLens(const Source* src, int k, float w, const typename Source::At& at,
                                        float (*sum)[4], float& weights) {
  const float2 p = src[0].fisheye(k, at);
  for (int q = 0; q < P; ++q) {
    float s[4];
    src[q].lens(k, p.x, p.y, s);
    for (int c = 0; c < cn; ++c) sum[q][c] = __fadd_rn(sum[q][c], __fmul_rn(s[c], w));
  }
  weights = __fadd_rn(weights, w);
}

// Calls visit(k, w) for each lens k, in order, whose bit is set around map position (x, y)
// (`at`, as src.at gives it) and whose weight w there is positive.
template <class Source, class Visit>
__device__ __forceinline__ void forEachWeighingLens(const Source& src, float x, float y,
                                                    const typename Source::At& at, int W, int H, int n, Visit visit) {
  const unsigned char bits = getImageIndex(src, x, y, W, H);
  const int lenses = min(n, 8);  // one byte of lens bits
  for (int k = 0; k < lenses; ++k) {
    if (!(bits & (1u << k))) continue;
    const float w = src.weight(k, at);
    if (!(w > 0.f)) continue;
    visit(k, w);
  }
}

// The row of the logo at map row y, or a negative number where there is no logo (none given,
// rows above the nadir's, 16-bit planes).
template <typename T, class Source>
__device__ __forceinline__ float logoRow(const Source& src, float y, int W, int H, float& scale) {
  const int logoCols = src.logoCols, logoRows = src.logoRows;
  if (sizeof(typename Px<T>::S) != 1 || logoCols <= 0 || logoRows <= 0 || !src.hasLogo()) return -1.f;
  const float ratio = __fdiv_rn(static_cast<float>(logoRows), __fdiv_rn(static_cast<float>(logoCols), 2.f));
  scale = __fdiv_rn(static_cast<float>(logoCols), static_cast<float>(W));
  return __fsub_rn(y, __fmul_rn(__fsub_rn(1.f, ratio), static_cast<float>(H)));
}

// Lays the logo, at logo row ly (0 or more) and map column x, over a pixel's values.
template <typename T, class Source>
__device__ __forceinline__ void layLogo(const Source& src, float x, float ly, float scale, float* value) {
  const float lx = __fmul_rn(x, scale), lyy = __fmul_rn(ly, scale);
  const float a = __fdiv_rn(src.logoWeight(lx, lyy), 255.f);
  float logo[4];
  src.logoColour(lx, lyy, logo);
  for (int c = 0; c < Px<T>::cn; ++c)
    value[c] = __fadd_rn(__fmul_rn(value[c], __fsub_rn(1.f, a)), __fmul_rn(logo[c], a));
}

// Normalises the sums, lays the logo over them and stores the output pixel at map position
// (x, y).
template <typename T, class Source>
__device__ __forceinline__ void finishPixel(const Source& src, float x, float y, int W, int H, const float* sum,
                                            float weights, T& out) {
  if (weights <= 0.f) weights = 1.f;
  float value[4];
  for (int c = 0; c < Px<T>::cn; ++c) value[c] = __fdiv_rn(sum[c], weights);
  float scale = 0.f;
  const float ly = logoRow<T>(src, y, W, H, scale);
  if (ly >= 0.f) layLogo<T>(src, x, ly, scale, value);
  store(value, out);
}

template <typename T, int P, class Source>
__device__ __forceinline__ void finishPixels(const Source* src, float x, float y, int W, int H,
                                             const float (*sum)[4], float weights, gpu::PtrStepSz<T>* out, int j,
                                             int i) {
  for (int q = 0; q < P; ++q) finishPixel(src[q], x, y, W, H, sum[q], weights, out[q](i, j));
}

// Blends output pixel (j, i), at map position (x, y), of every plane.
template <typename T, int P, class Source>
__device__ __forceinline__ void blendPixel(const Source* src, float x, float y, int W, int H, int n,
                                           gpu::PtrStepSz<T>* out, int j, int i) {
  constexpr int cn = Px<T>::cn;
  float sum[P][4] = {};
  float weights = 0.f;
  const typename Source::At at = src[0].at(x, y);
  forEachWeighingLens(src[0], x, y, at, W, H, n,
                      [&](int k, float w) { addLens<cn, P>(src, k, w, at, sum, weights); });
  finishPixels<T, P>(src, x, y, W, H, sum, weights, out, j, i);
}

__device__ __forceinline__ bool threadPixel(int width, int height, int& x, int& y) {
  x = blockIdx.x * blockDim.x + threadIdx.x;
  y = blockIdx.y * blockDim.y + threadIdx.y;
  return x < width && y < height;
}

// Map position of equirectangular output pixel (j, i): x = j * W / C, y = i * (H - 1) / (R - 1).
__device__ __forceinline__ void spherePosition(int j, int i, int C, int R, int W, int H, float& x, float& y) {
  x = __fmul_rn(static_cast<float>(j), __fdiv_rn(static_cast<float>(W), static_cast<float>(C)));
  y = __fmul_rn(static_cast<float>(i), __fdiv_rn(static_cast<float>(H - 1), static_cast<float>(R - 1)));
}

template <typename T, int P>
__device__ __forceinline__ void sphereImagePixel(const ImageSource<T>* src, gpu::PtrStepSz<T>* out,
                                                 const gpu::PtrStepSz<float>& rotation, int n) {
  int j, i;
  if (!threadPixel(out[0].cols, out[0].rows, j, i)) return;
  const int W = src[0].W, H = src[0].H;
  float x, y;
  spherePosition(j, i, out[0].cols, out[0].rows, W, H, x, y);
  if (rotation.data != nullptr) kernel_RotationCoord(src[0].sphere, x, y, rotation, W, H);
  blendPixel<T, P>(src, x, y, W, H, n, out, j, i);
}

template <typename T, int P>
__device__ __forceinline__ void sphereTexturePixel(const TextureSource<T>* src, gpu::PtrStepSz<T>* out,
                                                   const gpu::PtrStepSz<float>& rotation) {
  int j, i;
  if (!threadPixel(out[0].cols, out[0].rows, j, i)) return;
  const int W = src[0].W, H = src[0].H;
  float x, y;
  spherePosition(j, i, out[0].cols, out[0].rows, W, H, x, y);
  if (rotation.data != nullptr) kernel_RotationCoordTexture(src[0], x, y, rotation, W, H);
  blendPixel<T, P>(src, x, y, W, H, src[0].n, out, j, i);
}

template <typename T, int P, class Source>
__device__ __forceinline__ void cubePixel(const Source* src, gpu::PtrStepSz<T>* out,
                                          const gpu::PtrStepSz<float>& rotation, int W, int H, int n) {
  int j, i;
  if (!threadPixel(out[0].cols, out[0].rows, j, i)) return;
  float x, y;
  kernel_cube2SphereCoord(j, i, x, y, out[0].cols / 3, W, H, rotation);
  blendPixel<T, P>(src, x, y, W, H, n, out, j, i);
}

// Pixels j0 .. j0 + L - 1 of row i of an equirectangular plane of C by R without rotation (those
// left of column C): each one's weighing lenses (see forEachWeighingLens) as bits into the
// table's `lenses`, and, when the table has slots, their weights into its slots, as many as it
// has. The lanes go through the lenses in lock step; a lane reads the weight of a lens it does
// not take, and ignores it. The lanes of one cell of the lens index share its bits.
template <int L, class Source>
__device__ __forceinline__ void lensWeightLanes(const Source& src, TableView& table, int j0, int i, int C, int R,
                                                int n) {
  const int W = src.W, H = src.H, lanes = min(L, C - j0);
  const int slots = table.weights.data != nullptr ? table.weights.rows / R : 0;
  float x[L], y, py;
  int y0, y1;
  typename Source::At at[L];
  unsigned char bits[L], taken[L] = {};  // a lane's weight of lens k goes to slot popcount(taken)
  for (int l = 0; l < L; ++l) {
    spherePosition(j0 + min(l, lanes - 1), i, C, R, W, H, x[l], y);
    at[l] = src.at(x[l], y);
  }
  cuda_orv::cuda_clampAxis(y, H, py, y0, y1);
  for (int l = 0, cell = -1; l < L; ++l) {
    float px;
    int x0, x1;
    cuda_orv::cuda_wrapAxis(x[l], W, px, x0, x1);
    bits[l] = x0 == cell ? bits[l - 1] : cellBits(src, x0, x1, y0, y1);
    cell = x0;
  }
  const int lenses = min(n, 8);  // one byte of lens bits
  for (int k = 0; k < lenses; ++k) {
    bool any = false;
    for (int l = 0; l < lanes; ++l) any = any || (bits[l] & (1u << k));
    if (!any) continue;
    float w[L];
    src.template weightLanes<L>(k, at, w);
    for (int l = 0; l < lanes; ++l) {
      if (!(bits[l] & (1u << k)) || !(w[l] > 0.f)) continue;
      const int slot = __popc(taken[l]);
      if (slot < slots) table.weights(slot * R + i, j0 + l) = w[l];
      taken[l] |= static_cast<unsigned char>(1u << k);
    }
  }
  for (int l = 0; l < lanes; ++l) table.lenses(i, j0 + l) = taken[l];
}

template <class Source>
__device__ __forceinline__ void lensWeightPixels(const Source& src, TableView& table, int C, int R, int n) {
  const int j0 = (blockIdx.x * blockDim.x + threadIdx.x) * kPixelLanes;
  const int i = blockIdx.y * blockDim.y + threadIdx.y;
  if (j0 >= C || i >= R) return;
  lensWeightLanes<kPixelLanes>(src, table, j0, i, C, R, n);
}

// Equirectangular pixels j0 .. j0 + L - 1 of row i (those left of column C) without rotation,
// from the pixels' entries of a lens-weight table (see LensWeightTable): lane l takes the lenses
// of the bits of table.lenses(i, j0 + l), lowest first, the s-th of weight
// table.weights(s * R + i, j0 + l). Their map positions are those of spherePosition, from the
// steps worked out for the launch. The lanes go through their lenses in lock step, so that the
// reads of a slot are made together; each lane's arithmetic is that of its pixel alone.
template <typename T, int P, int L, class Source>
__device__ __forceinline__ void tableLanes(const Source* src, const TableView& table, const TableSteps& steps,
                                           int j0, int i, int C, int R, gpu::PtrStepSz<T>* out) {
  constexpr int cn = Px<T>::cn;
  const int W = src[0].W, H = src[0].H, lanes = min(L, C - j0);
  const float y = __fmul_rn(static_cast<float>(i), steps.y);
  float x[L];
  typename Source::At at[L];
  unsigned int left[L];  // the lenses a lane has still to take
  for (int l = 0; l < L; ++l) {
    x[l] = __fmul_rn(static_cast<float>(j0 + min(l, lanes - 1)), steps.x);
    at[l] = src[0].at(x[l], y);
    left[l] = l < lanes ? table.lenses(i, j0 + l) : 0u;
  }
  // The table entries of the thread four threads on, which the stand-in runs soon after this one.
  if (j0 + 5 * L <= C) {
    prefetchHint(table.lenses.ptr(i) + j0 + 4 * L);
    for (int s = 0; s < steps.slots; ++s) {
      const float* ahead = table.weights.ptr(s * R + i) + j0 + 4 * L;
      for (int l = 0; l < L; l += 16) prefetchHint(ahead + l);
    }
  }
  float sum[P][cn][L] = {};
  float weights[L] = {};
  for (int s = 0;; ++s) {
    // A lane whose list has ended reads the lens of the first live lane at its own position,
    // and adds it with weight 0, which leaves its sums as they are (a sample is a finite
    // non-negative number and a sum never -0): the lanes then read one lens picture together
    // more often, and every lane runs the same arithmetic.
    float w[L];
    int k[L];
    bool live[L];
    int lead = -1;
    for (int l = 0; l < L; ++l) {
      live[l] = left[l] != 0;
      k[l] = live[l] ? __ffs(static_cast<int>(left[l])) - 1 : -1;
      w[l] = live[l] ? table.weights(s * R + i, j0 + l) : 0.f;
      left[l] &= left[l] - 1;
      if (lead < 0) lead = k[l];
    }
    if (lead < 0) break;
    for (int l = 0; l < L; ++l)
      if (!live[l]) k[l] = lead;
    float2 p[L];
    src[0].template fisheyeLanes<L>(k, at, p);
    for (int q = 0; q < P; ++q) {
      float v[cn][L];
      src[q].template lensLanes<L>(k, p, v);
      for (int c = 0; c < cn; ++c)
        for (int l = 0; l < L; ++l) sum[q][c][l] = __fadd_rn(sum[q][c][l], __fmul_rn(v[c][l], w[l]));
    }
    for (int l = 0; l < L; ++l) weights[l] = __fadd_rn(weights[l], w[l]);
  }
  // finishPixel lane by lane: the divisions together, then the logo and the stores.
  for (int l = 0; l < L; ++l) weights[l] = weights[l] <= 0.f ? 1.f : weights[l];
  for (int q = 0; q < P; ++q) {
    for (int c = 0; c < cn; ++c)
      for (int l = 0; l < L; ++l) sum[q][c][l] = __fdiv_rn(sum[q][c][l], weights[l]);
    float scale = 0.f;
    const float ly = logoRow<T>(src[q], y, W, H, scale);
    for (int l = 0; l < lanes; ++l) {
      float value[4];
      for (int c = 0; c < cn; ++c) value[c] = sum[q][c][l];
      if (ly >= 0.f) layLogo<T>(src[q], x[l], ly, scale, value);
      store(value, out[q](i, j0 + l));
    }
  }
}

template <typename T, int P, class Source>
__device__ __forceinline__ void sphereTablePixel(const Source* src, gpu::PtrStepSz<T>* out, const TableView& table,
                                                 const TableSteps& steps) {
  const int j0 = (blockIdx.x * blockDim.x + threadIdx.x) * kPixelLanes;
  const int i = blockIdx.y * blockDim.y + threadIdx.y;
  if (j0 >= out[0].cols || i >= out[0].rows) return;
  tableLanes<T, P, kPixelLanes>(src, table, steps, j0, i, out[0].cols, out[0].rows, out);
}

}  // namespace

// ---- Lens-weight tables and the kernels that blend from them ---------------------------------

__global__ void kernel_lensWeightTableTexture(cudaTextureObject_t alpha, cudaTextureObject_t index, TableView table,
                                              int C, int R, int W, int H, int n) {
  const TextureSource<unsigned char> src = {nullptr, 0, 0, 0, alpha, index, 0, W, H, n, 0, 0, 0, 0};
  lensWeightPixels(src, table, C, R, n);
}

__global__ void kernel_lensWeightTable(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<unsigned char> index,
                                       TableView table, int C, int R, int W, int H, int n) {
  const ImageSource<unsigned char> src = {nullptr, gpu::PtrStepSz<unsigned char>(), gpu::PtrStepSz<unsigned char>(),
                                          gpu::PtrStepSz<float2>(), alpha, index, gpu::PtrStepSz<float4>(), W, H, 0, 0};
  lensWeightPixels(src, table, C, R, n);
}

#define ORV_TEMPLATE_TABLE_KERNEL_BODIES(Name, T)                                                                 \
  __global__ void kernel_alphaBlendLogoTexture##Name##Table(                                                      \
      const cudaTextureObject_t* images, gpu::PtrStepSz<T> out, cudaTextureObject_t logo,                       \
      cudaTextureObject_t logoAlpha, cudaTextureObject_t map, TableView table, TableSteps steps,               \
      int W, int H, int imageCols, int imageRows, int logoCols, int logoRows, int n) {                          \
    const TextureSource<T> src = {images, logo, logoAlpha, map,       0,         0,        0,                  \
                                  W,      H,    n,         imageCols, imageRows, logoCols, logoRows};          \
    sphereTablePixel<T, 1>(&src, &out, table, steps);                                                           \
  }                                                                                                             \
  __global__ void kernel_alphaBlendLogo##Name##Table(                                                             \
      const gpu::PtrStepSz<T>* images, gpu::PtrStepSz<T> out, gpu::PtrStepSz<T> logo,                          \
      gpu::PtrStepSz<unsigned char> logoAlpha, gpu::PtrStepSz<float2> map, TableView table,                    \
      TableSteps steps, int W, int H, int logoCols, int logoRows) {                                             \
    const ImageSource<T> src = {images, logo, logoAlpha, map, gpu::PtrStepSz<float>(),                          \
                                gpu::PtrStepSz<unsigned char>(), gpu::PtrStepSz<float4>(), W, H, logoCols,      \
                                logoRows};                                                                      \
    sphereTablePixel<T, 1>(&src, &out, table, steps);                                                           \
  }
ORV_TEMPLATE_TABLE_KERNEL_BODIES(Uchar, unsigned char)
ORV_TEMPLATE_TABLE_KERNEL_BODIES(Uchar2, uchar2)
ORV_TEMPLATE_TABLE_KERNEL_BODIES(Uchar3, uchar3)
ORV_TEMPLATE_TABLE_KERNEL_BODIES(Uchar4, uchar4)
ORV_TEMPLATE_TABLE_KERNEL_BODIES(Ushort, unsigned short)
#undef ORV_TEMPLATE_TABLE_KERNEL_BODIES

// ---- Kernels ----------------------------------------------------------------------------------

#define ORV_TEMPLATE_BLEND_KERNEL_BODIES(Name, T)                                                                \
  __global__ void kernel_alphaBlendLogoTexture##Name(                                                          \
      const cudaTextureObject_t* images, gpu::PtrStepSz<T> out, cudaTextureObject_t logo,                      \
      cudaTextureObject_t logoAlpha, cudaTextureObject_t map, cudaTextureObject_t alpha,                       \
      cudaTextureObject_t index, cudaTextureObject_t sphereMap, gpu::PtrStepSz<float> rotation, int W, int H,  \
      int imageCols, int imageRows, int logoCols, int logoRows, int n) {                                       \
    const TextureSource<T> src = {images,    logo,      logoAlpha, map,       alpha,    index,   sphereMap,   \
                                  W,         H,         n,         imageCols, imageRows, logoCols, logoRows}; \
    sphereTexturePixel<T, 1>(&src, &out, rotation);                                                            \
  }                                                                                                            \
  __global__ void kernel_alphaBlendLogo##Name(                                                                 \
      const gpu::PtrStepSz<T>* images, gpu::PtrStepSz<T> out, gpu::PtrStepSz<T> logo,                         \
      gpu::PtrStepSz<unsigned char> logoAlpha, gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float> alpha,        \
      gpu::PtrStepSz<unsigned char> index, gpu::PtrStepSz<float4> sphereMap, gpu::PtrStepSz<float> rotation,   \
      int W, int H, int /*imageCols*/, int /*imageRows*/, int logoCols, int logoRows, int n) {                 \
    const ImageSource<T> src = {images, logo, logoAlpha, map, alpha, index, sphereMap, W, H, logoCols, logoRows}; \
    sphereImagePixel<T, 1>(&src, &out, rotation, n);                                                           \
  }                                                                                                            \
  __global__ void kernel_cubeAlphaBlendLogo##Name(                                                             \
      const gpu::PtrStepSz<T>* images, gpu::PtrStepSz<T> out, gpu::PtrStepSz<T> logo,                         \
      gpu::PtrStepSz<unsigned char> logoAlpha, gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float> alpha,        \
      gpu::PtrStepSz<unsigned char> index, gpu::PtrStepSz<float> rotation, int W, int H, int /*imageCols*/,    \
      int /*imageRows*/, int logoCols, int logoRows, int n) {                                                  \
    const ImageSource<T> src = {images, logo,     logoAlpha, map, alpha, index, gpu::PtrStepSz<float4>(),      \
                                W,      H,        logoCols,  logoRows};                                         \
    cubePixel<T, 1>(&src, &out, rotation, W, H, n);                                                            \
  }

#define ORV_TEMPLATE_CUBE_TEXTURE_KERNEL_BODY(Name, T)                                                           \
  __global__ void kernel_cubeAlphaBlendLogoTexture##Name(                                                      \
      const cudaTextureObject_t* images, gpu::PtrStepSz<T> out, cudaTextureObject_t logo,                      \
      cudaTextureObject_t logoAlpha, cudaTextureObject_t map, cudaTextureObject_t alpha,                       \
      cudaTextureObject_t index, gpu::PtrStepSz<float> rotation, int W, int H, int imageCols, int imageRows,   \
      int logoCols, int logoRows, int n) {                                                                     \
    const TextureSource<T> src = {images, logo,      logoAlpha, map,       alpha,    index, 0,                 \
                                  W,      H,         n,         imageCols, imageRows, logoCols, logoRows};     \
    cubePixel<T, 1>(&src, &out, rotation, W, H, n);                                                            \
  }

ORV_TEMPLATE_BLEND_KERNEL_BODIES(Uchar, unsigned char)
ORV_TEMPLATE_BLEND_KERNEL_BODIES(Uchar2, uchar2)
ORV_TEMPLATE_BLEND_KERNEL_BODIES(Uchar3, uchar3)
ORV_TEMPLATE_BLEND_KERNEL_BODIES(Uchar4, uchar4)
ORV_TEMPLATE_BLEND_KERNEL_BODIES(Ushort, unsigned short)
ORV_TEMPLATE_CUBE_TEXTURE_KERNEL_BODY(Uchar, unsigned char)
ORV_TEMPLATE_CUBE_TEXTURE_KERNEL_BODY(Uchar2, uchar2)
ORV_TEMPLATE_CUBE_TEXTURE_KERNEL_BODY(Uchar3, uchar3)
ORV_TEMPLATE_CUBE_TEXTURE_KERNEL_BODY(Uchar4, uchar4)
#undef ORV_TEMPLATE_CUBE_TEXTURE_KERNEL_BODY
#undef ORV_TEMPLATE_BLEND_KERNEL_BODIES

// ---- Two planes in one pass -------------------------------------------------------------------
// Two 8-bit single-channel planes of one size (the chroma planes of planar 4:2:0): `images`
// holds plane 0's n lens entries, then plane 1's; each plane has its own logo.

// Plane 0's and plane 1's sources: the same tables, each plane's lens entries and logo.
#define ORV_TEMPLATE_PAIR_TEXTURE_SOURCES(alpha, index, sphereMap)                                             \
  const TextureSource<unsigned char> src[2] = {                                                               \
      {images, logo0, logoAlpha0, map, alpha, index, sphereMap, W, H, n, imageCols, imageRows, logoCols0,     \
       logoRows0},                                                                                            \
      {images + n, logo1, logoAlpha1, map, alpha, index, sphereMap, W, H, n, imageCols, imageRows, logoCols1, \
       logoRows1}};                                                                                           \
  gpu::PtrStepSz<unsigned char> out[2] = {out0, out1}
#define ORV_TEMPLATE_PAIR_IMAGE_SOURCES(alpha, index, sphereMap)                                                   \
  const ImageSource<unsigned char> src[2] = {                                                                     \
      {images, logo0, logoAlpha0, map, alpha, index, sphereMap, W, H, logoCols0, logoRows0},                      \
      {images + n, logo1, logoAlpha1, map, alpha, index, sphereMap, W, H, logoCols1, logoRows1}};                 \
  gpu::PtrStepSz<unsigned char> out[2] = {out0, out1}

__global__ void kernel_alphaBlendLogoTextureUcharPair(ORV_TEMPLATE_PAIR_TEXTURE_LEAD, cudaTextureObject_t alpha,
                                                      cudaTextureObject_t index, cudaTextureObject_t sphereMap,
                                                      gpu::PtrStepSz<float> rotation, int W, int H, int imageCols,
                                                      int imageRows, ORV_TEMPLATE_PAIR_LOGO_SIZES) {
  ORV_TEMPLATE_PAIR_TEXTURE_SOURCES(alpha, index, sphereMap);
  sphereTexturePixel<unsigned char, 2>(src, out, rotation);
}

__global__ void kernel_alphaBlendLogoTextureUcharPairTable(ORV_TEMPLATE_PAIR_TEXTURE_LEAD,
                                                           TableView table, TableSteps steps, int W,
                                                           int H, int imageCols, int imageRows,
                                                           ORV_TEMPLATE_PAIR_LOGO_SIZES) {
  ORV_TEMPLATE_PAIR_TEXTURE_SOURCES(0, 0, 0);
  sphereTablePixel<unsigned char, 2>(src, out, table, steps);
}

__global__ void kernel_cubeAlphaBlendLogoTextureUcharPair(ORV_TEMPLATE_PAIR_TEXTURE_LEAD, cudaTextureObject_t alpha,
                                                          cudaTextureObject_t index, gpu::PtrStepSz<float> rotation,
                                                          int W, int H, int imageCols, int imageRows,
                                                          ORV_TEMPLATE_PAIR_LOGO_SIZES) {
  ORV_TEMPLATE_PAIR_TEXTURE_SOURCES(alpha, index, 0);
  cubePixel<unsigned char, 2>(src, out, rotation, W, H, n);
}

__global__ void kernel_alphaBlendLogoUcharPair(ORV_TEMPLATE_PAIR_IMAGE_LEAD, gpu::PtrStepSz<float> alpha,
                                               gpu::PtrStepSz<unsigned char> index, gpu::PtrStepSz<float4> sphereMap,
                                               gpu::PtrStepSz<float> rotation, int W, int H,
                                               ORV_TEMPLATE_PAIR_LOGO_SIZES) {
  ORV_TEMPLATE_PAIR_IMAGE_SOURCES(alpha, index, sphereMap);
  sphereImagePixel<unsigned char, 2>(src, out, rotation, n);
}

__global__ void kernel_alphaBlendLogoUcharPairTable(ORV_TEMPLATE_PAIR_IMAGE_LEAD, TableView table,
                                                    TableSteps steps, int W, int H, ORV_TEMPLATE_PAIR_LOGO_SIZES) {
  ORV_TEMPLATE_PAIR_IMAGE_SOURCES(gpu::PtrStepSz<float>(), gpu::PtrStepSz<unsigned char>(), gpu::PtrStepSz<float4>());
  sphereTablePixel<unsigned char, 2>(src, out, table, steps);
}

__global__ void kernel_cubeAlphaBlendLogoUcharPair(ORV_TEMPLATE_PAIR_IMAGE_LEAD, gpu::PtrStepSz<float> alpha,
                                                   gpu::PtrStepSz<unsigned char> index,
                                                   gpu::PtrStepSz<float> rotation, int W, int H,
                                                   ORV_TEMPLATE_PAIR_LOGO_SIZES) {
  ORV_TEMPLATE_PAIR_IMAGE_SOURCES(alpha, index, gpu::PtrStepSz<float4>());
  cubePixel<unsigned char, 2>(src, out, rotation, W, H, n);
}
#undef ORV_TEMPLATE_PAIR_IMAGE_SOURCES
#undef ORV_TEMPLATE_PAIR_TEXTURE_SOURCES
#undef ORV_TEMPLATE_PAIR_LOGO_SIZES
#undef ORV_TEMPLATE_PAIR_IMAGE_LEAD
#undef ORV_TEMPLATE_PAIR_TEXTURE_LEAD

// ---- Wrappers ---------------------------------------------------------------------------------

LensArray::~LensArray() {
  if (data_ != nullptr) ORV_CUDA_CHECK(cudaFree(data_), "lens array cudaFree");
}

const void* LensArray::put(const void* host, size_t bytes, const char* what) {
  const unsigned char* entries = static_cast<const unsigned char*>(host);
  if (data_ != nullptr && held_.size() == bytes && std::memcmp(held_.data(), entries, bytes) == 0) return data_;
  held_.clear();
  if (bytes > capacity_) {
    if (data_ != nullptr) ORV_CUDA_CHECK(cudaFree(data_), "lens array cudaFree");
    data_ = nullptr;
    capacity_ = 0;
    if (ORV_CUDA_CHECK(cudaMalloc(&data_, bytes), what) != cudaSuccess) {
      data_ = nullptr;
      return nullptr;
    }
    capacity_ = bytes;
  }
  if (ORV_CUDA_CHECK(cudaMemcpy(data_, entries, bytes, cudaMemcpyHostToDevice), what) != cudaSuccess) return nullptr;
  held_.assign(entries, entries + bytes);
  return data_;
}

namespace {

const dim3 kSphereBlock(32, 16);
const dim3 kCubeBlock(16, 16);

dim3 gridOver(const gpu::GpuMat& out, const dim3& block) {
  return dim3((out.cols + block.x - 1) / block.x, (out.rows + block.y - 1) / block.y);
}

// The grid of the table kernels (building and blending) over C by R pixels: kPixelLanes pixels
// of a row per thread.
dim3 tableGrid(int C, int R) { return cuda_lanes::lanesGrid(C, R, kSphereBlock); }
dim3 tableGrid(const gpu::GpuMat& out) { return tableGrid(out.cols, out.rows); }

// The device copy of the lens entries of one launch: in the caller's kept array when it gives
// one, otherwise made for the launch and freed when the launch has finished.
template <typename E>
class DeviceArray {
 public:
  DeviceArray(const std::vector<E>& host, const char* what, LensArray* kept = nullptr) {
    if (host.empty()) return;
    const size_t bytes = sizeof(E) * host.size();
    if (kept != nullptr) {
      data_ = static_cast<E*>(const_cast<void*>(kept->put(host.data(), bytes, what)));
      failed_ = data_ == nullptr;
      borrowed_ = true;
      return;
    }
    if (ORV_CUDA_CHECK(cudaMalloc(&data_, bytes), what) != cudaSuccess) {
      data_ = nullptr;
      failed_ = true;
      return;
    }
    if (ORV_CUDA_CHECK(cudaMemcpy(data_, host.data(), bytes, cudaMemcpyHostToDevice), what) != cudaSuccess)
      failed_ = true;
  }
  ~DeviceArray() {
    if (data_ != nullptr && !borrowed_) ORV_CUDA_CHECK(cudaFree(data_), "lens array cudaFree");
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  const E* data() const { return data_; }
  bool failed() const { return failed_; }

 private:
  E* data_ = nullptr;
  bool failed_ = false;
  bool borrowed_ = false;
};

// A rotation is a 3 by 3 CV_32FC1 matrix, or empty for none.
void checkRotation(const gpu::GpuMat& rotation) {
  ORV_ASSERT(rotation.empty() || (rotation.type() == CV_32FC1 && rotation.rows >= 3 && rotation.cols >= 3));
}

// The views of the image path, each lens image of the output's type.
template <typename T>
std::vector<gpu::PtrStepSz<T>> lensViews(const std::vector<gpu::GpuMat>& images, int type) {
  std::vector<gpu::PtrStepSz<T>> views;
  for (const gpu::GpuMat& image : images) {
    ORV_ASSERT(image.type() == type);
    views.push_back(image);
  }
  return views;
}

// The stacked tables of the image path must hold n lenses of H by W rows.
void checkTables(const gpu::GpuMat& map, const gpu::GpuMat& alpha, const gpu::GpuMat& index, int n, int W, int H) {
  ORV_ASSERT(map.type() == CV_32FC2 && map.rows >= n * H && map.cols >= W);
  ORV_ASSERT(alpha.type() == CV_32FC1 && alpha.rows >= n * H && alpha.cols >= W);
  ORV_ASSERT(index.type() == CV_8UC1 && index.rows >= H && index.cols >= W);
}

// The logo an output of `type` is drawn with: none for 16-bit planes (they carry no logo, and
// may be given the logo of an 8-bit plane); for 8-bit planes the logo must have the output's
// type and its alpha be CV_8UC1.
gpu::GpuMat logoOf(const gpu::GpuMat& logo, const gpu::GpuMat& logoAlpha, int type) {
  if (logo.empty() || CV_MAT_DEPTH(type) != CV_8U) return gpu::GpuMat();
  ORV_ASSERT(logo.type() == type && logoAlpha.type() == CV_8UC1);
  return logo;
}

bool launchable(const gpu::GpuMat& out, int W, int H) { return out.cols > 0 && out.rows > 0 && W > 0 && H > 0; }

// A lens-weight table is used when given, without rotation, and made for the output's size.
bool usesTable(const LensWeightTable& table, const gpu::GpuMat& rotation, const gpu::GpuMat& out) {
  if (table.empty() || !rotation.empty()) return false;
  ORV_ASSERT(table.lenses.type() == CV_8UC1 && table.lenses.size() == out.size());
  ORV_ASSERT(table.weights.type() == CV_32FC1 && table.weights.cols == out.cols && table.weights.rows > 0 &&
             table.weights.rows % out.rows == 0);
  return true;
}

TableView tableView(const LensWeightTable& table) {
  return {gpu::PtrStepSz<unsigned char>(table.lenses), gpu::PtrStepSz<float>(table.weights)};
}

// The steps of spherePosition for an output of C by R and the table's slot count. Host float
// division rounds as __fdiv_rn, so the steps are the bits every thread would compute.
TableSteps tableSteps(const LensWeightTable& table, const gpu::GpuMat& out, int W, int H) {
  TableSteps steps;
  steps.x = static_cast<float>(W) / static_cast<float>(out.cols);
  steps.y = static_cast<float>(H - 1) / static_cast<float>(out.rows - 1);
  steps.slots = table.weights.rows / out.rows;
  return steps;
}

// The checks of the two-plane wrappers: two CV_8UC1 outputs of one size, lens entries of both
// planes (n each), a rotation or none; false when there is nothing to draw.
bool pairLaunchable(const PlanePair& planes, size_t entries, TRANSFORMTYPE transform, const gpu::GpuMat& rotation,
                    int W, int H, int& n) {
  const gpu::GpuMat &out0 = planes.out[0], &out1 = planes.out[1];
  ORV_ASSERT(out0.type() == CV_8UC1 && out1.type() == CV_8UC1 && out0.size() == out1.size());
  ORV_ASSERT(entries % 2 == 0);
  checkRotation(rotation);
  n = static_cast<int>(entries / 2);
  return launchable(out0, W, H) && (transform == SPHERE || transform == CUBE);
}

// The most lens bits a pixel of a table's `lenses` has.
int mostLenses(const gpu::GpuMat& lenses) {
  cv::Mat host;
  lenses.download(host);
  int most = 0;
  for (int i = 0; i < host.rows; ++i) {
    const uchar* row = host.ptr(i);
    for (int j = 0; j < host.cols; ++j) most = std::max(most, __builtin_popcount(row[j]));
  }
  return most;
}

// Makes a table of as many slots as the most lenses any pixel takes (at least one). With a slot
// count `bound` that no pixel exceeds, in one pass into weights of that many slots, whose first
// slots are then the table's (slot s is rows s * R to s * R + R - 1 whatever the slot count);
// otherwise, or if a pixel takes more, with the lens bits only first.
template <class Pass>
void buildTable(int C, int R, LensWeightTable& table, int bound, Pass pass) {
  table.lenses.create(R, C, CV_8UC1);
  if (bound > 0)
    table.weights.create(bound * R, C, CV_32FC1);
  else
    table.weights.release();
  pass(tableView(table));
  const int slots = std::max(1, mostLenses(table.lenses));
  if (slots == bound) return;
  if (slots < bound) {
    table.weights = table.weights.rowRange(0, slots * R).clone();
    return;
  }
  table.weights.create(slots * R, C, CV_32FC1);
  pass(tableView(table));
}

// Launches `kernel` over the output with a device array of the lens views of element type T,
// then the per-launch arguments that follow the array.
#define ORV_LAUNCH_IMAGE(kernel, T, grid, block, ...)                                             \
  do {                                                                                        \
    const std::vector<gpu::PtrStepSz<T>> views = lensViews<T>(images, out.type());            \
    const DeviceArray<gpu::PtrStepSz<T>> lenses(views, #kernel " lens views", kept);          \
    if (lenses.failed()) break;                                                               \
    cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());                          \
    ORV_LAUNCH(kernel, grid, block, 0, cs)(lenses.data(), __VA_ARGS__);                       \
    ORV_CUDA_LAUNCHED(#kernel, cs);                                                           \
  } while (false)

}  // namespace

int lensIndexBound(const gpu::GpuMat& index, int W, int H) {
  ORV_ASSERT(index.type() == CV_8UC1 && index.rows >= H && index.cols >= W && W > 0 && H > 0);
  cv::Mat host;
  index.download(host);
  int bound = 0;
  for (int y0 = 0; y0 < H; ++y0) {
    const uchar* a = host.ptr(y0);
    const uchar* b = host.ptr(std::min(y0 + 1, H - 1));
    for (int x0 = 0; x0 < W; ++x0) {
      const int x1 = x0 + 1 == W ? 0 : x0 + 1;
      const std::bitset<8> bits(a[x0] | a[x1] | b[x0] | b[x1]);
      bound = std::max(bound, static_cast<int>(bits.count()));
    }
  }
  return bound;
}

void lensWeightTableTexture(cudaTextureObject_t alpha, cudaTextureObject_t index, int C, int R, int W, int H, int n,
                            LensWeightTable& table, int bound) {
  ORV_ASSERT(C > 0 && R > 0 && W > 0 && H > 0);
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  const dim3 grid = tableGrid(C, R);
  buildTable(C, R, table, bound, [&](TableView t) {
    ORV_LAUNCH(kernel_lensWeightTableTexture, grid, kSphereBlock, 0, cs)(alpha, index, t, C, R, W, H, n);
    ORV_CUDA_LAUNCHED("kernel_lensWeightTableTexture", cs);
  });
}

void lensWeightTableImage(const gpu::GpuMat& alpha, const gpu::GpuMat& index, int C, int R, int W, int H, int n,
                          LensWeightTable& table, int bound) {
  ORV_ASSERT(C > 0 && R > 0 && W > 0 && H > 0);
  ORV_ASSERT(alpha.type() == CV_32FC1 && alpha.rows >= n * H && alpha.cols >= W);
  ORV_ASSERT(index.type() == CV_8UC1 && index.rows >= H && index.cols >= W);
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  const dim3 grid = tableGrid(C, R);
  buildTable(C, R, table, bound, [&](TableView t) {
    ORV_LAUNCH(kernel_lensWeightTable, grid, kSphereBlock, 0, cs)(alpha, index, t, C, R, W, H, n);
    ORV_CUDA_LAUNCHED("kernel_lensWeightTable", cs);
  });
}

int alphaBlendLogoTexture(const std::vector<cudaTextureObject_t>& images, gpu::GpuMat& out,
                          cudaTextureObject_t logo, cudaTextureObject_t logoAlpha, cudaTextureObject_t map,
                          cudaTextureObject_t alpha, cudaTextureObject_t index, cudaTextureObject_t sphereMap,
                          const gpu::GpuMat& rotation, int W, int H, int imageCols, int imageRows, int logoCols,
                          int logoRows, const LensWeightTable& lensWeights, LensArray* kept) {
  const int type = out.type();
  if (type != CV_8UC1 && type != CV_8UC2 && type != CV_8UC3 && type != CV_8UC4 && type != CV_16UC1) {
    std::printf("not support kernel_alphaBlendLogoTexture type\n");
    return 0;
  }
  checkRotation(rotation);
  if (!launchable(out, W, H)) return 0;
  const int n = static_cast<int>(images.size());
  const DeviceArray<cudaTextureObject_t> lenses(images, "alphaBlendLogoTexture lens textures", kept);
  if (lenses.failed()) return 0;
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  const dim3 grid = gridOver(out, kSphereBlock);
  const bool tabled = usesTable(lensWeights, rotation, out);
#define ORV_LAUNCH_TEXTURE(Name)                                                                             \
  if (tabled) {                                                                                              \
    ORV_LAUNCH(kernel_alphaBlendLogoTexture##Name##Table, tableGrid(out), kSphereBlock, 0, cs)                       \
    (lenses.data(), out, logo, logoAlpha, map, tableView(lensWeights), tableSteps(lensWeights, out, W, H), W, H, \
     imageCols, imageRows, logoCols, logoRows, n);                                                           \
    ORV_CUDA_LAUNCHED("kernel_alphaBlendLogoTexture" #Name "Table", cs);                                        \
  } else {                                                                                                   \
    ORV_LAUNCH(kernel_alphaBlendLogoTexture##Name, grid, kSphereBlock, 0, cs)                                \
    (lenses.data(), out, logo, logoAlpha, map, alpha, index, sphereMap, rotation, W, H, imageCols, imageRows, \
     logoCols, logoRows, n);                                                                                 \
    ORV_CUDA_LAUNCHED("kernel_alphaBlendLogoTexture" #Name, cs);                                             \
  }
  switch (type) {
    case CV_8UC1: ORV_LAUNCH_TEXTURE(Uchar); break;
    case CV_8UC2: ORV_LAUNCH_TEXTURE(Uchar2); break;
    case CV_8UC3: ORV_LAUNCH_TEXTURE(Uchar3); break;
    case CV_8UC4: ORV_LAUNCH_TEXTURE(Uchar4); break;
    default: ORV_LAUNCH_TEXTURE(Ushort); break;
  }
#undef ORV_LAUNCH_TEXTURE
  return 0;
}

int cubeAlphaBlendLogoTexture(const std::vector<cudaTextureObject_t>& images, gpu::GpuMat& out,
                              cudaTextureObject_t logo, cudaTextureObject_t logoAlpha, cudaTextureObject_t map,
                              cudaTextureObject_t alpha, cudaTextureObject_t index, const gpu::GpuMat& rotation,
                              int W, int H, int imageCols, int imageRows, int logoCols, int logoRows,
                              LensArray* kept) {
  const int type = out.type();
  if (type != CV_8UC1 && type != CV_8UC2 && type != CV_8UC3 && type != CV_8UC4) {
    std::printf("not support kernel_alphaBlendLogoTexture type\n");
    return 0;
  }
  checkRotation(rotation);
  if (!launchable(out, W, H)) return 0;
  const int n = static_cast<int>(images.size());
  const DeviceArray<cudaTextureObject_t> lenses(images, "cubeAlphaBlendLogoTexture lens textures", kept);
  if (lenses.failed()) return 0;
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  const dim3 grid = gridOver(out, kCubeBlock);
#define ORV_LAUNCH_CUBE_TEXTURE(Name)                                                                         \
  ORV_LAUNCH(kernel_cubeAlphaBlendLogoTexture##Name, grid, kCubeBlock, 0, cs)                                \
  (lenses.data(), out, logo, logoAlpha, map, alpha, index, rotation, W, H, imageCols, imageRows, logoCols,   \
   logoRows, n);                                                                                             \
  ORV_CUDA_LAUNCHED("kernel_cubeAlphaBlendLogoTexture" #Name, cs)
  switch (type) {
    case CV_8UC1: ORV_LAUNCH_CUBE_TEXTURE(Uchar); break;
    case CV_8UC2: ORV_LAUNCH_CUBE_TEXTURE(Uchar2); break;
    case CV_8UC3: ORV_LAUNCH_CUBE_TEXTURE(Uchar3); break;
    default: ORV_LAUNCH_CUBE_TEXTURE(Uchar4); break;
  }
#undef ORV_LAUNCH_CUBE_TEXTURE
  return 0;
}

int alphaBlendLogoImage(const std::vector<gpu::GpuMat>& images, gpu::GpuMat& out, const gpu::GpuMat& logo,
                        const gpu::GpuMat& logoAlpha, const gpu::GpuMat& map, const gpu::GpuMat& alpha,
                        const gpu::GpuMat& index, const gpu::GpuMat& sphereMap, const gpu::GpuMat& rotation, int W,
                        int H, int imageCols, int imageRows, int logoCols, int logoRows,
                        const LensWeightTable& lensWeights, LensArray* kept) {
  const int type = out.type();
  if (type != CV_8UC1 && type != CV_8UC2 && type != CV_8UC3 && type != CV_8UC4 && type != CV_16UC1) {
    std::printf("not support kernel_alphaBlendLogo type\n");
    return 0;
  }
  checkRotation(rotation);
  if (!launchable(out, W, H)) return 0;
  checkTables(map, alpha, index, static_cast<int>(images.size()), W, H);
  if (!rotation.empty()) ORV_ASSERT(sphereMap.type() == CV_32FC4 && sphereMap.rows >= H && sphereMap.cols >= W);
  const gpu::GpuMat L = logoOf(logo, logoAlpha, type), A = L.empty() ? gpu::GpuMat() : logoAlpha;
  const int n = static_cast<int>(images.size());
#define ORV_SPHERE(kernel, T)                                                                                    \
  if (usesTable(lensWeights, rotation, out))                                                                     \
    ORV_LAUNCH_IMAGE(kernel##Table, T, tableGrid(out), kSphereBlock, out, L, A, map, tableView(lensWeights),     \
                     tableSteps(lensWeights, out, W, H), W, H, logoCols, logoRows);                              \
  else                                                                                                           \
    ORV_LAUNCH_IMAGE(kernel, T, gridOver(out, kSphereBlock), kSphereBlock, out, L, A, map, alpha, index, sphereMap, rotation, W, H, imageCols, \
                     imageRows, logoCols, logoRows, n)
  switch (type) {
    case CV_8UC1: ORV_SPHERE(kernel_alphaBlendLogoUchar, unsigned char); break;
    case CV_8UC2: ORV_SPHERE(kernel_alphaBlendLogoUchar2, uchar2); break;
    case CV_8UC3: ORV_SPHERE(kernel_alphaBlendLogoUchar3, uchar3); break;
    case CV_8UC4: ORV_SPHERE(kernel_alphaBlendLogoUchar4, uchar4); break;
    default: ORV_SPHERE(kernel_alphaBlendLogoUshort, unsigned short); break;
  }
#undef ORV_SPHERE
  return 0;
}

int cubeAlphaBlendLogoImage(const std::vector<gpu::GpuMat>& images, gpu::GpuMat& out, const gpu::GpuMat& logo,
                            const gpu::GpuMat& logoAlpha, const gpu::GpuMat& map, const gpu::GpuMat& alpha,
                            const gpu::GpuMat& index, const gpu::GpuMat& rotation, int W, int H, int imageCols,
                            int imageRows, int logoCols, int logoRows, LensArray* kept) {
  const int type = out.type();
  if (type != CV_8UC1 && type != CV_8UC2 && type != CV_8UC3 && type != CV_8UC4) {
    std::printf("not support kernel_alphaBlendLogo type\n");
    return 0;
  }
  checkRotation(rotation);
  if (!launchable(out, W, H)) return 0;
  checkTables(map, alpha, index, static_cast<int>(images.size()), W, H);
  const gpu::GpuMat L = logoOf(logo, logoAlpha, type), A = L.empty() ? gpu::GpuMat() : logoAlpha;
  const int n = static_cast<int>(images.size());
#define ORV_CUBE(kernel, T)                                                                                      \
  ORV_LAUNCH_IMAGE(kernel, T, gridOver(out, kCubeBlock), kCubeBlock, out, L, A, map, alpha, index, rotation, W, H, imageCols, imageRows,   \
                   logoCols, logoRows, n)
  switch (type) {
    case CV_8UC1: ORV_CUBE(kernel_cubeAlphaBlendLogoUchar, unsigned char); break;
    case CV_8UC2: ORV_CUBE(kernel_cubeAlphaBlendLogoUchar2, uchar2); break;
    case CV_8UC3: ORV_CUBE(kernel_cubeAlphaBlendLogoUchar3, uchar3); break;
    default: ORV_CUBE(kernel_cubeAlphaBlendLogoUchar4, uchar4); break;
  }
#undef ORV_CUBE
  return 0;
}

int alphaBlendLogoTexturePair(const std::vector<cudaTextureObject_t>& images, PlanePair& planes, TRANSFORMTYPE transform,
                              cudaTextureObject_t map, cudaTextureObject_t alpha, cudaTextureObject_t index,
                              cudaTextureObject_t sphereMap, const gpu::GpuMat& rotation, int W, int H, int imageCols,
                              int imageRows, const LensWeightTable& lensWeights, LensArray* kept) {
  gpu::GpuMat &out0 = planes.out[0], &out1 = planes.out[1];
  int n = 0;
  if (!pairLaunchable(planes, images.size(), transform, rotation, W, H, n)) return 0;
  const DeviceArray<cudaTextureObject_t> lenses(images, "alphaBlendLogoTexturePair lens textures", kept);
  if (lenses.failed()) return 0;
  const cudaTextureObject_t *logo = planes.logoTexture, *logoAlpha = planes.logoAlphaTexture;
  const int *logoCols = planes.logoCols, *logoRows = planes.logoRows;
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  if (transform == CUBE) {
    ORV_LAUNCH(kernel_cubeAlphaBlendLogoTextureUcharPair, gridOver(out0, kCubeBlock), kCubeBlock, 0, cs)
    (lenses.data(), out0, out1, logo[0], logoAlpha[0], logo[1], logoAlpha[1], map, alpha, index, rotation, W, H,
     imageCols, imageRows, logoCols[0], logoRows[0], logoCols[1], logoRows[1], n);
    ORV_CUDA_LAUNCHED("kernel_cubeAlphaBlendLogoTextureUcharPair", cs);
  } else if (usesTable(lensWeights, rotation, out0)) {
    ORV_LAUNCH(kernel_alphaBlendLogoTextureUcharPairTable, tableGrid(out0), kSphereBlock, 0, cs)
    (lenses.data(), out0, out1, logo[0], logoAlpha[0], logo[1], logoAlpha[1], map, tableView(lensWeights),
     tableSteps(lensWeights, out0, W, H), W, H, imageCols, imageRows, logoCols[0], logoRows[0], logoCols[1],
     logoRows[1], n);
    ORV_CUDA_LAUNCHED("kernel_alphaBlendLogoTextureUcharPairTable", cs);
  } else {
    ORV_LAUNCH(kernel_alphaBlendLogoTextureUcharPair, gridOver(out0, kSphereBlock), kSphereBlock, 0, cs)
    (lenses.data(), out0, out1, logo[0], logoAlpha[0], logo[1], logoAlpha[1], map, alpha, index, sphereMap,
     rotation, W, H, imageCols, imageRows, logoCols[0], logoRows[0], logoCols[1], logoRows[1], n);
    ORV_CUDA_LAUNCHED("kernel_alphaBlendLogoTextureUcharPair", cs);
  }
  return 0;
}

int alphaBlendLogoImagePair(const std::vector<gpu::GpuMat>& images, PlanePair& planes, TRANSFORMTYPE transform,
                            const gpu::GpuMat& map, const gpu::GpuMat& alpha, const gpu::GpuMat& index,
                            const gpu::GpuMat& sphereMap, const gpu::GpuMat& rotation, int W, int H,
                            const LensWeightTable& lensWeights, LensArray* kept) {
  gpu::GpuMat &out0 = planes.out[0], &out1 = planes.out[1];
  int n = 0;
  if (!pairLaunchable(planes, images.size(), transform, rotation, W, H, n)) return 0;
  checkTables(map, alpha, index, n, W, H);
  if (transform == SPHERE && !rotation.empty())
    ORV_ASSERT(sphereMap.type() == CV_32FC4 && sphereMap.rows >= H && sphereMap.cols >= W);
  gpu::GpuMat logo[2], logoAlpha[2];
  for (int q = 0; q < 2; ++q) {
    logo[q] = logoOf(planes.logo[q], planes.logoAlpha[q], CV_8UC1);
    if (!logo[q].empty()) logoAlpha[q] = planes.logoAlpha[q];
  }
  const int *logoCols = planes.logoCols, *logoRows = planes.logoRows;
  const std::vector<gpu::PtrStepSz<unsigned char>> views = lensViews<unsigned char>(images, CV_8UC1);
  const DeviceArray<gpu::PtrStepSz<unsigned char>> lenses(views, "alphaBlendLogoImagePair lens views", kept);
  if (lenses.failed()) return 0;
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  if (transform == CUBE) {
    ORV_LAUNCH(kernel_cubeAlphaBlendLogoUcharPair, gridOver(out0, kCubeBlock), kCubeBlock, 0, cs)
    (lenses.data(), out0, out1, logo[0], logoAlpha[0], logo[1], logoAlpha[1], map, alpha, index, rotation, W, H,
     logoCols[0], logoRows[0], logoCols[1], logoRows[1], n);
    ORV_CUDA_LAUNCHED("kernel_cubeAlphaBlendLogoUcharPair", cs);
  } else if (usesTable(lensWeights, rotation, out0)) {
    ORV_LAUNCH(kernel_alphaBlendLogoUcharPairTable, tableGrid(out0), kSphereBlock, 0, cs)
    (lenses.data(), out0, out1, logo[0], logoAlpha[0], logo[1], logoAlpha[1], map, tableView(lensWeights),
     tableSteps(lensWeights, out0, W, H), W, H, logoCols[0], logoRows[0], logoCols[1], logoRows[1], n);
    ORV_CUDA_LAUNCHED("kernel_alphaBlendLogoUcharPairTable", cs);
  } else {
    ORV_LAUNCH(kernel_alphaBlendLogoUcharPair, gridOver(out0, kSphereBlock), kSphereBlock, 0, cs)
    (lenses.data(), out0, out1, logo[0], logoAlpha[0], logo[1], logoAlpha[1], map, alpha, index, sphereMap,
     rotation, W, H, logoCols[0], logoRows[0], logoCols[1], logoRows[1], n);
    ORV_CUDA_LAUNCHED("kernel_alphaBlendLogoUcharPair", cs);
  }
  return 0;
}

#undef ORV_LAUNCH_IMAGE

// ---- Blend from per-lens tables at the output's size, and a texture read into an image -------

__global__ void kernel_alphaBlend(const gpu::PtrStepSz<uchar3>* images, const gpu::PtrStepSz<float2>* maps,
                                  const gpu::PtrStepSz<float>* alphas, gpu::PtrStepSz<uchar3> out, int outWidth,
                                  int outHeight, int n) {
  int x, y;
  if (!threadPixel(outWidth, outHeight, x, y)) return;
  ImageSource<uchar3> lenses = {};
  lenses.images = images;
  float sum[3] = {0.f, 0.f, 0.f};
  float weights = 0.f;
  for (int k = 0; k < n; ++k) {
    const float w = alphas[k](y, x);
    if (!(w > 0.f)) continue;
    const float2 p = maps[k](y, x);
    float s[3];
    lenses.lens(k, p.x, p.y, s);
    for (int c = 0; c < 3; ++c) sum[c] = __fadd_rn(sum[c], __fmul_rn(s[c], w));
    weights = __fadd_rn(weights, w);
  }
  if (weights <= 0.f) weights = 1.f;
  float value[3];
  for (int c = 0; c < 3; ++c) value[c] = __fdiv_rn(sum[c], weights);
  store(value, out(y, x));
}

__global__ void kernel_textureImage(cudaTextureObject_t texture, gpu::PtrStepSz<float4> image) {
  int x, y;
  if (!threadPixel(image.cols, image.rows, x, y)) return;
  image(y, x) = tex2D<float4>(texture, __fdiv_rn(__fadd_rn(static_cast<float>(x), 0.5f), static_cast<float>(image.cols)),
                              __fdiv_rn(__fadd_rn(static_cast<float>(y), 0.5f), static_cast<float>(image.rows)));
}

int alphaBlend(const std::vector<gpu::GpuMat>& images, gpu::GpuMat& outImage, const std::vector<gpu::GpuMat>& maps,
               const std::vector<gpu::GpuMat>& alphas, int outWidth, int outHeight) {
  ORV_ASSERT(outWidth == outImage.cols && outHeight == outImage.rows);
  ORV_ASSERT(outImage.type() == CV_8UC3);
  ORV_ASSERT(maps.size() == images.size() && alphas.size() == images.size());
  for (size_t k = 0; k < images.size(); ++k) {
    ORV_ASSERT(maps[k].type() == CV_32FC2 && maps[k].cols >= outWidth && maps[k].rows >= outHeight);
    ORV_ASSERT(alphas[k].type() == CV_32FC1 && alphas[k].cols >= outWidth && alphas[k].rows >= outHeight);
  }
  if (outWidth <= 0 || outHeight <= 0) return 0;
  const std::vector<gpu::PtrStepSz<uchar3>> imageViews = lensViews<uchar3>(images, CV_8UC3);
  const std::vector<gpu::PtrStepSz<float2>> mapViews(maps.begin(), maps.end());
  const std::vector<gpu::PtrStepSz<float>> alphaViews(alphas.begin(), alphas.end());
  const DeviceArray<gpu::PtrStepSz<uchar3>> lenses(imageViews, "alphaBlend lens views");
  const DeviceArray<gpu::PtrStepSz<float2>> lensMaps(mapViews, "alphaBlend lens maps");
  const DeviceArray<gpu::PtrStepSz<float>> lensAlphas(alphaViews, "alphaBlend lens alphas");
  if (lenses.failed() || lensMaps.failed() || lensAlphas.failed()) return 0;
  const dim3 block(16, 16);
  const dim3 grid((outWidth + block.x - 1) / block.x, (outHeight + block.y - 1) / block.y);
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_alphaBlend, grid, block, 0, cs)
  (lenses.data(), lensMaps.data(), lensAlphas.data(), outImage, outWidth, outHeight, static_cast<int>(images.size()));
  if (ORV_CUDA_LAUNCHED("kernel_alphaBlend", cs) != cudaSuccess) return 0;
  // The poles: the first and the last row repeat their neighbours.
  if (outHeight >= 2) {
    outImage.row(1).copyTo(outImage.row(0));
    outImage.row(outHeight - 2).copyTo(outImage.row(outHeight - 1));
  }
  return 0;
}

void textureImage(cudaTextureObject_t texture, gpu::GpuMat& image) {
  ORV_ASSERT(image.type() == CV_32FC4);
  if (texture == 0 || image.cols <= 0 || image.rows <= 0) return;
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  const dim3 block(16, 16);
  ORV_LAUNCH(kernel_textureImage, gridOver(image, block), block, 0, cs)(texture, image);
  ORV_CUDA_LAUNCHED("kernel_textureImage", cs);
}

}  // namespace cuda_orv_template
}  // namespace orv
