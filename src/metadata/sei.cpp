#include "metadata/sei.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>

#include "metadata/csv_text.h"
#include "util/atomic_file.h"
#include "util/basics.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/sha256_hex.h"

namespace tyndle {

namespace {

// ---------------------------------------------------------------- reading

// A read that failed (as opposed to the end of the clip): the whole
// extraction then answers an empty list.
struct ReadFailed {};

// A container the walk cannot use. The text is kept for debugging only; it
// is never shown or logged.
struct ContainerError {
  const char* what;
};

// Positional reads through a small buffer. The walk mostly needs six bytes
// at the start of each unit and skips the rest, so a small buffer keeps the
// bytes read close to the bytes needed.
class BufferedClip {
 public:
  explicit BufferedClip(const ClipSource& source) : source_(source) {}
  // Reads `source`, a reader of the same clip, on from where `other` stands
  // and with the bytes it holds, so that it asks for the very byte ranges
  // that `other` would ask for next.
  BufferedClip(const ClipSource& source, const BufferedClip& other)
      : source_(source), pos_(other.pos_), buf_start_(other.buf_start_), buf_len_(other.buf_len_) {
    std::memcpy(buf_, other.buf_, buf_len_);
  }

  std::uint64_t size() const { return source_.size; }
  std::uint64_t tell() const { return pos_; }
  void seek(std::uint64_t pos) { pos_ = pos; }
  std::uint64_t remaining() const { return pos_ < source_.size ? source_.size - pos_ : 0; }

  // Moving past the end is allowed; saturates instead of wrapping.
  void skip(std::uint64_t n) {
    pos_ = n > std::numeric_limits<std::uint64_t>::max() - pos_ ? std::numeric_limits<std::uint64_t>::max() : pos_ + n;
  }

  // Reads up to n bytes at the position; fewer only at the end of the clip.
  std::size_t read(char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ >= buf_start_ && pos_ - buf_start_ < buf_len_) {
        const std::size_t offset = static_cast<std::size_t>(pos_ - buf_start_);
        const std::size_t take = std::min(buf_len_ - offset, n - got);
        std::memcpy(dst + got, buf_ + offset, take);
        got += take;
        pos_ += take;
        continue;
      }
      const std::size_t want = n - got;
      if (want >= sizeof buf_) {
        const std::size_t r = raw_read(dst + got, want);
        if (r == 0) break;
        got += r;
        pos_ += r;
        continue;
      }
      buf_start_ = pos_;
      buf_len_ = raw_read(buf_, sizeof buf_);
      if (buf_len_ == 0) break;
    }
    return got;
  }

 private:
  std::size_t raw_read(char* dst, std::size_t n) {
    const std::uint64_t left = remaining();
    if (left == 0) return 0;
    if (n > left) n = static_cast<std::size_t>(left);
    const std::int64_t r = source_.read_at(pos_, dst, n);
    if (r < 0) throw ReadFailed{};
    return static_cast<std::size_t>(std::min<std::int64_t>(r, static_cast<std::int64_t>(n)));
  }

  const ClipSource& source_;
  std::uint64_t pos_ = 0;
  char buf_[1024];
  std::uint64_t buf_start_ = 0;
  std::size_t buf_len_ = 0;
};

std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
}

