// The start-up scrub of the diagnostic log (diag_log.h): the log read as a
// stream of entries, a rewrite begun only at the first entry that redaction
// changes, and the record of how far which file was scrubbed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/diag_log.h"
#include "shell/logsafe.h"
#include "shell/paths.h"
#include "util/atomic_file.h"
#include "util/basics.h"
#include "util/data_file.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/json_text.h"
#include "util/sha256_hex.h"

namespace tyndle {

namespace {

using StepHook = std::function<void(std::string_view)>;
using Redactor = std::function<std::string(std::string_view)>;

// The time stamp and two blanks that begin an entry; d is a digit.
constexpr std::string_view kStampShape = "dddd-dd-ddTdd:dd:dd  ";
constexpr size_t kStampLength = kStampShape.size();
constexpr size_t kReadBlock = size_t{1} << 20;
// What the scrub leaves for its last step, under the lock that appenders
// wait for: the rest is read before it takes the lock, again while others
// keep appending, for a few rounds at most.
constexpr std::uint64_t kLockedTail = std::uint64_t{1} << 20;
constexpr int kCatchUpRounds = 8;
// The bytes before the scrubbed point whose hash the record keeps: they tell
// a log that was emptied or rewritten elsewhere and grew again from the one
// that was scrubbed.
constexpr size_t kTailHashBytes = 4096;
constexpr size_t kRecordLimit = 4096;

bool entry_starts_at(std::string_view log, size_t at) {
  if (log.size() - at < kStampLength) return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    const char c = log[at + i];
    const bool ok = kStampShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kStampShape[i];
    if (!ok) return false;
  }
  return true;
}

// One entry as the splitter hands it on.
struct LogEntry {
  std::string_view bytes;    // the entry with its line end; for a withheld one its time stamp or nothing
  std::uint64_t offset = 0;  // where it starts in the log
  std::uint64_t size = 0;    // its length in the log
  bool stamped = false;      // it starts with a time stamp
  bool withheld = false;     // longer than the limit: its text was not kept
  bool line_end = false;     // it ends in a line feed
};

// Cuts a log, fed in pieces, into entries, and holds no more than the entry
// it is in (and a piece read ahead).
//
// The redactor reads a message whole: a value may run to the end of its line
// and its budget of kinds of search is per message, so a cut inside an entry
// could mask differently. A cut between entries cannot: scrub_text always
// redacted entry by entry, so the pieces give exactly the text that the
// whole log gives. Where an entry ends is decided by the bytes of the log
// alone (a line feed and then a time stamp), and only once the whole stamp
// has been read or the log has ended, so it never depends on how the bytes
// arrive. An entry longer than the limit is not kept: it is withheld whole
// (its time stamp and a notice), never passed on unread.
class EntrySplitter {
 public:
  using Sink = std::function<void(const LogEntry&)>;
  EntrySplitter(std::uint64_t offset, size_t limit, Sink sink)
      : entry_offset_(offset), limit_(limit), sink_(std::move(sink)) {}

  void feed(std::string_view bytes) {
    if (bytes.empty()) return;
    compact();
    buf_.append(bytes);
    ends_in_line_feed_ = bytes.back() == '\n';
    for (;;) {
      const size_t nl = buf_.find('\n', scan_);
      if (nl == std::string::npos) {
        scan_ = buf_.size();
        break;
      }
      // Whether a stamp follows is known only once its bytes are here.
      if (buf_.size() - (nl + 1) < kStampLength) {
        scan_ = nl;
        break;
      }
      scan_ = nl + 1;
      shed();
      if (entry_starts_at(buf_, nl + 1)) emit(nl + 1, true);
    }
    shed();
  }

  // The log ends here: what is left is its last entry.
  void finish() {
    scan_ = buf_.size();
    shed();
    if (buf_.size() > begin_ || skipped_ > 0) emit(buf_.size(), ends_in_line_feed_);
  }

 private:
  void emit(size_t end, bool line_end) {
    LogEntry e;
    e.offset = entry_offset_;
    e.size = skipped_ + (end - begin_);
    e.line_end = line_end;
    e.withheld = withheld_;
    if (withheld_) {
      e.bytes = stamp_;
      e.stamped = !stamp_.empty();
    } else {
      e.bytes = std::string_view(buf_).substr(begin_, end - begin_);
      e.stamped = entry_starts_at(std::string_view(buf_).substr(0, end), begin_);
    }
    sink_(e);
    entry_offset_ += e.size;
    begin_ = end;
    skipped_ = 0;
    withheld_ = false;
    stamp_.clear();
  }

