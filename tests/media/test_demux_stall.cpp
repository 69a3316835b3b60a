// The demultiplexer's read limit: a source that stops sending is given up after the limit,
// with the INFO line of the read callback, instead of blocking its reader for ever; a slow
// source that keeps sending is not. The source is a TCP connection on the loopback interface,
// and the limit is shortened for the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/orvdemux.h"
#include "media_test_util.h"

using namespace media_test;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Serves `bytes` to the first client, `chunks` pieces `pause` apart, then keeps the connection
// open without sending anything until destroyed.
class StallingSource {
 public:
  StallingSource(std::vector<uint8_t> bytes, int chunks, milliseconds pause) : bytes_(std::move(bytes)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback socket";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, chunks, pause] { serve(chunks, pause); });
  }
  ~StallingSource() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits for `fd` to become readable (or writable), checking for the end now and then.
  bool wait(int fd, short events) {
    pollfd p{fd, events, 0};
    while (!stop_)
      if (poll(&p, 1, 20) > 0) return true;
    return false;
  }
  void serve(int chunks, milliseconds pause) {
    if (!wait(listener_, POLLIN)) return;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const size_t step = (bytes_.size() + chunks - 1) / std::max(chunks, 1);
    for (size_t sent = 0; sent < bytes_.size() && !stop_;) {
      const size_t end = std::min(bytes_.size(), sent + step);
      while (sent < end && wait(client, POLLOUT)) {
        const ssize_t n = send(client, bytes_.data() + sent, end - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (sent < bytes_.size()) std::this_thread::sleep_for(pause);
    }
    while (!stop_) std::this_thread::sleep_for(milliseconds(10));
    ::close(client);
  }

  std::vector<uint8_t> bytes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DemuxReadLimit, SourceThatStopsSendingIsGivenUpAndASlowOneIsNot) {
  // Sixty pictures, enough for the stream analysis of open to end before the source stalls.
  const std::string path = make_input(
      "v60.h264", "-f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "
                  "-frames:v 60 -f h264");
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> recording = read_bytes(path);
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
    StallingSource source(std::vector<uint8_t>(recording.begin(), recording.begin() + c.bytes), c.chunks, c.pause);
    LogCapture log;
    orv_demux demux;
    demux.set_read_limit(limit);
    const auto start = Clock::now();
    const int opened = demux.open(source.url().c_str(), true, nullptr);
    if (!c.opens) {
      EXPECT_EQ(opened, -1);
      EXPECT_GE(Clock::now() - start, limit);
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
    EXPECT_GE(Clock::now() - start, limit);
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

}  // namespace
