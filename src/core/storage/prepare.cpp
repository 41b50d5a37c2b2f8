// The preparation of the upload set: each clip read once for its telemetry
// and hash, the eligibility ladder, and the SEI, fused and day GPS files
// written into the staging folder.
#include "core/storage/prepare.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "core/paths.h"
#include "core/storage/containment.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/fusion.h"
#include "core/storage/listing.h"
#include "core/storage/local_time.h"
#include "core/storage/sei.h"
#include "platform/cpu_usage_linux.h"
#include "util/atomic_file.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle::core::storage {

namespace {

constexpr size_t kHashChunk = 1048576;

// Python's type names, as the page's errors name them.
const char* py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    default:
      return "dict";
  }
}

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

// A number as Python compares it: booleans are 0 and 1, integers exact.
struct Number {
  bool integral = true;
  std::int64_t i = 0;
  double d = 0;
};

std::optional<Number> as_number(const Json& v) {
  if (v.is_boolean()) return Number{true, v.get<bool>() ? 1 : 0, 0};
  if (v.is_number_integer()) return Number{true, v.get<std::int64_t>(), 0};
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Number{true, static_cast<std::int64_t>(u), 0};
    return Number{false, 0, static_cast<double>(u)};
  }
  if (v.is_number_float()) return Number{false, 0, v.get<double>()};
  return std::nullopt;
}

// lhs <op> rhs for the ladder's comparisons; a limit that is no number fails
// the comparison with a type error, as the page's own rules would.
bool compare(const Json& lhs, const char* op, const Json& rhs) {
  const auto a = as_number(lhs);
  const auto b = as_number(rhs);
  if (!a || !b)
    throw TypeError(std::string("'") + op + "' not supported between instances of '" + py_type_name(lhs) + "' and '" +
                    py_type_name(rhs) + "'");
  const std::string o = op;
  if (a->integral && b->integral) {
    if (o == ">=") return a->i >= b->i;
    if (o == "<") return a->i < b->i;
    return a->i <= b->i;
  }
  const double x = a->integral ? static_cast<double>(a->i) : a->d;
  const double y = b->integral ? static_cast<double>(b->i) : b->d;
  if (o == ">=") return x >= y;
  if (o == "<") return x < y;
  return x <= y;
}

// Code points [from, to) of UTF-8 text (bytes for text that is not UTF-8).
std::string code_point_slice(const std::string& s, size_t from, size_t to) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(s.size());
  const size_t n = starts.size() - 1;
  from = std::min(from, n);
  to = std::min(to, n);
  if (from >= to) return {};
  return s.substr(starts[from], starts[to] - starts[from]);
}

// int() of a short text: surrounding blanks and a sign allowed.
int parse_hour(const std::string& stem) {
  const std::string text = code_point_slice(stem, 11, 13);
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  bool neg = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) neg = text[b++] == '-';
  if (b == e) throw ValueError("invalid literal for int() with base 10: " + quoted_repr(text));
  int v = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9')
      throw ValueError("invalid literal for int() with base 10: " + quoted_repr(text));
    v = v * 10 + (text[i] - '0');
  }
  return neg ? -v : v;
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

std::string sha256_hex_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::atomic<unsigned> g_prepare_threads{0};

