#include "update/update_extract.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <vector>

#include "platform/process.h"
#include "shell/logsafe.h"
#include "update/tar_tally.h"
#include "update/update_apply.h"
#include "util/basics.h"
#include "util/errors.h"
#include "util/unique_fd.h"

namespace tyndle {

namespace {

constexpr std::size_t kPumpChunk = 65536;
constexpr std::size_t kMessageLimit = 4096;

std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// What the file system of `folder` may still take from the archive.
std::uint64_t free_bytes(const std::string& folder) {
  struct statvfs vfs;
  if (::statvfs(folder.c_str(), &vfs) != 0) throw OsError(errno, "cannot tell the free space", folder);
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The two children and the stream between them.
struct Pipeline {
  UniqueFd messages;   // both children's output, a file in memory
  UniqueFd from_gzip;  // the decompressed stream
  UniqueFd to_tar;     // its way on
  int gzip = -1, tar = -1;
  std::vector<std::string> gzip_argv, tar_argv;
};

Pipeline start_pipeline(const std::string& artifact, const std::string& folder) {
  Pipeline p;
  p.messages.reset(::memfd_create("tyndle-extract-messages", MFD_CLOEXEC));
  if (!p.messages) throw OsError(errno, "cannot make a file for tar's messages");
  int gz[2];
  if (::pipe2(gz, O_CLOEXEC) != 0) throw OsError(errno, "cannot make a pipe for gzip");
  p.from_gzip.reset(gz[0]);
  UniqueFd gzip_out(gz[1]);
  // A socket rather than a pipe towards tar, so that writing after tar has
  // ended answers EPIPE without a signal whatever our signal settings.
  int tr[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tr) != 0)
    throw OsError(errno, "cannot make a socket for tar");
  p.to_tar.reset(tr[1]);
  UniqueFd tar_in(tr[0]);
  p.gzip_argv = {"gzip", "-dc", "--", artifact};
  p.tar_argv = {"tar", "-xf", "-", "-C", folder};
  p.gzip = start_child(p.gzip_argv, {-1, gzip_out.get(), p.messages.get()});
  if (p.gzip < 0) throw OsError(errno, "cannot run gzip");
  p.tar = start_child(p.tar_argv, {tar_in.get(), p.messages.get(), p.messages.get()});
  if (p.tar < 0) {
    const int e = errno;
    p.from_gzip.reset();
    (void)finish_child(p.gzip, true);
    throw OsError(e, "cannot run tar");
  }
  return p;
}

// Passes the stream from gzip to tar through the tally; answers why it
// stopped early (None when gzip's output ended or tar stopped reading).
TarStop pump(Pipeline& p, TarTally& tally) {
  std::vector<char> buffer(kPumpChunk);
  for (;;) {
    const ssize_t n = ::read(p.from_gzip.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TarStop::None;
    const TarStop stop = tally.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (stop != TarStop::None) return stop;
    // No SIGPIPE when tar has ended: the send fails with EPIPE.
    if (!send_all(p.to_tar.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return TarStop::None;
  }
}

// What the children printed, each line escaped and indented, the first
// kMessageLimit bytes of it.
std::string printed(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMessageLimit), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n <= 0) return {};
  text.resize(static_cast<std::size_t>(n));
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out += "\n  " + log_piece(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  if (static_cast<std::size_t>(st.st_size) > text.size())
    out += "\n  (" + std::to_string(static_cast<std::size_t>(st.st_size) - text.size()) + " more bytes left out)";
  return out;
}

}  // namespace

void extract_archive(const std::string& artifact, const std::string& folder, const ExtractLimits& limits,
                     const std::function<void(const std::string& line)>& log) {
  const std::string name = name_of(artifact);
  const std::uint64_t free = free_bytes(folder);
  const std::uint64_t room = free > limits.free_margin ? free - limits.free_margin : 0;
  const bool room_binds = room < limits.bytes;
  TarTally tally({limits.entries, std::min(limits.bytes, room)});

  Pipeline p = start_pipeline(artifact, folder);
  const TarStop stop = pump(p, tally);
  // tar gets the end of its input (or goes, stopped); gzip, no longer read,
  // ends at its next write.
  p.to_tar.reset();
  p.from_gzip.reset();
  const RunResult tar = finish_child(p.tar, stop != TarStop::None);
  const RunResult gzip = finish_child(p.gzip, stop != TarStop::None);
  if (const std::string said = printed(p.messages.get()); !said.empty())
    log("messages while extracting " + log_piece(name) + ":" + said);

  switch (stop) {
    case TarStop::Entries:
      throw UpdateError(name + " holds more than " + std::to_string(limits.entries) + " entries");
    case TarStop::Bytes:
      if (room_binds)
        throw UpdateError(name + " needs more space than the file system has free (" + std::to_string(free) +
                          " bytes, keeping " + std::to_string(limits.free_margin) + " free)");
      throw UpdateError(name + " expands to more than " + std::to_string(limits.bytes) + " bytes");
    case TarStop::Unreadable:
      throw UpdateError(name + " is not an archive this updater can read (" + tally.unreadable_reason() + ")");
    case TarStop::None:
      break;
  }
  // A gzip that tar stopped reading (the archive's end came first) ends by
  // SIGPIPE; that is no failure of its own.
  const bool gzip_failed = gzip.exit_code != 0 && gzip.term_signal != SIGPIPE;
  if (gzip_failed) require_success(gzip, p.gzip_argv);
  require_success(tar, p.tar_argv);
}

}  // namespace tyndle
