// The runtime subset: device queries, memory, copies, errors and streams.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "orv_gpu.h"

namespace orv {
namespace {

// Expects exactly one device, device 0, with a 48 KiB shared-memory limit per block and 1024
// threads per block; the version pair is checked only when ORV_GPU_BOARD is not defined.
TEST(Runtime, OneDeviceWithItsProperties) {
  int count = 0, device = -1;
  EXPECT_EQ(cudaSuccess, cudaGetDeviceCount(&count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
  EXPECT_EQ(cudaSuccess, cudaGetDevice(&device));
  EXPECT_EQ(0, device);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&prop, 0));
  EXPECT_GT(std::strlen(prop.name), 0u);
  EXPECT_GT(prop.totalGlobalMem, 0u);
  EXPECT_EQ(49152u, prop.sharedMemPerBlock);
  EXPECT_EQ(1024, prop.maxThreadsPerBlock);
#ifndef ORV_GPU_BOARD
  EXPECT_EQ(5, prop.major);
  EXPECT_EQ(3, prop.minor);
#endif
}

// A failing call returns its error and also stores it. Peek reads the stored error and leaves it
// in place, while Get reads it and clears it. That is why the second Get returns cudaSuccess, and
// why the order of these calls matters.
TEST(Runtime, FailuresSetTheLastErrorOnce) {
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(1));
  EXPECT_EQ(cudaErrorInvalidDevice, cudaPeekAtLastError());
  EXPECT_EQ(cudaErrorInvalidDevice, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  EXPECT_STREQ("no error", cudaGetErrorString(cudaSuccess));
  EXPECT_STREQ("invalid configuration argument", cudaGetErrorString(cudaErrorInvalidConfiguration));
}

TEST(Runtime, MallocCopyAndMemsetRoundTrip) {
  void* p = nullptr;
  // Freeing a null pointer must succeed and do nothing.
  EXPECT_EQ(cudaSuccess, cudaFree(nullptr));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&p, 1000));
  std::vector<unsigned char> in(1000), out(1000, 0);
  // i * 7 is cut to a byte (i = 40 gives 280, stored as 24). Neighbouring bytes then differ, so a
  // copy that lands shifted or short shows up in the comparison loop.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(cudaSuccess, cudaMemcpy(p, in.data(), in.size(), cudaMemcpyHostToDevice));
  // Overwrites bytes 10 to 14 only. The loop below expects 0xAB there and the copied input
  // everywhere else.
  EXPECT_EQ(cudaSuccess, cudaMemset(static_cast<unsigned char*>(p) + 10, 0xAB, 5));
  EXPECT_EQ(cudaSuccess, cudaMemcpy(out.data(), p, out.size(), cudaMemcpyDeviceToHost));
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(i >= 10 && i < 15 ? 0xAB : in[i], out[i]) << i;
  EXPECT_EQ(cudaSuccess, cudaFree(p));
}

TEST(Runtime, PitchedCopiesKeepThePadding) {
  const size_t width = 300, height = 5;
  unsigned char* p = nullptr;
  size_t pitch = 0;
  // The pitch may be larger than the width, but it must stay a multiple of 32.
  ASSERT_EQ(cudaSuccess, cudaMallocPitch(&p, &pitch, width, height));
  EXPECT_GE(pitch, width);
  EXPECT_EQ(0u, pitch % 32);
  std::vector<unsigned char> host(width * height, 9), back(width * height, 0);
  // Fills every row to its full pitch with 1s, padding included. The width-only copies below must
  // leave that padding untouched.
  EXPECT_EQ(cudaSuccess, cudaMemset2D(p, pitch, 1, pitch, height));
  EXPECT_EQ(cudaSuccess, cudaMemcpy2D(p, pitch, host.data(), width, width, height, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaSuccess, cudaMemcpy2D(back.data(), width, p, pitch, width, height, cudaMemcpyDeviceToHost));
  EXPECT_EQ(host, back);
  // The padding check runs only when rows are padded. p + pitch + width is the first padding byte
  // of row 1, which must still hold the 1 from the memset.
  if (pitch > width) {
    unsigned char pad = 0;
    EXPECT_EQ(cudaSuccess, cudaMemcpy(&pad, p + pitch + width, 1, cudaMemcpyDeviceToHost));
    EXPECT_EQ(1, pad);
  }
  cudaFree(p);
}

// Stream 0 is the default stream and must synchronise like a created stream. A query on an idle
// stream returns cudaSuccess.
TEST(Runtime, StreamsAreCreatedSynchronisedAndDestroyed) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
  EXPECT_NE(nullptr, s);
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(s));
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(0));
  EXPECT_EQ(cudaSuccess, cudaStreamQuery(s));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(s));
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

