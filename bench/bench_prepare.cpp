// prepare_upload_set on 10 minutes x 4 cameras of ~50 MB clips (warm cache,
// every minute eligible) against `openssl dgst -sha256` of the same clips run
// one after another: hashing every byte on one core is the floor that the
// preparation's extraction, CSVs, fusion and logs should hide behind.
//
//   bench_prepare [minutes] [frames-per-clip] [slice-bytes] [readers-per-device]
//
// Prints both times, their ratio (target <= 1.0) and the bytes this process
// read (/proc/self/io rchar, and read_bytes from the device) against the
// clips' total size. The clips live in a temporary folder removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drives/prepare.h"
#include "platform/process.h"
#include "support/clip_builder.h"

namespace {

using tyndle::Json;
using Clock = std::chrono::steady_clock;
namespace clip = tyndle::test::clip;

// Per-process read counters from /proc/self/io: rchar counts every byte returned by read-like
// calls, including bytes served from the page cache, while read_bytes counts only bytes fetched
// from the storage device.
struct IoCounters {
  long long rchar = 0, read_bytes = 0;
};

IoCounters read_io() {
  IoCounters c;
  std::ifstream f("/proc/self/io");
  std::string key;
  long long value;
  // Reads "key: value" pairs until extraction fails and ignores every other key, so a missing or
  // unreadable file leaves both counts at zero.
  while (f >> key >> value) {
    if (key == "rchar:") c.rchar = value;
    if (key == "read_bytes:") c.read_bytes = value;
  }
  return c;
}

// Uses the monotonic steady clock, so a change to the wall clock during a run cannot skew the
// timing.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::size_t frames = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2160;  // one minute at 36 fps
  const std::size_t slice = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 23000;  // ~50 MB a clip
  // Only applied when a fourth argument is given; otherwise the library's own readers-per-device
  // setting stands.
  if (argc > 4) tyndle::detail::set_readers_per_device(static_cast<unsigned>(std::atoi(argv[4])));
  const char* cameras[] = {"front", "back", "left_repeater", "right_repeater"};

  const char* tmp_base = std::getenv("TMPDIR");
  // mkdtemp rewrites the trailing XXXXXX in place, so the string must end with those six
  // characters; an unset or empty TMPDIR falls back to /tmp.
  std::string dir = std::string(tmp_base && *tmp_base ? tmp_base : "/tmp") + "/tyndle-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string drive = dir + "/USB";
  const std::string recent = drive + "/TeslaCam/RecentClips";
  const std::string staging = dir + "/staging";
  // The clips go under USB/TeslaCam/RecentClips, and the drive root handed to prepare_upload_set
  // is USB itself.
  std::filesystem::create_directories(recent);
  int status = 0;
  try {
    std::printf("generating %d minutes x 4 cameras, %zu frames each...\n", minutes, frames);
    std::vector<std::string> paths;
    Json batch = Json::array();
    long long total_bytes = 0;
    for (int m = 0; m < minutes; ++m) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "2024-05-01_14-%02d-00", m);
      // Minute m gets stem "…14-0m-00" and a timestamp 60·m seconds later; for example, m = 3
      // gives "2024-05-01_14-03-00" and ts 1714566180.
      Json minute = {{"stem", stem}, {"ts", 1714566000 + m * 60}, {"clips", Json::array()}};
      clip::SyntheticTrack track;
      // Offsets each minute's first sequence number by m × frames (3160 for minute 1 at 2160
      // frames) and nudges latitude by 0.01 per minute, so the minutes' telemetry differs.
      track.first_seq = 1000 + static_cast<std::uint64_t>(m) * frames;
      track.lat += m * 0.01;
      const auto telemetry = clip::synthetic_frames(frames, track);
      for (int c = 0; c < 4; ++c) {
        const std::string path = recent + "/" + stem + "-" + cameras[c] + ".mp4";
        // The four cameras of a minute share one telemetry track, and only the seed differs,
        // running from 1 to 4 × minutes with one value per clip.
        clip::write_clip(path, telemetry, {.slice_bytes = slice, .seed = static_cast<std::uint64_t>(m * 4 + c + 1)});
        struct stat st;
        ::stat(path.c_str(), &st);
        total_bytes += st.st_size;
        paths.push_back(path);
        minute["clips"].push_back({{"path", path}, {"camera", cameras[c]}});
      }
      batch.push_back(minute);
    }
    std::printf("clips: %zu, %.1f MB in all\n", paths.size(), total_bytes / 1e6);

    // Warm the cache once with the reference itself.
    for (const auto& p : paths) tyndle::run_process({"openssl", "dgst", "-sha256", p});

    // Both sides keep their fastest of three rounds.
    constexpr int kRounds = 3;
    // Starts at 1e9 seconds so that the first round always replaces it.
    double reference = 1e9;
    for (int r = 0; r < kRounds; ++r) {
      const auto t = Clock::now();
      for (const auto& p : paths) {
        const auto res = tyndle::run_process({"openssl", "dgst", "-sha256", p});
        if (res.exit_code != 0) throw std::runtime_error("openssl failed: " + res.err);
      }
      reference = std::min(reference, seconds_since(t));
    }

    double ours = 1e9;
    // Holds the I/O deltas of the fastest round only, so the byte figures match the printed time.
    IoCounters best_io{};
    Json result;
    for (int r = 0; r < kRounds; ++r) {
      const IoCounters before = read_io();
      const auto t = Clock::now();
      // Only the last round's result survives the loop, and that is the one checked below.
      result = tyndle::prepare_upload_set(batch, {drive}, staging, nullptr);
      const double took = seconds_since(t);
      const IoCounters after = read_io();
      if (took < ours) {
        ours = took;
        best_io = {after.rchar - before.rchar, after.read_bytes - before.read_bytes};
      }
    }
    // Expects one "clips" entry per written clip and one "fused" entry per minute, which is 40 and
    // 10 at the defaults; a mismatch sets exit status 1 but the timings are still printed.
    if (result["clips"].size() != paths.size() || result["fused"].size() != static_cast<size_t>(minutes)) {
      std::fprintf(stderr, "unexpected result: %zu clips, %zu fused\n", result["clips"].size(), result["fused"].size());
      status = 1;
    }

    std::printf("openssl dgst -sha256, one after another: %.3f s (best of %d)\n", reference, kRounds);
    std::printf("prepare_upload_set:                      %.3f s (best of %d, %u threads: the CPUs it may use)\n", ours,
                kRounds, tyndle::detail::prepare_thread_count());
    // A ratio below 1 means preparation finished before openssl had hashed the clips one after
    // another.
    std::printf("ratio prepare / openssl: %.2fx (target <= 1.00x)\n", ours / reference);
    std::printf("bytes read (rchar): %.1f MB = %.3fx the clips' %.1f MB; from the device (read_bytes): %.1f MB\n",
                best_io.rchar / 1e6, static_cast<double>(best_io.rchar) / static_cast<double>(total_bytes),
                total_bytes / 1e6, best_io.read_bytes / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_prepare: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  // Runs after both the success path and the catch, and the error_code overload keeps a failed
  // removal from throwing or changing the exit status.
  std::filesystem::remove_all(dir, ec);
  return status;
}
