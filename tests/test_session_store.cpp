// The session store against a real Secret Service (gnome-keyring in the test
// D-Bus session, see scripts/with-keyring). A keyring that is not usable
// fails these tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "platform/vault_libsecret.h"
#include "signin/session_store.h"
#include "support/fs_fixtures.h"
#include "support/test_util.h"

using namespace tyndle;
using namespace tyndle;
using tyndle::test::read_text;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;
using tyndle::test::write_text;

namespace {

constexpr std::chrono::seconds kTestTimeout{2};
// The calls' limit while the Secret Service is stopped.
constexpr std::chrono::seconds kStoppedLimit{1};

std::optional<std::string> raw_entry() { return secret_lookup(SERVICE, ACCOUNT, kTestTimeout); }

class Vault : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path().c_str()};
  SessionStore store{[] { return libsecret_backend(kTestTimeout); }};

  void SetUp() override {
    const char* status = std::getenv("TYNDLE_KEYRING");
    ASSERT_STRNE(status, "failed") << "scripts/with-keyring could not start a usable test keyring";
    secret_store("tyndle-test", "probe", "p", "probe", kTestTimeout);
    ASSERT_EQ(secret_lookup("tyndle-test", "probe", kTestTimeout), "p");
    tyndle::test::make_dirs(home / ".tyndle");
    try {
      secret_clear(SERVICE, ACCOUNT, kTestTimeout);
    } catch (const VaultError&) {
      // Nothing stored yet.
    }
  }
  std::string legacy() const { return home / ".tyndle/session.json"; }
};

TEST_F(Vault, SaveLoadOverwriteAndClear) {
  EXPECT_EQ(store.load_session(), std::nullopt);
  const Json first = Json::parse(R"({"token": "t1", "user": "Jos\u00e9", "n": [1, 2.5]})");
  store.save_session(first);
  EXPECT_EQ(raw_entry(), R"({"token": "t1", "user": "Jos\u00e9", "n": [1, 2.5]})");
  EXPECT_EQ(store.load_session(), first);
  const Json second = Json::parse(R"({"token": "t2"})");
  store.save_session(second);
  EXPECT_EQ(store.load_session(), second);
  store.clear_session();
  EXPECT_EQ(raw_entry(), std::nullopt);
  EXPECT_EQ(store.load_session(), std::nullopt);
  EXPECT_NO_THROW(store.clear_session());
}

TEST_F(Vault, EntriesThatAreNoObjectLoadAsNullAndStay) {
  for (const std::string raw : {"[1]", "\"s\"", "not json", "null"}) {
    secret_store(SERVICE, ACCOUNT, raw, "t", kTestTimeout);
    EXPECT_EQ(store.load_session(), std::nullopt) << raw;
    EXPECT_EQ(raw_entry(), raw);
  }
}

TEST_F(Vault, EntryWinsOverLegacyFileWhichIsDeleted) {
  store.save_session(Json::parse(R"({"from": "vault"})"));
  write_text(legacy(), R"({"from": "file"})");
  EXPECT_EQ(store.load_session(), Json::parse(R"({"from": "vault"})"));
  EXPECT_FALSE(tyndle::test::exists(legacy()));
}

TEST_F(Vault, LegacyObjectMovesIntoTheVaultOnce) {
  write_text(legacy(), "{\"b\":1,   \"a\":\"\xC3\xA9\"}\n");
  const Json expected = Json::parse(R"({"b": 1, "a": "\u00e9"})");
  EXPECT_EQ(store.load_session(), expected);
  EXPECT_FALSE(tyndle::test::exists(legacy()));
  EXPECT_EQ(raw_entry(), R"({"b": 1, "a": "\u00e9"})");
  EXPECT_EQ(store.load_session(), expected);
}

