#include "platform/http_client_curl.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "util/atomic_file.h"
#include "util/basics.h"
#include "util/errors.h"

namespace tyndle {

// ---------------------------------------------------------------- TLS context

std::shared_ptr<const TlsClientContext> TlsClientContext::from_file(const std::string& ca_bundle_path) {
  std::string pem;
  try {
    pem = read_file(ca_bundle_path);
  } catch (const OsError& e) {
    throw OsError(e.code(), "cannot load the CA bundle", ca_bundle_path);
  }

  int count = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw std::bad_alloc();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos != nullptr) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
      if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++count;
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  if (count == 0) throw ValueError("cannot load the CA bundle: it holds no certificate: " + ca_bundle_path);
  return std::make_shared<const TlsClientContext>(ca_bundle_path, std::move(pem), count);
}

// ------------------------------------------------------------------ HTTP PUT

namespace {

// The longest one wait inside libcurl lasts before our loop looks again at
// what libcurl cannot see: a cancel (PUT) or a deadline (GET). A cancel is
// seen within a tenth of a second even while the peer reads nothing.
constexpr int kPollSliceMs = 100;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl could not be initialised");
  });
}

struct Transfer {
  const PutRequest* req;
  std::uint64_t sent = 0;
  bool body_done = false;
  bool aborted = false;
  std::exception_ptr body_error;
  // the response as far as it came
  int status = 0;
  std::string reason;
  bool answered = false;
  bool stopped_reading = false;
  // The time limit: how long since a byte last moved either way.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t last_up = 0, last_down = 0;
  bool timed_out = false;

  bool body_complete() const { return sent == req->content_length && !body_error; }
  void moved() { last_progress = std::chrono::steady_clock::now(); }
  bool should_abort() {
    if (!body_done && req->abort_sending && req->abort_sending()) aborted = true;
    if (!aborted && std::chrono::steady_clock::now() - last_progress > req->io_timeout) timed_out = true;
    return aborted || timed_out;
  }
};

size_t on_read(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  size_t got = 0;
  try {
    got = t->req->body(buf, n);
    if (got > n) throw Error("request body source overran its buffer");
    if (got == 0 && t->sent != t->req->content_length)
      throw Error("request body ended after " + std::to_string(t->sent) + " of " +
                  std::to_string(t->req->content_length) + " bytes");
    if (got > t->req->content_length - t->sent) throw Error("request body longer than its Content-Length");
  } catch (...) {
    t->body_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  t->sent += got;
  if (got == 0) t->body_done = true;
  t->moved();
  return got;
}

size_t on_header(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  std::string_view line(buf, n);
  t->moved();
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 403 Forbidden": a new response (an interim one comes first
    // when the server sends "100 Continue" of its own accord).
    t->answered = false;
    t->status = 0;
    t->reason.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      auto [p, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
      if (ec == std::errc() && p == line.data() + sp + 4) t->status = code;
      std::string_view rest = line.substr(sp + 4);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ' || rest.back() == '\t'))
        rest.remove_suffix(1);
      t->reason.assign(rest);
    }
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->answered = true;
    // The status is all we need; the answer's body is never waited for.
    if (t->body_complete()) {
      t->stopped_reading = true;
      return 0;
    }
  }
  return n;
}

size_t on_write(char*, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  // The answer's body is of no use; once ours is out, stop at its first byte.
  if (t->body_complete() && t->answered) {
    t->stopped_reading = true;
    return 0;
  }
  return size * nitems;
}

