#include "client/api.hpp"

// Every management response passes through decode. The service is not trusted
// with the output: a refusal becomes its status and a constant message, a
// successful answer that carries a secret is withheld, and only the one
// credential-issuance answer may carry a secret, cut down to a fixed set of
// members. Nor is it trusted with the management token: a successful answer
// that echoes it, raw or behind JSON escapes, is withheld as well.

#include <array>
#include <string_view>

namespace astrovane {
namespace {

constexpr const char* kRejected =
    "Management request was rejected. Check workspace, scopes, capacity and the original "
    "operation; private server error text is omitted";
constexpr const char* kEmptyResponse =
    "Unexpected empty management response; inspect the original operation";
constexpr const char* kTooLarge = "Management response exceeded 1 MiB; request a smaller page";
constexpr const char* kIncomplete =
    "Incomplete management response; reconcile a mutation before retrying";
constexpr const char* kUnexpected =
    "Unexpected management response; reconcile a mutation before retrying";
constexpr const char* kSecretField =
    "Unexpected credential field in management response; output suppressed";
constexpr const char* kIssuanceIncomplete =
    "Credential response was incomplete. Do not repeat issuance without inspecting the original "
    "key";
constexpr const char* kAlreadyIssued =
    "The secret was already issued and cannot be replayed. Inspect and revoke this credential "
    "before replacing it";

constexpr std::uint16_t kRetryAfterCeiling = 3600;
constexpr std::size_t kMaxSecretBytes = 8192;

constexpr std::array<std::string_view, 8> kSecretNames = {
    "token",       "secret",       "password",      "secret_hash",
    "private_key", "access_token", "refresh_token", "management_token"};

constexpr std::array<const char*, 6> kIssuanceMembers = {"id",    "database_id", "permission",
                                                         "token", "expires_at",  "shown_once"};

// A Retry-After value of whole seconds: an optional "+" and decimal digits,
// nothing else, at most the ceiling. Larger delays and dates are ignored.
std::optional<std::uint16_t> retry_delay(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t seconds = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
    if (seconds > kRetryAfterCeiling) return std::nullopt;  // also keeps it from overflowing
  }
  return static_cast<std::uint16_t>(seconds);
}

Code status_code(long status) {
  switch (status) {
    case 401: return Code::Unauthorized;
    case 403: return Code::Forbidden;
    case 404: return Code::NotFound;
    case 409: return Code::Conflict;
    case 429: return Code::RateLimit;
    default: return Code::Http;
  }
}

// The members "/detail/code" and "/detail/credential_id" of a 409 answer;
// nothing else of a refusal's body is looked at.
bool secret_already_issued(const Json& value, std::optional<Uuid>& credential) {
  const Json* detail = member(value, "detail");
  const Json* code = detail != nullptr ? member(*detail, "code") : nullptr;
  if (code == nullptr || !code->is_string() ||
      code->get_ref<const std::string&>() != "credential_secret_already_issued") {
    return false;
  }
  const Json* id = member(*detail, "credential_id");
  if (id != nullptr && id->is_string()) credential = Uuid::parse(id->get_ref<const std::string&>());
  return true;
}

Result<Json> issuance(const Json& object) {
  const Json* token = member(object, "token");
  const Json* shown_once = member(object, "shown_once");
  const bool token_ok = token != nullptr && token->is_string() &&
                        !token->get_ref<const std::string&>().empty() &&
                        token->get_ref<const std::string&>().size() <= kMaxSecretBytes;
  const bool shown_ok =
      shown_once != nullptr && shown_once->is_boolean() && shown_once->get<bool>();
  if (!token_ok || !shown_ok) {
    return fail(Failure(Code::BadResponse, kIssuanceIncomplete).with_mutation(true));
  }
  Json kept = Json::object();
  for (const char* name : kIssuanceMembers) {
    if (const Json* value = member(object, name)) kept[name] = *value;
  }
  return kept;
}

// Whether any name or string of `value`, as decoded, holds `token`.
bool echoes(const Json& value, std::string_view token) {
  if (value.is_string()) {
    return value.get_ref<const std::string&>().find(token) != std::string::npos;
  }
  if (value.is_array()) {
    for (const Json& element : value) {
      if (echoes(element, token)) return true;
    }
    return false;
  }
  if (value.is_object()) {
    for (const auto& [name, child] : value.items()) {
      if (name.find(token) != std::string::npos || echoes(child, token)) return true;
    }
  }
  return false;
}

}  // namespace

bool contains_secret(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value) {
      if (contains_secret(element)) return true;
    }
    return false;
  }
  if (value.is_object()) {
    for (const auto& [name, child] : value.items()) {
      for (const std::string_view secret : kSecretNames) {
        if (name == secret) return true;
      }
      if (contains_secret(child)) return true;
    }
  }
  return false;
}

Result<Json> decode(const HttpResponse& response, Method method, bool credential_issuance,
                    std::string_view token) {
  const bool mutation = method != Method::Get;
  const std::optional<std::uint16_t> delay = retry_delay(response.retry_after);

  // A broken answer is incomplete whatever its status: a 204 is broken only
  // when its head could not be trusted.
  if (response.body_state == HttpResponse::Body::Broken) {
    return fail(Failure(Code::BadResponse, kIncomplete).with_mutation(mutation));
  }

  if (response.status == 204) {
    if (method == Method::Delete) return Json{{"revoked", true}};
    return fail(Failure(Code::BadResponse, kEmptyResponse).with_mutation(mutation));
  }

  if (response.body_state == HttpResponse::Body::TooLarge) {
    return fail(Failure(Code::ResponseLimit, kTooLarge).with_mutation(mutation));
  }

  // An unparsable body is null, not itself a failure.
  const Json value = parse_json(response.body);

  if (response.status >= 200 && response.status <= 299) {
    if (!value.is_object()) {
      return fail(Failure(Code::BadResponse, kUnexpected).with_mutation(mutation));
    }
    if (!token.empty() &&
        (response.body.find(token) != std::string::npos || echoes(value, token))) {
      return fail(Failure(Code::BadResponse, kSecretField).with_mutation(mutation));
    }
    if (credential_issuance) return issuance(value);
    if (contains_secret(value)) {
      return fail(Failure(Code::BadResponse, kSecretField).with_mutation(mutation));
    }
    return value;
  }

  Failure refusal(status_code(response.status), kRejected);
  // Statuses outside the three digits cannot come from the transport; clamp anyway.
  refusal.status = static_cast<std::uint16_t>(
      response.status < 0 ? 0 : (response.status > 65535 ? 65535 : response.status));
  refusal.retry_after_seconds = delay;
  refusal.mutation_may_have_succeeded =
      mutation && (response.status == 408 || (response.status >= 500 && response.status <= 599));
  if (response.status == 409) {
    std::optional<Uuid> credential;
    if (secret_already_issued(value, credential)) {
      refusal.code = Code::SecretAlreadyIssued;
      refusal.message = kAlreadyIssued;
      refusal.credential_id = credential;
    }
  }
  return fail(refusal);
}

}  // namespace astrovane
