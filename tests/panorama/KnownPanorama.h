#pragma once

// A known-answer panorama: a scene of dark parallels and meridians on a light ground, defined
// analytically at every direction; fisheye pictures of it rendered through a lens model and rig
// rotation written here (double precision, none of the library's lens, map or rotation code);
// and the measurements that compare a stitched panorama with the scene: where each line lands,
// to a fraction of an output pixel, and the error against the scene per latitude band.
//
// Directions: unit vectors, +z up (north pole). Latitude = asin(z), longitude (azimuth) =
// atan2(y, x). A W by H panorama puts row i at polar angle i * pi / (H - 1) and column j at
// azimuth 2 * pi - j * 2 * pi / W.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "SyntheticRig.h"  // parseRig: the rig text into per-lens numbers

namespace orv_test {
namespace known {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// ---------------------------------------------------------------------------------------------
// The scene.

constexpr double kGround = 200;             // luma of the ground
constexpr double kSigmaDeg = 0.25;          // Gaussian half-width of every line, degrees of arc
constexpr double kParallelStep = 10;        // parallels at 0, +-10, ..., +-80 degrees
constexpr int kParallels = 17;
constexpr double kMeridianStep = 20;        // meridians at 0, 20, ..., 340 degrees of azimuth
constexpr int kMeridians = 18;

inline double parallelLatitude(int k) { return (k - kParallels / 2) * kParallelStep; }
inline double meridianAzimuth(int m) { return m * kMeridianStep; }
// Each line has its own depth, so that a picture turned by a multiple of the line spacing does
// not look like the scene.
inline double parallelDepth(int k) { return 70 + 4 * k; }
inline double meridianDepth(int m) { return 60 + 4 * m; }

struct Meridian {
  double c, s, depth;  // cos and sin of its azimuth
};

inline const std::array<Meridian, kMeridians>& meridians() {
  static const std::array<Meridian, kMeridians> table = [] {
    std::array<Meridian, kMeridians> t{};
    for (int m = 0; m < kMeridians; ++m)
      t[m] = {std::cos(meridianAzimuth(m) * kDeg), std::sin(meridianAzimuth(m) * kDeg), meridianDepth(m)};
    return t;
  }();
  return table;
}

// Luma of the scene in direction d (unit length). Every line is a Gaussian profile across it in
// angle of arc, so that samples a few per sigma apart render it without aliasing; the distance to
// a meridian (a half great circle from pole to pole) is the arc to its plane on its own side of
// the axis and the arc to the nearer pole behind it.
inline double sceneLuma(const cv::Vec3d& d) {
  constexpr double sigma = kSigmaDeg * kDeg, reach = 6 * sigma;
  static const double sinReach = std::sin(reach);
  const double z = std::max(-1.0, std::min(1.0, d[2]));
  const double lat = std::asin(z) / kDeg;
  double dark = 0;
  const int k = static_cast<int>(std::lround(lat / kParallelStep)) + kParallels / 2;
  if (k >= 0 && k < kParallels) {
    const double a = (lat - parallelLatitude(k)) * kDeg;
    if (std::abs(a) < reach) dark += parallelDepth(k) * std::exp(-a * a / (2 * sigma * sigma));
  }
  const double toPole = (90 - std::abs(lat)) * kDeg;
  for (const Meridian& m : meridians()) {
    const double across = d[1] * m.c - d[0] * m.s;  // sin of the arc to the meridian's plane
    const bool front = d[0] * m.c + d[1] * m.s >= 0;
    if (front && std::abs(across) >= sinReach) continue;
    const double a = front ? std::asin(std::abs(across)) : toPole;
    if (a < reach) dark += m.depth * std::exp(-a * a / (2 * sigma * sigma));
  }
  return std::max(16.0, kGround - dark);
}

// ---------------------------------------------------------------------------------------------
// The panorama grid.

inline cv::Vec3d panoramaDirection(double row, double col, int W, int H) {
  const double polar = row * kPi / (H - 1), azimuth = 2 * kPi - col * 2 * kPi / W;
  return {std::cos(azimuth) * std::sin(polar), std::sin(azimuth) * std::sin(polar), std::cos(polar)};
}
inline double rowOfLatitude(double latDeg, int H) { return (90 - latDeg) / 180 * (H - 1); }
inline double colOfAzimuth(double azDeg, int W) {
  const double c = (360 - azDeg) / 360 * W;
  return c - W * std::floor(c / W);
}
inline double latitudeOfRow(double row, int H) { return 90 - row * 180 / (H - 1); }

// The scene itself on a W by H panorama grid, 8-bit luma.
inline cv::Mat scenePanorama(int W, int H) {
  cv::Mat y(H, W, CV_8UC1);
  cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i)
      for (int j = 0; j < W; ++j)
        y.at<uchar>(i, j) = cv::saturate_cast<uchar>(sceneLuma(panoramaDirection(i, j, W, H)));
  });
  return y;
}

