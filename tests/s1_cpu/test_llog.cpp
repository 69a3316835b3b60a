/*
 * Tests the library log: LLogMessage formats one line for each statement, ORV_LLOG and
 * ORV_LLOG_FATAL filter statements by the level held in the Configuration singleton, and LLog
 * copies lines to a duplicate file. LogCapture collects what a test writes so that its lines can
 * be split and matched. The configured level, the duplicate file and orv::log_to_stderr are
 * process-wide, so they are shared by all the tests here. The death test runs its body in a child
 * process and checks the files left behind from the parent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "llog_capture.h"
#include "llog_message.h"
#include "temp_dir.h"

namespace {

using orv::Configuration;
using orv::LLogMessage;
using orv_test::LogCapture;

// Produces the thread id in the form the stream operator prints it; the first test expects this
// text inside the first brackets of the line.
std::string threadId() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

// Splits on '\n'; a trailing newline gives no empty last element, so the count equals the number
// of log lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Incremented by counted(), so a test can tell whether a streamed operand was evaluated at all.
int sideEffects = 0;
int counted() { return ++sideEffects; }

TEST(LibraryLog, LineHasThreadLevelTimeFileLineAndMessage) {
  LogCapture log("format");
  { LLogMessage("/some/dir/blender.cpp", "init", 191, 1) << "init time:" << 12 << ' ' << 0.25; }
  const std::string text = log.text();
  // Accepted form: the thread id, the level name, month-day, hours, minutes and seconds, a
  // fraction field of up to three digits written without leading zeros, then the file's base name
  // and line, the message, and one newline.
  const std::regex pattern(
      "\\[" + threadId() +
      "\\]\\[INFO [01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.(0|[1-9][0-9]{0,2}) "
      "blender\\.cpp:191\\]init time:12 0\\.25\n");
  EXPECT_TRUE(std::regex_match(text, pattern)) << text;
}

TEST(LibraryLog, LevelNamesAndFileWithoutDirectory) {
  LogCapture log("names");
  const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
  for (int level = 0; level < 4; ++level) LLogMessage("plain.cpp", "f", 7, level) << "x";
  // Levels outside 0..3 are a caller error; they print as their number instead of reading
  // beyond the name table.
  LLogMessage("plain.cpp", "f", 7, 4) << "x";
  LLogMessage("plain.cpp", "f", 7, -1) << "x";
  // Each statement gives one line in order, so got[level] is the line for that level.
  const std::vector<std::string> got = lines(log.text());
  // Six lines: the four named levels plus the two out-of-range ones.
  ASSERT_EQ(got.size(), 6u);
  for (int level = 0; level < 4; ++level) {
    EXPECT_NE(got[level].find(std::string("][") + names[level] + " "), std::string::npos) << got[level];
    EXPECT_NE(got[level].find(" plain.cpp:7]x"), std::string::npos) << got[level];
  }
  // Out-of-range levels print their number where the name would be.
  EXPECT_NE(got[4].find("][4 "), std::string::npos) << got[4];
  EXPECT_NE(got[5].find("][-1 "), std::string::npos) << got[5];
}

TEST(LibraryLog, ConfiguredLevelFiltersStatementsWithoutFormattingThem) {
  LogCapture log("level");
  Configuration* config = Configuration::GetInstance();
  // The test expects the default level 0 on entry, so all four levels pass the filter.
  EXPECT_EQ(config->log_level(), 0);
  for (int level = 0; level < 4; ++level) ORV_LLOG(level) << "a" << level;
  EXPECT_EQ(lines(log.text()).size(), 4u);

  // Key 0 sets the level by name; "ERROR" gives 3, its index in the name table.
  EXPECT_TRUE(config->Configure(0, "ERROR"));
  EXPECT_EQ(config->log_level(), 3);
  sideEffects = 0;
  // counted() must not run here: the macro skips the whole stream expression when the level is
  // below the configured one, so sideEffects ends at 1, and got[4] reading "written 1" confirms
  // that only the second call ran.
  ORV_LLOG(1) << "not written " << counted();
  ORV_LLOG(3) << "written " << counted();
  EXPECT_EQ(sideEffects, 1);  // the filtered statement formats nothing

  // "DEBUG" is a level name in lines but not an accepted configuration name.
  EXPECT_TRUE(config->Configure(0, "DEBUG"));
  // An unaccepted name keeps the previous level instead of resetting it.
  EXPECT_EQ(config->log_level(), 3);
  EXPECT_TRUE(config->Configure(0, "WARNING"));
  EXPECT_EQ(config->log_level(), 2);
  ORV_LLOG(2) << "warned";

  const std::vector<std::string> got = lines(log.text());
  // Four lines from the first loop, then "written" and "warned"; the filtered statement adds none.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NE(got[4].find("]written 1"), std::string::npos) << got[4];
  EXPECT_NE(got[5].find("][WARNING "), std::string::npos) << got[5];

  EXPECT_FALSE(config->Configure(2, "ERROR"));
  EXPECT_EQ(config->log_level(), 2);
}

// The macro has to expand to a single statement, so that the else binds to this if and not to an
// if inside the expansion.
TEST(LibraryLog, MacroIsOneStatementInsideIfElse) {
  LogCapture log("ifelse");
  int elseTaken = 0;
  for (bool condition : {true, false}) {
    if (condition)
      ORV_LLOG(1) << "then";
    else
      ++elseTaken;
  }
  // One line and one else: the true pass logged, and the false pass took the else branch.
  EXPECT_EQ(elseTaken, 1);
  EXPECT_EQ(lines(log.text()).size(), 1u);
}

// The file is seeded with "earlier" to show that the duplicate file is opened for appending, not
// truncated.
TEST(LibraryLog, DuplicateFileIsAppendedAndFlushedAtOnce) {
  const orv_test::TempDir dir("orv_llog");
  const std::string path = (dir.path() / "append.log").string();
  {
    std::ofstream out(path, std::ios::trunc);
    out << "earlier\n";
  }
  // Key 1 names the duplicate file; here a file that opens gives false, while an unopenable one
  // gives true below.
  EXPECT_FALSE(Configuration::GetInstance()->Configure(1, path));
  ORV_LLOG(1) << "first";
  // The file is read right after the statement with no explicit flush, so the line must already be
  // on disk.
  EXPECT_EQ(lines(orv_test::readFile(path)).size(), 2u);  // flushed when the statement ended
  ORV_LLOG(3) << "second";
  const std::vector<std::string> got = lines(orv_test::readFile(path));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "earlier");
  EXPECT_NE(got[1].find("]first"), std::string::npos);
  EXPECT_NE(got[2].find("]second"), std::string::npos);

  // A file that cannot be opened: true, and the previous file is closed (no more lines in it).
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Configuration::GetInstance()->Configure(1, (dir.path() / "no/such/dir.log").string()));
  // The exact text written to standard error when the file cannot be opened.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " open log file err........\n");
  ORV_LLOG(1) << "third";
  // Still three lines: "third" did not go to the old file.
  EXPECT_EQ(lines(orv_test::readFile(path)).size(), 3u);
}

// Four threads write 200 lines each while the main thread switches the duplicate file 20 times
// between a and b. Every line must reach standard output whole, and the two files together must
// hold every line exactly once.
TEST(LibraryLog, ConcurrentStatementsAndFileSwitchKeepLinesWhole) {
  const orv_test::TempDir dir("orv_llog");
  const std::string a = (dir.path() / "a.log").string();
  const std::string b = (dir.path() / "b.log").string();
  orv::LLog::Instance()->DupLogToFile(a);
  testing::internal::CaptureStdout();
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ORV_LLOG(1) << "worker " << t << " line " << i << " end";
    });
  // With k running from 0 to 19 the last switch is to a.
  for (int k = 0; k < 20; ++k) orv::LLog::Instance()->DupLogToFile(k % 2 ? a : b);
  for (std::thread& w : workers) w.join();
  const std::vector<std::string> printed = lines(testing::internal::GetCapturedStdout());
  testing::internal::CaptureStderr();
  // Switching to an unopenable path closes the last file, so both files can be read complete;
  // standard error is captured only to keep the failure message out of the output.
  orv::LLog::Instance()->DupLogToFile((dir.path() / "no/such/dir.log").string());
  testing::internal::GetCapturedStderr();

  // Any numeric thread id, level INFO, anything up to the closing bracket, then the exact message;
  // two lines interleaved into one would fail this match.
  const std::regex whole("\\[[0-9]+\\]\\[INFO [^\\]]+\\]worker [0-3] line [0-9]+ end");
  size_t total = 0;
  for (const std::string& path : {a, b}) {
    for (const std::string& line : lines(orv_test::readFile(path))) {
      EXPECT_TRUE(std::regex_match(line, whole)) << line;
      ++total;
    }
  }
  // 800 lines across both files: none was lost or written twice during the switches.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
  ASSERT_EQ(printed.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : printed) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// A fatal statement writes its whole line, to standard output (flushed although the stream is
// a fully buffered file here), to standard error when so configured, and to the duplicate
// file, then ends the process with status 1, whatever the configured level.
TEST(LibraryLogDeathTest, FatalStatementWritesItsLineThenExitsWithStatusOne) {
  // In the threadsafe style the child runs the test body again from the start, which the pid
  // choice below relies on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    const char* configuredLevel;
    int level;
    bool toStderr;
  };
  const Case cases[] = {{"error at the default level", "VERBOSE", 3, false},
                        {"info below the configured level", "ERROR", 1, false},
                        {"warning to standard error", "VERBOSE", 2, true}};
  // The files carry the test process's id: the death test's child runs this body again from the
  // start (threadsafe style) and must name the same files, so it takes its parent's.
  const std::string pid = std::to_string(testing::internal::InDeathTestChild() ? getppid() : getpid());
  const std::string out = ::testing::TempDir() + "orv_llog_fatal_out_" + pid + ".log";
  const std::string dup = ::testing::TempDir() + "orv_llog_fatal_dup_" + pid + ".log";
  for (const Case& c : cases) {
    std::remove(out.c_str());
    std::remove(dup.c_str());
    // Level 1 prints as INFO, 2 as WARNING and 3 as ERROR.
    const std::string level = c.level == 3 ? "ERROR" : c.level == 2 ? "WARNING" : "INFO";
    const std::string line = "\\[[0-9]+\\]\\[" + level + " [-0-9: .]+ test_llog\\.cpp:[0-9]+\\]cannot go on: 42\n";
    // In the child, stdout is reopened onto a file, so it is fully buffered; exit code 2 marks a
    // failed reopen and 3 a fatal statement that returned. With toStderr the child's standard
    // error must contain the line, matched without its final newline; otherwise the empty pattern
    // accepts any standard error.
    EXPECT_EXIT(
        {
          Configuration::GetInstance()->Configure(0, c.configuredLevel);
          Configuration::GetInstance()->Configure(1, dup);
          orv::log_to_stderr = c.toStderr;
          if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(2);
          ORV_LLOG_FATAL(c.level) << "cannot go on: " << 42;
          std::_Exit(3);  // not reached
        },
        ::testing::ExitedWithCode(1), c.toStderr ? std::regex_replace(line, std::regex("\n$"), "") : "")
        << c.what;
    // Checked in the parent after the child has exited: the duplicate file holds exactly the line
    // in every case.
    EXPECT_TRUE(std::regex_match(orv_test::readFile(dup), std::regex(line))) << c.what << ": " << orv_test::readFile(dup);
    // With log_to_stderr set, the line goes to standard error in place of standard output, so the
    // stdout file must be empty.
    EXPECT_TRUE(std::regex_match(orv_test::readFile(out), std::regex(c.toStderr ? "" : line)))
        << c.what << ": " << orv_test::readFile(out);
  }
  // Removes the files left by the last case.
  std::remove(out.c_str());
  std::remove(dup.c_str());
}

}  // namespace
