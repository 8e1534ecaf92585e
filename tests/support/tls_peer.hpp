#pragma once

// A TLS front on 127.0.0.1 for tests of the client's HTTPS: it terminates TLS
// with a given certificate and either answers every request with a fixed
// document or forwards it, over plain HTTP, to a service on another loopback
// port, as a reverse proxy in front of the service does. Like such a proxy it
// can close a kept-alive connection that stays idle for a while, with a TLS
// close_notify. Each connection is served on a thread of its own, so that a
// client may open a new connection while an old one is still kept.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace astrovane::test {

class TlsPeer {
 public:
  struct Options {
    std::string cert;  // PEM certificate (chain) file
    std::string key;   // PEM private key file
    // Further settings of the server's context (weak suites, say).
    std::function<void(SSL_CTX*)> configure;
    // Forward every request to 127.0.0.1:upstream_port; 0 answers every
    // request with 200 and `answer` instead.
    int upstream_port = 0;
    std::string answer = R"({"id":"w"})";
    // Close a connection with close_notify once it has been idle this long
    // after an answer; 0 keeps it until the client closes it.
    std::chrono::milliseconds idle_close{0};
    // Close the connection right after answering a request for which this
    // returns true (given the request's head), in the way `close_with` says.
    std::function<bool(const std::string& head)> close_after;
    enum class Close {
      Notify,  // a TLS close_notify, then FIN
      Fin,     // a bare FIN, no close_notify
      Reset,   // a TCP reset
    };
    Close close_with = Close::Notify;
    // Called with true before that answer is written and with false once the
    // connection is closed. A test holds the client still meanwhile, as a
    // client that pauses between two requests, so that the close is there
    // before it could send again whatever the scheduler does.
    std::function<void(bool hold)> hold_client;
  };

  /// One request as the front read it.
  struct Seen {
    int connection = 0;  // connections numbered from 0 in the order accepted
    std::string head;    // the request line and header lines
    bool closed_after = false;
  };

  explicit TlsPeer(Options options);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  /// False when the certificate could not be loaded or no loopback socket
  /// could be opened.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  /// "https://localhost:<port>"
  std::string origin() const;
  /// Connections that completed a handshake, and requests read from them.
  int handshakes() const { return handshakes_.load(); }
  int requests() const { return requests_.load(); }
  /// Every request read so far, in order.
  std::vector<Seen> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = -1;
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
};

}  // namespace astrovane::test
