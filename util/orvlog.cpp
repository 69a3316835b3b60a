#include "util/orvlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>
#include <vector>

#include "util/stream_writer.h"
#include "util/wait_clock.h"

std::shared_ptr<orv_log> orv_log::logger_;

namespace {

// Level names, all five characters wide.
constexpr char LogLevelString[][10] = {"ERROR", "INFO ", "DEBUG", "WARN "};

constexpr uint64_t kLowDiskMiB = 1024;
constexpr size_t kRemovePerRotation = 2;

using RotationTime = std::array<int, 6>;  // year, month, day, hour, minute, second

// One field of a rotated name: plain decimal without leading zeros, at most four digits.
bool parse_field(const std::string& s, size_t& pos, int& value) {
  size_t end = pos;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  const size_t digits = end - pos;
  if (digits == 0 || digits > 4 || (digits > 1 && s[pos] == '0')) return false;
  value = std::stoi(s.substr(pos, digits));
  pos = end;
  return true;
}

// True when `entry` is exactly a name the rotation makes for `name`:
// name_YEAR_MONTH_DAY_HOUR_MINUTE_SECOND. Fills the time it carries.
bool parse_rotated_name(const std::string& entry, const std::string& name, RotationTime& t) {
  if (entry.size() <= name.size() + 1 || entry.compare(0, name.size(), name) != 0 ||
      entry[name.size()] != '_')
    return false;
  size_t pos = name.size() + 1;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i > 0) {
      if (pos >= entry.size() || entry[pos] != '_') return false;
      ++pos;
    }
    if (!parse_field(entry, pos, t[i])) return false;
  }
  if (pos != entry.size()) return false;
  const int mon = t[1], day = t[2], hour = t[3], min = t[4], sec = t[5];
  return mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && hour <= 23 && min <= 59 && sec <= 60;
}

// Opens the log file at `path` for appending, creating it when missing: a regular file alone.
// Whatever else stands at its name (a FIFO, a device, a socket, a folder, or a link to one) is
// not opened for writing: a FIFO that nobody reads would hold the thread that logs for good, and
// a device may hold or lose the lines. -1 when the file cannot be used.
int open_log_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
  // Without blocking, in case a FIFO took the file's place since.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends `text` to the file `fd` (opened for appending) whole, or not at all: a write that the
// file takes in part (no space left, the file size limit) is cut off again, so that the file never
// ends inside a line for the next line to join. 0, or the errno of the write that failed.
int append_whole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // What got in is the end of the file.
      struct stat st;
      const off_t in = static_cast<off_t>(done);
      if (in > 0 && fstat(fd, &st) == 0 && st.st_size >= in && ftruncate(fd, st.st_size - in) != 0) {
        // The part stays: nothing more can be done.
      }
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string orv_vformat(const char* fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(&text[0], text.size() + 1, fmt, args);
  return text;
}

std::string orv_format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = orv_vformat(fmt, args);
  va_end(args);
  return text;
}

namespace {

// The length of the valid UTF-8 character that starts at text[at] (2 to 4 bytes: no overlong
// form, no surrogate, nothing past U+10FFFF), or 0 when none starts there.
size_t utf8_character_at(const std::string& text, size_t at) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  return length;
}

void append_hex_escape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

}  // namespace

std::string orv_escape_controls(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const size_t length = utf8_character_at(text, i);
      if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        // A C1 control (U+0080 to U+009F), such as the one-character CSI: its code point.
        append_hex_escape(escaped, static_cast<unsigned char>(text[i + 1]));
      } else if (length > 0) {
        escaped.append(text, i, length);
      } else if (byte <= 0x9f) {
        // A byte of no valid character that a terminal reading 8-bit controls takes as one.
        append_hex_escape(escaped, byte);
      } else {
        escaped += c;
      }
      i += length > 0 ? length : 1;
      continue;
    }
    ++i;
    if (byte >= 0x20 && byte != 0x7f) {
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      append_hex_escape(escaped, byte);
    }
  }
  return escaped;
}

// A piece of text queued for a console: a log line, which ./log holds too, or other text (what
// the libraries write, the log's own notes about its file).
struct orv_console_piece {
  std::string text;
  bool in_file;  // ./log holds it
};

