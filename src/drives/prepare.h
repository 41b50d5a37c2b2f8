// The preparation of the upload set of a batch of recording minutes.
//
// Preparation extracts each clip's telemetry, applies the eligibility
// ladder, writes the SEI sidecar CSVs, the fused CSV and the day GPS logs
// into the staging folder (each through a temporary file and a rename) and
// answers every file with its SHA-256; per-clip failures are counted, every
// other failure throws.
//
// Thread-safety: no shared state. Concurrent preparations share only the
// staging folder, where a file of the same name is replaced whole.
#pragma once

#include <string>
#include <vector>

#include "drives/ladder.h"  // the thresholds' constants
#include "util/json.h"

namespace tyndle {

// <data folder>/upload_staging, fixed at its first use for the rest of the
// run; naming it creates nothing.
const std::string& staging_dir();

// The UploadSet {clips, sei, fused, gps, no_valid_sei, dropped_minutes,
// verdicts} of `minutes` (array of PendingMinute {stem, ts, clips: [{path,
// camera}]}). `staging` null or "" means staging_dir(); `thresholds` null or
// an object whose five keys override the constants one by one. A clip
// outside `roots`, not a regular file, not openable without links, or
// without telemetry drops its minute (counted); any other failure throws,
// the first one in minute and clip order, and files already written stay.
// The staging folder is made with its parents; a link (even to a folder) or
// anything else but a folder in its place throws OsError before anything is
// read or written.
// Each clip is read once, start to end, in large blocks that feed both its
// telemetry and its SHA-256; clips are read and hashed on a few threads at
// once, with at most two reads that reach the device in flight on one
// device. Results, files and order are those of one-by-one processing.
Json prepare_upload_set(const Json& minutes, const std::vector<std::string>& roots, const Json& staging = nullptr,
                        const Json& thresholds = nullptr);

namespace detail {
// Threads that prepare_upload_set uses at most (0: one per CPU that the
// calling thread may run on, as its affinity mask says). Tests set 1 to
// compare the parallel run with the one-by-one run.
void set_prepare_threads(unsigned n);
// The threads that a preparation started on this thread would use at most.
unsigned prepare_thread_count();
// Reads in flight at once on one device (0: the built-in two). Benchmarks
// set it to compare, before the first preparation (a device keeps the gate it
// got first).
void set_readers_per_device(unsigned n);
}  // namespace detail

// Lower-case hex SHA-256 of a file's bytes, read in 1 MiB chunks. Throws
// OsError when the file cannot be opened or read.
std::string sha256_file(const std::string& path);

}  // namespace tyndle
