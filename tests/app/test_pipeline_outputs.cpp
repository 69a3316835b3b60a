// `stitcher` and where its output goes: standard output as the output, an inherited descriptor
// written as it is, an existing file kept with all it carries, no room for the first panorama,
// standard error refused, standard streams closed at start, a second run on an output that a
// first run writes, a socket, a terminal that is not there, an output that cannot be opened, and
// one rule for the stream wherever it goes (a pipe, a FIFO or a socket that takes nothing, takes
// a few bytes at a time or is left after the stop, standard output on the null device, a
// dangling link, a standard error that takes nothing).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listening_socket.h"
#include "pipeline_fixture.h"

namespace {

using namespace orv_pipeline_test;

// Few frames: these tables look at where the stream goes, and every row is a whole run.
constexpr int kFrames = 4;
const std::string kMainExit = "INFO  main exit, " + std::to_string(kFrames) + " panoramas written to ";
const std::string kArgs = "-w 64 -h 32 -i . -b 1";
// An H.264 start code: a stream holds one before every unit, a text file none.
const std::string kStartCode("\0\0\0\1", 4);

// A folder of six frame-tagged recordings of kFrames pictures.
struct TaggedRecordings : Recordings {
  explicit TaggedRecordings(const std::string& name, int frames = kFrames) : Recordings(name, {}) {
    for (int n = 0; n < 6; ++n) makeTagged(n, frames, "-movflags +faststart");
  }
};

// Every panorama of the stream `file` shows frame k of every lens, k = 0 to frames - 1.
void expectEveryPanorama(const fs::path& file, int frames) {
  const auto shown = FrameTags::read(file, 64, 32);
  ASSERT_EQ(shown.size(), static_cast<size_t>(frames)) << file;
  for (size_t k = 0; k < shown.size(); ++k)
    for (int lens = 0; lens < 6; ++lens)
      EXPECT_EQ(shown[k][lens], static_cast<int>(k % FrameTags::kCycle)) << "panorama " << k << ", lens " << lens;
}

// The log lines of `text` (those of the log's own layout), in order.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(" INFO  ") != std::string::npos || line.find(" ERROR ") != std::string::npos) lines.push_back(line);
  return lines;
}

// A line that `text` holds more than once, or "" (every log line carries its own microsecond).
std::string repeatedLine(const std::string& text) {
  std::set<std::string> seen;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && !seen.insert(line).second) return line;
  return "";
}

struct StreamCase {
  const char* name;
  const char* out;   // the -o value
  const char* sink;  // where the shell sends standard output
};

class StandardOutputIsTheOutput : public ::testing::TestWithParam<StreamCase> {};

// An output that is standard output, under any name, holds the stream alone: the log's lines
// (and whatever else would go to standard output) go to standard error, each once, and the
// stream decodes to every panorama in order, into a file or down a pipe.
TEST_P(StandardOutputIsTheOutput, HoldsTheStreamAlone) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const StreamCase& c = GetParam();
  TaggedRecordings rec(std::string("stdout_out_") + c.name);
  const Outcome r =
      runIn(rec.dir(), "{ " + kStitcher + " " + kArgs + " -o " + c.out + " 2> err.txt; echo $? > status; } " + c.sink);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string err = readText(rec.dir() / "err.txt");
  EXPECT_EQ(readText(rec.dir() / "status"), "0\n") << err;
  const std::string stream = readText(rec.dir() / "pano.h264");
  for (const char* text : {" INFO  ", "ERROR", "init time", "libx264"})
    EXPECT_EQ(stream.find(text), std::string::npos) << text;
  expectEveryPanorama(rec.dir() / "pano.h264", kFrames);
  const std::string log = readText(rec.dir() / "log");
  EXPECT_EQ(logLines(err), logLines(log)) << err;
  EXPECT_NE(lastLine(log).find(kMainExit + c.out), std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardOutputIsTheOutput,
                         ::testing::Values(StreamCase{"DevStdoutIntoAFile", "/dev/stdout", "> pano.h264"},
                                           StreamCase{"DevStdoutIntoAPipe", "/dev/stdout", "| cat > pano.h264"},
                                           StreamCase{"ProcSelfFd1", "/proc/self/fd/1", "> pano.h264"},
                                           // The file itself, which > also opened.
                                           StreamCase{"TheFileOfTheRedirection", "pano.h264", "> pano.h264"}),
                         ByName());

// `text` with each "{stitcher}" replaced by `program` (a word of a command line: the built
// program unless given) and `args`. A nested shell takes them as its arguments ("$0" "$@").
std::string withStitcher(std::string text, const std::string& args, const std::string& program = kStitcher) {
  const std::string call = program + " " + args;
  for (size_t at; (at = text.find("{stitcher}")) != std::string::npos;) text.replace(at, 10, call);
  return text;
}

// A copy of the program in the folder of `rec`, as a word of a command line; the folder, the
// copy and the recordings are opened to every user (the folder is the row's own, under the
// system's temporary folder, and goes with the row). A row that runs the program as another
// user runs this copy: that user may not reach the build tree (a checkout in a home folder of
// mode 0700, or under one).
std::string reachableCopy(const Recordings& rec) {
  const fs::path program = rec.dir() / "program" / "stitcher";
  fs::create_directories(program.parent_path());
  fs::copy_file(ORV_STITCHER, program, fs::copy_options::overwrite_existing);
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& p : {rec.dir(), program.parent_path(), program}) fs::permissions(p, open);
  for (int n = 0; n < 6; ++n)
    if (fs::exists(rec.path(n)))
      fs::permissions(rec.path(n), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  return shellQuoted(program.string());
}

