#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/defs.h>
}

#include "media/orvdemux.h"
#include "media_test_util.h"

using namespace media_test;

// Reaches the demultiplexer's parsers with crafted bytes.
struct orv_demux_probe {
  static void parse_sps_pps(orv_demux& d, const std::vector<uint8_t>& extradata) {
    d.parse_sps_pps(extradata.data(), extradata.size());
  }
  static const std::vector<uint8_t>& sps(const orv_demux& d) { return d.sps_; }
  static const std::vector<uint8_t>& pps(const orv_demux& d) { return d.pps_; }
  static bool annexb_source(const orv_demux& d) { return d.annexb_source_; }
  static void set_annexb_source(orv_demux& d, bool v) { d.annexb_source_ = v; }
  // Offset of the first coded slice in `unit`, or -1.
  static long parse_nal(orv_demux& d, std::vector<uint8_t> unit) {
    std::vector<uint8_t> exact(unit);  // exactly sized, so any overread is caught
    uint8_t* cursor = exact.data();
    uint32_t length = static_cast<uint32_t>(exact.size());
    if (d.parse_nal(cursor, length) < 0) return -1;
    EXPECT_EQ(cursor + length, exact.data() + exact.size());
    return cursor - exact.data();
  }
};

namespace {

using Bytes = std::vector<uint8_t>;

struct Read {
  int result = 0;  // of the last get_next_frame
  std::vector<std::shared_ptr<orv_demux_frame>> video, audio, camm;
};

Read read_all(orv_demux& demux) {
  Read r;
  std::shared_ptr<orv_demux_frame> f;
  while ((r.result = demux.get_next_frame(f)) == 0) {
    if (f->type == orv_demux_frame::TYPE_VIDEO) r.video.push_back(f);
    if (f->type == orv_demux_frame::TYPE_AUDIO) r.audio.push_back(f);
    if (f->type == orv_demux_frame::TYPE_CAMM) r.camm.push_back(f);
  }
  return r;
}

// NAL unit payloads of an Annex B sequence.
std::vector<Bytes> annexb_units(const uint8_t* p, size_t n) {
  std::vector<Bytes> units;
  size_t i = 0, start = 0;
  bool open = false;
  while (i + 3 <= n) {
    const uint32_t code = orv_demux::nal_startcode_len(p + i, static_cast<uint32_t>(n - i));
    if (code == 0) {
      ++i;
      continue;
    }
    if (open) units.emplace_back(p + start, p + i);
    open = true;
    start = i += code;
  }
  if (open) units.emplace_back(p + start, p + n);
  return units;
}

// NAL unit payloads of a length-prefixed sequence; empty when the lengths do not add up.
std::vector<Bytes> prefixed_units(const uint8_t* p, size_t n) {
  std::vector<Bytes> units;
  size_t i = 0;
  while (i + 4 <= n) {
    const size_t len = (size_t(p[i]) << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3];
    if (i + 4 + len > n) return {};
    units.emplace_back(p + i + 4, p + i + 4 + len);
    i += 4 + len;
  }
  return i == n ? units : std::vector<Bytes>{};
}

std::vector<int> unit_types(const std::vector<Bytes>& units) {
  std::vector<int> types;
  for (const auto& u : units) types.push_back(u.empty() ? -1 : u[0] & 0x1F);
  return types;
}

Bytes concat_annexb(const Read& r, const orv_demux_param* with_parameter_sets = nullptr) {
  Bytes out;
  const uint8_t code[] = {0, 0, 0, 1};
  if (with_parameter_sets) {
    out.insert(out.end(), code, code + 4);
    out.insert(out.end(), with_parameter_sets->sps, with_parameter_sets->sps + with_parameter_sets->sps_len);
    out.insert(out.end(), code, code + 4);
    out.insert(out.end(), with_parameter_sets->pps, with_parameter_sets->pps + with_parameter_sets->pps_len);
  }
  for (const auto& f : r.video) out.insert(out.end(), f->data, f->data + f->length);
  return out;
}

// Opens `path` for frames with start codes and reads its parameters into `param`.
::testing::AssertionResult open_with_param(orv_demux& demux, const std::string& path, orv_demux_param& param) {
  if (demux.open(path.c_str(), true, nullptr) != 0) return ::testing::AssertionFailure() << "cannot open " << path;
  param = orv_demux_param{};
  demux.get_param(param);
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Demux, Mp4GivesAnnexBAccessUnitsThatDecodeLikeTheRecording) {
  struct Case {
    std::string path;
    uint32_t width, height;
    size_t frames, audio_frames;
  };
  for (const Case& c : {Case{video_mp4(), 320, 240, 10, 0}, Case{av_mp4(), 320, 240, 10, 19},
                        Case{hd_mp4(), 1920, 1080, 3, 0}}) {
    SCOPED_TRACE(c.path);
    ASSERT_FALSE(c.path.empty());
    LogCapture log;
    orv_demux demux;
    ASSERT_EQ(demux.open(c.path.c_str(), true, nullptr), 0);
    orv_demux_param param{};
    EXPECT_EQ(demux.get_param(param), -1);  // no camm track
    EXPECT_TRUE(param.has_video);
    EXPECT_EQ(param.width, c.width);
    EXPECT_EQ(param.height, c.height);
    EXPECT_DOUBLE_EQ(param.fps, 25.0);
    EXPECT_EQ(param.video_frames, static_cast<int64_t>(c.frames));
    EXPECT_NEAR(param.video_duration, c.frames * 0.04, 1e-9);
    EXPECT_EQ(param.video_start, 0);
    ASSERT_GT(param.sps_len, 3u);
    ASSERT_GT(param.pps_len, 0u);
    EXPECT_EQ(param.sps[0] & 0x1F, 7);
    EXPECT_EQ(param.pps[0] & 0x1F, 8);
    EXPECT_EQ(param.has_audio, c.audio_frames > 0);
    if (c.audio_frames) {
      EXPECT_EQ(param.sample_rate, 44100u);
      EXPECT_EQ(param.channels, 1);
      ASSERT_GE(param.audio_config_len, 2u);  // AAC LC, 44.1 kHz, mono
      EXPECT_EQ(param.audio_config[0], 0x12);
      EXPECT_EQ(param.audio_config[1], 0x08);
    }

    const Read r = read_all(demux);
    EXPECT_EQ(r.result, orv_demux::END_OF_FILE);
    std::shared_ptr<orv_demux_frame> after;
    EXPECT_EQ(demux.get_next_frame(after), orv_demux::END_OF_FILE);
    EXPECT_TRUE(log.contains(" INFO  DEMUX frame read over "));
    ASSERT_EQ(r.video.size(), c.frames);
    EXPECT_EQ(r.audio.size(), c.audio_frames);
    for (size_t k = 0; k < r.video.size(); ++k) {
      SCOPED_TRACE(k);
      const auto& f = *r.video[k];
      EXPECT_EQ(f.pts, static_cast<int64_t>(k) * 40000);
      EXPECT_EQ(f.dts, f.pts);
      EXPECT_EQ(f.duration, 40000);
      EXPECT_EQ(f.key, k % 5 == 0);
      const auto types = unit_types(annexb_units(f.data, f.length));
      ASSERT_FALSE(types.empty());
      ASSERT_GE(f.length, 4u);
      EXPECT_EQ(orv_demux::nal_startcode_len(f.data, f.length), 4u);
      // Key frames carry the parameter sets, then the IDR slice; the SEI of the first access
      // unit is dropped.
      if (f.key) {
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(types[1], 8);
        EXPECT_EQ(types[2], 5);
        const Bytes first_sps = annexb_units(f.data, f.length)[0];
        EXPECT_EQ(first_sps, Bytes(param.sps, param.sps + param.sps_len));
      } else {
        EXPECT_EQ(types[0], 1);
      }
    }
    for (const auto& a : r.audio) {
      ASSERT_GE(a->length, 2u);
      EXPECT_FALSE(a->data[0] == 0xFF && (a->data[1] & 0xF0) == 0xF0);
      EXPECT_GE(a->duration, 0);
    }

    TempDir dir;
    write_bytes(dir.file("out.h264"), concat_annexb(r));
    const auto expected = picture_md5s(c.path);
    EXPECT_EQ(expected.size(), c.frames);
    EXPECT_EQ(picture_md5s(dir.file("out.h264")), expected);
  }
}

TEST(Demux, LengthPrefixedOutputFromAnMp4) {
  const std::string path = video_mp4();
  orv_demux annexb, prefixed;
  LogCapture log;
  ASSERT_EQ(annexb.open(path.c_str(), true, nullptr), 0);
  ASSERT_EQ(prefixed.open(path.c_str(), false, nullptr), 0);
  const Read a = read_all(annexb), p = read_all(prefixed);
  ASSERT_EQ(p.video.size(), 10u);
  for (size_t k = 0; k < p.video.size(); ++k) {
    const auto units = prefixed_units(p.video[k]->data, p.video[k]->length);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units[0][0] & 0x1F, k % 5 == 0 ? 5 : 1);
    // The same slices as the Annex B form, without the parameter sets put before key frames.
    auto b = annexb_units(a.video[k]->data, a.video[k]->length);
    if (k % 5 == 0) b.erase(b.begin(), b.begin() + 2);
    EXPECT_EQ(units, b);
  }
}

