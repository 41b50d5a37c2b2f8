/*
 * Tests the drive-discovery code: size formatting, half-even rounding, drive labels, the macOS
 * external-disk decision taken from diskutil output, the Windows partition rule, and the selection
 * done by get_drives and external_roots. Most get_drives tests build a DrivePlatform whose
 * os_name, partitions, usage, getenv and is_external_mac are supplied as lambdas, so the selection
 * and formatting rules run without touching the machine. FakeDiskutil puts a shell script named
 * diskutil first on PATH, so the real child-process runner is exercised, including its time limit.
 * The RealDrives tests need root: they loop-mount an ext4 image under /mnt, check that the
 * argument-free get_drives and external_roots report it, and call the tyndle-call binary against
 * it, with MountGuard undoing the mount.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/drives.h"
#include "platform/diskutil_macos.h"
#include "platform/partitions_windows.h"
#include "platform/process.h"
#include "platform/system_facts_linux.h"
#include "support/skip_or_fail.h"
#include "support/test_util.h"

namespace {

using tyndle::DiskUsage;
using tyndle::drive_label;
using tyndle::DrivePlatform;
using tyndle::external_roots;
using tyndle::fmt_size;
using tyndle::get_drives;
using tyndle::Json;
using tyndle::Partition;
using tyndle::round_half_even;
using tyndle::test::read_text;
using tyndle::test::ScopedEnv;
using tyndle::test::TempDir;
using tyndle::test::write_text;

// Reads a recorded tool output or mount table from the drives folder under the TYNDLE_FIXTURES
// directory.
std::string fixture(const std::string& name) { return read_text(std::string(TYNDLE_FIXTURES) + "/drives/" + name); }

// Each step divides by 1024 and one decimal is kept: 1048575 is still below 1048576, so it stays
// in KB, and 1023.999… rounds up to "1024.0 KB". The last case, 2^60, shows that PB is the top
// unit and the number simply keeps growing past 1024.
TEST(FmtSize, StepsOf1024WithOneDecimal) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0.0 B"},
      {512, "512.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824.0, "1.0 GB"},
      {1099511627776.0, "1.0 TB"},
      {1125899906842624.0, "1.0 PB"},
      {1152921504606846976.0, "1024.0 PB"},
  };
  // The input size is streamed into the failure message so that a failing case can be identified.
  for (const auto& [size, want] : cases) EXPECT_EQ(fmt_size(size), want) << size;
}

// The expectations show that rounding works on the exact binary value, not on the decimal text:
// 37.25, 0.25 and 10.125 are exact ties and go to the even digit, while 99.95 carries over into a
// new integer digit and becomes 100.0.
TEST(RoundHalfEven, ExactBinaryValue) {
  EXPECT_EQ(round_half_even(37.25, 1), 37.2);
  EXPECT_EQ(round_half_even(37.35, 1), 37.4);  // 37.35 lies just above the tie in binary
  EXPECT_EQ(round_half_even(99.95, 1), 100.0);
  EXPECT_EQ(round_half_even(0.25, 1), 0.2);
  EXPECT_EQ(round_half_even(10.125, 2), 10.12);
  EXPECT_EQ(round_half_even(0.0, 1), 0.0);
}

// The label is the last path component, with a trailing slash ignored. "/" has no component, so
// the device name is used. A Windows root such as "E:\\" comes back unchanged.
TEST(DriveLabel, LastComponentOrDevice) {
  EXPECT_EQ(drive_label("/Volumes/TESLA DRIVE/", "/dev/disk4s1"), "TESLA DRIVE");
  EXPECT_EQ(drive_label("/media/user/USB", "/dev/sdb1"), "USB");
  EXPECT_EQ(drive_label("/", "/dev/sda1"), "/dev/sda1");
  EXPECT_EQ(drive_label("E:\\", "E:\\"), "E:\\");
}

TEST(Diskutil, RecordedOutputs) {
  using tyndle::diskutil_output_says_external;
  EXPECT_TRUE(diskutil_output_says_external(fixture("diskutil_usb_external.txt")));
  // The first label decides: "Internal" wins over a later "Removable".
  EXPECT_FALSE(diskutil_output_says_external(fixture("diskutil_internal_apfs.txt")));
  EXPECT_TRUE(diskutil_output_says_external(fixture("diskutil_removable_yes.txt")));
  EXPECT_FALSE(diskutil_output_says_external(fixture("diskutil_removable_fixed.txt")));
  EXPECT_FALSE(diskutil_output_says_external(fixture("diskutil_removable_no.txt")));
  EXPECT_FALSE(diskutil_output_says_external(fixture("diskutil_no_labels.txt")));
  // Empty output carries no label, so it is never read as external.
  EXPECT_FALSE(diskutil_output_says_external(""));
  // Only the text after the label counts for "Removable Media".
  EXPECT_FALSE(diskutil_output_says_external("   Removable Media:           Fixed\n"));
  // Here the "Removable" value comes before "Device Location: Internal", so by the first-label
  // rule the disk counts as external.
  EXPECT_TRUE(diskutil_output_says_external("Removable Media: Removable\nDevice Location: Internal\n"));
}

// A fake diskutil first on PATH: the real runner starts it as a child.
class FakeDiskutil : public ::testing::Test {
 protected:
  // The body is placed after a /bin/sh shebang, and mode 0755 makes the script executable so that
  // the runner can launch it by name.
  void install(const std::string& body) {
    const std::string script = tmp / "diskutil";
    write_text(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
  }
  // tmp must be declared before path, because path's initializer reads tmp.path(), and members are
  // constructed in declaration order.
  TempDir tmp;
  // /usr/bin and /bin stay on PATH so that the script's own cat, sleep and printf still resolve.
  ScopedEnv path{"PATH", (tmp.path() + ":/usr/bin:/bin").c_str()};
};

TEST_F(FakeDiskutil, DecidesOnTheOutputOfInfo) {
  write_text(tmp / "ext.txt", fixture("diskutil_usb_external.txt"));
  write_text(tmp / "int.txt", fixture("diskutil_internal_apfs.txt"));
  // The script exits 3 unless its first argument is "info". It prints the external fixture for
  // disk4s1 and the internal one for disk3s5, and fails with exit code 1 for any other device.
  install("[ \"$1\" = info ] || exit 3\ncase \"$2\" in\n  /dev/disk4s1) cat '" + tmp / "ext.txt" +
          "';;\n  /dev/disk3s5) cat '" + tmp / "int.txt" +
          "';;\n  *) echo 'Could not find disk' >&2; exit 1;;\nesac\n");
  EXPECT_TRUE(tyndle::is_external_mac("/dev/disk4s1"));
  EXPECT_FALSE(tyndle::is_external_mac("/dev/disk3s5"));
  // disk9 is unknown to the script, so it exits 1; a failed run counts as not external.
  EXPECT_FALSE(tyndle::is_external_mac("/dev/disk9"));  // non-zero exit
}

TEST_F(FakeDiskutil, OutputThatIsNotTextMeansNotExternal) {
  // The bytes \377\376 are not valid UTF-8, so the output is rejected even though it contains an
  // "External" label.
  install("printf 'Device Location: External \\377\\376\\n'\n");
  EXPECT_FALSE(tyndle::is_external_mac("/dev/disk4s1"));
}

TEST_F(FakeDiskutil, MissingCommandMeansNotExternal) {
  // PATH now holds only tmp, where no script was installed, so diskutil cannot be found at all.
  ScopedEnv empty_path("PATH", tmp.path().c_str());
  EXPECT_FALSE(tyndle::is_external_mac("/dev/disk4s1"));
}

TEST_F(FakeDiskutil, HangingCommandIsKilledAfterFiveSeconds) {
  // exec makes sleep replace the shell, so the pid written to the file is the pid of the process
  // that hangs. The "External" line printed before the hang must not make the result true.
  install("echo $$ > '" + tmp / "pid" + "'\necho 'Device Location: External'\nexec sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tyndle::is_external_mac("/dev/disk4s1"));
  const auto took = std::chrono::steady_clock::now() - start;
  // The window from 4.9 s to 10 s pins the time limit near five seconds, with room left for a slow
  // machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(10));
  const pid_t pid = std::stoi(read_text(tmp / "pid"));
  // Killed and reaped: no process, not even a zombie, is left with that id.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The system drive is compared without regard to case ("c:" against "C:\\"). Fixed and removable
// drives count as external, but CD-ROM, remote and RAM disks do not. With nullopt the system drive
// defaults to C:, and with an empty string no drive is treated as the system drive.
TEST(WindowsPartitions, SystemDriveAndOptionWords) {
  using tyndle::windows_partition_is_external;
  const Partition c{"C:\\", "C:\\", "NTFS", "rw,fixed"};
  const Partition d{"D:\\", "D:\\", "NTFS", "rw,fixed"};
  const Partition e{"E:\\", "E:\\", "exFAT", "rw,removable"};
  const Partition cd{"F:\\", "F:\\", "CDFS", "ro,CDROM"};
  const Partition net{"Z:\\", "Z:\\", "NTFS", "rw,remote"};
  const Partition ram{"R:\\", "R:\\", "NTFS", "rw,RamDisk"};
  EXPECT_FALSE(windows_partition_is_external(c, "c:"));
  EXPECT_TRUE(windows_partition_is_external(d, "c:"));
  EXPECT_TRUE(windows_partition_is_external(e, "c:"));
  EXPECT_FALSE(windows_partition_is_external(cd, "c:"));
  EXPECT_FALSE(windows_partition_is_external(net, "C:"));
  EXPECT_FALSE(windows_partition_is_external(ram, "C:"));
  EXPECT_FALSE(windows_partition_is_external(c, std::nullopt));  // default "C:"
  EXPECT_TRUE(windows_partition_is_external(c, ""));             // empty: every partition
  // A value with a path after the drive letter still names drive D as the system drive.
  EXPECT_FALSE(windows_partition_is_external(d, "d:\\Windows"));
}

// free is computed as total - used on unsigned values, so used must not exceed total, or the
// subtraction wraps around.
DiskUsage usage_of(std::uint64_t total, std::uint64_t used, double percent) {
  return DiskUsage{total, used, total - used, percent};
}

// Expected outcomes: "/", "/home" and "/mnt" itself are left out. Mounts under /media/ and below
// /mnt/ are kept, in partition order. /mnt/broken is dropped because its usage call throws. For
// the USB drive, 402653184 bytes show as 384.0 MB used and 671088640 bytes as 640.0 MB free.
// Percent 37.25 rounds half-even to 37.2, and 99.95 rounds to 100.0.
TEST(GetDrives, LinuxRulesOrderAndFailingUsage) {
  DrivePlatform p;
  p.os_name = "Linux";
  p.partitions = [] {
    return std::vector<Partition>{{"/dev/sda2", "/", "ext4", "rw"},     {"/dev/sdb1", "/media/user/USB", "exfat", "rw"},
                                  {"/dev/sdc1", "/mnt", "ext4", "rw"},  {"/dev/sdd1", "/mnt/broken", "ext4", "rw"},
                                  {"/dev/sde1", "/home", "ext4", "rw"}, {"/dev/sdf1", "/mnt/usb", "vfat", "rw"}};
  };
  p.usage = [](const std::string& m) -> DiskUsage {
    if (m == "/mnt/broken") throw std::runtime_error("statvfs failed");
    if (m == "/mnt/usb") return usage_of(2048, 1024, 99.95);
    return usage_of(1073741824, 402653184, 37.25);
  };
  p.getenv = [](const std::string&) { return std::nullopt; };
  // This throws if it is ever called, which proves that the Linux path never asks diskutil.
  p.is_external_mac = [](const std::string&) -> bool { throw std::logic_error("not on Linux"); };

  const Json drives = get_drives(p);
  EXPECT_EQ(drives.dump(),
            R"([{"path":"/media/user/USB","name":"USB","device":"/dev/sdb1","total":"1.0 GB","used":"384.0 MB",)"
            R"("free":"640.0 MB","percent":37.2},{"path":"/mnt/usb","name":"usb","device":"/dev/sdf1",)"
            R"("total":"2.0 KB","used":"1.0 KB","free":"1.0 KB","percent":100.0}])");
  // external_roots reports the same paths as get_drives, in the same order.
  EXPECT_EQ(external_roots(p), (std::vector<std::string>{"/media/user/USB", "/mnt/usb"}));
}

// Only mounts under /Volumes/ reach is_external_mac; "/" and "/System/Volumes/Data" are never
// asked. disk5s2 is asked, but it answers false and so is not listed. The label drops the trailing
// slash of "TESLA DRIVE/".
TEST(GetDrives, MacRunsDiskutilOnlyUnderVolumes) {
  std::vector<std::string> asked;
  DrivePlatform p;
  p.os_name = "Darwin";
  p.partitions = [] {
    return std::vector<Partition>{{"/dev/disk3s1", "/", "apfs", "ro"},
                                  {"/dev/disk3s5", "/System/Volumes/Data", "apfs", "rw"},
                                  {"/dev/disk4s1", "/Volumes/TESLA DRIVE/", "exfat", "rw"},
                                  {"/dev/disk5s2", "/Volumes/Backup", "apfs", "rw"}};
  };
  p.usage = [](const std::string&) { return usage_of(1024, 512, 50.0); };
  p.getenv = [](const std::string&) { return std::nullopt; };
  p.is_external_mac = [&](const std::string& device) {
    asked.push_back(device);
    return device == "/dev/disk4s1";
  };
  const Json drives = get_drives(p);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]["name"], "TESLA DRIVE");
  EXPECT_EQ(drives[0]["path"], "/Volumes/TESLA DRIVE/");
  EXPECT_EQ(asked, (std::vector<std::string>{"/dev/disk4s1", "/dev/disk5s2"}));
}

TEST(GetDrives, WindowsSystemDriveFromEnvironmentAndUnknownSystems) {
  DrivePlatform p;
  p.os_name = "Windows";
  p.partitions = [] {
    return std::vector<Partition>{
        {"C:\\", "C:\\", "NTFS", "rw,fixed"}, {"D:\\", "D:\\", "NTFS", "rw,fixed"}, {"E:\\", "E:\\", "", "CDROM"}};
  };
  std::vector<std::string> usage_asked;
  p.usage = [&](const std::string& m) {
    usage_asked.push_back(m);
    return usage_of(1024, 0, 0.0);
  };
  p.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "SystemDrive") return std::string("c:");
    return std::nullopt;
  };
  EXPECT_EQ(external_roots(p), std::vector<std::string>{"D:\\"});
  EXPECT_EQ(get_drives(p)[0]["name"], "D:\\");
  // There is one usage query from each of the two calls above, so external_roots also looks up
  // usage, and it does so only for drives that pass the selection rule.
  EXPECT_EQ(usage_asked, (std::vector<std::string>{"D:\\", "D:\\"}));

  p.os_name = "FreeBSD";
  // An os_name outside the handled systems yields an empty list, not an error.
  EXPECT_TRUE(get_drives(p).empty());
}

TEST(GetDrives, PartitionListingErrorFailsTheCall) {
  DrivePlatform p;
  p.os_name = "Linux";
  // A failure to list partitions propagates out of get_drives, whereas a usage failure only drops
  // a single drive.
  p.partitions = []() -> std::vector<Partition> { throw std::runtime_error("mount table unreadable"); };
  EXPECT_THROW(get_drives(p), std::runtime_error);
}

// Partitions are listed again on every call, so unplugging the drive shows up at once in the next
// call.
TEST(GetDrives, RootsFollowPlugAndUnplug) {
  bool plugged = true;
  DrivePlatform p;
  p.os_name = "Linux";
  p.partitions = [&] {
    std::vector<Partition> out{{"/dev/sda1", "/", "ext4", "rw"}};
    if (plugged) out.push_back({"/dev/sdb1", "/media/u/USB", "exfat", "rw"});
    return out;
  };
  p.usage = [](const std::string&) { return usage_of(1024, 0, 0.0); };
  EXPECT_EQ(external_roots(p), std::vector<std::string>{"/media/u/USB"});
  plugged = false;
  EXPECT_TRUE(external_roots(p).empty());
}

// The result keeps the order of the mount table and keeps mount points that contain spaces, such
// as "TESLA DRIVE".
TEST(LinuxMounts, PhysicalMountsFromTheMountTable) {
  TempDir tmp;
  write_text(tmp / "mounts", fixture("proc_mounts.txt"));
  const auto parts = tyndle::select_physical_mounts(tmp / "mounts", fixture("proc_filesystems.txt"));
  std::vector<std::string> seen;
  for (const auto& p : parts) seen.push_back(p.device + " " + p.mountpoint + " " + p.fstype);
  EXPECT_EQ(seen, (std::vector<std::string>{"/dev/nvme0n1p2 / ext4", "/dev/nvme0n1p1 /boot/efi vfat",
                                            "/dev/sdb1 /media/user/TESLA DRIVE exfat", "/dev/sdd1 /mnt/usb ext4"}));
}

// --- The real thing: a loop-mounted ext4 image under /mnt/ ---

std::string unique_mount_dir(const char* tag) {
  std::random_device rd;
  // The pid plus a random suffix below 100000 makes a name clash with a parallel run unlikely.
  return std::string("/mnt/tyndle-") + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
}

// Unmounts and removes the mount point however the test ends.
struct MountGuard {
  // This stays empty when no mount point was made, so the destructor has nothing to remove.
  std::string dir;
  bool mounted = false;
  // Makes a fresh mount point under /mnt and runs `mount_argv` with it
  // appended; "" once mounted, else why this machine cannot.
  std::string mount(const char* tag, std::vector<std::string> mount_argv) {
    dir = unique_mount_dir(tag);
    if (::mkdir(dir.c_str(), 0755) != 0) {
      // Clearing dir means the destructor will not rmdir a path that this guard never created.
      dir.clear();
      return std::string("cannot make a mount point under /mnt: ") + std::strerror(errno);
    }
    mount_argv.push_back(dir);
    auto m = tyndle::run_process(mount_argv);
    // dir stays set here, so the destructor still removes the empty mount point that was made.
    if (m.exit_code != 0) return "mounting refused here: " + m.err;
    mounted = true;
    return "";
  }
  void unmount() {
    if (mounted) {
      auto r = tyndle::run_process({"umount", dir});
      // A lazy unmount is the fallback when a plain umount fails, for example because the mount is
      // busy.
      if (r.exit_code != 0) tyndle::run_process({"umount", "-l", dir});
      // mounted is cleared whichever umount ran, so a later unmount or the destructor does not try
      // again.
      mounted = false;
    }
  }
  ~MountGuard() {
    unmount();
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

bool listed(const Json& drives, const std::string& path) {
  for (const auto& d : drives)
    if (d["path"] == path) return true;
  return false;
}

TEST(RealDrives, LoopMountedExt4AppearsAndDisappears) {
  // Root is required for both the loop mount and mkfs; TYNDLE_SKIP_OR_FAIL decides whether this
  // case skips or fails.
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("mounting a loop device needs root");
  TempDir tmp;
  const std::string image = tmp / "drive.img";
  {
    // Creates a 16 MiB image; -F lets mkfs.ext4 format a regular file without asking.
    auto t = tyndle::run_process({"truncate", "-s", "16M", image});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    auto mk = tyndle::run_process({"mkfs.ext4", "-q", "-F", image});
    // started is false when mkfs.ext4 could not be launched at all.
    if (!mk.started || mk.exit_code != 0) TYNDLE_SKIP_OR_FAIL("mkfs.ext4 unavailable: " + mk.err);
  }
  MountGuard g;
  if (const auto why = g.mount("ext4", {"mount", "-o", "loop", image}); !why.empty()) TYNDLE_SKIP_OR_FAIL(why);

  // The argument-free overload uses the real platform, so this reads the machine's actual mounts.
  const Json drives = get_drives();
  const Json* item = nullptr;
  for (const auto& d : drives)
    if (d["path"] == g.dir) item = &d;
  ASSERT_NE(item, nullptr) << drives.dump();
  // substr(5) strips "/mnt/", leaving the last path component as the expected name.
  EXPECT_EQ((*item)["name"], g.dir.substr(5));
  // rfind with position 0 serves as a starts-with check for "/dev/loop".
  EXPECT_EQ((*item)["device"].get<std::string>().rfind("/dev/loop", 0), 0u) << (*item)["device"];
  EXPECT_NE((*item)["total"], "0.0 B");
  EXPECT_GT((*item)["percent"].get<double>(), 0.0);
  EXPECT_LT((*item)["percent"].get<double>(), 100.0);
  const auto roots = external_roots();
  EXPECT_NE(std::find(roots.begin(), roots.end(), g.dir), roots.end());

  // The explicit unmount happens before the final listing. The guard's destructor then only
  // removes the directory.
  g.unmount();
  EXPECT_FALSE(listed(get_drives(), g.dir));
}

TEST(RealDrives, TmpfsUnderMntIsNotADrive) {
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("mounting a tmpfs needs root");
  MountGuard g;
  if (const auto why = g.mount("tmpfs", {"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs"}); !why.empty())
    TYNDLE_SKIP_OR_FAIL(why);
  // A tmpfs under /mnt is not listed, so the location under /mnt alone does not make a mount a
  // drive.
  EXPECT_FALSE(listed(get_drives(), g.dir));
}

// The bridge methods, through the tyndle-call driver, against a real drive.
TEST(RealDrives, BridgeMethodsSeeOnlyTheMountedDrive) {
  if (::geteuid() != 0) TYNDLE_SKIP_OR_FAIL("mounting a loop device needs root");
  TempDir tmp;
  const std::string image = tmp / "drive.img";
  tyndle::run_process({"truncate", "-s", "16M", image});
  auto mk = tyndle::run_process({"mkfs.ext4", "-q", "-F", image});
  if (!mk.started || mk.exit_code != 0) TYNDLE_SKIP_OR_FAIL("mkfs.ext4 unavailable: " + mk.err);
  MountGuard g;
  if (const auto why = g.mount("bridge", {"mount", "-o", "loop", image}); !why.empty()) TYNDLE_SKIP_OR_FAIL(why);
  // Builds the car folder layout and one clip whose content is not real video.
  tyndle::test::make_dirs(g.dir + "/TeslaCam/RecentClips");
  write_text(g.dir + "/TeslaCam/RecentClips/2024-01-05_10-20-30-front.mp4", "clip");
  write_text(tmp / "outside.txt", "x");

  // Runs the tyndle-call binary with HOME set to tmp and parses its stdout as JSON. Each argument
  // is passed as JSON text.
  auto call = [&tmp](const std::vector<std::string>& args) {
    std::vector<std::string> argv{TYNDLE_CALL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tyndle::test::run(argv, {{"HOME", tmp.path()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Json::parse(r.out);
  };
  // dump() turns the mount path into a quoted JSON string, which is the argument form the binary
  // expects.
  const std::string drive = Json(g.dir).dump();
  EXPECT_EQ(call({"check_tesla_structure", drive}).dump(), R"({"ok":true,"value":{"ok":true,"reason":null}})");
  EXPECT_EQ(call({"is_drive_readable", drive}).dump(), R"({"ok":true,"value":true})");
  // tmp is not a mounted drive root, so it is refused.
  EXPECT_EQ(call({"is_drive_readable", Json(tmp.path()).dump()}).dump(), R"({"ok":true,"value":false})");
  // mkfs.ext4 creates lost+found, so the drive shows two entries.
  EXPECT_EQ(call({"list_files", drive})["value"].size(), 2u);  // lost+found and TeslaCam
  EXPECT_EQ(call({"list_all_files", Json(tmp.path()).dump()}).dump(), R"({"ok":true,"value":[]})");
  const Json scan = call({"scan_footage", drive});
  EXPECT_EQ(scan["value"]["total_scanned"], 1) << scan.dump();
  // Calling list_files without its argument makes the binary report an error of kind "TypeError".
  EXPECT_EQ(call({"list_files"})["error"]["kind"], "TypeError");
  // One argument: thresholds default to null; the staging folder is the data folder's.
  const Json minutes = Json::array(
      {Json{{"stem", "2024-01-05_10-20-30"},
            {"ts", 1704450030},
            {"clips", Json::array({Json{{"path", g.dir + "/TeslaCam/RecentClips/2024-01-05_10-20-30-front.mp4"},
                                        {"camera", "front"}}})}}});
  // The clip's bytes are just "clip" and hold no SEI data, so the minute is dropped and every
  // output list stays empty.
  EXPECT_EQ(
      call({"prepare_upload_set", minutes.dump()}).dump(),
      R"({"ok":true,"value":{"clips":[],"sei":[],"fused":[],"gps":[],"no_valid_sei":1,"dropped_minutes":1,"verdicts":[]}})");
  // The staging folder is created under HOME/.tyndle, which here is inside tmp.
  EXPECT_TRUE(tyndle::test::exists(tmp / ".tyndle/upload_staging"));
}

}  // namespace
