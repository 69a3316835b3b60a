#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "media/orvdemux.h"
#include "media/orvmux.h"
#include "media/spherical_metadata.h"
#include "media_test_util.h"

extern char** environ;

using namespace media_test;

struct orv_mux_probe {
  static void url(const std::string& u, std::string& format, std::string& protocol, bool& flush) {
    orv_mux::get_stream_info_from_url(u, format, protocol, flush);
  }
};

namespace {

constexpr int kVideoTimescale = 90000;

// Frames of av_mp4 as the muxer takes them: Annex B video in 1/90000, AAC in 1/44100.
struct Source {
  orv_mux_param param;
  std::vector<uint8_t> video_config;  // SPS and PPS with start codes
  std::vector<uint8_t> audio_config;
  std::vector<std::shared_ptr<orv_demux_frame>> frames;  // in file order
  size_t video_frames = 0, audio_frames = 0;

  orv_mux_frame mux_frame(size_t i) const {
    const orv_demux_frame& f = *frames[i];
    const AVRational us{1, 1000000};
    const AVRational to = f.type == orv_demux_frame::TYPE_VIDEO ? AVRational{1, kVideoTimescale}
                                                                : AVRational{1, 44100};
    orv_mux_frame m;
    m.data = f.data;
    m.length = f.length;
    m.pts = av_rescale_q(f.pts, us, to);
    m.dts = av_rescale_q(f.dts, us, to);
    m.duration = av_rescale_q(f.duration, us, to);
    m.type = f.type == orv_demux_frame::TYPE_VIDEO ? orv_mux_frame::TYPE_VIDEO : orv_mux_frame::TYPE_AUDIO;
    m.key = f.key;
    return m;
  }
};

const Source& source() {
  static const Source s = [] {
    Source s;
    orv_demux demux;
    EXPECT_EQ(demux.open(av_mp4().c_str(), true, nullptr), 0);
    orv_demux_param p{};
    demux.get_param(p);
    const uint8_t code[] = {0, 0, 0, 1};
    s.video_config.insert(s.video_config.end(), code, code + 4);
    s.video_config.insert(s.video_config.end(), p.sps, p.sps + p.sps_len);
    s.video_config.insert(s.video_config.end(), code, code + 4);
    s.video_config.insert(s.video_config.end(), p.pps, p.pps + p.pps_len);
    s.audio_config.assign(p.audio_config, p.audio_config + p.audio_config_len);
    std::shared_ptr<orv_demux_frame> f;
    while (demux.get_next_frame(f) == 0) {
      s.frames.push_back(f);
      (f->type == orv_demux_frame::TYPE_VIDEO ? s.video_frames : s.audio_frames)++;
    }
    s.param.has_video = true;
    s.param.video_mime = "video/avc";
    s.param.width = p.width;
    s.param.height = p.height;
    s.param.video_timescale = kVideoTimescale;
    s.param.video_bitrate = 500;
    s.param.has_audio = true;
    s.param.sample_rate = p.sample_rate;
    s.param.channels = p.channels;
    s.param.audio_timescale = 44100;
    s.param.audio_bitrate = 64;
    s.param.video_config = s.video_config.data();
    s.param.video_config_len = static_cast<int>(s.video_config.size());
    s.param.audio_config = s.audio_config.data();
    s.param.audio_config_len = static_cast<uint32_t>(s.audio_config.size());
    return s;
  }();
  return s;
}

// Writes every frame of the source; returns the number of failed writes.
int write_all(orv_mux& mux, const Source& s) {
  int failures = 0;
  int64_t last_pos = -1;
  for (size_t i = 0; i < s.frames.size(); ++i) {
    orv_mux_frame m = s.mux_frame(i);
    if (mux.write(m) != 0) ++failures;
    if (m.pos == 0) continue;  // not written: no such stream
    EXPECT_GE(m.pos, last_pos);
    last_pos = m.pos;
  }
  return failures;
}

// Opens a muxer on `url`, writes every frame of the source and closes it.
void mux_all(const orv_mux_param& param, const char* url, const Source& s) {
  orv_mux mux;
  ASSERT_EQ(mux.open(param, url), 0);
  EXPECT_EQ(write_all(mux, s), 0);
}

struct Probed {
  int streams = 0;
  std::vector<std::string> types;  // codec_type per stream
  std::vector<std::vector<double>> dts;  // per stream, in seconds
  std::string format_tags;
};

Probed probe_output(const std::string& path) {
  Probed p;
  // Top-level stream entries only (transport streams list their streams under programs too).
  std::istringstream streams(run("ffprobe -hide_banner -loglevel error -show_entries stream=codec_type -of flat " + shellQuoted(path)).out);
  for (std::string line; std::getline(streams, line);) {
    const std::string prefix = "streams.stream.";
    const size_t eq = line.find("codec_type=\"");
    if (line.compare(0, prefix.size(), prefix) == 0 && eq != std::string::npos)
      p.types.push_back(line.substr(eq + 12, line.size() - eq - 13));
  }
  p.streams = static_cast<int>(p.types.size());
  p.dts.resize(p.types.size());
  std::istringstream packets(run("ffprobe -hide_banner -loglevel error -show_entries packet=stream_index,dts_time -of csv=p=0 " + shellQuoted(path)).out);
  for (std::string line; std::getline(packets, line);) {
    int index = -1;
    double t = 0;
    if (std::sscanf(line.c_str(), "%d,%lf", &index, &t) == 2 && index >= 0 && index < p.streams)
      p.dts[static_cast<size_t>(index)].push_back(t);
  }
  p.format_tags = run("ffprobe -hide_banner -loglevel error -show_entries format_tags -of default=nw=1 " + shellQuoted(path)).out;
  return p;
}

bool increasing(const std::vector<double>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (!(v[i] > v[i - 1])) return false;
  return true;
}

void expect_all_frames(const Probed& p, const Source& s) {
  ASSERT_EQ(p.streams, 2);
  EXPECT_EQ(p.types[0], "video");
  EXPECT_EQ(p.types[1], "audio");
  EXPECT_EQ(p.dts[0].size(), s.video_frames);
  EXPECT_EQ(p.dts[1].size(), s.audio_frames);
  EXPECT_TRUE(increasing(p.dts[0]));
  EXPECT_TRUE(increasing(p.dts[1]));
}

// A port on 127.0.0.1 held for a TCP listener that is yet to start: the socket is bound with
// SO_REUSEADDR and never listens, so the listener (FFmpeg binds with SO_REUSEADDR too) may bind
// the port beside it, while no other socket on the machine is given it in the meantime (another
// test program run at the same time asks for a free port as well).
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// Against a hang only: how long a listener may take to bind its port and to end after the
// stream, however busy the machine.
constexpr int kHangGuardSeconds = orv_test::kHangGuardS;
// The muxer's network timeout in the tests, in place of its own 3 s: the listener answers when
// it answers, and only a hang waits this long.
const std::string kHangGuardMicroseconds = std::to_string(kHangGuardSeconds) + "000000";

// An ffmpeg process that receives on 127.0.0.1 and writes what it got to a file; it is stopped
// by its own pid (and by `timeout` should the test die first).
class Listener {
 public:
  // ffmpeg with `args` (its input and options), writing to the file `out`.
  Listener(const std::string& args, const std::string& out) {
    const std::string cmd = "exec timeout -k 2 " + std::to_string(2 * kHangGuardSeconds) +
                            " ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + shellQuoted(out) +
                            " >/dev/null 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~Listener() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True once a socket listens on `port` of 127.0.0.1 (a port held by HeldPort, which nothing
  // but this listener can take); false when the listener ended first, or after the hang guard.
  bool wait_listening(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream table("/proc/net/tcp");
      for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, addr, remote, state;
        fields >> slot >> addr >> remote >> state;
        if (addr == local && state == "0A") return true;
      }
      if (ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for the process to end; its exit status, or -1 when it had to be stopped.
  int wait() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
    while (!ended() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool ended() {
    if (!done_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_ || pid_ <= 0;
  }

  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

// A UDP socket on a free port of 127.0.0.1 that keeps every datagram sent to it: a thread of its
// own takes them in as they come, into a receive buffer large enough for the whole stream.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 8 << 20;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0) return;
    // As root the limit of the system may be passed; otherwise the buffer is as large as it allows.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { receive(); });
  }
  ~UdpReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // The bytes received so far, once the thread has taken in every datagram in the socket's queue.
  std::string bytes() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
    for (int queued = 1; std::chrono::steady_clock::now() < end;) {
      if (ioctl(fd_, FIONREAD, &queued) != 0 || queued == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  void receive() {
    std::vector<char> datagram(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
      std::lock_guard<std::mutex> lock(mutex_);
      if (n > 0) bytes_.append(datagram.data(), static_cast<size_t>(n));
    }
  }

  std::mutex mutex_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::string bytes_;
  std::thread thread_;
};

}  // namespace

TEST(MuxUrl, ContainerAndProtocolFollowTheUrl) {
  struct Case {
    const char* url;
    const char* format;
    const char* protocol;
    bool flush;
  };
  const Case cases[] = {
      {"rtmp://127.0.0.1/live/key", "flv", "rtmp", true},
      {"rtmps://example.invalid/app/key", "flv", "rtmp", true},
      {"udp://127.0.0.1:1234", "mpegts", "udp", true},
      {"tcp://127.0.0.1:1234", "mpegts", "tcp", true},
      {"/videos/tcp_dump.mp4", "mpegts", "tcp", true},  // "tcp" anywhere, even in a file name
      {"/out/live.m3u8", "hls", "http", false},
      {"rtsp://127.0.0.1/a.m3u8", "hls", "http", false},  // the m3u8 test comes first
      {"rtsp://127.0.0.1:8554/live", "rtsp", "rtsp", false},
      {"/out/manifest.mpd", "dash", "http", false},
      {"/out/video.mp4", "mp4", "file", false},
      {"out.mov", "mp4", "file", false},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string format, protocol;
    bool flush = !c.flush;
    orv_mux_probe::url(c.url, format, protocol, flush);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(protocol, c.protocol);
    EXPECT_EQ(flush, c.flush);
  }
  EXPECT_TRUE(log.contains(" INFO  mux:/out/live.m3u8 protocal:http format:hls frame flush:0 "));
}

TEST(MuxUrl, CredentialsAreRedacted) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"rtmp://127.0.0.1:1935/live/s3cr3t-key", "rtmp://127.0.0.1:1935/live/***"},
      {"rtmp://user:pw@host/live/s3cr3t-key?x=1", "rtmp://***@host/live/***"},
      {"rtmps://host/app/", "rtmps://host/app/"},
      {"rtmp://host/app", "rtmp://host/app"},
      {"tcp://user:pw@127.0.0.1:9000?listen=0", "tcp://***@127.0.0.1:9000?listen=0"},
      {"rtsp://admin:p@ss@cam.local:554/live", "rtsp://***@cam.local:554/live"},
      {"udp://127.0.0.1:1234", "udp://127.0.0.1:1234"},
      {"http://host/path/user@example", "http://host/path/user@example"},
      {"/data/out.mp4", "/data/out.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(orv_mux::redact_url(c.url), c.shown) << c.url;
}

TEST(SphericalMetadata, VideoSphericalText) {
  EXPECT_EQ(spherical_metadata::video_spherical("top-bottom"),
            "<rdf:SphericalVideo xmlns:GSpherical='http://ns.google.com/videos/1.0/spherical/'\n"
            "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
            "<GSpherical:Spherical>true</GSpherical:Spherical>\n"
            "<GSpherical:Stitched>true</GSpherical:Stitched>\n"
            "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>\n"
            "<GSpherical:StereoMode>top-bottom</GSpherical:StereoMode>\n"
            "<GSpherical:StitchingSoftware>orvanta stitcher</GSpherical:StitchingSoftware>\n"
            "</rdf:SphericalVideo>\n");
  // Text put into the XML is escaped.
  const std::string odd = spherical_metadata::video_spherical("</x><y a='1'>&");
  EXPECT_NE(odd.find("<GSpherical:StereoMode>&lt;/x&gt;&lt;y a=&apos;1&apos;&gt;&amp;</GSpherical:StereoMode>\n"),
            std::string::npos);
}

TEST(SphericalMetadata, PanoramaXmp) {
  EXPECT_EQ(
      spherical_metadata::exif_gpano(7680, 3840, 1),
      " <?xpacket begin=\"?\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      " <x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 9.46'>"
      "  <rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "   <rdf:Description rdf:about='' xmlns:GPano='http://ns.google.com/photos/1.0/panorama/'>"
      "    <GPano:UsePanoramaViewer>True</GPano:UsePanoramaViewer>"
      "    <GPano:ProjectionType>cube</GPano:ProjectionType>"
      "    <GPano:CaptureSoftware>Orvanta Stitcher</GPano:CaptureSoftware>"
      "    <GPano:StitchingSoftware>Orvanta Stitcher</GPano:StitchingSoftware>"
      "    <GPano:InitialHorizontalFOVDegrees>100</GPano:InitialHorizontalFOVDegrees>"
      "    <GPano:InitialViewVerticalFOVDegrees>95</GPano:InitialViewVerticalFOVDegrees>"
      "    <GPano:FullPanoWidthPixels>7680</GPano:FullPanoWidthPixels>"
      "    <GPano:FullPanoHeightPixels>3840</GPano:FullPanoHeightPixels>"
      "    <GPano:CroppedAreaImageWidthPixels>7680</GPano:CroppedAreaImageWidthPixels>"
      "    <GPano:CroppedAreaImageHeightPixels>3840</GPano:CroppedAreaImageHeightPixels>"
      "    <GPano:CroppedAreaLeftPixels>0</GPano:CroppedAreaLeftPixels>"
      "    <GPano:CroppedAreaTopPixels>0</GPano:CroppedAreaTopPixels>"
      "   </rdf:Description>"
      "  </rdf:RDF>"
      " </x:xmpmeta>"
      " <?xpacket end=\"w\"?>");
  EXPECT_NE(spherical_metadata::exif_gpano(4096, 2048, 0).find("<GPano:ProjectionType>equirectangular<"),
            std::string::npos);
}

TEST(SphericalMetadata, GpsXmp) {
  struct Case {
    orv_gps_data gps;
    const char* lat;
    const char* lon;
    const char* alt;
  };
  const Case cases[] = {
      {{-33.5, 151.25, 12.34f}, "33,30S", "151,15E", "123/10"},
      {{48.125, -2.75, -3.0f}, "48,7.5N", "2,45W", "-30/10"},
      {{0.0, 0.0, 0.0f}, "0,0N", "0,0E", "0/10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spherical_metadata::gps_xmp(c.gps),
              std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 9.46'>"
                          "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                          "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/'>"
                          "<exif:GPSLatitude>") +
                  c.lat + "</exif:GPSLatitude><exif:GPSLongitude>" + c.lon +
                  "</exif:GPSLongitude><exif:GPSAltitude>" + c.alt +
                  "</exif:GPSAltitude></rdf:Description></rdf:RDF></x:xmpmeta>");
  }
}

TEST(Mux, Mp4FileDecodesLikeTheSourceAndCarriesItsMetadata) {
  const Source& s = source();
  ASSERT_EQ(s.video_frames, 10u);
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  LogCapture log;
  {
    orv_mux mux;
    ASSERT_EQ(mux.open(s.param, out.c_str()), 0);
    EXPECT_EQ(write_all(mux, s), 0);
    mux.close();
    mux.close();
  }
  EXPECT_TRUE(log.contains(" INFO  mux:" + out + " open success "));
  EXPECT_TRUE(log.contains(" INFO  mux:" + out + " pos:"));
  const Probed p = probe_output(out);
  expect_all_frames(p, s);
  // Video timestamps arrive in 1/90000 and leave exactly on the 25 fps grid.
  for (size_t k = 0; k < p.dts[0].size(); ++k) EXPECT_NEAR(p.dts[0][k], 0.04 * k, 1e-6);
  EXPECT_NE(p.format_tags.find("TAG:encoder=Orvanta Stitcher"), std::string::npos) << p.format_tags;
  EXPECT_NE(p.format_tags.find("TAG:creation_time="), std::string::npos);
  EXPECT_EQ(picture_md5s(out), picture_md5s(av_mp4()));
}

TEST(Mux, Mp4CarriesSphericalVideoMetadata) {
  const Source& s = source();
  struct Case {
    const char* stereo_mode;
    const char* stereo_type;
  };
  for (const Case& c : {Case{"mono", "2D"}, Case{"top-bottom", "top and bottom"},
                        Case{"left-right", "side by side"}}) {
    SCOPED_TRACE(c.stereo_mode);
    TempDir dir;
    const std::string out = dir.file("spherical.mp4");
    LogCapture log;
    orv_mux_param param = s.param;
    param.stereo_mode = c.stereo_mode;
    orv_mux mux;
    ASSERT_EQ(mux.open(param, out.c_str()), 0);
    EXPECT_EQ(write_all(mux, s), 0);
    mux.close();
    const std::string side = run("ffprobe -hide_banner -loglevel error -select_streams v:0 "
                                 "-show_entries stream_side_data -of default=nw=1 " + shellQuoted(out)).out;
    EXPECT_NE(side.find("side_data_type=Spherical Mapping"), std::string::npos) << side;
    EXPECT_NE(side.find("projection=equirectangular"), std::string::npos) << side;
    EXPECT_NE(side.find("side_data_type=Stereo 3D"), std::string::npos) << side;
    EXPECT_NE(side.find(std::string("type=") + c.stereo_type), std::string::npos) << side;
    expect_all_frames(probe_output(out), s);
  }
}

TEST(Mux, FlvAndTransportStreamFiles) {
  const Source& s = source();
  TempDir dir;
  // The URL chooses the container: "rtmp" gives FLV, "tcp" gives MPEG-TS, also for file names.
  const std::string flv = dir.file("rtmp_copy.flv");
  const std::string flv_gpano = dir.file("rtmp_gpano.flv");
  const std::string ts = dir.file("tcp_copy.ts");
  // FFmpeg's FLV reader gives up on metadata strings of 256 bytes or more, so the XMP read back
  // is a short one; the panorama packet is looked for in the bytes.
  const std::string short_xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  const std::string gpano = spherical_metadata::exif_gpano(320, 240, 0);
  LogCapture log;
  for (const auto& [path, xmp] : {std::pair{flv, short_xmp}, std::pair{flv_gpano, gpano}}) {
    orv_mux_param param = s.param;
    param.xmp = xmp;
    ASSERT_NO_FATAL_FAILURE(mux_all(param, path.c_str(), s));
  }
  ASSERT_NO_FATAL_FAILURE(mux_all(s.param, ts.c_str(), s));
  const Probed f = probe_output(flv);
  expect_all_frames(f, s);
  EXPECT_NE(f.format_tags.find("TAG:make=Orvanta\n"), std::string::npos) << f.format_tags;
  EXPECT_NE(f.format_tags.find("TAG:model=Orvanta Stitcher\n"), std::string::npos);
  EXPECT_NE(f.format_tags.find("TAG:encoding_tool=Orvanta Stitcher\n"), std::string::npos);
  EXPECT_NE(f.format_tags.find("TAG:xmp=" + short_xmp + "\n"), std::string::npos);
  EXPECT_NE(f.format_tags.find("TAG:creation_time="), std::string::npos);
  EXPECT_NE(read_text(flv_gpano).find(gpano), std::string::npos);
  expect_all_frames(probe_output(flv_gpano), s);
  expect_all_frames(probe_output(ts), s);
  EXPECT_EQ(picture_md5s(flv), picture_md5s(av_mp4()));
  EXPECT_EQ(picture_md5s(ts), picture_md5s(av_mp4()));
}

TEST(Mux, HlsWritesPlaylistAndSegments) {
  const Source& s = source();
  TempDir dir;
  const std::string out = dir.file("live.m3u8");
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(mux_all(s.param, out.c_str(), s));
  const std::string playlist = read_text(out);
  EXPECT_EQ(playlist.rfind("#EXTM3U", 0), 0u) << playlist;
  EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos);
  int segments = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".ts") {
      ++segments;
      EXPECT_NE(playlist.find(e.path().filename().string()), std::string::npos);
    }
  EXPECT_GE(segments, 1);
  expect_all_frames(probe_output(out), s);
}

TEST(Mux, DashWritesManifestAndSegmentsAndRemovesThemAtTheEnd) {
  const Source& s = source();
  TempDir dir;
  const std::string out = dir.file("live.mpd");
  LogCapture log;
  orv_mux mux;
  ASSERT_EQ(mux.open(s.param, out.c_str()), 0);
  EXPECT_EQ(write_all(mux, s), 0);
  mux.flush();
  const std::string manifest = read_text(out);
  EXPECT_NE(manifest.find("<MPD"), std::string::npos) << manifest;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_GE(files, 3u);  // manifest, an init segment and media segments
  mux.close();
  // remove_at_exit: the segments go when the output closes.
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".m4s") ++left;
  EXPECT_EQ(left, 0u);
}

