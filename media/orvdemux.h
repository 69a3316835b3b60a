#pragma once

// The demultiplexer: reads a container with libavformat and hands out its frames one at a time,
// with timestamps in microseconds: H.264 access units (Annex B with start codes, or with 4-byte
// length prefixes), AAC frames without ADTS headers and the samples of a "camm" camera-motion
// track. It also extracts the video parameter sets and the audio configuration.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/bare_holes.h"
#include "media/frame_times.h"
#include "media/open_failure.h"
#include "media/picture_order.h"
#include "media/recording_start.h"
#include "util/h264_headers.h"
#include "util/wait_clock.h"

struct AVBSFContext;
struct AVDictionary;
struct AVFormatContext;
struct AVPacket;
struct AVStream;
struct orv_picture_order_reader;
class orv_input_tap;
class orv_matroska_walk;
class orv_mp4_walk;

struct orv_demux_frame {
  enum : uint8_t { TYPE_AUDIO = 1, TYPE_VIDEO = 2, TYPE_CAMM = 4 };
  enum : uint8_t { OWNER_NONE = 0, OWNER_PACKET = 3, OWNER_BUFFER = 5 };

  uint8_t* data;      // points into what the frame owns
  uint32_t length;
  int64_t pts;        // microseconds
  int64_t dts;        // microseconds
  int64_t duration;   // microseconds, never negative
  uint8_t type;       // TYPE_*
  bool key;           // the packet's key flag
  bool idr = false;   // an IDR picture: its first coded slice is one
  // Shown before the start of the recording (a recording trimmed by an edit list keeps the
  // frames from the key frame before its start): to be decoded, as later frames refer to it,
  // but its picture is not part of the recording.
  bool discard;
  uint8_t owner_kind; // OWNER_*
  // An AVPacket (OWNER_PACKET) or an av_malloc'ed buffer (OWNER_BUFFER); either way FFmpeg's
  // input padding follows the data: a packet's as FFmpeg made it (a packet that FFmpeg cut from
  // a larger one is followed by the rest of that one), a buffer's zeroed.
  void* owner;
  // The video frames just before this one whose data could not be read: they are left out and
  // give no picture (the frames predicted from them cannot be trusted either): also the blocks of
  // a Matroska file that FFmpeg left out (see orv_matroska_walk). How many, and the time of the
  // first of them that has one (AV_NOPTS_VALUE when none has, or when one of them has no time
  // at all, such as a block whose header names no track: that one may be any frame).
  // Frames whose own times are not known lie before this one in decoding order, which places
  // them: where this frame has a time, the first time is that time less 1 us.
  uint32_t unreadable_before = 0;
  int64_t first_unreadable_pts = INT64_MIN;
  // Frames of any number were lost just before it as well: a stretch of a Matroska cluster whose
  // structure could not be followed, up to its end, where FFmpeg and the walk took up again (see
  // orv_matroska_walk::reach). They are placed as above.
  bool unreadable_stretch = false;
  // A stream without times lost frames just before this one that cannot be counted (more than one
  // count fits its frame numbers and picture order counts, or none that they prove): the pictures from this time
  // on (its place in display order) may not lie at their instants. INT64_MIN: none.
  int64_t uncounted_from = INT64_MIN;
  // H.264: what its first slice header says identifies the frame (see orv_frame_identity); none
  // where it cannot be read (a field, H.265).
  std::optional<orv_frame_identity> identity;
  // Its time contradicts the display order its picture order count proves: it is shown before a
  // frame decoded ahead of it, and timed after that one (see orv_order_times). Its time cannot be
  // trusted.
  bool time_contradicted = false;

  orv_demux_frame();
  ~orv_demux_frame();
  // Lets go of what the frame owns and takes `buffer` (from ffutil::alloc_padded, FFmpeg's
  // padding zeroed after `size`) as its data instead.
  void take_buffer(uint8_t* buffer, uint32_t size);
  orv_demux_frame(const orv_demux_frame&) = delete;
  orv_demux_frame& operator=(const orv_demux_frame&) = delete;
};

