/*
 * Finds a real root of a polynomial of degree two to four, and uses the root finder to turn pixels
 * into rays and points back into pixels for five camera models: a fisheye described by radius
 * coefficients, an equidistant fisheye, a pinhole camera, a pinhole camera with a fixed extra
 * rotation, and an equirectangular image. Each model's toRay gives a direction from a pixel,
 * optionally rotated by R and offset by t, and returns 0, or -1 with a zero ray when the pixel has
 * no ray. Each projection first moves the point into the camera frame, then imagePoint maps it to
 * a pixel, with (-1, -1) when it falls outside the field of view. Both templates are instantiated
 * here for float and double.
 */
#include "geometry.h"

#include "Lens.h"
#include "angles.h"

#include <cmath>
#include <complex>
#include <limits>

namespace orv {

namespace {

using Complex = std::complex<double>;

// NaN is the "no root" result of every finder below; it travels through the casts to T and is
// caught later by isFinite in cameraRay.
double notANumber() { return std::nan("nan"); }

// |z|^2 as the square of the hypotenuse of the real and imaginary parts.
double squaredMagnitude(Complex z) {
  // Only used to compare candidate sizes and to test for zero, so the exact rounding of the square
  // does not change which root is chosen.
  const double h = std::hypot(z.real(), z.imag());
  return h * h;
}

// z^y: the real power for a positive real z, 0 for z = 0, otherwise the polar number of
// magnitude exp(y ln|z|) and argument y arg(z), arg(z) in (-pi, pi].
Complex power(Complex z, double y) {
  // A positive real base goes through std::pow, so a real cube root stays real with no imaginary
  // residue from polar; a zero base returns 0 instead of taking log(0). Example: power(8, 1/3) is
  // 2, while power(-8, 1/3) has magnitude 2 and argument pi/3, giving 1 + 1.732i rather than -2.
  if (z.imag() == 0 && z.real() > 0) return Complex(std::pow(z.real(), y), 0);
  if (z.real() == 0 && z.imag() == 0) return Complex(0, 0);
  double argument = std::arg(z);
  // std::arg of (-x, -0.0) is -pi; moving it to pi keeps both zero signs on the same principal
  // root.
  if (argument <= -kPi) argument = kPi;  // a negative real with a negative zero imaginary part
  return std::polar(std::exp(y * std::log(std::abs(z))), y * argument);
}

bool inRange(double x, double lo, double hi) { return lo <= x && x <= hi; }

double squareRoot(const double* q) {
  // Coefficients are lowest degree first, q[0] + q[1] x + q[2] x^2, and q[2] must be non-zero.
  // Only the root with + sqrt is returned, with no range check. Example: q = {-4, 0, 1} gives a
  // discriminant of 16 and the root (0 + 4) / 2 = 2.
  const double disc = q[1] * q[1] - q[2] * 4 * q[0];
  if (disc >= 0) return (-q[1] + std::sqrt(disc)) / (2 * q[2]);
  return notANumber();
}

double cubicRoot(const double* q, double lo, double hi) {
  // Cardano's method on q[3] x^3 + q[2] x^2 + q[1] x + q[0]. u1 and u2 are -8 times the two usual
  // cube-root arguments; taking the cube root of a sign-flipped value and restoring the sign gives
  // a negative real its real cube root. Example x^3 - 1: B = -27, delta = 11664, S = 108, u1 =
  // 216, u2 = 0, so C1 = 6, C2 = 0 and x1 = 1.
  const double a = q[3], b = q[2], c = q[1], d = q[0];
  const double A = 3 * a * c - b * b;
  const double B = 2 * b * b * b - 9 * a * b * c + 27 * a * a * d;
  const double delta = (-4 * B) * (-4 * B) + (4 * A) * (4 * A) * (4 * A);
  const Complex S = power(Complex(delta, 0), 0.5);
  const Complex u1 = -4 * B + S;
  const Complex u2 = -4 * B - S;
  const double s1 = u1.real() > 0 ? 1 : -1;
  const double s2 = u2.real() > 0 ? 1 : -1;
  const Complex C1 = s1 * power(s1 * u1, 1.0 / 3);
  const Complex C2 = s2 * power(s2 * u2, 1.0 / 3);

  const Complex x1 = (-2 * b + C1 + C2) / (6 * a);
  // When delta >= 0 there is a single real root, and it is returned whatever the range; otherwise
  // x1 must also lie in [lo, hi].
  if (std::abs(x1.imag()) < 1e-10 && (delta >= 0 || inRange(x1.real(), lo, hi)))
    return x1.real();
  const double sqrt3 = std::sqrt(3.0);
  // Twice the complex cube roots of unity; the factor of two is taken back by dividing by 12a
  // instead of 6a. The first of the other two roots whose real part is in range is returned.
  const Complex w1(-1, sqrt3), w2(-1, -sqrt3);
  const Complex x2 = (-4 * b + w1 * C1 + w2 * C2) / (12 * a);
  if (inRange(x2.real(), lo, hi)) return x2.real();
  const Complex x3 = (-4 * b + w2 * C1 + w1 * C2) / (12 * a);
  if (inRange(x3.real(), lo, hi)) return x3.real();
  return notANumber();
}

double quarticRoot(const double* q, double lo, double hi) {
  // Ferrari's method on q[4] x^4 + ... + q[0]. P and Q set up a resolvent cubic, whose cube root C
  // is taken from whichever of Q - s or Q + s is larger in magnitude, to avoid cancellation. D = P
  // / C is set to 0 when C is 0.
  const double P = (q[2] * q[2] + 12 * q[4] * q[0] - 3 * q[3] * q[1]) / 9;
  const double Q = (27 * q[4] * q[1] * q[1] + 2 * q[2] * q[2] * q[2] + 27 * q[3] * q[3] * q[0] -
                    72 * q[4] * q[2] * q[0] - 9 * q[3] * q[2] * q[1]) /
                   54;
  const Complex s = std::sqrt(Complex(Q * Q - P * P * P, 0));
  Complex u = Q - s;
  if (squaredMagnitude(Q - s) < squaredMagnitude(Q + s)) u = Q + s;
  const Complex C = power(u, 1.0 / 3);
  const Complex D = squaredMagnitude(C) != 0 ? P / C : Complex(0, 0);

  const Complex w(-0.5, std::sqrt(3.0) / 2);
  const double E = q[3] * q[3] - (8.0 / 3) * q[4] * q[2];
  // rotated(k) is the k-th resolvent root: C and D turned by the cube roots of unity w^(k-1) and
  // w^(4-k).
  auto rotated = [&](int k) { return power(w, k - 1) * C + power(w, 4 - k) * D; };
  Complex R = std::sqrt(E + 4 * q[4] * rotated(1));
  int m = 1;
  const Complex R2 = std::sqrt(E + 4 * q[4] * rotated(2));
  // Of the first two resolvent choices, the one giving the larger R is kept, which keeps the
  // division by R in Y away from zero.
  if (squaredMagnitude(R2) > squaredMagnitude(R)) {
    R = R2;
    m = 2;
  }

  Complex X, Y;
  if (squaredMagnitude(R) == 0) {
    X = q[3] * q[3] - 8 * q[4] * q[2] / 3;
    Y = 0;
  } else {
    X = 2 * q[3] * q[3] - (16.0 / 3) * q[4] * q[2] - 4 * q[4] * rotated(m);
    Y = (8 * q[4] * q[3] * q[2] - 16 * q[4] * q[4] * q[1] - 2 * q[3] * q[3] * q[3]) / R;
  }

  const double epsilon = std::numeric_limits<float>::epsilon();
  static const int kSigns[4][2] = {{-1, 1}, {1, -1}, {1, 1}, {-1, -1}};
  // The four sign pairs give the four roots; the first whose imaginary part is below float epsilon
  // times its real part and whose real part lies in [lo, hi] is returned. Example x^4 - 1 on [0,
  // 2]: R = 2 + 2i, X = -8i, Y = 0, and the pairs give -i, i, then 1, which is returned.
  for (const auto& sign : kSigns) {
    const double sigma = sign[0], tau = sign[1];
    const Complex x = (-q[3] + sigma * R + tau * std::sqrt(X + sigma * Y)) / (4 * q[4]);
    if (inRange(x.real(), lo, hi) && std::abs(x.imag()) < std::abs(x.real()) * epsilon)
      return x.real();
  }
  return notANumber();
}

template <int N, typename T>
void widen(const T* q, double* out) {
  for (int k = 0; k < N; ++k) out[k] = static_cast<double>(q[k]);
}

}  // namespace

// ---- Root finders ----
// Both instances run the double algorithm: in float the rounding of the complex
// intermediates would reject most true real roots.

template <typename T>
T solveSquareEquation(const T* q, T /*lo*/, T /*hi*/) {
  // The range is ignored for degree two, just as squareRoot ignores it.
  double w[3];
  widen<3>(q, w);
  return static_cast<T>(squareRoot(w));
}

template <typename T>
T solveCubicEquation(const T* q, T lo, T hi) {
  double w[4];
  widen<4>(q, w);
  return static_cast<T>(cubicRoot(w, lo, hi));
}

template <typename T>
T solveQuarticEquation(const T* q, T lo, T hi) {
  double w[5];
  widen<5>(q, w);
  return static_cast<T>(quarticRoot(w, lo, hi));
}

template <typename T>
T radius2Fov(T radius, const T* coeffs, T fov) {
  double q[5];
  widen<5>(coeffs, q);
  q[0] -= static_cast<double>(radius);
  const double hi = static_cast<double>(fov) * 0.5;
  double angle;
  if (q[4] != 0) {
    angle = quarticRoot(q, 0, hi);
  } else if (q[3] != 0) {
    angle = cubicRoot(q, 0, hi);
  } else if (q[2] != 0) {
    angle = squareRoot(q);
  } else {
    angle = -q[0] / q[1];
  }
  return static_cast<T>(angle);
}

// Explicit instantiations let the template definitions stay in this file.
template float solveSquareEquation<float>(const float*, float, float);
template double solveSquareEquation<double>(const double*, double, double);
template float solveCubicEquation<float>(const float*, float, float);
template double solveCubicEquation<double>(const double*, double, double);
template float solveQuarticEquation<float>(const float*, float, float);
template double solveQuarticEquation<double>(const double*, double, double);
template float radius2Fov<float>(float, const float*, float);
template double radius2Fov<double>(double, const double*, double);

// ---- Shared helpers of the camera kinds ----

namespace {

// v rounded to single precision. Through a volatile float: GCC 12 drops a pair of
// double -> float -> double conversions that its vectorizer has merged.
template <typename T>
T singlePrecision(T v) {
  volatile float narrowed = static_cast<float>(v);
  return static_cast<T>(narrowed);
}

template <typename T>
T sqrtT(T v) {
  // The helpers compute in double for both instances, so float and double cameras round the same
  // intermediate values.
  return static_cast<T>(std::sqrt(static_cast<double>(v)));
}
template <typename T>
T sinT(T v) {
  return static_cast<T>(std::sin(static_cast<double>(v)));
}
template <typename T>
T cosT(T v) {
  return static_cast<T>(std::cos(static_cast<double>(v)));
}
template <typename T>
T atan2T(T y, T x) {
  return static_cast<T>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}

// R v for a 3 by 3 R; raises cv::Exception for any other size.
template <typename T>
cv::Point3_<T> rotate(const cv::Mat_<T>& R, const cv::Point3_<T>& v) {
  CV_Assert(R.rows == 3 && R.cols == 3);
  return {R(0, 0) * v.x + R(0, 1) * v.y + R(0, 2) * v.z,
          R(1, 0) * v.x + R(1, 1) * v.y + R(1, 2) * v.z,
          R(2, 0) * v.x + R(2, 1) * v.y + R(2, 2) * v.z};
}

// The 3 by 1 t as a point; raises cv::Exception for any other size.
template <typename T>
cv::Point3_<T> column(const cv::Mat_<T>& t) {
  CV_Assert(t.rows == 3 && t.cols == 1);
  return {t(0, 0), t(1, 0), t(2, 0)};
}

// A * B and A * B^T of two 3 by 3 matrices; raise cv::Exception for any other size.
template <typename T>
cv::Mat_<T> product(const cv::Mat_<T>& A, const cv::Mat_<T>& B, bool transposeB) {
  CV_Assert(A.rows == 3 && A.cols == 3 && B.rows == 3 && B.cols == 3);
  cv::Mat_<T> out(3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      T sum = 0;
      // With transposeB, B(c, k) reads the transpose, so the product uses R * rotation^T without
      // building a transpose.
      for (int k = 0; k < 3; ++k) sum += A(r, k) * (transposeB ? B(c, k) : B(k, c));
      out(r, c) = sum;
    }
  return out;
}

template <typename T>
cv::Mat_<T> transposed(const cv::Mat_<T>& A) {
  CV_Assert(A.rows == 3 && A.cols == 3);
  cv::Mat_<T> out(3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = A(c, r);
  return out;
}

// Q = P; Q = Q - t when t is given; Q = R Q when R is given.
template <typename T>
cv::Point3_<T> toCameraFrame(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                             const cv::Mat_<T>& t) {
  // Translation comes before rotation; an empty t or R skips its step, whereas rotate and column
  // raise an exception on any other size.
  cv::Point3_<T> Q = P;
  if (!t.empty()) Q -= column(t);
  if (!R.empty()) Q = rotate(R, Q);
  return Q;
}

// d = R d when R is given; d = d + t when t is given.
template <typename T>
cv::Point3_<T> toWorldFrame(cv::Point3_<T> d, const cv::Mat_<T>& R, const cv::Mat_<T>& t) {
  // The reverse order of toCameraFrame: rotate first, then translate, each step skipped when its
  // matrix is empty.
  if (!R.empty()) d = rotate(R, d);
  if (!t.empty()) d += column(t);
  return d;
}

template <typename T>
bool isFinite(const cv::Point3_<T>& v) {
  // Only NaN is rejected; infinite components pass.
  return !std::isnan(v.x) && !std::isnan(v.y) && !std::isnan(v.z);
}

}  // namespace

// ---- FisheyeCamera ----

template <typename T>
FisheyeCamera<T>::FisheyeCamera() : center(0, 0) {}

template <typename T>
FisheyeCamera<T>::FisheyeCamera(int lensType_, int version_, T radius, T cx, T cy)
    : lensType(lensType_), version(version_), center(cx, cy) {
  setUp(radius);
}

template <typename T>
FisheyeCamera<T>::FisheyeCamera(int lensType_, int version_, T radius,
                                const cv::Point_<T>& center_)
    : lensType(lensType_), version(version_), center(center_) {
  setUp(radius);
}

template <typename T>
FisheyeCamera<T>::FisheyeCamera(int lensType_, int version_, T radius,
                                const cv::Point_<T>& center_, const T* coeffs_, T fov_)
    : lensType(lensType_), version(version_), center(center_), fov(fov_) {
  for (int k = 0; k < 5; ++k) coeffs[k] = coeffs_[k];
  // Scales the coefficients so that the half field of view lands on the given pixel radius.
  // Example: a nominal radius of 100 and a radius of 500 give scale 5 and invScale 0.2.
  const T nominal = fov2Radius(fov / T(2), coeffs);
  scale = radius / nominal;
  invScale = nominal / radius;
}

template <typename T>
FisheyeCamera<T>::FisheyeCamera(const tagFisheyeIntrincParams<T>& intrinsics)
    : lensType(intrinsics.lensType), version(intrinsics.version), center(intrinsics.center) {
  setUp(intrinsics.radius);
}

template <typename T>
void FisheyeCamera<T>::setUp(T radius) {
  // Field of view, nominal radius and five coefficients come from Lens for lensType; c must hold
  // at least five values.
  fov = static_cast<T>(Lens::getFov(lensType));
  const T nominal =
      static_cast<T>(Lens::fov2Radius(static_cast<double>(fov / T(2)), lensType));
  std::vector<double> c;
  Lens::getCoeff(c, lensType);
  for (int k = 0; k < 5; ++k) coeffs[k] = static_cast<T>(c[k]);
  scale = radius / nominal;
  invScale = nominal / radius;
}

template <typename T>
bool FisheyeCamera<T>::cameraRay(const cv::Point_<T>& p, cv::Point3_<T>& d) const {
  const T dx = p.x - center.x;
  const T dy = p.y - center.y;
  // invScale brings the pixel distance into coefficient units before radius2Fov finds the angle in
  // degrees. When no root is found the angle is NaN, d is not finite, and both toRay forms return
  // -1 with a zero ray.
  const T r = sqrtT(dx * dx + dy * dy);
  const T a = radius2Fov(invScale * r, coeffs, fov);
  const T angle = a * static_cast<T>(kPi) / T(180);
  if (r > 0) {
    const T s = sinT(angle);
    d = {s * dx / r, s * dy / r, cosT(angle)};
  } else {
    // The circle centre has no azimuth: it is the optical axis, if the lens images it.
    d = {T(0), T(0), std::isnan(a) ? a : T(1)};
  }
  return isFinite(d);
}

template <typename T>
int FisheyeCamera<T>::toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                            cv::Point3_<T>& ray) const {
  cv::Point3_<T> d;
  if (!cameraRay(p, d)) {
    ray = {T(0), T(0), T(0)};
    return -1;
  }
  // Unlike toWorldFrame, this form has no empty-matrix shortcut: R must be 3 by 3 and t 3 by 1.
  ray = rotate(R, d) + column(t);
  return 0;
}

template <typename T>
int FisheyeCamera<T>::toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const {
  cv::Point3_<T> d;
  if (!cameraRay(p, d)) {
    ray = {T(0), T(0), T(0)};
    return -1;
  }
  ray = d;
  return 0;
}

template <typename T>
void FisheyeCamera<T>::imagePoint(const cv::Point3_<T>& Q, cv::Point_<T>& p) const {
  const T rho2 = Q.x * Q.x + Q.y * Q.y;
  // A vector whose squared length is below float epsilon has no usable direction.
  if (Q.z * Q.z + rho2 < static_cast<T>(std::numeric_limits<float>::epsilon())) {
    p = {T(-1), T(-1)};
    return;
  }
  const T rho = sqrtT(rho2);
  const T a = atan2T(rho, Q.z) * T(180) / static_cast<T>(kPi);
  // The negated test also sends a NaN angle to (-1, -1); a point exactly at half the field is
  // outside. Inside, the pixel distance is scale times fov2Radius of the angle, laid along the
  // azimuth of (Q.x, Q.y).
  if (!(a < fov / T(2))) {
    p = {T(-1), T(-1)};
  } else if (rho > 0) {
    const T s = scale * fov2Radius(a, coeffs);
    p = {s * Q.x / rho + center.x, s * Q.y / rho + center.y};
  } else {
    p = center;  // on the optical axis
  }
}

template <typename T>
void FisheyeCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                  const cv::Mat_<T>& t, cv::Point_<T>& p) const {
  imagePoint(toCameraFrame(P, R, t), p);
}

