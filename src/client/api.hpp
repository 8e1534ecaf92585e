#pragma once

// The session with the management API: one per run, bound to the origin, the
// workspace and the token, whose only copy is the authorization line held
// here. It sends calls and decodes answers; the commands (src/commands) are
// built on it.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "core/uuid.hpp"

namespace astrovane {

enum class Method { Get, Post, Put, Delete };

const char* method_name(Method method);

/// One management call as the commands describe it.
struct Call {
  Method method = Method::Get;
  std::string path;  // relative to the workspace base: "" or "/..."
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<Json> body;
  std::optional<std::string> idempotency_key;
  bool credential_issuance = false;
};

/// Largest response body accepted, in bytes.
inline constexpr std::size_t kBodyLimit = 1024 * 1024;

// decode.cpp

/// Turns one response into a JSON object or a Failure: status mapping with
/// Retry-After, the 204 rule, the body bound, refusal of secret-bearing
/// members and of a successful answer whose bytes or decoded names and strings
/// hold `token` (the management token; empty skips that check), and
/// credential-issuance decoding when `credential_issuance` is set.
Result<Json> decode(const HttpResponse& response, Method method, bool credential_issuance,
                    std::string_view token);

/// Whether a secret-bearing member name occurs at any depth of `value`.
bool contains_secret(const Json& value);

// api.cpp

/// The total time-out of a call to `path` (relative to the workspace base):
/// 150 s for completion and activation, which finish work before answering,
/// otherwise the client's 35 s.
std::chrono::seconds total_timeout_for(std::string_view path);

class Api {
 public:
  /// Validates the origin and the token's form and builds the HTTPS client.
  /// Sends nothing. `clock` and `progress` must outlive the Api.
  static Result<Api> create(std::string_view endpoint, const Uuid& workspace, std::string token,
                            bool allow_local_http, Clock& clock, std::ostream& progress);

  Api(Api&&) noexcept;
  Api& operator=(Api&&) noexcept;
  ~Api();  // wipes the authorization line

  /// Sends one management call and decodes its answer. The call goes out
  /// once; only a GET or a call with an idempotency key may go a second time,
  /// on a new connection, when a kept-alive one closed before any answer.
  Result<Json> request(const Call& call);

  /// The URL of the workspace base followed by `path`, without a query.
  std::string url_for(std::string_view path) const;

  /// Sends a prepared request on the run's client with the authorization line.
  HttpClient::Outcome exchange(const HttpRequest& request);

  /// The token as it stands in the authorization line, for decode's echo check.
  std::string_view token() const;

  Clock& clock() { return *clock_; }
  std::ostream& progress() { return *progress_; }
  const Uuid& workspace() const { return workspace_; }

 private:
  Api() = default;

  Url origin_;
  std::string authorization_;  // "Authorization: Bearer <token>"
  std::unique_ptr<HttpClient> client_;
  Uuid workspace_;
  Clock* clock_ = nullptr;
  std::ostream* progress_ = nullptr;
};

}  // namespace astrovane