std::uint64_t be64(const char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Whether the top-level box walk reaches a `moov`: the car appends it last,
// so a recording cut short has none.
bool has_moov(BufferedClip& clip) {
  const std::uint64_t file_size = clip.size();
  std::uint64_t offset = 0;
  while (file_size >= 8 && offset <= file_size - 8) {
    char header[8];
    clip.seek(offset);
    if (clip.read(header, 8) < 8) return false;
    // The type comes first: a `moov` counts whatever its own size says.
    if (std::memcmp(header + 4, "moov", 4) == 0) return true;
    std::uint64_t atom_size = be32(header);
    if (atom_size == 1) {
      if (file_size - offset - 8 < 8) return false;
      char ext[8];
      if (clip.read(ext, 8) < 8) return false;
      atom_size = be64(ext);
    }
    if (atom_size < 8) return false;
    if (atom_size > file_size - offset) return false;
    offset += atom_size;
  }
  return false;
}

// Where the first top-level `mdat` payload starts and how long it is
// (0: to the end of the file; negative: nothing to walk).
struct MdatPayload {
  std::uint64_t offset = 0;
  std::int64_t size = -1;
};

MdatPayload find_mdat(BufferedClip& clip) {
  clip.seek(0);
  for (;;) {
    char header[8];
    if (clip.read(header, 8) < 8) throw ContainerError{"mdat atom not found"};
    const std::uint32_t size32 = be32(header);
    std::uint64_t atom_size = size32;
    std::uint64_t header_size = 8;
    if (size32 == 1) {
      char ext[8];
      if (clip.read(ext, 8) < 8) throw ContainerError{"truncated extended atom size"};
      atom_size = be64(ext);
      header_size = 16;
    }
    if (std::memcmp(header + 4, "mdat", 4) == 0) {
      MdatPayload out;
      out.offset = clip.tell();
      if (atom_size == 0) {
        out.size = 0;
      } else if (atom_size < header_size) {
        out.size = static_cast<std::int64_t>(atom_size) - static_cast<std::int64_t>(header_size);
      } else {
        // Sizes beyond what a file position holds walk to the end anyway.
        out.size = static_cast<std::int64_t>(
            std::min<std::uint64_t>(atom_size - header_size, std::numeric_limits<std::int64_t>::max()));
      }
      return out;
    }
    if (atom_size < header_size) throw ContainerError{"invalid MP4 atom size"};
    clip.skip(atom_size - header_size);
  }
}

// Hands each SEI user-data unit of the payload to `consume`, whole, before
// the next one is read. Other units are skipped by their length prefix:
// their bytes (the video) are never read.
template <typename Consume>
void iter_nals(BufferedClip& clip, std::uint64_t offset, std::int64_t size, Consume&& consume) {
  constexpr unsigned NAL_ID_SEI = 6;
  constexpr unsigned NAL_SEI_ID_USER_DATA_UNREGISTERED = 5;
  if (size < 0) return;
  const auto limit = static_cast<std::uint64_t>(size);
  clip.seek(offset);
  std::uint64_t consumed = 0;
  std::string unit;
  while (limit == 0 || consumed < limit) {
    char prefix[4];
    if (clip.read(prefix, 4) < 4) return;
    const std::uint32_t nal_size = be32(prefix);
    if (nal_size < 2) {
      clip.skip(nal_size);
      consumed += 4 + std::uint64_t{nal_size};
      continue;
    }
    char first_two[2];
    if (clip.read(first_two, 2) < 2) return;
    const auto header = static_cast<unsigned char>(first_two[0]);
    const auto payload_type = static_cast<unsigned char>(first_two[1]);
    // A unit longer than any real telemetry message is skipped like video:
    // its declared length alone must not decide what is allocated.
    if ((header & 0x1F) != NAL_ID_SEI || payload_type != NAL_SEI_ID_USER_DATA_UNREGISTERED ||
        nal_size > kMaxSeiUnitBytes) {
      clip.skip(nal_size - 2);
      consumed += 4 + std::uint64_t{nal_size};
      continue;
    }
    const std::uint64_t rest = nal_size - 2;
    // A declared length beyond the file ends the walk before anything is
    // reserved for it.
    if (clip.remaining() < rest) return;
    unit.resize(nal_size);
    unit[0] = first_two[0];
    unit[1] = first_two[1];
    if (clip.read(unit.data() + 2, rest) < rest) return;
    consumed += 4 + std::uint64_t{nal_size};
    consume(std::string_view(unit));
  }
}

// One pass over the clip in blocks of the buffer's size, in file order; the
// walk's reads are served from the current block and move the pass forward,
// so every block is read and handed on once. A read the pass cannot serve
// (bytes before the current block, or anything after a failed block read)
// goes to the clip's own positional read, as a walk without the pass does.
class BlockPass {
 public:
  BlockPass(const ClipSource& source, std::span<char> buffer,
            const std::function<void(const char*, std::size_t)>& on_block)
      : source_(source), buffer_(buffer), on_block_(on_block) {}

  // As ClipSource::read_at.
  std::int64_t read_at(std::uint64_t offset, char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const std::uint64_t pos = offset + got;
      if (pos >= block_start_ && pos - block_start_ < block_len_) {
        const auto at = static_cast<std::size_t>(pos - block_start_);
        const std::size_t take = std::min(block_len_ - at, n - got);
        std::memcpy(dst + got, buffer_.data() + at, take);
        got += take;
        continue;
      }
      if (pos >= next_ && eof_) break;
      if (pos >= next_ && !failed_) {
        next_block();
        continue;
      }
      std::size_t want = n - got;
      if (pos < block_start_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, block_start_ - pos));
      const std::int64_t r = source_.read_at(pos, dst + got, want);
      if (r < 0) return -1;
      if (r == 0) break;
      got += static_cast<std::size_t>(std::min<std::int64_t>(r, static_cast<std::int64_t>(want)));
    }
    return static_cast<std::int64_t>(got);
  }

  // Reads the rest of the file.
  void finish() {
    while (!failed_ && !eof_) next_block();
  }

  bool complete() const { return eof_ && !failed_; }

 private:
  void next_block() {
    block_start_ = next_;
    block_len_ = 0;
    while (block_len_ < buffer_.size()) {
      const std::int64_t r =
          source_.read_at(next_ + block_len_, buffer_.data() + block_len_, buffer_.size() - block_len_);
      if (r < 0) {
        failed_ = true;
        break;
      }
      if (r == 0) {
        eof_ = true;
        break;
      }
      block_len_ +=
          static_cast<std::size_t>(std::min<std::int64_t>(r, static_cast<std::int64_t>(buffer_.size() - block_len_)));
    }
    next_ = block_start_ + block_len_;
    if (!failed_ && block_len_ > 0) on_block_(buffer_.data(), block_len_);
  }

  const ClipSource& source_;
  std::span<char> buffer_;
  const std::function<void(const char*, std::size_t)>& on_block_;
  std::uint64_t block_start_ = 0;
  std::size_t block_len_ = 0;
  std::uint64_t next_ = 0;  // the offset of the next block
  bool eof_ = false;
  bool failed_ = false;
};