template <typename T>
void FisheyeCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                  cv::Point_<T>& p) const {
  imagePoint(rotate(R, P), p);
}

template <typename T>
void FisheyeCamera<T>::projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const {
  imagePoint(P, p);
}

// ---- EquidistFisheyeCamera ----

template <typename T>
EquidistFisheyeCamera<T>::EquidistFisheyeCamera(T cx, T cy, T pixelsPerDegree_, T fov_)
    : center(cx, cy), pixelsPerDegree(pixelsPerDegree_), fov(fov_) {}

template <typename T>
EquidistFisheyeCamera<T>::EquidistFisheyeCamera(const cv::Point_<T>& center_,
                                                T pixelsPerDegree_, T fov_)
    : center(center_), pixelsPerDegree(pixelsPerDegree_), fov(fov_) {}

template <typename T>
EquidistFisheyeCamera<T>::EquidistFisheyeCamera(T pixelsPerDegree_, T fov_)
    : pixelsPerDegree(pixelsPerDegree_), fov(fov_) {
  // The centre is put at the rounded pixelsPerDegree * fov on both axes. Example: 10 pixels per
  // degree and a fov of 190 give (1900, 1900).
  const T c = static_cast<T>(std::round(static_cast<double>(pixelsPerDegree * fov)));
  center = {c, c};
}

