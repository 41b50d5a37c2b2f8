#include "platform/bundle_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/mime_table.h"
#include "util/basics.h"
#include "util/errors.h"

namespace tyndle {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
// A connection has this long for each request head, counted from the end of
// the previous answer, and for each send; so a full set of idle or slow
// connections holds up a new one for no longer than this.
constexpr auto kIdle = std::chrono::seconds(5);
constexpr size_t kMaxConnections = 64;
// Connections the kernel keeps waiting in the listen queue, where those past
// kMaxConnections wait for a slot.
constexpr int kListenBacklog = 64;
// While every slot is taken the acceptor sleeps until a connection ends or
// the server stops; both wake it. This bound only limits how long a missed
// wake-up could hold it before it looks again.
constexpr auto kSlotRecheck = std::chrono::milliseconds(200);

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Percent-decodes a URL path; false for a broken escape or a NUL byte.
bool percent_decode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::string body;  // for answers without a file
  int file_fd = -1;  // for a file: its descriptor and size
  off_t file_size = 0;
  bool close = false;
  bool allow_header = false;
};

Response error_response(int status, const char* reason) {
  Response r;
  r.status = status;
  r.reason = reason;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::to_string(status) + " " + reason + "\n";
  return r;
}

}  // namespace

struct BundleServer::State {
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex root_mutex;
  std::string root;

  std::mutex conn_mutex;
  std::condition_variable conn_freed;  // a connection finished, or the server stops
  std::set<int> conn_fds;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns;
  std::thread acceptor;

  std::string get_root() const {
    std::lock_guard lock(root_mutex);
    return root;
  }

  void accept_loop();
  void serve_connection(int fd);
  Response resolve(const std::string& method, const std::string& target);
  void reap_finished_locked();
};

void BundleServer::State::reap_finished_locked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void BundleServer::State::accept_loop() {
  while (!stopping.load()) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || stopping.load()) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // At the limit, a new connection waits in the listen queue for a free
    // slot (at most the idle time) rather than being dropped.
    std::unique_lock lock(conn_mutex);
    reap_finished_locked();
    while (conns.size() >= kMaxConnections && !stopping.load()) {
      conn_freed.wait_for(lock, kSlotRecheck);
      reap_finished_locked();
    }
    if (stopping.load()) break;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const timeval send_limit{static_cast<time_t>(kIdle.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    conn_fds.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns.push_back(Conn{std::thread([this, fd, done] {
                           serve_connection(fd);
                           {
                             std::lock_guard l(conn_mutex);
                             conn_fds.erase(fd);
                             ::close(fd);
                             done->store(true);
                           }
                           conn_freed.notify_one();
                         }),
                         done});
  }
}

Response BundleServer::State::resolve(const std::string& method, const std::string& target) {
  if (method != "GET" && method != "HEAD") {
    Response r = error_response(405, "Method Not Allowed");
    r.allow_header = true;
    return r;
  }
  if (target.empty() || target[0] != '/') return error_response(400, "Bad Request");
  std::string raw_path = target.substr(0, target.find_first_of("?#"));
  std::string path;
  if (!percent_decode(raw_path, path)) return error_response(400, "Bad Request");
  // A path that ends in a folder's form names no file, even where a file has that name.
  if (path.back() == '/' || path.ends_with("/.")) return error_response(404, "Not Found");

  // Segments are judged after decoding, so an encoded "%2e%2e" or "%2F" is no way out.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg == "..") return error_response(403, "Forbidden");
    if (!seg.empty() && seg != ".") parts.push_back(seg);
    start = end + 1;
  }
  if (parts.empty()) return error_response(404, "Not Found");

  const std::string root = get_root();
  if (root.empty()) return error_response(404, "Not Found");
  char real_root[PATH_MAX];
  if (::realpath(root.c_str(), real_root) == nullptr) return error_response(404, "Not Found");

  std::string full = root;
  for (const auto& p : parts) full += "/" + p;
  char real_full[PATH_MAX];
  if (::realpath(full.c_str(), real_full) == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return error_response(404, "Not Found");
    return error_response(403, "Forbidden");
  }
  const std::string inside = std::string(real_root) == "/" ? "/" : std::string(real_root) + "/";
  if (std::string(real_full).rfind(inside, 0) != 0) return error_response(403, "Forbidden");

  int fd = ::open(real_full, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return error_response(errno == ENOENT ? 404 : 403, errno == ENOENT ? "Not Found" : "Forbidden");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return error_response(404, "Not Found");
  }
  Response r;
  r.content_type = mime_guess_type(parts.back()).value_or("application/octet-stream");
  r.file_fd = fd;
  r.file_size = st.st_size;
  return r;
}

