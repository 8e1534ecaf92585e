#pragma once

// The HTTPS transport, on libcurl. This header is free of curl; http.cpp is the
// only file that includes it. One HttpClient (one easy handle) serves a run, so
// connections are reused between its requests.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace astrovane {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  // Extra header lines, "Name: value". The authorization line is passed apart.
  std::vector<std::string> headers;
  // Body bytes, borrowed for the exchange; absent for a request without body.
  std::optional<std::string_view> body;
  std::chrono::seconds total_timeout{35};
};

struct HttpResponse {
  long status = 0;
  // The value of the first Retry-After field, if the head had one.
  std::optional<std::string> retry_after;
  enum class Body {
    Complete,  // read to its end
    TooLarge,  // reading stopped before a chunk would have passed the limit
    Broken,    // the connection broke or timed out after the head arrived
  };
  Body body_state = Body::Complete;
  std::string body;
};

/// Why an exchange produced no response head.
enum class NoResponse {
  Timeout,  // the connect or total time-out of the client
  Network,  // every other transport failure, a refused second attempt included
};

class HttpClient {
 public:
  /// Builds the client with the run's fixed settings: no redirects, no proxies,
  /// HTTP/1.1, TLS 1.2 or newer verified against the built-in roots only under
  /// the program's own TLS policy, 10 s connect time-out, one kept connection
  /// and no reuse of it once idle for a second, the program's User-Agent, no
  /// compression. Returns nothing when the TLS stack or curl cannot be
  /// initialised.
  static std::unique_ptr<HttpClient> create();
  ~HttpClient();

  struct Outcome {
    std::optional<HttpResponse> response;  // absent when no head arrived
    NoResponse failure = NoResponse::Network;
  };

  /// Sends `request` with `authorization` as the full "Authorization: ..."
  /// header line: once, or a second time on a new connection when a reused
  /// one closed before any byte of the answer and the request is safe to
  /// repeat (a GET, or one with an "Idempotency-Key" header). A request that
  /// is not safe to repeat takes a new connection at once when the kept one
  /// already shows that its peer closed it. Reads at most `body_limit` bytes
  /// of body; a 204 answer's body is never read.
  Outcome exchange(const HttpRequest& request, std::string_view authorization,
                   std::size_t body_limit);

 private:
  HttpClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace astrovane
