// prepare_upload_set on clips that are not in the page cache, on a drive as
// slow as a USB stick, against `cat` of the same clips. The drive is an ext4
// image loop-mounted under /mnt, its reads throttled by a blkio cgroup
// (60 MB/s and 2000 reads/s; cgroup v1 blkio.throttle.* or v2 io.max), and
// the page cache is dropped before every run. Runs alternate between the
// reference and the candidate; the medians are compared.
//
//   bench_prepare_cold [--unthrottled] [--readers N] [minutes] [rounds]   (as root)
//
// --unthrottled leaves the loop device at the speed of the disk beneath it
// and adds eight parallel `openssl dgst -sha256` as a second reference;
// --readers sets the reads in flight per device (default: the built-in).
// Needs root (loop device, mount, cgroup, drop_caches) and says so, exiting
// 0, otherwise. Writes one image of about minutes x 4 x 50 MB (2.3 GB for
// ten minutes) in $TMPDIR or /var/tmp and removes it, its mount, its loop
// device and its cgroup at the end. A benchmark, not a test: CI does not
// run it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "drives/prepare.h"
#include "platform/process.h"
#include "support/clip_builder.h"

namespace {

using tyndle::Json;
using Clock = std::chrono::steady_clock;
namespace clip = tyndle::test::clip;

constexpr const char* kCameras[] = {"front", "back", "left_repeater", "right_repeater"};
constexpr std::size_t kFrames = 2160;  // one minute at 36 fps
constexpr std::size_t kSlice = 23000;  // about 50 MB a clip

std::string clip_path(const std::string& recent, int minute, int camera) {
  char stem[32];
  std::snprintf(stem, sizeof stem, "2024-05-01_14-%02d-00", minute);
  return recent + "/" + stem + "-" + kCameras[camera] + ".mp4";
}

// The batch of every minute, all four cameras, in the order of the clips.
Json make_batch(const std::string& recent, int minutes) {
  Json batch = Json::array();
  for (int m = 0; m < minutes; ++m) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "2024-05-01_14-%02d-00", m);
    Json minute = {{"stem", stem}, {"ts", 1714566000 + m * 60}, {"clips", Json::array()}};
    for (int c = 0; c < 4; ++c) minute["clips"].push_back({{"path", clip_path(recent, m, c)}, {"camera", kCameras[c]}});
    batch.push_back(minute);
  }
  return batch;
}

