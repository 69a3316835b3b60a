// The tap on the demultiplexer's input: the window of bytes it holds for the readers behind the
// demultiplexer, over tables of what passes and what is let go; and recordings that were cut or
// damaged, read through the demultiplexer from a file and through a FIFO, which must give the
// same frames and the same verdict on their structure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "media/input_tap.h"
#include "media/orvdemux.h"
#include "media_test_util.h"

using namespace media_test;

namespace {

using Bytes = std::vector<uint8_t>;

// The byte of the source at `offset`.
uint8_t tap_source_byte(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + 3); }

struct TapWindowStep {
  enum { add, release } what;
  uint64_t offset;
  size_t size = 0;  // of an add
};

struct TapWindowRead {
  uint64_t offset;
  size_t size;
  size_t held;  // of them
};

struct TapWindowCase {
  const char* name;
  size_t head, limit;
  std::vector<TapWindowStep> steps;
  std::vector<TapWindowRead> reads;
  bool overflowed;
};

void PrintTo(const TapWindowCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kTapAdd = TapWindowStep::add;
constexpr auto kTapRelease = TapWindowStep::release;

const TapWindowCase kTapWindows[] = {
    {"HeldUntilReleased", 4, 1000, {{kTapAdd, 0, 100}, {kTapAdd, 100, 100}, {kTapRelease, 150}},
     {{140, 20, 0}, {150, 100, 50}, {0, 10, 4}, {199, 1, 1}, {200, 1, 0}}, false},
    {"NothingBeforeTheReleasedPlaceIsHeld", 0, 1000, {{kTapRelease, 50}, {kTapAdd, 0, 100}},
     {{40, 10, 0}, {50, 60, 50}}, false},
    {"BytesPassedAgainAreHeldOnce", 0, 1000, {{kTapAdd, 0, 100}, {kTapAdd, 50, 100}, {kTapAdd, 20, 10}},
     {{0, 200, 150}}, false},
    // A source that seeks: the run starts afresh where the bytes pass, the first ones kept.
    {"BytesElsewhereStartAfresh", 8, 1000, {{kTapAdd, 0, 100}, {kTapAdd, 500, 100}},
     {{0, 100, 8}, {8, 10, 0}, {500, 200, 100}}, false},
    {"BytesBackBeforeTheRunStartAfresh", 0, 1000, {{kTapAdd, 200, 100}, {kTapAdd, 100, 50}},
     {{100, 100, 50}, {200, 10, 0}}, false},
    {"ReadAcrossTheFirstBytesAndTheRun", 10, 1000, {{kTapAdd, 0, 10}, {kTapAdd, 10, 20}}, {{0, 30, 30}, {5, 100, 25}}, false},
    // More than the limit: the oldest bytes go, and it is told.
    {"MoreThanTheLimit", 0, 150, {{kTapAdd, 0, 100}, {kTapAdd, 100, 100}}, {{0, 50, 0}, {50, 150, 150}}, true},
    {"ReleasedPastTheEnd", 0, 1000, {{kTapAdd, 0, 100}, {kTapRelease, 300}, {kTapAdd, 200, 100}, {kTapAdd, 300, 50}},
     {{0, 10, 0}, {250, 10, 0}, {300, 100, 50}}, false},
};

class ByteWindow : public ::testing::TestWithParam<TapWindowCase> {};

TEST_P(ByteWindow, HoldsWhatPassedFromTheReleasedPlaceOn) {
  const TapWindowCase& c = GetParam();
  orv_byte_window window(c.head, c.limit);
  for (const TapWindowStep& step : c.steps) {
    if (step.what == kTapRelease) {
      window.release_before(step.offset);
      continue;
    }
    Bytes bytes(step.size);
    for (size_t i = 0; i < step.size; ++i) bytes[i] = tap_source_byte(step.offset + i);
    window.add(step.offset, bytes.data(), bytes.size());
    EXPECT_LE(window.held(), c.limit);
  }
  for (const TapWindowRead& r : c.reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.size));
    Bytes out(r.size, 0);
    ASSERT_EQ(window.read(r.offset, out.data(), r.size), r.held);
    for (size_t i = 0; i < r.held; ++i) ASSERT_EQ(out[i], tap_source_byte(r.offset + i)) << i;
  }
  EXPECT_EQ(window.overflowed(), c.overflowed);
}

INSTANTIATE_TEST_SUITE_P(Rows, ByteWindow, ::testing::ValuesIn(kTapWindows),
                         [](const ::testing::TestParamInfo<TapWindowCase>& info) { return std::string(info.param.name); });

