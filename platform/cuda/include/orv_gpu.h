#pragma once

// orv_gpu.h: the one header for the library's CUDA code, kernels and host wrappers alike.
//
// The same source builds two ways, chosen by the CMake option ORV_GPU_BACKEND:
// - CPU (default): .cu files compile as C++17 with g++ against a stand-in of the CUDA runtime
//   (platform/cuda); kernels run on a CPU pool, GPU images live in host memory.
// - BOARD: nvcc, the real CUDA runtime and an OpenCV built with CUDA (ORV_GPU_BOARD defined).
//
// Writing a kernel (no __shared__, __syncthreads, atomics or warp intrinsics; each thread
// writes only its own pixel or line; images come as cv::cuda::PtrStepSz views by value;
// the examples sit inside namespace orv, elsewhere write orv::gpu):
//
//   #include "orv_gpu.h"
//   __global__ void kernel_scale(gpu::PtrStepSz<float> src, gpu::PtrStepSz<float> dst, float s) {
//     const int x = blockIdx.x * blockDim.x + threadIdx.x;
//     const int y = blockIdx.y * blockDim.y + threadIdx.y;
//     if (x >= dst.cols || y >= dst.rows) return;
//     dst(y, x) = src(y, x) * s;
//   }
//
// Launching it (this is kernel<<<grid, block, shmem, stream>>>(args...) under nvcc; here a
// refused configuration skips the kernel and sets cudaGetLastError as on the device, and the
// launch returns after the kernel has run; kernels must not be overloaded; a template kernel
// whose arguments contain a comma goes in parentheses: ORV_LAUNCH((k<a, b>), ...)):
//
//   void scale(const gpu::GpuMat& src, gpu::GpuMat& dst, float s, gpu::Stream& stream) {
//     dst.create(src.size(), src.type());
//     const dim3 block(16, 16);
//     const dim3 grid((dst.cols + block.x - 1) / block.x, (dst.rows + block.y - 1) / block.y);
//     cudaStream_t cs = gpu::StreamAccessor::getStream(stream);
//     ORV_LAUNCH(kernel_scale, grid, block, 0, cs)(src, dst, s);
//     if (cs == 0) cudaDeviceSynchronize();
//   }
//
// GPU images, streams and OpenCV's CUDA functions: always through the alias namespace
// orv::gpu (cv::cuda on the board, the stand-in here): gpu::GpuMat, gpu::Stream,
// gpu::StreamAccessor, gpu::PtrStepSz / gpu::PtrStep (OpenCV's own view types), gpu::add,
// gpu::multiply, gpu::resize, gpu::cvtColor, gpu::copyMakeBorder. Never name cv::cuda
// directly: in the CPU build OpenCV's cv::cuda members are stubs that throw.
//
// Textures: the CUDA runtime API (cudaCreateTextureObject over a pitch-2D resource with
// cudaCreateChannelDesc<T>(), tex2D<T>(tex, x, y) in the kernel, cudaDestroyTextureObject):
//
//   cudaResourceDesc res;
//   std::memset(&res, 0, sizeof(res));
//   res.resType = cudaResourceTypePitch2D;
//   res.res.pitch2D.devPtr = img.data;               // the image stays alive and in place
//   res.res.pitch2D.desc = cudaCreateChannelDesc<uchar>();
//   res.res.pitch2D.width = img.cols;
//   res.res.pitch2D.height = img.rows;
//   res.res.pitch2D.pitchInBytes = img.step;
//   cudaTextureDesc td;
//   std::memset(&td, 0, sizeof(td));
//   td.addressMode[0] = td.addressMode[1] = cudaAddressModeClamp;
//   td.filterMode = cudaFilterModeLinear;
//   td.readMode = cudaReadModeNormalizedFloat;       // 8-bit texels read as v / 255
//   td.normalizedCoords = 1;
//   cudaTextureObject_t tex = 0;
//   cudaCreateTextureObject(&tex, &res, &td, nullptr);
//   ... in the kernel: float v = tex2D<float>(tex, u, v);   // texel centres at (i + 0.5) / n
//   cudaDestroyTextureObject(tex);
//
// A kernel that takes kPixelLanes neighbouring pixels per thread reads them with
// orv::tex2DLanes<L>(textures, xs, ys, out): out[l] = tex2D<T>(textures[l], xs[l], ys[l]). On the
// board it is that loop; the stand-in reads four lanes of one texture together, with the same
// bits.
//
// GPU images in cv::_InputArray arguments: gpu_array::input / getGpuMat (orv_gpu/bridge.h),
// never the _InputArray members. Saturating conversions for kernels: orv::saturate_rn<T>,
// orv::saturate_rz<T> (orv_gpu/saturate.h). Host-and-device helpers: ORV_GPU_HD.
//
// Texture objects view the image's memory: it must stay allocated and in place while the
// texture lives. As on the device, the pointer and the pitch must be multiples of 32 bytes
// (true for every row region of a pitched GpuMat; not for column regions, nor for single-row
// images whose width in bytes is not a multiple of 32), and three-channel formats, or linear
// filtering of integers read as elements, are refused.
//
// Rules that keep the source valid for nvcc: include only "orv_gpu.h" (never <cuda_runtime.h>
// or OpenCV's CUDA headers); launch a kernel only from the .cu file that defines it, and put
// __device__ functions shared by several .cu files in headers as __device__ __forceinline__
// (the board builds without relocatable device code); never write threadIdx, blockIdx,
// blockDim or gridDim. scripts/check-cuda-sources compiles every .cu with the real nvcc.
//
// CPU build only (tests and stand-ins; guard with #ifndef ORV_GPU_BOARD):
// orv::gpu_emu::setThreadOrder (run the threads of each block reversed or shuffled; also the
// environment variable ORV_GPU_THREAD_ORDER=reverse|shuffled), orv::gpu_emu::
// registerDeviceMemory (treat host memory as device memory, for stand-ins of memory the board
// maps into the device). Pointers given to kernels (raw pointers and PtrStep/PtrStepSz views),
// textures and copies must lie in device memory (cudaMalloc, cudaMallocPitch, gpu::GpuMat),
// else the call is refused (cudaErrorIllegalAddress for a launch, cudaErrorInvalidValue for a
// copy or texture) with a line on standard error, as a host pointer fails on a device.
// ORV_GPU_WORKERS sets the number of threads that run blocks (default: the number of cores).
// orv::gpu_emu::setReferenceMode (also ORV_GPU_REFERENCE=1) turns the stand-in's shortcuts off
// (lean texture reads, reuse of freed device memory), so that tests can check they compute the
// same bytes.

