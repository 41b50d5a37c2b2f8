// The small shared helpers: ASCII case and hex digits, joined paths, whole
// writes to pipes and sockets.
#include "util/basics.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tyndle;

TEST(Basics, AsciiCaseMapsOnlyAsciiLetters) {
  struct Case {
    char c, lower, upper;
  };
  // The neighbours of each letter range, and bytes that some single-byte
  // locales would map ('\xC4' is Ä in Latin-1).
  const Case cases[] = {{'A', 'a', 'A'}, {'Z', 'z', 'Z'},    {'a', 'a', 'A'},          {'z', 'z', 'Z'},
                        {'@', '@', '@'}, {'[', '[', '['},    {'`', '`', '`'},          {'{', '{', '{'},
                        {'5', '5', '5'}, {'\0', '\0', '\0'}, {'\xC4', '\xC4', '\xC4'}, {'\xE4', '\xE4', '\xE4'}};
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.c), c.lower) << static_cast<int>(c.c);
    EXPECT_EQ(ascii_upper(c.c), c.upper) << static_cast<int>(c.c);
  }
  EXPECT_EQ(ascii_lower(std::string_view("Content-LENGTH: \xC3\x84.JS")), "content-length: \xC3\x84.js");
  EXPECT_EQ(ascii_upper(std::string_view("dev-\xC3\xA4.js")), "DEV-\xC3\xA4.JS");
  EXPECT_EQ(ascii_lower(std::string_view("")), "");
}

TEST(Basics, CaselessEqualityIgnoresOnlyAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"BEARER", "bearer", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      // Letters only: '@' and '`' sit one below 'A' and 'a'.
      {"@", "`", false},
      {"[", "{", false},
      // Latin-1 'Ä' and 'ä' are no ASCII letters.
      {"\xC4", "\xE4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_caseless_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Basics, HexValueOfEachDigitAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_value(digits[i]), values[i]) << digits[i];
  for (const char c : std::string("/:@G`g \0\xB0", 10)) EXPECT_EQ(hex_value(c), -1) << static_cast<int>(c);
}

TEST(Basics, JoinPathPutsOneSeparatorBetween) {
  struct Case {
    const char* folder;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"/media/usb", "clip.mp4", "/media/usb/clip.mp4"},
      {"/media/usb/", "clip.mp4", "/media/usb/clip.mp4"},
      {"/", "media", "/media"},
      {"", "clip.mp4", "clip.mp4"},
      {"staging", "a.sei", "staging/a.sei"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_path(c.folder, c.name), c.want) << c.folder << " + " << c.name;
}

// Far more than a pipe or socket buffer takes at once, so that the writes
// come back short while a reader drains the other end.
std::string big_payload() {
  std::string out(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 31 % 251);
  return out;
}

std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(Basics, WholeWritesReachTheOtherEndAndFailuresSayWhy) {
  const std::string payload = big_payload();
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    std::string got;
    std::thread reader([&] { got = drain(fds[0]); });
    EXPECT_TRUE(socket ? send_all(fds[1], payload) : write_all(fds[1], payload));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
  }

  // A socket whose peer has gone: EPIPE, and no SIGPIPE ends this process.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[0]);
  errno = 0;
  EXPECT_FALSE(send_all(pair[1], "x"));
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[1]);

  // A descriptor that cannot be written.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  errno = 0;
  EXPECT_FALSE(write_all(read_only, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(read_only);
  // Nothing to write is done at once, even on such a descriptor.
  EXPECT_TRUE(write_all(-1, ""));
}

}  // namespace
