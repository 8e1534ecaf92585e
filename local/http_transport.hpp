#pragma once

// The service's HTTP/1.1 connections on 127.0.0.1, read and written by the
// service itself so that no peer, with or without a token, can hold it up or
// grow its memory:
//   - one thread per connection, up to kMaxConnections at once, so idle and
//     slow peers never wait in a queue in front of others;
//   - a deadline for each request's whole head and body, counted from its
//     first byte (a peer cannot renew it by trickling bytes), and an idle
//     limit between the requests of a kept-alive connection;
//   - a bound on the head (kHeadLimit), and on the body while it is read,
//     whatever its framing, set per request by the service once the head is
//     in, so that a request refused on its head (no token, unknown path) is
//     answered without reading its body at all;
//   - no Content-Encoding: bodies are never decompressed;
//   - a listening socket without SO_REUSEPORT, so a port that another process
//     already serves is refused instead of shared.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "http_message.hpp"

namespace astrovane::local {

/// The largest request head (request line, header lines and a chunked body's
/// trailer together).
inline constexpr std::size_t kHeadLimit = 64 * 1024;
/// Connections served at once; more are closed as soon as they are accepted.
inline constexpr int kMaxConnections = 256;

struct HttpAnswer {
  int status = 200;
  Fields headers;
  std::string body;
  bool drop = false;  // close the connection without any answer
};

/// What the service decides once a request's head is in: refuse it there, or
/// read a body of at most `body_limit` bytes and call `respond`.
struct Admission {
  std::optional<HttpAnswer> refusal;
  std::size_t body_limit = 0;
  std::function<HttpAnswer(const HttpRequest&)> respond;
};

struct TransportTimes {
  std::chrono::milliseconds request{30000};  // whole head and body of one request
  std::chrono::milliseconds idle{5000};      // between requests on one connection
  std::chrono::milliseconds write{30000};    // one answer
};

class HttpTransport {
 public:
  using Admit = std::function<Admission(const HttpRequest&)>;
  /// The answer to a request refused by the transport (status and code).
  using Refuse = std::function<HttpAnswer(int status, const char* code)>;

  HttpTransport(Admit admit, Refuse refuse, TransportTimes times);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// Listens on 127.0.0.1:`port` (0: a free port) and returns the port. Fails
  /// with a fixed message, one of its own for a port already in use.
  tl::expected<int, std::string> bind(int port);
  /// Accepts until stop(), then waits for every connection to end; false when
  /// it was never bound.
  bool serve();
  /// Makes serve() return (also when called before it began): connections
  /// waiting for a request end at once, a request being answered is finished.
  /// Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace astrovane::local