namespace {

// The unit ray at off-axis angle a (degrees) towards (dx, dy) at distance r.
template <typename T>
cv::Point3_<T> equidistRay(T dx, T dy, T r, T a) {
  if (!(r > 0)) return {T(0), T(0), T(1)};  // the circle centre: the optical axis
  const T angle = a * static_cast<T>(kPi) / T(180);
  const T s = sinT(angle);
  return {s * dx / r, s * dy / r, cosT(angle)};
}

}  // namespace

template <typename T>
int EquidistFisheyeCamera<T>::toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R,
                                    const cv::Mat_<T>& t, cv::Point3_<T>& ray) const {
  const T dx = p.x - center.x;
  const T dy = p.y - center.y;
  const T r = sqrtT(dx * dx + dy * dy);
  // Equidistant: the off-axis angle in degrees is the pixel distance over pixelsPerDegree.
  // Example: 10 pixels per degree and r = 450 give 45 degrees.
  const T a = r / pixelsPerDegree;
  if (a > fov) {  // the whole field of view
    ray = {T(0), T(0), T(0)};
    return -1;
  }
  // The camera ray is rotated by R and then offset by t; an empty R or t is skipped.
  ray = toWorldFrame(equidistRay(dx, dy, r, a), R, t);
  return 0;
}