TEST(Demux, TransportStreamWithAdtsAudioLosesNoPacketToTheConfigSearch) {
  const std::string path = av_ts();
  ASSERT_FALSE(path.empty());
  const size_t audio_packets = std::stoul(probe(path, "stream=nb_read_packets", "a:0", true));
  for (bool annexb : {true, false}) {
    SCOPED_TRACE(annexb);
    LogCapture log;
    orv_demux demux;
    ASSERT_EQ(demux.open(path.c_str(), annexb, nullptr), 0);
    orv_demux_param param{};
    demux.get_param(param);
    ASSERT_EQ(param.audio_config_len, 2u);  // found by the ADTS filter
    EXPECT_EQ(param.audio_config[0], 0x12);
    EXPECT_EQ(param.audio_config[1], 0x08);
    ASSERT_GT(param.sps_len, 0u);
    ASSERT_GT(param.pps_len, 0u);

    const Read r = read_all(demux);
    EXPECT_EQ(r.result, orv_demux::END_OF_FILE);
    ASSERT_EQ(r.video.size(), 10u);
    EXPECT_EQ(r.audio.size(), audio_packets);
    for (const auto& a : r.audio) {
      ASSERT_GE(a->length, 2u);
      EXPECT_FALSE(a->data[0] == 0xFF && (a->data[1] & 0xF0) == 0xF0);  // headers stripped
    }
    for (size_t k = 1; k < r.video.size(); ++k)
      EXPECT_EQ(r.video[k]->dts - r.video[k - 1]->dts, 40000);
    for (size_t k = 1; k < r.audio.size(); ++k) EXPECT_GT(r.audio[k]->dts, r.audio[k - 1]->dts);

    Read as_annexb;
    if (annexb) {
      as_annexb.video = r.video;
    } else {
      // Length-prefixed frames from a start-code source: the units add up exactly.
      for (const auto& f : r.video) {
        const auto units = prefixed_units(f->data, f->length);
        ASSERT_FALSE(units.empty());
        auto g = std::make_shared<orv_demux_frame>();
        Bytes* annexb_bytes = new Bytes;
        for (const auto& u : units) {
          annexb_bytes->insert(annexb_bytes->end(), {0, 0, 0, 1});
          annexb_bytes->insert(annexb_bytes->end(), u.begin(), u.end());
        }
        static std::vector<std::unique_ptr<Bytes>> keep;
        keep.emplace_back(annexb_bytes);
        g->data = annexb_bytes->data();
        g->length = static_cast<uint32_t>(annexb_bytes->size());
        as_annexb.video.push_back(g);
      }
    }
    // A start-code source keeps its slices and the parameter sets before them; with those of
    // get_param in front the stream decodes like the recording.
    TempDir dir;
    write_bytes(dir.file("out.h264"), concat_annexb(as_annexb, &param));
    EXPECT_EQ(picture_md5s(dir.file("out.h264")), picture_md5s(path));
  }
}