struct orv_demux_param {
  bool has_video;
  uint32_t width;
  uint32_t height;
  uint32_t video_bitrate;
  // The nominal frame rate, from the interval between picture times: the one most pictures
  // keep, so that a dropped frame, a pause or jitter of a few milliseconds does not move it.
  // FFmpeg's r_frame_rate where it agrees (30, 30000/1001); 0 when unknown.
  double fps;
  // How far fps may lie off the rate its picture times keep, as a fraction of it: the times
  // are rounded to their time base, and those of a rate are taken from the first frames alone
  // (one unit over their span; 0 where the rate is exact or not from times).
  double fps_precision;
  const uint8_t* sps;  // into the demultiplexer, valid while it lives
  uint32_t sps_len;
  const uint8_t* pps;
  uint32_t pps_len;
  double video_duration;  // seconds
  int64_t video_frames;           // frames shown: those marked discard are not counted
  bool has_audio;
  uint32_t sample_rate;
  uint8_t channels;
  uint32_t audio_bitrate;
  const uint8_t* audio_config;  // AudioSpecificConfig
  uint32_t audio_config_len;
  double audio_duration;  // seconds
  int64_t audio_frames;
  bool has_camm;
  const char* video_codec;         // FFmpeg's codec name ("h264", "hevc", ...), null without video
  const char* video_pixel_format;  // FFmpeg's pixel format name ("yuv420p", ...), null when unknown
  int64_t video_start;             // microseconds: the first shown video frame's time; INT64_MIN unknown
  // The step of the video frames' times in microseconds, rounded up: one tick of the stream's
  // time base (1000 in Matroska), 1 where the frames are timed by their order. 0 without video.
  int64_t video_time_step_us;
  // The index holds video frames, but every one of them lies before the start (an edit list
  // that starts after the last frame): the recording shows no picture.
  bool video_all_before_start;
  // The stream carries no times (a bare H.264 stream): every frame is timed by its place in
  // display order, from its picture order count. Frames it lost show only where those counts
  // leave a hole: not the last frames shown before an IDR picture, which starts them afresh.
  bool video_timed_by_order;
  // The recording lost its beginning (its first frames), and nothing proves where it was: why,
  // for the log (valid while the demultiplexer lives); null where it begins whole, or where its
  // stream proves where its beginning was (video_start is then that place: the frames it lacks
  // come before its first).
  const char* video_start_unknown;
  // An MP4 recording whose file ends inside its index (its 'moov' box) or its first box: why, as
  // the line naming it says it ("it is cut short: ..."), valid while the demultiplexer lives;
  // null where its index is whole, or it is no MP4.
  const char* index_cut_short;
  // The lost beginning is shown by its container's clock alone (its first fragment's decode
  // time): the other lenses beginning alike make it none (see the rig's timeline).
  bool video_start_by_clock;
  // Its container gives its timeline a known origin (MP4, MOV, Matroska; not MPEG-TS, whose
  // times start where its encoder's clock stood), and video_start lies this long after it
  // (microseconds; INT64_MIN where not known). An MP4 whose first frame is decoded at 0 begins
  // at its origin, whatever time its composition offset shows it at.
  bool video_origin_known;
  int64_t video_after_origin;
  // How much later its first frame is shown than its first unit is decoded (microseconds; 0 where
  // not known): the reorder delay of B frames, by which a muxer that keeps decode times from
  // going below zero shifts all of a recording's times.
  int64_t video_reorder_us;
  // A frame read ahead is timed more than half a frame before video_start (frames an edit list
  // marks for discarding aside): the start is contradicted by the frames after it, and tells
  // nothing of where the recording begins.
  bool video_start_contradicted;
};

class orv_demux {
 public:
  // Result codes besides 0 and -1.
  static constexpr int END_OF_FILE = -3;
  static constexpr int READ_ERROR = -431;
  // A read that receives nothing for this long is given up: open fails, or get_next_frame
  // returns READ_ERROR, instead of waiting for ever on a source that stalls.
  static constexpr std::chrono::seconds READ_LIMIT{15};

