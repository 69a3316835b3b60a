#pragma once

// A buffer of a V4L2 plane: up to three memory planes, each with its format, its mapped
// memory (null when not mapped), its used byte count and its DMA buffer descriptor.
//
// Stand-in: the memory is process memory, registered as device memory of the GPU layer
// while it lives (as the board's buffers are reachable from the GPU), and the descriptor is a
// handle in the process's buffer registry (see nvmm_registry.h), not a kernel file
// descriptor. Buffers are created and owned by their plane.

#include <cstdint>
#include <linux/videodev2.h>

#define MAX_PLANES 3

class NvBuffer {
 public:
  struct NvBufferPlaneFormat {
    uint32_t width = 0;          // samples per row
    uint32_t height = 0;         // rows
    uint32_t bytesperpixel = 0;  // bytes per sample
    uint32_t stride = 0;         // bytes from one row to the next
    uint32_t sizeimage = 0;      // bytes of the plane
  };
  struct NvBufferPlane {
    NvBufferPlaneFormat fmt;
    unsigned char* data = nullptr;  // mapped memory; null when the plane is not mapped
    uint32_t bytesused = 0;
    int fd = -1;                    // DMA buffer descriptor
    uint32_t mem_offset = 0;        // offset of the plane in the memory named by fd
    uint32_t length = 0;            // bytes available at data
  };

  NvBuffer(enum v4l2_buf_type type, enum v4l2_memory memory, uint32_t index)
      : buf_type(type), memory_type(memory), index(index) {}
  NvBuffer(const NvBuffer&) = delete;
  NvBuffer& operator=(const NvBuffer&) = delete;

  enum v4l2_buf_type buf_type;
  enum v4l2_memory memory_type;
  uint32_t index;
  uint32_t n_planes = 0;
  NvBufferPlane planes[MAX_PLANES];
};
