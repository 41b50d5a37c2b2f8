// The artifact download: streams the one artifact an UpdateOffer names into
// the "updates" folder of the data folder and proves it against the signed
// size and SHA-256 digest before anything is installed. The bytes go to
// "<name>.part" and reach "<name>" only by a rename once every check passed,
// so nothing unverified ever lies under the final name.
//
// The signed size bounds every read (one byte past it is the most ever
// received), a Content-Length must agree with it, and the download has a
// total deadline besides the idle time-out of each wait.
//
// Failures: UpdateError with the refusal's message; the HTTP client's and
// the file system's errors pass up unchanged. Every failure after the size
// check deletes the partial file (a failure to delete it never hides the
// first error); a previous final file of the same name stays untouched.
// An "updates" entry that is a link (even to a folder) or no folder, and a
// link, FIFO or device at "<name>.part", fail the download with an OsError;
// none is followed or waited on.
//
// Thread-safety: runs on the calling thread and calls on_progress there,
// after each chunk; one download per process at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/update_check.h"

namespace tyndle {

using DownloadProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Returns the path of the verified artifact, <data folder>/updates/<name>,
// where <name> is the URL's last path segment before any "?". `size` may be
// any JSON value; it must be an integer from 1 to MAX_ARTIFACT_BYTES. A name
// that is empty, "." or "..", or holds "/", "\", NUL or another control
// character is refused before any request.
std::string download(const std::string& url, const std::string& sha256, const nlohmann::json& size,
                     const DownloadProgress& on_progress = nullptr, const UpdateDeps& deps = {});

// The artifact's file name as taken from its URL (not yet checked).
std::string artifact_name(const std::string& url);

}  // namespace tyndle
