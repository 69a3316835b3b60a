// The CUDA runtime subset of the CPU build: errors, the one device, memory and streams.

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orv_gpu.h"

namespace orv {
namespace gpu_emu {
namespace {

using detail::fail;

// The last error is kept per host thread, so an error raised on one thread is not seen or cleared
// by another.
thread_local cudaError_t tLastError = cudaSuccess;

std::atomic<bool>& referenceSetting() {
  // ORV_GPU_REFERENCE is read once, on first use, and only the exact value "1" turns reference
  // mode on. setReferenceMode changes it afterwards.
  static std::atomic<bool> on{[] {
    const char* env = std::getenv("ORV_GPU_REFERENCE");
    return env != nullptr && std::strcmp(env, "1") == 0;
  }()};
  return on;
}

// For example, a width of 1920 bytes gives a pitch of 2048.
constexpr size_t kPitchAlignment = 512;  // cudaMallocPitch rounds rows up to this
// Every block is rounded up to this size, so the cache below finds reusable blocks by the rounded
// size.
constexpr size_t kAllocAlignment = 512;

// Device memory: start address -> size of every live block.
struct MemoryRegistry {
  // Range checks take the lock shared; registering and freeing take it exclusively.
  std::shared_mutex mutex;
  // Keyed by start address, so upper_bound finds the one block that could contain a pointer.
  std::map<uintptr_t, size_t> blocks;
};
MemoryRegistry& registry() {
  static MemoryRegistry* r = new MemoryRegistry;  // never destroyed: used until exit
  return *r;
}

struct StreamRegistry {
  std::mutex mutex;
  std::set<cudaStream_t> streams;
};
StreamRegistry& streams() {
  static StreamRegistry* r = new StreamRegistry;
  return *r;
}

bool knownStream(cudaStream_t s) {
  // The null handle is the default stream and is always accepted.
  if (s == nullptr) return true;
  StreamRegistry& r = streams();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.streams.count(s) != 0;
}

// For example, 1000 bytes give 1024, and 0 gives 0.
size_t blockBytes(size_t size) { return (size + kAllocAlignment - 1) / kAllocAlignment * kAllocAlignment; }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Freed device memory kept for the next allocation of the same size, as a device's caching
// allocator does: a frame loop allocates and frees the same images every frame, and fresh
// memory costs the host page faults. At most kCachedBytes are kept. Reference mode, and
// AddressSanitizer builds (which must see every use after free), go to the system each time.
constexpr bool kCacheBlocks = !kAddressSanitizer;
// 512 MiB at most across all cached blocks.
constexpr size_t kCachedBytes = size_t(512) << 20;

struct BlockCache {
  std::mutex mutex;
  // Only blocks of exactly the same rounded size are reused.
  std::unordered_map<size_t, std::vector<void*>> free;  // block bytes -> blocks
  size_t bytes = 0;
};
BlockCache& blockCache() {
  static BlockCache* c = new BlockCache;  // never destroyed: used until exit
  return *c;
}

// Large blocks are anonymous mappings on huge-page boundaries, advised to be backed by huge
// pages: the kernel hands out zeroed memory at the first touch, and a fresh table or picture of
// hundreds of MB then costs a few hundred page faults instead of tens of thousands. Smaller
// blocks, and AddressSanitizer builds (whose heap checks need its allocator), use the heap.
constexpr bool kMapLargeBlocks = !kAddressSanitizer;
// 2 MiB.
constexpr size_t kHugePageSize = size_t(2) << 20;
// Blocks of 4 MiB or more are mapped.
constexpr size_t kMappedFrom = size_t(4) << 20;

bool mapped(size_t bytes) { return kMapLargeBlocks && bytes >= kMappedFrom; }
// For example, 5 MiB is mapped as 6 MiB.
size_t mappedLength(size_t bytes) { return (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize; }

// A new block of `bytes` (a multiple of kAllocAlignment) from the system; nullptr when there is
// no memory.
void* systemAllocate(size_t bytes) {
  // aligned_alloc needs a size that is a multiple of the alignment, and blockBytes has already
  // made it one.
  if (!mapped(bytes)) return std::aligned_alloc(kAllocAlignment, bytes);
  const size_t length = mappedLength(bytes);
  // One extra huge page guarantees that a 2 MiB-aligned start with length bytes after it lies
  // inside the mapping.
  const size_t reserved = length + kHugePageSize;
  void* m = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  // Keep the huge-page aligned part; give back what the alignment leaves on either side.
  auto* base = static_cast<unsigned char*>(m);
  const uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(base) + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  auto* p = reinterpret_cast<unsigned char*>(aligned);
  if (p > base) munmap(base, static_cast<size_t>(p - base));
  unsigned char* const end = p + length;
  if (base + reserved > end) munmap(end, static_cast<size_t>(base + reserved - end));
  madvise(p, length, MADV_HUGEPAGE);  // advice only: without huge pages the block still works
  return p;
}

void systemFree(void* p, size_t bytes) {
  // The mapped test on the same rounded size repeats the choice made at allocation, and
  // mappedLength gives the trimmed length that was kept.
  if (mapped(bytes))
    munmap(p, mappedLength(bytes));
  else
    std::free(p);
}

void* allocate(size_t size) {
  const size_t bytes = blockBytes(size);
  void* p = nullptr;
  // Reference mode takes every block fresh from the system.
  if (kCacheBlocks && !referenceMode()) {
    BlockCache& c = blockCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.free.find(bytes);
    if (it != c.free.end() && !it->second.empty()) {
      p = it->second.back();
      it->second.pop_back();
      c.bytes -= bytes;
    }
  }
  if (p == nullptr) p = systemAllocate(bytes);
  // The requested size, not the rounded one, is registered. Range checks therefore treat the
  // rounding padding as outside the block.
  if (p != nullptr) registerDeviceMemory(p, size);
  return p;
}

// Gives back a block that allocate() made for `size` bytes (no longer registered).
void release(void* p, size_t size) {
  const size_t bytes = blockBytes(size);
  // cudaFree has already unregistered the block, so a cached block counts as device memory only
  // once allocate hands it out again.
  if (kCacheBlocks && !referenceMode()) {
    BlockCache& c = blockCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Blocks beyond the 512 MiB cap go back to the system.
    if (c.bytes + bytes <= kCachedBytes) {
      c.free[bytes].push_back(p);
      c.bytes += bytes;
      return;
    }
  }
  systemFree(p, bytes);
}

// Which sides of a copy must be device memory, by the copy's kind; cudaMemcpyDefault infers it.
bool copyRangesOk(void* dst, size_t dstSize, const void* src, size_t srcSize, cudaMemcpyKind kind) {
  switch (kind) {
    // Host-to-host copies and cudaMemcpyDefault check no ranges.
    case cudaMemcpyHostToHost: return true;
    case cudaMemcpyHostToDevice: return isDeviceMemory(dst, dstSize);
    case cudaMemcpyDeviceToHost: return isDeviceMemory(src, srcSize);
    case cudaMemcpyDeviceToDevice: return isDeviceMemory(dst, dstSize) && isDeviceMemory(src, srcSize);
    case cudaMemcpyDefault: return true;
  }
  return false;
}

cudaError_t copy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                   cudaMemcpyKind kind) {
  // A kind outside the enumeration is rejected before anything else.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
  // Empty copies succeed, even with null pointers.
  if (width == 0 || height == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  // Overlapping rows are refused. A single row has no pitch to check.
  if (height > 1 && (dpitch < width || spitch < width)) return fail(cudaErrorInvalidPitchValue);
  // The span runs from the first byte to the last byte copied. For example, pitch 2048, height 3
  // and width 1920 give 2*2048 + 1920 = 6016.
  const size_t dspan = dpitch * (height - 1) + width, sspan = spitch * (height - 1) + width;
  // The fault is printed and recorded as the last error before returning.
  if (!copyRangesOk(dst, dspan, src, sspan, kind)) {
    detail::reportFault(cudaErrorInvalidValue, "cudaMemcpy with a device side outside device memory");
    return cudaErrorInvalidValue;
  }
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  // Tightly packed rows on both sides are moved in one call. memmove keeps overlapping ranges
  // correct.
  if (dpitch == width && spitch == width) {
    std::memmove(d, s, width * height);
  } else {
    for (size_t y = 0; y < height; ++y) std::memmove(d + y * dpitch, s + y * spitch, width);
  }
  return cudaSuccess;
}

cudaError_t set2D(void* p, size_t pitch, int value, size_t width, size_t height) {
  if (width == 0 || height == 0) return cudaSuccess;
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  // The pitch rule is the same as for copies: only a single row may have a pitch shorter than its
  // width.
  if (height > 1 && pitch < width) return fail(cudaErrorInvalidPitchValue);
  if (!isDeviceMemory(p, pitch * (height - 1) + width)) {
    detail::reportFault(cudaErrorInvalidValue, "cudaMemset outside device memory");
    return cudaErrorInvalidValue;
  }
  auto* d = static_cast<unsigned char*>(p);
  // memset stores the low byte of value in every byte.
  for (size_t y = 0; y < height; ++y) std::memset(d + y * pitch, value, width);
  return cudaSuccess;
}

void computeCapability(int& major, int& minor) {
  // The default is 5.3. ORV_GPU_COMPUTE_CAPABILITY overrides it only when it parses as two numbers
  // with a positive major.
  major = 5;
  minor = 3;
  if (const char* env = std::getenv("ORV_GPU_COMPUTE_CAPABILITY")) {
    int a = 0, b = 0;
    if (std::sscanf(env, "%d.%d", &a, &b) == 2 && a > 0 && b >= 0) {
      major = a;
      minor = b;
    }
  }
}

}  // namespace

void registerDeviceMemory(const void* ptr, size_t size) {
  MemoryRegistry& r = registry();
  std::unique_lock<std::shared_mutex> lock(r.mutex);
  // Registering an address that is already known replaces its size.
  r.blocks[reinterpret_cast<uintptr_t>(ptr)] = size;
}

void unregisterDeviceMemory(const void* ptr) {
  MemoryRegistry& r = registry();
  std::unique_lock<std::shared_mutex> lock(r.mutex);
  r.blocks.erase(reinterpret_cast<uintptr_t>(ptr));
}

bool isDeviceMemory(const void* ptr, size_t size) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  MemoryRegistry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.mutex);
  // upper_bound gives the first block starting after p. The block before it is the only one that
  // can contain p.
  auto it = r.blocks.upper_bound(p);
  if (it == r.blocks.begin()) return false;
  --it;
  const uintptr_t start = it->first, end = it->first + it->second;
  // A zero size only asks whether p lies inside a block.
  if (size == 0) return p >= start && p < end;
  // end - p is compared instead of p + size, so a huge size cannot wrap around. For example, a
  // 256-byte block at 0x1000 accepts p = 0x1080 with size 128 but not 129.
  return p >= start && p <= end && size <= end - p;
}

void setReferenceMode(bool on) { referenceSetting().store(on); }
// Relaxed ordering: the flag guards no other data.
bool referenceMode() { return referenceSetting().load(std::memory_order_relaxed); }

namespace detail {

void setLastError(cudaError_t error) { tLastError = error; }

void reportFault(cudaError_t error, const char* what) {
  // Writes the message to stderr and flushes it at once.
  std::fprintf(stderr, "orv gpu: %s (%s)\n", what, cudaGetErrorName(error));
  std::fflush(stderr);
  setLastError(error);
}

}  // namespace detail
}  // namespace gpu_emu
}  // namespace orv

