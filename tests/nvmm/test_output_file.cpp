// The output file of a run: the lock that keeps other runs off it, the new file that keeps an
// existing one as it was until the first access unit, and what goes when the run ends early.
// Each output_file stands for a run here (a lock of one process refuses another opening of the
// same file as it refuses another process).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "listening_socket.h"
#include "stitcher/output_file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in `dir` other than `keep`, one a line.
std::string others(const fs::path& dir, const std::set<std::string>& keep) {
  std::string left;
  for (const auto& entry : fs::directory_iterator(dir))
    if (!keep.count(entry.path().filename().string())) left += entry.path().filename().string() + "\n";
  return left;
}

bool write(int fd, const std::string& data) {
  return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// An existing file and the new file beside it are held from the claim to the close, across the
// rename that puts the new file in the old one's place, whatever name a second claim uses.
TEST(OutputFile, HeldAcrossTheRename) {
  orv_test::TempDir dir("output_file");
  const fs::path out = dir.path() / "out.h264", link = dir.path() / "link.h264";
  std::ofstream(out) << "old";
  fs::permissions(out, fs::perms(0640));
  fs::create_symlink("out.h264", link);
  const std::string held = "another run writes this file";

  output_file first(link.string());
  std::string error;
  ASSERT_TRUE(first.claim(error)) << error;
  ASSERT_GE(first.fd(), 0);
  EXPECT_EQ(first.in_place(), "");
  for (const fs::path& name : {out, link}) {
    output_file second(name.string());
    EXPECT_FALSE(second.claim(error));
    EXPECT_EQ(error, held);
  }
  ASSERT_TRUE(write(first.fd(), "new"));
  EXPECT_EQ(contents(out), "old") << "written before its first whole unit";
  ASSERT_TRUE(first.commit()) << std::strerror(errno);
  EXPECT_EQ(contents(out), "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
  EXPECT_EQ(others(dir.path(), {"out.h264", "link.h264"}), "");
  {
    output_file after(out.string());
    EXPECT_FALSE(after.claim(error));
    EXPECT_EQ(error, held);
  }
  first.close();
  EXPECT_EQ(contents(out), "new");
  output_file next(out.string());
  EXPECT_TRUE(next.claim(error)) << error;
}

// What a run made and what holds no whole unit goes, at its close or at once on the second
// signal; a file that was there before stays as it was.
TEST(OutputFile, WhatTheRunMadeGoesWithoutAWholeUnit) {
  for (const bool existed : {false, true})
    for (const bool abandoned : {false, true}) {
      SCOPED_TRACE(std::string(existed ? "existing file" : "new file") + (abandoned ? ", abandoned" : ", closed"));
      orv_test::TempDir dir("output_file");
      const fs::path out = dir.path() / "out.h264";
      if (existed) std::ofstream(out) << "old";
      output_file file(out.string());
      std::string error;
      ASSERT_TRUE(file.claim(error)) << error;
      ASSERT_TRUE(write(file.fd(), "part of a unit"));
      if (abandoned) {
        file.abandon();
      } else {
        file.close();
      }
      EXPECT_EQ(fs::exists(out), existed);
      if (existed) {
        EXPECT_EQ(contents(out), "old");
      }
      EXPECT_EQ(others(dir.path(), {"out.h264"}), "");
    }
}

// A FIFO is the writer's to open (not even opened here, so that its reader sees no writer come
// and go); a path that cannot be created is the writer's to report; a socket is refused.
TEST(OutputFile, OtherKindsOfOutput) {
  orv_test::TempDir dir("output_file");
  std::string error;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  output_file from_fifo(fifo.string());
  EXPECT_TRUE(from_fifo.claim(error));
  EXPECT_EQ(from_fifo.fd(), -1);
  EXPECT_EQ(from_fifo.open_error(), 0);

  output_file nowhere((dir.path() / "no" / "out.h264").string());
  EXPECT_TRUE(nowhere.claim(error));
  EXPECT_EQ(nowhere.fd(), -1);
  EXPECT_EQ(nowhere.open_error(), ENOENT);

  const fs::path sock = dir.path() / "s.sock";
  orv_test::ListeningSocket listening(sock.string());
  ASSERT_TRUE(listening.ok());
  output_file to_socket(sock.string());
  EXPECT_FALSE(to_socket.claim(error));
  EXPECT_EQ(error, "the output is a socket, which cannot be opened as a file");
}

}  // namespace
