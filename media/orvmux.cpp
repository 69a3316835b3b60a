/*
 * Writes H.264 or HEVC video and AAC audio frames into an output container through libavformat,
 * with the format and protocol chosen from text the URL contains. open picks the format from the
 * URL rules, sets that format's private options, creates the streams (video, then audio, then
 * camm), adds container metadata, opens the output I/O unless the format opens its own, and writes
 * the header. write then copies each frame into a padded packet, rescales its times from the
 * caller's timescale to the stream's time base and hands it to the interleaver under lock_. close
 * writes the trailer only once a header was written, then frees everything; an open that fails
 * after the context is allocated leaves context_ set, so a further open is refused until close (or
 * the destructor) runs.
 */
#include "media/orvmux.h"

#include <climits>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

#include "media/ffutil.h"
#include "media/spherical_metadata.h"
#include "util/orvlog.h"

namespace {

// One URL rule: a substring looked for anywhere in the URL (scheme, host, path or query), the
// libavformat muxer name it selects, a protocol name used only for the log and the timeout options
// in open, and whether every packet is flushed to the I/O as it is written.
struct UrlRule {
  const char* contains;
  const char* format;
  const char* protocol;
  bool flush;
};

// The first rule whose text the URL contains decides.
const UrlRule kUrlRules[] = {
    {"rtmp", "flv", "rtmp", true},    {"udp", "mpegts", "udp", true},
    {"tcp", "mpegts", "tcp", true},   {"m3u8", "hls", "http", false},
    {"rtsp", "rtsp", "rtsp", false},  {"mpd", "dash", "http", false},
};

// An option set on the muxer's priv_data, only when the chosen format's name equals `format`; a
// failure to set it is logged and open goes on.
struct PrivateOption {
  const char* format;
  const char* name;
  const char* value;
};

// Muxer private options. HLS keeps at most 30 segment files (10 listed, 20 more on disk) and
// DASH cuts segments of at least 2 ms, as the segment-wrap and minimum-duration options did.
const PrivateOption kPrivateOptions[] = {
    {"hls", "hls_list_size", "10"},      {"hls", "hls_time", "2"},
    {"hls", "hls_flags", "delete_segments"}, {"hls", "hls_delete_threshold", "20"},
    {"rtsp", "rtsp_transport", "tcp"},   {"rtsp", "timeout", "3000000"},
    {"dash", "window_size", "20"},       {"dash", "seg_duration", "2000us"},
    {"dash", "remove_at_exit", "1"},
};

// Stereo modes of the spherical metadata and their stereo layout.
bool stereo_type(const std::string& mode, AVStereo3DType& type) {
  // Any other mode returns false and leaves `type` as it was.
  if (mode == "mono") type = AV_STEREO3D_2D;
  else if (mode == "top-bottom") type = AV_STEREO3D_TOPBOTTOM;
  else if (mode == "left-right") type = AV_STEREO3D_SIDEBYSIDE;
  else return false;
  return true;
}

// No configuration, or a zero length, succeeds and leaves extradata unset. The buffer is
// zero-filled and AV_INPUT_BUFFER_PADDING_SIZE longer than the data, as FFmpeg reads extradata; it
// then belongs to the stream's codecpar and is freed with the format context.
bool copy_config(AVCodecParameters* par, const uint8_t* config, size_t length) {
  if (!config || length == 0) return true;
  par->extradata = static_cast<uint8_t*>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  std::memcpy(par->extradata, config, length);
  par->extradata_size = static_cast<int>(length);
  return true;
}

// With flags 0 each key is set or replaced; the std::map already holds each key once.
void dict_from(AVDictionary** dict, const std::map<std::string, std::string>& values) {
  for (const auto& kv : values) av_dict_set(dict, kv.first.c_str(), kv.second.c_str(), 0);
}

}  // namespace

// Time bases of {0, 1} and null streams mean no stream is set up; with header_written_ false,
// write drops every frame.
orv_mux::orv_mux()
    : context_(nullptr), video_stream_(nullptr), audio_stream_(nullptr), camm_stream_(nullptr),
      audio_time_base_{0, 1}, video_time_base_{0, 1}, camm_time_base_{0, 1},
      header_written_(false) {}

orv_mux::~orv_mux() { close(); }