using orv::gpu_emu::fail;

// Returns the last error and resets it, so each error is reported once.
cudaError_t cudaGetLastError() {
  const cudaError_t e = orv::gpu_emu::tLastError;
  orv::gpu_emu::tLastError = cudaSuccess;
  return e;
}

// Returns the last error without clearing it.
cudaError_t cudaPeekAtLastError() { return orv::gpu_emu::tLastError; }

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidPitchValue: return "cudaErrorInvalidPitchValue";
    case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidTexture: return "cudaErrorInvalidTexture";
    case cudaErrorInvalidChannelDescriptor: return "cudaErrorInvalidChannelDescriptor";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInvalidFilterSetting: return "cudaErrorInvalidFilterSetting";
    case cudaErrorInvalidNormSetting: return "cudaErrorInvalidNormSetting";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  // Codes not listed get a generic name rather than a null pointer.
  return "unrecognized error code";
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidPitchValue: return "invalid pitch argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidTexture: return "invalid texture reference";
    case cudaErrorInvalidChannelDescriptor: return "invalid channel descriptor";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidFilterSetting: return "linear filtering not supported for non-float type";
    case cudaErrorInvalidNormSetting: return "read as normalized float not supported for 32-bit non float type";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

// Every ordinal other than 0 is rejected.
cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice); }

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return fail(cudaErrorInvalidValue);
  if (device != 0) return fail(cudaErrorInvalidDevice);
  // Zeroing first leaves every property not set below at 0.
  std::memset(prop, 0, sizeof(*prop));
  int major = 0, minor = 0;
  orv::gpu_emu::computeCapability(major, minor);
  std::snprintf(prop->name, sizeof(prop->name), "orv CPU stand-in (compute %d.%d)", major, minor);
  // 4 GiB is reported, but allocate checks no total.
  prop->totalGlobalMem = size_t(4) << 30;
  prop->sharedMemPerBlock = 48 * 1024;
  prop->regsPerBlock = 32768;
  prop->warpSize = 32;
  prop->memPitch = 2147483647;
  prop->maxThreadsPerBlock = 1024;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 2147483647;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->clockRate = 1000000;
  prop->totalConstMem = 65536;
  prop->major = major;
  prop->minor = minor;
  prop->textureAlignment = 512;
  prop->texturePitchAlignment = 32;
  // One multiprocessor is reported for each thread of the launch pool.
  prop->multiProcessorCount = orv::gpu_emu::workerCount();
  prop->maxTexture2DLinear[0] = 65000;
  prop->maxTexture2DLinear[1] = 65000;
  prop->maxTexture2DLinear[2] = 1048544;
  return cudaSuccess;
}

