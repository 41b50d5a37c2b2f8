// The presigned upload against real loopback HTTP/HTTPS servers with a test
// CA made by the openssl tool, plus the CPU facts and the bridge methods.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/api.h"
#include "drives/prepare.h"
#include "drives/s3_upload.h"
#include "platform/cpu_usage_linux.h"
#include "platform/http_client_curl.h"
#include "support/fs_fixtures.h"
#include "support/https_server.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"
#include "util/process_info.h"

namespace tyndle {
namespace {

using namespace std::chrono_literals;
using detail::CancellableReader;
using detail::Cancelled;
using test::RecordedRequest;
using test::ServerConnection;
using test::TempDir;
using test::TestHttpServer;

// Deterministic test bytes whose i / 4096 term makes each 4 KiB block differ from the one before:
// byte 0 is 0 and byte 4096 is 1, although 4096 * 131 is a multiple of 256. Misplaced or repeated
// blocks therefore show up in byte-for-byte comparisons.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// Big enough to outgrow the loopback socket buffers, so that a peer that
// stops reading really stalls the sender.
constexpr size_t STALL_SIZE = 24u << 20;

// Every test gets fresh drive ("USB") and staging folders, which form the allowed roots. All tests
// share one test PKI, and deps_ pairs a stubbed CPU gauge with a TLS context that trusts the test
// CA.
class UploadTest : public ::testing::Test {
 protected:
  // The PKI is made once per suite, so it lives in static members rather than per-test fields. It
  // is built inside its own temporary directory, which must exist first.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir();
    pki_ = new test::TestPki(test::TestPki::create(pki_dir_->path()));
  }
  // The PKI goes before its directory so that nothing still refers to files that are already
  // removed.
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  void SetUp() override {
    drive_ = tmp_ / "USB";
    staging_ = tmp_ / "staging";
    test::make_dirs(drive_);
    test::make_dirs(staging_);
    // The stub always reads 0 %, so the CPU gate never holds a call back. Counting its calls lets
    // refusal tests prove that the gate was never reached.
    deps_.cpu_percent = [this](std::chrono::milliseconds) {
      ++cpu_samples_;
      return 0.0;
    };
    // Loopback TLS servers present certificates from the test CA, so only this context lets their
    // handshakes verify.
    deps_.tls = TlsClientContext::from_file(pki_->ca_cert);
    // Where deps_.tls is left null, the program's own context holds the
    // shipped bundle, as the build stages it.
    load_ssl_context(test::staged_ca_bundle());
  }

  // Uploads are accepted only from files under these two folders.
  std::vector<std::string> roots() const { return {drive_, staging_}; }
  test::TlsFiles good_cert() const { return {pki_->server_cert, pki_->server_key}; }
  // rcvbuf 0 leaves the server's receive buffer at its default. A small value, such as 4096, fills
  // sooner, so a server that stops reading blocks the sender quickly.
  TestHttpServer::Options tls_options(int rcvbuf = 0) const { return {good_cert(), rcvbuf}; }

  // All calls through this helper share the fixture's cancel flag and use a CPU limit of 60.
  UploadResult upload(const std::string& path, const std::string& url, std::optional<std::vector<std::string>> r) {
    return upload_file(path, url, cancel_, 60, std::move(r), deps_);
  }
  // Without explicit roots, the drive and staging folders are allowed.
  UploadResult upload(const std::string& path, const std::string& url) { return upload(path, url, roots()); }

  // The inline static members need no definition outside the class and start null until
  // SetUpTestSuite runs.
  static inline TempDir* pki_dir_ = nullptr;
  static inline test::TestPki* pki_ = nullptr;
  // No proxy of the machine may stand between us and the loopback servers.
  test::ScopedEnv no_proxy1_{"http_proxy", nullptr}, no_proxy2_{"https_proxy", nullptr},
      no_proxy3_{"HTTPS_PROXY", nullptr}, no_proxy4_{"all_proxy", nullptr}, no_proxy5_{"ALL_PROXY", nullptr};
  TempDir tmp_;
  std::string drive_, staging_;
  // The same flag is handed to every upload of a test, so setting it reaches all of them at once.
  Event cancel_;
  // The gauge may be called from std::async threads, hence the atomic counter.
  std::atomic<int> cpu_samples_{0};
  UploadDeps deps_;
};

// ------------------------------------------------------------ answers

TEST_F(UploadTest, StatusesAndReasonPhrasesOverHttps) {
  // When ok is false, expected is the exact reason the result must carry.
  struct Case {
    int status;
    std::string reason;
    std::string body;
    bool ok;
    std::string expected;
  };
  // Any status from 200 to 299 counts as success whatever its phrase or body. Any other status,
  // including redirects, becomes "HTTP Error <status>: <phrase>".
  const Case cases[] = {
      {200, "OK", "", true, ""},
      {200, "OK", "<ETag>ignored</ETag>", true, ""},
      {204, "No Content", "", true, ""},
      {299, "Odd But Fine", "", true, ""},
      {403, "Forbidden", "<Error>AccessDenied</Error>", false, "HTTP Error 403: Forbidden"},
      {307, "Temporary Redirect", "", false, "HTTP Error 307: Temporary Redirect"},
      {599, "Network Connect Timeout Error", "", false, "HTTP Error 599: Network Connect Timeout Error"},
      {300, "Multiple Choices", "", false, "HTTP Error 300: Multiple Choices"},
  };
  const std::string file = drive_ + "/clip.mp4";
  const std::string data = pattern(300000);
  test::write_text(file, data);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.reason);
    // The recorded request is shared so that it outlives the handler running on the server's
    // thread. The handler captures it by value for that reason.
    auto seen = std::make_shared<RecordedRequest>();
    std::vector<std::string> extra;
    // With a Location header, a client that followed redirects would have somewhere to go, so
    // handled() == 1 shows that it did not.
    if (c.status == 307) extra.push_back("Location: /elsewhere");
    TestHttpServer server(
        [&, seen](ServerConnection& conn) {
          if (!conn.read_head(*seen)) return;
          conn.read_body(*seen);
          conn.send_response(c.status, c.reason, c.body, extra);
        },
        tls_options());
    // The escaped %2F in the query must survive untouched for a presigned signature to match.
    const UploadResult r = upload(file, server.url("/footage/clip.mp4?X-Amz-Signature=ab%2Fcd"));
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.to_json().dump(), R"({"ok":true})");
    } else {
      EXPECT_EQ(r.reason.value_or("<none>"), c.expected);
    }
    EXPECT_EQ(server.handled(), 1);  // a redirection is not followed
    // The whole file arrives even when the answer is a failure.
    EXPECT_EQ(seen->body.size(), data.size());
    EXPECT_TRUE(seen->body == data);
  }
}