std::string orv_mux::redact_url(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const std::string scheme = url.substr(0, scheme_end);
  const size_t authority = scheme_end + 3;
  size_t path = url.find_first_of("/?#", authority);
  if (path == std::string::npos) path = url.size();
  std::string out = url.substr(0, authority);
  // The search starts just before the path, so an '@' in the path or query is not taken; the `at
  // >= authority` test rejects an '@' before the authority, which an empty authority (path ==
  // authority) lets rfind reach.
  const size_t at = url.rfind('@', path - 1);
  out += (at != std::string::npos && at >= authority) ? "***" + url.substr(at, path - at)
                                                      : url.substr(authority, path - authority);
  std::string rest = url.substr(path);
  // rtmp://host/app/key: everything after the application is the stream key.
  if (scheme.compare(0, 4, "rtmp") == 0 && !rest.empty() && rest[0] == '/') {
    // The search starts at 1 to skip the leading '/'; a URL with only an application ("/live" or
    // "/live/") keeps its path as it is.
    const size_t key = rest.find_first_of("/?", 1);
    if (key != std::string::npos && key + 1 < rest.size()) rest = rest.substr(0, key + 1) + "***";
  }
  return out + rest;
}

void orv_mux::get_stream_info_from_url(std::string url, std::string& format,
                                       std::string& protocol, bool& flush) {
  // With no rule matching, the output is an MP4 file without per-packet flushing.
  format = "mp4";
  protocol = "file";
  flush = false;
  for (const UrlRule& rule : kUrlRules) {
    if (url.find(rule.contains) != std::string::npos) {
      format = rule.format;
      protocol = rule.protocol;
      flush = rule.flush;
      break;
    }
  }
  ORV_LOG_INFO("mux:%s protocal:%s format:%s frame flush:%d", redact_url(url).c_str(),
               protocol.c_str(), format.c_str(), flush ? 1 : 0);
}

// Returns 0, or -1 (or the stream setup's code) on failure; every failure after the context is
// allocated leaves it for close to free.
int orv_mux::open(const orv_mux_param& param, const char* url) {
  if (!url) {
    ORV_LOG_ERROR("mux url is null");
    return -1;
  }
  if (!param.has_video && !param.has_audio) {
    ORV_LOG_ERROR("neither video nor audio exist");
    return -1;
  }
  if (context_) {
    ORV_LOG_ERROR("mux already open");
    return -1;
  }
  std::string format, protocol;
  bool flush = false;
  get_stream_info_from_url(url, format, protocol, flush);

  // The format is named explicitly, so the URL's extension does not choose it; a null context
  // means that muxer name is unknown.
  avformat_alloc_output_context2(&context_, nullptr, format.c_str(), url);
  if (!context_) {
    ORV_LOG_ERROR("Could not deduce output format from file extension");
    return -1;
  }
  for (const PrivateOption& option : kPrivateOptions) {
    if (format != option.format) continue;
    const int ret = av_opt_set(context_->priv_data, option.name, option.value, 0);
    if (ret < 0)
      ORV_LOG_ERROR("set %s option %s fail:%d %s", format.c_str(), option.name, ret,
                    ffutil::err2str(ret).c_str());
  }

  // Streams are created in this order, so their indices follow it; init_camm always fails, so
  // has_camm makes open fail.
  int ret = 0;
  if (param.has_video && (ret = init_video(param)) != 0) return ret;
  if (param.has_audio && (ret = init_audio(param)) != 0) return ret;
  if (param.has_camm && (ret = init_camm(param)) != 0) return ret;

  if (!param.xmp.empty()) {
    // Of the containers here only FLV writes free-form container metadata.
    if (format != "flv") {
      ORV_LOG_ERROR("xmp metadata not supported by the %s muxer", format.c_str());
      return -1;
    }
    // FLV metadata strings carry a 16-bit length.
    if (param.xmp.size() > 0xFFFF) {
      ORV_LOG_ERROR("xmp metadata too long for the %s muxer:%zu", format.c_str(), param.xmp.size());
      return -1;
    }
    av_dict_set(&context_->metadata, "xmp", param.xmp.c_str(), 0);
  }
  // The creation time is local time, formatted "YYYY-MM-DD HH:MM:SS".
  const time_t now = std::time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char created[32];
  std::strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &local);
  av_dict_set(&context_->metadata, "creation_time", created, 0);
  av_dict_set(&context_->metadata, "make", "Orvanta", 0);
  av_dict_set(&context_->metadata, "model", spherical_metadata::product_name, 0);
  av_dict_set(&context_->metadata, "encoding_tool", spherical_metadata::product_name, 0);

  // A format flagged AVFMT_NOFILE opens its own output, so the caller's io_options are not applied
  // to it here.
  if (!(context_->oformat->flags & AVFMT_NOFILE)) {
    AVDictionary* io = nullptr;
    dict_from(&io, param.io_options);
    // A peer that stops answering fails the output after 3 s, unless the caller's options say
    // otherwise.
    if (protocol == "rtmp") av_dict_set(&io, "rw_timeout", "3000000", AV_DICT_DONT_OVERWRITE);
    if (protocol == "tcp") av_dict_set(&io, "timeout", "3000000", AV_DICT_DONT_OVERWRITE);
    // avio_open2 removes the options it used from `io`; what is left is freed unused.
    ret = avio_open2(&context_->pb, url, AVIO_FLAG_WRITE, nullptr, &io);
    av_dict_free(&io);
    if (ret < 0) {
      ORV_LOG_ERROR("avio_open fail, ret:%d %s", ret, ffutil::err2str(ret).c_str());
      return -1;
    }
  }

  // avformat_write_header may replace each stream's requested time_base; write rescales into
  // whatever time base it settles on.
  AVDictionary* header = nullptr;
  dict_from(&header, param.header_options);
  ret = avformat_write_header(context_, &header);
  av_dict_free(&header);
  if (ret < 0) {
    ORV_LOG_INFO("avformat_write_header fail:%d %s", ret, ffutil::err2str(ret).c_str());
    return -1;
  }
  // Set after the header, so the flag governs only the frames written afterwards.
  if (flush)
    context_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  else
    context_->flags &= ~AVFMT_FLAG_FLUSH_PACKETS;
  header_written_ = true;
  ORV_LOG_INFO("mux:%s open success", redact_url(url).c_str());
  return 0;
}

