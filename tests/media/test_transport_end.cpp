// Where an MPEG-TS file ends inside a transport packet: the layout its first bytes show (188-byte
// packets, 192 with a prefix, 204 with error correction, after bytes that are none), where its
// last unit begins and whether the file ends inside it; and through the demultiplexer, a file
// that FFmpeg wrote and that was then cut.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/orvdemux.h"
#include "media/transport_end.h"
#include "media_test_util.h"

using namespace media_test;

namespace {

using Bytes = std::vector<uint8_t>;

// `units` units of `unit` bytes after `lead` bytes of something else, each with its sync byte
// after `prefix` bytes (none where the prefix is a unit or more); then `tail` bytes of one more
// unit.
Bytes transport(size_t lead, uint32_t unit, uint32_t prefix, int units, size_t tail) {
  Bytes b(lead, 0x00);
  for (int u = 0; u <= units; ++u) {
    Bytes one(unit, 0xFF);
    if (prefix < unit) one[prefix] = 0x47;
    b.insert(b.end(), one.begin(), one.begin() + (u < units ? unit : tail));
  }
  return b;
}

struct LayoutCase {
  const char* name;
  size_t lead;
  uint32_t unit, prefix;
  int units;
  size_t tail;  // bytes of a unit more
  bool found;
  bool cut;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class TransportEnd : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TransportEnd, LastUnitAndItsCut) {
  const LayoutCase& c = GetParam();
  const Bytes file = transport(c.lead, c.unit, c.prefix, c.units, c.tail);
  const auto layout = orv_ts_find_layout(file.data(), std::min<size_t>(file.size(), 1024));
  ASSERT_EQ(layout.has_value(), c.found);
  if (!c.found) return;
  EXPECT_EQ(layout->unit, c.unit);
  EXPECT_EQ(layout->prefix, c.prefix);
  EXPECT_EQ(layout->first_sync, c.lead + c.prefix);
  const orv_ts_last_unit last = orv_ts_find_last_unit(*layout, file.size());
  EXPECT_EQ(last.cut, c.cut);
  // The last unit that begins in the file, whole or cut.
  const uint64_t units = c.units + (c.tail > 0 ? 1 : 0);
  EXPECT_EQ(last.start, c.lead + (units - 1) * c.unit);
  EXPECT_EQ(last.end, last.start + c.unit);
}

const LayoutCase kLayouts[] = {
    {"Whole188", 0, 188, 0, 10, 0, true, false},
    {"CutInside188", 0, 188, 0, 10, 112, true, true},
    {"CutAfterTheSyncByte", 0, 188, 0, 10, 1, true, true},
    {"WholeAfterOtherBytes", 50, 188, 0, 10, 0, true, false},
    {"CutAfterOtherBytes", 50, 188, 0, 10, 30, true, true},
    {"Whole192", 0, 192, 4, 10, 0, true, false},
    {"CutInside192", 0, 192, 4, 10, 100, true, true},
    {"Whole204", 0, 204, 0, 10, 0, true, false},
    // The packet whole, its error correction cut: no frame lost.
    {"ErrorCorrectionCut204", 0, 204, 0, 10, 190, true, false},
    {"CutInside204", 0, 204, 0, 10, 100, true, true},
    {"OnePacketAndAHalf", 0, 188, 0, 1, 94, true, true},
    {"NoSyncBytes", 0, 188, 188, 4, 0, false, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, TransportEnd, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(TransportEnd, NoBytes) {
  EXPECT_FALSE(orv_ts_find_layout(nullptr, 0).has_value());
  const uint8_t one[] = {0x47};
  EXPECT_FALSE(orv_ts_find_layout(one, 1).has_value());
}

// An MPEG-TS recording cut 300 bytes short (inside a packet) is known cut; one cut at a packet's
// end is not: nothing in the stream tells it from a shorter one.
TEST(TransportEnd, ThroughTheDemux) {
  struct Made {
    const char* name;
    const char* format;
    size_t unit;
  };
  for (const Made& m : {Made{"v.ts", "-f mpegts", 188}, Made{"v.m2ts", "-f mpegts -mpegts_m2ts_mode 1", 192}}) {
    SCOPED_TRACE(m.name);
    const std::string made = make_input(m.name, std::string("-f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 "
                                                            "-preset ultrafast -g 5 -pix_fmt yuv420p -frames:v 10 ") +
                                                    m.format);
    ASSERT_FALSE(made.empty());
    const Bytes whole = read_bytes(made);
    ASSERT_EQ(whole.size() % m.unit, 0u);
    TempDir dir;
    // Whole, cut inside a packet, cut between packets, and cut inside the last unit's first two
    // bytes (for M2TS, inside its time stamp: the packet's sync byte is beyond the end).
    for (const size_t keep : {whole.size(), whole.size() - 300, whole.size() - m.unit * 3, whole.size() - m.unit + 2}) {
      SCOPED_TRACE(keep);
      const std::string path = dir.file(m.name);
      write_bytes(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(keep)));
      orv_demux demux;
      ASSERT_EQ(demux.open(path.c_str(), true, nullptr), 0);
      std::shared_ptr<orv_demux_frame> f;
      int result = 0;
      while ((result = demux.get_next_frame(f)) == 0) {
      }
      EXPECT_EQ(result, orv_demux::END_OF_FILE);
      orv_demux::cut_short_at where;
      const bool cut = keep % m.unit != 0;
      EXPECT_EQ(demux.cut_short(where), cut);
      if (cut) {
        EXPECT_EQ(where.data_end, static_cast<int64_t>(keep));
        EXPECT_EQ(where.element_end, static_cast<int64_t>((keep / m.unit + 1) * m.unit));
        EXPECT_STREQ(where.element, "a transport packet");
      }
    }
  }
}

}  // namespace
