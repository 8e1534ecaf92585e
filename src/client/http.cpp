#include "client/http.hpp"

// The one file that meets libcurl. A run owns one easy handle, so connections
// are kept and reused between its requests; every setting that must hold for
// the whole run is fixed once in create(), and exchange() sets only what
// differs per request.
//
// Behaviours of libcurl that matter beyond its options:
// - On a reused connection that turns out to be dead before any byte of the
//   answer arrives, libcurl silently connects again and sends the request a
//   second time. Its reuse check also takes for alive a connection whose
//   peer has already closed it with a TLS close_notify, as proxies in front
//   of a service do with idle connections after a second or less. So a
//   connection idle for a second or more is never reused, which keeps every
//   poll of a wait (two seconds apart) on a new connection; and the second
//   attempt is let through only for a request that is safe to repeat: a GET,
//   or a request carrying an Idempotency-Key, which the service answers from
//   its record of the first. Every other request (an upload chunk, a
//   key-less POST, a DELETE) goes out exactly once: the pre-request callback
//   runs once per attempt and refuses the second one, which then counts as a
//   request without response. There is never a third attempt.
// - Such a request is therefore not written into a kept connection that the
//   peer has already closed. Between two HTTP/1.1 exchanges a kept
//   connection has nothing to say, so before one of them goes out the
//   socket of the last exchange is asked, without waiting, whether anything
//   is there: a close_notify, stray bytes, end of file or an error. If so,
//   that request alone goes on a new connection (libcurl 8 makes this check
//   itself before reuse; 7.88 makes only the weaker one above). The cache
//   keeps one connection, so the closed one is dropped when the new one
//   returns and can never be picked for a later request. A connection that
//   closes after the check, in the moment before the write, still fails the
//   request: that is the one-attempt rule, not a lost race to mend.
// - A failure before the final response head and a failure while the body is
//   read mean different things to the caller (nothing arrived, or an answer
//   was lost half-way), so the header callback notes when the final head is
//   complete.
// - libcurl keeps every header line it receives, a chunked body's trailer
//   included, and puts no bound on their total; the header callback counts
//   them and abandons a transfer whose header lines pass the bound.
// - libcurl takes the last of two different Content-Length values, reads an
//   overflowing one as "until the connection closes", prefers a chunked
//   coding over a length it was also given, and accepts a status line of
//   another HTTP version on an HTTP/1.1 connection. A body framed by such a
//   head cannot be trusted to end where the next answer begins, so the header
//   callback abandons the transfer at the end of the head: the answer counts
//   as incomplete, and libcurl closes a connection whose transfer was
//   abandoned instead of reusing it.
// The header lines themselves are read by ResponseHead.

#include <curl/curl.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "client/response_head.hpp"
#include "client/tls_policy.hpp"
#include "core/ascii.hpp"
#include "core/wipe.hpp"
#include "platform/socket_probe.hpp"

namespace astrovane {

// The root set compiled into the program (generated at build time).
extern const char kRootCertificates[];
extern const std::size_t kRootCertificatesSize;

namespace {

constexpr const char* kUserAgent = "astrovane-cli/1.1.0";
constexpr long kConnectTimeoutSeconds = 10;

// State of one exchange, shared with the callbacks.
struct Transfer {
  std::size_t body_limit = 0;
  bool repeatable = false;  // may go a second time on a new connection
  int attempts = 0;
  bool too_large = false;
  ResponseHead head;
  std::string body;
};

// Called once per header line, status lines, the blank line ending each head
// and trailer lines included. Returning less than the line's length makes
// libcurl abandon the transfer and close its connection.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  return transfer->head.take(std::string_view(data, length)) ? length : 0;
}

// Appends a body chunk unless it would carry the body past the limit; a short
// count makes libcurl abandon the transfer at once.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer->body.size() + length > transfer->body_limit) {
    transfer->too_large = true;
    return 0;
  }
  try {
    transfer->body.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

// Runs before each attempt to send the request. A second attempt within one
// transfer is libcurl re-sending on a new connection after a reused one
// closed before any byte of the answer: allowed once for a request that is
// safe to repeat, refused for every other.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  const int attempt = ++transfer->attempts;
  const bool allowed = attempt == 1 || (attempt == 2 && transfer->repeatable);
  return allowed ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Runs for each new TLS context, after libcurl's own settings.
CURLcode on_ssl_context(CURL*, void* ssl_context, void*) {
  return apply_tls_policy(ssl_context) ? CURLE_OK : CURLE_SSL_CIPHER;
}

// A header list whose lines are wiped before they are freed, since one of them
// holds the token.
struct HeaderList {
  curl_slist* list = nullptr;
  bool failed = false;

  void add(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) {
      failed = true;
      return;
    }
    list = next;
  }
  void add(std::string_view line) { add(std::string(line).c_str()); }

  ~HeaderList() {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      secure_wipe(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list);
  }
};

bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (starts_with_nocase(header, name) && header.size() > name.size() &&
        header[name.size()] == ':') {
      return true;
    }
  }
  return false;
}

// Whether the connection the last exchange left in the cache, if any, has
// nothing waiting on it. libcurl would reuse it for the next request to the
// same origin.
bool kept_connection_is_quiet(CURL* easy) {
  curl_socket_t kept = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK) return false;
  return kept == CURL_SOCKET_BAD || socket_is_quiet(static_cast<std::uintptr_t>(kept));
}

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = prepare_tls_library() && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return ok;
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() {
  if (impl_ && impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

std::unique_ptr<HttpClient> HttpClient::create() {
  if (!global_init()) return nullptr;
  std::unique_ptr<HttpClient> client(new (std::nothrow) HttpClient());
  if (!client) return nullptr;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  client->impl_->easy = easy;

  curl_blob roots{};
  roots.data = const_cast<char*>(kRootCertificates);
  roots.len = kRootCertificatesSize;
  roots.flags = CURL_BLOB_NOCOPY;

  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy switches off every proxy variable of the environment.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the compiled-in roots: the system's CA file and directory are off.
  // No revocation source is consulted either, so a handshake never waits on
  // a certificate-status server that a firewall keeps out of reach.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // libcurl counts idle time in whole seconds and drops a connection whose
  // count is above this: 0 keeps only connections idle for less than a second.
  set(CURLOPT_MAXAGE_CONN, 0L);
  // A run speaks to one origin, one request at a time: one kept connection
  // is all it can use, and the only one exchange() needs to look at.
  set(CURLOPT_MAXCONNECTS, 1L);
  set(CURLOPT_USERAGENT, kUserAgent);
  // No Accept-Encoding is sent, and bodies are counted as they arrive.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_PREREQFUNCTION, &on_prerequest);
  if (!ok) return nullptr;
  return client;
}

HttpClient::Outcome HttpClient::exchange(const HttpRequest& request, std::string_view authorization,
                                         std::size_t body_limit) {
  CURL* easy = impl_->easy;
  Transfer transfer;
  transfer.body_limit = body_limit;

  const bool get = request.method == "GET";
  transfer.repeatable = get || has_header(request.headers, "idempotency-key");
  const bool sends_body =
      request.body.has_value() || request.method == "POST" || request.method == "PUT";

  HeaderList headers;
  headers.add(authorization);
  for (const auto& line : request.headers) headers.add(line.c_str());
  if (sends_body) {
    // libcurl would announce larger bodies with "Expect: 100-continue" and
    // then wait for an interim answer; and it would label a body of its own
    // accord when the caller gave no type.
    headers.add("Expect:");
    if (!has_header(request.headers, "content-type")) headers.add("Content-Type:");
  }

  Outcome outcome;
  outcome.failure = NoResponse::Network;
  if (headers.failed) return outcome;

  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_FRESH_CONNECT, transfer.repeatable || kept_connection_is_quiet(easy) ? 0L : 1L);
  set(CURLOPT_HTTPGET, 1L);  // resets what the previous request set
  set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (sends_body) {
    const std::string_view body = request.body.value_or(std::string_view());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }
  if (!get && request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  set(CURLOPT_HTTPHEADER, headers.list);
  set(CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_PREREQDATA, &transfer);

  const CURLcode result = ok ? curl_easy_perform(easy) : CURLE_FAILED_INIT;
  // The list is freed when this function returns; the handle must not keep it.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

  if (!transfer.head.complete()) {
    outcome.failure =
        result == CURLE_OPERATION_TIMEDOUT ? NoResponse::Timeout : NoResponse::Network;
    return outcome;
  }
  HttpResponse response;
  response.status = transfer.head.status();
  response.retry_after = transfer.head.retry_after();
  if (transfer.too_large) {
    response.body_state = HttpResponse::Body::TooLarge;
  } else if (result != CURLE_OK) {
    response.body_state = HttpResponse::Body::Broken;
  } else {
    response.body = std::move(transfer.body);
  }
  outcome.response = std::move(response);
  return outcome;
}

}  // namespace astrovane
