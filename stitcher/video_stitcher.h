#pragma once

// The stitching pipeline of `stitcher`: six recordings are demultiplexed and decoded on the
// hardware decoders, each set of six decoded frames is stitched on the GPU straight into an
// encoder buffer, and the panoramas are encoded into the output file.
//
// A run never fails silently: every failure (a recording that cannot be used or read to its
// end, a decoder, the blender or the encoder failing, no panorama at all) writes an ERROR line
// naming the file and the reason and makes failed() true. Recordings of unequal length stop
// the run at the shortest, which an INFO line names (a WARN line, where it is a bare stream:
// frames it lost just before an IDR picture cannot be seen, and its end coming first is all
// that may tell of them).
//
// Every panorama shows one instant: the six pictures of a frame set carry the times of their
// access units, counted from where the rig's start lies on their own recording's clock (see
// place_rig_lenses: decided once from all the lenses' beginnings; a lens that began late is
// counted from the rig's start, the frames it lacks a gap at the start, and one that cannot be
// placed is refused at open). A recording's own start is its first shown picture: a recording
// trimmed by an edit list starts where the edit list says, and the pictures decoded from before
// that are not shown. Frame k lies k frame periods from the rig's start, the period being that
// of the frame rate the lenses share; a lens whose rate differs is refused before the first
// panorama. A lens's rate is its nominal one, which a dropped frame does not change (the lens is
// named at the frame set it has no picture for). Each picture of a frame set must lie within half
// a period of frame k's time (the first frame set's: the rig's start; each later one a period
// after the one before, as most lenses keep it). A recording may begin at any I-frame: the leading pictures decoded
// after it but shown before it refer to frames it does not hold, and are not shown. They are the
// only pictures left out for lying before the start (none leads an IDR picture); any other
// picture from before the start fails the run at its frame set, naming the start itself where
// the picture lies further before it than the run has come. A recording whose edit list starts
// after its last frame shows none, and is refused at open. A recording that lost its first frames
// (see orv_read_recording_start) starts where its stream proves its beginning was, the frames it
// lacks a gap at the start; one whose beginning nothing places is refused at open. A lens
// without a picture for a frame set (a frame missing or lost, a change of picture size that
// stopped its decoder, picture times out of display order) fails
// the run at that frame set, before a panorama mixes two instants, with an ERROR line naming
// the file, the frame and its time; only the lenses that are off are named.
// So does a picture that holds data its decoder could not decode (it would show areas the
// decoder filled in), or that is predicted from such data: its decoder marks every picture it
// decodes after damaged data, up to the next picture that starts the references afresh, those
// shown before the damaged frame and the frames before the recording's start included, and so
// every picture it decodes after a reference picture that is missing (a frame lost whose kind
// the stream cannot show harmless, or one it gave no picture for). No damaged picture is
// stitched. A picture time that cannot be counted from its recording's start
// (no time, or a difference beyond 64 bits) is no picture for the instant either; every sum,
// difference and product of times is checked (see frame_instant.h).
//
// A gap is the frame sets that one or more lenses have no usable picture for: a missing frame
// or a pause in the lens's own picture times (its picture comes later than its next frame's
// time), a damaged picture, a time that cannot be counted. A gap that every lens comes back from
// within the gap limit (set_gap_limit) is bridged: the other lenses' pictures of those instants
// are taken and not stitched, stitching goes on at the first frame set where every lens has a
// usable picture (each lens on its own instant), and the panorama before the gap is written
// again once for each instant of it (a gap at the start: the first whole panorama), so the
// output keeps one panorama per instant. One WARN line names the gap; repeated() counts the
// panoramas written again. Nothing is held back for it: a lens ahead of the instant keeps its
// one picture, and a repeat is a copy of the last panorama into the next encoder buffer, made
// once the gap is bridged. A gap longer than the limit, or one that a lens does not come back
// from before the run ends (its recording ends, stays damaged, or its decoder stops), fails the
// run at the gap's first frame set with the ERROR lines of that frame set, no repeat written. A
// frame its decoder was fed but gave no picture for (or could not read) is a missing frame as
// well; its decoder marks what is predicted from it. So is a stretch of the recording that
// cannot be read, where its container places the frames after it (an MP4 index, Matroska block
// times); one that nothing places fails the run wherever the lens misses a frame. A lens that runs at another rate is no gap
// (its own pictures follow each other a period apart):
// it is named where it has drifted half a period, as is a picture from before its instant. With
// a gap limit of 0 the first frame set a lens has no usable picture for fails the run.
//
// A run never waits for ever either: when no picture comes from a lens for the stall limit
// (opening included), the run fails with an ERROR line naming the recordings waited on. A lens
// that stalls inside a read of its recording, once the stitching runs, ends there as if its
// recording ended: its decoder gives the pictures it holds, every whole frame set is stitched
// and written, then the run fails. Any other stall (while opening, a decoder that stops
// answering, a drain that makes no progress for another stall limit) stops the run at once,
// keeping the panoramas stitched so far. The limit counts only the time the process could run
// (orv_wait_clock): a run stopped (SIGSTOP, Ctrl-Z) for longer than the limit, in whatever
// phase, goes on when it is continued. A reader blocked inside a read of a file or a pipe is
// woken with kWakeSignal, a signal whose handler does nothing; the pipeline installs it.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EGL/egl.h"
#include "NvBuffer.h"
#include "media/orvdemux.h"
#include "procimg/orv_blender.h"
#include "stitcher/frame_gap.h"
#include "stitcher/frame_instant.h"
#include "stitcher/nv_video_dec.h"
#include "stitcher/nv_video_enc.h"
#include "stitcher/rig_timeline.h"
#include "stitcher/output_file.h"
#include "util/wait_clock.h"

