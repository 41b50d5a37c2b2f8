/*
 * Frames a tar stream incrementally from whatever chunks feed is given. feed gathers each 512-byte
 * header in block_, then passes a member's or extended header's data (to_skip_) and its padding up
 * to the next block boundary (padding_). header decides what a full block is: member queues a
 * TarMember for take, while extended headers are collected and read by meta_done. meta_done may
 * set pax_size_ for the next member. The first result other than None is latched in stop_, and
 * feed keeps returning it.
 */
#include "update/tar_tally.h"

#include <algorithm>

namespace tyndle {

namespace {

constexpr std::size_t kBlock = 512;
// 1 MiB caps one extended header's data. It also bounds read_pax's length parse so that it cannot
// overflow.
constexpr std::uint64_t kMetaLimit = 1 << 20;
// Extended headers create nothing, so only this bounds a stream of them:
// 16 MiB, and 4 KiB more for each member framed (GNU tar's pax format gives
// every member one of about 1 KiB).
constexpr std::uint64_t kMetaTotalLimit = 16 << 20;
constexpr std::uint64_t kMetaPerMember = 4096;

constexpr std::size_t kSizeAt = 124, kSizeLength = 12;
constexpr std::size_t kChecksumAt = 148, kChecksumLength = 8;
constexpr std::size_t kTypeAt = 156;

// `n` rounded up to whole blocks; none where that passes 2^64.
std::optional<std::uint64_t> whole_blocks(std::uint64_t n) {
  // Example: n = 1000 leaves rest 488, so the result is 1024; n = 1024 is returned as is.
  const std::uint64_t rest = n % kBlock;
  if (rest == 0) return n;
  // For n near UINT64_MAX, adding the padding would wrap.
  if (n > UINT64_MAX - (kBlock - rest)) return std::nullopt;
  return n + (kBlock - rest);
}

// An octal field: optional leading blanks, digits, then only NULs or blanks.
std::optional<std::uint64_t> octal(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // This check runs before the multiply, because a value above UINT64_MAX / 8 would wrap on one
    // more digit.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  // A field of only blanks or NULs has no digits and reads as none.
  if (digits == 0) return std::nullopt;
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  return value;
}

// The size field: octal, or GNU's base-256 (first byte's top bit set; a
// negative number is no size).
std::optional<std::uint64_t> size_field(std::string_view h) {
  const std::string_view field = h.substr(kSizeAt, kSizeLength);
  const auto first = static_cast<unsigned char>(field[0]);
  if ((first & 0x80) == 0) return octal(field);
  // Bit 0x40, just below the marker bit, is the sign. The low six bits and the 11 bytes after them
  // form a big-endian number.
  if ((first & 0x40) != 0) return std::nullopt;
  std::uint64_t value = first & 0x3f;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (value > (UINT64_MAX >> 8)) return std::nullopt;
    value = (value << 8) | static_cast<unsigned char>(field[i]);
  }
  return value;
}

// The stored checksum matches the header's bytes, its own field read as
// blanks, summed as unsigned or (as old tars did) as signed bytes.
bool checksum_matches(std::string_view h) {
  const auto stored = octal(h.substr(kChecksumAt, kChecksumLength));
  if (!stored) return false;
  std::int64_t as_unsigned = 0, as_signed = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksumAt && i < kChecksumAt + kChecksumLength;
    const char c = in_field ? ' ' : h[i];
    as_unsigned += static_cast<unsigned char>(c);
    as_signed += static_cast<signed char>(c);
  }
  // Each sum stays within 512 * 255 in size, so int64 cannot overflow; a match with either sum
  // accepts the header.
  return static_cast<std::int64_t>(*stored) == as_unsigned || static_cast<std::int64_t>(*stored) == as_signed;
}

bool all_zero(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; });
}

// '0', NUL and '7' are taken as files with data, and '1' to '6' as other entries that must be
// empty.
bool is_file_type(char type) { return type == '0' || type == '\0' || type == '7'; }
bool is_other_entry_type(char type) { return type >= '1' && type <= '6'; }

std::string type_text(char type) {
  // Printable ASCII shows as itself and any other byte as its number, so a refusal never prints a
  // raw control byte.
  return type >= 0x21 && type < 0x7f ? std::string(1, type) : std::to_string(static_cast<int>(type));
}

// The records of a pax header, "<length> <key>=<value>\n" each, passed to
// `record` one by one. False for records that cannot be read.
template <class F>
bool read_pax(std::string_view data, F&& record) {
  while (!data.empty()) {
    std::size_t length = 0, i = 0;
    for (; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i) {
      if (length > kMetaLimit) return false;
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
    }
    // The length counts the whole record, digits, blank and newline included. For example, "12
    // size=100\n" is 12 bytes, so text is the 8 bytes "size=100" starting at index 3. The record
    // must end inside the data and on a newline.
    if (i == 0 || i >= data.size() || data[i] != ' ' || length <= i + 1 || length > data.size() ||
        data[length - 1] != '\n')
      return false;
    const std::string_view text = data.substr(i + 1, length - i - 2);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !record(text.substr(0, eq), text.substr(eq + 1))) return false;
    data.remove_prefix(length);
  }
  return true;
}

