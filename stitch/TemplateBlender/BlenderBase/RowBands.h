#pragma once
// Row bands of the template blender's threaded operations: worker t < T - 1 takes rows
// [t * step, (t + 1) * step) with step = rows / T, the last worker the rows from (T - 1) * step
// to the end. Workers are started in order and joined in order; an exception in a worker reaches
// the caller after all have finished.
#include "WorkerGroup.h"

namespace orv {
namespace template_blender {

template <typename F>
void runRowBands(int rows, int workers, F&& band) {
  if (workers < 1) workers = 1;
  const int step = rows / workers;
  inner::WorkerGroup group;
  for (int t = 0; t < workers; ++t) {
    const int begin = t * step;
    const int end = t + 1 < workers ? begin + step : rows;
    group.run([&band, begin, end] { band(begin, end); });
  }
  group.join();
}

}  // namespace template_blender
}  // namespace orv