class video_stitcher {
 public:
  // The calibration of the built-in six-lens rig.
  static const char* const kOffset;
  // read_frame's result for a recording that cannot be read on (an ERROR line is written).
  static constexpr int kReadFailed = -4;
  // How long the run waits for a picture from a lens, unless set_stall_limit says otherwise.
  static constexpr std::chrono::milliseconds kStallLimit{15000};
  // The longest gap bridged, unless set_gap_limit says otherwise: up to the next key frame of
  // the common camera settings (a key frame every 1 to 2 s).
  static constexpr std::chrono::milliseconds kGapLimit{2000};
  // Wakes a reader blocked in a system call (its handler does nothing).
  static const int kWakeSignal;

  video_stitcher();
  ~video_stitcher();
  video_stitcher(const video_stitcher&) = delete;
  video_stitcher& operator=(const video_stitcher&) = delete;

  // Opens the inputs and their decoders (the six at once), then the encoder (bitrate in
  // Mbit/s), then sets the blender up and starts the worker threads. 0, or the failing
  // component's non-zero code; failures are reported in that order (the first failing
  // recording, the encoder, the blender).
  int open(std::vector<std::string> urls, std::string out, uint32_t width, uint32_t height, uint32_t bitrate);

  // Before open: the output `out` names, taken already (output_file::claim); without it the
  // encoder takes `out` itself.
  void set_output(std::shared_ptr<output_file> output) { output_ = std::move(output); }
  // Before open: how long a lens may send nothing (opening included) before the run fails.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }
  // Before open: the longest gap in a lens that is bridged (the instants times the period); 0
  // bridges none.
  void set_gap_limit(std::chrono::milliseconds limit) { gap_limit_ = limit; }
  // Stops reading (safe from any thread): every recording ends where it is, what was decoded
  // is stitched, and the panoramas are encoded and flushed. The run then counts as stopped,
  // not failed. An open still under way gives up.
  void stop();
  bool stopped() const { return stop_requested_; }
  // Before open: tells whether a stop is on its way to stop() (a stop signal taken or sent). The
  // reader of a stream that goes away as it comes (Ctrl-C reaches a whole pipeline at once) ends
  // the writing as the stop does, not as a failure.
  void set_stop_coming(std::function<bool()> coming) { stop_coming_ = std::move(coming); }

  void dec_task(int index);
  void enc_task();
  // 0, -1 at the end of the recording (or after stop()), kReadFailed when it cannot be read on.
  int read_frame(NvBuffer* buf, int index);
  int frame_stitching(std::vector<NvBuffer*>& inputs, NvBuffer* out);