// ---------------------------------------------------------------------------------------------
// The lens model and the rig, written from their definitions.

// Angle from the axis (degrees) to distance from the circle centre (in units the circle radius
// scales): r(a) = c0 + c1 a + c2 a^2 + c3 a^3 + c4 a^4, and the field of view, by lens type.
struct LensModel {
  double fov;
  double c[5];
  double r(double a) const { return c[0] + a * (c[1] + a * (c[2] + a * (c[3] + a * c[4]))); }
  double dr(double a) const { return c[1] + a * (2 * c[2] + a * (3 * c[3] + a * 4 * c[4])); }
};

inline bool lensModel(int type, LensModel& m) {
  switch (type & 0xff) {
    case 12: m = {200, {-1.0317e-3, 3.3102e-2, -1.6306e-5, 1.3047e-7, -3.2436e-9}}; return true;
    default: return false;
  }
}

// Elementary rotations, rows as in the rig's convention: about x (roll), y (pitch), z (yaw).
inline cv::Matx33d rotX(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return {1, 0, 0, 0, c, -s, 0, s, c};
}
inline cv::Matx33d rotY(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return {c, 0, s, 0, 1, 0, -s, 0, c};
}
inline cv::Matx33d rotZ(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}

// World to lens: the lens axis is the lens frame's +z, its +x runs along picture x and +y along
// picture y.
inline cv::Matx33d worldToLens(const LensCalib& c) { return rotY(c.pitch + 90) * rotZ(c.yaw) * rotX(c.roll); }

// Lens-frame ray seen by the picture point (x, y) (pixel (px, py) has its centre at (px, py)):
// the distance from the circle centre is k r(a), k scaling r so that half the field of view lands
// on the circle's radius; a is found by Newton's method. False outside the image circle or the
// field of view.
inline bool lensRay(const LensCalib& c, const LensModel& model, double x, double y, cv::Vec3d& ray) {
  const double halfFov = model.fov / 2, k = c.radius / model.r(halfFov);
  const double dx = x - c.cx, dy = y - c.cy, rho = std::hypot(dx, dy);
  if (rho > c.radius) return false;
  double a = rho / (k * model.c[1]);
  for (int it = 0; it < 30; ++it) {
    const double step = (k * model.r(a) - rho) / (k * model.dr(a));
    a -= step;
    if (std::abs(step) < 1e-12) break;
  }
  if (!(a <= halfFov)) return false;
  const double theta = std::max(0.0, a) * kDeg, s = std::sin(theta);
  if (rho == 0) {
    ray = {0, 0, 1};
  } else {
    ray = {s * dx / rho, s * dy / rho, std::cos(theta)};
  }
  return true;
}

// The picture point that sees the lens-frame direction d: the forward form of lensRay.
inline cv::Vec2d lensPoint(const LensCalib& c, const LensModel& model, const cv::Vec3d& d) {
  const double k = c.radius / model.r(model.fov / 2);
  const double a = std::acos(d[2] / cv::norm(d)) / kDeg, phi = std::atan2(d[1], d[0]);
  return {c.cx + k * model.r(a) * std::cos(phi), c.cy + k * model.r(a) * std::sin(phi)};
}

