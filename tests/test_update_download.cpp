// The artifact download and the streaming GET under it, against a real
// loopback HTTPS server (test CA made with the openssl tool) and a temporary
// data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client_curl.h"
#include "support/fs_fixtures.h"
#include "support/https_server.h"
#include "support/test_util.h"
#include "support/update_channel.h"
#include "update/update_download.h"
#include "util/errors.h"

namespace tyndle {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ServerConnection;
using test::TempDir;
using test::UpdateChannel;

// Builds a deterministic body in which each byte mixes its index with its 4096-byte block number.
// For example, byte 0 is 0, but byte 4096 is (4096*131 + 1) & 0xff = 1, so a chunk written twice
// or at the wrong offset changes the content and fails the comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// The body without a length: the end of the connection ends it.
UpdateChannel::Responder unframed(std::string body) {
  // Sends no Content-Length, so the client can only find the end of the body when the server
  // closes the connection. The body is captured by value because the responder runs after this
  // call has returned.
  return [body](ServerConnection& conn, const RecordedRequest&) {
    conn.write_all("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  };
}

// The length is taken as raw text, so tests can send malformed values such as "abc" or " +5x"
// exactly as written.
UpdateChannel::Responder with_length(std::string length, std::string body) {
  return [length, body](ServerConnection& conn, const RecordedRequest&) {
    conn.write_all("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\n" + body);
  };
}

// 3*1048576 + 17 = 3145745 bytes, the count the success log line expects. The extra 17 bytes leave
// a short final piece after the full ones.
const std::string kBody = pattern(3 * 1048576 + 17);  // more than three reads
// SHA-256 of kBody, from the sha256sum tool.
std::string body_digest() {
  // Computed once per process by hashing a temporary copy of the body with the external tool. The
  // first 64 characters of its output are the hex digest.
  static const std::string digest = [] {
    TempDir d;
    test::write_text(d / "b", kBody);
    auto r = test::run({"/usr/bin/sha256sum", d / "b"});
    return r.out.substr(0, 64);
  }();
  return digest;
}

class UpdateDownload : public ::testing::Test {
 protected:
  // The test PKI is made once and shared by every test of the suite. TearDownTestSuite deletes it
  // before the folder that holds its files.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir();
    pki_ = new test::TestPki(test::TestPki::create(pki_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  // Each test gets a fresh server, a TLS context that trusts only the test CA, and a data folder
  // under its own temporary home.
  void SetUp() override {
    channel_ = std::make_unique<UpdateChannel>(test::TlsFiles{pki_->server_cert, pki_->server_key});
    deps_.tls = TlsClientContext::from_file(pki_->ca_cert);
    deps_.data_dir = home_ / ".tyndle";
    // Every log line of the download is collected here so tests can compare the exact messages.
    deps_.log = [this](const std::string& m) { lines_.push_back(m); };
  }

  std::string url(const std::string& path) const { return channel_->base_url() + path; }
  // Where a finished artifact is expected: the updates folder inside the data folder.
  std::string updates(const std::string& name) const { return home_ / (".tyndle/updates/" + name); }
  // The UpdateError message of a download that must fail with one.
  std::string refusal(const std::string& u, const std::string& sha, const nlohmann::json& size) {
    // Only UpdateError is caught, so any other exception still fails the test. A download that
    // succeeds returns a marker text that makes the failed comparison readable.
    try {
      download(u, sha, size, nullptr, deps_);
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "<no UpdateError>";
  }

  static TempDir* pki_dir_;
  static test::TestPki* pki_;
  TempDir home_;
  std::unique_ptr<UpdateChannel> channel_;
  UpdateDeps deps_;
  std::vector<std::string> lines_;
};
// Out-of-class definitions of the suite-wide pointers, which stay null until SetUpTestSuite runs.
TempDir* UpdateDownload::pki_dir_ = nullptr;
test::TestPki* UpdateDownload::pki_ = nullptr;

TEST_F(UpdateDownload, AVerifiedArtifactLandsUnderItsNameWithProgress) {
  // The query holds a slash, yet the saved name must come from the last path segment alone,
  // Tyndle-2.tar.gz.
  channel_->serve("/builds/Tyndle-2.tar.gz?X-Token=a/b", kBody);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const auto size = static_cast<std::int64_t>(kBody.size());
  const std::string path = download(
      url("/builds/Tyndle-2.tar.gz?X-Token=a/b"), body_digest(), size,
      [&progress](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); }, deps_);
  EXPECT_EQ(path, updates("Tyndle-2.tar.gz"));
  EXPECT_EQ(test::read_text(path), kBody);
  EXPECT_FALSE(test::exists(path + ".part"));
  // A body of more than three reads must give at least four progress calls. Each call reports the
  // signed size as its total, and the done count strictly rises.
  ASSERT_GE(progress.size(), 4u);
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].second, size);
    if (i > 0) {
      EXPECT_GT(progress[i].first, progress[i - 1].first);
    }
  }
  EXPECT_EQ(progress.back().first, size);
  EXPECT_EQ(lines_, std::vector<std::string>{"downloaded Tyndle-2.tar.gz (3145745 bytes, hash verified)"});
  const auto reqs = channel_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), std::optional<std::string>("Tyndle"));
  // The artifact request carries no credentials.
  EXPECT_FALSE(reqs[0].header("Authorization"));
}

