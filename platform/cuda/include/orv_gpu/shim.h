#pragma once

// CUDA C++ on the CPU: the keywords, built-in indices, vector types and device math that a
// kernel source uses, so that a .cu file compiles as C++17 with g++. Included through
// orv_gpu.h in the CPU build only; on the board nvcc and <cuda_runtime.h> provide all of this.

#include <math.h>  // float overloads (sinf and sin(float)) in the global namespace, as in CUDA

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

// ---- Execution-space and storage keywords -------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __constant__
// Device functions inline into the kernels that call them, as on the device. The sanitizer
// builds, whose code only the tests run, leave that to the compiler: forced into every kernel,
// the instrumented texture reads make the heaviest files many times slower to compile.
#if defined(ORV_SANITIZED_BUILD)
#define __forceinline__ inline
#else
#define __forceinline__ inline __attribute__((always_inline))
#endif
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// __shared__, __syncthreads, atomics and warp intrinsics are deliberately absent: the threads
// of a block run one after another here, so code that needs them cannot be emulated.

// ---- Vector types with CUDA's sizes and alignments ----------------------------------------
#define ORV_GPU_VEC1(T, N) \
  struct N##1 { T x; };
#define ORV_GPU_VEC2(T, N, A) \
  struct __align__(A) N##2 { T x, y; };
#define ORV_GPU_VEC3(T, N) \
  struct N##3 { T x, y, z; };
#define ORV_GPU_VEC4(T, N, A) \
  struct __align__(A) N##4 { T x, y, z, w; };
#define ORV_GPU_VECS(T, N, A2, A4) \
  ORV_GPU_VEC1(T, N) ORV_GPU_VEC2(T, N, A2) ORV_GPU_VEC3(T, N) ORV_GPU_VEC4(T, N, A4) \
  inline N##1 make_##N##1(T x) { return N##1{x}; } \
  inline N##2 make_##N##2(T x, T y) { return N##2{x, y}; } \
  inline N##3 make_##N##3(T x, T y, T z) { return N##3{x, y, z}; } \
  inline N##4 make_##N##4(T x, T y, T z, T w) { return N##4{x, y, z, w}; }

ORV_GPU_VECS(signed char, char, 2, 4)
ORV_GPU_VECS(unsigned char, uchar, 2, 4)
ORV_GPU_VECS(short, short, 4, 8)
ORV_GPU_VECS(unsigned short, ushort, 4, 8)
ORV_GPU_VECS(int, int, 8, 16)
ORV_GPU_VECS(unsigned int, uint, 8, 16)
ORV_GPU_VECS(float, float, 8, 16)

#undef ORV_GPU_VECS
#undef ORV_GPU_VEC1
#undef ORV_GPU_VEC2
#undef ORV_GPU_VEC3
#undef ORV_GPU_VEC4

struct __align__(16) double2 { double x, y; };
inline double2 make_double2(double x, double y) { return double2{x, y}; }

static_assert(sizeof(uchar3) == 3 && alignof(uchar3) == 1, "uchar3 layout");
static_assert(sizeof(uchar4) == 4 && alignof(uchar4) == 4, "uchar4 layout");
static_assert(sizeof(ushort2) == 4 && alignof(ushort2) == 4, "ushort2 layout");
static_assert(sizeof(float2) == 8 && alignof(float2) == 8, "float2 layout");
static_assert(sizeof(float3) == 12 && alignof(float3) == 4, "float3 layout");
static_assert(sizeof(float4) == 16 && alignof(float4) == 16, "float4 layout");

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// ---- Built-in indices ---------------------------------------------------------------------
// One set per host thread: several host threads launch at once and every pool worker runs
// blocks. The launch writes them; kernels only read them (nvcc refuses writes, so the board's
// compile check catches any).
inline thread_local uint3 threadIdx __attribute__((tls_model("initial-exec"))) = {0, 0, 0};
inline thread_local uint3 blockIdx __attribute__((tls_model("initial-exec"))) = {0, 0, 0};
inline thread_local dim3 blockDim __attribute__((tls_model("initial-exec")));
inline thread_local dim3 gridDim __attribute__((tls_model("initial-exec")));
constexpr int warpSize = 32;

