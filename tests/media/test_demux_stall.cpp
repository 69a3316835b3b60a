// The demultiplexer's read limit: a source that stops sending is given up after the limit,
// with the INFO line of the read callback, instead of blocking its reader for ever; a slow
// source that keeps sending is not. The source is a TCP connection on the loopback interface,
// and the limit is shortened for the test.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/orvdemux.h"
#include "media_test_util.h"

using namespace media_test;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The demultiplexer's clock in these tests: time passes only when the source says so, so the
// tests do not depend on how fast the machine runs. It counts how often the demultiplexer
// reads it: every look of the read callback at a wait, and the start of every read. Against a
// hang, time jumps an hour ahead once the source has not moved it for a minute.
class SteppedClock {
 public:
  orv_wait_clock::time_point now() {
    std::lock_guard<std::mutex> guard(lock_);
    ++reads_;
    read_.notify_all();
    const bool stuck = Clock::now() - moved_ > std::chrono::minutes(1);
    return start_ + elapsed_ + (stuck ? std::chrono::hours(1) : Clock::duration(0));
  }
  void advance(milliseconds d) {
    std::lock_guard<std::mutex> guard(lock_);
    elapsed_ += d;
    moved_ = Clock::now();
  }
  uint64_t reads() {
    std::lock_guard<std::mutex> guard(lock_);
    return reads_;
  }
  // Waits until the clock has been read `n` times in all; false when `stop` comes first.
  bool wait_reads(uint64_t n, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> guard(lock_);
    while (reads_ < n) {
      if (stop) return false;
      read_.wait_for(guard, milliseconds(20));
    }
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable read_;
  const orv_wait_clock::time_point start_ = orv_wait_clock::now();
  Clock::time_point moved_ = Clock::now();  // real time of the last advance
  milliseconds elapsed_{0};
  uint64_t reads_ = 0;
};

// A listening socket on the loopback interface; its first client is served on a thread of its
// own. Subclasses start the thread and call stop() in their destructors.
class LoopbackSource {
 public:
  LoopbackSource() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback socket";
    port_ = ntohs(addr.sin_port);
  }
  virtual ~LoopbackSource() {
    stop();
    if (listener_ >= 0) ::close(listener_);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 protected:
  void start(std::function<void()> serve) { thread_ = std::thread(std::move(serve)); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits for `fd` to become readable (or writable), checking for the end now and then.
  bool wait(int fd, short events) {
    pollfd p{fd, events, 0};
    while (!stop_)
      if (poll(&p, 1, 20) > 0) return true;
    return false;
  }
  // The first client, or -1 when stopped first.
  int accept_client() { return wait(listener_, POLLIN) ? accept(listener_, nullptr, nullptr) : -1; }
  bool send_all(int client, const uint8_t* data, size_t size) {
    for (size_t sent = 0; sent < size;) {
      if (!wait(client, POLLOUT)) return false;
      const ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits until the peer has received everything sent (nothing left unacknowledged).
  bool received(int client) {
    int queued = 0;
    while (!stop_ && ioctl(client, SIOCOUTQ, &queued) == 0 && queued > 0)
      std::this_thread::sleep_for(milliseconds(1));
    return !stop_ && queued == 0;
  }
  // Looks of the reader at its wait after a piece arrived: the first may have begun before the
  // piece was received, the next one sees its bytes; two more to spare.
  static constexpr uint64_t kLooksPerPiece = 4;
  // Keeps the connection open, sending nothing, until stopped.
  void hold(int client) {
    while (!stop_) std::this_thread::sleep_for(milliseconds(10));
    ::close(client);
  }

  std::atomic<bool> stop_{false};

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Serves `bytes` to the first client in `chunks` pieces, each after the one before has reached
// the reader and `pause` has passed on `clock` (the reader has looked at its wait a few times
// since, so however slowly the reader runs, it is never more than one pause behind); then keeps
// the connection open without sending anything until destroyed. While it sends nothing, time
// passes by `stall_step` each time the reader has looked at its wait twice more: a read waits
// through a limit of time only as it waits. A step of 0 leaves the clock standing.
class StallingSource : public LoopbackSource {
 public:
  StallingSource(std::vector<uint8_t> bytes, int chunks, milliseconds pause, SteppedClock& clock,
                 milliseconds stall_step)
      : bytes_(std::move(bytes)), clock_(clock) {
    start([this, chunks, pause, stall_step] { serve(chunks, pause, stall_step); });
  }
  ~StallingSource() override { stop(); }

 private:
  void serve(int chunks, milliseconds pause, milliseconds stall_step) {
    const int client = accept_client();
    if (client < 0) return;
    const size_t step = (bytes_.size() + chunks - 1) / std::max(chunks, 1);
    for (size_t sent = 0; sent < bytes_.size() && !stop_;) {
      if (sent > 0) clock_.advance(pause);
      const size_t n = std::min(step, bytes_.size() - sent);
      if (!send_all(client, bytes_.data() + sent, n) || !received(client)) return hold(client);
      sent += n;
      if (!clock_.wait_reads(clock_.reads() + kLooksPerPiece, stop_)) return hold(client);
    }
    while (stall_step.count() > 0 && clock_.wait_reads(clock_.reads() + 2, stop_)) clock_.advance(stall_step);
    hold(client);
  }

  std::vector<uint8_t> bytes_;
  SteppedClock& clock_;
};

// Serves `bytes` to the first client: the first `head` bytes at once; after trickle(), `chunks`
// pieces of `chunk` bytes, each after a pause of `pause` on `clock`; then the rest, and closes
// the connection. A piece is sent only once the previous one has reached the reader and the
// reader has had a few looks at its wait since, so however slowly the reader runs, it is never
// more than one pause behind the source.
class TricklingSource : public LoopbackSource {
 public:
  TricklingSource(std::vector<uint8_t> bytes, size_t head, size_t chunk, int chunks, milliseconds pause,
                  SteppedClock& clock)
      : bytes_(std::move(bytes)), clock_(clock) {
    start([=] { serve(head, chunk, chunks, pause); });
  }
  ~TricklingSource() override { stop(); }
  void trickle() { trickle_ = true; }
  int pieces_sent() const { return pieces_sent_; }

 private:
  void serve(size_t head, size_t chunk, int chunks, milliseconds pause) {
    const int client = accept_client();
    if (client < 0) return;
    if (!send_all(client, bytes_.data(), head)) return hold(client);
    while (!trickle_ && !stop_) std::this_thread::sleep_for(milliseconds(5));
    size_t sent = head;
    for (int i = 0; i < chunks && !stop_; ++i, ++pieces_sent_, sent += chunk) {
      clock_.advance(pause);
      if (!send_all(client, bytes_.data() + sent, chunk) || !received(client)) return hold(client);
      if (!clock_.wait_reads(clock_.reads() + kLooksPerPiece, stop_)) return hold(client);
    }
    if (send_all(client, bytes_.data() + sent, bytes_.size() - sent)) ::shutdown(client, SHUT_WR);
    hold(client);
  }
  std::vector<uint8_t> bytes_;
  SteppedClock& clock_;
  std::atomic<bool> trickle_{false};
  std::atomic<int> pieces_sent_{0};
};

// What the sources serve: sixty pictures of raw H.264.
std::vector<uint8_t> sixty_pictures() {
  const std::string path = make_input(
      "v60.h264", "-f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "
                  "-frames:v 60 -f h264");
  return path.empty() ? std::vector<uint8_t>() : read_bytes(path);
}

TEST(DemuxReadLimit, SourceThatStopsSendingIsGivenUpAndASlowOneIsNot) {
  const std::vector<uint8_t> recording = sixty_pictures();
  ASSERT_FALSE(recording.empty());
  const milliseconds limit(500);
  struct Case {
    const char* what;
    size_t bytes;  // of the recording, sent before the stall
    int chunks;
    milliseconds pause;
    bool opens;
  };
  const Case cases[] = {{"nothing sent", 0, 1, milliseconds(0), false},
                        {"whole recording at once", recording.size(), 1, milliseconds(0), true},
                        {"whole recording over twice the limit", recording.size(), 12, limit / 5, true}};
  size_t pictures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SteppedClock clock;
    StallingSource source(std::vector<uint8_t>(recording.begin(), recording.begin() + c.bytes), c.chunks, c.pause,
                          clock, limit / 2);
    LogCapture log;
    orv_demux demux;
    demux.set_read_limit(limit);
    demux.set_read_clock([&clock] { return clock.now(); });
    const auto start = clock.now();
    const int opened = demux.open(source.url().c_str(), true, nullptr);
    if (!c.opens) {
      EXPECT_EQ(opened, -1);
      EXPECT_GE(clock.now() - start, limit);
      EXPECT_TRUE(log.contains("avformat_open_input fail")) << log.text();
      EXPECT_TRUE(log.contains(" INFO  error 0 endpoint not connect")) << log.text();
      continue;
    }
    ASSERT_EQ(opened, 0) << log.text();
    std::shared_ptr<orv_demux_frame> frame;
    size_t video = 0;
    int result = 0;
    while ((result = demux.get_next_frame(frame)) == 0) video += frame->type == orv_demux_frame::TYPE_VIDEO;
    EXPECT_EQ(result, orv_demux::READ_ERROR);
    EXPECT_TRUE(demux.read_given_up());
    EXPECT_GE(clock.now() - start, limit);
    // The pictures the parser could end before the stall, the same in both cases.
    EXPECT_GE(video, 55u);
    if (pictures != 0) {
      EXPECT_EQ(video, pictures);
    }
    pictures = video;
    EXPECT_TRUE(log.contains(" INFO  error 0 endpoint not connect")) << log.text();
    EXPECT_TRUE(log.contains("DEMUX frame read error")) << log.text();
  }
}

TEST(DemuxReadLimit, ASourceThatKeepsSendingSlowlyIsNeverCutOff) {
  // Three quarters of the recording at once, then 4 bytes every 0.6 limits for 4.8 limits, in
  // the middle of a picture, so that one read waits through all of them; then the rest. The
  // stream analysis of open stops after 32 KiB, well inside the first part.
  const std::vector<uint8_t> recording = sixty_pictures();
  ASSERT_FALSE(recording.empty());
  const milliseconds limit(1000);
  const int pieces = 8;
  SteppedClock clock;
  TricklingSource source(recording, recording.size() * 3 / 4, 4, pieces, limit * 6 / 10, clock);
  LogCapture log;
  orv_demux demux;
  demux.set_read_limit(limit);
  demux.set_read_clock([&clock] { return clock.now(); });
  std::map<std::string, std::string> options{{"probesize", "32768"}};
  ASSERT_EQ(demux.open(source.url().c_str(), true, &options), 0) << log.text();
  source.trickle();
  std::shared_ptr<orv_demux_frame> frame;
  size_t video = 0;
  int result = 0;
  while ((result = demux.get_next_frame(frame)) == 0) video += frame->type == orv_demux_frame::TYPE_VIDEO;
  EXPECT_EQ(result, orv_demux::END_OF_FILE) << log.text();
  EXPECT_EQ(source.pieces_sent(), pieces);
  EXPECT_EQ(video, 60u);
  EXPECT_FALSE(log.contains("endpoint not connect")) << log.text();
}

// A reader may hand its reads a stop flag of their own once the input is open (the pipeline
// gives each lens one, so that a stall of one lens ends its reading alone). Set inside a read of
// a source that has stopped sending, that flag gives the read up at once, and the read does not
// count as given up for the read limit: the reader can tell the end it asked for from a stall.
// The demultiplexer's clock stands still, so only the flag can end that read (against a fault,
// the clock jumps an hour ahead after a minute, and the test fails instead of hanging).
TEST(DemuxStopFlag, HandedToTheReadsItGivesAWaitingReadUp) {
  const std::vector<uint8_t> recording = sixty_pictures();
  ASSERT_FALSE(recording.empty());
  // The stream analysis of open stops after 32 KiB, well before the source stops.
  std::map<std::string, std::string> options{{"probesize", "32768"}};
  // The pictures delivered from a source that stops, counted on a read that the read limit
  // gives up (the parser ends the last one once the read fails).
  size_t ended = 0;
  {
    SteppedClock clock;
    StallingSource source(recording, 1, milliseconds(0), clock, milliseconds(100));
    orv_demux demux;
    demux.set_read_limit(milliseconds(200));
    demux.set_read_clock([&clock] { return clock.now(); });
    ASSERT_EQ(demux.open(source.url().c_str(), true, &options), 0);
    std::shared_ptr<orv_demux_frame> frame;
    while (demux.get_next_frame(frame) == 0) ended += frame->type == orv_demux_frame::TYPE_VIDEO;
    ASSERT_TRUE(demux.read_given_up());
  }
  ASSERT_GE(ended, 55u);

  SteppedClock clock;
  StallingSource source(recording, 1, milliseconds(0), clock, milliseconds(0));
  LogCapture log;
  const std::atomic<bool> opening{false};
  std::atomic<bool> reading{false};
  size_t video = 0;
  orv_demux demux;
  demux.set_read_limit(milliseconds(1000));
  // The clock is read on the reading thread (this one), at the start of every read and at every
  // look of the read callback at a wait. Pictures are far smaller than what one read takes in,
  // so a read that receives bytes ends its picture within a few looks; one that has looked ten
  // times since the last picture waits for bytes that never come, and the flag is set there.
  bool opened = false;
  size_t looks = 0, at = 0;
  demux.set_read_clock([&] {
    if (!opened) return clock.now();
    if (video != at) {
      at = video;
      looks = 0;
    }
    if (++looks > 10) reading = true;
    return clock.now();
  });
  demux.set_stop_flag(&opening);
  ASSERT_EQ(demux.open(source.url().c_str(), true, &options), 0) << log.text();
  opened = true;
  demux.set_stop_flag(&reading);
  std::shared_ptr<orv_demux_frame> frame;
  int result = 0;
  while ((result = demux.get_next_frame(frame)) == 0) video += frame->type == orv_demux_frame::TYPE_VIDEO;
  EXPECT_EQ(result, orv_demux::READ_ERROR);
  EXPECT_TRUE(reading);
  EXPECT_EQ(video, ended);
  EXPECT_FALSE(demux.read_given_up());
  EXPECT_FALSE(log.contains("endpoint not connect")) << log.text();
}

// A bare stream in x264's default shape (three B frames in a pyramid, a key frame every 20) of
// 20 frames, whose last group is coded P19, reference B17, B18, lost P19 (packet 17): reference
// B17 shows the loss, and the units after it are read ahead. Where the stream ends after B18,
// the frames lost after it lie at its end and misplace nothing: the count stands. Where a read
// fails there instead (the source stops sending), more units may have followed: from B17 on the
// count is not sure, and the failure is delivered as a read error after the units read ahead.
TEST(DemuxReadLimit, AReadThatFailsWhileAHoleIsReadAheadIsNoEnd) {
  const std::string path =
      make_input("last_p_lost.h264",
                 "-f lavfi -i nullsrc=s=128x72:r=30 -vf \"format=yuv420p,geq=lum=16+5*mod(N\\,40):cb=192:cr=128\" "
                 "-c:v libx264 -g 20 -x264-params scenecut=0 -pix_fmt yuv420p -frames:v 20 "
                 "-bsf:v \"noise=drop=eq(n\\,17)\" -f h264");
  ASSERT_FALSE(path.empty());
  struct Read {
    int result = 0;
    size_t video = 0;
    std::vector<size_t> uncounted;  // the video frames (from 0) that say the count is not sure from them on
  };
  auto read_all = [](orv_demux& demux) {
    Read r;
    std::shared_ptr<orv_demux_frame> frame;
    while ((r.result = demux.get_next_frame(frame)) == 0) {
      if (frame->type != orv_demux_frame::TYPE_VIDEO) continue;
      if (frame->uncounted_from != INT64_MIN) r.uncounted.push_back(r.video);
      ++r.video;
    }
    return r;
  };
  // Packets 0 to 16 come before the hole (B17 is the 17th frame delivered).
  {
    SCOPED_TRACE("the stream ends");
    orv_demux demux;
    ASSERT_EQ(demux.open(path.c_str(), true, nullptr), 0);
    const Read r = read_all(demux);
    EXPECT_EQ(r.result, orv_demux::END_OF_FILE);
    EXPECT_EQ(r.video, 19u);
    EXPECT_TRUE(r.uncounted.empty());
  }
  {
    SCOPED_TRACE("a read fails");
    const milliseconds limit(500);
    SteppedClock clock;
    StallingSource source(read_bytes(path), 1, milliseconds(0), clock, limit / 2);
    LogCapture log;
    orv_demux demux;
    demux.set_read_limit(limit);
    demux.set_read_clock([&clock] { return clock.now(); });
    ASSERT_EQ(demux.open(source.url().c_str(), true, nullptr), 0) << log.text();
    const Read r = read_all(demux);
    EXPECT_EQ(r.result, orv_demux::READ_ERROR) << log.text();
    EXPECT_TRUE(demux.read_given_up());
    EXPECT_EQ(r.video, 19u);
    EXPECT_EQ(r.uncounted, std::vector<size_t>{17}) << log.text();
    EXPECT_TRUE(log.contains("DEMUX frame read error")) << log.text();
  }
}

}  // namespace