TEST_F(UpdateDownload, AnUpperCaseDigestMatchesAndAMismatchNamesBothDigests) {
  channel_->serve("/a.tar.gz", "hello");
  const std::string lower = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is compared without regard to case.
  EXPECT_EQ(download(url("/a.tar.gz"), upper, 5, nullptr, deps_), updates("a.tar.gz"));

  // Keeps the last 58 hex digits and changes the first six, so the message shows the expected
  // digest as given next to the lowercase digest that was computed.
  const std::string wrong = "ABCDEF" + lower.substr(6);
  EXPECT_EQ(refusal(url("/a.tar.gz"), wrong, 5), "SHA-256 mismatch: expected " + wrong + ", got " + lower);
  // The earlier verified file stays; no partial file is left.
  EXPECT_EQ(test::read_text(updates("a.tar.gz")), "hello");
  EXPECT_FALSE(test::exists(updates("a.tar.gz.part")));
}

TEST_F(UpdateDownload, AnInvalidSignedSizeIsRefusedBeforeAnyRequest) {
  test::make_dirs(home_ / ".tyndle/updates");
  test::write_text(updates("a.tar.gz.part"), "stale");
  test::write_text(updates("a.tar.gz"), "old");
  // Booleans, zero, negatives, fractions, even 2.0, strings, null and 2^31+1 are all refused. Only
  // whole numbers from 1 up to 2^31 pass.
  for (const nlohmann::json& size :
       {nlohmann::json(true), nlohmann::json(false), nlohmann::json(0), nlohmann::json(-1), nlohmann::json(1.5),
        nlohmann::json(2.0), nlohmann::json("5"), nlohmann::json(2147483649LL), nlohmann::json(nullptr)})
    EXPECT_EQ(refusal(url("/a.tar.gz"), "00", size), "artifact has an invalid signed size") << size.dump();
  // No request was made and the old files are untouched, which shows the size is checked before
  // any network or file work.
  EXPECT_TRUE(channel_->requested().empty());
  EXPECT_EQ(test::read_text(updates("a.tar.gz.part")), "stale");
  EXPECT_EQ(test::read_text(updates("a.tar.gz")), "old");
  // 2^31 passes the validation; here the server's length then disagrees.
  channel_->serve("/a.tar.gz", "hello");
  EXPECT_EQ(refusal(url("/a.tar.gz"), "00", 2147483648LL),
            "artifact Content-Length 5 does not match signed size 2147483648");
}

TEST_F(UpdateDownload, AnUnusableFileNameIsRefusedBeforeAnyRequest) {
  const std::vector<std::string> paths = {
      "/", "/.", "/..", "/a\\..\\b.tar.gz", "/a\x01.tar.gz", std::string("/a\0b.tar.gz", 11), "/a\x7f"};
  for (const std::string& path : paths) {
    const std::string message = refusal(url(path), "00", 5);
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(message.rfind("artifact file name is not usable: ", 0), 0u) << message;
  }
  EXPECT_TRUE(channel_->requested().empty());
}

