/*
 * Implements the presigned PUT. upload_file checks, in order, the cancel flag, containment through
 * safe_external_path, the CPU gate and the URL, then opens the file beneath its root and streams
 * it as the body of http_put through CancellableReader. That reader is the only state shared
 * between upload_file and the HTTP client: it counts the bytes still owed against the size fstat
 * gave and probes the end before the last block leaves. Failures raised inside the try block
 * become failure results carrying their text, while a failing CPU measurement, outside that block,
 * propagates.
 */
#include "drives/s3_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "drives/containment.h"
#include "platform/cpu_usage_linux.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace {

// Window of each CPU sample; the measurement blocks this long, so one gate pass lasts at least
// this plus cpu_wait.
constexpr std::chrono::milliseconds CPU_SAMPLE{200};

UploadResult failed(std::string reason) { return UploadResult{false, std::move(reason)}; }

std::string changed_size(const std::string& path) {
  return "file changed size while it was being uploaded: " + quoted_repr(path);
}

bool starts_with_ascii_nocase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> unusable_upload_url(const std::string& url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // C0 controls (NUL included), DEL, and the C1 controls U+0080..U+009F as UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(url[i + 1]) <= 0x9F;
    // Controls are checked before the scheme, so a URL that fails both tests reports the control
    // character.
    if (c < 0x20 || c == 0x7F || c1) return std::string(kUploadUrlControl);
  }
  // The prefix must begin at the first byte: a leading space (0x20 is not a control) fails here.
  if (!starts_with_ascii_nocase(url, "http://") && !starts_with_ascii_nocase(url, "https://"))
    return std::string(kUploadUrlScheme);
  return std::nullopt;
}

namespace {}  // namespace

// value_or("") covers a failed result built without a reason; a success carries only ok.
Json UploadResult::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (!ok) j["reason"] = reason.value_or("");
  return j;
}

namespace detail {

// remaining_ starts at the full size and only read() lowers it; end_checked_ keeps the end probe
// to a single run.
CancellableReader::CancellableReader(int fd, std::uint64_t size, const Event& cancel, std::string path)
    : fd_(fd), size_(size), remaining_(size), cancel_(cancel), path_(std::move(path)) {}

// A one-byte read must hit end of file and a fresh fstat must still report size_; a 10-byte file
// grown to 12 returns a byte here and throws ValueError. EINTR is retried so a signal is not taken
// for an error.
void CancellableReader::check_no_more() {
  end_checked_ = true;
  char extra;
  for (;;) {
    const ssize_t n = ::read(fd_, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno, "", path_);
    if (n > 0) throw ValueError(changed_size(path_));
    break;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw OsError(errno, "", path_);
  if (static_cast<std::uint64_t>(st.st_size) != size_) throw ValueError(changed_size(path_));
}

// Example: size 10 and n 4 gives 4, 4, then 2, and that third call runs check_no_more before its 2
// bytes are returned; the fourth call returns 0. An end of file before remaining_ reaches 0 means
// the file shrank.
size_t CancellableReader::read(char* buf, size_t n) {
  if (cancel_.is_set()) throw Cancelled();
  if (remaining_ == 0) {
    if (!end_checked_) check_no_more();  // an empty file: nothing went out yet
    return 0;
  }
  // The request is capped at what the file still owes, so a larger buffer never reads past size_.
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(n, remaining_));
  size_t got = 0;
  while (got < want) {
    const ssize_t r = ::read(fd_, buf + got, want - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, "", path_);
    }
    if (r == 0) throw ValueError(changed_size(path_));
    got += static_cast<size_t>(r);
  }
  remaining_ -= got;
  // The last block must not leave before we know it is the last one.
  if (remaining_ == 0) check_no_more();
  return got;
}

}  // namespace detail

