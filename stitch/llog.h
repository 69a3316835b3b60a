#pragma once

// The library's own log: a process-wide minimum level (`Configuration`) and a process-wide sink
// (`LLog`) that writes whole lines to standard output and, on request, to a duplicate file.
// Lines are built by `LLogMessage` (llog_message.h); log statements use ORV_LLOG.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace orv {

// Sends log lines to standard error instead of standard output.
extern bool log_to_stderr;

class Configuration {
 public:
  static Configuration* GetInstance();

  // The minimum level a statement needs to be written (0 DEBUG to 3 ERROR).
  int log_level() const { return level_.load(std::memory_order_relaxed); }

  // option 0: set the level by name ("VERBOSE", "INFO", "WARNING", "ERROR"; any other name
  //           changes nothing) and return true;
  // option 1: copy the log to the file `value` and return LLog::DupLogToFile's result;
  // any other option: return false.
  bool Configure(int option, const std::string& value);

  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

 private:
  Configuration() = default;

  std::atomic<int> level_{0};
};

class LLog {
 public:
  static LLog* Instance();

  // Writes `line` with one fwrite to standard output (or standard error), then to the duplicate
  // file when one is open, which is flushed.
  void operator<<(const std::string& line);

  // Opens `path` for appending as the duplicate file, closing the previous one. Returns true when
  // the open failed (then no file is kept), false when the file is open.
  bool DupLogToFile(const std::string& path);

  ~LLog();
  LLog(const LLog&) = delete;
  LLog& operator=(const LLog&) = delete;

 private:
  LLog() = default;

  std::mutex fileMutex_;  // guards file_ against a concurrent DupLogToFile
  std::FILE* file_ = nullptr;
};

}  // namespace orv
