#pragma once

// Euler angles from rotation matrices. Matrices are 3 by 3, row-major; Rx, Ry and Rz are the
// right-handed rotations about the x, y and z axes.

namespace orv {

// The axis sequence of DCM2Euler: which product of elementary rotations the three angles
// (a, b, c) describe. The underlying type is fixed so that any int may be passed.
enum tagEuler_SEQUENCE : int {
  EULER_XYZ = 0,  // Rx(a) Ry(b) Rz(c)
  EULER_XZY = 1,  // Rx(a) Rz(b) Ry(c)
  EULER_YXZ = 2,  // Ry(a) Rx(b) Rz(c)
  EULER_YZX = 3,  // Ry(a) Rz(b) Rx(c)
  EULER_ZXY = 4,  // Rz(a) Rx(b) Ry(c)
  EULER_ZYX = 5,  // Rz(a) Ry(b) Rx(c)
};

// The three angles of a rotation from seven of its matrix elements. When |middleSine| < 1,
// first = atan2(firstY, firstX), middle = asin(middleSine), last = atan2(lastY, lastX).
// Otherwise the first and last axes coincide (gimbal lock): first = atan2(lockY, lockX),
// middle = +-pi/2 and last = 0.
template <typename T>
void threeaxisrot(T firstY, T firstX, T middleSine, T lastY, T lastX, T lockY, T lockX, T& first,
                  T& middle, T& last);

// Reads nine values (row-major), writes the angles of `sequence` in radians to angles[0..2].
// A sequence outside 0 to 5 writes nothing.
template <typename T>
void DCM2Euler(const T* matrix, T* angles, tagEuler_SEQUENCE sequence);

}  // namespace orv
