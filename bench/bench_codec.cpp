// The decoder and encoder chains of `stitcher` against FFmpeg doing the same job.
//
// Decode: a 2560x1440 H.264 recording (MP4) through nv_video_dec (demultiplexed with
// libavformat, as the pipeline's demultiplexer does), against `ffmpeg -i file -f null -`.
// Encode: 3840x1920 raw pictures through nv_video_enc into an H.264 file, against ffmpeg with
// libx264 at the encoder's settings (High, level 5.1, 20 Mbit/s variable with a 1.2x peak and a
// rate buffer of three quarters of the 2 MiB output buffer, IDR every 30, no B-frames, one
// reference, preset veryfast). Both sides use their default (automatic) thread counts.
// Each iteration runs both and reports the time ratio (ours / ffmpeg):
//   build/bench/bench_codec --benchmark_repetitions=5 --benchmark_counters_tabular=true
// The media are made once with ffmpeg in $TMPDIR/orv_bench_codec (about 400 MB).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "stitcher/nv_video_dec.h"
#include "stitcher/nv_video_enc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDecodeWidth = 2560, kDecodeHeight = 1440, kDecodeFrames = 150;
constexpr int kEncodeWidth = 3840, kEncodeHeight = 1920, kEncodeFrames = 30;
constexpr uint32_t kEncodeBitrate = 20000000;

std::string dataDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv_bench_codec";
  mkdir(dir.c_str(), 0755);
  return dir;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

double runSeconds(const std::string& cmd) {
  const Clock::time_point start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == 0 ? s : -1.0;
}

// Camera-like content: moving test pattern with temporal noise.
bool makeMedia(std::string& recording, std::string& raw) {
  av_log_set_level(AV_LOG_ERROR);
  const std::string dir = dataDir();
  recording = dir + "/lens_2560x1440.mp4";
  raw = dir + "/pano_3840x1920.yuv";
  char cmd[1024];
  if (!exists(recording)) {
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=30 -vf noise=alls=6:allf=t "
                  "-frames:v %d -c:v libx264 -preset veryfast -profile:v high -bf 0 -g 30 "
                  "-b:v 30M -pix_fmt yuv420p '%s'",
                  kDecodeWidth, kDecodeHeight, kDecodeFrames, recording.c_str());
    if (std::system(cmd) != 0) return false;
  }
  if (!exists(raw)) {
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=30 -vf noise=alls=6:allf=t "
                  "-frames:v %d -pix_fmt yuv420p -f rawvideo '%s'",
                  kEncodeWidth, kEncodeHeight, kEncodeFrames, raw.c_str());
    if (std::system(cmd) != 0) return false;
  }
  return true;
}

// Demultiplexes the recording and decodes it through the chain; returns the picture count.
int decodeChain(const std::string& path) {
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) != 0) return -1;
  avformat_find_stream_info(ic, nullptr);
  const int vs = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVBSFContext* bsf = nullptr;
  av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf);
  avcodec_parameters_copy(bsf->par_in, ic->streams[vs]->codecpar);
  av_bsf_init(bsf);

  nv_video_dec dec;
  if (dec.open("dec0", "h264") != 0) return -1;
  std::thread feeder([&] {
    AVPacket* pkt = av_packet_alloc();
    bool more = true;
    while (more) {
      NvBuffer* buf = nullptr;
      int r;
      while ((r = dec.dequeue_input_buff(buf, 20)) == -2) {
      }
      if (r != 0) break;
      buf->planes[0].bytesused = 0;  // end of stream unless a packet comes
      for (;;) {
        if (av_bsf_receive_packet(bsf, pkt) == 0) {
          if (static_cast<uint32_t>(pkt->size) > buf->planes[0].length) {  // cannot happen here
            av_packet_unref(pkt);
            more = false;
            break;
          }
          std::memcpy(buf->planes[0].data, pkt->data, pkt->size);
          buf->planes[0].bytesused = static_cast<uint32_t>(pkt->size);
          av_packet_unref(pkt);
          break;
        }
        if (av_read_frame(ic, pkt) < 0) {
          more = false;
          break;
        }
        if (pkt->stream_index == vs) av_bsf_send_packet(bsf, pkt);
        av_packet_unref(pkt);
      }
      dec.queue_input_buff(buf);
      if (buf->planes[0].bytesused == 0) more = false;
    }
    av_packet_free(&pkt);
  });
  int pictures = 0;
  for (;;) {
    NvBuffer* buf = nullptr;
    if (dec.dequeue_output_buff(buf, 0) != 0 || buf->planes[0].bytesused == 0) break;
    ++pictures;
    dec.queue_output_buff(buf);
  }
  feeder.join();
  dec.close();
  av_bsf_free(&bsf);
  avformat_close_input(&ic);
  return pictures;
}

