// The bundle server and the MIME table, over real loopback sockets and a real
// folder with links that point out of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle_server.h"
#include "platform/mime_table.h"
#include "support/test_util.h"

namespace tyndle {
namespace {

using test::TempDir;
using test::write_text;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one response; the body by Content-Length (none for HEAD).
std::optional<HttpReply> read_reply(int fd, std::string& buf, bool head_request) {
  char chunk[4096];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  HttpReply r;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  r.status = std::stoi(head.substr(9, 3));
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t e = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, (e == std::string::npos ? head.size() : e) - pos - 2);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
    pos = e;
  }
  size_t length = head_request ? 0 : std::stoul(r.headers["content-length"]);
  while (buf.size() < length)
    if (!fill()) return std::nullopt;
  r.body = buf.substr(0, length);
  buf.erase(0, length);
  return r;
}

HttpReply request(int port, const std::string& method, const std::string& target) {
  int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string buf;
  auto reply = read_reply(fd, buf, method == "HEAD");
  ::close(fd);
  EXPECT_TRUE(reply.has_value()) << method << " " << target;
  return reply.value_or(HttpReply{});
}

// A bundle folder next to a secret that must never be served.
class BundleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dirs(tmp_ / "dist/sub");
    test::make_dirs(tmp_ / "outside");
    write_text(tmp_ / "dist/index.html", "<!doctype html><title>x</title>");
    write_text(tmp_ / "dist/app.js", "console.log(1)");
    write_text(tmp_ / "dist/style.css", "body{}");
    write_text(tmp_ / "dist/data.json", "{}");
    write_text(tmp_ / "dist/LOGO.PNG", "png");
    write_text(tmp_ / "dist/blob.unknownext42", "?");
    write_text(tmp_ / "dist/sub/page.html", "<p>sub</p>");
    write_text(tmp_ / "secret.txt", "top secret");
    write_text(tmp_ / "outside/secret.txt", "top secret");
    ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (tmp_ / "dist/link_out").c_str()), 0);
    ASSERT_EQ(::symlink((tmp_ / "secret.txt").c_str(), (tmp_ / "dist/secret_link.txt").c_str()), 0);
    ASSERT_EQ(::symlink("sub/page.html", (tmp_ / "dist/inner_link.html").c_str()), 0);
    // The pins start-up makes before the first page is served.
    mime_register("text/javascript", ".js");
    mime_register("text/css", ".css");
  }

  TempDir tmp_;
};

TEST_F(BundleServerTest, ServesFilesWithTableTypesAndNoStore) {
  BundleServer server(tmp_ / "dist");
  EXPECT_EQ(server.origin(), "http://127.0.0.1:" + std::to_string(server.port()));
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"/index.html", "text/html", "<!doctype html><title>x</title>"},
      {"/app.js", "text/javascript", "console.log(1)"},
      {"/style.css", "text/css", "body{}"},
      {"/data.json", "application/json", "{}"},
      {"/LOGO.PNG", "image/png", "png"},                        // upper-case extension
      {"/blob.unknownext42", "application/octet-stream", "?"},  // in no table
      {"/sub/page.html", "text/html", "<p>sub</p>"},
      {"/sub//./page.html?v=3#top", "text/html", "<p>sub</p>"},  // empty and "." segments, query
      {"/%73ub/page.html", "text/html", "<p>sub</p>"},           // percent-encoded
      {"/inner_link.html", "text/html", "<p>sub</p>"},           // a link that stays inside
  };
  for (const auto& c : cases) {
    HttpReply r = request(server.port(), "GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
    EXPECT_EQ(r.headers["cache-control"], "no-store") << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(BundleServerTest, RefusesEverythingOutsideTheFolder) {
  BundleServer server(tmp_ / "dist");
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/../secret.txt", 403},
      {"GET", "/sub/../../secret.txt", 403},
      {"GET", "/sub/../index.html", 403},  // any ".." segment, even one that would land inside
      {"GET", "/%2e%2e/secret.txt", 403},
      {"GET", "/sub%2F..%2F..%2Fsecret.txt", 403},
      {"GET", "/link_out/secret.txt", 403},  // a folder link out
      {"GET", "/secret_link.txt", 403},      // a file link out
      {"GET", "//etc/passwd", 404},          // stays relative to the folder
      {"GET", "/missing.html", 404},
      {"GET", "/sub", 404},      // folders are not listed
      {"GET", "/app.js/", 404},  // a file named as a folder
      {"GET", "/app.js/.", 404},
      {"GET", "/app.js%2F", 404},
      {"GET", "/sub/page.html/?x=1", 404},
      {"GET", "/", 404},
      {"GET", "/bad%zzescape", 400},
      {"GET", "/nul%00byte.html", 400},
      {"GET", "http://127.0.0.1/index.html", 400},
      {"POST", "/index.html", 405},
      {"PUT", "/index.html", 405},
      {"DELETE", "/index.html", 405},
  };
  for (const auto& c : cases) {
    HttpReply r = request(server.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.headers["cache-control"], "no-store") << c.target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD");
    }
  }
}

TEST_F(BundleServerTest, HeadAnswersHeadersOnly) {
  BundleServer server(tmp_ / "dist");
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  // HEAD then GET on one connection: the HEAD must not leave a body behind.
  std::string req =
      "HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string buf;
  auto head = read_reply(fd, buf, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "14");
  EXPECT_EQ(head->headers["content-type"], "text/javascript");
  auto get = read_reply(fd, buf, false);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "body{}");
  ::close(fd);
}