  // Past the limit, the bytes of the entry read so far are dropped (only its
  // stamp is kept); what follows them is still searched for the next entry.
  void shed() {
    if (!withheld_ && scan_ - begin_ > limit_) {
      withheld_ = true;
      if (entry_starts_at(buf_, begin_)) stamp_ = buf_.substr(begin_, kStampLength);
    }
    if (withheld_ && scan_ > begin_) {
      skipped_ += scan_ - begin_;
      begin_ = scan_;
    }
  }

  // Drops the bytes before the current entry once they are half the buffer,
  // so that the buffer stays within about twice an entry and a piece.
  void compact() {
    if (begin_ == 0 || begin_ < buf_.size() / 2) return;
    buf_.erase(0, begin_);
    scan_ -= begin_;
    begin_ = 0;
  }

  std::string buf_;
  size_t begin_ = 0;  // where the current entry starts in buf_
  size_t scan_ = 0;   // where the search for its end goes on
  std::uint64_t entry_offset_;
  size_t limit_;
  Sink sink_;
  bool ends_in_line_feed_ = false;
  bool withheld_ = false;
  std::uint64_t skipped_ = 0;  // bytes of a withheld entry already dropped
  std::string stamp_;
};

// What the scrub writes for an entry.
void append_scrubbed(std::string& out, const LogEntry& e, const Redactor& redactor) {
  if (e.withheld) {
    out += e.bytes;
    out += "*** [an entry of " + std::to_string(e.size) + " bytes withheld: longer than the scrub reads]";
  } else {
    out += redactor(e.bytes.substr(0, e.bytes.size() - (e.line_end ? 1 : 0)));
  }
  if (e.line_end) out += '\n';
}

// Throws OsError when not all of `bytes` reach the file.
void write_whole(int fd, std::string_view bytes, const std::string& path) {
  if (!write_all(fd, bytes)) throw OsError(errno, "", path);
}

// The rewritten log: the bytes before the first entry that redaction
// changes, copied as they are, then the scrubbed entries. The temporary file
// is removed unless it was renamed over the log.
class Rewrite {
 public:
  Rewrite(const std::string& log_path, const StepHook& at_step) : log_path_(log_path), at_step_(at_step) {}
  ~Rewrite() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;

  bool started() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return written_ + buffer_.size(); }

  // Creates the temporary file (0600) and copies the log's first `upto` bytes.
  void start(int log_fd, std::uint64_t upto) {
    // A name in the form of write_file_atomic's temporary files, so that
    // remove_stale_temporary_files removes one that a killed scrub left.
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd_.valid(); ++attempt) {
      const std::string name = temporary_name_for(log_path_);
      DataFileHandle file = open_data_file(name, DataFileAccess::Create, 0600);
      if (file.status != DataFileStatus::Ok && file.error == EEXIST) continue;
      if (file.status != DataFileStatus::Ok) throw OsError(file.error, "", name);
      fd_ = std::move(file.fd);
      temp_ = name;
    }
    if (!fd_.valid()) throw OsError(EEXIST, "", log_path_);
    if (::fchmod(fd_.get(), 0600) != 0) throw OsError(errno, "", temp_);
    copy_from(log_fd, upto);
  }

  void write(std::string_view bytes) {
    buffer_ += bytes;
    if (buffer_.size() >= kReadBlock) flush();
  }

  // Everything written is on the disk.
  void sync() {
    flush();
    if (::fdatasync(fd_.get()) != 0) throw OsError(errno, "", temp_);
  }

  void rename_over_log() {
    if (::rename(temp_.c_str(), log_path_.c_str()) != 0) throw OsError(errno, "", log_path_);
    temp_.clear();
  }

 private:
  void flush() {
    write_whole(fd_.get(), buffer_, temp_);
    written_ += buffer_.size();
    buffer_.clear();
    at_step_("written");
  }

  void copy_from(int log_fd, std::uint64_t upto) {
    loff_t at = 0;
    while (static_cast<std::uint64_t>(at) < upto) {
      const size_t want =
          static_cast<size_t>(std::min<std::uint64_t>(upto - static_cast<std::uint64_t>(at), kReadBlock));
      const ssize_t n = ::copy_file_range(log_fd, &at, fd_.get(), nullptr, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        copy_by_reading(log_fd, static_cast<std::uint64_t>(at), upto);
        break;
      }
      if (n <= 0) throw OsError(n < 0 ? errno : EIO, "", log_path_);
    }
    written_ = upto;
  }

  void copy_by_reading(int log_fd, std::uint64_t at, std::uint64_t upto) {
    std::string block(kReadBlock, '\0');
    while (at < upto) {
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(upto - at, block.size()));
      const ssize_t n = ::pread(log_fd, block.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw OsError(n < 0 ? errno : EIO, "", log_path_);
      write_whole(fd_.get(), std::string_view(block).substr(0, static_cast<size_t>(n)), temp_);
      at += static_cast<std::uint64_t>(n);
    }
  }

  std::string log_path_;
  const StepHook& at_step_;
  std::string temp_;
  UniqueFd fd_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// The rules a record holds for: the redactor's and the scrub's own.
