// Extraction of a generated 60-second clip (2,164 frames, about 50 MB)
// against reading the same file once and against reading plus SHA-256, in
// the same run, with the peak resident memory of each phase. The clip is
// written to a temporary folder and removed afterwards.
// Peak memory is taken in fresh child processes (this program re-run with
// --peak), one phase each, against a child that does nothing, so that the
// figures do not depend on what the parent allocated before.
// Usage: bench_sei [runs]   (default 7; medians are printed)
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "metadata/sei.h"
#include "platform/process.h"
#include "support/clip_builder.h"

namespace clip = tyndle::test::clip;
using tyndle::extract_sei_messages;

namespace {

constexpr std::size_t kFrames = 2164;
constexpr std::size_t kSliceBytes = 23000;  // about 50 MB for 2,164 frames
constexpr std::size_t kChunk = 1 << 20;

// Peak resident set since the last reset, in KiB (VmHWM).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Resets VmHWM to the current resident set; false where the kernel refuses.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::size_t read_file(const std::string& path, EVP_MD_CTX* hash) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<char> buffer(kChunk);
  std::size_t total = 0;
  if (hash) EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) std::abort();
    if (n == 0) break;
    if (hash) EVP_DigestUpdate(hash, buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  if (hash) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash, digest, &length);
  }
  ::close(fd);
  return total;
}

struct Phase {
  double median_ms = 0;
  long start_kib = 0;  // resident set when the phase began
  long peak_kib = 0;   // peak resident set during the phase (VmHWM after a reset)
};

Phase measure(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  const long start_rss = current_rss_kib();
  const bool reset = reset_peak_rss();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], start_rss, reset ? peak_rss_kib() : -1};
}

// One phase in this (fresh) process; prints its VmHWM in KiB.
int run_peak_phase(const std::string& phase, const std::string& path) {
  if (phase == "extract") {
    if (extract_sei_messages(path).empty()) return 1;
  } else if (phase == "hash") {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    read_file(path, hash);
    EVP_MD_CTX_free(hash);
  } else if (phase != "noop") {
    return 2;
  }
  std::printf("%ld\n", peak_rss_kib());
  return 0;
}

long child_peak_kib(const std::string& phase, const std::string& path) {
  const auto result = tyndle::run_process({"/proc/self/exe", "--peak", phase, path});
  if (result.exit_code != 0) return -1;
  return std::strtol(result.out.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak") return run_peak_phase(argv[2], argv[3]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* tmp_env = std::getenv("TMPDIR");
  std::string dir_template = std::string(tmp_env && *tmp_env ? tmp_env : "/tmp") + "/tyndle-bench-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) std::abort();
  const std::string dir = dir_template;
  const std::string long_clip = dir + "/2024-05-01_14-30-00-front.mp4";
  const std::string short_clip = dir + "/2024-05-01_14-31-00-front.mp4";
  clip::write_clip(long_clip, clip::synthetic_frames(kFrames), {.slice_bytes = kSliceBytes});
  clip::write_clip(short_clip, clip::synthetic_frames(kFrames / 10), {.slice_bytes = kSliceBytes});
  const auto size = std::filesystem::file_size(long_clip);

  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  read_file(long_clip, nullptr);  // warm the page cache for every phase alike
  read_file(short_clip, nullptr);

  std::size_t count = 0;
  const Phase extract = measure(runs, [&] { count = extract_sei_messages(long_clip).size(); });
  std::size_t short_count = 0;
  const Phase extract_short = measure(runs, [&] { short_count = extract_sei_messages(short_clip).size(); });
  const Phase read_only = measure(runs, [&] { read_file(long_clip, nullptr); });
  const Phase read_hash = measure(runs, [&] { read_file(long_clip, hash); });
  EVP_MD_CTX_free(hash);

  const long peak_noop = child_peak_kib("noop", long_clip);
  const long peak_long = child_peak_kib("extract", long_clip);
  const long peak_short = child_peak_kib("extract", short_clip);
  const long peak_hash = child_peak_kib("hash", long_clip);

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);

  std::printf("clip: %.1f MB, %zu frames (%zu messages extracted); short clip: %zu messages; %d runs, medians\n",
              static_cast<double>(size) / 1e6, kFrames, count, short_count, runs);
  std::printf("read once (1 MiB read() chunks):   %8.2f ms\n", read_only.median_ms);
  std::printf("read + OpenSSL SHA-256:            %8.2f ms\n", read_hash.median_ms);
  std::printf("extract_sei_messages:              %8.2f ms\n", extract.median_ms);
  std::printf("extract_sei_messages, 6 s clip:    %8.2f ms\n", extract_short.median_ms);
  std::printf("ratio extract / (read + SHA-256):  %8.3f   (target <= 0.3)\n", extract.median_ms / read_hash.median_ms);
  std::printf("ratio extract / read once:         %8.3f\n", extract.median_ms / read_only.median_ms);
  std::printf("peak RSS (VmHWM) of a fresh process:\n");
  std::printf("  doing nothing:                   %6ld KiB\n", peak_noop);
  std::printf("  extracting the 60 s clip:        %6ld KiB (+%ld)\n", peak_long, peak_long - peak_noop);
  std::printf("  extracting the 6 s clip:         %6ld KiB (+%ld)\n", peak_short, peak_short - peak_noop);
  std::printf("  read + SHA-256 of the 60 s clip: %6ld KiB (+%ld)\n", peak_hash, peak_hash - peak_noop);
  std::printf("in this process, VmHWM over each phase's start: extraction +%ld KiB, read + SHA-256 +%ld KiB\n",
              extract.peak_kib - extract.start_kib, read_hash.peak_kib - read_hash.start_kib);
  std::printf("peak RSS of the whole run (ru_maxrss):     %ld KiB\n", usage.ru_maxrss);

  std::filesystem::remove_all(dir);
  return count == kFrames ? 0 : 1;
}