TEST_F(UploadTest, RequestIsOnePutWithExactHeadersAndTarget) {
  const std::string file = staging_ + "/2026-01-02_10-11-00.fused.sei";
  const std::string data = pattern(70001);
  test::write_text(file, data);
  auto seen = std::make_shared<RecordedRequest>();
  TestHttpServer server(TestHttpServer::reply(200, "OK", seen), tls_options());
  // Dot segments and escapes of a presigned URL go out as the page gave them.
  const std::string target = "/bkt/a/../b/%7Eclip.sei?X-Amz-Credential=AK%2F2026%2Fs3&X-Amz-Signature=00ff";
  // The server is reached by the name localhost, which the test server certificate must cover for
  // this handshake to pass.
  const UploadResult r = upload(file, server.url(target, "localhost"));
  ASSERT_TRUE(r.ok) << r.reason.value_or("");
  EXPECT_EQ(seen->method, "PUT");
  EXPECT_EQ(seen->target, target);
  EXPECT_EQ(seen->version, "HTTP/1.1");
  EXPECT_EQ(seen->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen->header("Content-Length"), std::to_string(data.size()));
  EXPECT_FALSE(seen->header("Transfer-Encoding"));
  EXPECT_FALSE(seen->header("Expect"));
  // Exactly four header names may appear: no chunked encoding, no Expect: 100-continue, nothing
  // else.
  for (const auto& [name, value] : seen->headers) {
    EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Type" || name == "Content-Length")
        << "unexpected header " << name << ": " << value;
  }
  EXPECT_TRUE(seen->body == data);
}

TEST_F(UploadTest, EmptyFileIsSentWithContentLengthZero) {
  const std::string file = drive_ + "/empty.mp4";
  test::write_text(file, "");
  auto seen = std::make_shared<RecordedRequest>();
  TestHttpServer server(TestHttpServer::reply(200, "OK", seen), tls_options());
  // A zero-byte file still makes a full PUT, declaring its length rather than omitting the body.
  const UploadResult r = upload(file, server.url("/empty"));
  EXPECT_TRUE(r.ok) << r.reason.value_or("");
  EXPECT_EQ(seen->header("Content-Length"), "0");
  EXPECT_TRUE(seen->body.empty());
}

// ------------------------------------------------------------ refusals

TEST_F(UploadTest, PathsOutsideTheRootsAreRefusedWithoutContact) {
  // The setup gives one entry of each rejected kind: a folder, a symbolic link, a FIFO, and a file
  // in USB2. USB2 begins with the drive's name, so a plain string-prefix check would wrongly
  // accept it.
  test::write_text(drive_ + "/clip.mp4", "x");
  test::write_text(tmp_ / "outside.mp4", "x");
  test::make_dirs(drive_ + "/TeslaCam");
  test::make_link(drive_ + "/clip.mp4", drive_ + "/link.mp4");
  test::make_fifo(drive_ + "/fifo");
  test::make_dirs(tmp_ / "USB2");
  test::write_text(tmp_ / "USB2/clip.mp4", "x");
  struct Case {
    std::string what;
    std::string path;
    std::optional<std::vector<std::string>> roots;
  };
  // Every case, whether the cause is missing roots, a wrong file type, a location outside the
  // roots or a missing file, yields the same single reason text.
  const Case cases[] = {
      {"no roots", drive_ + "/clip.mp4", std::nullopt},
      {"empty roots", drive_ + "/clip.mp4", std::vector<std::string>{}},
      {"a folder", drive_ + "/TeslaCam", roots()},
      {"the root itself", drive_, roots()},
      {"a link to a file on the drive", drive_ + "/link.mp4", roots()},
      {"a named pipe", drive_ + "/fifo", roots()},
      {"outside every root", tmp_ / "outside.mp4", roots()},
      {"a sibling with a longer name", tmp_ / "USB2/clip.mp4", roots()},
      {"missing", drive_ + "/nope.mp4", roots()},
  };
  TestHttpServer server(TestHttpServer::reply(200, "OK"), tls_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UploadResult r = upload(c.path, server.url("/x"), c.roots);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.to_json(),
              Json::parse(R"({"ok": false, "reason": "path is not a regular file on an external drive"})"));
  }
  // Zero connections and zero CPU samples show that containment is decided before both the gate
  // and the network.
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(cpu_samples_.load(), 0);
}