void run_checked(const std::vector<std::string>& argv) {
  const auto r = tyndle::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Starts argv with its output thrown away.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for pid; answers its peak resident memory in KiB.
long wait_child(pid_t pid, const std::string& what) {
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(what + " failed");
  return usage.ru_maxrss;
}

void drop_caches() {
  ::sync();
  write_file("/proc/sys/vm/drop_caches", "3");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The loop device, its mount and the cgroup; each undone in the destructor.
struct ColdDrive {
  std::string work, image, mount_point, loop, cgroup;
  bool mounted = false;

  ~ColdDrive() {
    if (!cgroup.empty()) {
      // Back into the root group so that ours can go.
      const std::string root = std::filesystem::path(cgroup).parent_path().string();
      std::ofstream(root + "/cgroup.procs") << ::getpid();
      ::rmdir(cgroup.c_str());
    }
    if (mounted) tyndle::run_process({"umount", mount_point});
    if (!mount_point.empty()) ::rmdir(mount_point.c_str());
    if (!loop.empty()) tyndle::run_process({"losetup", "-d", loop});
    std::error_code ec;
    if (!work.empty()) std::filesystem::remove_all(work, ec);
  }
};

// Moves this process (and so every child started later) into a new group
// whose reads of `device` are throttled.
std::string throttle(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) throw std::runtime_error("no " + device);
  const std::string dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  const std::string name = "tyndle-bench-cold-" + std::to_string(::getpid());
  std::string group;
  if (std::filesystem::exists("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device")) {
    group = "/sys/fs/cgroup/blkio/" + name;
    std::filesystem::create_directory(group);
    write_file(group + "/blkio.throttle.read_bps_device", dev + " 60000000");
    write_file(group + "/blkio.throttle.read_iops_device", dev + " 2000");
  } else {
    // cgroup v2: the io controller must be on for the root's children.
    write_file("/sys/fs/cgroup/cgroup.subtree_control", "+io");
    group = "/sys/fs/cgroup/" + name;
    std::filesystem::create_directory(group);
    write_file(group + "/io.max", dev + " rbps=60000000 riops=2000");
  }
  write_file(group + "/cgroup.procs", std::to_string(::getpid()));
  return group;
}

int prepare_child(const std::string& drive, const std::string& staging, int minutes) {
  const Json batch = make_batch(drive + "/TeslaCam/RecentClips", minutes);
  const Json r = tyndle::prepare_upload_set(batch, {drive}, staging, nullptr);
  if (r["clips"].size() != static_cast<std::size_t>(minutes) * 4) {
    std::fprintf(stderr, "unexpected result: %zu clips\n", r["clips"].size());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--prepare-child") {
    tyndle::detail::set_readers_per_device(static_cast<unsigned>(std::atoi(args[4].c_str())));
    return prepare_child(args[1], args[2], std::atoi(args[3].c_str()));
  }
  bool unthrottled = false;
  std::string readers = "0";
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--unthrottled") {
      unthrottled = true;
    } else if (args[0] == "--readers" && args.size() > 1) {
      readers = args[1];
      args.erase(args.begin());
    } else {
      std::fprintf(stderr, "usage: bench_prepare_cold [--unthrottled] [--readers N] [minutes] [rounds]\n");
      return 2;
    }
    args.erase(args.begin());
  }
  const int minutes = args.size() > 0 ? std::atoi(args[0].c_str()) : 10;
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 3;
  if (::geteuid() != 0) {
    std::printf("bench_prepare_cold: needs root (loop device, mount, blkio cgroup, drop_caches); skipped\n");
    return 0;
  }

  int status = 0;
  try {
    ColdDrive d;
    const char* tmp = std::getenv("TMPDIR");
    d.work = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/tyndle-bench-cold-XXXXXX";
    if (::mkdtemp(d.work.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    d.image = d.work + "/drive.img";
    const long long image_bytes = static_cast<long long>(minutes) * 4 * 56'000'000LL + 256'000'000LL;
    run_checked({"truncate", "-s", std::to_string(image_bytes), d.image});
    run_checked({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", d.image});
    const auto loop = tyndle::run_process({"losetup", "--find", "--show", "--direct-io=on", d.image});
    if (loop.exit_code != 0) throw std::runtime_error("losetup failed: " + loop.err);
    d.loop = loop.out.substr(0, loop.out.find('\n'));
    d.mount_point = "/mnt/tyndle-bench-cold-" + std::to_string(::getpid());
    std::filesystem::create_directory(d.mount_point);
    run_checked({"mount", "-t", "ext4", d.loop, d.mount_point});
    d.mounted = true;

    const std::string drive = d.mount_point;
    const std::string recent = drive + "/TeslaCam/RecentClips";
    const std::string staging = d.work + "/staging";
    std::filesystem::create_directories(recent);
    std::printf("generating %d minutes x 4 cameras on %s (%s)...\n", minutes, d.loop.c_str(), drive.c_str());
    std::vector<std::string> paths;
    long long total = 0;
    for (int m = 0; m < minutes; ++m) {
      clip::SyntheticTrack track;
      track.first_seq = 1000 + static_cast<std::uint64_t>(m) * kFrames;
      track.lat += m * 0.01;
      const auto telemetry = clip::synthetic_frames(kFrames, track);
      for (int c = 0; c < 4; ++c) {
        const std::string path = clip_path(recent, m, c);
        clip::write_clip(path, telemetry, {.slice_bytes = kSlice, .seed = static_cast<std::uint64_t>(m * 4 + c + 1)});
        total += static_cast<long long>(std::filesystem::file_size(path));
        paths.push_back(path);
      }
    }
    std::printf("clips: %zu, %.1f MB in all\n", paths.size(), static_cast<double>(total) / 1e6);
    if (!unthrottled) {
      d.cgroup = throttle(d.loop);
      std::printf("reads of %s throttled to 60 MB/s and 2000/s (%s)\n", d.loop.c_str(), d.cgroup.c_str());
    }

    std::vector<std::string> cat = {"cat"};
    cat.insert(cat.end(), paths.begin(), paths.end());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> prepare = {self,    "--prepare-child",       drive,
                                              staging, std::to_string(minutes), readers};

    auto timed = [](const auto& run) {
      drop_caches();
      const auto t = Clock::now();
      run();
      return std::chrono::duration<double>(Clock::now() - t).count();
    };
    std::vector<double> t_cat, t_prepare, t_openssl;
    long peak_kib = 0;
    for (int r = 0; r < rounds; ++r) {
      auto run_cat = [&] { t_cat.push_back(timed([&] { wait_child(spawn(cat), "cat"); })); };
      auto run_prepare = [&] {
        t_prepare.push_back(timed([&] { peak_kib = std::max(peak_kib, wait_child(spawn(prepare), "prepare")); }));
      };
      auto run_openssl = [&] {
        t_openssl.push_back(timed([&] {
          std::vector<pid_t> pids;
          for (std::size_t w = 0; w < 8; ++w) {
            std::vector<std::string> argv = {"openssl", "dgst", "-sha256"};
            for (std::size_t i = w; i < paths.size(); i += 8) argv.push_back(paths[i]);
            if (argv.size() > 3) pids.push_back(spawn(argv));
          }
          for (const pid_t pid : pids) wait_child(pid, "openssl");
        }));
      };
      // Alternate which goes first.
      if (r % 2 == 0) {
        run_cat();
        run_prepare();
        if (unthrottled) run_openssl();
      } else {
        if (unthrottled) run_openssl();
        run_prepare();
        run_cat();
      }
      std::printf("round %d: cat %.2f s, prepare %.2f s", r + 1, t_cat.back(), t_prepare.back());
      if (unthrottled) std::printf(", 8 x openssl %.2f s", t_openssl.back());
      std::printf("\n");
      std::fflush(stdout);
    }

    const double cat_s = median(t_cat), prepare_s = median(t_prepare);
    std::printf("%s, cold cache, %d rounds (medians):\n", unthrottled ? "unthrottled" : "throttled 60 MB/s, 2000/s",
                rounds);
    std::printf("  cat:                %.2f s\n", cat_s);
    std::printf("  prepare_upload_set: %.2f s\n", prepare_s);
    std::printf("  ratio prepare / cat: %.2fx%s\n", prepare_s / cat_s, unthrottled ? "" : " (target <= 1.10x)");
    if (unthrottled) {
      const double openssl_s = median(t_openssl);
      std::printf("  8 x openssl dgst -sha256 in parallel: %.2f s; ratio prepare / that: %.2fx\n", openssl_s,
                  prepare_s / openssl_s);
    }
    std::printf("  peak resident memory of the preparing process: %.1f MiB (target < 128 MiB)\n",
                static_cast<double>(peak_kib) / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_prepare_cold: %s\n", e.what());
    status = 1;
  }
  return status;
}
