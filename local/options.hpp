#pragma once

// The service's command line and environment. Everything the service does is
// fixed here at start: where it listens, where its state lives, how fast its
// background work moves, and which faults it injects for rehearsals.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "core/upload_limits.hpp"
#include "core/uuid.hpp"

namespace CLI {
class App;
}

namespace astrovane::local {

/// The most --max-credentials may be: a listing of twice as many credentials,
/// each as long as a credential can be, still fits in 1 MiB.
inline constexpr std::uint32_t kCredentialLimit = 1000;

struct ServiceOptions {
  int port = 8780;
  std::optional<std::filesystem::path> data;  // a temporary directory when absent
  double provision_seconds = 3.0;             // db create: "queued" to "succeeded"
  double phase_seconds = 1.0;                 // least time an import spends in a phase
  std::uint64_t chunk_max_bytes = kMaxChunkBytes;
  std::uint32_t max_databases = 50;
  // Credentials not revoked, per database; a listing also shows this many of
  // the latest revoked ones, so that its longest answer fits the client's
  // bound on an answer (1 MiB) with room to spare.
  std::uint32_t max_credentials = 500;
  std::uint64_t max_database_bytes = 16ULL << 30;  // ceiling for a database loaded from a dump
  double load_timeout_seconds = 900;               // ceiling for executing one dump
  double request_timeout_seconds = 30;             // whole head and body of one request
  double storage_retry_seconds = 5;                // an import waiting for disk space tries again

  // Faults on request.
  std::uint64_t drop_after_chunk = 0;  // 0: never; N: close without answer after the Nth chunk
  std::uint32_t latency_ms = 0;
  std::uint32_t rate_limit_every = 0;  // 0: never; N: every Nth request gets 429
  std::uint32_t retry_after_seconds = 1;

  // Start-up.
  bool detach = false;  // return once listening, the service in the background
  std::optional<std::filesystem::path> pid_file;  // written once listening, removed at the stop

  // Faults for the tests alone, hidden from the help.
  std::optional<std::uint64_t> fault_sync_fails_after;  // this many syncs succeed, the rest fail
  std::uint32_t fault_sync_delay_ms = 0;                // every sync waits this long first
  std::string fault_exit_at;                            // a moment to end at, as if killed
};

/// The options, or the exit status of a run that ended in the parser (0 after
/// help or version, 2 after a rejected command line).
using ParsedOptions = std::variant<ServiceOptions, int>;

ParsedOptions parse_options(int argc, char** argv);

/// The texts the declaration keeps until they are checked and converted.
struct OptionTexts {
  std::string bind = "127.0.0.1";
  std::string data;
  std::string pid_file;
};

/// Declares the service's command line on `app`, writing into `options` and
/// `texts`. The build generates the manual page from the same declaration.
void declare_options(CLI::App& app, ServiceOptions& options, OptionTexts& texts);

/// What the environment provides: the one accepted "Authorization" value and
/// the workspace id, if one was set.
struct Identity {
  std::string authorization;  // "Bearer " and the management token
  std::optional<Uuid> workspace;
};

/// Reads ASTROVANE_MANAGEMENT_TOKEN (required, in the client's token form) and
/// ASTROVANE_WORKSPACE_ID (optional, a UUID). Fails with a fixed message that
/// never contains either value.
tl::expected<Identity, const char*> read_identity();

}  // namespace astrovane::local
