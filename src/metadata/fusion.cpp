/*
 * Parses each camera's sidecar with a small strict CSV reader, picks a base camera and aligns
 * every other camera to it by a forward-only search for identical latitude/longitude text within a
 * window of rows. Rows of other cameras before their first match or after their last are fused
 * among themselves around the longest such run, and written before and after the base timeline.
 * Each output line takes, per column, the first non-empty value among its candidates (base first),
 * renumbers frame_seq_no with a running index and names its source, that source's frame number and
 * every matched camera. The whole text is built in one string, then hashed.
 */
#include "metadata/fusion.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "metadata/csv_text.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/sha256_hex.h"
#include "util/utf8.h"

namespace tyndle {

namespace {

struct FieldInfo {
  const char* name;
  const char* type;
  int rounding;
};

// The SEI columns in fused order. Type and rounding describe a column;
// values are copied verbatim all the same (see round_field).
constexpr std::array<FieldInfo, 16> FIELDS{{
    {"version", "integer", 0},
    {"gear_state", "text", 0},
    {"frame_seq_no", "integer", 0},
    {"vehicle_speed_mps", "float", 2},
    {"accelerator_pedal_position", "float", 2},
    {"steering_wheel_angle", "float", 2},
    {"blinker_on_left", "boolean", 0},
    {"blinker_on_right", "boolean", 0},
    {"brake_applied", "boolean", 0},
    {"autopilot_state", "text", 0},
    {"latitude_deg", "float", -1},
    {"longitude_deg", "float", -1},
    {"heading_deg", "float", -1},
    {"linear_acceleration_mps2_x", "float", 2},
    {"linear_acceleration_mps2_y", "float", 2},
    {"linear_acceleration_mps2_z", "float", 2},
}};
// Position of frame_seq_no in FIELDS; that column is replaced by the output index and only read to
// choose the source row.
constexpr std::size_t kFrameSeqNo = 2;
// grow throws once a field already holds this many bytes, so 131072 bytes is the longest field
// accepted.
constexpr std::size_t kCsvFieldLimit = 131072;

// Every kept value passes through here with its column's type and
// rounding, and comes out unchanged: the fused file carries each camera's
// text exactly as its sidecar wrote it.
const std::string& round_field(const char* /*type*/, int /*rounding*/, const std::string& value) { return value; }

// Shared empty text for absent columns and values, so cell and write_row can answer by reference.
const std::string kEmpty;

// One camera's parsed rows with the positions of the columns we read.
struct Camera {
  std::string label;
  detail::SeiTable table;
  // Column of each FIELDS entry in this camera's header, -1 when the name is absent, which cell
  // then reads as empty.
  std::array<int, FIELDS.size()> field_col{};
  // The alignment columns, found by the same last-wins lookup as field_col.
  int lat_col = -1;
  int lon_col = -1;

