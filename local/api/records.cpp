/*
 * Turns catalogue rows into the JSON objects that the routes put in their answers. Each builder
 * fills a fixed set of members from the row it is given, so an absent value shows as null and
 * doesn't drop out of the object. Times go through one formatter, and states the row doesn't
 * store, such as a credential's expiry, are worked out on the spot. Nothing here reads the
 * catalogue or a clock: the caller passes the row and, where it matters, the current time.
 */
#include "api/records.hpp"

#include <ctime>

#include "core/json.hpp"

namespace astrovane::local {
namespace {

Json optional_time(const std::optional<std::int64_t>& ms) {
  return ms ? Json(rfc3339(*ms)) : Json(nullptr);
}

// What the import's target database is, as the import sees it. Once the
// import is activated its target is "ready", the word the client's wait takes
// for a database that is done, so that a job that runs again after activating
// ends at once; the database itself says "active".
const char* database_status_of(const ImportRow& row) {
  if (row.status == "verified") return "verified";
  if (row.status == "activated") return "ready";
  if (row.status == "failed") return "failed";
  if (row.status == "cancelled") return "cancelled";
  // Reached by an import that is still uploading or verifying, and by any other status not named
  // above.
  return "pending";
}

}  // namespace

// Whole seconds only: the division drops the milliseconds, so 1500 gives "1970-01-01T00:00:01Z".
// gmtime_r fills the local tm, where gmtime would share one buffer between threads.
std::string rfc3339(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

Json database_json(const DatabaseRow& row, const DataDir& dirs) {
  Json connection = nullptr;
  if (row.status == "active") {
    // The stored kind decides both the label and the path; anything other than "package" is
    // reported as an SQLite file.
    if (row.storage == "package") {
      connection = {{"kind", "package"}, {"path", dirs.package_body(row.id).string()}};
    } else {
      connection = {{"kind", "sqlite"}, {"path", dirs.database_file(row.id).string()}};
    }
  }
  return {
      {"id", row.id.str()},
      {"name", row.name},
      {"engine", row.engine},
      {"region_id", row.region_id},
      {"status", row.status},
      {"connection", connection},
      {"import_id", row.import_id ? Json(row.import_id->str()) : Json(nullptr)},
      {"created_at", rfc3339(row.created_at)},
      {"updated_at", rfc3339(row.updated_at)},
  };
}

Json operation_json(const OperationRow& row) {
  return {
      {"id", row.id.str()},
      {"kind", "provision_database"},
      {"database_id", row.database_id.str()},
      {"status", row.status},
      {"created_at", rfc3339(row.created_at)},
      {"updated_at", rfc3339(row.updated_at)},
  };
}

Json credential_json(const CredentialRow& row, std::int64_t now) {
  const char* state = "active";
  // Revocation is tested first, so a credential that is both revoked and past its date reads
  // "revoked". The expiry instant itself already counts as expired, and a row without one stays
  // active until revoked.
  if (row.revoked_at) {
    state = "revoked";
  } else if (row.expires_at && *row.expires_at <= now) {
    state = "expired";
  }
  return {
      {"id", row.id.str()},
      {"database_id", row.database_id.str()},
      {"name", row.name},
      {"permission", row.permission},
      {"status", state},
      {"created_at", rfc3339(row.created_at)},
      {"expires_at", optional_time(row.expires_at)},
      {"revoked_at", optional_time(row.revoked_at)},
  };
}

Json import_json(const ImportRow& row) {
  return {
      {"id", row.id.str()},
      {"database_id", row.database_id.str()},
      {"name", row.name},
      {"region_id", row.region_id},
      {"engine", row.engine},
      {"format", row.format},
      {"source_filename", row.source_filename},
      {"sha256", row.sha256},
      {"expected_bytes", row.expected_bytes},
      {"received_bytes", row.received_bytes},
      {"chunk_max_bytes", row.chunk_max_bytes},
      {"status", row.status},
      {"phase", row.phase},
      {"database_status", database_status_of(row)},
      {"failure_code", row.failure_code ? Json(*row.failure_code) : Json(nullptr)},
      {"created_at", rfc3339(row.created_at)},
      {"updated_at", rfc3339(row.updated_at)},
  };
}

}  // namespace astrovane::local
