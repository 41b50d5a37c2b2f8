// The update check against a real loopback HTTPS channel (test CA made with
// the openssl tool), manifests signed with the build's test key, and the
// state file in a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client_curl.h"
#include "support/fs_fixtures.h"
#include "support/https_server.h"
#include "support/test_util.h"
#include "support/update_channel.h"
#include "update/update_check.h"
#include "update/update_config.h"
#include "util/base64.h"
#include "util/errors.h"

namespace tyndle {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ServerConnection;
using test::TempDir;
using test::UpdateChannel;

const std::string kManifest = "/tyndle-manifest.json";
const std::string kSig = "/tyndle-manifest.json.sig";
const std::string kEntry =
    R"({"version": "2.0.0", "file": "Tyndle-2.0.0.tar.gz", "sha256": "AB12", "size": 2147483648})";

// The sequence is spliced in as raw JSON text, not quoted, so callers can pass values such as
// true, "5" with quotes, or 1e3 to test how the check rejects sequences that are not plain
// integers.
std::string manifest_with(const std::string& sequence, const std::string& entry = kEntry) {
  return R"({"sequence": )" + sequence + R"(, "platforms": {"linux": )" + entry + "}}";
}

class UpdateCheck : public ::testing::Test {
 protected:
  // Both test PKIs are built once for the whole suite: one holds the CA the client trusts, the
  // other is a second CA that the impostor channel uses. They live on the heap so they outlast
  // every test, and TearDownTestSuite deletes each PKI before its folder.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir();
    pki_ = new test::TestPki(test::TestPki::create(pki_dir_->path()));
    other_dir_ = new TempDir();
    other_pki_ = new test::TestPki(test::TestPki::create(other_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
    delete other_pki_;
    delete other_dir_;
  }

  void SetUp() override {
    // Each test gets a fresh HTTPS channel with no published files and no recorded requests,
    // signed by the trusted CA.
    channel_ = std::make_unique<UpdateChannel>(test::TlsFiles{pki_->server_cert, pki_->server_key});
    // The client trusts only the first CA's certificate. A server certified by other_pki_
    // therefore fails the handshake whatever the process environment says.
    deps_.tls = TlsClientContext::from_file(pki_->ca_cert);
    deps_.data_dir = home_ / ".tyndle";
    // The environment is fixed as dev, so accepted sequences are stored under the "dev" key of the
    // state file.
    deps_.current_env = [] { return std::string("dev"); };
    // Only TYNDLE_UPDATE_URL is answered; every other variable reads as unset. A test can point
    // the check elsewhere through url_override_; otherwise the check goes to this test's channel.
    deps_.getenv = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "TYNDLE_UPDATE_URL") return url_override_ ? *url_override_ : channel_->base_url();
      return std::nullopt;
    };
    // Log lines are collected rather than printed, so tests can assert on the exact messages and
    // on their absence.
    deps_.log = [this](const std::string& m) { lines_.push_back(m); };
  }

  std::optional<UpdateOffer> run(const std::string& version = "1.0.0") { return check(version, deps_); }
  std::string state_path() const { return home_ / ".tyndle/update_state.json"; }
  std::string state() const { return test::exists(state_path()) ? test::read_text(state_path()) : "<none>"; }
  // The data folder is created first, because the state file's parent may not exist yet in a fresh
  // home.
  void set_state(const std::string& text) {
    test::make_dirs(home_ / ".tyndle");
    test::write_text(state_path(), text);
  }

  static TempDir* pki_dir_;
  static test::TestPki* pki_;
  static TempDir* other_dir_;
  static test::TestPki* other_pki_;
  TempDir home_;
  std::unique_ptr<UpdateChannel> channel_;
  std::optional<std::string> url_override_;
  UpdateDeps deps_;
  std::vector<std::string> lines_;
};
TempDir* UpdateCheck::pki_dir_ = nullptr;
test::TestPki* UpdateCheck::pki_ = nullptr;
TempDir* UpdateCheck::other_dir_ = nullptr;
test::TestPki* UpdateCheck::other_pki_ = nullptr;

