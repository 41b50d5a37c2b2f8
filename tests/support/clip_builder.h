// Builds dashcam-like MP4 clips byte by byte for tests, fuzz seeds and
// benchmarks: top-level boxes (true, false and extended sizes), H.264 NAL
// units with 4-byte length prefixes, SEI user-data units carrying a
// SeiMetadata with emulation prevention, and video-like slices of random
// bytes that hide SEI-looking byte runs (a walk that scans slice bytes would
// find them; the extractor must not).
//
// Typical use:
//   auto frames = clip::synthetic_frames(72);
//   clip::write_clip(dir / "2024-05-01_14-30-00-front.mp4", frames);        // mdat first, moov last
//   clip::write_clip(path, frames, {.faststart = true});                   // moov first
//   std::string bytes = clip::build_clip(frames, {.with_moov = false});    // recording cut short
// Pieces (box, nal, sei_unit, ...) compose into any other layout.
// Pure functions apart from write_clip; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/sei.h"

namespace tyndle::test::clip {

std::string be32(std::uint32_t value);
std::string be64(std::uint64_t value);

// A box whose 8-byte header counts itself and the payload.
std::string box(std::string_view type, std::string_view payload);
// A box header carrying any 32-bit size (0, 1 without extension, too small,
// too large), followed by `payload` as it is.
std::string box_with_size(std::string_view type, std::uint32_t size32, std::string_view payload = {});
// A box with a 16-byte header (32-bit size 1, then the 64-bit size).
std::string box_ext(std::string_view type, std::string_view payload);
std::string box_ext_with_size(std::string_view type, std::uint64_t size64, std::string_view payload = {});

// A minimal `ftyp` and `moov` (the extractor reads neither's contents).
std::string ftyp();
std::string moov();

// A NAL unit with its 4-byte big-endian length prefix.
std::string nal(std::string_view unit);

// H.264 emulation prevention: 0x03 after every two zero bytes that are
// followed by a byte of 0x00..0x03.
std::string add_emulation_prevention(std::string_view data);

struct SeiUnitOptions {
  std::uint8_t header = 0x06;        // NAL header byte
  std::uint8_t payload_type = 0x05;  // user data unregistered
  std::size_t marker_42s = 3;        // 0x42 bytes before the 0x69
  bool escape = true;                // apply emulation prevention
};

// The unit bytes (no length prefix): header, payload type, size byte,
// marker, message bytes, stop byte 0x80.
std::string sei_unit(std::string_view message_bytes, const SeiUnitOptions& options = {});
std::string sei_unit(const SeiMetadata& message, const SeiUnitOptions& options = {});

// A slice unit of `size` bytes (at least 16): header byte, then random
// bytes in which SEI-looking runs are planted, each holding a decodable
// message with frame_seq_no == kDecoyFrameSeqNo.
inline constexpr std::uint64_t kDecoyFrameSeqNo = 987654321;
std::string video_slice(std::mt19937_64& rng, std::size_t size, std::uint8_t header = 0x65);

struct ClipOptions {
  bool faststart = false;         // `moov` before `mdat` (else the car's order)
  bool with_moov = true;          // false: a recording cut short
  bool extended_mdat = false;     // 64-bit `mdat` size
  std::size_t slice_bytes = 200;  // video slice per frame; 0: SEI units only
  std::uint64_t seed = 1;         // slice bytes
};

// The `mdat` payload: per frame its SEI unit, then a video slice.
std::string mdat_payload(std::span<const SeiMetadata> frames, const ClipOptions& options = {});
std::string build_clip(std::span<const SeiMetadata> frames, const ClipOptions& options = {});
// Streams the same bytes to `path` (memory stays small for long clips).
// Throws std::runtime_error when the file cannot be written.
void write_clip(const std::string& path, std::span<const SeiMetadata> frames, const ClipOptions& options = {});

// Plausible telemetry: frame_seq_no from `first_seq`, GEAR_DRIVE, a steady
// speed, and a position that moves every `hold` frames (the car's GPS
// updates slower than its frame rate).
struct SyntheticTrack {
  std::uint64_t first_seq = 1000;
  float speed_mps = 13.42f;
  double lat = 37.7749;
  double lon = -122.4194;
  double step_deg = 0.0001;
  std::size_t hold = 4;
};
std::vector<SeiMetadata> synthetic_frames(std::size_t count, const SyntheticTrack& track = {});

}  // namespace tyndle::test::clip