TEST_F(BundleServerTest, KeepsConnectionsAliveAndClosesAfterABody) {
  BundleServer server(tmp_ / "dist");
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  std::string buf;
  for (int i = 0; i < 3; ++i) {
    std::string req = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto r = read_reply(fd, buf, false);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->headers["connection"], "keep-alive");
  }
  // A request with a body is refused and the connection is not reused.
  std::string post = "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  ::send(fd, post.data(), post.size(), MSG_NOSIGNAL);
  auto r = read_reply(fd, buf, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->headers["connection"], "close");
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST_F(BundleServerTest, ListensOnLoopbackOnly) {
  BundleServer server(tmp_ / "dist");
  // The kernel's own table of listening sockets: local address 127.0.0.1.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", server.port());
  bool found = false;
  while (std::getline(tcp, line)) {
    std::string local = line.substr(line.find(':') + 2, 13);
    if (local.substr(8) == port_hex && line.find(" 0A ") != std::string::npos) {
      found = true;
      EXPECT_EQ(local.substr(0, 8), "0100007F") << line;
    }
  }
  EXPECT_TRUE(found);
  // Nothing of ours answers on IPv6.
  std::ifstream tcp6("/proc/net/tcp6");
  while (std::getline(tcp6, line))
    EXPECT_EQ(line.find(std::string(port_hex) + " 00000000000000000000000000000000:0000 0A"), std::string::npos);
}

TEST_F(BundleServerTest, FolderCanBeSetLaterAndStopIsPrompt) {
  auto server = std::make_unique<BundleServer>();
  EXPECT_EQ(request(server->port(), "GET", "/index.html").status, 404);
  server->set_root(tmp_ / "dist");
  EXPECT_EQ(request(server->port(), "GET", "/index.html").status, 200);
  // An idle keep-alive connection must not hold up the stop.
  int fd = connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  auto t0 = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ::close(fd);
}

TEST_F(BundleServerTest, IdleConnectionsDoNotLockOutNewRequests) {
  BundleServer server(tmp_ / "dist");
  // As many connections as the server takes: one that sends its head a byte
  // at a time, never finishing it, and silent ones.
  int slow = connect_loopback(server.port());
  ASSERT_GE(slow, 0);
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string head = "GET /index.html HTTP/1.1\r\nX-Pad: ";
    for (size_t i = 0; !stop.load() && i < 1000; ++i) {
      ::send(slow, i < head.size() ? &head[i] : "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::vector<int> idle;
  for (int i = 0; i < 63; ++i) {
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // A new request still gets its answer once the idle ones have timed out.
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string buf;
  auto reply = read_reply(fd, buf, false);
  ASSERT_TRUE(reply) << "the request was dropped";
  EXPECT_EQ(reply->status, 200);
  ::close(fd);
  // The server has closed the idle connections and the dribbling one.
  char c;
  for (int idle_fd : idle) {
    EXPECT_EQ(::recv(idle_fd, &c, 1, 0), 0);
    ::close(idle_fd);
  }
  ssize_t n;
  do {
    n = ::recv(slow, &c, 1, 0);
  } while (n > 0);
  EXPECT_EQ(n, 0) << "the dribbling connection was kept";
  stop = true;
  dribble.join();
  ::close(slow);
}

TEST(MimeTable, ReadsMimeTypesFilesAndRegistrations) {
  TempDir tmp;
  write_text(tmp / "mime.types",
             "# comment line\n"
             "text/plain\t\ttxt text\n"
             "application/javascript\tjs mjs   # trailing comment\n"
             "text/javascript\tjs\n"
             "image/x-lonely\n");
  MimeTable table;
  EXPECT_FALSE(table.load_mime_types(tmp / "missing.types"));
  EXPECT_FALSE(table.load_mime_types(tmp.path()));  // a folder cannot be read
  ASSERT_TRUE(table.load_mime_types(tmp / "mime.types"));
  struct Case {
    const char* name;
    std::optional<std::string> type;
  };
  const Case before[] = {
      {"x.txt", "text/plain"},
      {"notes.TEXT", "text/plain"},
      {"x.js", "text/javascript"},  // later line wins
      {"x.mjs", "application/javascript"},
      {"/a/b.c/x.css", std::nullopt},  // no GIO fallback here
      {"README", std::nullopt},
      {".bashrc", std::nullopt},
      {"dir.d/README", std::nullopt},
  };
  for (const auto& c : before) EXPECT_EQ(table.guess_type(c.name), c.type) << c.name;
  table.add("text/css", "css");  // without the dot
  table.add("text/x-js-pinned", ".JS");
  EXPECT_EQ(table.guess_type("x.css"), "text/css");
  EXPECT_EQ(table.guess_type("x.JS"), "text/x-js-pinned");  // exact case first
  EXPECT_EQ(table.guess_type("x.js"), "text/javascript");
}

TEST(MimeTable, ProcessTableIsSeededAndPinnable) {
  // Seeded from the system: common web types are known before any pin.
  EXPECT_EQ(mime_guess_type("index.html"), "text/html");
  EXPECT_EQ(mime_guess_type("x.png"), "image/png");
  // Extensions only shared-mime-info knows still get a type.
  EXPECT_TRUE(mime_guess_type("x.blend").has_value());
  EXPECT_EQ(mime_guess_type("x.nosuchextension42"), std::nullopt);

  // Pins from several threads while others read: every read sees a whole type.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 500; ++j) mime_register("text/javascript", ".js");
    });
    threads.emplace_back([] {
      for (int j = 0; j < 500; ++j) {
        auto t = mime_guess_type("x.js");
        ASSERT_TRUE(t.has_value());
        ASSERT_NE(t->find("javascript"), std::string::npos);
      }
    });
  }
  for (auto& t : threads) t.join();
  mime_register("text/css", "css");
  EXPECT_EQ(mime_guess_type("x.js"), "text/javascript");
  EXPECT_EQ(mime_guess_type("x.css"), "text/css");
}

}  // namespace
}  // namespace tyndle
