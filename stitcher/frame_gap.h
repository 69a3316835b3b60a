#pragma once

// The gap rule of the stitch loop. From what each lens's picture is at a frame set, it tells
// whether the set is stitched, taken into a gap (the frame sets one or more lenses have no
// usable picture for, bridged by writing the panorama before them again once for each) or fails
// the run. Pure: the loop gathers what the decoders and the recordings say, asks, and acts.
//
// A frame the decoder was given and gave no picture for is a lost picture, as a frame whose
// packet never came is: a gap, bridged within the limit. What is predicted from it is the
// decoder's to mark: it marks the pictures decoded after a lost reference picture damaged, up to
// the next key frame, and those are the gap's too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/picture_order.h"
#include "stitcher/frame_instant.h"

// What a lens's picture is for its frame set.
enum class lens_picture {
  usable,           // on its instant and whole
  damaged,          // on its instant, but damaged or predicted from a picture that is
  missing,          // later than its instant: frames its recording does not hold (a drop, a pause)
  no_time,          // its time cannot be counted from the start of its recording
  behind,           // earlier than its instant: picture times out of display order
  drifted,          // off its instant, but its own next frame: it runs at another rate
  lost_by_decoder,  // later than its instant, past a frame its decoder was fed and gave no picture for
  // Later than its instant, past frames of its recording that cannot be read but that its
  // container places (their times are known, and the frames after them keep theirs): frames
  // lost, as those whose packets never came.
  unread,
  unreadable,  // later than its instant, past a frame of its recording that cannot be read and that nothing places
  // Past its recording's last frame (in decoding order) without a usable picture of it: that
  // frame came out damaged or gave no picture, so the file ends inside it, and the frames decoded
  // after it are cut off. Whatever frames the lens misses from there on are among them.
  cut_short,
  uncounted,  // on or off its instant, past frames lost that a stream without times cannot count
  // Its time contradicts the display order its stream proves (it is shown before a frame decoded
  // ahead of it and timed before it): wherever it lies, its time cannot be trusted.
  contradicted,
};

// Frames of a recording that cannot be read (their data is broken or cut off: they never reach
// the decoder) between a lens's last picture and its next.
enum class unread_frames {
  none,
  // Each has a time its container gives it (an MP4 index, a Matroska block's, a PES header's),
  // and the frames after them keep theirs: a stretch that cannot be read is a gap there.
  placed,
  // One that nothing places (its block's header is damaged, the file is cut off inside it, a
  // bare stream, which carries no times): it may be any frame the lens misses.
  unplaced,
};

// A lens's picture at `time` (none: no time) after its picture at `last` (none: no time, or its
// first) is more of the same frame: the decoder gave the data of one frame two pictures (a
// damaged unit inside the frame that says it starts a picture of its own), and gave both the time
// of that frame. One frame's pictures count as one: the later one is let go unseen, and the
// earlier one stands for the frame, damaged where the decoder found it so. That holds only where
// the stream shows one picture at that time (`one_picture`, see one_picture_fed): two frames apart
// that carry one time are two pictures, and the later one is judged as the picture it is.
bool same_frame_again(const std::optional<int64_t>& last, const std::optional<int64_t>& time,
                      bool one_picture = true);

// Two frames fed to a lens's decoder with one time show one picture: the slices of one frame
// share its frame number and picture order count (`a` and `b`, as their first slice headers say;
// none where that cannot be read). Frames that differ in either are two pictures; where either is
// not known, nothing tells them apart.
bool one_picture_fed(const std::optional<orv_frame_identity>& a, const std::optional<orv_frame_identity>& b);

// The lens has no picture for its instant yet, but a later one: it keeps that for its own
// instant (a frame missing from its recording, one its decoder gave no picture for, or one that
// cannot be read where its container places the frames after it).
bool picture_ahead(lens_picture p);

// What a lens's picture is, from its place against the instant, whether it is damaged, whether it
// is the lens's next frame (frame_follows: a picture off its instant, later or earlier, that
// follows the lens's last one a period apart has drifted), whether the decoder was fed a frame
// between the lens's last picture and this one, whether frames of the recording there could
// not be read (`unread`), whether the recording has ended and its last frame fed lies between
// the lens's last usable picture and this one (it gave no usable picture: the file is cut inside
// it), and whether the recording, a
// stream without times, lost frames after the lens's last picture and up to this one's time that
// it cannot count (so that its picture's time tells nothing: wherever it lies), and whether its
// time is one its stream contradicts (the same: wherever it lies).
lens_picture classify_picture(frame_place place, bool damaged, bool next_frame, bool fed_in_between,
                              unread_frames unread = unread_frames::none, bool past_last_frame = false,
                              bool uncounted_up_to_it = false, bool time_contradicted = false);