// HEVC only when the MIME type is exactly "video/hevc", H.264 for anything else. Only the
// decoder's presence is checked, as the frames arrive already encoded.
int orv_mux::init_video(const orv_mux_param& param) {
  ORV_LOG_INFO("mux video mime:%s width:%u height:%u timescale:%u bitrate:%d configlen:%d",
               param.video_mime.c_str(), param.width, param.height, param.video_timescale,
               param.video_bitrate, param.video_config_len);
  const AVCodecID id = param.video_mime == "video/hevc" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  if (!avcodec_find_decoder(id)) {
    ORV_LOG_ERROR("avcodec_find_decoder fail");
    return -1;
  }
  if (param.video_timescale == 0) {
    ORV_LOG_ERROR("mux video timescale is 0");
    return -1;
  }
  AVStream* st = avformat_new_stream(context_, nullptr);
  if (!st) {
    ORV_LOG_ERROR("avformat_new_stream video fail");
    return -1;
  }
  video_stream_ = st;
  st->id = static_cast<int>(context_->nb_streams) - 1;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = id;
  // The caller's bitrates are in kbit/s: 4000 becomes 4000000.
  par->bit_rate = static_cast<int64_t>(param.video_bitrate) * 1000;
  par->width = static_cast<int>(param.width);
  par->height = static_cast<int>(param.height);
  par->format = AV_PIX_FMT_YUV420P;
  if (param.video_config_len > 0 &&
      !copy_config(par, param.video_config, static_cast<size_t>(param.video_config_len))) {
    ORV_LOG_ERROR("mux video config copy fail");
    return -1;
  }
  // A requested time base only. The caller's times are in 1/video_timescale: with a timescale of
  // 90000, a pts of 3003 becomes 12012 at 1/360000 if the muxer keeps it.
  st->time_base = AVRational{1, 360000};
  video_time_base_ = AVRational{1, static_cast<int>(param.video_timescale)};

  // Spherical metadata is accepted only for the "mp4" muxer and the three stereo modes of
  // stereo_type; anything else fails open.
  if (!param.stereo_mode.empty()) {
    // MP4 carries the projection and the stereo layout in its sample description; the other
    // containers have nowhere to put them.
    const std::string format = context_->oformat->name;
    AVStereo3DType type;
    if (format != "mp4") {
      ORV_LOG_ERROR("spherical video metadata not supported by the %s muxer", format.c_str());
      return -1;
    }
    if (!stereo_type(param.stereo_mode, type)) {
      ORV_LOG_ERROR("spherical video stereo mode not supported:%s",
                    spherical_metadata::xml_escape(param.stereo_mode).c_str());
      return -1;
    }
    av_dict_set(&st->metadata, "spherical_video",
                spherical_metadata::video_spherical(param.stereo_mode).c_str(), 0);
    size_t size = 0;
    AVSphericalMapping* mapping = av_spherical_alloc(&size);
    AVStereo3D* stereo = av_stereo3d_alloc();
    if (!mapping || !stereo) {
      av_free(mapping);
      av_free(stereo);
      ORV_LOG_ERROR("mux spherical metadata alloc fail");
      return -1;
    }
    mapping->projection = AV_SPHERICAL_EQUIRECTANGULAR;
    stereo->type = type;
    // av_stream_add_side_data takes the buffer on success, so on failure both allocations are
    // still this function's to free.
    if (av_stream_add_side_data(st, AV_PKT_DATA_SPHERICAL, reinterpret_cast<uint8_t*>(mapping), size) < 0) {
      av_free(mapping);
      av_free(stereo);
      ORV_LOG_ERROR("mux spherical metadata alloc fail");
      return -1;
    }
    // The mapping already belongs to the stream here, so only the stereo record is freed on
    // failure.
    if (av_stream_add_side_data(st, AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t*>(stereo), sizeof(*stereo)) < 0) {
      av_free(stereo);
      ORV_LOG_ERROR("mux spherical metadata alloc fail");
      return -1;
    }
    // The MP4 muxer writes these boxes only when unofficial extensions are allowed.
    context_->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  }
  return 0;
}

