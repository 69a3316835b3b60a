/*
 * Builds a sample recording for a six-lens rig. An equirectangular test scene turns a little each
 * frame; it is seen through every calibrated fisheye lens and encoded as H.264 into one MP4 file
 * per lens. makeSample checks and pre-creates the output files, draws the Scene once, reads the
 * lenses with rigLenses and computes each lens's camera rays, sharing them between lenses of equal
 * intrinsics. Worker threads then take one lens at a time. A LensRenderer turns the rays into
 * fixed scene positions, and every frame shifts those horizontally, remaps the scene, converts it
 * to I420 and feeds an H264Recorder. The scene, lenses and rays are only read by the workers;
 * errors are kept per lens and rethrown after every thread has joined.
 */
#include "SampleMaker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "CameraParams.h"
#include "media/ffutil.h"
#include "media/orvmux.h"
#include "rig_strings.h"

namespace orv_sample {

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- scene ---------------------------------------------------------------------------------

// Smooth noise in [-1, 1] of `cells` by `cells / 2` random values, stretched over a width by
// height image with cubic interpolation; it wraps around horizontally without a seam.
cv::Mat wrappedNoise(cv::RNG& rng, int cells, int width, int height) {
  // Two cells of padding give cubic interpolation its neighbours at the borders. Rows are
  // reflected because top and bottom do not meet; columns are wrapped so the left and right ends
  // continue each other.
  const int pad = 2;
  cv::Mat low(cells / 2, cells, CV_32F);
  rng.fill(low, cv::RNG::UNIFORM, -1.0, 1.0);
  cv::Mat padded;
  cv::copyMakeBorder(low, padded, pad, pad, 0, 0, cv::BORDER_REFLECT);
  cv::copyMakeBorder(padded, padded, 0, 0, pad, pad, cv::BORDER_WRAP);
  // Integer scale factors, e.g. width 1024 and height 512 with 64 cells give fx = 16 and fy = 512
  // / 32 = 16. The padded 36 by 68 grid grows to 576 by 1088, and the crop starts at (32, 32).
  const int fx = width / cells, fy = height / (cells / 2);
  cv::Mat big;
  cv::resize(padded, big, cv::Size(padded.cols * fx, padded.rows * fy), 0, 0, cv::INTER_CUBIC);
  return big(cv::Rect(pad * fx, pad * fy, width, height)).clone();
}

// Twelve sector hues, each in a light and a dark shade for alternating 30-degree latitude
// bands.
cv::Vec3f sectorColour(int sector, int band) {
  // OpenCV's 8-bit hue runs from 0 to 179, so sector * 15 spreads the twelve sectors over 0 to
  // 165. Odd bands get value 215 and even bands 165.
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(sector * 15, 170, band % 2 ? 215 : 165)), bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  return cv::Vec3f(bgr.at<cv::Vec3b>(0, 0));
}

void drawLabels(cv::Mat& image) {
  const int W = Scene::kWidth, H = Scene::kHeight;
  for (int azimuth = 0; azimuth < 360; azimuth += 30) {
    // Column of the meridian at this azimuth; labels sit just beside it.
    const int x = static_cast<int>(std::lround((360 - azimuth) % 360 * W / 360.0));
    for (int latitude : {-45, 0, 45}) {
      // Latitude +90 is row 0 and -90 is row H - 1.
      const int y = static_cast<int>(std::lround((90 - latitude) / 180.0 * (H - 1)));
      const std::string text = std::to_string(azimuth) + (latitude > 0 ? "N" : latitude < 0 ? "S" : "");
      // Capping x at W - 200 keeps labels near the right edge inside the image.
      const cv::Point at(std::min(x + 14, W - 200), y - 14);
      // A thick light stroke under a thin dark one gives outlined text that reads on both light
      // and dark parts of the scene.
      cv::putText(image, text, at, cv::FONT_HERSHEY_DUPLEX, 2.2, cv::Scalar::all(255), 9, cv::LINE_AA);
      cv::putText(image, text, at, cv::FONT_HERSHEY_DUPLEX, 2.2, cv::Scalar::all(20), 3, cv::LINE_AA);
    }
  }
}

// ---- H.264 in MP4 --------------------------------------------------------------------------

// The muxer picks its container by words in the URL; a file path holding one of them would not
// become an MP4 file.
const char* const kStreamWords[] = {"rtmp", "udp", "tcp", "m3u8", "rtsp", "mpd"};

