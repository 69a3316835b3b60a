#pragma once

// CUDA texture objects on the CPU: pitch-linear 2D resources over live device memory (never a
// copy) and tex2D with the texture unit's rules:
// - coordinates in texels, or normalised to [0, 1) across the image when normalizedCoords;
//   texel i covers [i, i + 1), so its centre is at i + 0.5;
// - address modes wrap (normalised coordinates only; otherwise it acts as clamp) and clamp;
// - point filtering takes texel floor(x); linear filtering mixes the texels around x - 0.5 with
//   weights quantised to 1/256 (9-bit fixed point, 8 fractional bits, rounded to nearest, so a
//   weight of 1.0 exists), as the hardware does;
// - element-type reads return the texel; normalised-float reads turn 8-bit and 16-bit integers
//   into [0, 1] (unsigned: /255, /65535) or [-1, 1] (signed: /127, /32767, clamped at -1).
// cudaCreateTextureObject refuses what the device refuses: three-channel and zero channel
// formats, linear filtering of integer texels read as elements, misaligned pointers or pitches.

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime.h"

enum cudaChannelFormatKind {
  cudaChannelFormatKindSigned = 0,
  cudaChannelFormatKindUnsigned = 1,
  cudaChannelFormatKindFloat = 2,
  cudaChannelFormatKindNone = 3
};

struct cudaChannelFormatDesc {
  int x, y, z, w;
  enum cudaChannelFormatKind f;
};

enum cudaResourceType {
  cudaResourceTypeArray = 0,
  cudaResourceTypeMipmappedArray = 1,
  cudaResourceTypeLinear = 2,
  cudaResourceTypePitch2D = 3
};

struct cudaMipmappedArray;
typedef struct cudaMipmappedArray* cudaMipmappedArray_t;

struct cudaResourceDesc {
  enum cudaResourceType resType;
  union {
    struct {
      cudaArray_t array;
    } array;
    struct {
      cudaMipmappedArray_t mipmap;
    } mipmap;
    struct {
      void* devPtr;
      struct cudaChannelFormatDesc desc;
      size_t sizeInBytes;
    } linear;
    struct {
      void* devPtr;
      struct cudaChannelFormatDesc desc;
      size_t width;
      size_t height;
      size_t pitchInBytes;
    } pitch2D;
  } res;
};

enum cudaTextureAddressMode {
  cudaAddressModeWrap = 0,
  cudaAddressModeClamp = 1,
  cudaAddressModeMirror = 2,
  cudaAddressModeBorder = 3
};

enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };

enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };

struct cudaTextureDesc {
  enum cudaTextureAddressMode addressMode[3];
  enum cudaTextureFilterMode filterMode;
  enum cudaTextureReadMode readMode;
  int sRGB;
  float borderColor[4];
  int normalizedCoords;
  unsigned int maxAnisotropy;
  enum cudaTextureFilterMode mipmapFilterMode;
  float mipmapLevelBias;
  float minMipmapLevelClamp;
  float maxMipmapLevelClamp;
  int disableTrilinearOptimization;
  int seamlessCubemap;
};

struct cudaResourceViewDesc;  // resource views are not supported (pass nullptr)

typedef unsigned long long cudaTextureObject_t;

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f);

template <class T>
cudaChannelFormatDesc cudaCreateChannelDesc();

