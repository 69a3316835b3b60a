#include "media/orvdemux.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

#include "media/ffutil.h"
#include "media/frame_times.h"
#include "media/input_tap.h"
#include "media/matroska_walk.h"
#include "media/mp4_walk.h"
#include "media/open_failure.h"
#include "media/transport_end.h"
#include "util/orvlog.h"
#include "util/time_math.h"

namespace {

constexpr AVRational kMicroseconds = {1, 1000000};

// Packets read ahead while looking for the audio configuration are kept for delivery; the
// search gives up once they hold this many bytes.
constexpr size_t kMaxReadAhead = 64u << 20;

// What FFmpeg analyses of a bare H.264 stream that is not a file before the open returns, in
// AV_TIME_BASE units: a second.
constexpr int64_t kBareStreamAnalysis = AV_TIME_BASE;

// The last bytes of an MPEG-TS file kept for the look at its end: more than its last unit.
constexpr uint64_t kTransportTail = 1024;

// What is read on from a source that cannot seek, once FFmpeg has ended it, to find where it
// ends: at most this much (the end of a whole file follows at once).
constexpr uint64_t kReadToEnd = 16u << 20;

bool is_adts(const uint8_t* data, int size) {
  return data && size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

double stream_duration(const AVFormatContext* context, const AVStream* st) {
  if (st->duration != 0 && st->duration != AV_NOPTS_VALUE)
    return st->duration * static_cast<double>(st->time_base.num) / st->time_base.den;
  if (context->duration == AV_NOPTS_VALUE) return 0.0;
  return context->duration / 1000000.0;
}

// The frame count of a stream without the frames that its index marks for discarding (those
// that an edit list places before the start): they are read and decoded, but not shown.
int64_t shown_frames(AVStream* st) {
  const int entries = avformat_index_get_entries_count(st);
  int64_t shown = 0;
  bool discards = false;
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (e && (e->flags & AVINDEX_DISCARD_FRAME)) discards = true;
    else ++shown;
  }
  return discards ? shown : st->nb_frames;
}

// The index holds frames of the stream, and marks every one of them for discarding.
bool all_discarded(AVStream* st) {
  const int entries = avformat_index_get_entries_count(st);
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (!e || !(e->flags & AVINDEX_DISCARD_FRAME)) return false;
  }
  return entries > 0;
}

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// Calls visit(unit, length) for each NAL unit of an Annex B sequence, without its start code,
// until it returns false. Empty units are skipped.
template <typename Visit>
void for_each_unit(const uint8_t* p, size_t size, Visit visit) {
  const uint8_t* unit = nullptr;
  for (size_t i = 0; i < size;) {
    const uint32_t code = orv_demux::nal_startcode_len(p + i, static_cast<uint32_t>(std::min<size_t>(size - i, 4)));
    if (code == 0) {
      ++i;
      continue;
    }
    if (unit && p + i > unit && !visit(unit, static_cast<size_t>(p + i - unit))) return;
    i += code;
    unit = p + i;
  }
  if (unit && p + size > unit) visit(unit, static_cast<size_t>(p + size - unit));
}

// An Annex B access unit carries an SPS and a PPS before its first coded slice.
bool carries_parameter_sets(const uint8_t* p, size_t size) {
  bool sps = false, pps = false;
  for_each_unit(p, size, [&](const uint8_t* unit, size_t) {
    const int type = unit[0] & 0x1F;
    sps |= type == 7;
    pps |= type == 8;
    return type != 1 && type != 5;
  });
  return sps && pps;
}

// Calls visit(unit, length) for each NAL unit of an access unit with start codes (`annexb`) or
// with 4-byte length prefixes (a unit that claims more bytes than follow has those that do),
// until it returns false. Empty units are skipped.
template <typename Visit>
void for_each_nal(const uint8_t* p, size_t size, bool annexb, Visit visit) {
  if (!p) return;
  if (annexb) {
    for_each_unit(p, size, visit);
    return;
  }
  for (size_t at = 0; at + 4 <= size;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(AV_RB32(p + at), size - at - 4));
    if (length > 0 && !visit(p + at + 4, length)) return;
    at += 4 + length;
  }
}

// A coded slice of NAL unit type 5 that a decoder does not take as a slice of an IDR picture (see
// orv_h264::idrSliceTaken; `sets`: the parameter sets known, or null).
bool false_idr_slice(const uint8_t* unit, size_t length, const orv_h264::ParameterSets* sets) {
  return (unit[0] & 0x1F) == 5 && !orv_h264::idrSliceTaken(unit, length, sets);
}

// An access unit is an IDR picture that a decoder takes as one: each of its coded slices is a
// slice of an IDR picture that a decoder takes. A unit that only says it is one (a damaged NAL
// unit type) starts nothing afresh.
bool is_idr(const uint8_t* p, size_t size, bool annexb, const orv_h264::ParameterSets* sets) {
  bool idr = false, other = false;
  for_each_nal(p, size, annexb, [&](const uint8_t* unit, size_t length) {
    const int type = unit[0] & 0x1F;
    if (type == 5 && !false_idr_slice(unit, length, sets)) idr = true;
    else if (type >= 1 && type <= 5) other = true;
    return !other;
  });
  return idr && !other;
}

// A rate measured from picture times is FFmpeg's guess of the stream's rate (30, 30000/1001)
// when the two differ by this fraction or less.
constexpr double kRateAgreement = 0.01;

double valid_rate(AVRational r) { return r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0; }

bool stream_rate_agrees(double a, double b) { return a > 0 && std::fabs(a - b) <= kRateAgreement * std::max(a, b); }

std::shared_ptr<orv_demux_frame> new_frame(const AVPacket* packet, uint8_t type) {
  auto frame = std::make_shared<orv_demux_frame>();
  frame->type = type;
  frame->pts = packet->pts;
  frame->dts = packet->dts;
  frame->duration = packet->duration < 0 ? 0 : packet->duration;
  frame->key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  frame->discard = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
  return frame;
}

void own_packet(orv_demux_frame& frame, AVPacket* packet, uint8_t* data, uint32_t length) {
  frame.owner_kind = orv_demux_frame::OWNER_PACKET;
  frame.owner = packet;
  frame.data = data;
  frame.length = length;
}

// Runs one packet through a one-in, one-out bitstream filter. Takes `packet` (its data is
// unreferenced in every case, the record stays the caller's); returns the filtered packet or
// null with `err` set.
AVPacket* run_filter(AVBSFContext* filter, AVPacket* packet, int& err) {
  if (!filter) {
    av_packet_unref(packet);
    err = AVERROR(EINVAL);
    return nullptr;
  }
  err = av_bsf_send_packet(filter, packet);
  av_packet_unref(packet);
  if (err < 0) return nullptr;
  AVPacket* out = av_packet_alloc();
  if (!out) {
    err = AVERROR(ENOMEM);
    return nullptr;
  }
  err = av_bsf_receive_packet(filter, out);
  if (err < 0) {
    av_packet_free(&out);
    return nullptr;
  }
  return out;
}

}  // namespace

// The picture order count of H.264 frames in decoding order, each read once: the parameter sets
// seen so far (the header's, then those of the units read) for their slice headers, and the
// counter of the frames' counts, taken afresh at an IDR picture and wherever the numbering of the
// sequence parameter set changes.
struct orv_picture_order_reader {
  orv_h264::ParameterSets sets;

