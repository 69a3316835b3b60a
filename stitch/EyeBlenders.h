#pragma once
// What the blender front ends share: one blender for a mono panorama or one per eye for a
// stereo pair stacked top and bottom in one output frame, and running a call on each of them.

#include <string>

#include "TemplateBlender/BlenderBase/BlenderTypes.h"
#include "WorkerGroup.h"

namespace orv {
namespace inner {

// Blenders a front end drives for `pano`: two for a stacked stereo pair, else one.
inline int eyeCount(PANOTYPE pano) {
  return (pano == STEREO_EYE1_TOP || pano == STEREO_EYE2_TOP) ? 2 : 1;
}

// Gives each of the eyeCount(pano) blenders (all present) its eye and its part of the output.
template <typename Base>
void assignEyes(Base* const (&blenders)[2], PANOTYPE pano) {
  if (pano == MONO) {
    blenders[0]->setPanoType(MONO);
    blenders[0]->setOutIndex(0, 1);
  } else if (pano == STEREO_EYE1_TOP || pano == STEREO_EYE2_TOP) {
    const PANOTYPE top = pano == STEREO_EYE1_TOP ? EYE1 : EYE2;
    const PANOTYPE bottom = pano == STEREO_EYE1_TOP ? EYE2 : EYE1;
    blenders[0]->setPanoType(top);
    blenders[0]->setOutIndex(0, 2);
    blenders[1]->setPanoType(bottom);
    blenders[1]->setOutIndex(1, 2);
  }
}

// f(blender) for each present blender of the first `count`, in slot order.
template <typename Base, typename F>
void forEachBlender(Base* const (&blenders)[2], int count, F&& f) {
  for (int i = 0; i < count; ++i)
    if (blenders[i]) f(*blenders[i]);
}

// f(blender) for each present blender of the first `count`: in turn, or with `threaded` one
// thread each, whose first failure (in slot order) reaches the caller after all have finished.
template <typename Base, typename F>
void runOnBlenders(Base* const (&blenders)[2], int count, bool threaded, F&& f) {
  if (!threaded) {
    forEachBlender(blenders, count, f);
    return;
  }
  WorkerGroup workers;
  forEachBlender(blenders, count, [&](Base& b) { workers.run([&f, &b] { f(b); }); });
  workers.join();
}

// Picks the first CUDA device with a compute capability and makes it current; `info` receives
// its description for the log (empty when there is none). False when no device could be chosen.
bool selectCudaDevice(std::string& info);

}  // namespace inner
}  // namespace orv
