#pragma once

// A bare TCP peer on 127.0.0.1 for faults that an HTTP server library will not
// produce on request: a connection closed just as a request arrives, a head
// that stops half-way, interim answers, silence. Each accepted connection is
// handed, in turn, to the test's script on the peer's own thread.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace astrovane::test {

class RawPeer {
 public:
  /// `script` runs once per accepted connection with its socket and its
  /// number (0 for the first); the peer closes the socket afterwards.
  explicit RawPeer(std::function<void(int socket, int connection)> script);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string origin() const;
  /// How many connections were accepted so far.
  int connections() const { return connections_.load(); }

  /// Reads one request (head and a Content-Length body) from `socket`.
  /// Returns "" when the connection ends first.
  static std::string read_request(int socket);
  /// Writes all of `text`; false if the connection is gone.
  static bool write_all(int socket, const std::string& text);

 private:
  std::function<void(int, int)> script_;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace astrovane::test
