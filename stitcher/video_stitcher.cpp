#include "stitcher/video_stitcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "nvbuf_utils.h"
#include "stitcher/frame_gap.h"
#include "util/orvlog.h"
#include "util/time_math.h"
#include "util/wait_clock.h"

const char* const video_stitcher::kOffset =
    "6_1280.000_1280.000_720.000_0.000_-0.000_-0.000_2560_1440_12_1280.000_1280.000_720.000_60.000_-0.000_"
    "-0.000_2560_1440_12_1280.000_1280.000_720.000_60.000_-180.000_-180.000_2560_1440_12_1280.000_1280.000_"
    "720.000_-0.000_-180.000_-180.000_2560_1440_12_1280.000_1280.000_720.000_-60.000_-180.000_-180.000_2560_"
    "1440_12_1280.000_1280.000_720.000_-60.000_-0.000_-0.000_2560_1440_12_7";

const int video_stitcher::kWakeSignal = SIGUSR1;

namespace {

// Interrupts the system call of the thread it is sent to (no SA_RESTART), nothing more.
void on_wake_signal(int) {}

void install_wake_signal() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_wake_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(video_stitcher::kWakeSignal, &sa, nullptr);
}

// How often the watchdog looks at the waits, and wakes the readers after a stop.
constexpr std::chrono::milliseconds kWatchPeriod = orv_wait_clock::kLookPeriod;

}  // namespace

video_stitcher::video_stitcher() = default;

video_stitcher::~video_stitcher() {
  finish();
  ORV_LOG_INFO("video_stitcher destroy");
}

video_stitcher::lens_wait::lens_wait(const video_stitcher& s, size_t lens, bool reader) : s_(s) {
  std::lock_guard<std::mutex> lock(s_.waits_mutex_);
  it_ = s_.waiters_.insert(s_.waiters_.end(),
                           waiter{lens, pthread_self(), reader, orv_wait_clock::now()});
}

video_stitcher::lens_wait::~lens_wait() {
  std::lock_guard<std::mutex> lock(s_.waits_mutex_);
  s_.waiters_.erase(it_);
}

void video_stitcher::stop() {
  if (stop_requested_.exchange(true)) return;
  ORV_LOG_INFO("stop requested: reading stops, the panoramas stitched are encoded");
  stop_feeding();
}

video_stitcher::lens_feed& video_stitcher::feed(size_t i) const { return feeds_[i]; }

bool video_stitcher::reader_waits(size_t i) const {
  for (const waiter& w : waiters_)
    if (w.lens == i && w.reader) return true;
  return false;
}

bool video_stitcher::reading_ended(size_t i) const {
  std::lock_guard<std::mutex> lock(waits_mutex_);
  return feed(i).ended;
}

bool video_stitcher::named_stalled(size_t i) const {
  std::lock_guard<std::mutex> lock(waits_mutex_);
  return feed(i).stalled;
}

void video_stitcher::wake_readers() {
  for (const waiter& w : waiters_)
    if (w.reader && (stop_ || feed(w.lens).ended)) pthread_kill(w.thread, kWakeSignal);
}

void video_stitcher::end_stalled(const std::set<size_t>& lenses, bool drain,
                                 std::unique_lock<std::mutex>& lock) {
  const auto now = orv_wait_clock::now();
  std::string names;  // a lens is named once, though its drain may stall too
  for (size_t i : lenses) {
    lens_feed& f = feed(i);
    if (!f.stalled) names += (names.empty() ? "" : ", ") + urls_[i];
    f.stalled = true;
    f.stalled_at = now;
    if (drain) f.ended = true;
  }
  if (drain) wake_readers();
  lock.unlock();
  if (!names.empty())
    fail("stalled: no picture from %s for %g s: the input stopped sending", names.c_str(),
         stall_limit_.count() / 1000.0);
  if (!drain) stop_feeding();
  lock.lock();
}

void video_stitcher::watch() {
  std::unique_lock<std::mutex> lock(waits_mutex_);
  while (!watch_end_) {
    // A reader may have entered its read just after a wake: wake again until all are out.
    wake_readers();
    // Every look keeps the wait clock going while the process runs (the demultiplexers' read
    // limits count on it too).
    const auto now = orv_wait_clock::now();
    if (!stop_) {
      // Once one wait reaches the limit, every lens whose input was waited on for half of it or
      // longer is named: waits that began together (inputs that never open) are reported
      // together, however far apart their threads got to them. A wait for a lens's decoder names
      // the lens only once it has reached the whole limit itself: the stitching waits for the
      // lenses in turn, so a lens whose input goes on may be the one whose picture is waited
      // for while its decoder is busy. The waits for a lens whose stall ended its reading count
      // from that stall: its drain has a limit of its own. The time the process spent stopped
      // does not count (see orv_wait_clock).
      auto waited = [&](const waiter& w) { return now - std::max(w.since, feed(w.lens).stalled_at); };
      bool reached = false;
      for (const waiter& w : waiters_) reached |= waited(w) >= stall_limit_;
      std::set<size_t> stalled;
      for (const waiter& w : waiters_)
        if (reached && (w.reader ? 2 * waited(w) : waited(w)) >= stall_limit_) stalled.insert(w.lens);
      if (!stalled.empty()) {
        // Lenses whose decode threads wait inside a read of their recordings end their input
        // there, and what their decoders hold is still stitched. A wait for anything else (an
        // input still opening, a decoder that stops answering, a drain that stalls) stops the
        // run.
        bool drain = true;
        for (size_t i : stalled) drain = drain && feed(i).feeding && !feed(i).stalled && reader_waits(i);
        end_stalled(stalled, drain, lock);
        continue;
      }
    }
    watch_cv_.wait_for(lock, kWatchPeriod);
  }
}

