// The decoder and encoder chains of `stitcher` against FFmpeg doing the same job.
//
// Decode: the six 2560x1440 H.264 recordings of the sample (made once with the sample maker in
// $TMPDIR/orv_bench_sample, 30 frames each) through six nv_video_dec chains at the same time,
// as `stitcher` runs them: all six opened first, so that each decoder takes one thread
// (demultiplexed with libavformat, as the pipeline's demultiplexer does), against the same six
// files decoded with libavcodec directly, one decoder thread each (thread_count 1), on six
// threads. Each iteration runs both, alternating which goes first; counters: peer_ms, ratio
// (wall, ours / peer), cpu_ratio.
// Encode: 3840x1920 raw pictures through nv_video_enc into an H.264 file, against ffmpeg with
// libx264 at the encoder's settings (High, level 5.1, 20 Mbit/s variable with a 1.2x peak and a
// rate buffer of three quarters of the 2 MiB output buffer, IDR every 30, no B-frames, one
// reference, preset veryfast). Both sides use their default (automatic) thread counts; counters:
// ratio (wall, ours / peer), cpu_ratio (our process's CPU time against the peer process's).
//   build/bench/bench_codec --benchmark_repetitions=5 --benchmark_counters_tabular=true
// The encoder's media are made once with ffmpeg in $TMPDIR/orv_bench_codec (about 330 MB).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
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
#include "SampleMaker.h"
#include "bench_common.h"
#include "shell.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLenses = 6, kSampleFrames = 30;
constexpr int kEncodeWidth = 3840, kEncodeHeight = 1920, kEncodeFrames = 30;
constexpr uint32_t kEncodeBitrate = 20000000;

std::string tmpDir(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::string dataDir() { return tmpDir("orv_bench_codec"); }

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

double childrenCpuSeconds() {
  struct rusage r;
  getrusage(RUSAGE_CHILDREN, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// Runs a command: its wall and CPU seconds (wall -1 when it failed).
orv_bench::Times runCommand(const std::string& cmd) {
  const double cpu = childrenCpuSeconds();
  const Clock::time_point start = Clock::now();
  const int rc = std::system(cmd.c_str());
  orv_bench::Times t;
  t.wall = rc == 0 ? std::chrono::duration<double>(Clock::now() - start).count() : -1.0;
  t.cpu = childrenCpuSeconds() - cpu;
  return t;
}

// The six recordings of the sample, made once.
std::vector<std::string> recordings() {
  av_log_set_level(AV_LOG_ERROR);
  orv_sample::SampleOptions options;
  options.outDir = tmpDir("orv_bench_sample");
  options.frames = kSampleFrames;
  std::vector<std::string> paths;
  bool all = true;
  for (int i = 0; i < kLenses; ++i) {
    paths.push_back(orv_sample::recordingPath(options.outDir, i));
    all = all && exists(paths.back());
  }
  if (!all) orv_sample::makeSample(options);
  return paths;
}

// Camera-like content for the encoder: moving test pattern with temporal noise.
bool makeRaw(std::string& raw) {
  av_log_set_level(AV_LOG_ERROR);
  raw = dataDir() + "/pano_3840x1920.yuv";
  if (exists(raw)) return true;
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=30 -vf noise=alls=6:allf=t "
                "-frames:v %d -pix_fmt yuv420p -f rawvideo ",
                kEncodeWidth, kEncodeHeight, kEncodeFrames);
  return std::system((cmd + orv_test::shellQuoted(raw)).c_str()) == 0;
}

// A recording demultiplexed with libavformat into Annex B packets, as the pipeline's
// demultiplexer hands them out.
class Packets {
 public:
  explicit Packets(const std::string& path) {
    pkt_ = av_packet_alloc();
    if (avformat_open_input(&ic_, path.c_str(), nullptr, nullptr) != 0) return;
    avformat_find_stream_info(ic_, nullptr);
    vs_ = av_find_best_stream(ic_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs_ < 0) return;
    av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf_);
    avcodec_parameters_copy(bsf_->par_in, ic_->streams[vs_]->codecpar);
    ok_ = av_bsf_init(bsf_) == 0;
  }
  ~Packets() {
    av_packet_free(&pkt_);
    av_bsf_free(&bsf_);
    avformat_close_input(&ic_);
  }
  Packets(const Packets&) = delete;
  Packets& operator=(const Packets&) = delete;

  bool ok() const { return ok_; }
  const AVCodecParameters* parameters() const { return ic_->streams[vs_]->codecpar; }
  // The next packet (owned here until the next call), or nullptr at the end.
  AVPacket* next() {
    av_packet_unref(pkt_);
    for (;;) {
      if (av_bsf_receive_packet(bsf_, pkt_) == 0) return pkt_;
      if (av_read_frame(ic_, pkt_) < 0) return nullptr;
      if (pkt_->stream_index == vs_) av_bsf_send_packet(bsf_, pkt_);
      av_packet_unref(pkt_);
    }
  }

 private:
  AVFormatContext* ic_ = nullptr;
  AVBSFContext* bsf_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int vs_ = -1;
  bool ok_ = false;
};

// Our side: the recordings through six decoder chains, all opened before any is fed; returns
// the picture count of each.
std::vector<int> decodeChains(const std::vector<std::string>& paths) {
  const size_t n = paths.size();
  std::vector<std::unique_ptr<nv_video_dec>> decoders;
  for (size_t i = 0; i < n; ++i) {
    decoders.emplace_back(new nv_video_dec);
    if (decoders.back()->open("dec" + std::to_string(i), "h264") != 0) return {};
  }
  std::vector<int> pictures(n, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      nv_video_dec& dec = *decoders[i];
      Packets packets(paths[i]);
      std::thread feeder([&] {
        bool more = packets.ok();
        for (;;) {
          NvBuffer* buf = nullptr;
          int r;
          while ((r = dec.dequeue_input_buff(buf, 20)) == -2) {
          }
          if (r != 0) break;
          buf->planes[0].bytesused = 0;  // end of stream unless a packet comes
          if (AVPacket* pkt = more ? packets.next() : nullptr) {
            if (static_cast<uint32_t>(pkt->size) <= buf->planes[0].length) {
              std::memcpy(buf->planes[0].data, pkt->data, pkt->size);
              buf->planes[0].bytesused = static_cast<uint32_t>(pkt->size);
            }
          }
          dec.queue_input_buff(buf);
          if (buf->planes[0].bytesused == 0) break;
        }
      });
      int count = 0;
      for (;;) {
        NvBuffer* buf = nullptr;
        if (dec.dequeue_output_buff(buf, 0) != 0 || buf->planes[0].bytesused == 0) break;
        ++count;
        dec.queue_output_buff(buf);
      }
      feeder.join();
      pictures[i] = count;
    });
  for (std::thread& t : threads) t.join();
  for (auto& dec : decoders) dec->close();
  return pictures;
}

