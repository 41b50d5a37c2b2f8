// A loopback HTTP/HTTPS server for tests, with byte-level control: each
// connection runs a handler of the test on a thread of its own, which reads
// the request as far as it likes (or stalls), answers what it likes and
// closes. TLS uses OpenSSL with a certificate made at test time (TestPki,
// built with the openssl command-line tool).
//
// Binds 127.0.0.1 on a port chosen by the system. The destructor wakes every
// blocked read, joins every thread and closes every socket.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tyndle::test {

// A test CA and server certificates signed by it, made in `dir`.
struct TestPki {
  std::string dir;
  std::string ca_cert;      // PEM of the CA certificate
  std::string server_cert;  // for DNS:localhost and IP:127.0.0.1
  std::string server_key;
  std::string other_cert;  // for DNS:other.invalid only (a wrong host name here)
  std::string other_key;

  // Throws std::runtime_error when the openssl tool fails.
  static TestPki create(const std::string& dir);
};

struct TlsFiles {
  std::string cert;
  std::string key;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The value of the first header of that name (case ignored).
  std::optional<std::string> header(const std::string& name) const;
  std::optional<unsigned long long> content_length() const;
};

class ServerConnection {
 public:
  // Reads the request line and headers; false when the peer closed or failed first.
  bool read_head(RecordedRequest& req);
  // Reads up to `n` more body bytes into req.body (the whole Content-Length
  // when n is omitted); answers how many arrived before the peer stopped.
  size_t read_body(RecordedRequest& req, size_t n = static_cast<size_t>(-1));
  // Reads and drops up to `n` body bytes; answers how many.
  size_t discard_body(size_t n);
  void write_all(const std::string& data);
  // "HTTP/1.1 <status> <reason>" with Content-Length and Connection: close.
  void send_response(int status, const std::string& reason, const std::string& body = "",
                     const std::vector<std::string>& extra_headers = {});
  // Waits until the peer closes the connection (or the server stops, or the time passes).
  bool wait_peer_closed(std::chrono::milliseconds timeout);
  bool stopping() const;

  ServerConnection(int fd, void* ssl, const std::atomic<bool>* stop) : fd_(fd), ssl_(ssl), stop_(stop) {}

 private:
  long read_raw(char* buf, size_t n);  // <= 0: closed or failed

  int fd_;
  void* ssl_;
  const std::atomic<bool>* stop_;
  std::string pending_;  // bytes read past the head
};

class TestHttpServer {
 public:
  using Handler = std::function<void(ServerConnection&)>;

  struct Options {
    std::optional<TlsFiles> tls;
    int receive_buffer = 0;  // SO_RCVBUF for accepted sockets; 0 leaves the default
  };

  TestHttpServer(Handler handler, Options options);
  explicit TestHttpServer(Handler handler) : TestHttpServer(std::move(handler), Options{}) {}
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http(s)://<host>:<port><path>"
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // Connections whose TLS handshake (if any) succeeded and reached the handler.
  int handled() const { return handled_.load(); }
  int accepted() const { return accepted_.load(); }

  // A handler that reads one whole request, keeps it, and answers as given.
  static Handler reply(int status, const std::string& reason, std::shared_ptr<RecordedRequest> seen = nullptr,
                       const std::string& body = "");

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  Options options_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handled_{0};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace tyndle::test