  // The count of the frame whose first slice header is `h` (`reference`: nal_ref_idc is not 0;
  // `idr`: a decoder takes it as an IDR picture); none where it cannot be read (see
  // orv_picture_order_count), or leaves 32 bits.
  std::optional<int32_t> count(const orv_h264::SliceHeader& h, bool reference, bool idr) {
    const orv_bare_numbering n{h.numbering.poc_type, h.numbering.log2_max_frame_num, h.numbering.log2_max_poc_lsb,
                               h.numbering.gaps_allowed};
    if (!counter || idr || n.poc_type != numbering.poc_type || n.log2_max_frame_num != numbering.log2_max_frame_num ||
        n.log2_max_poc_lsb != numbering.log2_max_poc_lsb) {
      counter.emplace(n);
      numbering = n;
    }
    const std::optional<int64_t> c = counter->next(orv_order_unit{idr, h.frame_num, reference, h.poc_lsb});
    if (!c || *c < std::numeric_limits<int32_t>::min() || *c > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(*c);
  }

 private:
  std::optional<orv_picture_order_count> counter;
  orv_bare_numbering numbering;
};

orv_demux_frame::orv_demux_frame()
    : data(nullptr), length(0), pts(0), dts(0), duration(0), type(0), key(false), discard(false),
      owner_kind(OWNER_NONE), owner(nullptr) {}

orv_demux_frame::~orv_demux_frame() { take_buffer(nullptr, 0); }

void orv_demux_frame::take_buffer(uint8_t* buffer, uint32_t size) {
  if (owner_kind == OWNER_PACKET) {
    AVPacket* packet = static_cast<AVPacket*>(owner);
    av_packet_free(&packet);
  } else if (owner_kind == OWNER_BUFFER) {
    av_free(owner);
  }
  owner_kind = buffer ? OWNER_BUFFER : OWNER_NONE;
  owner = buffer;
  data = buffer;
  length = size;
}

orv_demux::orv_demux()
    : context_(nullptr), video_filter_(nullptr), audio_filter_(nullptr), video_index_(-1),
      audio_index_(-1), camm_index_(-1), annexb_source_(false), annexb_output_(true) {}

orv_demux::~orv_demux() { close(); }

int orv_demux::open(const char* url, bool annexb, std::map<std::string, std::string>* options) {
  if (!url) {
    ORV_LOG_ERROR("demux url is null");
    return -1;
  }
  close();  // a second open starts afresh
  given_up_ = false;
  url_ = url;
  index_cut_.clear();
  open_failure_ = orv_open_failure_reason(AVERROR_UNKNOWN, orv_mp4_index_found{});
  annexb_output_ = annexb;
  const AVBitStreamFilter* video_bsf = av_bsf_get_by_name("h264_mp4toannexb");
  const AVBitStreamFilter* audio_bsf = av_bsf_get_by_name("aac_adtstoasc");
  if (!video_bsf || !audio_bsf || av_bsf_alloc(video_bsf, &video_filter_) < 0 ||
      av_bsf_alloc(audio_bsf, &audio_filter_) < 0) {
    ORV_LOG_ERROR("bit stream filter create fail: %s", url);
    return -1;
  }

  context_ = avformat_alloc_context();
  if (!context_) {
    open_failure_ = orv_open_failure_reason(AVERROR(ENOMEM), orv_mp4_index_found{});
    ORV_LOG_ERROR("avformat_alloc_context fail: %s", url);
    return -1;
  }

  context_->interrupt_callback.callback = &orv_demux::read_callback;
  context_->interrupt_callback.opaque = this;

  AVDictionary* dict = nullptr;
  if (options)
    for (const auto& kv : *options) av_dict_set(&dict, kv.first.c_str(), kv.second.c_str(), 0);
  start_read_wait();
  int ret = open_input(url, &dict);
  if (ret >= 0) {
    ret = avformat_open_input(&context_, url, nullptr, &dict);
  } else {
    avformat_free_context(context_);
    context_ = nullptr;
  }
  av_dict_free(&dict);
  // Refused as the source came: read the other way, the verdict is the one of the same bytes
  // as a file (or of a fragmented file read fragment by fragment), whatever their source.
  if (ret < 0 && ready_other_way(url, ret)) ret = open_format(url, options);
  if (ret < 0) {  // the context is freed by the failed open
    open_failure_ = orv_open_failure_reason(ret, find_index());
    input_.reset();
    // An open given up because the run stops (a stop request, a stall elsewhere) is no failure
    // of this input: whatever stops the run says why.
    if (stop_ && *stop_) {
      ORV_LOG_INFO("avformat_open_input stopped: %s: the run stops", url);
    } else {
      ORV_LOG_ERROR("avformat_open_input fail, ret:%d %s: %s", ret, ffutil::err2str(ret).c_str(), url);
    }
    return -1;
  }

  // A bare H.264 stream that is not a file (a pipe, a network source): FFmpeg analyses 5 s of it
  // by default, which a live source takes 5 s to send. Its parameter sets and first pictures,
  // within its first second, give all the open needs: the picture size and format, the frame
  // rate, the parameter sets.
  if (std::strcmp(context_->iformat->name, "h264") == 0 &&
      !(context_->pb && (context_->pb->seekable & AVIO_SEEKABLE_NORMAL)))
    context_->max_analyze_duration = kBareStreamAnalysis;
  start_read_wait();
  ret = avformat_find_stream_info(context_, nullptr);
  if (ret < 0) {
    open_failure_ = orv_open_failure_reason(ret, orv_mp4_index_found{orv_mp4_index::PRESENT});
    if (stop_ && *stop_) {
      ORV_LOG_INFO("avformat_find_stream_info stopped: %s: the run stops", url);
    } else {
      ORV_LOG_ERROR("avformat_find_stream_info fail, ret:%d %s: %s", ret, ffutil::err2str(ret).c_str(), url);
    }
    return -1;
  }

  int index = av_find_best_stream(context_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index >= 0) video_index_ = index;
  index = av_find_best_stream(context_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index >= 0) audio_index_ = index;
  index = av_find_best_stream(context_, AVMEDIA_TYPE_DATA, -1, -1, nullptr, 0);
  if (index >= 0) {
    const AVCodecParameters* par = context_->streams[index]->codecpar;
    const bool camm_codec = static_cast<unsigned>(par->codec_id) == ffutil::kCammCodecId ||
                            par->codec_id == AV_CODEC_ID_NONE;
    if (camm_codec && par->codec_tag == MKTAG('c', 'a', 'm', 'm')) camm_index_ = index;
  }
  // An MP4 file that ends inside its index: FFmpeg reads what it holds (a track without its
  // sample description, none at all) without a word. Of a source that cannot seek, only once it
  // has ended (one that goes on passed its index whole).
  if (input_ && std::strncmp(context_->iformat->name, "mov,", 4) == 0 && (input_->seekable() || input_->ended())) {
    const orv_mp4_index_found found = find_index();
    if (found.index == orv_mp4_index::CUT) index_cut_ = orv_mp4_cut_reason(found);
  }
  // Before any packet is read: the walks follow each as it is read.
  start_walk();

  parse_sps_pps();
  // The filters need the stream parameters; each is made ready only where it will run.
  if (video_index_ >= 0 && !annexb_source_ && annexb_output_ &&
      context_->streams[video_index_]->codecpar->codec_id == AV_CODEC_ID_H264)
    init_filter(video_filter_, context_->streams[video_index_], "video");
  if (audio_index_ >= 0 && context_->streams[audio_index_]->codecpar->codec_id == AV_CODEC_ID_AAC)
    init_filter(audio_filter_, context_->streams[audio_index_], "audio");
  parse_audio_config();
  frame_rate_ = measure_frame_rate();
  setup_order();
  judge_start();
  sets_due_ = true;
  return 0;
}

int orv_demux::open_input(const char* url, AVDictionary** options) {
  // As FFmpeg does: a format found by the name alone that reads no file opens its own input.
  AVProbeData by_name{};
  by_name.filename = url;
  int score = AVPROBE_SCORE_RETRY;
  if (av_probe_input_format2(&by_name, 0, &score)) return 0;
  // The protocol takes its own options from a copy: the rest are the format's.
  AVDictionary* io = nullptr;
  if (av_dict_copy(&io, *options, 0) < 0) {
    av_dict_free(&io);
    return AVERROR(ENOMEM);
  }
  const int ret = orv_input_tap::open(url, &io, &context_->interrupt_callback, input_);
  av_dict_free(&io);
  if (ret < 0) return ret;
  context_->pb = input_->context();
  return 0;
}

int orv_demux::open_format(const char* url, std::map<std::string, std::string>* options) {
  context_ = avformat_alloc_context();
  if (!context_) return AVERROR(ENOMEM);
  context_->interrupt_callback.callback = &orv_demux::read_callback;
  context_->interrupt_callback.opaque = this;
  context_->pb = input_->context();
  AVDictionary* dict = nullptr;
  if (options)
    for (const auto& kv : *options) av_dict_set(&dict, kv.first.c_str(), kv.second.c_str(), 0);
  start_read_wait();
  const int ret = avformat_open_input(&context_, url, nullptr, &dict);
  av_dict_free(&dict);
  return ret;
}

bool orv_demux::ready_other_way(const char* url, int error) {
  // Refused for its bytes: not for the system, a stop or a read given up.
  if (!input_ || (stop_ && *stop_) || given_up_ || (error != AVERROR_INVALIDDATA && error != AVERROR_EOF)) return false;
  orv_input_tap* tap = input_.get();
  const orv_mp4_read_fn read = [tap](uint64_t offset, uint8_t* out, size_t size) { return tap->read_at(offset, out, size); };
  if (!input_->seekable()) {
    // An MP4 file, whose index FFmpeg reaches in a file wherever it lies: the bytes to its end,
    // as a file holds them (as many as the tap holds). Another format reads no differently.
    if (!orv_mp4_begins(read)) return false;
    start_read_wait();
    input_->read_to_end(orv_input_tap::kLimit);
    if (!input_->replay()) return false;
    ORV_LOG_INFO("demux %s: refused as it came (%s): opened again from its %lld bytes, as the same file is", url,
                 ffutil::err2str(error).c_str(), static_cast<long long>(input_->size().value_or(0)));
    return true;
  }
  // A fragmented MP4 file: FFmpeg reads every fragment as it opens a file, and refuses it for
  // one damaged or cut short; read as a stream, fragment by fragment, its earlier fragments are
  // read, and the walk of its boxes tells where it ends.
  const orv_mp4_index_found found = find_index();
  if (found.index != orv_mp4_index::PRESENT || !found.fragmented || !input_->as_stream()) return false;
  ORV_LOG_INFO("demux %s: refused as a file (%s), which a fragment cut short or damaged refuses: read again fragment "
               "by fragment, as through a FIFO",
               url, ffutil::err2str(error).c_str());
  return true;
}

orv_mp4_index_found orv_demux::find_index() const {
  if (!input_) return orv_mp4_index_found{};
  orv_input_tap* tap = input_.get();
  return orv_mp4_find_index([tap](uint64_t offset, uint8_t* out, size_t size) { return tap->read_at(offset, out, size); },
                            tap->size().value_or(0));
}

void orv_demux::start_walk() {
  if (!input_) return;
  const char* name = context_->iformat->name;
  transport_ = std::strcmp(name, "mpegts") == 0;
  orv_input_tap* tap = input_.get();
  auto read = [tap](uint64_t offset, uint8_t* out, size_t size) { return tap->read_at(offset, out, size); };
  if (std::strncmp(name, "matroska", 8) == 0)
    walk_ = std::make_unique<orv_matroska_walk>(read, [tap] { return tap->size().value_or(0); });
  else if (std::strncmp(name, "mov,", 4) == 0)
    boxes_ = std::make_unique<orv_mp4_walk>(read);
  release_input();
}

void orv_demux::release_input() {
  // Bytes read again from those held: FFmpeg may seek back to any of them.
  if (!input_ || input_->replaying()) return;
  orv_byte_window& window = input_->window();
  // More than the tap holds lay between the demultiplexer and a reader behind it: what the reader
  // would read of a source that cannot seek is gone.
  if (window.overflowed() && !input_->seekable() && (walk_ || boxes_ || transport_)) {
    ORV_LOG_INFO("demux %s: more than %zu MB were read ahead of its walk: its structure and its end are not looked at",
                 context_->url ? context_->url : "", orv_input_tap::kLimit >> 20);
    walk_.reset();
    boxes_.reset();
    transport_ = false;
  }
  uint64_t keep = input_->position();
  if (walk_ && !walk_->lost()) keep = std::min(keep, walk_->position());
  if (boxes_ && !boxes_->lost()) keep = std::min(keep, boxes_->position());
  if (transport_) keep = std::min(keep, keep > kTransportTail ? keep - kTransportTail : 0);
  window.release_before(keep);
}

void orv_demux::note_unreadable(uint32_t frames, int64_t first_us, bool untimed) {
  if (frames == 0) return;
  if (untimed)
    first_unreadable_pts_ = AV_NOPTS_VALUE, unreadable_untimed_ = true;
  else if (!unreadable_untimed_ && (unreadable_ == 0 || first_unreadable_pts_ == AV_NOPTS_VALUE))
    first_unreadable_pts_ = first_us;
  unreadable_ = frames > std::numeric_limits<uint32_t>::max() - unreadable_ ? std::numeric_limits<uint32_t>::max()
                                                                            : unreadable_ + frames;
}

orv_demux::walked orv_demux::walk_read(const AVPacket& packet) {
  walked w;
  if (!input_) return w;
  if (walk_ && !walk_->lost() && packet.pos >= 0) {
    orv_matroska_walk::passed missed;
    if (!walk_->reach(static_cast<uint64_t>(packet.pos), packet.stream_index == video_index_, missed))
      w.lost_at = static_cast<int64_t>(std::min<uint64_t>(walk_->position(), INT64_MAX));
    w.missed = missed.frames;
    w.first_missed_us = missed.first_time_us;
    w.untimed = missed.untimed;
    if (missed.skipped) {
      w.skipped_from = static_cast<int64_t>(std::min<uint64_t>(missed.skipped_from, INT64_MAX));
      w.skipped_to = static_cast<int64_t>(std::min<uint64_t>(missed.skipped_to, INT64_MAX));
    }
  }
  if (boxes_ && !boxes_->lost() && !boxes_->advance(input_->position()) && boxes_->fragmented())
    w.lost_at = static_cast<int64_t>(std::min<uint64_t>(boxes_->position(), INT64_MAX));
  release_input();
  return w;
}

void orv_demux::take_walked(const AVPacket& packet, const walked& w) {
  note_unreadable(w.missed, w.first_missed_us, w.untimed);
  if (w.missed > 0)
    ORV_LOG_INFO("DEMUX %u video frames before byte %lld could not be read: their blocks name no track of the "
                 "file, or the demultiplexer left them out with such a block",
                 w.missed, static_cast<long long>(packet.pos));
  if (w.skipped_from >= 0) {
    if (unreadable_stretch_from_ < 0) unreadable_stretch_from_ = w.skipped_from;
    ORV_LOG_INFO("demux %s: its Matroska structure cannot be followed from byte %lld to the end of its cluster at "
                 "byte %lld, where the next cluster is read: the frames there could not be read",
                 context_->url ? context_->url : "", static_cast<long long>(w.skipped_from),
                 static_cast<long long>(w.skipped_to));
  }
  if (w.lost_at >= 0) note_unfollowed(w.lost_at, walk_ ? "Matroska" : "MP4");
}

void orv_demux::note_unfollowed(int64_t at, const char* structure) {
  if (unfollowed_at_ >= 0) return;
  unfollowed_at_ = at;
  ORV_LOG_INFO("demux %s: its %s structure cannot be followed from byte %lld on: frames left out or cut short are "
               "not looked for there",
               context_->url ? context_->url : "", structure, static_cast<long long>(at));
}

void orv_demux::check_transport_end(uint64_t size) {
  if (!transport_ || video_index_ < 0 || size == 0) return;
  uint8_t head[1024];
  const size_t got = input_->read_at(0, head, sizeof head);
  const auto layout = got > 0 ? orv_ts_find_layout(head, got) : std::nullopt;
  if (!layout) return;
  const orv_ts_last_unit last = orv_ts_find_last_unit(*layout, size);
  if (!last.cut) return;
  // A whole file never ends inside a packet, whichever stream the packet is of: what followed it
  // is lost, frames included. (Where the packet's sync byte is in the file but not there, the
  // layout was guessed wrong: nothing is said. A file that ends before it, inside the prefix of
  // a time-stamped packet, is cut short.)
  const uint64_t sync_at = last.start + layout->prefix;
  uint8_t sync = 0;
  if (sync_at < size && (input_->read_at(sync_at, &sync, 1) != 1 || sync != 0x47)) return;
  cut_short_ = true;
  cut_at_.data_end = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
  cut_at_.element_end = static_cast<int64_t>(std::min<uint64_t>(last.end, INT64_MAX));
  cut_at_.element = "a transport packet";
}

void orv_demux::walk_to_end() {
  if (!input_ || (!walk_ && !boxes_ && !transport_)) return;
  // Where the source ends: one that cannot seek is read on to its end, through the tap.
  start_read_wait();
  if (!input_->seekable() && !input_->read_to_end(kReadToEnd)) {
    ORV_LOG_INFO("demux %s: its end cannot be read: its structure is not looked at there",
                 context_->url ? context_->url : "");
    return;
  }
  const std::optional<uint64_t> size = input_->size();
  if (!size || input_->failed()) return;
  check_transport_end(*size);
  if (walk_ && !walk_->lost()) {
    orv_matroska_walk::passed missed;
    if (!walk_->finish(missed)) {
      note_unfollowed(static_cast<int64_t>(std::min<uint64_t>(walk_->position(), INT64_MAX)), "Matroska");
      return;
    }
    note_unreadable(missed.frames, missed.first_time_us, missed.untimed);
    if (missed.frames > 0)
      ORV_LOG_INFO("DEMUX %u video frames at the end could not be read: their blocks name no track of the file, are "
                   "cut short, or the demultiplexer left them out with such a block",
                   missed.frames);
    // A stretch stepped over that no video frame follows: nothing places what it held.
    if (missed.skipped && unreadable_stretch_from_ < 0)
      unreadable_stretch_from_ = static_cast<int64_t>(std::min<uint64_t>(missed.skipped_from, INT64_MAX));
    if (unreadable_stretch_from_ >= 0) {
      note_unfollowed(unreadable_stretch_from_, "Matroska");
      return;
    }
    const auto& cut = walk_->cut_short();
    if (!cut) return;
    cut_short_ = true;
    cut_at_.data_end = static_cast<int64_t>(std::min<uint64_t>(cut->data_end, INT64_MAX));
    cut_at_.element_end = static_cast<int64_t>(std::min<uint64_t>(cut->element_end, INT64_MAX));
    cut_at_.element = cut->element_id == orv_matroska_walk::kSimpleBlock || cut->element_id == orv_matroska_walk::kBlock
                          ? "a block"
                      : cut->element_id == orv_matroska_walk::kBlockGroup ? "a block group"
                      : cut->element_id == orv_matroska_walk::kCluster    ? "a cluster"
                      : cut->element_id == orv_matroska_walk::kSegment    ? "the segment"
                      : cut->element_id == orv_matroska_walk::kCues       ? "the Cues element"
                      : cut->element_id == orv_matroska_walk::kTags       ? "the Tags element"
                                                                          : "an element";
  }
  if (boxes_ && !boxes_->lost()) {
    if (!boxes_->finish(*size)) {
      if (boxes_->fragmented())
        note_unfollowed(static_cast<int64_t>(std::min<uint64_t>(boxes_->position(), INT64_MAX)), "MP4");
      return;
    }
    const auto& cut = boxes_->cut_short();
    if (!cut) return;
    cut_short_ = true;
    cut_at_.data_end = static_cast<int64_t>(std::min<uint64_t>(cut->data_end, INT64_MAX));
    cut_at_.element_end = static_cast<int64_t>(std::min<uint64_t>(cut->element_end, INT64_MAX));
    if (cut->samples) {
      cut_element_ = "the samples of a track run";
    } else {
      // The box's type, its characters as they are where they can be printed.
      cut_element_ = "a box '";
      for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((cut->box >> shift) & 0xFF);
        cut_element_ += c >= 0x20 && c < 0x7F && c != '\'' ? c : '?';
      }
      cut_element_ += "'";
    }
    cut_at_.element = cut_element_.c_str();
  }
}

