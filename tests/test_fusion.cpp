// Per-minute camera fusion.
#include <gtest/gtest.h>

#include "metadata/fusion.h"
#include "metadata/sei.h"
#include "support/clip_builder.h"
#include "support/test_util.h"
#include "util/errors.h"

namespace tyndle {
namespace {

namespace clip = test::clip;

constexpr const char* kFusedHeader =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z,source,source_seq,matched\r\n";

// A small sidecar CSV: columns frame_seq_no, latitude_deg, longitude_deg,
// heading_deg (others absent, so they fuse to empty).
struct Row {
  std::string seq, lat, lon, heading;
};
std::string csv(const std::vector<Row>& rows,
                const char* header = "frame_seq_no,latitude_deg,longitude_deg,heading_deg") {
  std::string out = std::string(header) + "\r\n";
  for (const Row& r : rows) out += r.seq + "," + r.lat + "," + r.lon + "," + r.heading + "\r\n";
  return out;
}

// The fused output's rows, with the columns the tests look at.
struct Out {
  std::string seq, lat, heading, source, source_seq, matched;
  bool operator==(const Out&) const = default;
};
void PrintTo(const Out& o, std::ostream* os) {
  *os << "{" << o.seq << "," << o.lat << "," << o.heading << "," << o.source << "," << o.source_seq << "," << o.matched
      << "}";
}

std::vector<Out> out_rows(const FusedSei& fused) {
  const auto table = detail::parse_sei_csv(fused.data);
  EXPECT_EQ(table.header.size(), 19u);
  std::vector<Out> rows;
  for (const auto& r : table.rows) rows.push_back({r[2], r[10], r[12], r[16], r[17], r[18]});
  return rows;
}

std::vector<Out> fuse(const std::vector<SeiInput>& inputs) { return out_rows(fuse_sei_files(inputs)); }

// Pairs of the worked example: A, B, C and the stray X.
Row pair(const std::string& seq, char p) {
  const std::string lat = std::string("37.") + p;
  return {seq, lat, "-122.5", "h" + seq};
}

TEST(Fusion, WorkedExample) {
  // "front" gets a seventh row without coordinates so that it ties with
  // "back" on row count and is the base.
  const std::vector<Row> front{pair("100", 'A'), pair("101", 'A'), pair("102", 'B'),       pair("103", 'B'),
                               pair("104", 'B'), pair("105", 'C'), {"106", "", "", "h106"}};
  const std::vector<Row> back{pair("200", 'X'), pair("201", 'A'), pair("202", 'A'), pair("203", 'A'),
                              pair("204", 'B'), pair("205", 'C'), pair("206", 'C')};
  const auto sync = detail::sync_to_base(detail::parse_sei_csv(csv(front)), detail::parse_sei_csv(csv(back)));
  EXPECT_EQ(sync, (std::map<std::size_t, std::size_t>{{0, 1}, {1, 2}, {2, 4}, {5, 5}}));

  const std::vector<Out> expected{
      {"0", "37.X", "h200", "back", "200", "back"},        {"1", "37.A", "h100", "front", "100", "front|back"},
      {"2", "37.A", "h101", "front", "101", "front|back"}, {"3", "37.B", "h102", "front", "102", "front|back"},
      {"4", "37.B", "h103", "front", "103", "front"},      {"5", "37.B", "h104", "front", "104", "front"},
      {"6", "37.C", "h105", "front", "105", "front|back"}, {"7", "", "h106", "front", "106", "front"},
      {"8", "37.C", "h206", "back", "206", "back"},
  };
  EXPECT_EQ(fuse({{"front", csv(front)}, {"back", csv(back)}}), expected);
  // Back row 203 (between the first and last match, unmatched) is gone.
  EXPECT_EQ(fuse({{"back", csv(back)}, {"front", csv(front)}}), expected);
}

TEST(Fusion, BaseCamera) {
  struct Cam {
    const char* label;
    std::size_t rows;
  };
  struct Case {
    std::vector<Cam> cams;
    const char* base;
  };
  const Case cases[] = {
      {{{"back", 7}, {"front", 7}}, "front"},
      {{{"front", 7}, {"back", 7}}, "front"},
      {{{"left", 7}, {"right", 7}}, "left"},
      {{{"front", 6}, {"back", 7}}, "back"},
      {{{"left", 5}, {"back", 7}, {"right", 7}, {"front", 7}}, "front"},
      {{{"Front", 7}, {"back", 7}}, "Front"},
  };
  for (const Case& c : cases) {
    std::vector<SeiInput> inputs;
    int cam_no = 0;
    for (const Cam& cam : c.cams) {
      std::vector<Row> rows;
      // Coordinates unique per camera: nothing matches, so every non-base
      // camera goes to the leading part and the base's rows come last.
      for (std::size_t i = 0; i < cam.rows; ++i)
        rows.push_back({std::to_string(i), std::to_string(cam_no), std::to_string(i), ""});
      inputs.push_back({cam.label, csv(rows)});
      ++cam_no;
    }
    const auto out = fuse(inputs);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().matched, c.base);
    EXPECT_EQ(out.back().source, c.base);
  }
}

TEST(Fusion, MatchingIsOnExactText) {
  // Trailing zeros differ: no match, the other camera leads.
  auto out = fuse({{"front", csv({{"1", "37.5", "1", ""}})}, {"back", csv({{"9", "37.50", "1", ""}})}});
  EXPECT_EQ(out, (std::vector<Out>{{"0", "37.50", "", "back", "9", "back"}, {"1", "37.5", "", "front", "1", "front"}}));

  // "0" is a coordinate like any other: equal counts pair row k with row k.
  std::vector<Row> front, back;
  for (int i = 0; i < 5; ++i) {
    front.push_back({std::to_string(i), "0", "0", ""});
    back.push_back({std::to_string(50 + i), "0", "0", ""});
  }
  out = fuse({{"back", csv(back)}, {"front", csv(front)}});
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(out[i], (Out{std::to_string(i), "0", "", "front", std::to_string(i), "front|back"}));

  // A base row without a latitude is never matched and stands alone.
  out = fuse({{"front", csv({{"1", "", "5", ""}, {"2", "3", "5", ""}})},
              {"back", csv({{"7", "", "5", ""}, {"8", "3", "5", ""}})}});
  EXPECT_EQ(out, (std::vector<Out>{{"0", "", "", "back", "7", "back"},
                                   {"1", "", "", "front", "1", "front"},
                                   {"2", "3", "", "front", "2", "front|back"}}));
}

// prefix + number (spelled out: GCC 12 warns falsely on "lit" + string).
std::string text(const char* prefix, std::size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

TEST(Fusion, MatchWindowIsSixtyRows) {
  for (const std::size_t stray : {59u, 60u}) {
    std::vector<Row> front, side;
    for (std::size_t i = 0; i <= stray; ++i) front.push_back({text("f", i), text("1.", i), "2", ""});
    for (std::size_t i = 0; i < stray; ++i) side.push_back({text("s", i), "9", "9", ""});
    side.push_back({text("s", stray), "1.0", "2", ""});  // matches front row 0
    const auto out = fuse({{"side", csv(side)}, {"front", csv(front)}});
    if (stray == 59) {
      // Within the window: rows before the match lead, then the base.
      ASSERT_EQ(out.size(), 59u + stray + 1);
      EXPECT_EQ(out[59].matched, "front|side");
    } else {
      // Beyond it: nothing matches; all of side, then all of front.
      ASSERT_EQ(out.size(), 2 * (stray + 1));
      for (std::size_t i = 0; i <= stray; ++i) EXPECT_EQ(out[i].matched, "side");
      for (std::size_t i = stray + 1; i < out.size(); ++i) EXPECT_EQ(out[i].matched, "front");
    }
  }
}

TEST(Fusion, LeadingRowsFuseAroundTheLongestList) {
  const std::vector<Row> front{
      {"f0", "P", "1", ""}, {"f1", "Q", "1", ""}, {"f2", "", "", ""}, {"f3", "", "", ""}, {"f4", "", "", ""}};
  const std::vector<Row> left{{"l0", "a", "1", ""}, {"l1", "b", "1", ""}, {"l2", "P", "1", ""}, {"l3", "Q", "1", ""}};
  const std::vector<Row> right2{{"r0", "x", "1", ""}, {"r1", "b", "1", ""}, {"r2", "P", "1", ""}, {"r3", "Q", "1", ""}};
  auto out = fuse({{"front", csv(front)}, {"left", csv(left)}, {"right", csv(right2)}});
  EXPECT_EQ(out, (std::vector<Out>{{"0", "a", "", "left", "l0", "left"},
                                   {"1", "b", "", "left", "l1", "left|right"},
                                   {"2", "P", "", "front", "f0", "front|left|right"},
                                   {"3", "Q", "", "front", "f1", "front|left|right"},
                                   {"4", "", "", "front", "f2", "front"},
                                   {"5", "", "", "front", "f3", "front"},
                                   {"6", "", "", "front", "f4", "front"}}));

  // A longer right lead becomes the sub-base and comes first; left's "a"
  // matches none of its rows and is dropped.
  const std::vector<Row> right3{
      {"r0", "x", "1", ""}, {"r1", "y", "1", ""}, {"r2", "b", "1", ""}, {"r3", "P", "1", ""}, {"r4", "Q", "1", ""}};
  out = fuse({{"front", csv(front)}, {"left", csv(left)}, {"right", csv(right3)}});
  ASSERT_EQ(out.size(), 3u + 2u + 3u);
  EXPECT_EQ(out[0], (Out{"0", "x", "", "right", "r0", "right"}));
  EXPECT_EQ(out[1], (Out{"1", "y", "", "right", "r1", "right"}));
  EXPECT_EQ(out[2], (Out{"2", "b", "", "right", "r2", "right|left"}));

  // A lead whose first row matches joins that row.
  const std::vector<Row> right1{{"r0", "b", "1", ""}, {"r1", "P", "1", ""}, {"r2", "Q", "1", ""}};
  out = fuse({{"front", csv(front)}, {"left", csv(left)}, {"right", csv(right1)}});
  ASSERT_EQ(out.size(), 2u + 5u);
  EXPECT_EQ(out[0], (Out{"0", "a", "", "left", "l0", "left"}));
  EXPECT_EQ(out[1], (Out{"1", "b", "", "left", "l1", "left|right"}));
}

TEST(Fusion, SingleInputIsCopiedWithProvenance) {
  const FusedSei fused =
      fuse_sei_files(std::vector<SeiInput>{{"front", csv({{"17", "1", "2", "h"}, {"", "3", "4", ""}})}});
  EXPECT_EQ(fused.data, std::string(kFusedHeader) + ",,0,,,,,,,,1,2,h,,,,front,17,front\r\n" +
                            ",,1,,,,,,,,3,4,,,,,front,,front\r\n");
  // Where no matched camera has a frame number, the row's source is the base.
  EXPECT_EQ(fuse({{"back", csv({{"", "3", "4", ""}})}, {"front", csv({{"", "3", "4", ""}})}}),
            (std::vector<Out>{{"0", "3", "", "front", "", "front|back"}}));
}

TEST(Fusion, ValuesAreVerbatimAndFilledFromLaterCandidates) {
  const std::string full_header =
      "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
      "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
      "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";
  // front lacks heading_deg and carries a byte-order mark before `version`;
  // back has every column; "side" quotes a value with a comma.
  const std::string front =
      "\xEF\xBB\xBFversion,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,latitude_deg,longitude_"
      "deg\r\n"
      "1,GEAR_DRIVE,5,13.42,0.3000000119209290,37.1,-122.1\r\n";
  const std::string back =
      full_header + "2,GEAR_PARK,9,1.00,0.5,-2.5,true,false,false,TACC,37.1,-122.1,271.5,0.01,,9.81\r\n";
  const FusedSei fused = fuse_sei_files(std::vector<SeiInput>{{"front", front}, {"back", back}});
  EXPECT_EQ(fused.data,
            std::string(kFusedHeader) +
                "2,GEAR_DRIVE,0,13.42,0.3000000119209290,-2.5,true,false,false,TACC,37.1,-122.1,271.5,0.01,,9.81,"
                "front,5,front|back\r\n");

  const FusedSei quoted = fuse_sei_files(std::vector<SeiInput>{{"a,\"b\"", csv({{"1", "2", "3", "\"x,y\""}})}});
  EXPECT_EQ(quoted.data, std::string(kFusedHeader) + ",,0,,,,,,,,2,3,\"x,y\",,,,\"a,\"\"b\"\"\",1,\"a,\"\"b\"\"\"\r\n");

  // A doubled quote inside a quoted cell is one quote of the value.
  const FusedSei doubled = fuse_sei_files(std::vector<SeiInput>{{"front", csv({{"1", "2", "3", "\"x\"\"y\""}})}});
  EXPECT_EQ(doubled.data, std::string(kFusedHeader) + ",,0,,,,,,,,2,3,\"x\"\"y\",,,,front,1,front\r\n");

  // A column named twice is read from its last place.
  const FusedSei repeated = fuse_sei_files(std::vector<SeiInput>{
      {"front", "heading_deg,frame_seq_no,latitude_deg,longitude_deg,heading_deg\r\nfirst,1,2,3,last\r\n"}});
  EXPECT_EQ(repeated.data, std::string(kFusedHeader) + ",,0,,,,,,,,2,3,last,,,,front,1,front\r\n");
}

// A record shorter than its header reads its missing cells as empty, in the
// match and in the values alike.
TEST(Fusion, ShortRecordsReadAsEmpty) {
  const std::string front = "frame_seq_no,latitude_deg,longitude_deg,heading_deg\r\n1,5,6\r\n2\r\n";
  const std::string back = "frame_seq_no,latitude_deg,longitude_deg,heading_deg\r\n8,5,6,hb\r\n9,,,hc\r\n";
  EXPECT_EQ(fuse({{"front", front}, {"back", back}}), (std::vector<Out>{{"0", "5", "hb", "front", "1", "front|back"},
                                                                        {"1", "", "", "front", "2", "front"},
                                                                        {"2", "", "hc", "back", "9", "back"}}));
}

TEST(Fusion, HeaderOnlyAndEmptyInputs) {
  for (const std::string& data : {std::string(), csv({}), std::string("frame_seq_no\r\n\r\n\n")}) {
    const FusedSei fused = fuse_sei_files(std::vector<SeiInput>{{"front", data}, {"back", data}});
    EXPECT_EQ(fused.data, kFusedHeader);
    EXPECT_EQ(fused.sha256, "3aa73a6bcf8d6bcd46891e900e4fe81acceca6ea904a422807fbe7b6d3f602e8");
  }
}

TEST(Fusion, FailuresAreErrors) {
  try {
    fuse_sei_files(std::vector<SeiInput>{});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "sei_inputs is empty");
  }
  const std::pair<std::string, const char*> bad[] = {
      {"frame_seq_no\r\n\xff\r\n", "'utf-8' codec can't decode byte 0xff in position 14"},
      {"frame_seq_no\r\n\xed\xa0\x80\r\n", "'utf-8' codec can't decode byte 0xed in position 14"},  // a surrogate
      {"frame_seq_no\r\n\"open\r\n", "unexpected end of data"},
      {"frame_seq_no\r\n1\r2\r\n", "new-line character seen in unquoted field"},
      {"frame_seq_no\r\n\"a\"b\r\n", "',' expected after '\"'"},
      // Fields hold at most 131072 characters, quoted or not.
      {"h\r\n" + std::string(131073, 'x') + "\r\n", "field larger than field limit (131072)"},
      {"h\r\n\"" + std::string(131073, 'x') + "\"\r\n", "field larger than field limit (131072)"},
  };
  for (const auto& [data, message] : bad) {
    try {
      fuse_sei_files(std::vector<SeiInput>{{"front", csv({})}, {"back", data}});
      ADD_FAILURE() << "no error: " << data.substr(0, 40);
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), message) << data.substr(0, 40);
    }
  }
  for (const std::string& data :
       {"h\r\n" + std::string(131072, 'x') + "\r\n", "h\r\n\"" + std::string(131072, 'x') + "\"\r\n"})
    EXPECT_NO_THROW(fuse_sei_files(std::vector<SeiInput>{{"front", data}}));
}

