/*
 * Captures the log of the running test in a file, and reads that file back whole on each query to
 * find or count text.
 */
#pragma once

// Points the application log at a file of the running test for the test's duration.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "media_fixture.h"
#include "util/orvlog.h"

namespace nvmm_test {

class LogCapture {
 public:
  LogCapture() {
    const std::string path = testPath(".log");
    // Removed first, so lines from an earlier run of the same test are not read back.
    std::remove(path.c_str());
    const size_t slash = path.rfind('/');
    dir_ = path.substr(0, slash);
    name_ = path.substr(slash + 1);
    orv_log::init(dir_, name_);
  }
  ~LogCapture() { orv_log::logger_.reset(); }

  std::string text() const {
    const std::vector<uint8_t> bytes = readFile(dir_ + "/" + name_);
    return std::string(bytes.begin(), bytes.end());
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
  int count(const std::string& s) const {
    const std::string t = text();
    int n = 0;
    // Each search restarts one character past the last match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 private:
  std::string dir_, name_;
};

}  // namespace nvmm_test