  // Waits for the run to end and releases everything (what the destructor does); the counts
  // below are final afterwards. May be called more than once.
  void finish();
  // The run failed (after finish(): at any point).
  bool failed() const { return failed_; }
  // Panoramas written to the output file; final after finish().
  uint32_t panoramas() const { return panoramas_; }
  // Of those, the panoramas written again for the instants of a gap; final after finish().
  uint32_t repeated() const { return std::min(repeated_, panoramas_); }

 private:
  // Ends the feeding side (the stitch loop is over, or must end): sets the stop flag and every
  // lens's end flag, which end every read, and aborts the decoders, whose waiting calls then
  // fail, so that every decode thread ends. Safe from any thread.
  void stop_feeding();
  // Writes the ERROR line and marks the run failed.
  void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // What opening recording i gave: its demultiplexer (once it opened), its parameters and its
  // decoder, or the text of the ERROR line of the first step that failed and that step's code.
  struct opened_recording {
    std::shared_ptr<orv_demux> demux;
    orv_demux_param param{};
    std::shared_ptr<nv_video_dec> dec;
    std::string error;
    int ret = 0;
  };
  // Opens recording i and its decoder; writes no ERROR line (safe on a thread of its own).
  opened_recording open_recording(size_t i) const;
  // Why recording i cannot be stitched (it needs an H.264 video track of 8-bit 4:2:0
  // pictures), naming the file; empty when it can. The size is checked apart, against the size
  // most recordings share.
  // A recording whose file ends inside its index is named as cut short, whatever was left of it.
  std::string recording_error(size_t i, const orv_demux_param& param) const;
  // Why the tracks of recording i, as they were read, cannot be stitched; empty when they can.
  std::string refusal(size_t i, const orv_demux_param& param) const;
  // The file name of recording i, for messages.
  const char* url(size_t i) const { return urls_[i].c_str(); }
  // Takes the timeline of the next recording from its header: its start and frame rate.
  void add_timeline(const orv_demux_param& param);
  // Places every lens on the rig's timeline (see place_rig_lenses): each lens's times are then
  // counted from where the rig's start lies on its clock. Else an ERROR line names the lens
  // that cannot be placed, and false.
  bool place_on_timeline();
  // The recordings' frame rates agree: the rate that most of them share (within kRateTolerance)
  // becomes the rig's; else ERROR lines name each recording whose rate differs, and false.
  // Recordings that give no rate are left to the check of each frame set.
  bool same_rate();
  // The rig's frame period (that of the panoramas when no recording gives a rate).
  int64_t frame_period_us() const;
  // The precision of the times a gap is measured in (see gap_precision).
  int64_t gap_precision_us() const;
  // The next picture of lens j, as dequeue_output_buff gives it; the pictures from before the
  // start of its recording that are left out (see fed_frames) go back to the converter at once.
  // Any other picture from before the start is the stitch loop's to judge.
  int next_picture(size_t j, NvBuffer*& buf);
  // The pictures gathered for one frame set as the stitch loop judges them.
  struct judged_set {
    frame_instant where;                      // the instant and each lens's place
    std::vector<std::optional<int64_t>> at;   // per lens, its picture's time from its start
    std::vector<int64_t> time;                // per lens, its picture's time as its decoder gives it
    std::vector<bool> damaged;                // per lens
    std::vector<lens_picture> kinds;          // per lens, once the stitch loop has classified them
    // Per lens classified cut_short: the time of its recording's last frame, from its start.
    std::vector<std::optional<int64_t>> cut_at;
  };
  // Judges the pictures of frame set `set` (the decoders' last pictures; the first picture of a
  // recording without a start gives it one); `previous` is the instant of the set before.
  judged_set judge(uint32_t set, const std::optional<int64_t>& previous);
  // The ERROR lines that stop the run at frame set `set` where every lens must have a usable
  // picture: each lens off the instant (its picture is more than half a period from it, or its
  // time cannot be counted; a lens whose pictures follow each other a period apart has drifted,
  // as it runs at another rate), else each damaged picture (its decoder could not decode all of its
  // data, or of the data it is predicted from). `only`, when given, limits them to those lenses.
  // The lenses a stall line named are left out.
  std::vector<std::string> instant_errors(uint32_t set, const judged_set& js,
                                          const std::vector<bool>* only = nullptr) const;
  // The ERROR line of lens j at frame set `set` (at `instant`), whose picture lies before the
  // start of its recording and is no leading picture.
  std::string before_start_error(size_t j, uint32_t set, const std::string& instant, const judged_set& js) const;
  // The ERROR line of recording j, a stream without times, whose count of the frames it lost is
  // not sure from frame set `set` (at `instant`) on.
  std::string uncounted_error(size_t j, uint32_t set, const std::string& instant) const;
  // Why lens j has no usable picture for the instant, for the gap's WARN line; `usable_again`
  // as for ahead_cause.
  std::string gap_cause(size_t j, const judged_set& js, const std::optional<int64_t>& usable_again) const;
  // Why lens j, whose picture lies ahead of the instant, has none for it: its next picture. When
  // that is damaged, the one named is the first usable picture it had since (`usable_again`, its
  // time from its start: where the gap that took it ends, the first it shows again); where none
  // is known (the run stops first), the next picture is said to be damaged.
  static std::string ahead_cause(size_t j, const judged_set& js, const std::optional<int64_t>& usable_again);
  // Recording k ended its pictures at frame set `set` after giving `pictures` of them (and the
  // frames a bridged gap found it missing), before the others: fails the run, naming the frame
  // it has no picture for, when that is not the end of its recording.
  void check_end(size_t k, uint32_t set, uint32_t pictures);
  // Writes the panorama in `from` (an encoder buffer queued before) again into the next encoder
  // buffer; false when the encoder takes no more.
  bool repeat_panorama(NvBuffer* from);