template <typename T>
int EquidistFisheyeCamera<T>::toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const {
  const T dx = p.x - center.x;
  const T dy = p.y - center.y;
  const T r = sqrtT(dx * dx + dy * dy);
  const T a = r / pixelsPerDegree;
  if (a > fov / T(2)) {
    ray = {T(0), T(0), T(0)};
    return -1;
  }
  const cv::Point3_<T> d = equidistRay(dx, dy, r, a);
  // Stored at single precision in both instances.
  ray = {singlePrecision(d.x), singlePrecision(d.y), singlePrecision(d.z)};
  return 0;
}

template <typename T>
void EquidistFisheyeCamera<T>::imagePoint(const cv::Point3_<T>& Q, cv::Point_<T>& p) const {
  // A zero vector gives atan2(0, 0) = 0, which passes the angle test, so the last branch is what
  // sends it to (-1, -1). A point straight behind the camera has a = 180 and fails the test unless
  // fov exceeds 360.
  const T rho = sqrtT(Q.x * Q.x + Q.y * Q.y);
  const T a = atan2T(rho, Q.z) * T(180) / static_cast<T>(kPi);
  if (!(a < fov / T(2))) {
    p = {T(-1), T(-1)};
  } else if (rho > 0) {
    const T s = pixelsPerDegree * a;
    p = {s * Q.x / rho + center.x, s * Q.y / rho + center.y};
  } else if (Q.z > 0) {
    p = center;  // on the optical axis
  } else {
    p = {T(-1), T(-1)};  // the zero vector has no direction
  }
}

