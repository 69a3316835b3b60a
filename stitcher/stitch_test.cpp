// `stitcher`: stitches the six recordings <dir>/origin_0.mp4 .. origin_5.mp4 of the six-lens
// rig into one H.264 panorama.
//   stitcher -w <width> -h <height> -i <input dir> -o <output file> -b <bitrate Mbit/s>
//
// The exit status is 0 only after a complete run; every failure writes an ERROR line naming
// the setting or file and the reason, and the last line of every run says how many panoramas
// were written. The first SIGINT, SIGTERM or SIGHUP stops the run with what is stitched so far
// written (exit status 128 + the signal); copies of it that arrive within kRepeatWindow are the
// same request, and any later one ends the process at once; one ignored when the program starts
// stays ignored. A standard output or error that goes away or takes nothing
// holds neither the run nor its stop: the log goes on to its file, and FFmpeg's and the encoder's
// messages go to standard error through the log's writer. The output holds the
// stream alone: it may be standard output (the log's lines then go to standard error) but not
// standard error, and no two runs write one file at once. The log file ./log is the run's own: a
// regular file that is none of the recordings, which never holds the run (see util/orvlog.h).
// A command line is checked whole before anything opens: every fault, the output's included, is
// named at once, on standard error.

#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "media/ffutil.h"
#include "stitcher/output_file.h"
#include "stitcher/video_stitcher.h"
#include "util/orvlog.h"

namespace {

// What the encoder takes: even sizes (4:2:0 chroma) up to 16384, a bitrate that fits 32 bits
// in bit/s.
constexpr long kMinSize = 16;
constexpr long kMaxSize = 16384;
constexpr long kMaxMbps = 4294;
// H.264's highest level (6.2) holds at most this many 16x16 macroblocks in one picture.
constexpr long kMaxMacroblocks = 139264;
constexpr long kMaxStallLimitMs = 86400000;
constexpr long kMaxGapLimitMs = 86400000;
// The log file, in the working directory.
const char kLogDir[] = "./";
const char kLogName[] = "log";
// A repeat of the first stop signal within this long after it is the same request: `timeout`
// and other tools signal a process and then its process group, and the two copies may arrive
// apart on a loaded machine. A user who presses Ctrl-C again later ends the process at once.
constexpr std::chrono::milliseconds kRepeatWindow{1000};

// The option string, written alone on a line before the usage text when the command line holds
// fewer than five distinct options.
const char kOptions[] = "w:h:i:o:b:";

const char kUsage[] =
    "usage: stitcher -w WIDTH -h HEIGHT -i INPUT_DIR -o OUTPUT -b BITRATE\n"
    "Stitches the six recordings of the six-lens rig into one equirectangular panorama.\n"
    "  -w WIDTH    panorama width in pixels: an even number from 16 to 16384\n"
    "  -h HEIGHT   panorama height in pixels: an even number from 16 to 16384\n"
    "              (an equirectangular panorama is twice as wide as high, e.g. 3840 x 1920);\n"
    "              at most 139264 macroblocks of 16x16 pixels in all (H.264 level 6.2):\n"
    "              at 2:1 up to 8432 x 4216\n"
    "  -i INPUT_DIR  folder holding origin_0.mp4 ... origin_5.mp4, one recording per lens:\n"
    "              H.264 video, 8-bit 4:2:0, all six of the same picture size\n"
    "  -o OUTPUT   output file: an H.264 elementary stream (no container, no spherical\n"
    "              metadata: ffmpeg -r RATE -i OUTPUT -c copy out.mp4 wraps it in MP4, RATE\n"
    "              the recordings' frame rate); an existing file is overwritten in place once\n"
    "              the first panorama fits in it, and /dev/stdout or /dev/fd/N is written as\n"
    "              it is; not one of the recordings, not the log file ./log, not standard\n"
    "              error, under any name, and not a file another run writes; its folder must\n"
    "              exist; with -o /dev/stdout the log lines go to standard error\n"
    "  -b BITRATE  encoder bitrate in Mbit/s: a whole number from 1 to 4294\n"
    "  --help      this text\n"
    "The run stops at the end of the shortest recording. The exit status is 0 only when every\n"
    "frame set was stitched (or bridged, below) and written; the last line says how many\n"
    "panoramas were written.\n"
    "A lens that sends no picture for 15 s, or an output that takes nothing for as long\n"
    "(ORV_STALL_LIMIT_MS in the environment), fails the run. A gap of up to 2 s in one or more\n"
    "lenses, up to all six (a missing frame, a pause, a damaged picture; ORV_GAP_LIMIT_MS in\n"
    "the environment, 0 for none), is bridged by writing the panorama before it again for each\n"
    "of its instants; the last line counts them. SIGINT, SIGTERM or SIGHUP stops it: what is\n"
    "stitched is written, the exit status is 130, 143 or 129; the same signal again within 1 s\n"
    "is the same stop, and a signal after that, or another of the three, ends it at once.\n"
    "The log lines also go to ./log, renamed to a dated copy at 20 MiB; with 1 GiB or less\n"
    "free, the two oldest copies are removed.\n"
    "Every rule of a run, under a heading each: docs/running.md in the source tree.\n";

int usage(FILE* to, int code) {
  std::fputs(kUsage, to);
  return code;
}

// The ERROR lines of a command line refused before the log starts, for ./log (see logRefusal).
std::vector<std::string>& settingErrors() {
  static std::vector<std::string> errors;
  return errors;
}

// A command-line error before the log starts: the same ERROR shape on standard error, with the
// control characters of the names in it escaped as the log escapes them.
void settingError(const char* fmt, const std::string& a, const std::string& b = "") {
  const std::string text = orv_escape_controls(orv_format(fmt, a.c_str(), b.c_str()));
  std::fprintf(stderr, "ERROR %s\n", text.c_str());
  settingErrors().push_back(text);
}

// A refused run's ERROR lines and its count line go to ./log as well, as every run's do: a
// monitor that reads the log's last line reads this run. The log is opened only now, once
// nothing else will open, and its console is closed first: the console has had these lines in
// their own shape already. Not when ./log is one of the recordings (`log_refused`): the run writes
// nothing into a file it was given to read.
void logRefusal(bool log_refused) {
  if (log_refused) return;
  orv_log::init(kLogDir, kLogName);
  orv_log::logger_->close_console();
  for (const std::string& text : settingErrors()) ORV_LOG_ERROR("%s", text.c_str());
  ORV_LOG_ERROR("%s", "run failed, 0 panoramas written");
  orv_log::logger_.reset();
}

// Why the output cannot be opened, from the errno of its open.
std::string outputOpenError(int err) {
  std::string why = std::strerror(err);
  if (err == ENOENT) why += " (the folder it would be created in does not exist)";
  return why;
}

// A whole decimal number within [lo, hi] and, when `even`, even.
bool parseNumber(const char* text, long lo, long hi, bool even, long& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi || (even && v % 2 != 0)) return false;
  value = v;
  return true;
}

