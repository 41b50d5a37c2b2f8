// The program's one TLS client context (the SSL_CONTEXT of the design): the
// trust of every https request, uploads and the updater alike, built from the
// CA bundle that ships with the program.
//
// Thread-safety: the context is built once under a lock and immutable after.
#pragma once

#include <memory>
#include <string>

#include "platform/http_client_curl.h"

namespace tyndle {

// Where the CA bundle that the program trusts is. An installed program
// trusts only certs/cacert.pem in its own folder, whether or not that file
// exists, so that a missing bundle stops it instead of sending it to another
// file. Only a run from the build tree (is_packaged_build() false, the same
// test that keeps it from updating itself) uses the copy staged under
// <build>/stage. Test programs count as installed: they name their bundle
// through load_ssl_context.
std::string default_ca_bundle_path();

// The program's one TLS client context, built on first use from
// default_ca_bundle_path() unless load_ssl_context built it first, and kept
// for the life of the process. Throws OsError or ValueError when the bundle
// cannot be loaded (and tries again next time).
std::shared_ptr<const TlsClientContext> ssl_context();

// Builds the context now from `ca_bundle_path`; start-up calls this first of
// all, with the default, so that a missing or unreadable bundle stops the
// program before anything is logged. A context built before stays as it is:
// it never changes once built. Throws as ssl_context does.
void load_ssl_context(const std::string& ca_bundle_path = default_ca_bundle_path());

}  // namespace tyndle