// One thread per CPU that this process may use: under taskset or a cpuset
// more threads would only take turns on the same CPUs.
unsigned prepare_threads() {
  const unsigned set = g_prepare_threads.load();
  return set != 0 ? set : static_cast<unsigned>(platform::usable_cpu_count());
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

struct Limits {
  Json min_speed, max_speed, night_start, night_end, min_rows;
};

Limits read_limits(const Json& thresholds) {
  Limits l{MIN_SPEED_KMH, MAX_SPEED_KMH, NIGHT_START_TIME, NIGHT_END_TIME, MIN_SEI_ROWS_PER_MINUTE};
  if (thresholds.is_null()) return l;
  if (!thresholds.is_object())
    throw TypeError(std::string("thresholds must be an object, not ") + py_type_name(thresholds));
  // A present key is used as sent, null included.
  auto take = [&](const char* key, Json& slot) {
    const auto it = thresholds.find(key);
    if (it != thresholds.end()) slot = *it;
  };
  take("min_speed_kmh", l.min_speed);
  take("max_speed_kmh", l.max_speed);
  take("night_start_time", l.night_start);
  take("night_end_time", l.night_end);
  take("min_sei_rows_per_minute", l.min_rows);
  return l;
}

struct MinuteWork {
  bool kept = false;
  bool eligible = false;
  std::string stem;
  Json ts;
  std::vector<const TestedClip*> clips;  // the extracted clips, in clip order
  std::vector<std::string> cameras;
  Json verdict;
  std::vector<TripPoint> points;
  // Written files of an eligible minute.
  std::vector<Json> clip_items, sei_items;
  std::vector<std::exception_ptr> clip_errors;
  std::vector<std::string> sei_bytes;
  Json fused_item;
  std::exception_ptr fuse_error;
};

// The work of one eligible clip: its hash, its SEI CSV written whole.
void write_clip_files(const MinuteWork& m, size_t k, const std::string& staging, Json& clip_item, Json& sei_item,
                      std::string& csv_bytes) {
  const TestedClip& c = *m.clips[k];
  const std::string name = base_name(c.resolved);
  // The hash came with the telemetry; a read that failed outside the bytes
  // the telemetry needed fails the call only now that the hash is wanted.
  if (c.hash.empty()) throw OsError(c.read_errno, "", c.resolved);
  const std::string& clip_hash = c.hash;
  clip_item = eligible_item(name, c.resolved, c.size, "recent", 0);
  clip_item["ts"] = m.ts;
  clip_item["minute"] = m.stem;
  clip_item["camera"] = m.cameras[k];
  clip_item["hash"] = clip_hash;

  const std::string csv_name = stem_of(name) + ".sei";
  const std::string csv_path = join_path(staging, csv_name);
  // Size, hash and the fusion input all come from the bytes written, so a
  // concurrent preparation replacing the file cannot mix two versions.
  csv_bytes = detail::sei_csv_text(c.messages);
  write_file_atomic(csv_path, csv_bytes);
  sei_item = eligible_item(csv_name, csv_path, static_cast<std::int64_t>(csv_bytes.size()), "sei", 0);
  sei_item["ts"] = m.ts;
  sei_item["minute"] = m.stem;
  sei_item["camera"] = m.cameras[k];
  sei_item["hash"] = sha256_hex_of(csv_bytes);
}

void write_fused_file(MinuteWork& m, const std::string& staging) {
  std::vector<SeiInput> inputs;
  inputs.reserve(m.clips.size());
  for (size_t k = 0; k < m.clips.size(); ++k) inputs.push_back(SeiInput{m.cameras[k], std::move(m.sei_bytes[k])});
  const FusedSei fused = fuse_sei_files(inputs);
  const std::string& bytes = fused.data;
  const std::string& digest = fused.sha256;
  const std::string name = m.stem + ".fused.sei";
  const std::string path = join_path(staging, name);
  write_file_atomic(path, bytes);
  m.fused_item = eligible_item(name, path, static_cast<std::int64_t>(bytes.size()), "fused_sei", 0);
  m.fused_item["ts"] = m.ts;
  m.fused_item["minute"] = m.stem;
  m.fused_item["hash"] = digest;
  Json cameras = Json::array();
  for (const auto& cam : m.cameras) cameras.push_back(cam);
  m.fused_item["cameras"] = std::move(cameras);
}

struct Totals {
  Json clips = Json::array(), sei = Json::array(), fused = Json::array(), verdicts = Json::array();
  std::int64_t no_valid_sei = 0, dropped = 0;
  std::vector<TripPoint> points;
};

// One window of minutes: their clips tested on several threads, the ladder
// applied in order, the eligible minutes' files written on several threads,
// then everything gathered in order. The first failure in minute and clip
// order is thrown after the minutes before it are done.
void prepare_window(const Json& minutes, size_t first, size_t count, const std::vector<std::string>& roots,
                    const std::string& staging, const Limits& limits, DeviceReaders& readers, Totals& totals) {
  // 1. Test every well-formed clip (malformed input fails below, in order).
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

  // 2. The ladder, minute by minute, stopping at the first failure.
  std::vector<MinuteWork> work(count);
  std::exception_ptr stop_error;
  size_t stop_at = count;         // the minute whose step failed
  bool stop_after_files = false;  // failed after that minute's files were due
  std::int64_t no_valid_sei = 0, dropped = 0;
  for (size_t i = 0; i < count && !stop_error; ++i) {
    MinuteWork& m = work[i];
    try {
      const Json& minute = minutes[first + i];
      const Json& clips = require_key(minute, "clips", "a pending minute");
      if (!clips.is_array()) throw TypeError(std::string("clips must be a list, not ") + py_type_name(clips));
      bool invalid = false;
      for (size_t k = 0; k < clips.size(); ++k) {
        const Json& clip = clips[k];
        require_text(require_key(clip, "path", "a clip"), "path");
        TestedClip& t = tested[i][k];
        if (t.state == TestedClip::State::Threw) std::rethrow_exception(t.error);
        if (t.state == TestedClip::State::Invalid) {
          invalid = true;
          continue;
        }
        if (t.state == TestedClip::State::NoSei) {
          invalid = true;
          ++no_valid_sei;
          continue;
        }
        m.cameras.push_back(require_text(require_key(clip, "camera", "a clip"), "camera"));
        m.clips.push_back(&t);
      }
      if (invalid) {
        ++dropped;
        continue;
      }
      m.kept = true;
      m.stem = require_text(require_key(minute, "stem", "a pending minute"), "stem");
      m.ts = require_key(minute, "ts", "a pending minute");
      if (m.clips.empty()) throw ValueError("minute " + quoted_repr(m.stem) + " has no clips");

      // The GPS source: the last clip labelled exactly "front", else the first.
      size_t source = 0;
      for (size_t k = 0; k < m.clips.size(); ++k)
        if (m.cameras[k] == "front") source = k;
      const std::vector<SeiMetadata>& gps = m.clips[source]->messages;
      const std::int64_t row_count = static_cast<std::int64_t>(gps.size());
      const std::vector<double> samples = speed_samples_kmh(gps);
      double sum = 0;
      for (double s : samples) sum += s;
      const double avg = samples.empty() ? 0.0 : round_half_even(sum / static_cast<double>(samples.size()), 2);
      const int hour = parse_hour(m.stem);

      bool night = compare(hour, ">=", limits.night_start);
      if (!night) night = compare(hour, "<", limits.night_end);
      bool eligible = compare(row_count, ">=", limits.min_rows);
      if (eligible) eligible = !night;
      if (eligible) eligible = compare(limits.min_speed, "<=", avg);
      if (eligible) eligible = compare(avg, "<=", limits.max_speed);
      m.eligible = eligible;

      Json samples_json = Json::array();
      for (double s : samples) samples_json.push_back(s);
      m.verdict = Json::object();
      m.verdict["minute"] = m.stem;
      m.verdict["eligible"] = eligible;
      m.verdict["row_count"] = row_count;
      m.verdict["samples_kmh"] = std::move(samples_json);
      m.verdict["avg_speed_kmh"] = avg;
      m.verdict["hour"] = hour;

      if (eligible && (m.stem.find('/') != std::string::npos || m.stem.find('\0') != std::string::npos))
        throw ValueError("minute stem is not a plain file name: " + quoted_repr(m.stem));

      try {
        if (!as_number(m.ts) || m.ts.is_boolean())
          throw TypeError(std::string("ts must be a number, not ") + py_type_name(m.ts));
        const Number n = *as_number(m.ts);
        const double start = n.integral ? static_cast<double>(n.i) : n.d;
        m.points = sample_trip_points({ClipTelemetry{start, gps}});
      } catch (...) {
        stop_after_files = true;
        throw;
      }
    } catch (...) {
      stop_error = std::current_exception();
      stop_at = i;
    }
  }

  // 3. The files of the eligible minutes up to the failure, if any.
  const size_t write_until = stop_error ? (stop_after_files ? stop_at + 1 : stop_at) : count;
  std::vector<std::pair<MinuteWork*, size_t>> clip_tasks;
  std::vector<MinuteWork*> fuse_tasks;
  for (size_t i = 0; i < write_until; ++i) {
    MinuteWork& m = work[i];
    if (!m.kept || !m.eligible) continue;
    const size_t n = m.clips.size();
    m.clip_items.assign(n, Json());
    m.sei_items.assign(n, Json());
    m.sei_bytes.assign(n, std::string());
    m.clip_errors.assign(n, nullptr);
    for (size_t k = 0; k < n; ++k) clip_tasks.emplace_back(&m, k);
    fuse_tasks.push_back(&m);
  }
  run_parallel(clip_tasks.size(), [&](size_t j) {
    auto [m, k] = clip_tasks[j];
    try {
      write_clip_files(*m, k, staging, m->clip_items[k], m->sei_items[k], m->sei_bytes[k]);
    } catch (...) {
      m->clip_errors[k] = std::current_exception();
    }
  });
  run_parallel(fuse_tasks.size(), [&](size_t j) {
    MinuteWork& m = *fuse_tasks[j];
    for (const auto& e : m.clip_errors)
      if (e) return;  // the minute failed before its fusion
    try {
      write_fused_file(m, staging);
    } catch (...) {
      m.fuse_error = std::current_exception();
    }
  });

  // 4. Gather in order; the first failure in that order is the call's.
  for (size_t i = 0; i < write_until; ++i) {
    MinuteWork& m = work[i];
    if (!m.kept) continue;
    if (m.eligible) {
      for (const auto& e : m.clip_errors)
        if (e) std::rethrow_exception(e);
      if (m.fuse_error) std::rethrow_exception(m.fuse_error);
    }
    if (stop_error && i == stop_at) break;
    totals.verdicts.push_back(std::move(m.verdict));
    if (m.eligible) {
      for (auto& item : m.clip_items) totals.clips.push_back(std::move(item));
      for (auto& item : m.sei_items) totals.sei.push_back(std::move(item));
      totals.fused.push_back(std::move(m.fused_item));
    }
    totals.points.insert(totals.points.end(), m.points.begin(), m.points.end());
  }
  if (stop_error) std::rethrow_exception(stop_error);
  totals.no_valid_sei += no_valid_sei;
  totals.dropped += dropped;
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

}  // namespace tyndle::core::storage
