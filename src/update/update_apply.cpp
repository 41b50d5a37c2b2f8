/*
 * Applies a downloaded update on Linux, macOS or Windows. hand_off_update checks that the program
 * knows its own absolute path and then picks the platform routine. Linux extracts the tar into a
 * folder beside the installation, swaps it in within this process and schedules a relaunch for
 * after exit. macOS mounts the disk image, compares code signatures and hands a swap script to a
 * detached /bin/sh. Windows compares publisher signatures through PowerShell and starts the
 * installer detached. Every process, log and permission effect goes through ApplyHost, which
 * real_apply_host fills with the real ones, and on_hand_off runs just before control is handed on.
 */
#include "update/update_apply.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "update/update_log.h"
#include "update/update_swap.h"
#include "util/process_info.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace fs = std::filesystem;

namespace {

// Caps one PowerShell signature query; a query that overruns counts as an unreadable report.
constexpr auto kSignatureQueryLimit = std::chrono::seconds(30);
// How many of an archive's top names a refusal shows.
constexpr std::size_t kNamesShown = 8;

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// A fresh "halvek-update-" folder (0700) inside `parent`.
std::string make_update_folder(const std::string& parent) {
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700; failure throws
  // with errno.
  std::string templ = parent + "/" + kUpdateFolderPrefix + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw OsError(errno, "cannot create the update folder", templ);
  return templ;
}

bool is_real_folder(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a folder is not counted as a real folder.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The swap script is one text for /bin/sh and one log entry whose lines each
// stand for themselves: a path with a line break or another control character
// would smuggle a line into both, so such an installation is refused.
void require_scriptable(const std::string& path) {
  if (has_control_character(path))
    throw UpdateError(
        "the installation's path holds a line break or another control character \xE2\x80\x94 move Halvek Desktop to a "
        "folder without one to enable updates");
}

void spawn_swap_script(const std::string& script, const ApplyHost& host) {
  // The script is logged in full before it starts, so the log holds exactly what runs.
  host.log("handing off to swap script:\n" + script);
  host.start_detached({"/bin/sh", "-c", script});
}

// What the extraction folder holds, as a refusal names it: the first few
// names in order, each folder's with "/".
std::string holdings(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable folder leaves ec set and the list empty, which reads as "nothing".
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  if (names.empty()) return "nothing";
  // Only the names shown are put in order and looked at: an archive may
  // hold a hundred thousand.
  const std::size_t shown = std::min(names.size(), kNamesShown);
  std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), names.end());
  std::string text;
  for (std::size_t i = 0; i < shown; ++i)
    text += (i == 0 ? "" : ", ") + log_piece(names[i]) + (is_real_folder(folder + "/" + names[i]) ? "/" : "");
  // Example: 11 entries show the first 8 by name and end with " and 3 more".
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

// The artifact's build, moved within the extraction folder to the install
// folder's own name, whatever the user called that: the exchange then leaves
// the old build under that name, where a launch that started from it finds
// the program that took its place (replacement_of). Whatever else the
// archive held stays beside it and goes with the folder.
std::string build_for(const std::string& artifact, const std::string& folder, const std::string& install_name) {
  const std::string built = folder + "/" + kArtifactTopFolder;
  // A link in the build's place is no install folder.
  if (!is_real_folder(built))
    throw UpdateError(file_name(artifact) + " does not contain a " + kArtifactTopFolder + "/ directory (it holds " +
                      holdings(folder) + ")");
  // The build already has the install folder's name, so nothing is moved.
  if (install_name == kArtifactTopFolder) return built;
  const std::string renamed = folder + "/" + install_name;
  // Clears any entry of that name the archive held beside the build, so that the rename has a free
  // target.
  if (const auto why = remove_tree(renamed))
    throw UpdateError("cannot make room for the new build at " + renamed + ": " + *why);
  if (::rename(built.c_str(), renamed.c_str()) != 0)
    throw OsError(errno, "cannot give the new build the install folder's name", renamed);
  return renamed;
}

// Removes a folder of the swap; a removal that fails leaves one line.
void remove_logged(SwapFolder& folder, const ApplyHost& host) {
  if (const auto why = folder.remove()) host.log("cannot remove " + folder.path() + ": " + *why);
}

void apply_linux(const std::string& artifact, const ApplyHost& host, const std::function<void()>& on_hand_off) {
  if (!host.packaged)
    throw UpdateError(
        "this program runs from its build tree \xE2\x80\x94 a build-tree run cannot self-update. Install "
        "it with cmake --install first.");
  const std::string install_dir = parent_of(host.executable);
  require_scriptable(install_dir);
  // build_for gives the new build this name, so the exchange leaves the old build under the same
  // name.
  const std::string name = file_name(install_dir);
  // A leftover from an earlier update that cannot be removed stops this update before anything is
  // extracted.
  if (const auto why = leftover_reason(install_dir)) throw UpdateError(*why);
  // Beside the installation, so that the swap stays within one file system.
  SwapFolder extract(parent_of(install_dir), kUpdateFolderPrefix);
  bool keep = false;  // a swap that could not be undone: the old build, running, lies in it
  try {
    // Extraction runs within host.limits.
    extract_archive(artifact, extract.path(), host.limits);
    const std::string new_dir = build_for(artifact, extract.path(), name);
    sync_tree(new_dir);
    // From here on, install_dir holds the new build and the old one lies in the extraction folder.
    Swap swap = swap_in(install_dir, new_dir, host.files, host.log);
    try {
      host.log("installed the new build at " + install_dir);
      // If on_hand_off or the relaunch throws, the catch below tries to put the old build back.
      if (on_hand_off) on_hand_off();
      host.log("starting it once this process has ended: " + install_dir + "/Tyndle");
      host.relaunch({install_dir + "/Tyndle"});
    } catch (...) {
      // keep is true only when the undo fails; the outer catch then leaves the extraction folder,
      // which holds the running old build, in place.
      keep = !undo_swap(swap, host.files);
      if (keep)
        host.log("could not put the old build back at " + install_dir);
      else if (swap.aside)
        remove_logged(*swap.aside, host);
      throw;
    }
    if (swap.aside) remove_logged(*swap.aside, host);
  } catch (...) {
    if (!keep) remove_logged(extract, host);
    throw;
  }
  // The old build goes before we end; a kill meanwhile leaves it to the next start.
  remove_logged(extract, host);
}

// Detaches the image, ignoring how that ends, and removes the mount folder
// when it is empty again.
void detach(const std::string& mount, const ApplyHost& host) {
  (void)host.run_captured({"hdiutil", "detach", mount}, std::nullopt);
  (void)::rmdir(mount.c_str());
}

bool is_signed(const std::string& app, const ApplyHost& host) {
  // An exit code other than 0 counts as unsigned; a codesign that could not start throws instead.
  const std::vector<std::string> argv = {"codesign", "--verify", "--deep", "--strict", app};
  const auto r = host.run_captured(argv, std::nullopt);
  if (!r.started) throw OsError(r.start_errno, "cannot run codesign");
  return r.exit_code == 0;
}

std::vector<std::string> apps_in(const std::string& folder) {
  std::vector<std::string> apps;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Only direct entries named longer than ".app" and ending in it count. Sorting makes
    // apps.front() the same choice on every run.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) apps.push_back(entry.path().string());
  }
  std::sort(apps.begin(), apps.end());
  return apps;
}

