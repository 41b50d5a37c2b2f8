// The callback relay and its client: a minimal HTTP/1.1 exchange over plain
// loopback sockets, so that every byte of the request rules is ours.
//
// The relay reads its open connections side by side on one thread, so that
// an idle or slow client never holds up another's delivery. Each connection
// gets a deadline and size limits; past any of them, or on a malformed
// request, it is closed without an answer. At most 16 are open at once: a
// new one closes the oldest. Complete requests are dispatched one at a time
// on the relay's thread; the ids of the last ones keep a forwarder's retry
// from being dispatched twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <thread>

#include "shell/paths.h"
#include "signin/oauth_bridge.h"
#include "util/atomic_file.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/unique_fd.h"

namespace tyndle {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> process_relay_port{0};

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// A non-negative decimal integer of at most 18 significant digits (leading
// zeros are allowed and do not count), or nullopt.
std::optional<std::int64_t> parse_decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::string_view digits = std::string_view(text).substr(std::min(text.find_first_not_of('0'), text.size()));
  if (digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The whole milliseconds until `t`, rounded up, so that a poll that ends
// early never spins until the deadline; 0 once it has passed.
int ms_until(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
}

struct Connection {
  UniqueFd fd;
  Clock::time_point deadline;
  RelayRequestReader reader;
};

// Answers (when there is an answer) and ends the connection. Input that is
// still unread is drained first: closing over unread bytes would reset the
// connection and could throw away the answer before the client reads it.
void answer_and_close(Connection& c, std::string_view answer) {
  if (!answer.empty()) {
    (void)::send(c.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd.get(), SHUT_WR);
  }
  char buffer[4096];
  for (int i = 0; i < 16 && ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
  }
  c.fd.reset();
}

// How long, and how many, dispatched request ids are kept: far longer than
// a forwarder takes to retry after its connection closed.
constexpr auto kRepeatWindow = std::chrono::seconds(10);

// How long the relay pauses after a failing poll, and how long it stops
// accepting after running out of descriptors: long enough not to spin on a
// failure that lasts, short enough that a forwarder's retry finds it again.
constexpr auto kFailurePause = std::chrono::milliseconds(100);

// The longest wait a forwarder is given: longer than any process lives,
// short enough that the clock's deadline arithmetic cannot overflow.
constexpr double kLongestWaitSeconds = 1e9;
constexpr std::size_t kRememberedIds = 64;

// The ids of the requests dispatched lately and whether each dispatch
// succeeded, so that a forwarder that lost its answer and asks again gets the
// same answer without a second delivery.
class RecentRequests {
 public:
  // Whether `id` was dispatched within the window: nullopt when not (or when
  // the request has no id), else whether that dispatch succeeded.
  std::optional<bool> dispatched(const std::string& id, Clock::time_point now) {
    while (!entries_.empty() && now - entries_.front().at > kRepeatWindow) entries_.pop_front();
    if (id.empty()) return std::nullopt;
    for (const Entry& e : entries_)
      if (e.id == id) return e.ok;
    return std::nullopt;
  }
  void remember(const std::string& id, bool ok, Clock::time_point now) {
    if (id.empty()) return;
    if (entries_.size() >= kRememberedIds) entries_.pop_front();
    entries_.push_back({id, now, ok});
  }

 private:
  struct Entry {
    std::string id;
    Clock::time_point at;
    bool ok;
  };
  std::deque<Entry> entries_;  // oldest first
};

// The forwarder learns of a failed dispatch from the answer and logs it in
// its process; this one says what stopped it, by the error's kind alone (its
// text may quote the URL).
void log_not_dispatched(const std::exception* e) noexcept {
  try {
    log_line("relayed callback not dispatched: " + (e != nullptr ? error_kind(*e) : std::string("unknown error")));
  } catch (...) {
    // Only the redaction or the memory for the line can fail; the answer
    // still tells the forwarder.
  }
}

// Hands a complete request on, unless its id was dispatched lately; answers
// whether the dispatch succeeded (then or the first time).
bool dispatch_once(const RelayRequestReader& reader, const std::function<void(const std::string&)>& dispatch,
                   RecentRequests& recent) {
  if (const std::optional<bool> earlier = recent.dispatched(reader.request_id(), Clock::now())) return *earlier;
  bool ok = true;
  try {
    dispatch(reader.url());
  } catch (const std::exception& e) {
    ok = false;
    log_not_dispatched(&e);
  } catch (...) {
    ok = false;
    log_not_dispatched(nullptr);
  }
  recent.remember(reader.request_id(), ok, Clock::now());
  return ok;
}

// Reads what the connection has now (at most 64 KiB a turn, so that one
// client cannot hold the others up) and acts on a complete request: the
// dispatch runs here, on the relay's thread. Answers whether it stays open.
bool read_ready(Connection& c, const std::function<void(const std::string&)>& dispatch, RecentRequests& recent) {
  char buffer[4096];
  for (int turn = 0; turn < 16; ++turn) {
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    const RelayAction action = n < 0    ? RelayAction::Close
                               : n == 0 ? c.reader.finish()
                                        : c.reader.feed(std::string_view(buffer, static_cast<size_t>(n)));
    if (action == RelayAction::Read) continue;
    if (action == RelayAction::Dispatch && !dispatch_once(c.reader, dispatch, recent)) {
      // This request ends without an answer; the others are served as before.
      answer_and_close(c, {});
      return false;
    }
    answer_and_close(c, relay_answer(action));
    return false;
  }
  return true;
}

// Takes the connections waiting on the listener, at most as many as may be
// open (a flood of new ones must not keep the open ones from being read).
// Past `max_connections` the oldest open one is closed. Answers false when
// the process has run out of descriptors or memory, so that the caller
// pauses before it tries again.
bool accept_waiting(int listener, std::deque<Connection>& open, const std::string& token, const RelayLimits& limits) {
  const size_t most = std::max<size_t>(limits.max_connections, 1);
  for (size_t taken = 0; taken < most;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    if (open.size() >= most) open.pop_front();
    open.push_back(Connection{UniqueFd(fd), Clock::now() + std::chrono::milliseconds(limits.read_timeout_ms),
                              RelayRequestReader(token, limits)});
    ++taken;
  }
  return true;
}

// The relay's thread: one poll over the listener and every open connection.
// Connections are kept in the order they were accepted, which is also the
// order of their deadlines.
void serve(int listener_fd, std::string token, std::function<void(const std::string&)> dispatch, RelayLimits limits) {
  const UniqueFd listener(listener_fd);
  // accept_waiting takes connections until none is left waiting, never blocking.
  ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
  std::deque<Connection> open;
  RecentRequests recent;
  std::vector<pollfd> fds;
  Clock::time_point accept_again;  // accepting pauses until then after running out of descriptors
  for (;;) {
    const bool accepting = Clock::now() >= accept_again;
    fds.assign(1, pollfd{listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    for (const Connection& c : open) fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
    int wait_ms = -1;
    if (!open.empty()) wait_ms = ms_until(open.front().deadline);
    if (!accepting) wait_ms = wait_ms < 0 ? ms_until(accept_again) : std::min(wait_ms, ms_until(accept_again));
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kFailurePause);
      continue;
    }
    // The open connections first, so that one about to be pushed out by a
    // new arrival still gets its bytes read.
    const Clock::time_point now = Clock::now();
    std::vector<bool> stays(open.size(), true);
    for (size_t i = 0; i < open.size(); ++i) {
      if (fds[i + 1].revents != 0) stays[i] = read_ready(open[i], dispatch, recent);
      if (stays[i] && now >= open[i].deadline) stays[i] = false;
    }
    size_t kept = 0;
    for (size_t i = 0; i < open.size(); ++i) {
      if (!stays[i]) continue;
      if (kept != i) open[kept] = std::move(open[i]);
      ++kept;
    }
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(kept), open.end());
    if (fds[0].revents != 0 && !accept_waiting(listener.get(), open, token, limits))
      accept_again = Clock::now() + kFailurePause;
  }
}

// `bytes` bytes of the secure random source as lower-case hex digits.
std::string random_hex(std::size_t bytes) {
  unsigned char buffer[32];
  if (bytes > sizeof buffer || RAND_bytes(buffer, static_cast<int>(bytes)) != 1)
    throw Error("the secure random source failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += HEX[buffer[i] >> 4];
    out += HEX[buffer[i] & 15];
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return out;
}

struct PortFile {
  int port = 0;
  std::string token;
};

// Two short lines; a larger file is no port file of ours.
constexpr size_t kPortFileLimit = 4096;

std::optional<PortFile> read_port_file(const std::string& path) {
  // Not through a link, and never waiting on a FIFO or a device.
  const DataFileText file = read_data_file(path, kPortFileLimit);
  if (file.status != DataFileStatus::Ok) return std::nullopt;
  const std::string& text = file.text;
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  const auto nl2 = text.find('\n', nl + 1);
  const std::optional<std::int64_t> port = parse_decimal(trim(text.substr(0, nl)));
  const std::string token = trim(text.substr(nl + 1, nl2 == std::string::npos ? std::string::npos : nl2 - nl - 1));
  if (!port || *port < 1 || *port > 65535 || token.empty()) return std::nullopt;
  // The token goes into a header line: printable ASCII only.
  for (char c : token)
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  return PortFile{static_cast<int>(*port), token};
}

Clock::time_point deadline_after(double seconds) {
  if (!(seconds > 0)) return Clock::now();
  return Clock::now() +
         std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kLongestWaitSeconds) * 1000.0));
}

