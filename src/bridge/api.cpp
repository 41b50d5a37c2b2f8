#include "bridge/api.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "bridge/device.h"
#include "drives/drives.h"
#include "drives/footage.h"
#include "drives/prepare.h"
#include "drives/s3_upload.h"
#include "platform/cpu_usage_linux.h"
#include "shell/logsafe.h"
#include "signin/deletion_pending.h"
#include "signin/oauth_bridge.h"
#include "signin/session_store.h"
#include "util/errors.h"

namespace tyndle {

namespace {

std::string text_arg(const Json& value, const char* name) {
  if (!value.is_string()) throw TypeError(std::string(name) + " must be text, not " + value.type_name());
  return value.get<std::string>();
}

}  // namespace

Api::Api(NetworkLogWindowOpener open_network_log_window)
    : open_network_log_window_(std::move(open_network_log_window)), event_log_(EventLog::default_path()) {
  register_methods();
}

void Api::register_methods() {
  // Methods are registered here in the order of the page's contract.

  // Local records. The values pass as the page sent them: each service
  // decides what it accepts.
  table_.add({"get_upload_history", {}, [this](const std::vector<Json>&) { return history_.load_history(); }});
  table_.add({"clear_upload_history", {}, [this](const std::vector<Json>&) {
                history_.clear_history();
                return Json(nullptr);
              }});
  table_.add({"record_upload",
              {{"record", std::nullopt}},
              [this](const std::vector<Json>& a) {
                history_.record_upload(a[0]);
                return Json(nullptr);
              },
              /*keeps_big_integers=*/true});
  table_.add({"record_event",
              {{"event", std::nullopt}},
              [this](const std::vector<Json>& a) {
                event_log_.record(a[0]);
                return Json(nullptr);
              },
              /*keeps_big_integers=*/true});

  // Session and deletion-pending flag. The session is the page's own object;
  // the flag's value is stored as the page sent it, text or not.
  table_.add({"get_session", {}, [](const std::vector<Json>&) {
                return SessionStore().load_session().value_or(Json(nullptr));
              }});
  table_.add({"save_session", {{"session", std::nullopt}}, [](const std::vector<Json>& a) {
                SessionStore().save_session(a[0]);
                return Json(nullptr);
              }});
  table_.add({"clear_session", {}, [](const std::vector<Json>&) {
                SessionStore().clear_session();
                return Json(nullptr);
              }});
  table_.add({"get_deletion_pending", {}, [](const std::vector<Json>&) {
                const std::optional<std::string> username = get_deletion_pending();
                return username ? Json{{"username", *username}} : Json(nullptr);
              }});
  table_.add({"set_deletion_pending", {{"username", std::nullopt}}, [](const std::vector<Json>& a) {
                set_deletion_pending(a[0]);
                return Json(nullptr);
              }});
  table_.add({"clear_deletion_pending", {}, [](const std::vector<Json>&) {
                clear_deletion_pending();
                return Json(nullptr);
              }});

  // Drives and footage
  // Every path-taking method computes the drive roots afresh: a drive
  // unplugged since the last call is no longer a root.
  table_.add({"get_drives", {}, [](const std::vector<Json>&) { return get_drives(); }});
  table_.add({"list_files", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return list_files(text_arg(a[0], "path"), external_roots());
              }});
  table_.add({"list_all_files", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return list_all_files(text_arg(a[0], "path"), external_roots());
              }});
  table_.add({"is_drive_readable", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return Json(is_drive_readable(text_arg(a[0], "path"), external_roots()));
              }});
  table_.add({"check_tesla_structure", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return check_tesla_structure(text_arg(a[0], "path"), external_roots());
              }});
  table_.add({"scan_footage", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return scan_footage(text_arg(a[0], "path"), external_roots());
              }});
  table_.add({"prepare_upload_set",
              {{"minutes", std::nullopt}, {"thresholds", Json(nullptr)}},
              [](const std::vector<Json>& a) {
                // The staging folder stays the default one: the page never chooses it.
                return prepare_upload_set(a[0], external_roots(), nullptr, a[1]);
              }});

  // Machine facts and uploads
  table_.add({"get_network_speed", {}, [](const std::vector<Json>&) {
                const NetworkSpeed speed = network_speed();
                return Json{{"upload", speed.upload}, {"download", speed.download}};
              }});
  table_.add({"get_device_mac", {}, [](const std::vector<Json>&) { return Json(device_mac()); }});
  table_.add({"get_cpu_core_count", {}, [](const std::vector<Json>&) { return Json(cpu_core_count()); }});
  table_.add({"start_upload_batch", {}, [this](const std::vector<Json>&) {
                cancel_upload_.clear();
                return Json(nullptr);
              }});
  table_.add({"cancel_upload", {}, [this](const std::vector<Json>&) {
                cancel_upload_.set();
                return Json(nullptr);
              }});
  table_.add({"upload_file_bytes",
              {{"path", std::nullopt}, {"presigned_url", std::nullopt}, {"cpu_limit", Json(60)}},
              [this](const std::vector<Json>& args) {
                const auto path = text_arg(args[0], "path");
                const auto url = text_arg(args[1], "presigned_url");
                // Clips on the drives, and the generated files in the staging folder.
                std::vector<std::string> roots = external_roots();
                roots.push_back(staging_dir());
                // A limit that is no number fails the call only where the CPU gate
                // compares it: a set cancel flag or a refused path answers first.
                UploadDeps deps;
                double limit = 0;
                if (args[2].is_number()) {
                  limit = args[2].get<double>();
                } else {
                  const std::string kind = args[2].type_name();
                  deps.cpu_percent = [kind](std::chrono::milliseconds interval) -> double {
                    system_cpu_percent(interval);
                    throw TypeError("cpu_limit must be a number, not " + kind);
                  };
                }
                return upload_file(path, url, cancel_upload_, limit, std::move(roots), deps).to_json();
              }});

  // Sign-in through the system browser, and the page's diagnostic lines. A
  // time-out is a number of seconds, or null to wait without limit. A wait
  // ends when the page that made it is gone, so that it neither holds its
  // thread nor takes a callback meant for the page that replaced it.
  table_.add({.name = "open_google_signin",
              .params = {{"url", std::nullopt}, {"timeout", Json(180)}},
              .stoppable_fn = [](const std::vector<Json>& a, std::stop_token stop) {
                const std::string url = text_arg(a[0], "url");
                return sign_in_bridge().open_google_signin(url, WaitLimit::from_json(a[1]), stop).to_json();
              }});
  table_.add({.name = "open_apple_signin",
              .params = {{"url", std::nullopt}, {"timeout", Json(180)}},
              .stoppable_fn = [](const std::vector<Json>& a, std::stop_token stop) {
                const std::string url = text_arg(a[0], "url");
                return sign_in_bridge().open_apple_signin(url, WaitLimit::from_json(a[1]), stop).to_json();
              }});
  table_.add({.name = "wait_for_reset_password_callback",
              .params = {{"timeout", Json(600)}},
              .stoppable_fn = [](const std::vector<Json>& a, std::stop_token stop) {
                return sign_in_bridge().wait_for_reset_password_callback(WaitLimit::from_json(a[0]), stop).to_json();
              }});
  table_.add({"log_diag", {{"msg", std::nullopt}}, [](const std::vector<Json>& a) {
                // Page text never starts a line of its own in the log.
                log_line("[frontend] " + log_piece(plain_text(a[0])));
                return Json(nullptr);
              }});

  // The network log, shared by both windows.
  table_.add({"log_backend_call", {{"entry", std::nullopt}}, [this](const std::vector<Json>& a) {
                network_log_.record(a[0]);
                return Json(nullptr);
              }});
  table_.add({"get_network_log", {}, [this](const std::vector<Json>&) { return network_log_.get_log(); }});
  // What the Network Log window polls: only the entries it has not seen.
  table_.add({"get_network_log_changes", {{"since", std::nullopt}}, [this](const std::vector<Json>& a) {
                return network_log_.changes_since(a[0]);
              }});
  table_.add({"clear_network_log", {}, [this](const std::vector<Json>&) {
                network_log_.clear();
                return Json(nullptr);
              }});
  // The window's page gets this same object, so it reaches the same log and
  // the same cancel flag.
  table_.add({"open_network_log_window", {}, [this](const std::vector<Json>&) {
                if (!open_network_log_window_)
                  throw std::runtime_error("the Network Log window needs the running window toolkit");
                open_network_log_window_(table_);
                return Json(nullptr);
              }});
}

}  // namespace tyndle