  struct waiter {
    size_t lens;
    pthread_t thread;
    bool reader;  // inside a read: woken by kWakeSignal
    orv_wait_clock::time_point since;
  };
  // The feeding of one lens as the watchdog sees it.
  struct lens_feed {
    // Reading the lens ends: the stop flag of its demultiplexer once its decode thread runs. Set
    // by a stall of the lens inside a read, or for every lens by stop_feeding.
    std::atomic<bool> ended{false};
    bool feeding = false;  // its decode thread reads the recording (under waits_mutex_)
    // A stall line has named the lens (under waits_mutex_); since `stalled_at` its waits count
    // towards the limit of its drain.
    bool stalled = false;
    orv_wait_clock::time_point stalled_at{};
  };
  // Marks the calling thread as waiting for lens i (inside a read of its recording, or for its
  // next picture) for the life of the guard; a reader can be woken by wake_readers.
  class lens_wait {
   public:
    lens_wait(const video_stitcher& s, size_t lens, bool reader);
    ~lens_wait();
    lens_wait(const lens_wait&) = delete;
    lens_wait& operator=(const lens_wait&) = delete;

   private:
    const video_stitcher& s_;
    std::list<waiter>::iterator it_;
  };
  // The watchdog: until the run ends, fails it when a lens has been waited on for the stall
  // limit, and wakes the readers once reading stops.
  void watch();
  // Ends the watchdog; what it started is over.
  void end_watch();
  // Sends kWakeSignal to every thread blocked in a read whose reading has ended (all of them
  // after the stop), so that it sees the end. waits_mutex_ held.
  void wake_readers();
  // Lens i's feeding (made by open for every recording). waits_mutex_ held.
  lens_feed& feed(size_t i) const;
  // Some thread waits inside a read of lens i. waits_mutex_ held.
  bool reader_waits(size_t i) const;
  // The lenses `lenses` sent nothing for the stall limit: writes the stall line naming those not
  // named yet; with `drain` their reading ends there and what they sent is stitched, else the
  // run stops. Called with waits_mutex_ held through `lock`, which it releases meanwhile.
  void end_stalled(const std::set<size_t>& lenses, bool drain, std::unique_lock<std::mutex>& lock);
  // The reading of lens i has ended (a stall of the lens, or the stop).
  bool reading_ended(size_t i) const;
  // A stall line has named lens i.
  bool named_stalled(size_t i) const;

