#pragma once

// Runs a dump in a loader process: this same executable, started in a hidden
// mode, with limits that the kernel enforces whatever the SQL does. A single
// SQLite function call (a quadratic replace() over long strings, say) can run
// for minutes without ever reaching a point where the loader could look at
// its deadline, and SQLite's temporary files can grow without a page ceiling.
// So the service never runs a dump on its own threads: the loader process has
//   - a CPU-time limit just past the load's deadline, and is killed (SIGKILL)
//     at the deadline itself, on cancel and when the service stops;
//   - an address-space limit and SQLite's hard heap limit;
//   - a file-size limit equal to the database ceiling, which bounds every
//     file it writes, SQLite's temporary files included (SIGXFSZ is ignored,
//     so such a write fails and the load ends with "database_too_large");
//   - no core file, no descriptor of the service, and an environment of its
//     own that holds no token.

#include <filesystem>
#include <optional>
#include <tl/expected.hpp>

#include "load/dump_loader.hpp"

namespace astrovane::local {

/// Largest heap SQLite may use inside a loader process.
inline constexpr long long kLoaderHeapBytes = 512LL << 20;
/// Largest address space of a loader process.
inline constexpr unsigned long long kLoaderAddressSpace = 1ULL << 30;

/// Executes the dump at `dump` into `target` in a loader process and waits for
/// it, polling `limits.abandoned`. Fails like load_sql_dump, with
/// "load_timeout" when it was killed at its deadline, kInterrupted when it was
/// killed because it was abandoned, and "load_failed" when the process ended
/// in any other way than by answering.
tl::expected<void, const char*> load_sql_dump_isolated(const std::filesystem::path& dump,
                                                       const std::filesystem::path& target,
                                                       const LoadLimits& limits);

/// The loader mode: when `argv` asks for it, runs the load it describes and
/// returns the process's exit status; nothing otherwise.
std::optional<int> run_loader_mode(int argc, char** argv);

}  // namespace astrovane::local
