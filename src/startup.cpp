// Start-up runs once, on the main thread, as one straight sequence:
//   0. a launch of a build that an update replaced starts the installed one;
//      early initialisation (libraries whose failure means we cannot run)
//   1. scrub the existing log   2. the start line
//   3. --apply-update           4./5. sign-in results for the running instance
//   6. a reset link is kept     7. single instance (duplicate launch ends here;
//      a launch from a build that an update replaced starts the installed one)
//   8. platform preparation (unguarded up to here)
//   9. callback relay, reset link pre-delivery   10. Api and the entry page
//  11. debug mode               12. pre-launch update
//  13. main window and event loop; the process ends at once when it returns.
// Steps 9 to 13 are guarded: a failure is logged as "STARTUP FAILED:" with
// its trace and ends the process with status 1.
#include "startup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <google/protobuf/stubs/common.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "bridge/api.h"
#include "platform/windows_shell.h"
#include "shell/app_files.h"
#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "shell/paths.h"
#include "shell/single_instance.h"
#include "shell/tls.h"
#include "signin/oauth_bridge.h"
#include "update/updater.h"
#include "util/basics.h"
#include "util/errors.h"
#include "util/process_info.h"
#include "util/quoted_repr.h"

#include "platform/mime_table.h"
#include "platform/window_gtk.h"

namespace tyndle {

namespace {

constexpr const char* ALREADY_RUNNING = "Halvek Desktop is already running. Quit it, then run the update again.";

bool starts_with_caseless(std::string_view s, std::string_view prefix) {
  return ascii_caseless_equal(s.substr(0, prefix.size()), prefix);
}

// Every value of a query or fragment as "***", names kept; a piece without
// "=" is a value too.
std::string masked_parameters(std::string_view part) {
  std::string out;
  size_t begin = 0;
  while (true) {
    const size_t amp = part.find('&', begin);
    const std::string_view piece = part.substr(begin, amp == std::string_view::npos ? amp : amp - begin);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out.append(piece.substr(0, eq));
      out.append("=***");
    } else if (!piece.empty()) {
      out.append("***");
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    begin = amp + 1;
  }
  return out;
}

// A callback URL as the forwarding lines show it: in its normalized form,
// with the value of every secret parameter masked where it stood before
// decoding.
std::string normalized_for_log(const std::string& url) { return log_piece(callback_url_for_log(url)); }

// The normalization comes before the "oid=" test: a mail client that wraps
// links may leave one percent-encoded a level deeper ("oid%3D").
std::optional<AppOpenArgument> first_app_open(const std::vector<std::string>& args, bool want_reset) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with(APP_OPEN)) continue;
    std::string normalized = normalize_percent_encoding(args[i]);
    if ((normalized.find("oid=") != std::string::npos) == want_reset) return AppOpenArgument{args[i], normalized};
  }
  return std::nullopt;
}

void fatal_dialog(const std::string& text) {
#if defined(_WIN32)
  show_message_box(fatal_dialog_for(text));
#else
  (void)text;
#endif
}

void print_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The trace of a failed guarded step: where start-up was, then the error.
// The error's message may quote outside input; only the trace's own lines
// break the entry.
std::string failure_trace(const char* step, const std::exception& e) {
  return std::string("Startup trace (most recent step last):\n  in ") + step + "\n" + error_kind(e) + ": " +
         log_piece(e.what());
}

[[noreturn]] void run_apply_update(const std::string& path) {
  if (!acquire()) {
    diag(std::string("--apply-update refused: ") + ALREADY_RUNNING);
    print_stderr(std::string(ALREADY_RUNNING) + "\n");
    fatal_dialog(ALREADY_RUNNING);
    end_process(1);
  }
  // Folders of earlier updates that were killed go before this one makes its own.
  settle_installation(process_args(), true);
  try {
    apply(path);
  } catch (const std::exception& e) {
    diag("--apply-update FAILED: " + error_repr(e));
    print_stderr(std::string("Update failed: ") + e.what() + "\n");
    fatal_dialog(std::string("Update failed.\n\n") + e.what() + "\n\nSee " + diag_log_path());
    end_process(1);
  }
  end_process(0);  // apply never returns normally
}

void pin_mime_types() {
  const auto js = mime_guess_type("x.js");
  const auto css = mime_guess_type("x.css");
  mime_register("text/javascript", ".js");
  mime_register("text/css", ".css");
  diag(mime_pin_line(js, css));
}

std::string platform_description() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine;
}

// Values of the start-up module, written once on the main thread.
struct Launch {
  std::unique_ptr<Api> api;
  std::string index_html;
  bool debug = false;
};
Launch launch;

