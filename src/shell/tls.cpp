/*
 * One process-wide TLS client context behind a mutex: load_ssl_context builds it only while none
 * exists, and ssl_context builds it from the default bundle on first use.
 */
#include "shell/tls.h"

#include <mutex>

#include "util/process_info.h"

namespace tyndle {

std::string default_ca_bundle_path() {
  static constexpr const char* REL = "/certs/cacert.pem";
  if (is_packaged_build()) return executable_dir() + REL;
  return std::string(TYNDLE_STAGE_DIR) + REL;
}

namespace {
std::mutex context_mutex;
std::shared_ptr<const TlsClientContext> context;
}  // namespace

void load_ssl_context(const std::string& ca_bundle_path) {
  std::lock_guard<std::mutex> lock(context_mutex);
  if (!context) context = TlsClientContext::from_file(ca_bundle_path);
}

std::shared_ptr<const TlsClientContext> ssl_context() {
  {
    std::lock_guard<std::mutex> lock(context_mutex);
    if (context) return context;
  }
  // Reached only after the first lock is released, because load_ssl_context locks the same
  // std::mutex, which one thread cannot lock twice.
  load_ssl_context(default_ca_bundle_path());
  std::lock_guard<std::mutex> lock(context_mutex);
  return context;
}

}  // namespace tyndle
