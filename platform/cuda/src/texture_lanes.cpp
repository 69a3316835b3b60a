// Eight linear reads of one texture at once with 256-bit vectors (AVX2), for processors that
// have them: the four-lane reads of texture.h twice as wide, with the same operations in the
// same order per lane (so the same bits). Compiled for AVX2 function by function and chosen at
// run time, so that the library still runs on processors without it.

#include <atomic>
#include <climits>
#include <cstring>

#include "orv_gpu.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORV_GPU_WIDE_LANES 1
#include <immintrin.h>
#endif

namespace orv {
namespace gpu_emu {
namespace detail {

namespace {

bool processorHasWideLanes() {
#ifdef ORV_GPU_WIDE_LANES
  __builtin_cpu_init();  // may run before the constructors that would do it
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

std::atomic<bool> wideLanesOn{processorHasWideLanes()};

#ifdef ORV_GPU_WIDE_LANES
#define ORV_GPU_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace {

ORV_GPU_AVX2 __m256i floorToInt8(__m256 c) {
  const __m256i i = _mm256_cvttps_epi32(c);
  return _mm256_add_epi32(i, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(i), c, _CMP_GT_OQ)));
}

ORV_GPU_AVX2 __m256i clampIndex8(__m256i i, int n) {
  return _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), _mm256_set1_epi32(n - 1));
}

ORV_GPU_AVX2 __m256i wrapIndex8(__m256i i, int n) {
  const __m256i nn = _mm256_set1_epi32(n);
  i = _mm256_add_epi32(i, _mm256_and_si256(_mm256_srai_epi32(i, 31), nn));
  return _mm256_sub_epi32(i, _mm256_and_si256(_mm256_cmpgt_epi32(i, _mm256_set1_epi32(n - 1)), nn));
}

// leanLinearAxis for eight coordinates; false (and nothing computed) when one of them is not a
// number or lies beyond the limit.
template <bool normalized, bool wrap>
ORV_GPU_AVX2 bool linearAxis8(const float* coords, int n, float nf, __m256i& i0, __m256i& i1, __m256i& w1) {
  __m256 c = _mm256_loadu_ps(coords);
  const __m256 limit = _mm256_set1_ps(1048576.0f);
  const __m256 magnitude = _mm256_and_ps(c, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  if (_mm256_movemask_ps(_mm256_cmp_ps(magnitude, limit, _CMP_LT_OQ)) != 0xff) return false;
  if (normalized) {
    if (wrap) {
      c = _mm256_mul_ps(_mm256_sub_ps(c, _mm256_cvtepi32_ps(floorToInt8(c))), _mm256_set1_ps(nf));
    } else {
      c = _mm256_mul_ps(c, _mm256_set1_ps(nf));
      c = _mm256_min_ps(_mm256_max_ps(c, _mm256_sub_ps(_mm256_setzero_ps(), limit)), limit);
    }
  }
  c = _mm256_sub_ps(c, _mm256_set1_ps(0.5f));
  const __m256i f = floorToInt8(c);
  w1 = _mm256_cvttps_epi32(_mm256_add_ps(
      _mm256_mul_ps(_mm256_sub_ps(c, _mm256_cvtepi32_ps(f)), _mm256_set1_ps(256.0f)), _mm256_set1_ps(0.5f)));
  const __m256i g = _mm256_add_epi32(f, _mm256_set1_epi32(1));
  i0 = wrap ? wrapIndex8(f, n) : clampIndex8(f, n);
  i1 = wrap ? wrapIndex8(g, n) : clampIndex8(g, n);
  return true;
}

// The byte offsets of the four texels of eight linear reads of t with addressing A, and their
// 1/256 weights; false when a coordinate is out of bounds or the texture is too large for
// 32-bit offsets.
struct Cells8 {
  __m256i o00, o10, o01, o11, wx, wy;
  __m256i x0, x1;  // the columns of the texels
};

template <int A, int texelBytes>
ORV_GPU_AVX2 bool linearCells8(const Texture& t, const float* x, const float* y, Cells8& cells) {
  constexpr Addressing a = static_cast<Addressing>(A);
  constexpr bool normalized = a != Addressing::Texels;
  if (t.pitch * static_cast<size_t>(t.height) > static_cast<size_t>(INT_MAX)) return false;
  __m256i x0, x1, y0, y1;
  if (!linearAxis8<normalized, a == Addressing::WrapX || a == Addressing::Wrap>(x, t.width, t.widthF, x0, x1,
                                                                                 cells.wx) ||
      !linearAxis8<normalized, a == Addressing::WrapY || a == Addressing::Wrap>(y, t.height, t.heightF, y0, y1,
                                                                                 cells.wy))
    return false;
  cells.x0 = x0;
  cells.x1 = x1;
  const __m256i pitch = _mm256_set1_epi32(static_cast<int>(t.pitch));
  const __m256i r0 = _mm256_mullo_epi32(y0, pitch), r1 = _mm256_mullo_epi32(y1, pitch);
  const __m256i c0 = _mm256_mullo_epi32(x0, _mm256_set1_epi32(texelBytes));
  const __m256i c1 = _mm256_mullo_epi32(x1, _mm256_set1_epi32(texelBytes));
  cells.o00 = _mm256_add_epi32(r0, c0);
  cells.o10 = _mm256_add_epi32(r0, c1);
  cells.o01 = _mm256_add_epi32(r1, c0);
  cells.o11 = _mm256_add_epi32(r1, c1);
  return true;
}

// The two texels of a row of eight linear reads of an 8-bit texture as pmaddwd takes them: in
// each lane, the texel of column x0 in the low 16 bits and that of column x1 in the high 16.
struct RowPairs8 {
  __m256i top, bottom;
};

// Texel by texel: two byte loads per lane and row.
ORV_GPU_AVX2 RowPairs8 rowPairsByBytes(const unsigned char* base, const Cells8& c) {
  alignas(32) int o00[8], o10[8], o01[8], o11[8], top[8], bottom[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(o00), c.o00);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o10), c.o10);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o01), c.o01);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o11), c.o11);
  for (int l = 0; l < 8; ++l) {
    top[l] = base[o00[l]] | base[o10[l]] << 16;
    bottom[l] = base[o01[l]] | base[o11[l]] << 16;
  }
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(top)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(bottom))};
}

