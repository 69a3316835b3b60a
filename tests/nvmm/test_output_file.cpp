// The output file of a run: the lock that keeps other runs off it, an existing file written in
// place and kept as it was until the first access unit fits, an inherited descriptor written as
// it is, and what goes when the run ends early.
// Each output_file stands for a run here (a lock of one process refuses another opening of the
// same file as it refuses another process).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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

// An existing file is held from the claim to the close, whatever name a second claim uses, and
// written in place: the first unit takes the place of the old content (longer or shorter than
// it) in the same file, which keeps its mode and its other names; the old content stays until
// then.
TEST(OutputFile, ExistingFileHeldAndWrittenInPlace) {
  for (const std::string unit : {"a unit longer than the old content", "unit"}) {
    SCOPED_TRACE(unit);
    orv_test::TempDir dir("output_file");
    const fs::path out = dir.path() / "out.h264", link = dir.path() / "link.h264",
                   hard = dir.path() / "hard.h264";
    std::ofstream(out) << "old content";
    fs::permissions(out, fs::perms(0640));
    fs::create_symlink("out.h264", link);
    fs::create_hard_link(out, hard);
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    const std::string held = "another run writes this file";

    output_file first(link.string());
    std::string error;
    ASSERT_TRUE(first.claim(error)) << error;
    ASSERT_GE(first.fd(), 0);
    EXPECT_TRUE(first.regular());
    for (const fs::path& name : {out, link, hard}) {
      output_file second(name.string());
      EXPECT_FALSE(second.claim(error));
      EXPECT_EQ(error, held);
    }
    EXPECT_EQ(contents(out), "old content") << "written before its first whole unit";
    ASSERT_EQ(first.write_unit(unit.data(), unit.size()), 0);
    ASSERT_EQ(first.write_unit("+next", 5), 0);
    EXPECT_EQ(contents(out), unit + "+next");
    EXPECT_EQ(contents(hard), unit + "+next");
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
    first.close();
    EXPECT_EQ(contents(out), unit + "+next");
    EXPECT_EQ(others(dir.path(), {"out.h264", "link.h264", "hard.h264"}), "");
    output_file next(out.string());
    EXPECT_TRUE(next.claim(error)) << error;
  }
}

// The file size limit and SIGXFSZ ignored for the scope, as the program runs.
class FileSizeLimited {
 public:
  explicit FileSizeLimited(rlim_t bytes) : old_handler_(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimited() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  sighandler_t old_handler_;
  struct rlimit old_;
};

// A first unit that the file size limit would cut short is refused before it touches the old
// content, however much of it would fit over the old bytes; one that fits replaces it.
TEST(OutputFile, FirstUnitOverTheFileSizeLimitLeavesTheOldContent) {
  orv_test::TempDir dir("output_file");
  const fs::path out = dir.path() / "out.h264";
  const std::string old(100, 'o');
  std::ofstream(out) << old;
  output_file file(out.string());
  std::string error;
  ASSERT_TRUE(file.claim(error)) << error;
  {
    FileSizeLimited limited(50);
    const std::string large(80, 'n'), small(40, 's');
    EXPECT_EQ(file.write_unit(large.data(), large.size()), EFBIG);
    EXPECT_EQ(contents(out), old);
    EXPECT_FALSE(file.written());
    EXPECT_EQ(file.write_unit(small.data(), small.size()), 0);
    EXPECT_EQ(contents(out), small);
  }
  file.close();
  EXPECT_EQ(fs::file_size(out), 40u);
}

// An inherited descriptor is written as it is: after what it holds, in append mode or at its
// position, its file locked against a claim by name. What part of a unit a failed write left is
// cut off again, and the next unit goes where it started.
TEST(OutputFile, InheritedDescriptorWrittenAsItIs) {
  for (const int mode : {O_APPEND, 0}) {
    SCOPED_TRACE(mode == O_APPEND ? "append" : "at its position");
    orv_test::TempDir dir("output_file");
    const fs::path out = dir.path() / "out.h264";
    std::ofstream(out) << "PRIOR";
    const int fd = ::open(out.c_str(), O_WRONLY | mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_END), 5);
    output_file file("/dev/stdout", fd);
    std::string error;
    ASSERT_TRUE(file.claim(error)) << error;
    EXPECT_EQ(file.fd(), fd);
    EXPECT_TRUE(file.regular());
    {
      output_file second(out.string());
      EXPECT_FALSE(second.claim(error));
      EXPECT_EQ(error, "another run writes this file");
    }
    ASSERT_EQ(file.write_unit("unit", 4), 0);
    EXPECT_EQ(contents(out), "PRIORunit");
    {
      FileSizeLimited limited(12);
      EXPECT_EQ(file.write_unit("too long a unit", 15), EFBIG);
    }
    EXPECT_EQ(file.cut_back_error(), 0);
    EXPECT_EQ(contents(out), "PRIORunit");
    ASSERT_EQ(file.write_unit("next", 4), 0);
    EXPECT_EQ(contents(out), "PRIORunitnext");
    file.close();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor taken over is closed";
    EXPECT_EQ(contents(out), "PRIORunitnext");
    output_file next(out.string());
    EXPECT_TRUE(next.claim(error)) << error;
  }
}

// A descriptor that is not open for writing is refused.
TEST(OutputFile, InheritedDescriptorReadOnlyIsRefused) {
  orv_test::TempDir dir("output_file");
  const fs::path out = dir.path() / "in.txt";
  std::ofstream(out) << "text";
  output_file file("/dev/fd/N", ::open(out.c_str(), O_RDONLY));
  std::string error;
  EXPECT_FALSE(file.claim(error));
  EXPECT_EQ(error, "the descriptor it names is not open for writing");
  EXPECT_EQ(contents(out), "text");
}

// The names of an open descriptor, directly or through a link, give its number; a closed one,
// or another file, gives none.
TEST(OutputFile, NamedDescriptor) {
  orv_test::TempDir dir("output_file");
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "";
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 3);
  const std::string n = std::to_string(fd);
  fs::create_symlink("/dev/fd/" + n, dir.path() / "link");
  const std::string pid = std::to_string(getpid());
  for (const std::string& name : {"/dev/fd/" + n, "/proc/self/fd/" + n, "/proc/" + pid + "/fd/" + n,
                                  "/dev//fd/./" + n, (dir.path() / "link").string()}) {
    EXPECT_EQ(output_file::named_descriptor(name), fd) << name;
  }
  EXPECT_EQ(output_file::named_descriptor(file.string()), -1) << "the file itself is a path";
  for (const std::string& name : {"/dev/fd/" + n + "x", std::string("/dev/fd/"), std::string("/dev/fd/-1"), std::string("/dev/null")})
    EXPECT_EQ(output_file::named_descriptor(name), -1) << name;
  ::close(fd);
  EXPECT_EQ(output_file::named_descriptor("/dev/fd/" + n), -1) << "closed";
  EXPECT_EQ(output_file::named_descriptor((dir.path() / "link").string()), -1) << "closed";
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
      {
        FileSizeLimited limited(2);
        EXPECT_EQ(file.write_unit("a unit", 6), EFBIG);
      }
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
