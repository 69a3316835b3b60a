#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell.h"
#include "temp_dir.h"
#include "util/orvlog.h"
#include "util/wait_clock.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxSize = 20971520;

// A fresh directory per test, removed afterwards.
using orv_test::TempDir;

// A logger whose free-space query answers a fixed number of MiB.
class FixedDiskLog : public orv_log {
 public:
  FixedDiskLog(const std::string& dir, const std::string& name, uint64_t free_mib)
      : orv_log(dir, name), free_mib_(free_mib) {}
  using orv_log::disk_available_size;

 protected:
  uint64_t disk_available_size(const char*) override { return free_mib_; }

 private:
  uint64_t free_mib_;
};

// Exposes the real free-space query.
class RealDiskLog : public orv_log {
 public:
  using orv_log::orv_log;
  uint64_t free_mib(const char* path) { return disk_available_size(path); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void make_file(const fs::path& p, uint64_t size = 0) {
  std::ofstream(p).put('x');
  fs::resize_file(p, size);
}

// Every line of these tests comes from here, so all have the same length.
void log_marker(orv_log& log) { log.log(orv_log::LEVEL_INFO, "src.cpp", 7, "%s", "marker"); }

// The length of the line that `write` logs, newline included.
uint64_t line_length(void (*write)(orv_log&)) {
  TempDir dir;
  testing::internal::CaptureStdout();
  {
    orv_log log(dir.str(), "log");
    write(log);
  }
  testing::internal::GetCapturedStdout();
  return fs::file_size(dir.path() / "log");
}

uint64_t marker_line_length() { return line_length(log_marker); }

std::vector<std::string> rotated_copies(const fs::path& dir) {
  static const std::regex pattern("log_\\d{4}_\\d{1,2}_\\d{1,2}_\\d{1,2}_\\d{1,2}_\\d{1,2}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (std::regex_match(n, pattern)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Standard output (or `stream`, standard error) swapped for a pipe of one page whose writing end
// does not block (as ssh and some launchers hand it over), or blocks, for the life of the
// object; the test reads the other end.
class PipedStream {
 public:
  // With `nonblocking` false the writing end blocks, as a shell's pipe does.
  explicit PipedStream(bool nonblocking = true, int stream = STDOUT_FILENO) : stream_(stream) {
    std::fflush(stdout);
    saved_ = dup(stream_);
    int fds[2] = {-1, -1};
    if (saved_ < 0 || pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    fcntl(fds[0], F_SETPIPE_SZ, 4096);
    if (nonblocking) fcntl(fds[1], F_SETFL, O_NONBLOCK);
    dup2(fds[1], stream_);
    ::close(fds[1]);
    read_ = fds[0];
  }
  ~PipedStream() {
    std::fflush(stdout);
    dup2(saved_, stream_);
    ::close(saved_);
    ::close(read_);
  }
  PipedStream(const PipedStream&) = delete;
  PipedStream& operator=(const PipedStream&) = delete;

  size_t capacity() const { return static_cast<size_t>(fcntl(read_, F_GETPIPE_SZ)); }
  // Bytes in the pipe, not read yet.
  size_t queued() const {
    int n = 0;
    ioctl(read_, FIONREAD, &n);
    return static_cast<size_t>(n);
  }
  // Reads until `last` has been read.
  std::string readThrough(char last) {
    std::string text;
    char c;
    while (::read(read_, &c, 1) == 1) {
      text += c;
      if (c == last) break;
    }
    return text;
  }
  // Takes `bytes` at a time, every `period`, for `span`, into `text`: far less than frees a page
  // of the pipe. False when the test was held up for `held` or longer between two takes.
  bool readSlowly(std::string& text, size_t bytes, std::chrono::milliseconds period, std::chrono::milliseconds span,
                  std::chrono::milliseconds held) {
    bool on_time = true;
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    while (std::chrono::steady_clock::now() - start < span) {
      std::this_thread::sleep_for(period);
      const auto now = std::chrono::steady_clock::now();
      on_time = on_time && now - last < held;
      last = now;
      char chunk[64];
      const ssize_t r = queued() > 0 ? ::read(read_, chunk, std::min(bytes, sizeof chunk)) : 0;
      if (r > 0) text.append(chunk, static_cast<size_t>(r));
    }
    return on_time;
  }
  // Reads what the pipe holds until `done` is true and the pipe is empty.
  std::string readUntil(const std::atomic<bool>& done) {
    std::string text;
    char chunk[4096];
    for (;;) {
      const bool last = done;
      while (queued() > 0) {
        const ssize_t r = ::read(read_, chunk, std::min(sizeof chunk, queued()));
        if (r <= 0) return text;
        text.append(chunk, static_cast<size_t>(r));
      }
      if (last) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  int stream_;
  int saved_ = -1;
  int read_ = -1;
};

// Line n of the tests of a slow standard output; all have the same length.
void log_numbered(orv_log& log, int n) {
  log.log(orv_log::LEVEL_INFO, "slow.cpp", 1, "line %02d %s", n, std::string(200, 'p').c_str());
}

size_t numbered_line_length() {
  return line_length([](orv_log& log) { log_numbered(log, 0); });
}

const std::regex kLine(
    "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{6} (ERROR|INFO |DEBUG) (.*) (.+):(\\d+)");

// How many lines the log line `line` says were missed, its message matching `note` with the count
// as its one group; -1 when it is no such line.
long missedInNote(const std::string& line, const std::string& note) {
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return -1;
  const std::string message = m[2];
  std::smatch count;
  if (!std::regex_match(message, count, std::regex(note))) return -1;
  return std::stol(count[1]);
}

}  // namespace

TEST(AppLog, LineLayoutIsTheSameOnStandardOutputAndInTheFile) {
  TempDir dir;
  testing::internal::CaptureStdout();
  {
    orv_log log(dir.str(), "log");
    log.log(orv_log::LEVEL_ERROR, "a/b.cpp", 12, "value:%d name:%s", 42, "abc");
    log.log(orv_log::LEVEL_INFO, "c.cpp", 3400, "%s", "info line");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, read_file(dir.path() / "log"));

  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1], "ERROR");
  EXPECT_EQ(m[2], "value:42 name:abc");
  EXPECT_EQ(m[3], "a/b.cpp");
  EXPECT_EQ(m[4], "12");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[1], "INFO ");
  EXPECT_EQ(m[2], "info line");
  EXPECT_EQ(m[4], "3400");

  // The time is the local time of the call.
  int year, mon, day, hour, min, sec;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%d-%d-%d %d:%d:%d", &year, &mon, &day, &hour, &min, &sec), 6);
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = mon - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = min;
  when.tm_sec = sec;
  when.tm_isdst = -1;
  EXPECT_LE(std::abs(std::difftime(std::time(nullptr), std::mktime(&when))), 5.0);
}

TEST(AppLog, DebugLinesAreWrittenNowhere) {
  TempDir dir;
  testing::internal::CaptureStdout();
  {
    orv_log log(dir.str(), "log");
    log.log(orv_log::LEVEL_DEBUG, "d.cpp", 1, "hidden %d", 1);
    log.log(200, "d.cpp", 2, "hidden %d", 2);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fs::file_size(dir.path() / "log"), 0u);
}

TEST(AppLog, AppendsToAnExistingFileAndCreatesAMissingDirectory) {
  TempDir dir;
  const fs::path sub = dir.path() / "new";
  testing::internal::CaptureStdout();
  {
    orv_log log(sub.string(), "app");
    log_marker(log);
  }
  {
    orv_log log(sub.string(), "app");
    log_marker(log);
  }
  testing::internal::GetCapturedStdout();
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(sub).permissions() & fs::perms::all), 0755 & ~mask);
  EXPECT_EQ(split_lines(read_file(sub / "app")).size(), 2u);
}

TEST(AppLog, WithoutAFileLinesGoToStandardOutputOnly) {
  TempDir dir;
  const fs::path not_a_dir = dir.path() / "plain";
  make_file(not_a_dir, 3);
  testing::internal::CaptureStdout();
  {
    orv_log log(not_a_dir.string(), "log");
    log_marker(log);
  }
  const auto lines = split_lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "open log file fail");
  EXPECT_TRUE(std::regex_match(lines[1], kLine));
  EXPECT_EQ(fs::file_size(not_a_dir), 3u);
}