void video_stitcher::end_watch() {
  {
    std::lock_guard<std::mutex> lock(waits_mutex_);
    watch_end_ = true;
    watch_cv_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
}

void video_stitcher::finish() {
  if (!dec_threads_.empty() || enc_thread_.joinable()) ORV_LOG_INFO("join stitch ------");
  for (std::thread& t : dec_threads_)
    if (t.joinable()) t.join();
  dec_threads_.clear();
  if (enc_thread_.joinable()) enc_thread_.join();
  end_watch();
  if (display_) {
    eglTerminate(display_);
    display_ = nullptr;
  }
  for (size_t i = 0; i < decoders_.size(); ++i)
    if (decoders_[i]->failed()) fail("dec%zu failed: %s could not be decoded", i, url(i));
  {
    std::lock_guard<std::mutex> lock(halt_mutex_);
    demuxers_.clear();
    decoders_.clear();
  }
  if (encoder_) {
    encoder_->close();  // waits for the last access unit
    panoramas_ = encoder_->frames_out();
    if (encoder_->failed()) {
      failed_ = true;  // the encoder has written its ERROR line
    } else if (panoramas_ == 0 && !failed_ && started_ && !stop_requested_) {
      fail("no panorama written: %s holds no frame to stitch", shortest_.c_str());
    }
    encoder_.reset();
  }
}

void video_stitcher::fail(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = orv_vformat(fmt, args);
  va_end(args);
  ORV_LOG_ERROR("%s", text.c_str());
  failed_ = true;
}

std::string video_stitcher::recording_error(size_t i, const orv_demux_param& param) const {
  const std::string refused = refusal(i, param);
  // What a file cut short inside its index holds is what was left of it: the cut is the reason.
  if (!refused.empty() && param.index_cut_short)
    return orv_format("demux open error: %s: %s", url(i), param.index_cut_short);
  return refused;
}

std::string video_stitcher::refusal(size_t i, const orv_demux_param& param) const {
  if (!param.has_video) return orv_format("unsupported recording: %s: no video track", url(i));
  if (param.video_all_before_start)
    return orv_format("unsupported recording: %s: no video frame to show: its edit list starts after its last frame",
                      url(i));
  if (param.video_start_unknown && !param.video_start_by_clock)
    return orv_format("dec%zu: %s: its first frames were lost: %s: the instant it begins at cannot be known, and "
                      "the run stops before the first panorama",
                      i, url(i), param.video_start_unknown);
  if (!param.video_codec || std::strcmp(param.video_codec, "h264") != 0)
    return orv_format("unsupported recording: %s: %s video, only H.264 is supported", url(i),
                      param.video_codec ? param.video_codec : "unknown");
  if (const char* pf = param.video_pixel_format;
      pf && std::strcmp(pf, "yuv420p") != 0 && std::strcmp(pf, "yuvj420p") != 0)
    return orv_format("unsupported recording: %s: pixel format %s, only 8-bit 4:2:0 (yuv420p) is supported",
                      url(i), pf);
  return std::string();
}

video_stitcher::opened_recording video_stitcher::open_recording(size_t i) const {
  opened_recording r;
  if (access(url(i), R_OK) != 0) {
    r.error = orv_format("demux open error: %s: %s", url(i), std::strerror(errno));
    r.ret = -1;
    return r;
  }
  auto demux = std::make_shared<orv_demux>();
  demux->set_read_limit(stall_limit_);
  demux->set_stop_flag(&stop_);
  int ret = demux->open(url(i), true, nullptr);
  if (ret != 0) {
    r.error = orv_format("demux open error: %s: %s", url(i), demux->open_failure().c_str());
    r.ret = ret;
    return r;
  }
  std::memset(&r.param, 0, sizeof(r.param));
  demux->get_param(r.param);
  r.demux = demux;
  r.error = recording_error(i, r.param);
  if (!r.error.empty()) {
    r.ret = -1;
    return r;
  }
  auto dec = std::make_shared<nv_video_dec>();
  dec->set_first_picture_wait(std::chrono::milliseconds(0));  // the stall limit covers it
  ret = dec->open("dec" + std::to_string(i), "h264");
  if (ret != 0) {
    r.error = orv_format("decode open fail: dec%zu for %s", i, url(i));
    r.ret = ret;
    return r;
  }
  r.dec = dec;
  return r;
}

int video_stitcher::open(std::vector<std::string> urls, std::string out, uint32_t width, uint32_t height,
                         uint32_t bitrate) {
  display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (!display_) {
    ORV_LOG_ERROR("eglGetDisplay error");
    return -1;
  }
  if (!eglInitialize(display_, nullptr, nullptr)) {
    ORV_LOG_ERROR("eglInitialize error");
    return -1;
  }
  urls_ = urls;
  {
    // One feeding record per lens, before any thread waits for one; a stop that came first
    // has ended them all.
    std::lock_guard<std::mutex> lock(waits_mutex_);
    for (size_t i = 0; i < urls_.size(); ++i) feeds_.emplace_back().ended = stop_.load();
  }
  install_wake_signal();
  watchdog_ = std::thread(&video_stitcher::watch, this);
  // The recordings open at once, each on a thread of its own (demultiplexer, checks, decoder);
  // their failures are then taken in the order of the recordings, so that the run reports the
  // first failing recording as opening them one after the other would. What opened for a later
  // recording closes again.
  std::vector<opened_recording> opened(urls.size());
  {
    std::vector<std::thread> openers;
    for (size_t i = 0; i < urls.size(); ++i)
      openers.emplace_back([this, &opened, i] {
        lens_wait waiting(*this, i, true);
        opened[i] = open_recording(i);
      });
    for (std::thread& t : openers) t.join();
  }
  if (stop_) return -1;  // stopped or stalled while opening: already reported
  // The lenses' size is the one most recordings that opened share (on a tie, that of the first
  // of them): a recording of another size is the one named, whichever lens it is.
  size_t most = 0;
  for (const opened_recording& a : opened) {
    if (!a.error.empty() || !a.demux) continue;
    size_t sharing = 0;
    for (const opened_recording& b : opened)
      sharing += b.error.empty() && b.demux && b.param.width == a.param.width && b.param.height == a.param.height;
    if (sharing > most) {
      most = sharing;
      lens_width_ = a.param.width;
      lens_height_ = a.param.height;
    }
  }
  for (size_t i = 0; i < opened.size(); ++i) {
    opened_recording& r = opened[i];
    if (r.demux) demuxers_.push_back(r.demux);
    if (!r.error.empty()) {
      fail("%s", r.error.c_str());
      return r.ret;
    }
    if (r.param.width != lens_width_ || r.param.height != lens_height_) {
      fail("unsupported recording: %s: %ux%u pictures, but the other lenses have %ux%u: every lens must have the "
           "same size",
           url(i), r.param.width, r.param.height, lens_width_, lens_height_);
      return -1;
    }
    expected_frames_.push_back(std::max<int64_t>(0, r.param.video_frames));
    add_timeline(r.param);
    frames_read_.push_back(0);
    ending_.emplace_back();
    cut_short_.push_back(0);
    fed_.emplace_back();
    std::lock_guard<std::mutex> lock(halt_mutex_);
    decoders_.push_back(r.dec);
  }
  opened.clear();
  if (!same_rate() || !place_on_timeline()) return -1;

  encoder_ = std::make_shared<nv_video_enc>();
  encoder_->set_resolution(width, height);
  // Mbit/s to bit/s; a rate beyond what 32 bits hold is capped.
  const uint64_t bps = static_cast<uint64_t>(bitrate) * 1000000u;
  encoder_->set_bitrate(static_cast<uint32_t>(std::min<uint64_t>(bps, std::numeric_limits<uint32_t>::max())));
  if (output_)
    encoder_->set_output(output_);
  else
    encoder_->set_out_filename(out);
  // A wait for the output's reader counts against the stall limit, and gives up on stop().
  encoder_->set_write_limit(stall_limit_);
  encoder_->set_stop_flag(&stop_requested_);
  encoder_->set_stop_coming(stop_coming_);
  const int ret = encoder_->open("enc", "h264");
  if (ret != 0) {
    if (encoder_->stopped()) return ret;  // stopped while the output waited for its reader
    fail("enc open fail: %ux%u at %u Mbit/s to %s", width, height, bitrate, out.c_str());
    return ret;
  }
  // The blender's tables are built last, once the recordings and the encoder are open: a run
  // that fails before (a recording refused, an output that cannot be written, a stop while
  // opening) never pays for them.
  blender_ = std::make_shared<orv_blender>(1, 0, orv::YUV420P_CUDA);
  blender_->set_map_type(0);
  blender_->set_speed(orv::FAST);
  blender_->set_optflow_type(orv::OPTFLOWTYPE_DIS);
  if (blender_->setup(kOffset) != 0) {
    fail("blender setup fail: %ux%u panorama from %ux%u lenses", width, height, lens_width_,
         lens_height_);
    return -1;
  }
  started_ = true;
  for (size_t i = 0; i < decoders_.size(); ++i)
    dec_threads_.emplace_back(&video_stitcher::dec_task, this, static_cast<int>(i));
  enc_thread_ = std::thread(&video_stitcher::enc_task, this);
  return 0;
}

void video_stitcher::dec_task(int index) {
  nv_video_dec& dec = *decoders_[index];
  {
    // From here on the reads of the recording stop on the lens's own flag: a stall of this lens
    // ends its reading alone; the stop sets the flag of every lens.
    std::lock_guard<std::mutex> lock(waits_mutex_);
    lens_feed& f = feed(static_cast<size_t>(index));
    f.feeding = true;
    demuxers_[index]->set_stop_flag(&f.ended);
  }
  while (!stop_) {
    NvBuffer* buf = nullptr;
    const int ret = dec.dequeue_input_buff(buf, 20);
    if (ret == -2) continue;
    if (ret != 0) break;
    const int read = read_frame(buf, index);
    if (read == kReadFailed) {  // the run fails: stop it without stitching what is left
      stop_feeding();
      break;
    }
    // The end of the recording, or of what a stalled input sent: the decoder drains.
    if (read != 0) buf->planes[0].bytesused = 0;
    dec.queue_input_buff(buf);
    if (read != 0) break;
  }
  ORV_LOG_INFO("dec:%d task exit", index);
}

int video_stitcher::read_frame(NvBuffer* buf, int index) {
  std::shared_ptr<orv_demux_frame> frame;
  const size_t lens = static_cast<size_t>(index);
  for (;;) {
    if (stop_ || reading_ended(lens)) return -1;
    int ret;
    {
      lens_wait waiting(*this, lens, true);
      ret = demuxers_[index]->get_next_frame(frame);
    }
    if (ret != 0) {
      ORV_LOG_INFO("demux:%d eos", index);
      // The read was given up for the stop, or for a stall of the lens: its input ends here.
      if (stop_ || reading_ended(lens)) return -1;
      if (ret == orv_demux::READ_ERROR && demuxers_[index]->read_given_up()) {
        // The demultiplexer's own read limit came before the watchdog: the same stall.
        std::unique_lock<std::mutex> lock(waits_mutex_);
        if (!feed(lens).stalled) end_stalled({lens}, true, lock);
        return -1;
      }
      // Frames at the end whose data could not be read are frames the lens misses, as those
      // inside the recording are, where the header counts no frames (else the recording ends
      // early).
      int64_t first_unreadable = kOrvNoTime;
      uint32_t unread = 0;  // of those, at the end
      if (const uint32_t unreadable = demuxers_[index]->unreadable_at_end(first_unreadable);
          ret == orv_demux::END_OF_FILE && unreadable > 0 && expected_frames_[index] == 0) {
        note_unreadable(lens, first_unreadable);
        frames_read_[index] += unreadable;
        unread = unreadable;
      }
      const uint32_t read = frames_read_[index];
      if (ret != orv_demux::END_OF_FILE) {
        fail("demux:%d read error: %s cannot be read on after %u video frames", index, url(index),
             read);
        return kReadFailed;
      }
      note_ending(lens, ending_[index]);
      // Frames missing from the recording fail the run, but what was read is still stitched:
      // the stitch loop stops at the first frame set a lens has no picture for, and names it.
      // So does a file that its container's structure shows cut short, whose header counts no
      // frames, and one whose structure cannot be followed to its end, which vouches for nothing
      // past there.
      orv_demux::cut_short_at cut;
      int64_t unfollowed_from = 0;
      if (expected_frames_[index] > read) {
        // The frames cut off lie anywhere after the last key frame read, in display order: any
        // frame the lens misses from here on may be one of them, and is no gap.
        note_unreadable(lens, kOrvNoTime);
        fail("demux:%d %s ends early: %u of its %lld video frames read", index, url(index), read,
             static_cast<long long>(expected_frames_[index]));
      } else if (demuxers_[index]->cut_short(cut)) {
        // The frames cut off were frames of the recording, of times that are not known: any frame
        // the lens misses from here on may be one of them.
        cut_short_[index] = 1;
        note_unreadable(lens, kOrvNoTime);
        const uint32_t whole = read - unread;
        std::string frames = orv_format("%u video %s read", whole, whole == 1 ? "frame" : "frames");
        if (unread > 0) frames += orv_format(", %u that cannot be read", unread);
        if (cut.element_end > 0)
          fail("demux:%d %s ends early: it is cut short: its %lld bytes end inside %s that runs to byte %lld (%s)",
               index, url(index), static_cast<long long>(cut.data_end), cut.element,
               static_cast<long long>(cut.element_end), frames.c_str());
        else
          fail("demux:%d %s ends early: it is cut short: its %lld bytes end inside the header of an element (%s)",
               index, url(index), static_cast<long long>(cut.data_end), frames.c_str());
      } else if (demuxers_[index]->unfollowed(unfollowed_from)) {
        cut_short_[index] = kUnfollowed;
        note_unreadable(lens, kOrvNoTime);
        fail("demux:%d %s: its structure cannot be followed from byte %lld on: frames there may be lost without a "
             "word (%u video %s read)",
             index, url(index), static_cast<long long>(unfollowed_from), read, read == 1 ? "frame" : "frames");
      }
      return -1;
    }
    if (frame->type == orv_demux_frame::TYPE_VIDEO) break;
  }
  if (frame->pts == kOrvNoTime) {
    // The demultiplexer times a frame without a time of its own by its place in display order;
    // one whose place cannot be read either has no picture time to match the others' with.
    fail("demux:%d %s: video frame %u has no presentation time, and its place in display order "
         "cannot be read: its pictures cannot be matched with the other lenses'",
         index, url(index), frames_read_[index]);
    return kReadFailed;
  }
  NvBuffer::NvBufferPlane& plane = buf->planes[0];
  decoders_[index]->set_input_timestamp(frame->pts);
  if (frame->length > plane.length) {
    fail("demux:%d %s: video frame %u of %u bytes exceeds the decoder's input buffer of %u bytes",
         index, url(index), frames_read_[index], frame->length, plane.length);
    return kReadFailed;
  }
  std::memcpy(plane.data, frame->data, frame->length);
  plane.bytesused = frame->length;
  // A frame from before the start of the recording is decoded for the frames that refer to
  // it, but is not one of the recording's frames. The header does not count those that an
  // edit list places there; it does count the leading frames of a recording that begins at an
  // I-frame (decoded after it, shown before it), which may give no picture.
  // Frames whose data could not be read: the stitch loop tells them from frames missing in the
  // recording and from frames the decoder lost (one whose time is not known either may be any
  // frame the lens misses). A stream without times places nothing: the time it gives a frame is
  // read from the frame's own data.
  if (frame->unreadable_before > 0 || frame->unreadable_stretch) {
    note_unreadable(lens, timed_by_order_[index] ? kOrvNoTime : frame->first_unreadable_pts);
    frames_read_[index] += frame->unreadable_before;
  }
  // Frames lost before it that a stream without times cannot count: no picture from then on is
  // sure to lie at its instant.
  if (frame->uncounted_from != kOrvNoTime) note_uncounted(lens, frame->uncounted_from);
  // From where the recording's structure cannot be followed, a frame the lens misses may be one
  // the demultiplexer left out without a word.
  if (int64_t from = 0; cut_short_[index] != kUnfollowed && demuxers_[index]->unfollowed(from)) {
    cut_short_[index] = kUnfollowed;
    note_unreadable(lens, kOrvNoTime);
  }
  // Only the leading pictures of the recording's first I-frame, and the frames its edit list
  // places before its start at its beginning, may lie before its start and be left out; any
  // other picture from before the start is judged where it comes (one marked for discarding
  // after a later key frame included).
  const bool leading = leading_rules_[index].next(frame->pts, frame->key, frame->idr) &&
                       frame->pts < header_starts_us_[index];
  const bool trimmed = trimmed_rules_[index].next(frame->discard, frame->key);
  std::deque<int64_t>& ending = ending_[index];
  if (frame->idr) ending.clear();
  ending.push_back(frame->pts);
  if (ending.size() > kEndingFrames) ending.pop_front();
  if (trimmed || leading) note_left_out(lens, frame->pts);
  if (!trimmed) {
    note_fed(lens, frame->pts, frame->identity, frame->time_contradicted);
    ++frames_read_[index];
    if (leading) ++leading_[index];
  }
  return 0;
}

namespace {

// A frame set's time as the messages give it.
std::string instant_text(const std::optional<int64_t>& us) {
  return us ? orv_format("%.3f s", static_cast<double>(*us) / 1e6) : std::string("an unknown time");
}

std::string panoramas_text(uint32_t n) { return orv_format("%u %s", n, n == 1 ? "panorama" : "panoramas"); }

}  // namespace

void video_stitcher::enc_task() {
  const size_t n = decoders_.size();
  const int64_t period = frame_period_us();
  std::vector<NvBuffer*> pictures(n, nullptr);
  // A lens whose picture lies ahead of its instant, in a gap, keeps it for its own instant.
  std::vector<NvBuffer*> held(n, nullptr);
  // Per lens: the time its next picture has when it misses no frame (from its start).
  std::vector<std::optional<int64_t>> next(n, frame_next_time(std::nullopt, true, period));
  // Per lens: the pictures taken from its decoder, and the instants a bridged gap found it
  // missing (its next picture later than its frame: frames its recording or its decoder lost).
  struct lens_count {
    uint32_t taken = 0;
    uint32_t skipped = 0;
  };
  std::vector<lens_count> counts(n);
  // The gap rule, what the run would have said at the gap's first frame set, and each lens the
  // gap named, where it named it, for the WARN line, which is made once the gap ends: it names
  // where a lens whose next picture was damaged came back.
  frame_gap gap(n, period, static_cast<int64_t>(gap_limit_.count()) * 1000, gap_precision_us());
  std::vector<std::string> gap_errors;
  struct gap_naming {
    size_t lens;
    uint32_t set;
    judged_set js;
  };
  std::vector<gap_naming> gap_named;
  auto gap_lenses = [&] {
    std::string text;
    for (const gap_naming& g : gap_named) {
      const std::string at = instant_text(g.js.where.instant ? g.js.where.instant : frame_grid_time(g.set, period));
      text += orv_format("%sdec%zu: %s has no picture for frame %u (%s): %s", text.empty() ? "" : "; ", g.lens,
                         url(g.lens), g.set, at.c_str(), gap_cause(g.lens, g.js, gap.usable_again(g.lens)).c_str());
    }
    return text;
  };
  auto fail_gap = [&](const std::string& why) {
    for (const std::string& e : gap_errors) fail("%s", e.c_str());
    fail("the gap from frame %u (%s) is not bridged: %s; the run stops at its first frame", gap.first(),
         instant_text(gap.first_instant()).c_str(), why.c_str());
    gap.close();
  };
  // Per lens, the time of its last usable picture, and the times of the pictures let go unusable
  // since (the first two): a recording whose last frame alone lies after it and before the lens's
  // next usable picture, without a usable picture of its own, ends inside that frame.
  std::vector<std::optional<int64_t>> last_usable(n);
  std::vector<std::vector<int64_t>> unusable(n);
  auto usable_since = [&](size_t j) {
    return last_usable[j] ? *last_usable[j] : orv_time_sub(starts_us_[j], 1).value_or(kOrvNoTime);
  };
  // Gives lens j's picture back to its decoder, its time noted for the next.
  // Per lens, the time (as its decoder gives it) of its last picture let go.
  std::vector<std::optional<int64_t>> last_time(n);
  auto let_go = [&](size_t j, const judged_set& js) {
    decoders_[j]->queue_output_buff(pictures[j]);
    next[j] = frame_next_time(js.at[j], false, period);
    held[j] = nullptr;
    last_time[j] = js.time[j];
    fed_passed(j, js.time[j]);
    if (js.kinds[j] != lens_picture::usable && unusable[j].size() < 2) unusable[j].push_back(js.time[j]);
  };
  // The frames lens j, ahead of its instant, misses: since its last picture (or its start).
  auto missed_since = [&](size_t j) {
    return last_time[j] ? *last_time[j] : orv_time_sub(starts_us_[j], 1).value_or(kOrvNoTime);
  };
  NvBuffer* last = nullptr;  // the encoder buffer of the last panorama written
  uint32_t sets = 0;         // frame sets taken (stitched or bridged)
  std::optional<int64_t> previous;  // the instant of the last frame set taken
  while (!stop_) {
    int ended = -1;  // the decoder that gave its end-of-stream picture
    bool all = true;
    for (size_t j = 0; j < n; ++j) {
      if (held[j]) {
        pictures[j] = held[j];
        continue;
      }
      NvBuffer* b = nullptr;
      int got;
      {
        lens_wait waiting(*this, j, false);
        got = next_picture(j, b);
      }
      if (got != 0) {
        all = false;
        break;
      }
      if (b->planes[0].bytesused == 0) {
        ended = static_cast<int>(j);
        break;
      }
      ++counts[j].taken;
      pictures[j] = b;
    }
    if (ended >= 0) {
      const size_t k = static_cast<size_t>(ended);
      shortest_ = urls_[k];
      // A stream without times that lost frames it cannot count, and ends before a picture after
      // them: that count is why its pictures end here.
      if (uncounted_upto(k, missed_since(k), std::numeric_limits<int64_t>::max())) {
        if (gap.open()) fail_gap(orv_format("%s ends before every lens has a usable picture again", url(k)));
        const std::optional<int64_t> at = sets == 0 ? std::optional<int64_t>(0) : orv_time_add(instant_us_, period);
        fail("%s", uncounted_error(k, sets, instant_text(at)).c_str());
        break;
      }
      if (gap.open()) {
        fail_gap(orv_format("%s ends before every lens has a usable picture again", url(k)));
        break;
      }
      check_end(k, sets, counts[k].taken + counts[k].skipped);
      bool longer = false;
      for (size_t j = 0; j < n; ++j) longer |= j < k || expected_frames_[j] > sets;
      // A lens after it whose header gives no frame count is longer when its decoder has another
      // picture.
      for (size_t j = k + 1; j < n && !longer && !failed_; ++j) {
        NvBuffer* b = nullptr;
        int got;
        {
          lens_wait waiting(*this, j, false);
          got = next_picture(j, b);
        }
        longer = got == 0 && b->planes[0].bytesused > 0;
        if (longer) decoders_[j]->queue_output_buff(b);
      }
      // A bare stream shows no frames lost just before an IDR picture: its end coming first is
      // all that may tell of them.
      if (longer && !failed_ && timed_by_order_[k])
        ORV_LOG_WARN("%s is the shortest recording: the panorama ends with its last frame (%u frame sets), the "
                     "longer recordings are cut there; it carries no times (a bare stream), so frames it may have "
                     "lost just before an IDR picture cannot be seen: had it lost any, its pictures after them were "
                     "stitched as many frames early",
                     url(k), sets);
      else if (longer && !failed_)
        ORV_LOG_INFO("%s is the shortest recording: the panorama ends with its last frame (%u "
                     "frame sets), the longer recordings are cut there",
                     url(k), sets);
      break;
    }
    if (!all) break;
    judged_set js = judge(sets, previous);
    std::vector<lens_picture>& kinds = js.kinds;
    kinds.resize(n);
    js.cut_at.resize(n);
    for (size_t j = 0; j < n; ++j) {
      const frame_place place = js.where.places[j];
      const bool ahead = place == frame_place::ahead;
      // Off its instant, later or earlier, but a period after its last picture: it has drifted.
      const bool off = ahead || place == frame_place::behind;
      // The recording's last frames, once it has ended, and the frames the lens has no usable
      // picture of since its last usable one: pictures let go unusable, frames fed whose pictures
      // have not come.
      const std::vector<int64_t> ends = ahead || place == frame_place::on ? ending(j) : std::vector<int64_t>();
      std::vector<int64_t> missed = unusable[j];
      if (!ends.empty()) fed_within(j, usable_since(j), js.time[j], missed);
      kinds[j] = classify_picture(place, js.damaged[j], off && frame_follows(next[j], *js.at[j], period),
                                  ahead && fed_between(j, missed_since(j), js.time[j]),
                                  ahead ? unreadable_between(j, missed_since(j), js.time[j]) : unread_frames::none,
                                  passes_last_frame(ends, usable_since(j), js.time[j], missed),
                                  uncounted_upto(j, missed_since(j), js.time[j]), time_contradicted(j, js.time[j]));
      if (kinds[j] == lens_picture::usable) {
        last_usable[j] = js.time[j];
        unusable[j].clear();
      }
      if (kinds[j] == lens_picture::cut_short) js.cut_at[j] = frame_offset(ends.back(), starts_us_[j]);
    }
    const frame_gap::step step = gap.take(sets, js.where.instant, kinds, js.at);
    if (step.what == frame_gap::verdict::fault) {
      // A lens whose own pictures follow each other (another rate, drifted half a period), a
      // picture from before its instant: no gap bridges it. A lens whose input stalled ends as
      // if its recording ended there.
      if (step.was_open) {
        fail_gap("a lens fails the run before the gap ends");
        for (const std::string& e : instant_errors(sets, js, &step.fault)) fail("%s", e.c_str());
      } else {
        for (const std::string& e : instant_errors(sets, js)) fail("%s", e.c_str());
      }
      failed_ = true;
      break;
    }
    if (step.what != frame_gap::verdict::stitch) {
      if (step.opened) {
        gap_errors = instant_errors(sets, js);
        gap_named.clear();
      }
      for (size_t j = 0; j < n; ++j)
        if (step.named[j]) gap_named.push_back({j, sets, js});
      if (step.what == frame_gap::verdict::too_long) {
        if (gap_limit_.count() == 0)
          fail_gap("no gap is bridged with a gap limit of 0 (ORV_GAP_LIMIT_MS)");
        else
          fail_gap(orv_format("it lasts longer than the gap limit of %g s (ORV_GAP_LIMIT_MS)",
                              static_cast<double>(gap_limit_.count()) / 1000.0));
        break;
      }
      // The lenses ahead keep their pictures; the pictures of this instant go back unstitched.
      for (size_t j = 0; j < n; ++j) {
        if (step.hold[j]) {
          held[j] = pictures[j];
          ++counts[j].skipped;
        } else {
          let_go(j, js);
        }
      }
      if (js.where.instant) instant_us_ = *js.where.instant;
      previous = js.where.instant;
      ++sets;
      continue;
    }
    instant_us_ = *js.where.instant;
    previous = js.where.instant;
    // A gap ends here: the panorama before it is written again for each of its instants.
    bool repeats_failed = false;
    uint32_t repeats = step.repeats;
    if (repeats > 0 && last) {
      ORV_LOG_WARN("%s: %s repeated", gap_lenses().c_str(), panoramas_text(repeats).c_str());
      for (uint32_t i = 0; i < repeats && !repeats_failed; ++i) repeats_failed = !repeat_panorama(last);
      repeats = 0;
    }
    if (repeats_failed) break;
    NvBuffer* e = nullptr;
    if (encoder_->dequeue_input_buff(e, 0) != 0) break;
    for (uint32_t p = 0; p < e->n_planes; ++p)
      e->planes[p].bytesused = e->planes[p].fmt.stride * e->planes[p].fmt.height;
    if (frame_stitching(pictures, e) != 0) {
      fail("frame set %u could not be stitched", sets);
      break;
    }
    for (size_t j = 0; j < n; ++j) let_go(j, js);
    encoder_->queue_intput_buff(e);
    last = e;
    // A gap at the start: the first whole panorama stands for its instants as well.
    if (repeats > 0) {
      ORV_LOG_WARN("%s: %s repeated", gap_lenses().c_str(), panoramas_text(repeats).c_str());
      for (uint32_t i = 0; i < repeats && !repeats_failed; ++i) repeats_failed = !repeat_panorama(last);
      if (repeats_failed) break;
    }
    ++sets;
  }
  if (gap.open() && !failed_)
    ORV_LOG_INFO("the run ends inside the gap from frame %u (%s): its %u instants are not written", gap.first(),
                 instant_text(gap.first_instant()).c_str(), gap.instants());
  encoder_->send_eos();
  stop_feeding();
  ORV_LOG_INFO("enc task exit");
}

namespace {

bool any_between(const std::vector<int64_t>& times, int64_t after, int64_t before) {
  return std::any_of(times.begin(), times.end(), [&](int64_t t) { return t > after && t < before; });
}

}  // namespace

bool video_stitcher::fed_between(size_t j, int64_t after, int64_t before) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  return any_between(fed_[j].times, after, before);
}