// A lens's picture at `picture` comes after its recording's last frame without a usable picture
// of that frame in between: the frame gave none (it came out damaged, or not at all), and nothing
// else the lens missed since its last usable picture can have damaged it, so the file ends inside
// it. `ending`: once the recording has ended, the times of its last frames fed to the decoder
// since the last IDR picture fed, in decoding order (the last frame last), empty before the end;
// `since`: the time of the lens's last usable picture (before its start: none yet); `missed`: the
// times of frames since then that the lens has no usable picture of (a picture that was not, a
// frame fed whose picture has not come), as far as known. A decoder hands the pictures decoded
// since an IDR picture out in display order, so a picture of one of those frames that comes after
// the last frame in display order comes after its picture; a picture decoded before that IDR
// picture comes before them all, and tells nothing. Where the lens missed another frame too, the
// last one may be predicted from it: a damaged recording, not a cut one.
bool passes_last_frame(const std::vector<int64_t>& ending, int64_t since, int64_t picture,
                       const std::vector<int64_t>& missed);

// A gap may take it: the lens comes back (or not) on its own; everything else (another rate, a
// picture out of display order, a frame of the recording that cannot be read and that nothing
// places, frames lost that cannot be counted) fails the run whatever the limit.
bool gap_may_take(lens_picture p);

// The precision, in microseconds, of the times a gap is measured in: the coarsest step of the
// lenses' picture times (`tick_us`: 1000 in Matroska, 12 in MPEG-TS; at most half a period), and
// the rounding of the frame period to the whole microsecond (`period_us` against the exact
// `exact_period_us`) over as many periods as a gap of the limit holds: the instants that the
// timeline steps by the period alone, and the times that a stream without times takes from its
// pictures' order, add it up once a period (40 us in 2 s at 60 frames per second). At least 1.
int64_t gap_precision(int64_t tick_us, int64_t period_us, double exact_period_us, int64_t limit_us);

// The gap that began at the instant `first` and holds the frame set at `instant` lasts longer
// than `limit_us`: it lasts at least up to the next instant, a period later, and that lies more
// than the precision of the times (gap_precision) beyond the limit. A gap of exactly the limit is
// thus bridged at every rate, one a frame longer is not, whatever the limit, and any gap is longer
// than a limit of 0. True where a time is not known.
bool gap_longer_than(const std::optional<int64_t>& first, const std::optional<int64_t>& instant, int64_t period_us,
                     int64_t limit_us, int64_t precision_us);

// A lens whose next picture lies at `next_at` comes back later than a gap that began at `first`
// may last: more than the limit and the precision of the times after it. True where a time is
// not known.
bool gap_returns_too_late(const std::optional<int64_t>& first, int64_t next_at, int64_t limit_us,
                          int64_t precision_us);

class frame_gap {
 public:
  // `precision_us`: that of the times the gap is measured in (gap_precision).
  frame_gap(size_t lenses, int64_t period_us, int64_t limit_us, int64_t precision_us);

  enum class verdict {
    stitch,    // every lens has a usable picture: stitch, after the repeats of the gap it ends
    bridge,    // the set is taken into the gap: its pictures are not stitched
    fault,     // a lens fails the run whatever the limit
    too_long,  // the gap lasts longer than the limit: the run fails at its first frame set
  };
  struct step {
    verdict what = verdict::stitch;
    bool opened = false;      // the set opens the gap (bridge, too_long)
    bool was_open = false;    // a gap was under way (fault)
    uint32_t repeats = 0;     // stitch: the instants of the gap it ends
    std::vector<bool> named;  // bridge, too_long: the lenses the gap names first at this set
    std::vector<bool> hold;   // bridge: the lenses that keep their picture for their own instant
    std::vector<bool> fault;  // fault: the lenses that fail the run
  };

  // Frame set `set` at `instant` (none where it is not known), each lens's picture and its time
  // from its start (`at`).
  step take(uint32_t set, const std::optional<int64_t>& instant, const std::vector<lens_picture>& lenses,
            const std::vector<std::optional<int64_t>>& at);

  // The gap under way (after a verdict of bridge, and of too_long or fault while it stays open
  // for the messages): its first frame set, that set's instant and how many instants it holds.
  bool open() const { return open_; }
  uint32_t first() const { return first_; }
  const std::optional<int64_t>& first_instant() const { return first_instant_; }
  uint32_t instants() const { return instants_; }
  void close() { open_ = false; }
  // Lens j's first usable picture since the gap named it: its time from its start (its `at`),
  // none while it has had none. Kept after the gap ends, up to the next one, for the lines that
  // name the gap: a lens named for a picture ahead of its instant that turns out damaged comes
  // back there.
  const std::optional<int64_t>& usable_again(size_t j) const { return usable_again_[j]; }

 private:
  size_t lenses_;
  int64_t period_us_;
  int64_t limit_us_;
  int64_t precision_us_;
  bool open_ = false;
  uint32_t first_ = 0;
  std::optional<int64_t> first_instant_;
  uint32_t instants_ = 0;
  std::vector<bool> named_;
  std::vector<std::optional<int64_t>> usable_again_;
};
