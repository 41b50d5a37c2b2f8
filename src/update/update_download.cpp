/*
 * Streams one artifact into updates/<name>.part while hashing it, then renames it to <name> only
 * after the byte count and SHA-256 digest both match the signed values. download checks the name
 * and the signed size before any request, then fetch_into opens the request, checks any
 * Content-Length and reads chunks under one total deadline and a per-wait idle time-out. Each
 * chunk goes to PartFile and to the Sha256 context before on_progress hears of it. When fetch_into
 * throws, download unlinks the partial file and rethrows the same exception.
 */
#include "update/update_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>

#include "util/atomic_file.h"
#include "util/basics.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace {

// The whole name is scanned and any bad byte clears ok; NUL counts as a control byte because it is
// below 0x20.
void check_name(const std::string& name) {
  bool ok = !name.empty() && name != "." && name != "..";
  for (const char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ok = false;
  if (!ok) throw UpdateError("artifact file name is not usable: " + quoted_repr(name));
}

// size: an integer (never a boolean) from 1 to MAX_ARTIFACT_BYTES.
std::int64_t signed_size(const nlohmann::json& size) {
  // The cap is passed as uint64 so 2^31 fits; a value in range is read unsigned and narrowed to
  // int64 without loss.
  if (!update_detail::integer_in(size, 1, static_cast<std::uint64_t>(MAX_ARTIFACT_BYTES)))
    throw UpdateError("artifact has an invalid signed size");
  return static_cast<std::int64_t>(size.get<std::uint64_t>());
}

// A decimal integer with an optional sign and surrounding white space, as
// its canonical digits ("-0" is "0"); none when it is not one.
std::optional<std::string> parse_decimal(std::string_view v) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  bool negative = false;
  // Example: " +007 " trims to "+007", drops the sign and strips the zeros to "7"; "-000" becomes
  // "0" with no sign.
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // A lone sign, or a value of only white space, is no number.
  if (v.empty()) return std::nullopt;
  for (const char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  if (v == "0") negative = false;
  std::string out(negative ? 1 : 0, '-');
  out.append(v.data(), v.size());
  return out;
}

void check_content_length(const HttpResponse& response, std::int64_t size) {
  const auto header = response.header("Content-Length");
  // A missing or empty header is accepted; the read loop still holds the body to the signed size.
  if (!header || header->empty()) return;
  const auto value = parse_decimal(*header);
  if (!value) throw UpdateError("invalid artifact Content-Length");
  // Canonical digit strings are compared, so a huge header value cannot overflow an integer;
  // "00100" matches a size of 100.
  if (*value != std::to_string(size))
    throw UpdateError("artifact Content-Length " + *value + " does not match signed size " + std::to_string(size));
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw Error("SHA-256 failed");
  }
  // Finalizes the digest context, so hex is meant to be called once per Sha256.
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1 || len != sizeof md) throw Error("SHA-256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : md) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

class PartFile {
 public:
  explicit PartFile(const std::string& path) : path_(path) {
    // A link, a FIFO or a device in its place is neither followed nor waited on.
    DataFileHandle file = open_data_file(path, DataFileAccess::Replace, 0600);
    if (file.status != DataFileStatus::Ok) throw OsError(file.error, "cannot open the partial download", path);
    fd_ = file.fd.release();
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(std::string_view bytes) {
    if (!write_all(fd_, bytes)) throw OsError(errno, "cannot write the partial download", path_);
  }
  // Closing is separate from the destructor so that an error reported by close throws before the
  // rename.
  void close() {
    const int fd = fd_;
    // Cleared before the close so that the destructor never closes the descriptor again, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) throw OsError(errno, "cannot write the partial download", path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Steps from opening the request to the rename; the caller deletes the
// partial file when this throws.
std::int64_t fetch_into(const std::string& url, const std::string& sha256, std::int64_t size, const std::string& part,
                        const std::string& final_path, const DownloadProgress& on_progress, const UpdateDeps& deps) {
  const auto past_deadline = [] { return UpdateError("artifact download exceeded its total deadline"); };
  Sha256 digest;
  std::int64_t done = 0;
  const double deadline = update_detail::monotonic(deps) + deps.download_timeout;

  GetRequest request;
  request.url = url;
  request.headers = {"User-Agent: Tyndle"};
  // The open waits at most the idle time-out, but never longer than the whole download may take.
  const double open_timeout = std::min(deps.download_idle_timeout, deps.download_timeout);
  request.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(open_timeout * 1000.0)));
  std::unique_ptr<HttpResponse> response;
  try {
    response = http_get(request, *update_detail::tls(deps));
  } catch (const BadContentLengthError&) {
    throw UpdateError("invalid artifact Content-Length");
  }
  check_content_length(*response, size);

  PartFile file(part);
  for (;;) {
    const double left = deadline - update_detail::monotonic(deps);
    if (left <= 0) throw past_deadline();
    set_response_timeout(*response, std::min(deps.download_idle_timeout, left));
    // Asking for one byte more than is still expected makes an oversized body visible without ever
    // reading more than size + 1 bytes; with size 10 and done 10, want is 1.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - done + 1));
    const std::string chunk = response->read(want);
    // Checked again after the read, since a wait may end after the deadline has passed.
    if (update_detail::monotonic(deps) > deadline) throw past_deadline();
    if (chunk.empty()) break;
    done += static_cast<std::int64_t>(chunk.size());
    if (done > size) throw UpdateError("artifact exceeded its signed size");
    file.write(chunk);
    digest.update(chunk);
    if (on_progress) on_progress(done, size);
  }
  file.close();
  response.reset();

  // An empty read ends the loop, so a body that stops early is caught here.
  if (done != size)
    throw UpdateError("artifact ended at " + std::to_string(done) + " bytes, expected signed size " +
                      std::to_string(size));
  const std::string got = digest.hex();
  // The expected digest is lowered first; got is always lowercase hex.
  if (ascii_lower(sha256) != got) throw UpdateError("SHA-256 mismatch: expected " + sha256 + ", got " + got);
  // rename replaces a previous file of the same name.
  if (::rename(part.c_str(), final_path.c_str()) != 0)
    throw OsError(errno, "cannot move the verified download into place", final_path);
  return done;
}

}  // namespace

std::string artifact_name(const std::string& url) {
  const std::string before_query = url.substr(0, url.find('?'));
  const size_t slash = before_query.rfind('/');
  return slash == std::string::npos ? before_query : before_query.substr(slash + 1);
}

std::string download(const std::string& url, const std::string& sha256, const nlohmann::json& size,
                     const DownloadProgress& on_progress, const UpdateDeps& deps) {
  const std::string dir = update_detail::data_dir(deps) + "/updates";
  // The folder itself, not a link that leads elsewhere.
  make_data_folder(dir, 0700);
  const std::string name = artifact_name(url);
  check_name(name);
  const std::string final_path = dir + "/" + name;
  const std::string part = final_path + ".part";
  // Validated before fetch_into, so an invalid size fails before any request and leaves no partial
  // file.
  const std::int64_t expected = signed_size(size);

  std::int64_t done = 0;
  try {
    done = fetch_into(url, sha256, expected, part, final_path, on_progress, deps);
  } catch (...) {
    // A failure to delete never replaces the error that made us delete.
    ::unlink(part.c_str());
    throw;
  }
  update_detail::log(deps, "downloaded " + name + " (" + std::to_string(done) + " bytes, hash verified)");
  return final_path;
}

}  // namespace tyndle
