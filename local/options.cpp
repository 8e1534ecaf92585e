/*
 * Turns the command line and the environment into the values the service starts with.
 * parse_options has declare_options bind each flag to a field of ServiceOptions or to a text in
 * OptionTexts, runs the parser, and then turns non-empty texts into paths. Ranges and the
 * dependency between flags are enforced inside the parser, so a bad command line comes back as an
 * exit status instead of options. read_identity works apart from this, on two environment
 * variables, and reports failure as a fixed message.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string_view>

#include "core/validators.hpp"

namespace astrovane::local {

// The app keeps references to the fields of `options` and `texts`, so both must outlive the parse.
// Defaults shown in the help are read from those fields at the moment capture_default_str runs, so
// the fields must hold their initial values by then.
void declare_options(CLI::App& app, ServiceOptions& options, OptionTexts& texts) {
  app.name("astrovane-local");
  app.description(
      "astrovane-local: the automation management API on this machine, for rehearsals and "
      "tests.\nOne workspace, plain HTTP on 127.0.0.1 only; a development stand-in, not a "
      "service to expose.\nEnvironment: ASTROVANE_MANAGEMENT_TOKEN (required, the one accepted "
      "token), ASTROVANE_WORKSPACE_ID (optional).");
  app.set_version_flag("--version", "astrovane-local 1.1.0");

  // The value is checked but not carried into ServiceOptions, so both accepted spellings give the
  // same service.
  app.add_option("--bind", texts.bind,
                 "Listening address; only 127.0.0.1 (or localhost) is accepted")
      ->check([](const std::string& value) -> std::string {
        // For a CLI11 check, an empty string accepts the value and any other text is the error
        // reported.
        if (value == "127.0.0.1" || value == "localhost") return {};
        return "astrovane-local listens on 127.0.0.1 only";
      })
      ->capture_default_str();
  app.add_option("--port", options.port, "TCP port; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  // No default is captured: an empty text stands for an absent flag, and parse_options then leaves
  // options.data unset.
  app.add_option("--data", texts.data,
                 "State directory, kept across restarts (created if missing); without it a "
                 "temporary directory is used and removed at exit");
  app.add_option("--provision-seconds", options.provision_seconds,
                 "Time a new database takes to provision")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("--phase-seconds", options.phase_seconds,
                 "Least time an import spends verifying and loading")
      ->check(CLI::Range(0.0, 600.0))
      ->capture_default_str();
  app.add_option("--chunk-max-bytes", options.chunk_max_bytes,
                 "Largest upload chunk announced to new imports")
      ->check(CLI::Range(std::uint64_t{1}, kMaxChunkBytes))
      ->capture_default_str();
  app.add_option("--max-databases", options.max_databases, "Database quota of the workspace")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  app.add_option("--max-credentials", options.max_credentials,
                 "Credentials not revoked that one database may have")
      ->check(CLI::Range(1u, kCredentialLimit))
      ->capture_default_str();
  // The range is 1 MiB to 4 TiB. The worker takes the smaller of this ceiling and max(64 MiB, four
  // times the dump): a 10 MiB dump gets 64 MiB, a 100 MiB dump 400 MiB, and a setting of 1 MiB
  // overrides both.
  app.add_option("--max-database-bytes", options.max_database_bytes,
                 "Ceiling on a database loaded from a dump")
      ->check(CLI::Range(std::uint64_t{1} << 20, std::uint64_t{1} << 42))
      ->capture_default_str();
  app.add_option("--load-timeout-seconds", options.load_timeout_seconds,
                 "Ceiling on the time one dump may execute")
      ->check(CLI::Range(1.0, 86400.0))
      ->capture_default_str();
  app.add_option("--request-timeout-seconds", options.request_timeout_seconds,
                 "Ceiling on the time a peer may take to send one request, head and body")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  // The lower bound stays above zero because the worker adds this interval to the current time;
  // with 0 a waiting import would be due again at once and the verifying thread would spin.
  app.add_option("--storage-retry-seconds", options.storage_retry_seconds,
                 "How often an import waiting for disk space, or after an I/O error, tries "
                 "again")
      ->check(CLI::Range(0.01, 3600.0))
      ->capture_default_str();
  // The range starts at 1 because 0, the field's default, already means never.
  app.add_option("--drop-after-chunk", options.drop_after_chunk,
                 "Fault: commit the Nth upload chunk, then close its connection without an "
                 "answer (once)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40));
  app.add_option("--latency-ms", options.latency_ms, "Fault: delay every answer")
      ->check(CLI::Range(0u, 600000u));
  app.add_option("--rate-limit-every", options.rate_limit_every,
                 "Fault: answer every Nth request with 429 and a Retry-After")
      ->check(CLI::Range(1u, 1000000u));
  app.add_option("--retry-after", options.retry_after_seconds,
                 "Seconds announced in the Retry-After of injected 429 answers")
      ->check(CLI::Range(0u, 86400u))
      ->capture_default_str();
  CLI::Option* pid_file = app.add_option(
      "--pid-file", texts.pid_file,
      "File to write the service's process id to once it listens; removed when it stops");
  app.add_flag("--detach", options.detach,
               "Start in the background and return once listening, after printing the line; "
               "needs --pid-file")
      ->needs(pid_file);

  // Test-only faults: no group keeps them out of the help and the manual.
  app.add_option("--fault-sync-fails-after", options.fault_sync_fails_after,
                 "Fault: after N syncs of the catalogue and the staged files, every one fails")
      ->group("");
  app.add_option("--fault-sync-delay-ms", options.fault_sync_delay_ms,
                 "Fault: every sync of the catalogue and the staged files waits this long first")
      ->check(CLI::Range(0u, 60000u))
      ->group("");
  // "verify-committed" is the moment in the worker between the durable commit of an import's end
  // and the removal of its files.
  app.add_option("--fault-exit-at", options.fault_exit_at,
                 "Fault: end at once, as if killed, at this moment")
      ->check(CLI::IsMember({"cancel-committed", "verify-committed"}))
      ->group("");
}

ParsedOptions parse_options(int argc, char** argv) {
  ServiceOptions options;
  OptionTexts texts;
  CLI::App app;
  declare_options(app, options, texts);
  try {
    // Help and version also leave the parser as exceptions. CLI::Success derives from
    // CLI::ParseError, so its handler must come first, or --help would return 2.
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    // exit() prints the message; its own code is dropped so that every rejection gives 2.
    app.exit(e);
    return 2;
  }
  if (!texts.data.empty()) options.data = std::filesystem::path(texts.data);
  if (!texts.pid_file.empty()) options.pid_file = std::filesystem::path(texts.pid_file);
  return options;
}

tl::expected<Identity, const char*> read_identity() {
  Identity identity;
  const char* token = std::getenv("ASTROVANE_MANAGEMENT_TOKEN");
  if (token == nullptr || !valid_token(token)) {
    return tl::unexpected<const char*>(
        "ASTROVANE_MANAGEMENT_TOKEN must hold a management token of the client's form (avm_...)");
  }
  identity.authorization = std::string("Bearer ") + token;
  // A variable that is set but empty counts as unset, leaving the workspace empty instead of
  // failing as a malformed UUID.
  if (const char* workspace = std::getenv("ASTROVANE_WORKSPACE_ID");
      workspace != nullptr && *workspace != '\0') {
    identity.workspace = Uuid::parse(workspace);
    if (!identity.workspace) {
      return tl::unexpected<const char*>("ASTROVANE_WORKSPACE_ID must be a UUID");
    }
  }
  return identity;
}

}  // namespace astrovane::local