// A full accepted run: the offer's URL is the channel base joined with the entry's file name, and
// the size 2147483648 (2^31) is the largest one allowed.
TEST_F(UpdateCheck, ASignedNewerBuildIsOfferedAndItsSequenceStored) {
  channel_->publish(manifest_with("5"));
  const auto offer = run("1.0.0");
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (UpdateOffer{"2.0.0", channel_->base_url() + "/Tyndle-2.0.0.tar.gz", "AB12", 2147483648}));
  EXPECT_EQ(state(), R"({"dev": 5})");
  struct stat st;
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  // The state file must be readable and writable by its owner only, mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the state file remains afterwards, so the write left no temporary file behind.
  EXPECT_EQ(test::entry_names(home_ / ".tyndle"), std::vector<std::string>{"update_state.json"});
  EXPECT_TRUE(lines_.empty());
  // Both fetches, each with the one User-Agent and no credentials.
  const auto reqs = channel_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, kManifest);
  EXPECT_EQ(reqs[1].target, kSig);
  for (const auto& r : reqs) {
    const auto ua = r.header("User-Agent");
    ASSERT_TRUE(ua);
    // rfind with position 0 is a prefix test: the User-Agent must start with the product and
    // version followed by the platform in parentheses.
    EXPECT_EQ(ua->rfind("Tyndle/1.0.0 (linux; ", 0), 0u) << *ua;
    EXPECT_EQ(ua->back(), ')');
    EXPECT_FALSE(r.header("Authorization"));
  }
}

TEST_F(UpdateCheck, TheRunningVersionOrNoEntryOffersNothingSilently) {
  channel_->publish(manifest_with("5", R"({"version": "1.0.0", "file": "a.tar.gz", "sha256": "x", "size": 1})"));
  EXPECT_FALSE(run("1.0.0"));
  // Each of these manifests has no usable linux entry, so nothing is offered and nothing is
  // logged.
  channel_->publish(R"({"sequence": 6, "platforms": {"win64": {"version": "9"}}})");
  EXPECT_FALSE(run("1.0.0"));
  channel_->publish(R"({"sequence": 7, "platforms": {}})");
  EXPECT_FALSE(run("1.0.0"));
  channel_->publish(R"({"sequence": 8, "platforms": {"linux": null}})");
  EXPECT_FALSE(run("1.0.0"));
  // false and zero count as absent too, like null.
  for (const std::string platforms : {"false", "0", R"({"linux": false})", R"({"linux": 0})"}) {
    channel_->publish(R"({"sequence": 8, "platforms": )" + platforms + "}");
    EXPECT_FALSE(run("1.0.0")) << platforms;
  }
  EXPECT_TRUE(lines_.empty());
  // Each offered nothing, yet raised the accepted sequence.
  EXPECT_EQ(state(), R"({"dev": 8})");
  // An older version than the running one is offered too: versions are only compared for equality.
  channel_->publish(manifest_with("8", R"({"version": "0.9.0", "file": "a.tar.gz", "sha256": "x", "size": 1})"));
  ASSERT_TRUE(run("1.0.0"));
}

TEST_F(UpdateCheck, AReplayedManifestWithALowerSequenceIsRefused) {
  // A second environment's entry is present so the test can show that a refusal leaves the whole
  // file untouched.
  set_state(R"({"dev": 7, "prod": 3})");
  channel_->publish(manifest_with("6"));
  EXPECT_FALSE(run());
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "update manifest sequence 6 is older than accepted sequence 7 for dev — refusing replay"});
  EXPECT_EQ(state(), R"({"dev": 7, "prod": 3})");
  // Both fetches happen before the refusal, so the replay guard only acts on a manifest that has
  // already been fetched with its signature.
  EXPECT_EQ(channel_->requested(), (std::vector<std::string>{kManifest, kSig}));
}

TEST_F(UpdateCheck, AnEqualSequenceIsAcceptedWithoutRewritingTheState) {
  // The compact spacing and key order are a marker: because they survive the run, an equal
  // sequence cannot have rewritten the file.
  set_state(R"({"prod":3,"dev":7})");
  channel_->publish(manifest_with("7"));
  EXPECT_TRUE(run());
  EXPECT_EQ(state(), R"({"prod":3,"dev":7})");
  channel_->publish(manifest_with("8"));
  EXPECT_TRUE(run());
  // A higher sequence rewrites the file in the writer's own form, with the prod entry kept beside
  // the new dev value.
  EXPECT_EQ(state(), R"({"dev": 8, "prod": 3})");
}