// Where every lane's x1 is x0 or x0 + 1 (x0 + 1 past a clamped edge) and column x0 + 1 lies
// inside the texture: one 16-bit load per lane and row, of the texels of columns x0 and x0 + 1,
// and the texel of x1 picked from it: byte x1 - x0 of the load.
ORV_GPU_AVX2 bool rowPairsByWords(const Texture& t, const Cells8& c, RowPairs8& out) {
  const __m256i step = _mm256_sub_epi32(c.x1, c.x0);
  if (!_mm256_testz_si256(step, _mm256_set1_epi32(~1))) return false;
  if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(c.x0, _mm256_set1_epi32(t.width - 2)))) != 0)
    return false;
  alignas(32) unsigned o00[8], o01[8];  // below INT_MAX: see linearCells8
  _mm256_store_si256(reinterpret_cast<__m256i*>(o00), c.o00);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o01), c.o01);
  alignas(16) unsigned short top[8], bottom[8];
  for (int l = 0; l < 8; ++l) {
    std::memcpy(&top[l], t.base + o00[l], 2);
    std::memcpy(&bottom[l], t.base + o01[l], 2);
  }
  // Widened to 32 bits, each lane holds the texel of x0 in its byte 0 and that of x0 + 1 in its
  // byte 1. The shuffle (which counts bytes within 128-bit halves: lane l starts at byte
  // 4 (l mod 4)) moves byte 0 to bits 0-7 and byte x1 - x0 to bits 16-23, and zeros the rest.
  const __m256i pick = _mm256_add_epi32(
      _mm256_setr_epi32(0x80008000, 0x80048004, 0x80088008, 0x800c800c, 0x80008000, 0x80048004, 0x80088008,
                        0x800c800c),
      _mm256_slli_epi32(step, 16));
  out.top = _mm256_shuffle_epi8(_mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(top))), pick);
  out.bottom =
      _mm256_shuffle_epi8(_mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(bottom))), pick);
  return true;
}