// A console's queue and its writer's state, shared by the logger and the writer thread.
struct orv_console {
  orv_console(int fd, std::string name, bool log_lines)
      : fd(fd), name(std::move(name)), log_lines(log_lines), writer(fd) {}
  const int fd;          // STDOUT_FILENO for the log's lines, STDERR_FILENO for the libraries' text
  std::string name;      // as the line about missed lines calls it (under lock)
  const bool log_lines;  // it gets the log's lines
  std::mutex lock;
  std::condition_variable changed;
  std::deque<orv_console_piece> queue;  // pieces not written yet, oldest first
  size_t queued_bytes = 0;
  // Lines left out since the console last got a line: those ./log holds, and the others.
  uint64_t missed_in_file = 0;
  uint64_t missed_other = 0;
  // When the write to the console under way started (steady clock, in ns), 0 between writes.
  std::atomic<int64_t> writing_since{0};
  bool closing = false;  // the writer ends once the queue is empty
  orv_wait_clock::time_point closing_since{};  // when closing began
  bool left = false;     // nothing more is written to the console
  bool ended = false;    // the writer thread has ended
  std::chrono::milliseconds limit{15000};
  orv_stream_writer writer;  // used by the writer thread alone; its progress() by close_one too
};

namespace {

// A write to the console that has not ended after this long is held by the console (a pipe
// nobody reads, a paused terminal), not by a writer that is merely slow to get its turn.
constexpr std::chrono::milliseconds kConsoleHolds{100};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Queues `text` for the console (`in_file`: ./log holds it). While the console holds a write, the
// queue keeps kConsoleQueueBytes and its oldest pieces are left out, so the newest is always there;
// each line left out is counted for the line that says so. Otherwise the queue may grow to
// kConsoleQueueMostBytes (a writer that has not had its turn to run).
void queue_for_console(orv_console& console, std::string text, bool in_file) {
  std::lock_guard<std::mutex> guard(console.lock);
  if (console.left || console.closing) return;
  console.queued_bytes += text.size();
  console.queue.push_back({std::move(text), in_file});
  const int64_t since = console.writing_since.load();
  const bool held = since != 0 && steady_ns() - since >= std::chrono::nanoseconds(kConsoleHolds).count();
  const size_t most = held ? orv_log::kConsoleQueueBytes : orv_log::kConsoleQueueMostBytes;
  while (console.queued_bytes > most && console.queue.size() > 1) {
    const orv_console_piece& oldest = console.queue.front();
    if (!oldest.text.empty() && oldest.text.back() == '\n')
      ++(oldest.in_file ? console.missed_in_file : console.missed_other);
    console.queued_bytes -= oldest.text.size();
    console.queue.pop_front();
  }
  console.changed.notify_all();
}

std::string lines(uint64_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

// The line that tells the console how many lines it missed, shaped as the log's lines. Each part
// of it is true: it says which of them ./log holds (the log's lines), and which it does not (the
// libraries' messages, which a console of the log's lines gets too where standard error is its
// file).
std::string missed_line(const orv_console& console) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  const uint64_t in_file = console.missed_in_file, other = console.missed_other;
  std::string what;
  if (!console.log_lines) {
    what = lines(other) + " of the libraries' messages while it took nothing";
  } else if (other == 0) {
    what = lines(in_file) + " while it took nothing; ./log holds every line";
  } else if (in_file == 0) {
    what = lines(other) + " while it took nothing; ./log holds none of them";
  } else {
    what = lines(in_file + other) + " while it took nothing; ./log holds " + std::to_string(in_file) +
           " of them, not the other " + std::to_string(other);
  }
  return orv_format("%04d-%02d-%02d %02d:%02d:%02d:%06ld %s %s missed %s %s:%d\n", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                    static_cast<long>(tv.tv_usec), LogLevelString[1], console.name.c_str(), what.c_str(), __FILE__,
                    __LINE__);
}

// How long a console's writer waits for its reader (see orv_stream_writer), at one look: during the
// run, a console whose descriptor blocks holds its writer alone for as long as it takes nothing;
// one that does not block is waited for while its reader takes something within each limit. Once
// closing, every console is waited for so, the limit counted from the close at the latest. A
// console left is written no more.
orv_stream_verdict judge_console(orv_console& console, const orv_stream_wait& wait) {
  std::lock_guard<std::mutex> guard(console.lock);
  if (console.left) return orv_stream_verdict::ENDED;
  const bool blocks = (fcntl(console.fd, F_GETFL) & O_NONBLOCK) == 0;
  if (!console.closing && blocks) return orv_stream_verdict::WAIT;
  const auto idle = console.closing ? std::min(wait.idle, wait.at - console.closing_since) : wait.idle;
  return idle >= console.limit ? orv_stream_verdict::STALLED : orv_stream_verdict::WAIT;
}

// The console's writer: writes the queue to its descriptor in order, each line whole in one
// write where the output takes it so (another writer to the terminal never lands inside a line),
// until the console is left or closed and empty. A write that fails (a reader that quit, a
// terminal that closed), or that judge_console ends, leaves the console.
void write_console(const std::shared_ptr<orv_console>& console) {
  for (;;) {
    std::string text;
    {
      std::unique_lock<std::mutex> guard(console->lock);
      console->changed.wait(guard, [&] {
        return console->left || console->closing || !console->queue.empty();
      });
      if (console->left || console->queue.empty()) break;
      if (console->missed_in_file + console->missed_other > 0) {
        text = missed_line(*console);
        console->missed_in_file = console->missed_other = 0;
      } else {
        text = std::move(console->queue.front().text);
        console->queued_bytes -= text.size();
        console->queue.pop_front();
      }
    }
    console->writing_since = steady_ns();
    const orv_stream_written written = console->writer.write(
        text.data(), text.size(), [&console](const orv_stream_wait& wait) { return judge_console(*console, wait); });
    console->writing_since = 0;
    std::lock_guard<std::mutex> guard(console->lock);
    if (written.err != 0) {
      console->left = true;
      console->queue.clear();
      console->queued_bytes = 0;
    }
    console->changed.notify_all();
  }
  std::lock_guard<std::mutex> guard(console->lock);
  console->ended = true;
  console->changed.notify_all();
}

// Ends the writing to `console` at once.
void leave_one(orv_console& console) {
  std::lock_guard<std::mutex> guard(console.lock);
  console.left = true;
  console.queue.clear();
  console.queued_bytes = 0;
  console.changed.notify_all();
}

// Waits until `console` has taken its queue, or is left: its writer waits for the reader as
// judge_console says, the limit counted from the call at the latest. A write that the kernel holds
// (a terminal paused in blocking mode, where nothing tells what its reader takes) is left once
// nothing has gone in for the limit and the writer has had its looks. Then joins the writer, or
// leaves it to the end of the process when such a write holds it.
void close_one(orv_console& console, std::thread& writer) {
  {
    std::unique_lock<std::mutex> guard(console.lock);
    console.closing = true;
    console.closing_since = orv_wait_clock::now();
    console.changed.notify_all();
    while (!console.ended && !console.left) {
      // Looks at the wait clock often enough that it counts the time.
      console.changed.wait_for(guard, orv_wait_clock::kLookPeriod);
      const auto since = std::max(console.closing_since, console.writer.progress());
      if (orv_wait_clock::now() - since >= console.limit + 2 * orv_wait_clock::kLookPeriod) console.left = true;
    }
    console.left = true;
    console.changed.notify_all();
  }
  if (!writer.joinable()) return;
  bool ended;
  {
    std::lock_guard<std::mutex> guard(console.lock);
    ended = console.ended;
  }
  if (ended) {
    writer.join();
  } else {
    writer.detach();
  }
}

}  // namespace

