#pragma once

// The clock of the application's bounded waits (the stall limit of the pipeline, the read limit
// of the demultiplexer, the decoder's wait for its first picture, the encoder's and the log's
// waits for a slow output): it counts only the time the process could run. A process stopped
// with SIGSTOP or Ctrl-Z (SIGTSTP) and continued later must not find that its waits ran out
// while it was stopped.
//
// The clock is one process-wide count that advances by the steady time between two looks at it,
// but by at most kMaxStep per look. Every bounded wait looks at it at least every kLookPeriod,
// so while the process runs the count follows the steady clock; a stop (or a process that was
// not scheduled for a long time) shows as one long step, of which only kMaxStep is counted.
// No signal handler is needed, and nothing depends on which thread sees the process continue
// first: whatever thread looks first after a stop takes the one long step.

#include <chrono>

class orv_wait_clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<orv_wait_clock>;
  static constexpr bool is_steady = true;

  // The longest step counted between two looks at the clock.
  static constexpr std::chrono::milliseconds kMaxStep{250};
  // How often a bounded wait looks at the clock, at the least: well inside kMaxStep, so that a
  // wait of a process that runs loses no time.
  static constexpr std::chrono::milliseconds kLookPeriod{50};

  // Safe from any thread.
  static time_point now();
};
