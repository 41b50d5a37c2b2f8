#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/process.h"
#include "support/test_util.h"

namespace tyndle::test {

// ------------------------------------------------------------------ TestPki

namespace {

void openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.cwd = cwd;
  const auto r = run_process(argv, opts);
  // The error names the subcommand, args[0], and carries the tool's stderr.
  if (!r.started || r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

void make_leaf(const std::string& dir, const std::string& name, const std::string& san) {
  // The extension file makes the leaf a non-CA certificate for server authentication only, with
  // the given subject alternative names.
  write_text(dir + "/" + name + ".ext", "subjectAltName=" + san +
                                            "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                            "extendedKeyUsage=serverAuth\n");
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
          dir);
  // The serial comes from a hash of the name, kept to its low 24 bits, so the two leaves get
  // different serials unless those bits collide.
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
           std::to_string(std::hash<std::string>{}(name)&0xffffff), "-days", "2", "-out", name + ".pem", "-extfile",
           name + ".ext"},
          dir);
}

}  // namespace

TestPki TestPki::create(const std::string& dir) {
  // The self-signed CA is made first, because make_leaf signs with ca.pem and ca.key in the same
  // folder.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
           "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tyndle Test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          dir);
  make_leaf(dir, "server", "DNS:localhost,IP:127.0.0.1");
  // other is signed by the same CA but names only other.invalid, so it is valid under the CA for a
  // different host than server.
  make_leaf(dir, "other", "DNS:other.invalid");
  TestPki pki;
  pki.dir = dir;
  pki.ca_cert = dir + "/ca.pem";
  pki.server_cert = dir + "/server.pem";
  pki.server_key = dir + "/server.key";
  pki.other_cert = dir + "/other.pem";
  pki.other_key = dir + "/other.key";
  return pki;
}

// ---------------------------------------------------------- RecordedRequest

namespace {
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  // The first header with a matching name wins, and later duplicates are never returned.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<unsigned long long> RecordedRequest::content_length() const {
  auto v = header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  // stoull throws std::invalid_argument when the value does not start with a number.
  return std::stoull(*v);
}

// --------------------------------------------------------- ServerConnection

