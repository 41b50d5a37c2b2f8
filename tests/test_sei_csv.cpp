// The SEI sidecar CSV and the number texts of the generated files.
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <optional>

#include <gtest/gtest.h>

#include "metadata/sei.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace tyndle {
namespace {

using test::TempDir;

constexpr const char* kHeader =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";

// Returns the text that append_g16 adds to an empty string, so each case compares the whole output
// of the appender; f2 and shortest below do the same for their appenders.
std::string g16(double v) {
  std::string s;
  append_g16(s, v);
  return s;
}
std::string f2(double v) {
  std::string s;
  append_f2(s, v);
  return s;
}
std::string shortest(double v) {
  std::string s;
  append_shortest(s, v);
  return s;
}

// The NaN cases further down also use -kNaN and copysign(kNaN, -1.0), so the sign of a NaN is
// exercised in both ways. In every case the expected text is plain "nan".
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(NumberText, General16) {
  // Sixteen significant digits decide each case. For example, 9999999999999999.0 rounds up to
  // 1e+16, while the widened float 0.3f keeps its float error as 0.300000011920929. An exponent is
  // used from 1e-05 downward and from 1e+16 upward.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {37.7749, "37.7749"},
      {-122.4194, "-122.4194"},
      {123456789.0, "123456789"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000"},
      {9999999999999999.0, "1e+16"},
      {0.1 + 0.2, "0.3"},
      {static_cast<double>(0.3f), "0.300000011920929"},
      {1.5e-300, "1.5e-300"},
      {1e300, "1e+300"},
      {kNaN, "nan"},
      {-kNaN, "nan"},
      {std::copysign(kNaN, -1.0), "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(g16(value), text) << text;
}

// Rounding works on the exact binary value, not on the decimal literal. 0.125 and 0.375 are exact
// ties, so they go to the even digit: 0.12 and 0.38. 0.015 is stored slightly below 0.015, giving
// 0.01. 0.025 is stored slightly above, giving 0.03. 2.675f widens to just under 2.675, giving
// 2.67.
TEST(NumberText, Fixed2TiesToEvenOnTheExactValue) {
  const std::pair<double, const char*> cases[] = {
      {0.125, "0.12"},
      {0.375, "0.38"},
      {static_cast<double>(13.42f), "13.42"},
      {0.015, "0.01"},
      {0.025, "0.03"},
      {static_cast<double>(2.675f), "2.67"},
      {-0.0, "-0.00"},
      {-0.001, "-0.00"},
      {0.0, "0.00"},
      {1e20, "100000000000000000000.00"},
      {kNaN, "nan"},
      {-kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(f2(value), text) << text;
}

// Prints the fewest digits that read back as the same double, so 0.1 + 0.2 shows its full error.
// An integral value without an exponent gets a trailing ".0", as in 37.0 and 1000000000000000.0;
// exponent forms do not. 5e-324 is the smallest subnormal.
TEST(NumberText, ShortestRoundTrip) {
  const std::pair<double, const char*> cases[] = {
      {13.42, "13.42"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {37.0, "37.0"},
      {-122.4194, "-122.4194"},
      {0.00005, "5e-05"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {123.456e20, "1.23456e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.67, "2.67"},
      {1e-310, "1e-310"},
      {kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest(value), text) << text;
}

// The 48.312000274658205 case is 13.42f widened and multiplied by 3.6, which is the same value
// that speed_samples_kmh rounds to 48.31 in the GPS tests.
TEST(NumberText, Round2) {
  const std::pair<double, double> cases[] = {
      {0.015, 0.01},
      {0.025, 0.03},
      {0.125, 0.12},
      {static_cast<double>(2.675f), 2.67},
      {static_cast<double>(13.42f), 13.42},
      {10.125, 10.12},
      {-1.005, -1.0},
      {48.312000274658205, 48.31},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(round2(value), expected) << value;
  // A small negative value rounds to negative zero. The sign survives, yet the result still
  // compares equal to 0.0.
  EXPECT_TRUE(std::signbit(round2(-0.001)));
  EXPECT_EQ(round2(-0.001), 0.0);
  EXPECT_TRUE(std::isnan(round2(kNaN)));
  EXPECT_EQ(round2(-kInf), -kInf);
}

// A message with every kind of field set; its expected row in GoldenRows and in the file test
// documents the column formats.
SeiMetadata worked_example() {
  SeiMetadata m;
  m.set_version(1);
  m.set_gear_state(SeiMetadata::GEAR_DRIVE);
  m.set_frame_seq_no(123456);
  m.set_vehicle_speed_mps(13.42f);
  m.set_accelerator_pedal_position(0.3f);
  m.set_steering_wheel_angle(-2.5f);
  m.set_blinker_on_left(true);
  m.set_autopilot_state(SeiMetadata::TACC);
  m.set_latitude_deg(37.7749);
  m.set_longitude_deg(-122.4194);
  m.set_heading_deg(271.5);
  m.set_linear_acceleration_mps2_x(0.01);
  m.set_linear_acceleration_mps2_y(-0.02);
  m.set_linear_acceleration_mps2_z(9.81);
  return m;
}

// Renders a one-message CSV, checks that it starts with the header and ends in CRLF, and returns
// the row with both removed. The EXPECTs record failures but do not stop the test.
std::string one_row(const SeiMetadata& m) {
  const std::string text = detail::sei_csv_text(std::vector<SeiMetadata>{m});
  EXPECT_EQ(text.substr(0, std::strlen(kHeader)), kHeader);
  std::string row = text.substr(std::strlen(kHeader));
  EXPECT_EQ(row.substr(row.size() - 2), "\r\n");
  return row.substr(0, row.size() - 2);
}

TEST(SeiCsv, GoldenRows) {
  // The default row shows the column formats. Speed always has two decimals ("0.00"). The other
  // real fields use the 16-digit form ("0"). Booleans are true/false, and enums print by name.
  EXPECT_EQ(one_row(SeiMetadata()), "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,0,0,0");
  EXPECT_EQ(one_row(worked_example()),
            "1,GEAR_DRIVE,123456,13.42,0.300000011920929,-2.5,true,false,false,TACC,37.7749,-122.4194,271.5,0.01,-0.02,"
            "9.81");

  struct Case {
    const char* name;
    void (*set)(SeiMetadata&);
    const char* row;
  };
  // Each case starts from a default message and changes only the fields named in its setter. The
  // rest of the expected row therefore matches the default row.
  const Case cases[] = {
      {"speed tie down", [](SeiMetadata& m) { m.set_vehicle_speed_mps(0.125f); },
       "0,GEAR_PARK,0,0.12,0,0,false,false,false,NONE,0,0,0,0,0,0"},
      {"speed tie up", [](SeiMetadata& m) { m.set_vehicle_speed_mps(0.375f); },
       "0,GEAR_PARK,0,0.38,0,0,false,false,false,NONE,0,0,0,0,0,0"},
      {"negative zeros",
       [](SeiMetadata& m) {
         m.set_vehicle_speed_mps(-0.0f);
         m.set_steering_wheel_angle(-0.0f);
         m.set_heading_deg(-0.0);
       },
       "0,GEAR_PARK,0,-0.00,0,-0,false,false,false,NONE,0,0,-0,0,0,0"},
      {"non-finite",
       [](SeiMetadata& m) {
         m.set_vehicle_speed_mps(-std::numeric_limits<float>::quiet_NaN());
         m.set_accelerator_pedal_position(std::numeric_limits<float>::infinity());
         m.set_latitude_deg(std::copysign(kNaN, -1.0));
         m.set_longitude_deg(-kInf);
       },
       "0,GEAR_PARK,0,nan,inf,0,false,false,false,NONE,nan,-inf,0,0,0,0"},
      {"enums outside their tables",
       [](SeiMetadata& m) {
         m.set_gear_state(static_cast<SeiMetadata::Gear>(7));
         m.set_autopilot_state(static_cast<SeiMetadata::AutopilotState>(-3));
       },
       "0,7,0,0.00,0,0,false,false,false,-3,0,0,0,0,0,0"},
      {"every enum name, booleans, wide integers",
       [](SeiMetadata& m) {
         m.set_gear_state(SeiMetadata::GEAR_NEUTRAL);
         m.set_autopilot_state(SeiMetadata::AUTOSTEER);
         m.set_blinker_on_right(true);
         m.set_brake_applied(true);
         m.set_version(4294967295u);
         // The largest 32-bit and 64-bit unsigned values are printed in full, with no sign and no
         // exponent.
         m.set_frame_seq_no(18446744073709551615ull);
       },
       "4294967295,GEAR_NEUTRAL,18446744073709551615,0.00,0,0,false,true,true,AUTOSTEER,0,0,0,0,0,0"},
      {"exponents",
       [](SeiMetadata& m) {
         m.set_linear_acceleration_mps2_x(0.00001);
         m.set_linear_acceleration_mps2_y(1e16);
         m.set_linear_acceleration_mps2_z(0.1 + 0.2);
       },
       "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,1e-05,1e+16,0.3"},
  };
  for (const Case& c : cases) {
    SeiMetadata m;
    c.set(m);
    EXPECT_EQ(one_row(m), c.row) << c.name;
  }
}

TEST(SeiCsv, FileHoldsHeaderAndOneCrlfRowPerMessage) {
  TempDir dir;
  const std::string path = dir / "2024-05-01_14-30-00-front.sei";
  // An empty message list still produces the header line, with nothing after it.
  write_sei_csv(std::vector<SeiMetadata>{}, path);
  EXPECT_EQ(test::read_text(path), kHeader);

  // Replacing an existing, longer file leaves nothing of it.
  test::write_text(path, std::string(5000, 'x'));
  const std::vector<SeiMetadata> messages{SeiMetadata(), worked_example()};
  write_sei_csv(messages, path);
  EXPECT_EQ(test::read_text(path),
            std::string(kHeader) + "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,0,0,0\r\n" +
                "1,GEAR_DRIVE,123456,13.42,0.300000011920929,-2.5,true,false,false,TACC,37.7749,-122.4194,271.5,0.01,"
                "-0.02,9.81\r\n");
}

TEST(SeiCsv, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  // The parent folder does not exist. The call must throw OsError and must not create that folder.
  EXPECT_THROW(write_sei_csv(std::vector<SeiMetadata>{SeiMetadata()}, dir / "nope/clip.sei"), OsError);
  EXPECT_FALSE(test::exists(dir / "nope"));
}

// A link planted at the target is replaced, never written through.
TEST(SeiCsv, PlantedLinkIsReplaced) {
  TempDir dir;
  test::write_text(dir / "victim", "keep");
  // clip.sei is created as a symbolic link to victim. Afterwards victim still reads "keep" and
  // clip.sei holds the header, so the link itself was replaced by the new file.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "clip.sei").c_str()), 0);
  write_sei_csv(std::vector<SeiMetadata>{}, dir / "clip.sei");
  EXPECT_EQ(test::read_text(dir / "victim"), "keep");
  EXPECT_EQ(test::read_text(dir / "clip.sei"), kHeader);
}

// A comma-decimal locale must not change a byte of any generated file.
TEST(SeiCsv, CommaDecimalLocaleChangesNothing) {
  TempDir dir;
  // The reference texts are produced under the current locale, before any switch, so the
  // comparisons below catch any byte that changes.
  const std::string before = detail::sei_csv_text(std::vector<SeiMetadata>{worked_example()});
  const std::string line_before = detail::trip_point_line({1, 1, 37.7749, -122.4194, 0, 13.42, 0, 0, 0});
  // The system's de_DE.UTF-8 (scripts/setup generates it), else one built
  // here from the locale sources of the locales package.
  std::optional<test::ScopedEnv> locpath;
  // If the system locale is missing, localedef compiles one into the temporary folder. LOCPATH
  // then points the C library at it, and the optional keeps that setting alive for the rest of the
  // test.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    const auto made = run_process({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"});
    if (!made.started || made.exit_code != 0)
      TYNDLE_SKIP_OR_FAIL("no de_DE.UTF-8 locale, and localedef cannot build one: " +
                          (made.started ? made.err : std::string("it cannot be started")));
    locpath.emplace("LOCPATH", dir.path().c_str());
  }
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  const std::locale old = std::locale::global(std::locale("de_DE.UTF-8"));
  // Confirms that the C-level decimal point really is a comma, so the two comparisons below
  // exercise that case.
  ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
  EXPECT_EQ(detail::sei_csv_text(std::vector<SeiMetadata>{worked_example()}), before);
  EXPECT_EQ(detail::trip_point_line({1, 1, 37.7749, -122.4194, 0, 13.42, 0, 0, 0}), line_before);
  // Puts back the previous C++ global locale and the C locale so later tests run with a point as
  // the decimal separator.
  std::locale::global(old);
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace tyndle