  orv_demux();
  ~orv_demux();
  orv_demux(const orv_demux&) = delete;
  orv_demux& operator=(const orv_demux&) = delete;

  // Opens `url`; `annexb` chooses start codes (true) or length prefixes for the video frames.
  int open(const char* url, bool annexb, std::map<std::string, std::string>* options);
  // After open failed: why, as the line naming the recording says it (see open_failure.h).
  const std::string& open_failure() const { return open_failure_; }
  // Fills `param`; 0 when a camm track exists, -1 otherwise.
  int get_param(orv_demux_param& param);
  // The next video, audio or camm frame: 0, END_OF_FILE or READ_ERROR. With start codes, the
  // first video frame delivered after open or a seek begins with every parameter set of the
  // header, unless it carries an SPS and a PPS of its own: a decoder can start at that frame
  // whatever it is, an I-frame that is not an IDR picture included.
  int get_next_frame(std::shared_ptr<orv_demux_frame>& frame);
  // After get_next_frame gave END_OF_FILE: the video frames at the end whose data could not be
  // read (no frame after them tells; in a Matroska file, the blocks after the last one FFmpeg
  // delivered, and a last block cut short), and the time of the first of them that has one
  // (INT64_MIN as for orv_demux_frame::first_unreadable_pts). 0 when there are none.
  uint32_t unreadable_at_end(int64_t& first_pts) const {
    first_pts = first_unreadable_pts_;
    return unreadable_;
  }
  // After get_next_frame gave END_OF_FILE: where a file that its container's structure shows cut
  // short ends (a Matroska file that ends inside a block, a cluster or the segment; an MP4 file
  // that ends inside a box, or before the samples of a fragment's track run; an MPEG-TS file that
  // ends inside a transport packet): false when it ends where its structure says, or the
  // container cannot tell. The bytes looked at are those the demultiplexer read, whatever the
  // source (a file, a FIFO, a network stream).
  struct cut_short_at {
    int64_t data_end = 0;     // bytes the file holds
    int64_t element_end = 0;  // where the element the data ends inside would end; 0: in its header
    // "a block", "a cluster", "the segment", "a transport packet", "a box 'moof'", "the samples
    // of a track run": valid while the demultiplexer lives
    const char* element = "";
  };
  bool cut_short(cut_short_at& where) const;
  // The container's structure (a Matroska file's elements, a fragmented MP4 file's boxes) could
  // not be followed from byte `from` on, so that frames the demultiplexer left out there without a
  // word, or a cut, cannot be seen: nothing past there is vouched for. Known from the delivery of
  // the first frame after the place where the walk lost its way, or at END_OF_FILE.
  bool unfollowed(int64_t& from) const {
    from = unfollowed_at_;
    return unfollowed_at_ >= 0;
  }
  // Seeks the audio (which 1) or video (which 2) stream to `seconds`: 0 or -1.
  int seek_frame(double seconds, uint8_t which);
  // A container metadata value, or null.
  const char* get_metadata(const char* key);
  void close();
  // Replaces READ_LIMIT for this demultiplexer (tests); counts from the next read on.
  void set_read_limit(std::chrono::milliseconds limit) { read_limit_ = limit; }
  // Replaces the clock that the read limit is measured with, the wait clock, which counts only
  // the time the process could run (tests decide when time passes); it is called on the
  // reading thread.
  using ReadClock = std::function<orv_wait_clock::time_point()>;
  void set_read_clock(ReadClock clock) { read_clock_ = std::move(clock); }
  // Once *stop is true, a waiting open or read gives up (a read blocked in the system call sees
  // it when a signal interrupts that call). Set before open, or between reads on the thread that
  // reads (a reader may hand its reads a flag of their own once the input is open).
  void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }
  // A read was given up for the read limit (not for the stop flag or a failure of the input)
  // since the input was opened: the reads that fail from then on fail for it. On the thread
  // that reads.
  bool read_given_up() const { return given_up_; }

  // Start code length at `p` (3 for 00 00 01, 4 for 00 00 00 01, else 0); `length` bytes are
  // readable there.
  static uint32_t nal_startcode_len(const uint8_t* p, uint32_t length);
  // Output size that annexb_to_mp4 never exceeds for `length` input bytes.
  static uint32_t annexb_to_mp4_bound(uint32_t length);
  // Replaces the start codes of an Annex B unit sequence (which begins with a start code) by
  // 4-byte big-endian lengths. Writes at most `capacity` bytes; false when `src` does not begin
  // with a start code or `dst` is too small.
  static bool annexb_to_mp4(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity,
                            uint32_t& out_length);

 private:
  friend struct orv_demux_probe;  // tests reach the parsers on crafted bytes

  void parse_sps_pps();
  void parse_sps_pps(const uint8_t* extradata, size_t size);
  void parse_audio_config();
  // The nominal frame rate of the video stream (see orv_demux_param::fps). Where the index
  // does not hold every frame, the first frames are read ahead for their times.
  double measure_frame_rate();
  // Reads one more packet into the read-ahead; null when the read fails (`result`, when given:
  // FFmpeg's code, 0 on success).
  AVPacket* read_ahead_one(int* result = nullptr);
  // What a video packet's headers say of its order, read once per packet in the order of the
  // stream.
  struct order_facts {
    bool counted = false;  // its picture order count could be read
    int32_t poc = 0;
    bool idr = false;  // an IDR picture that a decoder takes as one
    // In a stream without times, a frame whose first slice header could be read: how the stream
    // numbers its pictures, and what the header says.
    std::optional<orv_bare_numbering> numbering;
    uint32_t frame_num = 0;
    bool reference = false;
    std::optional<uint32_t> poc_lsb;
    // Whatever the stream's times: what identifies the frame (its first slice header, a frame),
    // and how its stream numbers its pictures.
    std::optional<orv_frame_identity> identity;
    std::optional<orv_bare_numbering> stream_numbering;
  };
  // A frame of a stream with times of its own, in decoding order (each once): its time
  // (microseconds) contradicts the display order its picture order count proves (see
  // orv_order_times).
  bool contradicts_order(const order_facts& f, int64_t time);
  // The facts as a hole reading takes them, its count as the stream's count places it (`idr`:
  // it is an IDR picture).
  orv_bare_unit bare_unit(const order_facts& f, bool idr) const;
  // A packet read ahead, with the facts of its order once read (each packet's are read once, in
  // the order of the stream).
  // What the walks found when a packet was read: the video frames they saw skipped before it,
  // and where a walk lost its way (-1: it did not).
  struct walked {
    uint32_t missed = 0;
    int64_t first_missed_us = INT64_MIN;
    bool untimed = false;
    int64_t lost_at = -1;
    int64_t skipped_from = -1;  // a stretch stepped over (see orv_matroska_walk::passed)
    int64_t skipped_to = -1;
  };
  // A packet read, with what was found of it before its delivery.
  struct ahead_packet {
    AVPacket* packet;
    std::optional<order_facts> facts;
    walked found;
  };
  // Reads how the recording begins (see orv_read_recording_start), from its first video units,
  // read ahead for it (the first, and where it is predicted from frames the recording does not
  // hold, those after it up to the next IDR picture, up to 16): a beginning proven lost is placed
  // (its start, or in a stream without times the place of its first frame), one that cannot be
  // placed is told by get_param. After setup_order.
  void judge_start();
  // Sets up the display-order times of H.264 frames (see time_by_order), from
  // the frames read ahead: the picture order step, and whether the stream has no times of its
  // own. After measure_frame_rate.
  void setup_order();
  // A video packet (times in microseconds, in decoding order, each once) that has no time of
  // its own, or whose stream has none, is given the time of its place in display order at the
  // nominal rate, from its picture order count; a stream without times starts at 0. A packet
  // whose order cannot be read keeps what it has. In a stream without times, where a unit may
  // follow frames lost (orv_bare_hole_may_open), the units after it up to the next IDR picture
  // (up to 16, read ahead for it) give the facts of the hole: the count the stream proves is
  // taken (orv_read_bare_hole); where it proves none, the next frame delivered says from when
  // its pictures are not sure (orv_demux_frame::uncounted_from).
  // Returns the facts of the packet's order (none where the stream is not H.264).
  std::optional<order_facts> time_by_order(AVPacket& packet, const std::optional<order_facts>& known);
  // Reads the facts of the packet's order, the next unit in decoding order that `reader` counts.
  order_facts read_order_facts(const AVPacket& packet, orv_picture_order_reader& reader) const;
  // The facts of the packet read ahead at `at` (read when first asked for).
  order_facts& ahead_facts(size_t at);
  // Opens the source through a tap (see orv_input_tap) as the demultiplexer's I/O context, unless
  // its format reads no file of FFmpeg's opening (RTSP): 0, or FFmpeg's error.
  int open_input(const char* url, AVDictionary** options);
  // Opens the format once more over the source's I/O context (a new format context): FFmpeg's
  // result.
  int open_format(const char* url, std::map<std::string, std::string>* options);
  // After FFmpeg refused the source as it came (`error`, for its bytes): makes it ready to be
  // read the other way (see orv_input_tap::replay, as_stream): an MP4 through a pipe, held whole,
  // as the same file; a fragmented MP4 file fragment by fragment, as through a pipe. Whether it
  // did.
  bool ready_other_way(const char* url, int error);
  // Where the reads of the source have come to, for the read limit; -1 before any source.
  int64_t read_position() const;
  // What the first boxes of an MP4 source say of its index (see orv_mp4_find_index), over the
  // bytes the tap holds or reads.
  orv_mp4_index_found find_index() const;
  // The source named at the end of a line about it (": " and its URL; "" before any open).
  std::string on_file() const { return url_.empty() ? std::string() : ": " + url_; }
  // Walks a Matroska or MP4 file beside FFmpeg (see orv_matroska_walk, orv_mp4_walk), and keeps
  // the last bytes of an MPEG-TS file for the look at its end.
  void start_walk();
  // What the walks found as far as a packet just read (any stream's): the video frames of the
  // blocks FFmpeg skipped before it, where a walk lost its way.
  // Follows a packet just read in the walks: what they found, to be noted when it is delivered.
  walked walk_read(const AVPacket& packet);
  // At a packet's delivery: the frames skipped before it count as frames that could not be read.
  void take_walked(const AVPacket& packet, const walked& w);
  // A walk lost its way at byte `at`: nothing past there is vouched for.
  void note_unfollowed(int64_t at, const char* structure);
  // Lets the tap go of the bytes no reader needs any more.
  void release_input();
  // The walks to the end of the file at its end: the frames skipped there, and whether it was cut.
  void walk_to_end();
  // A read failure of FFmpeg's (`ret`, other than the end) that is the end of a recording cut
  // short: a source that cannot seek ended before it, and its structure there shows the cut (or
  // cannot be followed), as the walks to its end tell. FFmpeg cannot reach, in a pipe, what it
  // reaches past the end of a file, and calls that invalid data ("partial file").
  bool failure_ends_cut_source(int ret);
  // At the end of an MPEG-TS file of `size` bytes: whether it ends inside a transport packet.
  void check_transport_end(uint64_t size);
  // Video frames that could not be read, `first_us` the time of the first of them (none: INT64_MIN);
  // `untimed`: one of them has no time, so that they are given none.
  void note_unreadable(uint32_t frames, int64_t first_us, bool untimed = false);
  // The header's parameter sets in front of the frame's data (see get_next_frame).
  bool prepend_parameter_sets(orv_demux_frame& frame);
  std::shared_ptr<orv_demux_frame> parse_video_frame(AVPacket* packet);
  std::shared_ptr<orv_demux_frame> parse_audio_frame(AVPacket* packet);
  int parse_nal(uint8_t*& cursor, uint32_t& length);
  bool step_to_next_nal(uint8_t*& cursor, uint32_t& length);
  int init_filter(AVBSFContext*& filter, const AVStream* stream, const char* what);
  // The next packet, read ahead or read now: its packet null when the read fails (`result`).
  ahead_packet next_packet(int& result);
  // The read callback, libavformat's interrupt callback of the input: called while a read
  // waits, it gives the read up (nonzero) once nothing has arrived for the read limit, with the
  // INFO line "error <seconds waited> endpoint not connect".
  static int read_callback(void* opaque);
  // A blocking call into libavformat begins: the wait is counted from now.
  void start_read_wait();
  orv_wait_clock::time_point read_now() const { return read_clock_ ? read_clock_() : orv_wait_clock::now(); }

  AVFormatContext* context_;
  AVBSFContext* video_filter_;
  AVBSFContext* audio_filter_;
  int video_index_;
  int audio_index_;
  int camm_index_;
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  std::vector<uint8_t> parameter_sets_;  // every SPS and PPS of the header, with start codes
  bool sets_due_ = false;  // the next video frame is the first delivered since open or a seek
  uint32_t unreadable_ = 0;  // video frames left out since the last one delivered
  int64_t first_unreadable_pts_ = INT64_MIN;
  bool unreadable_untimed_ = false;  // one of them has no time: they are given none
  // A stretch stepped over since the last video frame delivered: where it began (-1: none).
  int64_t unreadable_stretch_from_ = -1;
  double frame_rate_ = 0;  // nominal, see orv_demux_param::fps
  double rate_precision_ = 0;  // see orv_demux_param::fps_precision
  bool annexb_source_;
  bool annexb_output_;
  std::mutex lock_;
  // Packets read ahead (for the audio configuration, and the first video frames for the frame
  // rate, and a hole's facts), delivered before any other.
  std::deque<ahead_packet> read_ahead_;
  // A read that failed while a hole's units were read ahead: delivered once the packets read
  // ahead are (0: none).
  int ahead_error_ = 0;
  // Display-order times (see time_by_order): null where the stream is not H.264.
  std::unique_ptr<orv_picture_order_reader> order_reader_;
  orv_bare_count order_count_;
  int64_t order_step_ = 2;
  int64_t order_period_us_ = 0;    // at the nominal rate
  bool order_timed_ = false;       // the stream has no times: every frame is timed by its place
  int64_t order_anchor_us_ = 0;    // a frame's time less its place's, from the last frame timed
  int64_t uncounted_from_ = INT64_MIN;  // for the next video frame delivered (see uncounted_from)
  // The counts of the frames delivered, and their check against the frames' times (see
  // contradicts_order); the counter follows the numbering of the frames' parameter sets.
  std::optional<orv_picture_order_count> order_counter_;
  orv_bare_numbering counter_numbering_;
  orv_order_times order_times_;
  std::optional<uint32_t> prev_ref_frame_num_;  // of the last reference frame counted
  orv_start_verdict start_;          // how the recording begins (see judge_start)
  std::string start_unknown_;        // why the place of a lost beginning cannot be known
  int64_t start_place_us_ = INT64_MIN;  // a lost beginning placed: the recording's start
  int64_t first_decoded_us_ = INT64_MIN;  // the first video unit's decode time
  std::chrono::milliseconds read_limit_ = READ_LIMIT;
  ReadClock read_clock_;
  orv_wait_clock::time_point wait_start_;  // of the wait for input, see read_callback
  int64_t wait_position_ = -1;                       // input position when the wait began
  bool wait_given_up_ = false;
  bool given_up_ = false;  // some wait since open was given up for the read limit
  std::string open_failure_;  // why the last open failed
  std::string url_;           // of the last open
  std::string index_cut_;     // orv_demux_param::index_cut_short, "" for none
  const std::atomic<bool>* stop_ = nullptr;
  // The source, read through a tap (null where FFmpeg opens it itself); the walk of a Matroska
  // file and that of an MP4 file over what it read (null elsewhere); an MPEG-TS file's end is
  // looked at (transport_).
  std::unique_ptr<orv_input_tap> input_;
  std::unique_ptr<orv_matroska_walk> walk_;
  std::unique_ptr<orv_mp4_walk> boxes_;
  bool transport_ = false;
  int64_t unfollowed_at_ = -1;
  bool cut_short_ = false;
  cut_short_at cut_at_;
  std::string cut_element_;  // cut_at_.element of a box
};