// An MP4 whose pictures change size inside it carries the new parameter sets before the first
// key frame of the new size, and the header's for the first size only. The frames delivered
// carry those in-stream sets (not the header's put in their place), so they decode like the
// recording. The first frame's time, here not 0, is the stream's start.
TEST(Demux, ParameterSetsInsideTheStreamAreDelivered) {
  TempDir dir;
  const std::string x264 = "-c:v libx264 -preset ultrafast -g 5 -bf 0 -pix_fmt yuv420p -f h264 ";
  const RunResult made = run(
      "ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 5 " + x264 + shellQuoted(dir.file("a.h264")) +
      " && ffmpeg -nostdin -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 5 " + x264 +
      shellQuoted(dir.file("b.h264")) + " && cat " + shellQuoted(dir.file("a.h264")) + " " +
      shellQuoted(dir.file("b.h264")) + " > " + shellQuoted(dir.file("ab.h264")) +
      " && ffmpeg -nostdin -y -f h264 -framerate 25 -i " + shellQuoted(dir.file("ab.h264")) +
      " -c copy -output_ts_offset 2.5 " + shellQuoted(dir.file("ab.mp4")));
  ASSERT_EQ(made.status, 0);
  for (bool annexb : {true, false}) {
    SCOPED_TRACE(annexb);
    LogCapture log;
    orv_demux demux;
    ASSERT_EQ(demux.open(dir.file("ab.mp4").c_str(), annexb, nullptr), 0);
    orv_demux_param param{};
    demux.get_param(param);
    EXPECT_EQ(param.width, 320u);
    EXPECT_EQ(param.video_start, 2500000);
    const Read r = read_all(demux);
    ASSERT_EQ(r.video.size(), 10u);
    EXPECT_EQ(r.video[0]->pts, param.video_start);
    const auto units = [&](size_t k) {
      return annexb ? annexb_units(r.video[k]->data, r.video[k]->length)
                    : prefixed_units(r.video[k]->data, r.video[k]->length);
    };
    // The key frame of the new size: its own SPS, then its PPS, before the slice.
    const auto changed = units(5);
    ASSERT_GE(changed.size(), 3u);
    EXPECT_EQ(unit_types(changed)[0], 7);
    EXPECT_NE(changed[0], Bytes(param.sps, param.sps + param.sps_len));
    if (annexb) {
      write_bytes(dir.file("out.h264"), concat_annexb(r));
      EXPECT_EQ(picture_md5s(dir.file("out.h264")), picture_md5s(dir.file("ab.mp4")));
    }
  }
}

TEST(Demux, RawAnnexBStream) {
  const std::string path = raw_h264();
  LogCapture log;
  orv_demux demux;
  ASSERT_EQ(demux.open(path.c_str(), true, nullptr), 0);
  orv_demux_param param{};
  demux.get_param(param);
  EXPECT_GT(param.sps_len, 0u);
  EXPECT_GT(param.pps_len, 0u);
  const Read r = read_all(demux);
  EXPECT_EQ(r.result, orv_demux::END_OF_FILE);
  EXPECT_EQ(r.video.size(), 10u);
  TempDir dir;
  write_bytes(dir.file("out.h264"), concat_annexb(r, &param));
  EXPECT_EQ(picture_md5s(dir.file("out.h264")), picture_md5s(path));
}

// Every video frame is followed by FFmpeg's input padding (FFmpeg's readers read up to that far
// past the bytes they are given), zeroed where the demultiplexer made the buffer (start codes
// turned into lengths, parameter sets put before a frame): under AddressSanitizer, reading it
// shows that it is there.
TEST(Demux, VideoFramesAreFollowedByInputPadding) {
  struct Case {
    const char* name;
    std::string path;
    bool annexb;
    bool own_buffers;  // the frames are the demultiplexer's own buffers
  };
  const Case cases[] = {
      {"mp4 with start codes", video_mp4(), true, false},
      {"mp4 with length prefixes", video_mp4(), false, false},
      {"raw stream with start codes", raw_h264(), true, false},
      {"raw stream with length prefixes", raw_h264(), false, true},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv_demux demux;
    ASSERT_EQ(demux.open(c.path.c_str(), c.annexb, nullptr), 0);
    const Read r = read_all(demux);
    ASSERT_EQ(r.video.size(), 10u);
    for (const auto& frame : r.video) {
      EXPECT_EQ(frame->owner_kind == orv_demux_frame::OWNER_BUFFER, c.own_buffers);
      const Bytes padding(frame->data + frame->length, frame->data + frame->length + AV_INPUT_BUFFER_PADDING_SIZE);
      if (c.own_buffers) {
        EXPECT_EQ(padding, Bytes(AV_INPUT_BUFFER_PADDING_SIZE, 0));
      }
    }
  }
}