// A clip goes through extraction, the sidecar CSV and the fusion; the fused
// file is compared with one checked by hand.
TEST(Fusion, ClipsRoundTripToTheExpectedFusedFile) {
  test::TempDir dir;
  clip::SyntheticTrack track;
  track.hold = 2;
  track.step_deg = 0.5;
  track.lat = 10.0;
  track.lon = 20.0;
  const auto front = clip::synthetic_frames(7, track);
  // The back camera starts one frame earlier, before its GPS fix, and so
  // ends one frame earlier: a tie on row count that "front" wins as base.
  track.first_seq = 5000;
  auto back = clip::synthetic_frames(6, track);
  SeiMetadata first = back.front();
  first.set_latitude_deg(0);
  first.set_longitude_deg(0);
  first.set_brake_applied(true);
  back.insert(back.begin(), first);
  for (std::size_t i = 0; i < back.size(); ++i) back[i].set_frame_seq_no(5000 + i);

  std::vector<SeiInput> inputs;
  for (const auto& [label, frames] : {std::pair{"front", front}, std::pair{"back", back}}) {
    const std::string clip_path = dir / (std::string("2024-05-01_14-30-00-") + label + ".mp4");
    clip::write_clip(clip_path, frames, {.slice_bytes = 3000});
    const auto messages = extract_sei_messages(clip_path);
    ASSERT_EQ(messages.size(), frames.size());
    const std::string csv_path = dir / (std::string("2024-05-01_14-30-00-") + label + ".sei");
    write_sei_csv(messages, csv_path);
    inputs.push_back({label, test::read_text(csv_path)});
  }
  const FusedSei fused = fuse_sei_files(inputs);
  const std::string expected = test::read_text(std::string(TYNDLE_FIXTURES) + "/clips/roundtrip.fused.sei");
  EXPECT_EQ(fused.data, expected);
}

}  // namespace
}  // namespace tyndle
