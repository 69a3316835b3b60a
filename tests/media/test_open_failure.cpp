// Why a recording could not be opened: what the top-level boxes of a file say of its MP4 index
// (the movie box), over files laid out box by box, and the reason the line naming the recording
// gives for each kind of failure.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/mp4_walk.h"
#include "media/open_failure.h"

namespace open_failure_test {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A box of `type` with `payload` bytes; its size field says `size` where given (0: to the end of
// the file, 1: a 64-bit size of `large` follows).
Bytes box(const char* type, size_t payload, int64_t size = -1, uint64_t large = 0) {
  Bytes b;
  put32(b, size >= 0 ? static_cast<uint64_t>(size) : 8 + payload);
  b.insert(b.end(), type, type + 4);
  if (size == 1) {
    put32(b, large >> 32);
    put32(b, large & 0xFFFFFFFFu);
  }
  b.insert(b.end(), payload, 0x00);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A movie box as a writer leaves it: its header, then a track (`extends`: and its movie extends
// box, for fragments).
Bytes movie(bool extends = false) {
  Bytes inside = cat({box("mvhd", 100), box("trak", 40)});
  if (extends) inside = cat({inside, box("mvex", 32)});
  Bytes b;
  put32(b, 8 + inside.size());
  b.insert(b.end(), {'m', 'o', 'o', 'v'});
  return cat({b, inside});
}

orv_mp4_index_found found(const Bytes& file) {
  return orv_mp4_find_index(
      [&](uint64_t offset, uint8_t* out, size_t size) -> size_t {
        if (offset >= file.size()) return 0;
        const size_t n = std::min<size_t>(size, file.size() - offset);
        std::memcpy(out, file.data() + offset, n);
        return n;
      },
      file.size());
}

struct IndexCase {
  const char* name;
  Bytes file;
  orv_mp4_index index;
  // Where the walk stopped or the box cut short begins (-1: not checked), where a whole movie
  // box out of its reach lies (-1: none), where the box cut short would end (0: not checked).
  int64_t at = -1;
  int64_t moov = -1;
  uint64_t box_end = 0;
};

class Mp4Index : public ::testing::TestWithParam<IndexCase> {};

TEST_P(Mp4Index, IsFoundAmongTheTopLevelBoxes) {
  const IndexCase& c = GetParam();
  const orv_mp4_index_found f = found(c.file);
  EXPECT_EQ(f.index, c.index);
  EXPECT_EQ(f.data_end, c.file.size());
  if (c.at >= 0) {
    EXPECT_EQ(f.at, static_cast<uint64_t>(c.at));
  }
  EXPECT_EQ(f.moov, c.moov);
  if (c.box_end > 0) {
    EXPECT_EQ(f.box_end, c.box_end);
  }
}

// A movie box whole but out of the walk's reach: the media data's size kept while bytes were
// added inside it, or lost from it (the movie box then begins before the place the size gives).
const Bytes kBytesAdded = [] {
  Bytes b = cat({box("ftyp", 8), box("mdat", 40), movie()});
  b.insert(b.begin() + 30, 20, 0xE5);
  return b;
}();
const Bytes kBytesLost = [] {
  Bytes b = cat({box("ftyp", 8), box("mdat", 40), movie()});
  b.erase(b.begin() + 30, b.begin() + 37);
  return b;
}();
// A free box whose size lost one (8 into 7).
const Bytes kFreeSizeDamaged = [] {
  Bytes b = cat({box("ftyp", 8), box("free", 0), box("mdat", 40), movie()});
  b[19] = 7;
  return b;
}();

// The media data of a camera that lost power: its size never written (0, to the end), or written
// as the data it meant to hold (cut inside it).
const Bytes kMoovInsideMdat = [] {
  Bytes b = cat({box("ftyp", 8), box("mdat", 16)});
  std::memcpy(b.data() + b.size() - 8, "\0\0\0\x08moov", 8);
  return b;
}();

INSTANTIATE_TEST_SUITE_P(
    Rows, Mp4Index,
    ::testing::Values(IndexCase{"MediaDataToTheEnd", cat({box("ftyp", 8), box("free", 4), box("mdat", 40, 0)}),
                                orv_mp4_index::MISSING},
                      IndexCase{"CutInsideTheMediaData", cat({box("ftyp", 8), box("mdat", 40, 4096)}),
                                orv_mp4_index::MISSING},
                      IndexCase{"LargeMediaDataCut", cat({box("ftyp", 8), box("mdat", 16, 1, 1ull << 62)}),
                                orv_mp4_index::MISSING},
                      IndexCase{"FileTypeAlone", box("ftyp", 8), orv_mp4_index::MISSING},
                      IndexCase{"MoovBytesInsideTheMediaData", kMoovInsideMdat, orv_mp4_index::MISSING},
                      // A size too small for a box: the walk stops there, and the bytes after it
                      // hold no whole movie box (this one holds no box).
                      IndexCase{"ABoxTooSmallEndsTheWalk", cat({box("ftyp", 8), box("free", 0, 3), box("moov", 8)}),
                                orv_mp4_index::DAMAGED, 16},
                      IndexCase{"ABoxTooSmallBeforeAWholeIndex", cat({box("ftyp", 8), box("free", 0, 3), movie()}),
                                orv_mp4_index::DAMAGED, 16, 24},
                      IndexCase{"FreeBoxSizeDamaged", kFreeSizeDamaged, orv_mp4_index::DAMAGED, 16, 72},
                      IndexCase{"BytesAddedInsideTheMediaData", kBytesAdded, orv_mp4_index::DAMAGED, 64, 84},
                      IndexCase{"BytesLostInsideTheMediaData", kBytesLost, orv_mp4_index::DAMAGED, 64, 57},
                      // Damaged where no movie box lies after: no whole one is made up.
                      IndexCase{"DamagedWithoutAnIndex", cat({box("ftyp", 8), box("mdat", 40), Bytes(24, 0xE5)}),
                                orv_mp4_index::DAMAGED, 64},
                      IndexCase{"MovieBoxHoldingNoBoxOfAMovie",
                                cat({box("ftyp", 8), box("free", 0, 3), box("moov", 0, 24), box("free", 8)}),
                                orv_mp4_index::DAMAGED, 16},
                      IndexCase{"IndexAtTheEnd", cat({box("ftyp", 8), box("mdat", 40), box("moov", 8)}),
                                orv_mp4_index::PRESENT},
                      IndexCase{"IndexFirst", cat({box("moov", 8), box("mdat", 40)}), orv_mp4_index::PRESENT},
                      // Cut short inside its index or its first box.
                      IndexCase{"IndexCutShort", cat({box("ftyp", 8), box("mdat", 8), box("moov", 0, 500)}),
                                orv_mp4_index::CUT, 32, -1, 532},
                      IndexCase{"IndexFirstCutShort",
                                [] {
                                  Bytes b = cat({box("ftyp", 8), movie(), box("mdat", 40)});
                                  b.resize(60);
                                  return b;
                                }(),
                                orv_mp4_index::CUT, 16, -1, 16 + 8 + 108 + 48},
                      IndexCase{"FileTypeCutShort", Bytes{0, 0, 0, 32, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'},
                                orv_mp4_index::CUT, 0, -1, 32},
                      IndexCase{"Matroska", cat({Bytes{0x1A, 0x45, 0xDF, 0xA3}, Bytes(60, 0)}), orv_mp4_index::NOT_MP4},
                      IndexCase{"FreeSpaceAlone", box("free", 40), orv_mp4_index::NOT_MP4},
                      IndexCase{"Empty", Bytes{}, orv_mp4_index::NOT_MP4},
                      IndexCase{"ShorterThanAHeader", Bytes{0, 0, 0, 8, 'f', 't', 'y'}, orv_mp4_index::NOT_MP4}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

TEST(Mp4Index, TellsAMovieBoxThatExtendsIntoFragments) {
  EXPECT_TRUE(found(cat({box("ftyp", 8), movie(true), box("moof", 16)})).fragmented);
  EXPECT_FALSE(found(cat({box("ftyp", 8), movie(false), box("mdat", 16)})).fragmented);
}

struct ReasonCase {
  const char* name;
  int error;
  orv_mp4_index index;
  std::string reason;
  orv_mp4_index_found facts = {};
};

class OpenFailure : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(OpenFailure, GivesTheReasonThatHolds) {
  orv_mp4_index_found f = GetParam().facts;
  f.index = GetParam().index;
  EXPECT_EQ(orv_open_failure_reason(GetParam().error, f), GetParam().reason);
}

const std::string kNotRead = "not a recording that can be read";
const std::string kNoIndex = "its index (moov) is missing: the recording was never finished, as when its camera lost power";

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenFailure,
    ::testing::Values(ReasonCase{"TooManyOpenFiles", AVERROR(EMFILE), orv_mp4_index::NOT_MP4, std::strerror(EMFILE)},
                      ReasonCase{"TooManyInTheSystem", AVERROR(ENFILE), orv_mp4_index::NOT_MP4, std::strerror(ENFILE)},
                      ReasonCase{"PermissionDenied", AVERROR(EACCES), orv_mp4_index::NOT_MP4, std::strerror(EACCES)},
                      ReasonCase{"OutOfMemory", AVERROR(ENOMEM), orv_mp4_index::PRESENT, std::strerror(ENOMEM)},
                      ReasonCase{"ReadError", AVERROR(EIO), orv_mp4_index::NOT_MP4, std::strerror(EIO)},
                      // The system's reason comes first: the boxes were read only in part.
                      ReasonCase{"SystemBeforeIndex", AVERROR(EMFILE), orv_mp4_index::MISSING, std::strerror(EMFILE)},
                      ReasonCase{"IndexMissing", AVERROR_INVALIDDATA, orv_mp4_index::MISSING, kNoIndex},
                      ReasonCase{"InvalidData", AVERROR_INVALIDDATA, orv_mp4_index::NOT_MP4, kNotRead},
                      ReasonCase{"InvalidDataWithAnIndex", AVERROR_INVALIDDATA, orv_mp4_index::PRESENT, kNotRead},
                      // An errno that demultiplexers give for bytes they cannot take.
                      ReasonCase{"InvalidArgument", AVERROR(EINVAL), orv_mp4_index::NOT_MP4, kNotRead},
                      ReasonCase{"EndOfFile", AVERROR_EOF, orv_mp4_index::NOT_MP4, kNotRead},
                      // Cut short inside its index, or its first box: the words of any cut.
                      ReasonCase{"IndexCutShort", AVERROR_INVALIDDATA, orv_mp4_index::CUT,
                                 "it is cut short: its 440 bytes end inside its index, a box 'moov' that runs to byte 1219",
                                 {orv_mp4_index::CUT, 440, 32, orv_box_type("moov"), 1219}},
                      ReasonCase{"FirstBoxCutShort", AVERROR_INVALIDDATA, orv_mp4_index::CUT,
                                 "it is cut short: its 20 bytes end inside its first box, a box 'ftyp' that runs to byte 32",
                                 {orv_mp4_index::CUT, 20, 0, orv_box_type("ftyp"), 32}},
                      ReasonCase{"SystemBeforeTheCut", AVERROR(EMFILE), orv_mp4_index::CUT, std::strerror(EMFILE)},
                      // Damaged: where the boxes stop, and the index out of their reach, or none.
                      ReasonCase{"IndexOutOfReach", AVERROR_INVALIDDATA, orv_mp4_index::DAMAGED,
                                 "its boxes are damaged: they cannot be followed from byte 1276 on, and its index "
                                 "(moov), whole at byte 1676, lies out of their reach",
                                 {orv_mp4_index::DAMAGED, 2863, 1276, 0, 0, 1676}},
                      ReasonCase{"DamagedWithoutAnIndex", AVERROR_INVALIDDATA, orv_mp4_index::DAMAGED,
                                 "its boxes are damaged: they cannot be followed from byte 64 on, and no index (moov) "
                                 "is found past there",
                                 {orv_mp4_index::DAMAGED, 88, 64, 0, 0, -1}}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

}  // namespace open_failure_test