std::vector<int64_t> video_stitcher::ending(size_t j) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  return fed_[j].ending;
}

void video_stitcher::note_ending(size_t j, const std::deque<int64_t>& last) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  fed_[j].ending.assign(last.begin(), last.end());
}

void video_stitcher::fed_within(size_t j, int64_t after, int64_t before, std::vector<int64_t>& times) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  size_t found = 0;
  for (auto t = fed_[j].times.begin(); t != fed_[j].times.end() && found < 2; ++t)
    if (*t > after && *t < before) {
      times.push_back(*t);
      ++found;
    }
}

unread_frames video_stitcher::unreadable_between(size_t j, int64_t after, int64_t before) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  if (fed_[j].unreadable_untimed) return unread_frames::unplaced;
  return any_between(fed_[j].unreadable, after, before) ? unread_frames::placed : unread_frames::none;
}

bool video_stitcher::uncounted_upto(size_t j, int64_t after, int64_t upto) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  const auto& marks = fed_[j].uncounted;
  return std::any_of(marks.begin(), marks.end(), [&](int64_t t) { return t > after && t <= upto; });
}

void video_stitcher::note_uncounted(size_t j, int64_t time) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  fed_[j].uncounted.push_back(time);
}

void video_stitcher::note_fed(size_t j, int64_t time, const std::optional<orv_frame_identity>& identity,
                              bool contradicted) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  fed_frames& fed = fed_[j];
  fed.times.push_back(time);
  if (contradicted) {
    fed.contradicted.push_back(time);
    if (fed.contradicted.size() > kRecentFed) fed.contradicted.pop_front();
  }
  for (const auto& [t, id] : fed.recent) {
    if (t != time || one_picture_fed(id, identity)) continue;
    if (std::find(fed.shared.begin(), fed.shared.end(), time) == fed.shared.end()) fed.shared.push_back(time);
    if (fed.shared.size() > kRecentFed) fed.shared.pop_front();
    break;
  }
  fed.recent.emplace_back(time, identity);
  if (fed.recent.size() > kRecentFed) fed.recent.pop_front();
}