TEST_F(UpdateCheck, AnInvalidStateCountsAsEmptyAndIsReplacedByOneMember) {
  // Each state is rejected as a whole: an unknown environment key, a value that is not a positive
  // integer, a non-object, text that is not JSON, a leading byte-order mark, and nesting 200000
  // levels deep. Sequence 4 being accepted over the stored 9 shows the old value was dropped.
  const std::vector<std::string> states = {R"({"dev": 9, "qa": 1})",
                                           R"({"dev": 9, "prod": true})",
                                           R"({"dev": 9, "stage": 0})",
                                           R"([9])",
                                           "not json",
                                           "\xEF\xBB\xBF{\"dev\": 9}",
                                           std::string(200000, '[') + std::string(200000, ']')};
  for (const std::string& bad : states) {
    set_state(bad);
    channel_->publish(manifest_with("4"));
    EXPECT_TRUE(run()) << bad.substr(0, 40);
    EXPECT_EQ(state(), R"({"dev": 4})") << bad.substr(0, 40);
  }
}

// A write of the state that fails (a full disk) or is killed keeps the old
// state: the replay guard never drops to nothing. A failed write leaves no
// temporary file; a killed one's goes with the next write, while a name of
// another form (the one an older build wrote through) stays.
TEST_F(UpdateCheck, AStateWriteThatFailsOrIsKilledKeepsTheOldState) {
  const std::string folder = home_ / ".tyndle";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "disk full");
    set_state(R"({"dev": 2})");
    // The write runs in a child under a file-size cap of 4 bytes, which is smaller than the new
    // state text. killed decides whether going past the cap kills the child or makes the write
    // fail.
    const int status = test::in_child([this, killed] {
      test::limit_file_size(4, killed);
      write_update_state({{"dev", 5}}, deps_);
    });
    // The expected status is 128 plus SIGXFSZ for the killed child, and 1 for the write that
    // failed.
    EXPECT_EQ(status, killed ? 128 + SIGXFSZ : 1);
    EXPECT_EQ(state(), R"({"dev": 2})");
    std::vector<std::string> names = test::entry_names(folder);
    // A killed write leaves its temporary file beside the state file, so there are two entries; a
    // failed write cleans up after itself and leaves one.
    EXPECT_EQ(names.size(), killed ? 2u : 1u);
  }
  // This dot-prefixed name is not the temporary name the current writer uses, so the next write
  // must leave it alone.
  test::write_text(folder + "/.update_state.json.tmp", "an older build's");
  channel_->publish(manifest_with("6"));
  ASSERT_TRUE(run());
  EXPECT_EQ(state(), R"({"dev": 6})");
  std::vector<std::string> names = test::entry_names(folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".update_state.json.tmp", "update_state.json"}));
}