// The CPU gate runs between the containment check and the open: a swap made
// there is what a racing attacker could do.
TEST_F(UploadTest, EntrySwappedAfterTheCheckIsNotSent) {
  // The swap runs inside the cpu_percent stub, so it happens after the path passed its check and
  // before the file is opened.
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> swap;
    std::string expected;  // empty: an OS error's text naming the path
  };
  const std::string secret = tmp_ / "secret.txt";
  test::write_text(secret, "not for upload");
  // Link swaps must fail at open with an OS error naming the path. Swaps that leave a non-regular
  // file must give the not-external reason.
  const Case cases[] = {
      {"file replaced by a link",
       [&](const std::string& dir) {
         ::unlink((dir + "/clip.mp4").c_str());
         // A failing ASSERT here only returns from the lambda, but gtest still records the
         // failure.
         ASSERT_EQ(::symlink(secret.c_str(), (dir + "/clip.mp4").c_str()), 0);
       },
       ""},
      {"folder replaced by a link",
       [&](const std::string& dir) {
         // The checked folder is renamed away and replaced by a link to a decoy folder that holds
         // a clip.mp4 of its own.
         ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
         test::make_dirs(tmp_ / "decoy");
         test::write_text(tmp_ / "decoy/clip.mp4", "decoy");
         ASSERT_EQ(::symlink((tmp_ / "decoy").c_str(), dir.c_str()), 0);
       },
       ""},
      {"file replaced by a named pipe",
       [&](const std::string& dir) {
         ::unlink((dir + "/clip.mp4").c_str());
         ASSERT_EQ(::mkfifo((dir + "/clip.mp4").c_str(), 0600), 0);
       },
       UPLOAD_NOT_EXTERNAL},
      {"file replaced by a folder",
       [&](const std::string& dir) {
         ::unlink((dir + "/clip.mp4").c_str());
         test::make_dirs(dir + "/clip.mp4");
       },
       UPLOAD_NOT_EXTERNAL},
  };
  auto seen = std::make_shared<RecordedRequest>();
  TestHttpServer server(TestHttpServer::reply(200, "OK", seen), tls_options());
  // Each case works in its own TeslaCamN folder, because an earlier swap leaves its folder renamed
  // or replaced.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = drive_ + "/TeslaCam" + std::to_string(n++);
    test::make_dirs(dir);
    test::write_text(dir + "/clip.mp4", "clip");
    // This is a copy of the fixture's deps, so the swapping gauge affects this call only.
    UploadDeps deps = deps_;
    deps.cpu_percent = [&](std::chrono::milliseconds) {
      c.swap(dir);
      return 0.0;
    };
    const UploadResult r = upload_file(dir + "/clip.mp4", server.url("/x"), cancel_, 60, roots(), deps);
    EXPECT_FALSE(r.ok);
    if (c.expected.empty()) {
      // The reason carries an "[Errno" marker followed by the path that failed to open.
      EXPECT_NE(r.reason.value_or("").find("[Errno"), std::string::npos) << r.reason.value_or("");
      EXPECT_NE(r.reason.value_or("").find(dir + "/clip.mp4"), std::string::npos) << r.reason.value_or("");
    } else {
      EXPECT_EQ(r.reason, c.expected);
    }
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(UploadTest, FileInTheStagingRootIsAccepted) {
  test::write_text(staging_ + "/2026-01-02-0badc0de.log", "gps");
  TestHttpServer server(TestHttpServer::reply(200, "OK"), tls_options());
  EXPECT_TRUE(upload(staging_ + "/2026-01-02-0badc0de.log", server.url("/g")).ok);
}

TEST_F(UploadTest, TransportFailuresAreResults) {
  test::write_text(drive_ + "/clip.mp4", "abc");
  // The server is destroyed at the end of the block, leaving a port where it no longer listens.
  int closed_port;
  {
    TestHttpServer gone(TestHttpServer::reply(200, "OK"));
    closed_port = gone.port();
  }
  // The cases are a refused connection, a non-HTTP scheme, a local file URL and unparsable text.
  // Each must come back as a failed result, not an exception.
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(closed_port) + "/refused",
      "ftp://127.0.0.1:" + std::to_string(closed_port) + "/not-http",
      "file:///etc/passwd",
      "not a url at all",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const UploadResult r = upload(drive_ + "/clip.mp4", url);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.reason.value_or("").empty());
    // A transport failure must not be reported with the cancellation reason.
    EXPECT_NE(r.reason, UPLOAD_CANCELLED);
  }
  // A URL cannot smuggle header lines into the request.
  TestHttpServer live(TestHttpServer::reply(200, "OK"));
  // A CR LF inside the target is refused before any connection, since the live server accepted
  // nothing.
  const UploadResult r = upload(drive_ + "/clip.mp4", live.url("/x\r\nX-Injected: 1"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(live.accepted(), 0);
}

TEST_F(UploadTest, UrlsWithControlCharactersOrWithoutSchemeSendNothing) {
  test::write_text(drive_ + "/clip.mp4", "abc");
  TestHttpServer server(TestHttpServer::reply(200, "OK"));
  const std::string base = server.url("/ok/x");  // http://127.0.0.1:PORT/ok/x
  const std::string host_port = base.substr(std::string("http://").size(), base.size() - 12);
  struct Case {
    std::string url;
    const char* reason;
  };
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs in the std::string. A plain literal would end at the NUL.
  const Case cases[] = {
      // A NUL used to cut the URL: "PUT /ok/x" went out and the answer was ok.
      {base + "\0evil"s, kUploadUrlControl},
      {base + "\tevil", kUploadUrlControl},
      {base + "\x7f", kUploadUrlControl},
      {base + "\xc2\x85", kUploadUrlControl},  // U+0085, a C1 line end
      {"\0"s + base, kUploadUrlControl},
      // Without a scheme the HTTP client guessed plain http.
      {host_port + "/ok/noscheme", kUploadUrlScheme},
      {"//" + host_port + "/ok/x", kUploadUrlScheme},
      {"http:/" + host_port + "/ok/x", kUploadUrlScheme},
      {" " + base, kUploadUrlScheme},
      {"", kUploadUrlScheme},
  };
  // PrintToString shows control characters escaped in the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.url));
    const UploadResult r = upload(drive_ + "/clip.mp4", c.url);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, c.reason);
  }
  // No case opened a connection, so both checks run before the HTTP client is given the URL.
  EXPECT_EQ(server.accepted(), 0);

  // The scheme's letter case is free, and text beyond ASCII controls is the
  // HTTP client's to judge.
  EXPECT_TRUE(upload(drive_ + "/clip.mp4", "HTTP://" + host_port + "/ok/x").ok);
  // Exactly one connection, from the upper-case HTTP scheme, reached the server.
  EXPECT_EQ(server.accepted(), 1);
}

// ------------------------------------------------------------ TLS trust

