// The preparation of the upload set, window by window of minutes in four
// phases: every clip read once for its telemetry and hash, the eligibility
// ladder (ladder.h) applied minute by minute, the SEI and fused files of the
// eligible minutes written, and the results gathered in minute order; then
// the day GPS logs. The page's Json is read where the minutes come in and
// built where the result goes out; in between the work is typed.
#include "drives/prepare.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "drives/containment.h"
#include "drives/footage.h"
#include "drives/ladder.h"
#include "drives/listing.h"
#include "drives/local_time.h"
#include "metadata/fusion.h"
#include "metadata/sei.h"
#include "platform/cpu_usage_linux.h"
#include "shell/paths.h"
#include "util/atomic_file.h"
#include "util/basics.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/quoted_repr.h"
#include "util/sha256_hex.h"

namespace tyndle {

namespace {

constexpr size_t kHashChunk = 1048576;

[[noreturn]] void missing_key(const char* key) { throw ValueError(std::string("missing key: '") + key + "'"); }

const Json& require_key(const Json& obj, const char* key, const char* what) {
  if (!obj.is_object()) throw TypeError(std::string(what) + " must be an object, not " + py_type_name(obj));
  const auto it = obj.find(key);
  if (it == obj.end()) missing_key(key);
  return *it;
}

std::string require_text(const Json& v, const char* key) {
  if (!v.is_string()) throw TypeError(std::string(key) + " must be text, not " + py_type_name(v));
  return v.get<std::string>();
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* p, size_t n) {
    if (EVP_DigestUpdate(ctx_, p, n) != 1) throw std::runtime_error("SHA-256 failed");
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw std::runtime_error("SHA-256 failed");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Hash and length of everything readable from `fd`, from its start.
std::pair<std::string, std::int64_t> hash_fd(int fd, const std::string& path_for_errors) {
  Sha256 sha;
  std::vector<char> buf(kHashChunk);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, "", path_for_errors);
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  return {sha.hex(), total};
}

std::atomic<unsigned> g_prepare_threads{0};

// One thread per CPU that this process may use: under taskset or a cpuset
// more threads would only take turns on the same CPUs.
unsigned prepare_threads() {
  const unsigned set = g_prepare_threads.load();
  return set != 0 ? set : static_cast<unsigned>(usable_cpu_count());
}

// Runs fn(0..n-1) on up to prepare_threads() threads; fn must not throw.
void run_parallel(size_t n, const std::function<void(size_t)>& fn) {
  const size_t threads = std::min<size_t>(n, prepare_threads());
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

// Reads in flight at once on one device, over all threads of a call. Two
// keep the device busy while a reader hashes and parses its last block or
// opens its next clip; more would only interleave clips, and a spinning disk
// then seeks between them instead of streaming.
constexpr std::ptrdiff_t kReadersPerDevice = 2;
std::atomic<unsigned> g_readers_per_device{0};
// The read size of the pass over a clip.
constexpr size_t kPassBlock = 4 * 1048576;

// One gate per device (st_dev) that a call reads from.
class DeviceReaders {
 public:
  std::counting_semaphore<>& gate(dev_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = gates_[device];
    if (!slot) {
      const unsigned set = g_readers_per_device.load();
      slot =
          std::make_unique<std::counting_semaphore<>>(set != 0 ? static_cast<std::ptrdiff_t>(set) : kReadersPerDevice);
    }
    return *slot;
  }

 private:
  std::mutex mutex_;
  std::map<dev_t, std::unique_ptr<std::counting_semaphore<>>> gates_;
};

// One clip after its three tests.
struct TestedClip {
  enum class State { NotRun, Invalid, NoSei, Valid, Threw } state = State::NotRun;
  std::string resolved;
  std::int64_t size = 0;
  std::vector<SeiMetadata> messages;
  // SHA-256 of the bytes the extraction read (a clip with messages only);
  // empty when a read failed, `read_errno` then saying why.
  std::string hash;
  int read_errno = 0;
  std::exception_ptr error;
};

// Whether the bytes [offset, offset + length) of the file that lie before
// `size` are in the page cache: reading them then leaves the device alone. Asks
// the cache (mincore of a mapping that is never touched); any failure
// answers false, and the read then waits for its turn.
bool in_page_cache(int fd, std::uint64_t size, std::uint64_t offset, std::size_t length) {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (offset >= size) return false;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
  const std::uint64_t start = offset / page * page;
  const auto span = static_cast<std::size_t>(offset + length - start);
  void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> resident((span + page - 1) / page);
  bool all = ::mincore(map, span, resident.data()) == 0;
  for (size_t i = 0; all && i < resident.size(); ++i) all = (resident[i] & 1) != 0;
  ::munmap(map, span);
  return all;
}

// The clip's telemetry and hash from one pass over its bytes. A read that
// would reach the device waits for a turn at the device's gate; a block
// already in the page cache is copied without one, so warm clips are hashed
// on every thread at once.
void read_clip(int fd, const struct stat& st, std::counting_semaphore<>& gate, TestedClip& out) {
  int first_errno = 0;
  ClipSource source;
  source.size = static_cast<std::uint64_t>(st.st_size);
  source.read_at = [&](std::uint64_t offset, char* buffer, std::size_t length) -> std::int64_t {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    const bool turn = length < kPassBlock || !in_page_cache(fd, source.size, offset, length);
    if (turn) gate.acquire();
    ssize_t r;
    do {
      r = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    const int e = errno;
    if (turn) gate.release();
    if (r < 0) {
      if (first_errno == 0) first_errno = e;
      errno = e;
      return -1;
    }
    return r;
  };
  const std::unique_ptr<char[]> block(new char[kPassBlock]);
  Sha256 sha;
  ClipPass pass = extract_sei_messages_in_one_pass(source, std::span<char>(block.get(), kPassBlock),
                                                   [&](const char* p, std::size_t n) { sha.update(p, n); });
  out.messages = std::move(pass.messages);
  if (out.messages.empty()) return;
  if (pass.complete)
    out.hash = sha.hex();
  else
    out.read_errno = first_errno != 0 ? first_errno : EIO;
}

void test_clip(const std::string& path, const std::vector<std::string>& roots, DeviceReaders& readers,
               TestedClip& out) {
  try {
    auto checked = safe_external_path(path, roots, true);
    if (!checked) {
      out.state = TestedClip::State::Invalid;
      return;
    }
    // The clip is read through a descriptor opened beneath its root, so a
    // link planted after the check is never followed.
    UniqueFd fd = open_beneath_root(*checked, roots, OpenKind::RegularFile);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      out.state = TestedClip::State::Invalid;
      return;
    }
    out.resolved = std::move(*checked);
    out.size = static_cast<std::int64_t>(st.st_size);
    if (S_ISREG(st.st_mode) && st.st_size >= 0) read_clip(fd.get(), st, readers.gate(st.st_dev), out);
    out.state = out.messages.empty() ? TestedClip::State::NoSei : TestedClip::State::Valid;
  } catch (...) {
    out.error = std::current_exception();
    out.state = TestedClip::State::Threw;
  }
}

// A file that the preparation answers for: the clip itself or one it wrote.
struct StagedFile {
  std::string name, path;
  std::int64_t size_bytes = 0;
  std::string hash;
};

// The files of one clip of an eligible minute, or why they failed.
struct ClipFiles {
  StagedFile clip, sei;
  std::string sei_bytes;  // the CSV as written, for the minute's fusion
  std::exception_ptr error;
};

struct MinuteWork {
  bool kept = false;  // every clip carried telemetry: the ladder judged it
  std::string stem;
  // As the page sent it: every item of the minute answers it back.
  Json ts;
  std::vector<const TestedClip*> clips;  // the extracted clips, in clip order
  std::vector<std::string> cameras;
  size_t gps_source = 0;  // the clip whose telemetry the ladder and the logs use
  Verdict verdict;
  std::vector<TripPoint> points;
  // Written files of an eligible minute.
  std::vector<ClipFiles> files;
  StagedFile fused;
  std::exception_ptr fuse_error;
};

// Where the ladder of a window stopped: the minute whose step failed, and
// whether that minute's files were still due (its failure came after them).
struct LadderStop {
  std::exception_ptr error;
  size_t at = 0;
  bool after_files = false;

  // The minutes whose files are written: those before the failure.
  size_t write_until(size_t count) const { return !error ? count : after_files ? at + 1 : at; }
};

struct Counts {
  std::int64_t no_valid_sei = 0, dropped = 0;
};

// The work of one eligible clip: its hash, its SEI CSV written whole.
void write_clip_files(const MinuteWork& m, size_t k, const std::string& staging, ClipFiles& out) {
  const TestedClip& c = *m.clips[k];
  const std::string name = base_name(c.resolved);
  // The hash came with the telemetry; a read that failed outside the bytes
  // the telemetry needed fails the call only now that the hash is wanted.
  if (c.hash.empty()) throw OsError(c.read_errno, "", c.resolved);
  out.clip = {name, c.resolved, c.size, c.hash};

  const std::string csv_name = stem_of(name) + ".sei";
  const std::string csv_path = join_path(staging, csv_name);
  // Size, hash and the fusion input all come from the bytes written, so a
  // concurrent preparation replacing the file cannot mix two versions.
  out.sei_bytes = detail::sei_csv_text(c.messages);
  write_file_atomic(csv_path, out.sei_bytes);
  out.sei = {csv_name, csv_path, static_cast<std::int64_t>(out.sei_bytes.size()), sha256_hex(out.sei_bytes)};
}

void write_fused_file(MinuteWork& m, const std::string& staging) {
  std::vector<SeiInput> inputs;
  inputs.reserve(m.clips.size());
  for (size_t k = 0; k < m.clips.size(); ++k) inputs.push_back(SeiInput{m.cameras[k], std::move(m.files[k].sei_bytes)});
  const FusedSei fused = fuse_sei_files(inputs);
  const std::string name = m.stem + ".fused.sei";
  const std::string path = join_path(staging, name);
  write_file_atomic(path, fused.data);
  m.fused = {name, path, static_cast<std::int64_t>(fused.data.size()), fused.sha256};
}

// The FootageItem of a file of minute `m`; `camera` null for the fused file.
Json item_json(const StagedFile& f, const char* type, const MinuteWork& m, const std::string* camera) {
  Json item = eligible_item(f.name, f.path, f.size_bytes, type, 0);
  item["ts"] = m.ts;
  item["minute"] = m.stem;
  if (camera != nullptr) item["camera"] = *camera;
  item["hash"] = f.hash;
  return item;
}

Json verdict_json(const Verdict& v) {
  Json samples = Json::array();
  for (double s : v.samples_kmh) samples.push_back(s);
  Json out = Json::object();
  out["minute"] = v.minute;
  out["eligible"] = v.eligible;
  out["row_count"] = v.row_count;
  out["samples_kmh"] = std::move(samples);
  out["avg_speed_kmh"] = v.avg_speed_kmh;
  out["hour"] = v.hour;
  return out;
}

struct Totals {
  Json clips = Json::array(), sei = Json::array(), fused = Json::array(), verdicts = Json::array();
  std::int64_t no_valid_sei = 0, dropped = 0;
  std::vector<TripPoint> points;
};

// Phase 1: every well-formed clip of the window read and tested on several
// threads; malformed input is left for the ladder to fail on, in order.
std::vector<std::vector<TestedClip>> test_clips(const Json& minutes, size_t first, size_t count,
                                                const std::vector<std::string>& roots, DeviceReaders& readers) {
  std::vector<std::vector<TestedClip>> tested(count);
  std::vector<std::pair<std::string, TestedClip*>> jobs;
  for (size_t i = 0; i < count; ++i) {
    const Json& minute = minutes[first + i];
    if (!minute.is_object()) continue;
    const auto clips = minute.find("clips");
    if (clips == minute.end() || !clips->is_array()) continue;
    tested[i].resize(clips->size());
    for (size_t k = 0; k < clips->size(); ++k) {
      const Json& clip = (*clips)[k];
      if (!clip.is_object()) continue;
      const auto path = clip.find("path");
      if (path == clip.end() || !path->is_string()) continue;
      jobs.emplace_back(path->get<std::string>(), &tested[i][k]);
    }
  }
  run_parallel(jobs.size(), [&](size_t j) { test_clip(jobs[j].first, roots, readers, *jobs[j].second); });
  return tested;
}

// The clips of a pending minute against their tests, in clip order: false
// when a clip outside the roots or without telemetry drops the minute (its
// later clips' cameras then go unread). Throws for malformed input and for
// the first clip whose test threw.
bool take_clips(const Json& minute, std::vector<TestedClip>& tested, MinuteWork& m, Counts& counts) {
  const Json& clips = require_key(minute, "clips", "a pending minute");
  if (!clips.is_array()) throw TypeError(std::string("clips must be a list, not ") + py_type_name(clips));
  bool invalid = false;
  for (size_t k = 0; k < clips.size(); ++k) {
    const Json& clip = clips[k];
    require_text(require_key(clip, "path", "a clip"), "path");
    TestedClip& t = tested[k];
    if (t.state == TestedClip::State::Threw) std::rethrow_exception(t.error);
    if (t.state == TestedClip::State::Invalid) {
      invalid = true;
      continue;
    }
    if (t.state == TestedClip::State::NoSei) {
      invalid = true;
      ++counts.no_valid_sei;
      continue;
    }
    m.cameras.push_back(require_text(require_key(clip, "camera", "a clip"), "camera"));
    m.clips.push_back(&t);
  }
  if (invalid) ++counts.dropped;
  return !invalid;
}

// The ladder for a minute whose clips all carry telemetry. Throws for a
// malformed minute, a limit that is no number, or an eligible minute whose
// stem would name a file outside the staging folder.
void judge(const Json& minute, const Limits& limits, MinuteWork& m) {
  m.kept = true;
  m.stem = require_text(require_key(minute, "stem", "a pending minute"), "stem");
  m.ts = require_key(minute, "ts", "a pending minute");
  if (m.clips.empty()) throw ValueError("minute " + quoted_repr(m.stem) + " has no clips");
  // The GPS source: the last clip labelled exactly "front", else the first.
  for (size_t k = 0; k < m.clips.size(); ++k)
    if (m.cameras[k] == "front") m.gps_source = k;
  m.verdict = judge_minute(m.stem, m.clips[m.gps_source]->messages, limits);
  if (m.verdict.eligible && (m.stem.find('/') != std::string::npos || m.stem.find('\0') != std::string::npos))
    throw ValueError("minute stem is not a plain file name: " + quoted_repr(m.stem));
}

// The minute's points for the day logs, its GPS source starting at `ts`.
std::vector<TripPoint> trip_points(const MinuteWork& m) {
  const Number start = Number::of(m.ts);
  if (!start.is_number || m.ts.is_boolean())
    throw TypeError(std::string("ts must be a number, not ") + start.type_name);
  return sample_trip_points({ClipTelemetry{start.as_double(), m.clips[m.gps_source]->messages}});
}

// Phase 2: the ladder, minute by minute, stopping at the first failure.
LadderStop run_ladder(const Json& minutes, size_t first, std::vector<std::vector<TestedClip>>& tested,
                      const Limits& limits, std::vector<MinuteWork>& work, Counts& counts) {
  for (size_t i = 0; i < work.size(); ++i) {
    MinuteWork& m = work[i];
    const Json& minute = minutes[first + i];
    try {
      if (!take_clips(minute, tested[i], m, counts)) continue;
      judge(minute, limits, m);
    } catch (...) {
      return {std::current_exception(), i, false};
    }
    try {
      m.points = trip_points(m);
    } catch (...) {
      return {std::current_exception(), i, true};
    }
  }
  return {};
}

// Phase 3: the files of the eligible minutes before `until`, clips on
// several threads, then each minute's fusion once its clips are written.
void write_files(std::vector<MinuteWork>& work, size_t until, const std::string& staging) {
  std::vector<std::pair<MinuteWork*, size_t>> clip_tasks;
  std::vector<MinuteWork*> fuse_tasks;
  for (size_t i = 0; i < until; ++i) {
    MinuteWork& m = work[i];
    if (!m.kept || !m.verdict.eligible) continue;
    m.files.assign(m.clips.size(), ClipFiles{});
    for (size_t k = 0; k < m.clips.size(); ++k) clip_tasks.emplace_back(&m, k);
    fuse_tasks.push_back(&m);
  }
  run_parallel(clip_tasks.size(), [&](size_t j) {
    auto [m, k] = clip_tasks[j];
    try {
      write_clip_files(*m, k, staging, m->files[k]);
    } catch (...) {
      m->files[k].error = std::current_exception();
    }
  });
  run_parallel(fuse_tasks.size(), [&](size_t j) {
    MinuteWork& m = *fuse_tasks[j];
    for (const auto& f : m.files)
      if (f.error) return;  // the minute failed before its fusion
    try {
      write_fused_file(m, staging);
    } catch (...) {
      m.fuse_error = std::current_exception();
    }
  });
}

// Phase 4: the minutes before `until` gathered in order; the first failure
// in that order, a file's or the ladder's, is thrown.
void gather(std::vector<MinuteWork>& work, size_t until, const LadderStop& stop, Totals& totals) {
  for (size_t i = 0; i < until; ++i) {
    MinuteWork& m = work[i];
    if (!m.kept) continue;
    if (m.verdict.eligible) {
      for (const auto& f : m.files)
        if (f.error) std::rethrow_exception(f.error);
      if (m.fuse_error) std::rethrow_exception(m.fuse_error);
    }
    if (stop.error && i == stop.at) break;
    totals.verdicts.push_back(verdict_json(m.verdict));
    if (m.verdict.eligible) {
      for (size_t k = 0; k < m.files.size(); ++k)
        totals.clips.push_back(item_json(m.files[k].clip, "recent", m, &m.cameras[k]));
      for (size_t k = 0; k < m.files.size(); ++k)
        totals.sei.push_back(item_json(m.files[k].sei, "sei", m, &m.cameras[k]));
      Json fused = item_json(m.fused, "fused_sei", m, nullptr);
      fused["cameras"] = Json(m.cameras);
      totals.fused.push_back(std::move(fused));
    }
    totals.points.insert(totals.points.end(), m.points.begin(), m.points.end());
  }
  if (stop.error) std::rethrow_exception(stop.error);
}

// One window of minutes, in the four phases above. The first failure in
// minute and clip order is thrown after the minutes before it are done.
void prepare_window(const Json& minutes, size_t first, size_t count, const std::vector<std::string>& roots,
                    const std::string& staging, const Limits& limits, DeviceReaders& readers, Totals& totals) {
  std::vector<std::vector<TestedClip>> tested = test_clips(minutes, first, count, roots, readers);
  std::vector<MinuteWork> work(count);
  Counts counts;
  const LadderStop stop = run_ladder(minutes, first, tested, limits, work, counts);
  const size_t until = stop.write_until(count);
  write_files(work, until, staging);
  gather(work, until, stop, totals);
  totals.no_valid_sei += counts.no_valid_sei;
  totals.dropped += counts.dropped;
}

}  // namespace

void detail::set_prepare_threads(unsigned n) { g_prepare_threads.store(n); }

unsigned detail::prepare_thread_count() { return prepare_threads(); }

void detail::set_readers_per_device(unsigned n) { g_readers_per_device.store(n); }

const std::string& staging_dir() {
  static const std::string dir = join_path(data_dir(), "upload_staging");
  return dir;
}

std::string sha256_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) throw OsError(errno, "", path);
  return hash_fd(fd.get(), path).first;
}

