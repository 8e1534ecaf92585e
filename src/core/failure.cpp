/*
 * Renders a failure as a JSON object, with code_name() supplying the stable text for the code. The
 * code, the message and the mutation flag are present in every object; the other members depend on
 * what the failure recorded.
 */
#include "core/failure.hpp"

#include "core/json.hpp"

namespace astrovane {

const char* code_name(Code code) {
  // There is no default label, so compilers that check enum switches can report a new enumerator
  // that lacks a name here.
  switch (code) {
    case Code::Argument: return "KVD_CLI_ARGUMENT";
    case Code::Credential: return "KVD_CLI_CREDENTIAL";
    case Code::Transport: return "KVD_CLI_TRANSPORT";
    case Code::Network: return "KVD_CLI_NETWORK";
    case Code::Timeout: return "KVD_CLI_TIMEOUT";
    case Code::ResponseLimit: return "KVD_CLI_RESPONSE_LIMIT";
    case Code::Unauthorized: return "KVD_CLI_UNAUTHORIZED";
    case Code::Forbidden: return "KVD_CLI_FORBIDDEN";
    case Code::NotFound: return "KVD_CLI_NOT_FOUND";
    case Code::Conflict: return "KVD_CLI_CONFLICT";
    case Code::RateLimit: return "KVD_CLI_RATE_LIMIT";
    case Code::Http: return "KVD_CLI_HTTP";
    case Code::SecretAlreadyIssued: return "KVD_CLI_SECRET_ALREADY_ISSUED";
    case Code::BadResponse: return "KVD_CLI_BAD_RESPONSE";
    case Code::OperationFailed: return "KVD_CLI_OPERATION_FAILED";
    case Code::WaitTimeout: return "KVD_CLI_WAIT_TIMEOUT";
    case Code::ImportFailed: return "KVD_CLI_IMPORT_FAILED";
    case Code::UploadInterrupted: return "KVD_CLI_UPLOAD_INTERRUPTED";
  }
  // Reached only by a value outside the enumerators, so the result is never null.
  return "KVD_CLI_ARGUMENT";
}

nlohmann::json to_json(const Failure& failure) {
  nlohmann::json object = nlohmann::json::object();
  object["code"] = code_name(failure.code);
  object["message"] = failure.message;
  if (failure.status) {
    object["status"] = *failure.status;
  }
  if (failure.retry_after_seconds) {
    object["retry_after_seconds"] = *failure.retry_after_seconds;
  }
  if (failure.credential_id) {
    object["credential_id"] = failure.credential_id->str();
  }
  if (failure.import_id) {
    object["import_id"] = failure.import_id->str();
  }
  // Written even when false, so a reader need not interpret a missing member. The default nlohmann
  // object sorts its keys, so the order of these assignments does not shape the output.
  object["mutation_may_have_succeeded"] = failure.mutation_may_have_succeeded;
  if (failure.operation_id) {
    object["operation_id"] = failure.operation_id->str();
  }
  return object;
}

}  // namespace astrovane