bool video_stitcher::time_contradicted(size_t j, int64_t time) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  const std::deque<int64_t>& contradicted = fed_[j].contradicted;
  return std::find(contradicted.begin(), contradicted.end(), time) != contradicted.end();
}

bool video_stitcher::time_shared(size_t j, int64_t time) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  const std::deque<int64_t>& shared = fed_[j].shared;
  return std::find(shared.begin(), shared.end(), time) != shared.end();
}

void video_stitcher::note_unreadable(size_t j, int64_t time) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  if (time == kOrvNoTime)
    fed_[j].unreadable_untimed = true;
  else
    fed_[j].unreadable.push_back(time);
}

void video_stitcher::note_left_out(size_t j, int64_t time) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  fed_[j].left_out.insert(time);
}

bool video_stitcher::take_left_out(size_t j, int64_t time) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  const auto it = fed_[j].left_out.find(time);
  if (it == fed_[j].left_out.end()) return false;
  fed_[j].left_out.erase(it);
  return true;
}

void video_stitcher::fed_passed(size_t j, int64_t upto) {
  std::lock_guard<std::mutex> lock(fed_[j].mutex);
  for (std::vector<int64_t>* times : {&fed_[j].times, &fed_[j].unreadable, &fed_[j].uncounted})
    times->erase(std::remove_if(times->begin(), times->end(), [upto](int64_t t) { return t <= upto; }), times->end());
}

