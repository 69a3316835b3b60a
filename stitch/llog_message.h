#pragma once

// One library log line: "[thread][LEVEL mm-dd hh:mm:ss.ms file:line]message\n".
//
//   ORV_LLOG(1) << "init time:" << seconds;
//
// builds nothing unless the configured level is at most the statement's level; the line is
// written when the statement ends.

#include <sstream>
#include <string>

#include "llog.h"

namespace orv {

class LLogMessage {
 public:
  // Starts the line. `level` is 0 DEBUG, 1 INFO, 2 WARNING or 3 ERROR; another level prints as
  // its number. `function` does not appear in the line.
  LLogMessage(const std::string& file, const std::string& function, int line, int level);
  // Appends a newline and hands the whole line to LLog::Instance().
  ~LLogMessage();

  template <typename T>
  LLogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  LLogMessage(const LLogMessage&) = delete;
  LLogMessage& operator=(const LLogMessage&) = delete;

 private:
  std::ostringstream stream_;
};

namespace detail {
// Turns a log statement into a void expression, so that ORV_LLOG is safe in any if/else.
struct LLogVoidify {
  void operator&(const LLogMessage&) {}
};
}  // namespace detail

}  // namespace orv

// A log statement naming its source file as `source` (the statement's own file by default).
#define ORV_LLOG_AT(source, level)                                       \
  (::orv::Configuration::GetInstance()->log_level() > (level))           \
      ? static_cast<void>(0)                                             \
      : ::orv::detail::LLogVoidify() &                                   \
            ::orv::LLogMessage((source), __func__, __LINE__, (level))

#define ORV_LLOG(level) ORV_LLOG_AT(__FILE__, level)
