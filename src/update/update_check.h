// The update check: asks this build's update channel whether a build other
// than the running one is published for this machine. The manifest and its
// detached signature are fetched with hard byte limits and one shared time
// budget; the signature is verified against MANIFEST_PUBKEY over the exact
// manifest bytes before any of them is parsed; a per-environment high-water
// mark in update_state.json refuses replays of older signed manifests.
//
// Outcomes: an UpdateOffer, or none for "no update" (each refusal logged
// through the updater's log writer). Errors that are not refusals (the build
// environment, the manifest fetch, a verified manifest that is no JSON object,
// a missing entry member, reading or writing the state) propagate as
// exceptions.
//
// Thread-safety: check runs once per start on one thread; nothing else
// touches update_state.json, so no lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_client_curl.h"
#include "update/update_config.h"
#include "util/data_file.h"

namespace tyndle {

struct UpdateOffer {
  std::string version;
  std::string url;  // base URL + "/" + the entry's file
  std::string sha256;
  std::int64_t size = 0;  // 1 .. MAX_ARTIFACT_BYTES
  bool operator==(const UpdateOffer&) const = default;
};

// The outside world of the check and the download; empty members take the
// real thing. The time-outs are here so that tests can shorten them.
struct UpdateDeps {
  std::function<double()> monotonic;            // seconds; steady clock
  std::shared_ptr<const TlsClientContext> tls;  // ssl_context()
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<std::string()> current_env;     // current_env
  std::string data_dir;                         // data_dir()
  std::function<void(const std::string&)> log;  // "[updater] " writer
  double check_timeout = CHECK_TIMEOUT;
  double download_timeout = DOWNLOAD_TIMEOUT;
  double download_idle_timeout = DOWNLOAD_IDLE_TIMEOUT;
  FileCalls files;  // how update_state.json is read
};

// An offer, or none: no update for this machine, or a refused manifest.
std::optional<UpdateOffer> check(const std::string& version, const UpdateDeps& deps = {});

// This machine's key in the manifest's "platforms": "mac-<arch>", "win64" or "linux".
std::string manifest_key();
std::string manifest_key_for(const std::string& platform, const std::string& machine);

// TYNDLE_UPDATE_URL when set and not empty, verbatim; else the table entry of
// `environment` (of current_env when none or empty). Throws ValueError for a
// name that is not in the table.
std::string base_url(const std::optional<std::string>& environment, const UpdateDeps& deps = {});

// A GET of at most `byte_limit` body bytes within `deadline` (monotonic
// seconds), each wait bounded by the smaller of `idle_timeout` and the time
// left. Throws UpdateError "update fetch exceeded its total deadline" or
// "update fetch exceeded its <byte_limit>-byte limit"; the HTTP client's
// errors pass up unchanged. The body never grows past byte_limit + 1 bytes.
std::string fetch_limited(const std::string& url, const std::string& ua, std::uint64_t byte_limit, double deadline,
                          double idle_timeout, const UpdateDeps& deps = {});

// Bounds each later wait for the response's bytes by `timeout` seconds.
void set_response_timeout(HttpResponse& response, double timeout);

// environment -> highest accepted sequence.
using UpdateState = std::map<std::string, std::uint64_t>;

std::string update_state_path(const UpdateDeps& deps = {});
// The valid state in update_state.json; empty when the file is missing,
// damaged (not a JSON object of valid members), a link, FIFO or other
// special file, or past 64 KiB. Throws UpdateError when the file is there but
// cannot be read (no permission, an I/O error, out of descriptors or
// memory): no update then, and nothing written, until it can be read.
UpdateState load_update_state(const UpdateDeps& deps = {});
// Replaces update_state.json (mode 0600, synced) through write_file_atomic: a
// link at the name is replaced, never written through. Throws OsError; the
// old state stays on failure. Removes the temporary files of writers that
// were killed during their write.
void write_update_state(const UpdateState& state, const UpdateDeps& deps = {});
// The replay guard: true for a JSON integer sequence >= 1 that is not below
// the accepted one (a higher one is stored). Logs each refusal; throws
// UpdateError, writing nothing, when the state cannot be read.
bool accept_manifest_sequence(const std::string& environment, const nlohmann::json& sequence,
                              const UpdateDeps& deps = {});

namespace update_detail {
double monotonic(const UpdateDeps& deps);
std::shared_ptr<const TlsClientContext> tls(const UpdateDeps& deps);
void log(const UpdateDeps& deps, const std::string& msg);
std::string data_dir(const UpdateDeps& deps);
// Whether an integer JSON value lies in [lo, hi].
bool integer_in(const nlohmann::json& v, std::uint64_t lo, std::uint64_t hi);
}  // namespace update_detail

}  // namespace tyndle