#define ORV_GPU_CHANNEL_DESC(T, bits, n, kind)                                            \
  template <>                                                                              \
  inline cudaChannelFormatDesc cudaCreateChannelDesc<T>() {                                \
    return cudaCreateChannelDesc(bits, (n) > 1 ? (bits) : 0, (n) > 2 ? (bits) : 0,         \
                                 (n) > 3 ? (bits) : 0, cudaChannelFormatKind##kind);       \
  }
#define ORV_GPU_CHANNEL_DESCS(S, V, bits, kind) \
  ORV_GPU_CHANNEL_DESC(S, bits, 1, kind)        \
  ORV_GPU_CHANNEL_DESC(V##1, bits, 1, kind)     \
  ORV_GPU_CHANNEL_DESC(V##2, bits, 2, kind)     \
  ORV_GPU_CHANNEL_DESC(V##3, bits, 3, kind)     \
  ORV_GPU_CHANNEL_DESC(V##4, bits, 4, kind)
ORV_GPU_CHANNEL_DESCS(signed char, char, 8, Signed)
ORV_GPU_CHANNEL_DESCS(unsigned char, uchar, 8, Unsigned)
ORV_GPU_CHANNEL_DESCS(short, short, 16, Signed)
ORV_GPU_CHANNEL_DESCS(unsigned short, ushort, 16, Unsigned)
ORV_GPU_CHANNEL_DESCS(int, int, 32, Signed)
ORV_GPU_CHANNEL_DESCS(unsigned int, uint, 32, Unsigned)
ORV_GPU_CHANNEL_DESCS(float, float, 32, Float)
ORV_GPU_CHANNEL_DESC(char, 8, 1, Signed)
#undef ORV_GPU_CHANNEL_DESCS
#undef ORV_GPU_CHANNEL_DESC

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                    const cudaTextureDesc* pTexDesc,
                                    const cudaResourceViewDesc* pResViewDesc);
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);

// ---- tex2D ---------------------------------------------------------------------------------
// The reads inline into the kernels that call them, as on the device (left to the compiler in
// the sanitizer builds, as __forceinline__ is).
#if defined(ORV_SANITIZED_BUILD)
#define ORV_GPU_LEAN
#else
#define ORV_GPU_LEAN __attribute__((always_inline))
#endif

namespace orv {
namespace gpu_emu {
namespace detail {

enum class TexelType : int { U8, S8, U16, S16, U32, S32, F32 };

// How tex2D reads a texture, chosen when the texture object is made: Reference takes the
// general fetch below; the others name the texel type and filter of a float result (element-
// type reads of integers take one path of their own, known from tex2D's T).
enum class Read : int { Reference, F32Point, F32Linear, U8Point, U8Linear, S8Point, S8Linear, U16Point, U16Linear,
                        S16Point, S16Linear, Element };

// How the lean read of a texture addresses it, fixed at creation: texel coordinates (clamped),
// or normalised coordinates clamped, wrapped in x, in y, or in both.
enum class Addressing : int { Texels, Clamp, WrapX, WrapY, Wrap };
// The addressing of a lean read that takes it from the texture's flags at run time.
constexpr int kAnyAddressing = -1;

// What a texture object handle points to. Immutable from creation to destruction.
struct Texture {
  // kTextureMagic in the low half, the result signature in the high half: tex2D checks both
  // with one compare. Zero once the texture is destroyed.
  unsigned long long check;
  int mode;              // fastMode() of the texture's lean read and addressing
  unsigned int magic;
  TexelType texel;
  int channels;          // 1, 2 or 4
  int width, height;
  size_t pitch;
  const unsigned char* base;
  bool normalizedCoords;
  bool wrapX, wrapY;     // wrap applies only with normalised coordinates
  bool linear;
  bool normalizedRead;   // integer texels returned as floats in [0, 1] or [-1, 1]
  Read read;
  int signature;         // resultSignature() of the T that tex2D<T> must be called with
  float widthF, heightF; // width and height as floats
};

// Channel count and result kind in one number: float results (float textures, normalised
// reads) by channel count alone, element-type results with their texel type.
constexpr int resultSignature(int channels, bool floating, TexelType texel) {
  return floating ? channels | 16 : channels | (static_cast<int>(texel) + 1) << 8;
}
constexpr unsigned int kTextureMagic = 0x54657831u;
constexpr unsigned long long checkWord(int signature) {
  return static_cast<unsigned long long>(static_cast<unsigned int>(signature)) << 32 | kTextureMagic;
}
// A lean read and its addressing in one number, for tex2D's switch.
constexpr int fastMode(Read read, Addressing a) { return static_cast<int>(read) * 8 + static_cast<int>(a); }

[[noreturn]] void textureFault(const char* what);

// Result of one fetch: floats, or the texel's integer channels.
struct Fetch {
  float f[4];
  int i[4];
};

// floor() of a float known to lie in (-2^30, 2^30), without a libm call.
ORV_GPU_LEAN inline int floorToInt(float c) {
  const int i = static_cast<int>(c);
  return static_cast<float>(i) > c ? i - 1 : i;
}

// Texel index and 1/256 weight along one axis.
inline void texAxis(float c, int n, bool normalized, bool wrap, bool linear, int& i0, int& i1, int& w1) {
  constexpr float kLimit = 1048576.0f;  // beyond any texture: keeps the integer conversions defined
  if (!(c == c)) c = 0.0f;              // NaN
  if (normalized) {
    if (wrap) c = (c > -kLimit && c < kLimit) ? c - static_cast<float>(floorToInt(c)) : 0.0f;
    c *= static_cast<float>(n);
  }
  c = c < -kLimit ? -kLimit : (c > kLimit ? kLimit : c);
  if (linear) {
    c -= 0.5f;
    const int f = floorToInt(c);
    // The fraction in 8-bit fixed point, rounded to nearest: 0 .. 256.
    w1 = static_cast<int>((c - static_cast<float>(f)) * 256.0f + 0.5f);
    i0 = f;
  } else {
    w1 = 0;
    i0 = floorToInt(c);
  }
  i1 = i0 + 1;
  if (wrap) {
    i0 %= n;
    if (i0 < 0) i0 += n;
    i1 %= n;
    if (i1 < 0) i1 += n;
  } else {
    i0 = i0 < 0 ? 0 : (i0 >= n ? n - 1 : i0);
    i1 = i1 < 0 ? 0 : (i1 >= n ? n - 1 : i1);
  }
}

template <typename E>
inline const E* texelAt(const Texture& t, int x, int y) {
  return reinterpret_cast<const E*>(t.base + static_cast<size_t>(y) * t.pitch) + static_cast<size_t>(x) * t.channels;
}

// Integer texels: point reads return the channels (or their normalised floats); linear reads
// (normalised-float mode only) mix them exactly with the quantised weights and round once.
template <typename E>
inline void fetchInteger(const Texture& t, float x, float y, Fetch& out) {
  int x0, x1, wx, y0, y1, wy;
  texAxis(x, t.width, t.normalizedCoords, t.wrapX, t.linear, x0, x1, wx);
  texAxis(y, t.height, t.normalizedCoords, t.wrapY, t.linear, y0, y1, wy);
  const int cn = t.channels;
  constexpr double kMax = static_cast<double>(std::numeric_limits<E>::max());
  if (!t.linear) {
    const E* p = texelAt<E>(t, x0, y0);
    for (int c = 0; c < cn; ++c) {
      out.i[c] = static_cast<int>(p[c]);
      if (t.normalizedRead) {
        const float v = static_cast<float>(p[c]) / static_cast<float>(kMax);
        out.f[c] = v < -1.0f ? -1.0f : v;
      }
    }
    return;
  }
  const E* p00 = texelAt<E>(t, x0, y0);
  const E* p10 = texelAt<E>(t, x1, y0);
  const E* p01 = texelAt<E>(t, x0, y1);
  const E* p11 = texelAt<E>(t, x1, y1);
  const long long w00 = static_cast<long long>(256 - wx) * (256 - wy);
  const long long w10 = static_cast<long long>(wx) * (256 - wy);
  const long long w01 = static_cast<long long>(256 - wx) * wy;
  const long long w11 = static_cast<long long>(wx) * wy;
  for (int c = 0; c < cn; ++c) {
    // The exact weighted sum, divided once: the correctly rounded filtered value (8-bit sums
    // are exact in float, wider ones in double).
    const long long s = w00 * p00[c] + w10 * p10[c] + w01 * p01[c] + w11 * p11[c];
    const float v = sizeof(E) == 1 ? static_cast<float>(s) / static_cast<float>(65536.0 * kMax)
                                   : static_cast<float>(static_cast<double>(s) / (65536.0 * kMax));
    out.f[c] = v < -1.0f ? -1.0f : v;
  }
}

inline void fetchFloat(const Texture& t, float x, float y, Fetch& out) {
  int x0, x1, wx, y0, y1, wy;
  texAxis(x, t.width, t.normalizedCoords, t.wrapX, t.linear, x0, x1, wx);
  texAxis(y, t.height, t.normalizedCoords, t.wrapY, t.linear, y0, y1, wy);
  const int cn = t.channels;
  if (!t.linear) {
    const float* p = texelAt<float>(t, x0, y0);
    for (int c = 0; c < cn; ++c) out.f[c] = p[c];
    return;
  }
  const float* p00 = texelAt<float>(t, x0, y0);
  const float* p10 = texelAt<float>(t, x1, y0);
  const float* p01 = texelAt<float>(t, x0, y1);
  const float* p11 = texelAt<float>(t, x1, y1);
  const double w00 = static_cast<double>((256 - wx) * (256 - wy));
  const double w10 = static_cast<double>(wx * (256 - wy));
  const double w01 = static_cast<double>((256 - wx) * wy);
  const double w11 = static_cast<double>(wx * wy);
  for (int c = 0; c < cn; ++c)
    out.f[c] = static_cast<float>((w00 * p00[c] + w10 * p10[c] + w01 * p01[c] + w11 * p11[c]) * (1.0 / 65536.0));
}

ORV_GPU_LEAN inline const Texture& texture(cudaTextureObject_t handle) {
  const Texture* t = reinterpret_cast<const Texture*>(static_cast<uintptr_t>(handle));
  if (t == nullptr || t->magic != kTextureMagic) textureFault("tex2D on a texture object that does not exist");
  return *t;
}

inline void fetch(const Texture& t, float x, float y, Fetch& out) {
  switch (t.texel) {
    case TexelType::U8: fetchInteger<unsigned char>(t, x, y, out); break;
    case TexelType::S8: fetchInteger<signed char>(t, x, y, out); break;
    case TexelType::U16: fetchInteger<unsigned short>(t, x, y, out); break;
    case TexelType::S16: fetchInteger<short>(t, x, y, out); break;
    case TexelType::U32: fetchInteger<unsigned int>(t, x, y, out); break;
    case TexelType::S32: fetchInteger<int>(t, x, y, out); break;
    case TexelType::F32: fetchFloat(t, x, y, out); break;
  }
}

// The element type that tex2D<T> returns: scalar channel type, channel count, float or not.
template <typename T> struct TexResult;
#define ORV_GPU_TEX_RESULT(T, S, n, isFloat, tx)                                          \
  template <> struct TexResult<T> {                                                      \
    typedef S Scalar;                                                                    \
    static constexpr int channels = n;                                                   \
    static constexpr bool floating = isFloat;                                            \
    static constexpr TexelType texel = TexelType::tx;                                    \
  };
#define ORV_GPU_TEX_RESULTS(S, V, isFloat, tx)        \
  ORV_GPU_TEX_RESULT(S, S, 1, isFloat, tx)            \
  ORV_GPU_TEX_RESULT(V##1, S, 1, isFloat, tx)         \
  ORV_GPU_TEX_RESULT(V##2, S, 2, isFloat, tx)         \
  ORV_GPU_TEX_RESULT(V##4, S, 4, isFloat, tx)
ORV_GPU_TEX_RESULTS(signed char, char, false, S8)
ORV_GPU_TEX_RESULTS(unsigned char, uchar, false, U8)
ORV_GPU_TEX_RESULTS(short, short, false, S16)
ORV_GPU_TEX_RESULTS(unsigned short, ushort, false, U16)
ORV_GPU_TEX_RESULTS(int, int, false, S32)
ORV_GPU_TEX_RESULTS(unsigned int, uint, false, U32)
ORV_GPU_TEX_RESULTS(float, float, true, F32)
ORV_GPU_TEX_RESULT(char, char, 1, false, S8)
#undef ORV_GPU_TEX_RESULTS
#undef ORV_GPU_TEX_RESULT

template <typename T>
inline void setChannels(T& r, const typename TexResult<T>::Scalar* v) {
  std::memcpy(static_cast<void*>(&r), v, sizeof(typename TexResult<T>::Scalar) * TexResult<T>::channels);
}

// ---- Lean reads ------------------------------------------------------------------------------
// The fetch above step by step, specialised by texel type, channel count and filter, with the
// same arithmetic in the same order (so the same bits), and wrap without integer division: a
// wrapped coordinate lies in [0, 1] after its fraction is taken, so the texel indices are at
// most one period outside [0, n).

ORV_GPU_LEAN inline int wrapIndex(int i, int n) { return i < 0 ? i + n : (i >= n ? i - n : i); }
ORV_GPU_LEAN inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// The coordinate along one axis in texels (NaN as 0, wrapped when asked, limited).
ORV_GPU_LEAN inline float leanCoord(float c, float n, bool normalized, bool wrap) {
  constexpr float kLimit = 1048576.0f;
  if (__builtin_expect(std::fabs(c) < kLimit, 1)) {
    // A number inside the limits, as nearly every read gives: the steps below without the
    // ones that cannot change it (a wrapped coordinate times n stays inside the limits).
    if (!normalized) return c;
    if (wrap) return (c - static_cast<float>(floorToInt(c))) * n;
    c *= n;
    return c < -kLimit ? -kLimit : (c > kLimit ? kLimit : c);
  }
  if (!(c == c)) c = 0.0f;
  if (normalized) {
    if (wrap) c = (c > -kLimit && c < kLimit) ? c - static_cast<float>(floorToInt(c)) : 0.0f;
    c *= n;
  }
  return c < -kLimit ? -kLimit : (c > kLimit ? kLimit : c);
}

ORV_GPU_LEAN inline int leanPointAxis(float c, int n, float nf, bool normalized, bool wrap) {
  const int i = floorToInt(leanCoord(c, nf, normalized, wrap));
  return wrap ? wrapIndex(i, n) : clampIndex(i, n);
}

ORV_GPU_LEAN inline void leanLinearAxis(float c, int n, float nf, bool normalized, bool wrap, int& i0, int& i1,
                                        int& w1) {
  c = leanCoord(c, nf, normalized, wrap) - 0.5f;
  const int f = floorToInt(c);
  w1 = static_cast<int>((c - static_cast<float>(f)) * 256.0f + 0.5f);
  if (wrap) {
    i0 = wrapIndex(f, n);
    i1 = wrapIndex(f + 1, n);
  } else {
    i0 = clampIndex(f, n);
    i1 = clampIndex(f + 1, n);
  }
}

// The coordinate mode and address modes of a lean read: the texture's flags (kAnyAddressing),
// or fixed at compile time (an Addressing), which leaves no flag to test per read.
template <int A>
struct AxisModes {
  static constexpr Addressing a = static_cast<Addressing>(A);
  ORV_GPU_LEAN static bool normalized(const Texture& t) {
    return A == kAnyAddressing ? t.normalizedCoords : a != Addressing::Texels;
  }
  ORV_GPU_LEAN static bool wrapX(const Texture& t) {
    return A == kAnyAddressing ? t.wrapX : a == Addressing::WrapX || a == Addressing::Wrap;
  }
  ORV_GPU_LEAN static bool wrapY(const Texture& t) {
    return A == kAnyAddressing ? t.wrapY : a == Addressing::WrapY || a == Addressing::Wrap;
  }
};

template <int A>
ORV_GPU_LEAN inline void leanLinearAxes(const Texture& t, float x, float y, int& x0, int& x1, int& wx, int& y0,
                                        int& y1, int& wy) {
  typedef AxisModes<A> M;
  leanLinearAxis(x, t.width, t.widthF, M::normalized(t), M::wrapX(t), x0, x1, wx);
  leanLinearAxis(y, t.height, t.heightF, M::normalized(t), M::wrapY(t), y0, y1, wy);
}

template <typename E, int CN>
ORV_GPU_LEAN inline const E* leanTexel(const Texture& t, int x, int y) {
  return reinterpret_cast<const E*>(t.base + static_cast<size_t>(y) * t.pitch) + static_cast<size_t>(x) * CN;
}

template <typename E, int CN, int A = kAnyAddressing>
ORV_GPU_LEAN inline const E* leanPointTexel(const Texture& t, float x, float y) {
  typedef AxisModes<A> M;
  return leanTexel<E, CN>(t, leanPointAxis(x, t.width, t.widthF, M::normalized(t), M::wrapX(t)),
                          leanPointAxis(y, t.height, t.heightF, M::normalized(t), M::wrapY(t)));
}

// The four texels around (x, y) of a linear read, and the 1/256 weights of the second column
// and the second row.
template <typename E>
struct LinearCell {
  const E *p00, *p10, *p01, *p11;
  int wx, wy;
};

template <typename E, int CN, int A>
ORV_GPU_LEAN inline LinearCell<E> leanLinearCell(const Texture& t, float x, float y) {
  int x0, x1, wx, y0, y1, wy;
  leanLinearAxes<A>(t, x, y, x0, x1, wx, y0, y1, wy);
  const E* r0 = leanTexel<E, CN>(t, 0, y0);
  const E* r1 = leanTexel<E, CN>(t, 0, y1);
  return {r0 + x0 * CN, r0 + x1 * CN, r1 + x0 * CN, r1 + x1 * CN, wx, wy};
}

// An exact weighted sum of 8-bit texels (|s| < 2^24) divided by 65536 * 255 (unsigned) or
// 65536 * 127 (signed), correctly rounded to float. The product with the reciprocal in double
// rounds to the same float as the division for every such sum (checked over all of them by
// the tests), at a fraction of the division's latency.
template <typename E>
ORV_GPU_LEAN inline float normalizedByteSum(int s) {
  constexpr double kScale = 65536.0 * static_cast<double>(std::numeric_limits<E>::max());
  return static_cast<float>(static_cast<double>(s) * (1.0 / kScale));
}

// Point read of an integer texture as normalised floats.
template <typename E, int CN, int A = kAnyAddressing>
ORV_GPU_LEAN inline void leanPointNormalized(const Texture& t, float x, float y, float* out) {
  const E* p = leanPointTexel<E, CN, A>(t, x, y);
  constexpr float kMax = static_cast<float>(std::numeric_limits<E>::max());
  for (int c = 0; c < CN; ++c) {
    const float v = static_cast<float>(p[c]) / kMax;
    out[c] = v < -1.0f ? -1.0f : v;
  }
}

template <int CN, int A = kAnyAddressing>
ORV_GPU_LEAN inline void leanPointFloat(const Texture& t, float x, float y, float* out) {
  const float* p = leanPointTexel<float, CN, A>(t, x, y);
  for (int c = 0; c < CN; ++c) out[c] = p[c];
}

// Linear read of an integer texture as normalised floats: the exact weighted sum, divided once.
template <typename E, int CN, int A = kAnyAddressing>
ORV_GPU_LEAN inline void leanLinearNormalized(const Texture& t, float x, float y, float* out) {
  const LinearCell<E> cell = leanLinearCell<E, CN, A>(t, x, y);
  const E *p00 = cell.p00, *p10 = cell.p10, *p01 = cell.p01, *p11 = cell.p11;
  const int wx = cell.wx, wy = cell.wy;
  constexpr double kMax = static_cast<double>(std::numeric_limits<E>::max());
  if constexpr (sizeof(E) == 1) {
    // The sum of the four weights times the texels, row by row: integers, so the same exact
    // sum as the four products (|s| < 2^24), in fewer multiplications.
    for (int c = 0; c < CN; ++c) {
      const int a = p00[c] * 256 + (p10[c] - p00[c]) * wx;
      const int b = p01[c] * 256 + (p11[c] - p01[c]) * wx;
      const float v = normalizedByteSum<E>(a * 256 + (b - a) * wy);
      out[c] = std::is_signed<E>::value && v < -1.0f ? -1.0f : v;
    }
  } else {
    const long long w00 = static_cast<long long>(256 - wx) * (256 - wy), w10 = static_cast<long long>(wx) * (256 - wy),
                    w01 = static_cast<long long>(256 - wx) * wy, w11 = static_cast<long long>(wx) * wy;
    for (int c = 0; c < CN; ++c) {
      const long long s = w00 * p00[c] + w10 * p10[c] + w01 * p01[c] + w11 * p11[c];
      const float v = static_cast<float>(static_cast<double>(s) / (65536.0 * kMax));
      out[c] = v < -1.0f ? -1.0f : v;
    }
  }
}

template <int CN, int A = kAnyAddressing>
ORV_GPU_LEAN inline void leanLinearFloat(const Texture& t, float x, float y, float* out) {
  const LinearCell<float> cell = leanLinearCell<float, CN, A>(t, x, y);
  const float *p00 = cell.p00, *p10 = cell.p10, *p01 = cell.p01, *p11 = cell.p11;
  const int wx = cell.wx, wy = cell.wy;
  const double w00 = static_cast<double>((256 - wx) * (256 - wy));
  const double w10 = static_cast<double>(wx * (256 - wy));
  const double w01 = static_cast<double>((256 - wx) * wy);
  const double w11 = static_cast<double>(wx * wy);
  for (int c = 0; c < CN; ++c)
    out[c] = static_cast<float>((w00 * p00[c] + w10 * p10[c] + w01 * p01[c] + w11 * p11[c]) * (1.0 / 65536.0));
}

// A float result of CN channels by the texture's lean read.
template <int CN>
ORV_GPU_LEAN inline void leanFloatRead(const Texture& t, float x, float y, float* out) {
  switch (t.read) {
    case Read::F32Linear: leanLinearFloat<CN>(t, x, y, out); break;
    case Read::U8Linear: leanLinearNormalized<unsigned char, CN>(t, x, y, out); break;
    case Read::F32Point: leanPointFloat<CN>(t, x, y, out); break;
    case Read::U8Point: leanPointNormalized<unsigned char, CN>(t, x, y, out); break;
    case Read::S8Linear: leanLinearNormalized<signed char, CN>(t, x, y, out); break;
    case Read::U16Linear: leanLinearNormalized<unsigned short, CN>(t, x, y, out); break;
    case Read::S16Linear: leanLinearNormalized<short, CN>(t, x, y, out); break;
    case Read::S8Point: leanPointNormalized<signed char, CN>(t, x, y, out); break;
    case Read::U16Point: leanPointNormalized<unsigned short, CN>(t, x, y, out); break;
    case Read::S16Point: leanPointNormalized<short, CN>(t, x, y, out); break;
    default: textureFault("tex2D: a float read of a texture that returns elements");
  }
}

// The general fetch, turned into tex2D's result.
template <class T>
inline T referenceRead(const Texture& t, float x, float y) {
  typedef TexResult<T> R;
  Fetch f{};
  fetch(t, x, y, f);
  T r;
  if constexpr (R::floating) {
    setChannels(r, f.f);
  } else {
    typename R::Scalar v[4];
    for (int c = 0; c < R::channels; ++c) v[c] = static_cast<typename R::Scalar>(f.i[c]);
    setChannels(r, v);
  }
  return r;
}

// tex2D with every check and every read: the general lean read (flags from the texture), or the
// reference fetch in reference mode. Out of line: tex2D calls it for what it does not read itself.
template <class T>
__attribute__((noinline)) T checkedRead(cudaTextureObject_t texObject, float x, float y) {
  typedef TexResult<T> R;
  const Texture& t = texture(texObject);
  if (t.signature != resultSignature(R::channels, R::floating, R::texel))
    textureFault("tex2D<T> with a T that does not match the texture's format and read mode");
  if (t.read == Read::Reference) return referenceRead<T>(t, x, y);
  T r;
  if constexpr (R::floating) {
    float f[R::channels];
    leanFloatRead<R::channels>(t, x, y, f);
    setChannels(r, f);
  } else {
    // Element-type reads are point reads (the texture unit filters no integers as elements).
    setChannels(r, leanPointTexel<typename R::Scalar, R::channels>(t, x, y));
  }
  return r;
}

// The reads tex2D makes inline, by addressing: linear reads of float and of unsigned 8-bit and
// 16-bit textures (lens maps, weights, pictures, raw pictures), and element reads.
template <int A, int CN>
ORV_GPU_LEAN inline void fastLinearFloat(const Texture& t, float x, float y, float* out) {
  leanLinearFloat<CN, A>(t, x, y, out);
}
template <int A, int CN>
ORV_GPU_LEAN inline void fastLinearU8(const Texture& t, float x, float y, float* out) {
  leanLinearNormalized<unsigned char, CN, A>(t, x, y, out);
}
template <int A, int CN>
ORV_GPU_LEAN inline void fastLinearU16(const Texture& t, float x, float y, float* out) {
  leanLinearNormalized<unsigned short, CN, A>(t, x, y, out);
}
template <int A, typename E, int CN>
ORV_GPU_LEAN inline const E* fastElement(const Texture& t, float x, float y) {
  return leanPointTexel<E, CN, A>(t, x, y);
}

}  // namespace detail
}  // namespace gpu_emu
}  // namespace orv

// One case of tex2D's switch per addressing of a read; `body` sees the addressing as A.
#define ORV_GPU_FAST_CASE(read, a, body)               \
  case fastMode(read, Addressing::a): {                \
    constexpr int A = static_cast<int>(Addressing::a); \
    body;                                              \
    break;                                             \
  }
#define ORV_GPU_FAST_CASES(read, body)  \
  ORV_GPU_FAST_CASE(read, Texels, body) \
  ORV_GPU_FAST_CASE(read, Clamp, body)  \
  ORV_GPU_FAST_CASE(read, WrapX, body)  \
  ORV_GPU_FAST_CASE(read, WrapY, body)  \
  ORV_GPU_FAST_CASE(read, Wrap, body)

// tex2D<T>: T must be what the texture returns: the texel's own type for element-type reads,
// float (float1/2/4 by channel count) for normalised-float reads and for float textures.
// One compare checks that the handle names a live texture read as T; then the linear reads of
// float and unsigned 8-bit and 16-bit textures and the element reads run inline, their
// addressing fixed at compile time, and everything else (the reference fetch, the other reads,
// every fault) out of line.
template <class T>
ORV_GPU_LEAN inline T tex2D(cudaTextureObject_t texObject, float x, float y) {
  using namespace ::orv::gpu_emu::detail;
  typedef TexResult<T> R;
  constexpr int CN = R::channels;
  const Texture* t = reinterpret_cast<const Texture*>(static_cast<uintptr_t>(texObject));
  if (t == nullptr || t->check != checkWord(resultSignature(CN, R::floating, R::texel)))
    return checkedRead<T>(texObject, x, y);
  T r;
  if constexpr (R::floating) {
    float f[CN];
    switch (t->mode) {
      ORV_GPU_FAST_CASES(Read::F32Linear, (fastLinearFloat<A, CN>(*t, x, y, f)))
      ORV_GPU_FAST_CASES(Read::U8Linear, (fastLinearU8<A, CN>(*t, x, y, f)))
      ORV_GPU_FAST_CASES(Read::U16Linear, (fastLinearU16<A, CN>(*t, x, y, f)))
      default: return checkedRead<T>(texObject, x, y);
    }
    setChannels(r, f);
  } else {
    typedef typename R::Scalar S;
    const S* p;
    switch (t->mode) {
      ORV_GPU_FAST_CASES(Read::Element, (p = fastElement<A, S, CN>(*t, x, y)))
      default: return checkedRead<T>(texObject, x, y);
    }
    setChannels(r, p);
  }
  return r;
}
#undef ORV_GPU_FAST_CASES
#undef ORV_GPU_FAST_CASE

template <class T>
inline void tex2D(T* retVal, cudaTextureObject_t texObject, float x, float y) {
  *retVal = tex2D<T>(texObject, x, y);
}

// ---- Reads of several lanes ---------------------------------------------------------------
// One thread's reads for L neighbouring pixels, as L threads would make them. Four lanes that
// read one texture (eight, where the processor has AVX2) work out their texel indices and
// weights together, with the same operations in the same order as the lean reads above (so the
// same bits), for the linear reads of the blend kernels: 8-bit textures (lens pictures) and
// one- and two-channel float textures (lens weights and maps). Everything else, and any lane
// whose coordinate is not an ordinary number inside the limits, takes tex2D.

namespace orv {
namespace gpu_emu {
namespace detail {

#if defined(__SSE2__)
ORV_GPU_LEAN inline __m128i floorToInt4(__m128 c) {
  const __m128i i = _mm_cvttps_epi32(c);
  return _mm_add_epi32(i, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(i), c)));  // -1 where i > c
}

ORV_GPU_LEAN inline __m128i clampIndex4(__m128i i, int n) {
  i = _mm_andnot_si128(_mm_srai_epi32(i, 31), i);  // below 0: 0
  const __m128i last = _mm_set1_epi32(n - 1), over = _mm_cmpgt_epi32(i, last);
  return _mm_or_si128(_mm_and_si128(over, last), _mm_andnot_si128(over, i));
}

ORV_GPU_LEAN inline __m128i wrapIndex4(__m128i i, int n) {
  const __m128i nn = _mm_set1_epi32(n);
  i = _mm_add_epi32(i, _mm_and_si128(_mm_srai_epi32(i, 31), nn));                         // below 0: + n
  return _mm_sub_epi32(i, _mm_and_si128(_mm_cmpgt_epi32(i, _mm_set1_epi32(n - 1)), nn));  // n or more: - n
}

// leanLinearAxis for four coordinates; false (and nothing computed) when one of them is not a
// number or lies beyond the limit.
template <bool normalized, bool wrap>
ORV_GPU_LEAN inline bool leanLinearAxis4(__m128 c, int n, float nf, __m128i& i0, __m128i& i1, __m128i& w1) {
  const __m128 limit = _mm_set1_ps(1048576.0f);
  const __m128 magnitude = _mm_and_ps(c, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
  if (_mm_movemask_ps(_mm_cmplt_ps(magnitude, limit)) != 0xf) return false;
  if (normalized) {
    if (wrap) {
      c = _mm_mul_ps(_mm_sub_ps(c, _mm_cvtepi32_ps(floorToInt4(c))), _mm_set1_ps(nf));
    } else {
      c = _mm_mul_ps(c, _mm_set1_ps(nf));
      c = _mm_min_ps(_mm_max_ps(c, _mm_sub_ps(_mm_setzero_ps(), limit)), limit);
    }
  }
  c = _mm_sub_ps(c, _mm_set1_ps(0.5f));
  const __m128i f = floorToInt4(c);
  w1 = _mm_cvttps_epi32(
      _mm_add_ps(_mm_mul_ps(_mm_sub_ps(c, _mm_cvtepi32_ps(f)), _mm_set1_ps(256.0f)), _mm_set1_ps(0.5f)));
  const __m128i g = _mm_add_epi32(f, _mm_set1_epi32(1));
  i0 = wrap ? wrapIndex4(f, n) : clampIndex4(f, n);
  i1 = wrap ? wrapIndex4(g, n) : clampIndex4(g, n);
  return true;
}

// The texel indices and weights of four linear reads of t with addressing A.
struct Cells4 {
  alignas(16) int x0[4], x1[4], wx[4], y0[4], y1[4], wy[4];
};

template <int A>
ORV_GPU_LEAN inline bool leanLinearCells4(const Texture& t, const float* x, const float* y, Cells4& cells) {
  typedef AxisModes<A> M;
  constexpr bool normalized = static_cast<Addressing>(A) != Addressing::Texels;
  __m128i x0, x1, wx, y0, y1, wy;
  if (!leanLinearAxis4<normalized, M::a == Addressing::WrapX || M::a == Addressing::Wrap>(
          _mm_loadu_ps(x), t.width, t.widthF, x0, x1, wx) ||
      !leanLinearAxis4<normalized, M::a == Addressing::WrapY || M::a == Addressing::Wrap>(
          _mm_loadu_ps(y), t.height, t.heightF, y0, y1, wy))
    return false;
  _mm_store_si128(reinterpret_cast<__m128i*>(cells.x0), x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(cells.x1), x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(cells.wx), wx);
  _mm_store_si128(reinterpret_cast<__m128i*>(cells.y0), y0);
  _mm_store_si128(reinterpret_cast<__m128i*>(cells.y1), y1);
  _mm_store_si128(reinterpret_cast<__m128i*>(cells.wy), wy);
  return true;
}

// Four linear reads of an 8-bit single-channel texture read as normalised floats: the exact
// sums of leanLinearNormalized, row by row (a = p00 (256 - wx) + p10 wx, the same integer as
// p00 256 + (p10 - p00) wx), then a (256 - wy) + b wy in float, exact below 2^24.
template <int A>
ORV_GPU_LEAN inline bool linearU8Lanes4(const Texture& t, const float* x, const float* y, float* out) {
  Cells4 c;
  if (!leanLinearCells4<A>(t, x, y, c)) return false;
  alignas(16) int top[4], bottom[4];
  for (int l = 0; l < 4; ++l) {
    const unsigned char* r0 = leanTexel<unsigned char, 1>(t, 0, c.y0[l]);
    const unsigned char* r1 = leanTexel<unsigned char, 1>(t, 0, c.y1[l]);
    top[l] = r0[c.x0[l]] | r0[c.x1[l]] << 16;
    bottom[l] = r1[c.x0[l]] | r1[c.x1[l]] << 16;
  }
  const __m128i wx = _mm_load_si128(reinterpret_cast<const __m128i*>(c.wx));
  const __m128i pairs = _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(256), wx), _mm_slli_epi32(wx, 16));
  const __m128 a = _mm_cvtepi32_ps(_mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(top)), pairs));
  const __m128 b = _mm_cvtepi32_ps(_mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(bottom)), pairs));
  const __m128i wyi = _mm_load_si128(reinterpret_cast<const __m128i*>(c.wy));
  const __m128 wy = _mm_cvtepi32_ps(wyi), wy0 = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_set1_epi32(256), wyi));
  const __m128 sum = _mm_add_ps(_mm_mul_ps(a, wy0), _mm_mul_ps(b, wy));
  const __m128d scale = _mm_set1_pd(1.0 / (65536.0 * 255.0));
  const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(sum), scale));
  const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(sum, sum)), scale));
  _mm_storeu_ps(out, _mm_movelh_ps(lo, hi));
  return true;
}

