#include "buffer_memory.h"

#include <sys/mman.h>

#include <cstdint>

#include "orv_gpu.h"

namespace nvmm {
namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kHugePageSize = size_t(2) << 20;
// Buffers from this size on are mostly written whole (pictures): they are placed on huge-page
// boundaries and asked to be backed by huge pages, so that touching them for the first time
// costs a few page faults instead of thousands. Smaller ones (compressed streams, of which a
// frame fills a small part) keep ordinary pages, of which only the touched ones cost anything.
constexpr size_t kHugeFrom = size_t(4) << 20;

size_t roundUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// The page size a buffer is aligned to, and its length with it (without the guard page).
size_t alignmentOf(size_t rounded) { return rounded >= kHugeFrom ? kHugePageSize : kPageSize; }
size_t roundedSize(size_t bytes) { return roundUp(bytes == 0 ? 1 : bytes, kPageSize); }
size_t usableSize(size_t bytes) {
  const size_t rounded = roundedSize(bytes);
  return roundUp(rounded, alignmentOf(rounded));
}

}  // namespace

// Anonymous mappings: the kernel hands out zeroed pages when they are first touched, so memory
// that is never written costs no time and no memory. One inaccessible page follows every
// buffer, so that running past its end faults at once.
std::shared_ptr<uint8_t> allocateBufferMemory(size_t bytes) {
  const size_t rounded = roundedSize(bytes);
  const size_t align = alignmentOf(rounded);
  const bool huge = align == kHugePageSize;
  const size_t usable = usableSize(bytes);
  const size_t reserved = usable + kPageSize + (align - kPageSize);
  void* m = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(m);
  auto* p = reinterpret_cast<uint8_t*>(roundUp(reinterpret_cast<uintptr_t>(base), align));
  // Give back what the alignment left over on either side; keep the guard page after usable.
  if (p > base) munmap(base, static_cast<size_t>(p - base));
  uint8_t* const end = p + usable + kPageSize;
  if (base + reserved > end) munmap(end, static_cast<size_t>(base + reserved - end));
  if (mprotect(p + usable, kPageSize, PROT_NONE) != 0) {
    munmap(p, usable + kPageSize);
    return nullptr;
  }
  if (huge) madvise(p, usable, MADV_HUGEPAGE);  // advice only: without huge pages it still works
  orv::gpu_emu::registerDeviceMemory(p, rounded);
  return std::shared_ptr<uint8_t>(p, [usable](uint8_t* q) {
    orv::gpu_emu::unregisterDeviceMemory(q);
    munmap(q, usable + kPageSize);
  });
}

bool protectBufferMemory(uint8_t* memory, size_t bytes, bool writable) {
  return mprotect(memory, usableSize(bytes), writable ? PROT_READ | PROT_WRITE : PROT_READ) == 0;
}

bool synchronizeGpu() { return cudaDeviceSynchronize() == cudaSuccess; }

}  // namespace nvmm
