/*
 * Serves a fake update channel over TLS. Tests map request targets to responders, and publish puts
 * a manifest and its signature under fixed paths. Each request whose head is read is recorded
 * before its responder runs. Routes and the record share one mutex, because handlers run on the
 * server's connection threads while the test adds routes and reads the record.
 */
#include "support/update_channel.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace tyndle::test {

std::string sign_with_test_key(const std::string& message) {
  // TYNDLE_TEST_UPDATE_KEY names the PEM private key file to sign with.
  FILE* f = std::fopen(TYNDLE_TEST_UPDATE_KEY, "r");
  if (f == nullptr) throw std::runtime_error("cannot open the test update key");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) throw std::runtime_error("cannot read the test update key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The signature must be exactly 64 bytes; any other length throws instead of returning a cut or
  // padded buffer.
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    throw std::runtime_error("cannot sign with the test update key");
  return sig;
}

std::string base64(const std::string& bytes) {
  // Leaves room for four characters per started group of three bytes, plus the NUL that
  // EVP_EncodeBlock writes; e.g. 64 bytes need 4 × 22 = 88 characters in 89 bytes, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

UpdateChannel::UpdateChannel(const TlsFiles& tls) {
  TestHttpServer::Options options;
  options.tls = tls;
  // The server calls handle on its own thread for each connection, through the captured this.
  server_ = std::make_unique<TestHttpServer>([this](ServerConnection& conn) { handle(conn); }, options);
}

std::string UpdateChannel::base_url() const { return server_->url(""); }

void UpdateChannel::serve(const std::string& path, const std::string& body) {
  // body is captured by value, so the route keeps its own copy after the caller's string is gone.
  respond(path, [body](ServerConnection& conn, const RecordedRequest&) { conn.send_response(200, "OK", body); });
}

void UpdateChannel::respond(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(responder);
}

void UpdateChannel::publish(const std::string& manifest) {
  serve("/tyndle-manifest.json", manifest);
  // The signature covers the exact manifest bytes and is sent base64-encoded with a trailing
  // newline.
  serve("/tyndle-manifest.json.sig", base64(sign_with_test_key(manifest)) + "\n");
}

std::vector<std::string> UpdateChannel::requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : seen_) out.push_back(r.target);
  return out;
}

std::vector<RecordedRequest> UpdateChannel::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void UpdateChannel::handle(ServerConnection& conn) {
  RecordedRequest req;
  // A connection that closes before a full head arrives is neither recorded nor answered.
  if (!conn.read_head(req)) return;
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recording comes before routing, so requests that get a 404 still appear in requested().
    seen_.push_back(req);
    // The target must match exactly, query string included.
    auto it = routes_.find(req.target);
    // The responder is copied out so that it runs after the lock is released, and it may then call
    // respond or requested without deadlocking.
    if (it != routes_.end()) responder = it->second;
  }
  if (responder)
    responder(conn, req);
  else
    conn.send_response(404, "Not Found", "no such file");
}

}  // namespace tyndle::test
