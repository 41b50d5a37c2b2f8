// Outbound HTTP(S) through libcurl, and the TLS client settings that every
// request of the program shares.
//
// TlsClientContext is built once from a PEM bundle of root certificates and
// never changes: its bytes, read and checked when it is built, are the only
// trust anchors of a request (the operating system's store, SSL_CERT_FILE and
// SSL_CERT_DIR are never consulted); the peer's chain and host name are always
// verified.
//
// http_put sends one PUT over HTTP/1.1: protocols limited to http and https, no
// redirect followed, no "Expect:" header, proxies from the standard environment
// variables (http_proxy, https_proxy, all_proxy, no_proxy). The body is pulled
// from a source block by block and always goes out with the given
// Content-Length, never chunked. Each blocking network step (connecting,
// sending one block, waiting for the answer) may take `io_timeout`; a slow but
// steady transfer is never cut off. Only the answer's status line is used:
// once the request body is complete, the end of the answer's headers ends the
// exchange and its body is never read.
//
// http_get opens one GET over HTTP/1.1 whose body the caller then reads piece
// by piece: https only, redirects followed at most 5 times and only to https
// (never down to http), the body delivered exactly as sent (no content
// decoding), proxies from the environment as for http_put, and no header of
// the program's own beyond the request's. Each wait for the server
// (connecting, the response head, each later read) may take the response's
// current timeout, which can be changed while the response is open. A final
// status outside 200..299 is an error.
//
// Thread-safety: a TlsClientContext is immutable and may be shared by any
// number of threads; http_put and http_get may run on any number of threads
// at once; one HttpResponse belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace tyndle {

class TlsClientContext {
 public:
  // Reads and checks the bundle. Throws OsError when it cannot be read and
  // ValueError when it holds no certificate.
  static std::shared_ptr<const TlsClientContext> from_file(const std::string& ca_bundle_path);

  const std::string& ca_bundle_path() const { return path_; }
  const std::string& pem() const { return pem_; }
  int certificate_count() const { return count_; }

  TlsClientContext(std::string path, std::string pem, int count)
      : path_(std::move(path)), pem_(std::move(pem)), count_(count) {}

 private:
  std::string path_;
  std::string pem_;
  int count_;
};

// Fills `buf` with at most `n` bytes of the body and answers how many; 0 ends
// the body. Throws to abandon the request.
using BodySource = std::function<size_t(char* buf, size_t n)>;

struct PutRequest {
  std::string url;                   // used as given (no dot-segment removal)
  std::vector<std::string> headers;  // "Name: value"
  std::uint64_t content_length = 0;  // the body source must give exactly these bytes
  BodySource body;
  // Polled while the body is being sent, also while the peer reads nothing;
  // true drops the connection. Not consulted once the body is complete.
  std::function<bool()> abort_sending;
  std::chrono::seconds io_timeout{1200};
  std::size_t buffer_size = 64 * 1024;  // largest block asked of the source
};

struct PutResult {
  bool answered = false;  // a final status line and its headers arrived
  int status = 0;
  std::string reason;             // the status line's reason phrase
  bool aborted = false;           // abort_sending answered true
  std::exception_ptr body_error;  // what the body source threw
  std::string error;              // transport failure text when !answered
  std::uint64_t body_bytes_sent = 0;
};

// Sends the request; never throws for network, TLS or HTTP failures (they are
// in the result). Throws std::bad_alloc, or Error when libcurl cannot be set up.
PutResult http_put(const PutRequest& request, const TlsClientContext& tls);

// A final response status outside 200..299: "HTTP Error <status>: <reason>".
class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, const std::string& reason)
      : Error("HTTP Error " + std::to_string(status) + ": " + reason), status_(status) {}
  const char* kind() const noexcept override { return "HTTPError"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A transport failure: the URL, name resolution, connection, TLS
// verification, a redirect refused, a body cut short.
class NetworkError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "NetworkError"; }
};

// A response whose Content-Length header is no length.
class BadContentLengthError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// A wait for the server that lasted longer than the current timeout.
class HttpTimeoutError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TimeoutError"; }
};

// How long a GET waits for the server when its request names no time: an
// answer that moves nothing for a minute is taken for lost.
inline constexpr std::chrono::milliseconds kDefaultGetTimeout{60000};

struct GetRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout = kDefaultGetTimeout;
  // When set, the final response head must be complete by then, however
  // steadily the server trickles it.
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
};

// An open response: its head has arrived, its body is read with read().
// Destroying it closes the connection.
class HttpResponse {
 public:
  struct State;
  explicit HttpResponse(std::unique_ptr<State> state);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const;
  // The first header of that name, case ignored, its value trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // Bounds every later wait for incoming bytes.
  void set_timeout(std::chrono::milliseconds timeout);
  // At most `n` (n > 0) body bytes, as soon as any are there; empty once the
  // body has ended. Throws HttpTimeoutError when nothing arrives within the
  // timeout, NetworkError when the transfer fails.
  std::string read(std::size_t n);

 private:
  std::unique_ptr<State> state_;
};

// Opens the request and waits for the final response head (at most 100
// header lines and 64 KiB per response). Throws
// HttpStatusError, HttpTimeoutError or NetworkError; Error when libcurl
// cannot be set up.
std::unique_ptr<HttpResponse> http_get(const GetRequest& request, const TlsClientContext& tls);

}  // namespace tyndle