// Four linear reads of a one- or two-channel float texture: leanLinearFloat's sums, lane by
// lane, both channels of a lane in one pair of doubles.
template <int A, int CN, class T>
ORV_GPU_LEAN inline bool linearFloatLanes4(const Texture& t, const float* x, const float* y, T* out) {
  static_assert(CN == 1 || CN == 2, "one or two channels");
  Cells4 c;
  if (!leanLinearCells4<A>(t, x, y, c)) return false;
  for (int l = 0; l < 4; ++l) {
    const float* r0 = leanTexel<float, CN>(t, 0, c.y0[l]);
    const float* r1 = leanTexel<float, CN>(t, 0, c.y1[l]);
    const int wx = c.wx[l], wy = c.wy[l];
    const __m128d w00 = _mm_set1_pd(static_cast<double>((256 - wx) * (256 - wy)));
    const __m128d w10 = _mm_set1_pd(static_cast<double>(wx * (256 - wy)));
    const __m128d w01 = _mm_set1_pd(static_cast<double>((256 - wx) * wy));
    const __m128d w11 = _mm_set1_pd(static_cast<double>(wx * wy));
    auto texel = [](const float* p) {
      return CN == 2 ? _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))))
                     : _mm_set1_pd(static_cast<double>(*p));
    };
    __m128d s = _mm_mul_pd(w00, texel(r0 + CN * c.x0[l]));
    s = _mm_add_pd(s, _mm_mul_pd(w10, texel(r0 + CN * c.x1[l])));
    s = _mm_add_pd(s, _mm_mul_pd(w01, texel(r1 + CN * c.x0[l])));
    s = _mm_add_pd(s, _mm_mul_pd(w11, texel(r1 + CN * c.x1[l])));
    const __m128 v = _mm_cvtpd_ps(_mm_mul_pd(s, _mm_set1_pd(1.0 / 65536.0)));
    if constexpr (CN == 2)
      _mm_storel_pi(reinterpret_cast<__m64*>(&out[l]), v);
    else
      out[l] = _mm_cvtss_f32(v);
  }
  return true;
}

