#include "platform/script_bridge.h"

#include <sys/random.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "platform/bundle_server.h"
#include "util/errors.h"
#include "util/json.h"

namespace tyndle {

namespace {

using tyndle::Json;
using tyndle::MethodTable;

constexpr const char* kLogDomain = "Tyndle";

// The deepest nesting of a message, the message object counting as level 1.
constexpr int kMaxDepth = tyndle::kJsonDepthLimit;

// The page-facing names of the bridge, all in one place. docs/bridge.md
// describes them for the people who build the web interface.
namespace js {
constexpr const char* kGlobal = "tyndle";           // window.tyndle
constexpr const char* kApi = "api";                 // window.tyndle.api.<method>(...)
constexpr const char* kReady = "ready";             // window.tyndle.ready
constexpr const char* kReadyEvent = "tyndleready";  // dispatched on window
constexpr const char* kHandler = "tyndle";          // the script message handler
}  // namespace js

// A message is this prefix, then its document's id (kDocumentIdChars lower
// case hex digits) and `",`, then either kHelloTail or kCallTail followed by
// the method's name as a JSON string, `,"args":`, the arguments as a JSON
// array and `}`. The bridge's script writes it from pieces fixed at
// injection, so the secret is never part of a value that page code could see
// while it is serialised.
std::string message_prefix(const std::string& token) { return "{\"token\":\"" + token + "\",\"document\":\""; }
constexpr std::size_t kDocumentIdChars = 32;
constexpr std::string_view kHelloTail = "\"hello\":true}";
constexpr std::string_view kCallTail = "\"method\":";

// A JavaScript string literal (JSON's string syntax is a subset).
std::string js_literal(const std::string& text) { return Json(text).dump(); }

// The script injected at document start into the top frame. Everything it
// uses of the page's globals is taken before any script of the page runs.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  const origin = $ORIGIN, heads = $HEADS;
  if (window.top !== window || window.location.origin !== origin) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[$HANDLER];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse, stringify = JSON.stringify, freeze = Object.freeze, keys = Object.keys;
  const define = Object.defineProperty, Err = Error, TErr = TypeError, RErr = RangeError, Ev = Event;
  const Prom = Promise, resolved = Promise.resolve.bind(Promise), rejected = Promise.reject.bind(Promise);
  const find = Function.prototype.call.bind(String.prototype.indexOf);
  // This document's name, in its first message and in every call: the native
  // side answers only the document that the window shows now.
  const id = new Uint8Array(16);
  crypto.getRandomValues(id);
  let opening = $PREFIX;
  for (let i = 0; i < id.length; i++) opening += (id[i] < 16 ? '0' : '') + id[i].toString(16);
  opening += '",';
  try { resolved(post(opening + '"hello":true}')).then(undefined, function () {}); } catch (e) {}
  // JSON.stringify writes a lone surrogate as an escape (and a pair as the
  // character itself), so an escape of the surrogate range after an even run
  // of backslashes is a lone surrogate. Only a text with such an escape is
  // searched with the pattern.
  const lone = /(^|[^\\])(\\\\)*\\ud[89a-f]/;
  // The engine's serialiser runs out of stack (a RangeError) long before a
  // value nested that deep could be sent; it is the same refusal as the
  // native side's. A cycle is the serialiser's own TypeError, not a value too
  // deep.
  function deeper(value) {
    const stack = [[value, 2]];
    while (stack.length > 0) {
      const [v, depth] = stack.pop();
      if (v === null || typeof v !== 'object') continue;
      if (depth > $MAX_DEPTH) return true;
      for (const k of keys(v)) stack.push([v[k], depth + 1]);
    }
    return false;
  }
  function tooDeep() {
    const error = new Err('JSON nested deeper than $MAX_DEPTH levels');
    error.name = 'ValueError';
    return error;
  }
  function tooLarge(length) {
    const error = new Err('a bridge message of ' + length + ' characters is over the limit of 16 MiB ($MAX_CHARS characters)');
    error.name = 'ValueError';
    return error;
  }
  function call(head, args) {
    let text;
    try { text = stringify(args); } catch (e) {
      return rejected(e instanceof RErr && deeper(args) ? tooDeep() : e);
    }
    if (typeof text !== 'string') return rejected(new TErr('the arguments cannot be sent as JSON'));
    const length = head.length + text.length + 1;
    if (length > $MAX_CHARS) return rejected(tooLarge(length));
    if (find(text, '\\ud') !== -1 && lone.test(text))
      return rejected(new TErr('an argument holds a lone UTF-16 surrogate, which is not text'));
    let sent;
    try { sent = post(head + text + '}'); } catch (e) { return rejected(e); }
    return resolved(sent).then(function (reply) {
      // No text: the reply was dropped, as it is for a document that the
      // window no longer shows. Such a call never settles.
      if (typeof reply !== 'string') return new Prom(function () {});
      const outcome = parse(reply);
      if (outcome.ok) return outcome.value;
      const error = outcome.error.kind === 'TypeError' ? new TErr(outcome.error.message)
                                                      : new Err(outcome.error.message);
      error.name = outcome.error.kind;
      throw error;
    });
  }
  const api = {};
  for (const [name, tail] of heads) {
    const head = opening + tail;
    api[name] = function (...args) { return call(head, args); };
  }
  const bridge = {};
  bridge[$API] = freeze(api);
  bridge[$READY] = true;
  define(window, $GLOBAL, {value: freeze(bridge), enumerable: true});
  const announce = function () { window.dispatchEvent(new Ev($READY_EVENT)); };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', announce, {once: true});
  else announce();
})();
)JS";

