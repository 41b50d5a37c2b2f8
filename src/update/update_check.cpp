/*
 * Fetches a signed update manifest, checks it and turns this machine's entry into an offer.
 * check() fetches the manifest and its signature within one shared deadline and a byte limit each,
 * verifies the raw bytes against MANIFEST_PUBKEY, parses them, then runs the replay guard: a
 * per-environment sequence kept in a small JSON state file in the data folder. Only after that
 * does it pick the entry for manifest_key(). Every outside dependency (clock, TLS context, log,
 * environment, data folder, file calls) comes from UpdateDeps, with the real system as the
 * fallback when a member is unset.
 */
#include "update/update_check.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/diag_log.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "shell/tls.h"
#include "update/ed25519_verify.h"
#include "update/update_log.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace tyndle {

namespace update_detail {

// Seconds as a double on a monotonic clock; every deadline in this file is an absolute value on
// this same scale.
double monotonic(const UpdateDeps& deps) {
  if (deps.monotonic) return deps.monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const TlsClientContext> tls(const UpdateDeps& deps) { return deps.tls ? deps.tls : ssl_context(); }

void log(const UpdateDeps& deps, const std::string& msg) {
  if (deps.log)
    deps.log(msg);
  else
    tagged_log(UPDATER_TAG, msg);
}

std::string data_dir(const UpdateDeps& deps) { return deps.data_dir.empty() ? tyndle::data_dir() : deps.data_dir; }

// Only JSON integers count: 1.0, strings and booleans give false. A negative signed value fails
// the n >= 0 test before any cast, so -1 never wraps to a huge unsigned number.
bool integer_in(const nlohmann::json& v, std::uint64_t lo, std::uint64_t hi) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n >= lo && n <= hi;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) >= lo && static_cast<std::uint64_t>(n) <= hi;
  }
  return false;
}

}  // namespace update_detail

namespace {

using update_detail::integer_in;

// A state holds at most three short members; a larger file is no state of ours.
constexpr std::size_t kStateLimit = 65536;
// The state is this user's alone, whatever the umask.
constexpr mode_t kStateMode = 0600;

// When uname fails the name is empty, so on a Mac the key becomes just "mac-" and the user agent
// shows an empty machine.
std::string machine_name() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return u.machine;
}

// An injected getenv replaces the environment entirely, even when it returns none.
std::optional<std::string> env_lookup(const UpdateDeps& deps, const std::string& name) {
  if (deps.getenv) return deps.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The manifest as a JSON object. A leading byte-order mark is an error of its
// own: the parser would skip it silently.
nlohmann::json parse_manifest(const std::string& bytes) {
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) throw ValueError("the manifest starts with a UTF-8 byte-order mark");
  if (!valid_utf8(bytes)) throw ValueError("the manifest is not valid UTF-8");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("the manifest is not JSON: ") + e.what());
  }
  if (!doc.is_object()) throw TypeError("the manifest is not a JSON object");
  return doc;
}

// null, false, zero, "", [] and {} all count as absent.
bool is_empty_value(const nlohmann::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // Numbers are compared as doubles, so 0, 0.0 and -0.0 all count as absent.
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

const nlohmann::json* member(const nlohmann::json& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Whether arrays and objects nest deeper than `limit` inside `v`, found
// without recursion: copying such a value for its JSON text would recurse once
// per level and could exhaust the stack.
bool nested_deeper_than(const nlohmann::json& v, int limit) {
  // Depth-first with an explicit stack; the root is depth 0. With limit 2, [[[]]] returns true:
  // the innermost array sits at depth 2 and is still structured.
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&v, 0}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth >= limit) return true;
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// A member the offer needs; its text as given, other values as JSON text.
std::string required_text(const nlohmann::json& entry, const std::string& key) {
  const nlohmann::json* v = member(entry, key);
  if (v == nullptr) throw ValueError("the manifest entry has no " + key);
  // A string member is returned without its quotes; any other value becomes JSON text, so a number
  // 3 gives "3".
  if (v->is_string()) return v->get<std::string>();
  if (nested_deeper_than(*v, kJsonTextMaxDepth))
    throw ValueError("the manifest entry's " + key + " is nested too deeply");
  return json_text(nlohmann::ordered_json(*v));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Surrounding ASCII blanks, such as the final line break of a .sig file, are trimmed before the
// strict decode; blanks inside are left for the decoder.
std::string decode_signature(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_ascii_space(text[b])) ++b;
  while (e > b && is_ascii_space(text[e - 1])) --e;
  auto sig = base64_decode_strict(std::string_view(text).substr(b, e - b));
  if (!sig) throw ValueError("the signature is not base64");
  return *sig;
}

// Only reached after integer_in has passed, so the value is a positive integer of one of the two
// kinds.
std::string sequence_text(const nlohmann::json& v) {
  return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
}

}  // namespace

// Any platform other than "mac" and "win" maps to "linux"; the machine name matters only for
// macOS, e.g. "mac-arm64".
std::string manifest_key_for(const std::string& platform, const std::string& machine) {
  if (platform == "mac") return "mac-" + machine;
  if (platform == "win") return "win64";
  return "linux";
}

