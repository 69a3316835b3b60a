#pragma once

// The application log: one process-wide logger that writes every line to standard output and
// appends it to a file, rotates the file at 20 MiB and, when the disk runs short, removes the
// oldest rotated copies. Lines read
//   "2026-01-05 08:03:09:123456 INFO  message /path/to/source.cpp:42"
// Levels: 0 ERROR, 1 INFO, 2 DEBUG; only levels up to INFO are written. A WARN line (level 3)
// is written as an INFO line is: something the run went on past, which the user should know.
//
// A line is written whole, however long. The message is written as it is, except that each
// control character in it is escaped (a newline as "\n", ESC as "\x1b"): a name quoted in a
// line can neither start a line of its own nor drive the terminal, so every line says only what
// its caller wrote.
//
// Standard output may be handed over without blocking (ssh and some launchers do so): while its
// reader is slow a write fails with EAGAIN, and the line then waits until the output takes the
// rest of it, for at most the write limit (counted on the wait clock, so that the time a
// stopped process spends stopped does not count). Standard output may also go away while the
// program runs (a pipe whose reader quits, with SIGPIPE ignored, or a terminal that closes): a
// line that cannot be written there, or whose wait took the whole write limit, ends the
// writing to standard output for this logger, and the lines go on to the file alone.

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

// printf-style formatting into a string as long as the text needs.
std::string orv_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string orv_vformat(const char* fmt, va_list args);
// `text` with each control character (below 0x20, and DEL) written as an escape: "\n", "\r",
// "\t", else "\x" and two hex digits. Other bytes, UTF-8 included, stay as they are.
std::string orv_escape_controls(const std::string& text);

class orv_log {
 public:
  enum : uint8_t { LEVEL_ERROR = 0, LEVEL_INFO = 1, LEVEL_DEBUG = 2, LEVEL_WARN = 3 };

  // The global logger; null until init().
  static std::shared_ptr<orv_log> logger_;

  // Creates the logger for dir + "/" + name and makes it the global one, releasing any previous.
  static void init(std::string dir, std::string name);

  orv_log(std::string dir, std::string name);
  virtual ~orv_log();
  orv_log(const orv_log&) = delete;
  orv_log& operator=(const orv_log&) = delete;

  // Writes one line: time, level name, the formatted message, " file:line".
  void log(uint8_t level, const char* file, int line, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));

  // How long a line may wait for a standard output that takes nothing; 15 s unless set.
  void set_write_limit(std::chrono::milliseconds limit);

 protected:
  // Free space of the file system holding `path`, in MiB, for unprivileged users; 0 on failure.
  virtual uint64_t disk_available_size(const char* path);

 private:
  void log_file_change();
  void erase_log_file();
  std::string file_path() const;
  // Writes all of `text` to standard output, waiting for a slow one up to the write limit;
  // false when it went away or took nothing for that long.
  bool write_console(const std::string& text);

  int32_t max_size_;
  uint8_t threshold_;
  FILE* file_;
  std::string dir_;
  std::string name_;
  std::mutex lock_;
  bool stdout_lost_ = false;  // a write to standard output failed: the file alone from then on
  std::chrono::milliseconds write_limit_{15000};
};

// Log through the global logger with the caller's file and line; nothing happens before init().
#define ORV_LOG(level, ...)                                                       \
  do {                                                                            \
    if (orv_log::logger_) orv_log::logger_->log((level), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define ORV_LOG_ERROR(...) ORV_LOG(orv_log::LEVEL_ERROR, __VA_ARGS__)
#define ORV_LOG_INFO(...) ORV_LOG(orv_log::LEVEL_INFO, __VA_ARGS__)
#define ORV_LOG_WARN(...) ORV_LOG(orv_log::LEVEL_WARN, __VA_ARGS__)
#define ORV_LOG_DEBUG(...) ORV_LOG(orv_log::LEVEL_DEBUG, __VA_ARGS__)