  // Rows are padded to the header's length and column_of only answers header positions, so a
  // non-negative column is always in range.
  const std::string& cell(std::size_t row, int col) const {
    return col < 0 ? kEmpty : table.rows[row][static_cast<std::size_t>(col)];
  }
};

// Column lookup by name; a repeated name means its last column.
int column_of(const std::vector<std::string>& header, std::string_view name) {
  // Example: header lat,x,lat gives 2 for lat.
  for (std::size_t i = header.size(); i-- > 0;)
    if (header[i] == name) return static_cast<int>(i);
  return -1;
}

// A run of one camera's rows [begin, end): the whole camera, or its leading
// or trailing rows.
struct RowsView {
  const Camera* camera = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  const std::string& lat(std::size_t i) const { return camera->cell(begin + i, camera->lat_col); }
  const std::string& lon(std::size_t i) const { return camera->cell(begin + i, camera->lon_col); }
};

// SyncMap as a dense vector over the reference rows: the matched index, or
// -1. Keys and values rise together.
using SyncMap = std::vector<std::ptrdiff_t>;

// Greedy and forward-only: each base row with both coordinates searches the other rows from p for
// at most `window` rows, takes the first exact text match and moves p past it. Base rows with an
// empty coordinate or no match within the window stay -1 and leave p where it is. Since p only
// rises, matched indexes strictly increase and each other row is used at most once.
SyncMap sync_rows(const RowsView& base, const RowsView& other, std::size_t window) {
  SyncMap map(base.size(), -1);
  std::size_t p = 0;
  const std::size_t n = other.size();
  for (std::size_t b = 0; b < base.size(); ++b) {
    const std::string& lat = base.lat(b);
    const std::string& lon = base.lon(b);
    if (lat.empty() || lon.empty()) continue;
    // Example: window 60, p 10 and 100 other rows try rows 10 to 69; once p reaches n nothing more
    // can match.
    const std::size_t stop = std::min(p + window, n);
    for (std::size_t j = p; j < stop; ++j) {
      if (other.lat(j) == lat && other.lon(j) == lon) {
        map[b] = static_cast<std::ptrdiff_t>(j);
        p = j + 1;
        break;
      }
    }
  }
  return map;
}

struct Candidate {
  const RowsView* view;
  std::size_t row;  // within the view
  const std::string& cell(int col) const { return view->camera->cell(view->begin + row, col); }
  const std::string& value(std::size_t field) const { return cell(view->camera->field_col[field]); }
  const std::string& label() const { return view->camera->label; }
};

// Coalesces the candidates into one output line at position `index`.
void write_row(std::string& out, const std::vector<Candidate>& candidates, std::size_t& index) {
  // Both callers put a row first, so front() exists; without any frame_seq_no the first candidate
  // is named as source and source_seq stays empty.
  const Candidate* source = &candidates.front();
  const std::string* source_seq = &kEmpty;
  for (const Candidate& c : candidates) {
    const std::string& seq = c.value(kFrameSeqNo);
    if (!seq.empty()) {
      source = &c;
      source_seq = &seq;
      break;
    }
  }
  // Each column takes its own first non-empty value in candidate order, so one line can mix
  // cameras while source names only where frame_seq_no came from.
  for (std::size_t f = 0; f < FIELDS.size(); ++f) {
    if (f > 0) out += ',';
    if (f == kFrameSeqNo) {
      append_uint(out, index);
      continue;
    }
    const std::string* value = &kEmpty;
    for (const Candidate& c : candidates) {
      const std::string& v = c.value(f);
      if (!v.empty()) {
        value = &v;
        break;
      }
    }
    append_csv_value(out, round_field(FIELDS[f].type, FIELDS[f].rounding, *value));
  }
  out += ',';
  append_csv_value(out, source->label());
  out += ',';
  append_csv_value(out, *source_seq);
  out += ',';
  // All candidates' labels in candidate order joined by '|'; labels A and B give A|B.
  std::string matched;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) matched += '|';
    matched += candidates[i].label();
  }
  append_csv_value(out, matched);
  // CRLF endings, as on the header line.
  out += "\r\n";
  ++index;
}

// The leading (or trailing) rows of several cameras, fused one level deep
// around the longest of them.
void write_boundary_rows(std::string& out, const std::vector<RowsView>& entries, std::size_t& index) {
  // Empty views are dropped; the longest remaining one becomes the sub-base (ties go to the first)
  // and the others are aligned to it with the same window. Rows of the other views that match no
  // sub-base row are not written.
  std::vector<const RowsView*> kept;
  for (const RowsView& e : entries)
    if (e.size() > 0) kept.push_back(&e);
  if (kept.empty()) return;
  const RowsView* sub_base = kept.front();
  for (const RowsView* e : kept)
    if (e->size() > sub_base->size()) sub_base = e;
  std::vector<std::pair<const RowsView*, SyncMap>> others;
  for (const RowsView* e : kept)
    if (e != sub_base) others.emplace_back(e, sync_rows(*sub_base, *e, detail::SYNC_WINDOW));
  std::vector<Candidate> candidates;
  for (std::size_t r = 0; r < sub_base->size(); ++r) {
    candidates.clear();
    candidates.push_back({sub_base, r});
    for (const auto& [view, map] : others)
      if (map[r] >= 0) candidates.push_back({view, static_cast<std::size_t>(map[r])});
    write_row(out, candidates, index);
  }
}

