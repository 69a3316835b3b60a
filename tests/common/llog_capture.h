#pragma once

// Copies the library log into a fresh file for the duration of a test and hands back what was
// written; restores the default level afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "llog.h"

namespace orv_test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogCapture {
 public:
  explicit LogCapture(const std::string& name)
      : path_(::testing::TempDir() + "orv_llog_" + name + "_" + std::to_string(getpid()) + ".log") {
    std::remove(path_.c_str());
    EXPECT_FALSE(orv::Configuration::GetInstance()->Configure(1, path_));
  }
  ~LogCapture() {
    orv::LLog::Instance()->DupLogToFile("/dev/null");
    orv::Configuration::GetInstance()->Configure(0, "VERBOSE");
    std::remove(path_.c_str());
  }
  std::string text() const { return readFile(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orv_test