void apply_mac(const std::string& artifact, const ApplyHost& host, const std::function<void()>& on_hand_off) {
  // The nearest ".app" folder above the executable is what gets replaced.
  const auto bundle = mac_app_bundle(host.executable);
  if (!bundle)
    throw UpdateError(
        "Not running from a .app bundle \xE2\x80\x94 a source run cannot self-update. Build and install a packaged app "
        "first.");
  require_scriptable(*bundle);
  const std::string holder = parent_of(*bundle);
  // The swap script moves the bundle aside within this folder, so the folder must be writable.
  if (!host.writable(holder))
    throw UpdateError(holder +
                      " is not writable \xE2\x80\x94 install Halvek Desktop somewhere writable (drag it into "
                      "Applications) and run this again.");
  // The mount path enters the script's detach command, so it is checked like the bundle's path.
  require_scriptable(host.temp_dir);
  const std::string mount = make_update_folder(host.temp_dir);
  const std::vector<std::string> attach = {"hdiutil",     "attach", "-nobrowse", "-readonly",
                                           "-mountpoint", mount,    artifact};
  try {
    require_success(host.run_captured(attach, std::nullopt), attach);
  } catch (...) {
    // rmdir, never a recursive removal: an image may still be mounted there.
    (void)::rmdir(mount.c_str());
    throw;
  }
  // From here on, every refusal detaches the image before throwing.
  const auto apps = apps_in(mount);
  if (apps.empty()) {
    detach(mount, host);
    throw UpdateError("No .app found inside " + file_name(artifact));
  }
  // A signed installation requires a signed new app; an unsigned installation accepts either.
  if (is_signed(*bundle, host) && !is_signed(apps.front(), host)) {
    detach(mount, host);
    throw UpdateError(file_name(artifact) +
                      " failed signature verification, but the installed app is signed. Refusing to apply.");
  }
  try {
    if (on_hand_off) on_hand_off();
  } catch (...) {
    detach(mount, host);
    throw;
  }
  // The script copies the image's first app over the bundle with ditto, then detaches the image (a
  // failed detach does not stop it) and opens the bundle again.
  spawn_swap_script(swap_script(*bundle, apps.front(), "open " + shell_quote(*bundle),
                                "hdiutil detach " + shell_quote(mount) + " || true", "ditto"),
                    host);
}