// A ValueError from parsing propagates, so one unreadable sidecar fails the whole fusion.
Camera load_camera(const SeiInput& input) {
  Camera camera;
  camera.label = input.camera;
  camera.table = detail::parse_sei_csv(input.sei_data);
  const auto& header = camera.table.header;
  for (std::size_t f = 0; f < FIELDS.size(); ++f) camera.field_col[f] = column_of(header, FIELDS[f].name);
  camera.lat_col = column_of(header, "latitude_deg");
  camera.lon_col = column_of(header, "longitude_deg");
  return camera;
}

}  // namespace

namespace detail {

// Strict UTF-8 is checked before any parsing; the first bad byte is reported as two lower-case hex
// digits with its offset, for example 0xff at position 7.
SeiTable parse_sei_csv(std::string_view text) {
  if (const auto bad = first_invalid_utf8(text)) {
    char hex[3];
    const auto byte = static_cast<unsigned char>(text[*bad]);
    hex[0] = "0123456789abcdef"[byte >> 4];
    hex[1] = "0123456789abcdef"[byte & 0x0F];
    hex[2] = '\0';
    throw ValueError(std::string("'utf-8' codec can't decode byte 0x") + hex + " in position " + std::to_string(*bad));
  }
  SeiTable table;
  bool have_header = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto grow = [](std::string& field) {
    if (field.size() >= kCsvFieldLimit) throw ValueError("field larger than field limit (131072)");
  };
  // A record ends at LF or CRLF, and a CR not followed by LF outside quotes throws; quoted fields
  // may hold commas, CR and LF, with "" read as one quote.
  while (i < n) {
    // A completely empty line is no record.
    if (text[i] == '\n') {
      ++i;
      continue;
    }
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
      i += 2;
      continue;
    }
    std::vector<std::string> record;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) throw ValueError("unexpected end of data");
          const char c = text[i++];
          if (c == '"') {
            if (i < n && text[i] == '"') {
              ++i;
            } else {
              break;
            }
          }
          grow(field);
          field += c;
        }
        // After a closing quote only a comma, a line end or the end of the data may follow; "ab"c
        // throws.
        if (i < n && text[i] != ',' && text[i] != '\r' && text[i] != '\n') throw ValueError("',' expected after '\"'");
      } else {
        while (i < n && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          grow(field);
          field += text[i++];
        }
      }
      record.push_back(std::move(field));
      // The end of the data closes the record, so the last line needs no line break.
      if (i >= n) break;
      if (text[i] == ',') {
        ++i;
        continue;
      }
      if (text[i] == '\n') {
        ++i;
        break;
      }
      if (i + 1 < n && text[i + 1] == '\n') {
        i += 2;
        break;
      }
      throw ValueError("new-line character seen in unquoted field");
    }
    // The first non-empty line is the header: a text holding only a header yields no rows, and an
    // empty text yields neither header nor rows.
    if (!have_header) {
      table.header = std::move(record);
      have_header = true;
      continue;
    }
    // Missing cells read as empty; cells beyond the header are ignored.
    record.resize(table.header.size());
    table.rows.push_back(std::move(record));
  }
  return table;
}

// Builds throwaway cameras from copies of the two tables and fills only their coordinate columns,
// then runs the same sync_rows that fuse_sei_files uses; only matched base rows appear as keys.
std::map<std::size_t, std::size_t> sync_to_base(const SeiTable& base, const SeiTable& other, std::size_t window) {
  Camera b, o;
  b.table = base;
  o.table = other;
  b.lat_col = column_of(base.header, "latitude_deg");
  b.lon_col = column_of(base.header, "longitude_deg");
  o.lat_col = column_of(other.header, "latitude_deg");
  o.lon_col = column_of(other.header, "longitude_deg");
  const SyncMap map = sync_rows({&b, 0, b.table.rows.size()}, {&o, 0, o.table.rows.size()}, window);
  std::map<std::size_t, std::size_t> out;
  for (std::size_t i = 0; i < map.size(); ++i)
    if (map[i] >= 0) out.emplace(i, static_cast<std::size_t>(map[i]));
  return out;
}

}  // namespace detail

