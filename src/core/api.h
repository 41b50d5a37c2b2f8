// Api: the one bridge object of the process. Its public methods are what the
// web interface may call; each runs on a thread of its own. It holds no state
// but the upload cancel flag, which every upload of a batch shares.
#pragma once

#include "core/bridge.h"
#include "util/event.h"

namespace tyndle::core {

class Api {
 public:
  Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The page's methods; the table lives as long as this object.
  const MethodTable& methods() const { return table_; }

  // The upload cancel flag: cleared by start_upload_batch, set by cancel_upload.
  Event& cancel_upload_flag() { return cancel_upload_; }

 private:
  void register_methods();

  Event cancel_upload_;
  MethodTable table_;
};

}  // namespace tyndle::core