// The log file is a regular file alone. Whatever else stands at its name is not written: a FIFO
// that nobody reads (full: a write would wait for good), a device, a folder. The logger says
// "open log file fail" and its lines go to standard output alone; the FIFO keeps what it held.
TEST(AppLog, WhatIsNotARegularFileIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes what stands at the log's name
  };
  int fifo = -1;
  const std::string page(4096, 'p');
  const std::vector<Case> cases = {
      {"a full FIFO that nobody reads",
       [&](const fs::path& log) {
         ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
         fifo = ::open(log.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(fifo, 0);
         fcntl(fifo, F_SETPIPE_SZ, 4096);
         while (::write(fifo, page.data(), page.size()) > 0) {
         }
       }},
      {"a link to the null device", [](const fs::path& log) { fs::create_symlink("/dev/null", log); }},
      {"a folder", [](const fs::path& log) { fs::create_directory(log); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path log = dir.path() / "log";
    c.make(log);
    testing::internal::CaptureStdout();
    {
      orv_log logger(dir.str(), "log");
      log_marker(logger);
    }
    const auto lines = split_lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], "open log file fail") << c.name;
    EXPECT_TRUE(std::regex_match(lines[1], kLine)) << c.name;
    if (fifo >= 0) {
      std::string held(2 * page.size(), '\0');
      EXPECT_EQ(::read(fifo, &held[0], held.size()), static_cast<ssize_t>(page.size())) << c.name;
      EXPECT_EQ(held.substr(0, page.size()), page) << c.name;
      ::close(fifo);
      fifo = -1;
      EXPECT_TRUE(fs::is_fifo(log)) << c.name;
    }
  }
}