bool video_stitcher::repeat_panorama(NvBuffer* from) {
  NvBuffer* e = nullptr;
  if (encoder_->dequeue_input_buff(e, 0) != 0) return false;
  for (uint32_t p = 0; p < e->n_planes; ++p) {
    NvBuffer::NvBufferPlane& to = e->planes[p];
    const size_t size = static_cast<size_t>(to.fmt.stride) * to.fmt.height;
    // The buffer handed out may be the one that holds it: the encoder only reads its input.
    if (e != from) std::memcpy(to.data, from->planes[p].data, size);
    to.bytesused = static_cast<uint32_t>(size);
  }
  encoder_->queue_intput_buff(e);
  ++repeated_;
  return true;
}

namespace {

// Assumed where a recording does not give its frame rate: the rate of the panoramas.
constexpr int64_t kDefaultFrameUs = 1000000 / 30;

double seconds(int64_t us) { return static_cast<double>(us) / 1e6; }

}  // namespace

void video_stitcher::add_timeline(const orv_demux_param& param) {
  starts_us_.push_back(param.video_start);
  header_starts_us_.push_back(param.video_start);
  lens_start_facts facts;
  facts.clock = param.video_timed_by_order  ? lens_clock::own
                : param.video_origin_known ? lens_clock::known_origin
                                           : lens_clock::arbitrary_origin;
  if (param.video_start != kOrvNoTime) facts.begins_us = param.video_start;
  if (param.video_after_origin != kOrvNoTime) facts.after_origin_us = param.video_after_origin;
  facts.lost_by_clock = param.video_start_unknown && param.video_start_by_clock;
  facts.reorder_us = std::max<int64_t>(param.video_reorder_us, 0);
  facts.contradicted = param.video_start_contradicted;
  start_facts_.push_back(facts);
  start_unknown_.emplace_back(facts.lost_by_clock ? param.video_start_unknown : "");
  taken_us_.emplace_back();
  leading_.push_back(0);
  leading_rules_.emplace_back();
  trimmed_rules_.emplace_back();
  rates_.push_back(param.fps > 0 && std::isfinite(param.fps) ? param.fps : 0.0);
  rate_precisions_.push_back(param.fps_precision);
  timed_by_order_.push_back(param.video_timed_by_order);
  time_step_us_ = std::max(time_step_us_, param.video_time_step_us);
}

