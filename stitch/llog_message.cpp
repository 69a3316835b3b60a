/*
 * Builds the line prefix at construction from the wall clock and the caller's position, collects
 * the message in a string stream, and hands the finished line to LLog when the statement's
 * temporary is destroyed.
 */
#include "llog_message.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace orv {

namespace {

const char* const level_description[] = {"DEBUG", "INFO", "WARNING", "ERROR"};

}  // namespace

LLogMessage::LLogMessage(const std::string& file, const std::string& /*function*/, int line,
                         int level, bool fatal)
    : fatal_(fatal) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  const std::time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%m-%d %T", &local) == 0) stamp[0] = '\0';
  // Milliseconds print unpadded: 5 ms past the second gives ".5", not ".005".
  const long millis = static_cast<long>(now.tv_usec / 1000);

  // Only the base name appears: "src/a/b.cpp" prints as "b.cpp".
  const std::string::size_type slash = file.rfind('/');
  stream_ << '[' << std::this_thread::get_id() << "][";
  if (level >= 0 && level < 4)
    stream_ << level_description[level];
  else
    stream_ << level;
  stream_ << ' ' << stamp << '.' << millis << ' '
          << (slash == std::string::npos ? file : file.substr(slash + 1)) << ':' << line << ']';
}

LLogMessage::~LLogMessage() {
  stream_ << '\n';
  *LLog::Instance() << stream_.str();
  if (fatal_) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace orv