// `text` with each $NAME replaced by its value; values are not searched again.
std::string fill(std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '$') {
      std::size_t end = i + 1;
      while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
      const auto found = values.find(text.substr(i + 1, end - i - 1));
      if (found != values.end()) {
        out += found->second;
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string bridge_js(const std::string& origin, const std::string& token, const MethodTable& table) {
  std::string heads = "[";
  for (const auto& name : table.names()) {
    const std::string tail = std::string(kCallTail) + Json(name).dump() + ",\"args\":";
    heads.append("[").append(js_literal(name)).append(", ").append(js_literal(tail)).append("], ");
  }
  heads += "]";
  return fill(kBridgeScript, {{"ORIGIN", js_literal(origin)},
                              {"HEADS", heads},
                              {"PREFIX", js_literal(message_prefix(token))},
                              {"HANDLER", js_literal(js::kHandler)},
                              {"MAX_DEPTH", std::to_string(kMaxDepth)},
                              {"MAX_CHARS", std::to_string(kMaxBridgeMessageChars)},
                              {"API", js_literal(js::kApi)},
                              {"READY", js_literal(js::kReady)},
                              {"GLOBAL", js_literal(js::kGlobal)},
                              {"READY_EVENT", js_literal(js::kReadyEvent)}});
}

std::string random_token() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for the bridge secret");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

const std::string& bridge_token() {
  static const std::string token = random_token();
  return token;
}

// Compares every byte whatever the first difference, so timing tells nothing.
bool has_head(std::string_view text, const std::string& head) {
  if (text.size() < head.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < head.size(); ++i) diff |= static_cast<unsigned char>(text[i] ^ head[i]);
  return diff == 0;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What the main thread reads of a message: whose it is and what kind.
struct MessageHead {
  std::string_view document;
  bool hello = false;
};

// Nullopt unless the text is a message of the bridge's script.
std::optional<MessageHead> read_head(std::string_view text) {
  static const std::string prefix = message_prefix(bridge_token());
  if (!has_head(text, prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.size() < kDocumentIdChars + 2) return std::nullopt;
  const std::string_view document = text.substr(0, kDocumentIdChars);
  if (!is_lower_hex(document) || text.substr(kDocumentIdChars, 2) != "\",") return std::nullopt;
  text.remove_prefix(kDocumentIdChars + 2);
  if (text == kHelloTail) return MessageHead{document, true};
  if (text.starts_with(kCallTail)) return MessageHead{document, false};
  return std::nullopt;
}

struct ReplyDeleter {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyDeleter>;

// Fulfils the page's postMessage with `text`; main thread.
void answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
  g_autoptr(JSCValue) value = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
}

std::string failure_text(const char* kind, const std::string& message) {
  return Json{{"ok", false}, {"error", {{"kind", kind}, {"message", message}}}}.dump(-1, ' ', false,
                                                                                     Json::error_handler_t::replace);
}

std::string too_large(double length) {
  return "a bridge message of " + std::to_string(static_cast<long long>(length)) +
         " characters is over the limit of 16 MiB (" + std::to_string(kMaxBridgeMessageChars) + " characters)";
}

// Hands `text` to the page from the main loop; any thread. Nothing is handed
// once `stop` is requested: the document that asked is no longer shown.
void answer_later(ReplyPtr reply, JSCContext* ctx, std::string text, std::stop_token stop) {
  struct Job {
    ReplyPtr reply;
    JSCContext* ctx;  // one reference, ours
    std::string text;
    std::stop_token stop;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        if (!job->stop.stop_requested()) answer(job->reply.get(), job->ctx, job->text);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(reply), ctx, std::move(text), std::move(stop)},
      [](gpointer p) {
        auto* job = static_cast<Job*>(p);
        g_object_unref(job->ctx);
        delete job;
      });
}

// The arguments of a message whose head was checked.
struct Call {
  std::string method;
  std::vector<Json> args;
};

// Throws ValueError for nesting past the limit and TypeError for text that
// is not a call.
Call parse_call(std::string_view text) {
  Json message;
  try {
    message = tyndle::parse_json_limited(text);
  } catch (const tyndle::JsonTooDeep&) {
    throw;
  } catch (const ValueError& e) {
    // Our script sends only JSON.stringify's text, whose one invalid form is
    // an escaped lone surrogate.
    const std::string what = e.what();
    if (what.find("surrogate") != std::string::npos)
      throw TypeError("an argument holds a lone UTF-16 surrogate, which is not text");
    throw TypeError("the bridge message is not JSON: " + what);
  }
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string() ||
      !message.contains("args") || !message["args"].is_array())
    throw TypeError("the bridge message is malformed");
  Call call;
  call.method = message["method"].get<std::string>();
  call.args.assign(std::make_move_iterator(message["args"].begin()), std::make_move_iterator(message["args"].end()));
  return call;
}

// The call, or the reply's text that refuses a message that is not one.
std::variant<Call, std::string> read_call(std::string_view text) {
  try {
    return parse_call(text);
  } catch (const ValueError& e) {
    return failure_text("ValueError", e.what());
  } catch (const TypeError& e) {
    return failure_text("TypeError", e.what());
  } catch (const std::exception& e) {
    return failure_text("RuntimeError", e.what());
  }
}

std::string run_call(const MethodTable& table, Call call, std::stop_token stop) {
  const Json outcome = tyndle::call_to_result(table, call.method, std::move(call.args), std::move(stop));
  // Text from the machine (file names) need not be valid UTF-8.
  return tyndle::json_wire_text(outcome);
}

// Calls whose thread runs, in every window of the process. Only the main
// thread adds to it, so a check there holds until it adds.
std::atomic<int> g_calls_in_flight{0};

struct InFlight {
  InFlight() { g_calls_in_flight.fetch_add(1); }
  ~InFlight() { g_calls_in_flight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Hands the message to a thread of its own, which parses it, runs the call
// and sends the reply back to the main loop: a large message holds up
// neither the main thread nor other calls.
void start_call(const MethodTable* table, detail::ScriptText text, ReplyPtr reply, JSCContext* ctx,
                std::stop_token stop) {
  auto shared = std::make_shared<ReplyPtr>(std::move(reply));
  auto message = std::make_shared<detail::ScriptText>(std::move(text));
  auto counted = std::make_shared<InFlight>();
  try {
    std::thread([table, message, shared, ctx, stop, counted]() mutable {
      std::string method = "(unparsed)";
      try {
        std::variant<Call, std::string> call = read_call(detail::text_of(*message));
        message->reset();
        std::string answer_text;
        if (auto* refusal = std::get_if<std::string>(&call)) {
          answer_text = std::move(*refusal);
        } else {
          method = std::get<Call>(call).method;
          answer_text = run_call(*table, std::move(std::get<Call>(call)), stop);
        }
        answer_later(std::move(*shared), ctx, std::move(answer_text), std::move(stop));
      } catch (const std::exception& e) {
        // Out of memory at most; the page's call then stays pending.
        log_toolkit_warning("bridge call " + method + " lost: " + e.what());
      }
      counted.reset();
    }).detach();
  } catch (const std::exception& e) {
    counted.reset();
    answer_later(std::move(*shared), ctx, failure_text("RuntimeError", std::string("cannot start call: ") + e.what()),
                 std::move(stop));
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<ScriptBridge*>(data);
  const char* page = bridge->view ? webkit_web_view_get_uri(bridge->view) : nullptr;
  auto refuse = [&](const std::string& why) {
    log_toolkit_warning("bridge message refused (" + why + ") from " + (page ? page : "no page"));
    webkit_script_message_reply_return_error_message(reply, "bridge call refused");
    return TRUE;
  };
  JSCContext* ctx = jsc_value_get_context(value);
  if (bridge->table == nullptr) return refuse("no bridge");
  if (!is_own_origin(page)) return refuse("foreign origin");
  if (!jsc_value_is_string(value)) return refuse("not a bridge message");
  // WebKit has carried the text over already; its length costs nothing to
  // read, while the copy to UTF-8 below costs the main thread about 8 ms a MB.
  const std::optional<double> length = detail::script_text_length(value);
  if (!length) return refuse("not a bridge message");
  if (*length > static_cast<double>(kMaxBridgeMessageChars)) {
    log_toolkit_warning("bridge message refused (" + too_large(*length) + ") from " + (page ? page : "no page"));
    answer(reply, ctx, failure_text("ValueError", too_large(*length)));
    return TRUE;
  }
  detail::ScriptText text = detail::script_text(value);
  const std::optional<MessageHead> head = text ? read_head(detail::text_of(text)) : std::nullopt;
  if (!head) return refuse("missing secret");
  if (head->hello) {
    bridge->documents.hello(head->document);
    answer(reply, ctx, "null");
    return TRUE;
  }
  if (!bridge->documents.is_live(head->document)) return refuse("from a page no longer shown");
  if (g_calls_in_flight.load() >= kMaxBridgeCallsInFlight) {
    answer(reply, ctx,
           failure_text("RuntimeError", "too many bridge calls at once: " + std::to_string(kMaxBridgeCallsInFlight) +
                                            " are still running, so this call was refused"));
    return TRUE;
  }
  // Nothing of the message is parsed here, on the main thread.
  start_call(bridge->table, std::move(text), ReplyPtr(webkit_script_message_reply_ref(reply)),
             JSC_CONTEXT(g_object_ref(ctx)), bridge->documents.stop_token());
  return TRUE;
}

}  // namespace

void DocumentGate::load_started() { hello_since_start_ = false; }

void DocumentGate::load_committed() {
  if (!hello_since_start_) retire();
}

void DocumentGate::hello(std::string_view document) {
  hello_since_start_ = true;
  if (document == live_) return;
  retire();
  live_ = document;
}

void DocumentGate::view_gone() { retire(); }

bool DocumentGate::is_live(std::string_view document) const { return !live_.empty() && document == live_; }

void DocumentGate::retire() {
  stop_.request_stop();
  stop_ = std::stop_source();
  live_.clear();
}

namespace detail {

std::optional<double> script_text_length(JSCValue* value) {
  JSCContext* ctx = jsc_value_get_context(value);
  g_autoptr(JSCValue) length_of = jsc_context_evaluate(ctx, "(s) => s.length", -1);
  if (length_of == nullptr || !jsc_value_is_function(length_of)) return std::nullopt;
  g_autoptr(JSCValue) length = jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (jsc_context_get_exception(ctx) != nullptr) {
    jsc_context_clear_exception(ctx);
    return std::nullopt;
  }
  if (length == nullptr || !jsc_value_is_number(length)) return std::nullopt;
  const double n = jsc_value_to_double(length);
  if (!std::isfinite(n) || n < 0) return std::nullopt;
  return n;
}

ScriptText script_text(JSCValue* value) { return ScriptText(jsc_value_to_string_as_bytes(value)); }

std::string_view text_of(const ScriptText& text) {
  if (!text) return {};
  gsize size = 0;
  const void* data = g_bytes_get_data(text.get(), &size);
  return {static_cast<const char*>(data), size};
}

std::string reply_to(const MethodTable& table, std::string_view text) {
  std::variant<Call, std::string> call = read_call(text);
  if (auto* refusal = std::get_if<std::string>(&call)) return std::move(*refusal);
  return run_call(table, std::move(std::get<Call>(call)), {});
}

}  // namespace detail

void log_toolkit_warning(const std::string& message) { g_log(kLogDomain, G_LOG_LEVEL_WARNING, "%s", message.c_str()); }

bool is_own_origin(const char* uri) {
  if (uri == nullptr) return false;
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  return scheme != nullptr && g_ascii_strcasecmp(scheme, "http") == 0 && host != nullptr &&
         std::string(host) == "127.0.0.1" && g_uri_get_port(parsed) == process_bundle_server().port() &&
         g_uri_get_userinfo(parsed) == nullptr;
}

void install_script_bridge(WebKitUserContentManager* content, ScriptBridge* bridge) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, js::kHandler, nullptr))
    throw std::runtime_error("cannot register the script bridge");
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + js::kHandler).c_str(),
                   G_CALLBACK(on_script_message), bridge);
  const std::string source = bridge_js(process_bundle_server().origin(), bridge_token(), *bridge->table);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace tyndle