TEST_F(UpdateDownload, TheContentLengthMustAgreeWithTheSignedSize) {
  struct Case {
    std::string length;
    std::string message;
  };
  // Content-Length is parsed strictly: no spaces, sign or trailing text. A digit run too long for
  // any integer is reported as a mismatch that quotes the header text, not as an invalid length.
  for (const Case& c : std::vector<Case>{
           {"abc", "invalid artifact Content-Length"},
           {"6", "artifact Content-Length 6 does not match signed size 5"},
           {"4", "artifact Content-Length 4 does not match signed size 5"},
           {" +5x", "invalid artifact Content-Length"},
           {"-5", "invalid artifact Content-Length"},
           {"99999999999999999999999", "artifact Content-Length 99999999999999999999999 does not match signed size 5"},
       }) {
    channel_->respond("/a.tar.gz", with_length(c.length, "hello"));
    EXPECT_EQ(refusal(url("/a.tar.gz"), "00", 5), c.message) << c.length;
    // No partial file is left after any refusal.
    EXPECT_FALSE(test::exists(updates("a.tar.gz.part")));
  }
}

// Without a length, the byte count is checked against the signed size. One byte more stops the
// download as exceeded, and three bytes of five are reported as ended short.
TEST_F(UpdateDownload, WithoutALengthTheBodyAloneDecides) {
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  channel_->respond("/a.tar.gz", unframed("hello"));
  EXPECT_EQ(download(url("/a.tar.gz"), digest, 5, nullptr, deps_), updates("a.tar.gz"));

  std::vector<std::int64_t> seen;
  channel_->respond("/a.tar.gz", unframed("hello!"));
  try {
    download(
        url("/a.tar.gz"), digest, 5, [&seen](std::int64_t done, std::int64_t) { seen.push_back(done); }, deps_);
    FAIL() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "artifact exceeded its signed size");
  }
  // Progress never reports more than the signed size, even while the surplus byte arrives.
  for (const auto done : seen) EXPECT_LE(done, 5);
  EXPECT_FALSE(test::exists(updates("a.tar.gz.part")));

  channel_->respond("/a.tar.gz", unframed("hel"));
  EXPECT_EQ(refusal(url("/a.tar.gz"), digest, 5), "artifact ended at 3 bytes, expected signed size 5");
  EXPECT_FALSE(test::exists(updates("a.tar.gz.part")));
  // The verified file of the first download is still the one in place.
  EXPECT_EQ(test::read_text(updates("a.tar.gz")), "hello");
}

TEST_F(UpdateDownload, ABodyCutShortOfItsLengthFailsAndLeavesNoPartialFile) {
  // With a declared length, a body cut short is a transport failure (NetworkError) and not an
  // UpdateError.
  channel_->respond("/a.tar.gz", with_length("5", "hel"));
  EXPECT_THROW(download(url("/a.tar.gz"), "00", 5, nullptr, deps_), NetworkError);
  EXPECT_FALSE(test::exists(updates("a.tar.gz.part")));
}

TEST_F(UpdateDownload, AStalePartialFileIsTruncatedAndALinkInItsPlaceIsNotFollowed) {
  test::make_dirs(home_ / ".tyndle/updates");
  // A leftover partial file of 100 bytes must be truncated, so the result is exactly the five new
  // bytes.
  test::write_text(updates("a.tar.gz.part"), std::string(100, 'x'));
  channel_->serve("/a.tar.gz", "hello");
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_EQ(test::read_text(download(url("/a.tar.gz"), digest, 5, nullptr, deps_)), "hello");

  test::write_text(home_ / "victim", "keep");
  // A symlink put at the partial file's place must be refused. Its target keeps its content, and
  // the link itself is removed.
  test::make_link(home_ / "victim", updates("a.tar.gz.part"));
  EXPECT_THROW(download(url("/a.tar.gz"), digest, 5, nullptr, deps_), OsError);
  EXPECT_EQ(test::read_text(home_ / "victim"), "keep");
  struct stat st;
  EXPECT_NE(::lstat(updates("a.tar.gz.part").c_str(), &st), 0);  // the link itself is gone
}