std::string avError(int code) { return ffutil::err2str(code); }

struct CodecContextFree {
  // The free functions take the address of a pointer, so each deleter passes the address of its
  // own copy.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Encodes I420 pictures with libx264 (High profile, no B frames, an IDR every second) and
// writes them into an MP4 file through the project's muxer.
class H264Recorder {
 public:
  // The encoder is set up and opened before the muxer. The global-header flag makes avcodec_open2
  // fill extradata with the parameter sets, and the muxer is given that as video_config.
  H264Recorder(const std::string& path, int width, int height) : path_(path) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw std::runtime_error("the libx264 encoder is not available");
    ctx_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!ctx_ || !frame_ || !packet_) throw std::runtime_error("out of memory");
    AVCodecContext* c = ctx_.get();
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, kFps};
    c->framerate = AVRational{kFps, 1};
    // One GOP per kFps frames puts a keyframe every second, since time_base is 1 / kFps.
    c->gop_size = kFps;
    c->max_b_frames = 0;
    c->thread_count = 1;  // the lenses already run in parallel
    // Every frame fits well inside a 2 MiB decoder input buffer.
    c->rc_max_rate = 20000000;
    c->rc_buffer_size = 10000000;
    c->color_range = AVCOL_RANGE_MPEG;  // OpenCV's I420 is BT.601 video range
    c->colorspace = AVCOL_SPC_BT470BG;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // SPS and PPS into the MP4 sample description
    av_opt_set(c->priv_data, "preset", "superfast", 0);
    av_opt_set(c->priv_data, "profile", "high", 0);
    av_opt_set(c->priv_data, "crf", "20", 0);
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0) throw std::runtime_error("cannot open the libx264 encoder: " + avError(ret));

    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    // Alignment 0 lets libavutil choose it, so linesize can exceed the width; write therefore
    // copies row by row.
    if ((ret = av_frame_get_buffer(frame_.get(), 0)) < 0)
      throw std::runtime_error("cannot allocate a picture: " + avError(ret));

    orv_mux_param param;
    param.has_video = true;
    param.video_mime = "video/avc";
    param.width = static_cast<uint32_t>(width);
    param.height = static_cast<uint32_t>(height);
    param.video_timescale = kFps;
    param.video_config = c->extradata;
    param.video_config_len = c->extradata_size;
    // A nonzero return from open is failure; the encoder already opened is released by the
    // unique_ptr when the exception leaves the constructor.
    if (mux_.open(param, path.c_str()) != 0)
      throw std::runtime_error("cannot open '" + path + "' for writing MP4");
  }

  // One picture: width by height * 3 / 2 bytes of CV_8UC1, Y then U then V.
  void write(const cv::Mat& i420, int64_t index) {
    // Precondition: one continuous CV_8UC1 block, w wide and h * 3 / 2 rows, holding the Y plane
    // and then the quarter-size U and V planes, e.g. 1620 rows for a 1080-row picture.
    const int w = ctx_->width, h = ctx_->height;
    CV_Assert(i420.type() == CV_8UC1 && i420.cols == w && i420.rows == h * 3 / 2 && i420.isContinuous());
    // The encoder may still reference the buffers sent last time; making the frame writable gives
    // fresh buffers in that case, so the copy below cannot alter a queued picture.
    int ret = av_frame_make_writable(frame_.get());
    if (ret < 0) throw std::runtime_error("cannot write a picture: " + avError(ret));
    const uint8_t* src = i420.data;
    const int widths[3] = {w, w / 2, w / 2}, heights[3] = {h, h / 2, h / 2};
    // src advances by the plane's width each row, so it walks Y, then U, then V straight through
    // the packed input. Frame rows are linesize apart instead.
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < heights[p]; ++y, src += widths[p])
        std::memcpy(frame_->data[p] + static_cast<ptrdiff_t>(y) * frame_->linesize[p], src, widths[p]);
    // The frame index is the pts, in the 1 / kFps time base.
    frame_->pts = index;
    if ((ret = avcodec_send_frame(ctx_.get(), frame_.get())) < 0)
      throw std::runtime_error("encoding '" + path_ + "' failed: " + avError(ret));
    drain();
  }

  // Flushes the encoder and completes the file.
  void finish() {
    // A null frame puts the encoder into draining mode; drain then writes the held-back packets
    // until it reports AVERROR_EOF.
    const int ret = avcodec_send_frame(ctx_.get(), nullptr);
    if (ret < 0) throw std::runtime_error("encoding '" + path_ + "' failed: " + avError(ret));
    drain();
    mux_.close();
    std::error_code ec;
    // makeSample creates each file empty beforehand, so a size of zero, or no size at all, means
    // nothing reached the file.
    if (std::filesystem::file_size(path_, ec) == 0 || ec)
      throw std::runtime_error("'" + path_ + "' was not written");
  }

 private:
  // Writes every packet ready now. EAGAIN means the encoder needs more input and EOF means it is
  // fully flushed; any other code is an encoding error.
  void drain() {
    int ret;
    while ((ret = avcodec_receive_packet(ctx_.get(), packet_.get())) == 0) {
      orv_mux_frame f;
      f.data = packet_->data;
      f.length = static_cast<uint32_t>(packet_->size);
      f.pts = packet_->pts;
      f.dts = packet_->dts;
      // A duration of 1 in the kFps timescale is one frame.
      f.duration = 1;
      f.type = orv_mux_frame::TYPE_VIDEO;
      f.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      const int written = mux_.write(f);
      // The packet is unreferenced before the write result is checked, so it is reusable next
      // round whatever happened.
      av_packet_unref(packet_.get());
      if (written != 0) throw std::runtime_error("cannot write a frame to '" + path_ + "'");
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
      throw std::runtime_error("encoding '" + path_ + "' failed: " + avError(ret));
  }

  std::string path_;
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  orv_mux mux_;  // closed first: the trailer is written before the encoder goes
};

