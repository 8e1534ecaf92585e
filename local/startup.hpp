#pragma once

// Start-up steps of the service that are more than one call: the workspace id
// that a data directory keeps, the thread that turns SIGINT and SIGTERM into
// an orderly stop, what each part of the service is given of the options,
// and the start in the background (--detach) with its pid file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>

#include "api/service.hpp"
#include "core/uuid.hpp"
#include "load/worker.hpp"
#include "options.hpp"
#include "state/catalogue.hpp"
#include "state/data_dir.hpp"
#include "state/faults.hpp"

namespace astrovane::local {

/// The workspace of this data directory: the one it recorded, which `given`
/// (from the environment) must then match; else `given`, or a new random id,
/// recorded for the next start. Fails with a fixed message.
tl::expected<Uuid, const char*> resolve_workspace(Catalogue& catalogue,
                                                  const std::optional<Uuid>& given);

/// Blocks SIGINT and SIGTERM from construction on (construct it before any
/// other thread starts, so that every thread inherits the mask) and, once
/// started, calls `on_signal` on its own thread when one arrives.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void start(std::function<void()> on_signal);
  /// Ends the watch and waits for it, a call of `on_signal` under way
  /// included: after it, what `on_signal` touches may go.
  void stop();

 private:
  std::thread thread_;
};

/// Removes what a crash left in the data directory that no record refers to
/// (state/sweep.hpp), and says in one line on standard error what it removed,
/// when it removed anything. False, with a fixed message, when the catalogue
/// could not be read.
tl::expected<void, const char*> sweep_data_dir(const DataDir& dirs, Catalogue& catalogue);

/// The test-only faults the options ask for.
Faults faults_of(const ServiceOptions& options);

/// What the routes and the background work are given of the options.
ApiSettings api_settings(const ServiceOptions& options);
WorkSettings work_settings(const ServiceOptions& options);

/// Where the line that says the service listens goes: standard output, or,
/// for a service started with --detach, the process that started it, which
/// prints it and returns.
class StartLine {
 public:
  /// For --detach: forks before any thread exists. The service goes on in
  /// the child, in a session of its own, and gets nothing back; the parent
  /// waits until the service has announced its line (then prints it and
  /// returns 0) or has ended without one (then returns its status, 1 if it
  /// was killed). Without --detach, returns nothing and changes nothing.
  std::optional<int> detach(bool wanted);

  /// Writes `line` (and a line feed) where it goes. A detached service then
  /// lets go of the streams of whoever started it: standard input and output
  /// become /dev/null, and so does standard error unless it is a terminal,
  /// so that `$(astrovane-local --detach …)` ends as soon as the line is
  /// there.
  void announce(const std::string& line);

 private:
  int ready_fd_ = -1;
};

/// The file that names the service's process id, written once it listens
/// and removed when it is destroyed (if it still names this process):
/// constructed first, it goes after everything else has stopped.
class PidFile {
 public:
  PidFile() = default;
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  /// Writes the pid to `path` through a temporary file renamed over it, so a
  /// reader sees the whole number or none. False when it cannot be written.
  bool write(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

}  // namespace astrovane::local
