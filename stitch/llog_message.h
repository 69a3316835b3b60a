#pragma once

// One library log line: "[thread][LEVEL mm-dd hh:mm:ss.ms file:line]message\n".
//
//   ORV_LLOG(1) << "init time:" << seconds;
//
// builds nothing unless the configured level is at most the statement's level; the line is
// written when the statement ends.
//
//   ORV_LLOG_FATAL(3) << "cannot go on: " << why;
//
// is always built and written, whatever the configured level, and then ends the process with
// status 1.

#include <sstream>
#include <string>

#include "llog.h"

namespace orv {

class LLogMessage {
 public:
  // Starts the line. `level` is 0 DEBUG, 1 INFO, 2 WARNING or 3 ERROR; another level prints as
  // its number. `function` does not appear in the line. A `fatal` statement ends the process
  // once its line is written.
  LLogMessage(const std::string& file, const std::string& function, int line, int level,
              bool fatal = false);
  // Appends a newline and hands the whole line to LLog::Instance(). A fatal statement then
  // flushes every output stream and ends the process with status 1, at once: no static
  // destructor or exit handler runs under threads that may still be working.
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
  bool fatal_;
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

// A statement that ends the process with status 1 after writing its line. The configured level
// does not filter it: a fatal condition never passes silently.
#define ORV_LLOG_FATAL(level) \
  ::orv::detail::LLogVoidify() & ::orv::LLogMessage(__FILE__, __func__, __LINE__, (level), true)