bool sameIntrinsics(const LensView& a, const LensView& b) {
  // makeSample uses this test to let two lenses share one ray image.
  return a.calibSize == b.calibSize && a.camera.center == b.camera.center &&
         a.camera.lensType == b.camera.lensType && a.camera.scale == b.camera.scale &&
         a.radius == b.radius;
}

}  // namespace

std::string recordingPath(const std::string& dir, int index) {
  // E.g. directory "out" and index 2 give "out/origin_2.mp4".
  return dir + "/origin_" + std::to_string(index) + ".mp4";
}

// ---- Scene ---------------------------------------------------------------------------------

Scene::Scene(std::uint64_t seed) {
  const int W = kWidth, H = kHeight;
  cv::RNG rng(seed);
  // Three noise layers with cell sizes falling from coarse to fine; their sum is the texture added
  // to each sector colour.
  const cv::Mat coarse = wrappedNoise(rng, 64, W, H);   // blotches of 64 pixels
  const cv::Mat medium = wrappedNoise(rng, 512, W, H);  // 8 pixels
  const cv::Mat fine = wrappedNoise(rng, 2048, W, H);   // 2 pixels

  cv::Vec3f colours[12][6];
  for (int s = 0; s < 12; ++s)
    for (int b = 0; b < 6; ++b) colours[s][b] = sectorColour(s, b);

  // One extra column: column W repeats column 0, so linear sampling at x between W - 1 and W
  // blends across the wrap seam.
  image_.create(H, W + 1, CV_8UC3);
  // 36 meridians and 18 parallels, 10 degrees apart; every third one, that is every 30 degrees, is
  // a major line.
  const double meridianStep = W / 36.0, parallelStep = (H - 1) / 18.0;
  cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const double latitude = 90 - y * 180.0 / (H - 1);
      // Bands count 30-degree steps from the south pole; latitude +90 would give 6 and is capped
      // at 5.
      const int band = std::min(5, static_cast<int>((latitude + 90) / 30));
      // Distance in rows to the nearest parallel; dx below does the same for meridians.
      const double dy = std::abs(y - std::round(y / parallelStep) * parallelStep);
      const bool major = std::lround(y / parallelStep) % 3 == 0;
      const float* c = coarse.ptr<float>(y);
      const float* m = medium.ptr<float>(y);
      const float* f = fine.ptr<float>(y);
      cv::Vec3b* out = image_.ptr<cv::Vec3b>(y);
      for (int x = 0; x < W; ++x) {
        // x = 0 gives fmod(360, 360) = 0, so azimuth lies in [0, 360).
        const double azimuth = std::fmod(360.0 - x * 360.0 / W, 360.0);
        const int sector = std::min(11, static_cast<int>(azimuth / 30));
        const float texture = 30 * c[x] + 35 * m[x] + 12 * f[x];
        cv::Vec3f v = colours[sector][band] * (1 + 0.25f * c[x]) + cv::Vec3f::all(texture);
        const double dx = std::abs(x - std::round(x / meridianStep) * meridianStep);
        const bool majorMeridian = std::lround(x / meridianStep) % 3 == 0;
        // Major lines are painted light within 3 pixels. Any line, major or minor, darkens the
        // colour to a quarter within 1.5 pixels.
        if ((majorMeridian && dx < 3) || (major && dy < 3))
          v = cv::Vec3f::all(240);
        else if (dx < 1.5 || dy < 1.5)
          v *= 0.25f;
        out[x] = cv::Vec3b(cv::saturate_cast<uchar>(v[0]), cv::saturate_cast<uchar>(v[1]),
                           cv::saturate_cast<uchar>(v[2]));
      }
    }
  });
  // Labels are drawn on the first W columns before column 0 is copied into column W, so the seam
  // column matches its twin.
  cv::Mat body = image_.colRange(0, W);
  drawLabels(body);
  image_.col(0).copyTo(image_.col(W));
}

