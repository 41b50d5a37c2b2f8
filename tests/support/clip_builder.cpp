/*
 * Assembles MP4-like clip bytes from small pieces. be32 and be64 give big-endian fields, box and
 * box_ext wrap payloads in 8- or 16-byte headers, nal prefixes a unit with its length, and
 * sei_unit frames a serialized SeiMetadata. frame_piece builds each frame's share of the mdat
 * payload, and each_frame drives it with one generator seeded from options.seed, so every pass
 * over the same frames yields identical bytes. emit_clip relies on that to size the mdat header in
 * a first pass and send the payload in a second; build_clip collects the pieces in a string, while
 * write_clip streams them to a file.
 */
#include "support/clip_builder.h"

#include <fstream>
#include <stdexcept>

namespace tyndle::test::clip {

std::string be32(std::uint32_t v) {
  // Most significant byte first: 0x00000108 gives 00 00 01 08, and each char cast keeps only the
  // low 8 bits of its shift.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be64(std::uint64_t v) {
  // High word, then low word, so 0x0000000100000010 gives 00 00 00 01 00 00 00 10.
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

std::string box(std::string_view type, std::string_view payload) {
  // 8 counts the 4-byte size and the 4-byte type, so a 100-byte payload gets size 108.
  return box_with_size(type, static_cast<std::uint32_t>(8 + payload.size()), payload);
}

std::string box_with_size(std::string_view type, std::uint32_t size32, std::string_view payload) {
  std::string out = be32(size32);
  out += type;
  out += payload;
  return out;
}

std::string box_ext(std::string_view type, std::string_view payload) {
  // 16 counts the size-1 marker, the type and the 64-bit size, so a 10-byte payload gets 26.
  return box_ext_with_size(type, 16 + payload.size(), payload);
}

std::string box_ext_with_size(std::string_view type, std::uint64_t size64, std::string_view payload) {
  std::string out = be32(1);
  out += type;
  out += be64(size64);
  out += payload;
  return out;
}

std::string ftyp() { return box("ftyp", std::string("isom", 4) + be32(0x200) + "isomiso2avc1mp41"); }

std::string moov() { return box("moov", box("mvhd", std::string(100, '\0'))); }

// The prefix counts only the unit, not itself: a 5-byte unit gets 00 00 00 05.
std::string nal(std::string_view unit) { return be32(static_cast<std::uint32_t>(unit.size())) + std::string(unit); }

std::string add_emulation_prevention(std::string_view data) {
  std::string out;
  int zeros = 0;
  for (const char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    // Once two zeros are pending, any byte 0x00..0x03 gets an 0x03 before it, and the count
    // restarts: 00 00 00 01 becomes 00 00 03 00 01.
    if (zeros >= 2 && byte <= 0x03) {
      out += '\x03';
      zeros = 0;
    }
    out += c;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::string sei_unit(std::string_view message_bytes, const SeiUnitOptions& options) {
  // Body is marker_42s bytes of 0x42, then 0x69, then the message, escaped unless options.escape
  // is false.
  std::string body(options.marker_42s, '\x42');
  body += '\x69';
  body += options.escape ? add_emulation_prevention(message_bytes) : std::string(message_bytes);
  std::string out;
  out += static_cast<char>(options.header);
  out += static_cast<char>(options.payload_type);
  // The size byte counts the whole body, escapes included, capped at 255, while the whole body is
  // still appended: a 300-byte body gets size byte 255 followed by all 300 bytes.
  out += static_cast<char>(body.size() > 255 ? 255 : body.size());
  out += body;
  out += '\x80';
  return out;
}

std::string sei_unit(const SeiMetadata& message, const SeiUnitOptions& options) {
  return sei_unit(message.SerializeAsString(), options);
}

std::string video_slice(std::mt19937_64& rng, std::size_t size, std::uint8_t header) {
  // Sizes under 16 are raised to 16, so the header byte and some random bytes always fit.
  if (size < 16) size = 16;
  std::string out(size, '\0');
  out[0] = static_cast<char>(header);
  // Each byte after the header takes one rng() draw, so the generator's state after the call
  // depends on size, and later slices drawn from the same generator follow from it.
  for (std::size_t i = 1; i < size; ++i) out[i] = static_cast<char>(rng() & 0xFF);
  // A length-prefixed SEI unit with a decodable message, as a scanner that
  // searched slice bytes for SEI patterns would find it.
  SeiMetadata decoy;
  decoy.set_frame_seq_no(kDecoyFrameSeqNo);
  decoy.set_latitude_deg(1.0);
  // The planted run carries its own 4-byte length prefix, as a real unit in the payload would.
  const std::string planted = nal(sei_unit(decoy));
  // The first decoy starts at offset 1..8, and each next one starts 64..127 bytes after the
  // previous one ends. Placement stops once a decoy would run past the end. Decoys overwrite
  // random bytes in place, so the slice keeps its size.
  for (std::size_t at = 1 + (rng() % 8); at + planted.size() <= size; at += planted.size() + 64 + (rng() % 64))
    out.replace(at, planted.size(), planted);
  return out;
}

namespace {

// Frame i of the `mdat` payload: parameter sets before the first frame, the
// frame's SEI unit, then its video slice.
std::string frame_piece(std::size_t i, const SeiMetadata& frame, std::mt19937_64& rng, const ClipOptions& options) {
  std::string piece;
  if (i == 0) {
    // Only frame 0 gets these two fixed units, so its piece is 22 bytes longer than the pieces of
    // frames with the same SEI and slice.
    piece += nal(std::string("\x67\x64\x00\x1f\xac\xd9\x40\x50", 8));  // SPS-like
    piece += nal(std::string("\x68\xeb\xe3\xcb\x22\xc0", 6));          // PPS-like
  }
  piece += nal(sei_unit(frame));
  // Frames 0, 36, 72 and so on get slice header 0x65, and the rest get 0x41. A slice_bytes of 0
  // leaves the SEI unit alone and draws nothing from rng.
  if (options.slice_bytes > 0) piece += nal(video_slice(rng, options.slice_bytes, i % 36 == 0 ? 0x65 : 0x41));
  return piece;
}

template <typename Fn>
void each_frame(std::span<const SeiMetadata> frames, const ClipOptions& options, Fn&& fn) {
  // A fresh generator for each pass makes two passes over the same frames and options produce the
  // same bytes, which emit_clip's sizing pass depends on.
  std::mt19937_64 rng(options.seed);
  for (std::size_t i = 0; i < frames.size(); ++i) fn(frame_piece(i, frames[i], rng, options));
}

// Sends the clip piece by piece to `sink`; the payload is generated twice
// (once to size the `mdat` header) so that long clips never sit in memory.
template <typename Sink>
void emit_clip(std::span<const SeiMetadata> frames, const ClipOptions& options, Sink&& sink) {
  std::uint64_t payload_size = 0;
  each_frame(frames, options, [&](const std::string& piece) { payload_size += piece.size(); });
  sink(ftyp());
  if (options.faststart && options.with_moov) sink(moov());
  if (options.extended_mdat) {
    // The extended header is 16 bytes, so the stored size is payload + 16.
    sink(be32(1) + "mdat" + be64(payload_size + 16));
  } else {
    // The 8-byte header's size must fit in 32 bits; larger payloads need extended_mdat.
    if (payload_size + 8 > 0xFFFFFFFFull) throw std::runtime_error("mdat too large for a 32-bit size");
    sink(be32(static_cast<std::uint32_t>(payload_size + 8)) + "mdat");
  }
  // The second pass regenerates the same pieces, so the header's size matches the bytes that
  // follow it.
  each_frame(frames, options, sink);
  // Without faststart, moov follows mdat; with_moov false leaves it out in both places.
  if (!options.faststart && options.with_moov) sink(moov());
}

}  // namespace

std::string mdat_payload(std::span<const SeiMetadata> frames, const ClipOptions& options) {
  std::string out;
  // The same pieces, with no ftyp, mdat header or moov around them.
  each_frame(frames, options, [&](const std::string& piece) { out += piece; });
  return out;
}

std::string build_clip(std::span<const SeiMetadata> frames, const ClipOptions& options) {
  std::string out;
  emit_clip(frames, options, [&](const std::string& piece) { out += piece; });
  return out;
}

void write_clip(const std::string& path, std::span<const SeiMetadata> frames, const ClipOptions& options) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot create " + path);
  emit_clip(frames, options,
            [&](const std::string& piece) { f.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
  f.close();
  // Closing flushes buffered writes, so checking the stream after it also catches a failure from
  // any earlier piece.
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<SeiMetadata> synthetic_frames(std::size_t count, const SyntheticTrack& track) {
  std::vector<SeiMetadata> frames(count);
  // A hold of 0 is treated as 1, which keeps i / hold from dividing by zero.
  const std::size_t hold = track.hold == 0 ? 1 : track.hold;
  for (std::size_t i = 0; i < count; ++i) {
    SeiMetadata& m = frames[i];
    m.set_version(1);
    m.set_gear_state(SeiMetadata::GEAR_DRIVE);
    m.set_frame_seq_no(track.first_seq + i);
    m.set_vehicle_speed_mps(track.speed_mps);
    m.set_accelerator_pedal_position(0.25f);
    m.set_steering_wheel_angle(-1.5f);
    m.set_autopilot_state(SeiMetadata::TACC);
    // Integer division holds the position for hold frames: with hold 4 and step 0.0001, frames
    // 0..3 move 0 and frames 4..7 move 0.0001.
    const double moved = static_cast<double>(i / hold) * track.step_deg;
    m.set_latitude_deg(track.lat + moved);
    m.set_longitude_deg(track.lon + moved);
    m.set_heading_deg(45.0);
    m.set_linear_acceleration_mps2_z(9.81);
  }
  return frames;
}

}  // namespace tyndle::test::clip
