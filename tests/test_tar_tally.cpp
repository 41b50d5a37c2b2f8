// The count of what a tar stream would create, on streams built block by
// block: members of every kind the updater meets, sizes that only a pax
// record or GNU's base-256 form can state, and streams it must not frame.
// Each stream is fed whole and in small pieces; both must give the same answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/update_archive.h"
#include "update/tar_tally.h"

using namespace tyndle;
using namespace tyndle::test;

namespace {

struct Fed {
  TarStop stop;
  std::uint64_t entries, bytes;
  std::string reason;
};

Fed feed_whole(const std::string& stream, TarLimits limits) {
  TarTally tally(limits);
  const TarStop stop = tally.feed(stream);
  return {stop, tally.entries(), tally.bytes(), tally.unreadable_reason()};
}

// In pieces of 1 to 13 bytes in turn, so that the pieces end at every
// offset of a block somewhere in a stream.
Fed feed_piecewise(const std::string& stream, TarLimits limits) {
  TarTally tally(limits);
  TarStop stop = TarStop::None;
  std::string_view rest = stream;
  for (std::size_t n = 1; !rest.empty(); n = n % 13 + 1) {
    stop = tally.feed(rest.substr(0, n));
    rest.remove_prefix(std::min(n, rest.size()));
  }
  return {stop, tally.entries(), tally.bytes(), tally.unreadable_reason()};
}

std::string header_with_bad_checksum() {
  std::string h = tar_header("Tyndle/x", '0', 0);
  h[0] = 'Y';
  return h;
}

TEST(TarTally, CountsAndStops) {
  const TarLimits wide{1000, 1 << 30};
  const std::string long_name(300, 'n');
  const struct {
    const char* name;
    std::string stream;
    TarLimits limits;
    TarStop stop;
    std::uint64_t entries, bytes;
    const char* reason;  // part of unreadable_reason()
  } cases[] = {
      {"folders, files and links; each file's data rounded up to 4 KiB",
       tar_member("Tyndle/", '5') + tar_member("Tyndle/a", '0', "x") +
           tar_member("Tyndle/b", '0', std::string(4097, 'b')) + tar_member("Tyndle/l", '2') +
           tar_member("Tyndle/h", '1') + tar_end() + std::string(8192, '\0'),
       wide, TarStop::None, 5, 4096 + 8192, ""},
      {"an empty stream", "", wide, TarStop::None, 0, 0, ""},
      {"one member more than the limit stops at its header",
       tar_member("Tyndle/", '5') + tar_member("Tyndle/a", '0', "a") + tar_member("Tyndle/b", '0', "b") + tar_end(),
       {2, 1 << 30},
       TarStop::Entries,
       2,
       4096,
       ""},
      {"data past the limit stops at the member's header",
       tar_member("Tyndle/a", '0', std::string(4096, 'a')) + tar_member("Tyndle/b", '0', "b"),
       {1000, 8191},
       TarStop::Bytes,
       2,
       4096,
       ""},
      {"a size only base-256 can state",
       tar_header("Tyndle/huge", '0', 3ULL << 30, true),
       {1000, 2ULL << 30},
       TarStop::Bytes,
       1,
       0,
       ""},
      {"a pax size frames the member's data",
       pax_member("path=Tyndle/p\nsize=5000") + tar_header("Tyndle/p", '0', 0) + std::string(5120, 'p') +
           tar_member("Tyndle/q", '0', "q"),
       wide, TarStop::None, 2, 8192 + 4096, ""},
      {"GNU long names and global pax headers create nothing",
       tar_member("././@LongLink", 'L', long_name + '\0') + tar_member(long_name.substr(0, 99), '0', "z") +
           tar_member("pax_global_header", 'g', "20 comment=release\n"),
       wide, TarStop::None, 1, 4096, ""},
      {"a header whose checksum does not match", tar_member("Tyndle/", '5') + header_with_bad_checksum(), wide,
       TarStop::Unreadable, 1, 0, "checksum"},
      {"a GNU sparse member", tar_member("Tyndle/s", 'S', "s"), wide, TarStop::Unreadable, 0, 0, "kind"},
      {"a pax-sparse member", pax_member("GNU.sparse.major=1") + tar_member("Tyndle/s", '0', "s"), wide,
       TarStop::Unreadable, 0, 0, "sparse"},
      {"a link that claims data", tar_header("Tyndle/l", '2', 10) + std::string(512, 'l'), wide, TarStop::Unreadable, 0,
       0, "claims data"},
      {"an extended header past 1 MiB", tar_header("././@LongLink", 'L', (1 << 20) + 1), wide, TarStop::Unreadable, 0,
       0, "1 MiB"},
      {"extended headers that never end",
       [] {
         std::string many;
         for (int i = 0; i < 17; ++i) many += tar_member("././@LongLink", 'L', std::string(1 << 20, 'n'));
         return many;
       }(),
       wide, TarStop::Unreadable, 0, 0, "16 MiB"},
      {"a pax record that does not add up", tar_member("PaxHeaders/x", 'x', "99 size=1\n"), wide, TarStop::Unreadable,
       0, 0, "pax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Fed& got : {feed_whole(c.stream, c.limits), feed_piecewise(c.stream, c.limits)}) {
      EXPECT_EQ(got.stop, c.stop);
      EXPECT_EQ(got.entries, c.entries);
      EXPECT_EQ(got.bytes, c.bytes);
      EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
    }
  }
}

TEST(TarTally, AStopIsKeptAndNothingMoreIsRead) {
  TarTally tally({1, 1 << 20});
  EXPECT_EQ(tally.feed(tar_member("Tyndle/", '5')), TarStop::None);
  EXPECT_EQ(tally.feed(tar_member("Tyndle/a", '0', "a")), TarStop::Entries);
  EXPECT_EQ(tally.feed(header_with_bad_checksum()), TarStop::Entries);
  EXPECT_EQ(tally.entries(), 1u);
}

}  // namespace