// Whether `fd` became ready for `events` (or failed) before the deadline.
bool ready_by(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// How one attempt at a forward ended.
enum class Attempt { Answered, Refused, NotOurs, TimedOut, ClosedUnanswered, Failed };

struct AttemptResult {
  Attempt outcome = Attempt::Failed;
  int status = 0;  // when Answered
};

std::optional<Attempt> connect_by(int fd, const sockaddr_in& addr, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return std::nullopt;
  if (errno == ECONNREFUSED) return Attempt::Refused;
  if (errno != EINPROGRESS) return Attempt::Failed;
  if (!ready_by(fd, POLLOUT, deadline)) return Attempt::TimedOut;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Attempt::Failed;
  if (err == ECONNREFUSED) return Attempt::Refused;
  return err == 0 ? std::nullopt : std::optional<Attempt>(Attempt::Failed);
}

// Whether the peer has already closed the connection (nothing of ours read).
bool closed_by_peer(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == ENOTCONN));
}

std::optional<Attempt> send_by(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ready_by(fd, POLLOUT, deadline)) return Attempt::TimedOut;
    } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return Attempt::ClosedUnanswered;
    } else if (!(n < 0 && errno == EINTR)) {
      return Attempt::Failed;
    }
  }
  return std::nullopt;
}

