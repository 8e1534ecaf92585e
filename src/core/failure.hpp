#pragma once

// The one error record of the program and the Result type every fallible
// operation returns. A Failure carries a stable code, a constant message chosen
// where it arose and a few optional facts; it never holds run-time text.

#include <cstdint>
#include <optional>
#include <tl/expected.hpp>

#include "core/json_fwd.hpp"
#include "core/uuid.hpp"

namespace astrovane {

enum class Code {
  Argument,
  Credential,
  Transport,
  Network,
  Timeout,
  ResponseLimit,
  Unauthorized,
  Forbidden,
  NotFound,
  Conflict,
  RateLimit,
  Http,
  SecretAlreadyIssued,
  BadResponse,
  OperationFailed,
  WaitTimeout,
  ImportFailed,
  UploadInterrupted,
};

/// The wire name of `code`, such as "KVD_CLI_ARGUMENT".
const char* code_name(Code code);

struct Failure {
  Code code = Code::Argument;
  // Always one of the program's constant texts; never owned, never built at run time.
  const char* message = "";
  std::optional<std::uint16_t> status;
  std::optional<std::uint16_t> retry_after_seconds;
  std::optional<Uuid> credential_id;
  std::optional<Uuid> import_id;
  std::optional<Uuid> operation_id;
  bool mutation_may_have_succeeded = false;

  Failure() = default;
  Failure(Code c, const char* m) : code(c), message(m) {}

  /// Returns a copy with `mutation_may_have_succeeded` set to `value`.
  Failure with_mutation(bool value) const {
    Failure f = *this;
    f.mutation_may_have_succeeded = value;
    return f;
  }

  bool operator==(const Failure&) const = default;
};

/// The failure object of the failure document; absent fields are left out.
Json to_json(const Failure& failure);

template <typename T>
using Result = tl::expected<T, Failure>;

/// Shorthand for returning a failure from a function that returns Result<T>.
inline tl::unexpected<Failure> fail(Failure failure) {
  return tl::unexpected<Failure>(std::move(failure));
}
inline tl::unexpected<Failure> fail(Code code, const char* message) {
  return tl::unexpected<Failure>(Failure(code, message));
}

}  // namespace astrovane