bool video_stitcher::place_on_timeline() {
  const int64_t limit_us = static_cast<int64_t>(gap_limit_.count()) * 1000;
  const rig_timeline t = place_rig_lenses(start_facts_, frame_period_us(), limit_us, gap_precision_us());
  if (t.refused == rig_timeline::refusal::lost_beginning) {
    fail("dec%zu: %s: its first frames were lost: %s: the instant it begins at cannot be known, and the run stops "
         "before the first panorama",
         t.lens, url(t.lens), start_unknown_[t.lens].c_str());
    return false;
  }
  if (t.refused != rig_timeline::refusal::none) {
    fail("dec%zu: %s: %s; the run stops before the first panorama", t.lens, url(t.lens),
         rig_timeline_refusal_text(t, frame_period_us(), limit_us).c_str());
    return false;
  }
  for (size_t j = 0; j < t.places.size(); ++j) {
    starts_us_[j] = t.places[j].start_us.value_or(kOrvNoTime);
    if (t.places[j].late_frames > 0)
      ORV_LOG_INFO("dec%zu: %s begins %lld %s after the start the other lenses share: its times count from %.3f s",
                   j, url(j), static_cast<long long>(t.places[j].late_frames),
                   t.places[j].late_frames == 1 ? "frame" : "frames", seconds(starts_us_[j]));
  }
  return true;
}

