#pragma once

// Camera models and the lens polynomial inversion behind the fisheye camera.
//
// A camera model turns an image point into a viewing ray (toRay) and a point in space into
// an image point (projection). Every kind exists for float and double. The camera frame has
// the optical axis along +z, x growing to the right and y downwards in the image. R is a
// 3 by 3 rotation and t a 3 by 1 translation; where an operation tests for it, an empty
// matrix means "none". Where an operation uses R or t without testing, a missing or
// mis-sized matrix raises cv::Exception and the camera is left as it was.

#include "CameraParams.h"

#include <opencv2/core.hpp>

namespace orv {

// ---- Lens polynomial ----

// r(angle) = c0 + c1 a + c2 a^2 + c3 a^3 + c4 a^4 for five coefficients c0 to c4, angle in
// degrees.
template <typename T>
inline T fov2Radius(T angle, const T* coeffs) {
  const T a2 = angle * angle;
  const T a3 = a2 * angle;
  const T a4 = a3 * angle;
  return coeffs[0] + coeffs[1] * angle + coeffs[2] * a2 + coeffs[3] * a3 + coeffs[4] * a4;
}

// The angle a in degrees, 0 <= a <= fov / 2, with fov2Radius(a, coeffs) == radius, or
// not-a-number when there is none. The degree of the polynomial is that of its highest
// non-zero coefficient; for degree one or two the range is not enforced.
template <typename T>
T radius2Fov(T radius, const T* coeffs, T fov);

// Closed-form roots of q2 x^2 + q1 x + q0 = 0 (q[0..2]), q3 x^3 + ... (q[0..3]) and
// q4 x^4 + ... (q[0..4]). Each returns the first real root whose real part lies in
// [lo, hi] (the square form returns the "+" root and ignores the range; the cubic returns
// its only real root whatever the range), or not-a-number. The float instances compute in
// double.
template <typename T>
T solveSquareEquation(const T* q, T lo, T hi);
template <typename T>
T solveCubicEquation(const T* q, T lo, T hi);
template <typename T>
T solveQuarticEquation(const T* q, T lo, T hi);

// ---- Camera model interface ----

template <typename T>
class Camera {
 public:
  Camera() = default;

  // ray = R d + t, d the camera-frame ray of p. Returns 0, or -1 with ray = (0, 0, 0) when
  // the camera rejects p.
  virtual int toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                    cv::Point3_<T>& ray) const = 0;
  // ray = d.
  virtual int toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const = 0;
  // Q = P; Q = Q - t when t is given; Q = R Q when R is given; p = image point of Q.
  virtual void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                          cv::Point_<T>& p) const = 0;
  // Q = R P (R required); p = image point of Q.
  virtual void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                          cv::Point_<T>& p) const = 0;
  // p = image point of P.
  virtual void projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const = 0;

 protected:
  // Camera kinds derive privately and are never used through a Camera pointer.
  ~Camera() = default;
};

// ---- Fisheye cameras ----

// Fisheye camera following a lens polynomial: a direction at off-axis angle a (degrees)
// lands scale * r(a) pixels from the circle centre. Points it cannot image project to
// (-1, -1); image points whose angle has no solution give toRay -1. The circle centre is the
// optical axis.
template <typename T>
class FisheyeCamera : private Camera<T> {
 public:
  int lensType = 0;         // kept, not consulted by the operations
  int version = 0;          // kept, not consulted by the operations
  cv::Point_<T> center;     // image-circle centre in pixels
  T fov = 0;                // field of view in degrees, the whole angle
  T coeffs[5] = {0, 0, 0, 0, 0};
  T scale = 0;              // image-circle radius / r(fov / 2)
  T invScale = 0;           // r(fov / 2) / image-circle radius