// The updates folder must be the folder itself: through a link the artifact
// would land wherever the link leads. A FIFO at the partial file is neither
// waited on nor written into.
TEST_F(UpdateDownload, AnUpdatesFolderOrPartialFileThatIsNoneOfOursFailsTheDownload) {
  channel_->serve("/a.tar.gz", "hello");
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  test::make_dirs(home_ / ".tyndle");
  test::make_dirs(home_ / "elsewhere");
  // The updates folder is made a link to another folder. Opening through it fails with ELOOP,
  // nothing lands in the target, and the link is left as it was.
  test::make_link(home_ / "elsewhere", home_ / ".tyndle/updates");
  try {
    download(url("/a.tar.gz"), digest, 5, nullptr, deps_);
    ADD_FAILURE() << "downloaded through a link";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ELOOP);
  }
  EXPECT_EQ(test::entry_names(home_ / "elsewhere"), std::vector<std::string>{});
  EXPECT_EQ(test::link_target(home_ / ".tyndle/updates"), home_ / "elsewhere");

  // The link is replaced by a real folder. A FIFO at the partial file's place must make the
  // download fail without hanging on the open, and afterwards the folder is empty.
  ASSERT_EQ(::unlink((home_ / ".tyndle/updates").c_str()), 0);
  test::make_dirs(home_ / ".tyndle/updates");
  test::make_fifo(updates("a.tar.gz.part"));
  bool threw = false;
  EXPECT_TRUE(test::returns_without_blocking_on(updates("a.tar.gz.part"), [&] {
    try {
      download(url("/a.tar.gz"), digest, 5, nullptr, deps_);
    } catch (const OsError&) {
      threw = true;
    }
  }));
  EXPECT_TRUE(threw);
  EXPECT_EQ(test::entry_names(home_ / ".tyndle/updates"), std::vector<std::string>{});
  // With the FIFO gone, the next download goes through.
  EXPECT_EQ(test::read_text(download(url("/a.tar.gz"), digest, 5, nullptr, deps_)), "hello");
}