Json prepare_upload_set(const Json& minutes, const std::vector<std::string>& roots, const Json& staging,
                        const Json& thresholds) {
  std::string folder;
  if (staging.is_string() && !staging.get<std::string>().empty())
    folder = staging.get<std::string>();
  else if (staging.is_null() || staging.is_string())
    folder = staging_dir();
  else
    throw TypeError(std::string("staging_dir must be text, not ") + py_type_name(staging));
  // The folder itself: a link in its place would send every generated file
  // elsewhere.
  make_data_folder(folder, 0777);
  const Limits limits = read_limits(thresholds);
  if (!minutes.is_array()) throw TypeError(std::string("minutes must be a list, not ") + py_type_name(minutes));

  // Windows of a few minutes bound the telemetry held in memory at once.
  const size_t window = std::max<size_t>(2, prepare_threads());
  Totals totals;
  // One gate per device for the whole process: preparations that run at the
  // same time on one drive share its readers too.
  static DeviceReaders readers;
  for (size_t first = 0; first < minutes.size(); first += window)
    prepare_window(minutes, first, std::min(window, minutes.size() - first), roots, folder, limits, readers, totals);

  std::stable_sort(totals.points.begin(), totals.points.end(),
                   [](const TripPoint& a, const TripPoint& b) { return a.time < b.time; });
  Json gps = Json::array();
  for (const auto& path : write_day_gps_logs(totals.points, folder)) {
    const std::string name = base_name(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) throw OsError(errno, "", path);
    // Size and hash from one reading of the same file.
    const auto [hash, size] = hash_fd(fd.get(), path);
    const auto day = parse_date(std::string_view(name).substr(0, std::min<size_t>(10, name.size())));
    if (!day) throw ValueError("day log name does not start with a date: " + quoted_repr(name));
    Json item = eligible_item(name, path, size, "gps", local_to_epoch(*day));
    item["hash"] = hash;
    gps.push_back(std::move(item));
  }

  Json out = Json::object();
  out["clips"] = std::move(totals.clips);
  out["sei"] = std::move(totals.sei);
  out["fused"] = std::move(totals.fused);
  out["gps"] = std::move(gps);
  out["no_valid_sei"] = totals.no_valid_sei;
  out["dropped_minutes"] = totals.dropped;
  out["verdicts"] = std::move(totals.verdicts);
  return out;
}

}  // namespace tyndle
