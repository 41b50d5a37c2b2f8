#include "drives/containment.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "util/basics.h"
#include "util/errors.h"

namespace tyndle {

namespace {

using Components = std::vector<std::string>;

Components split_components(const std::string& path, bool windows = false) {
  Components out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char c : path) {
    if (c == '/' || (windows && c == '\\'))
      flush();
    else
      cur.push_back(c);
  }
  flush();
  return out;
}

std::string join_components(const Components& comps, size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back('/');
    out += comps[i];
  }
  return out;
}

bool starts_with_components(const Components& a, const Components& b, bool ignore_case) {
  if (b.size() > a.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (!ignore_case) {
      if (a[i] != b[i]) return false;
      continue;
    }
    if (!ascii_caseless_equal(a[i], b[i])) return false;
  }
  return true;
}

// The lexical form: absolute against the working folder, "." and empty
// components dropped, ".." kept as written. nullopt when the working folder
// cannot be read.
std::optional<Components> lexical_components(const std::string& path) {
  if (!path.empty() && path[0] == '/') return split_components(path);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::nullopt;
  Components out = split_components(cwd.get());
  for (auto& c : split_components(path)) out.push_back(std::move(c));
  return out;
}

// Every link followed and ".." applied; nullopt when a component is missing,
// cannot be examined or links loop.
std::optional<std::string> resolve(const std::string& lexical_text) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(lexical_text.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

void reject_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
}

// A path in both forms the checks compare: lexical components as written and
// the fully resolved text. nullopt when either cannot be had.
struct PathForms {
  Components lexical;
  std::string resolved;
};

std::optional<PathForms> path_forms(const std::string& path) {
  reject_nul(path);
  auto lexical = lexical_components(path);
  if (!lexical) return std::nullopt;
  auto resolved = resolve(join_components(*lexical, lexical->size()));
  if (!resolved) return std::nullopt;
  return PathForms{std::move(*lexical), std::move(*resolved)};
}

int sys_openat2(int dir_fd, const char* rel, int flags, unsigned long long resolve_flags) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = resolve_flags;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how));
}

}  // namespace

bool is_link_like(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;
  // Reparse points exist only on Windows; here attributes count as 0.
  return S_ISLNK(st.st_mode);
}

bool lies_under(const std::string& a, const std::string& b, PlatformKind platform) {
  const bool windows = platform == PlatformKind::Windows;
  return starts_with_components(split_components(a, windows), split_components(b, windows), windows);
}

std::optional<std::string> safe_external_path(const std::string& path, const std::vector<std::string>& roots,
                                              bool regular_file) {
  const auto candidate = path_forms(path);
  if (!candidate) return std::nullopt;
  const std::string lexical = join_components(candidate->lexical, candidate->lexical.size());

  for (const auto& root : roots) {
    const auto root_forms = path_forms(root);
    if (!root_forms) continue;
    if (!lies_under(candidate->resolved, root_forms->resolved)) continue;
    if (!lies_under(lexical, join_components(root_forms->lexical, root_forms->lexical.size()))) continue;

    // Every component below the root, as written, must be a plain entry: a
    // link is refused even when it leads back inside the drive.
    bool link_below = false;
    for (size_t n = root_forms->lexical.size() + 1; n <= candidate->lexical.size(); ++n) {
      if (is_link_like(join_components(candidate->lexical, n))) {
        link_below = true;
        break;
      }
    }
    if (link_below) continue;

    if (regular_file) {
      struct stat st;
      if (::stat(candidate->resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    return candidate->resolved;
  }
  return std::nullopt;
}

namespace detail {

int open_walk_nofollow(int dir_fd, const std::vector<std::string>& components, int flags) {
  if (components.empty()) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd cur;
  int at = dir_fd;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      errno = EINVAL;
      return -1;
    }
    // Without O_DIRECTORY a link opens as itself, so fstat can name it.
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    cur = std::move(next);
    at = cur.get();
  }
  const std::string& last = components.back();
  if (last.empty() || last == "." || last == ".." || last.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace detail

UniqueFd open_beneath_root(const std::string& checked, const std::vector<std::string>& roots, OpenKind kind) {
  reject_nul(checked);
  if (checked.empty() || checked[0] != '/') {
    errno = EINVAL;
    return UniqueFd();
  }
  const Components comps = split_components(checked);
  for (const auto& c : comps) {
    // An answer of safe_external_path is resolved; ".." here means it is not one.
    if (c == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
  }
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | (kind == OpenKind::Directory ? O_DIRECTORY : 0);

  for (const auto& root : roots) {
    const auto root_forms = path_forms(root);
    if (!root_forms) continue;
    const Components root_comps = split_components(root_forms->resolved);
    if (!starts_with_components(comps, root_comps, false)) continue;

    // The root is trusted and may itself be reached through a platform link.
    UniqueFd root_fd(::open(root_forms->resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return UniqueFd();

    UniqueFd fd;
    if (comps.size() == root_comps.size()) {
      if (kind != OpenKind::Directory) {
        errno = EISDIR;
        return UniqueFd();
      }
      fd.reset(::openat(root_fd.get(), ".", flags));
    } else {
      const Components rest(comps.begin() + static_cast<std::ptrdiff_t>(root_comps.size()), comps.end());
      std::string rel;
      for (const auto& c : rest) {
        if (!rel.empty()) rel.push_back('/');
        rel += c;
      }
      fd.reset(sys_openat2(root_fd.get(), rel.c_str(), flags,
                           RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
      // Older kernels and sandboxes that filter the call get the plain walk.
      if (!fd && (errno == ENOSYS || errno == EPERM || errno == E2BIG))
        fd.reset(detail::open_walk_nofollow(root_fd.get(), rest, flags));
    }
    if (!fd) return UniqueFd();

    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    const bool right_kind = kind == OpenKind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!right_kind) {
      errno = kind == OpenKind::Directory ? ENOTDIR : EINVAL;
      return UniqueFd();
    }
    return fd;
  }
  errno = EXDEV;
  return UniqueFd();
}

}  // namespace tyndle
