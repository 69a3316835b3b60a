/*
 * Keeps the process-wide log level and log sink as function-local statics; Configure stores a
 * level index or passes a path to LLog, whose operator<< writes each line to the console and,
 * under the mutex, to an optional duplicate file.
 */
#include "llog.h"

namespace orv {

bool log_to_stderr = false;

Configuration* Configuration::GetInstance() {
  static Configuration instance;
  return &instance;
}

bool Configuration::Configure(int option, const std::string& value) {
  switch (option) {
    case 0: {
      static const char* const kNames[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
      for (int level = 0; level < 4; ++level) {
        if (value == kNames[level]) {
          // The matched index is the level: "WARNING" stores 2, so statements below level 2 are
          // skipped.
          level_.store(level, std::memory_order_relaxed);
          break;
        }
      }
      return true;
    }
    case 1:
      return LLog::Instance()->DupLogToFile(value);
    default:
      return false;
  }
}

LLog* LLog::Instance() {
  static LLog instance;
  return &instance;
}

void LLog::operator<<(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), log_to_stderr ? stderr : stdout);
  std::lock_guard<std::mutex> lock(fileMutex_);
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

bool LLog::DupLogToFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "a+");
  if (!file) std::fprintf(stderr, " open log file err........\n");
  std::FILE* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    old = file_;
    file_ = file;
  }
  // The old file is closed outside the lock so writers never wait on fclose; a failed open still
  // drops the previous file.
  if (old) std::fclose(old);
  return file == nullptr;
}

LLog::~LLog() {
  std::lock_guard<std::mutex> lock(fileMutex_);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

}  // namespace orv
