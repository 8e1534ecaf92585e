#pragma once

// What every route of the service shares: its settings, its state, and the
// shape of an answer. The routes are grouped by resource, one file each;
// server.cpp puts authentication, faults, idempotency and routing in front of
// them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/refusal.hpp"
#include "core/json.hpp"
#include "core/upload_limits.hpp"
#include "core/uuid.hpp"
#include "http/message.hpp"
#include "load/worker.hpp"
#include "state/catalogue.hpp"
#include "state/data_dir.hpp"

namespace astrovane::local {

/// What the routes are told at start: the workspace's quotas, its timing,
/// and the faults it injects for rehearsals.
struct ApiSettings {
  double provision_seconds = 3.0;  // db create: "queued" to "succeeded"
  std::uint64_t chunk_max_bytes = kMaxChunkBytes;
  std::uint32_t max_databases = 50;
  // Credentials not revoked, per database; a listing also shows this many of
  // the latest revoked ones.
  std::uint32_t max_credentials = 500;
  double request_timeout_seconds = 30;  // whole head and body of one request

  // Faults on request.
  std::uint64_t drop_after_chunk = 0;  // 0: never; N: close without answer after the Nth chunk
  std::uint32_t latency_ms = 0;
  std::uint32_t rate_limit_every = 0;  // 0: never; N: every Nth request gets 429
  std::uint32_t retry_after_seconds = 1;
};

/// The regions of the workspace; all of them are this machine.
inline constexpr const char* kRegions[] = {"local-1", "local-2"};
inline constexpr const char* kEngines[] = {"libsql", "zarid-iviz"};

/// Largest JSON body a route reads; larger ones are refused before parsing.
inline constexpr std::size_t kJsonBodyLimit = 64 * 1024;

struct Service {
  const ApiSettings settings;
  const DataDir& dirs;
  Catalogue& catalogue;
  Worker& worker;
  Uuid workspace;
  std::atomic<std::uint64_t> chunks_taken{0};  // for the drop fault
};

/// One answer. A route that makes something under an Idempotency-Key names it
/// in `made`, so that a replay of the key can answer from the current record.
struct Reply {
  int status = 200;
  std::optional<Json> body;  // none: no content (204)
  std::optional<std::string> retry_after;
  bool drop = false;  // close the connection without answering
  struct Made {
    const char* kind;  // "database", "credential" or "import"
    Uuid resource;
  };
  std::optional<Made> made;
  /// Not an answer yet: the import has a change under way (a chunk on its way,
  /// its end being settled), and the request is answered once that is done,
  /// from the record as it is then.
  std::optional<Uuid> after_change_of;
  /// Its request's transaction committed.
  bool committed = false;
  /// Runs after the request's transaction committed (file removals), once
  /// the commit is synced where the route is durable.
  std::function<void()> after_commit;

  static Reply json(int status, Json body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
};

/// What a route is handed: the request, the identifiers its path holds, in
/// order and parsed, and the catalogue session it runs under (the reader for
/// GET, else the writer).
struct Call {
  const HttpRequest& http;
  std::vector<Uuid> ids;
  Catalogue::Session& catalogue;
};

// Helpers shared by the routes (routes_common.cpp).

/// The request body as a JSON object: at most kJsonBodyLimit bytes (413) and
/// one JSON object (400).
Outcome<Json> json_body(const HttpRequest& request);
/// A string member of `body`, or a 422 naming it.
Outcome<std::string> string_member(const Json& body, const char* name);
/// A query parameter as a whole number in `min`..`max` (`fallback` when
/// absent), or a 400 naming it.
Outcome<std::int64_t> query_number(const HttpRequest& request, const char* name,
                                   std::int64_t fallback, std::int64_t min, std::int64_t max);
/// A query parameter checked as bounded text (`max_bytes`), when present.
Outcome<std::optional<std::string>> query_text(const HttpRequest& request, const char* name,
                                               std::size_t max_bytes);
/// The database `id`, or a 404 "database_not_found".
Outcome<DatabaseRow> find_database(Catalogue::Session& catalogue, const Uuid& id);
/// The import `id`, or a 404 "import_not_found".
Outcome<ImportRow> find_import(Catalogue::Session& catalogue, const Uuid& id);
/// A refusal that names the import's status beside its code.
tl::unexpected<Refusal> refuse_state(int status, const char* code, const ImportRow& row);
/// The name, region and engine of a database to be made, as a creation or an
/// import declares them.
struct NewDatabase {
  std::string name;
  std::string region_id;
  std::string engine;
};
/// The members of `body` that declare a new database, checked as the client
/// checks them; a 422 names the first that fails.
Outcome<NewDatabase> new_database(const Json& body);
/// Whether a new database named `name` fits: the name is free (409
/// "database_name_taken") and the quota has room (409 "database_quota_reached").
Outcome<void> room_for_database(Service& service, Catalogue::Session& catalogue,
                                const std::string& name);
bool is_region(const std::string& value);
bool is_engine(const std::string& value);

// The workspace, databases and operations (routes_databases.cpp).
Outcome<Reply> get_workspace(Service& service, const Call& call);
Outcome<Reply> list_databases(Service& service, const Call& call);
Outcome<Reply> get_database(Service& service, const Call& call);
Outcome<Reply> create_database(Service& service, const Call& call);
Outcome<Reply> get_operation(Service& service, const Call& call);
/// The answer to a replayed database creation: the database as it is now.
Outcome<Reply> replay_database(Service& service, Catalogue::Session& catalogue,
                               const Uuid& database, int status);

// Application credentials (routes_credentials.cpp).
Outcome<Reply> list_credentials(Service& service, const Call& call);
Outcome<Reply> create_credential(Service& service, const Call& call);
Outcome<Reply> revoke_credential(Service& service, const Call& call);
/// The answer to a replayed issuance: the secret is never shown twice.
Outcome<Reply> replay_credential(const Uuid& credential);

// Imports (routes_imports.cpp).
Outcome<Reply> list_imports(Service& service, const Call& call);
Outcome<Reply> get_import(Service& service, const Call& call);
Outcome<Reply> create_import(Service& service, const Call& call);

/// Runs a job on a thread that may wait on the disk.
using Defer = std::function<void(std::function<void()>)>;

class StagedChunk;

/// Checks the head of an upload chunk for `import` (headers, the import's
/// state, offset and bounds), holds the import and opens its staging file.
/// Refuses with the upload protocol's codes.
Outcome<std::shared_ptr<StagedChunk>> stage_chunk(Service& service, const HttpRequest& request,
                                                  const Uuid& import, const Framing& framing,
                                                  Defer defer);
Outcome<Reply> complete_import(Service& service, const Call& call);
Outcome<Reply> activate_import(Service& service, const Call& call);
Outcome<Reply> cancel_import(Service& service, const Call& call);
/// The answer to a replayed import mutation: the import record as it is now.
/// Waits (after_change_of) while the import has a change under way.
Outcome<Reply> replay_import(Service& service, Catalogue::Session& catalogue, const Uuid& import,
                             int status);

}  // namespace astrovane::local