// Four reads of one texture, if they are of a kind read together here.
constexpr int kTexels = static_cast<int>(Addressing::Texels), kClamp = static_cast<int>(Addressing::Clamp),
              kWrapX = static_cast<int>(Addressing::WrapX);
ORV_GPU_LEAN inline bool lanes4(const Texture* t, const float* x, const float* y, float* out) {
  if (t == nullptr || t->check != checkWord(resultSignature(1, true, TexelType::F32))) return false;
  switch (t->mode) {
    case fastMode(Read::U8Linear, Addressing::Texels): return linearU8Lanes4<kTexels>(*t, x, y, out);
    case fastMode(Read::U8Linear, Addressing::Clamp): return linearU8Lanes4<kClamp>(*t, x, y, out);
    case fastMode(Read::F32Linear, Addressing::WrapX): return linearFloatLanes4<kWrapX, 1>(*t, x, y, out);
    case fastMode(Read::F32Linear, Addressing::Clamp): return linearFloatLanes4<kClamp, 1>(*t, x, y, out);
    default: return false;
  }
}
ORV_GPU_LEAN inline bool lanes4(const Texture* t, const float* x, const float* y, float2* out) {
  if (t == nullptr || t->check != checkWord(resultSignature(2, true, TexelType::F32))) return false;
  switch (t->mode) {
    case fastMode(Read::F32Linear, Addressing::WrapX): return linearFloatLanes4<kWrapX, 2>(*t, x, y, out);
    case fastMode(Read::F32Linear, Addressing::Clamp): return linearFloatLanes4<kClamp, 2>(*t, x, y, out);
    default: return false;
  }
}
#endif
template <class T>
ORV_GPU_LEAN inline bool lanes4(const Texture*, const float*, const float*, T*) {
  return false;
}

