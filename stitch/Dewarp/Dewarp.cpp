/*
 * Builds the fisheye lookup map of one lens. Each sphere direction is turned by R into the lens
 * frame and projected through the lens model. The rows are split over eight threads, which are
 * joined before the function returns.
 */
#include "Dewarp/Dewarp.h"

#include <cmath>
#include <thread>
#include <vector>

#include "OrvAssert.h"
#include "angles.h"

namespace orv {

void Dewarp::getMap(cv::Mat& map, const cv::Mat& sphere, float cx, float cy, float radius,
                    int lensType, int width, int height, int mapWidth, int mapHeight,
                    const cv::Mat& R) {
  ORV_ASSERT(map.type() == CV_32FC2 && sphere.type() == CV_32FC3);
  ORV_ASSERT(R.type() == CV_32FC1 && R.rows == 3 && R.cols == 3 && R.isContinuous());
  ORV_ASSERT(mapWidth >= 0 && mapHeight >= 0);
  ORV_ASSERT(mapWidth <= map.cols && mapHeight <= map.rows);
  ORV_ASSERT(mapWidth <= sphere.cols && mapHeight <= sphere.rows);
  ORV_ASSERT(width > 0 && height > 0);

  const float fov = static_cast<float>(Lens::getFov(lensType));
  const float halfFov = fov / 2;
  // Scales the lens polynomial so that the edge of the field of view, at half the fov, lands
  // exactly at `radius` pixels from the centre.
  const float k = radius / fov2Radius<float>(fov / 2, lensType);
  const float* r = R.ptr<float>();
  const float widthF = static_cast<float>(width), heightF = static_cast<float>(height);

  const auto rows = [&](int rowBegin, int rowEnd) {
    for (int y = rowBegin; y < rowEnd; ++y) {
      const float* v = sphere.ptr<float>(y);
      float* out = map.ptr<float>(y);
      for (int x = 0; x < mapWidth; ++x, v += 3, out += 2) {
        float dx = (r[0] * v[0] + r[1] * v[1]) + r[2] * v[2];
        float dy = (r[3] * v[0] + r[4] * v[1]) + r[5] * v[2];
        float dz = (r[6] * v[0] + r[7] * v[1]) + r[8] * v[2];
        const float n = std::sqrt((dx * dx + dy * dy) + dz * dz);
        // Normalising keeps dz within [-1, 1] for acos; a zero direction yields not-a-number,
        // which the test below rejects.
        dx /= n, dy /= n, dz /= n;
        const float theta = std::acos(dz) * 180.f / kPiF;
        const float phi = std::atan2(dy, dx);
        if (theta <= halfFov && theta >= 0.f) {  // false for not-a-number
          const float rho = k * fov2Radius<float>(theta, lensType);
          out[0] = (std::cos(phi) * rho + cx) / widthF;
          out[1] = (std::sin(phi) * rho + cy) / heightF;
        }
      }
    }
  };

  constexpr int kWorkers = 8;
  // For example, mapHeight 100 gives a step of 12: bands 0-12 up to 72-84, and the last band takes
  // 84-100. Below 8 rows the step is 0, so the last thread takes every row and the others get
  // empty bands.
  const int step = mapHeight / kWorkers;
  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int t = 0; t < kWorkers; ++t)
    workers.emplace_back(rows, t * step, t == kWorkers - 1 ? mapHeight : (t + 1) * step);
  // Joining before returning means the map is complete when the caller reads it, and the lambda's
  // captured references stay valid while the threads run.
  for (std::thread& worker : workers) worker.join();
}

}  // namespace orv