std::string scrub_rules() { return redaction_rules_version() + "/entry-limit=" + std::to_string(kMaxScrubEntryBytes); }

std::string scrub_record_path() { return data_dir() + "/" + SCRUB_RECORD_NAME; }

// The SHA-256 of the bytes of `fd` before `end` (kTailHashBytes at most), in
// hexadecimal; none when there are none or they do not end a line.
std::optional<std::string> tail_hash(int fd, std::uint64_t end) {
  if (end == 0) return std::nullopt;
  const size_t length = static_cast<size_t>(std::min<std::uint64_t>(end, kTailHashBytes));
  std::string tail(length, '\0');
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, tail.data() + done, length - done, static_cast<off_t>(end - length + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  if (tail.back() != '\n') return std::nullopt;
  return sha256_hex(tail);
}

// How far the log open at `fd` was scrubbed under today's rules, by the
// record; 0 when the record does not hold for it.
std::uint64_t scrubbed_up_to(int fd) {
  const DataFileText file = read_data_file(scrub_record_path(), kRecordLimit);
  if (file.status != DataFileStatus::Ok) return 0;
  Json record;
  try {
    record = parse_json_limited(file.text);
  } catch (const std::exception&) {
    return 0;
  }
  if (!record.is_object()) return 0;
  const auto number = [&](const char* key) -> std::uint64_t {
    const auto it = record.find(key);
    return it != record.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  const auto text = [&](const char* key) -> std::string {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || text("rules") != scrub_rules()) return 0;
  const std::uint64_t offset = number("offset");
  if (number("device") != st.st_dev || number("inode") != st.st_ino || offset == 0 ||
      offset > static_cast<std::uint64_t>(st.st_size))
    return 0;
  const std::optional<std::string> tail = tail_hash(fd, offset);
  return tail && *tail == text("tail_sha256") ? offset : 0;
}

// Notes that the file open at `fd` is scrubbed up to `end`, when that is
// the end of a line.
void write_record(int fd, std::uint64_t end) {
  struct stat st {};
  const std::optional<std::string> tail = tail_hash(fd, end);
  if (!tail || ::fstat(fd, &st) != 0) return;
  Json record = Json::object();
  record["device"] = static_cast<std::uint64_t>(st.st_dev);
  record["inode"] = static_cast<std::uint64_t>(st.st_ino);
  record["offset"] = end;
  record["tail_sha256"] = *tail;
  record["rules"] = scrub_rules();
  make_dirs(data_dir(), 0700);
  write_file_atomic(scrub_record_path(), json_text(record), {.mode = 0600});
}

// One scrub of the log open at `fd`, from `from` (an entry's start by the
// record, or 0) to its end.
class LogScrub {
 public:
  LogScrub(const std::string& path, int fd, std::uint64_t from, const StepHook& at_step)
      : path_(path),
        fd_(fd),
        from_(from),
        pos_(from),
        at_step_(at_step),
        rewrite_(path, at_step),
        split_(from, kMaxScrubEntryBytes, [this](const LogEntry& e) { take(e); }) {}

  // Answers false when what stands at `from` is not the start of an entry:
  // the whole log must then be read.
  bool run() {
    for (int round = 1;; ++round) {
      read_on();
      if (misplaced_) return false;
      if (left_to_read() <= kLockedTail || round >= kCatchUpRounds) break;
    }
    if (rewrite_.started()) {
      rewrite_.sync();
      at_step_("synced");
    }
    // A lock that another process keeps puts the rewrite off to the next
    // start; a lock file that cannot be used at all does not stop it (the
    // writers then write unlocked too).
    const DataFileLock lock = lock_data_file(diag_log_lock_path(path_), kAppendLockWait);
    if (lock.contended()) return true;
    at_step_("locked");
    // Another scrub replaced the log meanwhile, or someone cut it short.
    if (!still_the_log()) return true;
    read_on();
    split_.finish();
    if (misplaced_) return false;
    finish();
    return true;
  }

 private:
  void take(const LogEntry& e) {
    if (misplaced_) return;
    // Text that is not an entry's start would belong to the entry before
    // the recorded point, which was redacted without it.
    if (first_ && from_ > 0 && !e.stamped) {
      misplaced_ = true;
      return;
    }
    first_ = false;
    scrubbed_.clear();
    append_scrubbed(scrubbed_, e, redact_entry);
    if (!rewrite_.started()) {
      if (!e.withheld && scrubbed_ == e.bytes) return;
      rewrite_.start(fd_, e.offset);
    }
    rewrite_.write(scrubbed_);
  }

  void read_on() {
    if (block_.empty()) block_.resize(kReadBlock);
    while (!misplaced_) {
      const ssize_t n = ::pread(fd_, block_.data(), block_.size(), static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw OsError(errno, "", path_);
      if (n == 0) return;
      pos_ += static_cast<std::uint64_t>(n);
      split_.feed(std::string_view(block_).substr(0, static_cast<size_t>(n)));
      at_step_("read");
    }
  }

  std::uint64_t left_to_read() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw OsError(errno, "", path_);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return size > pos_ ? size - pos_ : 0;
  }

  bool still_the_log() const {
    struct stat now {
    }, ours{};
    return ::lstat(path_.c_str(), &now) == 0 && ::fstat(fd_, &ours) == 0 && now.st_dev == ours.st_dev &&
           now.st_ino == ours.st_ino && static_cast<std::uint64_t>(ours.st_size) >= pos_;
  }

  // Under the lock, with the whole log read: the rename when anything
  // changed, then the record of the file that now stands there.
  void finish() {
    if (!rewrite_.started()) {
      if (pos_ == from_) return;  // nothing new since the record
      write_record(fd_, pos_);
      at_step_("recorded");
      return;
    }
    rewrite_.sync();
    rewrite_.rename_over_log();
    at_step_("renamed");
    write_record(rewrite_.fd(), rewrite_.size());
    at_step_("recorded");
  }

  const std::string& path_;
  int fd_;
  std::uint64_t from_, pos_;
  const StepHook& at_step_;
  Rewrite rewrite_;
  EntrySplitter split_;
  std::string block_;
  std::string scrubbed_;
  bool first_ = true;
  bool misplaced_ = false;
};

}  // namespace

std::string scrub_text(std::string_view log, const Redactor& redactor, size_t entry_limit) {
  return detail::scrub_text_in_pieces(log, log.size(), redactor, entry_limit);
}

namespace detail {
std::string scrub_text_in_pieces(std::string_view log, size_t piece, const Redactor& redactor, size_t entry_limit) {
  std::string out;
  out.reserve(log.size());
  EntrySplitter split(0, entry_limit, [&](const LogEntry& e) { append_scrubbed(out, e, redactor); });
  const size_t step = std::max<size_t>(piece, 1);
  for (size_t at = 0; at < log.size(); at += step) split.feed(log.substr(at, step));
  split.finish();
  return out;
}

void scrub_existing_log(const StepHook& at_step) {
  try {
    const std::string path = diag_log_path_created();
    remove_stale_temporary_files(path);
    remove_stale_temporary_files(scrub_record_path());
    // A link, a FIFO or another special file is left alone: its rewrite
    // would put a copy of what it leads to in its place.
    const DataFileHandle log = open_data_file(path, DataFileAccess::Read);
    if (log.status != DataFileStatus::Ok) return;
    const std::uint64_t from = scrubbed_up_to(log.fd.get());
    if (!LogScrub(path, log.fd.get(), from, at_step).run() && from > 0)
      (void)LogScrub(path, log.fd.get(), 0, at_step).run();
  } catch (...) {
    // Start-up goes on whatever happens here.
  }
}
}  // namespace detail

void scrub_existing_log() {
  detail::scrub_existing_log([](std::string_view) {});
}

}  // namespace tyndle