TEST_F(Vault, LegacyFilesThatAreNoSessionAreDropped) {
  std::string deep, huge = "{\"a\": \"" + std::string(2 << 20, 'x') + "\"}";
  for (int i = 0; i < 100000; ++i) deep += "{\"a\": ";
  deep += "1" + std::string(100000, '}');
  const std::string cases[] = {"[1, 2]", "not json", "\"text\"", "{\"a\": \"\xFF\"}", "", deep, huge};
  for (const std::string& text : cases) {
    write_text(legacy(), text);
    EXPECT_EQ(store.load_session(), std::nullopt) << text.substr(0, 40);
    EXPECT_FALSE(tyndle::test::exists(legacy())) << text.substr(0, 40);
    EXPECT_EQ(raw_entry(), std::nullopt) << text.substr(0, 40);
  }
  tyndle::test::make_fifo(legacy());  // never blocks the load
  EXPECT_EQ(store.load_session(), std::nullopt);
  EXPECT_FALSE(tyndle::test::exists(legacy()));
}

TEST_F(Vault, LegacyLinksAreNeverFollowed) {
  const std::string target = home / "elsewhere.json";
  write_text(target, R"({"token": "t"})");
  tyndle::test::make_link(target, legacy());
  EXPECT_EQ(store.load_session(), std::nullopt);
  EXPECT_FALSE(tyndle::test::exists(legacy()));
  EXPECT_EQ(read_text(target), R"({"token": "t"})");
  EXPECT_EQ(raw_entry(), std::nullopt);

  // A dangling link counts as no file for a load; a save removes it.
  tyndle::test::make_link(home / "missing.json", legacy());
  EXPECT_EQ(store.load_session(), std::nullopt);
  EXPECT_TRUE(tyndle::test::exists(legacy()));
  store.clear_session();
  EXPECT_FALSE(tyndle::test::exists(legacy()));
}

// Ninety overlapping saves, clears and reads through the bridge, then one
// more save once they have all been made: libsecret complains about nothing
// (overlapping calls from several threads made it return tasks twice), every
// call answers, and the save made last is what stays.
TEST_F(Vault, OverlappingCallsThroughTheBridgeAreOrderlyAndTheLastSaveStays) {
  std::string script;
  for (int i = 0; i < 90; ++i) {
    switch (i % 3) {
      case 0:
        script += "&[\"save_session\", {\"n\": " + std::to_string(i) + "}]\n";
        break;
      case 1:
        script += "&[\"clear_session\"]\n";
        break;
      default:
        script += "&[\"get_session\"]\n";
    }
  }
  script += "{\"sleep\": 0.5}\n[\"save_session\", {\"n\": \"last\"}]\n[\"get_session\"]\n";
  const std::string script_path = home / "calls.txt";
  write_text(script_path, script);
  const auto r = tyndle::test::run({TYNDLE_CALL_BIN, "--script", script_path}, {}, 120000);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  EXPECT_EQ(tyndle::test::count_of(r.out, "\n"), 92u) << r.out;
  EXPECT_EQ(tyndle::test::count_of(r.out, "{\"ok\":true,"), 92u) << r.out;
  EXPECT_NE(r.out.find("\n{\"ok\":true,\"value\":{\"n\":\"last\"}}\n"), std::string::npos) << r.out;
  EXPECT_EQ(raw_entry(), R"({"n": "last"})");
}

// Tests that lock or stop the keyring run in a D-Bus session and keyring of
// their own (this same test again, in a child process), so that the other
// tests keep theirs unlocked and answering.
class OwnKeyring : public ::testing::Test {
 protected:
  TempDir home;