// Rays of every pixel centre of one lens's picture; (0, 0, 0) where the lens sees nothing.
inline cv::Mat lensRays(const LensCalib& c, const LensModel& model) {
  cv::Mat rays(c.height, c.width, CV_64FC3, cv::Scalar::all(0));
  cv::parallel_for_(cv::Range(0, c.height), [&](const cv::Range& rows) {
    for (int py = rows.start; py < rows.end; ++py)
      for (int px = 0; px < c.width; ++px) lensRay(c, model, px, py, rays.at<cv::Vec3d>(py, px));
  });
  return rays;
}

// Planar 4:2:0 pictures of the scene, one per lens: luma carries the lines, chroma is neutral;
// black outside the image circle.
struct LensPictures {
  std::vector<cv::Mat> y, u, v;
};

inline LensPictures renderRig(const std::string& rig) {
  LensPictures out;
  cv::Mat rays;
  LensCalib raysOf{};
  for (const LensCalib& c : parseRig(rig)) {
    LensModel model;
    CV_Assert(lensModel(c.type, model));
    const bool same = rays.data && c.cx == raysOf.cx && c.cy == raysOf.cy && c.radius == raysOf.radius &&
                      c.width == raysOf.width && c.height == raysOf.height && c.type == raysOf.type;
    if (!same) {
      rays = lensRays(c, model);
      raysOf = c;
    }
    const cv::Matx33d toWorld = worldToLens(c).t();
    cv::Mat y(c.height, c.width, CV_8UC1, cv::Scalar(0));
    cv::parallel_for_(cv::Range(0, c.height), [&](const cv::Range& rows) {
      for (int py = rows.start; py < rows.end; ++py)
        for (int px = 0; px < c.width; ++px) {
          const cv::Vec3d& ray = rays.at<cv::Vec3d>(py, px);
          if (ray[2] == 0 && ray[0] == 0 && ray[1] == 0) continue;
          y.at<uchar>(py, px) = cv::saturate_cast<uchar>(sceneLuma(toWorld * ray));
        }
    });
    out.y.push_back(y);
    out.u.push_back(cv::Mat(c.height / 2, c.width / 2, CV_8UC1, cv::Scalar(128)));
    out.v.push_back(cv::Mat(c.height / 2, c.width / 2, CV_8UC1, cv::Scalar(128)));
  }
  return out;
}

// A plain reference panorama of the same pictures, with the lens model above: every output
// pixel takes the lens whose axis is nearest to its direction, sampled bilinearly at the exact
// picture point (pixel centres at integers). What a blender that puts everything in its place
// can reach with these pictures.
inline cv::Mat referencePanorama(const LensPictures& pictures, const std::string& rig, int W, int H) {
  const std::vector<LensCalib> lenses = parseRig(rig);
  std::vector<cv::Matx33d> toLens;
  std::vector<LensModel> models(lenses.size());
  for (size_t i = 0; i < lenses.size(); ++i) {
    toLens.push_back(worldToLens(lenses[i]));
    CV_Assert(lensModel(lenses[i].type, models[i]));
  }
  cv::Mat y(H, W, CV_8UC1);
  cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i)
      for (int j = 0; j < W; ++j) {
        const cv::Vec3d d = panoramaDirection(i, j, W, H);
        size_t best = 0;
        cv::Vec3d inLens = toLens[0] * d;
        for (size_t k = 1; k < lenses.size(); ++k) {
          const cv::Vec3d l = toLens[k] * d;
          if (l[2] > inLens[2]) {
            inLens = l;
            best = k;
          }
        }
        const cv::Vec2d p = lensPoint(lenses[best], models[best], inLens);
        const cv::Mat& img = pictures.y[best];
        const int x0 = static_cast<int>(std::floor(p[0])), y0 = static_cast<int>(std::floor(p[1]));
        const double fx = p[0] - x0, fy = p[1] - y0;
        auto at = [&](int r, int c) {
          return double(img.at<uchar>(std::max(0, std::min(img.rows - 1, r)), std::max(0, std::min(img.cols - 1, c))));
        };
        const double v = (at(y0, x0) * (1 - fx) + at(y0, x0 + 1) * fx) * (1 - fy) +
                         (at(y0 + 1, x0) * (1 - fx) + at(y0 + 1, x0 + 1) * fx) * fy;
        y.at<uchar>(i, j) = cv::saturate_cast<uchar>(v);
      }
  });
  return y;
}

