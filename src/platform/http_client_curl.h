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
// Thread-safety: a TlsClientContext is immutable and may be shared by any
// number of threads; http_put may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tyndle::platform {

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

}  // namespace tyndle::platform
