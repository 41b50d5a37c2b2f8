// Child processes: run a command with a time limit and collect its output, or
// start one detached. Every descriptor of ours is close-on-exec, so a child
// inherits only its standard streams.
//
// Thread-safety: any thread may run commands at once.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tyndle {

struct RunOptions {
  std::optional<std::chrono::milliseconds> timeout;       // none: wait as long as it takes
  std::optional<std::map<std::string, std::string>> env;  // none: inherit ours
  std::map<std::string, std::string> env_overrides;       // set on top of env (empty value unsets)
  std::string stdin_data;                                 // written to the child's stdin, then closed
  std::string cwd;                                        // empty: ours
  bool inherit_output = false;  // true: the child writes to our stdout and stderr; out and err stay empty
};

struct RunResult {
  bool started = false;    // false: the program could not be executed
  int start_errno = 0;     // why it could not, when !started
  bool timed_out = false;  // killed (SIGKILL) with its process group and reaped after the time limit
  int exit_code = -1;      // exit status, -1 when it ended by a signal
  int term_signal = 0;     // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
// Never throws for a failing child; throws std::invalid_argument for an empty argv.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

struct DetachOptions {
  std::map<std::string, std::string> env_overrides;  // set on top of ours (empty value unsets)
  // true: the child shares our standard input, output and error; false: they
  // go to /dev/null. Either way no other descriptor reaches it, whatever flags
  // a library opened it with.
  bool inherit_standard_streams = false;
  // true: the program starts only once this process has ended, every thread
  // of it, and the kernel has closed all of its descriptors (so a socket or
  // lock that only we and the child hold is the child's alone by then). The
  // child keeps copies of our descriptors until its program starts, where
  // they close. We cannot learn whether the program could be executed.
  bool after_this_process_ends = false;
};

// Starts a command in a new session (its own process group, no controlling
// terminal) and does not wait for it; it outlives us. Answers the child's
// pid, or -1 with errno set when it could not be forked or its program could
// not be executed (not known with after_this_process_ends).
int start_detached(const std::vector<std::string>& argv, const DetachOptions& options = {});

// The standard streams of a child started with start_child: each one of our
// descriptors, or -1 for /dev/null.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts argv[0] (looked up on PATH when it has no slash) with those streams
// and no other descriptor of ours, in a process group of its own, with
// default signals. Answers its pid, or -1 with errno set when it could not
// be started. finish_child must be called for it.
int start_child(const std::vector<std::string>& argv, const ChildStreams& streams);

// Waits for a child of start_child, after killing its process group when
// `kill_first`; answers how it ended (out and err stay empty).
RunResult finish_child(int pid, bool kill_first = false);

// Replaces this process with the program at argv[0] (a path): only the
// standard streams stay open across it, the signal mask is emptied and
// SIGPIPE restored to its default. Returns only when the program could not
// be executed, with errno set.
void replace_process(const std::vector<std::string>& argv);

}  // namespace tyndle