TEST(Demux, CammTrackSamplesAreDelivered) {
  const std::string path = camm_mov();
  ASSERT_FALSE(path.empty());
  LogCapture log;
  orv_demux demux;
  ASSERT_EQ(demux.open(path.c_str(), true, nullptr), 0);
  orv_demux_param param{};
  EXPECT_EQ(demux.get_param(param), 0);
  EXPECT_TRUE(param.has_camm);
  EXPECT_TRUE(log.contains(" INFO  camm track "));
  const Read r = read_all(demux);
  EXPECT_EQ(r.video.size(), 10u);
  ASSERT_EQ(r.camm.size(), 1u);
  const auto& c = *r.camm[0];
  ASSERT_EQ(c.length, 1024u);
  for (uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(c.data[i], static_cast<uint8_t>(i * 7));
  EXPECT_EQ(c.pts, 0);
  EXPECT_GE(c.duration, 0);
  EXPECT_TRUE(c.key);
}

TEST(Demux, SeekAndMetadata) {
  LogCapture log;
  orv_demux demux;
  ASSERT_EQ(demux.open(video_mp4().c_str(), true, nullptr), 0);
  // No audio stream, and an unknown stream selector.
  EXPECT_EQ(demux.seek_frame(0.1, 1), -1);
  EXPECT_EQ(demux.seek_frame(0.1, 7), -1);
  EXPECT_EQ(demux.seek_frame(1e300, 2), -1);
  // Read a little, then seek back to the key frame at 0.2 s.
  std::shared_ptr<orv_demux_frame> f;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(demux.get_next_frame(f), 0);
  EXPECT_EQ(demux.seek_frame(0.2, 2), 0);
  EXPECT_TRUE(log.contains(" INFO  seek to time:0.200000 timestamp:2560 "));  // time base 1/12800
  ASSERT_EQ(demux.get_next_frame(f), 0);
  EXPECT_EQ(f->pts, 200000);
  EXPECT_TRUE(f->key);

  EXPECT_NE(demux.get_metadata("encoder"), nullptr);
  EXPECT_EQ(demux.get_metadata("no such key"), nullptr);
  EXPECT_TRUE(log.contains(" ERROR cann't get metadata key:no such key "));

  // Transport streams count in 1/90000.
  orv_demux ts;
  ASSERT_EQ(ts.open(av_ts().c_str(), true, nullptr), 0);
  ts.seek_frame(10.0, 2);
  EXPECT_TRUE(log.contains(" INFO  seek to time:10.000000 timestamp:900000 "));
}

TEST(Demux, BadInputsFailCleanly) {
  TempDir dir;
  Bytes garbage(4096);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  write_bytes(dir.file("garbage.mp4"), garbage);
  write_bytes(dir.file("empty.mp4"), {});
  const Bytes mp4 = read_bytes(video_mp4());
  write_bytes(dir.file("head.mp4"), Bytes(mp4.begin(), mp4.begin() + 2000));  // index at the end

  struct Case {
    const char* url;
    const char* line;
  };
  const std::string missing = dir.file("missing.mp4");
  const std::string garbage_path = dir.file("garbage.mp4");
  const std::string empty = dir.file("empty.mp4");
  const std::string head = dir.file("head.mp4");
  for (const Case& c : {Case{nullptr, " ERROR demux url is null "},
                        Case{missing.c_str(), " ERROR avformat_open_input fail, ret:"},
                        Case{garbage_path.c_str(), " ERROR avformat_open_input fail, ret:"},
                        Case{empty.c_str(), " ERROR avformat_open_input fail, ret:"},
                        Case{head.c_str(), " ERROR avformat_"}}) {
    SCOPED_TRACE(c.url ? c.url : "null");
    LogCapture log;
    orv_demux demux;
    EXPECT_EQ(demux.open(c.url, true, nullptr), -1);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    std::shared_ptr<orv_demux_frame> f;
    EXPECT_NE(demux.get_next_frame(f), 0);
    orv_demux_param param{};
    EXPECT_EQ(demux.get_param(param), -1);
    demux.close();
    demux.close();
  }
}

TEST(Demux, CorruptParameterSetRecordDropsFramesWithoutReadingPastIt) {
  const Bytes mp4 = read_bytes(video_mp4());
  const uint8_t tag[] = {'a', 'v', 'c', 'C'};
  const auto at = std::search(mp4.begin(), mp4.end(), tag, tag + 4);
  ASSERT_NE(at, mp4.end());
  const size_t record = static_cast<size_t>(at - mp4.begin()) + 4;
  TempDir dir;
  struct Case {
    const char* name;
    size_t offset;
    Bytes patch;
  };
  // SPS longer than the record; PPS count claiming units that are not there.
  const size_t sps_len = (mp4[record + 6] << 8) | mp4[record + 7];
  for (const Case& c : {Case{"sps_len", record + 6, {0xFF, 0xFF}},
                        Case{"pps_count", record + 8 + sps_len, {0x1F}}}) {
    SCOPED_TRACE(c.name);
    Bytes bad = mp4;
    std::copy(c.patch.begin(), c.patch.end(), bad.begin() + static_cast<long>(c.offset));
    const std::string path = dir.file(std::string(c.name) + ".mp4");
    write_bytes(path, bad);
    LogCapture log;
    orv_demux demux;
    if (demux.open(path.c_str(), true, nullptr) != 0) continue;  // refused by FFmpeg: fine too
    EXPECT_TRUE(log.contains(" ERROR avcC truncated, cann't get sps pps: " + path + " ")) << log.text();
    const Read r = read_all(demux);
    EXPECT_EQ(r.result, orv_demux::END_OF_FILE);
  }
}

TEST(DemuxParse, ParameterSetRecord) {
  // An avcC record with an SPS of 25 bytes and a PPS of 4 bytes.
  Bytes avcc = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 25};
  for (int i = 0; i < 25; ++i) avcc.push_back(i == 0 ? 0x67 : static_cast<uint8_t>(i));
  avcc.insert(avcc.end(), {1, 0, 4, 0x68, 0xEE, 0x3C, 0x80});
  ASSERT_EQ(avcc.size(), 40u);
  orv_demux d;
  orv_demux_probe::parse_sps_pps(d, avcc);
  EXPECT_FALSE(orv_demux_probe::annexb_source(d));
  EXPECT_EQ(orv_demux_probe::sps(d), Bytes(avcc.begin() + 8, avcc.begin() + 33));
  EXPECT_EQ(orv_demux_probe::pps(d), Bytes(avcc.begin() + 36, avcc.end()));

  // Every truncation: nothing is read past the end, and no unit is taken unless whole.
  for (size_t n = 1; n < avcc.size(); ++n) {
    SCOPED_TRACE(n);
    orv_demux_probe::parse_sps_pps(d, Bytes(avcc.begin(), avcc.begin() + static_cast<long>(n)));
    EXPECT_EQ(orv_demux_probe::sps(d).size(), n >= 33 ? 25u : 0u);
    EXPECT_TRUE(orv_demux_probe::pps(d).empty());
  }
  // Counts of zero: no units.
  orv_demux_probe::parse_sps_pps(d, {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0});
  EXPECT_TRUE(orv_demux_probe::sps(d).empty());
  EXPECT_TRUE(orv_demux_probe::pps(d).empty());
}