bool orv_demux::failure_ends_cut_source(int ret) {
  if (ret == AVERROR_EOF || ret == AVERROR_EXIT || !input_ || input_->seekable() || !input_->ended()) return false;
  if (wait_given_up_ || (stop_ && *stop_)) return false;
  walk_to_end();
  return cut_short_ || unfollowed_at_ >= 0;
}

bool orv_demux::cut_short(cut_short_at& where) const {
  if (cut_short_) where = cut_at_;
  return cut_short_;
}

int orv_demux::init_filter(AVBSFContext*& filter, const AVStream* stream, const char* what) {
  int ret = avcodec_parameters_copy(filter->par_in, stream->codecpar);
  if (ret >= 0) {
    filter->time_base_in = stream->time_base;
    ret = av_bsf_init(filter);
  }
  if (ret < 0) {
    ORV_LOG_ERROR("%s bit stream filter init fail, err:%d %s%s", what, ret, ffutil::err2str(ret).c_str(), on_file().c_str());
    av_bsf_free(&filter);
  }
  return ret;
}

void orv_demux::parse_sps_pps() {
  if (video_index_ < 0) return;
  const AVCodecParameters* par = context_->streams[video_index_]->codecpar;
  if (par->codec_id != AV_CODEC_ID_H264) return;  // parameter sets of H.264 only
  if (!par->extradata || par->extradata_size <= 0) {
    ORV_LOG_ERROR("no video extra data, cann't get sps pps%s", on_file().c_str());
    return;
  }
  parse_sps_pps(par->extradata, static_cast<size_t>(par->extradata_size));
}