bool video_stitcher::same_rate() {
  // The rig's rate is the one most recordings share; on a tie, that of the first recording
  // among them. Its value is the middle of the rates that share it.
  const auto agree = [&](size_t i, size_t k) {
    return frame_rates_agree(rates_[i], rate_precisions_[i], rates_[k], rate_precisions_[k]);
  };
  std::vector<size_t> shared;  // the recordings
  for (size_t i = 0; i < rates_.size(); ++i) {
    if (rates_[i] <= 0) continue;
    std::vector<size_t> sharing;
    for (size_t k = 0; k < rates_.size(); ++k)
      if (agree(k, i)) sharing.push_back(k);
    if (sharing.size() > shared.size()) shared = sharing;
  }
  if (shared.empty()) return true;  // no recording gives a rate
  std::stable_sort(shared.begin(), shared.end(), [&](size_t a, size_t b) { return rates_[a] < rates_[b]; });
  const size_t middle = shared[(shared.size() - 1) / 2];
  const double rig = rates_[middle];
  frame_exact_us_ = 1e6 / rig;
  frame_us_ = std::llround(frame_exact_us_);
  bool same = true;
  for (size_t i = 0; i < rates_.size(); ++i) {
    if (rates_[i] <= 0 || agree(i, middle)) continue;
    fail("unsupported recording: %s: %g frames per second, but the other lenses have %g: every lens must have "
         "the same frame rate",
         url(i), rates_[i], rig);
    same = false;
  }
  return same;
}

int64_t video_stitcher::frame_period_us() const { return frame_us_ ? frame_us_ : kDefaultFrameUs; }

int64_t video_stitcher::gap_precision_us() const {
  const double exact = frame_us_ ? frame_exact_us_ : 1e6 / 30;
  return gap_precision(time_step_us_, frame_period_us(), exact, static_cast<int64_t>(gap_limit_.count()) * 1000);
}

int video_stitcher::next_picture(size_t j, NvBuffer*& buf) {
  for (;;) {
    const int got = decoders_[j]->dequeue_output_buff(buf, 0);
    if (got != 0 || buf->planes[0].bytesused == 0) return got;
    // Its own start: the pictures left out lie before it, wherever the rig's start lies.
    const int64_t start = header_starts_us_[j] != kOrvNoTime ? header_starts_us_[j] : starts_us_[j];
    const int64_t t = decoders_[j]->picture_timestamp();
    const std::optional<int64_t> time = t == kOrvNoTime ? std::nullopt : std::optional<int64_t>(t);
    // One frame's pictures count as one; two frames of one time are two pictures.
    const bool again =
        same_frame_again(taken_us_[j], time, !time || (!time_shared(j, *time) && !time_contradicted(j, *time)));
    taken_us_[j] = time;
    if (!again && (start == kOrvNoTime || t >= start || !take_left_out(j, t))) return 0;
    decoders_[j]->queue_output_buff(buf);
  }
}

video_stitcher::judged_set video_stitcher::judge(uint32_t set, const std::optional<int64_t>& previous) {
  const size_t n = decoders_.size();
  judged_set js;
  js.at.resize(n);
  js.time.resize(n);
  js.damaged.resize(n);
  for (size_t j = 0; j < n; ++j) {
    const int64_t t = decoders_[j]->picture_timestamp();
    if (starts_us_[j] == kOrvNoTime) starts_us_[j] = t;  // the first picture's
    js.time[j] = t;
    js.at[j] = frame_offset(t, starts_us_[j]);
    js.damaged[j] = decoders_[j]->picture_damaged();
  }
  js.where = find_frame_instant(js.at, set, frame_period_us(), previous);
  return js;
}

std::vector<std::string> video_stitcher::instant_errors(uint32_t set, const judged_set& js,
                                                        const std::vector<bool>* only) const {
  std::vector<std::string> errors;
  const size_t n = js.at.size();
  const std::string instant =
      instant_text(js.where.instant ? js.where.instant : frame_grid_time(set, frame_period_us()));
  bool off = false;
  for (size_t j = 0; j < n; ++j) {
    const frame_place place = js.where.places[j];
    if (j < js.kinds.size() && js.kinds[j] == lens_picture::uncounted) {
      off = true;
      if (named_stalled(j) || (only && !(*only)[j])) continue;
      errors.push_back(uncounted_error(j, set, instant));
      continue;
    }
    if (j < js.kinds.size() && js.kinds[j] == lens_picture::contradicted) {
      off = true;
      if (named_stalled(j) || (only && !(*only)[j])) continue;
      errors.push_back(orv_format("dec%zu: %s has no picture for frame %u (%s): its picture there is from %.3f s, a "
                                  "time its stream contradicts: its picture order count shows it before a frame "
                                  "decoded ahead of it and timed before it, so its time cannot be trusted; the run "
                                  "stops before a panorama mixes two instants",
                                  j, url(j), set, instant.c_str(), seconds(js.at[j].value_or(0))));
      continue;
    }
    const bool cut = j < js.kinds.size() && js.kinds[j] == lens_picture::cut_short;
    if (place == frame_place::on && !cut) continue;
    off = true;
    // A lens whose input stalled ends with what its decoder held: the stall line says why.
    if (named_stalled(j) || (only && !(*only)[j])) continue;
    const bool before_start = place == frame_place::behind && *js.at[j] < 0;
    if (cut)
      errors.push_back(orv_format("dec%zu: %s is cut short inside its last frame (%s): that frame comes out "
                                  "damaged or gives no picture, and the frames decoded after it are cut off; the "
                                  "frames the lens misses from there on are among them, not a gap; the run stops "
                                  "before a panorama mixes two instants",
                                  j, url(j), instant_text(js.cut_at[j]).c_str()));
    else if (j < js.kinds.size() && js.kinds[j] == lens_picture::drifted && !before_start)
      errors.push_back(orv_format("dec%zu: %s has no picture for frame %u (%s): it runs at another rate than the "
                                  "other lenses and has drifted half a frame: its picture there is from %.3f s; the "
                                  "run stops before a panorama mixes two instants",
                                  j, url(j), set, instant.c_str(), seconds(*js.at[j])));
    else if (place == frame_place::ahead && j < js.kinds.size() && js.kinds[j] == lens_picture::unreadable)
      errors.push_back(orv_format("dec%zu: %s has no picture for frame %u (%s): a frame of its recording before its "
                                  "next picture (from %.3f s) cannot be read; the run stops before a panorama mixes "
                                  "two instants",
                                  j, url(j), set, instant.c_str(), seconds(*js.at[j])));
    else if (place == frame_place::ahead)
      errors.push_back(orv_format("dec%zu: %s has no picture for frame %u (%s): %s; the run stops before a panorama "
                                  "mixes two instants",
                                  j, url(j), set, instant.c_str(),
                                  ahead_cause(j, js, std::nullopt).c_str()));
    else if (before_start)
      errors.push_back(before_start_error(j, set, instant, js));
    else if (place == frame_place::behind)
      errors.push_back(orv_format("dec%zu: %s has no picture for frame %u (%s): its picture there is from %.3f s, "
                                  "before that frame; the run stops before a panorama mixes two instants",
                                  j, url(j), set, instant.c_str(), seconds(*js.at[j])));
    else
      errors.push_back(orv_format("dec%zu: %s has no picture for frame %u (%s): %s; the run stops before a "
                                  "panorama mixes two instants",
                                  j, url(j), set, instant.c_str(), gap_cause(j, js, std::nullopt).c_str()));
  }
  if (off) return errors;
  for (size_t j = 0; j < n; ++j) {
    if (!js.damaged[j] || (only && !(*only)[j])) continue;
    errors.push_back(orv_format("dec%zu: %s: frame %u (%.3f s) holds data that cannot be decoded, or is predicted "
                                "from a frame that does: the run stops before a damaged picture is stitched",
                                j, url(j), set, seconds(js.at[j].value_or(0))));
  }
  return errors;
}

