#pragma once

// The service's background work, on two threads of lower priority that take
// the catalogue lock only for short updates, never across a wait on the disk:
//   - provisioning moves each database-creation operation from "queued" to
//     "running" to "succeeded" on its schedule and creates the database file;
//   - verification takes completed imports one at a time through "verifying"
//     (staged size, package header) and "loading" (the dump executed into a new
//     SQLite file, or the package body kept), ending "verified" or "failed"
//     with a short fixed failure code.
// A full file system or an I/O error on the way is the machine's condition,
// not the import's: the import stays "verifying" in a phase that says what it
// waits for, keeps its staged file, and is verified again from the start (the
// others verifying meanwhile) until it ends or is cancelled. After an I/O
// error that is every --storage-retry-seconds; after a full file system, the
// free space is looked at that often, and the import is tried again only once
// the file system has more room than its last attempt used up, so that a
// wait for space costs nothing. An import left "verifying" by a stopped
// service is verified again from the start when the service comes back.
//
// An import that verifies has its database file synced and named, its new
// state committed and synced, and its staged file removed, in that order and
// under one hold of the catalogue lock: whoever reads "verified" finds the
// staged file gone, and a power loss can never leave an import that needs
// its staged file without it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/uuid.hpp"
#include "state/catalogue.hpp"
#include "state/data_dir.hpp"

namespace astrovane::local {

/// How the background work paces itself and bounds a load.
struct WorkSettings {
  double phase_seconds = 1.0;                      // least time an import spends in a phase
  double storage_retry_seconds = 5;                // an import waiting for the machine tries again
  std::uint64_t max_database_bytes = 16ULL << 30;  // ceiling on a database loaded from a dump
  double load_timeout_seconds = 900;               // ceiling on executing one dump
};

class Worker {
 public:
  Worker(Catalogue& catalogue, const DataDir& dirs, WorkSettings settings)
      : catalogue_(catalogue), dirs_(dirs), settings_(settings) {}
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start();
  /// Stops both threads; an interrupted verification stays "verifying".
  void stop();
  /// There may be new work. Never takes the catalogue lock.
  void wake();
  /// Abandons the verification of `import` if it is running. Never takes the
  /// catalogue lock.
  void cancel(const Uuid& import);

 private:
  void provision_loop();
  void verify_loop();
  void provision_due();
  /// The first verifying import whose turn has come, if any; else how long
  /// until one's will have.
  std::optional<ImportRow> next_import(std::chrono::steady_clock::duration& idle);
  /// --storage-retry-seconds.
  std::chrono::steady_clock::duration retry_interval() const;
  void verify(ImportRow row);
  /// Sleeps up to `seconds`; false when stopped or cancelled meanwhile.
  bool pause(double seconds);
  bool abandoned() const { return stopping_ || cancelled_; }

  Catalogue& catalogue_;
  const DataDir& dirs_;
  const WorkSettings settings_;
  std::thread provisioner_;
  std::thread verifier_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool pending_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cancelled_{false};
  std::optional<Uuid> current_;  // guarded by mutex_
  // An import that stayed verifying: when it may be tried again, and the
  // free space it waits for first (0: none).
  struct Retry {
    std::chrono::steady_clock::time_point at;
    std::uint64_t least_free = 0;
  };
  // By import id; touched only by the verifying thread.
  std::map<std::string, Retry> retry_at_;
};

}  // namespace astrovane::local