// Eight reads of one texture with 256-bit vectors, for the kinds lanes4 reads: the same bits,
// false where lanes4 would be. Taken while wideLanesOn, which is set at start-up where the
// processor has AVX2 (texture_lanes.cpp).
extern std::atomic<bool> wideLanesOn;
bool lanes8(const Texture* t, const float* x, const float* y, float* out);
bool lanes8(const Texture* t, const float* x, const float* y, float2* out);

ORV_GPU_LEAN inline const Texture* lanesTexture(const cudaTextureObject_t* tex, int count) {
  for (int l = 1; l < count; ++l)
    if (tex[l] != tex[0]) return nullptr;
  return reinterpret_cast<const Texture*>(static_cast<uintptr_t>(tex[0]));
}

template <class T>
ORV_GPU_LEAN inline void tex2DLanes4(const cudaTextureObject_t* tex, const float* x, const float* y, T* out) {
  if (lanes4(lanesTexture(tex, 4), x, y, out)) return;
  for (int m = 0; m < 4; ++m) out[m] = tex2D<T>(tex[m], x[m], y[m]);
}

}  // namespace detail

// Whether the processor has the wider vectors; whether tex2DLanes uses them (on by default
// where there are), and the switch for tests that check both ways.
bool wideLanesAvailable();
bool wideLanes();
void setWideLanes(bool on);

}  // namespace gpu_emu

// L reads at once: out[l] = tex2D<T>(tex[l], x[l], y[l]).
template <int L, class T>
ORV_GPU_LEAN inline void tex2DLanes(const cudaTextureObject_t* tex, const float* x, const float* y, T* out) {
  namespace d = gpu_emu::detail;
  int l = 0;
  if constexpr (L >= 8 && (std::is_same<T, float>::value || std::is_same<T, float2>::value)) {
    if (d::wideLanesOn.load(std::memory_order_relaxed))
      for (; l + 8 <= L; l += 8) {
        if (d::lanes8(d::lanesTexture(tex + l, 8), x + l, y + l, out + l)) continue;
        d::tex2DLanes4(tex + l, x + l, y + l, out + l);
        d::tex2DLanes4(tex + l + 4, x + l + 4, y + l + 4, out + l + 4);
      }
  }
  for (; l + 4 <= L; l += 4) d::tex2DLanes4(tex + l, x + l, y + l, out + l);
  for (; l < L; ++l) out[l] = tex2D<T>(tex[l], x[l], y[l]);
}

}  // namespace orv
