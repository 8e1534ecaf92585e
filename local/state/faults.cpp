/*
 * Keeps process-wide fault settings without a lock, so they must be stored before other threads
 * read them; the arming flag and the sync counter are atomic.
 */
#include "state/faults.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace astrovane::local {
namespace {

Faults configured;
std::atomic<std::uint64_t> syncs{0};
std::atomic<bool> armed{false};

}  // namespace

void set_faults(Faults faults) {
  configured = std::move(faults);
}

const Faults& faults() {
  return configured;
}

void arm_sync_faults() {
  armed = true;
}

bool sync_fails() {
  if (!armed) return false;
  if (configured.sync_delay.count() > 0) std::this_thread::sleep_for(configured.sync_delay);
  if (!configured.syncs_before_failure) return false;
  // fetch_add returns the count before this call: with 2 configured, the calls see 0, 1, 2 and the
  // third fails.
  return syncs.fetch_add(1) >= *configured.syncs_before_failure;
}

void exit_if_at(const char* moment) {
  // The status a shell reports for SIGKILL; nothing is flushed or closed.
  if (!configured.exit_at.empty() && configured.exit_at == moment) ::_exit(137);
}

}  // namespace astrovane::local
