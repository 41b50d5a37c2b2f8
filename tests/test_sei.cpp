// Extraction of the per-frame telemetry from clip files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "metadata/sei.h"
#include "support/clip_builder.h"
#include "support/test_util.h"

namespace tyndle {
namespace {

namespace clip = test::clip;
using test::TempDir;

std::vector<std::uint64_t> seqs(const std::vector<SeiMetadata>& messages) {
  std::vector<std::uint64_t> out;
  for (const auto& m : messages) out.push_back(m.frame_seq_no());
  return out;
}

std::vector<std::uint64_t> seq_range(std::uint64_t first, std::size_t n) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(first + i);
  return out;
}

// Extraction from bytes written to a real file.
std::vector<SeiMetadata> extract_bytes(const std::string& bytes) {
  TempDir dir;
  const std::string path = dir / "clip.mp4";
  test::write_text(path, bytes);
  return extract_sei_messages(path);
}

SeiMetadata frame(std::uint64_t seq) {
  SeiMetadata m;
  m.set_frame_seq_no(seq);
  m.set_latitude_deg(37.5);
  return m;
}

// Units of SEI messages 1..n, each length-prefixed.
std::string sei_nals(std::uint64_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += clip::nal(clip::sei_unit(frame(first + i)));
  return out;
}

struct ContainerCase {
  const char* name;
  std::function<std::string()> bytes;
  std::vector<std::uint64_t> expected;
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class ContainerTest : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerTest, ExtractsExpectedFrames) {
  EXPECT_EQ(seqs(extract_bytes(GetParam().bytes())), GetParam().expected);
}

const auto frames3 = [] { return clip::synthetic_frames(3); };

INSTANTIATE_TEST_SUITE_P(
    Boxes, ContainerTest,
    ::testing::Values(
        ContainerCase{"Empty", [] { return std::string(); }, {}},
        ContainerCase{"SevenBytes", [] { return std::string("\0\0\0\x08moo", 7); }, {}},
        ContainerCase{"MdatFirst", [] { return clip::build_clip(frames3()); }, seq_range(1000, 3)},
        ContainerCase{"Faststart", [] { return clip::build_clip(frames3(), {.faststart = true}); }, seq_range(1000, 3)},
        ContainerCase{"ExtendedMdat", [] { return clip::build_clip(frames3(), {.extended_mdat = true}); },
                      seq_range(1000, 3)},
        // Drive pulled while recording: the units that landed would decode,
        // but the minute must not pass as healthy.
        ContainerCase{"CutShortMdatFirst",
                      [] {
                        const std::string full = clip::build_clip(frames3(), {.with_moov = false});
                        return full.substr(0, full.size() - 50);
                      },
                      {}},
        ContainerCase{"NoMoovAtAll", [] { return clip::build_clip(frames3(), {.with_moov = false}); }, {}},
        ContainerCase{
            "MoovSizeRunsPastEnd",
            [] { return clip::ftyp() + clip::box("mdat", sei_nals(1, 2)) + clip::box_with_size("moov", 4000); },
            {1, 2}},
        ContainerCase{"MoovSizeZero",
                      [] { return clip::ftyp() + clip::box("mdat", sei_nals(1, 2)) + clip::box_with_size("moov", 0); },
                      {1, 2}},
        ContainerCase{"ExtendedSizeCutShortBeforeMoov",
                      [] { return clip::ftyp() + clip::box("mdat", sei_nals(1, 2)) + clip::be32(1) + "free" + "1234"; },
                      {}},
        ContainerCase{"BoxSizeZeroBeforeMoov",
                      [] {
                        return clip::ftyp() + clip::box_with_size("free", 0) + clip::box("mdat", sei_nals(1, 2)) +
                               clip::moov();
                      },
                      {}},
        ContainerCase{"BoxSizeSmallBeforeMoov",
                      [] { return clip::box_with_size("free", 7) + clip::box("mdat", sei_nals(1, 2)) + clip::moov(); },
                      {}},
        // A size at 2^63 or beyond cannot be a file position; nothing wraps.
        ContainerCase{"HugeExtendedSizeBeforeMoov",
                      [] {
                        return clip::box_ext_with_size("free", 0x8000000000000000ull) +
                               clip::box("mdat", sei_nals(1, 2)) + clip::moov();
                      },
                      {}},
        ContainerCase{"HugeExtendedSizeBeforeMdatAfterMoov",
                      [] {
                        return clip::moov() + clip::box_ext_with_size("free", 0xFFFFFFFFFFFFFFFFull) +
                               clip::box("mdat", sei_nals(1, 2));
                      },
                      {}},
        ContainerCase{
            "HugeMdatAfterMoovWalksToEnd",
            [] { return clip::moov() + clip::box_ext_with_size("mdat", 0xFFFFFFFFFFFFFFFFull, sei_nals(1, 2)); },
            {1, 2}},
        ContainerCase{"NoMdat", [] { return clip::ftyp() + clip::moov() + clip::box("free", sei_nals(1, 2)); }, {}},
        ContainerCase{"OtherBoxShorterThanHeaderAfterMoov",
                      [] { return clip::moov() + clip::box_with_size("free", 4) + clip::box("mdat", sei_nals(1, 2)); },
                      {}},
        ContainerCase{"ExtendedSizeCutShortDuringMdatSearch",
                      [] { return clip::moov() + clip::box("free", "xx") + clip::be32(1) + "free" + "1234"; },
                      {}},
        // An empty `mdat` before the `moov` is walked to the end of the file:
        // the `moov` reads as one unit to skip, and the units after it count.
        ContainerCase{"EmptyMdatBeforeMoov",
                      [] { return clip::ftyp() + clip::box("mdat", "") + clip::moov() + "pad!" + sei_nals(1, 2); },
                      {1, 2}},
        ContainerCase{"EmptyExtendedMdatBeforeMoov",
                      [] { return clip::ftyp() + clip::box_ext("mdat", "") + clip::moov() + "pad!" + sei_nals(1, 2); },
                      {1, 2}},
        ContainerCase{"MdatSizeZeroAfterMoov",
                      [] { return clip::moov() + clip::box_with_size("mdat", 0, sei_nals(1, 3)); },
                      {1, 2, 3}},
        ContainerCase{
            "MdatSizeZeroBeforeMoov", [] { return clip::box_with_size("mdat", 0, sei_nals(1, 3)) + clip::moov(); }, {}},
        ContainerCase{
            "MdatSizeFiveAfterMoov", [] { return clip::moov() + clip::box_with_size("mdat", 5, sei_nals(1, 3)); }, {}},
        ContainerCase{
            "MdatSizeFiveBeforeMoov", [] { return clip::box_with_size("mdat", 5, sei_nals(1, 3)) + clip::moov(); }, {}},
        // The walk stops only between units: the unit that starts inside the
        // declared payload is read whole, the next one is not.
        ContainerCase{"UnitReachingPastDeclaredPayload",
                      [] {
                        const std::string units = sei_nals(1, 2);
                        const std::string first = clip::nal(clip::sei_unit(frame(1)));
                        return clip::moov() +
                               clip::box_with_size("mdat", static_cast<std::uint32_t>(8 + first.size() - 3)) + units;
                      },
                      {1}},
        ContainerCase{"FileEndsInsideLastUnit",
                      [] {
                        const std::string full = clip::moov() + clip::box_with_size("mdat", 0, sei_nals(1, 3));
                        return full.substr(0, full.size() - 4);
                      },
                      {1, 2}},
        ContainerCase{"DeclaredUnitLengthBeyondFile",
                      [] {
                        return clip::moov() + clip::box_with_size("mdat", 0, sei_nals(1, 2)) + clip::be32(0xFFFFFFF0u) +
                               "\x06\x05\x10\x69";
                      },
                      {1, 2}},
        ContainerCase{"LengthPrefixCutShort",
                      [] { return clip::moov() + clip::box_with_size("mdat", 0, sei_nals(1, 2)) + "\x00\x00"; },
                      {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every unit the car writes besides its telemetry is skipped by its length:
// slice bytes full of SEI-looking runs never yield a message, and the walk
// reads only a small part of the file.
TEST(SeiExtraction, SlicesAreSkippedNotScanned) {
  const auto frames = clip::synthetic_frames(40);
  const std::string bytes = clip::build_clip(frames, {.slice_bytes = 60000});
  std::uint64_t bytes_read = 0;
  ClipSource source;
  source.size = bytes.size();
  source.read_at = [&](std::uint64_t offset, char* buffer, std::size_t length) -> std::int64_t {
    const std::size_t n = std::min<std::uint64_t>(length, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    bytes_read += n;
    return static_cast<std::int64_t>(n);
  };
  const auto messages = extract_sei_messages(source);
  EXPECT_EQ(seqs(messages), seq_range(1000, 40));
  EXPECT_LT(bytes_read, bytes.size() / 8) << "slice bytes were read";
  // The decoys are real: a unit-by-unit walk of a slice's own bytes finds them.
  std::mt19937_64 rng(1);
  const std::string slice = clip::video_slice(rng, 2000);
  EXPECT_NE(slice.find(clip::nal(clip::sei_unit([] {
    SeiMetadata d;
    d.set_frame_seq_no(clip::kDecoyFrameSeqNo);
    d.set_latitude_deg(1.0);
    return d;
  }()))),
            std::string::npos);
}

TEST(SeiExtraction, NalHeaderAndPayloadTypeTests) {
  struct Case {
    std::uint8_t header;
    std::uint8_t payload_type;
    bool counts;
  };
  const Case cases[] = {{0x06, 5, true},  {0x26, 5, true},  {0x46, 5, true},  {0x66, 5, true},  {0x86, 5, true},
                        {0x05, 5, false}, {0x25, 5, false}, {0x65, 5, false}, {0x06, 4, false}, {0x06, 6, false}};
  for (const Case& c : cases) {
    const std::string unit = clip::sei_unit(frame(7), {.header = c.header, .payload_type = c.payload_type});
    const std::string bytes = clip::moov() + clip::box("mdat", clip::nal(unit) + sei_nals(8, 1));
    const std::vector<std::uint64_t> expected =
        c.counts ? std::vector<std::uint64_t>{7, 8} : std::vector<std::uint64_t>{8};
    EXPECT_EQ(seqs(extract_bytes(bytes)), expected) << "header " << int(c.header) << " type " << int(c.payload_type);
  }
}

TEST(SeiExtraction, TinyUnitsEmptyMessagesAndUndecodableFramesTakeNoIndex) {
  std::string payload;
  payload += clip::be32(0);           // length 0: 4 bytes
  payload += clip::be32(1) + "\x06";  // length 1: 5 bytes
  payload += sei_nals(1, 1);
  payload += clip::nal(clip::sei_unit(SeiMetadata()));  // all defaults: zero message bytes
  payload += clip::nal(clip::sei_unit(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)));  // bad varint
  payload += clip::nal(clip::sei_unit(std::string("\x0f\x01", 2)));                                       // wire type 7
  payload += clip::nal(std::string("\x06\x05\x10\x42\x42\x41\x08\x01\x80", 9));                           // no marker
  payload += sei_nals(2, 1);
  const auto messages = extract_bytes(clip::moov() + clip::box("mdat", payload));
  EXPECT_EQ(seqs(messages), (std::vector<std::uint64_t>{1, 2}));
}

// A unit of exactly `unit_size` bytes carrying frame `seq`, padded with an
// unknown field (which the decoder accepts and the message keeps).
std::string padded_unit(std::uint64_t seq, std::size_t unit_size) {
  const std::string message = frame(seq).SerializeAsString();
  // header, payload type, size byte, 42 42 42 69, message, stop byte; the
  // padding field: tag (2 bytes), length (3 bytes), data.
  const std::size_t data = unit_size - 8 - message.size() - 5;
  std::string padding = "\xa2\x06";  // field 100, length-delimited
  padding += static_cast<char>(0x80 | (data & 0x7f));
  padding += static_cast<char>(0x80 | ((data >> 7) & 0x7f));
  padding += static_cast<char>(data >> 14);
  padding += std::string(data, 'a');
  std::string unit = clip::sei_unit(message + padding, {.escape = false});
  EXPECT_EQ(unit.size(), unit_size);
  return unit;
}

TEST(SeiExtraction, UnitsLongerThanTheBoundAreSkipped) {
  const std::string payload = sei_nals(1, 1) + clip::nal(padded_unit(7, kMaxSeiUnitBytes)) +
                              clip::nal(padded_unit(8, kMaxSeiUnitBytes + 1)) + sei_nals(2, 1);
  EXPECT_EQ(seqs(extract_bytes(clip::moov() + clip::box("mdat", payload))), (std::vector<std::uint64_t>{1, 7, 2}));
}

TEST(SeiExtraction, UnknownFieldsAreNotKept) {
  // A unit just under the bound, nearly all of it an unknown field.
  const std::string payload = clip::nal(padded_unit(7, kMaxSeiUnitBytes));
  const auto messages = extract_bytes(clip::moov() + clip::box("mdat", payload));
  ASSERT_EQ(seqs(messages), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(messages[0].ByteSizeLong(), frame(7).ByteSizeLong());
}

// The address space the process uses now, in bytes.
std::uint64_t address_space_now() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A clip that takes a few KB on disk: one frame, an SEI unit that declares
// `declared` bytes of hole, then another frame.
void write_sparse_clip(const std::string& path, std::uint32_t declared) {
  const std::string head = clip::moov() + clip::box_with_size("mdat", 0) + sei_nals(1, 1) + clip::be32(declared) +
                           std::string("\x06\x05", 2);
  const std::string tail = sei_nals(2, 1);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const off_t after = static_cast<off_t>(head.size()) + declared - 2;
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), after), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_GT(st.st_size, static_cast<off_t>(declared));
  ASSERT_LT(st.st_blocks * 512, 1 << 20);  // really sparse
}

// Runs `extract` in a child that may map only 64 MiB more than it already
// has; answers the frame numbers it found, or "crashed".
std::string frames_within_64_mib(const std::function<std::vector<SeiMetadata>()>& extract) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::uint64_t budget = address_space_now() + (64u << 20);
    const rlimit limit{budget, budget};
    ::setrlimit(RLIMIT_AS, &limit);
    std::string answer;
    for (const auto seq : seqs(extract())) answer += std::to_string(seq) + ",";
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "crashed";
  return answer;
}

TEST(SeiExtraction, HugeDeclaredUnitInASparseClipIsSkippedWithoutAllocating) {
  // A 1 GiB clip that takes a few KB on disk. A reader that reserved the
  // declared length fails in the child (and would have gone to gigabytes
  // with several clips read at once).
  TempDir dir;
  const std::string path = dir / "sparse.mp4";
  write_sparse_clip(path, 1u << 30);
  EXPECT_EQ(frames_within_64_mib([&] { return extract_sei_messages(path); }), "1,2,");
}

TEST(SeiExtraction, OnePassReadsAHugeDeclaredUnitThroughItsOneBlock) {
  // The pass reads the hole block by block (96 MiB of it, past the child's
  // budget; a larger hole only costs time) through one 4 MiB buffer, and
  // every byte still goes to the hash.
  TempDir dir;
  const std::string path = dir / "sparse.mp4";
  write_sparse_clip(path, 96u << 20);
  EXPECT_EQ(frames_within_64_mib([&] {
              const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              struct stat st {};
              ::fstat(fd, &st);
              ClipSource source;
              source.size = static_cast<std::uint64_t>(st.st_size);
              source.read_at = [fd](std::uint64_t offset, char* buffer, std::size_t length) -> std::int64_t {
                return ::pread(fd, buffer, length, static_cast<off_t>(offset));
              };
              std::vector<char> block(4u << 20);
              std::uint64_t hashed = 0;
              ClipPass pass =
                  extract_sei_messages_in_one_pass(source, block, [&](const char*, std::size_t n) { hashed += n; });
              ::close(fd);
              if (!pass.complete || hashed != source.size) return std::vector<SeiMetadata>{};
              return std::move(pass.messages);
            }),
            "1,2,");
}

TEST(SeiExtraction, MarkerForms) {
  SeiMetadata m = frame(5);
  const std::string message = m.SerializeAsString();
  struct Case {
    const char* name;
    std::string unit;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"bare 0x69", std::string("\x06\x05\x20\x69", 4) + message + "\x80", message},
      {"many 0x42", std::string("\x06\x05\x20", 3) + std::string(40, '\x42') + "\x69" + message + "\x80", message},
      {"wrong byte in marker", std::string("\x06\x05\x20\x42\x42\x41", 6) + message + "\x80", std::nullopt},
      {"0x69 next to last", std::string("\x06\x05\x20\x42\x69\x80", 6), std::string()},
      {"only 0x42 up to next to last", std::string("\x06\x05\x20\x42\x42\x42\x80", 7), std::nullopt},
      {"four bytes", std::string("\x06\x05\x20\x69", 4), std::nullopt},
      {"one byte", std::string("\x06", 1), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::extract_proto_payload(c.unit), c.payload) << c.name;
  // End to end, the bare marker decodes.
  const auto messages = extract_bytes(clip::moov() + clip::box("mdat", clip::nal(cases[0].unit)));
  EXPECT_EQ(seqs(messages), std::vector<std::uint64_t>{5});
}

TEST(SeiExtraction, EmulationPrevention) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {std::string("\x00\x00\x03\x01", 4), std::string("\x00\x00\x01", 3)},
      {std::string("\x00\x00\x03\x03", 4), std::string("\x00\x00\x03", 3)},
      {std::string("\x00\x00\x00\x03", 4), std::string("\x00\x00\x00", 3)},
      {std::string("\x00\x03\x01", 3), std::string("\x00\x03\x01", 3)},
      {std::string("\x00\x00\x03\x00\x00\x03", 6), std::string("\x00\x00\x00\x00", 4)},
      {std::string("\x00\x00\x03", 3), std::string("\x00\x00", 2)},
      {std::string(), std::string()},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::strip_emulation_prevention_bytes(c.in), c.out);

  // A message whose encoding holds 00 00 0x runs survives the round trip.
  SeiMetadata m;
  m.set_frame_seq_no(1);
  m.set_latitude_deg(0x1p-1060);  // 8 bytes mostly zero
  m.set_linear_acceleration_mps2_x(0x1p-1070);
  const std::string escaped = clip::add_emulation_prevention(m.SerializeAsString());
  ASSERT_NE(escaped, m.SerializeAsString());
  const auto messages = extract_bytes(clip::moov() + clip::box("mdat", clip::nal(clip::sei_unit(m))));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].latitude_deg(), m.latitude_deg());
  EXPECT_EQ(messages[0].linear_acceleration_mps2_x(), m.linear_acceleration_mps2_x());
}