std::optional<std::uint64_t> decimal(std::string_view value) {
  // At most 19 digits: 10^19 - 1 is below 2^64, so n cannot wrap.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

TarStop TarTally::feed(std::string_view bytes) {
  // Each pass consumes from one state, in this order: data still to pass, then padding, then
  // header bytes.
  while (stop_ == TarStop::None && !bytes.empty()) {
    std::size_t n = 0;
    if (to_skip_ > 0) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(to_skip_, bytes.size()));
      // Only pax data ('x', 'g') is kept; long-name and link-target data is passed over.
      if (meta_ == Meta::Pax || meta_ == Meta::Global) meta_data_.append(bytes.substr(0, n));
      to_skip_ -= n;
      if (to_skip_ == 0) stop_ = meta_done();
    } else if (padding_ > 0) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(padding_, bytes.size()));
      padding_ -= n;
    } else {
      n = std::min(kBlock - block_.size(), bytes.size());
      block_.append(bytes.substr(0, n));
      // offset_ and bytes move past the header before header() runs, so a member it frames gets a
      // data_at just after its header. continue skips the shared advance below.
      if (block_.size() == kBlock) {
        offset_ += n;
        bytes.remove_prefix(n);
        stop_ = header();
        block_.clear();
        continue;
      }
    }
    offset_ += n;
    bytes.remove_prefix(n);
  }
  return stop_;
}

std::optional<TarMember> TarTally::take() {
  if (framed_.empty()) return std::nullopt;
  const TarMember m = framed_.front();
  framed_.pop_front();
  return m;
}

TarStop TarTally::unreadable(std::string why) {
  reason_ = std::move(why);
  return TarStop::Unreadable;
}

// Called with the whole header in block_ and offset_ just past it.
TarStop TarTally::header() {
  // The first all-zero block ends the archive, and nothing after it is checked.
  if (all_zero(block_)) return TarStop::End;
  if (!checksum_matches(block_)) return unreadable("a header's checksum does not match");
  const auto field = size_field(block_);
  if (!field) return unreadable("a header's size cannot be read");
  const char type = block_[kTypeAt];
  if (type != 'x' && type != 'g' && type != 'L' && type != 'K') {
    // A size record from the preceding pax header replaces this header's own size and applies to
    // this one member only.
    const std::uint64_t size = pax_size_.value_or(*field);
    pax_size_.reset();
    return member(type, size);
  }
  if (*field > kMetaLimit) return unreadable("an extended header is larger than 1 MiB");
  // *field is at most 1 MiB here, so whole_blocks cannot fail; the header block also counts.
  // Example: after 10 members framed, the allowance is 16 MiB + 40 KiB.
  meta_total_ += *whole_blocks(*field) + kBlock;
  if (meta_total_ > kMetaTotalLimit + kMetaPerMember * framed_total_)
    return unreadable("its extended headers pass 16 MiB and 4 KiB a member");
  meta_ = type == 'x' ? Meta::Pax : type == 'g' ? Meta::Global : Meta::Skip;
  meta_data_.clear();
  to_skip_ = *field;
  padding_ = *whole_blocks(*field) - *field;
  // An extended header with no data is finished at once.
  return to_skip_ == 0 ? meta_done() : TarStop::None;
}

TarStop TarTally::member(char type, std::uint64_t size) {
  if (!is_file_type(type) && !is_other_entry_type(type))
    return unreadable("a member is of a kind updates never hold (type " + type_text(type) + ")");
  if (!is_file_type(type) && size != 0) return unreadable("a link, folder, device or FIFO member claims data");
  const auto blocks = whole_blocks(size);
  if (!blocks) return unreadable("a member's size passes 2^64 when rounded up to whole blocks");
  // offset_ is already past the header, so it marks the first data byte.
  framed_.push_back({offset_, size, type});
  ++framed_total_;
  meta_ = Meta::None;
  to_skip_ = size;
  padding_ = *blocks - size;
  return TarStop::None;
}

TarStop TarTally::meta_done() {
  const Meta kind = meta_;
  meta_ = Meta::None;
  // Long-name data and a member's own data end here with nothing to read.
  if (kind == Meta::Skip || kind == Meta::None) return TarStop::None;
  std::string refused;
  const bool read = read_pax(meta_data_, [&](std::string_view key, std::string_view value) {
    if (key.starts_with("GNU.sparse.")) {
      refused = "a pax header makes a member sparse";
      return false;
    }
    if (kind == Meta::Global) {
      // Other global keys are accepted and otherwise ignored.
      if (key == "size" || key == "path" || key == "linkpath") {
        refused = "a global pax header sets \"" + std::string(key) + "\", which tars apply differently";
        return false;
      }
      return true;
    }
    if (key == "size") {
      // A later size record in the same header replaces an earlier one.
      pax_size_ = decimal(value);
      if (!pax_size_) refused = "a pax header's size cannot be read";
      return pax_size_.has_value();
    }
    return true;
  });
  meta_data_.clear();
  if (!read) return unreadable(refused.empty() ? "a pax header cannot be read" : refused);
  return TarStop::None;
}

}  // namespace tyndle