TEST(DemuxParse, StartCodeExtradata) {
  struct Case {
    const char* name;
    Bytes extradata;
    Bytes sps, pps;
  };
  const Case cases[] = {
      {"sps and pps", {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 9, 8}, {0x67, 1, 2, 3}, {0x68, 9, 8}},
      {"pps before sps", {0, 0, 1, 0x68, 9, 8, 0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x06, 5}, {0x67, 1, 2, 3}, {0x68, 9, 8}},
      // No PPS unit at all: no PPS (rather than the whole extradata); an SPS that is the last
      // unit is not taken.
      {"sps only", {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5}, {}, {}},
      {"sps then sei", {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x06, 5, 5}, {0x67, 1, 2, 3}, {}},
      // A start code in the last four bytes ends the unit before it.
      {"start code at the end", {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 9, 8, 0, 0, 1, 0x06}, {0x67, 1, 2, 3}, {0x68, 9, 8}},
      {"bare start code", {0, 0, 0, 1}, {}, {}},
      {"short start code", {0, 0, 1}, {}, {}},
      {"start code and type", {0, 0, 1, 0x68}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv_demux d;
    orv_demux_probe::parse_sps_pps(d, c.extradata);
    EXPECT_TRUE(orv_demux_probe::annexb_source(d));
    EXPECT_EQ(orv_demux_probe::sps(d), c.sps);
    EXPECT_EQ(orv_demux_probe::pps(d), c.pps);
  }
}

// An access unit is delivered from its first coded slice on, or from the parameter sets before
// it: a stream that changes its pictures inside carries new ones there.
TEST(DemuxParse, FirstCodedSliceOrParameterSet) {
  struct Case {
    const char* name;
    bool annexb;
    Bytes unit;
    long slice;  // offset of the first kept unit's start code or length, -1 when dropped
  };
  const Case cases[] = {
      {"aud sps pps sei idr", true,
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x06, 4, 0, 0, 1, 0x65, 7, 7, 7}, 6},
      {"aud sei idr", true, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 4, 0, 0, 1, 0x65, 7, 7, 7}, 11},
      {"sei pps idr", true, {0, 0, 1, 0x06, 4, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 7, 7}, 5},
      // Before a picture that is not an IDR picture the SEI stay (a recovery point among them).
      {"aud sei slice", true, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 4, 0, 0, 1, 0x41, 7, 7, 7}, 6},
      {"aud pps sei slice", true, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x06, 4, 0, 0, 1, 0x41, 7}, 6},
      {"sps pps without a slice", true, {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x06, 4}, -1},
      {"slice first", true, {0, 0, 1, 0x41, 1, 2, 3}, 0},
      {"sei only", true, {0, 0, 0, 1, 0x06, 1, 2, 3, 4, 5, 6}, -1},
      {"zero-length units", true, {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x65, 1, 2, 3}, 6},
      {"no start code", true, {1, 2, 3, 4, 5, 6}, -1},
      {"empty", true, {}, -1},
      {"start code only", true, {0, 0, 1}, -1},
      {"four bytes", true, {0, 0, 0, 1}, -1},
      {"prefixed aud sps idr", false, {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 3, 0x65, 1, 2}, 6},
      {"prefixed aud sei idr", false, {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x06, 1, 0, 0, 0, 3, 0x65, 1, 2}, 12},
      {"prefixed aud sei slice", false, {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x06, 1, 0, 0, 0, 3, 0x41, 1, 2}, 6},
      {"prefixed sps only", false, {0, 0, 0, 3, 0x67, 1, 2}, -1},
      {"prefixed zero-length unit", false, {0, 0, 0, 0, 0, 0, 0, 2, 0x41, 9}, 4},
      {"prefixed zero-length units only", false, {0, 0, 0, 0, 0, 0, 0, 0}, -1},
      {"prefixed overrun", false, {0, 0, 0, 9, 0x06, 1, 2}, -1},
      {"prefixed huge length", false, {0xFF, 0xFF, 0xFF, 0xFF, 0x06, 1, 2, 3}, -1},
      {"prefixed sei only", false, {0, 0, 0, 2, 0x06, 1}, -1},
      {"prefixed short", false, {0, 0, 0}, -1},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv_demux d;
    orv_demux_probe::set_annexb_source(d, c.annexb);
    EXPECT_EQ(orv_demux_probe::parse_nal(d, c.unit), c.slice);
  }
  EXPECT_TRUE(log.contains(" ERROR nal not start with 0001 or 001 "));
}