int on_progress(void* userdata, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(userdata);
  if (up != t->last_up || down != t->last_down) {
    t->last_up = up;
    t->last_down = down;
    t->moved();
  }
  return t->should_abort() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

template <class T>
void setopt(CURL* e, CURLoption opt, T value) {
  const CURLcode rc = curl_easy_setopt(e, opt, value);
  if (rc != CURLE_OK) throw Error(std::string("libcurl refused an option: ") + curl_easy_strerror(rc));
}

// Trust: exactly the bundle read when the context was built. The blob wins
// over CAINFO inside libcurl; CAINFO still names the same file so that the
// bundle compiled into libcurl can never stand in, and CAPATH is cleared so
// that the system's folder of certificates is not consulted either. The same
// holds for an https proxy.
void apply_trust(CURL* e, const TlsClientContext& tls) {
  curl_blob blob{const_cast<char*>(tls.pem().data()), tls.pem().size(), CURL_BLOB_COPY};
  setopt(e, CURLOPT_CAINFO, tls.ca_bundle_path().c_str());
  setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  setopt(e, CURLOPT_PROXY_CAINFO, tls.ca_bundle_path().c_str());
  setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  setopt(e, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  setopt(e, CURLOPT_SSL_OPTIONS, 0L);
}

}  // namespace

PutResult http_put(const PutRequest& request, const TlsClientContext& tls) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw Error("libcurl could not create a transfer");
  CURL* e = easy.get();

  Transfer t;
  t.req = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The body's length is ours to state: libcurl is told nothing of it, so it
  // asks the source until the source reports the end, and the header below
  // goes out as given. The empty "Transfer-Encoding:" keeps chunked coding
  // off, the empty "Expect:" keeps libcurl from waiting for "100 Continue".
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& h) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l == nullptr) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(l);
  };
  for (const auto& h : request.headers) add_header(h);
  add_header("Content-Length: " + std::to_string(request.content_length));
  add_header("Transfer-Encoding:");
  add_header("Expect:");

  const long io_timeout = static_cast<long>(request.io_timeout.count());
  setopt(e, CURLOPT_URL, request.url.c_str());
  setopt(e, CURLOPT_PATH_AS_IS, 1L);
  setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  setopt(e, CURLOPT_NOSIGNAL, 1L);
  setopt(e, CURLOPT_UPLOAD, 1L);
  setopt(e, CURLOPT_HTTPHEADER, headers.get());
  setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request.buffer_size));
  setopt(e, CURLOPT_READFUNCTION, &on_read);
  setopt(e, CURLOPT_READDATA, &t);
  setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  setopt(e, CURLOPT_HEADERDATA, &t);
  setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  setopt(e, CURLOPT_WRITEDATA, &t);
  setopt(e, CURLOPT_NOPROGRESS, 0L);
  setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  setopt(e, CURLOPT_XFERINFODATA, &t);
  setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Each blocking step gets io_timeout: connecting here, and below any
  // stretch in which not one byte moves either way (a stalled send, a slow
  // answer); there is no limit on the whole transfer.
  setopt(e, CURLOPT_CONNECTTIMEOUT, io_timeout);

  apply_trust(e, tls);

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) throw Error("libcurl could not start a transfer");

  // Our own loop rather than curl_easy_perform, so that a cancel is seen
  // within kPollSliceMs even while the peer reads nothing.
  CURLcode rc = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (t.should_abort()) break;
    curl_multi_poll(multi.get(), nullptr, 0, kPollSliceMs, nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  PutResult out;
  out.body_bytes_sent = t.sent;
  out.aborted = t.aborted;
  out.body_error = t.body_error;
  if (t.aborted || t.body_error) return out;
  if (t.answered && (t.body_complete() || t.status < 200 || t.status > 299)) {
    // Whatever went wrong after the status line concerns only the answer's
    // body, which is not read.
    out.answered = true;
    out.status = t.status;
    out.reason = t.reason;
    return out;
  }
  if (t.answered) {
    // A success that came before the whole body went out proves nothing.
    out.error = "the server answered " + std::to_string(t.status) + " before the request body was complete";
    return out;
  }
  if (t.timed_out) {
    out.error = "timed out: nothing moved for " + std::to_string(io_timeout) + " seconds";
    return out;
  }
  if (rc == CURLE_OK) rc = CURLE_RECV_ERROR;  // ended without a status line
  out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return out;
}

