#include "startup.hpp"

#include <pthread.h>
#include <signal.h>

#include "crypto.hpp"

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

}  // namespace astrovane::local