// The inode of `file`, or 0.
ino_t inodeOf(const fs::path& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct InheritedCase {
  const char* name;
  const char* prior;    // what g.bin holds before the command, nullptr: no g.bin
  const char* command;  // the shell command around {stitcher}, which writes g.bin
  const char* head;     // what g.bin holds before the stream
  const char* tail;     // and after it
};

class InheritedDescriptorAsTheOutput : public ::testing::TestWithParam<InheritedCase> {};

// An output that names an inherited descriptor (standard output, /dev/fd/N) is written through
// that descriptor as it is: at its position and in its append mode, so that what the file held
// and what others write around the run stay in place, in the same file; the stream between
// decodes to every panorama.
TEST_P(InheritedDescriptorAsTheOutput, IsWrittenAsItIs) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const InheritedCase& c = GetParam();
  TaggedRecordings rec(std::string("inherited_") + c.name, kFrames);
  const fs::path file = rec.dir() / "g.bin";
  if (c.prior) std::ofstream(file, std::ios::binary) << c.prior;
  const ino_t before = inodeOf(file);
  const Outcome r = runIn(rec.dir(), withStitcher(c.command, kArgs));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string log = readText(rec.dir() / "log");
  EXPECT_EQ(readText(rec.dir() / "status"), "0\n") << log;
  if (c.prior) {
    EXPECT_EQ(inodeOf(file), before) << "the file behind the descriptor was replaced";
  }
  const std::string bytes = readText(file), head = c.head, tail = c.tail;
  ASSERT_GE(bytes.size(), head.size() + tail.size());
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  const std::string stream = bytes.substr(head.size(), bytes.size() - head.size() - tail.size());
  EXPECT_EQ(stream.find(" INFO  "), std::string::npos) << "log lines in the stream";
  std::ofstream(rec.dir() / "stream.h264", std::ios::binary) << stream;
  expectEveryPanorama(rec.dir() / "stream.h264", kFrames);
  EXPECT_NE(lastLine(log).find(kMainExit), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InheritedDescriptorAsTheOutput,
    ::testing::Values(
        InheritedCase{"AppendedToStandardOutput", "PRIOR\n",
                      "{ {stitcher} -o /dev/stdout 2> err.txt; echo $? > status; } >> g.bin", "PRIOR\n", ""},
        InheritedCase{"BetweenHeaderAndTrailer", nullptr,
                      "{ echo HEADER; {stitcher} -o /dev/stdout 2> err.txt; echo $? > status; echo TRAILER; } > g.bin",
                      "HEADER\n", "TRAILER\n"},
        InheritedCase{"DevFdAppended", "PRIOR\n", "{ {stitcher} -o /dev/fd/3 > err.txt 2>&1; echo $? > status; } 3>> g.bin",
                      "PRIOR\n", ""}),
    ByName());

// The rows run as an unprivileged user need root to become one, and that user must reach the
// program (the copy of reachableCopy) and the recordings: as the rows do, the probe runs the
// program as that user through a shell, in the folder of the recordings.
constexpr const char* kAsNobody =
    "[ $(id -u) = 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups "
    "sh -c 'test -r origin_0.mp4 && exec \"$0\" \"$@\"' {stitcher}";

struct KeptCase {
  const char* name;
  const char* needs;   // a shell command that must succeed for the row to run, else it is skipped;
                       // {stitcher} in it is the program asked for its usage text
  const char* setup;   // makes out.h264 (or what -o names) and what it carries
  const char* runner;  // the shell command around {stitcher}, run in the folder
  const char* result;  // the file that holds the stream afterwards
  const char* check;   // a shell command whose output must be `expected`
  const char* expected;
};

class ExistingOutputKeepsWhatItCarries : public ::testing::TestWithParam<KeptCase> {};

// An existing output is written in place: the run completes, and the file is the same file to
// everyone who had it before, with its owner, mode, ACL, extended attributes and other names,
// written by whoever may write it (another user's writable file in a sticky folder) and wherever
// it is mounted.
TEST_P(ExistingOutputKeepsWhatItCarries, AfterTheRun) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const KeptCase& c = GetParam();
  TaggedRecordings rec(std::string("kept_") + c.name, kFrames);
  const std::string program = reachableCopy(rec);
  const Outcome can = runIn(rec.dir(), withStitcher(c.needs, "--help > /dev/null", program));
  if (can.status != 0) GTEST_SKIP() << "needs: " << c.needs << "\n" << can.output;
  const Outcome setup = runIn(rec.dir(), c.setup + std::string(" && stat -c %i ") + c.result + " > inode");
  ASSERT_EQ(setup.status, 0) << setup.output;
  const Outcome r = runIn(rec.dir(), withStitcher(c.runner, "-w 64 -h 32 -b 1", program));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(lastLine(r.output).find(kMainExit), std::string::npos) << r.output;
  expectEveryPanorama(rec.dir() / c.result, kFrames);
  const Outcome same = runIn(rec.dir(), "[ $(stat -c %i " + std::string(c.result) + ") = $(cat inode) ] && " + c.check);
  EXPECT_EQ(same.output, c.expected) << "status " << same.status;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExistingOutputKeepsWhatItCarries,
    ::testing::Values(
        // A denying ACL entry, a user attribute, a mode and a second hard link.
        KeptCase{"AclAttributeModeAndLinks", "touch probe && setfattr -n user.probe -v 1 probe && setfacl -m u:65534:r probe",
                 "printf old > out.h264 && chmod 0640 out.h264 && setfacl -m u:65534:--- out.h264 && "
                 "setfattr -n user.note -v kept out.h264 && ln out.h264 other.h264",
                 "{stitcher} -i . -o out.h264", "out.h264",
                 "getfacl -cpn out.h264 | grep ^user:65534; getfattr --only-values -n user.note out.h264; echo; "
                 "stat -c \"%a %h\" out.h264; cmp out.h264 other.h264 && echo same content",
                 "user:65534:---\nkept\n640 2\nsame content\n"},
        // Another user's writable file in a sticky folder, written by an unprivileged user, who
        // may write it but may not replace it.
        KeptCase{"AnotherUsersFileInAStickyFolder", kAsNobody,
                 "mkdir shared && chmod 1777 shared && printf old > shared/out.h264 && chown 1:1 shared/out.h264 && "
                 "chmod 0666 shared/out.h264",
                 "cd shared && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'exec \"$0\" \"$@\"' "
                 "{stitcher} -i .. -o out.h264",
                 "shared/out.h264", "stat -c \"%u:%g %a\" shared/out.h264", "1:1 666\n"},
        // A file bind-mounted over another name, as a container's volume.
        KeptCase{"BindMounted", "touch a b && unshare -m sh -c \"mount --bind a b\"", "printf old > host.h264 && touch out.h264",
                 "unshare -m sh -c 'mount --bind host.h264 out.h264 && \"$0\" \"$@\" -i . -o out.h264' {stitcher}",
                 "host.h264",
                 "echo kept", "kept\n"}),
    ByName());

struct NoRoomCase {
  const char* name;
  const char* needs;   // as in KeptCase
  const char* setup;
  const char* runner;  // the shell command around {stitcher}, run in the folder; it leaves the
                       // old file's content in "kept"
  const char* reason;  // of the write that failed
};

class NoRoomForTheFirstPanorama : public ::testing::TestWithParam<NoRoomCase> {};

// An existing file written in place keeps its old content until the first panorama is known to
// fit: where it does not (a full file system, the file size limit), the run fails with the old
// file as it was, however it could be written.
TEST_P(NoRoomForTheFirstPanorama, LeavesTheOldFileAsItWas) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const NoRoomCase& c = GetParam();
  // A busy picture at 256 x 128: a first panorama of several file system blocks.
  Recordings rec(std::string("no_room_") + c.name, {2, 2, 2, 2, 2, 2});
  const std::string program = reachableCopy(rec);
  const Outcome can = runIn(rec.dir(), withStitcher(c.needs, "--help > /dev/null", program));
  if (can.status != 0) GTEST_SKIP() << "needs: " << c.needs << "\n" << can.output;
  const Outcome setup = runIn(rec.dir(), c.setup);
  ASSERT_EQ(setup.status, 0) << setup.output;
  const Outcome r = runIn(rec.dir(), withStitcher(c.runner, rec.inShell("-w 256 -h 128 -b 20 -i {dir}"), program));
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find(std::string("small/out.h264: ") + c.reason), std::string::npos) << r.output;
  EXPECT_NE(lastLine(r.output).find("ERROR run failed, 0 panoramas written to "), std::string::npos) << r.output;
  EXPECT_EQ(readText(rec.dir() / "kept"), "old content");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NoRoomForTheFirstPanorama,
    ::testing::Values(
        // A small file system with neither a free inode nor a free block.
        NoRoomCase{"FullFileSystem", "mkdir probe && unshare -m sh -c \"mount -t tmpfs -o size=64k none probe\"",
                   "mkdir small",
                   "unshare -m sh -c 'mount -t tmpfs -o size=64k,nr_inodes=3 none small && printf \"old content\" > "
                   "small/out.h264 && { head -c 1048576 /dev/zero > small/fill 2>/dev/null; true; } && "
                   "{ \"$0\" \"$@\" -o small/out.h264; s=$?; cat small/out.h264 > kept; exit $s; }' {stitcher}",
                   "No space left on device"},
        // The file size limit, for a user who may write the file but not its folder.
        NoRoomCase{"FileSizeLimitInAFolderTheUserCannotWrite", kAsNobody,
                   "mkdir small home && printf \"old content\" > small/out.h264 && chown 65534 small/out.h264 home",
                   "cd home && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'ulimit -f 8; exec \"$0\" \"$@\" -o "
                   "../small/out.h264' {stitcher}; s=$?; cat ../small/out.h264 > ../kept; exit $s",
                   "File too large"}),
    ByName());