// What is no state file of ours counts as no state, and the next accepted
// sequence replaces the entry itself (a link's target stays as it was).
TEST_F(UpdateCheck, AStateThatIsNoFileOfOursCountsAsEmpty) {
  // Each case puts something other than a regular file of ours at the state path, and each must
  // count as empty so that sequence 4 is accepted.
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a valid state",
       [this] {
         test::write_text(home_ / "elsewhere.json", R"({"dev": 9})");
         test::make_link(home_ / "elsewhere.json", state_path());
       }},
      {"a FIFO", [this] { test::make_fifo(state_path()); }},
      {"a valid state padded past 64 KiB", [this] { set_state(R"({"dev": 9})" + std::string(70000, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any entry left by the previous case is removed first; make_link and make_fifo create a new
    // entry at the path.
    test::make_dirs(home_ / ".tyndle");
    ::unlink(state_path().c_str());
    c.make();
    channel_->publish(manifest_with("4"));
    // A FIFO with a writer that never writes: a blocking read would wait for good.
    struct stat st {};
    // lstat does not follow links, so only a FIFO at the path itself is flagged. The helper then
    // knows whether it must keep the reader from waiting forever.
    const bool fifo = ::lstat(state_path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    bool offered = false;
    EXPECT_TRUE(test::returns_without_blocking_on(
        state_path(), [&] { offered = run().has_value(); }, fifo));
    EXPECT_TRUE(offered);
    EXPECT_EQ(state(), R"({"dev": 4})");
  }
  // The link's target still holds its own text, so replacing the state replaced the link rather
  // than writing through it.
  EXPECT_EQ(test::read_text(home_ / "elsewhere.json"), R"({"dev": 9})");
}

// A state that is there but cannot be read for a passing reason is no empty
// state: the replay guard stays where it was, nothing is written, and the
// check ends with the reason (the flow logs it and starts normally).
TEST_F(UpdateCheck, AStateThatCannotBeReadStopsTheUpdateAndIsNotRewritten) {
  // Both a lower (3) and a higher (11) sequence than the stored 10 must stop the check. This shows
  // the read error ends the check whatever the manifest's sequence is.
  for (const int err : {EIO, EACCES, EMFILE, ENFILE, ENOMEM}) {
    SCOPED_TRACE(std::strerror(err));
    for (const char* sequence : {"3", "11"}) {
      set_state(R"({"dev": 10})");
      channel_->publish(manifest_with(sequence));
      // Every read through deps_.files fails with the chosen errno. That simulates a state file
      // that exists but cannot be read.
      deps_.files.read = [err](int, void*, std::size_t) -> ssize_t {
        errno = err;
        return -1;
      };
      std::string message;
      try {
        run();
      } catch (const UpdateError& e) {
        message = e.what();
      }
      // The message follows an "[Errno N] text: 'path'" layout, and it must name the state path.
      EXPECT_EQ(message, "cannot read the update state ([Errno " + std::to_string(err) + "] " + std::strerror(err) +
                             ": '" + state_path() + "') \xE2\x80\x94 no update until it can be read");
      // The default file calls are put back in deps_ before the checks that follow.
      deps_.files = FileCalls{};
      EXPECT_EQ(state(), R"({"dev": 10})");
      EXPECT_EQ(test::entry_names(home_ / ".tyndle"), std::vector<std::string>{"update_state.json"});
      EXPECT_TRUE(lines_.empty());
    }
  }
}

TEST_F(UpdateCheck, InvalidSequencesAreRefusedAndLeaveTheStateAlone) {
  set_state(R"({"dev": 2})");
  // Each value must be refused: a boolean, a fraction, zero, a negative, a quoted number, null,
  // exponent notation, and 18446744073709551616, which is 2^64 and one past the largest accepted
  // value.
  for (const std::string seq : {"true", "1.0", "0", "-3", R"("5")", "null", "1e3", "18446744073709551616"}) {
    lines_.clear();
    channel_->publish(manifest_with(seq));
    EXPECT_FALSE(run()) << seq;
    EXPECT_EQ(lines_, std::vector<std::string>{"update manifest has an invalid or missing sequence — refusing"}) << seq;
  }
  // A manifest with no sequence at all is refused the same way, and the stored 2 stays.
  channel_->publish(R"({"platforms": {"linux": )" + kEntry + "}}");
  EXPECT_FALSE(run());
  EXPECT_EQ(state(), R"({"dev": 2})");
}

TEST_F(UpdateCheck, TheSizeMustBeAnIntegerUpToTwoToThe31) {
  struct Case {
    std::string size;
    bool offered;
  };
  // seq is raised before each publish, so the ten cases use sequences 2 to 11 and the final state
  // holds 11.
  int seq = 1;
  // 2147483648 (2^31) is the inclusive upper bound and 1 the lower. 2.0 is refused even though its
  // value is integral, so the size must be written as an integer.
  for (const Case& c : std::vector<Case>{{"2147483648", true},
                                         {"1", true},
                                         {"2147483649", false},
                                         {"0", false},
                                         {"-1", false},
                                         {"true", false},
                                         {"1.5", false},
                                         {"2.0", false},
                                         {R"("10")", false},
                                         {"null", false}}) {
    lines_.clear();
    channel_->publish(manifest_with(std::to_string(++seq),
                                    R"({"version": "2", "file": "f", "sha256": "s", "size": )" + c.size + "}"));
    EXPECT_EQ(run().has_value(), c.offered) << c.size;
    if (!c.offered) {
      EXPECT_EQ(lines_,
                std::vector<std::string>{"update manifest artifact size is invalid or exceeds the safety limit"});
    }
  }
  // Refused sizes still raised the sequence.
  EXPECT_EQ(state(), R"({"dev": 11})");
}

TEST_F(UpdateCheck, ATamperedManifestOrSignatureIsRefused) {
  const std::string good = manifest_with("5");
  const std::string sig = test::sign_with_test_key(good);
  std::string tampered = good;
  // Turning the first "2.0.0" into "3.0.0" changes one byte of the signed text while the signature
  // stays the same.
  tampered[tampered.find("2.0.0")] = '3';
  channel_->serve(kManifest, tampered);
  channel_->serve(kSig, test::base64(sig));
  EXPECT_FALSE(run());

  std::string bad_sig = sig;
  // Flipping the lowest bit of byte 40 corrupts the signature but keeps its length.
  bad_sig[40] = static_cast<char>(bad_sig[40] ^ 1);
  channel_->serve(kManifest, good);
  channel_->serve(kSig, test::base64(bad_sig));
  EXPECT_FALSE(run());
  // The signature is cut to 63 bytes before encoding.
  channel_->serve(kSig, test::base64(sig.substr(0, 63)));
  EXPECT_FALSE(run());
  channel_->serve(kSig, " \t\r\n");  // decodes to no bytes
  EXPECT_FALSE(run());

  const std::string invalid = "update manifest signature INVALID — refusing (possible tampered/unsigned manifest)";
  EXPECT_EQ(lines_, std::vector<std::string>(4, invalid));
  // No run was accepted, so no state file was ever created.
  EXPECT_EQ(state(), "<none>");
}

TEST_F(UpdateCheck, ASignatureThatCannotBeFetchedOrDecodedMeansNoUpdate) {
  const std::string good = manifest_with("5");
  const std::string b64 = test::base64(test::sign_with_test_key(good));
  channel_->serve(kManifest, good);
  struct Case {
    std::string body;
    std::string error;
  };
  // The cases are: a line break inside the text; a cut to 86 characters, which is not a whole
  // number of four-character groups; an extra "=" after the padding; and padding with spaces to
  // 1025 bytes, one past the 1024-byte fetch limit, so the fetch itself fails before any decoding.
  for (const Case& c : std::vector<Case>{
           {b64.substr(0, 20) + "\n" + b64.substr(20), "ValueError('the signature is not base64')"},
           {b64.substr(0, 86), "ValueError('the signature is not base64')"},
           {b64 + "=", "ValueError('the signature is not base64')"},
           {b64 + std::string(1025 - b64.size(), ' '), "UpdateError('update fetch exceeded its 1024-byte limit')"},
       }) {
    lines_.clear();
    channel_->serve(kSig, c.body);
    EXPECT_FALSE(run());
    EXPECT_EQ(lines_, std::vector<std::string>{"update manifest signature could not be fetched/decoded (" + c.error +
                                               ") — treating as no update"});
  }
  lines_.clear();
  // A 404 on the signature is also logged and treated as no update rather than thrown.
  channel_->respond(kSig, [](ServerConnection& conn, const RecordedRequest&) { conn.send_response(404, "Not Found"); });
  EXPECT_FALSE(run());
  EXPECT_EQ(lines_, std::vector<std::string>{"update manifest signature could not be fetched/decoded "
                                             "(HTTPError('HTTP Error 404: Not Found')) — treating as no update"});
  // One trailing line break and blanks around the text are fine.
  channel_->serve(kSig, "  " + b64 + "\r\n");
  EXPECT_TRUE(run());
  EXPECT_EQ(state(), R"({"dev": 5})");
}

TEST_F(UpdateCheck, AVerifiedManifestThatIsNotAJsonObjectFails) {
  // The manifest's signature is valid, yet its content is unusable, so these cases throw instead
  // of logging. The cases are: a byte-order mark, a top-level array, an invalid UTF-8 byte,
  // platforms that are not an object, an entry that is a string, and an entry without "file".
  channel_->publish("\xEF\xBB\xBF" + manifest_with("5"));
  EXPECT_THROW(run(), ValueError);
  channel_->publish("[1, 2]");
  EXPECT_THROW(run(), TypeError);
  channel_->publish("{\"sequence\": 5, \"x\": \"\xff\"}");
  EXPECT_THROW(run(), ValueError);
  channel_->publish(R"({"sequence": 5, "platforms": [1]})");
  EXPECT_THROW(run(), TypeError);
  channel_->publish(R"({"sequence": 5, "platforms": {"linux": "x"}})");
  EXPECT_THROW(run(), TypeError);
  channel_->publish(manifest_with("5", R"({"version": "2", "sha256": "s", "size": 5})"));
  EXPECT_THROW(run(), ValueError);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UpdateCheck, ADeeplyNestedEntryValueIsAnErrorNotACrash) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Deep nesting elsewhere in the manifest is no concern of the check.
  channel_->publish(R"({"sequence": 5, "x": )" + deep + R"(, "platforms": {"linux": )" + kEntry + "}}");
  EXPECT_TRUE(run());
  // The same depth inside the entry's file value throws ValueError rather than overflowing the
  // stack.
  channel_->publish(manifest_with("5", R"({"version": "2", "sha256": "s", "size": 1, "file": )" + deep + "}"));
  EXPECT_THROW(run(), ValueError);
  // A shallow value that is no text still makes an offer.
  channel_->publish(manifest_with("5", R"({"version": "2", "sha256": "s", "size": 1, "file": [7]})"));
  const auto offer = run();
  ASSERT_TRUE(offer);
  // The array's JSON text [7] is appended to the base URL as the file name.
  EXPECT_EQ(offer->url, channel_->base_url() + "/[7]");
}

TEST_F(UpdateCheck, SequencesPastTwoToThe63AreComparedExactly) {
  // 9223372036854775808 is 2^63, past the signed 64-bit range. It must be stored and compared
  // exactly, up to 18446744073709551615 (2^64 - 1).
  channel_->publish(manifest_with("9223372036854775808"));
  EXPECT_TRUE(run());
  EXPECT_EQ(state(), R"({"dev": 9223372036854775808})");
  channel_->publish(manifest_with("18446744073709551615"));
  EXPECT_TRUE(run());
  EXPECT_EQ(state(), R"({"dev": 18446744073709551615})");
  channel_->publish(manifest_with("18446744073709551614"));
  EXPECT_FALSE(run());
  EXPECT_EQ(lines_, std::vector<std::string>{"update manifest sequence 18446744073709551614 is older than accepted "
                                             "sequence 18446744073709551615 for dev — refusing replay"});
}

TEST_F(UpdateCheck, AManifestOfExactlyTheLimitIsAcceptedAndOneByteMoreIsNot) {
  std::string body = manifest_with("5");
  // The body is padded with spaces to exactly MAX_MANIFEST_BYTES, which is 1048576 bytes, so one
  // more byte crosses the limit.
  body += std::string(MAX_MANIFEST_BYTES - body.size(), ' ');
  ASSERT_EQ(body.size(), 1048576u);
  channel_->publish(body);
  EXPECT_TRUE(run());
  channel_->publish(body + " ");
  try {
    run();
    FAIL() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "update fetch exceeded its 1048576-byte limit");
  }
}

TEST_F(UpdateCheck, AStalledChannelEndsWithinTheBudget) {
  // The whole check gets 0.6 seconds. The stall cases below must end in well under the
  // multi-second waits the server would otherwise allow.
  deps_.check_timeout = 0.6;
  // The manifest's head comes, its body never does.
  channel_->respond(kManifest, [](ServerConnection& conn, const RecordedRequest&) {
    // The head promises 100 body bytes but only one arrives, so the client waits on the body until
    // the budget runs out.
    conn.write_all("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
    conn.wait_peer_closed(10s);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run(), HttpTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A head trickled one line at a time never lets a single wait run long,
  // yet the whole budget still holds.
  channel_->respond(kManifest, [](ServerConnection& conn, const RecordedRequest&) {
    conn.write_all("HTTP/1.1 200 OK\r\n");
    // Sixty lines at 100 ms each would take 6 seconds. stopping() lets the handler quit once the
    // client has given up.
    for (int i = 0; i < 60 && !conn.stopping(); ++i) {
      conn.write_all("X-Slow: " + std::to_string(i) + "\r\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto trickle = std::chrono::steady_clock::now();
  EXPECT_THROW(run(), HttpTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - trickle, 2s);

  // A stalled signature is no update, also within the budget.
  const std::string good = manifest_with("5");
  channel_->serve(kManifest, good);
  // The manifest arrives, but the signature request is never answered.
  channel_->respond(kSig, [](ServerConnection& conn, const RecordedRequest&) { conn.wait_peer_closed(10s); });
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(run());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 3s);
  ASSERT_EQ(lines_.size(), 1u);
  // Only the prefix is checked, because the error text inside the parentheses comes from the
  // timeout.
  EXPECT_EQ(lines_[0].rfind("update manifest signature could not be fetched/decoded (", 0), 0u) << lines_[0];
  EXPECT_EQ(state(), "<none>");
}

TEST_F(UpdateCheck, DataArrivingAfterTheDeadlineStillFails) {
  channel_->publish(manifest_with("5"));
  // The clock passes the deadline while the read is under way.
  double now = 1000.0;
  // Each reading of the clock adds 0.4 and returns the new time, so the third reading is 1001.2,
  // past the deadline of 1001.0, while the transfer is still going.
  deps_.monotonic = [&now] { return now += 0.4; };
  try {
    fetch_limited(channel_->base_url() + kManifest, "ua", 100000, 1001.0, 5.0, deps_);
    FAIL() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "update fetch exceeded its total deadline");
  }
  // A deadline already passed opens no connection.
  const auto before = channel_->requested().size();
  // The next reading is 2000.4, already past 1999.0, so the fetch must fail before any request
  // reaches the channel.
  now = 2000.0;
  EXPECT_THROW(fetch_limited(channel_->base_url() + kManifest, "ua", 10, 1999.0, 5.0, deps_), UpdateError);
  EXPECT_EQ(channel_->requested().size(), before);
}

TEST_F(UpdateCheck, ACertificateFromAnotherCaIsRefusedEvenWithSslCertFileNamingIt) {
  // The impostor's certificate chains to the other CA, which the client never loaded.
  UpdateChannel impostor(test::TlsFiles{other_pki_->server_cert, other_pki_->server_key});
  impostor.publish(manifest_with("5"));
  url_override_ = impostor.base_url();
  // Pointing SSL_CERT_FILE and SSL_CERT_DIR at the other CA must not widen trust, because the
  // client uses only the CA given in deps_.tls.
  test::ScopedEnv cert_file("SSL_CERT_FILE", other_pki_->ca_cert.c_str());
  test::ScopedEnv cert_dir("SSL_CERT_DIR", other_dir_->path().c_str());
  EXPECT_THROW(run(), NetworkError);
  // The handshake fails before any HTTP request, so the impostor records nothing.
  EXPECT_TRUE(impostor.requested().empty());
  EXPECT_EQ(state(), "<none>");
}

TEST_F(UpdateCheck, TheChannelUrlComesFromTheEnvironmentVerbatim) {
  // A trailing slash is kept as given, so the request targets start with a double slash.
  url_override_ = channel_->base_url() + "/";
  channel_->serve("//tyndle-manifest.json", "x");
  EXPECT_FALSE(run());  // the signature is missing
  EXPECT_EQ(channel_->requested(), (std::vector<std::string>{"//tyndle-manifest.json", "//tyndle-manifest.json.sig"}));

  url_override_ = "";
  // Without a named environment, base_url uses current_env, which is dev in this fixture. Named
  // environments come from UPDATE_BASE_URLS, and an unknown name throws ValueError.
  EXPECT_EQ(base_url(std::nullopt, deps_), UPDATE_BASE_URLS.at("dev"));
  EXPECT_EQ(base_url("prod", deps_), UPDATE_BASE_URLS.at("prod"));
  EXPECT_THROW(base_url("qa", deps_), ValueError);
}

TEST(UpdateConfig, TheBuildSettingsAreInPlace) {
  EXPECT_EQ(MANIFEST_PUBKEY.size(), 32u);
  // Every channel URL built into the program must use https.
  for (const auto& env : {"dev", "stage", "prod"}) EXPECT_EQ(UPDATE_BASE_URLS.at(env).rfind("https://", 0), 0u);
  EXPECT_EQ(platform_key_for("Darwin"), "mac");
  EXPECT_EQ(platform_key_for("Windows"), "win");
  EXPECT_EQ(platform_key_for("Linux"), "linux");
  // Systems not listed map to the linux key.
  EXPECT_EQ(platform_key_for("FreeBSD"), "linux");
  EXPECT_EQ(manifest_key_for("mac", "arm64"), "mac-arm64");
  // The architecture only changes the key for mac and win; linux on x86_64 stays "linux".
  EXPECT_EQ(manifest_key_for("win", "AMD64"), "win64");
  EXPECT_EQ(manifest_key_for("linux", "x86_64"), "linux");
  EXPECT_EQ(platform_key(), "linux");
}

TEST(UpdateConfig, AKeyOfSmallOrderIsNeverPinned) {
  const auto unhex = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  // The eight points of order 1, 2, 4 and 8: a signature with R neutral and
  // S = 0 verifies for any message whose h is a multiple of the order.
  for (const std::string hex : {"0100000000000000000000000000000000000000000000000000000000000000",
                                "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                                "0000000000000000000000000000000000000000000000000000000000000000",
                                "0000000000000000000000000000000000000000000000000000000000000080",
                                "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                                "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
                                "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                                "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"})
    EXPECT_EQ(decode_manifest_pubkey(test::base64(unhex(hex))), "") << hex;
  // TYNDLE_TEST_UPDATE_PUBKEY is base64 text. The full text decodes to a 32-byte key, while a
  // 40-character prefix is rejected with an empty result.
  const std::string test_key = TYNDLE_TEST_UPDATE_PUBKEY;
  EXPECT_EQ(decode_manifest_pubkey(test_key).size(), 32u);
  EXPECT_EQ(decode_manifest_pubkey(test_key.substr(0, 40)), "");
  // The unconfigured placeholder decodes to no point: no signature verifies against it.
  EXPECT_EQ(decode_manifest_pubkey("//////////////////////////////////////////8="), std::string(32, '\xff'));
}

TEST(StrictBase64, OnlyWholeGroupsOfTheStandardAlphabetWithAFinalFill) {
  // Empty input decodes to empty output. Valid input is whole four-character groups, with "="
  // padding allowed only at the very end.
  EXPECT_EQ(base64_decode_strict(""), std::optional<std::string>(""));
  EXPECT_EQ(base64_decode_strict("QQ=="), std::optional<std::string>("A"));
  EXPECT_EQ(base64_decode_strict("QUI="), std::optional<std::string>("AB"));
  EXPECT_EQ(base64_decode_strict("QUJD+/8A"), std::optional<std::string>(std::string("ABC\xfb\xff\x00", 6)));
  // These are refused: missing or surplus padding, padding in the middle, a space or line break,
  // the URL-safe characters - and _, and a length that is not a multiple of four.
  for (const std::string bad : {"QQ=", "QQ", "Q===", "====", "QQ==QQ==", "QU=I", "QU I=", "QUJD\n", "-_8A", "QUJD="})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

TEST(UpdateConfig, OnlyTheTestProgramCarriesTheTestKey) {
  const std::string test_key = TYNDLE_TEST_UPDATE_PUBKEY;
  // The binary named by TYNDLE_BIN must not contain the test key's text, while the test-key build
  // must contain it.
  EXPECT_EQ(test::read_text(TYNDLE_BIN).find(test_key), std::string::npos);
  EXPECT_NE(test::read_text(TYNDLE_TESTKEY_BIN).find(test_key), std::string::npos);
  // In this test program the pinned key is exactly the decoded test key, which is why manifests
  // signed with the test key verify here.
  EXPECT_EQ(MANIFEST_PUBKEY, *base64_decode_strict(test_key));
}

}  // namespace
}  // namespace tyndle
