#include "startup.hpp"

#include <pthread.h>
#include <signal.h>

#include "state/crypto.hpp"

namespace astrovane::local {
namespace {

constexpr const char* kWorkspaceKey = "workspace_id";

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // sent by stop() to end the watch
  return set;
}

}  // namespace

tl::expected<Uuid, const char*> resolve_workspace(Catalogue& catalogue,
                                                  const std::optional<Uuid>& given) {
  std::lock_guard<std::mutex> lock(catalogue.mutex());
  auto recorded = catalogue.meta(kWorkspaceKey);
  if (!recorded) return tl::unexpected<const char*>("could not read the catalogue");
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
  if (!catalogue.set_meta(kWorkspaceKey, id->str())) {
    return tl::unexpected<const char*>("could not write the catalogue");
  }
  return *id;
}

SignalWatch::SignalWatch() {
  const sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its end must not end the service.
  signal(SIGPIPE, SIG_IGN);
}

SignalWatch::~SignalWatch() {
  stop();
}

void SignalWatch::stop() {
  if (thread_.joinable()) {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
}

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

}  // namespace astrovane::local
