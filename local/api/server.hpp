#pragma once

// The HTTP side of the service: plain HTTP/1.1 on 127.0.0.1 (the connections
// themselves are http/transport's). In front of every route, before a byte of
// the body is read, it checks the bearer token (in constant time), the
// workspace id and the injected faults, and bounds the body by its route; around every mutation it
// holds the catalogue lock and a transaction, and for POSTs it applies the Idempotency-Key: the
// same key and request answer like the first time, the same key with another request gets 409.

#include <memory>
#include <string>
#include <tl/expected.hpp>

namespace astrovane::local {

struct Service;

class HttpFront {
 public:
  /// `authorization` is the one accepted "Authorization" value.
  HttpFront(Service& service, std::string authorization);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  /// Binds 127.0.0.1:`port` (0: a free port) and returns the port. Fails with
  /// a message for the operator, its own one for a port already in use.
  tl::expected<int, std::string> bind(int port);
  /// Serves until stop(); false when the listener failed.
  bool serve();
  /// Makes serve() return, also when called before serve() began; safe from
  /// any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace astrovane::local
