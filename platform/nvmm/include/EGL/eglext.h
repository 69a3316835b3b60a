/*
 * Adds the EGL image handle type and its null value on top of the display declarations.
 */
#pragma once

#include "EGL/egl.h"

typedef void* EGLImageKHR;
#define EGL_NO_IMAGE_KHR ((EGLImageKHR)0)
