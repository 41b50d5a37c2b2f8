// The extraction of update artifacts on arbitrary tar streams (compressed
// here, stored, so that the fuzzer's bytes are the tar stream itself).
// Whatever the stream, the extraction ends with a refusal or an error or a
// tree that keeps the rules: nothing beside the folder it extracts into;
// inside it only folders (0755), files (0755 or 0644) and links whose
// target stays inside their top folder, all of this process's user; no more
// entries and blocks than the limits allow.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "update/update_extract.h"
#include "update/update_extract_disk.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tyndle;

namespace {

const ExtractLimits kLimits{200, 256 * kEntryBlock, 0};

void check(bool ok) {
  if (!ok) std::abort();
}

// A folder of this run's own, made once.
const std::string& scratch() {
  static const std::string dir = [] {
    std::string made = (fs::temp_directory_path() / "fuzz-update-extract-XXXXXX").string();
    check(::mkdtemp(made.data()) != nullptr);
    return made;
  }();
  return dir;
}

std::string stored_gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  check(::deflateInit2(&z, Z_NO_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(::deflateBound(&z, static_cast<uLong>(size)) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(::deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  ::deflateEnd(&z);
  return out;
}

void check_tree(const std::string& folder) {
  std::uint64_t entries = 0, blocks = 0;
  std::set<std::pair<dev_t, ino_t>> files;  // a file's hard links share its blocks
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    check(::lstat(it->path().c_str(), &st) == 0);
    check(st.st_uid == ::geteuid() && st.st_gid == ::getegid());
    const mode_t mode = st.st_mode & 07777;
    ++entries;
    const bool first = files.insert({st.st_dev, st.st_ino}).second;
    const std::uint64_t size = first && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    blocks += std::max<std::uint64_t>(1, (size + kEntryBlock - 1) / kEntryBlock);
    if (S_ISDIR(st.st_mode)) {
      check(mode == 0755);
    } else if (S_ISREG(st.st_mode)) {
      check(mode == 0755 || mode == 0644);
    } else {
      check(S_ISLNK(st.st_mode));
      const MemberPath link = detail::member_path(it->path().lexically_relative(folder).string(), folder);
      check(detail::link_stays_inside(link, fs::read_symlink(it->path()).string()));
    }
  }
  check(entries <= kLimits.entries && blocks <= kLimits.bytes / kEntryBlock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string artifact = scratch() + "/t.tar.gz", out = scratch() + "/out";
  {
    const std::string bytes = stored_gzip(data, size);
    FILE* f = std::fopen(artifact.c_str(), "wb");
    check(f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::fclose(f);
  }
  check(::mkdir(out.c_str(), 0700) == 0);
  try {
    extract_archive(artifact, out, kLimits);
  } catch (const UpdateError&) {
  } catch (const OsError&) {
  }
  check_tree(out);
  for (const auto& entry : fs::directory_iterator(scratch())) check(entry.path() == artifact || entry.path() == out);
  fs::remove_all(out);
  return 0;
}