// /dev/tty without a controlling terminal (under setsid, cron, a service) refuses at once: the
// run fails with that reason, not after the stall limit as a FIFO without a reader would.
TEST(TerminalAsTheOutput, WithoutAControllingTerminalIsRefusedAtOnce) {
  Recordings rec("tty_out", {2, 2, 2, 2, 2, 2});
  const Outcome r = runIn(rec.dir(), "ORV_STALL_LIMIT_MS=30000 setsid -w " + kStitcher + " " + kArgs + " -o /dev/tty < /dev/null");
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("ERROR output file open error: /dev/tty: No such device or address"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("no reader"), std::string::npos) << r.output;
  EXPECT_NE(lastLine(r.output).find("ERROR run failed, 0 panoramas written to /dev/tty"), std::string::npos) << r.output;
}

struct UnopenableCase {
  const char* name;
  const char* needs;   // as in KeptCase
  const char* setup;
  const char* runner;  // the shell command around {stitcher}, run in the folder
  const char* log;     // the folder the run writes ./log in
  const char* error;   // the one ERROR line
};

class OutputThatCannotBeOpened : public ::testing::TestWithParam<UnopenableCase> {};

// An output that cannot be opened for writing is refused with the other settings, before any
// recording opens: one ERROR line names it and the reason, then the count line; ./log holds
// both, and nothing is created.
TEST_P(OutputThatCannotBeOpened, IsRefusedBeforeAnythingOpens) {
  const UnopenableCase& c = GetParam();
  Recordings rec(std::string("unopenable_") + c.name, {});
  const std::string program = reachableCopy(rec);
  const Outcome can = runIn(rec.dir(), withStitcher(c.needs, "--help > /dev/null", program));
  if (can.status != 0) GTEST_SKIP() << "needs: " << c.needs << "\n" << can.output;
  const Outcome setup = runIn(rec.dir(), c.setup);
  ASSERT_EQ(setup.status, 0) << setup.output;
  const Outcome r = runIn(rec.dir(), withStitcher(c.runner, rec.inShell("-w 64 -h 32 -b 1 -i {dir}"), program));
  EXPECT_EQ(r.status, 255) << r.output;
  std::vector<std::string> errors;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("ERROR ", 0) == 0) errors.push_back(line);
  EXPECT_EQ(errors, std::vector<std::string>{c.error}) << r.output;
  EXPECT_EQ(lastLine(r.output), "run failed, 0 panoramas written") << r.output;
  const fs::path log = rec.dir() / c.log / "log";
  EXPECT_TRUE(refusedBeforeOpening(log.parent_path())) << readText(log);
  EXPECT_NE(readText(log).find(c.error + 5), std::string::npos) << readText(log);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutputThatCannotBeOpened,
    ::testing::Values(
        UnopenableCase{"FolderMissing", "true", "true", "{stitcher} -o nodir/out.h264", ".",
                       "ERROR -o nodir/out.h264: No such file or directory (the folder it would be created in does not "
                       "exist)"},
        UnopenableCase{"Directory", "true", "mkdir adir", "{stitcher} -o adir", ".", "ERROR -o adir: Is a directory"},
        UnopenableCase{"UnderAFile", "true", "touch afile", "{stitcher} -o afile/out.h264", ".",
                       "ERROR -o afile/out.h264: Not a directory"},
        // Refused to root as well.
        UnopenableCase{"ReadOnlyFileSystem", "mkdir probe && unshare -m sh -c \"mount -t tmpfs -o ro none probe\"",
                       "mkdir rofs",
                       "unshare -m sh -c 'mount -t tmpfs -o ro none rofs && exec \"$0\" \"$@\" -o rofs/out.h264' "
                       "{stitcher}",
                       ".", "ERROR -o rofs/out.h264: Read-only file system"},
        UnopenableCase{"FolderTheUserCannotWrite",
                       "[ $(id -u) = 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups {stitcher}",
                       "mkdir home locked && chown 65534 home && chmod 0555 locked",
                       "cd home && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'exec \"$0\" \"$@\" -o "
                       "../locked/out.h264' {stitcher}",
                       "home", "ERROR -o ../locked/out.h264: Permission denied"}),
    ByName());

struct RefusedCase {
  const char* name;
  const char* setup;                // a shell command run in the folder first
  const char* args;                 // the command line, redirections of descriptors other than 1 and 2 included
  std::vector<std::string> errors;  // the ERROR lines on standard error, in order, without "ERROR "
  const char* kept;                 // a file (or a name where none is) that the run must leave as it was
  bool logged;                      // ./log holds the refusal; else the run leaves ./log alone
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedRun : public ::testing::TestWithParam<RefusedCase> {};

// A command line is checked whole before anything opens: every fault is named at once, the
// output's among them, each on an ERROR line (without a time) on standard error; standard output
// gets the count line, last. ./log holds the same lines in the log's shape, unless ./log is one
// of the recordings, under whatever name: a refused run writes nothing into a file it was given
// to read, and creates nothing.
TEST_P(RefusedRun, NamesEveryFaultAtOnceAndLeavesItsFilesAlone) {
  const RefusedCase& c = GetParam();
  Recordings rec(std::string("refused_") + c.name, {});
  const Outcome setup = runIn(rec.dir(), std::string("touch stdout.txt stderr.txt && ") + c.setup);
  ASSERT_EQ(setup.status, 0) << setup.output;
  const auto listing = [&rec] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(rec.dir())) names.insert(entry.path().filename().string());
    return names;
  };
  std::set<std::string> before = listing();
  const bool kept_there = fs::exists(fs::symlink_status(rec.dir() / c.kept));
  const std::string kept = readText(rec.dir() / c.kept);
  const Outcome r = runIn(rec.dir(), kStitcher + " " + c.args + " > stdout.txt 2> stderr.txt");
  EXPECT_EQ(r.status, 255) << r.output;
  const std::string out = readText(rec.dir() / "stdout.txt"), err = readText(rec.dir() / "stderr.txt");
  std::vector<std::string> errors;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) errors.push_back(line);
  std::vector<std::string> expected;
  for (const std::string& e : c.errors) expected.push_back("ERROR " + e);
  EXPECT_EQ(errors, expected) << err;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_EQ(lastLine(out), "run failed, 0 panoramas written") << out;
  EXPECT_EQ(fs::exists(fs::symlink_status(rec.dir() / c.kept)), kept_there) << c.kept;
  EXPECT_EQ(readText(rec.dir() / c.kept), kept) << c.kept;
  if (c.logged) {
    EXPECT_TRUE(refusedBeforeOpening(rec.dir())) << readText(rec.dir() / "log");
    std::vector<std::string> logged;
    for (const std::string& line : errorLines(readText(rec.dir() / "log"))) {
      const size_t at = line.find(" ERROR ") + 7;
      logged.push_back(line.substr(at, line.rfind(' ') - at));
    }
    expected = c.errors;
    expected.push_back("run failed, 0 panoramas written");
    EXPECT_EQ(logged, expected);
    before.insert("log");
  }
  EXPECT_EQ(listing(), before) << "the refused run created or removed a file";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedRun,
    ::testing::Values(
        RefusedCase{"WidthAndADirectory", "mkdir adir", "-w 15 -h 32 -i . -o adir -b 1",
                    {"-w 15: the panorama width must be an even number of pixels from 16 to 16384", "-o adir: Is a directory"},
                    "adir", true},
        RefusedCase{"UnknownOptionAndAMissingFolder", "true", "-x -w 64 -h 32 -i . -o nodir/out.h264 -b 1",
                    {"-x: unknown option (the options are -w, -h, -i, -o and -b)",
                     "-o nodir/out.h264: No such file or directory (the folder it would be created in does not exist)"},
                    "nodir", true},
        // A file the claim of the output would create is removed again.
        RefusedCase{"WidthAndANewOutput", "true", "-w 15 -h 32 -i . -o out.h264 -b 1",
                    {"-w 15: the panorama width must be an even number of pixels from 16 to 16384"}, "out.h264", true},
        RefusedCase{"DescriptorNotOpen", "true", "-w 64 -h 32 -i . -o /dev/fd/7 -b 1 7>&-",
                    {"-o /dev/fd/7: descriptor 7 is not open (the program was started without it)"}, "out.h264", true},
        RefusedCase{"LinkToADescriptorNotOpen", "ln -s /dev/fd/7 link.h264", "-w 64 -h 32 -i . -o link.h264 -b 1 7>&-",
                    {"-o link.h264: descriptor 7 is not open (the program was started without it)"}, "link.h264", true},
        RefusedCase{"LogIsALinkToARecording", "printf recording > origin_1.mp4 && ln -s origin_1.mp4 log",
                    "-w 64 -h 32 -i . -o out.h264 -b 1",
                    {"./log: the log file is one of the input recordings, ./origin_1.mp4, under another name"},
                    "origin_1.mp4", false},
        RefusedCase{"LogIsAHardLinkToARecording", "printf recording > origin_1.mp4 && ln origin_1.mp4 log",
                    "-w 15 -h 32 -i . -o out.h264 -b 1",
                    {"-w 15: the panorama width must be an even number of pixels from 16 to 16384",
                     "./log: the log file is one of the input recordings, ./origin_1.mp4, under another name"},
                    "origin_1.mp4", false},
        // The log would create the recording through the link.
        RefusedCase{"LogIsALinkToAMissingRecording", "ln -s origin_5.mp4 log", "-w 64 -h 32 -i . -o out.h264 -b 1",
                    {"./log: the log file is one of the input recordings, ./origin_5.mp4, under another name"},
                    "origin_5.mp4", false}),
    ByName());

