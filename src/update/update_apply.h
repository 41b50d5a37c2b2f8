// The local half of an update: a file on disk becomes the installed program.
// The artifact is checked for this system, prepared and handed off:
//
// - Linux: the archive is extracted beside the installation within limits
//   (update_extract), its files written to the disk, and its Tyndle/ folder
//   exchanged for the running install folder, whatever that one is called
//   (its real path: a link to it stays a link), in one step (update_swap) while this
//   process still holds the single-instance lock. The new build is then
//   started in a session of its own once this process has ended, so that it
//   finds the lock free; before ending, this process removes the old build.
// - macOS: the disk image is mounted and a swap script run by /bin/sh copies
//   the new bundle over the old one after this process has ended; it moves
//   the old one aside, puts it back when the copy fails, and removes it only
//   after success.
// - Windows: the installer's publisher is optionally checked and the
//   installer started; it replaces the program and starts it again.
//
// Every decision is keyed by PlatformKind and every outside command goes
// through an ApplyHost, so that the macOS and Windows branches run here with
// an injected command runner. Failures before the hand-off throw (UpdateError
// for refusals, CommandError for a failed command, OsError) and leave the
// installation as it was, temporary folders removed.
//
// Thread-safety: no shared state; any thread may call these.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "update/command_error.h"
#include "update/update_extract.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/platform_kind.h"

namespace tyndle {

// The one top folder of a Linux artifact, as the packaging names it; it is
// installed into the install folder whatever that folder is called.
inline constexpr const char* kArtifactTopFolder = "Tyndle";

// The artifact suffix and the system's name in messages.
const char* artifact_suffix(PlatformKind platform);
const char* os_label(PlatformKind platform);

// The path made absolute against the working folder with links resolved as
// far as it exists; a missing path is still made absolute.
std::string absolute_artifact_path(const std::string& artifact);

// Throws UpdateError "Update file not found: <path>" unless `path` names a
// regular file (links followed), and "<name> is not a <label> update
// (expected a <suffix> file)" for a name without this system's suffix (case
// matters).
void validate_artifact(const std::string& path, PlatformKind platform);

// The nearest folder around `executable` whose name ends in ".app", or none.
std::optional<std::string> mac_app_bundle(const std::string& executable);

// Why no update may begin beside the install folder `install_dir`: a folder
// that an earlier update left there and that a sweep could not remove (see
// remove_swap_leftovers), or none. While one stays, each update that failed
// would leave one more. Throws only for want of memory.
std::optional<std::string> leftover_reason(const std::string& install_dir);

// True when `text` holds a byte below 0x20 or 0x7F (a line break among them).
// Paths that go into a swap script must hold none.
bool has_control_character(std::string_view text);

// The path text unchanged when it is non-empty and made only of letters,
// digits and @%+=:,./-_; otherwise single-quoted with ' written as '"'"'.
std::string shell_quote(std::string_view text);

// A command as a log line shows it: each argument shell_quote'd, joined by
// one blank.
std::string command_text(const std::vector<std::string>& argv);

// Throws for a command that could not start (OsError), ran out of time or
// ended with a failure status (CommandError, "command … failed with exit
// status N", 128 + the signal for one that a signal ended).
void require_success(const RunResult& r, const std::vector<std::string>& argv);

// The macOS swap script for /bin/sh: wait a second, move `old` into a fresh folder
// beside it (when `old` is gone, as while another swap runs, remove that
// folder, run `extra_cleanup` and stop), run `install_cmd new old`; on
// success remove the old copy, on failure remove what was put in and move the
// old one back, and stop. Then `extra_cleanup` and `relaunch`, both taken
// unchanged.
std::string swap_script(const std::string& old_path, const std::string& new_path, const std::string& relaunch,
                        const std::string& extra_cleanup = "", const std::string& install_cmd = "mv");

// What a Windows signature query says about one file.
struct SignatureReport {
  std::string status;
  std::optional<std::string> subject;
  std::vector<std::string> ekus;
  bool operator==(const SignatureReport&) const = default;
};

// The PowerShell command line that prints a file's signature report as JSON.
std::vector<std::string> win_signature_command(const std::string& path);
// The report from that command's output; none for anything but a JSON object
// with a text Status.
std::optional<SignatureReport> parse_signature_report(const std::string& output);
// True only for a "Valid" report that carries `eku` among its usages.
bool sig_is_publisher(const std::optional<SignatureReport>& report, const std::optional<std::string>& eku);

// The operating system as the hand-off sees it. real_apply_host() fills it
// for this machine.
struct ApplyHost {
  PlatformKind platform = current_platform();
  // The running program's executable: resolved from /proc/self/exe here,
  // never from the first argument or the working folder.
  std::string executable;
  // False for a run from the build tree, whose folder is never swapped.
  bool packaged = true;
  // Where the macOS mount folder is made.
  std::string temp_dir = "/tmp";
  // The pinned identity of the Windows publisher's certificate; none leaves
  // the Windows publisher check out.
  std::optional<std::string> win_publisher_eku;
  // Runs a command and captures its output.
  std::function<RunResult(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout)>
      run_captured;
  // Starts a command in its own session, sharing our standard streams only,
  // and does not wait; throws when it cannot be started.
  std::function<void(const std::vector<std::string>& argv)> start_detached;
  // Whether this process may write into `folder` (real identity).
  std::function<bool(const std::string& folder)> writable;
  // Every line of the hand-off.
  std::function<void(const std::string& line)> log;
  // What a Linux archive may expand to.
  ExtractLimits limits;
  // The exchange of the two install folders goes through files.renameat2.
  FileCalls files;
  // Starts the new build (argv: its program, no arguments) in a session of
  // its own, sharing our standard streams, once this process has ended;
  // throws when it cannot be started.
  std::function<void(const std::vector<std::string>& argv)> relaunch;
};

ApplyHost real_apply_host();

// For a validated absolute artifact path: prepares it and starts the
// hand-off for host.platform. `on_hand_off` runs as the hand-off starts: on
// Linux once the new build is in place, elsewhere just before the script or
// the installer starts; when it throws, or the relaunch cannot be started,
// the old build is put back and the error reaches the caller. Returns once
// the hand-off runs; the caller then ends the process.
void hand_off_update(const std::string& artifact, const ApplyHost& host, const std::function<void()>& on_hand_off = {});

}  // namespace tyndle