// Every launch and copy has finished when it returns.
cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  // A zero size gives a null pointer and success, and cudaFree accepts the null pointer.
  if (size == 0) return cudaSuccess;
  *devPtr = orv::gpu_emu::allocate(size);
  return *devPtr != nullptr ? cudaSuccess : fail(cudaErrorMemoryAllocation);
}

cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  if (devPtr == nullptr || pitch == nullptr) return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  *pitch = (width + orv::gpu_emu::kPitchAlignment - 1) / orv::gpu_emu::kPitchAlignment * orv::gpu_emu::kPitchAlignment;
  if (width == 0 || height == 0) return cudaSuccess;
  *devPtr = orv::gpu_emu::allocate(*pitch * height);
  return *devPtr != nullptr ? cudaSuccess : fail(cudaErrorMemoryAllocation);
}

cudaError_t cudaFree(void* devPtr) {
  // Freeing a null pointer succeeds without doing anything.
  if (devPtr == nullptr) return cudaSuccess;
  size_t size = 0;
  {
    orv::gpu_emu::MemoryRegistry& r = orv::gpu_emu::registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    // Only exact start addresses are accepted. A pointer into the middle of a block, or a block
    // freed twice, is rejected.
    auto it = r.blocks.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == r.blocks.end()) {
      // The registry lock is released before the message is printed.
      lock.unlock();
      orv::gpu_emu::detail::reportFault(cudaErrorInvalidValue, "cudaFree of a pointer that cudaMalloc did not return");
      return cudaErrorInvalidValue;
    }
    size = it->second;
    // Unregistering before release means a cached block fails range checks until it is handed out
    // again.
    r.blocks.erase(it);
  }
  orv::gpu_emu::release(devPtr, size);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  // A linear copy is one row of count bytes.
  return orv::gpu_emu::copy2D(dst, count, src, count, count, 1, kind);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  return orv::gpu_emu::copy2D(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  // The handle is checked and then the copy runs at once; nothing is queued.
  if (!orv::gpu_emu::knownStream(stream)) return fail(cudaErrorInvalidResourceHandle);
  return orv::gpu_emu::copy2D(dst, count, src, count, count, 1, kind);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                              size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  if (!orv::gpu_emu::knownStream(stream)) return fail(cudaErrorInvalidResourceHandle);
  return orv::gpu_emu::copy2D(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  // A linear fill is one row of count bytes.
  return orv::gpu_emu::set2D(devPtr, count, value, count, 1);
}

cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height) {
  return orv::gpu_emu::set2D(devPtr, pitch, value, width, height);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  if (!orv::gpu_emu::knownStream(stream)) return fail(cudaErrorInvalidResourceHandle);
  return orv::gpu_emu::set2D(devPtr, count, value, count, 1);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  if (stream == nullptr) return fail(cudaErrorInvalidValue);
  // A stream is only a handle here: a unique address that is never dereferenced.
  auto* handle = reinterpret_cast<cudaStream_t>(new char);
  orv::gpu_emu::StreamRegistry& r = orv::gpu_emu::streams();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.streams.insert(handle);
  *stream = handle;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  // The default stream cannot be destroyed.
  if (stream == nullptr) return fail(cudaErrorInvalidResourceHandle);
  orv::gpu_emu::StreamRegistry& r = orv::gpu_emu::streams();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The handle is removed from the registry before it is deleted, so destroying it a second time
  // returns an error rather than deleting twice.
  if (r.streams.erase(stream) == 0) return fail(cudaErrorInvalidResourceHandle);
  delete reinterpret_cast<char*>(stream);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  // Work finishes before each call returns, so only the validity of the handle is checked.
  return orv::gpu_emu::knownStream(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  return orv::gpu_emu::knownStream(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}