std::optional<SignatureReport> win_signature(const std::string& path, const ApplyHost& host) {
  // A query that did not start, timed out or failed gives none, which callers treat as an
  // unreadable report.
  const auto r = host.run_captured(win_signature_command(path), kSignatureQueryLimit);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  return parse_signature_report(r.out);
}

bool is_publisher_signed_win(const std::string& path, const ApplyHost& host) {
  // Without a configured EKU, no file counts as publisher-signed.
  if (!host.win_publisher_eku) return false;
  return sig_is_publisher(win_signature(path, host), host.win_publisher_eku);
}

void apply_win(const std::string& artifact, const ApplyHost& host, const std::function<void()>& on_hand_off) {
  if (host.win_publisher_eku) {
    // An unreadable report of the installed program is undecided, never unsigned.
    const auto installed = win_signature(host.executable, host);
    // When the installed report is unreadable or publisher-signed, the artifact must be
    // publisher-signed. An installation whose readable report is not publisher-signed accepts any
    // artifact.
    if ((!installed || sig_is_publisher(installed, host.win_publisher_eku)) && !is_publisher_signed_win(artifact, host))
      throw UpdateError(file_name(artifact) +
                        " is not signed by Zelvor, and the installed app is Zelvor-signed or its signature could not "
                        "be read. Refusing to apply.");
  }
  if (on_hand_off) on_hand_off();
  // The artifact itself is started detached with /SILENT and /NORESTART, and this process does not
  // wait for it.
  host.start_detached({artifact, "/SILENT", "/NORESTART"});
}

}  // namespace

std::optional<std::string> leftover_reason(const std::string& install_dir) {
  // Leftovers are searched for in the folder that holds the installation, where swap folders are
  // made.
  const auto folder = first_swap_leftover(parent_of(install_dir));
  if (!folder) return std::nullopt;
  return *folder +
         " was left beside the installation by an earlier update and cannot be removed \xE2\x80\x94 remove it to "
         "enable updates";
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Bytes 0x80 and up pass, so UTF-8 letters in a path are allowed.
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
  });
}

const char* artifact_suffix(PlatformKind platform) {
  // Linux, and any value not listed, falls through to ".tar.gz".
  switch (platform) {
    case PlatformKind::MacOS:
      return ".dmg";
    case PlatformKind::Windows:
      return ".exe";
    case PlatformKind::Linux:
      break;
  }
  return ".tar.gz";
}

const char* os_label(PlatformKind platform) {
  switch (platform) {
    case PlatformKind::MacOS:
      return "macOS";
    case PlatformKind::Windows:
      return "Windows";
    case PlatformKind::Linux:
      break;
  }
  return "Linux";
}

std::string absolute_artifact_path(const std::string& artifact) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(artifact, ec);
  // When no absolute path can be made, the path is returned as given.
  if (ec) return artifact;
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  // weakly_canonical resolves links in the parts that exist; if it fails, only "." and ".." are
  // folded.
  return ec ? absolute.lexically_normal().string() : resolved.string();
}