UploadResult upload_file(const std::string& path, const std::string& presigned_url, const Event& cancel_event,
                         double cpu_limit, std::optional<std::vector<std::string>> allowed_roots,
                         const UploadDeps& deps) {
  // Tested first, so a cancelled upload neither checks the path nor samples the CPU.
  if (cancel_event.is_set()) return failed(UPLOAD_CANCELLED);

  // Null and empty both become an empty root list, under which no path lies under any root.
  const std::vector<std::string> roots = allowed_roots.value_or(std::vector<std::string>{});
  const auto safe_path = safe_external_path(path, roots, true);
  if (!safe_path) return failed(UPLOAD_NOT_EXTERNAL);

  // The CPU gate. A failing measurement is not an upload failure: it throws.
  const auto measure = deps.cpu_percent ? deps.cpu_percent : [](std::chrono::milliseconds interval) {
    return system_cpu_percent(interval);
  };
  // Each pass blocks for one sample, then waits up to cpu_wait; a true answer from wait_for ends
  // the upload as cancelled.
  while (measure(CPU_SAMPLE) > cpu_limit) {
    if (cancel_event.is_set()) return failed(UPLOAD_CANCELLED);
    if (cancel_event.wait_for(deps.cpu_wait)) return failed(UPLOAD_CANCELLED);
  }

  // The URL is checked before the file is opened, so a URL that cannot be
  // used sends nothing. Its text never goes into the reason: it is signed.
  if (auto bad = unusable_upload_url(presigned_url)) return failed(std::move(*bad));

  try {
    // Opened from the root's descriptor without following any link, so a
    // component swapped for a link since the check fails here.
    UniqueFd fd = open_beneath_root(*safe_path, roots, OpenKind::RegularFile);
    // A null descriptor with EINVAL is reported as not external; any other errno becomes an
    // OsError, which the catch below turns into its text.
    if (!fd) {
      const int err = errno;
      if (err == EINVAL) return failed(UPLOAD_NOT_EXTERNAL);  // not a regular file any more
      throw OsError(err, "", *safe_path);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw OsError(errno, "", *safe_path);
    // Tested on the descriptor itself, so it describes the very file that will be read.
    if (!S_ISREG(st.st_mode)) return failed(UPLOAD_NOT_EXTERNAL);
    // This size fixes both Content-Length and the reader's count, so the server receives exactly
    // these bytes or the send fails.
    const auto size = static_cast<std::uint64_t>(st.st_size);

    detail::CancellableReader reader(fd.get(), size, cancel_event, *safe_path);
    PutRequest req;
    req.url = presigned_url;
    req.headers = {"Content-Type: application/octet-stream"};
    req.content_length = size;
    // Both lambdas capture by reference; reader and cancel_event outlive http_put, which returns
    // before this scope ends.
    req.body = [&reader](char* buf, size_t n) { return reader.read(buf, n); };
    req.abort_sending = [&cancel_event] { return cancel_event.is_set(); };
    req.io_timeout = deps.io_timeout;
    const auto tls = deps.tls ? deps.tls : ssl_context();

    // aborted is tested before body_error, so a send stopped by the flag reads as cancelled; a
    // rethrown body error (ValueError on a size change, OsError) is caught below and becomes its
    // text.
    const PutResult res = http_put(req, *tls);
    if (res.aborted) return failed(UPLOAD_CANCELLED);
    if (res.body_error) std::rethrow_exception(res.body_error);
    if (!res.answered) return failed(res.error);
    // Any 2xx succeeds; every other status is reported with its reason phrase.
    if (res.status >= 200 && res.status <= 299) return UploadResult{true, std::nullopt};
    return failed("HTTP Error " + std::to_string(res.status) + ": " + res.reason);
  } catch (const detail::Cancelled&) {
    return failed(UPLOAD_CANCELLED);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

// Example: physical 0 and logical 8 gives 8; both missing or zero gives 4.
int cpu_core_count(std::optional<int> physical, std::optional<int> logical) {
  if (physical && *physical > 0) return *physical;
  if (logical && *logical > 0) return *logical;
  return 4;
}

int cpu_core_count() { return cpu_core_count(physical_core_count(), logical_core_count()); }

}  // namespace tyndle