// The environment setting `name`, a whole number of milliseconds within [lo, hi], into `value`,
// which keeps its default when the setting is unset; false, with an ERROR line naming the
// setting and `what` it must be, when it is set to anything else.
bool millisecondsSetting(const char* name, long lo, long hi, const char* what, long& value) {
  const char* text = std::getenv(name);
  if (!text || parseNumber(text, lo, hi, false, value)) return true;
  settingError("%s: %s", std::string(name) + "=" + text, what);
  return false;
}

std::string plural(uint32_t n) {
  return std::to_string(n) + (n == 1 ? " panorama" : " panoramas");
}

// The count of the last line: the panoramas written and, where a gap was bridged, how many of
// them repeat the one before it.
std::string written_text(uint32_t written, uint32_t repeated, const std::string& out) {
  std::string text = plural(written) + " written to " + out;
  if (repeated > 0) text += " (" + std::to_string(repeated) + " repeated where a lens had no picture)";
  return text;
}

// What a path names once symbolic links are followed, whether or not the file exists yet: the
// device and inode of the file, or of the folder it would be created in and its name there.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // empty for an existing file
  bool operator==(const file_identity& o) const {
    return dev == o.dev && ino == o.ino && name == o.name;
  }
};

// False when not even the folder the file would be created in exists.
bool identify(std::string path, file_identity& id) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id = {st.st_dev, st.st_ino, ""};
    return true;
  }
  // A link whose target does not exist yet: where it leads.
  path = output_file::follow_links(path);
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (stat(dir.c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino, slash == std::string::npos ? path : path.substr(slash + 1)};
  return true;
}

// `path` names the log file: the same file, through links or not, existing or not.
bool isLogFile(const std::string& path) {
  file_identity log, named;
  return identify(std::string(kLogDir) + kLogName, log) && identify(path, named) && log == named;
}