TEST_F(UploadTest, UnknownCaAndWrongHostAreRefusedDespiteTheEnvironment) {
  // OpenSSL's defaults would trust the test CA through these; we never ask them.
  const std::string hashed = pki_dir_->path() + "/hashed";
  // openssl rehash adds hash-named links, so a CA directory lookup through SSL_CERT_DIR would find
  // the test CA.
  test::make_dirs(hashed);
  test::write_text(hashed + "/ca.pem", test::read_text(pki_->ca_cert));
  ASSERT_EQ(test::run({"openssl", "rehash", hashed}).exit_code, 0);
  // All three variables point at the test CA. If the client consulted them, these handshakes would
  // succeed.
  test::ScopedEnv file_env("SSL_CERT_FILE", pki_->ca_cert.c_str());
  test::ScopedEnv dir_env("SSL_CERT_DIR", hashed.c_str());
  test::ScopedEnv curl_env("CURL_CA_BUNDLE", pki_->ca_cert.c_str());
  test::write_text(drive_ + "/clip.mp4", "bytes");

  {
    SCOPED_TRACE("server signed by a CA outside the shipped bundle");
    auto seen = std::make_shared<RecordedRequest>();
    TestHttpServer server(TestHttpServer::reply(200, "OK", seen), tls_options());
    UploadDeps shipped = deps_;
    // The context holds only the shipped bundle, which lacks the test CA.
    shipped.tls = TlsClientContext::from_file(test::staged_ca_bundle());
    const UploadResult r = upload_file(drive_ + "/clip.mp4", server.url("/x"), cancel_, 60, roots(), shipped);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.value_or("").find("certificate"), std::string::npos) << r.reason.value_or("");
    // An empty method means the server never read a request head, so nothing was sent before
    // verification failed.
    EXPECT_TRUE(seen->method.empty());  // no request went out
  }
  // The other certificate is valid under the test CA but names a different host. The mismatch must
  // be reported for both an IP literal and a DNS name, with that host in the reason.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(std::string("certificate for another host name, reached as ") + host);
    auto seen = std::make_shared<RecordedRequest>();
    TestHttpServer server(TestHttpServer::reply(200, "OK", seen),
                          {test::TlsFiles{pki_->other_cert, pki_->other_key}, 0});
    const UploadResult r = upload(drive_ + "/clip.mp4", server.url("/x", host));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.value_or("").find(host), std::string::npos) << r.reason.value_or("");
    EXPECT_TRUE(seen->method.empty());
  }
}

TEST_F(UploadTest, ShippedBundleLoadsAndBadBundlesThrow) {
  // A test program counts as installed: it would trust only a bundle beside
  // itself, never the staged copy of the build tree, and SetUp named that one.
  EXPECT_EQ(default_ca_bundle_path(), executable_dir() + "/certs/cacert.pem");
  const std::string path = test::staged_ca_bundle();
  // A count above 50 tells a full bundle from a file holding only the test CA.
  EXPECT_GT(TlsClientContext::from_file(path)->certificate_count(), 50);
  EXPECT_NO_THROW(load_ssl_context());
  EXPECT_EQ(ssl_context()->ca_bundle_path(), path);
  // Every call returns the same shared context object.
  EXPECT_EQ(ssl_context().get(), ssl_context().get());

  // A missing file and a directory both raise OsError. A readable file without any certificate
  // raises ValueError.
  EXPECT_THROW(TlsClientContext::from_file(tmp_ / "missing.pem"), OsError);
  test::write_text(tmp_ / "junk.pem", "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
  EXPECT_THROW(TlsClientContext::from_file(tmp_ / "junk.pem"), ValueError);
  test::make_dirs(tmp_ / "dir.pem");
  EXPECT_THROW(TlsClientContext::from_file(tmp_ / "dir.pem"), OsError);
}

// ------------------------------------------------------------ CPU gate

TEST_F(UploadTest, CpuGateLetsAReadingEqualToTheLimitThrough) {
  test::write_text(drive_ + "/clip.mp4", "abc");
  TestHttpServer server(TestHttpServer::reply(200, "OK"), tls_options());
  struct Case {
    double limit;
    std::vector<double> readings;
    int samples;
  };
  // A reading equal to the limit passes, including 0 at limit 0. In the last case, 75 and 60.5
  // both exceed 60 and the third reading, 12, passes, so the gate samples three times.
  const Case cases[] = {{60, {60.0}, 1}, {100, {100.0}, 1}, {0, {0.0}, 1}, {60, {75.0, 60.5, 12.0}, 3}};
  for (const auto& c : cases) {
    size_t i = 0;
    std::vector<std::chrono::milliseconds> intervals;
    UploadDeps deps = deps_;
    // Readings past the end of the list repeat the last one.
    deps.cpu_percent = [&](std::chrono::milliseconds interval) {
      intervals.push_back(interval);
      return c.readings[std::min(i++, c.readings.size() - 1)];
    };
    const auto start = std::chrono::steady_clock::now();
    const UploadResult r = upload_file(drive_ + "/clip.mp4", server.url("/x"), cancel_, c.limit, roots(), deps);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.ok) << r.reason.value_or("");
    EXPECT_EQ(static_cast<int>(intervals.size()), c.samples);
    // Each sample is taken over a 200 ms window.
    for (auto iv : intervals) EXPECT_EQ(iv, 200ms);
    // Each pass held back waits half a second before measuring again.
    EXPECT_GE(took, (c.samples - 1) * 500ms);
  }
}

