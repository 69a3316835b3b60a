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

orv_mp4_index find(const Bytes& file) {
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
};

class Mp4Index : public ::testing::TestWithParam<IndexCase> {};

TEST_P(Mp4Index, IsFoundAmongTheTopLevelBoxes) { EXPECT_EQ(find(GetParam().file), GetParam().index); }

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
                      IndexCase{"ABoxTooSmallEndsTheWalk", cat({box("ftyp", 8), box("free", 0, 3), box("moov", 8)}),
                                orv_mp4_index::MISSING},
                      IndexCase{"IndexAtTheEnd", cat({box("ftyp", 8), box("mdat", 40), box("moov", 8)}),
                                orv_mp4_index::PRESENT},
                      IndexCase{"IndexFirst", cat({box("moov", 8), box("mdat", 40)}), orv_mp4_index::PRESENT},
                      IndexCase{"IndexCutShort", cat({box("ftyp", 8), box("mdat", 8), box("moov", 0, 500)}),
                                orv_mp4_index::PRESENT},
                      IndexCase{"Matroska", cat({Bytes{0x1A, 0x45, 0xDF, 0xA3}, Bytes(60, 0)}), orv_mp4_index::NOT_MP4},
                      IndexCase{"FreeSpaceAlone", box("free", 40), orv_mp4_index::NOT_MP4},
                      IndexCase{"Empty", Bytes{}, orv_mp4_index::NOT_MP4},
                      IndexCase{"ShorterThanAHeader", Bytes{0, 0, 0, 8, 'f', 't', 'y'}, orv_mp4_index::NOT_MP4}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

struct ReasonCase {
  const char* name;
  int error;
  orv_mp4_index index;
  std::string reason;
};

class OpenFailure : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(OpenFailure, GivesTheReasonThatHolds) {
  EXPECT_EQ(orv_open_failure_reason(GetParam().error, GetParam().index), GetParam().reason);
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
                      ReasonCase{"EndOfFile", AVERROR_EOF, orv_mp4_index::NOT_MP4, kNotRead}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

}  // namespace open_failure_test