TEST(DemuxParse, AnnexBToLengthPrefixes) {
  // 300 tiny units behind 3-byte start codes: each grows by one byte.
  Bytes src;
  std::vector<Bytes> units;
  for (int i = 0; i < 300; ++i) {
    units.push_back(Bytes(static_cast<size_t>(i % 4), static_cast<uint8_t>(0x40 + i % 7)));
    src.insert(src.end(), {0, 0, 1});
    src.insert(src.end(), units.back().begin(), units.back().end());
  }
  const uint32_t bound = orv_demux::annexb_to_mp4_bound(static_cast<uint32_t>(src.size()));
  Bytes dst(bound);
  uint32_t out = 0;
  ASSERT_TRUE(orv_demux::annexb_to_mp4(src.data(), static_cast<uint32_t>(src.size()), dst.data(), bound, out));
  EXPECT_EQ(out, src.size() + 300);
  EXPECT_EQ(prefixed_units(dst.data(), out), units);

  // A 4-byte start code first, then mixed ones.
  const Bytes mixed = {0, 0, 0, 1, 0x67, 5, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 1, 2};
  Bytes dst2(orv_demux::annexb_to_mp4_bound(static_cast<uint32_t>(mixed.size())));
  ASSERT_TRUE(orv_demux::annexb_to_mp4(mixed.data(), static_cast<uint32_t>(mixed.size()), dst2.data(),
                                       static_cast<uint32_t>(dst2.size()), out));
  EXPECT_EQ(Bytes(dst2.begin(), dst2.begin() + out),
            (Bytes{0, 0, 0, 2, 0x67, 5, 0, 0, 0, 1, 0x68, 0, 0, 0, 3, 0x65, 1, 2}));

  // Too small an output, or no leading start code: refused, nothing written past the end.
  Bytes small(src.size());
  EXPECT_FALSE(orv_demux::annexb_to_mp4(src.data(), static_cast<uint32_t>(src.size()), small.data(),
                                        static_cast<uint32_t>(small.size()), out));
  const Bytes no_code = {1, 2, 3, 4};
  EXPECT_FALSE(orv_demux::annexb_to_mp4(no_code.data(), 4, dst.data(), bound, out));
}

// The bits of a NAL unit's payload, most significant first, with Exp-Golomb codes; whole bytes
// once done (the rest 1 then 0s, as a stop bit).
class NalBits {
 public:
  explicit NalBits(uint8_t header) : bytes_{header} {}
  NalBits& bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
    return *this;
  }
  NalBits& ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    int n = 0;
    while ((v >> (n + 1)) != 0) ++n;
    bits(0, n);
    for (int i = n; i >= 0; --i) bit((v >> i) & 1);
    return *this;
  }
  Bytes done() {
    bit(1);
    while (count_ % 8) bit(0);
    return bytes_;
  }

 private:
  void bit(uint32_t b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  size_t count_ = 0;
};

// A slice that says it is of an IDR picture (NAL unit type 5) is one a decoder takes only where
// it can be: a reference slice of type I or SI, of frame number 0 with an idr_pic_id. Anything
// else (a B slice whose NAL unit type a bit turned from 1 into 5, say) the decoder drops, and it
// starts no count afresh.
TEST(DemuxParse, IdrSlicesADecoderTakes) {
  // Baseline profile: MaxFrameNum 16, picture order count type 0 (MaxPicOrderCntLsb 64).
  orv_h264::ParameterSets sets;
  const Bytes sps = NalBits(0x67).bits(66, 8).bits(0, 8).bits(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).bits(0, 1).ue(7).ue(4).bits(1, 1).done();
  const Bytes pps = NalBits(0x68).ue(0).ue(0).done();
  sets.read(sps.data(), sps.size());
  sets.read(pps.data(), pps.size());
  // first_mb_in_slice, slice_type, pic_parameter_set_id, frame_num (4 bits), idr_pic_id, then
  // pic_order_cnt_lsb (6 bits).
  auto slice = [](uint8_t header, uint32_t type, uint32_t frame_num) {
    return NalBits(header).ue(0).ue(type).ue(0).bits(frame_num, 4).ue(0).bits(0, 6).done();
  };
  struct Case {
    const char* name;
    Bytes nal;
    bool taken;            // the parameter sets known
    bool taken_unknown;    // the parameter sets not known
  };
  const Case cases[] = {
      {"an I slice of an IDR picture", slice(0x65, 7, 0), true, true},
      {"an SI slice", slice(0x65, 4, 0), true, true},
      {"an I slice, type 2", slice(0x25, 2, 0), true, true},
      {"a B slice that is no reference", slice(0x05, 6, 0), false, false},
      {"a B slice that is a reference", slice(0x45, 1, 0), false, false},
      {"a P slice", slice(0x45, 5, 0), false, false},
      {"an I slice that is no reference", slice(0x05, 7, 0), false, false},
      {"an I slice of frame number 3", slice(0x65, 7, 3), false, true},
      {"a slice of NAL unit type 1", slice(0x61, 7, 0), false, false},
      {"a slice type beyond 9", slice(0x65, 12, 0), false, false},
      {"only the NAL unit header", {0x65}, false, false},
      {"cut inside the slice type", {0x65, 0x80}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orv_h264::idrSliceTaken(c.nal.data(), c.nal.size(), &sets), c.taken);
    EXPECT_EQ(orv_h264::idrSliceTaken(c.nal.data(), c.nal.size(), nullptr), c.taken_unknown);
  }
}