TEST(SeiExtraction, ValuesSurviveAndFieldsStayInOrder) {
  const auto frames = clip::synthetic_frames(5);
  const auto messages = extract_bytes(clip::build_clip(frames));
  ASSERT_EQ(messages.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(messages[i].SerializeAsString(), frames[i].SerializeAsString());
  const auto* d = SeiMetadata::descriptor();
  ASSERT_EQ(d->field_count(), 16);
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_EQ(d->field(i)->number(), i + 1);
    EXPECT_FALSE(d->field(i)->is_repeated());
    EXPECT_FALSE(d->field(i)->has_presence()) << d->field(i)->name();
  }
  // Open enums: a number outside the table decodes and stays.
  SeiMetadata odd = frame(1);
  odd.set_gear_state(static_cast<SeiMetadata::Gear>(7));
  const auto decoded = extract_bytes(clip::moov() + clip::box("mdat", clip::nal(clip::sei_unit(odd))));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(static_cast<int>(decoded[0].gear_state()), 7);
}

// A failed read (the drive removed) gives nothing, even after frames were
// decoded; the end of the data keeps them.
TEST(SeiExtraction, ReadErrorMidWalkGivesNothing) {
  const std::string bytes = clip::build_clip(clip::synthetic_frames(30), {.faststart = true, .slice_bytes = 5000});
  for (const bool fail : {false, true}) {
    ClipSource source;
    source.size = bytes.size();
    source.read_at = [&](std::uint64_t offset, char* buffer, std::size_t length) -> std::int64_t {
      if (offset > bytes.size() / 2) {
        if (fail) {
          errno = EIO;
          return -1;
        }
        return 0;  // the data ends early
      }
      const std::size_t n = std::min<std::uint64_t>(length, bytes.size() - offset);
      std::memcpy(buffer, bytes.data() + offset, n);
      return static_cast<std::int64_t>(n);
    };
    const auto messages = extract_sei_messages(source);
    if (fail)
      EXPECT_TRUE(messages.empty());
    else
      EXPECT_GT(messages.size(), 5u);
  }
}