template <typename T>
void EquidistFisheyeCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                          const cv::Mat_<T>& t, cv::Point_<T>& p) const {
  imagePoint(toCameraFrame(P, R, t), p);
}

template <typename T>
void EquidistFisheyeCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                          cv::Point_<T>& p) const {
  imagePoint(rotate(R, P), p);
}

template <typename T>
void EquidistFisheyeCamera<T>::projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const {
  imagePoint(P, p);
}

// ---- RectlineCamera ----

template <typename T>
RectlineCamera<T>::RectlineCamera(T focal_, T cx, T cy)
    : center(static_cast<float>(cx), static_cast<float>(cy)), focal(focal_) {}

template <typename T>
RectlineCamera<T>::RectlineCamera(T focal_, const cv::Point_<T>& center_)
    : center(static_cast<float>(center_.x), static_cast<float>(center_.y)), focal(focal_) {}

template <typename T>
cv::Point3_<T> RectlineCamera<T>::cameraRay(const cv::Point_<T>& p) const {
  // The ray is not normalised: its z is the focal length, so its length grows with the distance
  // from the centre.
  return {p.x - static_cast<T>(center.x), p.y - static_cast<T>(center.y), focal};
}

template <typename T>
void RectlineCamera<T>::imagePoint(const cv::Point3_<T>& Q, cv::Point_<T>& p) const {
  const T z = singlePrecision(Q.z);  // the depth is held at single precision
  // Adding epsilon keeps a depth of exactly 0 from dividing by zero. Points behind the camera
  // (negative z) still get a pixel, mirrored through the centre. Example: focal 500, centre (320,
  // 240) and Q = (1, 2, 10) give about (370, 340).
  const T depth = std::numeric_limits<T>::epsilon() + z;
  p = {Q.x * focal / depth + static_cast<T>(center.x),
       Q.y * focal / depth + static_cast<T>(center.y)};
}

