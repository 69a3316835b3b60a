#pragma once

// The process's buffer registry: a DMA buffer descriptor of the stand-in is a handle that
// names one surface (the memory and layout of one multi-plane buffer). EGL images and the
// converter reach buffer memory only through it. Thread-safe.

#include <cstdint>
#include <memory>

struct NvmmSurface {
  struct Plane {
    uint8_t* data = nullptr;
    uint32_t pitch = 0;   // bytes per row
    uint32_t width = 0;   // samples per row
    uint32_t height = 0;  // rows
  };
  uint32_t pixfmt = 0;
  uint32_t n_planes = 0;
  Plane planes[3];
  std::shared_ptr<void> memory;  // owns the planes' memory when not null
  // Memory another buffer lends for a while (a converter handing on its source picture instead
  // of a copy): while it is set the planes show it, and `own` keeps where the buffer's own
  // planes are. A capture buffer given back to its device lets go of it.
  std::shared_ptr<void> lent;
  uint8_t* own[3] = {};
  // A decoded picture whose rows hold zeros from the plane's width up to its pitch (the decoder
  // never writes there): it reads the same as its copy into a fresh buffer of the same pitch.
  bool zero_padded = false;
};

namespace nvmm {

// A new descriptor for the surface (never -1, never reused).
int registerSurface(std::shared_ptr<NvmmSurface> surface);
void unregisterSurface(int fd);
// The surface, or null for an unknown descriptor.
std::shared_ptr<NvmmSurface> lookupSurface(int fd);

}  // namespace nvmm
