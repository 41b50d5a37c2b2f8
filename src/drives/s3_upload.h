// The presigned upload: one file's bytes sent with a single HTTP PUT to a URL
// that the page got from the backend, behind the containment check, a CPU
// gate and the shared upload cancel flag, over the program's one TLS client
// context (shell/tls). This module also reports the physical core count.
//
// The body is streamed from the opened file, never held whole in memory: the
// bytes sent and the Content-Length are the file's as it was opened, and a
// file that changes size while it is sent fails the upload before its last
// byte goes out. The cancel flag is tested before anything else, at every
// pass of the CPU gate (a set wakes the gate's wait at once), before every
// body block, when the body reports its end and, about every tenth of a
// second, while a stalled peer reads nothing; once the body is complete a
// cancel no longer matters and the server's answer decides.
//
// Thread-safety: upload_file runs on any number of threads at once; they
// share only the cancel flag (only tested here) and the TLS context
// (immutable once built).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client_curl.h"
#include "shell/tls.h"
#include "util/errors.h"
#include "util/event.h"
#include "util/json.h"

namespace tyndle {

inline constexpr const char* UPLOAD_CANCELLED = "cancelled";
inline constexpr const char* UPLOAD_NOT_EXTERNAL = "path is not a regular file on an external drive";
inline constexpr const char* kUploadUrlControl = "upload URL holds a control character";
inline constexpr const char* kUploadUrlScheme = "upload URL does not start with http:// or https://";

struct UploadResult {
  bool ok = false;
  std::optional<std::string> reason;  // present only when !ok

  // {"ok": true} or {"ok": false, "reason": ...}
  Json to_json() const;
};

// What upload_file uses of the machine; the defaults are the real ones.
struct UploadDeps {
  // System-wide CPU utilisation in percent over the given interval, blocking.
  std::function<double(std::chrono::milliseconds)> cpu_percent;
  // How long the CPU gate waits, or until the cancel flag is set, before it
  // measures again.
  std::chrono::milliseconds cpu_wait{500};
  // Trust for https URLs; null means ssl_context().
  std::shared_ptr<const TlsClientContext> tls;
  std::chrono::seconds io_timeout{1200};
};

// Uploads `path` to `presigned_url` when it is a regular file under one of
// `allowed_roots` (none when null or empty). Waits while the system-wide CPU
// utilisation, measured over 0.2 s, is above `cpu_limit` percent. Expected
// failures are results ("cancelled", UPLOAD_NOT_EXTERNAL, an unusable URL
// after the CPU gate and before the file is opened, "HTTP Error <status>:
// <reason phrase>", or the text of a file, network or TLS error); a failing
// CPU measurement or a path holding a NUL character throws.
UploadResult upload_file(const std::string& path, const std::string& presigned_url, const Event& cancel_event,
                         double cpu_limit = 60, std::optional<std::vector<std::string>> allowed_roots = std::nullopt,
                         const UploadDeps& deps = {});

// Why `url` cannot be used for an upload, or nullopt when it can: a NUL or
// any other control character (C0, DEL, C1) would cut or bend the request
// (kUploadUrlControl), and without an explicit http:// or https:// scheme
// (any letter case) the HTTP client would guess one (kUploadUrlScheme).
std::optional<std::string> unusable_upload_url(const std::string& url);

// Physical cores, else logical cores, else 4.
int cpu_core_count();
// The rule on given facts: a missing or non-positive count does not count.
int cpu_core_count(std::optional<int> physical, std::optional<int> logical);

namespace detail {

// Raised by the body source when the cancel flag is set; never escapes upload_file.
class Cancelled : public Error {
 public:
  Cancelled() : Error("") {}
  const char* kind() const noexcept override { return "Cancelled"; }
};

// The request body: the bytes of an opened regular file of `size` bytes, read
// from its current offset. Every read first tests the cancel flag. The read
// that hands out the last bytes first makes sure that the file holds no more,
// and the read after it reports the end; a file that is shorter or longer
// than `size` fails with ValueError.
class CancellableReader {
 public:
  CancellableReader(int fd, std::uint64_t size, const Event& cancel, std::string path);
  size_t read(char* buf, size_t n);

 private:
  void check_no_more();

  int fd_;
  std::uint64_t size_;
  std::uint64_t remaining_;
  bool end_checked_ = false;
  const Event& cancel_;
  std::string path_;
};

}  // namespace detail

}  // namespace tyndle
