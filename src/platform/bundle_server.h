// The loopback HTTP server that hands the web bundle to the web view.
//
// It listens on 127.0.0.1 at a port the system picks and serves the files of
// one folder (the entry page's folder) to GET and HEAD, with the content type
// from the process-wide MIME table (application/octet-stream when it has
// none) and "Cache-Control: no-store" on every answer, so that a page always
// sees the installed bundle. Only regular files that resolve inside the
// folder are served: a ".." segment or a link that leads out answers 403, a
// missing file, a folder or a file named as a folder ("/app.js/") 404,
// another method 405. With no folder set, every path answers 404; the origin
// still exists, for pages loaded from inline HTML.
//
// Plain POSIX sockets: one accept thread, one thread per connection (HTTP/1.1
// keep-alive), at most 64 connections. Each request head must arrive within
// 5 s of the connection's previous answer and each send finish within 5 s,
// else the connection is closed; a connection beyond the 64 waits in the
// listen queue until one of them ends, so idle clients delay others by at
// most those 5 s.
//
// Thread-safety: every member may be called from any thread; the destructor
// stops the server and waits for its threads.
#pragma once

#include <memory>
#include <string>

namespace tyndle {

class BundleServer {
 public:
  // Starts listening at once; throws OsError when no socket can be bound.
  // An empty root serves nothing.
  explicit BundleServer(const std::string& root = {});
  ~BundleServer();
  BundleServer(const BundleServer&) = delete;
  BundleServer& operator=(const BundleServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", the origin of every page it serves.
  std::string origin() const;

  // The folder served; may be set later (from empty) and is read per request.
  void set_root(const std::string& root);
  std::string root() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's one bundle server, started on first use with no folder.
BundleServer& process_bundle_server();

}  // namespace tyndle