FusedSei fuse_sei_files(std::span<const SeiInput> sei_inputs) {
  if (sei_inputs.empty()) throw ValueError("sei_inputs is empty");
  std::vector<Camera> cameras;
  cameras.reserve(sei_inputs.size());
  for (const SeiInput& input : sei_inputs) cameras.push_back(load_camera(input));

  // The base: most rows; among those "front", else the first.
  std::size_t most = 0;
  // Example: cameras A (50 rows), B (60) and C (60), none labelled front, give most 60 and base B,
  // the first with 60 rows.
  for (const Camera& c : cameras) most = std::max(most, c.table.rows.size());
  std::size_t base = cameras.size();
  for (std::size_t i = 0; i < cameras.size() && base == cameras.size(); ++i)
    if (cameras[i].table.rows.size() == most && cameras[i].label == "front") base = i;
  for (std::size_t i = 0; i < cameras.size() && base == cameras.size(); ++i)
    if (cameras[i].table.rows.size() == most) base = i;

  // views is filled completely before base_view and the Other pointers are taken, and never grows
  // afterwards, so those pointers stay valid.
  std::vector<RowsView> views;
  views.reserve(cameras.size());
  for (const Camera& c : cameras) views.push_back({&c, 0, c.table.rows.size()});
  const RowsView& base_view = views[base];

  struct Other {
    const RowsView* view;
    SyncMap map;
  };
  std::vector<Other> others;
  std::vector<RowsView> leading, trailing;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    if (i == base) continue;
    Other other{&views[i], sync_rows(base_view, views[i], detail::SYNC_WINDOW)};
    // first and last are the lowest and highest matched rows of this camera; since matches rise,
    // they are the first and last non-negative entries of the map.
    std::ptrdiff_t first = -1, last = -1;
    for (const std::ptrdiff_t j : other.map) {
      if (j < 0) continue;
      if (first < 0) first = j;
      last = j;
    }
    const Camera& c = cameras[i];
    // A camera without any match goes whole into the leading rows and adds nothing after the base
    // timeline; otherwise its rows before the first match lead and those after the last trail,
    // while unmatched rows between matches are not written.
    if (first < 0) {
      leading.push_back({&c, 0, c.table.rows.size()});
    } else {
      leading.push_back({&c, 0, static_cast<std::size_t>(first)});
      trailing.push_back({&c, static_cast<std::size_t>(last) + 1, c.table.rows.size()});
    }
    others.push_back(std::move(other));
  }

  std::string out;
  // Sixteen field names, then the three provenance columns, in write_row's order.
  for (std::size_t f = 0; f < FIELDS.size(); ++f) {
    out += FIELDS[f].name;
    out += ',';
  }
  out += "source,source_seq,matched\r\n";

  // index runs on across leading, base and trailing rows, so the output's frame_seq_no counts
  // lines from 0.
  std::size_t index = 0;
  write_boundary_rows(out, leading, index);
  std::vector<Candidate> candidates;
  for (std::size_t b = 0; b < base_view.size(); ++b) {
    candidates.clear();
    candidates.push_back({&base_view, b});
    for (const Other& o : others)
      if (o.map[b] >= 0) candidates.push_back({o.view, static_cast<std::size_t>(o.map[b])});
    write_row(out, candidates, index);
  }
  write_boundary_rows(out, trailing, index);

  FusedSei fused;
  // The digest is taken over the finished text before it is moved into the result.
  fused.sha256 = sha256_hex(out);
  fused.data = std::move(out);
  return fused;
}

}  // namespace tyndle