  EGLDisplay display_ = nullptr;
  std::vector<std::shared_ptr<orv_demux>> demuxers_;
  std::vector<std::shared_ptr<nv_video_dec>> decoders_;
  std::shared_ptr<nv_video_enc> encoder_;
  std::shared_ptr<output_file> output_;
  std::shared_ptr<orv_blender> blender_;
  std::atomic<bool> stop_{false};
  std::mutex halt_mutex_;  // stop_feeding against the decoder list changing
  std::vector<std::thread> dec_threads_;  // one per decoder
  std::thread enc_thread_;

  std::vector<std::string> urls_;
  uint32_t lens_width_ = 0, lens_height_ = 0;  // that most recordings share
  std::vector<int64_t> expected_frames_;        // per recording, from its header; 0 unknown
  // Per recording, its frames fed to the decoder that its header counts (not those an edit list
  // places before its start), and of those the leading pictures of its first I-frame that lie
  // before its start (a recording that begins at an I-frame). Counted by its decode thread; the
  // stitch thread reads them once the decoder has ended.
  std::vector<uint32_t> frames_read_;
  std::vector<uint32_t> leading_;
  // Per recording, the times of its last frames fed to its decoder since the last IDR picture
  // fed, at most kEndingFrames of them, the last one last (decode thread).
  static constexpr size_t kEndingFrames = 32;
  std::vector<std::deque<int64_t>> ending_;
  // Per recording, its file is cut short (its container's structure shows it), or kUnfollowed:
  // its structure cannot be followed to the end (decode thread, read as frames_read_ is).
  static constexpr char kUnfollowed = 2;
  std::vector<char> cut_short_;
  // Per recording, which of its frames are leading pictures, and which its edit list places
  // before its start (decode thread).
  std::vector<orv_leading_frames> leading_rules_;
  std::vector<orv_trimmed_frames> trimmed_rules_;
  // Per recording, the times of the frames fed to its decoder (not those before its start that
  // an edit list marks) that the stitch loop has not passed yet: the decode thread adds, the
  // stitch thread forgets each time up to the picture it lets go. A frame fed whose picture
  // never came was lost by the decoder, and what is predicted from it cannot be trusted.
  // Also the times of the frames fed whose pictures are left out: those before the start that
  // an edit list marks, and the leading pictures (from before the start) of the first I-frame.
  // And the times of the frames of the recording that could not be read (their data is broken
  // or cut off): they never reach the decoder, and where the container places them, as it places
  // the frames after them, a lens that misses one has a gap there. One that nothing places (a
  // Matroska block whose header is damaged, a file cut short, a stream without times) may lie
  // anywhere after the frames before it: every frame the lens misses from then on may be that
  // one, and fails the run.
  // Once the recording has ended, the times of its last frames fed (see ending_): its last one
  // is the frame a file cut short ends inside (see passes_last_frame).
  struct fed_frames {
    std::mutex mutex;
    std::vector<int64_t> times;
    std::vector<int64_t> unreadable;
    std::vector<int64_t> uncounted;  // from when the pictures of a stream without times are not sure
    std::multiset<int64_t> left_out;
    bool unreadable_untimed = false;
    std::vector<int64_t> ending;
    // The last frames fed, their times and what identifies each in the stream (kept whatever the
    // stitch loop has passed), and the times that two of them apart share (see one_picture_fed).
    std::deque<std::pair<int64_t, std::optional<orv_frame_identity>>> recent;
    std::deque<int64_t> shared;
    // The times of the last frames fed that their stream contradicts (orv_demux_frame::
    // time_contradicted).
    std::deque<int64_t> contradicted;
  };
  std::deque<fed_frames> fed_;
  // The times of the last frames of recording j (see ending_), once it has ended; else none.
  std::vector<int64_t> ending(size_t j);
  // Notes the end of recording j and the times of its last frames (decode thread).
  void note_ending(size_t j, const std::deque<int64_t>& last);
  // A frame of recording j was fed with a time after `after` and before `before`.
  bool fed_between(size_t j, int64_t after, int64_t before);
  // Adds to `times` those of the frames of recording j fed with a time after `after` and before
  // `before`, the first two of them.
  void fed_within(size_t j, int64_t after, int64_t before, std::vector<int64_t>& times);
  // The frames of recording j that could not be read after `after` and before `before`.
  unread_frames unreadable_between(size_t j, int64_t after, int64_t before);
  // Recording j, a stream without times, lost frames it cannot count, and its pictures are not
  // sure from a time after `after` and up to `upto`.
  bool uncounted_upto(size_t j, int64_t after, int64_t upto);
  // Notes a frame of recording j fed to its decoder (decode thread), with what identifies it.
  void note_fed(size_t j, int64_t time, const std::optional<orv_frame_identity>& identity, bool contradicted);
  // Two frames apart of recording j fed among its last ones carry the time `time`.
  bool time_shared(size_t j, int64_t time);
  // A frame of recording j fed among its last ones carries the time `time`, which its stream
  // contradicts.
  bool time_contradicted(size_t j, int64_t time);
  // How many of the last frames fed are kept for that (more than a decoder holds back).
  static constexpr size_t kRecentFed = 32;
  // Notes a frame of recording j that could not be read (decode thread); kOrvNoTime: one whose
  // time is not known either.
  void note_unreadable(size_t j, int64_t time);
  // Notes that the pictures of recording j are not sure from `time` on (decode thread).
  void note_uncounted(size_t j, int64_t time);
  // Forgets the frames of recording j up to `upto`.
  void fed_passed(size_t j, int64_t upto);
  // Notes a frame of recording j fed whose picture is left out (decode thread).
  void note_left_out(size_t j, int64_t time);
  // A picture of recording j at `time` is one to leave out (it is forgotten then).
  bool take_left_out(size_t j, int64_t time);
  // Per recording, where the rig's start lies on its clock (see place_on_timeline); INT64_MIN
  // unknown: its first picture's time.
  std::vector<int64_t> starts_us_;
  // Per recording, its own start as its header gives it: its first shown frame's time, or where
  // its stream places its lost beginning (decode threads).
  std::vector<int64_t> header_starts_us_;
  std::vector<lens_start_facts> start_facts_;  // per recording, how it begins (see place_on_timeline)
  // Per recording, why its beginning, shown lost by its container's clock alone, cannot be placed.
  std::vector<std::string> start_unknown_;
  // Per recording, the time of the last picture taken from its decoder (none: no time, or none
  // taken yet; stitch thread).
  std::vector<std::optional<int64_t>> taken_us_;
  std::vector<double> rates_;       // per recording, its nominal frame rate; 0 unknown
  std::vector<double> rate_precisions_;  // per recording, of its rate (orv_demux_param::fps_precision)
  std::vector<bool> timed_by_order_;  // per recording, it carries no times (a bare stream)
  int64_t frame_us_ = 0;            // the rig's frame period; 0 unknown
  double frame_exact_us_ = 0;       // the same before its rounding to the microsecond
  int64_t time_step_us_ = 1;        // the coarsest step of the recordings' picture times
  int64_t instant_us_ = 0;          // of the last frame set stitched, from the starts
  std::atomic<bool> failed_{false};
  bool started_ = false;  // open succeeded and the workers run
  std::string shortest_;  // the recording whose end ended the stitch (stitch thread)

  std::chrono::milliseconds stall_limit_ = kStallLimit;
  std::chrono::milliseconds gap_limit_ = kGapLimit;
  uint32_t repeated_ = 0;  // panoramas written again for a gap (stitch thread; final after finish)
  std::atomic<bool> stop_requested_{false};  // stop() was called
  std::function<bool()> stop_coming_;
  mutable std::mutex waits_mutex_;
  mutable std::list<waiter> waiters_;  // who waits for which lens (the watchdog's view)
  mutable std::deque<lens_feed> feeds_;  // per lens, made by open, under waits_mutex_
  std::thread watchdog_;
  std::condition_variable watch_cv_;
  bool watch_end_ = false;  // under waits_mutex_
  uint32_t panoramas_ = 0;
};
