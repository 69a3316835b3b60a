#pragma once

// The CUDA runtime subset of the CPU build: CUDA's names, enum values and error codes. Device
// memory is host memory here; every allocation is recorded so that copies, textures and kernel
// arguments that stray outside device memory are refused as a device would refuse them.

#include <cstddef>

#include "shim.h"

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidTexture = 18,
  cudaErrorInvalidChannelDescriptor = 20,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInvalidFilterSetting = 26,
  cudaErrorInvalidNormSetting = 27,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;
struct cudaArray;  // declared only: no CUDA array is ever created here
typedef struct cudaArray* cudaArray_t;

struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  size_t texturePitchAlignment;
  int multiProcessorCount;
  int maxTexture2DLinear[3];
};

// Errors: every failing call records its code as the calling host thread's last error.
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

// Device: one device, number 0, compute capability 5.3 unless ORV_GPU_COMPUTE_CAPABILITY
// (for example "6.2") says otherwise.
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceSynchronize();

// Memory. cudaMallocPitch rounds the pitch up to 512 bytes, as the device does.
cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = 0);
cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream = 0);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height);
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream = 0);

template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return ::cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
inline cudaError_t cudaMallocPitch(T** devPtr, size_t* pitch, size_t width, size_t height) {
  return ::cudaMallocPitch(reinterpret_cast<void**>(devPtr), pitch, width, height);
}

// Streams. Work runs eagerly on the launching thread (blocks on the pool), so a stream is
// complete whenever the launching call has returned; the calls still check their handle.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);

namespace orv {
namespace gpu_emu {
// Marks host memory as device memory (for stand-ins of memory that the board maps into the
// device, such as video frames); allocations of the runtime above are registered already.
void registerDeviceMemory(const void* ptr, size_t size);
void unregisterDeviceMemory(const void* ptr);
// True when [ptr, ptr + size) lies inside one registered block (size 0: ptr itself inside).
bool isDeviceMemory(const void* ptr, size_t size);

// Reference mode: the stand-in's shortcuts off. Texture objects made while it is on read every
// texel through the general per-call fetch (the one that follows the texture unit's rules step
// by step), and device memory comes straight from the system allocator and goes straight back.
// It exists so that tests can check that the shortcuts compute the same bytes. Also set by the
// environment variable ORV_GPU_REFERENCE=1.
void setReferenceMode(bool on);
bool referenceMode();

namespace detail {
void setLastError(cudaError_t error);
// Records the error as the last one and returns it, for `return fail(...)` in the calls.
inline cudaError_t fail(cudaError_t error) {
  setLastError(error);
  return error;
}
// Reports a fault of the emulated device on standard error and records the error.
void reportFault(cudaError_t error, const char* what);
}  // namespace detail
}  // namespace gpu_emu
}  // namespace orv