TEST(SeiExtraction, OnlyRegularFilesAreRead) {
  TempDir dir;
  EXPECT_TRUE(extract_sei_messages(dir / "missing.mp4").empty());
  EXPECT_TRUE(extract_sei_messages(dir.path()).empty());
  // A FIFO without a writer must not block the call.
  const std::string fifo = dir / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(extract_sei_messages(fifo).empty());
  // A link to a clip is read like the clip.
  const std::string real = dir / "real.mp4";
  clip::write_clip(real, clip::synthetic_frames(2));
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link.mp4").c_str()), 0);
  EXPECT_EQ(extract_sei_messages(dir / "link.mp4").size(), 2u);
}

TEST(SeiExtraction, DescriptorIsReadWithoutMovingItOrClosingIt) {
  TempDir dir;
  const std::string path = dir / "clip.mp4";
  clip::write_clip(path, clip::synthetic_frames(3), {.faststart = true});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  EXPECT_EQ(seqs(extract_sei_messages_fd(fd)), seq_range(1000, 3));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
  EXPECT_EQ(extract_sei_messages_fd(fd).size(), 3u);
  ::close(fd);
  EXPECT_TRUE(extract_sei_messages_fd(-1).empty());
}

TEST(SeiExtraction, StreamedClipMatchesBuiltClip) {
  TempDir dir;
  const auto frames = clip::synthetic_frames(50);
  for (const bool faststart : {false, true}) {
    const std::string path = dir / "c.mp4";
    clip::write_clip(path, frames, {.faststart = faststart, .slice_bytes = 1000});
    EXPECT_EQ(test::read_text(path), clip::build_clip(frames, {.faststart = faststart, .slice_bytes = 1000}));
    EXPECT_EQ(seqs(extract_sei_messages(path)), seq_range(1000, 50));
  }
}

