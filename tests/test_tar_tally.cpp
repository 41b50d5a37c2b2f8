// The second reading of a tar stream's headers, on streams built block by
// block: members of every kind the updater meets with their offsets, sizes
// that only a pax record or GNU's base-256 form can state, and streams it
// must not frame. Each stream is fed whole and in small pieces; both must
// give the same answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/update_archive.h"
#include "update/tar_tally.h"

using namespace tyndle;
using namespace tyndle::test;

namespace {

// What feeding one stream gave: the stop from its last feed call, every member taken in order, and
// the reason for an unreadable stream.
struct Fed {
  TarStop stop;
  std::vector<TarMember> members;
  std::string reason;
};

// Takes members from the tally until take() gives none.
std::vector<TarMember> taken(TarTally& tally) {
  std::vector<TarMember> out;
  while (auto m = tally.take()) out.push_back(*m);
  return out;
}

// The whole stream in one feed call, then every member taken.
Fed feed_whole(const std::string& stream) {
  TarTally tally;
  const TarStop stop = tally.feed(stream);
  return {stop, taken(tally), tally.unreadable_reason()};
}

// In pieces of 1 to 13 bytes in turn, so that the pieces end at every
// offset of a block somewhere in a stream; members are taken as they come.
Fed feed_piecewise(const std::string& stream) {
  TarTally tally;
  TarStop stop = TarStop::None;
  std::vector<TarMember> members;
  std::string_view rest = stream;
  // n goes 1, 2, …, 13 and back to 1, since 13 % 13 + 1 = 1; substr shortens the last piece when
  // fewer bytes are left.
  for (std::size_t n = 1; !rest.empty(); n = n % 13 + 1) {
    stop = tally.feed(rest.substr(0, n));
    rest.remove_prefix(std::min(n, rest.size()));
    for (const auto& m : taken(tally)) members.push_back(m);
  }
  // For an empty stream the loop never runs and the stop stays None, the same answer feed_whole
  // gives.
  return {stop, members, tally.unreadable_reason()};
}

// The first byte of the name is changed after the header's checksum was written, so the stored
// checksum no longer matches.
std::string header_with_bad_checksum() {
  std::string h = tar_header("Tyndle/x", '0', 0);
  h[0] = 'Y';
  return h;
}

constexpr std::uint64_t k2To64Less1 = UINT64_MAX;

TEST(TarTally, FramesMembersAndStops) {
  const std::string long_name(300, 'n');
  // A pax member is one header block and one data block; its size record frames the next member's
  // data.
  const std::string pax = pax_member("path=Tyndle/p\nsize=5000");  // 1024 bytes
  const struct {
    const char* name;
    std::string stream;
    TarStop stop;
    std::vector<TarMember> members;
    // Each expected member is {offset of its data, size, type flag}; the offset is where the
    // member's header block ends.
    const char* reason;  // part of unreadable_reason()
  } cases[] = {
      {"folders, files and links, their data at their offsets",
       tar_member("Tyndle/", '5') + tar_member("Tyndle/a", '0', "x") +
           tar_member("Tyndle/b", '0', std::string(4097, 'b')) + tar_member("Tyndle/l", '2') +
           tar_member("Tyndle/h", '1') + tar_member("Tyndle/d", '3') + tar_end() + "not read",
       TarStop::End,
       {{512, 0, '5'}, {1024, 1, '0'}, {2048, 4097, '0'}, {7168, 0, '2'}, {7680, 0, '1'}, {8192, 0, '3'}},
       ""},
      {"an empty stream", "", TarStop::None, {}, ""},
      {"a stream that ends without its end blocks",
       tar_member("Tyndle/a", '0', "x"),
       TarStop::None,
       {{512, 1, '0'}},
       ""},
      {"a pax size frames the member's data",
       pax + tar_header("Tyndle/p", '0', 0) + std::string(5120, 'p') + tar_member("Tyndle/q", '0', "q"),
       TarStop::None,
       {{1536, 5000, '0'}, {7168, 1, '0'}},
       ""},
      {"a size only base-256 can state",
       tar_header("Tyndle/huge", '0', 3ULL << 30, true),
       TarStop::None,
       {{512, 3ULL << 30, '0'}},
       ""},
      {"GNU long names and global pax headers without size, path or link create nothing",
       tar_member("././@LongLink", 'L', long_name + '\0') + tar_member(long_name.substr(0, 99), '0', "z") +
           pax_member("comment=release", 'g') + tar_member("Tyndle/g", '5'),
       TarStop::None,
       {{1536, 1, '0'}, {3584, 0, '5'}},
       ""},
      {"a header whose checksum does not match",
       tar_member("Tyndle/", '5') + header_with_bad_checksum(),
       TarStop::Unreadable,
       {{512, 0, '5'}},
       "checksum"},
      {"a global pax size",
       pax_member("size=10240", 'g') + tar_member("Tyndle/", '5'),
       TarStop::Unreadable,
       {},
       "a global pax header sets \"size\""},
      {"a global pax path",
       pax_member("comment=x\npath=Tyndle/elsewhere", 'g') + tar_member("Tyndle/a", '0', "a"),
       TarStop::Unreadable,
       {},
       "a global pax header sets \"path\""},
      {"a global pax link target",
       pax_member("linkpath=/etc/shadow", 'g') + tar_member("Tyndle/l", '2'),
       TarStop::Unreadable,
       {},
       "a global pax header sets \"linkpath\""},
      {"a size that passes 2^64 once rounded up to whole blocks",
       tar_header("Tyndle/huge", '0', k2To64Less1, true) + tar_end(),
       TarStop::Unreadable,
       {},
       "passes 2^64 when rounded up"},
      {"the largest size that does not",
       tar_header("Tyndle/huge", '0', k2To64Less1 - 511, true),
       TarStop::None,
       {{512, k2To64Less1 - 511, '0'}},
       ""},
      {"a GNU sparse member", tar_member("Tyndle/s", 'S', "s"), TarStop::Unreadable, {}, "kind"},
      {"a pax-sparse member",
       pax_member("GNU.sparse.major=1") + tar_member("Tyndle/s", '0', "s"),
       TarStop::Unreadable,
       {},
       "sparse"},
      {"a link that claims data",
       tar_header("Tyndle/l", '2', 10) + std::string(512, 'l'),
       TarStop::Unreadable,
       {},
       "claims data"},
      {"an extended header past 1 MiB",
       tar_header("././@LongLink", 'L', (1 << 20) + 1),
       TarStop::Unreadable,
       {},
       "1 MiB"},
      {"extended headers that never end",
       [] {
         // Seventeen long-name members of 1 MiB data each add up to more than the 16 MiB budget
         // for extended headers.
         std::string many;
         for (int i = 0; i < 17; ++i) many += tar_member("././@LongLink", 'L', std::string(1 << 20, 'n'));
         return many;
       }(),
       TarStop::Unreadable,
       {},
       "16 MiB and 4 KiB a member"},
      {"a pax header of 1 KiB for each of 20,000 members, as GNU tar writes them",
       [] {
         std::string many;
         // Each step is a 1024-byte pax member and a 512-byte folder header, so member i has its
         // data at 1536·i + 1536. The pax data totals about 19.5 MiB, past 16 MiB, and passes only
         // because the budget grows by 4 KiB with each member.
         for (int i = 0; i < 20000; ++i)
           many += pax_member("mtime=1700000000.123456789\natime=1700000000.123456789\nctime=1700000000.1") +
                   tar_member("Tyndle/" + std::to_string(i), '5');
         return many;
       }(),
       TarStop::None,
       [] {
         std::vector<TarMember> all;
         for (std::uint64_t i = 0; i < 20000; ++i) all.push_back({1536 * i + 1536, 0, '5'});
         return all;
       }(),
       ""},
      {"extended headers of 16 MiB, then of 4 KiB a member, then one block more",
       [] {
         // Each header costs its data in whole blocks and its own block.
         std::string many;
         // (1<<20) - 512 bytes of data plus the header block is exactly 1 MiB, so these sixteen
         // use the whole 16 MiB.
         for (int i = 0; i < 16; ++i) many += tar_member("././@LongLink", 'L', std::string((1 << 20) - 512, 'n'));
         // Each round is a folder (512) and a long name of 3584 bytes plus its header, 4096 bytes;
         // the folder earns its 4 KiB, so the budget stays exactly full.
         for (int i = 0; i < 10; ++i)
           many += tar_member("Tyndle/" + std::to_string(i), '5') +
                   tar_member("././@LongLink", 'L', std::string(3584, 'n'));
         // The last long name has 3585 bytes, which rounds up to 4096 of data, one block past the
         // budget, so the stream is refused there.
         return many + tar_member("Tyndle/last", '5') + tar_member("././@LongLink", 'L', std::string(3585, 'n'));
       }(),
       TarStop::Unreadable,
       [] {
         std::vector<TarMember> all;
         // The folders' headers start at 16 MiB and come every 512 + 4096 = 4608 bytes; all
         // eleven, including the last one, are framed before the refusal.
         for (std::uint64_t i = 0; i < 11; ++i) all.push_back({(16ULL << 20) + 4608 * i + 512, 0, '5'});
         return all;
       }(),
       "16 MiB and 4 KiB a member"},
      {"a pax record that does not add up",
       tar_member("PaxHeaders/x", 'x', "99 size=1\n"),
       TarStop::Unreadable,
       {},
       "pax"},
      {"a pax size that is no number",
       pax_member("size=12x") + tar_member("Tyndle/a", '0'),
       TarStop::Unreadable,
       {},
       "size cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole and the piecewise feed must give the same stop, members and reason.
    for (const Fed& got : {feed_whole(c.stream), feed_piecewise(c.stream)}) {
      EXPECT_EQ(got.stop, c.stop);
      EXPECT_EQ(got.members, c.members);
      EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
    }
  }
}

// A stop is kept: after Unreadable, later feeds return it again and frame nothing more; after End,
// a bad header that follows is ignored and End stays.
TEST(TarTally, AStopIsKeptAndNothingMoreIsRead) {
  TarTally tally;
  EXPECT_EQ(tally.feed(tar_member("Tyndle/", '5')), TarStop::None);
  EXPECT_EQ(tally.feed(header_with_bad_checksum()), TarStop::Unreadable);
  EXPECT_EQ(tally.feed(tar_member("Tyndle/a", '0', "a")), TarStop::Unreadable);
  EXPECT_EQ(taken(tally), (std::vector<TarMember>{{512, 0, '5'}}));

  TarTally ended;
  EXPECT_EQ(ended.feed(tar_member("Tyndle/", '5') + tar_end()), TarStop::End);
  EXPECT_EQ(ended.feed(header_with_bad_checksum()), TarStop::End);
  EXPECT_EQ(taken(ended).size(), 1u);
}

}  // namespace