TEST(MuxNetwork, RtmpToALocalListener) {
  const Source& s = source();
  const HeldPort held;
  const int port = held.port();
  ASSERT_GT(port, 0);
  TempDir dir;
  const std::string got = dir.file("got.flv");
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s3cr3tkey";
  Listener listener("-listen 1 -i " + url + " -c copy -f flv", got);
  ASSERT_TRUE(listener.wait_listening(port));
  LogCapture log;
  orv_mux_param param = s.param;
  param.io_options["rw_timeout"] = kHangGuardMicroseconds;
  ASSERT_NO_FATAL_FAILURE(mux_all(param, url.c_str(), s));
  EXPECT_EQ(listener.wait(), 0);
  expect_all_frames(probe_output(got), s);
  EXPECT_TRUE(log.contains("mux:rtmp://127.0.0.1:" + std::to_string(port) + "/live/*** open success"));
  EXPECT_FALSE(log.contains("s3cr3tkey"));
}

TEST(MuxNetwork, MpegTsOverTcpToALocalListener) {
  const Source& s = source();
  const HeldPort held;
  const int port = held.port();
  ASSERT_GT(port, 0);
  TempDir dir;
  const std::string got = dir.file("got.ts");
  Listener listener("-i tcp://127.0.0.1:" + std::to_string(port) + "?listen=1 -c copy -f mpegts", got);
  ASSERT_TRUE(listener.wait_listening(port));
  LogCapture log;
  const std::string url = "tcp://viewer:pa55word@127.0.0.1:" + std::to_string(port);
  orv_mux_param param = s.param;
  param.io_options["timeout"] = kHangGuardMicroseconds;
  ASSERT_NO_FATAL_FAILURE(mux_all(param, url.c_str(), s));
  EXPECT_EQ(listener.wait(), 0);
  expect_all_frames(probe_output(got), s);
  EXPECT_TRUE(log.contains("mux:tcp://***@127.0.0.1:" + std::to_string(port) + " open success"));
  EXPECT_FALSE(log.contains("pa55word"));
}