  FisheyeCamera();
  // Field of view and coefficients from the lens tables of lensType.
  FisheyeCamera(int lensType, int version, T radius, T cx, T cy);
  FisheyeCamera(int lensType, int version, T radius, const cv::Point_<T>& center);
  // Field of view and the five coefficients given.
  FisheyeCamera(int lensType, int version, T radius, const cv::Point_<T>& center,
                const T* coeffs, T fov);
  // Centre, radius, lens type and version of the record; field of view and coefficients
  // from the lens tables of its lens type.
  FisheyeCamera(const tagFisheyeIntrincParams<T>& intrinsics);

  // R and t are both required here.
  int toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
            cv::Point3_<T>& ray) const override;
  int toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const override;

 private:
  void setUp(T radius);
  bool cameraRay(const cv::Point_<T>& p, cv::Point3_<T>& d) const;
  void imagePoint(const cv::Point3_<T>& Q, cv::Point_<T>& p) const;
};

// Equidistant fisheye camera: the image radius is pixelsPerDegree times the off-axis angle.
// toRay(p, ray) accepts angles up to half the field of view, toRay(p, R, t, ray) up to the
// whole field of view.
template <typename T>
class EquidistFisheyeCamera : private Camera<T> {
 public:
  cv::Point_<T> center;
  T pixelsPerDegree = 0;
  T fov = 0;

  EquidistFisheyeCamera(T cx, T cy, T pixelsPerDegree, T fov);
  EquidistFisheyeCamera(const cv::Point_<T>& center, T pixelsPerDegree, T fov);
  // Both centre coordinates are round(pixelsPerDegree * fov).
  EquidistFisheyeCamera(T pixelsPerDegree, T fov);

  int toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
            cv::Point3_<T>& ray) const override;
  int toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const override;

 private:
  void imagePoint(const cv::Point3_<T>& Q, cv::Point_<T>& p) const;
};

// ---- Rectilinear and equirectangular cameras ----

// Pinhole camera: the ray of p is (p.x - cx, p.y - cy, focal), not normalised; a point
// (x, y, z) images at (x focal / (eps + z) + cx, y focal / (eps + z) + cy).
template <typename T>
class RectlineCamera : private Camera<T> {
 public:
  cv::Point_<float> center;  // principal point, pixels
  T focal = 0;               // focal length, pixels

  RectlineCamera() : center(0, 0) {}
  RectlineCamera(T focal, T cx, T cy);
  RectlineCamera(T focal, const cv::Point_<T>& center);

  int toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
            cv::Point3_<T>& ray) const override;
  int toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const override;

 protected:
  cv::Point3_<T> cameraRay(const cv::Point_<T>& p) const;
  void imagePoint(const cv::Point3_<T>& Q, cv::Point_<T>& p) const;
};

// Rectilinear camera with its own rotation: toRay applies `rotation`, projection its
// transpose. `rotation` shares the data of the matrix given to the constructor.
template <typename T>
class ArbitraryRectlineCamera : private RectlineCamera<T> {
 public:
  cv::Mat_<T> rotation;

  ArbitraryRectlineCamera() = default;
  ArbitraryRectlineCamera(T focal, T cx, T cy, const cv::Mat_<T>& rotation);
  ArbitraryRectlineCamera(T focal, const cv::Point_<T>& center, const cv::Mat_<T>& rotation);

  int toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
            cv::Point3_<T>& ray) const override;
  int toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const override;
};

// Equirectangular camera: x = scale * azimuth, y = scale * polar angle from +z; an image of
// width W covers the full turn when scale = W / (2 pi).
template <typename T>
class EquirectCamera : private Camera<T> {
 public:
  T scale = 0;
  T invScale = 0;

  EquirectCamera() = default;
  explicit EquirectCamera(T scale);

  int toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
            cv::Point3_<T>& ray) const override;
  int toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                  cv::Point_<T>& p) const override;
  void projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const override;

 private:
  cv::Point3_<T> cameraRay(const cv::Point_<T>& p) const;
  void imagePoint(const cv::Point3_<T>& Q, cv::Point_<T>& p) const;
};

}  // namespace orv