TEST_F(UploadTest, CancelWakesEveryUploadHeldAtTheGate) {
  test::write_text(drive_ + "/clip.mp4", "abc");
  TestHttpServer server(TestHttpServer::reply(200, "OK"), tls_options());
  UploadDeps busy = deps_;
  // At 97 % every upload stays above the limit of 60 and waits at the gate.
  busy.cpu_percent = [](std::chrono::milliseconds) { return 97.0; };
  // A gate that slept its wait out before looking at the flag would hold the
  // uploads for half a minute.
  busy.cpu_wait = 30s;
  std::vector<std::future<UploadResult>> running;
  for (int i = 0; i < 3; ++i)
    running.push_back(std::async(std::launch::async, [&] {
      return upload_file(drive_ + "/clip.mp4", server.url("/x"), cancel_, 60, roots(), busy);
    }));
  // After 300 ms, all three uploads have had time to sample and enter their wait.
  std::this_thread::sleep_for(300ms);
  const auto set_at = std::chrono::steady_clock::now();
  cancel_.set();
  for (auto& f : running) {
    EXPECT_EQ(f.get().reason, UPLOAD_CANCELLED);
  }
  // Far within one wait of the gate: the wait wakes when the flag is set.
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 5s);
  // Cancelled uploads never opened a connection.
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(UploadTest, CancelBeforeTheCallTouchesNothing) {
  // The flag is set before the call, so the call returns before any path check, CPU sample or
  // connection.
  cancel_.set();
  TestHttpServer server(TestHttpServer::reply(200, "OK"), tls_options());
  // Not even a path check: a path that is not there still says "cancelled".
  for (const std::string& path : {drive_ + "/nope.mp4", std::string("/etc/passwd")}) {
    EXPECT_EQ(upload(path, server.url("/x")).to_json(), Json::parse(R"({"ok": false, "reason": "cancelled"})"));
  }
  EXPECT_EQ(cpu_samples_.load(), 0);
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(UploadTest, FailingCpuMeasurementFailsTheCall) {
  test::write_text(drive_ + "/clip.mp4", "abc");
  UploadDeps deps = deps_;
  // A gauge failure propagates out of upload_file as an exception instead of turning into an
  // UploadResult.
  deps.cpu_percent = [](std::chrono::milliseconds) -> double { throw OsError(ENOENT, "", "/proc/stat"); };
  EXPECT_THROW(upload_file(drive_ + "/clip.mp4", "https://127.0.0.1:9/x", cancel_, 60, roots(), deps), OsError);
}

// ------------------------------------------------------------ cancel while sending

// A server that reads the head and a little of the body, reports that, and
// then reads nothing more until the client goes away.
struct StallingServer {
  // The handler reads the head and up to 64 KiB of body, then counts itself stalled. After that it
  // reads nothing until the client closes or 20 s pass.
  explicit StallingServer(const TestHttpServer::Options& options)
      : server(
            [this](ServerConnection& conn) {
              RecordedRequest req;
              if (!conn.read_head(req)) return;
              conn.read_body(req, 64 * 1024);
              ++stalled;
              conn.wait_peer_closed(20s);
            },
            options) {}
  // This polls up to 500 times, 10 ms apart, which gives the three uploads about 5 s to reach the
  // stall.
  bool wait_stalled(int n) {
    for (int i = 0; i < 500 && stalled.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return stalled.load() >= n;
  }
  std::atomic<int> stalled{0};
  TestHttpServer server;
};

// Each upload sends 24 MiB to a server with a 4096-byte receive buffer, so the senders block
// mid-body.
TEST_F(UploadTest, CancelAbortsBodiesThatAStalledPeerNoLongerReads) {
  const std::string file = drive_ + "/big.mp4";
  test::write_text(file, pattern(STALL_SIZE));
  StallingServer stall(tls_options(4096));
  std::vector<std::future<UploadResult>> running;
  for (int i = 0; i < 3; ++i)
    running.push_back(std::async(std::launch::async, [&] { return upload(file, stall.server.url("/big")); }));
  ASSERT_TRUE(stall.wait_stalled(3));
  std::this_thread::sleep_for(300ms);  // let every sender block on a full socket
  const auto set_at = std::chrono::steady_clock::now();
  cancel_.set();
  // Each blocked send is aborted and reported as cancelled rather than as a transport error.
  for (auto& f : running) EXPECT_EQ(f.get().to_json(), Json::parse(R"({"ok": false, "reason": "cancelled"})"));
  // Not left to the server's 20 s patience or the 1200 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 5s);
}

// The server holds its answer until the test opens the answer event, so the cancel lands after the
// whole body was sent.
TEST_F(UploadTest, CancelWhileTheAnswerIsAwaitedChangesNothing) {
  const std::string file = drive_ + "/clip.mp4";
  test::write_text(file, pattern(200000));
  std::promise<void> body_in;
  Event answer;
  TestHttpServer server(
      [&](ServerConnection& conn) {
        RecordedRequest req;
        if (!conn.read_head(req)) return;
        conn.read_body(req);
        // The promise is set only once the full body is in, releasing the test thread.
        body_in.set_value();
        answer.wait_for(10s);
        conn.send_response(201, "Created");
      },
      tls_options());
  auto pending = std::async(std::launch::async, [&] { return upload(file, server.url("/x")); });
  body_in.get_future().wait();
  std::this_thread::sleep_for(150ms);  // past the end-of-body report, into the wait
  cancel_.set();
  std::this_thread::sleep_for(300ms);
  answer.set();
  const UploadResult r = pending.get();
  // Cancelling while only the answer is awaited leaves the upload to finish with the server's 201.
  EXPECT_TRUE(r.ok) << r.reason.value_or("");
  // Already-finished uploads keep their results; later ones see the flag.
  EXPECT_EQ(upload(file, server.url("/x")).reason, UPLOAD_CANCELLED);
}

// The server takes 64 KiB, then waits until the file has grown by 4 bytes or shrunk to half. It
// then tries to read the declared 24 MiB and answers only if all of it arrived.
TEST_F(UploadTest, FileThatChangesSizeWhileSentFailsBeforeItsEnd) {
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    const std::string file = drive_ + "/changing.mp4";
    test::write_text(file, pattern(STALL_SIZE));
    std::promise<void> started;
    Event go;
    std::atomic<size_t> received{0};
    std::atomic<bool> answered{false};
    UploadResult r;
    {
      TestHttpServer server(
          [&](ServerConnection& conn) {
            RecordedRequest req;
            if (!conn.read_head(req)) return;
            // discard_body reads and drops up to the given count and returns how many bytes it
            // got.
            size_t got = conn.discard_body(64 * 1024);
            started.set_value();
            go.wait_for(10s);
            got += conn.discard_body(STALL_SIZE);
            received = got;
            if (got == STALL_SIZE) {
              answered = true;
              conn.send_response(200, "OK");
            }
          },
          tls_options(4096));
      auto pending = std::async(std::launch::async, [&] { return upload(file, server.url("/x")); });
      started.get_future().wait();
      if (grow) {
        // The temporary ofstream is closed at the end of the statement, so the appended tail is on
        // disk before go is set.
        std::ofstream(file, std::ios::app | std::ios::binary) << "tail";
      } else {
        ASSERT_EQ(::truncate(file.c_str(), STALL_SIZE / 2), 0);
      }
      go.set();
      r = pending.get();
    }  // the server has seen all it will see
    EXPECT_FALSE(r.ok);
    // The client detects the size change itself and stops before completing the declared length,
    // so the server never gets the full 24 MiB and never answers.
    EXPECT_NE(r.reason.value_or("").find("changed size"), std::string::npos) << r.reason.value_or("");
    EXPECT_LT(received.load(), STALL_SIZE);
    EXPECT_FALSE(answered.load());
  }
}

// The reader is given the descriptor, the expected size, the cancel flag and the path for
// messages. It reads blocks until the size is reached.
TEST(CancellableReaderTest, CancelAfterTheLastBlockStillCancels) {
  TempDir tmp;
  const std::string path = tmp / "f";
  const std::string data = pattern(20000);
  test::write_text(path, data);
  test::write_text(tmp / "e", "");
  Event cancel;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The file is opened with O_CLOEXEC so the descriptor is not inherited by processes that other
  // tests start.
  CancellableReader reader(fd, data.size(), cancel, path);
  std::string got;
  char buf[8192];
  while (got.size() < data.size()) {
    const size_t n = reader.read(buf, sizeof buf);
    ASSERT_GT(n, 0u);
    got.append(buf, n);
  }
  EXPECT_EQ(got, data);
  cancel.set();  // every byte is out, but the end has not been reported yet
  // Cancellation is still checked when a read would report end-of-data, and it throws Cancelled.
  EXPECT_THROW(reader.read(buf, sizeof buf), Cancelled);
  cancel.clear();
  // Once the flag is cleared, the same reader reports the end with 0.
  EXPECT_EQ(reader.read(buf, sizeof buf), 0u);
  ::close(fd);
}

// ------------------------------------------------------------ time limits and proxies

TEST_F(UploadTest, TimeLimitIsPerOperationNotPerTransfer) {
  // A 1 s limit applies to each wait for the socket, not to the whole upload.
  deps_.io_timeout = 1s;
  const std::string file = drive_ + "/clip.mp4";
  // Larger than what the socket buffers hold, read steadily: the sender keeps
  // moving bytes although the whole transfer outlasts the limit.
  test::write_text(file, pattern(STALL_SIZE));
  {
    SCOPED_TRACE("a steady but slow reader takes longer than the limit and succeeds");
    TestHttpServer server(
        [](ServerConnection& conn) {
          RecordedRequest req;
          if (!conn.read_head(req)) return;
          size_t total = *req.content_length(), got = 0;
          while (got < total) {
            // The server reads at most 1 MiB per pass and sleeps 100 ms between passes. For 24 MiB
            // that is 24 passes, about 2.4 s in total, while no single wait nears 1 s.
            const size_t n = conn.discard_body(std::min<size_t>(1u << 20, total - got));
            if (n == 0) return;
            got += n;
            std::this_thread::sleep_for(100ms);
          }
          conn.send_response(200, "OK");
        },
        tls_options(4096));
    const auto start = std::chrono::steady_clock::now();
    const UploadResult r = upload(file, server.url("/slow"));
    EXPECT_TRUE(r.ok) << r.reason.value_or("");
    // The upload outlasted the limit and still succeeded.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1500ms);
  }
  {
    SCOPED_TRACE("an answer that never comes times out");
    TestHttpServer server(
        [](ServerConnection& conn) {
          RecordedRequest req;
          if (!conn.read_head(req)) return;
          // This server takes the whole body and then stays silent for up to 10 s, so the 1 s
          // limit on the answer expires first.
          conn.discard_body(*req.content_length());
          conn.wait_peer_closed(10s);
        },
        tls_options());
    const UploadResult r = upload(file, server.url("/silent"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.value_or("").find("timed out"), std::string::npos) << r.reason.value_or("");
  }
}

TEST_F(UploadTest, ProxyFromTheEnvironmentIsUsed) {
  test::write_text(drive_ + "/clip.mp4", "via proxy");
  auto seen = std::make_shared<RecordedRequest>();
  TestHttpServer proxy(TestHttpServer::reply(200, "OK", seen));
  // The proxy variable points at the plain HTTP test server, and the no_proxy variables are
  // removed so nothing exempts the target.
  test::ScopedEnv env("http_proxy", proxy.url("").c_str());
  test::ScopedEnv no("no_proxy", nullptr);
  test::ScopedEnv no2("NO_PROXY", nullptr);
  // The .invalid host cannot resolve, so success is only possible through the proxy.
  const UploadResult r = upload(drive_ + "/clip.mp4", "http://bucket.upload.invalid/key?sig=1");
  EXPECT_TRUE(r.ok) << r.reason.value_or("");
  // Through a proxy, the request line carries the absolute URL as its target.
  EXPECT_EQ(seen->target, "http://bucket.upload.invalid/key?sig=1");
  EXPECT_EQ(seen->body, "via proxy");
}

// ------------------------------------------------------------ S3 (moto)

TEST_F(UploadTest, PresignedPutToMotoS3StoresTheExactBytes) {
  // moto's S3 server in the python3 on PATH (Debian packages no moto).
  if (test::run({"python3", "-c", "import moto, boto3"}).exit_code != 0)
    TYNDLE_SKIP_OR_FAIL("python3 with moto and boto3 is not available; the S3 round trip is not tested");
  // The script prints the presigned PUT URL, then polls for the flag file every 50 ms, up to 1200
  // times (60 s). It then writes the stored object to out and stops the server.
  const std::string script = tmp_ / "s3.py";
  test::write_text(script, R"PY(
import os, sys, time
from moto.server import ThreadedMotoServer
import boto3
from botocore.config import Config
flag, out = sys.argv[1], sys.argv[2]
server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
host, port = server.get_host_and_port()
s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                  aws_access_key_id="test", aws_secret_access_key="test",
                  config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
s3.create_bucket(Bucket="footage")
print(s3.generate_presigned_url("put_object", Params={"Bucket": "footage", "Key": "2026/01/front.mp4",
      "ContentType": "application/octet-stream"}, ExpiresIn=600), flush=True)
for _ in range(1200):
    if os.path.exists(flag):
        break
    time.sleep(0.05)
try:
    body = s3.get_object(Bucket="footage", Key="2026/01/front.mp4")["Body"].read()
    open(out, "wb").write(body)
finally:
    server.stop()
print("done", flush=True)
)PY");
  const std::string flag = tmp_ / "uploaded", out = tmp_ / "object";
  // Proxy variables are removed so the presigned loopback URL goes straight to moto, and
  // AWS_PROFILE is removed so boto3 uses the explicit test credentials.
  const std::string cmd = "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u AWS_PROFILE python3 '" +
                          script + "' '" + flag + "' '" + out + "'";
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[4096] = {0};
  // The first line the child prints is the presigned URL.
  ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
  std::string url(line);
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  const std::string file = drive_ + "/front.mp4";
  const std::string data = pattern(1300000);
  test::write_text(file, data);
  deps_.tls = nullptr;  // plain http here; the shipped context is never consulted
  const UploadResult r = upload(file, url);
  // Writing the flag releases the script. Reading until EOF waits for it to write the object and
  // exit.
  test::write_text(flag, "");
  while (std::fgets(line, sizeof line, child) != nullptr) {
  }
  ::pclose(child);
  ASSERT_TRUE(r.ok) << r.reason.value_or("");
  // The stored object must match the file byte for byte.
  EXPECT_TRUE(test::read_text(out) == data);
}

// ------------------------------------------------------------ CPU facts

// The machine's physical cores as lscpu counts them (the distinct cores of
// the online CPUs), else its online CPUs; -1 when lscpu gives nothing. Worked
// out apart from the code under test, for the answers that reach the page.
int lscpu_core_count() {
  const auto r = test::run({"lscpu", "--parse=CORE"});
  std::set<std::string> cores;
  int cpus = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++cpus;
    if (line.find_first_not_of("0123456789") == std::string::npos) cores.insert(line);
  }
  // A failed run, or one that listed no CPUs, counts as no answer.
  if (r.exit_code != 0 || cpus == 0) return -1;
  // If no line held a plain number, the count falls back to the CPUs listed.
  return cores.empty() ? cpus : static_cast<int>(cores.size());
}

TEST(CpuFactsTest, CoreCountFallsBackFromPhysicalToLogicalToFour) {
  // Physical cores win when positive, logical cores come next, and 4 is used when neither is known
  // or above zero.
  EXPECT_EQ(cpu_core_count(6, 12), 6);
  EXPECT_EQ(cpu_core_count(std::nullopt, 12), 12);
  EXPECT_EQ(cpu_core_count(0, 12), 12);
  EXPECT_EQ(cpu_core_count(0, 0), 4);
  EXPECT_EQ(cpu_core_count(std::nullopt, std::nullopt), 4);
  const int here = cpu_core_count();
  EXPECT_GE(here, 1);
  // The physical count on this machine can never exceed its logical count.
  EXPECT_LE(here, *logical_core_count());
}

TEST(CpuFactsTest, PhysicalCoresFromSysThenCpuinfo) {
  TempDir tmp;
  // Two packages, two cores each, two threads per core; cpu7 offline.
  const int layout[][2] = {{0, 0}, {0, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 0}, {1, 1}, {1, 1}};
  for (int i = 0; i < 8; ++i) {
    const std::string base = tmp / ("sys/cpu" + std::to_string(i));
    test::make_dirs(base + "/topology");
    test::write_text(base + "/topology/physical_package_id", std::to_string(layout[i][0]) + "\n");
    test::write_text(base + "/topology/core_id", std::to_string(layout[i][1]) + "\n");
    // Only cpu7 is marked offline. The online CPUs still cover all four pairs, so the count stays
    // 4.
    if (i > 0) test::write_text(base + "/online", i == 7 ? "0\n" : "1\n");
  }
  // A sys entry that is no cpuN folder must be ignored.
  test::make_dirs(tmp / "sys/cpufreq");
  EXPECT_EQ(physical_core_count(tmp / "sys", tmp / "none"), 4);

  // The pairs here are (0,0) twice and (0,3), which makes 2 distinct cores.
  test::write_text(tmp / "cpuinfo",
                   "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                   "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                   "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 3\n\n");
  EXPECT_EQ(physical_core_count(tmp / "nosys", tmp / "cpuinfo"), 2);
  // Without physical id and core id lines, the count is unknown rather than guessed.
  test::write_text(tmp / "cpuinfo-arm", "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n");
  EXPECT_EQ(physical_core_count(tmp / "nosys", tmp / "cpuinfo-arm"), std::nullopt);
}

TEST(CpuFactsTest, UtilisationFromProcStat) {
  // The total is 100+100+700+100 = 1000, and busy is 1000 minus idle 700 and iowait 100, which is
  // 200.
  const auto a = parse_proc_stat("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  EXPECT_EQ(a.total, 1000u);
  EXPECT_EQ(a.busy, 200u);
  // The cpu line may follow other lines. Its guest field of 50 is left out of the total, which
  // makes 1400 with busy 500. The deltas, 300 busy of 400, give 75 %.
  const auto b = parse_proc_stat("intr 5\ncpu  400 0 100 800 100 0 0 0 50 0\n");
  EXPECT_DOUBLE_EQ(cpu_percent_between(a, b), 75.0);
  // Two identical samples give 0 % rather than a division by zero.
  EXPECT_DOUBLE_EQ(cpu_percent_between(a, a), 0.0);
  // Only the aggregate "cpu" line counts, so per-CPU lines alone are an error.
  EXPECT_THROW(parse_proc_stat("cpu0 1 2 3 4\n"), ValueError);
  EXPECT_THROW(read_cpu_times("/nonexistent/stat"), OsError);

  const auto start = std::chrono::steady_clock::now();
  // The live measurement takes at least its whole window and stays within 0 to 100.
  const double pct = system_cpu_percent(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_GE(pct, 0.0);
  EXPECT_LE(pct, 100.0);
}

// ------------------------------------------------------------ bridge

class UploadBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { load_ssl_context(test::staged_ca_bundle()); }
  // Results come back as a JSON envelope: {"ok": true, "value": ...} or an "error" object with a
  // "kind".
  Json call(const std::string& method, std::vector<Json> args) { return call_to_result(api_.methods(), method, args); }
  TempDir home_;
  // HOME points at a temporary folder, so the bridge's staging folder lives under it.
  test::ScopedEnv env_{"HOME", home_.path().c_str()};
  test::ScopedEnv no_proxy_{"http_proxy", nullptr};
  Api api_;
};

TEST_F(UploadBridgeTest, UploadsFromTheStagingFolderAndHonoursTheFlag) {
  const std::string staging = home_ / ".tyndle/upload_staging";
  test::make_dirs(staging);
  test::write_text(staging + "/2026-01-02_10-11-00.fused.sei", "fused");
  test::write_text(home_ / "elsewhere.mp4", "x");
  auto seen = std::make_shared<RecordedRequest>();
  TestHttpServer server(TestHttpServer::reply(200, "OK", seen));
  const std::string staged = staging + "/2026-01-02_10-11-00.fused.sei";

  // The bridge wraps the upload result inside its own success envelope.
  EXPECT_EQ(call("upload_file_bytes", {staged, server.url("/a"), 100}),
            Json::parse(R"({"ok": true, "value": {"ok": true}})"));
  EXPECT_EQ(seen->body, "fused");
  // A file under HOME but outside the staging folder is refused.
  EXPECT_EQ(call("upload_file_bytes", {home_ / "elsewhere.mp4", server.url("/a"), 100})["value"]["reason"],
            UPLOAD_NOT_EXTERNAL);
  // A NUL in the URL as the page sends it ("\u0000" in JSON) is refused whole.
  EXPECT_EQ(call("upload_file_bytes", {staged, Json::parse(R"(")" + server.url("/ok/x") + R"(\u0000evil")"), 100}),
            Json::parse(R"({"ok": true, "value": {"ok": false, "reason": "upload URL holds a control character"}})"));
  // Of the three calls, only the first made a connection.
  EXPECT_EQ(server.accepted(), 1);

  EXPECT_EQ(call("cancel_upload", {}), Json::parse(R"({"ok": true, "value": null})"));
  EXPECT_TRUE(api_.cancel_upload_flag().is_set());
  // The flag stays set across calls until start_upload_batch clears it.
  for (int i = 0; i < 2; ++i)  // stays set until the next batch; cpu_limit may be left out
    EXPECT_EQ(call("upload_file_bytes", {staged, server.url("/a")})["value"]["reason"], UPLOAD_CANCELLED);
  EXPECT_EQ(call("start_upload_batch", {}), Json::parse(R"({"ok": true, "value": null})"));
  EXPECT_FALSE(api_.cancel_upload_flag().is_set());
  EXPECT_EQ(call("upload_file_bytes", {staged, server.url("/a"), 100})["value"]["ok"], true);
}

TEST_F(UploadBridgeTest, MethodShapesAndArgumentErrors) {
  const auto* m = api_.methods().find("upload_file_bytes");
  ASSERT_NE(m, nullptr);
  // The third parameter, cpu_limit, defaults to 60, which is why calls may leave it out.
  ASSERT_EQ(m->params.size(), 3u);
  EXPECT_EQ(m->params[2].name, "cpu_limit");
  EXPECT_EQ(m->params[2].default_value, Json(60));

  const Json cores = call("get_cpu_core_count", {});
  ASSERT_TRUE(cores["ok"].get<bool>()) << cores.dump();
  // The bridge must agree with the count worked out independently from lscpu.
  EXPECT_EQ(cores["value"], lscpu_core_count());

  // A limit that is no number fails the call only at the CPU gate: a refused
  // path or a set cancel flag answers before the limit is ever compared.
  const std::string staging = staging_dir();  // fixed at its first use in the process
  test::make_dirs(staging);
  test::write_text(staging + "/a.sei", "a");
  struct Case {
    const char* what;
    std::string path;
    Json limit;
    bool cancelled;
    Json want;  // the result's value, or the error kind when a string
  };
  // A non-numeric or null limit only matters once the gate compares it. A refused path or a set
  // flag answers first with an ordinary result.
  const std::vector<Case> cases = {
      {"refused path", "/x", "sixty", false, Json{{"ok", false}, {"reason", UPLOAD_NOT_EXTERNAL}}},
      {"cancelled", staging + "/a.sei", "sixty", true, Json{{"ok", false}, {"reason", UPLOAD_CANCELLED}}},
      {"null limit, cancelled", staging + "/a.sei", nullptr, true, Json{{"ok", false}, {"reason", UPLOAD_CANCELLED}}},
      {"text limit reaches the gate", staging + "/a.sei", "sixty", false, "TypeError"},
      {"null limit reaches the gate", staging + "/a.sei", nullptr, false, "TypeError"},
  };
  for (const auto& c : cases) {
    if (c.cancelled)
      api_.cancel_upload_flag().set();
    else
      api_.cancel_upload_flag().clear();
    // The URL is never reached in these cases, because every call ends at the path check, the flag
    // or the gate.
    const Json r = call("upload_file_bytes", {c.path, "http://127.0.0.1:9/", c.limit});
    if (c.want.is_string())
      EXPECT_EQ(r.contains("error") ? r["error"]["kind"] : Json(), c.want) << c.what << " " << r.dump();
    else
      EXPECT_EQ(r["value"], c.want) << c.what << " " << r.dump();
  }
  api_.cancel_upload_flag().clear();
  // The staging folder is shared by the whole process, so the test file is removed for later
  // tests.
  std::remove((staging + "/a.sei").c_str());
  // A missing required argument, or a surplus one as for cancel_upload, is reported as a
  // TypeError.
  EXPECT_EQ(call("upload_file_bytes", {"/x"})["error"]["kind"], "TypeError");
  EXPECT_EQ(call("cancel_upload", {1})["error"]["kind"], "TypeError");
}

TEST(UploadCliTest, TyndleCallReachesTheMachineFacts) {
  // The command-line binary prints the same envelope the bridge returns, as JSON on stdout.
  const auto r = test::run({TYNDLE_CALL_BIN, "get_cpu_core_count"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"ok": true, "value": )" + std::to_string(lscpu_core_count()) + "}"));
}

}  // namespace
}  // namespace tyndle
