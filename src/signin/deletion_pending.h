// The deletion-pending flag: ~/.tyndle/deletion_pending.json holds
// {"username": <value>} once the page has asked the backend to delete that
// account. Missing or malformed state reads as nothing pending; setting and
// clearing never report a failure to their caller. A flag that cannot be read
// (its folder cannot be made), written or removed leaves one line in the
// diagnostic log with the error. A link, a FIFO or another special file in
// the file's place, or a file over 1 MiB, reads as nothing pending and is
// never written through (clearing removes the entry itself). A file with more
// than one link (another name for it may lie outside the folder) is read, but
// never written through: setting leaves it as it is.
// Thread-safety: one process-wide lock serialises the three operations
// (folder creation and file access included); nothing guards other processes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tyndle {

inline constexpr const char* DELETION_PENDING_FILE = "deletion_pending.json";

// The flag file's path, after creating the data folder (one level) when it is
// missing. Throws OsError when it cannot.
std::string deletion_pending_path();

// The pending account's user name: the file's "username" when it is a
// non-empty text; nullopt for anything else.
std::optional<std::string> get_deletion_pending();

// Rewrites the file in place with {"username": <value as JSON>}; any value,
// stored unchecked (one that is not text then reads as nothing pending).
void set_deletion_pending(const nlohmann::ordered_json& username);

// Deletes the file; a missing one is fine.
void clear_deletion_pending();

}  // namespace tyndle
