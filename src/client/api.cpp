#include "client/api.hpp"

// Construction of the management client and the execution of one management
// call. No request is ever retried here or below: a repetition is the
// operator's decision, guided by mutation_may_have_succeeded.

#include "core/validators.hpp"
#include "core/wipe.hpp"

namespace astrovane {
namespace {

constexpr const char* kNoResponse =
    "Request did not complete. For mutations inspect/reconcile the original idempotency key "
    "before retrying";
constexpr const char* kTokenForm =
    "A scoped avm_ management token is required; SQL tokens and human sessions cannot be used";
constexpr const char* kTokenInvalid = "Invalid management token";
constexpr const char* kTransport = "Could not initialize verified HTTPS transport";
constexpr const char* kBodyEncoding = "Request values must be valid UTF-8";

constexpr std::string_view kWorkspaceBase = "/api/automation/v1/workspaces/";
constexpr std::string_view kAuthorizationPrefix = "Authorization: ";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::chrono::seconds kLongTimeout{150};

void wipe(std::string& text) {
  if (!text.empty()) secure_wipe(text.data(), text.size());
  text.clear();
}

// Wipes the caller's copy of the token on every way out of create().
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe(text); }
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::chrono::seconds total_timeout_for(std::string_view path) {
  const bool long_running =
      path.size() >= 9 && (ends_with(path, "/complete") || ends_with(path, "/activate"));
  return long_running ? kLongTimeout : HttpRequest().total_timeout;
}

const char* method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

Result<Api> Api::create(std::string_view endpoint, const Uuid& workspace, std::string token,
                        bool allow_local_http, Clock& clock, std::ostream& progress) {
  WipeOnExit wipe_token{token};

  Result<Url> url = origin(endpoint, allow_local_http);
  if (!url) return fail(url.error());
  if (!valid_token(token)) return fail(Code::Credential, kTokenForm);

  // The bearer text must be a valid header value: tab or visible bytes, no DEL.
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte == 127)) return fail(Code::Credential, kTokenInvalid);
  }

  Api api;
  api.client_ = HttpClient::create();
  if (!api.client_) return fail(Code::Transport, kTransport);
  // Reserved up front so that no reallocation leaves a copy of the token behind.
  api.authorization_.reserve(kAuthorizationPrefix.size() + kBearer.size() + token.size());
  api.authorization_.append(kAuthorizationPrefix).append(kBearer).append(token);
  api.origin_ = std::move(*url);
  api.workspace_ = workspace;
  api.clock_ = &clock;
  api.progress_ = &progress;
  return api;
}

Api::Api(Api&& other) noexcept
    : origin_(std::move(other.origin_)),
      authorization_(std::move(other.authorization_)),
      client_(std::move(other.client_)),
      workspace_(other.workspace_),
      clock_(other.clock_),
      progress_(other.progress_) {
  wipe(other.authorization_);
}

Api& Api::operator=(Api&& other) noexcept {
  if (this != &other) {
    wipe(authorization_);
    origin_ = std::move(other.origin_);
    authorization_ = std::move(other.authorization_);
    wipe(other.authorization_);
    client_ = std::move(other.client_);
    workspace_ = other.workspace_;
    clock_ = other.clock_;
    progress_ = other.progress_;
  }
  return *this;
}

Api::~Api() {
  wipe(authorization_);
}

std::string Api::url_for(std::string_view path) const {
  Url url = origin_;
  std::string full(kWorkspaceBase);
  full += workspace_.str();
  full += path;
  url.path = encode_path(full);
  url.query.reset();
  url.fragment.reset();
  return url.href();
}

std::string_view Api::token() const {
  const std::size_t prefix = kAuthorizationPrefix.size() + kBearer.size();
  if (authorization_.size() <= prefix) return {};
  return std::string_view(authorization_).substr(prefix);
}

HttpClient::Outcome Api::exchange(const HttpRequest& request) {
  return client_->exchange(request, authorization_, kBodyLimit);
}

Result<Json> Api::request(const Call& call) {
  HttpRequest http;
  http.method = method_name(call.method);
  http.url = url_for(call.path);
  if (!call.query.empty()) {
    char separator = '?';
    for (const auto& [name, value] : call.query) {
      http.url += separator;
      http.url += form_urlencode(name);
      http.url += '=';
      http.url += form_urlencode(value);
      separator = '&';
    }
  }

  // A refused key stops the call before anything is sent.
  if (call.idempotency_key) {
    if (auto checked = idempotency(*call.idempotency_key); !checked) return fail(checked.error());
    http.headers.push_back("Idempotency-Key: " + *call.idempotency_key);
  }

  std::string body;
  if (call.body) {
    try {
      body = call.body->dump();
    } catch (const Json::exception&) {
      // Only text that is not UTF-8 makes the writer throw; the values the
      // commands put into bodies are checked long before, so this is a guard.
      return fail(Code::Argument, kBodyEncoding);
    }
    http.body = body;
    http.headers.push_back("Content-Type: application/json");
  }

  http.total_timeout = total_timeout_for(call.path);

  HttpClient::Outcome outcome = exchange(http);
  if (!outcome.response) {
    const Code code = outcome.failure == NoResponse::Timeout ? Code::Timeout : Code::Network;
    return fail(Failure(code, kNoResponse).with_mutation(call.method != Method::Get));
  }
  return decode(*outcome.response, call.method, call.credential_issuance, token());
}

}  // namespace astrovane