std::string video_stitcher::before_start_error(size_t j, uint32_t set, const std::string& instant,
                                               const judged_set& js) const {
  const int64_t at = *js.at[j];
  // A picture further before the start than the run has come since: the start (its first
  // frame's time) is the time that is off, not the picture's. Else the picture is out of order.
  const int64_t come = js.where.instant.value_or(0);
  if (at < 0 && (come <= 0 || at < -come))
    return orv_format("dec%zu: %s has no picture for frame %u (%s): the start of its recording (%.3f s) is "
                      "contradicted by the rest of the recording: its picture there is from %.3f s, before that "
                      "start, where only the leading pictures of its first I-frame may lie; the run stops before a "
                      "panorama mixes two instants",
                      j, url(j), set, instant.c_str(), seconds(starts_us_[j]), seconds(at));
  return orv_format("dec%zu: %s has no picture for frame %u (%s): its picture there is from %.3f s, before the start "
                    "of its recording, where only the leading pictures of its first I-frame may lie: it is out of "
                    "display order; the run stops before a panorama mixes two instants",
                    j, url(j), set, instant.c_str(), seconds(at));
}

std::string video_stitcher::uncounted_error(size_t j, uint32_t set, const std::string& instant) const {
  return orv_format("dec%zu: %s has no picture for frame %u (%s): a bare stream carries no times, and the frames it "
                    "lost from there on cannot be counted: its frame numbers and picture order counts fit more than "
                    "one count, or none that they prove; the run stops before a panorama mixes two instants",
                    j, url(j), set, instant.c_str());
}

std::string video_stitcher::ahead_cause(size_t j, const judged_set& js, const std::optional<int64_t>& usable_again) {
  const std::string unread = j < js.kinds.size() && js.kinds[j] == lens_picture::unread
                                 ? "a frame of its recording before its next picture cannot be read: "
                                 : "";
  if (!js.damaged[j]) return unread + orv_format("its next picture is from %.3f s", seconds(*js.at[j]));
  // Damaged (predicted from a lost reference picture, say): the lens comes back at a later one.
  if (usable_again) return unread + orv_format("its next undamaged picture is from %.3f s", seconds(*usable_again));
  return unread + orv_format("its next picture (from %.3f s) is damaged", seconds(*js.at[j]));
}

std::string video_stitcher::gap_cause(size_t j, const judged_set& js, const std::optional<int64_t>& usable_again) const {
  switch (js.where.places[j]) {
    case frame_place::ahead:
      return ahead_cause(j, js, usable_again);
    case frame_place::behind:
      return orv_format("its picture there is from %.3f s, before that frame", seconds(*js.at[j]));
    case frame_place::no_time:
      if (js.time[j] == kOrvNoTime) return "its picture has no time";
      return orv_format("its picture's time (%lld us) cannot be counted from the start of its recording (%lld us)",
                        static_cast<long long>(js.time[j]), static_cast<long long>(starts_us_[j]));
    case frame_place::on:
      break;
  }
  return "its picture holds data that cannot be decoded, or is predicted from a frame that does";
}

void video_stitcher::check_end(size_t k, uint32_t set, uint32_t pictures) {
  if (named_stalled(k)) return;  // its input stopped sending: the stall line says so
  const std::optional<int64_t> next =
      set == 0 ? std::optional<int64_t>(0) : orv_time_add(instant_us_, frame_period_us());
  const std::string at = instant_text(next);
  // Every frame of the recording fed to the decoder gives one picture; fewer means data the
  // decoder dropped. Frames from before the start do not count: the leading pictures of a
  // recording that begins at an I-frame refer to frames it does not hold, and may not come.
  const uint32_t frames = frames_read_[k] - leading_[k];
  const int64_t expected = expected_frames_[k] - leading_[k];
  if (decoders_[k]->size_changed())
    fail("dec%zu: %s: the picture size changes at frame %u (%s): decoding stops there", k,
         url(k), set, at.c_str());
  else if (cut_short_[k] == kUnfollowed)
    fail("dec%zu: %s has no picture for frame %u (%s): the structure of the recording cannot be followed after %u "
         "pictures",
         k, url(k), set, at.c_str(), pictures);
  else if (cut_short_[k])
    fail("dec%zu: %s has no picture for frame %u (%s): the recording is cut short after %u pictures", k, url(k), set,
         at.c_str(), pictures);
  else if (frames > pictures)
    fail("dec%zu: %s has no picture for frame %u (%s): %u video frames gave %u pictures: the "
         "recording holds data that cannot be decoded",
         k, url(k), set, at.c_str(), frames, pictures);
  else if (expected > pictures)
    fail("dec%zu: %s has no picture for frame %u (%s): the recording ends after %u of its "
         "%lld video frames",
         k, url(k), set, at.c_str(), pictures, static_cast<long long>(expected));
}

void video_stitcher::stop_feeding() {
  {
    std::lock_guard<std::mutex> lock(halt_mutex_);
    stop_ = true;
    for (auto& dec : decoders_) dec->abort();
  }
  std::lock_guard<std::mutex> lock(waits_mutex_);
  for (lens_feed& f : feeds_) f.ended = true;
  watch_cv_.notify_all();  // the watchdog wakes the readers
}

int video_stitcher::frame_stitching(std::vector<NvBuffer*>& inputs, NvBuffer* out) {
  std::vector<void*> images;
  auto destroy_all = [&](void* out_image) {
    for (void* image : images) NvDestroyEGLImage(display_, image);
    if (out_image) NvDestroyEGLImage(display_, out_image);
  };
  for (NvBuffer* in : inputs) {
    EGLImageKHR image = NvEGLImageFromFd(display_, in->planes[0].fd);
    if (!image) {
      ORV_LOG_ERROR("NvEGLImageFromFd fail");
      destroy_all(nullptr);
      return -1;
    }
    images.push_back(image);
  }
  void* out_image = NvEGLImageFromFd(display_, out->planes[0].fd);
  if (!out_image) {
    ORV_LOG_ERROR("NvEGLImageFromFd fail");
    destroy_all(nullptr);
    return -1;
  }
  const int ret = blender_->blend(images, out_image, true);
  destroy_all(out_image);
  return ret;
}