// Writes `bytes` into the FIFO at `path` (made here) once a reader opens it, then closes it, as
// `cat file > fifo` does. A writer whose reader never comes, or goes, ends with the test.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, Bytes bytes) : bytes_(std::move(bytes)) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    thread_ = std::thread([this, path] { write_all(path); });
  }
  ~FifoWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void write_all(const std::string& path) {
    // A reader that goes early makes the write fail, not the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Without waiting in open: it fails until a reader has the FIFO open.
    int fd = -1;
    while (!stop_ && (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (size_t sent = 0; fd >= 0 && !stop_ && sent < bytes_.size();) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::write(fd, bytes_.data() + sent, bytes_.size() - sent);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  }

  Bytes bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the demultiplexer made of a recording.
struct TapRead {
  bool opened = false;
  int video = 0;            // frames delivered
  uint32_t unreadable = 0;  // frames that could not be read, before frames and at the end
  bool cut = false;
  orv_demux::cut_short_at where;
  std::string element;
  bool unfollowed = false;
  int64_t unfollowed_from = -1;
};

TapRead read_through_the_demux(const std::string& path) {
  TapRead r;
  orv_demux demux;
  if (demux.open(path.c_str(), true, nullptr) != 0) return r;
  r.opened = true;
  std::shared_ptr<orv_demux_frame> f;
  int result = 0;
  while ((result = demux.get_next_frame(f)) == 0) {
    if (f->type != orv_demux_frame::TYPE_VIDEO) continue;
    ++r.video;
    r.unreadable += f->unreadable_before;
  }
  EXPECT_EQ(result, orv_demux::END_OF_FILE);
  int64_t first = 0;
  r.unreadable += demux.unreadable_at_end(first);
  r.cut = demux.cut_short(r.where);
  if (r.cut) r.element = r.where.element;
  r.unfollowed = demux.unfollowed(r.unfollowed_from);
  return r;
}

// The top-level boxes of an MP4 file: type, begin, end.
struct TopBox {
  std::string type;
  long begin, end;
};
std::vector<TopBox> top_boxes(const Bytes& b) {
  std::vector<TopBox> boxes;
  for (size_t at = 0; at + 8 <= b.size();) {
    const uint64_t size = uint64_t{b[at]} << 24 | uint64_t{b[at + 1]} << 16 | uint64_t{b[at + 2]} << 8 | b[at + 3];
    if (size < 8) break;
    boxes.push_back({std::string(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 8),
                     static_cast<long>(at), static_cast<long>(at + size)});
    at += size;
  }
  return boxes;
}
// The k-th top-level box of `type` (from 0).
TopBox nth_box(const Bytes& b, const std::string& type, int k) {
  for (const TopBox& box : top_boxes(b))
    if (box.type == type && k-- == 0) return box;
  ADD_FAILURE() << "no " << type;
  return {};
}

// Where the ID of the simple block whose track number is at `data` lies: before its size, a
// variable-size integer whose first byte tells its length.
size_t simple_block_id(const Bytes& b, long data) {
  for (long length = 1; length <= 8 && data - length - 1 >= 0; ++length) {
    const size_t id = static_cast<size_t>(data - length - 1);
    if (b[id] == 0xA3 && (b[id + 1] >> (8 - length)) == 1) return id;
  }
  ADD_FAILURE() << "no simple block's ID before byte " << data;
  return 0;
}

// Twelve frames of 128x72 at 10 per second, a GOP of 6 with 2 B-frames, in Matroska and MPEG-TS;
// a key frame every 4 in a fragmented MP4 (three fragments) and an MP4 with its index first.
const std::string kTapFrames =
    "-f lavfi -i testsrc=size=128x72:rate=10 -frames:v 12 -c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
std::string tap_recording(const std::string& container) {
  if (container == "mkv") return make_input("tap.mkv", kTapFrames + "-g 6 -bf 2 -f matroska");
  if (container == "ts") return make_input("tap.ts", kTapFrames + "-g 6 -bf 2 -f mpegts");
  if (container == "frag") return make_input("tap_frag.mp4", kTapFrames + "-g 4 -bf 2 -movflags frag_keyframe+empty_moov");
  if (container == "mp4") return make_input("tap.mp4", kTapFrames + "-g 6 -bf 2 -movflags +faststart");
  if (container == "mp4, index last") return make_input("tap_index_last.mp4", kTapFrames + "-g 6 -bf 2");
  // The same with AAC audio beside the video: FFmpeg reads the samples of the two tracks of an
  // MP4 in the order of their times from a file, and in the order of the file through a pipe.
  const std::string av = "-f lavfi -i sine=sample_rate=48000:duration=1.2 " + kTapFrames + "-c:a aac ";
  if (container == "mkv+aac") return make_input("tap_av.mkv", av + "-g 6 -bf 2 -f matroska");
  if (container == "ts+aac") return make_input("tap_av.ts", av + "-g 6 -bf 2 -f mpegts");
  if (container == "frag+aac") return make_input("tap_av_frag.mp4", av + "-g 4 -bf 2 -movflags frag_keyframe+empty_moov");
  return make_input("tap_av.mp4", av + "-g 6 -bf 2 -movflags +faststart");
}

struct TapSourceCase {
  const char* name;
  const char* container;
  // Damages the copy of the recording (its bytes, its video packets' places and sizes).
  std::function<void(Bytes&, const std::vector<std::pair<long, long>>&)> damage;
  const char* cut;  // the start of the element named cut; null: not cut
  bool unfollowed;
};

void PrintTo(const TapSourceCase& c, std::ostream* os) { *os << c.name; }

using TapPackets = std::vector<std::pair<long, long>>;
const auto kTapIntact = [](Bytes&, const TapPackets&) {};

const TapSourceCase kTapSources[] = {
    {"MatroskaWhole", "mkv", kTapIntact, nullptr, false},
    {"MatroskaCutInsideItsLastBlock", "mkv", [](Bytes& b, const TapPackets& p) { b.resize(p.back().first + 3); }, "a block",
     false},
    // One bit of a simple block's ID (0xA3 into 0x23): FFmpeg leaves the rest of its cluster out
    // without a word, and the walk cannot follow the structure from there.
    {"MatroskaBlockIdDamaged", "mkv", [](Bytes& b, const TapPackets& p) { b[simple_block_id(b, p[7].first)] = 0x23; },
     nullptr, true},
    {"TransportStreamCutInsideAPacket", "ts", [](Bytes& b, const TapPackets&) { b.resize(b.size() - 300); },
     "a transport packet", false},
    {"TransportStreamCutBetweenPackets", "ts", [](Bytes& b, const TapPackets&) { b.resize(b.size() - 3 * 188); }, nullptr,
     false},
    {"FragmentedWhole", "frag", kTapIntact, nullptr, false},
    {"FragmentedCutInsideAFragment", "frag", [](Bytes& b, const TapPackets&) { b.resize(nth_box(b, "moof", 2).begin + 60); },
     "a box '", false},
    {"FragmentedCutAfterAWholeFragment", "frag", [](Bytes& b, const TapPackets&) { b.resize(nth_box(b, "moof", 2).end); },
     "the samples of a track run", false},
    {"FragmentedCutInsideItsLastMediaData", "frag",
     [](Bytes& b, const TapPackets&) { b.resize(nth_box(b, "mdat", 2).begin + 20); }, "a box 'mdat'", false},
    {"FragmentedCutBetweenFragments", "frag", [](Bytes& b, const TapPackets&) { b.resize(nth_box(b, "moof", 2).begin); },
     nullptr, false},
    // An MP4 whose index comes first, cut in half: its index counts the frames missing, and the
    // walk finds its media data cut.
    {"IndexFirstCutInHalf", "mp4", [](Bytes& b, const TapPackets&) { b.resize(b.size() / 2); }, "a box 'mdat'", false},
    // With audio: cut inside the last media data, after the last video sample (through a pipe
    // FFmpeg fails to reach the next box instead of ending); cut in half; a Matroska file cut
    // inside the Cues after its last cluster; an MPEG-TS file cut inside a packet.
    {"FragmentedWithAudioCutAfterItsLastVideo", "frag+aac",
     [](Bytes& b, const TapPackets&) { b.resize(nth_box(b, "mdat", 2).end - 20); }, "a box 'mdat'", false},
    // Cut among the audio samples after the fourth video sample: those four are read, from a file
    // (in the order of the samples' times) as through a pipe (in the order of the file).
    {"FragmentedWithAudioCutAmongItsAudio", "frag+aac",
     [](Bytes& b, const TapPackets& p) { b.resize(p[3].first + p[3].second + 300); }, "a box 'mdat'", false},
    {"FragmentedWithAudioCutInHalf", "frag+aac", [](Bytes& b, const TapPackets&) { b.resize(b.size() / 2); }, "a box '",
     false},
    {"IndexFirstWithAudioCutNearItsEnd", "mp4+aac", [](Bytes& b, const TapPackets&) { b.resize(b.size() - 20); },
     "a box 'mdat'", false},
    {"IndexFirstWithAudioCutInHalf", "mp4+aac", [](Bytes& b, const TapPackets&) { b.resize(b.size() / 2); },
     "a box 'mdat'", false},
    {"MatroskaWithAudioCutInsideItsCues", "mkv+aac", [](Bytes& b, const TapPackets&) { b.resize(b.size() - 10); },
     "the Cues element",
     false},
    // Its index last, cut inside the user data after its tracks: every frame is read, then the
    // walk finds the index cut. Through a pipe FFmpeg refuses it at once (its boxes run past the
    // end, where it cannot look as in a file): it is opened again from the bytes read.
    {"IndexLastCutInsideItsUserData", "mp4, index last", [](Bytes& b, const TapPackets&) { b.resize(b.size() - 10); },
     "a box 'udta'", false},
    // Cut inside the header of the last track fragment of its last fragment (the audio's): as it
    // opens a file FFmpeg reads every fragment and refuses it; read again fragment by fragment, as
    // through a pipe, the fragments before it are read.
    {"FragmentedWithAudioCutInsideItsLastHeader", "frag+aac",
     [](Bytes& b, const TapPackets&) {
       const std::string text(b.begin(), b.end());
       b.resize(text.rfind("tfhd") + 8);
     },
     "a box 'tfhd'", false},
    {"MatroskaWithAudioCutInHalf", "mkv+aac", [](Bytes& b, const TapPackets&) { b.resize(b.size() / 2); }, "", false},
    {"TransportStreamWithAudioCutInsideAPacket", "ts+aac", [](Bytes& b, const TapPackets&) { b.resize(b.size() - 300); },
     "a transport packet", false},
};

class SourceRead : public ::testing::TestWithParam<TapSourceCase> {};

// The recording damaged, read from a file and through a FIFO: the same frames, the same frames
// that could not be read, the same cut or structure that cannot be followed.
TEST_P(SourceRead, ThroughAFifoAsFromAFile) {
  const TapSourceCase& c = GetParam();
  const std::string original = tap_recording(c.container);
  ASSERT_FALSE(original.empty());
  Bytes bytes = read_bytes(original);
  const TapPackets packets = video_packets(original);
  ASSERT_EQ(packets.size(), 12u);
  c.damage(bytes, packets);
  if (::testing::Test::HasFatalFailure()) return;
  TempDir dir;
  const std::string file = dir.file("lens");
  write_bytes(file, bytes);
  const TapRead from_file = read_through_the_demux(file);
  ASSERT_TRUE(from_file.opened);
  EXPECT_EQ(from_file.cut, c.cut != nullptr);
  if (c.cut) {
    EXPECT_EQ(from_file.element.rfind(c.cut, 0), 0u) << from_file.element;
    EXPECT_EQ(from_file.where.data_end, static_cast<int64_t>(bytes.size()));
    EXPECT_GT(from_file.where.element_end, from_file.where.data_end);
  }
  EXPECT_EQ(from_file.unfollowed, c.unfollowed);
  if (c.unfollowed) {
    EXPECT_GE(from_file.unfollowed_from, 0);
    EXPECT_LT(from_file.unfollowed_from, static_cast<int64_t>(bytes.size()));
  }

  const std::string fifo = dir.file("fifo");
  FifoWriter writer(fifo, bytes);
  const TapRead through = read_through_the_demux(fifo);
  ASSERT_TRUE(through.opened);
  EXPECT_EQ(through.video, from_file.video);
  EXPECT_EQ(through.unreadable, from_file.unreadable);
  EXPECT_EQ(through.cut, from_file.cut);
  EXPECT_EQ(through.element, from_file.element);
  EXPECT_EQ(through.where.data_end, from_file.where.data_end);
  EXPECT_EQ(through.where.element_end, from_file.where.element_end);
  EXPECT_EQ(through.unfollowed, from_file.unfollowed);
  EXPECT_EQ(through.unfollowed_from, from_file.unfollowed_from);
}

INSTANTIATE_TEST_SUITE_P(Rows, SourceRead, ::testing::ValuesIn(kTapSources),
                         [](const ::testing::TestParamInfo<TapSourceCase>& info) { return std::string(info.param.name); });

}  // namespace