void validate_artifact(const std::string& path, PlatformKind platform) {
  struct stat st;
  // stat follows links, so a link to a regular file passes; a folder or a missing path is reported
  // as not found.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw UpdateError("Update file not found: " + path);
  const std::string name = file_name(path);
  const std::string suffix = artifact_suffix(platform);
  // The suffix match is case-sensitive: "x.DMG" is refused as a macOS update.
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw UpdateError(name + " is not a " + os_label(platform) + " update (expected a " + suffix + " file)");
}

std::optional<std::string> mac_app_bundle(const std::string& executable) {
  std::error_code ec;
  // Links are resolved first, so a link to the executable still leads to the real bundle.
  fs::path at = fs::weakly_canonical(fs::absolute(executable, ec), ec);
  if (ec) return std::nullopt;
  // Walks upward from the executable's folder and stops before the root. For
  // /Applications/A.app/Contents/MacOS/a, the result is /Applications/A.app.
  for (fs::path p = at.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.filename().extension() == ".app") return p.string();
  }
  return std::nullopt;
}

std::string shell_quote(std::string_view text) {
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  };
  // Nonempty text made only of these characters needs no quoting; empty text becomes '' so that it
  // stays one argument.
  if (!text.empty() && std::all_of(text.begin(), text.end(), safe)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Inside single quotes only ' is special, so it is closed, given in double quotes and
    // reopened: it's becomes 'it'"'"'s'.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

// Joins argv into one shell-readable line, used in error messages.
std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += shell_quote(a);
  }
  return text;
}

void require_success(const RunResult& r, const std::vector<std::string>& argv) {
  if (!r.started) throw OsError(r.start_errno, "cannot run " + argv.front());
  if (r.timed_out) throw CommandError("command timed out: " + command_text(argv));
  // A process ended by a signal has no exit code, so it is reported as 128 plus the signal, as
  // shells do; signal 9 shows as 137.
  if (r.exit_code != 0)
    throw CommandError("command " + command_text(argv) + " failed with exit status " +
                       std::to_string(r.exit_code >= 0 ? r.exit_code : 128 + r.term_signal));
}

// Builds a /bin/sh script. After a second's pause, it moves old_path into a fresh folder beside it
// and runs install_cmd from new_path to old_path. On success it removes the set-aside copy. On
// failure it removes the partial copy, moves the old one back and exits 1. extra_cleanup and
// relaunch run only after a successful install; when the first move fails, extra_cleanup runs
// before exiting.
std::string swap_script(const std::string& old_path, const std::string& new_path, const std::string& relaunch,
                        const std::string& extra_cleanup, const std::string& install_cmd) {
  const std::string old_q = shell_quote(old_path);
  // The old item's place inside the aside folder; "$aside" is expanded by the shell at run time
  // and kept in double quotes.
  const std::string aside_q = "\"$aside\"/" + shell_quote(file_name(old_path));
  // set -e ends the script at the first failing command outside an if or || guard, so a failed
  // mktemp stops it before anything moves.
  return "set -e\n"
         "sleep 1\n"
         "aside=$(mktemp -d " +
         shell_quote(parent_of(old_path) + "/.halvek-old-XXXXXX") +
         ")\n"
         "mv " +
         old_q + " " + aside_q + " || { rmdir \"$aside\"; " + (extra_cleanup.empty() ? "" : extra_cleanup + "; ") +
         "exit 1; }\n" + "if " + install_cmd + " " + shell_quote(new_path) + " " + old_q +
         "; then rm -rf \"$aside\" || true; else rm -rf " + old_q + "; mv " + aside_q + " " + old_q +
         "; rmdir \"$aside\"; exit 1; fi\n" + extra_cleanup + "\n" + relaunch;
}

