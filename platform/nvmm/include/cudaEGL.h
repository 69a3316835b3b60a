#pragma once

// The CUDA driver's EGL interoperation: register an EGL image, map it to a frame record
// with the plane pointers and pitch, unregister it.
//
// Stand-in: the mapped frame is pitch-linear and its plane pointers are the buffer's own
// memory (no copy), which is device memory of the GPU layer (orv_gpu.h): kernels, textures and
// copies take GPU image headers built over the planes. The record gives plane 0's pitch only:
// the chroma pitch of a converter's picture is half of it, that of an encoder's input picture
// half of it rounded up to a multiple of 256. cuCtxSynchronize waits for all work of the GPU
// layer (cudaDeviceSynchronize).
// Declared with C++ linkage so that it can never be confused with a system CUDA driver.

#include "EGL/egl.h"
#include "EGL/eglext.h"

typedef enum cudaError_enum {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_NOT_MAPPED = 211,
  CUDA_ERROR_UNKNOWN = 999,
} CUresult;

typedef struct CUgraphicsResource_st* CUgraphicsResource;
typedef struct CUarray_st* CUarray;

#define CU_GRAPHICS_REGISTER_FLAGS_NONE 0x00
#define CU_EGL_MAX_PLANES 3

typedef enum CUeglFrameType_enum {
  CU_EGL_FRAME_TYPE_ARRAY = 0,
  CU_EGL_FRAME_TYPE_PITCH = 1,
} CUeglFrameType;

typedef enum CUeglColorFormat_enum {
  CU_EGL_COLOR_FORMAT_YUV420_PLANAR = 0x00,
  CU_EGL_COLOR_FORMAT_YUV420_SEMIPLANAR = 0x01,
} CUeglColorFormat;

typedef enum CUarray_format_enum {
  CU_AD_FORMAT_UNSIGNED_INT8 = 0x01,
} CUarray_format;

typedef struct CUeglFrame_st {
  union {
    CUarray pArray[CU_EGL_MAX_PLANES];
    void* pPitch[CU_EGL_MAX_PLANES];
  } frame;
  unsigned int width;        // plane 0, in samples
  unsigned int height;       // plane 0, in rows
  unsigned int depth;
  unsigned int pitch;        // plane 0, in bytes
  unsigned int planeCount;
  unsigned int numChannels;  // of plane 0
  CUeglFrameType frameType;
  CUeglColorFormat eglColorFormat;
  CUarray_format cuFormat;
} CUeglFrame;

CUresult cuGraphicsEGLRegisterImage(CUgraphicsResource* pCudaResource, EGLImageKHR image,
                                    unsigned int flags);
CUresult cuGraphicsResourceGetMappedEglFrame(CUeglFrame* eglFrame, CUgraphicsResource resource,
                                             unsigned int index, unsigned int mipLevel);
CUresult cuGraphicsUnregisterResource(CUgraphicsResource resource);
CUresult cuCtxSynchronize();
