/*
 * Works with planes stored as four floats a, b, c, d of a x + b y + c z + d = 0: builds one
 * through three points, solves it for a coordinate, evaluates it, or scales a direction onto it.
 */
#include "PlaneEquation.h"

namespace orv {

void PlaneEquation::getEquation(const float* p1, const float* p2, const float* p3,
                                float* plane) const {
  const float x1 = p1[0], y1 = p1[1], z1 = p1[2];
  const float x2 = p2[0], y2 = p2[1], z2 = p2[2];
  const float x3 = p3[0], y3 = p3[1], z3 = p3[2];
  // (a, b, c) is the cross product (p2 - p1) x (p3 - p1) and d equals minus its dot product with
  // p1; collinear points give all zeros.
  plane[0] = y1 * z2 - y1 * z3 - y2 * z1 + y2 * z3 + y3 * z1 - y3 * z2;
  plane[1] = -x1 * z2 + x1 * z3 + x2 * z1 - x2 * z3 - x3 * z1 + x3 * z2;
  plane[2] = x1 * y2 - x1 * y3 - x2 * y1 + x2 * y3 + x3 * y1 - x3 * y2;
  plane[3] = -x1 * y2 * z3 + x1 * y3 * z2 + x2 * y1 * z3 - x2 * y3 * z1 - x3 * y1 * z2 + x3 * y2 * z1;
}

void PlaneEquation::getX(float& x, float y, float z, const float* plane) const {
  x = (plane[1] * y + plane[2] * z + plane[3]) / -plane[0];
}

void PlaneEquation::getY(float x, float& y, float z, const float* plane) const {
  y = (plane[0] * x + plane[2] * z + plane[3]) / -plane[1];
}

void PlaneEquation::getZ(float x, float y, float& z, const float* plane) const {
  z = (plane[0] * x + plane[1] * y + plane[3]) / -plane[2];
}

float PlaneEquation::getValue(float x, float y, float z, const float* plane) const {
  return plane[0] * x + plane[1] * y + plane[2] * z + plane[3];
}

void PlaneEquation::getXYZFromVector(float& x, float& y, float& z, const float* plane) const {
  // t solves t (a x + b y + c z) + d = 0, so the scaled vector lies on the plane.
  const float t = -plane[3] / (plane[0] * x + plane[1] * y + plane[2] * z);
  x *= t;
  y *= t;
  z *= t;
}

}  // namespace orv
