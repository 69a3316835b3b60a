#include "buffer_memory.h"

#include <cstdlib>
#include <cstring>

#include "orv_gpu.h"

namespace nvmm {
namespace {

constexpr size_t kPageSize = 4096;

}  // namespace

std::shared_ptr<uint8_t> allocateBufferMemory(size_t bytes) {
  const size_t rounded = (bytes + kPageSize - 1) / kPageSize * kPageSize;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kPageSize, rounded == 0 ? kPageSize : rounded));
  if (!p) return nullptr;
  std::memset(p, 0, rounded);
  orv::gpu_emu::registerDeviceMemory(p, rounded);
  return std::shared_ptr<uint8_t>(p, [](uint8_t* q) {
    orv::gpu_emu::unregisterDeviceMemory(q);
    std::free(q);
  });
}

bool synchronizeGpu() { return cudaDeviceSynchronize() == cudaSuccess; }

}  // namespace nvmm
