#pragma once

// Starts the built astrovane-local as a child process on a free loopback port
// and reads the line it prints, for tests that talk to the real service. The
// destructor stops it with SIGTERM.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace httplib {
class Client;
}

namespace astrovane::test {

/// A management token of the accepted form, used only by tests.
inline constexpr const char* kLocalToken =
    "avm_0123456789abcdef0123456789abcdef_Local-Test-Token_0123456789abcdefghijklmnop";

class LocalService {
 public:
  /// Runs astrovane-local with `args`, after `--port 0` unless they hold a
  /// port, with ASTROVANE_MANAGEMENT_TOKEN set to kLocalToken and `env`
  /// added; `descriptors`, when set, is its descriptor limit (soft and hard);
  /// `stderr_file`, when not empty, takes its standard error.
  explicit LocalService(const std::vector<std::string>& args = {},
                        const std::map<std::string, std::string>& env = {},
                        std::optional<unsigned> descriptors = std::nullopt,
                        const std::string& stderr_file = "");
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  /// False when the service did not start and print its line.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string origin() const;
  const std::string& workspace() const { return workspace_; }
  const std::string& data() const { return data_; }
  /// "/api/automation/v1/workspaces/<workspace>"
  std::string base() const;
  /// Stops the service with SIGTERM and returns its exit status.
  int stop();
  /// The exit status of a service that ends on its own within `timeout`
  /// (128 + the signal for one killed), or -1 while it still runs.
  int wait_for_exit(std::chrono::milliseconds timeout);
  /// Ends the service with SIGKILL, as a crash would, and waits for it.
  void kill_now();
  /// The service's resident memory now in KiB (VmRSS), or -1 when unknown.
  long resident_kib() const;
  /// Bytes the service's own threads have read so far, from files and
  /// sockets alike (rchar), or -1 when unknown.
  long long bytes_read() const;

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::string workspace_;
  std::string data_;
};

/// One answer of the service; `status` is -1 when no answer came.
struct Answer {
  int status = -1;
  Json body;  // null unless the body was JSON
  std::string retry_after;
};

/// Plain HTTP requests to a running LocalService, authenticated with
/// kLocalToken unless told otherwise. Paths are relative to the workspace.
class LocalApi {
 public:
  explicit LocalApi(const LocalService& service);
  ~LocalApi();

  using Headers = std::vector<std::pair<std::string, std::string>>;
  Answer request(const std::string& method, const std::string& path, const Headers& headers,
                 const std::string& body = "");
  Answer get(const std::string& path);
  Answer post(const std::string& path, const Json& body, const std::string& key);
  Answer del(const std::string& path);
  /// One upload chunk with the protocol's three headers, correct unless
  /// `offset_text`, `bytes_text` or `sha` override them.
  Answer put_chunk(const std::string& import_id, std::uint64_t offset, const std::string& data,
                   std::optional<std::string> bytes_text = std::nullopt,
                   std::optional<std::string> sha = std::nullopt);
  /// Uploads `data` from `offset` in chunks of `chunk` bytes; the last answer.
  Answer upload(const std::string& import_id, const std::string& data, std::size_t chunk,
                std::uint64_t offset = 0);
  /// Polls GET `path` every 20 ms until `done` holds of the body, for at most
  /// 20 seconds; the last answer.
  Answer wait_for(const std::string& path, const std::function<bool(const Json&)>& done);

  std::string authorization = std::string("Bearer ") + kLocalToken;

 private:
  std::string base_;
  std::unique_ptr<httplib::Client> client_;
};

/// One answer as it came over a RawConnection.
struct RawAnswer {
  int status = -1;   // -1 when no whole answer came
  std::string head;  // status line and header lines, each ending in CRLF
  std::string body;
};

/// A bare TCP connection to the service, for requests that an HTTP library
/// will not send: stalled heads, trickled bytes, bodies cut short, pipelines.
class RawConnection {
 public:
  /// `receive_buffer`, when not 0, shrinks the socket's receive buffer (and
  /// so the window the service may fill) before it connects.
  explicit RawConnection(int port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  /// Writes all of `bytes`; false once the service has closed the connection.
  bool send(const std::string& bytes);
  /// The status of the answer whose head arrives within `timeout_ms`, or -1.
  int status(int timeout_ms);
  /// Takes the next whole answer off the connection, waiting at most
  /// `timeout_ms`; the answer to a HEAD (`to_head`) has no body whatever its
  /// Content-Length says.
  RawAnswer answer(int timeout_ms, bool to_head = false);
  /// Whether the service closes the connection within `timeout_ms` (anything
  /// it sends first is read and dropped).
  bool closed_within(int timeout_ms);
  /// Every byte the service sends after the answers taken so far, up to its
  /// closing the connection; nothing when it does not close within
  /// `timeout_ms`.
  std::optional<std::string> until_closed(int timeout_ms);

 private:
  // Reads what has arrived into received_, waiting until `until`; false when
  // nothing came or the connection ended.
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string received_;
};

/// SHA-256 of `data` in lowercase hexadecimal.
std::string sha256_of(const std::string& data);

}  // namespace astrovane::test