template <typename T>
int RectlineCamera<T>::toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                             cv::Point3_<T>& ray) const {
  ray = toWorldFrame(cameraRay(p), R, t);
  return 0;
}

template <typename T>
int RectlineCamera<T>::toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const {
  ray = cameraRay(p);
  return 0;
}

template <typename T>
void RectlineCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                   const cv::Mat_<T>& t, cv::Point_<T>& p) const {
  imagePoint(toCameraFrame(P, R, t), p);
}

template <typename T>
void RectlineCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                   cv::Point_<T>& p) const {
  imagePoint(rotate(R, P), p);
}

template <typename T>
void RectlineCamera<T>::projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const {
  imagePoint(P, p);
}

// ---- ArbitraryRectlineCamera ----

template <typename T>
ArbitraryRectlineCamera<T>::ArbitraryRectlineCamera(T focal_, T cx, T cy,
                                                    const cv::Mat_<T>& rotation_)
    : RectlineCamera<T>(focal_, cx, cy), rotation(rotation_) {}

template <typename T>
ArbitraryRectlineCamera<T>::ArbitraryRectlineCamera(T focal_, const cv::Point_<T>& center_,
                                                    const cv::Mat_<T>& rotation_)
    : RectlineCamera<T>(focal_, center_), rotation(rotation_) {}

