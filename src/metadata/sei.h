// Dashcam telemetry: the SeiMetadata message that the car stores in every
// H.264 frame of a clip, read back out of the MP4 file; the per-clip SEI
// sidecar CSV; speed samples, one GPS point per second of video and the
// per-day GPS logs derived from it.
//
// Extraction never fails: an unusable clip (missing, not a regular file,
// unreadable, cut short without its `moov`, no decodable telemetry) is an
// empty list. The writers throw (OsError, ValueError) and log nothing.
// Nothing here keeps state between calls; every function may run on several
// threads at once (the generated descriptors are only read after start-up).
//
// The time of frame i of a clip is the capture time in the clip's name plus
// i / SEI_FPS seconds, i being the message's position in the extracted list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/dashcam.pb.h"

namespace tyndle {

using SeiMetadata = ::SeiMetadata;

// Frames per second of the car's clips.
inline constexpr int SEI_FPS = 36;

// The longest SEI unit (header byte included) that extraction reads. A real
// telemetry message is about a hundred bytes; a longer unit is skipped
// unread, so that a crafted clip (a sparse file declaring a unit of a
// gigabyte) cannot make a reader allocate what its length prefix claims.
inline constexpr std::uint32_t kMaxSeiUnitBytes = 1u << 20;

// A clip as the extractor sees it: its length and a positional read.
// `read_at` answers the number of bytes read into `buffer` (short or 0 only at
// the end of the clip) or -1 on a read error. The walk never asks it for
// bytes at or beyond `size`; the one-pass reader below does, up to the end
// of the file.
struct ClipSource {
  std::uint64_t size = 0;
  std::function<std::int64_t(std::uint64_t offset, char* buffer, std::size_t length)> read_at;
};

// The telemetry messages of the clip at `vid_path`, in file order. The clip
// is opened read-only (close-on-exec, non-blocking, so a FIFO cannot hang
// the call) and must be a regular file.
std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path);

// The same on an already opened descriptor, which must be a regular file.
// Reads with pread: the descriptor's offset is not moved and it is not
// closed.
std::vector<SeiMetadata> extract_sei_messages_fd(int fd);

// The same on any positional reader. A read error anywhere gives an empty
// list; an end of data inside the walk keeps the messages decoded so far.
// Units longer than kMaxSeiUnitBytes are skipped.
std::vector<SeiMetadata> extract_sei_messages(const ClipSource& source);

// A clip read once, start to end, in large blocks: the walk takes its bytes
// from those blocks, and every block also goes to `on_block`, in file order.
// Made for drives where small scattered reads are slow (a USB stick answers
// each in about a millisecond) and the clip's bytes are wanted whole anyway.
struct ClipPass {
  // Exactly what extract_sei_messages(source) answers.
  std::vector<SeiMetadata> messages;
  // Every byte up to the end of the file went to `on_block` and no block
  // read failed. Only a clip with messages is read on to the end; an
  // unusable one stops where its walk stopped.
  bool complete = false;
};

// `buffer` is the block (its size is the read size). The top-level box
// headers are read first with small reads of `source`; then blocks from
// offset 0 on, past `source.size` to the first empty read. A failed block
// read leaves `complete` false, and the walk then reads the bytes it still
// needs with small reads of `source`, so a read error drops the messages
// only where the walk without the pass would have met it.
ClipPass extract_sei_messages_in_one_pass(const ClipSource& source, std::span<char> buffer,
                                          const std::function<void(const char* data, std::size_t length)>& on_block);

// Writes the SEI sidecar CSV of `messages` (frame order) to `csv_path`,
// replacing any file there through a temporary file and a rename. Throws
// OsError when the file cannot be written (a missing folder included).
void write_sei_csv(std::span<const SeiMetadata> messages, const std::string& csv_path);

// One clip's telemetry for trip-point sampling: its start in epoch seconds
// and one camera's messages in frame order (a view; the caller keeps the
// messages alive during the call).
struct ClipTelemetry {
  double start = 0;
  std::span<const SeiMetadata> messages;
};

// One GPS point; one line of a day GPS log. Member kinds decide the texts:
// integers in decimal, doubles in the shortest round-trip form.
struct TripPoint {
  std::int64_t sys_time = 0;  // epoch milliseconds
  std::int64_t time = 0;      // the same value
  double lat = 0;
  double lon = 0;
  std::int64_t alt = 0;
  double speed = 0;  // m/s, rounded to two decimals
  std::int64_t climb = 0;
  std::int64_t hor_error = 0;
  std::int64_t ver_error = 0;

  bool operator==(const TripPoint&) const = default;
};

// Up to three speeds in km/h (first, middle and last frame), rounded to two
// decimals; empty for an empty list.
std::vector<double> speed_samples_kmh(std::span<const SeiMetadata> messages);

// One point per SEI_FPS frames of each clip (frames without a position fix
// skipped), stably sorted by time. Throws ValueError for a time that does not
// fit in epoch milliseconds.
std::vector<TripPoint> sample_trip_points(const std::vector<ClipTelemetry>& clips);

// Writes one "<YYYY-MM-DD>-<8 hex digits>.log" per local calendar day of the
// points into the existing folder `out_dir` and answers the paths, ascending
// by day. Every point is given its day before the first file is written:
// ValueError for a time the local-time conversion cannot take; OsError when
// a file cannot be written (earlier days stay written).
std::vector<std::string> write_day_gps_logs(const std::vector<TripPoint>& points, const std::string& out_dir);

namespace detail {

// The message bytes of one SEI unit (header byte included): after the
// 0x42... 0x69 marker that starts at byte 3, up to but excluding the last
// byte, emulation prevention removed; nullopt without the marker.
std::optional<std::string> extract_proto_payload(std::string_view nal);

// Removes every 0x03 that follows two zero bytes.
std::string strip_emulation_prevention_bytes(std::string_view data);

// The bytes that write_sei_csv writes.
std::string sei_csv_text(std::span<const SeiMetadata> messages);

// The text of one day GPS log line, "\n" included.
std::string trip_point_line(const TripPoint& point);

}  // namespace detail

}  // namespace tyndle
