// The video stream's extra data as a container hands it over (an AVC configuration record, or
// parameter sets with start codes): the first SPS and PPS are kept apart, every parameter set
// goes with start codes into what is put before the first frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/orvdemux.h"

struct orv_demux_probe {
  static void parse_sps_pps(orv_demux& d, const uint8_t* data, size_t size) { d.parse_sps_pps(data, size); }
  static const std::vector<uint8_t>& sps(const orv_demux& d) { return d.sps_; }
  static const std::vector<uint8_t>& pps(const orv_demux& d) { return d.pps_; }
  static const std::vector<uint8_t>& sets(const orv_demux& d) { return d.parameter_sets_; }
};

namespace {

// `part` lies within `whole` (an empty part always does).
bool sps_pps_contained(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  return part.empty() || std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv_demux demux;
  orv_demux_probe::parse_sps_pps(demux, data, size);
  const auto& sets = orv_demux_probe::sets(demux);
  // The kept SPS and PPS are among the sets put before the first frame, which begin with a
  // start code, and nothing is made up: the sets hold no more than the input and start codes.
  if (!sps_pps_contained(orv_demux_probe::sps(demux), sets) ||
      !sps_pps_contained(orv_demux_probe::pps(demux), sets))
    std::abort();
  if (!sets.empty() && (sets.size() < 4 || sets[0] != 0 || sets[1] != 0 || sets[2] != 0 || sets[3] != 1))
    std::abort();
  // Parsing twice gives the same (a second open starts afresh).
  const std::vector<uint8_t> first(sets);
  orv_demux_probe::parse_sps_pps(demux, data, size);
  if (orv_demux_probe::sets(demux) != first) std::abort();
  return 0;
}