// However long, a line is written whole, on standard output and in the file alike.
TEST(AppLog, LongMessagesAreWrittenWhole) {
  TempDir dir;
  const std::string huge = std::string(100000, 'x') + "end";
  testing::internal::CaptureStdout();
  {
    orv_log log(dir.str(), "log");
    log.log(orv_log::LEVEL_ERROR, "src.cpp", 7, "%s", huge.c_str());
    log.log(orv_log::LEVEL_INFO, "src.cpp", 8, "after");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, read_file(dir.path() / "log"));
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u);
  // "2026-01-05 08:03:09:123456 ERROR " before the message.
  constexpr size_t kPrefix = 33;
  ASSERT_GT(lines[0].size(), kPrefix);
  EXPECT_EQ(lines[0].substr(kPrefix - 6, 6), "ERROR ");
  EXPECT_EQ(lines[0].substr(kPrefix), huge + " src.cpp:7");
  EXPECT_TRUE(std::regex_match(lines[1], kLine));
}

// A control character in a message (a name quoted in it) is escaped: it can neither start a
// line of its own, so that a name cannot forge a line, nor drive the terminal. Other bytes stay.
TEST(AppLog, ControlCharactersInMessagesAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"p2.h264\n2026-01-05 08:03:09:123456 INFO  main exit, 30 panoramas written to p2.h264",
       "p2.h264\\n2026-01-05 08:03:09:123456 INFO  main exit, 30 panoramas written to p2.h264"},
      {"back\rover", "back\\rover"},
      {"a\tb", "a\\tb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("\x01 \x1f \x7f"), "\\x01 \\x1f \\x7f"},
      {"caf\xc3\xa9 \\n \\x1b ~", "caf\xc3\xa9 \\n \\x1b ~"},
      // C1 controls written in UTF-8: the one-character CSI, NEL, the first and the last.
      {"\xc2\x9b" "31mred", "\\x9b31mred"},
      {"a\xc2\x85" "b \xc2\x80 \xc2\x9f", "a\\x85b \\x80 \\x9f"},
      // The same bytes outside any valid character: alone, after a lead byte that they cannot
      // follow, in an overlong form, after a truncated lead.
      {"\x9b" "31m \x85 \x80", "\\x9b31m \\x85 \\x80"},
      {"\xc1\x9b \xe0\x80\x80 \xe6\x9bx", "\xc1\\x9b \xe0\\x80\\x80 \xe6\\x9bx"},
      {"\xed\xa0\x80", "\xed\xa0\\x80"},  // a surrogate, which UTF-8 does not hold
      // Valid text stays, whatever bytes from 0x80 to 0x9f it holds: U+00A0, U+0101, CJK (one
      // ending in 0x9b), an emoji; and other bytes of no valid character (Latin-1 text).
      {"\xc2\xa0 \xc4\x81 \xe6\x97\xa5\xe6\x9c\xac \xe6\x97\x9b \xf0\x9f\x8e\xa5",
       "\xc2\xa0 \xc4\x81 \xe6\x97\xa5\xe6\x9c\xac \xe6\x97\x9b \xf0\x9f\x8e\xa5"},
      {"caf\xe9 \xff\xfe", "caf\xe9 \xff\xfe"},
  };
  TempDir dir;
  testing::internal::CaptureStdout();
  {
    orv_log log(dir.str(), "log");
    for (const Case& c : cases) log.log(orv_log::LEVEL_INFO, "src.cpp", 7, "name:%s", c.message.c_str());
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, read_file(dir.path() / "log"));
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), cases.size()) << out;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[2], "name:" + cases[i].written);
  }
}

