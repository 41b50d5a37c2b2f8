// The start of a process that only forwards a sign-in callback
// (Tyndle signinwithapple://x), whose first step scrubs the diagnostic log:
// with no log, with a large log of ordinary entries that was never scrubbed,
// with the same log once scrubbed, and with a log that holds a secret in one
// entry of a thousand (so that the scrub rewrites it). Prints the median
// wall time and the peak memory (the child's maximum resident set) of each,
// as ratios to the start with no log and as memory above it.
//
// Run as root it moves itself into a network namespace of its own first, so
// that a running instance elsewhere on the machine does not take the
// forward; nothing listens there, and the forward fails at once.
//   bench_startup_scrub [megabytes=256] [runs=3]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Start {
  double ms = 0;
  double peak_mib = 0;
};

// One start of the forwarding process with HOME set; none when it failed.
bool start_once(const std::string& home, Start* out) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(TYNDLE_BIN, TYNDLE_BIN, "signinwithapple://x", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  out->ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  out->peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return true;
}

// Ordinary entries (no secret; now and then a stack trace over several
// lines) up to `bytes`; one in `secret_every` carries a secret when that is
// not 0.
void write_log(const std::string& path, size_t bytes, int secret_every) {
  static const char* const kMessages[] = {
      "[oauth_bridge] delivered signinwithapple:// callback to the waiting page state=ok",
      "page loaded: file:///opt/tyndle/ui/dist/index.html",
      "[updater] checked https://updates.example/manifest.json: up to date (1.4.2)",
      "start argv=['/opt/tyndle/Tyndle'] runtime=C++20/GCC-12.2.0 platform=Linux-6.1-x86_64 packaged=True",
      "[webkitgtk] WARNING Gtk: widget size allocation while the window was resized",
      "STARTUP FAILED:\nTraceback: window_gtk.cpp:212 create_window\n  bundle_server.cpp:88 start\nRuntimeError: x",
  };
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::exit(1);
  size_t written = 0;
  char line[256];
  for (int i = 0; written < bytes; ++i) {
    const bool secret = secret_every > 0 && i % secret_every == 0;
    const int n = std::snprintf(line, sizeof line, "2026-01-%02dT%02d:%02d:%02d  %s %d%s\n", 1 + i % 28, i % 24, i % 60,
                                i % 60, kMessages[i % 6], i, secret ? " code=S3CRET" : "");
    std::fwrite(line, 1, static_cast<size_t>(n), f);
    written += static_cast<size_t>(n);
  }
  std::fclose(f);
}

// A copy made in the kernel: the bench stays small, as a child's peak
// memory counts what it had before its exec.
void copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) std::exit(1);
  while (::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0) > 0) {
  }
  ::close(in);
  ::close(out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double ms;
  double peak_mib;
};

// `prepare` sets up the home before each start; the medians of `runs`.
template <class Prepare>
Figures measure(const std::string& home, int runs, Prepare prepare) {
  std::vector<double> ms, mib;
  for (int r = 0; r < runs; ++r) {
    prepare();
    Start s;
    if (!start_once(home, &s)) {
      std::fprintf(stderr, "bench_startup_scrub: %s did not end with status 0\n", TYNDLE_BIN);
      std::exit(1);
    }
    ms.push_back(s.ms);
    mib.push_back(s.peak_mib);
  }
  return {median(ms), median(mib)};
}

void report(const char* name, const Figures& f, const Figures& empty) {
  std::printf("%-34s %8.0f ms  %6.1f MiB  time %5.2fx  memory %5.2fx (%+.1f MiB)\n", name, f.ms, f.peak_mib,
              f.ms / empty.ms, f.peak_mib / empty.peak_mib, f.peak_mib - empty.peak_mib);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 256;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool own_namespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  std::printf("%s\n", own_namespace ? "in a network namespace of its own"
                                    : "in the machine's network namespace (no instance may be running)");
  tyndle::test::TempDir home;
  const std::string data = home / ".tyndle";
  tyndle::test::make_dirs(data);
  const std::string log = data + "/startup.log";
  const std::string record = data + "/startup_log_scrub.json";
  const std::string plain = home / "plain.log";
  const std::string secrets = home / "secrets.log";
  write_log(plain, mb << 20, 0);
  write_log(secrets, mb << 20, 1000);
  const auto fresh_copy = [&](const std::string& from) {
    ::unlink(record.c_str());
    copy_file(from, log);
  };

  const Figures empty = measure(home.path(), runs, [&] {
    ::unlink(log.c_str());
    ::unlink(record.c_str());
  });
  const Figures unscrubbed = measure(home.path(), runs, [&] { fresh_copy(plain); });
  // The log the last start left: scrubbed, with that start's lines added.
  const Figures scrubbed = measure(home.path(), runs, [] {});
  const Figures rewritten = measure(home.path(), runs, [&] { fresh_copy(secrets); });

  std::printf("start of a forwarding process, median of %d, log of %zu MiB:\n", runs, mb);
  report("no log", empty, empty);
  report("ordinary entries, never scrubbed", unscrubbed, empty);
  report("ordinary entries, scrubbed before", scrubbed, empty);
  report("a secret in 1 of 1000, rewritten", rewritten, empty);
  return 0;
}