void orv_demux::parse_sps_pps(const uint8_t* e, size_t size) {
  sps_.clear();
  pps_.clear();
  parameter_sets_.clear();
  auto add_set = [this](const uint8_t* unit, size_t length) {
    parameter_sets_.insert(parameter_sets_.end(), kStartCode, kStartCode + sizeof kStartCode);
    parameter_sets_.insert(parameter_sets_.end(), unit, unit + length);
  };
  const bool annexb = (size >= 4 && AV_RB32(e) == 1) || (size >= 3 && AV_RB24(e) == 1);
  if (!annexb) {
    // AVC decoder configuration record: version, profile, compatibility, level, length size,
    // SPS count, then per SPS a 16-bit length and the unit; PPS count, then the same per PPS.
    // The first SPS and the first PPS are kept apart.
    annexb_source_ = false;
    auto take_units = [&](size_t& pos, size_t count, std::vector<uint8_t>& first) {
      for (size_t i = 0; i < count; ++i) {
        if (pos + 2 > size) return false;
        const size_t len = AV_RB16(e + pos);
        if (pos + 2 + len > size) return false;
        if (i == 0) first.assign(e + pos + 2, e + pos + 2 + len);
        add_set(e + pos + 2, len);
        pos += 2 + len;
      }
      return true;
    };
    size_t pos = 6;
    bool complete = size >= pos && take_units(pos, e[5] & 0x1F, sps_);
    complete = complete && pos < size;
    if (complete) {
      const size_t pps_count = e[pos++];
      complete = take_units(pos, pps_count, pps_);
    }
    if (!complete) ORV_LOG_ERROR("avcC truncated, cann't get sps pps%s", on_file().c_str());
    return;
  }

  // Units with start codes: find the wanted type; it ends at the next start code, wherever it
  // lies (the last bytes of the data included).
  annexb_source_ = true;
  auto scan = [&](int wanted, size_t& start, size_t& end) {
    start = end = 0;
    bool found = false;
    for (size_t d = 0; d + 3 <= size;) {
      const uint32_t code = nal_startcode_len(e + d, static_cast<uint32_t>(std::min<size_t>(size - d, 4)));
      if (code == 0) {
        ++d;
        continue;
      }
      if (found) {
        end = d;
        return true;
      }
      if (d + 4 < size && (e[d + code] & 0x1F) == wanted) {
        found = true;
        start = d + code;
      }
      d += code;
    }
    return found;
  };
  size_t start, end;
  if (scan(7, start, end) && start < end) sps_.assign(e + start, e + end);
  if (scan(8, start, end)) {
    if (end == 0) end = size;
    if (start < end) pps_.assign(e + start, e + end);
  }
  for_each_unit(e, size, [&](const uint8_t* unit, size_t length) {
    const int type = unit[0] & 0x1F;
    if (type == 7 || type == 8) add_set(unit, length);
    return true;
  });
}

void orv_demux::parse_audio_config() {
  if (audio_index_ < 0 || !audio_filter_) return;
  AVCodecParameters* par = context_->streams[audio_index_]->codecpar;
  size_t held = 0;
  while (!par->extradata || par->extradata_size <= 0) {
    if (held > kMaxReadAhead) {
      ORV_LOG_ERROR("cann't get audio config%s", on_file().c_str());
      return;
    }
    // Every packet read here is delivered later by get_next_frame.
    AVPacket* packet = read_ahead_one();
    if (!packet) {
      ORV_LOG_ERROR("cann't read frame%s", on_file().c_str());
      return;
    }
    held += static_cast<size_t>(packet->size);
    if (packet->stream_index != audio_index_ || !is_adts(packet->data, packet->size)) continue;

    AVPacket* probe = av_packet_clone(packet);
    int err = probe ? 0 : AVERROR(ENOMEM);
    AVPacket* out = probe ? run_filter(audio_filter_, probe, err) : nullptr;
    av_packet_free(&probe);
    if (!out) continue;
    size_t config_size = 0;
    const uint8_t* config = av_packet_get_side_data(out, AV_PKT_DATA_NEW_EXTRADATA, &config_size);
    if (config && config_size > 0) {
      uint8_t* copy = static_cast<uint8_t*>(av_mallocz(config_size + AV_INPUT_BUFFER_PADDING_SIZE));
      if (copy) {
        std::memcpy(copy, config, config_size);
        av_freep(&par->extradata);
        par->extradata = copy;
        par->extradata_size = static_cast<int>(config_size);
      }
    }
    av_packet_free(&out);
  }
}

AVPacket* orv_demux::read_ahead_one(int* result) {
  AVPacket* packet = av_packet_alloc();
  start_read_wait();
  const int got = packet ? av_read_frame(context_, packet) : AVERROR(ENOMEM);
  if (result) *result = got < 0 ? got : 0;
  if (got < 0) {
    av_packet_free(&packet);
    return nullptr;
  }
  read_ahead_.push_back({packet, std::nullopt, walk_read(*packet)});
  return packet;
}

double orv_demux::measure_frame_rate() {
  if (video_index_ < 0) return 0;
  AVStream* st = context_->streams[video_index_];
  // The first entries of the index hold every frame (not only key frames, as some containers'
  // do) when one of them is not a key frame. MP4's gives the decoding times, evenly spaced
  // whatever the order of display. No more entries are read than the estimate takes: the index
  // of a malformed recording may claim tens of millions of frames.
  std::vector<int64_t> times;
  bool every_frame = false;
  const int entries = std::min(avformat_index_get_entries_count(st), static_cast<int>(kOrvRateFrames));
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (!e) continue;
    times.push_back(e->timestamp);
    every_frame |= !(e->flags & AVINDEX_KEYFRAME);
  }
  if (!every_frame) {
    // Else the times of the first frames, read ahead and delivered later, on any source whose
    // stream has times: a pipe or a network stream gives the rate that the same recording gives
    // as a file. (A source that sends them as it records holds the open that long.) A stream
    // without times (a bare H.264 stream) is read ahead only from a file, for its picture order
    // (see setup_order): from a pipe, the wait would buy nothing for the rate.
    times.clear();
    const bool timed = st->start_time != AV_NOPTS_VALUE;
    const bool file = context_->pb && (context_->pb->seekable & AVIO_SEEKABLE_NORMAL);
    size_t held = 0, frames = 0;
    for (const ahead_packet& a : read_ahead_) {
      held += static_cast<size_t>(a.packet->size);
      frames += a.packet->stream_index == video_index_;
    }
    while ((timed || file) && frames < kOrvRateFrames && held <= kMaxReadAhead) {
      const AVPacket* p = read_ahead_one();
      if (!p) break;
      held += static_cast<size_t>(p->size);
      frames += p->stream_index == video_index_;
    }
    for (const ahead_packet& a : read_ahead_) {
      const AVPacket* p = a.packet;
      if (p->stream_index != video_index_) continue;
      const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      if (t != AV_NOPTS_VALUE) times.push_back(t);
    }
  }
  const double interval = orv_nominal_interval(times, 1) * av_q2d(st->time_base);
  rate_precision_ = orv_nominal_interval_precision(times, 1);
  if (interval > 0) {
    const double rate = 1.0 / interval;
    const double r = valid_rate(st->r_frame_rate);
    return stream_rate_agrees(r, rate) ? r : rate;
  }
  // No picture times: FFmpeg's rates, from what it read while opening.
  const double r = valid_rate(st->r_frame_rate), average = valid_rate(st->avg_frame_rate);
  return stream_rate_agrees(r, average) ? r : average;
}

void orv_demux::setup_order() {
  order_reader_.reset();
  order_count_ = orv_bare_count();
  order_step_ = 2;
  order_timed_ = false;
  order_anchor_us_ = 0;
  uncounted_from_ = INT64_MIN;
  order_counter_.reset();
  order_times_ = orv_order_times();
  prev_ref_frame_num_.reset();
  if (video_index_ < 0) return;
  const AVCodecParameters* par = context_->streams[video_index_]->codecpar;
  if (par->codec_id != AV_CODEC_ID_H264) return;
  orv_h264::ParameterSets header_sets;
  orv_h264::forEachNalUnit(parameter_sets_.data(), parameter_sets_.size(),
                           [&](const uint8_t* nal, size_t size) { header_sets.read(nal, size); });
  // The step between picture order counts, from the frames read ahead (read by a reader of
  // their own: the one that times the frames reads each once, as they are delivered).
  std::vector<int32_t> pocs;
  std::vector<bool> idr;
  bool first = true;
  {
    orv_picture_order_reader reader;
    reader.sets = header_sets;
    for (const ahead_packet& a : read_ahead_) {
      const AVPacket* p = a.packet;
      if (p->stream_index != video_index_) continue;
      if (first) order_timed_ = p->pts == AV_NOPTS_VALUE;
      first = false;
      const order_facts f = read_order_facts(*p, reader);
      if (!f.counted) continue;
      pocs.push_back(f.poc);
      idr.push_back(is_idr(p->data, static_cast<size_t>(p->size), annexb_source_, &header_sets));
    }
  }
  // Nothing read ahead (a bare stream from a pipe): the stream's start tells.
  if (first) order_timed_ = context_->streams[video_index_]->start_time == AV_NOPTS_VALUE;
  order_step_ = orv_picture_order_step(pocs, idr);
  order_count_ = orv_bare_count(order_step_);
  order_reader_ = std::make_unique<orv_picture_order_reader>();
  order_reader_->sets = header_sets;
  // Frames without times are timed at the nominal rate; unknown, at 30 per second.
  const double rate = frame_rate_ > 0 && std::isfinite(frame_rate_) ? frame_rate_ : 30.0;
  order_period_us_ = std::max<int64_t>(1, std::llround(1e6 / rate));
}