TEST(AppLog, RotatesWhenTheFileReachesExactly20MiB) {
  const uint64_t line = marker_line_length();
  struct Case {
    uint64_t start;
    bool rotates;
  };
  for (const Case c : {Case{kMaxSize - line - 1, false}, Case{kMaxSize - line, true},
                       Case{kMaxSize + 5, true}}) {
    SCOPED_TRACE(c.start);
    TempDir dir;
    make_file(dir.path() / "log", c.start);
    testing::internal::CaptureStdout();
    const std::time_t before = std::time(nullptr);
    {
      FixedDiskLog log(dir.str(), "log", 1u << 20);
      log_marker(log);
      if (c.rotates) log_marker(log);  // goes to the new file
    }
    const std::time_t after = std::time(nullptr);
    testing::internal::GetCapturedStdout();

    const auto copies = rotated_copies(dir.path());
    if (!c.rotates) {
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(fs::file_size(dir.path() / "log"), kMaxSize - 1);
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(fs::file_size(dir.path() / copies[0]), c.start + line);
    EXPECT_EQ(fs::file_size(dir.path() / "log"), line);

    // The name carries the local time of the rotation, in plain decimal.
    bool named_now = false;
    for (std::time_t t = before; t <= after; ++t) {
      std::tm local;
      localtime_r(&t, &local);
      const std::string expected = "log_" + std::to_string(local.tm_year + 1900) + "_" +
                                   std::to_string(local.tm_mon + 1) + "_" +
                                   std::to_string(local.tm_mday) + "_" +
                                   std::to_string(local.tm_hour) + "_" +
                                   std::to_string(local.tm_min) + "_" + std::to_string(local.tm_sec);
      named_now = named_now || copies[0] == expected;
    }
    EXPECT_TRUE(named_now) << copies[0];
  }
}

TEST(AppLog, CleanUpRemovesOnlyTheTwoOldestRotatedCopies) {
  const uint64_t line = marker_line_length();
  struct Case {
    uint64_t free_mib;
    bool removes;
  };
  for (const Case c : {Case{1025, false}, Case{1024, true}, Case{0, true}}) {
    SCOPED_TRACE(c.free_mib);
    TempDir dir;
    const fs::path d = dir.path();
    // Our own rotated copies; by the time in their names 2001-09-30 comes before 2001-10-01,
    // although the names sort the other way byte by byte.
    for (const char* n : {"log_2001_10_1_0_0_0", "log_2001_9_30_0_0_0", "log_2001_9_30_0_0_1"})
      make_file(d / n, 10);
    // Look-alikes that are not this log's rotated copies.
    const std::vector<std::string> strangers = {
        "log_notes",          "log_2001_1_1_0_0_0.bak", "log_2001_01_1_0_0_0", "log_2001_1_1",
        "log_2001_1_1_0_0_0_", "log_2001_13_1_0_0_0",   "logx_2001_1_1_0_0_0", "log__2001_1_1_0_0_0",
        "other_2001_1_1_0_0_0"};
    for (const auto& n : strangers) make_file(d / n, 10);
    fs::create_directory(d / "log_2000_1_1_0_0_0");
    make_file(d / "target", 10);
    fs::create_symlink(d / "target", d / "log_2000_1_2_0_0_0");
    make_file(d / "log", kMaxSize - line);

    testing::internal::CaptureStdout();
    {
      FixedDiskLog log(dir.str(), "log", c.free_mib);
      log_marker(log);
    }
    const std::string out = testing::internal::GetCapturedStdout();

    for (const auto& n : strangers) EXPECT_TRUE(fs::exists(d / n)) << n;
    EXPECT_TRUE(fs::is_directory(d / "log_2000_1_1_0_0_0"));
    EXPECT_TRUE(fs::is_symlink(d / "log_2000_1_2_0_0_0"));
    EXPECT_TRUE(fs::exists(d / "target"));
    EXPECT_TRUE(fs::exists(d / "log_2001_10_1_0_0_0"));
    EXPECT_EQ(fs::exists(d / "log_2001_9_30_0_0_0"), !c.removes);
    EXPECT_EQ(fs::exists(d / "log_2001_9_30_0_0_1"), !c.removes);
    // The copy just made is the newest and stays.
    std::vector<std::string> made_now;
    for (const auto& n : rotated_copies(d))
      if (n.compare(0, 7, "log_200") != 0 && n != "log_2001_01_1_0_0_0" && n != "log_2001_13_1_0_0_0")
        made_now.push_back(n);
    EXPECT_EQ(made_now.size(), 1u);
    if (c.removes) {
      EXPECT_NE(out.find("remove log file:" + dir.str() + "/log_2001_9_30_0_0_0\n"), std::string::npos);
      EXPECT_NE(out.find("remove log file:" + dir.str() + "/log_2001_9_30_0_0_1\n"), std::string::npos);
    } else {
      EXPECT_EQ(out.find("remove log file:"), std::string::npos);
    }
  }
}

TEST(AppLog, FreeSpaceQuery) {
  TempDir dir;
  testing::internal::CaptureStdout();
  RealDiskLog log(dir.str(), "log");
  EXPECT_GT(log.free_mib(dir.str().c_str()), 0u);
  EXPECT_EQ(log.free_mib((dir.str() + "/missing/deeper").c_str()), 0u);
  testing::internal::GetCapturedStdout();
}

TEST(AppLog, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'p');
  testing::internal::CaptureStdout();
  {
    orv_log log(dir.str(), "log");
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          log.log(orv_log::LEVEL_INFO, "thread.cpp", t, "t%d n%d %s", t, i, payload.c_str());
      });
    for (auto& w : workers) w.join();
  }
  const std::string out = testing::internal::GetCapturedStdout();

  for (const std::string& text : {out, read_file(dir.path() / "log")}) {
    const auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(m[2].str().c_str(), "t%d n%d", &t, &i), 2);
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(m[4], std::to_string(t));
      EXPECT_EQ(i, next[t]++);
      EXPECT_EQ(m[2].str().substr(m[2].length() - payload.size()), payload);
    }
  }
}

