// Demultiplexing an MP4 recording into Annex B access units: orv_demux against FFmpeg doing the
// same job directly (av_read_frame and the h264_mp4toannexb filter).
//   build/bench/bench_media --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "media/orvdemux.h"
#include "shell.h"

namespace {

// 300 frames of 1280x720 H.264 with AAC, made once.
const std::string& recording() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "orv_bench_media_720p.mp4").string();
    if (!std::filesystem::exists(p)) {
      // Written under a name of this process's own, then renamed into place: two runs at once
      // never read or write each other's half-made file.
      const std::string tmp = p + ".tmp" + std::to_string(getpid()) + ".mp4";
      const std::string cmd =
          "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=1280x720:rate=30 "
          "-f lavfi -i sine=sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast -g 30 "
          "-pix_fmt yuv420p -c:a aac " + orv_test::shellQuoted(tmp) + " && mv " +
          orv_test::shellQuoted(tmp) + " " + orv_test::shellQuoted(p);
      if (std::system(cmd.c_str()) != 0) return std::string();
    }
    return p;
  }();
  return path;
}

void BM_OrvDemux(benchmark::State& state) {
  if (recording().empty()) return state.SkipWithError("ffmpeg could not make the recording");
  int64_t bytes = 0;
  for (auto _ : state) {
    orv_demux demux;
    demux.open(recording().c_str(), true, nullptr);
    std::shared_ptr<orv_demux_frame> frame;
    while (demux.get_next_frame(frame) == 0) {
      bytes += frame->length;
      benchmark::DoNotOptimize(frame->data);
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_OrvDemux)->Unit(benchmark::kMillisecond);

// The peer: FFmpeg's demuxer and Annex B filter, with no per-frame records.
void BM_FFmpegDemux(benchmark::State& state) {
  if (recording().empty()) return state.SkipWithError("ffmpeg could not make the recording");
  int64_t bytes = 0;
  for (auto _ : state) {
    AVFormatContext* ctx = nullptr;
    avformat_open_input(&ctx, recording().c_str(), nullptr, nullptr);
    avformat_find_stream_info(ctx, nullptr);
    const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVBSFContext* bsf = nullptr;
    av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf);
    avcodec_parameters_copy(bsf->par_in, ctx->streams[video]->codecpar);
    bsf->time_base_in = ctx->streams[video]->time_base;
    av_bsf_init(bsf);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
      if (pkt->stream_index == video && av_bsf_send_packet(bsf, pkt) >= 0) {
        while (av_bsf_receive_packet(bsf, pkt) >= 0) {
          bytes += pkt->size;
          benchmark::DoNotOptimize(pkt->data);
          av_packet_unref(pkt);
        }
      } else {
        bytes += pkt->size;
        av_packet_unref(pkt);
      }
    }
    av_packet_free(&pkt);
    av_bsf_free(&bsf);
    avformat_close_input(&ctx);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FFmpegDemux)->Unit(benchmark::kMillisecond);

}  // namespace