#if defined(__CUDACC__) && !defined(ORV_GPU_BOARD)
#error "nvcc builds are board builds: define ORV_GPU_BOARD"
#endif

#ifdef ORV_GPU_BOARD

#include <cuda_runtime.h>

#include <opencv2/core.hpp>
#include <opencv2/core/cuda.hpp>
#include <opencv2/core/cuda_stream_accessor.hpp>
#include <opencv2/imgproc.hpp>

// OpenCV's CUDA modules; where their headers are missing (a compile-only check against an
// OpenCV without CUDA), the functions the library calls are declared as those headers do.
#if __has_include(<opencv2/cudaarithm.hpp>)
#include <opencv2/cudaarithm.hpp>
#else
namespace cv {
namespace cuda {
CV_EXPORTS_W void add(InputArray src1, InputArray src2, OutputArray dst, InputArray mask = noArray(),
                      int dtype = -1, Stream& stream = Stream::Null());
CV_EXPORTS_W void multiply(InputArray src1, InputArray src2, OutputArray dst, double scale = 1, int dtype = -1,
                           Stream& stream = Stream::Null());
CV_EXPORTS_W void copyMakeBorder(InputArray src, OutputArray dst, int top, int bottom, int left, int right,
                                 int borderType, Scalar value = Scalar(), Stream& stream = Stream::Null());
}  // namespace cuda
}  // namespace cv
#endif
#if __has_include(<opencv2/cudawarping.hpp>)
#include <opencv2/cudawarping.hpp>
#else
namespace cv {
namespace cuda {
CV_EXPORTS_W void resize(InputArray src, OutputArray dst, Size dsize, double fx = 0, double fy = 0,
                         int interpolation = INTER_LINEAR, Stream& stream = Stream::Null());
}  // namespace cuda
}  // namespace cv
#endif
#if __has_include(<opencv2/cudaimgproc.hpp>)
#include <opencv2/cudaimgproc.hpp>
#else
namespace cv {
namespace cuda {
CV_EXPORTS_W void cvtColor(InputArray src, OutputArray dst, int code, int dcn = 0, Stream& stream = Stream::Null());
}  // namespace cuda
}  // namespace cv
#endif

namespace orv {
namespace gpu = ::cv::cuda;

// L texture reads made by one thread: out[l] = tex2D<T>(tex[l], x[l], y[l]).
template <int L, class T>
__device__ __forceinline__ void tex2DLanes(const cudaTextureObject_t* tex, const float* x, const float* y, T* out) {
#pragma unroll
  for (int l = 0; l < L; ++l) out[l] = tex2D<T>(tex[l], x[l], y[l]);
}
}  // namespace orv

#define ORV_LAUNCH(kernel, grid, block, shmem, stream) kernel<<<(grid), (block), (shmem), (stream)>>>

#else  // the CPU stand-in

#include "orv_gpu/shim.h"
#include "orv_gpu/runtime.h"
#include "orv_gpu/texture.h"
#include "orv_gpu/launch.h"
#include "orv_gpu/gpumat.h"

#endif

#define ORV_GPU_HD __host__ __device__ __forceinline__

namespace orv {
// Pixels of a row per thread in the kernels that read textures lane by lane (tex2DLanes). On
// the device a few, which makes each thread's loads and stores contiguous; on the CPU stand-in,
// where one thread's lanes are all the parallelism a core gets from a call, more: the lanes'
// reads overlap and the per-thread work is shared by more pixels.
#ifdef ORV_GPU_BOARD
constexpr int kPixelLanes = 4;
#else
constexpr int kPixelLanes = 32;
#endif

// A hint that a thread will soon read the cache line at p: nothing on the device, whose warps
// hide the latency; on the stand-in, where a thread runs its block's threads one after the
// other, a prefetch of what a later thread of the block reads. Never faults, changes nothing.
ORV_GPU_HD void prefetchHint(const void* p) {
#ifdef ORV_GPU_BOARD
  (void)p;
#else
  __builtin_prefetch(p);
#endif
}
}  // namespace orv

#include "orv_gpu/saturate.h"
#include "orv_gpu/bridge.h"
