// The error of an outside command that the updater runs (tar, gzip, hdiutil)
// and that ran but ended with a failure status. It lives below the modules
// that run such commands, so that each of them can throw it.
#pragma once

#include "util/errors.h"

namespace tyndle {

class CommandError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "CommandError"; }
};

}  // namespace tyndle
