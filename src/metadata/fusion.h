// Per-minute camera fusion: the SEI sidecar CSVs of the cameras of one
// minute become one fused SEI CSV, a single frame timeline in which each row
// takes every value from the first camera that has it, plus the provenance
// columns `source`, `source_seq` and `matched`. Cameras are aligned on their
// exact latitude/longitude texts (they share one GPS receiver), never on
// their own frame counters.
//
// Pure: bytes in, bytes and their digest out; no files, no logging, no
// state. Re-entrant; safe from any number of threads.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tyndle {

// One camera of the minute: its label from the clip name ("front", ...) and
// the complete bytes of its SEI sidecar CSV.
struct SeiInput {
  std::string camera;
  std::string sei_data;
};

// The fused SEI CSV and the lower-case hex SHA-256 of exactly those bytes.
struct FusedSei {
  std::string data;
  std::string sha256;
};

// Throws ValueError "sei_inputs is empty" for no inputs, and ValueError when
// an input is not strict UTF-8 or not readable as CSV; nothing partial is
// returned. Inputs are not modified.
FusedSei fuse_sei_files(std::span<const SeiInput> sei_inputs);

namespace detail {

// Rows per camera before the match pointer gives up on a reference row.
inline constexpr std::size_t SYNC_WINDOW = 60;

// A parsed SEI sidecar CSV: the header's names and every record, each cut or
// padded (with empty cells) to the header's length. Throws ValueError.
struct SeiTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
SeiTable parse_sei_csv(std::string_view bytes);

// The match of `other`'s rows against `base`'s rows: base row index ->
// other row index, both rising.
std::map<std::size_t, std::size_t> sync_to_base(const SeiTable& base, const SeiTable& other,
                                                std::size_t window = SYNC_WINDOW);

}  // namespace detail

}  // namespace tyndle