void orv_log::init(std::string dir, std::string name) {
  logger_ = std::make_shared<orv_log>(std::move(dir), std::move(name));
}

orv_log::orv_log(std::string dir, std::string name)
    : max_size_(20971520), threshold_(LEVEL_INFO), file_(-1), dir_(std::move(dir)),
      name_(std::move(name)),
      console_(std::make_shared<orv_console>(STDOUT_FILENO, "standard output", true)) {
  if (access(dir_.c_str(), F_OK) != 0) mkdir(dir_.c_str(), 0755);
  file_ = open_log_file(file_path());
  // What others left in standard output's buffer goes first; from here on, the library text
  // meant for standard output is queued with the lines (console_text).
  std::fflush(stdout);
  if (file_ < 0) console_text("open log file fail\n");
  console_writer_ = std::thread(write_console, console_);
}

orv_log::~orv_log() {
  close_console();
  if (file_ >= 0) ::close(file_);
}

std::string orv_log::file_path() const { return dir_ + "/" + name_; }

void orv_log::set_write_limit(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> guard(console_->lock);
    console_->limit = limit;
  }
  std::lock_guard<std::mutex> guard(errors_lock_);
  write_limit_ = limit;
  if (errors_) {
    std::lock_guard<std::mutex> errors_guard(errors_->lock);
    errors_->limit = limit;
  }
}

void orv_log::set_console_name(std::string name) {
  std::lock_guard<std::mutex> guard(console_->lock);
  console_->name = std::move(name);
}

void orv_log::console_text(std::string text) {
  if (!text.empty()) queue_for_console(*console_, std::move(text), false);
}

void orv_log::library_text(std::string text) {
  if (text.empty()) return;
  std::shared_ptr<orv_console> errors;
  {
    std::lock_guard<std::mutex> guard(errors_lock_);
    if (!errors_decided_) {
      errors_decided_ = true;
      // Standard error that is the console's own file (a terminal, or standard output handed
      // to standard error's place) is written by the console's writer: the text stays in its
      // place among the lines.
      struct stat out, err;
      const bool same = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                        out.st_dev == err.st_dev && out.st_ino == err.st_ino;
      if (!same) {
        errors_ = std::make_shared<orv_console>(STDERR_FILENO, "standard error", false);
        errors_->limit = write_limit_;
        errors_writer_ = std::thread(write_console, errors_);
      }
    }
    errors = errors_;
  }
  // Nothing is queued once the consoles are closing.
  queue_for_console(errors ? *errors : *console_, std::move(text), false);
}

