#include "util/orvlog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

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

std::string orv_escape_controls(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      static const char kHex[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

void orv_log::init(std::string dir, std::string name) {
  logger_ = std::make_shared<orv_log>(std::move(dir), std::move(name));
}

orv_log::orv_log(std::string dir, std::string name)
    : max_size_(20971520), threshold_(LEVEL_INFO), file_(nullptr), dir_(std::move(dir)),
      name_(std::move(name)) {
  if (access(dir_.c_str(), F_OK) != 0) mkdir(dir_.c_str(), 0755);
  file_ = std::fopen(file_path().c_str(), "a+");
  if (!file_) std::fputs("open log file fail\n", stdout);
}

orv_log::~orv_log() {
  if (file_) std::fclose(file_);
}

std::string orv_log::file_path() const { return dir_ + "/" + name_; }

void orv_log::set_write_limit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> guard(lock_);
  write_limit_ = limit;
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
  const std::string text =
      orv_format("%04d-%02d-%02d %02d:%02d:%02d:%06ld %s ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<long>(tv.tv_usec), LogLevelString[level]) +
      message + orv_format(" %s:%d\n", file ? file : "", line);

  // The file first: a line that waits for a slow standard output is on record already.
  if (file_) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    log_file_change();
  }
  // Each line leaves whole in one write, also into a pipe, unless the output takes only part of
  // it: another writer to the terminal (a library on standard error) never lands inside it.
  // What others left in standard output's buffer goes first. Once standard output fails (a
  // reader that quit, a terminal that closed), the lines go on to the file only.
  if (!stdout_lost_) {
    std::fflush(stdout);
    if (!write_console(text)) stdout_lost_ = true;
  }
}

bool orv_log::write_console(const std::string& text) {
  return orv_write_all(STDOUT_FILENO, text.data(), text.size(),
                       [this](orv_wait_clock::duration waited) { return waited < write_limit_; }) == 0;
}

void orv_log::log_file_change() {
  const std::string path = file_path();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size < max_size_) return;

  std::fclose(file_);
  file_ = nullptr;
  const time_t now = std::time(nullptr);
  tm local;
  localtime_r(&now, &local);
  const std::string rotated = path + "_" + std::to_string(local.tm_year + 1900) + "_" +
                              std::to_string(local.tm_mon + 1) + "_" +
                              std::to_string(local.tm_mday) + "_" +
                              std::to_string(local.tm_hour) + "_" + std::to_string(local.tm_min) +
                              "_" + std::to_string(local.tm_sec);
  std::rename(path.c_str(), rotated.c_str());
  file_ = std::fopen(path.c_str(), "a+");
  if (!file_) std::fputs("open log file fail\n", stdout);
  erase_log_file();
}

void orv_log::erase_log_file() {
  if (disk_available_size(dir_.c_str()) > kLowDiskMiB) return;

  DIR* dir = opendir(dir_.c_str());
  if (!dir) {
    std::fputs("open dir fail\n", stdout);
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
    std::printf("remove log file:%s\n", victim.c_str());
  }
}

uint64_t orv_log::disk_available_size(const char* path) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) {
    // The logger's lock is held here, so the failure goes to standard output directly.
    std::printf("statfs %s fail, errno:%d\n", path, errno);
    return 0;
  }
  return (static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize)) >> 20;
}