struct ErrorCase {
  const char* name;
  const char* out;         // the -o value
  const char* redirects;   // of the run's standard output and error
  bool refused;            // else the run is complete
};

class StandardErrorAsTheOutput : public ::testing::TestWithParam<ErrorCase> {};

// FFmpeg and the encoder write to standard error: an output that is standard error (also as
// the standard output that standard error shares) is refused before anything opens, with an
// ERROR naming -o. The null device keeps nothing and is accepted in every place.
TEST_P(StandardErrorAsTheOutput, IsRefusedButTheNullDeviceIsNot) {
  const ErrorCase& c = GetParam();
  if (!c.refused) SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  TaggedRecordings rec(std::string("stderr_out_") + c.name);
  const Outcome r = rec.stitch(kArgs + " -o " + c.out + " " + c.redirects);
  const std::string file = readText(rec.dir() / "pano.h264");  // where a redirection sent a stream
  if (!c.refused) {
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string log = readText(rec.dir() / "log");
    EXPECT_NE(lastLine(log).find(kMainExit + c.out), std::string::npos)
        << log;
    return;
  }
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE((r.output + file).find(std::string("ERROR -o ") + c.out + ": the output file is standard error"),
            std::string::npos)
      << r.output << file;
  EXPECT_EQ(file.find(kStartCode), std::string::npos) << "a stream was written";
  EXPECT_TRUE(refusedBeforeOpening(rec.dir())) << readText(rec.dir() / "log");
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardErrorAsTheOutput,
                         ::testing::Values(ErrorCase{"DevStderr", "/dev/stderr", "2> pano.h264", true},
                                           ErrorCase{"TheFileOfTheRedirection", "pano.h264", "2> pano.h264", true},
                                           ErrorCase{"StandardOutputSharedWithStandardError", "/dev/stdout",
                                                     "> pano.h264 2>&1", true},
                                           ErrorCase{"NullEverywhere", "/dev/null", "> /dev/null 2> /dev/null", false},
                                           ErrorCase{"NullStandardOutput", "/dev/stdout", "> /dev/null 2> /dev/null", false},
                                           ErrorCase{"NullStandardError", "/dev/stderr", "2> /dev/null", false}),
                         ByName());

struct ClosedAtStart {
  const char* name;
  const char* out;       // the -o value
  const char* closing;   // the shell's redirection that closes a standard stream
};

class StandardStreamClosedAtStart : public ::testing::TestWithParam<ClosedAtStart> {};

// A standard stream closed at start (as daemons and launchers start programs) is the null
// device for the run: ./log holds each line once, and neither the libraries' messages nor the
// stream land in it; an output named after the closed standard output is the null device too.
TEST_P(StandardStreamClosedAtStart, IsTheNullDevice) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const ClosedAtStart& c = GetParam();
  TaggedRecordings rec(std::string("closed_") + c.name);
  const Outcome r = rec.stitch(kArgs + " -o " + c.out + " " + c.closing);
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string log = readText(rec.dir() / "log");
  EXPECT_EQ(repeatedLine(log), "");
  for (const std::string& text : {std::string("libx264"), kStartCode})
    EXPECT_EQ(log.find(text), std::string::npos) << text;
  EXPECT_NE(lastLine(log).find(kMainExit + c.out), std::string::npos)
      << log;
  if (std::string(c.out) == "out.h264") {
    expectEveryPanorama(rec.dir() / "out.h264", kFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardStreamClosedAtStart,
                         ::testing::Values(ClosedAtStart{"Input", "out.h264", "<&-"},
                                           ClosedAtStart{"Output", "out.h264", ">&-"},
                                           ClosedAtStart{"Error", "out.h264", "2>&-"},
                                           ClosedAtStart{"OutputAsTheOutput", "/proc/self/fd/1", ">&-"}),
                         ByName());

struct SecondRunCase {
  const char* name;
  size_t existing;      // bytes of an output file there before the first run, 0 none
  const char* writer;   // the writer of lens 5 (it ends once the file "go" is there)
  bool replaced;        // the first run is held once its stream has taken the old file's place
};

class SecondRun : public ::testing::TestWithParam<SecondRunCase> {};

// A first run held (its lens 5 a FIFO whose writer waits) holds its output: a second run on it,
// by the same name or another, is refused before anything opens, with an ERROR naming the file,
// and leaves it alone; the first run, let go on, writes every panorama. It holds the file
// before its first panorama (a new file, an existing one) and after its stream took the old
// content's place.
TEST_P(SecondRun, IsRefusedWhileTheFirstHoldsTheOutput) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const SecondRunCase& c = GetParam();
  TaggedRecordings rec(std::string("second_run_") + c.name, 20);
  const fs::path out = rec.dir() / "out.h264";
  const std::string before = olderFile(c.existing);
  if (c.existing > 0) std::ofstream(out, std::ios::binary) << before;
  fs::create_symlink("out.h264", rec.dir() / "alias.h264");
  Fifo fifo(rec, 5, c.writer);
  Launched first(rec.dir(), {"-w", "64", "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
                 {"ORV_STALL_LIMIT_MS=600000"});
  const auto alive = [&] { return kill(first.pid(), 0) == 0; };
  if (c.replaced) {
    ASSERT_TRUE(waitForText(out, kStartCode, 1, alive)) << first.output();
  } else {
    // The output is taken before the log starts.
    ASSERT_TRUE(waitForText(rec.dir() / "log", "INFO  demux url:", 5, alive)) << first.output();
  }
  for (const char* name : {"out.h264", "alias.h264"}) {
    const Outcome second = rec.stitch(kArgs + " -o " + name);
    EXPECT_EQ(second.status, 255) << second.output;
    EXPECT_NE(second.output.find(std::string("ERROR -o ") + name + ": another run writes this file"), std::string::npos)
        << second.output;
    EXPECT_NE(lastLine(second.output).find("run failed, 0 panoramas written"), std::string::npos) << second.output;
  }
  ASSERT_TRUE(fs::exists(out)) << "the output was removed";
  if (!c.replaced) {
    EXPECT_EQ(readText(out), before);
  }
  // Lens 5 goes on to its end.
  std::ofstream(rec.dir() / "go") << "";
  const int status = first.wait();
  const std::string log = readText(rec.dir() / "log");
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(lastLine(log).find("INFO  main exit, 20 panoramas written to out.h264"), std::string::npos) << log;
  expectEveryPanorama(out, 20);
  EXPECT_EQ(leftBeside(rec.dir(), "out.h264"), "");
}

// The writer of lens 5 waits for the file "go" before it sends (the first run waits inside the
// open of its recordings), or sends the whole recording and waits for "go" before it ends (the
// first run waits for the end of lens 5 with its panoramas stitched).
constexpr const char* kWaitsToSend = "while [ ! -e go ]; do sleep 0.05; done; cat real_5.mp4; exit";
constexpr const char* kWaitsToEnd = "cat real_5.mp4; while [ ! -e go ]; do sleep 0.05; done; exit";
INSTANTIATE_TEST_SUITE_P(Rows, SecondRun,
                         ::testing::Values(SecondRunCase{"NewFile", 0, kWaitsToSend, false},
                                           SecondRunCase{"ExistingFile", 3000, kWaitsToSend, false},
                                           SecondRunCase{"AfterTheFirstPanorama", 3000, kWaitsToEnd, true}),
                         ByName());

// A socket cannot be opened as a file: it is refused before anything opens, not waited on as a
// FIFO without a reader, and left as it is.
TEST(SocketAsTheOutput, IsRefusedAtOnce) {
  Recordings rec("socket_out", {});
  const fs::path path = rec.dir() / "s.sock";
  const orv_test::ListeningSocket listening(path.string());
  ASSERT_TRUE(listening.ok());
  const Outcome r = rec.stitch(kArgs + " -o s.sock");
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("ERROR -o s.sock: the output is a socket, which cannot be opened as a file"), std::string::npos)
      << r.output;
  EXPECT_NE(lastLine(r.output).find("run failed, 0 panoramas written"), std::string::npos) << r.output;
  EXPECT_TRUE(refusedBeforeOpening(rec.dir())) << readText(rec.dir() / "log");
  EXPECT_TRUE(fs::is_socket(path));
}

