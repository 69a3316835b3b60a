// The bounds with which the set-up kernels decide most pixels of the zone marks and the core
// weights before any trigonometry (CudaZoneBounds.h): every pixel they decide gets the answer
// of the exact test, on directions crowded against every edge of that test, for rigs of one to
// twelve lenses and blend angles from none to beyond a half turn.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels.h"

namespace orv {
namespace {

namespace dev = template_cuda_test;

constexpr double kPi = 3.14159265358979323846;

// Directions (p, q) spread over the plane and over all lengths down to 1e-6, a quarter of them
// near each edge of the sector side +- 180/n, a quarter near |p| = sin(halfBlend).
std::vector<cv::Point2f> zonePoints(float side, float halfBlend, int n, int count) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cv::Point2f> points;
  for (int k = 0; k < count; ++k) {
    const double length = std::pow(10.0, -6 * std::abs(u(rng)));
    double a = u(rng) * kPi;
    if (k % 4 == 1) a = (side + (u(rng) > 0 ? 180.0 / n : -180.0 / n) + 0.3 * u(rng)) * kPi / 180;
    if (k % 4 == 2) {
      const double s = std::sin(std::max(0.f, halfBlend) * kPi / 180) + 0.005 * u(rng);
      points.emplace_back(static_cast<float>(u(rng) > 0 ? s : -s), static_cast<float>(u(rng)));
      continue;
    }
    if (k % 4 == 3) points.emplace_back(static_cast<float>(u(rng)), static_cast<float>(u(rng)));
    else points.emplace_back(static_cast<float>(length * std::cos(a)), static_cast<float>(length * std::sin(a)));
  }
  return points;
}

struct ZoneCase {
  int n;
  float halfBlend;
};

TEST(CudaZoneBounds, DecideAZoneMarkOnlyAsTheExactTestDoes) {
  const ZoneCase cases[] = {{1, 10.f},  {2, 10.f},  {3, 15.f},  {4, 0.f},    {4, 30.f},   {5, 0.03f},
                            {6, 10.f},  {6, 5.f},   {6, 45.f},  {6, 88.9f},  {6, 89.f},   {6, 95.f},
                            {6, -5.f},  {7, 60.f},  {8, 10.f},  {12, 1.f}};
  for (const ZoneCase& c : cases)
    for (const float side : {90.f, 270.f}) {
      const std::vector<cv::Point2f> points = zonePoints(side, c.halfBlend, c.n, 20000);
      const dev::ZoneDecisions d = dev::zoneDecisions(points, side, c.halfBlend, c.n);
      int wrong = 0, decided = 0;
      for (size_t k = 0; k < points.size(); ++k) {
        if (d.bounded[k] < 0) continue;
        ++decided;
        if (d.bounded[k] != d.exact[k] && ++wrong <= 3)
          ADD_FAILURE() << "n " << c.n << ", half blend " << c.halfBlend << ", side " << side << ": ("
                        << points[k].x << ", " << points[k].y << ") bounded " << d.bounded[k] << ", exact "
                        << d.exact[k];
      }
      EXPECT_EQ(0, wrong) << "n " << c.n << ", half blend " << c.halfBlend << ", side " << side;
      // The blender's own rig: the bounds decide most pixels, or the kernels take the slow way.
      if (c.n == 6 && c.halfBlend == 10.f) {
        EXPECT_GT(decided, 10000);
      }
    }
}

TEST(CudaZoneBounds, DecideACoreWeightOnlyAsTheExactTestDoes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const float limit : {-10.f, 0.f, 0.05f, 10.f, 80.f, 90.f, 120.f, 169.f, 170.f, 171.f, 200.f})
    for (const float centre : {0.f, 60.f, 90.f, 180.f, 300.f, -30.f, 359.f, 45.5f}) {
      std::vector<cv::Point2f> points;
      std::vector<float> cosines;
      for (int k = 0; k < 8000; ++k) {
        // Half of the azimuths near the edges 0 and 180 of the turned longitude.
        const double a = (k % 2 ? -centre + (u(rng) > 0 ? 0 : 180) + 0.3 * u(rng) : 180 * u(rng)) * kPi / 180;
        const double length = std::pow(10.0, -6 * std::abs(u(rng)));
        points.emplace_back(static_cast<float>(length * std::cos(a)), static_cast<float>(length * std::sin(a)));
        // A third of the cosines near cos(limit).
        const double c = k % 3 == 0 ? std::cos(std::max(0.f, limit) * kPi / 180) + 0.005 * u(rng) : u(rng);
        cosines.push_back(static_cast<float>(c));
      }
      const dev::CoreDecisions d = dev::coreDecisions(points, cosines, limit, centre);
      int wrong = 0;
      for (size_t k = 0; k < points.size(); ++k) {
        const bool sideWrong = d.side[k] != 0 && d.side[k] != d.exactSide[k];
        const bool coreWrong = (d.aboveMax[k] && !d.exactCore[k]) || (d.belowMin[k] && d.exactCore[k]);
        if ((sideWrong || coreWrong) && ++wrong <= 3)
          ADD_FAILURE() << "limit " << limit << ", centre " << centre << ": (" << points[k].x << ", " << points[k].y
                        << "), c " << cosines[k] << ": side " << d.side[k] << " exact " << d.exactSide[k]
                        << ", above " << d.aboveMax[k] << " below " << d.belowMin[k] << " exact "
                        << d.exactCore[k];
      }
      EXPECT_EQ(0, wrong) << "limit " << limit << ", centre " << centre;
    }
}

}  // namespace
}  // namespace orv
