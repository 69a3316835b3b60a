#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "Dewarp/Dewarp.h"
#include "Offset.h"
#include "SampleMaker.h"
#include "Transform/Transform.h"
#include "media/orvdemux.h"
#include "rig_strings.h"
#include "shell.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace orv_sample;

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180;

// A lens as the blenders see it: the parsed offset string and the rotation they build.
struct BlenderLens {
  float cx, cy, radius;
  int type, width, height;
  cv::Mat R;  // Ry(pitch + 90) Rz(yaw) Rx(roll), 3 by 3 CV_32F
};

std::vector<BlenderLens> blenderLenses() {
  orv::Offset offset;
  EXPECT_TRUE(offset.setOffset(orv_test::kSixLensRig));
  std::vector<BlenderLens> lenses;
  for (int i = 0; i < kLensCount; ++i) {
    BlenderLens l;
    float roll, pitch, yaw;
    orv::Lens::LENSTYPE type;
    offset.getCircle(l.cx, l.cy, l.radius, i);
    offset.getLensType(type, i);
    offset.getSize(l.width, l.height, i);
    offset.getEuler(roll, pitch, yaw, i);
    l.type = static_cast<int>(type);
    l.R = cv::Mat::eye(3, 3, CV_32F);
    orv::Transform::rotPitch(pitch + 90, l.R.ptr<float>());
    orv::Transform::rotYaw(yaw, l.R.ptr<float>());
    orv::Transform::rotRoll(roll, l.R.ptr<float>());
    lenses.push_back(l);
  }
  return lenses;
}

// The blenders' sphere direction map: row i at polar angle i * pi / (H - 1), column j at
// azimuth 2pi - j * 2pi / W.
cv::Mat sphereMap(int W, int H) {
  cv::Mat sphere(H, W, CV_32FC3);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const double polar = i * CV_PI / (H - 1), azimuth = 2 * CV_PI - j * 2 * CV_PI / W;
      sphere.at<cv::Vec3f>(i, j) = cv::Vec3f(cv::Vec3d(std::cos(azimuth) * std::sin(polar),
                                                       std::sin(azimuth) * std::sin(polar), std::cos(polar)));
    }
  return sphere;
}

// Dewarp::getMap of one lens; elements the lens does not see stay (-7, -7).
cv::Mat lensMap(const BlenderLens& l, const cv::Mat& sphere) {
  cv::Mat map(sphere.size(), CV_32FC2, cv::Scalar::all(-7));
  orv::Dewarp::getMap(map, sphere, l.cx, l.cy, l.radius, l.type, l.width, l.height, sphere.cols,
                      sphere.rows, l.R);
  return map;
}

// The picture position the blenders read for a normalised map element.
cv::Point2d picturePosition(const cv::Vec2f& uv, const BlenderLens& l) {
  return {uv[0] * double(l.width), uv[1] * double(l.height)};
}

double angleDeg(const cv::Vec3d& a, const cv::Vec3d& b) {
  return std::atan2(cv::norm(a.cross(b)), a.dot(b)) / kDeg;
}