// Spatial audio is always refused. The stream's time base is one sample (1/sample_rate), while the
// caller's times are in 1/audio_timescale: with a timescale of 1000 at 48000 Hz, a pts of 21
// becomes 1008 samples.
int orv_mux::init_audio(const orv_mux_param& param) {
  ORV_LOG_INFO("mux audio samplerate:%u channels:%u timescale:%u bitrate:%d configlen:%u spatial:%d",
               param.sample_rate, static_cast<unsigned>(param.channels), param.audio_timescale,
               param.audio_bitrate, param.audio_config_len, param.spatial_audio ? 1 : 0);
  if (!avcodec_find_decoder(AV_CODEC_ID_AAC)) {
    ORV_LOG_ERROR("avcodec_find_encoder aac fail");
    return -1;
  }
  if (param.spatial_audio) {
    ORV_LOG_ERROR("spatial audio metadata not supported by the %s muxer", context_->oformat->name);
    return -1;
  }
  if (param.audio_timescale == 0 || param.sample_rate == 0 || param.channels == 0) {
    ORV_LOG_ERROR("mux audio timescale, sample rate or channels is 0");
    return -1;
  }
  AVStream* st = avformat_new_stream(context_, nullptr);
  if (!st) {
    ORV_LOG_ERROR("avformat_new_stream audio fail");
    return -1;
  }
  audio_stream_ = st;
  st->id = static_cast<int>(context_->nb_streams) - 1;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->format = AV_SAMPLE_FMT_S16;
  par->bit_rate = static_cast<int64_t>(param.audio_bitrate) * 1000;
  par->sample_rate = static_cast<int>(param.sample_rate);
  av_channel_layout_default(&par->ch_layout, param.channels);
  // 1024 samples, the length of an AAC-LC frame.
  par->frame_size = 1024;
  // A missing or empty AudioSpecificConfig passes and leaves the stream without extradata.
  if (!copy_config(par, param.audio_config, param.audio_config_len)) {
    ORV_LOG_ERROR("mux audio config copy fail");
    return -1;
  }
  st->time_base = AVRational{1, static_cast<int>(param.sample_rate)};
  audio_time_base_ = AVRational{1, static_cast<int>(param.audio_timescale)};
  return 0;
}

// Always fails, so camm_stream_ stays null and write drops camm frames.
int orv_mux::init_camm(const orv_mux_param& param) {
  // No muxer of this FFmpeg writes a camm track (MP4 refuses an unknown data codec), so the
  // output cannot carry the camera motion.
  ORV_LOG_ERROR("camm track (codec %08x, timescale %d) not supported by the %s muxer",
                ffutil::kCammCodecId, param.camm_timescale, context_->oformat->name);
  return -1;
}