template <typename T>
int ArbitraryRectlineCamera<T>::toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R,
                                      const cv::Mat_<T>& t, cv::Point3_<T>& ray) const {
  // The fixed rotation is applied to the camera ray before R. product needs a 3 by 3 R here, even
  // though the base class would accept an empty one.
  return RectlineCamera<T>::toRay(p, product(R, rotation, false), t, ray);
}

template <typename T>
int ArbitraryRectlineCamera<T>::toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const {
  // Without R and t the fixed rotation alone turns the ray; the empty t is skipped.
  return RectlineCamera<T>::toRay(p, rotation, cv::Mat_<T>(), ray);
}

template <typename T>
void ArbitraryRectlineCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                            const cv::Mat_<T>& t, cv::Point_<T>& p) const {
  // Projection uses R * rotation^T, so the fixed rotation comes out again after R has been
  // applied.
  RectlineCamera<T>::projection(P, product(R, rotation, true), t, p);
}

template <typename T>
void ArbitraryRectlineCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                            cv::Point_<T>& p) const {
  RectlineCamera<T>::projection(P, product(R, rotation, true), p);
}

template <typename T>
void ArbitraryRectlineCamera<T>::projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const {
  RectlineCamera<T>::projection(P, transposed(rotation), p);
}

// ---- EquirectCamera ----