// The codec and the pixel format of the video stream are reported, so that a caller can refuse
// what it cannot decode; the parameter sets are looked for in H.264 streams only, so an H.265
// recording gives no misleading error about them.
TEST(Demux, ReportsVideoCodecAndPixelFormat) {
  struct Case {
    const char* name;
    std::string args;
    const char* codec;
    const char* pixel_format;
  };
  const std::string src = "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 2 ";
  const Case cases[] = {
      {"h264.mp4", src + "-c:v libx264 -pix_fmt yuv420p", "h264", "yuv420p"},
      {"h264_422.mp4", src + "-c:v libx264 -pix_fmt yuv422p", "h264", "yuv422p"},
      {"hevc.mp4", src + "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p", "hevc", "yuv420p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_input(c.name, c.args);
    ASSERT_FALSE(path.empty());
    LogCapture log;
    orv_demux demux;
    orv_demux_param param;
    ASSERT_TRUE(open_with_param(demux, path, param));
    ASSERT_NE(param.video_codec, nullptr);
    EXPECT_STREQ(param.video_codec, c.codec);
    ASSERT_NE(param.video_pixel_format, nullptr);
    EXPECT_STREQ(param.video_pixel_format, c.pixel_format);
    EXPECT_FALSE(log.contains(" ERROR ")) << log.text();
  }
}

// A recording trimmed with `ffmpeg -ss 0.55 -c copy` keeps the frames from the key frame before
// the cut, which its edit list places before the start. They are delivered (later frames refer
// to them), each marked discard, and only they; the header counts the frames shown, which
// decode like the trimmed recording, and its start is the first of them.
TEST(Demux, FramesBeforeTheStartOfATrimmedRecordingAreMarkedDiscard) {
  TempDir dir;
  const RunResult made =
      run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 20 -c:v libx264 -pix_fmt yuv420p " +
          shellQuoted(dir.file("whole.mp4")) + " && ffmpeg -nostdin -y -ss 0.55 -i " + shellQuoted(dir.file("whole.mp4")) +
          " -c copy " + shellQuoted(dir.file("trimmed.mp4")));
  ASSERT_EQ(made.status, 0);
  const std::string trimmed = dir.file("trimmed.mp4");
  const auto shown = picture_md5s(trimmed);  // what FFmpeg makes of it: 14 pictures, from 0.6 s on
  ASSERT_EQ(shown.size(), 14u);
  for (bool annexb : {true, false}) {
    SCOPED_TRACE(annexb);
    LogCapture log;
    orv_demux demux;
    ASSERT_EQ(demux.open(trimmed.c_str(), annexb, nullptr), 0);
    orv_demux_param param{};
    demux.get_param(param);
    EXPECT_EQ(param.video_frames, 14);
    EXPECT_EQ(param.video_start, 0);
    EXPECT_DOUBLE_EQ(param.fps, 10.0);
    const Read r = read_all(demux);
    ASSERT_EQ(r.video.size(), 20u);
    size_t discarded = 0;
    for (const auto& f : r.video) {
      EXPECT_EQ(f->discard, f->pts < param.video_start) << f->pts;
      discarded += f->discard;
    }
    EXPECT_EQ(discarded, 6u);
    EXPECT_TRUE(r.video[0]->discard && r.video[0]->key);
    if (!annexb) continue;
    // All 20 decode; in display order the 6 discarded come first, then the recording's own.
    write_bytes(dir.file("all.h264"), concat_annexb(r));
    const auto all = picture_md5s(dir.file("all.h264"));
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 6, all.end()), shown);
  }
  // A recording that is not trimmed has no frame marked.
  LogCapture log;
  orv_demux demux;
  ASSERT_EQ(demux.open(dir.file("whole.mp4").c_str(), true, nullptr), 0);
  orv_demux_param param{};
  demux.get_param(param);
  EXPECT_EQ(param.video_frames, 20);
  const Read r = read_all(demux);
  ASSERT_EQ(r.video.size(), 20u);
  for (const auto& f : r.video) EXPECT_FALSE(f->discard);
}