std::string manifest_key() { return manifest_key_for(platform_key(), machine_name()); }

// A non-empty TYNDLE_UPDATE_URL wins over everything. Otherwise an empty or missing environment
// falls back to the current one, and an environment absent from UPDATE_BASE_URLS throws.
std::string base_url(const std::optional<std::string>& environment, const UpdateDeps& deps) {
  auto over = env_lookup(deps, "TYNDLE_UPDATE_URL");
  if (over && !over->empty()) return *over;
  std::string env = environment.value_or("");
  if (env.empty()) env = deps.current_env ? deps.current_env() : current_env();
  auto it = UPDATE_BASE_URLS.find(env);
  if (it == UPDATE_BASE_URLS.end()) throw ValueError("no update channel for the build environment " + env);
  return it->second;
}

void set_response_timeout(HttpResponse& response, double timeout) {
  // About 31 years: longer than any wait, and the milliseconds still fit.
  constexpr double kLongestTimeoutMs = 1e12;
  // Negative seconds become 0 and fractions round up: 0.0004 s gives 0.4 ms, then 1 ms, so a short
  // positive wait never becomes zero.
  const double ms = std::ceil(std::max(timeout, 0.0) * 1000.0);
  response.set_timeout(std::chrono::milliseconds(static_cast<long long>(std::min(ms, kLongestTimeoutMs))));
}

// `deadline` is absolute monotonic time for the whole fetch; `idle_timeout` caps each single wait.
// Each wait is the smaller of the two.
std::string fetch_limited(const std::string& url, const std::string& ua, std::uint64_t byte_limit, double deadline,
                          double idle_timeout, const UpdateDeps& deps) {
  const auto past_deadline = [] { return UpdateError("update fetch exceeded its total deadline"); };
  double remaining = deadline - update_detail::monotonic(deps);
  // Checked before connecting, so a second fetch that starts after the shared budget is spent
  // throws at once.
  if (remaining <= 0) throw past_deadline();
  GetRequest request;
  request.url = url;
  request.headers = {"User-Agent: " + ua};
  request.timeout =
      std::chrono::milliseconds(static_cast<long long>(std::ceil(std::min(idle_timeout, remaining) * 1000.0)));
  // However the server paces the head, it cannot outlast the budget.
  request.head_deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::duration<double>(remaining));
  auto response = http_get(request, *update_detail::tls(deps));

  std::string body;
  for (;;) {
    remaining = deadline - update_detail::monotonic(deps);
    if (remaining <= 0) throw past_deadline();
    set_response_timeout(*response, std::min(idle_timeout, remaining));
    // Asks for at most one byte past the limit, enough to tell an oversized body from one of
    // exactly the limit. With limit 10 and 8 bytes held, want is 3: reading all 3 makes 11 and
    // throws. The body never exceeds the limit here, so the subtraction cannot wrap.
    const std::size_t want = std::min<std::uint64_t>(kFetchChunk, byte_limit + 1 - body.size());
    std::string piece = response->read(want);
    // A read may block up to its timeout, so the deadline is checked again before the piece is
    // used.
    if (update_detail::monotonic(deps) > deadline) throw past_deadline();
    // An empty read marks the end of the body.
    if (piece.empty()) return body;
    body += piece;
    if (body.size() > byte_limit)
      throw UpdateError("update fetch exceeded its " + std::to_string(byte_limit) + "-byte limit");
  }
}

std::string update_state_path(const UpdateDeps& deps) { return update_detail::data_dir(deps) + "/update_state.json"; }

UpdateState load_update_state(const UpdateDeps& deps) {
  const std::string path = update_state_path(deps);
  DataFileText file;
  try {
    file = read_data_file(path, kStateLimit, deps.files);
  } catch (const std::bad_alloc&) {
    file.status = DataFileStatus::Failed;
    file.error = ENOMEM;
  }
  // A state that is there but cannot be read now may hold a higher sequence
  // than any manifest this start sees: reading it as empty would lower the
  // replay guard for good.
  if (file.status == DataFileStatus::Failed)
    throw UpdateError("cannot read the update state (" + std::string(OsError(file.error, "", path).what()) +
                      ") \xE2\x80\x94 no update until it can be read");
  // A link, a FIFO or a file past the cap counts as no state, like a damaged one.
  const std::string& text = file.text;
  if (file.status != DataFileStatus::Ok || !valid_utf8(text) || text.compare(0, 3, "\xEF\xBB\xBF") == 0) return {};
  // Parsing without exceptions yields a discarded value, which is not an object and so gives an
  // empty state.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return {};
  UpdateState state;
  for (const auto& [key, value] : doc.items()) {
    // One unknown key or one value that is not a positive integer discards the whole state, not
    // just that member.
    if (key != "dev" && key != "stage" && key != "prod") return {};
    if (!integer_in(value, 1, UINT64_MAX)) return {};
    state[key] = value.get<std::uint64_t>();
  }
  return state;
}