void orv_log::close_console() {
  std::shared_ptr<orv_console> errors;
  {
    std::lock_guard<std::mutex> guard(errors_lock_);
    errors_decided_ = true;  // no writer is made any more
    errors = errors_;
  }
  // Both at once: neither waits for the other's limit.
  std::thread closing_errors;
  if (errors && errors_writer_.joinable())
    closing_errors = std::thread([this, errors] { close_one(*errors, errors_writer_); });
  close_one(*console_, console_writer_);
  if (closing_errors.joinable()) closing_errors.join();
}

void orv_log::leave_console() {
  leave_one(*console_);
  std::lock_guard<std::mutex> guard(errors_lock_);
  if (errors_) leave_one(*errors_);
}

bool orv_log::console_left() const {
  std::lock_guard<std::mutex> guard(console_->lock);
  return console_->left;
}

void orv_log::log(uint8_t level, const char* file, int line, const char* fmt, ...) {
  // A warning is written wherever INFO lines are.
  const uint8_t rank = level == LEVEL_WARN ? static_cast<uint8_t>(LEVEL_INFO) : level;
  if (rank > threshold_ || level > LEVEL_WARN) return;
  va_list args;
  va_start(args, fmt);
  const std::string message = orv_escape_controls(orv_vformat(fmt, args));
  va_end(args);
  std::lock_guard<std::mutex> guard(lock_);

  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  std::string text =
      orv_format("%04d-%02d-%02d %02d:%02d:%02d:%06ld %s ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<long>(tv.tv_usec), LogLevelString[level]) +
      message + orv_format(" %s:%d\n", file ? file : "", line);

  // The file first, then the console's queue, under the logger's lock: both get the lines in
  // one order. Nothing here waits for the console.
  bool in_file = false;
  if (file_ >= 0) {
    const int err = append_whole(file_, text);
    in_file = err == 0;
    // Once: later lines are tried again (space may come free), and each that does not fit is
    // left out as this one.
    if (err != 0 && !write_failed_) {
      write_failed_ = true;
      console_text(orv_format("write log file fail: %s\n", std::strerror(err)));
    }
    log_file_change();
  }
  queue_for_console(*console_, std::move(text), in_file);
}

void orv_log::log_file_change() {
  const std::string path = file_path();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size < max_size_) return;

  ::close(file_);
  file_ = -1;
  const time_t now = std::time(nullptr);
  tm local;
  localtime_r(&now, &local);
  const std::string rotated = path + "_" + std::to_string(local.tm_year + 1900) + "_" +
                              std::to_string(local.tm_mon + 1) + "_" +
                              std::to_string(local.tm_mday) + "_" +
                              std::to_string(local.tm_hour) + "_" + std::to_string(local.tm_min) +
                              "_" + std::to_string(local.tm_sec);
  std::rename(path.c_str(), rotated.c_str());
  file_ = open_log_file(path);
  if (file_ < 0) console_text("open log file fail\n");
  erase_log_file();
}

void orv_log::erase_log_file() {
  if (disk_available_size(dir_.c_str()) > kLowDiskMiB) return;

  DIR* dir = opendir(dir_.c_str());
  if (!dir) {
    console_text("open dir fail\n");
    return;
  }
  // Only this log's own rotated copies: the exact rotation name, regular files, this directory.
  std::vector<std::pair<RotationTime, std::string>> rotated;
  while (const dirent* entry = readdir(dir)) {
    const std::string entry_name = entry->d_name;
    RotationTime t;
    if (!parse_rotated_name(entry_name, name_, t)) continue;
    struct stat st;
    if (lstat((dir_ + "/" + entry_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    rotated.emplace_back(t, entry_name);
  }
  closedir(dir);

  // Oldest first, by the time in the name.
  std::sort(rotated.begin(), rotated.end());
  const size_t count = std::min(rotated.size(), kRemovePerRotation);
  for (size_t i = 0; i < count; ++i) {
    const std::string victim = dir_ + "/" + rotated[i].second;
    std::remove(victim.c_str());
    console_text(orv_format("remove log file:%s\n", victim.c_str()));
  }
}

uint64_t orv_log::disk_available_size(const char* path) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) {
    // The logger's lock is held here, so the failure goes to the console alone.
    console_text(orv_format("statfs %s fail, errno:%d\n", path, errno));
    return 0;
  }
  return (static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize)) >> 20;
}