std::vector<std::string> win_signature_command(const std::string& path) {
  // PowerShell reads ' and the typographic quotes U+2018 to U+201B alike as
  // a single quote; each is doubled inside the literal.
  std::string literal;
  // In UTF-8, U+2018 to U+201B are E2 80 98 to E2 80 9B. A matched quote is doubled whole, and i
  // skips its two trailing bytes.
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '\'') {
      literal += "''";
    } else if (c == 0xE2 && i + 2 < path.size() && static_cast<unsigned char>(path[i + 1]) == 0x80 &&
               static_cast<unsigned char>(path[i + 2]) >= 0x98 && static_cast<unsigned char>(path[i + 2]) <= 0x9B) {
      const std::string quote = path.substr(i, 3);
      literal += quote + quote;
      i += 2;
    } else {
      literal += static_cast<char>(c);
    }
  }
  // Prints one compressed JSON object with Status, Subject and Ekus; without a signer certificate,
  // Subject is null and Ekus is empty.
  const std::string command =
      "$s = Get-AuthenticodeSignature -LiteralPath '" + literal +
      "'; $c = $s.SignerCertificate; $e = @(); $subject = $null; "
      "if ($c) { $subject = $c.Subject; $e = @($c.EnhancedKeyUsageList | ForEach-Object { $_.ObjectId }) }; "
      "[pscustomobject]@{ Status = [string]$s.Status; Subject = $subject; Ekus = $e } | ConvertTo-Json -Compress";
  return {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", command};
}

std::optional<SignatureReport> parse_signature_report(const std::string& output) {
  // With false as the third argument, invalid JSON yields a discarded value instead of an
  // exception.
  const auto json = nlohmann::json::parse(output, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.empty()) return std::nullopt;
  const auto status = json.find("Status");
  if (status == json.end() || !status->is_string()) return std::nullopt;
  SignatureReport report;
  report.status = status->get<std::string>();
  if (const auto subject = json.find("Subject"); subject != json.end() && subject->is_string())
    report.subject = subject->get<std::string>();
  if (const auto ekus = json.find("Ekus"); ekus != json.end()) {
    // Ekus may arrive as a single string or as an array; entries in it that are not strings are
    // dropped.
    if (ekus->is_string()) report.ekus.push_back(ekus->get<std::string>());
    if (ekus->is_array())
      for (const auto& e : *ekus)
        if (e.is_string()) report.ekus.push_back(e.get<std::string>());
  }
  return report;
}

bool sig_is_publisher(const std::optional<SignatureReport>& report, const std::optional<std::string>& eku) {
  // Only the exact status "Valid" counts, together with the configured EKU appearing in the
  // report.
  if (!eku || !report || report->status != "Valid") return false;
  return std::find(report->ekus.begin(), report->ekus.end(), *eku) != report->ekus.end();
}

ApplyHost real_apply_host() {
  ApplyHost host;
  std::error_code ec;
  // When /proc/self/exe cannot be read, executable stays empty and hand_off_update refuses.
  host.executable = fs::read_symlink("/proc/self/exe", ec).string();
  host.packaged = is_packaged_build();
  // TMPDIR is taken only when it is an absolute path.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') host.temp_dir = tmp;
  host.run_captured = [](const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
    RunOptions options;
    options.timeout = timeout;
    return run_process(argv, options);
  };
  host.start_detached = [](const std::vector<std::string>& argv) {
    DetachOptions options;
    options.inherit_standard_streams = true;
    if (start_detached(argv, options) < 0) throw OsError(errno, "cannot start " + argv.front());
  };
  host.writable = [](const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; };
  host.log = [](const std::string& line) { tagged_log(UPDATER_TAG, line); };
  host.relaunch = [](const std::vector<std::string>& argv) {
    DetachOptions options;
    options.inherit_standard_streams = true;
    // Unlike start_detached, the relaunched program waits until this process has ended.
    options.after_this_process_ends = true;
    if (start_detached(argv, options) < 0) throw OsError(errno, "cannot start " + argv.front());
  };
  return host;
}

void hand_off_update(const std::string& artifact, const ApplyHost& host, const std::function<void()>& on_hand_off) {
  // Without its own absolute path the program cannot tell what to replace.
  if (host.executable.empty() || (host.platform != PlatformKind::Windows && host.executable.front() != '/'))
    throw UpdateError("cannot tell where this program is installed");
  switch (host.platform) {
    case PlatformKind::Windows:
      return apply_win(artifact, host, on_hand_off);
    case PlatformKind::MacOS:
      return apply_mac(artifact, host, on_hand_off);
    case PlatformKind::Linux:
      break;
  }
  apply_linux(artifact, host, on_hand_off);
}

}  // namespace tyndle
