/*
 * Carries out the steps around running the service: settling the workspace id, waiting for signals
 * on a thread, sweeping unreferenced files, splitting the options into settings, starting in the
 * background and keeping a pid file. The signal mask has to be set before other threads start,
 * since they inherit it, and detach() has to come before them too, since fork() copies only the
 * calling thread. In the background the parent waits on a pipe for the line that announce()
 * writes, and so learns whether the start worked.
 */
#include "startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "state/crypto.hpp"
#include "state/sweep.hpp"

namespace astrovane::local {
namespace {

constexpr const char* kWorkspaceKey = "workspace_id";

// Used for both the mask and sigwait(), which needs the signals it waits for to be blocked.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // sent by stop() to end the watch
  return set;
}

}  // namespace

// A recorded id wins, and a given one may only confirm it. Without a record the given id, or else
// a random one, is stored, so later starts find the same workspace.
tl::expected<Uuid, const char*> resolve_workspace(Catalogue& catalogue,
                                                  const std::optional<Uuid>& given) {
  auto session = catalogue.write();
  auto recorded = session.meta(kWorkspaceKey);
  if (!recorded) return tl::unexpected<const char*>("could not read the catalogue");
  // The outer result tells whether the read worked, the inner one whether an id is recorded.
  if (*recorded) {
    const auto id = Uuid::parse(**recorded);
    if (!id) return tl::unexpected<const char*>("the catalogue holds an invalid workspace id");
    if (given && *given != *id) {
      return tl::unexpected<const char*>(
          "ASTROVANE_WORKSPACE_ID differs from the workspace of this data directory");
    }
    return *id;
  }
  const auto id = given ? given : random_uuid();
  if (!id) return tl::unexpected<const char*>("could not generate a workspace id");
  if (!session.set_meta(kWorkspaceKey, id->str())) {
    return tl::unexpected<const char*>("could not write the catalogue");
  }
  return *id;
}

// Construct this before starting other threads: a thread with these signals unblocked could take a
// SIGTERM itself, and the process would end without on_signal.
SignalWatch::SignalWatch() {
  const sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its end must not end the service.
  signal(SIGPIPE, SIG_IGN);
}

SignalWatch::~SignalWatch() {
  stop();
}

// Aims SIGUSR1 at the watch thread alone. A second call, or one without start(), finds nothing to
// join and does nothing.
void SignalWatch::stop() {
  if (thread_.joinable()) {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
}

// The first signal ends the watch, so on_signal runs at most once, on the watch thread. It must
// not call stop(), which would have the thread join itself.
void SignalWatch::start(std::function<void()> on_signal) {
  thread_ = std::thread([on_signal = std::move(on_signal)] {
    const sigset_t set = watched_signals();
    int received = 0;
    while (sigwait(&set, &received) == 0) {
      if (received == SIGINT || received == SIGTERM) on_signal();
      return;
    }
  });
}

tl::expected<void, const char*> sweep_data_dir(const DataDir& dirs, Catalogue& catalogue) {
  const auto swept = sweep_unreferenced(dirs, catalogue);
  if (!swept) return tl::unexpected<const char*>("could not read the catalogue");
  if (swept->files() > 0) {
    std::fprintf(stderr, "astrovane-local: removed what no record refers to: %s\n",
                 swept->describe().c_str());
  }
  return {};
}

Faults faults_of(const ServiceOptions& options) {
  Faults faults;
  faults.syncs_before_failure = options.fault_sync_fails_after;
  faults.sync_delay = std::chrono::milliseconds(options.fault_sync_delay_ms);
  faults.exit_at = options.fault_exit_at;
  return faults;
}

ApiSettings api_settings(const ServiceOptions& options) {
  ApiSettings settings;
  settings.provision_seconds = options.provision_seconds;
  settings.chunk_max_bytes = options.chunk_max_bytes;
  settings.max_databases = options.max_databases;
  settings.max_credentials = options.max_credentials;
  settings.request_timeout_seconds = options.request_timeout_seconds;
  settings.drop_after_chunk = options.drop_after_chunk;
  settings.latency_ms = options.latency_ms;
  settings.rate_limit_every = options.rate_limit_every;
  settings.retry_after_seconds = options.retry_after_seconds;
  return settings;
}

WorkSettings work_settings(const ServiceOptions& options) {
  WorkSettings settings;
  settings.phase_seconds = options.phase_seconds;
  settings.storage_retry_seconds = options.storage_retry_seconds;
  settings.max_database_bytes = options.max_database_bytes;
  settings.load_timeout_seconds = options.load_timeout_seconds;
  return settings;
}

// Returns nothing where the caller goes on as the service, in the foreground or as the child, and
// an exit status where the parent is to leave.
std::optional<int> StartLine::detach(bool wanted) {
  if (!wanted) return std::nullopt;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "astrovane-local: could not start in the background\n");
    return 1;
  }
  const pid_t service = fork();
  if (service < 0) {
    std::fprintf(stderr, "astrovane-local: could not start in the background\n");
    return 1;
  }
  if (service == 0) {
    ::close(ends[0]);
    // From here on announce() writes to the pipe instead of stdout.
    ready_fd_ = ends[1];
    // Out of the terminal's session: Ctrl-C there, or closing it, leaves the
    // service running; it stops on SIGINT or SIGTERM sent to it.
    setsid();
    return std::nullopt;
  }
  ::close(ends[1]);
  // The line, once the service listens; end of file if it ended first.
  std::string line;
  char buffer[512];
  // The line may come in pieces, so this reads to end of file. That end can come only because the
  // parent closed its own copy of the writing end above.
  for (;;) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  if (!line.empty()) {
    std::fputs(line.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  int status = 0;
  while (waitpid(service, &status, 0) < 0 && errno == EINTR) {
  }
  // No line came, so the start failed whatever the child reports: exit status 3 is passed on as 3,
  // while exit status 0 or death by a signal gives 1.
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
}

void StartLine::announce(const std::string& line) {
  const std::string text = line + "\n";
  if (ready_fd_ < 0) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  const char* at = text.data();
  std::size_t left = text.size();
  // A write may take only part of the text, so the rest is sent again from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(ready_fd_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(ready_fd_);
  // Marks the pipe as gone, so that a later call does not write to a closed descriptor.
  ready_fd_ = -1;
  // Letting go of the inherited stdout lets a caller that reads it through a pipe see its end once
  // the parent exits.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  if (isatty(STDERR_FILENO) == 0) ::dup2(null_fd, STDERR_FILENO);
  ::close(null_fd);
}

// Writes under a ".partial" name and renames it, so a reader finds either the former file or the
// whole new one. The absolute path keeps the destructor right after a change of working directory.
bool PidFile::write(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return false;
  std::filesystem::path partial = absolute;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << getpid() << '\n';
    // Closed before the check, because buffered output may fail only when it is flushed.
    out.close();
    if (!out) {
      std::filesystem::remove(partial, ec);
      return false;
    }
  }
  std::filesystem::rename(partial, absolute, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return false;
  }
  // Set only on success, so the destructor does nothing after a failed write.
  path_ = absolute;
  return true;
}

// Removes the file only while it still names this process; one that another process has since
// written stays.
PidFile::~PidFile() {
  if (path_.empty()) return;
  std::ifstream in(path_);
  long named = 0;
  if (in >> named && named == static_cast<long>(getpid())) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace astrovane::local
