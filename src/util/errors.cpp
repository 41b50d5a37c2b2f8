/*
 * Builds the log's text for errors: an OS error reads as its errno, the system's message and the
 * quoted path, and any exception gets a kind name (its own for ours, a fixed name for standard
 * ones).
 */
#include "util/errors.h"

#include <cstring>

#include "util/quoted_repr.h"

namespace tyndle {

namespace {
std::string os_message(int err, const std::string& what_failed, const std::string& path) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) msg += ": " + quoted_repr(path);
  // The prefix is added last, so it leads: "open: [Errno 2] No such file or directory: '/x'".
  if (!what_failed.empty()) msg = what_failed + ": " + msg;
  return msg;
}
}  // namespace

OsError::OsError(int err, const std::string& what_failed, const std::string& path)
    : Error(os_message(err, what_failed, path)), code_(err) {}

std::string error_kind(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  // out_of_range counts as ValueError, so a missing key from JsonObjectMap::at is logged as one.
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e)) return "ValueError";
  return "RuntimeError";
}

std::string error_repr(const std::exception& e) { return error_kind(e) + "(" + quoted_repr(e.what()) + ")"; }

}  // namespace tyndle