// Returns 0 without writing for an empty frame, a mux that is not open, an unknown type or a type
// without a stream; -1 only when a packet cannot be made or the muxer fails. lock_ serializes
// concurrent calls.
int orv_mux::write(orv_mux_frame& frame) {
  if (frame.length == 0 || !frame.data) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  if (!header_written_) return 0;  // not open: no stream to write to

  AVStream* st = nullptr;
  AVRational from{0, 1};
  switch (frame.type) {
    case orv_mux_frame::TYPE_AUDIO: st = audio_stream_; from = audio_time_base_; break;
    case orv_mux_frame::TYPE_VIDEO: st = video_stream_; from = video_time_base_; break;
    case orv_mux_frame::TYPE_CAMM: st = camm_stream_; from = camm_time_base_; break;
    default: return 0;
  }
  if (!st) return 0;

  // av_new_packet takes an int size and adds the padding to it, so the length must leave room for
  // that padding below INT_MAX.
  if (frame.length > static_cast<uint32_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    ORV_LOG_INFO("write frame fail: frame of %u bytes too large", frame.length);
    return -1;
  }
  // A copy of the caller's bytes with FFmpeg's input padding after them, zeroed: the muxer and
  // its bitstream filters read the packet as FFmpeg's own (and would copy a packet they cannot
  // hold a reference to anyway).
  AVPacket* packet = av_packet_alloc();
  if (!packet || av_new_packet(packet, static_cast<int>(frame.length)) < 0) {
    av_packet_free(&packet);
    ORV_LOG_INFO("write frame fail:%d %s", AVERROR(ENOMEM), ffutil::err2str(AVERROR(ENOMEM)).c_str());
    return -1;
  }
  std::memcpy(packet->data, frame.data, frame.length);
  packet->pts = frame.pts;
  packet->dts = frame.dts;
  packet->duration = frame.duration;
  packet->stream_index = st->index;
  // Camm packets are always key frames; video packets follow frame.key, and audio packets carry no
  // key flag.
  if (frame.type == orv_mux_frame::TYPE_CAMM || (frame.type == orv_mux_frame::TYPE_VIDEO && frame.key))
    packet->flags |= AV_PKT_FLAG_KEY;
  // Into the time base the muxer settled on when it wrote the header.
  av_packet_rescale_ts(packet, from, st->time_base);
  // The interleaver takes over the packet's data and leaves the packet blank, so freeing it
  // afterwards releases only the packet struct.
  const int ret = av_interleaved_write_frame(context_, packet);
  av_packet_free(&packet);
  if (ret < 0) {
    ORV_LOG_INFO("write frame fail:%d %s", ret, ffutil::err2str(ret).c_str());
    return -1;
  }
  // The output's position after this write, counting bytes still in the AVIO buffer; left
  // unchanged where the muxer has no I/O context of ours.
  if (context_->pb) frame.pos = avio_tell(context_->pb);
  return 0;
}

// Pushes the AVIO buffer to the output; does nothing before open or for a format without an I/O
// context.
void orv_mux::flush() {
  if (context_ && context_->pb) avio_flush(context_->pb);
}

// Safe to call more than once: after the first call context_ is null. Afterwards open may be
// called again.
void orv_mux::close() {
  if (!context_) return;
  if (header_written_) {
    const int ret = av_write_trailer(context_);
    if (ret < 0) ORV_LOG_INFO("write tail fail:%d %s", ret, ffutil::err2str(ret).c_str());
  }
  if (context_->pb)
    ORV_LOG_INFO("mux:%s pos:%lld", redact_url(context_->url ? context_->url : "").c_str(),
                 static_cast<long long>(avio_tell(context_->pb)));
  // Only the I/O that open opened is closed here; a format flagged AVFMT_NOFILE closes its own.
  if (!(context_->oformat->flags & AVFMT_NOFILE)) avio_closep(&context_->pb);
  avformat_free_context(context_);  // frees the streams and the configurations copied into them
  context_ = nullptr;
  video_stream_ = audio_stream_ = camm_stream_ = nullptr;
  header_written_ = false;
}
