/*
 * Exercises the sign-in bridge, which receives custom-scheme callback URLs and files each into one
 * of three slots: Apple, Google and reset-password. Sign-in calls then wait on those slots, with a
 * limit and an optional stop token. Table tests first cover the pure helpers: percent
 * normalisation, parameter extraction, result JSON, wait limits and plain-text rendering. Fixture
 * tests point HOME at a temporary directory and read the startup log back to check routing, focus
 * steps, time-outs, and that no secret or stray line break reaches a log entry. Thread tests park
 * waiters, poll until they are blocked, then deliver or stop; the macOS stray-callback path runs
 * on a simulated run loop whose clock moves only when a slice runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <stop_token>
#include <thread>

#include "signin/oauth_bridge.h"
#include "support/test_util.h"
#include "util/errors.h"

using namespace tyndle;
using tyndle::PlatformKind;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;

namespace {

// The expected output for each invalid UTF-8 piece in the normalisation table. It is compared as
// raw bytes, so its three bytes must stay exactly as written.
const std::string FFFD = "\xEF\xBF\xBD";

// Joins n copies of s, so n of zero or below gives an empty string. It builds expected runs of
// replacements and oversized hostile inputs.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A temporary home, so that every log line lands in a file of the test.
class WithHome : public ::testing::Test {
 protected:
  // Member order matters here. The directory is created before env points HOME at it, and env is
  // destroyed first, so HOME is restored before the directory goes.
  TempDir home;
  ScopedEnv env{"HOME", home.path().c_str()};
  // Returns an empty string when nothing has been logged yet, so a test can assert that a path
  // writes no line at all.
  std::string log() const {
    const std::string path = home / ".tyndle/startup.log";
    return tyndle::test::exists(path) ? tyndle::test::read_text(path) : "";
  }
  // Matches a whole entry, with the two spaces and tag before it and a newline after it. Text that
  // only appears inside a longer entry does not count.
  bool logged(const std::string& line) const {
    return log().find("  [oauth_bridge] " + line + "\n") != std::string::npos;
  }
};

// A bridge whose browser only counts and whose window records its steps.
struct FakeDesktop {
  // Atomic because sign-in threads open the browser while the test thread polls this counter to
  // learn that a waiter has started.
  std::atomic<int> browser_opened{0};
  std::vector<std::string> steps;
  bool window_open = false;
  // When set, restore records itself and then throws. Tests use this to check that show still runs
  // and that the failure is logged.
  bool restore_fails = false;
  // The browser only counts calls, and the window finder gives no target unless window_open is
  // set. The lambdas capture this, so the FakeDesktop must outlive every bridge built from these
  // deps.
  SignInDeps deps() {
    return {[this](const std::string&) { ++browser_opened; },
            [this]() -> std::optional<FocusTarget> {
              if (!window_open) return std::nullopt;
              return FocusTarget{[this] {
                                   steps.push_back("restore");
                                   if (restore_fails) throw tyndle::Error("gone");
                                 },
                                 [this] { steps.push_back("show"); }};
            }};
  }
};

TEST(PercentNormalisation, Table) {
  struct Case {
    std::string in;
    std::string out;
    // Number of decoding rounds, three unless a row says otherwise. Zero or a negative count
    // leaves the input untouched, as the last two rows expect.
    int passes = 3;
  };
  // Worked example: with three passes, %252540 becomes %2540, then %40, then @. The row %25252540
  // would need a fourth round, so it stops at %40. A plus stays a plus, and malformed escapes pass
  // through unchanged. Decoded bytes that are not valid UTF-8 are replaced once per maximal
  // invalid subpart, so the truncated %E2%82 gives one replacement and the lone %C3 before a valid
  // é gives one.
  const Case cases[] = {
      {"halvek://app-open?oid%3D1&username=a%2540b.c", "halvek://app-open?oid=1&username=a@b.c"},
      {"%25252540", "%40"},  // four levels deep stays encoded once
      {"%252540", "@"},
      {"a+b%2B", "a+b+"},
      {"no escapes", "no escapes"},
      {"%zz%4%", "%zz%4%"},
      {"%C3%A9", "\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9%41",
       "\xC3\xA9"
       "A"},
      // One replacement per maximal invalid subpart.
      {"%C0%80", repeat(FFFD, 2)},
      {"%E0%80%80", repeat(FFFD, 3)},
      {"%ED%A0%80", repeat(FFFD, 3)},
      {"%F4%90%80%80", repeat(FFFD, 4)},
      {"%E2%82", FFFD},
      {"%E2%82a", FFFD + "a"},
      {"%F0%9F%98", FFFD},
      {"%FF%FE", repeat(FFFD, 2)},
      {"%C3\xC3\xA9", FFFD + "\xC3\xA9"},
      {"%2541", "%41", 1},
      {"%41", "%41", 0},
      {"%41", "%41", -1},
  };
  // Streaming the input after the check names the failing row in the report.
  for (const Case& c : cases) EXPECT_EQ(normalize_percent_encoding(c.in, c.passes), c.out) << c.in;
}

TEST(ParameterExtraction, Table) {
  struct Case {
    std::string url;
    std::string params;  // JSON text
  };
  // Only known names are kept, matched case-sensitively and only after ?, # or &, and values stay
  // raw. A repeated name keeps its last value, and an empty value drops the name. A value runs to
  // the next & or #, so a ? inside it stays, and a piece without = such as y is dropped.
  const Case cases[] = {
      {"signinwithapple://callback?code=c1&id_token=a.b-c&state=s%20t",
       R"({"code":"c1","id_token":"a.b-c","state":"s%20t"})"},
      {"halvek://app-open#access_token=T&state=S", R"({"access_token":"T","state":"S"})"},
      {"x?state=a&code=c&state=b", R"({"state":"b","code":"c"})"},
      {"x?code=&state=s", R"({"state":"s"})"},
      {"x?code=#state=s", R"({"state":"s"})"},
      {"x?code=", "{}"},
      {"xcode=1&Code=2&CODE=3", "{}"},
      {"x?state=abc?code=1&y", R"({"state":"abc?code=1"})"},
      {"x?code=a=b/c%2+d e", R"({"code":"a=b/c%2+d e"})"},
      {"x&&oid=1#resetPassCode=2&username=u", R"({"oid":"1","resetPassCode":"2","username":"u"})"},
      {"x?unknown=1&codes=2", "{}"},
      {"", "{}"},
  };
  // Passing no host patterns turns the host check off, so each row is judged on its parameters
  // alone.
  for (const Case& c : cases) EXPECT_EQ(extract_redirect_params(c.url, std::nullopt), Json::parse(c.params)) << c.url;
}

// With patterns, the host matches whatever its letter case and port, either exactly or as a
// dot-separated suffix. So gle.com does not match, nor does notgoogle.com match google.com. An
// empty pattern list, or a URL with no host, yields nothing.
TEST(ParameterExtraction, HostPatterns) {
  using Patterns = std::vector<std::string>;
  const std::string url = "https://Accounts.Google.COM:443/cb?code=1";
  EXPECT_EQ(extract_redirect_params(url, Patterns{"google.com"}), Json::parse(R"({"code":"1"})"));
  // Truth here only means that a value came back, that is, the host was accepted.
  EXPECT_TRUE(extract_redirect_params(url, Patterns{"accounts.google.com"}));
  EXPECT_FALSE(extract_redirect_params(url, Patterns{}));
  EXPECT_FALSE(extract_redirect_params(url, Patterns{"evil.com", "gle.com"}));
  EXPECT_FALSE(extract_redirect_params("https://notgoogle.com/?code=1", Patterns{"google.com"}));
  EXPECT_FALSE(extract_redirect_params("no host ?code=1", Patterns{"google.com"}));
}

TEST(SignInResults, Table) {
  struct Case {
    std::optional<std::string> url;
    std::string result;
  };
  // An error parameter wins even when a code is present, and its value is reported raw. A URL with
  // none of the known names, or no URL at all, reports that the callback carried no parameters.
  const Case cases[] = {
      {"halvek://app-open#access_token=T&state=S", R"({"ok":true,"params":{"access_token":"T","state":"S"}})"},
      {"halvek://app-open#error=access_denied&state=S", R"({"ok":false,"error":"access_denied"})"},
      {"signinwithapple://callback?code=1&error=user%20cancelled", R"({"ok":false,"error":"user%20cancelled"})"},
      {"halvek://app-open?foo=1", R"({"ok":false,"error":"no params in callback"})"},
      {std::nullopt, R"({"ok":false,"error":"no params in callback"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SignInResult::from_url(c.url).to_json().dump(), c.result) << c.url.value_or("null");
  EXPECT_EQ(SignInResult::timed_out().to_json().dump(), R"({"ok":false,"error":"timed out"})");
}

TEST(WaitLimits, SpelledAsPassed) {
  // A limit's text is how log lines spell it. Integers stay integers, whole doubles keep .0, large
  // doubles use exponent form, null reads None, and the largest unsigned 64-bit value survives
  // exactly.
  const std::pair<Json, std::string> cases[] = {
      {Json(180), "180"},     {Json(0.5), "0.5"},      {Json(37.0), "37.0"},
      {Json(1e-05), "1e-05"}, {Json(-2), "-2"},        {Json(1e16), "1e+16"},
      {Json(0), "0"},         {Json(nullptr), "None"}, {Json(18446744073709551615u), "18446744073709551615"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(WaitLimit::from_json(value).text, text) << value.dump();
  // A null limit carries no seconds value at all.
  EXPECT_FALSE(WaitLimit::from_json(nullptr).seconds);
  // Strings, booleans and arrays are rejected with TypeError rather than converted.
  for (const Json& bad : {Json("10"), Json(true), Json::array()})
    EXPECT_THROW(WaitLimit::from_json(bad), tyndle::TypeError) << bad.dump();
}

// Zero, negative and NaN limits look at the event once instead of blocking, so a clear event
// answers false at once. A limit too large for a clock duration must not overflow into a past
// deadline, so a set event still answers true; 9.3e18 is just past the largest signed 64-bit
// count.
TEST(WaitLimits, ZeroNegativeNanAndHugeLimitsNeverBlockOrOverflow) {
  tyndle::Event clear_event, set_event;
  set_event.set();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double s : {0.0, -1.0, -inf, nan}) {
    EXPECT_FALSE(wait_within(clear_event, WaitLimit::of_seconds(s))) << s;
    EXPECT_TRUE(wait_within(set_event, WaitLimit::of_seconds(s))) << s;
  }
  for (double s : {inf, 1e300, 9.3e18}) EXPECT_TRUE(wait_within(set_event, WaitLimit::of_seconds(s))) << s;
  EXPECT_TRUE(wait_within(set_event, WaitLimit::unlimited()));
}

class Routing : public WithHome {};

TEST_F(Routing, Table) {
  struct Case {
    std::string url;
    std::string apple, google, reset;  // what each slot holds afterwards
    bool focused;
  };
  // The scheme match is case-sensitive, and a percent-encoded scheme is decoded before routing.
  // Apple keeps the URL as received, while Google and reset keep it normalised, so T%2526 becomes
  // T& after two rounds. An app-open query with oid goes to the reset slot, the fragment form goes
  // to Google, and only a routed URL brings the window forward.
  const Case cases[] = {
      {"signinwithapple://callback?code=%2541", "signinwithapple://callback?code=%2541", "", "", true},
      {"halvek://app-open#access_token=T%2526", "", "halvek://app-open#access_token=T&", "", true},
      {"halvek://app-open?oid%3D1&username=a%2540b", "", "", "halvek://app-open?oid=1&username=a@b", true},
      {"halvek%3A%2F%2Fapp-open?oid=2", "", "", "halvek://app-open?oid=2", true},
      {"halvek://app-openxyz#state=1", "", "halvek://app-openxyz#state=1", "", true},
      {"HALVEK://app-open#state=1", "", "", "", false},
      {"SIGNINWITHAPPLE://callback?code=1", "", "", "", false},
      {"halvek://settings?oid=1", "", "", "", false},
      {"", "", "", "", false},
  };
  // A fresh desktop and bridge for each row keep slots and focus steps from leaking between rows.
  // The log, under the same HOME, builds up across all rows.
  for (const Case& c : cases) {
    FakeDesktop desktop;
    desktop.window_open = true;
    SignInBridge bridge(desktop.deps());
    bridge.dispatch_callback_url(c.url);
    EXPECT_EQ(bridge.apple_slot().peek().value_or(""), c.apple) << c.url;
    EXPECT_EQ(bridge.google_slot().peek().value_or(""), c.google) << c.url;
    EXPECT_EQ(bridge.reset_password_slot().peek().value_or(""), c.reset) << c.url;
    EXPECT_EQ(bridge.apple_slot().is_set(), !c.apple.empty()) << c.url;
    EXPECT_EQ(bridge.google_slot().is_set(), !c.google.empty()) << c.url;
    EXPECT_EQ(bridge.reset_password_slot().is_set(), !c.reset.empty()) << c.url;
    const std::vector<std::string> focus_steps =
        c.focused ? std::vector<std::string>{"restore", "show"} : std::vector<std::string>{};
    EXPECT_EQ(desktop.steps, focus_steps) << c.url;
  }
  // Unrouted URLs are logged too, even an empty one. Secret values in routed ones show as three
  // asterisks.
  EXPECT_TRUE(logged("unrecognized custom-scheme callback, ignoring: 'HALVEK://app-open#state=1'"));
  EXPECT_TRUE(logged("unrecognized custom-scheme callback, ignoring: ''"));
  EXPECT_TRUE(logged("delivered callback: 'signinwithapple://callback?code=***'"));
  EXPECT_TRUE(logged("delivered reset-password callback: 'halvek://app-open?oid=***'"));
}

// A second delivery overwrites the first in the same slot, and each delivery runs both focus
// steps. A throwing restore is logged with the error's type and message and does not stop show.
TEST_F(Routing, LaterDeliveryWinsAndFocusFailuresAreLogged) {
  FakeDesktop desktop;
  desktop.window_open = true;
  desktop.restore_fails = true;
  SignInBridge bridge(desktop.deps());
  bridge.dispatch_callback_url("halvek://app-open#state=first");
  bridge.dispatch_callback_url("halvek://app-open#state=second");
  EXPECT_EQ(bridge.google_slot().peek(), "halvek://app-open#state=second");
  EXPECT_EQ(desktop.steps, (std::vector<std::string>{"restore", "show", "restore", "show"}));
  EXPECT_TRUE(logged("window focus step restore failed: Error('gone')"));
}

TEST_F(Routing, NoWindowMeansNoFocusAndNoLine) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  // With no window, focusing does nothing and writes no line.
  bridge.focus_main_window();
  EXPECT_TRUE(desktop.steps.empty());
  EXPECT_EQ(log(), "");
}

class Waits : public WithHome {};

TEST_F(Waits, SignInWakesPromptlyOnDelivery) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  // This URL lands in the Google slot before the sign-in starts, so it tests that starting a
  // sign-in clears its slot.
  bridge.dispatch_callback_url("halvek://app-open#state=stale");  // discarded when the sign-in begins
  std::optional<SignInResult> result;
  std::thread waiter(
      [&] { result = bridge.open_google_signin("https://accounts.example/auth", WaitLimit::unlimited()); });
  while (desktop.browser_opened == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(bridge.google_slot().is_set());
  bridge.dispatch_callback_url("halvek://app-open#access_token=T&state=S");
  waiter.join();
  EXPECT_EQ(result->to_json().dump(), R"({"ok":true,"params":{"access_token":"T","state":"S"}})");
  // The slot keeps the URL until the next sign-in of this kind.
  EXPECT_TRUE(bridge.google_slot().is_set());
  EXPECT_TRUE(logged("opening system browser for 'https://accounts.example/auth'"));
}

TEST_F(Waits, TimeOutsAreAnsweredAndLoggedAsPassed) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  // A zero limit answers without waiting at all.
  EXPECT_EQ(bridge.open_google_signin("u", WaitLimit::of_seconds(std::int64_t{0})).error, "timed out");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.open_apple_signin("u", WaitLimit::of_seconds(0.2)).error, "timed out");
  // The 0.2 s limit must really elapse; the 10 ms slack covers timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  // The log spells each limit as passed, so the integer zero reads 0s.
  EXPECT_TRUE(logged("timed out after 0s waiting for the halvek://app-open (Google) callback"));
  EXPECT_TRUE(logged("timed out after 0.2s waiting for the signinwithapple:// callback"));
  // A callback that arrives late is thrown away by the next sign-in.
  bridge.dispatch_callback_url("signinwithapple://callback?code=late");
  // The Apple sign-in clears its slot before waiting, so the late code cannot answer it.
  EXPECT_EQ(bridge.open_apple_signin("u", WaitLimit::of_seconds(std::int64_t{0})).error, "timed out");
}

// A browser that cannot be started leaves a line that says so, with what the
// error says redacted, and the sign-in waits as ever.
TEST_F(Waits, ABrowserThatDoesNotStartIsLogged) {
  // Default deps with only a throwing browser set. Nothing is delivered here, so no window lookup
  // is needed.
  SignInDeps deps;
  deps.open_browser = [](const std::string&) { throw tyndle::ValueError("no browser for ?code=secret"); };
  SignInBridge bridge(deps);
  EXPECT_EQ(bridge.open_google_signin("u", WaitLimit::of_seconds(std::int64_t{0})).error, "timed out");
  // Masking covers the exception's text too, so a code inside the error message never reaches the
  // log.
  EXPECT_TRUE(logged("cannot open the system browser: ValueError('no browser for ?code=***')")) << log();
}

TEST_F(Waits, ResetLinkDeliveredBeforeIsTakenOnceWithoutALineOnTimeOut) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  const auto zero = WaitLimit::of_seconds(std::int64_t{0});
  // A reset time-out writes no line, unlike the sign-in time-outs.
  EXPECT_EQ(bridge.wait_for_reset_password_callback(zero).error, "timed out");
  EXPECT_EQ(log(), "");
  // Reset waits do not clear their slot first, so a link delivered earlier answers the next wait.
  // That wait takes it, so a third wait times out.
  bridge.deliver_reset_password_callback("halvek://app-open?oid=1&resetPassCode=2&username=a@b");
  EXPECT_EQ(bridge.wait_for_reset_password_callback(zero).to_json().dump(),
            R"({"ok":true,"params":{"oid":"1","resetPassCode":"2","username":"a@b"}})");
  EXPECT_EQ(bridge.wait_for_reset_password_callback(zero).error, "timed out");
}

TEST_F(Waits, OneDeliveryWakesTwoWaiters) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  std::optional<SignInResult> a, b;
  // Both waits block on the Google slot. Google waits read without taking, so one delivery gives
  // both the same answer.
  std::thread ta([&] { a = bridge.open_google_signin("u", WaitLimit::of_seconds(30.0)); });
  std::thread tb([&] { b = bridge.open_google_signin("u", WaitLimit::of_seconds(30.0)); });
  while (desktop.browser_opened < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bridge.dispatch_callback_url("halvek://app-open#access_token=T");
  ta.join();
  tb.join();
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->to_json(), b->to_json());
}

// Two reset waits blocked when one link arrives: the first to take it answers
// the link, and the other, woken by the same delivery, finds the slot empty
// and answers at once instead of sleeping out its limit.
TEST_F(Waits, OneResetLinkWakesBothResetWaitersAndOnlyOneGetsIt) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  std::optional<SignInResult> r1, r2;
  std::thread t1([&] { r1 = bridge.wait_for_reset_password_callback(WaitLimit::of_seconds(10.0)); });
  std::thread t2([&] { r2 = bridge.wait_for_reset_password_callback(WaitLimit::of_seconds(10.0)); });
  while (bridge.reset_password_slot().waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto delivered = std::chrono::steady_clock::now();
  bridge.deliver_reset_password_callback("halvek://app-open?oid=1&resetPassCode=2");
  t1.join();
  t2.join();
  // Far below the 10 s limit: neither answer is a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - delivered, std::chrono::seconds(5));
  // A multiset, because which thread wins is not fixed. The loser reports no params rather than
  // timing out.
  const std::multiset<std::string> answers{r1->to_json().dump(), r2->to_json().dump()};
  EXPECT_EQ(answers, (std::multiset<std::string>{R"({"ok":false,"error":"no params in callback"})",
                                                 R"({"ok":true,"params":{"oid":"1","resetPassCode":"2"}})"}));
  // The link was consumed: a later wait finds nothing.
  EXPECT_EQ(bridge.wait_for_reset_password_callback(WaitLimit::of_seconds(std::int64_t{0})).error, "timed out");
}

// A wait whose caller is gone (its page was replaced) ends at once, whatever
// its limit, without a "timed out" line, and takes nothing: the link that
// arrives afterwards is the next wait's.
TEST_F(Waits, StoppedWaitsEndAtOnceAndLeaveTheirSlot) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  // Each row pairs a wait with the slot it blocks on. The loop can then tell when the waiter is
  // parked, and check that stopping it brings the count back to zero.
  struct Case {
    const char* name;
    CallbackSlot& slot;
    std::function<SignInResult(std::stop_token)> wait;
  };
  const Case cases[] = {
      {"reset, 600 s", bridge.reset_password_slot(),
       [&](std::stop_token stop) {
         return bridge.wait_for_reset_password_callback(WaitLimit::of_seconds(std::int64_t{600}), stop);
       }},
      {"google, no limit", bridge.google_slot(),
       [&](std::stop_token stop) { return bridge.open_google_signin("u", WaitLimit::unlimited(), stop); }},
      {"apple, no limit", bridge.apple_slot(),
       [&](std::stop_token stop) { return bridge.open_apple_signin("u", WaitLimit::unlimited(), stop); }},
  };
  for (const Case& c : cases) {
    std::stop_source page;
    std::atomic<bool> stopped{false};
    std::thread waiter([&] {
      try {
        // A stopped wait ends by throwing WaitStopped rather than returning a result. Any other
        // outcome leaves stopped false and fails the row.
        c.wait(page.get_token());
      } catch (const WaitStopped&) {
        stopped = true;
      }
    });
    while (c.slot.waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto asked = std::chrono::steady_clock::now();
    page.request_stop();
    waiter.join();
    // The limits are 600 s and unlimited, so finishing within 2 s shows the stop itself ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << c.name;
    EXPECT_TRUE(stopped) << c.name;
    EXPECT_EQ(c.slot.waiting(), 0) << c.name;
  }
  EXPECT_EQ(log().find("timed out"), std::string::npos) << log();
  // The reset slot still hands out a new link, so the stopped reset wait took nothing and left no
  // waiter behind.
  bridge.deliver_reset_password_callback("halvek://app-open?oid=1&resetPassCode=2");
  EXPECT_TRUE(bridge.wait_for_reset_password_callback(WaitLimit::of_seconds(std::int64_t{0})).ok);
}

// Woken by the link just as its page goes, a reset wait leaves the link where
// it is: the check and the take are one step.
TEST_F(Waits, AStoppedResetWaitNeverTakesTheLink) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  bridge.deliver_reset_password_callback("halvek://app-open?oid=1&resetPassCode=2");
  std::stop_source page;
  // The stop is requested before either call, so each sees a set slot and a stopped token
  // together. The stop must win, and the link must stay.
  page.request_stop();
  EXPECT_THROW(bridge.reset_password_slot().take(page.get_token()), WaitStopped);
  EXPECT_THROW(bridge.wait_for_reset_password_callback(WaitLimit::of_seconds(std::int64_t{0}), page.get_token()),
               WaitStopped);
  EXPECT_EQ(bridge.reset_password_slot().peek(), "halvek://app-open?oid=1&resetPassCode=2");
  EXPECT_EQ(bridge.wait_for_reset_password_callback(WaitLimit::of_seconds(std::int64_t{0})).to_json().dump(),
            R"({"ok":true,"params":{"oid":"1","resetPassCode":"2"}})");
}

// A delivered link is never left behind a cleared wake-up, however delivery,
// consumption and the start of a sign-in interleave.
TEST(SlotStress, DeliveryAgainstConsumeKeepsUrlAndWakeUpTogether) {
  // Not a WithHome test, so HOME is set by hand to keep log writes in a temporary directory.
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  // Enough rounds for deliver, wait, take and reset to interleave in many orders.
  constexpr int N = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> consumed{0}, empty_wakes{0};
  std::string last_taken;
  std::thread deliverer([&] {
    for (int i = 0; i < N; ++i) bridge.reset_password_slot().deliver("halvek://app-open?oid=" + std::to_string(i));
    done = true;
  });
  std::thread consumer([&] {
    // Keeps draining until the deliverer is done and the slot is empty, so the last delivered link
    // is taken before the loop ends.
    while (!done || bridge.reset_password_slot().is_set()) {
      // There is only one consumer, so a wait that returns true must find a URL to take. A wake-up
      // left set after its URL was taken would show as an empty take.
      if (!bridge.reset_password_slot().wait(WaitLimit::of_seconds(0.01))) continue;
      auto url = bridge.reset_password_slot().take();
      if (url) {
        ++consumed;
        last_taken = *url;
      } else {
        ++empty_wakes;
      }
    }
  });
  // A sign-in beginning (reset) against deliveries to the same slot.
  std::thread resetter([&] {
    // Resets of the Google slot race deliveries to it. Afterwards, the set flag and the stored URL
    // must agree.
    for (int i = 0; i < N; ++i) bridge.google_slot().reset();
  });
  std::thread google([&] {
    for (int i = 0; i < N; ++i) bridge.google_slot().deliver("halvek://app-open#state=" + std::to_string(i));
  });
  deliverer.join();
  consumer.join();
  resetter.join();
  google.join();
  EXPECT_EQ(bridge.google_slot().is_set(), bridge.google_slot().peek().has_value());
  EXPECT_EQ(empty_wakes, 0);
  EXPECT_GT(consumed, 0);
  // Deliveries overwrite each other, so some links are skipped, but the final one must be the last
  // taken.
  EXPECT_EQ(last_taken, "halvek://app-open?oid=" + std::to_string(N - 1));
  EXPECT_FALSE(bridge.reset_password_slot().is_set());
}

// Hostile callback URLs, routed or not: no secret reaches the log in clear,
// and every entry stays on its own line.
TEST_F(Routing, HostileUrlsNeitherLeakNorForgeLines) {
  const std::string secret = "S3CRETVALUE";
  // Rows try line breaks, terminal escapes, control bytes, quotes, backslashes, invalid bytes,
  // multi-byte sequences both raw and encoded, and a name hidden under several encoding levels.
  // The last two rows put very long runs of percent signs after or before the secret.
  const std::string cases[] = {
      "halvek://app-open#access_token=" + secret + "\n2026-01-01T00:00:00  [oauth_bridge] forged",
      "halvek://app-open#access_token=" + secret + "\r\x1b[2Kforged",
      "signinwithapple://callback?code=" + secret + "\x01tail&state=1",
      "signinwithapple://callback?code=" + secret + "'q&state=1",
      "signinwithapple://callback?code=" + secret + "\\q&state=1",
      "signinwithapple://callback?code=" + secret + "\xFF\xFE&state=1",
      "signinwithapple://callback?code=" + secret + "\xE2\x80\xA8next",
      "halvek://app-open#access_token=" + secret + "%E2%80%A8next",
      "halvek://app-open#access%25255Ftoken%25253D" + secret,
      "halvek://app-open?oid=1&resetPassCode=" + secret + "%0Aforged",
      "halvek://elsewhere?code=" + secret + "\nforged",
      "signinwithapple://callback?code=" + secret + repeat("%25", 20000),
      repeat("%", 3000) + "halvek://app-open?code=" + secret,
  };
  for (const std::string& url : cases) {
    FakeDesktop desktop;
    SignInBridge bridge(desktop.deps());
    bridge.dispatch_callback_url(url);
    // The same URL also serves as a sign-in's browser address, so it is logged a second time along
    // another path.
    bridge.open_apple_signin(url, WaitLimit::of_seconds(std::int64_t{0}));
    const std::string text = log();
    EXPECT_EQ(text.find(secret), std::string::npos) << url.substr(0, 80);
    size_t lines = 0;
    // Walks the line starts. Each must have the tag after a fixed 19-character prefix, so no
    // injected break began a line of its own.
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
      ++lines;
      EXPECT_EQ(text.compare(at + 19, 17, "  [oauth_bridge] "), 0) << text.substr(at, 80);
    }
    // Exactly three lines: one from the dispatch, plus the sign-in's browser line and its time-out
    // line.
    EXPECT_EQ(lines, 3u) << url.substr(0, 80);
    ::unlink((home / ".tyndle/startup.log").c_str());
  }
}

class LogWriter : public WithHome {};

TEST_F(LogWriter, OwnerOnlyModesAndUnwritableLogNeverFailsTheCaller) {
  // The first line creates the log directory and file owner-only, checked below as 0700 and 0600.
  log_line("hello");
  struct stat st {};
  ASSERT_EQ(::stat((home / ".tyndle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((home / ".tyndle/startup.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(logged("hello"));

  TempDir other;
  // A regular file now stands where the log directory should be, so the log cannot be written.
  // log_line must not throw, and it still echoes the tagged line to stdout.
  tyndle::test::write_text(other / ".tyndle", "a file where the folder should be");
  ScopedEnv env2("HOME", other.path().c_str());
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(log_line("still echoed"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[oauth_bridge] still echoed\n");
}

TEST_F(LogWriter, FailingEchoStillWritesTheLog) {
  // Flushes pending output first, so it is not written into /dev/full and lost.
  std::fflush(stdout);
  const int saved = ::dup(1);
  // Every write to /dev/full fails, so the echo fails while the log file must still get the line.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ::dup2(full, 1);
  EXPECT_NO_THROW(log_line("echo cannot be written"));
  ::dup2(saved, 1);
  ::close(saved);
  ::close(full);
  // Resets the stream's error flag left by the failed echo, so later output in this process is not
  // affected.
  std::clearerr(stdout);
  EXPECT_TRUE(logged("echo cannot be written"));
}

TEST(PlainText, Table) {
  // Values render in a Python-like literal form: True, False, None, and single-quoted strings,
  // switching to double quotes when a string holds a single quote. Strings are redacted before
  // they are quoted, as the two password rows show.
  const std::pair<Json, std::string> cases[] = {
      {Json("text [x] {y}"), "text [x] {y}"},
      {Json(42), "42"},
      {Json(-7), "-7"},
      {Json(2.5), "2.5"},
      {Json(37.0), "37.0"},
      {Json(1e16), "1e+16"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(nullptr), "None"},
      {Json::parse(R"([1, "a", null, [true]])"), "[1, 'a', None, [True]]"},
      {Json::parse(R"({"b": {"it's": "x"}, "a": []})"), R"({'b': {"it's": 'x'}, 'a': []})"},
      // Texts inside are redacted before they are quoted.
      {Json::parse(R"({"a": ["{\"password\":\"x\\\"QSECRET\"}"]})"), R"({'a': ['{"password":"***"}']})"},
      {Json::parse(R"({"{\"password\":\"x\\\"QSECRET\"}": 1})"), R"({'{"password":"***"}': 1})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_text(value), text) << value.dump();
  Json deep = Json::array();
  // Nesting 300 arrays deep goes past the depth plain_text accepts, so it raises ValueError rather
  // than recursing further.
  for (int i = 0; i < 300; ++i) deep = Json::array({deep});
  EXPECT_THROW(plain_text(deep), tyndle::ValueError);
}

// Lines that show a callback URL or page text: no piece of a secret's value,
// whatever is encoded or escaped inside it. A URL received as written is
// masked before it is decoded; a forwarded one arrives decoded, and in it a
// secret runs to the next known name.
class LoggedUrls : public WithHome {};

TEST_F(LoggedUrls, DeliveredCallbacksShowNoPieceOfASecret) {
  // Every reset row collapses to this one line because both reset values are masked, whatever
  // encoded separator, quote or space tries to split the secret off.
  const std::string reset = "delivered reset-password callback: 'halvek://app-open?oid=***&resetPassCode=***'";
  const struct {
    std::string url, line;
  } cases[] = {
      {"halvek://app-open?oid=OID9&resetPassCode=ab%26QSECRET123", reset},
      {"halvek://app-open?oid=OID9&resetPassCode=ab%2526QSECRET123", reset},
      {"halvek://app-open?oid=OID9&resetPassCode=ab%27QSECRET123", reset},
      {"halvek://app-open?oid=OID9&resetPassCode=ab%22QSECRET123", reset},
      {"halvek://app-open?oid=OID9&resetPassCode=ab%20QSECRET123", reset},
      {"halvek://app-open?oid=OID9&resetPassCode=ab%23QSECRET123", reset},
      {"halvek://app-open?oid=OID9%26QSECRET1&resetPassCode=ab", reset},
      // As a second start forwards them: decoded.
      {"halvek://app-open#code=4/0Ab&QSECRET9&state=s1",
       "delivered Google callback: 'halvek://app-open#code=***&state=s1'"},
      {"halvek://app-open#access_token=ya29&QSECRET9 #x",
       "delivered Google callback: 'halvek://app-open#access_token=***'"},
      {"halvek://app-open#access_token=a'QSECRET9\"b&state=s2",
       "delivered Google callback: 'halvek://app-open#access_token=***&state=s2'"},
      {"halvek://app-open?oid=1&resetPassCode=x#QSECRET9&oid=2", reset},
      {"signinwithapple://callback?code=ab&QSECRET9&state=s3",
       "delivered callback: 'signinwithapple://callback?code=***&state=s3'"},
      // The names of an OAuth flow and of a web page, as written and decoded.
      {"signinwithapple://callback?authorization_code=ab%26QSECRET5&refreshToken=r%23QSECRET5&state=s5",
       "delivered callback: 'signinwithapple://callback?authorization_code=***&refreshToken=***&state=s5'"},
      {"signinwithapple://callback?authorization_code=ab&QSECRET6&client_secret=c&code_verifier=v&state=s6",
       "delivered callback: "
       "'signinwithapple://callback?authorization_code=***&client_secret=***&code_verifier=***&state=s6'"},
      {"halvek://app-open#idToken=t&QSECRET7&user_password=p&state=s7",
       "delivered Google callback: 'halvek://app-open#idToken=***&user_password=***&state=s7'"},
      // Other shapes in a URL as written are masked before it is decoded too.
      {"halvek://app-open?state=%7B%22password%22%3A%22x%2522QSECRET6%22%7D",
       R"(delivered Google callback: 'halvek://app-open?state={"password":"***"}')"},
      {"halvek://app-open?oid=1&state=%27otp%27%3A%20%27a%2527QSECRET6%27",
       R"(delivered reset-password callback: "halvek://app-open?oid=***&state='otp': '***'")"},
      // The rest is shown as normalize_percent_encoding shows it: three levels.
      {"halvek://app-open?state=a%252540b", "delivered Google callback: 'halvek://app-open?state=a@b'"},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    SignInBridge bridge(desktop.deps());
    // Dispatch is the path for a URL as written, so masking happens before any decoding.
    bridge.dispatch_callback_url(c.url);
    EXPECT_TRUE(logged(c.line)) << c.url << "\n" << log();
  }
  // Delivered directly, a URL is taken as decoded.
  SignInBridge bridge(FakeDesktop().deps());
  // Delivered directly, the URL counts as decoded. The piece after & is not a known name, so it
  // stays inside the masked id token.
  bridge.deliver_google_callback("halvek://app-open#id_token=t&QSECRET8&state=s4");
  bridge.deliver_reset_password_callback("halvek://app-open?oid=1&resetPassCode=ab&QSECRET7");
  // A name still encoded is read decoded; an empty value stays empty; a
  // known name after "#" ends a secret too.
  bridge.deliver_google_callback("halvek://app-open#access%5Ftoken=t&QSECRET8&code=&state=s5");
  bridge.deliver_google_callback("halvek://app-open?code=ab&QSECRET8#state=s6");
  EXPECT_TRUE(logged("delivered Google callback: 'halvek://app-open#id_token=***&state=s4'")) << log();
  EXPECT_TRUE(logged("delivered Google callback: 'halvek://app-open#access%5Ftoken=***&code=&state=s5'")) << log();
  EXPECT_TRUE(logged("delivered Google callback: 'halvek://app-open?code=***#state=s6'")) << log();
  EXPECT_TRUE(logged(reset)) << log();
  // No fragment of any secret appears anywhere in the accumulated log.
  EXPECT_EQ(log().find("QSECRET"), std::string::npos) << log();
}

// Quoting doubles a backslash: a line redacts what it shows, then quotes it.
TEST_F(LoggedUrls, PageTextIsRedactedBeforeItIsQuoted) {
  FakeDesktop desktop;
  SignInBridge bridge(desktop.deps());
  // Browser addresses are shown too, so their secrets are redacted; an escaped quote inside a
  // quoted value does not end it. In the Apple line, each backslash is doubled only after
  // redaction, when the text is quoted.
  bridge.open_google_signin(R"(https://id.example/auth?state={"password":"x\"QSECRET1"})", WaitLimit::of_seconds(0.0));
  bridge.open_apple_signin(R"(https://id.example/a?s={\"otp\": \"1\\\"QSECRET2\"})", WaitLimit::of_seconds(0.0));
  bridge.dispatch_callback_url(R"(other://cb?x={"password": "x\"QSECRET3"})");
  bridge.dispatch_callback_url(R"(halvek://app-open#state={"code":"x\"QSECRET4"})");
  EXPECT_TRUE(logged(R"(opening system browser for 'https://id.example/auth?state={"password":"***"}')")) << log();
  EXPECT_TRUE(logged(R"(opening system browser for 'https://id.example/a?s={\\"otp\\": \\"***\\"}')")) << log();
  EXPECT_TRUE(logged(R"(unrecognized custom-scheme callback, ignoring: 'other://cb?x={"password": "***"}')")) << log();
  EXPECT_TRUE(logged(R"(delivered Google callback: 'halvek://app-open#state={"code":"***"}')")) << log();
  EXPECT_EQ(log().find("QSECRET"), std::string::npos) << log();
}

// The duplicate macOS process, with its run loop simulated.
class StrayCallback : public WithHome {
 protected:
  FakeDesktop desktop;
  SignInBridge bridge{desktop.deps()};
  // Simulated run-loop time. Only running slices advances it, so deadlines pass without real
  // sleeping.
  double clock = 0;
  int slices = 0, registered = 0;
  std::vector<std::string> forwarded;
  std::function<void()> on_slice = [] {};
  // The three hooks, in order: register the URL handler, run a slice of the given length and then
  // call on_slice, and read the clock.
  StrayCallbackSource source() {
    return {[this] { ++registered; },
            [this](double s) {
              ++slices;
              clock += s;
              on_slice();
            },
            [this] { return clock; }};
  }
  // Every forwarded URL is recorded and reported as sent.
  void run(PlatformKind platform, double timeout = 5.0) {
    wait_for_stray_callback(bridge, platform, timeout, source(), [this](const std::string& url) {
      forwarded.push_back(url);
      return true;
    });
  }
};

TEST_F(StrayCallback, ElsewhereThanMacosReturnsAtOnce) {
  bridge.dispatch_callback_url("signinwithapple://callback?code=1");
  // Off macOS nothing is registered or forwarded, even with a slot already set.
  run(PlatformKind::Linux);
  EXPECT_EQ(registered, 0);
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(StrayCallback, MacosWithoutAnEventSourceFails) {
  // An empty event source is an error on macOS.
  EXPECT_THROW(wait_for_stray_callback(bridge, PlatformKind::MacOS, 5.0, {}, [](const std::string&) { return true; }),
               tyndle::Error);
}

TEST_F(StrayCallback, NoEventRunsOutTheDeadline) {
  run(PlatformKind::MacOS);
  EXPECT_EQ(registered, 1);
  // With a 5 s deadline, 50 to 52 slices means each slice is about a tenth of a second, with slack
  // at the edge.
  EXPECT_GE(slices, 50);
  EXPECT_LE(slices, 52);
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(StrayCallback, SetSlotsAreForwardedAppleFirstWithoutASlice) {
  bridge.dispatch_callback_url("halvek://app-open#access_token=T");
  bridge.dispatch_callback_url("signinwithapple://callback?code=1");
  // Slots already set are forwarded before any slice runs, Apple before Google, whatever the
  // delivery order.
  run(PlatformKind::MacOS);
  EXPECT_EQ(slices, 0);
  EXPECT_EQ(forwarded,
            (std::vector<std::string>{"signinwithapple://callback?code=1", "halvek://app-open#access_token=T"}));
  EXPECT_TRUE(
      logged("second instance caught a stray Apple callback, forwarding: 'signinwithapple://callback?code=***'"));
}

// The stray line shows what the slot holds, decoded, masked as a decoded URL.
TEST_F(StrayCallback, StrayLinesShowNoPieceOfASecret) {
  // The Google URL is stored normalised, so %26 is a raw & when the stray line masks it as a
  // decoded URL.
  bridge.dispatch_callback_url("halvek://app-open#code=4/0Ab%26QSECRET9&state=s");
  bridge.dispatch_callback_url(R"(signinwithapple://callback?state={"otp":"1\"QSECRET8"})");
  run(PlatformKind::MacOS);
  EXPECT_EQ(forwarded.size(), 2u);
  EXPECT_TRUE(
      logged("second instance caught a stray Google callback, forwarding: 'halvek://app-open#code=***&state=s'"))
      << log();
  EXPECT_TRUE(logged(
      R"(second instance caught a stray Apple callback, forwarding: 'signinwithapple://callback?state={"otp":"***"}')"))
      << log();
  EXPECT_EQ(log().find("QSECRET"), std::string::npos) << log();
}

TEST_F(StrayCallback, EventDuringASliceIsDispatchedAndForwarded) {
  on_slice = [this] {
    // The event arrives during slice three and is dispatched into the reset slot. The wait then
    // forwards it without running a fourth slice.
    if (slices == 3) handle_get_url_event(bridge, [] { return std::string("halvek://app-open?oid=9"); });
  };
  run(PlatformKind::MacOS);
  EXPECT_EQ(slices, 3);
  EXPECT_EQ(forwarded, std::vector<std::string>{"halvek://app-open?oid=9"});
}

// An infinite time-out is the longest wait, not none; NaN looks once.
TEST_F(StrayCallback, InfiniteTimeOutWaitsForTheEventAndNanLooksOnce) {
  on_slice = [this] {
    if (slices == 3) handle_get_url_event(bridge, [] { return std::string("halvek://app-open?oid=9"); });
  };
  run(PlatformKind::MacOS, std::numeric_limits<double>::infinity());
  EXPECT_EQ(slices, 3);
  EXPECT_EQ(forwarded, std::vector<std::string>{"halvek://app-open?oid=9"});

  // The earlier event's link is still in the reset slot. Taking it lets the NaN run start with
  // every slot empty.
  bridge.reset_password_slot().take();
  slices = 0;
  forwarded.clear();
  run(PlatformKind::MacOS, std::nan(""));
  // NaN looks once, so at most one slice runs.
  EXPECT_LE(slices, 1);
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(StrayCallback, GetUrlEventWithoutTextOrParameter) {
  // An empty URL is ignored without a line.
  handle_get_url_event(bridge, [] { return std::string(); });
  EXPECT_EQ(log(), "");
  // A throwing URL reader is caught and logged with its error, rather than thrown out of the
  // handler.
  handle_get_url_event(bridge, []() -> std::string { throw tyndle::ValueError("no direct object"); });
  EXPECT_TRUE(logged("URL scheme handler error: ValueError('no direct object')"));
}

}  // namespace
