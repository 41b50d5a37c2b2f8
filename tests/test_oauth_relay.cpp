#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "signin/oauth_bridge.h"
#include "support/fs_fixtures.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "util/errors.h"

using namespace tyndle;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;

namespace {

// Returns a connected blocking socket to the loopback port, or -1 when connect fails (the socket
// is closed first).
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A 10 s receive timeout makes recv on a relay that never answers return -1 instead of blocking,
  // which ends the read loops in talk and in the tests.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends the bytes and answers everything the relay sent back before closing
// ("" when it closed without an answer).
std::string talk(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  // This marker is never a valid status line, so a status comparison fails visibly instead of
  // matching the "" that stands for a close without an answer.
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  // Reads until recv returns 0 (the relay closed) or -1 (timeout or error). A relay that answers
  // but keeps the connection open therefore costs the full 10 s timeout.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// Takes the text up to the first CRLF, which is the status line. An empty answer gives "" because
// find returns npos and substr(0, npos) takes the whole string; an answer with no CRLF is returned
// whole.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A listening socket on 127.0.0.1 at a port the system chooses.
int listen_on_loopback(int& port) {
  // The port is left at zero by addr{}, so bind lets the kernel pick a free port. getsockname then
  // reads the chosen port back into `port`.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A listener on 127.0.0.1 that accepts and then says nothing.
class SilentServer {
 public:
  // accept is never called. The kernel still completes handshakes up to the backlog, so clients
  // connect but never receive a byte, which is how the forwarder's deadline is tested.
  SilentServer() { fd_ = listen_on_loopback(port_); }
  // Once the listening socket is closed, connecting to its port is refused.
  // NobodyListeningSilentListenerAndRefusal relies on this to get a port with no listener.
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// The request a client sent, read up to the end of its body (or of the
// stream), within 5 s.
std::string read_request(int fd) {
  // The 5 s timeout bounds each recv, so a client that stops sending ends the read with n <= 0
  // rather than hanging the listener thread.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buffer[1024];
  for (;;) {
    // Keeps reading until the blank line that ends the head has arrived. It then waits for
    // Content-Length more bytes: with head_end 40 and a length of 3, it returns once at least 47
    // bytes are in.
    const size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // The header search is case-sensitive and matches anywhere in the buffer. The 16 skipped
      // characters are "Content-Length: ", and stoul reads the digits that follow.
      const size_t at = request.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
      if (request.size() >= head_end + 4 + length) return request;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // On close, timeout or error, whatever was read is returned, possibly "". That value is what
    // ScriptedListener records for the connection.
    if (n <= 0) return request;
    request.append(buffer, static_cast<size_t>(n));
  }
}

// Returns the value of the named header, or "" when it is absent. The search starts at a CRLF, so
// the request line never matches, and it is case-sensitive. For "\r\nX-A: v", `at` is the CR and
// start = at + 3 + 4 lands on 'v'. The value runs to the next CRLF, or to the end of the text if
// none follows.
std::string header_value(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

// A listener of this user on 127.0.0.1 that deals with its n-th connection
// (from 0) as the n-th of `behaviours` says (the last one for all after it),
// on a thread of its own, and keeps what each connection sent.
class ScriptedListener {
 public:
  using Behaviour = std::function<std::string(int fd)>;  // answers what the client sent
  // The accept loop runs on its own thread. Connection n is handled by behaviours_[min(n, size -
  // 1)], so the last behaviour repeats for every later connection. The socket is closed after the
  // behaviour returns, and only then is its result stored under the mutex.
  explicit ScriptedListener(std::vector<Behaviour> behaviours) : behaviours_(std::move(behaviours)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] {
      for (size_t n = 0;; ++n) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the listening socket down, which ends the thread.
        if (c < 0) return;
        std::string sent = behaviours_[std::min(n, behaviours_.size() - 1)](c);
        ::close(c);
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(sent));
      }
    });
  }
  // shutdown wakes the accept that is blocked in the thread, so join can return. The descriptor is
  // closed only after join, so the thread never touches a closed descriptor.
  ~ScriptedListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, because the accept thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Closes without reading anything, so the client sees its connection end before any answer. It
  // records "" as the request.
  static std::string close_unread(int) { return ""; }
  static std::string read_then_close(int fd) { return read_request(fd); }
  // Reads the whole request before answering 204, which the forwarder counts as a delivered
  // callback.
  static std::string answer_204(int fd) {
    std::string request = read_request(fd);
    const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    return request;
  }
  // A byte of the answer every 200 ms.
  static std::string dribble_204(int fd) {
    // The 27-byte answer at 200 ms a byte takes about 5.4 s, far past a 1 s forwarder deadline.
    // The loop stops as soon as send fails after the forwarder has gone.
    std::string request = read_request(fd);
    for (char c : std::string("HTTP/1.1 204 No Content\r\n\r\n")) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return request;
  }

 private:
  // Selected by connection index; the last entry also covers every connection after it.
  std::vector<Behaviour> behaviours_;
  int fd_;
  int port_;
  std::thread thread_;
  std::mutex mutex_;
  // One entry per handled connection, in accept order; guarded by mutex_.
  std::vector<std::string> requests_;
};

// Members are initialised in declaration order, so dir, port_file, mutex and dispatched all exist
// before `relay = start()` runs and before any dispatch can touch them. Its small limits (500 ms
// read, 2048 header bytes, 4096 body bytes) keep the over-limit cases cheap.
class Relay : public ::testing::Test {
 protected:
  TempDir dir;
  std::string port_file = dir / "apple_callback.port";
  std::mutex mutex;
  std::vector<std::string> dispatched;
  RelayInfo relay = start();