// ------------------------------------------------------------------ HTTP GET

namespace {

// How many body bytes may wait unread before the transfer pauses: before
// the first read, and at the least for any read (a small read would
// otherwise pause the transfer at every block libcurl hands over).
constexpr std::size_t kHeldBeforeFirstRead = 64 * 1024;
constexpr std::size_t kFewestHeldBytes = 16 * 1024;

// Redirects a GET follows, each to https only.
constexpr long kMaxRedirects = 5;

}  // namespace

struct HttpResponse::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::chrono::milliseconds timeout = kDefaultGetTimeout;

  // The current response's head; a redirect starts a new one.
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;
  std::optional<std::chrono::steady_clock::time_point> hard_limit;  // until the head is done
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // Body bytes received and not yet read. Once more than `want` wait here
  // the transfer is paused, so memory stays bounded by about one read.
  std::string pending;
  std::size_t want = kHeldBeforeFirstRead;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

namespace {

std::string trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return std::string(v);
}

bool is_redirect(int status) { return status >= 300 && status <= 399; }

constexpr std::size_t kMaxHeaderLines = 100;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

size_t on_get_header(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* s = static_cast<HttpResponse::State*>(userdata);
  const size_t n = size * nitems;
  std::string_view line(buf, n);
  s->last_activity = std::chrono::steady_clock::now();
  s->head_bytes += n;
  if (s->head_bytes > kMaxHeadBytes || s->fields.size() >= kMaxHeaderLines) {
    s->head_too_large = true;
    return 0;  // ends the transfer
  }
  if (line.substr(0, 5) == "HTTP/") {
    s->status = 0;
    s->reason.clear();
    s->fields.clear();
    s->head_bytes = n;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      auto [p, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
      if (ec == std::errc() && p == line.data() + sp + 4) s->status = code;
      s->reason = trim(line.substr(sp + 4));
    }
  } else if (line == "\r\n" || line == "\n") {
    // A redirect's head is complete only if it is the last one: that shows
    // by its body arriving or the transfer ending.
    if (s->status >= 200 && !is_redirect(s->status)) s->head_done = true;
  } else {
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      s->fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

size_t on_get_body(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* s = static_cast<HttpResponse::State*>(userdata);
  const size_t n = size * nitems;
  s->last_activity = std::chrono::steady_clock::now();
  if (s->status >= 200) s->head_done = true;
  if (!s->pending.empty() && s->pending.size() + n > s->want) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and hands them over again
  }
  s->pending.append(buf, n);
  return n;
}

// Drives the transfer until `ready` holds or the transfer ends; throws
// HttpTimeoutError when nothing moved for the state's timeout.
template <class Ready>
void pump(HttpResponse::State& s, Ready ready) {
  while (!ready() && !s.done) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(s.multi, &running);
    if (mc != CURLM_OK) throw NetworkError(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.easy) {
        s.done = true;
        s.result = msg->data.result;
      }
    }
    if (ready() || s.done) break;
    const auto now = std::chrono::steady_clock::now();
    const auto waited = now - s.last_activity;
    if (waited >= s.timeout)
      throw HttpTimeoutError("timed out: no answer within " + std::to_string(s.timeout.count()) + " ms");
    if (s.hard_limit && now >= *s.hard_limit) throw HttpTimeoutError("timed out: the response head came too slowly");
    auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout - waited).count() + 1;
    if (s.hard_limit)
      left_ms = std::min<long long>(
          left_ms, std::chrono::duration_cast<std::chrono::milliseconds>(*s.hard_limit - now).count() + 1);
    curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(std::min<long long>(left_ms, kPollSliceMs)), nullptr);
  }
}