Window* create_main_window(bool hidden) {
  WindowOptions options;
  options.title = window_title();
  options.page_path = launch.index_html;
  options.bridge = &launch.api->methods();
  options.width = 980;
  options.height = 760;
  options.min_width = 720;
  options.min_height = 600;
  options.background = "#1a1a1a";
  options.hidden = hidden;
  Window* window = Window::create(options);
  window->on_loaded([](Window& w) { diag("page loaded: " + log_piece(w.current_url().value_or("None"))); });
  return window;
}

[[noreturn]] void guarded_steps(const std::optional<AppOpenArgument>& reset_link) {
  const char* step = "startup step 9 (start_callback_relay)";
  try {
    // A delivered callback brings the main window forward.
    SignInDeps sign_in_deps = default_sign_in_deps();
    sign_in_deps.main_window = first_window_focus_target;
    sign_in_bridge().set_deps(std::move(sign_in_deps));
    start_callback_relay();
    if (reset_link) {
      step = "startup step 9 (deliver_reset_password_callback)";
      diag("pre-delivering halvek://app-open (reset-password) callback from this launch: " +
           normalized_for_log(reset_link->raw));
      deliver_reset_password_callback(reset_link->normalized, callback_url_for_log(reset_link->raw));
    }

    step = "startup step 10 (Api and entry page)";
    launch.api = std::make_unique<Api>(open_window);
    launch.index_html = resource("ui/dist/index.html");
    struct stat st;
    const bool page_exists = ::stat(launch.index_html.c_str(), &st) == 0;
    diag("ui bundle: " + log_piece(launch.index_html) + " exists=" + (page_exists ? "True" : "False"));

    step = "startup step 11 (toolkit settings)";
    const char* debug_env = std::getenv("TYNDLE_DEBUG");
    launch.debug = std::string(debug_env ? debug_env : "0") == "1";

    if (!reset_link) {
      step = "startup step 12 (pre-launch update)";
      const std::string bundled_version = installed_version();
      if (!bundled_version.empty()) {
        run_if_needed(
            bundled_version, [](bool hidden) { return create_main_window(hidden); }, window_icon());
      } else {
        diag("no bundled VERSION file \xE2\x80\x94 skipping update check");
      }
    }

    step = "startup step 13 (main window and event loop)";
    create_main_window(false);
    diag("window created; starting event loop");
    run_event_loop(launch.debug, window_icon());
    diag("event loop exited cleanly");
  } catch (const std::exception& e) {
    const std::string trace = failure_trace(step, e);
    diag("STARTUP FAILED:\n" + trace);
    fatal_dialog("Halvek Desktop could not start.\n\nPlease send this log file to the Halvek Desktop team:\n" +
                 diag_log_path());
    print_stderr(trace + "\n");
    end_process(1);
  }
  // The last window has closed: end now, without waiting for bridge calls,
  // the relay or the toolkit's own threads.
  end_process(0);
}

// Libraries whose mismatch or absence means the program cannot work at all.
bool early_init() {
  try {
    // The telemetry message was generated for the protobuf headers we built
    // with; the runtime linked at start must match them.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
  } catch (const std::exception& e) {
    print_stderr(std::string("incompatible protobuf runtime: ") + e.what() + "\n");
    return false;
  }
  try {
    // Uploads and the updater trust only the CA bundle shipped with us.
    load_ssl_context();
  } catch (const std::exception& e) {
    // The loader's own errors already say what failed; anything else gets it said.
    const std::string what = e.what();
    const char* prefix = "cannot load the CA bundle";
    print_stderr((what.starts_with(prefix) ? what : prefix + (": " + error_kind(e) + ": " + what)) + "\n");
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> pending_apply_update_path(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--apply-update") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> pending_apple_callback_url(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i].starts_with(APPLE_SCHEME)) return args[i];
  return std::nullopt;
}

std::optional<AppOpenArgument> pending_google_callback_url(const std::vector<std::string>& args) {
  return first_app_open(args, false);
}

std::optional<AppOpenArgument> pending_reset_password_url(const std::vector<std::string>& args) {
  return first_app_open(args, true);
}

std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_repr(items[i]);
  }
  return out + "]";
}

bool is_callback_url(const std::string& arg) {
  return starts_with_caseless(arg, "signinwithapple:") || starts_with_caseless(arg, "halvek:");
}