// Polar angle is measured from +z and becomes the row, polar / pi * (H - 1). Azimuth is brought
// into [0, 2 pi) and mirrored so it grows leftwards. E.g. v = (0, 1, 0) has azimuth pi/2, giving x
// = 0.75 W and row (H - 1) / 2. Azimuth 0 would give W and wraps to 0.
cv::Point2d Scene::position(const cv::Vec3d& v) {
  const double polar = std::acos(std::max(-1.0, std::min(1.0, v[2])));
  double azimuth = std::atan2(v[1], v[0]);
  if (azimuth < 0) azimuth += 2 * kPi;
  double x = (2 * kPi - azimuth) / (2 * kPi) * kWidth;
  if (x >= kWidth) x -= kWidth;
  return {x, polar / kPi * (kHeight - 1)};
}

double Scene::shift(int frame) {
  // The scene turns kTurnPerFrame degrees per frame; the shift is that turn in columns, reduced
  // into [0, kWidth).
  return std::fmod(frame * kTurnPerFrame / 360.0 * kWidth, static_cast<double>(kWidth));
}

// ---- Lenses --------------------------------------------------------------------------------

bool LensView::cameraRay(double px, double py, cv::Vec3d& d) const {
  const double X = px, Y = py;
  // Pixels outside the image circle, and pixels whose ray is not finite, have no direction.
  if (std::hypot(X - camera.center.x, Y - camera.center.y) > radius) return false;
  cv::Point3d ray;
  camera.toRay(cv::Point2d(X, Y), ray);
  if (!std::isfinite(ray.x) || !std::isfinite(ray.y) || !std::isfinite(ray.z)) return false;
  d = cv::Vec3d(ray.x, ray.y, ray.z);
  return true;
}

bool LensView::direction(double px, double py, cv::Vec3d& v) const {
  cv::Vec3d d;
  if (!cameraRay(px, py, d)) return false;
  v = toWorld * d;
  return true;
}

std::vector<LensView> rigLenses(const std::string& offset) {
  std::vector<orv::tagFisheyeIntrincParams<double>> intrinsics;
  std::vector<orv::tagExtrincParams<double>> extrinsics;
  std::vector<cv::Size> sizes;
  // fromString returns the lens count, with one entry per lens in each vector.
  const int n = orv::fromString(offset, intrinsics, extrinsics, sizes);
  if (n <= 0) throw std::runtime_error("the rig's offset string cannot be read");
  // The blenders turn world directions into lens i's frame by Ry(90) M, M = Ry(pitch) Rz(yaw)
  // Rx(roll), the record's rotation without its rig fix-up.
  const cv::Matx33d quarterTurnY(0, 0, 1, 0, 1, 0, -1, 0, 0);
  std::vector<LensView> lenses;
  for (int i = 0; i < n; ++i) {
    cv::Matx33d M;
    extrinsics[i].getRefinedRotation(M.val, intrinsics[i].lensType, intrinsics[i].version);
    LensView lens;
    lens.camera = orv::FisheyeCamera<double>(intrinsics[i]);
    lens.calibSize = sizes[i];
    lens.radius = intrinsics[i].radius;
    // The transpose of a rotation is its inverse, so toWorld takes camera-frame rays back to world
    // directions.
    lens.toWorld = (quarterTurnY * M).t();
    lenses.push_back(lens);
  }
  return lenses;
}