// The status code of the answer's first line.
AttemptResult read_status(int fd, Clock::time_point deadline) {
  std::string answer;
  char buffer[512];
  while (answer.find('\n') == std::string::npos && answer.size() < 4096) {
    if (!ready_by(fd, POLLIN, deadline)) return {Attempt::TimedOut};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return {answer.empty() ? Attempt::ClosedUnanswered : Attempt::Failed};
    if (n < 0) return {Attempt::Failed};
    answer.append(buffer, static_cast<size_t>(n));
  }
  // "HTTP/1.x NNN reason"
  const auto sp = answer.find(' ');
  if (answer.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || sp + 4 > answer.size()) return {};
  const std::optional<std::int64_t> status = parse_decimal(answer.substr(sp + 1, 3));
  if (!status) return {};
  return {Attempt::Answered, static_cast<int>(*status)};
}

// The owner of the other end of a loopback TCP connection, asked of the
// kernel for that one socket (sock_diag): it answers at once however many
// sockets there are, so that a forwarder never sits long on a connection the
// relay may close when many arrive. nullopt when it cannot be told this way.
std::optional<uid_t> peer_uid_by_sock_diag(const sockaddr_in& local, const sockaddr_in& peer) {
  const UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's socket: its address is the source, ours the destination.
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  // The kernel answers while it takes the request: nothing to wait for.
  alignas(nlmsghdr) char buffer[4096];
  const ssize_t n = ::recv(netlink.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
}

// The same from the kernel's socket table as text, read whole.
std::optional<uid_t> peer_uid_by_table(const sockaddr_in& local, const sockaddr_in& peer) {
  char want_local[32], want_remote[32];
  // The table lists the peer's side: its address first, ours second.
  std::snprintf(want_local, sizeof want_local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", local.sin_addr.s_addr, ntohs(local.sin_port));
  const std::optional<std::string> table = read_file_if_readable("/proc/net/tcp");
  if (!table) return std::nullopt;
  for (size_t start = 0, end; start < table->size(); start = end + 1) {
    end = table->find('\n', start);
    if (end == std::string::npos) end = table->size();
    char sl[16], local_address[64], remote_address[64], st[8], queues[40], timer[40], retransmit[16];
    unsigned long uid = 0;
    const std::string line = table->substr(start, end - start);
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", sl, local_address, remote_address, st,
                    queues, timer, retransmit, &uid) != 8)
      continue;
    if (want_local == std::string_view(local_address) && want_remote == std::string_view(remote_address))
      return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// The owner of the listening end of a loopback TCP connection; nullopt when
// it cannot be told.
std::optional<uid_t> loopback_peer_uid(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  if (const std::optional<uid_t> uid = peer_uid_by_sock_diag(local, peer)) return uid;
  return peer_uid_by_table(local, peer);
}

// One connection: connect, make sure the listener is this user's, send the
// request and read the answer's status, all by the deadline.
AttemptResult attempt_forward(const PortFile& target, const std::string& request, Clock::time_point deadline) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (const std::optional<Attempt> failed = connect_by(fd.get(), addr, deadline)) return {*failed};
  // The URL can carry a sign-in token: it goes only to a relay of this user,
  // never to whoever took the port of a relay that is gone. A connection
  // that the relay has closed meanwhile may no longer show its owner.
  const std::optional<uid_t> owner = loopback_peer_uid(fd.get());
  if (!owner || *owner != ::geteuid()) {
    if (closed_by_peer(fd.get())) return {Attempt::ClosedUnanswered};
    return {owner ? Attempt::NotOurs : Attempt::Failed};
  }
  if (const std::optional<Attempt> failed = send_by(fd.get(), request, deadline)) return {*failed};
  return read_status(fd.get(), deadline);
}

struct Forwarded {
  bool ok = false;
  std::string failure;  // why not, for the log: never the URL
};

Forwarded forward(const std::string& port_file, const std::string& url, double timeout_seconds) {
  const Clock::time_point deadline = deadline_after(timeout_seconds);
  const std::optional<PortFile> target = read_port_file(port_file);
  if (!target) return {false, "no relay to forward to"};
  // The relay dispatches one request id once: a retry after an answer that
  // was lost is answered without a second delivery.
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target->port) +
                              "\r\nContent-Length: " + std::to_string(url.size()) + "\r\n" + RELAY_TOKEN_HEADER + ": " +
                              target->token + "\r\n" + RELAY_REQUEST_ID_HEADER + ": " + random_hex(16) +
                              "\r\nConnection: close\r\n\r\n" + url;
  AttemptResult result = attempt_forward(*target, request, deadline);
  // Many connections at once make the relay close its oldest one.
  if (result.outcome == Attempt::ClosedUnanswered) result = attempt_forward(*target, request, deadline);
  switch (result.outcome) {
    case Attempt::Answered:
      if (result.status >= 200 && result.status <= 299) return {true, ""};
      return {false, "the relay answered " + std::to_string(result.status)};
    case Attempt::Refused:
      return {false, "connection refused"};
    case Attempt::NotOurs:
      return {false, "the listener is another user's"};
    case Attempt::TimedOut:
      return {false, "no answer in time"};
    case Attempt::ClosedUnanswered:
      return {false, "closed without an answer, twice"};
    case Attempt::Failed:
      break;
  }
  return {false, "no answer"};
}

}  // namespace