void BundleServer::State::serve_connection(int fd) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    size_t head_end;
    const auto deadline = std::chrono::steady_clock::now() + kIdle;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || stopping.load()) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;  // idle or slow too long
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    const std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);

    // Request line and the few headers that matter here.
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    std::string method, target, version;
    {
      size_t a = request_line.find(' ');
      size_t b = a == std::string::npos ? a : request_line.find(' ', a + 1);
      if (b != std::string::npos && request_line.find(' ', b + 1) == std::string::npos) {
        method = request_line.substr(0, a);
        target = request_line.substr(a + 1, b - a - 1);
        version = request_line.substr(b + 1);
      }
    }
    bool keep_alive = version == "HTTP/1.1";
    bool has_body = false;
    if (line_end != std::string::npos) {
      size_t pos = line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        const std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = ascii_lower(trim(line.substr(0, colon)));
        const std::string value = ascii_lower(trim(line.substr(colon + 1)));
        if (name == "connection") {
          if (value.find("close") != std::string::npos) keep_alive = false;
          if (value.find("keep-alive") != std::string::npos && version == "HTTP/1.0") keep_alive = true;
        } else if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
          has_body = true;
        }
      }
    }

    Response r;
    if (method.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      r = error_response(400, "Bad Request");
      r.close = true;
    } else {
      r = resolve(method, target);
    }
    // A request body is never read, so the connection cannot be reused after one.
    if (has_body) r.close = true;
    if (r.close) keep_alive = false;

    const off_t length = r.file_fd >= 0 ? r.file_size : static_cast<off_t>(r.body.size());
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    if (r.allow_header) out += "Allow: GET, HEAD\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    const bool with_body = method != "HEAD";
    if (with_body && r.file_fd < 0) out += r.body;
    bool ok = send_all(fd, out);
    if (ok && with_body && r.file_fd >= 0) {
      off_t offset = 0;
      while (ok && offset < r.file_size) {
        ssize_t n = ::pread(r.file_fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;  // the file shrank under us; the length already sent cannot be kept
          break;
        }
        ok = send_all(fd, std::string_view(chunk, static_cast<size_t>(n)));
        offset += n;
      }
    }
    if (r.file_fd >= 0) ::close(r.file_fd);
    if (!ok || !keep_alive) return;
  }
}

BundleServer::BundleServer(const std::string& root) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.root = root;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) throw OsError(errno, "bundle server socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, kListenBacklog) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(s.listen_fd);
    throw OsError(err, "bundle server bind 127.0.0.1");
  }
  s.port = ntohs(addr.sin_port);
  if (::pipe2(s.wake_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(s.listen_fd);
    throw OsError(err, "bundle server pipe");
  }
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

BundleServer::~BundleServer() {
  State& s = *state_;
  {
    std::lock_guard lock(s.conn_mutex);
    s.stopping.store(true);
  }
  s.conn_freed.notify_all();
  const char byte = 1;
  (void)!::write(s.wake_pipe[1], &byte, 1);
  s.acceptor.join();
  {
    std::lock_guard lock(s.conn_mutex);
    for (int fd : s.conn_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Connection threads take conn_mutex as they finish, so join without holding it.
  std::list<State::Conn> conns;
  {
    std::lock_guard lock(s.conn_mutex);
    conns.swap(s.conns);
  }
  for (auto& c : conns) c.thread.join();
  ::close(s.listen_fd);
  ::close(s.wake_pipe[0]);
  ::close(s.wake_pipe[1]);
}

int BundleServer::port() const { return state_->port; }

std::string BundleServer::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void BundleServer::set_root(const std::string& root) {
  std::lock_guard lock(state_->root_mutex);
  state_->root = root;
}

std::string BundleServer::root() const { return state_->get_root(); }

BundleServer& process_bundle_server() {
  // Never destroyed: pages may still be loading when the process ends.
  static BundleServer* server = new BundleServer();
  return *server;
}

}  // namespace tyndle
