#pragma once

// What every route of the service shares: its fixed settings, its state, and
// the shape of an answer. The routes are grouped by resource, one file each;
// server.cpp puts authentication, faults, idempotency and routing in front of
// them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "data_dir.hpp"
#include "http_message.hpp"
#include "options.hpp"
#include "refusal.hpp"
#include "store.hpp"
#include "upload_digests.hpp"

namespace astrovane::local {

class Worker;

/// The regions of the workspace; all of them are this machine.
inline constexpr const char* kRegions[] = {"local-1", "local-2"};
inline constexpr const char* kEngines[] = {"libsql", "zarid-iviz"};

/// Largest JSON body a route reads; larger ones are refused before parsing.
inline constexpr std::size_t kJsonBodyLimit = 64 * 1024;

struct Service {
  const ServiceOptions& options;
  const DataDir& dirs;
  Catalogue& catalogue;
  Worker& worker;
  Uuid workspace;
  std::atomic<std::uint64_t> chunks_taken{0};  // for the drop fault
  UploadDigests digests{};                     // guarded by the catalogue lock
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
  /// Runs after the request's transaction committed (file removals).
  std::function<void()> after_commit;

  static Reply json(int status, Json body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
};

/// The identifiers that a route's path holds, in order, already parsed.
struct Call {
  const HttpRequest& http;
  std::vector<Uuid> ids;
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
/// Whether a new database named `name` fits: the name is free (409
/// "database_name_taken") and the quota has room (409 "database_quota_reached").
Outcome<void> room_for_database(Service& service, const std::string& name);
bool is_region(const std::string& value);
bool is_engine(const std::string& value);

// The workspace, databases and operations (routes_databases.cpp).
Outcome<Reply> get_workspace(Service& service, const Call& call);
Outcome<Reply> list_databases(Service& service, const Call& call);
Outcome<Reply> get_database(Service& service, const Call& call);
Outcome<Reply> create_database(Service& service, const Call& call);
Outcome<Reply> get_operation(Service& service, const Call& call);
/// The answer to a replayed database creation: the database as it is now.
Outcome<Reply> replay_database(Service& service, const Uuid& database, int status);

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
Outcome<Reply> upload_chunk(Service& service, const Call& call);
Outcome<Reply> complete_import(Service& service, const Call& call);
Outcome<Reply> activate_import(Service& service, const Call& call);
Outcome<Reply> cancel_import(Service& service, const Call& call);
/// The answer to a replayed import mutation: the import record as it is now.
Outcome<Reply> replay_import(Service& service, const Uuid& import, int status);

}  // namespace astrovane::local
