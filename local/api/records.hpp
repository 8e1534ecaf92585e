#pragma once

// The JSON documents the service answers with, one per kind of record. None of
// them has a member whose name the client treats as secret-bearing; the one
// answer that carries a secret is built by the credential route itself.

#include <cstdint>
#include <string>

#include "core/json_fwd.hpp"
#include "state/catalogue.hpp"
#include "state/data_dir.hpp"

namespace astrovane::local {

/// "2024-05-01T12:00:00Z" for a time in milliseconds since the epoch.
std::string rfc3339(std::int64_t ms);

/// A database; its "connection" says how to open it once it is active, and is
/// null before.
Json database_json(const DatabaseRow& row, const DataDir& dirs);

Json operation_json(const OperationRow& row);

/// A credential as listed: name, permission, dates and state, never a secret.
Json credential_json(const CredentialRow& row, std::int64_t now);

/// The import record, with "database_status" derived from its state.
Json import_json(const ImportRow& row);

}  // namespace astrovane::local
