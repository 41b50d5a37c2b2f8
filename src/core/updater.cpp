#include "core/updater.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/diag_log.h"
#include "util/errors.h"

namespace tyndle::core {

const char* artifact_suffix() {
#if defined(__APPLE__)
  return ".dmg";
#elif defined(_WIN32)
  return ".exe";
#else
  return ".tar.gz";
#endif
}

void run_if_needed(const std::string& version, const MainWindowFactory&, const std::optional<std::string>&) {
  // Updating from the channel comes with the self-update subsystem; this
  // build launches the installed version as it is.
  tagged_log(UPDATER_TAG, "self-update unavailable for this installation (v" + version + "); launching as installed");
}

void apply(const std::string& artifact) {
  char resolved[PATH_MAX];
  const std::string path = ::realpath(artifact.c_str(), resolved) ? std::string(resolved) : artifact;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw UpdateError("update file not found: " + path);
  const std::string suffix = artifact_suffix();
  if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw UpdateError("update file must end in " + suffix + ": " + path);
  throw UpdateError("this installation cannot replace itself: offline updates are not supported by this build");
}

}  // namespace tyndle::core
