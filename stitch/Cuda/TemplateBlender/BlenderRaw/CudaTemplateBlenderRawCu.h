#pragma once

// The Bayer raw path on the GPU (namespace orv::cuda_orv_raw): hot-pixel repair, the split of a
// 16-bit RGGB mosaic into colour planes and the merge of blended planes back into a mosaic.
// They compute, sample for sample, what the CPU twins of orv::TemplateBlenderRaw compute
// (fixBadPixels, splitRaw, mergeRaw); see TemplateBlender/BlenderRaw/TemplateBlenderRaw.h for
// the plane layouts.
//
// Every kernel runs in blocks of 16 by 16 threads over the image its wrapper names. A wrapper
// with a stream argument waits for the whole device after its launches on the null stream and
// otherwise waits for that stream only where it must release temporaries the launches read. A
// refused launch or a failed CUDA call writes one ERROR line through the library log and
// leaves the output as it was.

#include "orv_gpu.h"

namespace orv {
namespace cuda_orv_raw {

// Repairs hot pixels of a CV_16UC1 mosaic in place, as orv::TemplateBlenderRaw::fixBadPixels:
// every test and every repair reads the frame as it was before the call. Default stream; waits
// for the device (the copy of the frame before repair is released afterwards).
void cuda_fixBadPixels(gpu::GpuMat& raw, float factor);

// Splits a CV_16UC1 mosaic of C by R samples into green (2*(C/2) by 2*(R/2)), red and blue
// (C/2 by R/2), CV_16UC1, after repairing hot pixels (factor 1.6) on a copy with a mirrored
// border of 2 samples. Empty planes are created; planes passed non-empty must already have
// these sizes and type. `raw` is not modified.
void cuda_splitRaw(const gpu::GpuMat& raw, gpu::GpuMat& green, gpu::GpuMat& red, gpu::GpuMat& blue,
                   gpu::Stream& stream);

// Writes the mosaic of the planes into the first 2 * red.rows rows and 2 * red.cols columns of
// `out` (CV_16UC1; created with exactly that size when empty): red and blue from their planes,
// green from the green plane at green sites only. `out` may be the green plane itself.
void cuda_mergeRaw(const gpu::GpuMat& green, const gpu::GpuMat& red, const gpu::GpuMat& blue, gpu::GpuMat& out,
                   gpu::Stream& stream);

// dst(y, x): src(y, x) repaired for a sample at least 2 samples away from every edge, else
// copied. src and dst have the same size and must not overlap.
__global__ void kernel_fixBadPixels(gpu::PtrStepSz<unsigned short> src, gpu::PtrStepSz<unsigned short> dst,
                                    float factor);
// One thread per half-resolution position (a, i): red, blue and the four greens of the 2 by 2
// block, read from the repaired frame with a border of `border` samples on every side.
__global__ void kernel_splitRaw(gpu::PtrStepSz<unsigned short> padded, gpu::PtrStepSz<unsigned short> green,
                                gpu::PtrStepSz<unsigned short> red, gpu::PtrStepSz<unsigned short> blue,
                                int border);
// One thread per red-plane position: the 2 by 2 output block.
__global__ void kernel_mergeRaw(gpu::PtrStepSz<unsigned short> green, gpu::PtrStepSz<unsigned short> red,
                                gpu::PtrStepSz<unsigned short> blue, gpu::PtrStepSz<unsigned short> out);

}  // namespace cuda_orv_raw
}  // namespace orv
