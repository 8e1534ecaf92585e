#pragma once

// Runs a built executable as a child process with its own arguments,
// environment and standard input, and collects what it wrote and its status.
// The child starts with SIGPIPE's default action, as a shell starts it, even
// though the test process itself ignores the signal.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace astrovane::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set for the child on top of a minimal environment (PATH, HOME).
  std::map<std::string, std::string> env;
  // Bytes fed to standard input, which is then closed; /dev/null when absent.
  std::optional<std::string> input;
  // Detach from the controlling terminal so that /dev/tty cannot be opened.
  bool no_terminal = true;
  // Standard output: captured when absent; otherwise this file opened for
  // writing (such as /dev/full), or closed altogether when it is empty.
  std::optional<std::string> stdout_file;
  // Standard output: a pipe whose reader has already gone away, so that a
  // write to it fails with EPIPE (or raises SIGPIPE). Overrides stdout_file.
  bool stdout_broken_pipe = false;
  // Called with the child's process id as soon as it has been started.
  std::function<void(pid_t)> started;
};

ProcessResult run_process(const std::string& binary, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

/// The path of the client under test: ASTROVANE_TEST_CLIENT when set, else
/// the one built beside the tests.
std::string astrovane_binary();

/// Whether ASTROVANE_TEST_CLIENT replaces the built client. Such a client
/// (the Windows one under wine) gets its environment converted to UTF-16 by
/// that layer, so bytes that are not UTF-8 never reach it as they are.
bool client_replaced();

}  // namespace astrovane::test
