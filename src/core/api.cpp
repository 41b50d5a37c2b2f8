#include "core/api.h"

#include "core/paths.h"
#include "core/storage/drives.h"
#include "core/storage/s3_upload.h"
#include "util/errors.h"

namespace tyndle::core {

namespace {

// The staging folder of generated upload files, the one upload root besides
// the drives.
std::string upload_staging_dir() { return data_dir() + "/upload_staging"; }

}  // namespace

Api::Api() { register_methods(); }

void Api::register_methods() {
  // Methods are registered here in the order of the page's contract.

  // Uploads and machine facts
  table_.add({"get_cpu_core_count", {}, [](const std::vector<Json>&) { return Json(storage::cpu_core_count()); }});
  table_.add({"start_upload_batch", {}, [this](const std::vector<Json>&) {
                cancel_upload_.clear();
                return Json(nullptr);
              }});
  table_.add({"cancel_upload", {}, [this](const std::vector<Json>&) {
                cancel_upload_.set();
                return Json(nullptr);
              }});
  table_.add({"upload_file_bytes",
              {{"path", std::nullopt}, {"presigned_url", std::nullopt}, {"cpu_limit", Json(60)}},
              [this](const std::vector<Json>& args) {
                const auto path = args[0].get<std::string>();
                const auto url = args[1].get<std::string>();
                if (!args[2].is_number()) throw TypeError("cpu_limit must be a number");
                std::vector<std::string> roots = storage::external_roots();
                roots.push_back(upload_staging_dir());
                return storage::upload_file(path, url, cancel_upload_, args[2].get<double>(), std::move(roots))
                    .to_json();
              }});
}

}  // namespace tyndle::core