  // In the parent: runs this test in its own keyring and answers false; in
  // that child: answers true, and the test goes on.
  bool in_own_keyring() {
    if (std::getenv("TYNDLE_OWN_KEYRING_CHILD") != nullptr) {
      env_ = std::make_unique<ScopedEnv>("HOME", home.path().c_str());
      tyndle::test::make_dirs(home / ".tyndle");
      EXPECT_STREQ(std::getenv("TYNDLE_KEYRING"), "ready");
      return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[4096] = {};
    EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto r =
        tyndle::test::run({"dbus-run-session", "--", "bash", std::string(TYNDLE_SOURCE_ROOT) + "/scripts/with-keyring",
                           self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                          {{"TYNDLE_OWN_KEYRING_CHILD", "1"}}, 90000);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return false;
  }

  static GDBusConnection* bus() {
    static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection;
  }

  static void lock_default_collection() {
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    g_autoptr(SecretCollection) collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList objects{collection, nullptr, nullptr};
    ASSERT_EQ(secret_service_lock_sync(service, &objects, nullptr, nullptr, &error), 1);
  }

  std::string log() const {
    const std::string path = home / ".tyndle/startup.log";
    return tyndle::test::exists(path) ? read_text(path) : "";
  }

 private:
  std::unique_ptr<ScopedEnv> env_;
};

// A locked default collection: storing asks for the keyring's password in a
// prompt that nobody answers; the call ends by its deadline.
TEST_F(OwnKeyring, UnansweredPromptCountsAsNoVault) {
  if (!in_own_keyring()) return;
  lock_default_collection();
  SessionStore store{[] { return libsecret_backend(kTestTimeout); }};
  write_text(home / ".tyndle/session.json", R"({"token": "t0ken"})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store.load_session(), std::nullopt);  // the migration's store times out
  EXPECT_FALSE(tyndle::test::exists(home / ".tyndle/session.json"));
  EXPECT_NO_THROW(store.save_session(Json::parse(R"({"token": "t0ken"})")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The prompter of the test's desktop may give up on its own, which the
  // keyring reports as a dismissed prompt; either way the line says so. The
  // save's prompt comes from a second prompter while the keyring may still be
  // taking down the first; on a loaded machine the keyring then answers with
  // an error of the bus (seen once in some 600 runs), which reads as no
  // service. The save does not fail either way, and says why.
  for (const std::string what : {"moving the session file into the vault", "saving the session"}) {
    const std::string line = "session vault: " + what + " failed: ";
    const bool second = what == "saving the session";
    EXPECT_TRUE(log().find(line + "time-out\n") != std::string::npos ||
                log().find(line + "dismissed prompt\n") != std::string::npos ||
                (second && log().find(line + "no service\n") != std::string::npos))
        << log();
  }
  EXPECT_EQ(log().find("t0ken"), std::string::npos);
}

// A Secret Service that stops answering (kill -STOP): every call answers by
// its deadline counted from when it was made, however many wait behind one
// another; the running call is ended then, so that the next one runs.
TEST_F(OwnKeyring, AStoppedServiceAnswersEveryCallByItsDeadline) {
  if (!in_own_keyring()) return;
  SessionStore{[] { return libsecret_backend(kTestTimeout); }}.save_session(Json::parse(R"({"token": "t0ken"})"));
  SessionStore store{[] { return libsecret_backend(kStoppedLimit); }};
  g_autoptr(GVariant) owner =
      g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  guint32 pid = 0;
  g_variant_get(owner, "(u)", &pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  const std::unique_ptr<guint32, void (*)(guint32*)> resume(
      &pid, [](guint32* p) { ::kill(static_cast<pid_t>(*p), SIGCONT); });
  struct Call {
    std::function<void()> run;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Call> calls = {
      {[&] { EXPECT_EQ(store.load_session(), std::nullopt); }},
      {[&] { EXPECT_NO_THROW(store.save_session(Json::parse(R"({"token": "t0ken"})"))); }},
      {[&] { EXPECT_NO_THROW(store.clear_session()); }},
  };
  std::vector<std::thread> threads;
  for (Call& c : calls)
    threads.emplace_back([&c] {
      const auto made = std::chrono::steady_clock::now();
      c.run();
      c.took = std::chrono::steady_clock::now() - made;
    });
  for (auto& t : threads) t.join();
  for (const Call& c : calls) EXPECT_LT(c.took, kStoppedLimit + std::chrono::milliseconds(700));
  // The cancelled call has returned: the next one is tried, not dropped as
  // waiting behind a call that never ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(store.save_session(Json::parse(R"({"token": "t0ken"})")));
  EXPECT_GT(std::chrono::steady_clock::now() - start, kStoppedLimit - std::chrono::milliseconds(300));
  for (const std::string what : {"reading the session", "saving the session", "removing the session"})
    EXPECT_NE(log().find("session vault: " + what + " failed: time-out\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("t0ken"), std::string::npos);
}

// scripts/with-keyring in a D-Bus session and home of its own: it answers
// "ready" only with its own unlocked daemon on the bus, and the bus never
// starts a second one by activation (that one has no unlocked login
// collection and wants a prompt).
class KeyringScript : public ::testing::Test {
 protected:
  TempDir home;

  // The bus's own log line when a client's call starts a service.
  static constexpr const char* kActivation = "Activating service name='org.freedesktop.secrets'";

  static tyndle::RunResult run_script(const std::string& home, const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = env;
    all["HOME"] = home;
    return tyndle::test::run(
        {"dbus-run-session", "--", "bash", std::string(TYNDLE_SOURCE_ROOT) + "/scripts/with-keyring", "bash", "-c",
         "echo keyring=$TYNDLE_KEYRING"},
        all, 90000);
  }
};

// A daemon that takes its bus name a second after `--unlock` returns, as it
// may on a loaded machine: the script waits for it instead of calling the
// name early and having the bus activate another daemon.
TEST_F(KeyringScript, WaitsForItsOwnDaemonToTakeTheName) {
  const std::string bin = home / "bin";
  tyndle::test::make_dirs(bin);
  const std::string late = bin + "/gnome-keyring-daemon";
  write_text(
      late,
      "#!/bin/bash\n"
      "password=$(cat)\n"
      "( sleep 1\n"
      // No daemon outlives a bus that has already gone (a failing run).
      "  dbus-send --session --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId || exit\n"
      "  printf '%s' \"$password\" | exec /usr/bin/gnome-keyring-daemon \"$@\" ) >/dev/null 2>&1 &\n");
  ASSERT_EQ(::chmod(late.c_str(), 0755), 0);
  const auto r = run_script(home.path(), {{"PATH", bin + ":" + std::getenv("PATH")}});
  EXPECT_NE(r.out.find("keyring=ready"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find(kActivation), std::string::npos) << r.err;
}

TEST_F(KeyringScript, SixAtOnceAllGetTheirOwnDaemon) {
  std::vector<TempDir> homes(6);
  std::vector<tyndle::RunResult> results(homes.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < homes.size(); ++i) runs.emplace_back([&, i] { results[i] = run_script(homes[i].path()); });
  for (auto& t : runs) t.join();
  for (const auto& r : results) {
    EXPECT_NE(r.out.find("keyring=ready"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find(kActivation), std::string::npos) << r.err;
  }
}

// The allow-list rule, with back ends that only report their kind.
class KindOnly : public VaultBackend {
 public:
  explicit KindOnly(VaultKind kind, std::vector<std::shared_ptr<VaultBackend>> members = {})
      : kind_(kind), members_(std::move(members)) {}
  VaultKind kind() const override { return kind_; }
  std::vector<std::shared_ptr<VaultBackend>> members() const override { return members_; }
  std::optional<std::string> get(const std::string&, const std::string&) override { return std::nullopt; }
  void set(const std::string&, const std::string&, const std::string&) override {}
  void remove(const std::string&, const std::string&) override {}

 private:
  VaultKind kind_;
  std::vector<std::shared_ptr<VaultBackend>> members_;
};

TEST(AllowedBackEnd, Table) {
  using K = VaultKind;
  auto of = [](K k) { return std::make_shared<KindOnly>(k); };
  auto keychain = of(K::MacosKeychain);
  auto libsecret = of(K::LibSecret);
  EXPECT_EQ(secure_backend(libsecret), libsecret);
  EXPECT_EQ(secure_backend(std::make_shared<KindOnly>(
                K::Chain, std::vector<std::shared_ptr<VaultBackend>>{of(K::Null), of(K::Fail), keychain, libsecret})),
            keychain);
  EXPECT_EQ(secure_backend(std::make_shared<KindOnly>(
                K::Chain, std::vector<std::shared_ptr<VaultBackend>>{of(K::Null), of(K::Other)})),
            nullptr);
  // A chain is never itself a store, nor is a nested chain's member looked into.
  EXPECT_EQ(secure_backend(std::make_shared<KindOnly>(
                K::Chain, std::vector<std::shared_ptr<VaultBackend>>{std::make_shared<KindOnly>(
                              K::Chain, std::vector<std::shared_ptr<VaultBackend>>{libsecret})})),
            nullptr);
  for (K k : {K::Null, K::Fail, K::Other}) EXPECT_EQ(secure_backend(of(k)), nullptr);
  for (K k : {K::MacosKeychain, K::WindowsCredentialManager, K::SecretService, K::LibSecret, K::KWallet})
    EXPECT_TRUE(is_secure_vault_kind(k));
  EXPECT_EQ(secure_backend(nullptr), nullptr);
}

}  // namespace