// The null device keeps nothing: it may be the output and any standard stream at once.
bool isNullDevice(const struct stat& st) {
  struct stat null;
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

// `out` is the file that standard stream `fd` writes to, by whatever name (/dev/stdout, the file
// a shell's > opened), and not the null device.
bool isStandardStream(const std::string& out, int fd) {
  struct stat st;
  file_identity path;
  return fstat(fd, &st) == 0 && !isNullDevice(st) && identify(out, path) &&
         path == file_identity{st.st_dev, st.st_ino, ""};
}

// A program started with standard input, output or error closed would hand their numbers to the
// first files it opens, and what is meant for the terminal (the log's lines, the libraries'
// messages) would land in those files: each closed one is pointed at the null device.
void openClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open: the lowest free number is fd.
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// SIGINT, SIGTERM and SIGHUP (the terminal or the session closes), taken by a thread of their
// own (blocked everywhere else): the first runs the action set for it (stopping the run, then,
// once the run is over, ending the wait for the console). A copy of the first signal that may have
// arrived within kRepeatWindow after it is the same request and is let go; any other signal after
// the first ends the process at once as the signal's default action does, after removing a file
// the run created for its output that holds no whole panorama yet (an existing file stays as it
// was). Whether a copy came within the window is told by the last look that found no signal
// pending: the copy arrived after that look began, so a look begun within the window leaves it
// possibly inside, while a look begun after the window proves it came later. A signal that
// is ignored when the program starts (`nohup`, a shell's background job) stays ignored: it is
// neither blocked nor waited for, so it stops nothing, and the processes started from here
// inherit it ignored. SIGPIPE and SIGXFSZ are ignored: a standard output or an output FIFO whose
// reader quit, and a file size limit, become write errors that the log and the encoder handle.
class stop_signals {
 public:
  // Before any other thread starts, so that every thread inherits the blocked set and the
  // ignored signals.
  stop_signals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&set_);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now;
      if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
          now.sa_handler == SIG_IGN)
        continue;
      sigaddset(&set_, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  ~stop_signals() { end(); }
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

  // Starts taking the signals; `first` runs on a thread of its own for the first one.
  void watch(std::function<void()> first, const output_file& output) {
    first_ = std::move(first);
    output_ = &output;
    thread_ = std::thread([this] {
      // Named, as is the thread of the first signal's action, so that a look at the process
      // (top -H, /proc/PID/task) tells them from the pipeline's threads.
      pthread_setname_np(pthread_self(), "signals");
      const timespec period{0, 100 * 1000 * 1000};
      using clock = std::chrono::steady_clock;
      clock::time_point first_at, nothing_since;  // the first taken; the last look that found none
      while (!done_) {
        const clock::time_point look = clock::now();
        const int sig = sigtimedwait(&set_, nullptr, &period);
        if (sig <= 0) {
          nothing_since = look;
          continue;
        }
        if (received_ != 0) {
          if (sig == received_ && nothing_since - first_at < kRepeatWindow) continue;
          output_->abandon();
          signal(sig, SIG_DFL);
          pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
          raise(sig);
          _exit(128 + sig);
        }
        std::lock_guard<std::mutex> guard(lock_);
        received_ = sig;
        first_at = nothing_since = clock::now();
        // On a thread of its own: this thread must stay free to take the second signal.
        stopper_ = std::thread([first = first_] {
          pthread_setname_np(pthread_self(), "stopping");
          first();
        });
      }
    });
  }
  // From now on the first signal runs `first`; a first signal's action still running is waited
  // for (what it works on may end after this).
  void on_first(std::function<void()> first) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopper_.joinable()) stopper_.join();
    first_ = std::move(first);
  }
  // Stops taking signals (they stay blocked).
  void end() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    if (stopper_.joinable()) stopper_.join();
  }
  // The first signal taken, or 0.
  int received() const { return received_; }
  // A stop signal has come: taken, or sent and about to be taken (its action then begins at
  // once). Safe from any thread.
  bool coming() const {
    if (received_ != 0) return true;
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
      if (sigismember(&set_, sig) == 1 && sigismember(&pending, sig) == 1) return true;
    return received_ != 0;
  }

 private:
  sigset_t set_;
  std::thread thread_;
  std::mutex lock_;  // over first_ and stopper_
  std::function<void()> first_;
  std::thread stopper_;  // runs the action of the first signal
  const output_file* output_ = nullptr;
  std::atomic<bool> done_{false};
  std::atomic<int> received_{0};
};

