// Folder chains deeper than PATH_MAX allows a path to be, built and removed
// one descriptor at a time, and a way to run code on a thread with a small
// stack (a walk that recurses per level runs out of it).
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace tyndle::test {

// A chain this deep is far past any walk's depth bound, yet too deep for a
// walk that recursed once per level to fit in kChainStack (64 bytes a
// level). Each level costs a mkdir and an rmdir on the test's disk, so the
// chain is kept no deeper than that proof needs.
inline constexpr int kChainDepth = 4000;
inline constexpr size_t kChainStack = 256 * 1024;

// `top`/name/name/... `depth` levels deep. `at_level(fd, level)` runs with
// the descriptor of the folder `level` levels below `top` (1 .. depth), so
// that a test can put entries there. Removed with everything in it when the
// object goes.
class DeepChain {
 public:
  DeepChain(std::string top, std::string name, int depth,
            const std::function<void(int dir_fd, int level)>& at_level = nullptr)
      : top_(std::move(top)), name_(std::move(name)) {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + top_);
    for (int level = 1; level <= depth; ++level) {
      if (::mkdirat(fd, name_.c_str(), 0755) != 0 && errno != EEXIST) {
        ::close(fd);
        throw std::runtime_error("mkdirat failed at level " + std::to_string(level));
      }
      const int next = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      if (next < 0) throw std::runtime_error("openat failed at level " + std::to_string(level));
      fd = next;
      if (at_level) at_level(fd, level);
    }
    ::close(fd);
  }
  ~DeepChain() {
    // Lift the chain one level at a time so that no path ever gets long:
    // top/name/name becomes top/name after the old top/name is removed.
    const std::string head = top_ + "/" + name_;
    const std::string lifted = top_ + "/.lifting";
    std::error_code ec;
    while (::rename((head + "/" + name_).c_str(), lifted.c_str()) == 0) {
      std::filesystem::remove_all(head, ec);
      if (::rename(lifted.c_str(), head.c_str()) != 0) break;
    }
    std::filesystem::remove_all(head, ec);
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  // top/name/... `level` levels deep, as text.
  std::string path(int level) const {
    std::string p = top_;
    for (int i = 0; i < level; ++i) p += "/" + name_;
    return p;
  }

 private:
  std::string top_, name_;
};

// Runs `fn` on a thread with a stack of `stack_bytes` and waits for it.
inline void run_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)) != 0)
    throw std::runtime_error("pthread_create failed");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Writes `bytes` to the entry `name` of the folder at `dir_fd`.
inline void write_at(int dir_fd, const std::string& name, const std::string& bytes) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + name);
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + name);
}

}  // namespace tyndle::test
