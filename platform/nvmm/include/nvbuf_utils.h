#pragma once

// EGL images over hardware buffers, named by their DMA buffer descriptor.

#include "EGL/egl.h"
#include "EGL/eglext.h"

// An EGL image over the buffer whose descriptor is dmabuf_fd (any plane's descriptor of a
// multi-plane buffer names the whole buffer); EGL_NO_IMAGE_KHR when the display is not
// initialised or the descriptor names no buffer. The image keeps the buffer's memory alive.
EGLImageKHR NvEGLImageFromFd(EGLDisplay display, int dmabuf_fd);
// 0, or -1 for a null image.
int NvDestroyEGLImage(EGLDisplay display, EGLImageKHR eglImage);