[[noreturn]] void throw_transfer_error(const HttpResponse::State& s) {
  const std::string text = s.errbuf[0] != '\0' ? std::string(s.errbuf) : std::string(curl_easy_strerror(s.result));
  if (s.head_too_large) throw NetworkError("the response head is too large");
  if (s.result == CURLE_OPERATION_TIMEDOUT) throw HttpTimeoutError(text);
  // libcurl refuses such a header itself before it reaches on_get_header.
  if (s.result == CURLE_WEIRD_SERVER_REPLY && text.rfind("Invalid Content-Length", 0) == 0)
    throw BadContentLengthError(text);
  throw NetworkError(text);
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return state_->status; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : state_->fields) {
    if (ascii_caseless_equal(k, name)) return v;
  }
  return std::nullopt;
}

void HttpResponse::set_timeout(std::chrono::milliseconds timeout) {
  state_->timeout = std::max(timeout, std::chrono::milliseconds(0));
}

std::string HttpResponse::read(std::size_t n) {
  State& s = *state_;
  if (n == 0) return {};
  s.want = std::max(n, kFewestHeldBytes);
  if (s.paused) {
    s.paused = false;
    // May hand over the held bytes at once, through on_get_body.
    if (curl_easy_pause(s.easy, CURLPAUSE_CONT) != CURLE_OK) throw NetworkError("the transfer could not resume");
  }
  if (s.pending.empty() && !s.done) {
    s.last_activity = std::chrono::steady_clock::now();
    pump(s, [&s] { return !s.pending.empty() || s.paused; });
  }
  if (s.pending.empty()) {
    if (s.done && s.result != CURLE_OK) throw_transfer_error(s);
    return {};
  }
  const std::size_t take = std::min(n, s.pending.size());
  std::string out = s.pending.substr(0, take);
  s.pending.erase(0, take);
  return out;
}

std::unique_ptr<HttpResponse> http_get(const GetRequest& request, const TlsClientContext& tls) {
  global_init();
  auto state = std::make_unique<HttpResponse::State>();
  state->easy = curl_easy_init();
  state->multi = curl_multi_init();
  if (state->easy == nullptr || state->multi == nullptr) throw Error("libcurl could not create a transfer");
  state->timeout = std::max(request.timeout, std::chrono::milliseconds(1));
  state->hard_limit = request.head_deadline;
  CURL* e = state->easy;

  for (const auto& h : request.headers) {
    curl_slist* l = curl_slist_append(state->headers, h.c_str());
    if (l == nullptr) throw std::bad_alloc();
    state->headers = l;
  }

  setopt(e, CURLOPT_URL, request.url.c_str());
  setopt(e, CURLOPT_PATH_AS_IS, 1L);
  setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  setopt(e, CURLOPT_NOSIGNAL, 1L);
  setopt(e, CURLOPT_HTTPGET, 1L);
  setopt(e, CURLOPT_HTTPHEADER, state->headers);
  setopt(e, CURLOPT_HEADERFUNCTION, &on_get_header);
  setopt(e, CURLOPT_HEADERDATA, state.get());
  setopt(e, CURLOPT_WRITEFUNCTION, &on_get_body);
  setopt(e, CURLOPT_WRITEDATA, state.get());
  setopt(e, CURLOPT_ERRORBUFFER, state->errbuf);
  setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state->timeout.count()));
  apply_trust(e, tls);

  if (curl_multi_add_handle(state->multi, e) != CURLM_OK) throw Error("libcurl could not start a transfer");
  HttpResponse::State& s = *state;
  pump(s, [&s] { return s.head_done; });
  if (s.done && !s.head_done && s.result == CURLE_OK && s.status >= 200)
    s.head_done = true;  // a bodiless last redirect
  if (!s.head_done) {
    if (s.done && s.result != CURLE_OK) throw_transfer_error(s);
    throw NetworkError("the connection closed before a response arrived");
  }
  if (s.status < 200 || s.status > 299) throw HttpStatusError(s.status, s.reason);
  s.hard_limit.reset();
  return std::make_unique<HttpResponse>(std::move(state));
}

}  // namespace tyndle