std::string callback_port_file() {
  const std::string dir = data_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw OsError(errno, "", dir);
  return dir + "/" + RELAY_PORT_FILE;
}

RelayInfo start_relay(std::function<void(const std::string&)> dispatch, const std::string& port_file,
                      RelayLimits limits) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw OsError(errno, "callback relay");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw OsError(errno, "callback relay");
  RelayInfo info{ntohs(addr.sin_port), random_hex(32)};
  write_file_atomic(port_file, std::to_string(info.port) + "\n" + info.token, {.mode = 0600});
  std::thread(serve, listener.release(), info.token, std::move(dispatch), limits).detach();
  return info;
}

void start_callback_relay() {
  const RelayInfo info =
      start_relay([](const std::string& url) { sign_in_bridge().dispatch_callback_url(url); }, callback_port_file());
  process_relay_port.store(info.port);
  log_line("callback relay listening on 127.0.0.1:" + std::to_string(info.port));
}

int callback_relay_port() { return process_relay_port.load(); }

bool forward_callback_url_via(const std::string& port_file, const std::string& url, double timeout_seconds) {
  try {
    return forward(port_file, url, timeout_seconds).ok;
  } catch (...) {
    return false;
  }
}

bool forward_callback_url(const std::string& url, double timeout_seconds) {
  Forwarded forwarded;
  try {
    forwarded = forward(callback_port_file(), url, timeout_seconds);
  } catch (const std::exception& e) {
    forwarded.failure = error_kind(e);
  } catch (...) {
    forwarded.failure = "error";
  }
  if (forwarded.ok) return true;
  try {
    log_line("forward failed: " + forwarded.failure);
  } catch (...) {
    // Only the redaction throws; the caller exits either way.
  }
  return false;
}

}  // namespace tyndle
