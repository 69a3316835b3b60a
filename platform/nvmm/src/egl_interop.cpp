// EGL display, EGL images over registry buffers, and the CUDA driver's EGL interoperation.

#include <atomic>
#include <memory>

#include "EGL/egl.h"
#include "EGL/eglext.h"
#include "buffer_memory.h"
#include "cudaEGL.h"
#include "nvbuf_utils.h"
#include "nvmm_registry.h"

namespace {

// The only display; eglInitialize and eglTerminate toggle initialized, and NvEGLImageFromFd
// requires it.
struct Display {
  std::atomic<bool> initialized{false};
};

Display g_display;
// Error of the last EGL call on this thread; eglGetError reads it and clears it.
thread_local EGLint g_egl_error = EGL_SUCCESS;

// Shares ownership of the registry surface, so it lives as long as the image does.
struct EglImage {
  std::shared_ptr<NvmmSurface> surface;
};

}  // namespace

// Shares the surface with the image, so destroying the image first leaves the resource usable.
struct CUgraphicsResource_st {
  std::shared_ptr<NvmmSurface> surface;
};

// Any display id gives the same display.
EGLDisplay eglGetDisplay(EGLNativeDisplayType /*display_id*/) {
  g_egl_error = EGL_SUCCESS;
  return &g_display;
}

EGLBoolean eglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor) {
  if (dpy != &g_display) {
    g_egl_error = EGL_BAD_DISPLAY;
    return EGL_FALSE;
  }
  g_display.initialized = true;
  if (major) *major = 1;
  if (minor) *minor = 5;
  g_egl_error = EGL_SUCCESS;
  return EGL_TRUE;
}

EGLBoolean eglTerminate(EGLDisplay dpy) {
  if (dpy != &g_display) {
    g_egl_error = EGL_BAD_DISPLAY;
    return EGL_FALSE;
  }
  g_display.initialized = false;
  g_egl_error = EGL_SUCCESS;
  return EGL_TRUE;
}

EGLint eglGetError() {
  const EGLint e = g_egl_error;
  g_egl_error = EGL_SUCCESS;
  return e;
}

EGLImageKHR NvEGLImageFromFd(EGLDisplay display, int dmabuf_fd) {
  if (display != &g_display || !g_display.initialized) return EGL_NO_IMAGE_KHR;
  std::shared_ptr<NvmmSurface> surface = nvmm::lookupSurface(dmabuf_fd);
  // No image for an unknown fd or a surface without memory.
  if (!surface || !surface->planes[0].data) return EGL_NO_IMAGE_KHR;
  return new EglImage{std::move(surface)};
}

int NvDestroyEGLImage(EGLDisplay /*display*/, EGLImageKHR eglImage) {
  if (!eglImage) return -1;
  delete static_cast<EglImage*>(eglImage);
  return 0;
}

CUresult cuGraphicsEGLRegisterImage(CUgraphicsResource* pCudaResource, EGLImageKHR image,
                                    unsigned int /*flags*/) {
  if (!pCudaResource) return CUDA_ERROR_INVALID_VALUE;
  if (!image) return CUDA_ERROR_INVALID_HANDLE;
  *pCudaResource = new CUgraphicsResource_st{static_cast<EglImage*>(image)->surface};
  return CUDA_SUCCESS;
}

// The frame points straight at the surface's planes, with no copy. Two planes are reported as
// semiplanar 4:2:0 and any other count as planar.
CUresult cuGraphicsResourceGetMappedEglFrame(CUeglFrame* eglFrame, CUgraphicsResource resource,
                                             unsigned int index, unsigned int mipLevel) {
  if (!eglFrame || index != 0 || mipLevel != 0) return CUDA_ERROR_INVALID_VALUE;
  if (!resource) return CUDA_ERROR_INVALID_HANDLE;
  const NvmmSurface& s = *resource->surface;
  *eglFrame = CUeglFrame();
  for (uint32_t j = 0; j < s.n_planes && j < CU_EGL_MAX_PLANES; ++j)
    eglFrame->frame.pPitch[j] = s.planes[j].data;
  eglFrame->width = s.planes[0].width;
  eglFrame->height = s.planes[0].height;
  eglFrame->depth = 1;
  eglFrame->pitch = s.planes[0].pitch;
  eglFrame->planeCount = s.n_planes;
  eglFrame->numChannels = 1;
  eglFrame->frameType = CU_EGL_FRAME_TYPE_PITCH;
  eglFrame->eglColorFormat =
      s.n_planes == 2 ? CU_EGL_COLOR_FORMAT_YUV420_SEMIPLANAR : CU_EGL_COLOR_FORMAT_YUV420_PLANAR;
  eglFrame->cuFormat = CU_AD_FORMAT_UNSIGNED_INT8;
  return CUDA_SUCCESS;
}

CUresult cuGraphicsUnregisterResource(CUgraphicsResource resource) {
  if (!resource) return CUDA_ERROR_INVALID_HANDLE;
  delete resource;
  return CUDA_SUCCESS;
}

// Waits for all work given to the GPU layer.
CUresult cuCtxSynchronize() { return nvmm::synchronizeGpu() ? CUDA_SUCCESS : CUDA_ERROR_UNKNOWN; }