void write_update_state(const UpdateState& state, const UpdateDeps& deps) {
  const std::string dir = update_detail::data_dir(deps);
  // The folder is made owner-only before the state file is written into it.
  make_dirs(dir, 0700);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, value] : state) doc[key] = value;  // std::map: keys sorted
  const std::string path = update_state_path(deps);
  // The state guards against replays: on the disk before it replaces the old
  // one, so that a power loss keeps one of the two.
  write_file_atomic(path, json_text(doc), {.mode = kStateMode, .sync = true});
  // A process killed during its write left its temporary file behind.
  remove_stale_temporary_files(path);
}

// Equal sequences are accepted without a write; only a higher one is stored. With 7 stored, 6 is
// refused, 7 accepted as is, and 8 accepted after 8 is written. An unreadable state throws out of
// here instead of returning false.
bool accept_manifest_sequence(const std::string& environment, const nlohmann::json& sequence, const UpdateDeps& deps) {
  if (!integer_in(sequence, 1, UINT64_MAX)) {
    update_detail::log(deps, "update manifest has an invalid or missing sequence — refusing");
    return false;
  }
  const auto seq = sequence.get<std::uint64_t>();
  UpdateState state = load_update_state(deps);
  auto previous = state.find(environment);
  if (previous != state.end() && seq < previous->second) {
    update_detail::log(deps, "update manifest sequence " + sequence_text(sequence) +
                                 " is older than accepted sequence " + std::to_string(previous->second) + " for " +
                                 environment + " — refusing replay");
    return false;
  }
  if (previous == state.end() || seq > previous->second) {
    state[environment] = seq;
    write_update_state(state, deps);
  }
  return true;
}

std::optional<UpdateOffer> check(const std::string& version, const UpdateDeps& deps) {
  const std::string environment = deps.current_env ? deps.current_env() : current_env();
  const std::string base = base_url(environment, deps);
  const std::string ua = "Tyndle/" + version + " (" + platform_key() + "; " + machine_name() + ")";
  // One deadline covers the manifest and the signature together.
  const double deadline = update_detail::monotonic(deps) + deps.check_timeout;
  const std::string manifest_url = base + "/" + MANIFEST_NAME;

  // A failure to fetch the manifest throws to the caller. A failure of the signature is logged and
  // counts as no update.
  const std::string manifest = fetch_limited(manifest_url, ua, MAX_MANIFEST_BYTES, deadline, deps.check_timeout, deps);
  std::string signature;
  try {
    signature = decode_signature(
        fetch_limited(manifest_url + ".sig", ua, MAX_SIGNATURE_BYTES, deadline, deps.check_timeout, deps));
  } catch (const std::exception& e) {
    update_detail::log(
        deps, "update manifest signature could not be fetched/decoded (" + error_repr(e) + ") — treating as no update");
    return std::nullopt;
  }
  // The signature covers the raw bytes, so the parse errors below can only come from signed
  // content.
  if (!verify(MANIFEST_PUBKEY, manifest, signature)) {
    update_detail::log(deps, "update manifest signature INVALID — refusing (possible tampered/unsigned manifest)");
    return std::nullopt;
  }

  const nlohmann::json doc = parse_manifest(manifest);
  const nlohmann::json* sequence = member(doc, "sequence");
  // The sequence is recorded before the platform entry is examined, so a signed manifest with no
  // entry for this machine still raises the guard.
  if (!accept_manifest_sequence(environment, sequence ? *sequence : nlohmann::json(), deps)) return std::nullopt;

  const nlohmann::json* platforms = member(doc, "platforms");
  // Absent or empty platforms means no offer; a non-empty value that is not an object throws.
  if (platforms == nullptr || is_empty_value(*platforms)) return std::nullopt;
  if (!platforms->is_object()) throw TypeError("the manifest's platforms is not an object");
  const nlohmann::json* entry = member(*platforms, manifest_key());
  if (entry == nullptr || is_empty_value(*entry)) return std::nullopt;
  if (!entry->is_object()) throw TypeError("the manifest's entry for this machine is not an object");

  const nlohmann::json* size = member(*entry, "size");
  // Size must be a JSON integer from 1 to MAX_ARTIFACT_BYTES; anything else is logged and gives no
  // offer.
  if (size == nullptr || !integer_in(*size, 1, static_cast<std::uint64_t>(MAX_ARTIFACT_BYTES))) {
    update_detail::log(deps, "update manifest artifact size is invalid or exceeds the safety limit");
    return std::nullopt;
  }
  const nlohmann::json* entry_version = member(*entry, "version");
  // Only an exact string match with the running version suppresses the offer; no ordering is
  // applied, so any other version string, even an older one, is offered.
  if (entry_version != nullptr && entry_version->is_string() && entry_version->get<std::string>() == version)
    return std::nullopt;

  UpdateOffer offer;
  offer.version = required_text(*entry, "version");
  // The file member is joined to the base URL with a slash, as given.
  offer.url = base + "/" + required_text(*entry, "file");
  offer.sha256 = required_text(*entry, "sha256");
  offer.size = static_cast<std::int64_t>(size->get<std::uint64_t>());
  return offer;
}

}  // namespace tyndle