void strip_into(std::string_view data, std::string& stripped) {
  stripped.clear();
  stripped.reserve(data.size());
  int zero_count = 0;
  for (const char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    if (zero_count >= 2 && byte == 0x03) {
      zero_count = 0;
      continue;
    }
    stripped += c;
    zero_count = byte == 0x00 ? zero_count + 1 : 0;
  }
}

// The message bytes of a unit into `out`; false without the marker.
bool payload_into(std::string_view nal, std::string& out) {
  if (nal.size() < 2) return false;
  for (std::size_t i = 3; i + 1 < nal.size(); ++i) {
    const auto byte = static_cast<unsigned char>(nal[i]);
    if (byte == 0x42) continue;
    if (byte == 0x69) {
      strip_into(nal.substr(i + 1, nal.size() - i - 2), out);
      return true;
    }
    return false;
  }
  return false;
}

// ---------------------------------------------------------------- CSV

// One value of a field; `index` is the element of a repeated field, -1 for
// a singular one.
std::string format_scalar_value(const google::protobuf::Message& message,
                                const google::protobuf::FieldDescriptor* field, int index) {
  using google::protobuf::FieldDescriptor;
  const auto* reflection = message.GetReflection();
  const bool repeated = index >= 0;
  std::string out;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool value =
          repeated ? reflection->GetRepeatedBool(message, field, index) : reflection->GetBool(message, field);
      out = value ? "true" : "false";
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double value = 0;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)
        value = repeated ? reflection->GetRepeatedFloat(message, field, index) : reflection->GetFloat(message, field);
      else
        value = repeated ? reflection->GetRepeatedDouble(message, field, index) : reflection->GetDouble(message, field);
      if (field->name() == "vehicle_speed_mps")
        append_f2(out, value);
      else
        append_g16(out, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number =
          repeated ? reflection->GetRepeatedEnumValue(message, field, index) : reflection->GetEnumValue(message, field);
      const auto* value = field->enum_type()->FindValueByNumber(number);
      if (value != nullptr)
        out = value->name();
      else
        append_int(out, number);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT32:
      append_int(out,
                 repeated ? reflection->GetRepeatedInt32(message, field, index) : reflection->GetInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      append_int(out,
                 repeated ? reflection->GetRepeatedInt64(message, field, index) : reflection->GetInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      append_uint(
          out, repeated ? reflection->GetRepeatedUInt32(message, field, index) : reflection->GetUInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      append_uint(
          out, repeated ? reflection->GetRepeatedUInt64(message, field, index) : reflection->GetUInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      out = repeated ? reflection->GetRepeatedString(message, field, index) : reflection->GetString(message, field);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out = (repeated ? reflection->GetRepeatedMessage(message, field, index) : reflection->GetMessage(message, field))
                .ShortDebugString();
      break;
  }
  return out;
}

std::string format_field_value(const google::protobuf::Message& message,
                               const google::protobuf::FieldDescriptor* field) {
  if (!field->is_repeated()) return format_scalar_value(message, field, -1);
  std::string out;
  const int count = message.GetReflection()->FieldSize(message, field);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ';';
    out += format_scalar_value(message, field, i);
  }
  return out;
}

// ---------------------------------------------------------------- GPS logs

std::int64_t epoch_ms(double start, std::size_t frame) {
  const double q = static_cast<double>(frame) / SEI_FPS;
  const double s = start + q;
  const double p = s * 1000.0;
  // Truncation is defined only inside the int64 range.
  if (!(p >= -9223372036854775808.0 && p < 9223372036854775808.0)) throw ValueError("trip point time out of range");
  return static_cast<std::int64_t>(p);
}

// The local calendar date of `time_ms` / 1000 seconds as "YYYY-MM-DD". The
// instant is taken to the microsecond, ties to even, as a float time stamp
// is, and its whole second decides the date.
std::string local_day(std::int64_t time_ms) {
  const double t = static_cast<double>(time_ms) / 1000.0;
  double whole = 0;
  const double frac = std::modf(t, &whole);
  const double us = std::nearbyint(frac * 1e6);
  if (us >= 1e6)
    whole += 1.0;
  else if (us < 0)
    whole -= 1.0;
  if (!(whole >= -9.2e18 && whole <= 9.2e18)) throw ValueError("timestamp out of range for platform time_t");
  const auto seconds = static_cast<time_t>(whole);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) throw ValueError("timestamp out of range for platform localtime()");
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  char buf[11];
  buf[0] = static_cast<char>('0' + year / 1000);
  buf[1] = static_cast<char>('0' + year / 100 % 10);
  buf[2] = static_cast<char>('0' + year / 10 % 10);
  buf[3] = static_cast<char>('0' + year % 10);
  buf[4] = '-';
  buf[5] = static_cast<char>('0' + (local.tm_mon + 1) / 10);
  buf[6] = static_cast<char>('0' + (local.tm_mon + 1) % 10);
  buf[7] = '-';
  buf[8] = static_cast<char>('0' + local.tm_mday / 10);
  buf[9] = static_cast<char>('0' + local.tm_mday % 10);
  buf[10] = '\0';
  return std::string(buf, 10);
}

}  // namespace

