#pragma once

// Internal helpers of the raw-buffer members of orv::Dewarp: fork-join over bands of rows, the
// output grid and the storing of accepted picture positions.

#include <thread>
#include <vector>

#include "Dewarp/DewarpTypes.h"
#include "Transform/Transform.h"
#include "angles.h"

namespace orv {
namespace dewarp_detail {

// Runs body(firstRow, endRow) for every non-empty band of rows, each on its own std::thread,
// and joins them all before returning. Rows are cut into `workers` bands of rows / workers rows;
// the last band also takes the remainder, so with fewer rows than workers it takes them all.
// Bands are disjoint, so the bodies need no lock.
template <typename Body>
void forEachRowBand(int rows, int workers, const Body& body) {
  const int step = rows / workers;
  std::vector<std::thread> pool;
  pool.reserve(workers);
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{pool};
  for (int t = 0; t < workers; ++t) {
    const int first = t * step;
    const int end = (t == workers - 1) ? rows : first + step;
    if (first < end) pool.emplace_back([&body, first, end] { body(first, end); });
  }
}

// Divisors of the output grid: a NORMALIZED grid reaches the south pole and closes the turn, a
// PIXEL grid stops one step short of both.
inline int gridWidth(int width, MAPTYPE type) { return type == NORMALIZED ? width - 1 : width; }
inline int gridHeight(int height, MAPTYPE type) { return type == NORMALIZED ? height - 1 : height; }

// Stores an accepted picture position: pixels as they are; NORMALIZED divided by size - 1 and
// kept only while the position re-scaled by the size itself stays below size - 1, so that the
// bilinear neighbour of every stored position lies inside the picture. Otherwise (0, 0).
inline void storePosition(float* point, float x, float y, int inWidth, int inHeight,
                          MAPTYPE type) {
  if (type != NORMALIZED) {
    point[0] = x;
    point[1] = y;
    return;
  }
  const float xn = x / static_cast<float>(inWidth - 1);
  const float yn = y / static_cast<float>(inHeight - 1);
  if (static_cast<float>(inWidth) * xn < static_cast<float>(inWidth - 1) &&
      static_cast<float>(inHeight) * yn < static_cast<float>(inHeight - 1)) {
    point[0] = xn;
    point[1] = yn;
  } else {
    point[0] = 0;
    point[1] = 0;
  }
}

// Face coordinates of pixel (i, j) of a face of side c: a grows to the right, b upward.
inline float faceA(int j, int c) { return static_cast<float>((2.0 * j - c) / c); }
inline float faceB(int i, int c) { return static_cast<float>((c - 2.0 * i) / c); }

// Unnormalised direction of face coordinates (a, b); false for a value that names no face.
inline bool faceDirection(CUBETYPE face, float a, float b, float d[3]) {
  switch (face) {
    case POS_Y: d[0] = a;  d[1] = 1;  d[2] = b;  return true;
    case NEG_Y: d[0] = -a; d[1] = -1; d[2] = b;  return true;
    case POS_Z: d[0] = b;  d[1] = a;  d[2] = 1;  return true;
    case NEG_Z: d[0] = -b; d[1] = a;  d[2] = -1; return true;
    case NEG_X: d[0] = -1; d[1] = a;  d[2] = b;  return true;
    case POS_X: d[0] = 1;  d[1] = -a; d[2] = b;  return true;
  }
  return false;
}

}  // namespace dewarp_detail
}  // namespace orv
