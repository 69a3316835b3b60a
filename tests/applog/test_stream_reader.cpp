// What the reader of a stream takes, as its writer tells it: the account kept from the bytes
// written and the bytes seen waiting (orv_stream_reader), and the bytes waiting as the kernel
// tells them for a pipe and a socket (orv_stream_queue).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "util/stream_reader.h"

namespace {

// One step of a writer: it writes bytes, ends a unit, or looks at the bytes waiting for the
// reader (nullopt: they cannot be told) and expects to learn whether the reader took some.
struct Step {
  enum Kind { WRITE, END, LOOK } kind;
  std::optional<uint64_t> bytes;
  bool took = false;  // of a look
};

Step write(uint64_t bytes) { return {Step::WRITE, bytes}; }
Step end() { return {Step::END, std::nullopt}; }
Step look(std::optional<uint64_t> waiting, bool took) { return {Step::LOOK, waiting, took}; }

struct ReaderCase {
  const char* name;
  std::vector<Step> steps;
  uint64_t units_taken;  // at the end
};

class StreamReader : public ::testing::TestWithParam<ReaderCase> {};

// The reader took something when fewer bytes wait than the last look and the writes since
// leave; it took a unit whole when the unit's last byte lies before the bytes still waiting.
TEST_P(StreamReader, TellsWhatItsReaderTook) {
  const ReaderCase& c = GetParam();
  orv_stream_reader reader;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    if (s.kind == Step::WRITE) {
      reader.wrote(*s.bytes);
    } else if (s.kind == Step::END) {
      reader.unit_ended();
    } else {
      EXPECT_EQ(reader.took(s.bytes), s.took) << "step " << i;
    }
  }
  EXPECT_EQ(reader.units_taken(), c.units_taken);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamReader,
    ::testing::Values(
        ReaderCase{"NothingTakenWhileTheBytesWait", {look(0, false), write(100), look(100, false), look(100, false)}, 0},
        // A pipe of one page that its reader empties a byte at a time: no room for the writer
        // yet, but the reader takes something at every look.
        ReaderCase{"AFewBytesTakenAreTaken",
                   {look(0, false), write(4096), look(4096, false), look(4095, true), look(4095, false),
                    look(4091, true)},
                   0},
        // Nothing is learnt where the bytes cannot be told; the first told look is the baseline.
        ReaderCase{"UntoldBytesTellNothing", {write(10), look(std::nullopt, false), look(10, false), look(9, true)}, 0},
        // Another writer's bytes in the same pipe are no progress of the reader's.
        ReaderCase{"BytesOfAnotherWriterAreNoProgress", {look(0, false), write(100), look(150, false), look(120, true)}, 0},
        ReaderCase{"UnitsTakenWholeOneByOne",
                   {look(0, false), write(100), end(), write(100), end(), write(50), look(250, false), look(200, true),
                    look(100, true), look(50, true), look(0, true), end()},
                   3},
        // The reader went away with a unit and a half unread: those are lost with it.
        ReaderCase{"AReaderGoneTookOnlyWhatLiesBeforeTheBytesLeft",
                   {look(0, false), write(1000), end(), write(1000), end(), write(500), look(1500, true)},
                   1},
        // Bytes of another writer that wait too make the reader seem behind, never ahead.
        ReaderCase{"AnotherWritersBytesNeverCountAUnit", {look(0, false), write(100), end(), look(150, false)}, 0},
        // A unit that ends once the reader has taken all written is taken whole at once.
        ReaderCase{"AUnitEndingAfterAllWasTaken", {look(0, false), write(100), look(0, true), end()}, 1}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// The bytes unread in a pipe, also once its reader has gone.
TEST(StreamQueue, TellsTheBytesUnreadInAPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const orv_stream_queue queue(fds[1]);
  EXPECT_EQ(queue.waiting(), std::optional<uint64_t>(0));
  const std::string bytes(300, 'b');
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), 300);
  EXPECT_EQ(queue.waiting(), std::optional<uint64_t>(300));
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(queue.waiting(), std::optional<uint64_t>(299));
  ::close(fds[0]);
  EXPECT_EQ(queue.waiting(), std::optional<uint64_t>(299));
  ::close(fds[1]);
}

// The bytes in the receive queue of a Unix stream socket's peer, down to a single byte taken,
// though the socket's own buffer frees nothing until its peer has taken the whole buffer.
TEST(StreamQueue, TellsTheBytesItsPeerHasNotTakenFromAUnixSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const orv_stream_queue queue(fds[1]);
  const std::string bytes(3000, 's');
  ASSERT_EQ(::send(fds[1], bytes.data(), bytes.size(), MSG_DONTWAIT), 3000);
  const std::optional<uint64_t> sent = queue.waiting();
  ASSERT_TRUE(sent.has_value());
  if (*sent != 3000u) {
    ::close(fds[0]);
    ::close(fds[1]);
    GTEST_SKIP() << "this kernel has no socket diagnostics for Unix sockets: the socket's own buffer is told ("
                 << *sent << " bytes)";
  }
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(queue.waiting(), std::optional<uint64_t>(2999));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Nothing waits for the reader of a regular file.
TEST(StreamQueue, TellsNothingForAFile) {
  orv_test::TempDir dir;
  const int fd = ::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(orv_stream_queue(fd).waiting().has_value());
  ::close(fd);
}

}  // namespace
