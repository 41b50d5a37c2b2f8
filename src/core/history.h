// The upload history: the page's record of every confirmed upload, one JSON
// array in "upload_history.json" in the data folder, oldest first. Records are
// the page's own values, stored and handed back unchanged.
//
// No operation fails or reports: an unreadable history reads as empty, and a
// write that fails loses the record. The file is always replaced whole
// (temporary file, then rename), so a failed write leaves the old history. A
// history that exists but cannot be read back is moved aside to
// "upload_history.json.bad-<time>" before a new record replaces it; when that
// move fails, nothing is written.
//
// Thread-safety: one process-wide lock serialises every operation of every
// UploadHistory object, file access included; there is no lock between
// processes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/bridge.h"

namespace tyndle::core {

inline constexpr const char* HISTORY_FILE_NAME = "upload_history.json";

class UploadHistory {
 public:
  // `data_folder` names the folder that holds the file; it is asked anew for
  // each operation and that one folder is created when missing (never its
  // parents). `now` gives the time in a moved-aside file's name.
  explicit UploadHistory(std::function<std::string()> data_folder = data_folder_default,
                         std::function<std::int64_t()> now_us = now_us_default);

  // The history, oldest first; [] when there is none or it cannot be read.
  Json load_history() const;
  // Appends `record` and rewrites the file before returning.
  void record_upload(const Json& record) const;
  // Deletes the file; a missing file is fine.
  void clear_history() const;

  static std::string data_folder_default();
  static std::int64_t now_us_default();

 private:
  std::function<std::string()> data_folder_;
  std::function<std::int64_t()> now_us_;
};

}  // namespace tyndle::core
