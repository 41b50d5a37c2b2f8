#include "update/tar_tally.h"

#include <algorithm>
#include <optional>

namespace tyndle {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMetaLimit = 1 << 20;
// All extended headers of a stream together: they create nothing, so only
// this bounds a stream made of them alone.
constexpr std::uint64_t kMetaTotalLimit = 16 << 20;
constexpr std::uint64_t kFsBlock = 4096;

constexpr std::size_t kSizeAt = 124, kSizeLength = 12;
constexpr std::size_t kChecksumAt = 148, kChecksumLength = 8;
constexpr std::size_t kTypeAt = 156;

std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) { return n % unit == 0 ? n : n + (unit - n % unit); }

// An octal field: optional leading blanks, digits, then only NULs or blanks.
std::optional<std::uint64_t> octal(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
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
  return static_cast<std::int64_t>(*stored) == as_unsigned || static_cast<std::int64_t>(*stored) == as_signed;
}

bool all_zero(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; });
}

bool is_file_type(char type) { return type == '0' || type == '\0' || type == '7'; }
bool is_other_entry_type(char type) { return type >= '1' && type <= '6'; }

// The records of a pax header, "<length> <key>=<value>\n" each: the value of
// "size" when there is one; false for records that cannot be read or that
// make the member sparse.
bool read_pax(std::string_view data, std::optional<std::uint64_t>& size) {
  while (!data.empty()) {
    std::size_t length = 0, i = 0;
    for (; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i) {
      if (length > kMetaLimit) return false;
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
    }
    if (i == 0 || i >= data.size() || data[i] != ' ' || length <= i + 1 || length > data.size() ||
        data[length - 1] != '\n')
      return false;
    const std::string_view record = data.substr(i + 1, length - i - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key.starts_with("GNU.sparse.")) return false;
    if (key == "size") {
      std::uint64_t n = 0;
      if (value.empty() || value.size() > 19) return false;
      for (const char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = n;
    }
    data.remove_prefix(length);
  }
  return true;
}

}  // namespace

TarStop TarTally::feed(std::string_view bytes) {
  while (stop_ == TarStop::None && !bytes.empty()) {
    if (to_skip_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to_skip_, bytes.size()));
      if (meta_ == Meta::Pax) meta_data_.append(bytes.substr(0, n));
      to_skip_ -= n;
      bytes.remove_prefix(n);
      if (to_skip_ == 0) stop_ = meta_done();
      continue;
    }
    if (padding_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(padding_, bytes.size()));
      padding_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    const std::size_t n = std::min(kBlock - block_.size(), bytes.size());
    block_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (block_.size() == kBlock) {
      stop_ = header();
      block_.clear();
    }
  }
  return stop_;
}

TarStop TarTally::unreadable(std::string why) {
  reason_ = std::move(why);
  return TarStop::Unreadable;
}

TarStop TarTally::header() {
  if (all_zero(block_)) return TarStop::None;
  if (!checksum_matches(block_)) return unreadable("a header's checksum does not match");
  const auto field = size_field(block_);
  if (!field) return unreadable("a header's size cannot be read");
  const char type = block_[kTypeAt];
  if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
    if (*field > kMetaLimit) return unreadable("an extended header is larger than 1 MiB");
    meta_total_ += round_up(*field, kBlock) + kBlock;
    if (meta_total_ > kMetaTotalLimit) return unreadable("its extended headers pass 16 MiB");
    meta_ = type == 'x' ? Meta::Pax : Meta::Skip;
    meta_data_.clear();
    to_skip_ = *field;
    padding_ = round_up(*field, kBlock) - *field;
    return to_skip_ == 0 ? meta_done() : TarStop::None;
  }
  const std::uint64_t size = pax_size_ ? pax_size_value_ : *field;
  pax_size_ = false;
  return entry(type, size);
}

TarStop TarTally::entry(char type, std::uint64_t size) {
  if (!is_file_type(type) && !is_other_entry_type(type))
    return unreadable(std::string("a member is of a kind updates never hold (type ") +
                      (type >= 0x21 && type < 0x7f ? std::string(1, type) : std::to_string(static_cast<int>(type))) +
                      ")");
  if (!is_file_type(type) && size != 0) return unreadable("a link, folder or device member claims data");
  if (entries_ >= limits_.entries) return TarStop::Entries;
  ++entries_;
  const std::uint64_t charge = round_up(size, kFsBlock);
  if (charge < size || charge > limits_.bytes - std::min(bytes_, limits_.bytes)) return TarStop::Bytes;
  bytes_ += charge;
  meta_ = Meta::None;
  to_skip_ = size;
  padding_ = round_up(size, kBlock) - size;
  return TarStop::None;
}

TarStop TarTally::meta_done() {
  const Meta kind = meta_;
  meta_ = Meta::None;
  if (kind != Meta::Pax) return TarStop::None;
  std::optional<std::uint64_t> size;
  if (!read_pax(meta_data_, size)) return unreadable("a pax header cannot be read or makes a member sparse");
  meta_data_.clear();
  if (size) {
    pax_size_ = true;
    pax_size_value_ = *size;
  }
  return TarStop::None;
}

}  // namespace tyndle