// ---- Integer min and max, with CUDA's overload set ----------------------------------------
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }
inline long min(long a, long b) { return a < b ? a : b; }
inline long max(long a, long b) { return a > b ? a : b; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline unsigned long min(long a, unsigned long b) { return min(static_cast<unsigned long>(a), b); }
inline unsigned long max(long a, unsigned long b) { return max(static_cast<unsigned long>(a), b); }
inline unsigned long min(unsigned long a, long b) { return min(a, static_cast<unsigned long>(b)); }
inline unsigned long max(unsigned long a, long b) { return max(a, static_cast<unsigned long>(b)); }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
// fminf and fmaxf exactly as the C library computes them (minss and maxss when both are numbers,
// the library itself when one is not), but inline: a kernel calls them per pixel. Unqualified
// calls in namespace orv, where the kernels live, find these before the library's.
namespace orv {
namespace gpu_emu {
namespace detail {
// The library's own, out of line (where the compiler cannot fold them with what it knows here).
float libraryFminf(float x, float y);
float libraryFmaxf(float x, float y);
}  // namespace detail
}  // namespace gpu_emu
inline float fminf(float x, float y) {
  return x == x && y == y ? (x < y ? x : y) : gpu_emu::detail::libraryFminf(x, y);
}
inline float fmaxf(float x, float y) {
  return x == x && y == y ? (x > y ? x : y) : gpu_emu::detail::libraryFmaxf(x, y);
}
}  // namespace orv
inline float min(float a, float b) { return ::orv::fminf(a, b); }
inline float max(float a, float b) { return ::orv::fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
inline double min(float a, double b) { return fmin(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double min(double a, float b) { return fmin(a, b); }
inline double max(double a, float b) { return fmax(a, b); }

// ---- Device intrinsics --------------------------------------------------------------------
// Float to integer conversions saturate to the target range and turn NaN into 0, as the
// device's conversion instructions do (a plain C++ cast of an out-of-range float is undefined).
namespace orv {
namespace gpu_emu {
namespace detail {
template <typename I>
inline I satConvert(double v) {
  if (v != v) return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}
}  // namespace detail
}  // namespace gpu_emu
}  // namespace orv

inline int __float2int_rn(float x) { return ::orv::gpu_emu::detail::satConvert<int>(rint(static_cast<double>(x))); }
inline int __float2int_rz(float x) { return ::orv::gpu_emu::detail::satConvert<int>(trunc(static_cast<double>(x))); }
inline int __float2int_rd(float x) { return ::orv::gpu_emu::detail::satConvert<int>(floor(static_cast<double>(x))); }
inline int __float2int_ru(float x) { return ::orv::gpu_emu::detail::satConvert<int>(ceil(static_cast<double>(x))); }
inline unsigned int __float2uint_rn(float x) { return ::orv::gpu_emu::detail::satConvert<unsigned int>(rint(static_cast<double>(x))); }
inline unsigned int __float2uint_rz(float x) { return ::orv::gpu_emu::detail::satConvert<unsigned int>(trunc(static_cast<double>(x))); }
inline unsigned int __float2uint_rd(float x) { return ::orv::gpu_emu::detail::satConvert<unsigned int>(floor(static_cast<double>(x))); }
inline unsigned int __float2uint_ru(float x) { return ::orv::gpu_emu::detail::satConvert<unsigned int>(ceil(static_cast<double>(x))); }
inline int __double2int_rn(double x) { return ::orv::gpu_emu::detail::satConvert<int>(rint(x)); }
inline int __double2int_rz(double x) { return ::orv::gpu_emu::detail::satConvert<int>(trunc(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned int x) { return static_cast<float>(x); }

inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }  // NaN -> 0
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return sqrtf(a); }
inline float __fdividef(float a, float b) { return a / b; }
inline float fdividef(float a, float b) { return a / b; }
inline float rsqrtf(float a) { return 1.0f / sqrtf(a); }
inline float __expf(float a) { return expf(a); }
inline float __logf(float a) { return logf(a); }
inline float __sinf(float a) { return sinf(a); }
inline float __cosf(float a) { return cosf(a); }
inline float __tanf(float a) { return tanf(a); }
inline float __powf(float a, float b) { return powf(a, b); }
inline void __sincosf(float a, float* s, float* c) { *s = sinf(a); *c = cosf(a); }

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }

template <typename T>
inline T __ldg(const T* p) { return *p; }