// ---------------------------------------------------------------------------------------------
// Measurements.

// Centre of darkness of a line across a window of 2 * half + 1 samples, re-centred on its own
// estimate until it settles; samples are read by `at(offset)` from a start guess. The ground is
// the lightest sample of the window. False when the window holds no line.
template <typename At>
bool lineCentre(At at, double guess, int half, double& centre) {
  double c = guess;
  for (int pass = 0; pass < 4; ++pass) {
    const long base = std::lround(c);
    double ground = 0;
    for (long t = base - half; t <= base + half; ++t) ground = std::max(ground, at(t));
    double sum = 0, moment = 0;
    for (long t = base - half; t <= base + half; ++t) {
      const double w = ground - at(t);
      sum += w;
      moment += w * t;
    }
    if (sum < 20) return false;
    const double next = moment / sum;
    const bool settled = std::abs(next - c) < 1e-3;
    c = next;
    if (settled) break;
  }
  centre = c;
  return true;
}

// A stretch of one line: a piece of a parallel a few degrees long, or a piece of a meridian a
// couple of degrees long. Its error is the mean, over the stretch, of measured minus expected
// position in output pixels (rows for a parallel, columns for a meridian); worst is the largest
// single sample.
struct Stretch {
  bool parallel;
  double line;      // latitude of the parallel or azimuth of the meridian, degrees
  double latitude;  // latitude of the middle of the stretch, degrees
  double along;     // azimuth of the middle of the stretch, degrees
  double error = 0, worst = 0;
  int samples = 0;
};

// Half-width in output columns of a meridian at a latitude, and of a parallel in rows.
inline double meridianSigmaCols(double latDeg, int W) {
  return kSigmaDeg / std::cos(latDeg * kDeg) * W / 360.0;
}
inline double parallelSigmaRows(int H) { return kSigmaDeg * (H - 1) / 180.0; }

// Stretches of about this many degrees: short enough that a fault a few pixels wide shows, long
// enough that the 8-bit noise of single samples averages out.
constexpr double kParallelStretchDeg = 4, kMeridianStretchDeg = 2;