// Where the stream of a destination row goes, and where the run's standard output is.
enum class Sink {
  PipeOnFd3,       // -o /dev/fd/3: a pipe of one page
  PipeOnStdout,    // -o /dev/stdout: standard output is such a pipe
  SocketOnStdout,  // -o /dev/stdout: standard output is a socket with the smallest send buffer
  NullStdout,      // -o /dev/stdout: standard output is the null device
  ClosedStdout,    // -o /dev/stdout: standard output is closed
  DanglingLink,    // -o out.h264, a symbolic link to vol/pano.h264: vol/ exists, pano.h264 not
  NamedFifo,       // -o out.fifo: a FIFO of one page that the test opened for reading
  StderrFull,      // -o /dev/stdout: standard output is the file pano.h264, and standard error (where
                   // the log lines and FFmpeg's and the encoder's messages go) a pipe of one page
                   // that the test filled before the run and reads only once the run has ended
                   // (with a signal: once the run has stopped and its count line is in ./log)
};

// What the test's end of the pipe, FIFO or socket takes while the run goes on.
enum class Reader {
  Nothing,          // nothing, until the run has ended
  Slowly,           // a few bytes at a time, never pausing, for longer than the stall limit, once
                    // the sink is full; then all, to the end of the stream
  LeavesAfterStop,  // kWholeBeforeLeaving panoramas and the start of the next, then SIGTERM; once
                    // the program has taken it, the test closes its end
  IdleAfterStop,    // byte by byte, kWholeBeforeLeaving panoramas and the start of the next (each is
                    // more than the sink holds: the writer waits inside it), then a byte at a time
                    // (so that the run does not stall before the stop), SIGINT, and once the
                    // program has taken the stop nothing, until the run has ended; then all
  SlowlyAcrossStop, // once the sink is full, 200 bytes every 0.1 s (2 KB/s: a pipe of one page has
                    // room again only every 2 s), never pausing, with SIGINT at the start, to the
                    // end of the stream
};

// The panoramas that a reader which leaves after the stop takes whole.
constexpr int kWholeBeforeLeaving = 3;

struct DestinationCase {
  const char* name;
  Sink sink;
  int frames;           // of each recording: frame-tagged pictures, or for more than kFrames FFmpeg's
                        // test pattern, whose panoramas hold more than a pipe of one page
  bool lens_missing;    // origin_5.mp4 is not there: the run fails before its first panorama
  int status;           // exit status
  const char* error;    // the ERROR line's text after "ERROR " (followed by the limit where a reader
                        // took nothing), nullptr for none
  Reader reader = Reader::Nothing;
  // Not 0: lens 5 never ends (its writer holds its FIFO open after the recording), and this
  // signal comes once the run stitches.
  int sig = 0;
  // Panoramas of 512 by 256 at 8 Mbit/s, each more than the sink holds (else 64 by 32 at 1 Mbit/s,
  // each less than a page).
  bool large = false;
};