template <typename T>
EquirectCamera<T>::EquirectCamera(T scale_) : scale(scale_), invScale(T(1) / scale_) {}

template <typename T>
cv::Point3_<T> EquirectCamera<T>::cameraRay(const cv::Point_<T>& p) const {
  // invScale converts pixels to radians: x is the azimuth about z and y the polar angle from +z.
  // Example: scale = 3600 / (2 pi) and pixel (900, 900) give azimuth and polar angle pi / 2, so
  // the ray is about (0, 1, 0).
  const double azimuth = static_cast<double>(p.x * invScale);
  const double polar = static_cast<double>(p.y * invScale);
  return {static_cast<T>(std::sin(polar) * std::cos(azimuth)),
          static_cast<T>(std::sin(polar) * std::sin(azimuth)), static_cast<T>(std::cos(polar))};
}

template <typename T>
void EquirectCamera<T>::imagePoint(const cv::Point3_<T>& Q, cv::Point_<T>& p) const {
  const T rho = sqrtT(Q.x * Q.x + Q.y * Q.y);
  T polar = atan2T(rho, Q.z);
  if (polar < 0) polar = static_cast<T>(polar + kTwoPi);
  T azimuth = atan2T(Q.y, Q.x);
  // atan2 gives (-pi, pi]; negatives are moved into [0, 2 pi), so that x runs from 0 to 2 pi times
  // scale. Example: (0, -1, 0) gives -pi / 2, then 3 pi / 2.
  if (azimuth < 0) azimuth = static_cast<T>(azimuth + kTwoPi);
  p = {scale * azimuth, scale * polar};
}

template <typename T>
int EquirectCamera<T>::toRay(const cv::Point_<T>& p, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                             cv::Point3_<T>& ray) const {
  ray = toWorldFrame(cameraRay(p), R, t);
  return 0;
}

template <typename T>
int EquirectCamera<T>::toRay(const cv::Point_<T>& p, cv::Point3_<T>& ray) const {
  ray = cameraRay(p);
  return 0;
}

template <typename T>
void EquirectCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                   const cv::Mat_<T>& t, cv::Point_<T>& p) const {
  imagePoint(toCameraFrame(P, R, t), p);
}

template <typename T>
void EquirectCamera<T>::projection(const cv::Point3_<T>& P, const cv::Mat_<T>& R,
                                   cv::Point_<T>& p) const {
  imagePoint(rotate(R, P), p);
}

template <typename T>
void EquirectCamera<T>::projection(const cv::Point3_<T>& P, cv::Point_<T>& p) const {
  imagePoint(P, p);
}

// Every camera model is built for float and for double, so all of them can be used with either
// precision.
template class FisheyeCamera<float>;
template class FisheyeCamera<double>;
template class EquidistFisheyeCamera<float>;
template class EquidistFisheyeCamera<double>;
template class RectlineCamera<float>;
template class RectlineCamera<double>;
template class ArbitraryRectlineCamera<float>;
template class ArbitraryRectlineCamera<double>;
template class EquirectCamera<float>;
template class EquirectCamera<double>;

}  // namespace orv