// Every parallel from 80N to 80S, in stretches between its crossings with the meridians, and
// every meridian across every band of latitude between two parallels from 80N to 80S.
inline std::vector<Stretch> measureLines(const cv::Mat& y) {
  const int W = y.cols, H = y.rows;
  auto luma = [&](long i, long j) {
    i = std::max(0L, std::min<long>(H - 1, i));
    j = ((j % W) + W) % W;
    return static_cast<double>(y.at<uchar>(static_cast<int>(i), static_cast<int>(j)));
  };
  std::vector<Stretch> out;
  auto add = [&](Stretch& s, double e) {
    s.error += e;
    s.worst = std::abs(e) > std::abs(s.worst) ? e : s.worst;
    ++s.samples;
  };
  auto close = [&](Stretch& s) {
    if (s.samples) s.error /= s.samples;
    out.push_back(s);
  };
  const int rowHalf = static_cast<int>(std::ceil(4.5 * parallelSigmaRows(H)));
  for (int k = 0; k < kParallels; ++k) {
    const double lat = parallelLatitude(k), want = rowOfLatitude(lat, H);
    const double clear = 4.5 * meridianSigmaCols(lat, W) + 2;  // keep away from the crossings
    const double span = kMeridianStep / 360 * W, usable = span - 2 * clear;
    const int pieces = std::max(1, static_cast<int>(std::lround(usable / (kParallelStretchDeg / 360 * W))));
    for (int m = 0; m < kMeridians; ++m) {
      // Between meridian m and m + 1 (azimuth rising means column falling).
      const double from = colOfAzimuth(meridianAzimuth(m), W) - clear;
      for (int piece = 0; piece < pieces; ++piece) {
        const double a = from - usable * piece / pieces, b = from - usable * (piece + 1) / pieces;
        Stretch s{true, lat, lat, 360 - (a + b) / 2 / W * 360};
        for (long j = std::lround(std::ceil(b)); j <= std::lround(std::floor(a)); ++j) {
          double c;
          if (lineCentre([&](long t) { return luma(t, j); }, want, rowHalf, c)) add(s, c - want);
        }
        close(s);
      }
    }
  }
  for (int m = 0; m < kMeridians; ++m) {
    const double az = meridianAzimuth(m), want = colOfAzimuth(az, W);
    for (int k = 0; k + 1 < kParallels; ++k) {
      // From 2 degrees below one parallel to 2 degrees above the next.
      const double south = parallelLatitude(k) + 2, north = parallelLatitude(k + 1) - 2;
      const int pieces = static_cast<int>(std::lround((north - south) / kMeridianStretchDeg));
      for (int piece = 0; piece < pieces; ++piece) {
        const double top = north - (north - south) * piece / pieces;
        const double bottom = north - (north - south) * (piece + 1) / pieces;
        Stretch s{false, az, (top + bottom) / 2, az};
        const int colHalf = static_cast<int>(std::ceil(4.5 * meridianSigmaCols(std::abs(s.latitude) + 1, W)));
        for (long i = std::lround(std::ceil(rowOfLatitude(top, H))); i <= std::lround(std::floor(rowOfLatitude(bottom, H)));
             ++i) {
          double c;
          if (!lineCentre([&](long t) { return luma(i, t); }, want, colHalf, c)) continue;
          const double e = c - want;
          add(s, e - W * std::round(e / W));
        }
        close(s);
      }
    }
  }
  return out;
}

// Latitude bands of the panorama: the two caps reach the poles; the last band is the whole.
struct Band {
  const char* name;
  double north, south;  // latitudes, degrees
};
inline const std::array<Band, 6>& bands() {
  static const std::array<Band, 6> b{{{"north cap", 90, 60},
                                      {"north mid", 60, 30},
                                      {"equator", 30, -30},
                                      {"south mid", -30, -60},
                                      {"south cap", -60, -90},
                                      {"sphere", 90, -90}}};
  return b;
}
inline bool inBand(const Band& b, double lat) {
  return lat <= b.north && (lat > b.south || (b.south == -90 && lat >= -90));
}

// Error of a panorama's luma against the scene's over one band: mean absolute difference, PSNR
// with every row weighted by the cosine of its latitude (pixels' share of the sphere), and the
// number of pixels off by more than kGross (a line out of place by pixels, a dark patch).
constexpr double kGross = 32;

struct BandError {
  double meanAbs = 0, wsPsnr = 0;
  long gross = 0;
};

inline BandError bandError(const cv::Mat& got, const cv::Mat& scene, const Band& b) {
  const int H = got.rows;
  double sum = 0, sq = 0, weight = 0;
  long count = 0, gross = 0;
  for (int i = 0; i < H; ++i) {
    const double lat = latitudeOfRow(i, H);
    if (!inBand(b, lat)) continue;
    const double w = std::cos(lat * kDeg);
    for (int j = 0; j < got.cols; ++j) {
      const double d = double(got.at<uchar>(i, j)) - double(scene.at<uchar>(i, j));
      sum += std::abs(d);
      sq += w * d * d;
      ++count;
      if (std::abs(d) > kGross) ++gross;
    }
    weight += w * got.cols;
  }
  BandError e;
  e.meanAbs = sum / std::max(1L, count);
  e.gross = gross;
  const double mse = weight > 0 ? sq / weight : 0;
  e.wsPsnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  return e;
}

}  // namespace known
}  // namespace orv_test
