#include "update/update_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "update/update_extract_disk.h"
#include "update/update_extract_stream.h"
#include "util/basics.h"
#include "util/errors.h"
#include "util/quoted_repr.h"

namespace tyndle {

namespace {

std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

UpdateError unreadable(const std::string& why) {
  return UpdateError("is not an archive this updater can read (" + why + ")");
}

// What the file system of `folder` may still take from the archive.
std::uint64_t free_bytes(const std::string& folder) {
  struct statvfs vfs;
  if (::statvfs(folder.c_str(), &vfs) != 0) throw OsError(errno, "cannot tell the free space", folder);
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The entries and blocks made so far against the limits; counted in whole
// blocks, so that no size, however large, wraps around.
class Budget {
 public:
  Budget(const ExtractLimits& limits, std::uint64_t free) : limits_(limits), free_(free) {
    const std::uint64_t room = free > limits.free_margin ? free - limits.free_margin : 0;
    room_binds_ = room < limits.bytes;
    blocks_left_ = std::min(limits.bytes, room) / kEntryBlock;
  }

  // One entry more, with `size` bytes of data.
  void charge(std::uint64_t size) {
    if (entries_ == limits_.entries)
      throw UpdateError("holds more than " + std::to_string(limits_.entries) + " entries");
    ++entries_;
    const std::uint64_t blocks = std::max<std::uint64_t>(1, size / kEntryBlock + (size % kEntryBlock != 0));
    if (blocks > blocks_left_) {
      if (room_binds_)
        throw UpdateError("needs more space than the file system has free (" + std::to_string(free_) +
                          " bytes, keeping " + std::to_string(limits_.free_margin) + " free)");
      throw UpdateError("expands to more than " + std::to_string(limits_.bytes) + " bytes");
    }
    blocks_left_ -= blocks;
  }

 private:
  ExtractLimits limits_;
  std::uint64_t free_;
  bool room_binds_ = false;
  std::uint64_t entries_ = 0;
  std::uint64_t blocks_left_ = 0;
};

// libarchive reading the tar stream through its callback; an exception of
// the stream is kept while libarchive unwinds and thrown from here.
class Reader {
 public:
  explicit Reader(TarStream& stream) : stream_(stream), archive_(::archive_read_new(), &::archive_read_free) {
    if (!archive_) throw std::bad_alloc();
    // Only tar, as it comes from the stream: no other format or filter.
    if (::archive_read_support_format_tar(a()) != ARCHIVE_OK ||
        ::archive_read_set_format_option(a(), "tar", "mac-ext", nullptr) != ARCHIVE_OK ||
        ::archive_read_open(a(), this, nullptr, &Reader::read, nullptr) != ARCHIVE_OK)
      fail();
  }

  archive* a() { return archive_.get(); }

  // The next entry, or null at the archive's end.
  archive_entry* next() {
    archive_entry* entry = nullptr;
    const int r = ::archive_read_next_header(a(), &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // A warning is a header that other readers may read otherwise.
    if (r != ARCHIVE_OK) fail();
    return entry;
  }

  // The current entry's next data: false at its end.
  bool data(std::string_view& bytes) {
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const int r = ::archive_read_data_block(a(), &block, &length, &offset);
    if (r == ARCHIVE_EOF) return false;
    if (r != ARCHIVE_OK) fail();
    bytes = std::string_view(static_cast<const char*>(block), length);
    return true;
  }

  [[noreturn]] void fail() {
    if (failure_) std::rethrow_exception(failure_);
    const char* said = ::archive_error_string(a());
    throw unreadable(said != nullptr ? said : "libarchive cannot read it");
  }

 private:
  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    auto* reader = static_cast<Reader*>(self);
    try {
      const std::string_view bytes = reader->stream_.next();
      *buffer = bytes.data();
      return static_cast<la_ssize_t>(bytes.size());
    } catch (...) {
      reader->failure_ = std::current_exception();
      ::archive_set_error(a, EIO, "the stream stopped");
      return -1;
    }
  }

  TarStream& stream_;
  std::unique_ptr<archive, int (*)(archive*)> archive_;
  std::exception_ptr failure_;
};

std::string name_in(archive_entry* entry) {
  const char* name = ::archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

// The kind of entry a header's type stands for, as libarchive reports it.
bool same_kind(char type, archive_entry* entry) {
  if (::archive_entry_hardlink(entry) != nullptr) return type == '1';
  switch (::archive_entry_filetype(entry)) {
    case AE_IFREG:
      return type == '0' || type == '\0' || type == '7';
    case AE_IFLNK:
      return type == '2';
    case AE_IFCHR:
      return type == '3';
    case AE_IFBLK:
      return type == '4';
    case AE_IFDIR:
      return type == '5';
    case AE_IFIFO:
      return type == '6';
    default:
      return false;
  }
}

// The member libarchive hands over is the one the tally framed next: its
// data at the same offset, of the same size and kind. Members framed alike
// one after the other begin alike too.
void require_same_framing(Reader& reader, TarStream& stream, archive_entry* entry) {
  const auto framed = stream.tally().take();
  const std::int64_t size = ::archive_entry_size(entry);
  if (!framed || framed->size != static_cast<std::uint64_t>(size) || !same_kind(framed->type, entry) ||
      framed->data_at != static_cast<std::uint64_t>(::archive_filter_bytes(reader.a(), 0)))
    throw unreadable("its headers do not frame " + quoted_repr(name_in(entry)) +
                     " alike from one reading to the other");
}

const char* kind_name(mode_t type) {
  switch (type) {
    case AE_IFCHR:
      return "a character device";
    case AE_IFBLK:
      return "a block device";
    case AE_IFIFO:
      return "a FIFO";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "an entry of an unknown kind";
  }
}

// Members the tally frames have no holes: their data comes in order.
void copy_data(Reader& reader, int file, const MemberPath& path) {
  std::string_view bytes;
  while (reader.data(bytes))
    if (!write_all(file, bytes)) throw OsError(errno, "cannot write", path.text);
}

// Makes one entry, charged first.
void extract_entry(Reader& reader, archive_entry* entry, ExtractFolder& out, Budget& budget,
                   const std::string& folder) {
  const MemberPath path = detail::member_path(name_in(entry), folder);
  // The tally refused links, folders and devices that claim data.
  if (const char* target = ::archive_entry_hardlink(entry); target != nullptr) {
    budget.charge(0);
    return out.make_hard_link(path, target);
  }
  const mode_t type = ::archive_entry_filetype(entry);
  if (type == AE_IFREG) {
    budget.charge(static_cast<std::uint64_t>(::archive_entry_size(entry)));
    const UniqueFd file = out.make_file(path, (::archive_entry_perm(entry) & 0111) != 0);
    return copy_data(reader, file.get(), path);
  }
  if (type != AE_IFDIR && type != AE_IFLNK)
    throw UpdateError("holds " + quoted_repr(path.text) + ", " + kind_name(type) +
                      "; an update may hold only files, folders and links");
  budget.charge(0);
  if (type == AE_IFDIR) return out.make_folder(path);
  const char* target = ::archive_entry_symlink(entry);
  out.make_symlink(path, target != nullptr ? target : "");
}

}  // namespace

void extract_archive(const std::string& artifact, const std::string& folder, const ExtractLimits& limits) {
  const std::string name = name_of(artifact);
  try {
    Budget budget(limits, free_bytes(folder));
    TarStream stream(artifact);
    Reader reader(stream);
    ExtractFolder out(folder, [&] { budget.charge(0); });
    while (archive_entry* entry = reader.next()) {
      require_same_framing(reader, stream, entry);
      extract_entry(reader, entry, out, budget, folder);
    }
  } catch (const UpdateError& e) {
    throw UpdateError(name + " " + e.what());
  }
}

}  // namespace tyndle
