#pragma once

// The application log: one process-wide logger that writes every line to standard output and
// appends it to a file, rotates the file at 20 MiB and, when the disk runs short, removes the
// oldest rotated copies. Lines read
//   "2026-01-05 08:03:09:123456 INFO  message /path/to/source.cpp:42"
// Levels: 0 ERROR, 1 INFO, 2 DEBUG; only levels up to INFO are written.
//
// Standard output may go away while the program runs (a pipe whose reader quits, with SIGPIPE
// ignored, or a terminal that closes): the first line that cannot be written there ends the
// writing to standard output for this logger, and the lines go on to the file alone.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

class orv_log {
 public:
  enum : uint8_t { LEVEL_ERROR = 0, LEVEL_INFO = 1, LEVEL_DEBUG = 2 };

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

  // Longest line written, newline included; longer messages are cut to fit.
  static constexpr size_t kMaxLine = 8192;

 protected:
  // Free space of the file system holding `path`, in MiB, for unprivileged users; 0 on failure.
  virtual uint64_t disk_available_size(const char* path);

 private:
  void log_file_change();
  void erase_log_file();
  std::string file_path() const;

  int32_t max_size_;
  uint8_t threshold_;
  FILE* file_;
  std::string dir_;
  std::string name_;
  std::mutex lock_;
  bool stdout_lost_ = false;  // a write to standard output failed: the file alone from then on
};

// Log through the global logger with the caller's file and line; nothing happens before init().
#define ORV_LOG(level, ...)                                                       \
  do {                                                                            \
    if (orv_log::logger_) orv_log::logger_->log((level), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define ORV_LOG_ERROR(...) ORV_LOG(orv_log::LEVEL_ERROR, __VA_ARGS__)
#define ORV_LOG_INFO(...) ORV_LOG(orv_log::LEVEL_INFO, __VA_ARGS__)
#define ORV_LOG_DEBUG(...) ORV_LOG(orv_log::LEVEL_DEBUG, __VA_ARGS__)