void orv_demux::judge_start() {
  start_ = orv_start_verdict();
  start_unknown_.clear();
  start_place_us_ = INT64_MIN;
  first_decoded_us_ = INT64_MIN;
  if (video_index_ < 0 || !order_reader_) return;
  const AVStream* st = context_->streams[video_index_];
  orv_start_facts facts;
  facts.step = order_step_;
  facts.period_us = order_period_us_;
  facts.timed = !order_timed_;
  // The parameter sets known so far: the header's, then those of the units read.
  orv_h264::ParameterSets sets;
  orv_h264::forEachNalUnit(parameter_sets_.data(), parameter_sets_.size(),
                           [&](const uint8_t* nal, size_t size) { sets.read(nal, size); });
  auto unit_of = [&](const AVPacket& p) {
    orv_start_unit u;
    const size_t size = p.data && p.size > 0 ? static_cast<size_t>(p.size) : 0;
    const uint8_t* slice = nullptr;
    size_t slice_length = 0;
    for_each_nal(p.data, size, annexb_source_, [&](const uint8_t* nal, size_t length) {
      const int type = nal[0] & 0x1F;
      if (type == 7 || type == 8) sets.read(nal, length);
      if (type == 6 && length > 1 && orv_h264::readRecoveryPoint(nal + 1, length - 1)) u.recovery = true;
      if (type < 1 || type > 5) return true;
      slice = nal;
      slice_length = length;
      return false;
    });
    u.idr = is_idr(p.data, size, annexb_source_, &sets);
    orv_h264::SliceHeader h;
    if (slice && orv_h264::readSliceHeader(slice, slice_length, sets, h) && !h.field) {
      u.read = true;
      u.slice_type = h.slice_type % 5;
      u.frame_num = h.frame_num;
      u.reference = ((slice[0] >> 5) & 3) != 0;
      u.poc_lsb = h.poc_lsb;
      if (facts.units.empty())
        facts.numbering = orv_bare_numbering{h.numbering.poc_type, h.numbering.log2_max_frame_num,
                                             h.numbering.log2_max_poc_lsb, h.numbering.gaps_allowed};
    }
    // The container's time, where it gives one (a stream without times gives none of its own).
    if (!order_timed_ && p.pts != AV_NOPTS_VALUE) u.time = av_rescale_q(p.pts, st->time_base, kMicroseconds);
    return u;
  };
  // The first video unit, and those decoded after it up to the next IDR picture where it is
  // predicted from frames the recording does not hold (up to 16, as a hole's look-ahead). The
  // packets of other tracks that come before them (audio, camera motion; a recording whose video
  // begins late among them) are read past, however many, within what may be read ahead: where
  // that is full before the first video unit, the beginning is not known.
  constexpr size_t kAhead = 16;
  size_t held = 0;
  for (size_t i = 0; facts.units.size() <= kAhead; ++i) {
    if (i >= read_ahead_.size() && held > kMaxReadAhead) {
      facts.video_unreached = facts.units.empty();
      break;
    }
    if (i >= read_ahead_.size() && !read_ahead_one()) break;
    const ahead_packet& a = read_ahead_[i];
    held += static_cast<size_t>(a.packet->size);
    if (facts.units.empty() && a.found.lost_at >= 0 && (a.packet->pos < 0 || a.found.lost_at <= a.packet->pos))
      facts.structure_lost_at = a.found.lost_at;
    if (a.packet->stream_index != video_index_) continue;
    const orv_start_unit u = unit_of(*a.packet);
    if (!facts.units.empty() && u.idr) break;
    if (facts.units.empty() && a.packet->dts != AV_NOPTS_VALUE)
      first_decoded_us_ = av_rescale_q(a.packet->dts, st->time_base, kMicroseconds);
    if (facts.units.empty() && boxes_ && boxes_->fragmented() && a.packet->dts != AV_NOPTS_VALUE)
      facts.decoded_at_us = first_decoded_us_;
    facts.units.push_back(u);
    const orv_start_unit& first = facts.units.front();
    if (!first.read || first.idr || first.slice_type == 2 || first.slice_type == 4 || first.recovery) break;
  }
  start_ = orv_read_recording_start(facts);
  const char* url = context_->url ? context_->url : "";
  // A stream without times that lost its beginning lost the parameter sets its IDR picture
  // carried: FFmpeg timed the frames before the next ones with its defaults, which its average
  // rate counts in. The rate its parameter sets give holds.
  if (order_timed_ && start_.what != orv_start_verdict::kind::whole) {
    if (const double r = valid_rate(st->r_frame_rate); r > 0 && !stream_rate_agrees(r, frame_rate_)) {
      frame_rate_ = r;
      rate_precision_ = 0;
      order_period_us_ = std::max<int64_t>(1, std::llround(1e6 / r));
    }
  }
  if (start_.what == orv_start_verdict::kind::unknown) {
    start_unknown_ = orv_recording_start_text(start_, facts);
    ORV_LOG_INFO("demux %s: its first frames were lost: %s", url, start_unknown_.c_str());
    return;
  }
  if (start_.what != orv_start_verdict::kind::placed) return;
  // Placed: a stream without times counts its places from the lost IDR picture's; one with times
  // starts where that picture lay.
  if (order_timed_) {
    if (const std::optional<int64_t> at = orv_time_mul(start_.place, order_period_us_)) order_anchor_us_ = *at;
  } else if (start_.start_us) {
    start_place_us_ = *start_.start_us;
  }
  ORV_LOG_INFO("demux %s: its first frames were lost: %s; it is placed %lld %s after the IDR picture it lost, its "
               "start at %.3f s",
               url, orv_recording_start_text(start_, facts).c_str(), static_cast<long long>(start_.place),
               start_.place == 1 ? "frame" : "frames",
               static_cast<double>(order_timed_ ? 0 : start_place_us_) / 1e6);
}

orv_demux::order_facts orv_demux::read_order_facts(const AVPacket& packet, orv_picture_order_reader& reader) const {
  order_facts f;
  if (!packet.data || packet.size <= 0) return f;
  const size_t size = static_cast<size_t>(packet.size);
  orv_h264::ParameterSets& sets = reader.sets;
  // The parameter sets the unit carries, its first coded slice, and where its slices of NAL unit
  // type 5 are: up to the first slice that is no IDR picture's (its first slice, in most units).
  const uint8_t* first_slice = nullptr;
  size_t first_length = 0;
  std::vector<size_t> idr_slices;
  bool idr = false, other = false;
  for_each_nal(packet.data, size, annexb_source_, [&](const uint8_t* nal, size_t length) {
    const int type = nal[0] & 0x1F;
    if (type == 7 || type == 8) sets.read(nal, length);
    if (type < 1 || type > 5) return true;
    if (!first_slice) {
      first_slice = nal;
      first_length = length;
    }
    if (type == 5) idr_slices.push_back(static_cast<size_t>(nal - packet.data));
    if (type == 5 && !false_idr_slice(nal, length, &sets)) idr = true;
    else other = true;
    return !other;
  });
  f.idr = idr && !other;
  // Slices that only say they are of an IDR picture are read as the slices they are: their
  // headers hold no idr_pic_id, and they start no counts afresh.
  std::vector<uint8_t> mended;
  const uint8_t* data = packet.data;
  if (!f.idr && !idr_slices.empty()) {
    mended.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(mended.data(), packet.data, size);
    for (const size_t at : idr_slices) mended[at] = static_cast<uint8_t>((mended[at] & 0xE0) | 1);
    data = mended.data();
  }
  if (!first_slice) return f;
  const uint8_t* nal = data + (first_slice - packet.data);
  orv_h264::SliceHeader h;
  if (!orv_h264::readSliceHeader(nal, first_length, sets, h) || h.field) return f;
  const std::optional<int32_t> poc = reader.count(h, ((nal[0] >> 5) & 3) != 0, f.idr);
  f.counted = poc.has_value();
  f.poc = poc.value_or(0);
  f.identity = orv_frame_identity{h.frame_num, ((nal[0] >> 5) & 3) != 0, h.poc_lsb};
  f.stream_numbering = orv_bare_numbering{h.numbering.poc_type, h.numbering.log2_max_frame_num,
                                          h.numbering.log2_max_poc_lsb, h.numbering.gaps_allowed};
  // In a stream without times, what a hole reading needs of a frame's first slice header.
  if (!order_timed_) return f;
  f.numbering = f.stream_numbering;
  f.frame_num = h.frame_num;
  f.reference = ((nal[0] >> 5) & 3) != 0;
  f.poc_lsb = h.poc_lsb;
  return f;
}

