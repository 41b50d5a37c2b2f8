#include "core/api.h"

#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "util/errors.h"

namespace tyndle::core {

namespace {

std::string text_arg(const Json& value, const char* name) {
  if (!value.is_string()) throw TypeError(std::string(name) + " must be text, not " + value.type_name());
  return value.get<std::string>();
}

}  // namespace

Api::Api() { register_methods(); }

void Api::register_methods() {
  // Methods are registered here in the order of the page's contract.

  // Drives and footage
  // Every path-taking method computes the drive roots afresh: a drive
  // unplugged since the last call is no longer a root.
  table_.add({"get_drives", {}, [](const std::vector<Json>&) { return storage::get_drives(); }});
  table_.add({"list_files", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return storage::list_files(text_arg(a[0], "path"), storage::external_roots());
              }});
  table_.add({"list_all_files", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return storage::list_all_files(text_arg(a[0], "path"), storage::external_roots());
              }});
  table_.add({"is_drive_readable", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return Json(storage::is_drive_readable(text_arg(a[0], "path"), storage::external_roots()));
              }});
  table_.add({"check_tesla_structure", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return storage::check_tesla_structure(text_arg(a[0], "path"), storage::external_roots());
              }});
  table_.add({"scan_footage", {{"path", std::nullopt}}, [](const std::vector<Json>& a) {
                return storage::scan_footage(text_arg(a[0], "path"), storage::external_roots());
              }});
  table_.add({"prepare_upload_set", {{"minutes", std::nullopt}, {"thresholds", Json(nullptr)}},
              [](const std::vector<Json>& a) {
                // The staging folder stays the default one: the page never chooses it.
                return storage::prepare_upload_set(a[0], storage::external_roots(), nullptr, a[1]);
              }});
}

}  // namespace tyndle::core