TEST(MuxNetwork, MpegTsOverUdpToALocalListener) {
  const Source& s = source();
  UdpReceiver receiver;
  ASSERT_GT(receiver.port(), 0);
  TempDir dir;
  const std::string got = dir.file("got.ts");
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(mux_all(s.param, ("udp://127.0.0.1:" + std::to_string(receiver.port())).c_str(), s));
  // The last datagrams may still be on their way through the loopback interface when the muxer
  // returns: the stream is read again until it holds every picture (or the hang guard ends it).
  Probed p;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
  for (;;) {
    const std::string bytes = receiver.bytes();
    write_bytes(got, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    p = probe_output(got);
    const bool whole = p.streams >= 2 && p.dts[0].size() >= s.video_frames;
    if (whole || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(p.streams, 2);
  EXPECT_EQ(p.dts[0].size(), s.video_frames);
  EXPECT_TRUE(increasing(p.dts[0]));
}

TEST(MuxNetwork, RtspToALocalListener) {
  const Source& s = source();
  const HeldPort held;
  const int port = held.port();
  ASSERT_GT(port, 0);
  TempDir dir;
  const std::string got = dir.file("got.ts");
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
  Listener listener("-rtsp_flags listen -i " + url + " -c copy -f mpegts", got);
  ASSERT_TRUE(listener.wait_listening(port));
  LogCapture log;
  orv_mux_param param = s.param;
  param.header_options["timeout"] = kHangGuardMicroseconds;
  ASSERT_NO_FATAL_FAILURE(mux_all(param, url.c_str(), s));
  EXPECT_EQ(listener.wait(), 0);
  const Probed p = probe_output(got);
  ASSERT_EQ(p.streams, 2);
  EXPECT_EQ(p.dts[0].size(), s.video_frames);
  EXPECT_TRUE(increasing(p.dts[0]));
}

TEST(Mux, OpenFailuresNameTheirStep) {
  const Source& s = source();
  TempDir dir;
  const std::string mp4 = dir.file("x.mp4");
  const std::string flv = dir.file("rtmp.flv");
  const std::string nowhere = dir.file("missing/dir/x.mp4");
  orv_mux_param none = s.param;
  none.has_video = none.has_audio = false;
  orv_mux_param camm = s.param;
  camm.has_camm = true;
  camm.camm_timescale = 1000;
  orv_mux_param spatial = s.param;
  spatial.spatial_audio = true;
  orv_mux_param xmp = s.param;
  xmp.xmp = spherical_metadata::exif_gpano(320, 240, 0);
  orv_mux_param long_xmp = s.param;
  long_xmp.xmp.assign(70000, 'x');
  orv_mux_param stereo = s.param;
  stereo.stereo_mode = "top-bottom";
  orv_mux_param odd_stereo = s.param;
  odd_stereo.stereo_mode = "<3d>";
  struct Case {
    const char* name;
    const orv_mux_param* param;
    const char* url;
    const char* line;
  };
  const Case cases[] = {
      {"null url", &s.param, nullptr, " ERROR mux url is null "},
      {"no streams", &none, mp4.c_str(), " ERROR neither video nor audio exist "},
      {"camm", &camm, mp4.c_str(), " ERROR camm track (codec 44415442, timescale 1000) not supported by the mp4 muxer "},
      {"spatial audio", &spatial, mp4.c_str(), " ERROR spatial audio metadata not supported by the mp4 muxer "},
      {"xmp in mp4", &xmp, mp4.c_str(), " ERROR xmp metadata not supported by the mp4 muxer "},
      {"xmp too long for flv", &long_xmp, flv.c_str(), " ERROR xmp metadata too long for the flv muxer:70000 "},
      {"spherical in flv", &stereo, flv.c_str(), " ERROR spherical video metadata not supported by the flv muxer "},
      {"unknown stereo mode", &odd_stereo, mp4.c_str(), " ERROR spherical video stereo mode not supported:&lt;3d&gt; "},
      {"no such directory", &s.param, nowhere.c_str(), " ERROR avio_open fail, ret:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    orv_mux mux;
    EXPECT_EQ(mux.open(*c.param, c.url), -1);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    orv_mux_frame f = s.mux_frame(0);
    EXPECT_EQ(mux.write(f), 0);  // not open: no stream, nothing written
    mux.close();
    mux.close();
  }
  EXPECT_FALSE(fs::exists(mp4));
}

TEST(Mux, FramesOfMissingStreamsAreSkipped) {
  const Source& s = source();
  TempDir dir;
  const std::string out = dir.file("video_only.mp4");
  LogCapture log;
  orv_mux_param param = s.param;
  param.has_audio = false;
  {
    orv_mux mux;
    ASSERT_EQ(mux.open(param, out.c_str()), 0);
    EXPECT_EQ(write_all(mux, s), 0);  // audio frames: dropped with 0
    orv_mux_frame camm;
    const uint8_t byte = 1;
    camm.data = &byte;
    camm.length = 1;
    camm.type = orv_mux_frame::TYPE_CAMM;
    EXPECT_EQ(mux.write(camm), 0);
    camm.type = 9;
    EXPECT_EQ(mux.write(camm), 0);
    orv_mux_frame empty;
    empty.type = orv_mux_frame::TYPE_VIDEO;
    EXPECT_EQ(mux.write(empty), 0);
    // A video frame whose time goes backwards is refused and the muxer stays open.
    size_t first_video = 0;
    while (s.frames[first_video]->type != orv_demux_frame::TYPE_VIDEO) ++first_video;
    orv_mux_frame back = s.mux_frame(first_video);
    back.pts = back.dts = 0;
    EXPECT_EQ(mux.write(back), -1);
    EXPECT_TRUE(log.contains(" INFO  write frame fail:"));
  }
  const Probed p = probe_output(out);
  ASSERT_EQ(p.streams, 1);
  EXPECT_EQ(p.dts[0].size(), s.video_frames);
}

TEST(Mux, AudioAndVideoFromTwoThreads) {
  const Source& s = source();
  TempDir dir;
  const std::string out = dir.file("threads.mp4");
  LogCapture log;
  {
    orv_mux mux;
    ASSERT_EQ(mux.open(s.param, out.c_str()), 0);
    auto feed = [&](uint8_t type) {
      for (size_t i = 0; i < s.frames.size(); ++i) {
        orv_mux_frame m = s.mux_frame(i);
        if (m.type == type) {
          EXPECT_EQ(mux.write(m), 0);
        }
      }
    };
    std::thread video(feed, orv_mux_frame::TYPE_VIDEO), audio(feed, orv_mux_frame::TYPE_AUDIO);
    video.join();
    audio.join();
  }
  expect_all_frames(probe_output(out), s);
}