std::string callback_url_masked(const std::string& url) {
  const size_t hash = url.find('#');
  const size_t question = url.find('?');
  const bool has_query = question != std::string::npos && question < hash;
  const size_t path_end = has_query ? question : hash;
  // The path is outside text like any argument: redacted here, before the
  // line quotes it.
  std::string out = redact(url.substr(0, path_end));
  if (has_query) {
    const size_t query_end = hash == std::string::npos ? url.size() : hash;
    out += '?';
    out += masked_parameters(std::string_view(url).substr(question + 1, query_end - question - 1));
  }
  if (hash != std::string::npos) {
    out += '#';
    out += masked_parameters(std::string_view(url).substr(hash + 1));
  }
  return out;
}

std::string start_line(const std::vector<std::string>& args) {
  // Callback URLs are shown as written, with every parameter value masked:
  // decoding them first would turn encoded separators inside a secret into
  // real ones and let the rest of it through. Other arguments are redacted
  // before they are quoted: quoting doubles backslashes, so a JSON value's
  // escaped quote (\") would read as a closing quote in the line and the
  // rest of the value would go through.
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i)
    shown.push_back(i > 0 && is_callback_url(args[i]) ? callback_url_masked(args[i]) : redact(args[i]));
  return "start argv=" + list_repr(shown) + " runtime=C++20/GCC-" + __VERSION__ +
         " platform=" + platform_description() + " packaged=" + (is_packaged_build() ? "True" : "False");
}

void check_windows_runtime(PlatformKind platform, const WindowsRuntimeProbe& probe,
                           const std::function<void(std::string_view)>& log) {
  if (platform != PlatformKind::Windows) return;
  const std::optional<std::string> load_error = probe.load_loader ? probe.load_loader() : std::nullopt;
  for (const std::string& line :
       windows_runtime_lines(probe.registry, probe.arch_word, probe.runtime_env_value, load_error))
    log(log_piece(line));
}

std::string mime_pin_line(const std::optional<std::string>& js_before, const std::optional<std::string>& css_before) {
  auto shown = [](const std::optional<std::string>& v) { return v ? quoted_repr(*v) : std::string("None"); };
  return "mime types before pin: {'.js': " + shown(js_before) + ", '.css': " + shown(css_before) +
         "} (pinned .js=text/javascript .css=text/css)";
}

int startup_main(int argc, char** argv) {
  // 0. Early initialisation: nothing is logged if this fails.
  ::signal(SIGPIPE, SIG_IGN);
  set_process_args(argc, argv);
  // Before anything is read from the program's own folder: a launch of a
  // build that an update swapped out and removed meanwhile finds nothing
  // there, and starts the installed build instead.
  settle_installation(process_args(), false);
  if (!early_init()) return 1;
  const std::vector<std::string>& args = process_args();

  try {
    // 1, 2.
    scrub_existing_log();
    diag(start_line(args));

    // 3. Offline update.
    if (auto path = pending_apply_update_path(args)) run_apply_update(*path);

    // 4. Apple sign-in result: only a running instance can have asked for it.
    if (auto url = pending_apple_callback_url(args)) {
      diag("forwarding signinwithapple:// callback to running instance: " + log_piece(*url));
      forward_callback_url(*url);
      return 0;
    }
    // 5. Google sign-in result.
    if (auto google = pending_google_callback_url(args)) {
      diag("forwarding halvek://app-open (Google sign-in) callback to running instance: " +
           normalized_for_log(google->raw));
      forward_callback_url(google->normalized);
      return 0;
    }
    // 6. A reset link may be what starts the program; it waits for the lock.
    const std::optional<AppOpenArgument> reset_link = pending_reset_password_url(args);

    // 7. Single instance.
    if (!acquire()) {
      diag("another instance is already running \xE2\x80\x94 duplicate launch, exiting");
      if (reset_link) {
        diag("forwarding halvek://app-open (reset-password) callback to running instance: " +
             normalized_for_log(reset_link->raw));
        forward_callback_url(reset_link->normalized);
      }
      if (current_platform() == PlatformKind::MacOS) wait_briefly_for_stray_callback_and_forward();
      return 0;
    }
    // A launch of a build that an update replaced meanwhile starts the new
    // one instead; leftovers of interrupted updates go.
    settle_installation(args, true);

    // 8. Platform preparation.
    check_windows_runtime(current_platform(), system_windows_runtime_probe(),
                          [](std::string_view line) { diag(line); });
    pin_mime_types();
    route_toolkit_logs();

    guarded_steps(reset_link);
  } catch (const std::exception& e) {
    print_stderr("Startup error (before the guarded steps):\n" + error_kind(e) + ": " + e.what() + "\n");
    return 1;
  }
}

}  // namespace tyndle
