#pragma once

// What the entry point takes from the platform before the run: the arguments
// as byte strings and standard streams that carry the documents unchanged.
// One body per platform.

#include <string>
#include <vector>

namespace astrovane {

/// The command-line arguments after the program name. POSIX passes `argv`'s
/// bytes on; Windows reads the UTF-16 command line and converts each argument
/// so that one that is not valid Unicode becomes bytes that are not valid UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

/// Prepares the standard streams for the run: every byte written reaches the
/// stream as written (no line-end translation), and non-ASCII text shows
/// correctly on a console. What was changed is put back on destruction. On
/// Windows it also installs the program's console control handler: Ctrl-C
/// puts the console back and ends the process with status 130, as SIGINT's
/// default action does on POSIX. On POSIX it ignores SIGPIPE for the rest of
/// the process, so that a write to a reader that has gone away fails like any
/// other write instead of ending the process.
class StandardStreams {
 public:
  StandardStreams();
  ~StandardStreams();
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;
};

}  // namespace astrovane
