#pragma once

// The workspace, database and credential commands, one function per command.
// Api::run (dispatch.cpp) picks one; each checks its values first, sends its
// calls one at a time through Api::request and returns the result or the
// first Failure unchanged.

#include "lib/api.hpp"
#include "lib/cli.hpp"

namespace astrovane {

// workspace.cpp

/// GET on the workspace itself; the answer is the result.
Result<Json> show_workspace(Api& api);

// databases.cpp

/// GET "/databases" with paging and the optional filters, which are checked first.
Result<Json> list_databases(Api& api, const DatabaseCommand::List& command);

/// GET "/databases/{id}"; the answer is the result.
Result<Json> get_database(Api& api, const DatabaseCommand::Get& command);

/// GET "/databases/{id}" reduced to "connection", "engine", "id" and "status".
Result<Json> database_connection(Api& api, const DatabaseCommand::Connection& command);

/// POST "/databases" under the user's idempotency key, and with `wait` the
/// provisioning wait: then the result is {"database": ..., "operation": ...}.
Result<Json> create_database(Api& api, const DatabaseCommand::Create& command);

// credentials.cpp

/// GET "/databases/{database}/tokens"; a listing never carries a secret.
Result<Json> list_credentials(Api& api, const TokenCommand::List& command);

/// POST "/databases/{database}/tokens" with credential-issuance decoding: the
/// result holds the one-time secret. Needs `secret_stdout`.
Result<Json> issue_credential(Api& api, const TokenCommand::Create& command);

/// DELETE "/databases/{database}/tokens/{token}". Needs `yes`.
Result<Json> revoke_credential(Api& api, const TokenCommand::Revoke& command);

}  // namespace astrovane