long ServerConnection::read_raw(char* buf, size_t n) {
  if (ssl_ != nullptr) {
    // SSL_read takes an int length, so one call asks for at most 1 MiB. Its result, zero or
    // negative on close or error, is passed on as is.
    const int r = SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    return r;
  }
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    // A recv interrupted by a signal is retried; 0 means the peer closed.
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

bool ServerConnection::read_head(RecordedRequest& req) {
  // Starts from the bytes left after the previous head, so pipelined requests are parsed in turn.
  std::string buf = std::move(pending_);
  pending_.clear();
  size_t end;
  char chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // The size check runs before each read, so the buffer can reach 64 KiB plus one chunk before a
    // head with no blank line is rejected.
    if (buf.size() > 65536) return false;
    const long r = read_raw(chunk, sizeof chunk);
    if (r <= 0) return false;
    buf.append(chunk, static_cast<size_t>(r));
  }
  // Whatever follows the blank line is the start of the body or of the next request, kept for the
  // next read.
  pending_ = buf.substr(end + 4);
  const std::string head = buf.substr(0, end);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const size_t s1 = first.find(' ');
  const size_t s2 = first.rfind(' ');
  // The request line needs two distinct spaces. The target is everything between the first and
  // last space, so "GET /a b HTTP/1.1" gives target "/a b".
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = first.substr(0, s1);
  req.target = first.substr(s1 + 1, s2 - s1 - 1);
  req.version = first.substr(s2 + 1);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    // Lines without a colon are skipped. Leading spaces of a value are dropped and trailing ones
    // kept.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

size_t ServerConnection::read_body(RecordedRequest& req, size_t n) {
  // Never reads past Content-Length, counting what the body already holds, and reads nothing
  // without the header: a length of 100 with 40 bytes held and n of 1000 wants 60.
  const unsigned long long total = req.content_length().value_or(0);
  size_t want = static_cast<size_t>(
      std::min<unsigned long long>(n, total - std::min<unsigned long long>(total, req.body.size())));
  size_t got = 0;
  if (!pending_.empty()) {
    const size_t take = std::min(want, pending_.size());
    req.body.append(pending_, 0, take);
    pending_.erase(0, take);
    got += take;
  }
  char chunk[65536];
  while (got < want) {
    const long r = read_raw(chunk, std::min(sizeof chunk, want - got));
    // Stops on close or error, so got may be below want, and the caller sees the short count.
    if (r <= 0) break;
    req.body.append(chunk, static_cast<size_t>(r));
    got += static_cast<size_t>(r);
  }
  return got;
}

size_t ServerConnection::discard_body(size_t n) {
  // Ignores Content-Length and drops exactly n bytes, pending ones first, then reads in 256 KiB
  // chunks.
  size_t got = std::min(n, pending_.size());
  pending_.erase(0, got);
  std::vector<char> chunk(1 << 18);
  while (got < n) {
    const long r = read_raw(chunk.data(), std::min(chunk.size(), n - got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void ServerConnection::write_all(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    long r;
    if (ssl_ != nullptr) {
      r = SSL_write(static_cast<SSL*>(ssl_), data.data() + off, static_cast<int>(data.size() - off));
    } else {
      r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on this send, and EINTR retries
      // without moving off.
      if (r < 0 && errno == EINTR) continue;
    }
    // A failed or zero write ends sending quietly, and the caller gets no error.
    if (r <= 0) return;
    off += static_cast<size_t>(r);
  }
}

void ServerConnection::send_response(int status, const std::string& reason, const std::string& body,
                                     const std::vector<std::string>& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + "\r\n";
  // Every response sets Content-Length from the body and closes the connection; extra_headers go
  // in as given, one per line.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  out += "\r\n" + body;
  write_all(out);
}

bool ServerConnection::wait_peer_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls in 20 ms steps so the server's stop flag is noticed quickly. It answers true on hang-up
  // or socket error, and false on deadline or stop.
  while (!stopping() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
  }
  return false;
}

bool ServerConnection::stopping() const { return stop_->load(); }

// ----------------------------------------------------------- TestHttpServer

TestHttpServer::TestHttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  ::signal(SIGPIPE, SIG_IGN);
  // The certificate and key are loaded before any socket exists, so a bad path throws with only
  // the context to free.
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options_.tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("test server: cannot load its certificate");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The receive buffer is set on the listening socket before listen, so accepted connections start
  // with it.
  if (options_.receive_buffer > 0)
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname below reads that choice back into port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server: bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, once listen_fd_ and port_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  // The order matters: setting the flag first and then shutting down the listening socket makes a
  // blocked accept4 fail, so the acceptor sees the flag and returns.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting down instead of closing wakes handlers blocked in reads, while the worker that owns
    // each descriptor still closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock: the acceptor has ended, so no thread adds to workers_ any more.
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestHttpServer::url(const std::string& path, const std::string& host) const {
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

void TestHttpServer::accept_loop() {
  while (!stop_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A connection accepted just as the server stops is closed without a worker.
    if (stop_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    // The lock guards open_fds_ and workers_ against the destructor and against workers that are
    // finishing.
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake skips the handler and the counter, and clearing OpenSSL's error queue
    // keeps it from showing up in later calls on this thread.
    if (SSL_accept(ssl) != 1) ok = false;
    ERR_clear_error();
  }
  if (ok) {
    ++handled_;
    ServerConnection conn(fd, ssl, &stop_);
    try {
      // Exceptions from the handler are swallowed so they cannot escape the thread, which would
      // end the process through std::terminate.
      handler_(conn);
    } catch (...) {
    }
  }
  if (ssl) {
    // SSL_shutdown runs only after a completed handshake.
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

TestHttpServer::Handler TestHttpServer::reply(int status, const std::string& reason,
                                              std::shared_ptr<RecordedRequest> seen, const std::string& body) {
  // The lambda captures by value, the shared_ptr included. It reads one request with as much body
  // as Content-Length gives, copies it into seen when one was given, and answers once; a failed
  // head read ends with no reply.
  return [=](ServerConnection& conn) {
    RecordedRequest req;
    if (!conn.read_head(req)) return;
    conn.read_body(req);
    if (seen) *seen = req;
    conn.send_response(status, reason, body);
  };
}

}  // namespace tyndle::test
