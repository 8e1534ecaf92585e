#pragma once

// Every command of the program, one free function each, grouped by the file
// that defines it and named after the words the user types. run_command
// (dispatch.cpp) picks one. Each checks its values first, sends its calls one
// at a time through the session (Api::request) and returns the result or the
// first Failure unchanged.

#include <cstdint>

#include "client/api.hpp"
#include "core/command.hpp"

namespace astrovane {

struct Source;

// dispatch.cpp

/// Performs the run's one command.
Result<Json> run_command(Api& api, const Command& command);

// workspace.cpp

/// `workspace`: GET on the workspace itself; the answer is the result.
Result<Json> show_workspace(Api& api);

// db.cpp

/// `db list`: GET "/databases" with paging and the optional filters, which are
/// checked first.
Result<Json> list_databases(Api& api, const DatabaseCommand::List& command);

/// `db get`: GET "/databases/{id}"; the answer is the result.
Result<Json> get_database(Api& api, const DatabaseCommand::Get& command);

/// `db connection`: GET "/databases/{id}" reduced to "connection", "engine",
/// "id" and "status".
Result<Json> database_connection(Api& api, const DatabaseCommand::Connection& command);

/// `db create`: POST "/databases" under the user's idempotency key, and with
/// `wait` the provisioning wait: then the result is {"database": ..., "operation": ...}.
Result<Json> create_database(Api& api, const DatabaseCommand::Create& command);

// db_wait.cpp

/// `db wait`: polls a provisioning operation every 2 seconds until it ends or
/// `timeout_seconds` would pass.
Result<Json> wait_for_operation(Api& api, const Uuid& operation, std::uint64_t timeout_seconds);

// db_import.cpp

/// `db import`: inspects the file, creates (or finds again) the import and uploads.
Result<Json> import_file(Api& api, const ImportOptions& options);

// tokens.cpp

/// `tokens list`: GET "/databases/{database}/tokens"; a listing never carries a secret.
Result<Json> list_tokens(Api& api, const TokenCommand::List& command);

/// `tokens create`: POST "/databases/{database}/tokens" with credential-issuance
/// decoding: the result holds the one-time secret. Needs `secret_stdout`.
Result<Json> create_token(Api& api, const TokenCommand::Create& command);

/// `tokens revoke`: DELETE "/databases/{database}/tokens/{token}". Needs `yes`.
Result<Json> revoke_token(Api& api, const TokenCommand::Revoke& command);

// imports.cpp

/// `imports list`: one page of the workspace's imports.
Result<Json> list_imports(Api& api, const ImportCommand::List& command);

/// `imports status`: the import's record.
Result<Json> import_status(Api& api, const ImportCommand::Status& command);

/// `imports resume`: inspects the file and uploads what the service has not
/// committed of the import.
Result<Json> resume_import(Api& api, const ImportCommand::Resume& command);

/// `imports activate`: makes the verified import's database the live one,
/// confirmed by its name.
Result<Json> activate_import(Api& api, const ImportCommand::Activate& command);

/// `imports cancel`: cancels the import, confirmed by its name.
Result<Json> cancel_import(Api& api, const ImportCommand::Cancel& command);

/// Waits until the import is verified or ready, fails, or the deadline nears.
Result<Json> wait_for_verification(Api& api, const Uuid& id, Json record,
                                   std::uint64_t timeout_seconds);

// imports_upload.cpp

/// Checks the file against the import record, uploads what the service has not
/// committed, completes the upload and, unless `no_wait`, waits.
Result<Json> upload_import(Api& api, Json record, Source& source, bool no_wait,
                           std::uint64_t timeout_seconds);

}  // namespace astrovane
