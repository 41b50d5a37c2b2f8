#include "platform/script_bridge.h"

#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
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

// A message is this text, then the method's name as a JSON string, then
// `,"args":` and the arguments as a JSON array, then `}`. The bridge's script
// writes it from pieces fixed at injection, so the secret is never part of a
// value that page code could see while it is serialised.
std::string message_head(const std::string& token) {
  std::string head = "{\"token\":\"";
  head.append(token).append("\",\"method\":");
  return head;
}

// A JavaScript string literal (JSON's string syntax is a subset).
std::string js_literal(const std::string& text) { return Json(text).dump(); }

// The script injected at document start into the top frame. Everything it
// uses of the page's globals is taken before any script of the page runs.
std::string bridge_js(const std::string& origin, const std::string& token, const MethodTable& table) {
  std::string heads = "[";
  for (const auto& name : table.names()) {
    std::string head = message_head(token);
    head.append(Json(name).dump()).append(",\"args\":");
    heads.append("[").append(js_literal(name)).append(", ").append(js_literal(head)).append("], ");
  }
  heads += "]";
  return std::string(
             "(function () {\n"
             "  'use strict';\n"
             "  const origin = ") +
         js_literal(origin) + ";\n  const heads = " + heads +
         ";\n"
         "  if (window.top !== window || window.location.origin !== origin) return;\n"
         "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  const handler = handlers && handlers[" +
         js_literal(js::kHandler) +
         "];\n"
         "  if (!handler) return;\n"
         "  const post = handler.postMessage.bind(handler);\n"
         "  const parse = JSON.parse, stringify = JSON.stringify, freeze = Object.freeze;\n"
         "  const define = Object.defineProperty, Err = Error, TErr = TypeError, RErr = RangeError, Ev = Event;\n"
         "  const resolved = Promise.resolve.bind(Promise), rejected = Promise.reject.bind(Promise);\n"
         // JSON.stringify writes a lone surrogate as an escape (and a pair as
         // the character itself), so an escape of the surrogate range after an
         // even run of backslashes is a lone surrogate.
         "  const lone = /(^|[^\\\\])(\\\\\\\\)*\\\\ud[89a-f]/;\n"
         // The engine's serialiser runs out of stack (a RangeError) long
         // before a value nested that deep could be sent; it is the same
         // refusal as the native side's. A cycle is the serialiser's own
         // TypeError, not a value too deep.
         "  const keys = Object.keys;\n"
         "  function deeper(value) {\n"
         "    const stack = [[value, 2]];\n"
         "    while (stack.length > 0) {\n"
         "      const [v, depth] = stack.pop();\n"
         "      if (v === null || typeof v !== 'object') continue;\n"
         "      if (depth > " +
         std::to_string(kMaxDepth) +
         ") return true;\n"
         "      for (const k of keys(v)) stack.push([v[k], depth + 1]);\n"
         "    }\n"
         "    return false;\n"
         "  }\n"
         "  function tooDeep() {\n"
         "    const error = new Err('JSON nested deeper than " +
         std::to_string(kMaxDepth) +
         " levels');\n"
         "    error.name = 'ValueError';\n"
         "    return error;\n"
         "  }\n"
         "  function call(head, args) {\n"
         "    let text;\n"
         "    try { text = stringify(args); } catch (e) {\n"
         "      return rejected(e instanceof RErr && deeper(args) ? tooDeep() : e);\n"
         "    }\n"
         "    if (typeof text !== 'string') return rejected(new TErr('the arguments cannot be sent as JSON'));\n"
         "    if (lone.test(text))\n"
         "      return rejected(new TErr('an argument holds a lone UTF-16 surrogate, which is not text'));\n"
         "    let sent;\n"
         "    try { sent = post(head + text + '}'); } catch (e) { return rejected(e); }\n"
         "    return resolved(sent).then(function (reply) {\n"
         "      const outcome = parse(reply);\n"
         "      if (outcome.ok) return outcome.value;\n"
         "      const error = outcome.error.kind === 'TypeError' ? new TErr(outcome.error.message)\n"
         "                                                      : new Err(outcome.error.message);\n"
         "      error.name = outcome.error.kind;\n"
         "      throw error;\n"
         "    });\n"
         "  }\n"
         "  const api = {};\n"
         "  for (const [name, head] of heads) api[name] = function (...args) { return call(head, args); };\n"
         "  const bridge = {};\n"
         "  bridge[" +
         js_literal(js::kApi) +
         "] = freeze(api);\n"
         "  bridge[" +
         js_literal(js::kReady) +
         "] = true;\n"
         "  define(window, " +
         js_literal(js::kGlobal) +
         ", {value: freeze(bridge), enumerable: true});\n"
         "  const announce = function () { window.dispatchEvent(new Ev(" +
         js_literal(js::kReadyEvent) +
         ")); };\n"
         "  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', announce, {once: "
         "true});\n"
         "  else announce();\n"
         "})();\n";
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

// Hands `text` to the page from the main loop; any thread.
void answer_later(ReplyPtr reply, JSCContext* ctx, std::string text) {
  struct Job {
    ReplyPtr reply;
    JSCContext* ctx;  // one reference, ours
    std::string text;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        answer(job->reply.get(), job->ctx, job->text);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(reply), ctx, std::move(text)},
      [](gpointer p) {
        auto* job = static_cast<Job*>(p);
        g_object_unref(job->ctx);
        delete job;
      });
}