TEST_F(UpdateDownload, AStalledServerAndTheTotalDeadlineEndTheDownload) {
  // The server sends 2 of 5 bytes and then goes silent. An idle limit of 0.3 s must end the
  // download well under 3 s.
  deps_.download_idle_timeout = 0.3;
  channel_->respond("/a.tar.gz", [](ServerConnection& conn, const RecordedRequest&) {
    conn.write_all("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe");
    conn.wait_peer_closed(10s);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(download(url("/a.tar.gz"), "00", 5, nullptr, deps_), HttpTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(test::exists(updates("a.tar.gz.part")));

  // A trickle that never idles long enough still meets the total deadline.
  deps_.download_idle_timeout = 5;
  // One byte every 50 ms for 100 bytes would take about 5 s. That never reaches the 5 s idle
  // limit, so only the 0.5 s total deadline can stop it.
  deps_.download_timeout = 0.5;
  channel_->respond("/a.tar.gz", [](ServerConnection& conn, const RecordedRequest&) {
    conn.write_all("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // stopping() lets the responder quit early once the server shuts down, instead of sleeping out
    // all 100 writes.
    for (int i = 0; i < 100 && !conn.stopping(); ++i) {
      conn.write_all("x");
      std::this_thread::sleep_for(50ms);
    }
  });
  start = std::chrono::steady_clock::now();
  try {
    download(url("/a.tar.gz"), "00", 100, nullptr, deps_);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "artifact download exceeded its total deadline");
  } catch (const HttpTimeoutError&) {
    // The last wait was cut to the time left and ran out first.
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(test::exists(updates("a.tar.gz.part")));
}

// ------------------------------------------------------------- streaming GET

class HttpGet : public UpdateDownload {
 protected:
  // A plain GET with a 2 s timeout through the suite's TLS context, which trusts only the test CA.
  std::unique_ptr<HttpResponse> get(const std::string& u) {
    GetRequest req;
    req.url = u;
    req.timeout = 2000ms;
    return http_get(req, *deps_.tls);
  }
  // Reading in pieces of at most 7 bytes checks that read() never returns more than asked. An
  // empty piece marks the end of the body.
  static std::string read_all(HttpResponse& r) {
    std::string out;
    for (std::string piece; !(piece = r.read(7)).empty();) {
      EXPECT_LE(piece.size(), 7u);
      out += piece;
    }
    return out;
  }
};

TEST_F(HttpGet, RedirectsAreFollowedFiveTimesAndOnlyToHttps) {
  const auto redirect_to = [](std::string location) {
    return [location](ServerConnection& conn, const RecordedRequest&) {
      conn.send_response(302, "Found", "", {"Location: " + location});
    };
  };
  channel_->serve("/final", "the body");
  // /r6 leads to /r5 and so on down to /r0, which leads to /final. A chain that starts at /rN
  // therefore takes N+1 redirects.
  for (int i = 1; i <= 6; ++i)
    channel_->respond("/r" + std::to_string(i), redirect_to(url("/r" + std::to_string(i - 1))));
  channel_->respond("/r0", redirect_to(url("/final")));
  // Five redirects: /r4 → /r3 → /r2 → /r1 → /r0 → /final. Starting at /r5 needs six and is
  // refused.
  auto r = get(url("/r4"));  // five redirects
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(read_all(*r), "the body");
  EXPECT_THROW(get(url("/r5")), NetworkError);  // six

  test::TestHttpServer plain(test::TestHttpServer::reply(200, "OK", nullptr, "plain"));
  // A redirect to plain HTTP is refused before that server is contacted, and a plain HTTP URL
  // given directly is refused the same way.
  channel_->respond("/down", redirect_to(plain.url("/x")));
  EXPECT_THROW(get(url("/down")), NetworkError);
  EXPECT_EQ(plain.handled(), 0);
  EXPECT_THROW(get(plain.url("/x")), NetworkError);
  EXPECT_EQ(plain.handled(), 0);
}

TEST_F(HttpGet, AnErrorStatusIsAnErrorAndTheBodyComesAsSent) {
  channel_->respond("/gone",
                    [](ServerConnection& conn, const RecordedRequest&) { conn.send_response(410, "Gone", "sorry"); });
  try {
    get(url("/gone"));
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 410);
    // The error message carries the status code and the reason phrase.
    EXPECT_STREQ(e.what(), "HTTP Error 410: Gone");
  }
  // A declared encoding is not undone.
  channel_->respond("/gz", [](ServerConnection& conn, const RecordedRequest&) {
    conn.send_response(200, "OK", "not really gzip", {"Content-Encoding: gzip"});
  });
  auto r = get(url("/gz"));
  // Header lookup ignores case, and the gzip body is handed over unchanged.
  EXPECT_EQ(r->header("content-encoding"), std::optional<std::string>("gzip"));
  EXPECT_EQ(read_all(*r), "not really gzip");
}

TEST_F(HttpGet, AnEndlessResponseHeadIsCutOff) {
  channel_->respond("/many", [](ServerConnection& conn, const RecordedRequest&) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Two heads that must both be refused with the same message: 200 short header lines, and 20
    // lines of about 8000 bytes each.
    for (int i = 0; i < 200; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    conn.write_all(head + "Content-Length: 0\r\n\r\n");
  });
  channel_->respond("/long", [](ServerConnection& conn, const RecordedRequest&) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20; ++i) head += "X-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    conn.write_all(head + "Content-Length: 0\r\n\r\n");
  });
  // A copy of each path is made per iteration from the list of literals.
  for (const std::string path : {"/many", "/long"}) {
    try {
      get(url(path));
      ADD_FAILURE() << path << ": no error";
    } catch (const NetworkError& e) {
      EXPECT_STREQ(e.what(), "the response head is too large") << path;
    }
  }
}

}  // namespace
}  // namespace tyndle
