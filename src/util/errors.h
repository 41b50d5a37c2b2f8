// The small exception hierarchy for unexpected failures. Expected failures are
// results, never exceptions. The kind names are the ones the log and the page
// see ("ValueError", "OSError", "UpdateError", "TypeError").
#pragma once

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

namespace tyndle {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept { return "Error"; }
};

class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

class TypeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TypeError"; }
};

// An operating-system error: errno plus what was being done, formatted the way
// the log shows OS errors: "[Errno 2] No such file or directory: '/x'".
class OsError : public Error {
 public:
  OsError(int err, const std::string& what_failed, const std::string& path = {});
  const char* kind() const noexcept override { return "OSError"; }
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class UpdateError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "UpdateError"; }
};

// Kind name of any exception: ours report their own, others a generic name.
std::string error_kind(const std::exception& e);

// The representation of an error as the log shows it: Kind('message').
std::string error_repr(const std::exception& e);

}  // namespace tyndle