// The peer: the same recordings decoded with libavcodec, one decoder thread each, six threads.
std::vector<int> decodeDirect(const std::vector<std::string>& paths) {
  std::vector<int> pictures(paths.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < paths.size(); ++i)
    threads.emplace_back([&, i] {
      Packets packets(paths[i]);
      if (!packets.ok()) return;
      const AVCodec* codec = avcodec_find_decoder(packets.parameters()->codec_id);
      AVCodecContext* ctx = avcodec_alloc_context3(codec);
      AVFrame* frame = av_frame_alloc();
      avcodec_parameters_to_context(ctx, packets.parameters());
      ctx->thread_count = 1;
      int count = 0;
      if (avcodec_open2(ctx, codec, nullptr) == 0) {
        bool more = true;
        while (more) {
          AVPacket* pkt = packets.next();
          more = pkt != nullptr;
          if (avcodec_send_packet(ctx, pkt) < 0) break;
          while (avcodec_receive_frame(ctx, frame) == 0) ++count;
        }
      }
      av_frame_free(&frame);
      avcodec_free_context(&ctx);
      pictures[i] = count;
    });
  for (std::thread& t : threads) t.join();
  return pictures;
}

void BM_DecodeSix2560x1440(benchmark::State& state) {
  std::vector<std::string> paths;
  try {
    paths = recordings();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Both sides must decode every picture of every recording, every time; a run that does not
  // is counted (failed_runs) and reported, not hidden.
  const std::vector<int> want(paths.size(), kSampleFrames);
  int failed = 0;
  auto check = [&](const char* side, const std::vector<int>& got) {
    if (got == want) return;
    ++failed;
    std::fprintf(stderr, "%s decode lost pictures:", side);
    for (int n : got) std::fprintf(stderr, " %d", n);
    std::fprintf(stderr, " of %d each\n", kSampleFrames);
  };
  orv_bench::interleave(
      state, [&] { check("chain", decodeChains(paths)); }, [&] { check("direct", decodeDirect(paths)); });
  state.counters["failed_runs"] = failed;
  state.counters["fps"] = benchmark::Counter(double(kSampleFrames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeSix2560x1440)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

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

void BM_Encode3840x1920(benchmark::State& state) {
  std::string raw;
  if (!makeRaw(raw)) {
    state.SkipWithError("cannot make the media with ffmpeg");
    return;
  }
  const std::string dir = dataDir();
  const std::string out = dir + "/pano_ours.h264";
  char options[1024];
  std::snprintf(options, sizeof options,
                "-c:v libx264 -preset veryfast -profile:v high -level 5.1 -b:v %u -g 30 -bf 0 "
                "-maxrate %u -bufsize %u -refs 1 -x264-params scenecut=0 -f h264 ",
                kEncodeBitrate, kEncodeBitrate / 5 * 6, 2097152u * 6);
  const std::string peer = "ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(kEncodeWidth) +
                           "x" + std::to_string(kEncodeHeight) + " -r 30 -i " + orv_test::shellQuoted(raw) + " " +
                           options + orv_test::shellQuoted(dir + "/pano_ffmpeg.h264");
  double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
  bool peer_first = false;
  for (auto _ : state) {
    orv_bench::Times f;
    if (peer_first) f = runCommand(peer);
    int frames = 0;
    const orv_bench::Times t = orv_bench::timed([&] { frames = encodeChain(raw, out); });
    if (!peer_first) f = runCommand(peer);
    peer_first = !peer_first;
    if (frames != kEncodeFrames || f.wall < 0) {
      state.SkipWithError("encode failed");
      return;
    }
    state.SetIterationTime(t.wall);
    ours += t.wall;
    theirs += f.wall;
    ours_cpu += t.cpu;
    theirs_cpu += f.cpu;
  }
  state.counters["ffmpeg_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / theirs;
  state.counters["cpu_ratio"] = theirs_cpu > 0 ? ours_cpu / theirs_cpu : 0;
  state.counters["fps"] = benchmark::Counter(double(kEncodeFrames) * state.iterations() / ours);
}
BENCHMARK(BM_Encode3840x1920)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