// The arguments of a message whose head was checked. Throws ValueError for
// nesting past the limit and TypeError for text that is not a message.
struct Call {
  std::string method;
  std::vector<Json> args;
};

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

// The reply to one message whose head was checked: the call's outcome, or
// the refusal of a message that is not a call. Fills in `method` once known.
std::string reply_to(const MethodTable& table, std::string_view text, std::string& method) {
  Call call;
  try {
    call = parse_call(text);
  } catch (const ValueError& e) {
    return failure_text("ValueError", e.what());
  } catch (const TypeError& e) {
    return failure_text("TypeError", e.what());
  } catch (const std::exception& e) {
    return failure_text("RuntimeError", e.what());
  }
  method = call.method;
  const Json outcome = tyndle::call_to_result(table, call.method, std::move(call.args));
  // Text from the machine (file names) need not be valid UTF-8.
  return tyndle::json_wire_text(outcome);
}

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using MessageText = std::unique_ptr<gchar, GFreeDeleter>;

// Hands the message to a thread of its own, which parses it, runs the call
// and sends the reply back to the main loop: a large message holds up
// neither the main thread nor other calls.
void start_call(const MethodTable* table, MessageText text, ReplyPtr reply, JSCContext* ctx) {
  auto shared = std::make_shared<ReplyPtr>(std::move(reply));
  auto message = std::make_shared<MessageText>(std::move(text));
  try {
    std::thread([table, message, shared, ctx]() {
      std::string method = "(unparsed)";
      try {
        std::string answer_text = reply_to(*table, message->get(), method);
        message->reset();
        answer_later(std::move(*shared), ctx, std::move(answer_text));
      } catch (const std::exception& e) {
        // Out of memory at most; the page's call then stays pending.
        log_toolkit_warning("bridge call " + method + " lost: " + e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    answer_later(std::move(*shared), ctx, failure_text("RuntimeError", std::string("cannot start call: ") + e.what()));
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
  if (bridge->table == nullptr) return refuse("no bridge");
  if (!is_own_origin(page)) return refuse("foreign origin");
  if (!jsc_value_is_string(value)) return refuse("not a bridge message");
  MessageText text(jsc_value_to_string(value));
  if (text == nullptr || !has_head(text.get(), message_head(bridge_token()))) return refuse("missing secret");

  // Nothing of the message is parsed here, on the main thread.
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  start_call(bridge->table, std::move(text), ReplyPtr(webkit_script_message_reply_ref(reply)), ctx);
  return TRUE;
}

}  // namespace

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