  RelayInfo start() {
    return start_relay(
        [this](const std::string& url) {
          std::lock_guard<std::mutex> lock(mutex);
          dispatched.push_back(url);
        },
        port_file, {.read_timeout_ms = 500, .max_header_bytes = 2048, .max_body_bytes = 4096});
  }
  // Copies the list under the lock so a test can compare it while the relay thread may still
  // append.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return dispatched;
  }
};

// The port file reads "<port>\n<token>", the token is 64 lowercase hex characters, and the file
// has mode 0600. A second start overwrites the same file with its own port and a different token.
TEST_F(Relay, PortFileHoldsPortAndAFreshTokenOwnerOnly) {
  EXPECT_EQ(tyndle::test::read_text(port_file), std::to_string(relay.port) + "\n" + relay.token);
  EXPECT_EQ(relay.token.size(), 64u);
  EXPECT_EQ(relay.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(port_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const RelayInfo second = start();
  EXPECT_NE(second.token, relay.token);
  EXPECT_EQ(tyndle::test::read_text(port_file), std::to_string(second.port) + "\n" + second.token);
}

TEST_F(Relay, RequestTable) {
  const std::string token = relay.token;
  const std::string apple = "signinwithapple://callback?code=c%2B1&state=s t";
  struct Case {
    std::string name;
    std::string request;  // after the request line's "POST / HTTP/1.1\r\n"
    std::string status;   // "" when the relay closes without an answer
    std::optional<std::string> dispatched;
  };
  // Status "" means the relay closed without answering. A token that is missing, wrong, a prefix,
  // too long or sent twice gets 403. A bad, duplicate, signed or oversized length, an oversized
  // body or head, or a body cut short closes the connection. The "invalid UTF-8" case expects each
  // of the two bad bytes to become U+FFFD (EF BF BD) in the dispatched text.
  const std::vector<Case> cases = {
      {"right token",
       "X-RELAY-TOKEN: " + token + "\r\nContent-Length: " + std::to_string(apple.size()) + "\r\n\r\n" + apple,
       "HTTP/1.1 204 No Content", apple},
      {"lower-case name", "x-relay-token: " + token + "\r\ncontent-length: 3\r\n\r\nabc", "HTTP/1.1 204 No Content",
       "abc"},
      {"no Content-Length", "X-RELAY-TOKEN: " + token + "\r\n\r\n", "HTTP/1.1 204 No Content", ""},
      {"invalid UTF-8", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: 3\r\n\r\n\xC0\x80x", "HTTP/1.1 204 No Content",
       "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"missing token", "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 403 Forbidden", std::nullopt},
      {"wrong token", "X-RELAY-TOKEN: " + std::string(64, '0') + "\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 403 Forbidden", std::nullopt},
      {"token prefix", "X-RELAY-TOKEN: " + token.substr(0, 63) + "\r\n\r\n", "HTTP/1.1 403 Forbidden", std::nullopt},
      {"token with one character more", "X-RELAY-TOKEN: " + token + "0\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 403 Forbidden", std::nullopt},
      {"token wrong in its last character",
       "X-RELAY-TOKEN: " + token.substr(0, 63) + (token.back() == '0' ? "1" : "0") + "\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 403 Forbidden", std::nullopt},
      {"token twice", "X-RELAY-TOKEN: " + token + "\r\nX-RELAY-TOKEN: " + token + "\r\n\r\n", "HTTP/1.1 403 Forbidden",
       std::nullopt},
      {"length not a number", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: abc\r\n\r\nabc", "", std::nullopt},
      {"negative length", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: -1\r\n\r\nabc", "", std::nullopt},
      {"signed length", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: +3\r\n\r\nabc", "", std::nullopt},
      {"length twice", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "",
       std::nullopt},
      {"huge length", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: 99999999999999999999\r\n\r\nabc", "",
       std::nullopt},
      {"length past 64 bits, 3 once wrapped",
       "X-RELAY-TOKEN: " + token + "\r\nContent-Length: 18446744073709551619\r\n\r\nabc", "", std::nullopt},
      {"body past the limit", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'),
       "", std::nullopt},
      {"headers past the limit", "X-RELAY-TOKEN: " + token + "\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n", "",
       std::nullopt},
      {"zero-padded length", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: " + std::string(30, '0') + "3\r\n\r\nabc",
       "HTTP/1.1 204 No Content", "abc"},
      {"short body", "X-RELAY-TOKEN: " + token + "\r\nContent-Length: 10\r\n\r\nabc", "", std::nullopt},
  };
  // Comparing against the count from before each case makes every case check only its own
  // dispatch, even though all cases share one relay.
  for (const Case& c : cases) {
    const size_t before = received().size();
    // Each case gives only what follows the request line, so the same POST line is prefixed here.
    const std::string answer = talk(relay.port, "POST / HTTP/1.1\r\n" + c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name;
    const auto got = received();
    if (c.dispatched) {
      ASSERT_EQ(got.size(), before + 1) << c.name;
      EXPECT_EQ(got.back(), *c.dispatched) << c.name;
    } else {
      EXPECT_EQ(got.size(), before) << c.name;
    }
  }
  // With a valid token, GET, PUT and HEAD still get 501 and are never dispatched.
  for (const std::string method : {"GET", "PUT", "HEAD"})
    EXPECT_EQ(status_of(talk(relay.port, method + " / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\n\r\n")),
              "HTTP/1.1 501 Not Implemented")
        << method;
  // Five is the number of table cases with an expected dispatch (right token, lower-case name, no
  // length, invalid UTF-8, zero-padded length). It shows that nothing else, including the 501
  // methods, was dispatched.
  EXPECT_EQ(received().size(), 5u);
}

// Both relays share the fixture's dispatch list. The second start's relay refuses the first
// start's token, and a forward through the rewritten port file reaches it, so the list holds only
// that one URL.
TEST_F(Relay, EarlierStartsTokenIsRefused) {
  const RelayInfo second = start();
  const std::string answer =
      talk(second.port, "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + relay.token + "\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(status_of(answer), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(forward_callback_url_via(port_file, "halvek://app-open#state=1", 5.0));
  EXPECT_EQ(received(), std::vector<std::string>{"halvek://app-open#state=1"});
}

// A forwarder that retries after its answer was lost sends the same request
// id: the relay answers it as it answered the first and never delivers the
// callback twice. Requests without an id, or with another, are each
// delivered; a dispatch that failed fails its repeat too, without a second try.
TEST_F(Relay, ARepeatedRequestIdIsNeverDispatchedTwice) {
  // Builds a POST that carries the X-RELAY-REQUEST-ID header only when id is non-empty.
  const auto request = [&](const std::string& id, const std::string& body) {
    return "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + relay.token + (id.empty() ? "" : "\r\nX-RELAY-REQUEST-ID: " + id) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Over two rounds, id 0123abcd is dispatched once and answered 204 both times, while the request
  // without an id is dispatched each time. That gives a, b, b, and then 0123abce, one character
  // different, adds a second a.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(status_of(talk(relay.port, request("0123abcd", "halvek://app-open#state=a"))), "HTTP/1.1 204 No Content");
    EXPECT_EQ(status_of(talk(relay.port, request("", "halvek://app-open#state=b"))), "HTTP/1.1 204 No Content");
  }
  EXPECT_EQ(status_of(talk(relay.port, request("0123abce", "halvek://app-open#state=a"))), "HTTP/1.1 204 No Content");
  EXPECT_EQ(received(), (std::vector<std::string>{"halvek://app-open#state=a", "halvek://app-open#state=b",
                                                  "halvek://app-open#state=b", "halvek://app-open#state=a"}));

  // HOME points at a temporary folder so the relay's startup.log is written somewhere the test can
  // read it.
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  int tries = 0;
  // This dispatch always throws. The relay then closes without an answer, and a repeat with the
  // same id gets the same treatment without a second call, so tries stays at 1.
  const RelayInfo failing = start_relay(
      [&](const std::string&) {
        ++tries;
        throw tyndle::Error("dispatch failed");
      },
      dir / "failing.port", {.read_timeout_ms = 500});
  const std::string once = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + failing.token +
                           "\r\nX-RELAY-REQUEST-ID: f00\r\nContent-Length: 1\r\n\r\nu";
  EXPECT_EQ(talk(failing.port, once), "");
  EXPECT_EQ(talk(failing.port, once), "");
  EXPECT_EQ(tries, 1);
  // The failure is said once, by its kind: the error's text may hold the URL.
  const std::string log = tyndle::test::read_text(home / ".tyndle/startup.log");
  // Exactly one log line for two requests with the same id: the repeat is not logged again.
  EXPECT_EQ(tyndle::test::count_of(log, "  [oauth_bridge] relayed callback not dispatched: Error\n"), 1u) << log;
}

// Only the port file itself counts: a link to the relay's own port file, a
// FIFO, or a file past 4 KiB (even one that begins with the right lines)
// sends nothing.
TEST_F(Relay, APortFileThatIsNoFileOfOursSendsNothing) {
  // A separate path is used so that each case can replace it without disturbing the relay's real
  // port file.
  const std::string other = dir / "other.port";
  // The oversized case starts with the real port and token, so only its size can make it fail.
  const std::string valid = tyndle::test::read_text(port_file);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to the port file", [&] { tyndle::test::make_link(port_file, other); }},
      {"a FIFO", [&] { tyndle::test::make_fifo(other); }},
      {"a port file past 4 KiB", [&] { tyndle::test::write_text(other, valid + "\n" + std::string(5000, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(other.c_str());
    c.make();
    EXPECT_FALSE(forward_callback_url_via(other, "halvek://app-open#state=1", 5.0));
  }
  // No case reached the relay's dispatch.
  EXPECT_EQ(received(), std::vector<std::string>{});
  // The port file itself still works.
  EXPECT_TRUE(forward_callback_url_via(port_file, "halvek://app-open#state=2", 5.0));
}

// One connection sends nothing; the other sends a head that promises 50 body bytes and then only
// 2. With the 500 ms read timeout the forwarder, allowed 10 s, still gets through and its URL is
// dispatched.
TEST_F(Relay, IdleOrStalledClientDelaysTheNextDeliveryOnlyByTheReadTimeOut) {
  const int idle = connect_to(relay.port);
  ASSERT_GE(idle, 0);
  const int stalled = connect_to(relay.port);
  const std::string half = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + relay.token + "\r\nContent-Length: 50\r\n\r\nab";
  ::send(stalled, half.data(), half.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(forward_callback_url_via(port_file, "signinwithapple://callback?code=1", 10.0));
  EXPECT_EQ(received(), std::vector<std::string>{"signinwithapple://callback?code=1"});
  ::close(idle);
  ::close(stalled);
}

// A client that sends one byte at a time never gets past the deadline of its
// connection; a second request behind the first and a chunked body are not
// read as requests or bodies of their own.
TEST_F(Relay, DribblingPipelinedAndChunkedClients) {
  // Sends the head one byte every 20 ms and then pads with 'p', checking after each byte whether
  // the relay has closed. 200 bytes at 20 ms would take 4 s and stay under the 2048-byte header
  // limit, so a close before 3 s must come from the connection's own deadline, which steady bytes
  // do not extend.
  const int slow = connect_to(relay.port);
  ASSERT_GE(slow, 0);
  const auto began = std::chrono::steady_clock::now();
  const std::string head = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + relay.token + "\r\nX-Pad: ";
  bool closed = false;
  for (size_t i = 0; i < 200 && !closed; ++i) {
    const char byte = i < head.size() ? head[i] : 'p';
    closed = ::send(slow, &byte, 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char c;
    // recv with MSG_DONTWAIT returns 0 only on the relay's FIN; -1 means nothing has arrived yet
    // and the connection is still open.
    closed = closed || ::recv(slow, &c, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  ::close(slow);

  const std::string one = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + relay.token + "\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string two = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + relay.token + "\r\nContent-Length: 6\r\n\r\nsecond";
  // Two requests in one send get one 204, and only the first body is dispatched. The bytes after
  // it are never read as a request of their own.
  EXPECT_EQ(status_of(talk(relay.port, one + two)), "HTTP/1.1 204 No Content");
  EXPECT_EQ(received(), std::vector<std::string>{"first"});

  // Without a Content-Length the body counts as empty, so the chunk framing is ignored and "" is
  // dispatched.
  const std::string chunked = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + relay.token +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n";
  EXPECT_EQ(status_of(talk(relay.port, chunked)), "HTTP/1.1 204 No Content");
  EXPECT_EQ(received(), (std::vector<std::string>{"first", ""}));
}

// Whether the relay has closed its end: the peer's FIN reads as 0 bytes.
bool closed_by_relay(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// A relay with the limits the program runs with (5 s a connection, 16 open).
class RelayAsShipped : public ::testing::Test {
 protected:
  TempDir dir;
  std::string port_file = dir / "apple_callback.port";
  std::mutex mutex;
  std::vector<std::string> dispatched;
  RelayInfo relay = start({});

  RelayInfo start(RelayLimits limits) {
    return start_relay(
        [this](const std::string& url) {
          std::lock_guard<std::mutex> lock(mutex);
          dispatched.push_back(url);
        },
        port_file, limits);
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return dispatched;
  }
};

// Connections of any local user that say nothing never hold up a forwarded
// callback, whose forwarder gives up after 2 s. Past 16 open connections the
// oldest are closed.
TEST_F(RelayAsShipped, IdleConnectionsNeverDelayAForwardedCallback) {
  // Idle connections are opened before the forward. With 3 they fit; with 16 and 100 the
  // forwarder's connection pushes past the 16-connection cap.
  for (const size_t idle_count : {3u, 16u, 100u}) {
    std::vector<int> idle;
    for (size_t i = 0; i < idle_count; ++i) idle.push_back(connect_to(relay.port));
    ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
    const std::string url = "signinwithapple://callback?code=" + std::to_string(idle_count);
    // The 2 s deadline is below the 5 s read timeout, so success shows the relay did not wait out
    // any idle connection.
    EXPECT_TRUE(forward_callback_url_via(port_file, url, 2.0)) << idle_count;
    ASSERT_FALSE(received().empty());
    EXPECT_EQ(received().back(), url);
    // The forwarder's connection took one more place: all but the newest 15
    // idle ones are closed, oldest first.
    const size_t pushed_out = idle_count > 15 ? idle_count - 15 : 0;
    // With 100 idle connections plus the forwarder, the oldest 85 must read as closed; with 16,
    // the first one; with 3, none. Closes may lag the forward, so the check is given up to 3 s.
    EXPECT_TRUE(tyndle::test::wait_for(
        [&] { return std::all_of(idle.begin(), idle.begin() + pushed_out, closed_by_relay); }, std::chrono::seconds(3)))
        << idle_count;
    // No more than 16 of this round's connections may still be open on the relay's side.
    EXPECT_LE(std::count_if(idle.begin(), idle.end(), [](int fd) { return !closed_by_relay(fd); }), 16) << idle_count;
    // Every connection is closed so the next round starts with only its own.
    for (int fd : idle) ::close(fd);
  }
}

// Clients that send a byte now and then never get past their deadline, and
// while they dribble, another client's callback goes through at once.
TEST_F(RelayAsShipped, DribblingClientsNeitherOutliveTheirDeadlineNorDelayOthers) {
  // The relay started here overwrites port_file with its own port and token, so the forward below
  // goes to it. It also shares the fixture's dispatch list, and its read timeout is 1 s.
  const RelayInfo quick = start({.read_timeout_ms = 1000});
  const std::string head = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + quick.token + "\r\nX-Pad: ";
  std::vector<int> slow;
  // 15 slow connections plus the forwarder make 16, exactly the cap, so no connection is closed to
  // make room and only deadlines end the slow ones.
  for (int i = 0; i < 15; ++i) slow.push_back(connect_to(quick.port));
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    for (size_t i = 0; !stop; ++i) {
      const char byte = i < head.size() ? head[i] : 'p';
      // MSG_DONTWAIT keeps a full send buffer or a closed peer from blocking the dribbler. Each
      // connection gets a byte every 50 ms, well inside any wait between bytes.
      for (int fd : slow) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(forward_callback_url_via(port_file, "halvek://app-open#state=go", 2.0));
  EXPECT_EQ(received(), std::vector<std::string>{"halvek://app-open#state=go"});
  // All 15 must be closed, and the whole test must take under 4 s, which fits the 1 s deadline and
  // not the 5 s default.
  EXPECT_TRUE(tyndle::test::wait_for([&] { return std::all_of(slow.begin(), slow.end(), closed_by_relay); },
                                     std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  stop = true;
  dribbler.join();
  for (int fd : slow) ::close(fd);
}

// A client that shuts its sending side after the request still gets the
// answer; one that shuts it before the request is complete is closed at
// once, without an answer and without waiting for its deadline.
TEST_F(RelayAsShipped, HalfClosedClients) {
  struct Case {
    std::string name, request, status;
    std::optional<std::string> dispatched;
  };
  const std::string token = relay.token;
  const std::vector<Case> cases = {
      {"complete", "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 204 No Content", "abc"},
      {"no body", "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\n\r\n", "HTTP/1.1 204 No Content", ""},
      {"short body", "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\nContent-Length: 9\r\n\r\nabc", "",
       std::nullopt},
      {"head cut short", "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\n", "", std::nullopt},
      {"nothing", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const size_t before = received().size();
    const int fd = connect_to(relay.port);
    ASSERT_GE(fd, 0);
    // The timer starts before sending, so the check that follows covers the relay's whole handling
    // of the connection.
    const auto start = std::chrono::steady_clock::now();
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // A cut-short request must be closed on the FIN, well before the 5 s deadline would close it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;  // not the 5 s deadline
    EXPECT_EQ(status_of(answer), c.status) << c.name;
    const auto got = received();
    EXPECT_EQ(got.size(), before + (c.dispatched ? 1 : 0)) << c.name;
    // The guard keeps back() from being compared when the count already failed.
    if (c.dispatched && got.size() == before + 1) {
      EXPECT_EQ(got.back(), *c.dispatched) << c.name;
    }
  }
}

// Other local clients opening connections in a loop make the relay close its
// oldest connection, which can be a forwarder's still checking who listens.
// Such a forward is tried once more, and every callback arrives exactly once.
TEST_F(RelayAsShipped, ForwardsSurviveConnectionChurnAndArriveOnce) {
  // Two threads each open a connection about every millisecond and keep only the newest 11. The 22
  // they hold, plus a forwarder, exceed the relay's cap of 16, so the relay keeps closing its
  // oldest connections, which can include a forwarder's.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> churners;
  for (int i = 0; i < 2; ++i)
    churners.emplace_back([&] {
      std::deque<int> open;
      while (!stop) {
        // A failed connect pushes -1, which is still counted and later passed to close.
        open.push_back(connect_to(relay.port));
        ++opened;
        if (open.size() > 10) {
          ::close(open.front());
          open.pop_front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (int fd : open) ::close(fd);
    });
  // The churn is under way: the relay has begun to close connections.
  ASSERT_TRUE(tyndle::test::wait_for([&] { return opened > 100; }, std::chrono::seconds(10)));
  // The 30 forwards run one after another, each allowed 2 s. Every one must succeed, and the list
  // must hold each URL once and in order, so a retried forward is never dispatched twice.
  constexpr int kForwards = 30;
  int accepted = 0;
  for (int i = 0; i < kForwards; ++i)
    accepted += forward_callback_url_via(port_file, "halvek://app-open#state=" + std::to_string(i), 2.0) ? 1 : 0;
  stop = true;
  for (auto& t : churners) t.join();
  EXPECT_EQ(accepted, kForwards);
  std::vector<std::string> expected;
  for (int i = 0; i < kForwards; ++i) expected.push_back("halvek://app-open#state=" + std::to_string(i));
  EXPECT_EQ(received(), expected);
}

// Requests that arrive together are dispatched one after another, all on
// the relay's one thread.
TEST(RelayDispatch, OneAtATimeOnTheRelaysThread) {
  TempDir dir;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::string> urls;
  std::atomic<int> inside{0}, most_inside{0};
  const RelayInfo relay = start_relay(
      [&](const std::string& url) {
        // inside counts dispatches in progress, and most_inside keeps its peak. The 10 ms sleep
        // widens the window in which two overlapping dispatches would show up as a peak of 2.
        most_inside = std::max(most_inside.load(), ++inside);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        {
          std::lock_guard<std::mutex> lock(mutex);
          threads.insert(std::this_thread::get_id());
          urls.push_back(url);
        }
        --inside;
      },
      dir / "apple_callback.port");
  std::vector<std::thread> senders;
  std::atomic<int> accepted{0};
  // Twelve threads forward at once, each with its own URL and a 5 s deadline.
  for (int i = 0; i < 12; ++i)
    senders.emplace_back([&, i] {
      accepted += forward_callback_url_via(dir / "apple_callback.port", "u" + std::to_string(i), 5.0) ? 1 : 0;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(accepted, 12);
  EXPECT_EQ(urls.size(), 12u);
  // A peak of 1 means the dispatches never overlapped. One thread id that is not the test's own
  // shows they all ran on a single thread of the relay's.
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// The reader alone: the same bytes give the same answer however they are
// split, and the header limit holds to the byte.
TEST(RelayReader, AnswerDoesNotDependOnHowTheBytesAreSplit) {
  // The reader is fed bytes directly. Its small limits (256 header bytes, 64 body bytes) make the
  // boundary cases short.
  const std::string token(64, 'a');
  const RelayLimits limits{.max_header_bytes = 256, .max_body_bytes = 64};
  struct Case {
    std::string bytes;
    RelayAction action;
    std::string url;
  };
  // This prefix is a valid request line and token header; cases append the rest of the head and
  // the body.
  const std::string ok = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\n";
  // Bytes past Content-Length are ignored ("abcdef" with length 3 gives "abc"), and bare LF line
  // ends are accepted. A length of 65 is refused before any body arrives, while 64 is accepted.
  // Read means more bytes are needed. A header line without a name or colon closes. A wrong token
  // gives Forbidden whatever the header name's case, and a method other than POST gives
  // NotImplemented, even "POSTS".
  const std::vector<Case> cases = {
      {ok + "Content-Length: 3\r\n\r\nabcdef", RelayAction::Dispatch, "abc"},
      {"POST / HTTP/1.1\nX-RELAY-TOKEN: " + token + "\nContent-Length: 2\n\nxy", RelayAction::Dispatch, "xy"},
      {"POST / HTTP/1.1\nX-RELAY-TOKEN: " + token + "\n\r\nzz", RelayAction::Dispatch, ""},
      {ok + "Content-Length: 65\r\n\r\n", RelayAction::Close, ""},
      {ok + "Content-Length: 64\r\n\r\n" + std::string(64, 'b'), RelayAction::Dispatch, std::string(64, 'b')},
      {ok + "Content-Length: 3\r\n\r\nab", RelayAction::Read, ""},
      {ok + "\r", RelayAction::Read, ""},
      {ok + "Bad header\r\n\r\n", RelayAction::Close, ""},
      {ok + ": no name\r\n\r\n", RelayAction::Close, ""},
      // Blanks around a value are no part of it.
      {"POST / HTTP/1.1\r\nX-RELAY-TOKEN: \t" + token + " \t\r\nContent-Length:  1 \r\n\r\nz", RelayAction::Dispatch,
       "z"},
      // 1a read as digits would be 59.
      {ok + "Content-Length: 1a\r\n\r\n" + std::string(59, 'x'), RelayAction::Close, ""},
      {"GET / HTTP/1.1\r\n\r\n", RelayAction::NotImplemented, ""},
      {"POST / HTTP/1.1\r\nX-Relay-Token: b\r\n\r\n", RelayAction::Forbidden, ""},
      {"POST /\r\n\r\n", RelayAction::Close, ""},
      {"POST HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\n\r\n", RelayAction::Close, ""},
      {"POSTS / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\n\r\n", RelayAction::NotImplemented, ""},
      // The request line must end in an HTTP version.
      {"POST / FTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\n\r\n", RelayAction::Close, ""},
      {"POST / HTTP1.1\r\nX-RELAY-TOKEN: " + token + "\r\n\r\n", RelayAction::Close, ""},
      {"\r\n\r\n", RelayAction::Close, ""},
      {"POST / HTTP/1.1\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n", RelayAction::Close, ""},
      {"POST / HTTP/1.1\r\nX-Pad: " + std::string(300, 'p'), RelayAction::Close, ""},
  };
  // Every split point from 0 to the full length is tried, including an empty first or second
  // piece. Only the action after the second feed and the URL are checked.
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      RelayRequestReader reader(token, limits);
      RelayAction action = reader.feed(std::string_view(c.bytes).substr(0, cut));
      action = reader.feed(std::string_view(c.bytes).substr(cut));
      EXPECT_EQ(action, c.action) << c.bytes.substr(0, 40) << " cut at " << cut;
      EXPECT_EQ(reader.url(), c.url) << c.bytes.substr(0, 40) << " cut at " << cut;
    }
    // Feeding one byte at a time must reach the same action as feeding everything at once.
    RelayRequestReader bytewise(token, limits);
    RelayAction action = RelayAction::Read;
    for (char ch : c.bytes) action = bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(action, c.action) << c.bytes.substr(0, 40);
    // finish() marks the end of the stream. A reader still in Read, holding an incomplete request,
    // turns into Close; any other action stays as it was.
    EXPECT_EQ(bytewise.finish(), c.action == RelayAction::Read ? RelayAction::Close : c.action);
  }
}

TEST(RelayReader, HeaderLimitHoldsToTheByte) {
  const std::string token(64, 'a');
  const RelayLimits limits{.max_header_bytes = 200};
  const std::string start = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\nX-Pad: ";
  for (const size_t head : {size_t{199}, size_t{200}, size_t{201}}) {
    // The head is the request line and the headers with their line ends.
    const std::string bytes = start + std::string(head - start.size() - 2, 'p') + "\r\n\r\n";
    RelayRequestReader reader(token, limits);
    // There is no Content-Length, so a head within the limit is dispatched at once with an empty
    // body.
    EXPECT_EQ(reader.feed(bytes), head <= 200 ? RelayAction::Dispatch : RelayAction::Close) << head;
  }
}

TEST(RelayReader, TheRequestIdIsKeptOrTheRequestClosed) {
  const std::string token(64, 'a');
  const std::string head = "POST / HTTP/1.1\r\nX-RELAY-TOKEN: " + token + "\r\n";
  struct Case {
    std::string headers;
    RelayAction action;
    std::string id;
  };
  // The id is optional, its header name is case-insensitive, and its value is kept as sent, case
  // included. Up to 64 characters are accepted. An empty id, one with a space, one of 65
  // characters or an id given twice closes the request and leaves no id.
  const std::vector<Case> cases = {
      {"", RelayAction::Dispatch, ""},
      {"X-Relay-Request-Id: 9f86d081-AB\r\n", RelayAction::Dispatch, "9f86d081-AB"},
      {"X-RELAY-REQUEST-ID: " + std::string(64, 'e') + "\r\n", RelayAction::Dispatch, std::string(64, 'e')},
      {"X-RELAY-REQUEST-ID: " + std::string(65, 'e') + "\r\n", RelayAction::Close, ""},
      {"X-RELAY-REQUEST-ID: \r\n", RelayAction::Close, ""},
      {"X-RELAY-REQUEST-ID: a b\r\n", RelayAction::Close, ""},
      {"X-RELAY-REQUEST-ID: a\r\nX-RELAY-REQUEST-ID: a\r\n", RelayAction::Close, ""},
  };
  for (const Case& c : cases) {
    // Default limits are enough here, since every case is short.
    RelayRequestReader reader(token, {});
    EXPECT_EQ(reader.feed(head + c.headers + "Content-Length: 1\r\n\r\nu"), c.action) << c.headers;
    EXPECT_EQ(reader.request_id(), c.id) << c.headers;
  }
}

TEST(Forwarding, MalformedOrMissingPortFilesSendNothing) {
  TempDir dir;
  const std::string file = dir / "apple_callback.port";
  // With no port file at all, nothing is sent and the forward fails.
  EXPECT_FALSE(forward_callback_url_via(file, "u", 1.0));
  // If any malformed file were still used to send, this server would swallow the request and the
  // forward would wait out its 5 s deadline.
  SilentServer server;  // would swallow a request; none may be sent
  const std::string port = std::to_string(server.port());
  // The texts cover: no token line, a port that is not a number, an empty or blank token, port 0,
  // a port above 65535, trailing junk after the port, a token with a space, and a negative port.
  for (const std::string& text :
       std::vector<std::string>{port, "abc\ntoken", port + "\n", port + "\n   \n", "0\ntoken", "70000\ntoken",
                                port + "x\ntoken", port + "\nto ken", "-" + port + "\ntoken"}) {
    tyndle::test::write_text(file, text);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(forward_callback_url_via(file, "u", 5.0)) << text;
    // Under 2 s against a 5 s deadline shows each bad file is rejected before any connection is
    // made.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << text;
  }
}

TEST(Forwarding, NobodyListeningSilentListenerAndRefusal) {
  TempDir dir;
  const std::string file = dir / "apple_callback.port";
  int free_port;
  {
    // The server closes at the end of this block, so its port is refused from then on.
    SilentServer gone;
    free_port = gone.port();
  }
  tyndle::test::write_text(file, std::to_string(free_port) + "\n" + std::string(64, 'a'));
  EXPECT_FALSE(forward_callback_url_via(file, "u", 5.0));

  SilentServer silent;
  tyndle::test::write_text(file, std::to_string(silent.port()) + "\n" + std::string(64, 'a'));
  const auto start = std::chrono::steady_clock::now();
  // The silent listener accepts but never answers. The forward must fail, and only after waiting
  // out most of its 0.3 s.
  EXPECT_FALSE(forward_callback_url_via(file, "u", 0.3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // A relay of another start answers 403.
  const RelayInfo relay = start_relay([](const std::string&) {}, dir / "other.port");
  // This file uses CRLF line ends and names a real relay, but the token is not that relay's, so
  // the relay answers 403 and the forward fails.
  tyndle::test::write_text(file, std::to_string(relay.port) + "\r\n" + std::string(64, 'a') + "\r\n");
  EXPECT_FALSE(forward_callback_url_via(file, "u", 5.0));
}

// A connection that closes without an answer is tried once more, with the
// same request id; the time limit covers the whole forward, however the
// answer dribbles in.
TEST(Forwarding, OneRetryAfterAClosedConnectionAndOneDeadlineForAll) {
  using L = ScriptedListener;
  struct Case {
    const char* name;
    std::vector<L::Behaviour> behaviours;
    bool forwarded;
    size_t connections;
  };
  // A close before or after the request is read is retried once and then answered, giving two
  // connections. A listener that closes every time also sees two connections, then the forward
  // fails. An answer dribbled over more than 5 s fails on the 1 s deadline after one connection,
  // with no retry.
  const std::vector<Case> cases = {
      {"closed before the request was read", {L::close_unread, L::answer_204}, true, 2},
      {"closed after the request was read", {L::read_then_close, L::answer_204}, true, 2},
      {"closed every time", {L::read_then_close}, false, 2},
      {"answer dribbled in", {L::dribble_204}, false, 1},
  };
  TempDir dir;
  const std::string file = dir / "apple_callback.port";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> requests;
    bool forwarded = false;
    const auto start = std::chrono::steady_clock::now();
    {
      ScriptedListener listener(c.behaviours);
      tyndle::test::write_text(file, std::to_string(listener.port()) + "\n" + std::string(64, 'a'));
      forwarded = forward_callback_url_via(file, "halvek://app-open#state=s", 1.0);
      // The 1 s deadline covers both attempts and the slow answer, plus some slack.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1700));
      // Closing the listener's side may lag the forwarder's answer.
      tyndle::test::wait_for([&] { return listener.requests().size() >= c.connections; }, std::chrono::seconds(6));
      requests = listener.requests();
    }
    EXPECT_EQ(forwarded, c.forwarded);
    ASSERT_EQ(requests.size(), c.connections);
    // The request id is 32 characters long. Every request that was read carries the same id.
    // close_unread records "", so those entries are skipped.
    const std::string id = header_value(requests.back(), "X-RELAY-REQUEST-ID");
    EXPECT_EQ(id.size(), 32u);
    for (const std::string& r : requests) {
      if (!r.empty()) {
        EXPECT_EQ(header_value(r, "X-RELAY-REQUEST-ID"), id);
      }
    }
  }
}

// Another user listening on the port of a relay that is gone gets nothing:
// the URL can carry a sign-in token.
TEST(Forwarding, ListenerOfAnotherUserGetsNothing) {
  // Switching user needs root.
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("needs root to listen as another user");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child drops its supplementary groups and then sets its group and user ids to 65534. If any
  // step fails it exits, so the parent's pipe read fails and got_port stays false.
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ::_exit(1);
    const uint16_t port = ntohs(addr.sin_port);
    // The chosen port goes to the parent as two raw bytes through the pipe.
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    // Answers like a relay to anything it is sent.
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      char buffer[4096];
      if (c >= 0 && ::recv(c, buffer, sizeof buffer, 0) > 0) {
        const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
        (void)!::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      }
      if (c >= 0) ::close(c);
    }
  }
  ::close(pipe_fds[1]);
  uint16_t port = 0;
  const bool got_port = ::read(pipe_fds[0], &port, sizeof port) == sizeof port;
  ::close(pipe_fds[0]);
  TempDir dir;
  const std::string file = dir / "apple_callback.port";
  tyndle::test::write_text(file, std::to_string(port) + "\n" + std::string(64, 'a'));
  // The forward must fail against a listener owned by another user, even though that listener
  // answers like a relay.
  const bool forwarded = got_port && forward_callback_url_via(file, "halvek://app-open#access_token=t", 5.0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(got_port);
  EXPECT_FALSE(forwarded);
}

TEST(ProcessRelay, ForwardsIntoTheResetSlotAndNeverLogsTheToken) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  // Without a relay: false, and the data folder now exists.
  EXPECT_FALSE(forward_callback_url("halvek://app-open?oid=1"));
  EXPECT_TRUE(tyndle::test::exists(home / ".tyndle"));

  start_callback_relay();
  const int port = callback_relay_port();
  ASSERT_GT(port, 0);
  // The process relay writes its port file under HOME; the token is everything after the first
  // newline.
  const std::string port_file = tyndle::test::read_text(home / ".tyndle/apple_callback.port");
  const std::string token = port_file.substr(port_file.find('\n') + 1);
  EXPECT_TRUE(forward_callback_url("halvek://app-open?oid%3D7&resetPassCode=9"));
  // The forwarded URL reaches the reset-password slot. The test expects %3D in the query to decode
  // so that oid and resetPassCode come out as separate parameters.
  const auto result = sign_in_bridge().wait_for_reset_password_callback(WaitLimit::of_seconds(5.0));
  EXPECT_EQ(result.to_json().dump(), R"({"ok":true,"params":{"oid":"7","resetPassCode":"9"}})");
  const std::string log = tyndle::test::read_text(home / ".tyndle/startup.log");
  EXPECT_NE(log.find("  [oauth_bridge] callback relay listening on 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos);
  // The startup log must name the listening port but never contain the token.
  EXPECT_EQ(log.find(token), std::string::npos);
}

// A forward that fails leaves one line that says why, and nothing of the URL.
TEST(ProcessRelay, AFailedForwardIsLoggedWithoutTheUrl) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  const std::string url = "halvek://app-open#access_token=SECRETtoken&state=st";
  // With no port file, the log gets "no relay to forward to".
  EXPECT_FALSE(forward_callback_url(url));
  {
    // Closes each connection after reading it, so both attempts end without an answer and the log
    // says "twice". The listener is gone once the block ends.
    ScriptedListener closing({ScriptedListener::read_then_close});
    tyndle::test::write_text(home / ".tyndle/apple_callback.port",
                             std::to_string(closing.port()) + "\n" + std::string(64, 'a'));
    EXPECT_FALSE(forward_callback_url(url));
  }
  const std::string log = tyndle::test::read_text(home / ".tyndle/startup.log");
  EXPECT_NE(log.find("  [oauth_bridge] forward failed: no relay to forward to\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  [oauth_bridge] forward failed: closed without an answer, twice\n"), std::string::npos) << log;
  // Neither log line may contain any part of the URL, which here carries an access token.
  EXPECT_EQ(log.find("app-open"), std::string::npos) << log;
}

TEST(ProcessRelay, UnwritablePortFileFailsTheStart) {
  TempDir dir;
  // A folder sits where the port file must go, so writing the file fails and start_relay throws
  // OsError instead of starting.
  tyndle::test::make_dirs(dir / "apple_callback.port");  // a folder where the file goes
  EXPECT_THROW(start_relay([](const std::string&) {}, dir / "apple_callback.port"), tyndle::OsError);
}

}  // namespace