// The scene as the stitched panorama should show it at `frame`: the scene sampled at the
// direction of every element of `sphere`.
cv::Mat sceneAt(const Scene& scene, const cv::Mat& sphere, int frame) {
  cv::Mat positions(sphere.size(), CV_32FC2);
  const double shift = Scene::shift(frame);
  for (int i = 0; i < sphere.rows; ++i)
    for (int j = 0; j < sphere.cols; ++j) {
      const cv::Vec3d v = cv::normalize(cv::Vec3d(sphere.at<cv::Vec3f>(i, j)));
      cv::Point2d p = Scene::position(v);
      p.x = std::fmod(p.x + shift, static_cast<double>(Scene::kWidth));
      positions.at<cv::Vec2f>(i, j) = cv::Vec2f(static_cast<float>(p.x), static_cast<float>(p.y));
    }
  cv::Mat out;
  cv::remap(scene.image(), out, positions, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// The first picture of a recording, decoded by FFmpeg's own H.264 decoder, as BGR.
cv::Mat firstPicture(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return {};
  cv::Mat bgr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = stream >= 0 ? avcodec_find_decoder(format->streams[stream]->codecpar->codec_id) : nullptr;
  if (codec && (decoder = avcodec_alloc_context3(codec)) &&
      avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
      avcodec_open2(decoder, codec, nullptr) >= 0) {
    bool more = true;
    while (bgr.empty()) {
      if (more) {
        more = av_read_frame(format, packet) >= 0;
        if (more && packet->stream_index != stream) {
          av_packet_unref(packet);
          continue;
        }
        avcodec_send_packet(decoder, more ? packet : nullptr);
        av_packet_unref(packet);
      }
      if (avcodec_receive_frame(decoder, frame) != 0) {
        if (more) continue;
        break;
      }
      if (frame->format != AV_PIX_FMT_YUV420P) break;
      const int w = frame->width, h = frame->height;
      cv::Mat i420(h * 3 / 2, w, CV_8UC1);
      uint8_t* dst = i420.data;
      const int widths[3] = {w, w / 2, w / 2}, heights[3] = {h, h / 2, h / 2};
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < heights[p]; ++y, dst += widths[p])
          std::memcpy(dst, frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p], widths[p]);
      cv::cvtColor(i420, bgr, cv::COLOR_YUV2BGR_I420);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return bgr;
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using orv_test::TempDir;

// A folder of the test's own, its name holding a blank, quotes, `$` and a letter beyond ASCII:
// a path put into a command line unquoted fails the test.
constexpr const char* kAwkwardName = "orv sample \u00fc'$x";

// Runs orv_make_sample with `args` (a piece of command line: paths in it go through
// orv_test::shellQuoted).
RunResult runMaker(const std::string& args) {
  TempDir logs(kAwkwardName);
  const fs::path out = logs.path() / "out", err = logs.path() / "err";
  const std::string command = orv_test::shellQuoted(ORV_MAKE_SAMPLE) + " " + args + " > " +
                              orv_test::shellQuoted(out.string()) + " 2> " + orv_test::shellQuoted(err.string());
  const orv_test::ShellRun run = orv_test::runShell(command, orv_test::kHangGuardS, false);
  RunResult r;
  r.status = run.status;
  r.out = readText(out);
  r.err = readText(err);
  return r;
}

// ---- The convention: the sample's pixel directions against the stitcher's lookup map -------

// Every sampled fisheye pixel of every lens: the direction the renderer gives it, looked up in
// Dewarp::getMap, lands back on that pixel.
TEST(SampleGeometry, FisheyePixelToSphereAndBackThroughGetMap) {
  const std::vector<LensView> lenses = rigLenses(orv_test::kSixLensRig);
  const std::vector<BlenderLens> blender = blenderLenses();
  ASSERT_EQ(lenses.size(), blender.size());
  const cv::Mat rays = cameraRays(lenses[0]);  // every lens of the rig has the same circle
  for (int i = 0; i < kLensCount; ++i) {
    SCOPED_TRACE("lens " + std::to_string(i));
    const BlenderLens& b = blender[i];
    std::vector<cv::Point2d> pixels;
    std::vector<cv::Vec3f> directions;
    for (int py = 0; py < b.height; py += 37)
      for (int px = 0; px < b.width; px += 41) {
        if (std::hypot(px - b.cx, py - b.cy) > b.radius - 2) continue;  // the rim is 100 degrees off axis
        cv::Vec3d v, exact;
        ASSERT_TRUE(lenses[i].direction(px, py, exact)) << px << "," << py;
        EXPECT_NEAR(cv::norm(exact), 1.0, 1e-9);
        v = lenses[i].toWorld * cv::Vec3d(rays.at<cv::Vec3f>(py, px));
        EXPECT_LT(angleDeg(v, exact), 1e-4) << px << "," << py;
        pixels.emplace_back(px, py);
        directions.emplace_back(v);
      }
    ASSERT_GT(pixels.size(), 1000u);
    const cv::Mat sphere(1, static_cast<int>(directions.size()), CV_32FC3, directions.data());
    const cv::Mat map = lensMap(b, sphere);
    double worst = 0;
    for (size_t k = 0; k < pixels.size(); ++k) {
      const cv::Vec2f uv = map.at<cv::Vec2f>(0, static_cast<int>(k));
      ASSERT_NE(uv[0], -7.f) << "not seen by the lens: " << pixels[k];
      const cv::Point2d p = picturePosition(uv, b);
      worst = std::max(worst, cv::norm(p - pixels[k]));
    }
    EXPECT_LT(worst, 0.01) << "pixels";
  }
}

// Every panorama pixel a lens sees: the fisheye position Dewarp::getMap gives for it, taken
// back to a direction by the sample's lens, is the panorama pixel's own direction.
TEST(SampleGeometry, PanoramaPixelToFisheyeAndBack) {
  const std::vector<LensView> lenses = rigLenses(orv_test::kSixLensRig);
  const std::vector<BlenderLens> blender = blenderLenses();
  const cv::Mat sphere = sphereMap(720, 360);  // half a degree per pixel
  for (int i = 0; i < kLensCount; ++i) {
    SCOPED_TRACE("lens " + std::to_string(i));
    const cv::Mat map = lensMap(blender[i], sphere);
    double worst = 0;
    int seen = 0;
    for (int r = 0; r < map.rows; ++r)
      for (int c = 0; c < map.cols; ++c) {
        const cv::Vec2f uv = map.at<cv::Vec2f>(r, c);
        if (uv[0] < 0 || uv[0] >= 1 || uv[1] < 0 || uv[1] >= 1) continue;
        const cv::Point2d p = picturePosition(uv, blender[i]);
        cv::Vec3d v;
        if (!lenses[i].direction(p.x, p.y, v)) continue;  // beyond the rim by a rounding
        ++seen;
        worst = std::max(worst, angleDeg(v, cv::Vec3d(sphere.at<cv::Vec3f>(r, c))));
      }
    EXPECT_GT(seen, 720 * 360 / 4);
    EXPECT_LT(worst, 0.005) << "degrees (a panorama pixel is 0.5)";
  }
}

// Known answer: the lens pictures of a frame, stitched through the lookup maps, give the
// scene at that frame; the scene a few frames later differs visibly.
TEST(SampleGeometry, StitchedPicturesReproduceTheTurningScene) {
  const Scene scene(3);
  const std::vector<LensView> lenses = rigLenses(orv_test::kSixLensRig);
  const std::vector<BlenderLens> blender = blenderLenses();
  const cv::Mat rays = cameraRays(lenses[0]);
  const cv::Mat sphere = sphereMap(1024, 512);
  for (int frame : {0, 9}) {
    const cv::Mat truth = sceneAt(scene, sphere, frame), later = sceneAt(scene, sphere, frame + 10);
    for (int i : {0, 2, 4}) {
      SCOPED_TRACE("lens " + std::to_string(i) + ", frame " + std::to_string(frame));
      const LensRenderer renderer(lenses[i], rays, scene);
      cv::Mat picture;
      renderer.render(frame, picture);
      ASSERT_EQ(picture.size(), cv::Size(2560, 1440));
      ASSERT_EQ(picture.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0)) << "outside the image circle";

      const cv::Mat map = lensMap(blender[i], sphere);
      cv::Mat positions(map.size(), CV_32FC2), covered(map.size(), CV_8U, cv::Scalar(0));
      for (int r = 0; r < map.rows; ++r)
        for (int c = 0; c < map.cols; ++c) {
          const cv::Vec2f uv = map.at<cv::Vec2f>(r, c);
          const cv::Point2d p = picturePosition(uv, blender[i]);
          positions.at<cv::Vec2f>(r, c) = cv::Vec2f(static_cast<float>(p.x), static_cast<float>(p.y));
          // Well inside the circle and the picture.
          const bool inside = uv[0] >= 0 && std::hypot(p.x - 1280, p.y - 720) < 1100 && p.y > 2 &&
                              p.y < 1437;
          covered.at<uchar>(r, c) = inside ? 255 : 0;
        }
      cv::Mat stitched;
      cv::remap(picture, stitched, positions, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      ASSERT_GT(cv::countNonZero(covered), 1024 * 512 / 8);
      const double error = cv::mean(cv::abs(cv::Mat(stitched - truth)) + cv::abs(cv::Mat(truth - stitched)), covered)[0];
      const double moved = cv::mean(cv::abs(cv::Mat(stitched - later)) + cv::abs(cv::Mat(later - stitched)), covered)[0];
      EXPECT_LT(error, 5.0) << "mean absolute difference, blue channel";
      EXPECT_GT(moved, 5 * error);
    }
  }
}

// ---- The program ----------------------------------------------------------------------------

// Six recordings that the demultiplexer reads back: H.264 High, 2560x1440, 30 fps, the frame
// count asked for, a key frame first.
TEST(SampleProgram, WritesSixRecordingsTheDemultiplexerReads) {
  TempDir dir(kAwkwardName);
  const fs::path out = dir.path() / "new" / "sample";  // created by the program
  const RunResult r = runMaker("--frames 3 --seed 7 -o " + orv_test::shellQuoted(out.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (int i = 0; i < kLensCount; ++i) {
    SCOPED_TRACE("lens " + std::to_string(i));
    const std::string path = recordingPath(out.string(), i);
    orv_demux demux;
    ASSERT_EQ(demux.open(path.c_str(), true, nullptr), 0);
    orv_demux_param param{};
    demux.get_param(param);
    EXPECT_TRUE(param.has_video);
    EXPECT_FALSE(param.has_audio);
    EXPECT_EQ(param.width, 2560u);
    EXPECT_EQ(param.height, 1440u);
    EXPECT_NEAR(param.fps, 30.0, 1e-6);
    EXPECT_EQ(param.video_frames, 3);
    ASSERT_GE(param.sps_len, 2u);
    EXPECT_EQ(param.sps[0] & 0x1f, 7) << "an H.264 sequence parameter set";
    EXPECT_EQ(param.sps[1], 100) << "High profile";
    EXPECT_GT(param.pps_len, 0u);
    int frames = 0;
    std::shared_ptr<orv_demux_frame> frame;
    int result;
    while ((result = demux.get_next_frame(frame)) == 0) {
      if (frame->type != orv_demux_frame::TYPE_VIDEO) continue;
      if (frames == 0) {
        EXPECT_TRUE(frame->key);
      }
      EXPECT_NEAR(frame->pts, frames * 1000000.0 / 30, 1.0);
      ++frames;
    }
    EXPECT_EQ(result, orv_demux::END_OF_FILE);
    EXPECT_EQ(frames, 3);
  }

  // The first pictures decode to what the renderer draws for frame 0 of that seed.
  const Scene scene(7);
  const std::vector<LensView> lenses = rigLenses(orv_test::kSixLensRig);
  const cv::Mat rays = cameraRays(lenses[0]);
  for (int i : {1, 4}) {
    SCOPED_TRACE("lens " + std::to_string(i));
    const cv::Mat decoded = firstPicture(recordingPath(out.string(), i));
    ASSERT_EQ(decoded.size(), cv::Size(2560, 1440));
    cv::Mat rendered, i420, expected;
    LensRenderer(lenses[i], rays, scene).render(0, rendered);
    cv::cvtColor(rendered, i420, cv::COLOR_BGR2YUV_I420);  // what the encoder was given
    cv::cvtColor(i420, expected, cv::COLOR_YUV2BGR_I420);
    EXPECT_GT(cv::PSNR(decoded, expected), 32.0) << "dB";
  }
}

TEST(SampleProgram, BadArgumentsGiveUsageAndExitCode2) {
  TempDir dir(kAwkwardName);
  const std::string out = orv_test::shellQuoted((dir.path() / "s").string());
  const struct {
    std::string args, says;
  } cases[] = {
      {"", "no output directory"},
      {"--frames 3", "no output directory"},
      {"-o " + out + " --frames 0", "bad frame count '0'"},
      {"-o " + out + " --frames 12x", "bad frame count '12x'"},
      {"-o " + out + " -n -4", "bad frame count '-4'"},
      {"-o " + out + " --frames 100001", "bad frame count"},
      {"-o " + out + " --seed abc", "bad seed 'abc'"},
      {"-o " + out + " --seed 99999999999999999999", "bad seed"},
      {"-o " + out + " --colour red", "unknown option '--colour'"},
      {"-o " + out + " -x", "unknown option '-x'"},
      {"-o " + out + " extra", "unexpected argument 'extra'"},
      {"-o", "option '-o' needs a value"},
      {"-o " + out + " --frames", "option '--frames' needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = runMaker(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("orv_make_sample: " + c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: orv_make_sample"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "s")) << "nothing written on a usage error";

  const RunResult help = runMaker("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: orv_make_sample -o DIR"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST(SampleProgram, UnwritableDirectoryIsAClearError) {
  TempDir dir(kAwkwardName);
  const fs::path file = dir.path() / "plain";
  std::ofstream(file) << "not a directory";
  // A directory below a plain file can be neither created nor written, even by root.
  RunResult r = runMaker("-n 2 -o " + orv_test::shellQuoted((file / "sample").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("orv_make_sample: cannot create output directory '" + (file / "sample").string() + "'"),
            std::string::npos)
      << r.err;
  r = runMaker("-n 2 -o " + orv_test::shellQuoted(file.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'" + file.string() + "': Not a directory"), std::string::npos) << r.err;
  EXPECT_EQ(readText(file), "not a directory");

  if (geteuid() != 0) {
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    r = runMaker("-n 2 -o " + orv_test::shellQuoted(locked.string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write '" + recordingPath(locked.string(), 0) + "': Permission denied"),
              std::string::npos)
        << r.err;
    fs::permissions(locked, fs::perms::owner_all);
  }

  // The muxer would take a path holding "udp" for a network stream.
  const fs::path streamy = dir.path() / "udp_sample";
  r = runMaker("-n 2 -o " + orv_test::shellQuoted(streamy.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("stream URL"), std::string::npos) << r.err;
}

}  // namespace
