#pragma once

// Memory of the stand-in's hardware buffers. On the board these buffers live in memory that
// the GPU reaches directly, so their CUDA mapping (cudaEGL.h) hands kernels and textures the
// buffer's own memory; here that memory is registered as device memory of the GPU layer for
// as long as it lives.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nvmm {

// bytes of zeroed, page-aligned memory, device memory of the GPU layer until the last owner
// lets go; null when out of memory.
std::shared_ptr<uint8_t> allocateBufferMemory(size_t bytes);

// Makes memory of allocateBufferMemory(bytes) read-only (writable false) or writable again:
// the whole mapping, so that large buffers stay on whole huge pages. False when that failed.
bool protectBufferMemory(uint8_t* memory, size_t bytes, bool writable);

// Waits until the GPU layer has finished all work given to it; false when that work failed.
bool synchronizeGpu();

}  // namespace nvmm