TEST(AppLog, GlobalLoggerTakesTheCallersFileAndLine) {
  TempDir dir;
  testing::internal::CaptureStdout();
  ORV_LOG_ERROR("before init %d", 1);  // no logger yet: nothing, no crash
  orv_log::init(dir.str(), "first");
  std::weak_ptr<orv_log> first = orv_log::logger_;
  const int line = __LINE__ + 1;
  ORV_LOG_INFO("hello %s", "world");
  ORV_LOG_DEBUG("not written");
  orv_log::init(dir.str(), "second");
  EXPECT_TRUE(first.expired());
  ORV_LOG_ERROR("to the second");
  orv_log::logger_.reset();
  testing::internal::GetCapturedStdout();

  const auto lines = split_lines(read_file(dir.path() / "first"));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine));
  EXPECT_EQ(m[2], "hello world");
  EXPECT_EQ(m[3], __FILE__);
  EXPECT_EQ(m[4], std::to_string(line));
  EXPECT_EQ(split_lines(read_file(dir.path() / "second")).size(), 1u);
}

// A standard output that does not block and whose reader is slow (a write fails with EAGAIN
// once the pipe is full) is waited for: the reader, starting only once the pipe is full, gets
// every line, as the file does.
TEST(AppLog, SlowStandardOutputGetsEveryLine) {
  constexpr int kLines = 40;  // three pipes full
  const size_t line = numbered_line_length();
  TempDir dir;
  std::string got;
  {
    // Standard output is the test's own again before anything is checked.
    PipedStream out;
    orv_log log(dir.str(), "log");
    std::atomic<bool> written{false};
    std::thread writer([&log, &written] {
      for (int n = 0; n < kLines; ++n) log_numbered(log, n);
      // Until the console has taken every line.
      log.close_console();
      written = true;
    });
    // The reader starts once the next line cannot go in (or the writer is done); the guard
    // only stops a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(orv_test::kHangGuardS);
    while (!written && out.queued() + line <= out.capacity() && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    got = out.readUntil(written);
    writer.join();
  }
  const std::string file = read_file(dir.path() / "log");
  EXPECT_EQ(split_lines(file).size(), static_cast<size_t>(kLines));
  EXPECT_EQ(got, file);
}

// A reader that takes nothing for the write limit is left: the lines that went in are whole,
// and the lines go on to the file alone, even once there is room again.
TEST(AppLog, StandardOutputThatTakesNothingForTheWriteLimitIsLeft) {
  constexpr int kLines = 40;
  const size_t line = numbered_line_length();
  TempDir dir;
  size_t capacity = 0, queued = 0, queued_after = 0;
  std::string got;
  {
    PipedStream out;
    orv_log log(dir.str(), "log");
    log.set_write_limit(std::chrono::milliseconds(100));
    for (int n = 0; n < kLines; ++n) log_numbered(log, n);
    // The console's writer leaves it after the write limit; the guard only stops a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(orv_test::kHangGuardS);
    while (!log.console_left() && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(log.console_left());
    capacity = out.capacity();
    queued = out.queued();
    const std::atomic<bool> written{true};
    got = out.readUntil(written);
    log_numbered(log, kLines);
    queued_after = out.queued();
  }
  const size_t fitted = capacity / line;
  EXPECT_EQ(queued, fitted * line);
  EXPECT_EQ(queued_after, 0u);
  const std::string file = read_file(dir.path() / "log");
  EXPECT_EQ(split_lines(file).size(), static_cast<size_t>(kLines + 1));
  EXPECT_EQ(got, file.substr(0, fitted * line));
}

// Waits until standard output's pipe is full: the console's writer is then held in a write. The
// guard only stops a hang.
bool pipe_filled(const PipedStream& out) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(orv_test::kHangGuardS);
  while (out.queued() < out.capacity() && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return out.queued() == out.capacity();
}

// Waits until the writer of `pipe` is held inside its write: the pipe is full, and the write has
// lasted long enough (100 ms) to count as held; waiting longer changes nothing.
bool writer_held(const PipedStream& pipe) {
  if (!pipe_filled(pipe)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return true;
}

// Closes the log's consoles while the test reads `pipe`, first with `first` (when given), then
// all it holds until they are closed: what it read.
std::string read_while_closing(orv_log& log, PipedStream& pipe,
                               const std::function<void(std::string&)>& first = nullptr) {
  std::atomic<bool> closed{false};
  std::thread closer([&log, &closed] {
    log.close_console();
    closed = true;
  });
  std::string got;
  if (first) first(got);
  got += pipe.readUntil(closed);
  closer.join();
  return got;
}

// A console that takes nothing (a blocking pipe nobody reads) holds its writer alone: the lines
// logged meanwhile return at once and go to the file; the console's queue keeps the newest of
// them, so that the last line logged always reaches it. Once read, the console gets what it took
// before, one line saying how many lines it missed, then the newest lines up to the last one.
TEST(AppLog, ConsoleThatTakesNothingMissesTheOldestLinesAndIsToldHowMany) {
  constexpr int kLines = 200;  // several times what the queue keeps
  const size_t line = numbered_line_length();
  TempDir dir;
  std::string got;
  {
    PipedStream out(false);
    orv_log log(dir.str(), "log");
    // A line longer than the pipe: the writer is held inside its write.
    log.log(orv_log::LEVEL_INFO, "slow.cpp", 1, "first %s", std::string(6000, 'f').c_str());
    ASSERT_TRUE(writer_held(out));
    for (int n = 0; n < kLines; ++n) log_numbered(log, n);
    got = read_while_closing(log, out);
  }
  const auto file = split_lines(read_file(dir.path() / "log"));
  ASSERT_EQ(file.size(), static_cast<size_t>(kLines + 1));
  const auto lines = split_lines(got);
  ASSERT_GE(lines.size(), 3u) << got;
  EXPECT_EQ(lines[0], file[0]);
  // The line that says how many were missed, then the newest lines, each whole, to the last.
  const long noted = missedInNote(lines[1], "standard output missed (\\d+) lines while it took nothing; ./log holds every line");
  ASSERT_GE(noted, 0) << lines[1];
  const size_t missed = static_cast<size_t>(noted);
  const size_t kept = lines.size() - 2;
  EXPECT_EQ(missed + kept, static_cast<size_t>(kLines));
  EXPECT_LE(kept * line, orv_log::kConsoleQueueBytes);
  EXPECT_GT((kept + 1) * line, orv_log::kConsoleQueueBytes);
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(lines[2 + i], file[1 + missed + i]);
}

// At the end, a console that takes nothing holds close_console() for the write limit only, and
// is left: later lines go to the file alone. The line whose write it held stays as far as it went
// in, and nothing follows it, also once the reader reads.
TEST(AppLog, ConsoleThatNeverReadsIsLeftAtTheEndAfterTheWriteLimit) {
  TempDir dir;
  std::string got;
  size_t capacity = 0, queued_after = 0;
  {
    PipedStream out(false);
    capacity = out.capacity();
    orv_log log(dir.str(), "log");
    log.set_write_limit(std::chrono::milliseconds(200));
    log.log(orv_log::LEVEL_INFO, "slow.cpp", 1, "first %s", std::string(6000, 'f').c_str());
    ASSERT_TRUE(pipe_filled(out));
    for (int n = 0; n < 5; ++n) log_numbered(log, n);
    log.close_console();
    EXPECT_TRUE(log.console_left());
    log_numbered(log, 5);
    const std::atomic<bool> done{true};
    got = out.readUntil(done);
    log_numbered(log, 6);
    queued_after = out.queued();
  }
  const auto file = split_lines(read_file(dir.path() / "log"));
  ASSERT_EQ(file.size(), 8u);
  EXPECT_EQ(got, file[0].substr(0, capacity));
  EXPECT_EQ(queued_after, 0u);
}

// A reader that takes a few bytes at a time frees no page of its pipe for a long time, but takes
// something: a standard output that does not block is waited for as long as its reader takes
// something within each write limit, and gets every line.
TEST(AppLog, SlowReaderOfAStandardOutputThatDoesNotBlockGetsEveryLine) {
  constexpr auto kLimit = std::chrono::milliseconds(300);
  const size_t line = numbered_line_length();
  TempDir dir;
  std::string got;
  bool on_time = true;
  {
    PipedStream out;
    orv_log log(dir.str(), "log");
    log.set_write_limit(kLimit);
    for (int n = 0; n < 40; ++n) log_numbered(log, n);
    // The next line does not go in: the writer waits. The guard only stops a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(orv_test::kHangGuardS);
    while (out.queued() + line <= out.capacity() && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    on_time = out.readSlowly(got, 4, std::chrono::milliseconds(30), 4 * kLimit, kLimit / 2);
    got += read_while_closing(log, out);
  }
  if (!on_time) GTEST_SKIP() << "the test's reader was held up for half the write limit";
  EXPECT_EQ(got, read_file(dir.path() / "log"));
}

// At the end, close_console() waits for a console held in a write (a blocking pipe) for as long
// as its reader takes something within each write limit, a few bytes at a time included: the
// console gets every line.
TEST(AppLog, SlowReaderAtTheEndIsWaitedFor) {
  constexpr auto kLimit = std::chrono::milliseconds(300);
  TempDir dir;
  std::string got;
  bool on_time = true;
  {
    PipedStream out(false);
    orv_log log(dir.str(), "log");
    log.set_write_limit(kLimit);
    log.log(orv_log::LEVEL_INFO, "slow.cpp", 1, "first %s", std::string(6000, 'f').c_str());
    ASSERT_TRUE(pipe_filled(out));
    for (int n = 0; n < 5; ++n) log_numbered(log, n);
    got = read_while_closing(log, out, [&](std::string& taken) {
      on_time = out.readSlowly(taken, 4, std::chrono::milliseconds(30), 4 * kLimit, kLimit / 2);
    });
  }
  if (!on_time) GTEST_SKIP() << "the test's reader was held up for half the write limit";
  EXPECT_EQ(got, read_file(dir.path() / "log"));
}

// What a library writes to standard error goes there through a writer of its own: a standard
// error that takes nothing never holds the caller. Its queue keeps the newest text; once read,
// standard error gets what it took before, one line saying how many lines of the libraries'
// messages it missed, then the newest up to the last. ./log holds none of it.
TEST(AppLog, LibraryTextGoesToStandardErrorWithoutHoldingTheCaller) {
  constexpr int kLines = 200;  // several times what the queue keeps
  const auto numbered = [](int n) { return "library " + std::to_string(1000 + n) + " " + std::string(200, 'q') + "\n"; };
  TempDir dir;
  std::string got;
  {
    PipedStream err(false, STDERR_FILENO);
    orv_log log(dir.str(), "log");
    // Longer than the pipe: the writer is held inside its write.
    log.library_text("first " + std::string(6000, 'f') + "\n");
    ASSERT_TRUE(writer_held(err));
    for (int n = 0; n < kLines; ++n) log.library_text(numbered(n));
    log_marker(log);
    got = read_while_closing(log, err);
  }
  EXPECT_EQ(split_lines(read_file(dir.path() / "log")).size(), 1u) << "library text in ./log";
  const auto lines = split_lines(got);
  ASSERT_GE(lines.size(), 3u) << got;
  EXPECT_EQ(lines[0], "first " + std::string(6000, 'f'));
  const long noted = missedInNote(lines[1], "standard error missed (\\d+) lines of the libraries' messages while it took nothing");
  ASSERT_GE(noted, 0) << lines[1];
  const size_t missed = static_cast<size_t>(noted);
  const size_t kept = lines.size() - 2;
  EXPECT_EQ(missed + kept, static_cast<size_t>(kLines));
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(lines[2 + i] + "\n", numbered(static_cast<int>(missed + i)));
}

// Standard error on standard output's file for as long as it lives, as under "2>&1".
struct StandardErrorOnStandardOutput {
  StandardErrorOnStandardOutput() : saved(dup(STDERR_FILENO)) { dup2(STDOUT_FILENO, STDERR_FILENO); }
  ~StandardErrorOnStandardOutput() {
    dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  StandardErrorOnStandardOutput(const StandardErrorOnStandardOutput&) = delete;
  StandardErrorOnStandardOutput& operator=(const StandardErrorOnStandardOutput&) = delete;
  const int saved;
};

// A standard error that is the console's own file (a terminal, or standard output in standard
// error's place) gets the libraries' text from the console's writer, in its place among the lines.
TEST(AppLog, LibraryTextOnTheConsolesFileKeepsItsPlaceAmongTheLines) {
  TempDir dir;
  std::string got;
  {
    PipedStream out(false);
    StandardErrorOnStandardOutput same_file;
    {
      orv_log log(dir.str(), "log");
      log_numbered(log, 0);
      log.library_text("from the library\n");
      log_numbered(log, 1);
      got = read_while_closing(log, out);
    }
  }
  const auto file = split_lines(read_file(dir.path() / "log"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(got, file[0] + "\nfrom the library\n" + file[1] + "\n");
}

// Where standard error is the console's file, the console missing lines misses the libraries'
// messages too: the line about them says how many it missed, and how many of them ./log holds
// (the log's lines), not that ./log holds them all.
TEST(AppLog, MissedLinesOfTheLogAndOfTheLibrariesAreCountedApart) {
  constexpr int kLines = 200;  // of each kind, several times what the queue keeps
  const auto library = [](int n) { return "library " + std::to_string(1000 + n) + " " + std::string(200, 'q') + "\n"; };
  TempDir dir;
  std::string got;
  {
    PipedStream out(false);
    StandardErrorOnStandardOutput same_file;
    {
      orv_log log(dir.str(), "log");
      // Longer than the pipe: the writer is held inside its write.
      log.log(orv_log::LEVEL_INFO, "slow.cpp", 1, "first %s", std::string(6000, 'f').c_str());
      EXPECT_TRUE(writer_held(out));
      for (int n = 0; n < kLines; ++n) {
        log_numbered(log, n);
        log.library_text(library(n));
      }
      got = read_while_closing(log, out);
    }
  }
  const auto file = split_lines(read_file(dir.path() / "log"));
  ASSERT_EQ(file.size(), static_cast<size_t>(kLines + 1));
  const auto lines = split_lines(got);
  ASSERT_GE(lines.size(), 3u) << got;
  EXPECT_EQ(lines[0], file[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  const std::string message = m[2];
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(message, counts,
                               std::regex("standard output missed (\\d+) lines while it took nothing; ./log holds "
                                          "(\\d+) of them, not the other (\\d+)")))
      << message;
  const size_t missed = std::stoul(counts[1]), in_file = std::stoul(counts[2]), other = std::stoul(counts[3]);
  EXPECT_EQ(missed, in_file + other);
  // What the console got after the note, and what it missed of each kind.
  size_t logged = 0, libraries = 0;
  for (size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].rfind("library ", 0) == 0) {
      EXPECT_EQ(lines[i] + "\n", library(static_cast<int>(other + libraries)));
      ++libraries;
    } else {
      EXPECT_EQ(lines[i], file[1 + in_file + logged]);
      ++logged;
    }
  }
  EXPECT_EQ(in_file + logged, static_cast<size_t>(kLines));
  EXPECT_EQ(other + libraries, static_cast<size_t>(kLines));
}

// The wait clock counts at most one step for a time in which nobody looked at it, as when the
// process was stopped: a stop never runs out a wait.
TEST(WaitClock, ATimeNobodyLookedCountsAtMostOneStep) {
  const auto before = orv_wait_clock::now();
  std::this_thread::sleep_for(orv_wait_clock::kMaxStep + std::chrono::milliseconds(200));
  const auto after = orv_wait_clock::now();
  EXPECT_GT(after, before);
  EXPECT_LE(after - before, orv_wait_clock::kMaxStep);
}