// The bytes waiting to be read at the test's end `fd` of a pipe, FIFO or socket.
int waitingAt(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

class StreamDestination : public ::testing::TestWithParam<DestinationCase> {};

// The stream follows one rule whatever it is written to. A pipe or a socket handed over (as
// /dev/fd/N or standard output, in blocking mode) that takes nothing fails the run after the
// stall limit, as a named FIFO does, and its reader holds exactly the panoramas counted (and
// at most part of the next one). A reader that takes a few bytes at a time takes something,
// though its pipe, FIFO or socket has no room yet: the run waits for it and ends complete. A
// reader that leaves after the stop ends the writing: the run ends as stopped, and counts the
// panoramas the reader took whole. With -o /dev/stdout the log lines go to standard error, also
// when standard output is the null device or closed, and a standard error that takes nothing
// (where FFmpeg and the encoder write too) holds neither the run nor its stop. A symbolic link
// whose target is missing is followed to where the file is created, as a shell's > does; the
// file is then kept or removed as a file the run created. The run's standard error goes to
// stitcher.err (and its standard output too, where that is not the row's sink).
TEST_P(StreamDestination, FollowsOneRule) {
  SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  const DestinationCase& c = GetParam();
  const std::string name = std::string("destination_") + c.name;
  std::optional<TaggedRecordings> tagged;
  std::optional<Recordings> pattern;
  if (c.frames > kFrames) {
    pattern.emplace(name, std::vector<int>(6, c.frames));
  } else {
    tagged.emplace(name, c.frames);
  }
  const Recordings& rec = pattern ? *pattern : *tagged;
  if (c.lens_missing) fs::remove(rec.path(5));
  std::optional<Fifo> held;
  if (c.sig) held.emplace(rec, 5, "cat real_5.mp4");
  const std::string out = c.sink == Sink::PipeOnFd3      ? "/dev/fd/3"
                          : c.sink == Sink::DanglingLink ? "out.h264"
                          : c.sink == Sink::NamedFifo    ? "out.fifo"
                                                         : "/dev/stdout";
  if (c.sink == Sink::DanglingLink) {
    fs::create_directory(rec.dir() / "vol");
    fs::create_symlink("vol/pano.h264", rec.dir() / "out.h264");
  }
  // The test's end of the pipe, FIFO or socket, and the run's.
  int ours = -1, theirs = -1;
  if (c.sink == Sink::PipeOnFd3 || c.sink == Sink::PipeOnStdout || c.sink == Sink::StderrFull) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[0], F_SETPIPE_SZ, 4096);  // less than the run writes
    ours = fds[0];
    theirs = fds[1];
  } else if (c.sink == Sink::SocketOnStdout) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int smallest = 1;  // the kernel raises it to its least
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    ours = fds[0];
    theirs = fds[1];
  } else if (c.sink == Sink::NamedFifo) {
    const std::string fifo = (rec.dir() / "out.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ours = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ours, 0);
    fcntl(ours, F_SETPIPE_SZ, 4096);
  }
  if (c.sink == Sink::StderrFull) {
    // Full to the last byte, through an opening of its own that does not block (the run's end
    // keeps its mode).
    const int fill = ::open(("/proc/self/fd/" + std::to_string(theirs)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fill, 0);
    const std::string page(4096, '\1');
    while (::write(fill, page.data(), page.size()) > 0) {
    }
    while (::write(fill, page.data(), 1) > 0) {
    }
    ::close(fill);
    ASSERT_EQ(waitingAt(ours), 4096);
  }
  const std::string err = (rec.dir() / "stitcher.err").string();
  const std::string stream = (rec.dir() / "pano.h264").string();
  const Sink sink = c.sink;
  // A run held for its stop waits for its lens 5 without end. The stalling run's limit where a
  // reader takes nothing or little; elsewhere one that only a hang reaches (a reader that leaves
  // after the stop takes what it takes, then its end closes: the run meets no stall).
  // A reader idle after the stop is waited for the stall limit, and no longer.
  const bool stalls = ours >= 0 && !c.sig && c.reader != Reader::LeavesAfterStop && c.reader != Reader::SlowlyAcrossStop;
  const int limit_ms = stalls ? 1000 * stallingRunLimitS() : 600000;
  const std::string limit = std::to_string(limit_ms);
  const std::vector<std::string> args = c.large ? std::vector<std::string>{"-w", "512", "-h", "256", "-i", ".", "-o", out, "-b", "8"}
                                                : std::vector<std::string>{"-w", "64", "-h", "32", "-i", ".", "-o", out, "-b", "1"};
  Child run(rec.dir(), args, {"ORV_STALL_LIMIT_MS=" + limit},
            [sink, theirs, err, stream] {
              const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              if (fd < 0 || dup2(fd, 2) < 0) return false;
              switch (sink) {
                case Sink::PipeOnFd3: return dup2(theirs, 3) >= 0 && dup2(fd, 1) >= 0;
                case Sink::PipeOnStdout:
                case Sink::SocketOnStdout: return dup2(theirs, 1) >= 0;
                case Sink::NullStdout: {
                  const int null = ::open("/dev/null", O_WRONLY);
                  return null >= 0 && dup2(null, 1) >= 0;
                }
                case Sink::ClosedStdout: return ::close(1) == 0;
                case Sink::DanglingLink:
                case Sink::NamedFifo: return dup2(fd, 1) >= 0;
                case Sink::StderrFull: {
                  const int file = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  return file >= 0 && dup2(file, 1) >= 0 && dup2(theirs, 2) >= 0;
                }
              }
              return false;
            });
  if (theirs >= 0) ::close(theirs);
  const fs::path log_file = rec.dir() / "log";
  const auto alive = [&] { return kill(run.pid(), 0) == 0; };
  std::string got;  // what the test's end took while the run went on
  bool held_up = false;  // the test's reader was held up for half the stall limit
  auto take = [&](size_t most) {
    char chunk[4096];
    const ssize_t n = ::read(ours, chunk, std::min(most, sizeof chunk));
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
    return n;
  };
  if (c.reader == Reader::Slowly) {
    // The sink is full: the run has stitched more panoramas than it holds, and its writer waits.
    ASSERT_TRUE(waitForText(log_file, "blend time", 12, alive)) << readText(log_file);
    ASSERT_TRUE(waitForProcess(run.pid(), [&] { return waitingAt(ours) > 0; })) << readText(log_file);
    fcntl(ours, F_SETFL, O_NONBLOCK);
    // A few bytes at a time, far less than frees a page of the pipe or a buffer of the socket,
    // for longer than the stall limit.
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limit_ms * 3 / 2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto now = std::chrono::steady_clock::now();
      held_up |= now - last >= std::chrono::milliseconds(limit_ms / 2);
      last = now;
      take(4);
    }
    // Then all, to the end of the stream.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardS * timeoutScale());
    for (ssize_t n = 1; n != 0 && std::chrono::steady_clock::now() < guard;) {
      pollfd ready{ours, POLLIN, 0};
      poll(&ready, 1, 100);
      n = take(4096);
    }
  } else if (c.reader == Reader::IdleAfterStop) {
    // Byte by byte, up to the slice of the panorama after the whole ones: that one has begun, and
    // the writer waits inside it.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardS * timeoutScale());
    while (slicesIn(got) <= kWholeBeforeLeaving && std::chrono::steady_clock::now() < guard) {
      pollfd ready{ours, POLLIN, 0};
      if (poll(&ready, 1, 100) > 0 && take(1) <= 0) break;
    }
    ASSERT_EQ(slicesIn(got), kWholeBeforeLeaving + 1) << readText(log_file);
    fcntl(ours, F_SETFL, O_NONBLOCK);
    // A byte at a time until the program has taken the stop: the run does not stall before it,
    // and a byte frees no room for the writer.
    auto last = std::chrono::steady_clock::now();
    const auto trickle = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto now = std::chrono::steady_clock::now();
      held_up |= now - last >= std::chrono::milliseconds(limit_ms / 2);
      last = now;
      take(1);
    };
    run.signal(SIGINT);
    while (occurrences(readText(log_file), "INFO  stop requested") == 0 && alive() && std::chrono::steady_clock::now() < guard)
      trickle();
    // Then nothing until the run has ended (below).
  } else if (c.reader == Reader::SlowlyAcrossStop) {
    // The sink is full: the run has stitched more panoramas than it holds, and its writer waits.
    ASSERT_TRUE(waitForText(log_file, "blend time", 12, alive)) << readText(log_file);
    ASSERT_TRUE(waitForProcess(run.pid(), [&] { return waitingAt(ours) > 0; })) << readText(log_file);
    fcntl(ours, F_SETFL, O_NONBLOCK);
    run.signal(SIGINT);
    // 200 bytes every 0.1 s, to the end of the stream. A panorama not begun is left out after a
    // second in which the reader takes nothing (as the program sees it at its looks, every 50 ms):
    // a test's reader held up for 0.8 s between two takes proves nothing.
    auto last = std::chrono::steady_clock::now();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardS * timeoutScale());
    for (ssize_t n = 1; n != 0 && std::chrono::steady_clock::now() < guard;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto now = std::chrono::steady_clock::now();
      held_up |= now - last >= std::chrono::milliseconds(800);
      last = now;
      n = take(200);
    }
  } else if (c.reader == Reader::LeavesAfterStop) {
    // Byte by byte, up to the slice of the panorama after the whole ones: that one has begun.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardS * timeoutScale());
    while (slicesIn(got) <= kWholeBeforeLeaving && std::chrono::steady_clock::now() < guard) {
      pollfd ready{ours, POLLIN, 0};
      if (poll(&ready, 1, 100) > 0 && take(1) <= 0) break;
    }
    ASSERT_EQ(slicesIn(got), kWholeBeforeLeaving + 1) << readText(log_file);
    run.signal(SIGTERM);
    ASSERT_TRUE(taken(run.pid(), SIGTERM)) << readText(log_file);
    ::close(ours);
    ours = -1;
  }
  if (c.sig) {
    ASSERT_TRUE(waitForText(log_file, "blend time", 1, alive)) << readText(log_file);
    run.signal(c.sig);
    // The run has stopped and waits for its standard error to take the last lines: the test
    // reads it now, to its end.
    ASSERT_TRUE(waitForText(log_file, "INFO  stopped, ", 1, alive)) << readText(log_file);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardS * timeoutScale());
    for (ssize_t n = 1; n != 0 && std::chrono::steady_clock::now() < guard;) {
      pollfd ready{ours, POLLIN, 0};
      poll(&ready, 1, 100);
      n = take(4096);
    }
  }
  const int status = run.wait();
  if (held_up) GTEST_SKIP() << "the test's reader was held up for half the time the program waits for it";
  const std::string log = readText(log_file);
  const std::string text = readText(err);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), c.status) << log;
  if (c.sink != Sink::StderrFull) {
    // Standard error holds every log line, the count line last.
    EXPECT_EQ(logLines(text), logLines(log)) << text;
  }
  const std::string last = lastLine(log);
  const std::string counted = c.status == 0 ? "INFO  main exit, " : c.status == 255 ? "ERROR run failed, " : "INFO  stopped, ";
  const size_t at = last.find(counted);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(last.find(" written to " + out), std::string::npos) << last;
  const int written = std::atoi(last.c_str() + at + counted.size());
  if (c.error) {
    // A reader that took nothing is named with the limit.
    const std::string error = std::string(c.error) + (ours >= 0 ? std::to_string(limit_ms / 1000) + " s" : "");
    EXPECT_NE(log.find("ERROR " + error), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  }
  if (c.sink == Sink::StderrFull) {
    if (c.sig) {
      // Standard error, read once the run had stopped, got the log's lines in their order (a
      // note counts those it missed while it took nothing), the count line last.
      EXPECT_GT(written, 0) << last;
      got.erase(std::remove(got.begin(), got.end(), '\1'), got.end());
      const auto lines = logLines(log);
      size_t next = 0;
      std::istringstream read(got);
      for (std::string line; std::getline(read, line);) {
        if (line.find(" INFO  ") == std::string::npos || line.find("standard error missed ") != std::string::npos)
          continue;
        while (next < lines.size() && lines[next] != line) ++next;
        ASSERT_LT(next, lines.size()) << "not a line of ./log, or out of its order: " << line;
        ++next;
      }
      EXPECT_EQ(lastLine(got), last) << got;
    } else {
      // Nothing got into standard error, which took nothing: the run ended without it.
      EXPECT_EQ(written, c.frames) << last;
      EXPECT_EQ(waitingAt(ours), 4096);
    }
    // The stream holds every panorama counted.
    if (tagged) {
      expectEveryPanorama(stream, written);
    } else {
      EXPECT_EQ(rec.probe("pano.h264"), "64,32," + std::to_string(written));
    }
  } else if (c.reader == Reader::Slowly) {
    // The reader got every panorama.
    EXPECT_EQ(written, c.frames) << last;
    std::ofstream(rec.dir() / "got.h264", std::ios::binary) << got;
    EXPECT_EQ(rec.probe("got.h264"), "64,32," + std::to_string(c.frames));
  } else if (c.reader == Reader::LeavesAfterStop) {
    // The panoramas it took whole, not those that still waited for it.
    EXPECT_EQ(written, kWholeBeforeLeaving) << last;
  } else if (c.reader == Reader::IdleAfterStop) {
    // The stop waited for the reader the stall limit with a panorama begun, then ended the
    // writing there: the reader, reading now, gets the panoramas counted, whole, and the part of
    // the next that went in.
    EXPECT_NE(log.find("INFO  enc: the reader of " + out + " took nothing for " + std::to_string(limit_ms / 1000) +
                       " s: the stop ends the writing inside the frame begun"),
              std::string::npos)
        << log;
    fcntl(ours, F_SETFL, O_NONBLOCK);
    while (take(65536) > 0) {
    }
    std::ofstream(rec.dir() / "got.h264", std::ios::binary) << got;
    EXPECT_EQ(written, kWholeBeforeLeaving) << last;
    EXPECT_EQ(slicesIn(got), written + 1) << last;
    const std::string probed = rec.probe("got.h264");
    const int frames = std::atoi(probed.c_str() + probed.rfind(',') + 1);
    EXPECT_GE(frames, written) << probed << "\n" << last;
    EXPECT_LE(frames, written + 1) << probed << "\n" << last;
  } else if (c.reader == Reader::SlowlyAcrossStop) {
    // Every panorama stitched before the stop was written while the reader took something.
    EXPECT_GT(written, 1) << last;
    EXPECT_EQ(written, occurrences(log, "blend time")) << log;
    std::ofstream(rec.dir() / "got.h264", std::ios::binary) << got;
    EXPECT_EQ(rec.probe("got.h264"), "64,32," + std::to_string(written));
  } else if (ours >= 0) {
    // What the reader gets once it reads: the panoramas counted, whole, and at most part of
    // the next one.
    fcntl(ours, F_SETFL, O_NONBLOCK);
    while (take(4096) > 0) {
    }
    std::ofstream(rec.dir() / "got.h264", std::ios::binary) << got;
    EXPECT_GT(written, 0) << last;
    EXPECT_LT(written, c.frames) << last;
    const std::string probed = rec.probe("got.h264");
    const int frames = std::atoi(probed.c_str() + probed.rfind(',') + 1);
    EXPECT_GE(frames, written) << probed << "\n" << last;
    EXPECT_LE(frames, written + 1) << probed << "\n" << last;
  }
  if (ours >= 0) ::close(ours);
  if (c.sink == Sink::DanglingLink) {
    EXPECT_TRUE(fs::is_symlink(rec.dir() / "out.h264")) << "the link was replaced";
    if (c.status == 0) {
      expectEveryPanorama(rec.dir() / "vol" / "pano.h264", c.frames);
    } else {
      EXPECT_EQ(written, 0) << last;
      EXPECT_FALSE(fs::exists(rec.dir() / "vol" / "pano.h264")) << "a file the run created holding nothing was left";
    }
    EXPECT_EQ(leftBeside(rec.dir() / "vol", "pano.h264"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamDestination,
    ::testing::Values(
        DestinationCase{"DevFdPipeTakesNothing", Sink::PipeOnFd3, 20, false, 255,
                        "enc write frame error:/dev/fd/3: its reader took nothing for "},
        DestinationCase{"StandardOutputPipeTakesNothing", Sink::PipeOnStdout, 20, false, 255,
                        "enc write frame error:/dev/stdout: its reader took nothing for "},
        DestinationCase{"StandardOutputSocketTakesNothing", Sink::SocketOnStdout, 20, false, 255,
                        "enc write frame error:/dev/stdout: its reader took nothing for "},
        DestinationCase{"StandardOutputOnTheNullDevice", Sink::NullStdout, kFrames, false, 0, nullptr},
        DestinationCase{"StandardOutputClosedAtStart", Sink::ClosedStdout, kFrames, false, 0, nullptr},
        DestinationCase{"DanglingLink", Sink::DanglingLink, kFrames, false, 0, nullptr},
        DestinationCase{"DanglingLinkNoPanorama", Sink::DanglingLink, kFrames, true, 255, "demux open error: ./origin_5.mp4"},
        DestinationCase{"StandardOutputPipeReadSlowly", Sink::PipeOnStdout, 20, false, 0, nullptr, Reader::Slowly},
        DestinationCase{"StandardOutputSocketReadSlowly", Sink::SocketOnStdout, 20, false, 0, nullptr, Reader::Slowly},
        DestinationCase{"NamedFifoReadSlowly", Sink::NamedFifo, 20, false, 0, nullptr, Reader::Slowly},
        DestinationCase{"StandardOutputPipeLeftAfterTheStop", Sink::PipeOnStdout, 20, false, 143, nullptr,
                        Reader::LeavesAfterStop},
        DestinationCase{"StandardOutputPipeIdleAfterTheStop", Sink::PipeOnStdout, 20, false, 130, nullptr,
                        Reader::IdleAfterStop, 0, true},
        DestinationCase{"StandardOutputSocketIdleAfterTheStop", Sink::SocketOnStdout, 20, false, 130, nullptr,
                        Reader::IdleAfterStop, 0, true},
        DestinationCase{"NamedFifoIdleAfterTheStop", Sink::NamedFifo, 20, false, 130, nullptr, Reader::IdleAfterStop, 0,
                        true},
        DestinationCase{"StandardOutputPipeReadSlowlyAcrossTheStop", Sink::PipeOnStdout, 20, false, 130, nullptr,
                        Reader::SlowlyAcrossStop},
        DestinationCase{"NamedFifoReadSlowlyAcrossTheStop", Sink::NamedFifo, 20, false, 130, nullptr,
                        Reader::SlowlyAcrossStop},
        DestinationCase{"StandardErrorFull", Sink::StderrFull, kFrames, false, 0, nullptr},
        // Lens 5, held open by its writer, must send enough for its open to end.
        DestinationCase{"StandardErrorFullThenSIGTERM", Sink::StderrFull, 20, false, 143, nullptr, Reader::Nothing,
                        SIGTERM}),
    ByName());

// What stands at ./log when a run starts.
enum class LogIs {
  FullFifo,      // a FIFO of one page, full, that nobody reads (the test holds it open and reads it
                 // only once the run has ended)
  NearTheLimit,  // a file of lines kLogRoom bytes short of the run's file size limit
};
// Room for a few lines, not for all of them.
constexpr off_t kLogRoom = 400;
constexpr rlim_t kFileSizeLimit = 256 * 1024;

struct LogFileCase {
  const char* name;
  LogIs log;
  bool lens_held;      // lens 5 is a FIFO: with `sig`, held open by its writer after the recording;
                       // without, never opened by a writer, so that the run stalls
  int sig;             // sent once the run stitches
  int status;
  const char* error;   // in an ERROR line, nullptr for none
  const char* count;   // in the last line
  const char* width = "64";  // the -w value: 15 refuses the command line
};

void PrintTo(const LogFileCase& c, std::ostream* os) { *os << c.name; }

class LogFileRun : public ::testing::TestWithParam<LogFileCase> {};

// ./log is the run's own file, and writing to it never holds or stops the run. A FIFO that nobody
// reads is not written (a run would wait on it for good once it is full): the run says "open log
// file fail" and its lines go to standard output alone, to its count line, also when it stalls
// or is stopped. A line reaches a file whole or not at all: at the file size limit the lines that
// do not fit are left out of ./log (standard output is told once), so that ./log never ends inside
// a line for the next run's first line to join.
TEST_P(LogFileRun, NeverHoldsTheRunAndHoldsWholeLines) {
  const LogFileCase& c = GetParam();
  const bool refused = std::string(c.width) == "15";
  if ((!c.lens_held || c.sig) && !refused) SKIP_RUNS_THAT_STITCH_UNDER_TSAN();
  // Lens 5, held open by its writer, must send enough for the stitching to begin.
  TaggedRecordings rec(std::string("log_file_") + c.name, c.sig ? 20 : kFrames);
  const fs::path log = rec.dir() / "log";
  int fifo = -1;
  std::string prior;
  if (c.log == LogIs::FullFifo) {
    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    fifo = ::open(log.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    fcntl(fifo, F_SETPIPE_SZ, 4096);
    const std::string page(4096, 'p');
    while (::write(fifo, page.data(), page.size()) > 0) {
    }
    while (::write(fifo, page.data(), 1) > 0) {
    }
    ASSERT_EQ(waitingAt(fifo), 4096);
  } else {
    const std::string line = "2026-01-05 08:03:09:123456 INFO  a line of an earlier run stitcher/stitch_test.cpp:1\n";
    while (prior.size() + line.size() <= kFileSizeLimit - kLogRoom) prior += line;
    prior += std::string(kFileSizeLimit - kLogRoom - prior.size() - 1, 'x') + "\n";
    std::ofstream(log, std::ios::binary) << prior;
  }
  std::optional<Fifo> lens;
  if (c.lens_held && !c.sig) fs::remove(rec.path(5));
  if (c.lens_held) lens.emplace(rec, 5, c.sig ? "cat real_5.mp4" : "");
  const bool limited = c.log == LogIs::NearTheLimit;
  const std::string out = (rec.dir() / "stitcher.out").string();
  Child run(rec.dir(), {"-w", c.width, "-h", "32", "-i", ".", "-o", "out.h264", "-b", "1"},
            {"ORV_STALL_LIMIT_MS=" + std::string(c.lens_held && !c.sig ? "2000" : "600000")}, [out, limited] {
              const rlimit size{kFileSizeLimit, kFileSizeLimit};
              const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              return fd >= 0 && dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0 && (!limited || setrlimit(RLIMIT_FSIZE, &size) == 0);
            });
  if (c.sig) {
    const auto alive = [&] { return kill(run.pid(), 0) == 0; };
    ASSERT_TRUE(waitForText(out, "blend time", 1, alive)) << readText(out);
    run.signal(c.sig);
  }
  const int status = run.wait();
  const std::string text = readText(out);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), c.status) << text;
  EXPECT_NE(lastLine(text).find(c.count), std::string::npos) << text;
  if (c.error) {
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  } else {
    EXPECT_TRUE(errorLines(text).empty()) << text;
  }
  if (fifo >= 0) {
    // Nothing went into the FIFO, and it is still one.
    EXPECT_EQ(occurrences(text, "open log file fail\n"), 1) << text;
    std::string got(8192, '\0');
    EXPECT_EQ(::read(fifo, &got[0], got.size()), 4096);
    EXPECT_EQ(got.substr(0, 4096), std::string(4096, 'p'));
    ::close(fifo);
    EXPECT_TRUE(fs::is_fifo(log));
    return;
  }
  // The earlier lines as they were, then whole lines of this run: some fitted, the rest were left
  // out, and standard output was told once.
  const std::string now = readText(log);
  ASSERT_GE(now.size(), prior.size());
  EXPECT_EQ(now.substr(0, prior.size()), prior);
  EXPECT_GT(now.size(), prior.size()) << "no line fitted";
  EXPECT_LE(now.size(), kFileSizeLimit);
  EXPECT_EQ(now.back(), '\n');
  const std::regex layout("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{6} (ERROR|INFO ) .* \\S+:\\d+");
  std::istringstream added(now.substr(prior.size()));
  for (std::string line; std::getline(added, line);) EXPECT_TRUE(std::regex_match(line, layout)) << line;
  EXPECT_EQ(occurrences(text, "write log file fail: File too large\n"), 1) << text;
  expectEveryPanorama(rec.dir() / "out.h264", kFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogFileRun,
    ::testing::Values(
        LogFileCase{"FifoNobodyReads", LogIs::FullFifo, false, 0, 0, nullptr,
                    " INFO  main exit, 4 panoramas written to out.h264"},
        LogFileCase{"FifoNobodyReadsThenSIGTERM", LogIs::FullFifo, true, SIGTERM, 143, nullptr, " INFO  stopped, "},
        LogFileCase{"FifoNobodyReadsAndALensStalls", LogIs::FullFifo, true, 0, 255,
                    "origin_5.mp4 for 2 s: ", " ERROR run failed, 0 panoramas written to out.h264"},
        // The refusal's lines, which go to ./log as well, do not wait for it either.
        LogFileCase{"FifoNobodyReadsAndTheCommandLineIsRefused", LogIs::FullFifo, false, 0, 255,
                    "ERROR -w 15: the panorama width", "run failed, 0 panoramas written", "15"},
        LogFileCase{"FileSizeLimitInsideALine", LogIs::NearTheLimit, false, 0, 0, nullptr,
                    " INFO  main exit, 4 panoramas written to out.h264"}),
    ByName());

}  // namespace