bool orv_demux::contradicts_order(const order_facts& f, int64_t time) {
  if (order_timed_ || time == AV_NOPTS_VALUE) return false;
  std::optional<int64_t> count;
  bool fresh = f.idr;
  if (f.identity && f.stream_numbering) {
    const orv_bare_numbering& n = *f.stream_numbering;
    const uint32_t mask = (uint32_t{1} << std::min<uint32_t>(n.log2_max_frame_num, 31)) - 1;
    // A frame number that does not follow the last reference picture's shows frames lost, an IDR
    // picture perhaps among them: the counts are taken afresh from this frame on, and it is not
    // held against the frames before the loss.
    const bool lost = !n.gaps_allowed && prev_ref_frame_num_ && f.identity->frame_num != *prev_ref_frame_num_ &&
                      f.identity->frame_num != ((*prev_ref_frame_num_ + 1) & mask);
    if (!order_counter_ || lost || n.poc_type != counter_numbering_.poc_type ||
        n.log2_max_frame_num != counter_numbering_.log2_max_frame_num ||
        n.log2_max_poc_lsb != counter_numbering_.log2_max_poc_lsb) {
      fresh = fresh || order_counter_.has_value();
      order_counter_.emplace(n);
      counter_numbering_ = n;
    }
    if (f.idr || f.identity->reference) prev_ref_frame_num_ = f.idr ? 0 : f.identity->frame_num;
    count = order_counter_->next(orv_order_unit{f.idr, f.identity->frame_num, f.identity->reference, f.identity->poc_lsb});
  } else {
    prev_ref_frame_num_.reset();
  }
  return order_times_.next(count, time, fresh);
}

orv_bare_unit orv_demux::bare_unit(const order_facts& f, bool idr) const {
  orv_bare_unit u;
  u.count = order_count_.count(f.poc, idr);
  u.framed = f.numbering.has_value();
  u.frame_num = f.frame_num;
  u.reference = f.reference;
  u.poc_lsb = f.poc_lsb;
  return u;
}

orv_demux::order_facts& orv_demux::ahead_facts(size_t at) {
  ahead_packet& a = read_ahead_[at];
  if (!a.facts) a.facts = read_order_facts(*a.packet, *order_reader_);
  return *a.facts;
}

namespace {

// A reading of a hole, for the log.
std::string reading_text(const orv_bare_reading& r) {
  const std::string frames = orv_format("%lld %s", static_cast<long long>(r.frames_lost), r.frames_lost == 1 ? "frame" : "frames");
  std::string text =
      r.idr_lost ? "an IDR picture lost, " + frames + " in all (" + std::to_string(r.references_lost) +
                       " of them reference pictures), the counts starting afresh from it"
                 : frames + " lost (" + std::to_string(r.references_lost) + " of them reference pictures), the counts going on";
  if (r.doubted == orv_bare_reading::doubt::unplaced)
    text += ", not proven (it leaves fewer places empty than reference pictures lost: the others were shown after "
            "the frames read, and how many frames that was, nothing shows)";
  else if (r.doubted == orv_bare_reading::doubt::wrapped)
    text += ", not proven (it spans half the range of the picture order counts or more, or places a frame before "
            "its IDR picture: a count a whole range apart fits as well)";
  return text;
}

}  // namespace

std::optional<orv_demux::order_facts> orv_demux::time_by_order(AVPacket& packet, const std::optional<order_facts>& known) {
  if (!order_reader_) return std::nullopt;
  const order_facts f = known ? *known : read_order_facts(packet, *order_reader_);
  if (!f.counted) return f;
  orv_bare_unit unit = bare_unit(f, f.idr);
  // A lost beginning is read apart (see judge_start): the first unit opens no hole.
  const bool lost_beginning = start_.what != orv_start_verdict::kind::whole && order_count_.order().highest() < 0;
  if (f.numbering && !f.idr && !lost_beginning && orv_bare_hole_may_open(*f.numbering, order_count_.before(), unit)) {
    orv_bare_hole hole;
    hole.numbering = *f.numbering;
    hole.before = order_count_.before();
    hole.units.push_back(unit);
    // The units after it up to the next IDR picture, up to 16, read ahead; a run of packets whose
    // counts cannot be read ends the look at four times as many.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; hole.units.size() <= kAhead && i < 4 * kAhead; ++i) {
      // A read that failed is not tried again before its failure is delivered.
      int got = ahead_error_;
      if (i >= read_ahead_.size() && (got < 0 || !read_ahead_one(&got))) {
        // The end of the stream ends the units; a read that fails does not: what it could not
        // read may have followed them. Its failure is delivered after the packets read ahead.
        if (got == AVERROR_EOF) hole.complete = true;
        else ahead_error_ = got;
        break;
      }
      if (read_ahead_[i].packet->stream_index != video_index_) continue;
      const order_facts& next = ahead_facts(i);
      if (next.idr) {
        hole.complete = hole.idr_follows = true;
        break;
      }
      if (next.counted) hole.units.push_back(bare_unit(next, false));
    }
    const orv_bare_verdict verdict = orv_read_bare_hole(hole);
    order_count_.take(verdict, hole);
    unit.count = order_count_.count(f.poc, false);
    const char* url = context_->url ? context_->url : "";
    if (verdict.what == orv_bare_verdict::kind::counted) {
      ORV_LOG_INFO("demux %s: frames lost before the unit with picture order count %d: counted as %s", url, f.poc,
                   reading_text(verdict.reading).c_str());
    } else if (verdict.what == orv_bare_verdict::kind::uncounted) {
      const std::optional<int64_t> offset = orv_time_mul(verdict.unsure_from, order_period_us_);
      const std::optional<int64_t> at = offset ? orv_time_add(order_anchor_us_, *offset) : std::nullopt;
      // A place whose time cannot be held: from the next picture on.
      uncounted_from_ = std::max<int64_t>(at.value_or(INT64_MIN + 1), INT64_MIN + 1);
      std::string fits;
      for (const orv_bare_reading& r : verdict.fits) fits += (fits.empty() ? "" : "; or ") + reading_text(r);
      ORV_LOG_INFO("demux %s: the frames lost before the unit with picture order count %d cannot be counted: %s", url,
                   f.poc, fits.empty() ? "no count fits its frame numbers and picture order counts" : fits.c_str());
    }
  }
  const std::optional<int64_t> place = order_count_.place(unit, f.idr);
  if (!place) return f;
  const std::optional<int64_t> offset = orv_time_mul(*place, order_period_us_);
  if (!offset) return f;
  if (packet.pts != AV_NOPTS_VALUE && !order_timed_) {
    if (const std::optional<int64_t> anchor = orv_time_sub(packet.pts, *offset)) order_anchor_us_ = *anchor;
    return f;
  }
  if (const std::optional<int64_t> t = orv_time_add(order_anchor_us_, *offset)) packet.pts = *t;
  return f;
}

orv_demux::ahead_packet orv_demux::next_packet(int& result) {
  if (!read_ahead_.empty()) {
    ahead_packet next = std::move(read_ahead_.front());
    read_ahead_.pop_front();
    result = 0;
    return next;
  }
  if (ahead_error_ < 0) {
    result = ahead_error_;
    ahead_error_ = 0;
    return {nullptr, std::nullopt, {}};
  }
  AVPacket* packet = av_packet_alloc();
  if (!packet) {
    result = AVERROR(ENOMEM);
    return {nullptr, std::nullopt, {}};
  }
  start_read_wait();
  result = av_read_frame(context_, packet);
  if (result < 0) {
    av_packet_free(&packet);
    return {nullptr, std::nullopt, {}};
  }
  return {packet, std::nullopt, walk_read(*packet)};
}

int64_t orv_demux::read_position() const {
  // Without a format context (an open that failed, its source read on): the tap's place.
  if (context_ && context_->pb) return context_->pb->pos;
  return input_ ? static_cast<int64_t>(std::min<uint64_t>(input_->position(), INT64_MAX)) : -1;
}

void orv_demux::start_read_wait() {
  wait_start_ = read_now();
  wait_position_ = read_position();
  wait_given_up_ = false;
}

int orv_demux::read_callback(void* opaque) {
  orv_demux* self = static_cast<orv_demux*>(opaque);
  if (self->wait_given_up_ || (self->stop_ && *self->stop_)) return 1;
  const auto now = self->read_now();
  // Bytes that arrived since the wait began start it again: only a source that sends nothing
  // is given up, not a slow one.
  const int64_t position = self->read_position();
  if (position != self->wait_position_) {
    self->wait_position_ = position;
    self->wait_start_ = now;
    return 0;
  }
  if (now - self->wait_start_ < self->read_limit_) return 0;
  self->wait_given_up_ = true;
  self->given_up_ = true;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - self->wait_start_);
  ORV_LOG_INFO("error %d endpoint not connect", static_cast<int>(waited.count()));
  return 1;
}