// A clip that Debian's ffmpeg muxed from a libx264 stream (its own x264 SEI
// unit included), with the car's telemetry units spliced in: see
// fixtures/clips/make_ffmpeg_clip.sh for what each frame holds.
TEST(SeiExtraction, ClipMuxedByFfmpeg) {
  const std::string path = std::string(TYNDLE_FIXTURES) + "/clips/ffmpeg_72f.mp4";
  const std::string bytes = test::read_text(path);
  ASSERT_LT(bytes.find("mdat"), bytes.find("moov")) << "not in the car's box order";
  const auto messages = extract_sei_messages(path);
  ASSERT_EQ(messages.size(), 72u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const SeiMetadata& m = messages[i];
    EXPECT_EQ(m.frame_seq_no(), 7000 + i);
    EXPECT_EQ(m.version(), 1u);
    EXPECT_EQ(m.gear_state(), SeiMetadata::GEAR_DRIVE);
    EXPECT_EQ(m.vehicle_speed_mps(), static_cast<float>(i) / 4);
    EXPECT_EQ(m.latitude_deg(), 37.5 + static_cast<double>(i) / 1024);
    EXPECT_EQ(m.longitude_deg(), -122.25 - static_cast<double>(i) / 2048);
  }
  // Cut short without its moov, the same clip is unusable.
  EXPECT_TRUE(extract_bytes(bytes.substr(0, bytes.find("moov") - 4)).empty());
}

}  // namespace
}  // namespace tyndle