// Eight linear reads of an 8-bit single-channel texture read as normalised floats: the exact
// sums row by row, then a (256 - wy) + b wy in float, exact below 2^24, divided by 65536 * 255
// as the reference fetch divides it (here, one division of eight lanes costs less than the
// product with the reciprocal in double that the narrower reads take).
template <int A>
ORV_GPU_AVX2 bool linearU8Lanes8(const Texture& t, const float* x, const float* y, float* out) {
  Cells8 c;
  if (!linearCells8<A, 1>(t, x, y, c)) return false;
  RowPairs8 rows;
  if (!rowPairsByWords(t, c, rows)) rows = rowPairsByBytes(t.base, c);
  const __m256i pairs = _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), c.wx), _mm256_slli_epi32(c.wx, 16));
  const __m256 a = _mm256_cvtepi32_ps(_mm256_madd_epi16(rows.top, pairs));
  const __m256 b = _mm256_cvtepi32_ps(_mm256_madd_epi16(rows.bottom, pairs));
  const __m256 wy = _mm256_cvtepi32_ps(c.wy);
  const __m256 wy0 = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_set1_epi32(256), c.wy));
  const __m256 sum = _mm256_add_ps(_mm256_mul_ps(a, wy0), _mm256_mul_ps(b, wy));
  _mm256_storeu_ps(out, _mm256_div_ps(sum, _mm256_set1_ps(65536.0f * 255.0f)));
  return true;
}

// The four products of a linear read's texels and weights, summed in the read's order, over
// 65536: ((w00 t00 + w10 t10) + w01 t01) + w11 t11, in double.
ORV_GPU_AVX2 __m128 floatSum4(__m256d w00, __m256d t00, __m256d w10, __m256d t10, __m256d w01, __m256d t01,
                              __m256d w11, __m256d t11) {
  __m256d s = _mm256_mul_pd(w00, t00);
  s = _mm256_add_pd(s, _mm256_mul_pd(w10, t10));
  s = _mm256_add_pd(s, _mm256_mul_pd(w01, t01));
  s = _mm256_add_pd(s, _mm256_mul_pd(w11, t11));
  return _mm256_cvtpd_ps(_mm256_mul_pd(s, _mm256_set1_pd(1.0 / 65536.0)));
}

// The integer weights of the four texels, (256 - wx) (256 - wy), wx (256 - wy), (256 - wx) wy
// and wx wy, as the scalar read forms them.
struct Weights8 {
  __m256i w00, w10, w01, w11;
};
ORV_GPU_AVX2 Weights8 weights8(const Cells8& c) {
  const __m256i full = _mm256_set1_epi32(256);
  const __m256i ux = _mm256_sub_epi32(full, c.wx), uy = _mm256_sub_epi32(full, c.wy);
  return {_mm256_mullo_epi32(ux, uy), _mm256_mullo_epi32(c.wx, uy), _mm256_mullo_epi32(ux, c.wy),
          _mm256_mullo_epi32(c.wx, c.wy)};
}

// Four texels of two floats at byte offsets from base, as eight floats (a zero source and a full
// mask rather than _mm256_i32gather_pd's undefined source, which GCC warns about).
ORV_GPU_AVX2 __m256 gatherTexels2(const double* base, __m128i offsets) {
  const __m256d zero = _mm256_setzero_pd();
  return _mm256_castpd_ps(
      _mm256_mask_i32gather_pd(zero, base, offsets, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 1));
}

// Half h (lanes 4h .. 4h + 3) of eight 32-bit lanes.
ORV_GPU_AVX2 __m128i half(__m256i v, int h) {
  return h == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
}

// Eight linear reads of a one-channel float texture, four lanes to a vector of doubles.
template <int A>
ORV_GPU_AVX2 bool linearFloat1Lanes8(const Texture& t, const float* x, const float* y, float* out) {
  Cells8 c;
  if (!linearCells8<A, 4>(t, x, y, c)) return false;
  const Weights8 w = weights8(c);
  const float* base = reinterpret_cast<const float*>(t.base);
  for (int h = 0; h < 2; ++h)
    _mm_storeu_ps(out + 4 * h, floatSum4(_mm256_cvtepi32_pd(half(w.w00, h)),
                                         _mm256_cvtps_pd(_mm_i32gather_ps(base, half(c.o00, h), 1)),
                                         _mm256_cvtepi32_pd(half(w.w10, h)),
                                         _mm256_cvtps_pd(_mm_i32gather_ps(base, half(c.o10, h), 1)),
                                         _mm256_cvtepi32_pd(half(w.w01, h)),
                                         _mm256_cvtps_pd(_mm_i32gather_ps(base, half(c.o01, h), 1)),
                                         _mm256_cvtepi32_pd(half(w.w11, h)),
                                         _mm256_cvtps_pd(_mm_i32gather_ps(base, half(c.o11, h), 1))));
  return true;
}