cv::Mat cameraRays(const LensView& lens) {
  // The off-axis angle of a pixel depends on its distance from the circle centre only: the
  // camera model gives it on a grid of radii 1/16 pixel apart (a few ten thousand calls
  // instead of one per pixel), and each pixel interpolates between two grid points.
  const double step = 1.0 / 16;
  const cv::Point2d centre = lens.camera.center;
  // ceil(radius / step) + 2 entries keep angles[k + 1] valid for r = radius; e.g. radius 900 gives
  // 14402. Entries past the radius repeat the angle at the radius through the min below.
  std::vector<double> angles(static_cast<size_t>(std::ceil(lens.radius / step)) + 2);
  for (size_t k = 0; k < angles.size(); ++k) {
    const double r = std::min(k * step, lens.radius);
    cv::Point3d ray;
    lens.camera.toRay(cv::Point2d(centre.x + r, centre.y), ray);
    // The angle between the ray and the optical axis.
    angles[k] = std::atan2(std::hypot(ray.x, ray.y), ray.z);
  }

  cv::Mat rays(lens.calibSize, CV_32FC3);
  cv::parallel_for_(cv::Range(0, rays.rows), [&](const cv::Range& rows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int y = rows.start; y < rows.end; ++y) {
      cv::Vec3f* out = rays.ptr<cv::Vec3f>(y);
      const double dy = y - centre.y;
      for (int x = 0; x < rays.cols; ++x) {
        const double dx = x - centre.x, r = std::hypot(dx, dy);
        // Written as a negation so a NaN distance is also treated as outside; NaN rays mark pixels
        // with no view, which LensRenderer tests for.
        if (!(r <= lens.radius)) {
          out[x] = cv::Vec3f(nan, nan, nan);
          continue;
        }
        const double t = r / step;
        const size_t k = static_cast<size_t>(t);
        const double a = angles[k] + (t - k) * (angles[k + 1] - angles[k]);
        // Scaling (dx, dy) by sin(a) / r gives it length sin(a), so the ray is a unit vector. At
        // the centre r is 0, and the ray runs along the axis with cos(a) = 1.
        const double s = r > 0 ? std::sin(a) / r : 0;
        out[x] = cv::Vec3f(cv::Vec3d(s * dx, s * dy, std::cos(a)));
      }
    }
  });
  return rays;
}

// ---- Rendering -----------------------------------------------------------------------------

LensRenderer::LensRenderer(const LensView& lens, const cv::Mat& rays, const Scene& scene)
    : scene_(scene), positions_(rays.size(), CV_32FC2) {
  // Precondition: one ray per pixel of the lens's calibration size.
  CV_Assert(rays.type() == CV_32FC3 && rays.size() == lens.calibSize);
  cv::parallel_for_(cv::Range(0, rays.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const cv::Vec3f* in = rays.ptr<cv::Vec3f>(y);
      cv::Vec2f* out = positions_.ptr<cv::Vec2f>(y);
      for (int x = 0; x < rays.cols; ++x) {
        if (std::isnan(in[x][0])) {
          // (-1, -1) lies outside the scene image, so remap's constant border paints these pixels
          // black.
          out[x] = cv::Vec2f(-1, -1);
          continue;
        }
        cv::Vec3d v = lens.toWorld * cv::Vec3d(in[x]);
        // Normalised because Scene::position takes v[2] as the cosine of the polar angle.
        v /= cv::norm(v);
        const cv::Point2d p = Scene::position(v);
        out[x] = cv::Vec2f(static_cast<float>(p.x), static_cast<float>(p.y));
      }
    }
  });
}

// Positions stay fixed; each frame only adds the scene's shift to x and wraps it. Remapping in
// bands of 32 rows keeps the per-frame map buffer to one band.
void LensRenderer::render(int frame, cv::Mat& bgr) const {
  bgr.create(positions_.size(), CV_8UC3);
  const float shift = static_cast<float>(Scene::shift(frame));
  const float width = static_cast<float>(Scene::kWidth);
  const int band = 32;
  cv::Mat map(band, positions_.cols, CV_32FC2);
  for (int y0 = 0; y0 < positions_.rows; y0 += band) {
    const int rows = std::min(band, positions_.rows - y0);
    for (int y = 0; y < rows; ++y) {
      const cv::Vec2f* in = positions_.ptr<cv::Vec2f>(y0 + y);
      cv::Vec2f* out = map.ptr<cv::Vec2f>(y);
      for (int x = 0; x < positions_.cols; ++x) {
        cv::Vec2f p = in[x];
        // The -1 markers are left unshifted so they keep sampling the black border.
        if (p[0] >= 0) {
          p[0] += shift;
          // One subtraction is enough: x is in [0, W) and the shift is in [0, W), so the sum is
          // below 2W.
          if (p[0] >= width) p[0] -= width;
        }
        out[x] = p;
      }
    }
    cv::Mat dst = bgr.rowRange(y0, y0 + rows);
    cv::remap(scene_.image(), dst, map.rowRange(0, rows), cv::noArray(), cv::INTER_LINEAR,
              cv::BORDER_CONSTANT, cv::Scalar::all(0));
  }
}

