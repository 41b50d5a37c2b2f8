// Api: the one bridge object of the process. Its public methods are what the
// web interface may call; each runs on a thread of its own. Its own state is
// the upload cancel flag, which every upload of a batch shares; the local
// records it forwards to (upload history, event log, network log) keep their
// own locks. Both windows' pages use the same object, so they share the flag
// and the network log.
//
// Construction computes the event log's path once; it throws when the home
// folder cannot be told.
#pragma once

#include <functional>

#include "bridge/event_log.h"
#include "bridge/history.h"
#include "bridge/network_log.h"
#include "util/event.h"
#include "util/method_table.h"

namespace tyndle {

// Opens the Network Log window on a page that gets `js_api` (network_log.h's
// open_window in the program). Given by whoever owns a window toolkit, so that
// a program without one (tyndle-call) never loads it.
using NetworkLogWindowOpener = std::function<void(const MethodTable& js_api)>;

class Api {
 public:
  // Without an opener, open_network_log_window fails with a RuntimeError.
  explicit Api(NetworkLogWindowOpener open_network_log_window = {});
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The page's methods; the table lives as long as this object.
  const MethodTable& methods() const { return table_; }

  // The upload cancel flag: cleared by start_upload_batch, set by cancel_upload.
  Event& cancel_upload_flag() { return cancel_upload_; }

 private:
  void register_methods();

  NetworkLogWindowOpener open_network_log_window_;
  Event cancel_upload_;
  UploadHistory history_;
  EventLog event_log_;
  NetworkLog network_log_;
  MethodTable table_;
};

}  // namespace tyndle
