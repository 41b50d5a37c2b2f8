// Extraction of update artifacts: extract_archive (libarchive in this
// process, zlib inflating) against the pipeline it replaced, gzip -dc |
// (this process, reading every header on its way) | tar -xf -, on the same
// artifacts. Each run starts a fresh process of this program for one
// extraction into an empty folder, with the artifact dropped from the page
// cache (fsync, then POSIX_FADV_DONTNEED: cold for what the extraction
// reads, without emptying the whole machine's cache). Runs alternate between
// the two; the medians are compared.
//
//   bench_extract [runs] ARTIFACT...
//
// Prints, per artifact and kind: the median and fastest wall time of the
// extraction (files written to the page cache; the update syncs them
// afterwards either way), and the peak memory of the processes that do it
// (this process's peak above what it held before, plus each child's peak,
// which all run at once). A benchmark, not a test: CI does not run it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "update/tar_tally.h"
#include "update/update_extract.h"
#include "util/basics.h"
#include "util/errors.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
};

// A memory figure of /proc/<pid>/status ("VmRSS", or "VmHWM": the peak of
// the program the process runs now, unlike ru_maxrss, which also keeps the
// peak of the process it was started from); 0 when it cannot be read.
long status_kib(const std::string& pid, const char* key) {
  FILE* f = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  const std::string format = std::string(key) + ": %ld kB";
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, format.c_str(), &kib) == 1) break;
  std::fclose(f);
  return kib;
}

pid_t spawn(const std::vector<const char*>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  pid_t pid = -1;
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child; exits when it failed.
void reap(pid_t pid, const char* what) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::exit(2);
  // gzip, no longer read once tar has found the archive's end, may end by SIGPIPE.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)) {
    std::fprintf(stderr, "%s failed (status %d)\n", what, status);
    std::exit(2);
  }
}

// The pipeline as it was: every block passes through this process, whose
// tally reads each header, on its way from gzip to tar.
long pipeline(const char* artifact, const char* folder) {
  int from_gzip[2], to_tar[2];
  if (::pipe2(from_gzip, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_tar) != 0)
    std::exit(2);
  const pid_t gzip = spawn({"gzip", "-dc", "--", artifact}, -1, from_gzip[1]);
  const pid_t tar = spawn({"tar", "-xf", "-", "-C", folder}, to_tar[0], -1);
  ::close(from_gzip[1]);
  ::close(to_tar[0]);
  tyndle::TarTally tally;
  std::vector<char> buffer(65536);
  // The children's peaks, read as they run (now and then, and at the end).
  long gzip_peak = 0, tar_peak = 0;
  const auto look = [&] {
    gzip_peak = std::max(gzip_peak, status_kib(std::to_string(gzip), "VmHWM"));
    tar_peak = std::max(tar_peak, status_kib(std::to_string(tar), "VmHWM"));
  };
  for (int block = 0;; ++block) {
    if (block % 16 == 0) look();
    const ssize_t n = ::read(from_gzip[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    if (tally.feed(bytes) == tyndle::TarStop::Unreadable) std::exit(2);
    while (tally.take()) {
    }
    if (!tyndle::send_all(to_tar[1], bytes)) break;
  }
  look();
  ::close(to_tar[1]);
  ::close(from_gzip[0]);
  reap(tar, "tar");
  reap(gzip, "gzip");
  return gzip_peak + tar_peak;
}

// One extraction in this process; prints "<seconds> <peak KiB>".
int run_one(const std::string& kind, const char* artifact, const char* folder) {
  const long before = status_kib("self", "VmRSS");
  const auto t0 = Clock::now();
  long children = 0;
  if (kind == "pipeline") {
    children = pipeline(artifact, folder);
  } else {
    try {
      tyndle::extract_archive(artifact, folder, {});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "extract_archive: %s\n", e.what());
      return 2;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.6f %ld\n", seconds, status_kib("self", "VmHWM") - before + children);
  return 0;
}

void drop_from_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(2);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

Figures measure(const std::string& self, const std::string& kind, const std::string& artifact) {
  char made[] = "/var/tmp/bench-extract-XXXXXX";
  if (::mkdtemp(made) == nullptr) std::exit(2);
  drop_from_cache(artifact);
  ::sync();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(2);
  const pid_t pid = spawn({self.c_str(), "--one", kind.c_str(), artifact.c_str(), made}, -1, out[1]);
  ::close(out[1]);
  char text[128] = {};
  const ssize_t n = ::read(out[0], text, sizeof text - 1);
  ::close(out[0]);
  reap(pid, kind.c_str());
  Figures f;
  if (n <= 0 || std::sscanf(text, "%lf %ld", &f.seconds, &f.peak_kib) != 2) std::exit(2);
  std::error_code ec;
  std::filesystem::remove_all(made, ec);
  return f;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--one") return run_one(argv[2], argv[3], argv[4]);
  int first = 1;
  int runs = 7;
  if (argc > 1 && std::atoi(argv[1]) > 0) runs = std::atoi(argv[first++]);
  if (first >= argc) {
    std::fprintf(stderr, "usage: bench_extract [runs] ARTIFACT...\n");
    return 2;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> kinds = {"pipeline", "libarchive"};
  for (int i = first; i < argc; ++i) {
    const std::string artifact = argv[i];
    std::vector<std::vector<Figures>> all(kinds.size());
    for (int r = 0; r < runs; ++r)
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        // Alternating which goes first, so that neither always follows the other.
        const std::size_t at = (k + static_cast<std::size_t>(r)) % kinds.size();
        all[at].push_back(measure(self, kinds[at], artifact));
      }
    std::printf("%s (%ju bytes), %d cold runs each\n", artifact.c_str(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(artifact)), runs);
    std::vector<double> medians;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      std::vector<double> seconds;
      std::vector<long> peaks;
      for (const auto& f : all[k]) {
        seconds.push_back(f.seconds);
        peaks.push_back(f.peak_kib);
      }
      medians.push_back(median(seconds));
      std::printf("  %-10s  median %9.1f ms  fastest %9.1f ms  peak memory median %6.1f MiB (largest %.1f)\n",
                  kinds[k].c_str(), medians.back() * 1000, *std::min_element(seconds.begin(), seconds.end()) * 1000,
                  median(peaks) / 1024.0, *std::max_element(peaks.begin(), peaks.end()) / 1024.0);
    }
    std::printf("  libarchive / pipeline, median time: %.2f\n", medians[1] / medians[0]);
  }
  return 0;
}