// ---- The sample ----------------------------------------------------------------------------

namespace {

// Renders and encodes the recording of one lens.
void writeRecording(const LensView& lens, const cv::Mat& rays, const Scene& scene,
                    const std::string& path, int frames) {
  const LensRenderer renderer(lens, rays, scene);
  H264Recorder recorder(path, lens.calibSize.width, lens.calibSize.height);
  cv::Mat bgr, i420;
  for (int t = 0; t < frames; ++t) {
    renderer.render(t, bgr);
    // I420 gives the h * 3 / 2-row single-channel layout that H264Recorder::write asserts.
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    recorder.write(i420, t);
  }
  recorder.finish();
}

}  // namespace

void makeSample(const SampleOptions& options) {
  namespace fs = std::filesystem;
  if (options.frames < 1) throw std::runtime_error("the frame count must be at least 1");
  if (options.outDir.empty()) throw std::runtime_error("no output directory given");

  std::error_code ec;
  fs::create_directories(options.outDir, ec);
  if (ec) throw std::runtime_error("cannot create output directory '" + options.outDir + "': " + ec.message());
  if (!fs::is_directory(options.outDir, ec))
    throw std::runtime_error("'" + options.outDir + "' is not a directory");

  // Every output file is opened for writing before any rendering, so an unwritable directory or a
  // path the muxer would read as a stream fails at once.
  std::vector<std::string> paths;
  for (int i = 0; i < kLensCount; ++i) {
    const std::string path = recordingPath(options.outDir, i);
    for (const char* word : kStreamWords)
      if (path.find(word) != std::string::npos)
        throw std::runtime_error("cannot write '" + path + "': the muxer takes a path holding \"" +
                                 word + "\" for a stream URL; choose another directory");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
    std::fclose(f);
    paths.push_back(path);
  }

  const Scene scene(options.seed);
  const std::vector<LensView> lenses = rigLenses(orv_test::kSixLensRig);
  if (static_cast<int>(lenses.size()) != kLensCount)
    throw std::runtime_error("the rig does not have six lenses");
  // Lenses of equal intrinsics share their rays.
  std::vector<cv::Mat> rays(kLensCount);
  for (int i = 0; i < kLensCount; ++i) {
    // The first earlier lens with equal intrinsics lends its rays; cv::Mat assignment shares the
    // same data rather than recomputing it.
    for (int j = 0; j < i && rays[i].empty(); ++j)
      if (sameIntrinsics(lenses[i], lenses[j])) rays[i] = rays[j];
    if (rays[i].empty()) rays[i] = cameraRays(lenses[i]);
  }

  // One worker per processor, at most one per lens; each takes the next lens not yet taken and
  // holds one encoder at a time.
  std::vector<std::string> errors(kLensCount);
  std::atomic<int> nextLens{0};
  // cv::getNumberOfCPUs bounds the thread count, with at least one thread and never more than the
  // lens count.
  const int workerCount = std::max(1, std::min(kLensCount, cv::getNumberOfCPUs()));
  std::vector<std::thread> workers;
  for (int w = 0; w < workerCount; ++w)
    workers.emplace_back([&] {
      // The atomic post-increment hands each lens index to exactly one worker; a worker stops once
      // it draws kLensCount or more.
      for (int i; (i = nextLens++) < kLensCount;) {
        try {
          writeRecording(lenses[i], rays[i], scene, paths[i], options.frames);
        } catch (const std::exception& e) {
          // Each worker writes only the errors slot of the lens it drew, so the vector needs no
          // lock.
          errors[i] = e.what();
        }
      }
    });
  for (std::thread& w : workers) w.join();
  // After every worker has joined, the first error in lens order is rethrown and any later ones
  // are not reported.
  for (const std::string& e : errors)
    if (!e.empty()) throw std::runtime_error(e);
}

}  // namespace orv_sample