// Encodes the raw pictures through the chain, reading each straight into its buffer.
int encodeChain(const std::string& raw, const std::string& out) {
  FILE* in = std::fopen(raw.c_str(), "rb");
  if (!in) return -1;
  nv_video_enc enc;
  enc.set_resolution(kEncodeWidth, kEncodeHeight);
  enc.set_bitrate(kEncodeBitrate);
  enc.set_out_filename(out);
  if (enc.open("enc", "h264") != 0) return -1;
  int frames = 0;
  for (; frames < kEncodeFrames; ++frames) {
    NvBuffer* buf = nullptr;
    if (enc.dequeue_input_buff(buf, 0) != 0) break;
    bool ok = true;
    for (uint32_t j = 0; j < 3 && ok; ++j) {
      NvBuffer::NvBufferPlane& p = buf->planes[j];
      for (uint32_t y = 0; y < p.fmt.height && ok; ++y)
        ok = std::fread(p.data + static_cast<size_t>(y) * p.fmt.stride, 1, p.fmt.width, in) == p.fmt.width;
      p.bytesused = p.fmt.stride * p.fmt.height;
    }
    if (!ok) break;
    enc.queue_intput_buff(buf);
  }
  enc.send_eos();
  enc.close();
  std::fclose(in);
  return frames;
}

void BM_Decode2560x1440(benchmark::State& state) {
  std::string recording, raw;
  if (!makeMedia(recording, raw)) {
    state.SkipWithError("cannot make the media with ffmpeg");
    return;
  }
  const std::string peer = "ffmpeg -v error -nostdin -i '" + recording + "' -f null - ";
  double ours = 0, theirs = 0;
  bool peer_first = false;  // alternate the order, so neither side always runs on a warm machine
  for (auto _ : state) {
    double f = peer_first ? runSeconds(peer) : 0;
    const Clock::time_point start = Clock::now();
    const int pictures = decodeChain(recording);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!peer_first) f = runSeconds(peer);
    peer_first = !peer_first;
    if (pictures != kDecodeFrames || f < 0) {
      state.SkipWithError("decode failed");
      return;
    }
    state.SetIterationTime(t);
    ours += t;
    theirs += f;
  }
  state.counters["ffmpeg_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / theirs;
  state.counters["fps"] = benchmark::Counter(double(kDecodeFrames) * state.iterations() / ours);
}
BENCHMARK(BM_Decode2560x1440)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_Encode3840x1920(benchmark::State& state) {
  std::string recording, raw;
  if (!makeMedia(recording, raw)) {
    state.SkipWithError("cannot make the media with ffmpeg");
    return;
  }
  const std::string dir = dataDir();
  const std::string out = dir + "/pano_ours.h264";
  char peer[1024];
  std::snprintf(peer, sizeof peer,
                "ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt yuv420p -s %dx%d -r 30 -i '%s' "
                "-c:v libx264 -preset veryfast -profile:v high -level 5.1 -b:v %u -g 30 -bf 0 "
                "-maxrate %u -bufsize %u -refs 1 -x264-params scenecut=0 -f h264 '%s/pano_ffmpeg.h264'",
                kEncodeWidth, kEncodeHeight, raw.c_str(), kEncodeBitrate, kEncodeBitrate / 5 * 6,
                2097152u * 6, dir.c_str());
  double ours = 0, theirs = 0;
  bool peer_first = false;
  for (auto _ : state) {
    double f = peer_first ? runSeconds(peer) : 0;
    const Clock::time_point start = Clock::now();
    const int frames = encodeChain(raw, out);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!peer_first) f = runSeconds(peer);
    peer_first = !peer_first;
    if (frames != kEncodeFrames || f < 0) {
      state.SkipWithError("encode failed");
      return;
    }
    state.SetIterationTime(t);
    ours += t;
    theirs += f;
  }
  state.counters["ffmpeg_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / theirs;
  state.counters["fps"] = benchmark::Counter(double(kEncodeFrames) * state.iterations() / ours);
}
BENCHMARK(BM_Encode3840x1920)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