// What the libraries write to std::cout (the blender's timing line) goes to the console through
// the log's queue, line by line in its place among the log's lines, so that a console that takes
// nothing never holds the thread that wrote it.
class console_streambuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    xsputn(&one, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::streamsize i = 0; i < n; ++i) {
      pending_ += s[i];
      if (s[i] == '\n') flush_pending();
    }
    return n;
  }
  int sync() override {
    std::lock_guard<std::mutex> guard(lock_);
    flush_pending();
    return 0;
  }

 private:
  void flush_pending() {
    if (pending_.empty()) return;
    if (orv_log::logger_) orv_log::logger_->console_text(std::move(pending_));
    pending_.clear();
  }
  std::mutex lock_;  // threads may write to std::cout at once
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
  for (int a = 1; a < argc; ++a)
    if (std::strcmp(argv[a], "--help") == 0) return usage(stdout, 0);

  // The options given, each letter once in the order first given, and the values of each.
  std::string given;
  std::vector<std::string> values[128];
  const char* width_arg = nullptr;
  const char* height_arg = nullptr;
  const char* bitrate_arg = nullptr;
  std::string in_dir, out_file;
  bool have_in = false, have_out = false;
  // A command line that is not one of options and their values: each fault on an ERROR line,
  // then the usage text.
  bool misused = false;
  std::string no_value;  // the options given without their value
  opterr = 0;  // getopt's own messages would not say which run failed
  const std::string optstring = std::string(":") + kOptions;
  // No long options: a word such as --width is then one unknown option, not -, w and "idth".
  const option no_long_options[] = {{nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, optstring.c_str(), no_long_options, nullptr)) != -1) {
    if (opt > 0 && opt < 128 && std::strchr("whiob", opt)) {
      if (values[opt].empty()) given += static_cast<char>(opt);
      values[opt].push_back(optarg);
    }
    switch (opt) {
      case 'w': width_arg = optarg; break;
      case 'h': height_arg = optarg; break;
      case 'b': bitrate_arg = optarg; break;
      case 'i': in_dir = optarg; have_in = true; break;
      case 'o': out_file = optarg; have_out = true; break;
      case ':':
        no_value += static_cast<char>(optopt);
        settingError("-%s: %s", std::string(1, static_cast<char>(optopt)), "the option needs a value");
        misused = true;
        break;
      default:  // '?': optopt is the letter, or 0 for a word such as --width
        settingError("%s: %s",
                     optopt ? "-" + std::string(1, static_cast<char>(optopt)) : argv[optind - 1],
                     "unknown option (the options are -w, -h, -i, -o and -b)");
        misused = true;
        break;
    }
  }
  for (int a = optind; a < argc; ++a) {
    settingError("%s: %s", argv[a], "unexpected argument (every value follows its option)");
    misused = true;
  }
  if (!width_arg || !height_arg || !bitrate_arg || !have_in || !have_out) misused = true;
  // An option given twice would leave one of its values unused without a word.
  std::string given_twice;
  for (const char letter : given) {
    if (values[static_cast<int>(letter)].size() < 2) continue;
    std::string all;
    for (const std::string& v : values[static_cast<int>(letter)])
      all += (all.empty() ? "-" : " -") + std::string(1, letter) + " " + v;
    settingError("%s: %s", all, "the option is given more than once (each of -w, -h, -i, -o and -b is given once)");
    given_twice += letter;
    misused = true;
  }
  const auto isRepeated = [&given_twice](char letter) { return given_twice.find(letter) != std::string::npos; };

  // Every setting is checked before anything opens.
  bool ok = true;
  long width = 0, height = 0, mbps = 0;
  struct Number {
    const char* option;
    const char* arg;
    long lo, hi;
    bool even;
    long* value;
    const char* what;
  };
  const Number numbers[] = {
      {"-w", width_arg, kMinSize, kMaxSize, true, &width,
       "the panorama width must be an even number of pixels from 16 to 16384"},
      {"-h", height_arg, kMinSize, kMaxSize, true, &height,
       "the panorama height must be an even number of pixels from 16 to 16384"},
      {"-b", bitrate_arg, 1, kMaxMbps, false, &mbps,
       "the bitrate must be a whole number of Mbit/s from 1 to 4294"},
  };
  for (const Number& n : numbers) {
    if (isRepeated(n.option[1])) {
      ok = false;  // already named
    } else if (!n.arg && no_value.find(n.option[1]) != std::string::npos) {
      ok = false;  // already named
    } else if (!n.arg) {
      settingError("%s missing: %s", n.option, n.what);
      ok = false;
    } else if (!parseNumber(n.arg, n.lo, n.hi, n.even, *n.value)) {
      settingError("%s: %s", std::string(n.option) + " " + n.arg, n.what);
      ok = false;
    }
  }
  if (ok && ((width + 15) / 16) * ((height + 15) / 16) > kMaxMacroblocks) {
    settingError("%s: %s", "-w " + std::string(width_arg) + " -h " + height_arg,
                 "the panorama may hold at most 139264 macroblocks of 16x16 pixels (H.264 level "
                 "6.2), at 2:1 up to 8432 x 4216; " +
                     std::to_string(((width + 15) / 16) * ((height + 15) / 16)) + " asked");
    ok = false;
  }
  long stall_ms = video_stitcher::kStallLimit.count();
  ok &= millisecondsSetting("ORV_STALL_LIMIT_MS", 1, kMaxStallLimitMs,
                            "the stall limit must be a whole number of milliseconds from 1 to 86400000", stall_ms);
  long gap_ms = video_stitcher::kGapLimit.count();
  ok &= millisecondsSetting("ORV_GAP_LIMIT_MS", 0, kMaxGapLimitMs,
                            "the gap limit must be a whole number of milliseconds from 0 to 86400000", gap_ms);
  std::vector<std::string> paths;
  struct stat st;
  if ((!have_in && no_value.find('i') != std::string::npos) || isRepeated('i')) {
    ok = false;
  } else if (!have_in) {
    settingError("%s missing: %s", "-i", "the folder of the six recordings is required");
    ok = false;
  } else if (stat(in_dir.c_str(), &st) != 0) {
    settingError("%s: %s", "-i " + in_dir, std::strerror(errno));
    ok = false;
  } else if (!S_ISDIR(st.st_mode)) {
    settingError("%s: %s", "-i " + in_dir, std::strerror(ENOTDIR));
    ok = false;
  } else {
    for (int n = 0; n < 6; ++n) paths.push_back(in_dir + "/origin_" + std::to_string(n) + ".mp4");
  }
  bool out_ok = false;  // -o names a file that may be the output, as far as its name tells
  if ((!have_out && no_value.find('o') != std::string::npos) || isRepeated('o')) {
    ok = false;
  } else if (!have_out || out_file.empty()) {
    settingError("%s missing: %s", "-o", "the output file is required");
    ok = false;
  } else if (isLogFile(out_file)) {
    settingError("%s: %s", "-o " + out_file, "the output file is the program's log file ./log");
    ok = false;
  } else if (isStandardStream(out_file, STDERR_FILENO)) {
    settingError("%s: %s", "-o " + out_file,
                 "the output file is standard error, where FFmpeg and the encoder write their "
                 "messages");
    ok = false;
  } else if (const int number = output_file::descriptor_number(out_file);
             number >= 0 && fcntl(number, F_GETFD) == -1) {
    settingError("%s: %s", "-o " + out_file,
                 "descriptor " + std::to_string(number) + " is not open (the program was started without it)");
    ok = false;
  } else {
    out_ok = true;
    // Writing over a recording would destroy it while it is read.
    const bool exists = stat(out_file.c_str(), &st) == 0;
    struct stat in;
    for (const std::string& p : paths) {
      if (exists && stat(p.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
        settingError("%s: %s", "-o " + out_file, "the output file is one of the input recordings");
        ok = out_ok = false;
        break;
      }
    }
  }
  // The output is an inherited descriptor (/dev/stdout, /dev/fd/N, or the very file standard
  // output writes to): the stream is written through it as it is, at its position and in its
  // append mode, never reopened. When that is standard output (by its file, or named as
  // descriptor 1 whatever it leads to, the null device included), the stream goes there alone:
  // standard output becomes standard error for everything else that writes there (the log's
  // lines, the libraries).
  int out_fd = -1;
  bool standard_output = false;  // the stream goes to standard output, the log's lines to standard error
  if (have_out && !out_file.empty()) {
    int named = output_file::named_descriptor(out_file);
    standard_output = named == STDOUT_FILENO || isStandardStream(out_file, STDOUT_FILENO);
    if (named < 0 && standard_output) named = STDOUT_FILENO;
    if (named >= 0) out_fd = fcntl(named, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (out_fd >= 0 && standard_output) dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  if (misused) ok = false;
  stop_signals signals;
  // The output is taken before anything else opens: a file another run writes is refused, and
  // from here to the end of this run it is locked against other runs. Its faults are named with
  // those of every other setting, whatever they are: a file this claim creates is removed again
  // when the run is refused.
  const auto output = out_fd >= 0 ? std::make_shared<output_file>(out_file, out_fd)
                                   : std::make_shared<output_file>(out_file);
  std::string refused;
  if (out_ok && !output->claim(refused)) {
    settingError("%s: %s", "-o " + out_file, refused);
    ok = false;
  } else if (out_ok && output->open_error() != 0) {
    // A file that cannot be opened for writing (its folder missing, a directory, no permission,
    // a read-only file system) fails the run here, before any recording opens.
    settingError("%s: %s", "-o " + out_file, outputOpenError(output->open_error()));
    ok = false;
  }
  // ./log is the run's own file: the log would append its lines to a recording it names, and the
  // recording would be read with them. Refused as an output naming a recording is. (Where -o names
  // ./log, -o is refused above, and the file is the log.)
  bool log_refused = false;  // the refused run writes nothing to ./log
  for (const std::string& p : paths) {
    if (!isLogFile(p)) continue;
    settingError("%s: %s", std::string(kLogDir) + kLogName,
                 "the log file is one of the input recordings, " + p + ", under another name");
    ok = false;
    log_refused = true;
    break;
  }
  if (!ok) {
    std::fflush(stderr);
    if (misused) {
      if (given.size() <= 4) std::printf("option: %s\n", kOptions);
      usage(stdout, -1);
    }
    std::fflush(stdout);
    output->close();
    logRefusal(log_refused);
    std::printf("run failed, 0 panoramas written\n");
    return -1;
  }

  orv_log::init(kLogDir, kLogName);
  // The console may take nothing for the stall limit before it is left (a standard output that
  // does not block), or, at the end, before the process ends without it.
  orv_log::logger_->set_write_limit(std::chrono::milliseconds(stall_ms));
  if (standard_output) orv_log::logger_->set_console_name("standard error");
  console_streambuf console;
  std::streambuf* const cout_buffer = std::cout.rdbuf(&console);
  ffutil::init();
  // FFmpeg's and the encoder's messages go to standard error through the log's writer, which
  // never holds the thread that wrote them.
  ffutil::send_messages_to_log();
  auto stitcher = std::make_shared<video_stitcher>();
  stitcher->set_stall_limit(std::chrono::milliseconds(stall_ms));
  stitcher->set_gap_limit(std::chrono::milliseconds(gap_ms));
  stitcher->set_output(output);
  signals.watch([&stitcher] { stitcher->stop(); }, *output);
  // A reader of the stream that leaves as the stop comes (Ctrl-C reaches a whole pipeline at
  // once) ends the writing as the stop does, even before the stop has reached the pipeline.
  stitcher->set_stop_coming([&signals] { return signals.coming(); });
  const int ret = stitcher->open(paths, out_file, static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(height), static_cast<uint32_t>(mbps));
  if (ret != 0 && !stitcher->stopped()) ORV_LOG_ERROR("%s", "video stitcher open fail");
  stitcher->finish();  // lasts as long as the stitching
  const uint32_t written = stitcher->panoramas();
  const uint32_t repeated = stitcher->repeated();
  const bool failed = stitcher->failed() || (ret != 0 && !stitcher->stopped());
  const bool stopped = stitcher->stopped();
  const int sig = signals.received();
  // The run is over: a first signal from here on ends the wait for the console below, and a
  // second (after one that stopped the run) still ends the process at once.
  signals.on_first([] { orv_log::logger_->leave_console(); });
  stitcher.reset();
  output->close();  // when the encoder never took it
  int status = 0;
  if (failed) {
    ORV_LOG_ERROR("run failed, %s", written_text(written, repeated, out_file).c_str());
    status = ret != 0 ? ret : -1;
  } else if (stopped) {
    ORV_LOG_INFO("stopped, %s", written_text(written, repeated, out_file).c_str());
    status = 128 + sig;
  } else {
    ORV_LOG_INFO("main exit, %s", written_text(written, repeated, out_file).c_str());
  }
  // The count line reaches a console that takes lines again within the stall limit.
  std::cout.flush();
  orv_log::logger_->close_console();
  std::cout.rdbuf(cout_buffer);
  signals.end();
  return status;
}
