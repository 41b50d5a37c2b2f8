// A loopback HTTPS update channel for the self-update tests: files served by
// path (with a handler of the test's own where a path must misbehave), every
// request recorded, and manifests signed with the build's TEST key
// (TYNDLE_TEST_UPDATE_KEY, made when the build was configured).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/https_server.h"

namespace tyndle::test {

// The 64-byte Ed25519 signature of `message` by the test key.
std::string sign_with_test_key(const std::string& message);
std::string base64(const std::string& bytes);

class UpdateChannel {
 public:
  // Answers one request whose head has been read.
  using Responder = std::function<void(ServerConnection&, const RecordedRequest&)>;

  explicit UpdateChannel(const TlsFiles& tls);

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // Serves `body` with status 200 at `path` ("/tyndle-manifest.json").
  void serve(const std::string& path, const std::string& body);
  void respond(const std::string& path, Responder responder);
  // The manifest and its signature file (base64 and a line feed).
  void publish(const std::string& manifest);
  // The request targets in the order they arrived.
  std::vector<std::string> requested() const;
  std::vector<RecordedRequest> requests() const;

 private:
  void handle(ServerConnection& conn);

  mutable std::mutex mutex_;
  std::map<std::string, Responder> routes_;
  std::vector<RecordedRequest> seen_;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace tyndle::test
