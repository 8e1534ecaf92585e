#pragma once

// Faults for tests and rehearsals, set once at start from hidden options and
// never otherwise: a disk whose syncs fail from some point on or take long,
// and a stop at a named moment, as a kill there would stop the service.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace astrovane::local {

struct Faults {
  /// This many syncs of the catalogue and the staged files succeed once the
  /// catalogue is open; every one after them fails.
  std::optional<std::uint64_t> syncs_before_failure;
  /// How long each of those syncs waits before it starts.
  std::chrono::milliseconds sync_delay{0};
  /// The moment at which the service ends at once (exit_if_at), "" for none.
  std::string exit_at;
};

/// Sets the faults; call it before any other thread starts.
void set_faults(Faults faults);
const Faults& faults();

/// Starts the sync faults: the syncs made before (opening the catalogue) are
/// neither counted nor delayed, so that a count means the same for a new
/// data directory as for an old one.
void arm_sync_faults();

/// Called at each sync: waits the sync delay, then tells whether this sync
/// fails.
bool sync_fails();

/// Ends the process at once, as SIGKILL would, when `moment` is the one the
/// faults name.
void exit_if_at(const char* moment);

}  // namespace astrovane::local