#ifndef ORV_GPU_BOARD
// For example, w = 513 gives (513 + 511) / 512 * 512 = 1024, w = 512 stays 512, w = 1 gives 512,
// and 3840 * 3 = 11520 gives 23 * 512 = 11776.
TEST(Runtime, PitchIsRoundedUpTo512Bytes) {
  const size_t widths[] = {1, 100, 511, 512, 513, 3840, 3840 * 3};
  for (size_t w : widths) {
    void* p = nullptr;
    size_t pitch = 0;
    ASSERT_EQ(cudaSuccess, cudaMallocPitch(&p, &pitch, w, 3));
    EXPECT_EQ((w + 511) / 512 * 512, pitch) << w;
    cudaFree(p);
  }
}

// A host-to-device copy whose destination is host memory is refused, stores the error, and leaves
// the destination unchanged (a[0] is still 1).
TEST(Runtime, CopiesRefuseHostMemoryOnTheDeviceSide) {
  std::vector<unsigned char> a(64, 1), b(64, 2);
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpy(a.data(), b.data(), 64, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetLastError());
  EXPECT_EQ(1, a[0]);
  void* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 32));
  // The destination is device memory, but 64 bytes overrun the 32-byte block, so the copy is
  // refused.
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpy(d, b.data(), 64, cudaMemcpyHostToDevice)) << "past the block's end";
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(b.data()));
  // Clears the stored error so the next test starts with none.
  cudaGetLastError();
  cudaFree(d);
}

// Blocks of several MB, of sizes off any page boundary, alive at once, each written whole and
// read back; with the block cache (normal mode) and without it (reference mode, where a freed
// block goes straight back to the system).
TEST(Runtime, LargeBlocksHoldTheirWholeSizeApart) {
  // Sizes of 4 MiB − 1, 4 MiB, 5 MiB + 3 and 9 MiB + 4097 bytes, so most do not end on a page
  // boundary.
  const size_t sizes[] = {(size_t(4) << 20) - 1, size_t(4) << 20, (size_t(5) << 20) + 3, (size_t(9) << 20) + 4097};
  // Runs each round once in normal mode and once in reference mode. The mode is set back to normal
  // at the end, because it outlives this test.
  for (bool reference : {false, true}) {
    gpu_emu::setReferenceMode(reference);
    for (int round = 0; round < 2; ++round) {
      std::vector<unsigned char*> blocks;
      for (size_t k = 0; k < std::size(sizes); ++k) {
        void* p = nullptr;
        ASSERT_EQ(cudaSuccess, cudaMalloc(&p, sizes[k])) << sizes[k];
        // Every block must start on a 512-byte boundary and be known as device memory over its
        // whole size.
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 512) << sizes[k];
        EXPECT_TRUE(gpu_emu::isDeviceMemory(p, sizes[k])) << sizes[k];
        blocks.push_back(static_cast<unsigned char*>(p));
        // Block k is filled with the byte k + 1. If blocks overlapped, a later fill would show as
        // the wrong value at the first, middle or last byte checked below.
        std::memset(p, static_cast<int>(k + 1), sizes[k]);
      }
      for (size_t k = 0; k < blocks.size(); ++k) {
        const unsigned char want = static_cast<unsigned char>(k + 1);
        EXPECT_EQ(want, blocks[k][0]) << sizes[k];
        EXPECT_EQ(want, blocks[k][sizes[k] / 2]) << sizes[k];
        EXPECT_EQ(want, blocks[k][sizes[k] - 1]) << sizes[k];
      }
      for (unsigned char* p : blocks) EXPECT_EQ(cudaSuccess, cudaFree(p));
      // Once freed, the first block's address must no longer count as device memory, in both
      // modes.
      EXPECT_FALSE(gpu_emu::isDeviceMemory(blocks[0], 1));
    }
  }
  gpu_emu::setReferenceMode(false);
}

// A stream handle that has been destroyed is refused both by synchronise and by a second destroy.
TEST(Runtime, UnknownStreamsAreRefused) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
  ASSERT_EQ(cudaSuccess, cudaStreamDestroy(s));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaStreamSynchronize(s));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaStreamDestroy(s));
  cudaGetLastError();
}
#endif

}  // namespace
}  // namespace orv
