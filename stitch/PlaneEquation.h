#pragma once

// Planes a*x + b*y + c*z + d = 0 held as four floats (a, b, c, d); the plane is always the last
// argument. A coefficient of 0 where a function divides by it gives an infinite or
// not-a-number result.

namespace orv {

class PlaneEquation {
 public:
  PlaneEquation() = default;
  ~PlaneEquation() = default;

  // The plane through three points (x, y, z each).
  void getEquation(const float* p1, const float* p2, const float* p3, float* plane) const;
  // Solve the plane for one coordinate given the other two.
  void getX(float& x, float y, float z, const float* plane) const;
  void getY(float x, float& y, float z, const float* plane) const;
  void getZ(float x, float y, float& z, const float* plane) const;
  // a*x + b*y + c*z + d: which side of the plane the point lies on.
  float getValue(float x, float y, float z, const float* plane) const;
  // Scales the vector (x, y, z) along its ray from the origin onto the plane.
  void getXYZFromVector(float& x, float& y, float& z, const float* plane) const;
};

}  // namespace orv