int orv_demux::get_next_frame(std::shared_ptr<orv_demux_frame>& frame) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!context_) {
    ORV_LOG_ERROR("demux not open");
    return -1;
  }
  for (;;) {
    int ret = 0;
    ahead_packet next = next_packet(ret);
    AVPacket* packet = next.packet;
    if (!packet) {
      if (ret == AVERROR_EOF) {
        walk_to_end();
        ORV_LOG_INFO("DEMUX frame read over");
        return END_OF_FILE;
      }
      if (failure_ends_cut_source(ret)) {
        ORV_LOG_INFO("DEMUX frame read error:%d %s: %s ended before it, cut short: the end of the recording", ret,
                     ffutil::err2str(ret).c_str(), context_->url ? context_->url : "");
        return END_OF_FILE;
      }
      ORV_LOG_INFO("DEMUX frame read error:%d %s", ret, ffutil::err2str(ret).c_str());
      return READ_ERROR;
    }
    take_walked(*packet, next.found);
    const int index = packet->stream_index;
    if (index != audio_index_ && index != video_index_ && index != camm_index_) {
      av_packet_free(&packet);
      continue;
    }
    av_packet_rescale_ts(packet, context_->streams[index]->time_base, kMicroseconds);
    std::shared_ptr<orv_demux_frame> result;
    if (index == audio_index_) {
      result = parse_audio_frame(packet);
    } else if (index == video_index_) {
      const std::optional<order_facts> order = time_by_order(*packet, next.facts);
      const int64_t time = packet->pts;
      const bool shown = !(packet->flags & AV_PKT_FLAG_DISCARD);
      result = parse_video_frame(packet);
      if (!result) {
        if (shown) note_unreadable(1, time);
        continue;
      }
      result->idr = is_idr(result->data, result->length, annexb_output_, order_reader_ ? &order_reader_->sets : nullptr);
      if (order) {
        result->identity = order->identity;
        result->time_contradicted = contradicts_order(*order, time);
      }
      result->uncounted_from = uncounted_from_;
      uncounted_from_ = INT64_MIN;
      result->unreadable_before = unreadable_;
      result->unreadable_stretch = unreadable_stretch_from_ >= 0;
      result->first_unreadable_pts = unreadable_ ? first_unreadable_pts_ : AV_NOPTS_VALUE;
      // Frames left out whose times are not known lie before this one in decoding order: it
      // places them, where it has a time.
      if ((unreadable_ > 0 || result->unreadable_stretch) && result->first_unreadable_pts == AV_NOPTS_VALUE &&
          time != AV_NOPTS_VALUE && time > INT64_MIN + 1)
        result->first_unreadable_pts = time - 1;
      unreadable_ = 0;
      unreadable_untimed_ = false;
      unreadable_stretch_from_ = -1;
      if (sets_due_) {
        sets_due_ = false;
        if (annexb_output_ && !prepend_parameter_sets(*result))
          ORV_LOG_ERROR("cann't put the parameter sets before the first video frame%s", on_file().c_str());
      }
    } else {
      result = new_frame(packet, orv_demux_frame::TYPE_CAMM);
      own_packet(*result, packet, packet->data, static_cast<uint32_t>(packet->size));
    }
    if (result) {
      frame = std::move(result);
      return 0;
    }
  }
}

std::shared_ptr<orv_demux_frame> orv_demux::parse_audio_frame(AVPacket* packet) {
  auto frame = new_frame(packet, orv_demux_frame::TYPE_AUDIO);
  if (!is_adts(packet->data, packet->size)) {
    own_packet(*frame, packet, packet->data, static_cast<uint32_t>(packet->size));
    return frame;
  }
  int err = 0;
  AVPacket* out = run_filter(audio_filter_, packet, err);
  av_packet_free(&packet);
  if (!out) {
    ORV_LOG_ERROR("audio bit stream filter fail, err:%d %s%s", err, ffutil::err2str(err).c_str(), on_file().c_str());
    return nullptr;
  }
  own_packet(*frame, out, out->data, static_cast<uint32_t>(out->size));
  return frame;
}

std::shared_ptr<orv_demux_frame> orv_demux::parse_video_frame(AVPacket* packet) {
  auto frame = new_frame(packet, orv_demux_frame::TYPE_VIDEO);
  uint8_t* cursor = packet->data;
  uint32_t length = packet->data ? static_cast<uint32_t>(packet->size) : 0;
  if (parse_nal(cursor, length) < 0) {
    av_packet_free(&packet);
    return nullptr;
  }

  if (annexb_source_ == annexb_output_) {
    own_packet(*frame, packet, cursor, length);
    return frame;
  }
  if (annexb_source_) {  // start codes in, length prefixes out
    const uint32_t capacity = annexb_to_mp4_bound(length);
    uint8_t* buffer = ffutil::alloc_padded(capacity);
    uint32_t out_length = 0;
    if (!buffer || !annexb_to_mp4(cursor, length, buffer, capacity, out_length)) {
      av_free(buffer);
      av_packet_free(&packet);
      ORV_LOG_ERROR("annexb to mp4 fail%s", on_file().c_str());
      return nullptr;
    }
    av_packet_free(&packet);
    std::memset(buffer + out_length, 0, AV_INPUT_BUFFER_PADDING_SIZE);  // padding after the data
    frame->take_buffer(buffer, out_length);
    return frame;
  }
  // Length prefixes in, start codes out: from the first slice (or parameter set) on, through
  // the filter, which also puts the header's parameter sets before key frames that carry none.
  packet->data = cursor;
  packet->size = static_cast<int>(length);
  int err = 0;
  AVPacket* out = run_filter(video_filter_, packet, err);
  av_packet_free(&packet);
  if (!out) {
    ORV_LOG_ERROR("video bit stream filter fail, err:%d %s%s", err, ffutil::err2str(err).c_str(), on_file().c_str());
    return nullptr;
  }
  own_packet(*frame, out, out->data, static_cast<uint32_t>(out->size));
  return frame;
}

bool orv_demux::prepend_parameter_sets(orv_demux_frame& frame) {
  if (parameter_sets_.empty() || carries_parameter_sets(frame.data, frame.length)) return true;
  const size_t size = parameter_sets_.size() + frame.length;
  if (size > std::numeric_limits<uint32_t>::max()) return false;
  uint8_t* buffer = ffutil::alloc_padded(size);
  if (!buffer) return false;
  std::memcpy(buffer, parameter_sets_.data(), parameter_sets_.size());
  if (frame.length) std::memcpy(buffer + parameter_sets_.size(), frame.data, frame.length);
  frame.take_buffer(buffer, static_cast<uint32_t>(size));
  return true;
}

// Skips the units before the first coded slice, but keeps the parameter sets among them (from
// the first on): a stream may carry new ones inside, for a new picture size for instance, and
// the decoder must see them. Before a slice that is not of an IDR picture the SEI are kept
// too: an I-frame that is not an IDR picture carries its recovery point in one, without which a
// decoder that starts there shows nothing.
int orv_demux::parse_nal(uint8_t*& cursor, uint32_t& length) {
  uint8_t* sets = nullptr;  // the first parameter set before the slice
  uint8_t* extras = nullptr;  // the first parameter set or SEI before the slice
  const uint8_t* end = cursor + length;
  for (;;) {
    uint32_t prefix = 4;
    if (annexb_source_) {
      prefix = nal_startcode_len(cursor, length);
      if (prefix == 0) {
        ORV_LOG_ERROR("nal not start with 0001 or 001%s", on_file().c_str());
        return -1;
      }
    } else if (length < 4) {
      return -1;
    }
    // A unit of length 0 has no header byte of its own.
    const uint64_t unit = annexb_source_ ? 1 : AV_RB32(cursor);
    if (length > prefix && unit > 0) {
      const int type = cursor[prefix] & 0x1F;
      if (type == 1 || type == 5) {
        uint8_t* from = type == 5 ? sets : extras;
        if (from) {
          cursor = from;
          length = static_cast<uint32_t>(end - from);
        }
        return 0;
      }
      if ((type == 7 || type == 8) && !sets) sets = cursor;
      if ((type == 6 || type == 7 || type == 8) && !extras) extras = cursor;
    }
    if (annexb_source_) {
      if (!step_to_next_nal(cursor, length)) return -1;
    } else {
      const uint64_t skip = unit + 4;
      if (skip > length) return -1;
      cursor += skip;
      length -= static_cast<uint32_t>(skip);
    }
    if (length == 0) return -1;
  }
}