// ---------------------------------------------------------------- detail

namespace detail {

std::optional<std::string> extract_proto_payload(std::string_view nal) {
  std::string out;
  if (!payload_into(nal, out)) return std::nullopt;
  return out;
}

std::string strip_emulation_prevention_bytes(std::string_view data) {
  std::string out;
  strip_into(data, out);
  return out;
}

std::string sei_csv_text(std::span<const SeiMetadata> messages) {
  const auto* descriptor = SeiMetadata::descriptor();
  const int field_count = descriptor->field_count();
  std::string out;
  for (int i = 0; i < field_count; ++i) {
    if (i > 0) out += ',';
    append_csv_value(out, descriptor->field(i)->name());
  }
  out += "\r\n";
  for (const SeiMetadata& message : messages) {
    for (int i = 0; i < field_count; ++i) {
      if (i > 0) out += ',';
      append_csv_value(out, format_field_value(message, descriptor->field(i)));
    }
    out += "\r\n";
  }
  return out;
}

std::string trip_point_line(const TripPoint& p) {
  std::string out;
  append_int(out, p.sys_time);
  out += ',';
  append_int(out, p.time);
  out += ',';
  append_shortest(out, p.lat);
  out += ',';
  append_shortest(out, p.lon);
  out += ',';
  append_int(out, p.alt);
  out += ',';
  append_shortest(out, p.speed);
  out += ',';
  append_int(out, p.climb);
  out += ',';
  append_int(out, p.hor_error);
  out += ',';
  append_int(out, p.ver_error);
  out += '\n';
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------- extraction

namespace {

// The decodable messages of the units of the `mdat` payload, in file order.
std::vector<SeiMetadata> walk_messages(BufferedClip& clip, const MdatPayload& mdat) {
  std::vector<SeiMetadata> messages;
  std::string payload;
  iter_nals(clip, mdat.offset, mdat.size, [&](std::string_view nal) {
    if (!payload_into(nal, payload) || payload.empty()) return;
    SeiMetadata message;
    if (!message.ParseFromString(payload)) return;
    // Fields this program does not know are never read; dropping them keeps a
    // clip of crafted units from holding its own size in memory.
    message.DiscardUnknownFields();
    messages.push_back(std::move(message));
  });
  return messages;
}

}  // namespace

std::vector<SeiMetadata> extract_sei_messages(const ClipSource& source) {
  try {
    BufferedClip clip(source);
    if (!has_moov(clip)) return {};
    const MdatPayload mdat = find_mdat(clip);
    return walk_messages(clip, mdat);
  } catch (const ReadFailed&) {
    return {};
  } catch (const ContainerError&) {
    return {};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

ClipPass extract_sei_messages_in_one_pass(const ClipSource& source, std::span<char> buffer,
                                          const std::function<void(const char*, std::size_t)>& on_block) {
  ClipPass out;
  if (buffer.empty()) return out;
  try {
    // A few header reads; the car's `moov` sits at the end of the file.
    BufferedClip headers(source);
    if (!has_moov(headers)) return out;
    const MdatPayload mdat = find_mdat(headers);
    BlockPass pass(source, buffer, on_block);
    ClipSource through;
    through.size = source.size;
    through.read_at = [&pass](std::uint64_t offset, char* dst, std::size_t n) { return pass.read_at(offset, dst, n); };
    // The walk goes on with the header reads' buffer, as the walk without
    // the pass does: after a failed block it then asks the clip for the same
    // byte ranges, and so meets a read error exactly where that walk would.
    BufferedClip clip(through, headers);
    out.messages = walk_messages(clip, mdat);
    if (!out.messages.empty()) {
      pass.finish();
      out.complete = pass.complete();
    }
  } catch (const ReadFailed&) {
    out = ClipPass{};
  } catch (const ContainerError&) {
    out = ClipPass{};
  } catch (const std::bad_alloc&) {
    out = ClipPass{};
  }
  return out;
}

std::vector<SeiMetadata> extract_sei_messages_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return {};
  ClipSource source;
  source.size = static_cast<std::uint64_t>(st.st_size);
  source.read_at = [fd](std::uint64_t offset, char* buffer, std::size_t length) -> std::int64_t {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
      const ssize_t r = ::pread(fd, buffer, length, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  };
  return extract_sei_messages(source);
}

std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path) {
  const int fd = ::open(vid_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  // Non-blocking only for the open (a FIFO must not hang it); reads of the
  // regular file then block as usual, whatever the file system does with
  // the flag.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::vector<SeiMetadata> messages;
  try {
    messages = extract_sei_messages_fd(fd);
  } catch (const std::bad_alloc&) {
    messages.clear();
  }
  ::close(fd);
  return messages;
}

// ---------------------------------------------------------------- CSV

void write_sei_csv(std::span<const SeiMetadata> messages, const std::string& csv_path) {
  write_file_atomic(csv_path, detail::sei_csv_text(messages));
}

// ---------------------------------------------------------------- trip points

std::vector<double> speed_samples_kmh(std::span<const SeiMetadata> messages) {
  const std::size_t n = messages.size();
  if (n == 0) return {};
  std::vector<std::size_t> indexes{0, n / 2, n - 1};
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  std::vector<double> samples;
  samples.reserve(indexes.size());
  for (const std::size_t i : indexes)
    samples.push_back(round2(static_cast<double>(messages[i].vehicle_speed_mps()) * 3.6));
  return samples;
}

std::vector<TripPoint> sample_trip_points(const std::vector<ClipTelemetry>& clips) {
  std::vector<TripPoint> points;
  for (const ClipTelemetry& clip : clips) {
    for (std::size_t i = 0; i < clip.messages.size(); i += SEI_FPS) {
      const SeiMetadata& m = clip.messages[i];
      // No position fix; NaN compares unequal and so counts as a position.
      if (m.latitude_deg() == 0.0 && m.longitude_deg() == 0.0) continue;
      TripPoint point;
      point.sys_time = point.time = epoch_ms(clip.start, i);
      point.lat = m.latitude_deg();
      point.lon = m.longitude_deg();
      point.speed = round2(static_cast<double>(m.vehicle_speed_mps()));
      points.push_back(point);
    }
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const TripPoint& a, const TripPoint& b) { return a.time < b.time; });
  return points;
}

std::vector<std::string> write_day_gps_logs(const std::vector<TripPoint>& points, const std::string& out_dir) {
  // Every day is known before the first file is written.
  std::map<std::string, std::string> days;
  for (const TripPoint& point : points) days[local_day(point.time)] += detail::trip_point_line(point);
  std::vector<std::string> paths;
  for (const auto& [day, text] : days) {
    const std::string path = join_path(out_dir, day + "-" + sha256_hex(text).substr(0, 8) + ".log");
    write_file_atomic(path, text);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace tyndle