// Lanes 4h + 2q and 4h + 2q + 1 of a two-channel texel read (its eight floats are lanes 4h to
// 4h + 3), as four doubles.
ORV_GPU_AVX2 __m256d channelPair(__m256 v, int q) {
  return _mm256_cvtps_pd(q == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1));
}
// The weights of those two lanes, each twice (once per channel).
ORV_GPU_AVX2 __m256d weightPair(__m256d v, int q) {
  return q == 0 ? _mm256_permute4x64_pd(v, _MM_SHUFFLE(1, 1, 0, 0)) : _mm256_permute4x64_pd(v, _MM_SHUFFLE(3, 3, 2, 2));
}

// Eight linear reads of a two-channel float texture, two lanes (both channels) to a vector of
// doubles.
template <int A>
ORV_GPU_AVX2 bool linearFloat2Lanes8(const Texture& t, const float* x, const float* y, float2* out) {
  Cells8 c;
  if (!linearCells8<A, 8>(t, x, y, c)) return false;
  const Weights8 w = weights8(c);
  const double* base = reinterpret_cast<const double*>(t.base);  // a texel's two floats as one 64-bit load
  float* o = reinterpret_cast<float*>(out);
  for (int h = 0; h < 2; ++h) {
    const __m256 t00 = gatherTexels2(base, half(c.o00, h));
    const __m256 t10 = gatherTexels2(base, half(c.o10, h));
    const __m256 t01 = gatherTexels2(base, half(c.o01, h));
    const __m256 t11 = gatherTexels2(base, half(c.o11, h));
    const __m256d w00 = _mm256_cvtepi32_pd(half(w.w00, h)), w10 = _mm256_cvtepi32_pd(half(w.w10, h)),
                  w01 = _mm256_cvtepi32_pd(half(w.w01, h)), w11 = _mm256_cvtepi32_pd(half(w.w11, h));
    for (int q = 0; q < 2; ++q)
      _mm_storeu_ps(o + 8 * h + 4 * q,
                    floatSum4(weightPair(w00, q), channelPair(t00, q), weightPair(w10, q), channelPair(t10, q),
                              weightPair(w01, q), channelPair(t01, q), weightPair(w11, q), channelPair(t11, q)));
  }
  return true;
}

}  // namespace

__attribute__((target("avx2"))) bool lanes8(const Texture* t, const float* x, const float* y, float* out) {
  if (t == nullptr || t->check != checkWord(resultSignature(1, true, TexelType::F32))) return false;
  switch (t->mode) {
    case fastMode(Read::U8Linear, Addressing::Texels): return linearU8Lanes8<kTexels>(*t, x, y, out);
    case fastMode(Read::U8Linear, Addressing::Clamp): return linearU8Lanes8<kClamp>(*t, x, y, out);
    case fastMode(Read::F32Linear, Addressing::WrapX): return linearFloat1Lanes8<kWrapX>(*t, x, y, out);
    case fastMode(Read::F32Linear, Addressing::Clamp): return linearFloat1Lanes8<kClamp>(*t, x, y, out);
    default: return false;
  }
}

__attribute__((target("avx2"))) bool lanes8(const Texture* t, const float* x, const float* y, float2* out) {
  if (t == nullptr || t->check != checkWord(resultSignature(2, true, TexelType::F32))) return false;
  switch (t->mode) {
    case fastMode(Read::F32Linear, Addressing::WrapX): return linearFloat2Lanes8<kWrapX>(*t, x, y, out);
    case fastMode(Read::F32Linear, Addressing::Clamp): return linearFloat2Lanes8<kClamp>(*t, x, y, out);
    default: return false;
  }
}

#undef ORV_GPU_AVX2
#else
bool lanes8(const Texture*, const float*, const float*, float*) { return false; }
bool lanes8(const Texture*, const float*, const float*, float2*) { return false; }
#endif

}  // namespace detail

bool wideLanesAvailable() { return detail::processorHasWideLanes(); }
void setWideLanes(bool on) { detail::wideLanesOn.store(on && wideLanesAvailable()); }
bool wideLanes() { return detail::wideLanesOn.load(std::memory_order_relaxed); }

}  // namespace gpu_emu
}  // namespace orv