bool orv_demux::step_to_next_nal(uint8_t*& cursor, uint32_t& length) {
  for (uint64_t i = 3; i + 4 < length; ++i) {
    if (nal_startcode_len(cursor + i, static_cast<uint32_t>(length - i)) != 0) {
      cursor += i;
      length -= static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

uint32_t orv_demux::nal_startcode_len(const uint8_t* p, uint32_t length) {
  if (length >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  if (length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

uint32_t orv_demux::annexb_to_mp4_bound(uint32_t length) {
  // Each start code is at least 3 bytes and becomes a 4-byte length.
  const uint64_t bound = static_cast<uint64_t>(length) + length / 3 + 4;
  return bound > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(bound);
}

bool orv_demux::annexb_to_mp4(const uint8_t* src, uint32_t length, uint8_t* dst,
                              uint32_t capacity, uint32_t& out_length) {
  out_length = 0;
  const uint32_t first = nal_startcode_len(src, length);
  if (first == 0) return false;
  uint64_t written = 0;
  auto emit = [&](uint64_t begin, uint64_t end) {
    const uint64_t size = end - begin;
    if (written + 4 + size > capacity) return false;
    AV_WB32(dst + written, static_cast<uint32_t>(size));
    if (size) std::memcpy(dst + written + 4, src + begin, size);
    written += 4 + size;
    return true;
  };
  uint64_t payload = first;
  uint64_t i = first;
  while (i + 3 <= length) {
    const uint32_t code = (i + 4 <= length && AV_RB32(src + i) == 1) ? 4
                          : AV_RB24(src + i) == 1                  ? 3
                                                                   : 0;
    if (code == 0) {
      ++i;
      continue;
    }
    if (!emit(payload, i)) return false;
    payload = i + code;
    i = payload;
  }
  if (!emit(payload, length)) return false;
  out_length = static_cast<uint32_t>(written);
  return true;
}

int orv_demux::get_param(orv_demux_param& param) {
  if (!context_) {
    ORV_LOG_ERROR("demux not open");
    return -1;
  }
  ORV_LOG_INFO("demux url:%s", context_->url ? context_->url : "");
  param.index_cut_short = index_cut_.empty() ? nullptr : index_cut_.c_str();
  if (video_index_ >= 0) {
    AVStream* st = context_->streams[video_index_];
    const AVCodecParameters* par = st->codecpar;
    param.has_video = true;
    param.width = static_cast<uint32_t>(par->width);
    param.height = static_cast<uint32_t>(par->height);
    param.video_bitrate = static_cast<uint32_t>(par->bit_rate);
    param.fps = frame_rate_;
    param.fps_precision = frame_rate_ > 0 ? rate_precision_ : 0;
    param.sps = sps_.empty() ? nullptr : sps_.data();
    param.sps_len = static_cast<uint32_t>(sps_.size());
    param.pps = pps_.empty() ? nullptr : pps_.data();
    param.pps_len = static_cast<uint32_t>(pps_.size());
    param.video_duration = stream_duration(context_, st);
    param.video_frames = shown_frames(st);
    param.video_all_before_start = all_discarded(st);
    param.video_timed_by_order = order_timed_ && order_reader_;
    // A stream without times is timed from 0, its first frame's place (see time_by_order); a
    // recording whose lost beginning its stream places starts where that beginning was.
    param.video_start = param.video_timed_by_order        ? 0
                        : start_place_us_ != INT64_MIN      ? start_place_us_
                        : st->start_time == AV_NOPTS_VALUE ? std::numeric_limits<int64_t>::min()
                                                           : av_rescale_q(st->start_time, st->time_base, kMicroseconds);
    param.video_start_unknown = start_unknown_.empty() ? nullptr : start_unknown_.c_str();
    param.video_start_by_clock =
        start_.what == orv_start_verdict::kind::unknown && start_.lost_by == orv_start_verdict::loss::decode_time;
    const char* format = context_->iformat->name;
    const bool mov = std::strncmp(format, "mov,", 4) == 0;
    param.video_origin_known = !param.video_timed_by_order && param.video_start != INT64_MIN &&
                               (mov || std::strncmp(format, "matroska", 8) == 0);
    const int64_t first_shown =
        st->start_time == AV_NOPTS_VALUE ? INT64_MIN : av_rescale_q(st->start_time, st->time_base, kMicroseconds);
    param.video_reorder_us = first_shown == INT64_MIN || first_decoded_us_ == INT64_MIN
                                 ? 0
                                 : orv_time_sub(first_shown, first_decoded_us_).value_or(0);
    param.video_start_contradicted = false;
    if (!param.video_timed_by_order && param.video_start != INT64_MIN) {
      const std::optional<int64_t> earliest = orv_time_sub(param.video_start, order_period_us_ / 2);
      for (const ahead_packet& a : read_ahead_) {
        const AVPacket* p = a.packet;
        if (!earliest || p->stream_index != video_index_ || p->pts == AV_NOPTS_VALUE || (p->flags & AV_PKT_FLAG_DISCARD))
          continue;
        if (av_rescale_q(p->pts, st->time_base, kMicroseconds) < *earliest) {
          param.video_start_contradicted = true;
          break;
        }
      }
    }
    param.video_after_origin = !param.video_origin_known              ? INT64_MIN
                               : mov && first_decoded_us_ == 0 ? 0
                                                                     : param.video_start;
    // One tick of the time base, rounded up to the microsecond; a tick beyond a second (no frame
    // rate has one) counts as a second.
    const int64_t num = st->time_base.num, den = st->time_base.den;
    param.video_time_step_us = param.video_timed_by_order ? 1
                               : num > 0 && den > 0   ? std::min<int64_t>((1000000 * num + den - 1) / den, 1000000)
                                                      : 1;
    param.video_codec = avcodec_get_name(par->codec_id);
    param.video_pixel_format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
    ORV_LOG_INFO("video: width:%u height:%u fps:%lf biterate:%u spslen:%u ppslen:%u duration:%lf frames:%lld",
                 param.width, param.height, param.fps, param.video_bitrate, param.sps_len,
                 param.pps_len, param.video_duration, static_cast<long long>(param.video_frames));
  }
  if (audio_index_ >= 0) {
    const AVStream* st = context_->streams[audio_index_];
    const AVCodecParameters* par = st->codecpar;
    param.has_audio = true;
    param.sample_rate = static_cast<uint32_t>(par->sample_rate);
    param.channels = static_cast<uint8_t>(par->ch_layout.nb_channels);
    param.audio_bitrate = static_cast<uint32_t>(par->bit_rate);
    param.audio_config = par->extradata_size > 0 ? par->extradata : nullptr;
    param.audio_config_len = par->extradata_size > 0 ? static_cast<uint32_t>(par->extradata_size) : 0;
    param.audio_duration = stream_duration(context_, st);
    param.audio_frames = st->nb_frames;
    const long layout = par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE
                            ? static_cast<long>(par->ch_layout.u.mask)
                            : 0;
    ORV_LOG_INFO("audio: samplerate:%u, channels:%u, bitrate:%u configlen:%u duration:%lf chlayout:%ld samplefmt:%d frames:%lld",
                 param.sample_rate, static_cast<unsigned>(param.channels), param.audio_bitrate,
                 param.audio_config_len, param.audio_duration, layout, par->format,
                 static_cast<long long>(param.audio_frames));
  }
  if (camm_index_ >= 0) {
    param.has_camm = true;
    ORV_LOG_INFO("camm track");
    return 0;
  }
  return -1;
}

int orv_demux::seek_frame(double seconds, uint8_t which) {
  if (!context_) {
    ORV_LOG_ERROR("demux not open");
    return -1;
  }
  // File-based inputs seek through their I/O context; without a seekable one they cannot.
  const bool file_based = !(context_->iformat->flags & AVFMT_NOFILE);
  if (file_based && (!context_->pb || !(context_->pb->seekable & AVIO_SEEKABLE_NORMAL))) {
    ORV_LOG_ERROR("stream unseekable");
    return -1;
  }
  const int index = which == 1 ? audio_index_ : which == 2 ? video_index_ : -1;
  if (index < 0) {
    ORV_LOG_ERROR("no stream to seek, which:%u", static_cast<unsigned>(which));
    return -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  const AVRational tb = context_->streams[index]->time_base;
  const double ticks = seconds * tb.den / tb.num;
  if (!std::isfinite(ticks) || std::fabs(ticks) >= 9.2e18) {
    ORV_LOG_ERROR("seek time out of range:%lf", seconds);
    return -1;
  }
  const int64_t timestamp = static_cast<int64_t>(ticks);
  ORV_LOG_INFO("seek to time:%lf timestamp:%lld", seconds, static_cast<long long>(timestamp));
  start_read_wait();
  const int ret = av_seek_frame(context_, index, timestamp, AVSEEK_FLAG_BACKWARD);
  if (ret < 0) {
    ORV_LOG_ERROR("seek fail, ret:%d %s", ret, ffutil::err2str(ret).c_str());
    return -1;
  }
  // Nothing read before the seek is delivered after it.
  for (ahead_packet& a : read_ahead_) av_packet_free(&a.packet);
  read_ahead_.clear();
  ahead_error_ = 0;
  if (video_filter_) av_bsf_flush(video_filter_);
  if (audio_filter_) av_bsf_flush(audio_filter_);
  sets_due_ = true;
  unreadable_ = 0;
  unreadable_untimed_ = false;
  unreadable_stretch_from_ = -1;
  // Positions jump: the walks tell nothing from here on.
  walk_.reset();
  boxes_.reset();
  // The picture order counts start again at the frame the seek reaches.
  if (order_reader_) {
    orv_h264::ParameterSets sets = order_reader_->sets;
    order_reader_ = std::make_unique<orv_picture_order_reader>();
    order_reader_->sets = sets;
    order_count_ = orv_bare_count(order_step_);
    uncounted_from_ = INT64_MIN;
  }
  return 0;
}

const char* orv_demux::get_metadata(const char* key) {
  const AVDictionaryEntry* entry =
      context_ && key ? av_dict_get(context_->metadata, key, nullptr, 0) : nullptr;
  if (entry && entry->value) {
    ORV_LOG_INFO("metadata %s:%s", key, entry->value);
    return entry->value;
  }
  ORV_LOG_ERROR("cann't get metadata key:%s", key ? key : "");
  return nullptr;
}

void orv_demux::close() {
  walk_.reset();
  boxes_.reset();
  unfollowed_at_ = -1;
  cut_short_ = false;
  transport_ = false;
  for (ahead_packet& a : read_ahead_) av_packet_free(&a.packet);
  read_ahead_.clear();
  ahead_error_ = 0;
  order_count_ = orv_bare_count();
  uncounted_from_ = INT64_MIN;
  start_ = orv_start_verdict();
  start_unknown_.clear();
  start_place_us_ = INT64_MIN;
  if (context_) avformat_close_input(&context_);
  input_.reset();  // after the input that reads it
  av_bsf_free(&video_filter_);
  av_bsf_free(&audio_filter_);
  sps_.clear();
  pps_.clear();
  parameter_sets_.clear();
  sets_due_ = false;
  frame_rate_ = 0;
  rate_precision_ = 0;
  order_reader_.reset();
  order_timed_ = false;
  video_index_ = audio_index_ = camm_index_ = -1;
  annexb_source_ = false;
}