// A recording's frame rate is its nominal one, taken from the picture times without decoding:
// a dropped frame, a pause or jitter of a few milliseconds does not move it, whether the index
// holds every frame (MP4) or key frames only (Matroska) or nothing (MPEG-TS), where the first
// frames are read ahead for their times. Every frame is still delivered.
TEST(Demux, FrameRateIsTheNominalOne) {
  struct Case {
    const char* name;  // its extension gives the container
    const char* rate;  // of the source
    std::string filter;
    double fps;
    double tolerance;
    const char* args = "";  // for the container
  };
  const std::string dropped = "select=not(eq(n\\,20))";
  const std::string pause = "setpts=N/(30*TB)+gte(N\\,20)*0.5/TB";
  const std::string jitter = "settb=1/1000,setpts=round(N*1000/30)+4*mod(N\\,3)";  // 0 to 8 ms late
  const Case cases[] = {
      {"dropped.mp4", "30", dropped, 30.0, 1e-9},
      {"dropped.mkv", "30", dropped, 30.0, 1e-9},
      {"dropped.ts", "30", dropped, 30.0, 1e-9},
      {"pause.mp4", "30", pause, 30.0, 1e-9},
      {"pause.mkv", "30", pause, 30.0, 1e-9},
      {"jitter.mp4", "30", jitter, 30.0, 0.3, "-video_track_timescale 1000"},
      {"jitter.ts", "30", jitter, 30.0, 0.3},
      {"ntsc.mp4", "30000/1001", "null", 30000.0 / 1001, 1e-9},
      {"ntsc.mkv", "30000/1001", "null", 30000.0 / 1001, 1e-3},
      {"pal.mkv", "25", dropped, 25.0, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        make_input(c.name, std::string("-f lavfi -i testsrc=size=64x48:rate=") + c.rate + " -frames:v 40 -vf \"" +
                               c.filter + "\" -fps_mode passthrough -c:v libx264 -pix_fmt yuv420p " + c.args);
    ASSERT_FALSE(path.empty());
    LogCapture log;
    orv_demux demux;
    orv_demux_param param;
    ASSERT_TRUE(open_with_param(demux, path, param));
    EXPECT_NEAR(param.fps, c.fps, c.tolerance);
    const Read r = read_all(demux);
    EXPECT_EQ(r.result, orv_demux::END_OF_FILE);
    EXPECT_EQ(r.video.size(), 40u);
  }
}

// A recording cut at an I-frame that is not an IDR picture (an open GOP, cut with `ffmpeg -ss
// -c copy`) has its parameter sets in the header only, which the bitstream filter puts before
// IDR pictures alone. The first frame delivered begins with them, then come its recovery point
// and its slice; no later frame gets them, and the frames decode as FFmpeg decodes the
// recording. One written with the parameter sets in every key frame keeps its own.
TEST(Demux, ARecordingThatBeginsAtAnOpenGopIFrameDecodesFromItsFirstFrame) {
  TempDir dir;
  for (const std::string repeated : {"0", "1"}) {
    SCOPED_TRACE("repeat-headers=" + repeated);
    const std::string whole = make_input("open_gop_" + repeated + ".mp4",
                                         "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 30 -c:v libx264 "
                                         "-pix_fmt yuv420p -g 15 -bf 3 -x264-params open-gop=1:repeat-headers=" +
                                             repeated);
    ASSERT_FALSE(whole.empty());
    const std::string trimmed = dir.file("trimmed_" + repeated + ".mp4");
    ASSERT_EQ(run("ffmpeg -nostdin -y -ss 1.5 -i " + shellQuoted(whole) + " -c copy " + shellQuoted(trimmed)).status, 0);
    const auto shown = picture_md5s(trimmed);
    ASSERT_EQ(shown.size(), 15u);

    LogCapture log;
    orv_demux demux;
    orv_demux_param param;
    ASSERT_TRUE(open_with_param(demux, trimmed, param));
    const Read r = read_all(demux);
    ASSERT_GE(r.video.size(), 15u);
    const auto first = annexb_units(r.video[0]->data, r.video[0]->length);
    const auto types = unit_types(first);
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_EQ(types.back(), 1);  // not an IDR picture
    EXPECT_NE(std::find(types.begin(), types.end(), 6), types.end());  // its recovery point
    if (repeated == "0") {
      EXPECT_EQ(first[0], Bytes(param.sps, param.sps + param.sps_len));
      EXPECT_EQ(std::count(types.begin(), types.end(), 7), 1);
    }
    for (size_t k = 1; k < r.video.size(); ++k) {
      if (r.video[k]->key) continue;
      EXPECT_NE(unit_types(annexb_units(r.video[k]->data, r.video[k]->length))[0], 7) << k;
    }
    write_bytes(dir.file("out.h264"), concat_annexb(r));
    EXPECT_EQ(picture_md5s(dir.file("out.h264")), shown);
  }
}

// A recording that lost its first packets (its IDR picture), in each container that times its
// frames: its start is where the lost IDR picture lay, three frames before its first frame (P
// frame 3), and every frame is still delivered. One whose first fragment cannot be read tells
// why its beginning cannot be placed; one that begins at its IDR picture keeps its start.
TEST(Demux, ALostBeginningIsPlacedWhereItsStreamProvesIt) {
  const std::string codec = "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 20 -c:v libx264 -pix_fmt yuv420p -g 10 "
                            "-bf 2 -x264-params scenecut=0 ";
  const std::string lost = codec + "-bsf:v 'noise=drop=eq(n\\,0)' ";
  for (const std::string format : {"mp4", "mpegts", "matroska"}) {
    SCOPED_TRACE(format);
    const std::string path = make_input("lost_beginning." + format, lost + "-f " + format);
    const std::string whole = make_input("whole_beginning." + format, codec + "-f " + format);
    LogCapture log;
    for (const std::string& file : {path, whole}) {
      orv_demux demux;
      ASSERT_EQ(demux.open(file.c_str(), true, nullptr), 0);
      orv_demux_param param{};
      demux.get_param(param);
      EXPECT_EQ(param.video_start_unknown, nullptr);
      const Read r = read_all(demux);
      ASSERT_EQ(r.video.size(), file == path ? 19u : 20u);
      // The first frame delivered: P frame 3, or the IDR picture at the start.
      EXPECT_NEAR(static_cast<double>(r.video[0]->pts - param.video_start), file == path ? 300000.0 : 0.0, 1000.0);
    }
  }
  // The first fragment's track fragment header damaged: FFmpeg begins at the second fragment.
  TempDir dir;
  Bytes bytes = read_bytes(make_input("fragments.mp4", codec + "-movflags frag_keyframe+empty_moov -f mp4"));
  const std::string tfhd = "tfhd";
  const auto at = std::search(bytes.begin(), bytes.end(), tfhd.begin(), tfhd.end());
  ASSERT_NE(at, bytes.end());
  at[-2] = at[-1] = 0xFF;
  write_bytes(dir.file("damaged.mp4"), bytes);
  LogCapture log;
  orv_demux demux;
  ASSERT_EQ(demux.open(dir.file("damaged.mp4").c_str(), true, nullptr), 0);
  orv_demux_param param{};
  demux.get_param(param);
  ASSERT_NE(param.video_start_unknown, nullptr);
  EXPECT_NE(std::string(param.video_start_unknown).find("its structure cannot be followed before its first frame"),
            std::string::npos)
      << param.video_start_unknown;
}
