#pragma once

// Executes an uploaded .sql dump into a new SQLite database file. The dump is
// outside input run as SQL, which is the point of an import, so the connection
// that runs it is shut in: no attached databases (which also refuses VACUUM
// and VACUUM INTO), defensive mode, no extension loading, an untrusted schema,
// an authorizer that refuses ATTACH, DETACH, file-touching functions and every
// pragma outside a short list of harmless ones, bounded statement and value
// sizes, a page ceiling on the database, a deadline, and SQLite's temporary
// files kept inside the data directory (SQLITE_TMPDIR, set at start). The
// service runs it only inside a loader process (load_process.hpp), whose
// limits hold whatever the SQL does between two checks of the deadline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <tl/expected.hpp>

namespace astrovane::local {

/// The failure code of a load that was abandoned (service stopping, import
/// cancelled) rather than failed: the import is not marked failed for it.
inline constexpr const char* kInterrupted = "interrupted";

struct LoadLimits {
  std::uint64_t max_database_bytes = 0;
  std::chrono::steady_clock::time_point deadline;
  std::function<bool()> abandoned;  // polled while SQL runs
};

/// Executes the dump at `dump` into a new database at `target` (replaced if it
/// exists) and checks the result. Fails with a short fixed failure code:
/// "sql_not_permitted", "sql_error", "sql_incomplete", "statement_too_large",
/// "database_too_large", "load_memory_exceeded", "load_timeout",
/// "database_corrupt", "storage_error", kInterrupted, or one of the machine's
/// conditions kStorageFull and kStorageIoError (state/storage_fault.hpp).
tl::expected<void, const char*> load_sql_dump(const std::filesystem::path& dump,
                                              const std::filesystem::path& target,
                                              const LoadLimits& limits);

}  // namespace astrovane::local
