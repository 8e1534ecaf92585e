// A minimal management peer for scripts/bench: it answers the workspace GET,
// creates imports (of either format), counts and acknowledges upload chunks
// without storing them, and completes. It does as little as possible so that
// it is not what the benchmark measures: each connection has a thread of its
// own that blocks on its socket, reads a head, and takes an upload chunk's
// body straight off the socket into one discard buffer, nothing else done
// with its bytes. GET /bench/connections tells over how many connections the
// last import's chunks came, and its requests in all ("<chunks> <all>").
//
//   astrovane-bench-peer PORT_FILE [--refuse-imports]
// writes the chosen loopback port to PORT_FILE and serves until killed.
//
// Only what the client and curl send is understood: Content-Length bodies,
// "Connection: close", "Expect: 100-continue".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The main thread accepts loopback connections and gives each descriptor to a detached thread,
// where a Connection loops: read a head, work out the body's length, consume the body, then route
// and answer. The threads meet in one State, whose mutex guards the declaration and the connection
// sets, while the byte total is atomic. Creating an import overwrites the declaration and empties
// the counters, so it has to precede the chunks that are to be counted. This one id is reported
// for every import.
constexpr const char* kImportId = "0f8e3a52-61c4-4c5e-9c55-7b0b5d1e2a10";
constexpr std::string_view kApi = "/api/automation/v1/workspaces/";
constexpr std::size_t kDiscardBytes = 1 << 20;
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kJsonLimit = 1 << 20;

// The import as declared: a .sql dump or a .kvd package, for its engine.
struct Declared {
  unsigned long long expected = 0;
  std::string sha;
  // Reported until an import is created; after that, a create body without an engine member leaves
  // "" here, not this default.
  std::string engine = "libsql";
  std::string format = "sql-dump";
};

struct State {
  // Set before any connection thread starts and not written afterwards, so it is read without the
  // mutex.
  bool refuse_imports = false;
  std::mutex mutex;
  Declared declared;
  std::atomic<unsigned long long> received{0};
  // The client ends of the connections the last import's requests came on.
  std::set<int> chunk_connections;
  // A superset of chunk_connections, since count() enters a chunk's port in both; the two are
  // cleared under one lock to keep it so.
  std::set<int> import_connections;
};

std::string record(unsigned long long received, const Declared& declared,
                   const std::string& status) {
  return "{\"chunk_max_bytes\":4194304,\"database_status\":\"pending\",\"engine\":\"" +
         declared.engine + "\",\"expected_bytes\":" + std::to_string(declared.expected) +
         ",\"format\":\"" + declared.format + "\",\"id\":\"" + kImportId +
         "\",\"phase\":\"uploading\",\"received_bytes\":" + std::to_string(received) +
         ",\"sha256\":\"" + declared.sha + "\",\"status\":\"" + status + "\"}";
}

// A plain text search, not a parser: it needs the member written without spaces around the colon.
// The value starts name.size() + 4 past the match, for three quotes and a colon: "sha256":" is 6 +
// 4 = 10 characters. A missing member gives "".
std::string json_string_member(const std::string& body, const std::string& name) {
  const auto key = body.find("\"" + name + "\":\"");
  if (key == std::string::npos) return "";
  const auto start = key + name.size() + 4;
  return body.substr(start, body.find('"', start) - start);
}

// The digits start name.size() + 3 past the match, for two quotes and a colon; strtoull stops at
// the first character that is not a digit. A missing member gives 0.
unsigned long long json_number_member(const std::string& body, const std::string& name) {
  const auto key = body.find("\"" + name + "\":");
  if (key == std::string::npos) return 0;
  return std::strtoull(body.c_str() + key + name.size() + 3, nullptr, 10);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // The socket may take only part of the data, so the loop drops what went out and sends the
    // rest. MSG_NOSIGNAL turns a vanished client into an error return instead of a signal.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The value of header `name` in `head` (names without regard to case), or "".
std::string header(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line, so only header lines are compared.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    // The length test comes first: it rules out longer names that share the prefix, and it keeps
    // strncasecmp within the line, which has no terminating NUL.
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return "";
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

class Connection {
 public:
  Connection(int fd, int remote_port, State& state)
      : fd_(fd), remote_port_(remote_port), state_(state) {}
  ~Connection() { ::close(fd_); }

  void serve() {
    while (true) {
      std::string head;
      if (!read_head(head)) return;
      const std::size_t line_end = head.find("\r\n");
      const std::string_view line = std::string_view(head).substr(0, line_end);
      const std::size_t space = line.find(' ');
      const std::size_t second = line.find(' ', space + 1);
      if (space == std::string_view::npos || second == std::string_view::npos) return;
      // method and target are views into head, so head must stay unchanged until answer() returns.
      const std::string_view method = line.substr(0, space);
      std::string_view target = line.substr(space + 1, second - space - 1);
      target = target.substr(0, target.find('?'));
      const std::string length_text = header(head, "Content-Length");
      const unsigned long long length =
          length_text.empty() ? 0 : std::strtoull(length_text.c_str(), nullptr, 10);
      // A client that sent Expect may hold its body back until this interim reply, so it must go
      // out before the body is read, or both sides would wait.
      if (header(head, "Expect") == "100-continue" && length > 0 &&
          !send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
      }
      const bool upload = method == "PUT" && ends_with(target, "/upload");
      std::string body;
      if (upload) {
        // The body is consumed before the answer, so that the next head starts at the front of
        // in_. Uploads have no size bound here; any other body over kJsonLimit ends the connection
        // without an answer.
        if (!discard(length)) return;
      } else if (length > kJsonLimit || !read_body(length, body)) {
        return;
      }
      const bool close = ::strcasecmp(header(head, "Connection").c_str(), "close") == 0;
      // answer() runs first, so a client that asked to close still gets its response.
      if (!answer(method, target, upload, body, close) || close) return;
    }
  }

 private:
  // Reads up to the end of a head into `head`; bytes past it stay in `in_`.
  bool read_head(std::string& head) {
    while (true) {
      // The buffer is searched before the socket is read: a head that arrived along with the
      // previous request would otherwise wait for bytes that may not come.
      const std::size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        return true;
      }
      if (in_.size() > kHeadLimit) return false;
      char block[16384];
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in_.append(block, static_cast<std::size_t>(n));
    }
  }

  bool read_body(unsigned long long length, std::string& body) {
    // Part of the body may have come in with the head: with length 100 and 30 bytes in in_, those
    // 30 move over and 70 are read from the socket.
    const std::size_t early = std::min<std::size_t>(in_.size(), length);
    body.assign(in_, 0, early);
    in_.erase(0, early);
    while (body.size() < length) {
      char block[16384];
      // Asking for no more than the remainder leaves the next request's bytes in the socket. A
      // body of 20000 with nothing early asks for 16384, then, if that came whole, for 3616.
      const std::size_t want = std::min<std::size_t>(sizeof block, length - body.size());
      const ssize_t n = ::recv(fd_, block, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      body.append(block, static_cast<std::size_t>(n));
    }
    return true;
  }

  // An upload chunk's body: read off the socket into the discard buffer.
  bool discard(unsigned long long length) {
    const std::size_t early = std::min<std::size_t>(in_.size(), length);
    in_.erase(0, early);
    unsigned long long left = length - early;
    while (left > 0) {
      const ssize_t n =
          ::recv(fd_, discard_.get(), std::min<unsigned long long>(left, kDiscardBytes), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      left -= static_cast<unsigned long long>(n);
    }
    // Added once the whole body has arrived, so a chunk cut short counts for nothing. The addition
    // is atomic because chunks on other connections finish at the same time.
    state_.received += length;
    return true;
  }

  bool answer(std::string_view method, std::string_view target, bool upload,
              const std::string& body, bool close) {
    int status = 200;
    std::string content;
    std::string type = "application/json";
    const bool api = starts_with(target, kApi);
    // For a target ending in workspaces/bench/imports, rest is "bench/imports" and route is
    // "/imports"; the workspace name itself is not checked. With no slash in rest, the target is
    // the workspace.
    const std::string_view rest = api ? target.substr(kApi.size()) : std::string_view();
    const std::size_t slash = rest.find('/');
    const std::string_view route =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (upload) {
      // count() locks the same non-recursive mutex, so it must finish before the lock below is
      // taken.
      count(true);
      std::lock_guard<std::mutex> lock(state_.mutex);
      content = record(state_.received, state_.declared, "uploading");
    } else if (method == "GET" && api && slash == std::string_view::npos) {
      content = R"({"engines":["libsql","zarid-iviz"],"id":"bench","name":"bench",)"
                R"("quotas":{"databases":10},"regions":["local-1"],"scopes":["databases:read"]})";
    } else if (method == "POST" && api && route == "/imports") {
      // A refused import leaves the previous declaration and counters as they were.
      if (state_.refuse_imports) {
        status = 400;
        content = "{}";
      } else {
        {
          // This lock lives in its own block so that it is released before count().
          std::lock_guard<std::mutex> lock(state_.mutex);
          state_.declared.expected = json_number_member(body, "expected_bytes");
          state_.declared.sha = json_string_member(body, "sha256");
          state_.declared.engine = json_string_member(body, "engine");
          state_.declared.format = json_string_member(body, "format");
          state_.received = 0;
          state_.chunk_connections.clear();
          state_.import_connections.clear();
        }
        // Called after the sets are cleared, so the creating connection counts towards the new
        // import.
        count(false);
        status = 201;
        std::lock_guard<std::mutex> lock(state_.mutex);
        content = record(0, state_.declared, "uploading");
      }
    } else if (method == "POST" && api && starts_with(route, "/imports/") &&
               ends_with(route, "/complete")) {
      count(false);
      std::lock_guard<std::mutex> lock(state_.mutex);
      content = record(state_.received, state_.declared, "verifying");
    } else if (method == "GET" && target == "/bench/connections") {
      std::lock_guard<std::mutex> lock(state_.mutex);
      // If the import is created from port 50002 and its chunks come from 50000 and 50001, this
      // reads "2 3".
      content = std::to_string(state_.chunk_connections.size()) + " " +
                std::to_string(state_.import_connections.size()) + "\n";
      type = "text/plain";
    } else {
      status = 404;
      content = "{}";
    }
    const char* reason = status == 200 ? "OK" : status == 201 ? "Created" : "Other";
    // Head and body in one send: no wait on Nagle's algorithm.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(content.size()) +
                      (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + content;
    return send_all(fd_, out);
  }

  // The client's port stands for the connection, and a set keeps it once however many requests it
  // carries.
  void count(bool chunk) {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.import_connections.insert(remote_port_);
    if (chunk) state_.chunk_connections.insert(remote_port_);
  }

  // Owned: the destructor closes it, however serve() ended.
  int fd_;
  int remote_port_;
  State& state_;
  // Bytes received but not yet consumed, carried from one request to the next.
  std::string in_;
  std::unique_ptr<char[]> discard_ = std::make_unique<char[]>(kDiscardBytes);
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: astrovane-bench-peer PORT_FILE [--refuse-imports]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Static, so the detached threads can use it without capturing it.
  static State state;
  state.refuse_imports = argc > 2 && std::string(argv[2]) == "--refuse-imports";

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 1;
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which getsockname then reads back into address.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 1;
  }
  // Written only once the socket listens, so whoever reads the port can connect. The temporary
  // stream is flushed and closed at the end of this statement, before the accept loop starts.
  std::ofstream(argv[1]) << ntohs(address.sin_port) << '\n';
  while (true) {
    sockaddr_in remote{};
    socklen_t remote_size = sizeof remote;
    const int fd =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&remote), &remote_size, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that left early costs one attempt; any other failure ends
      // the process.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread([fd, port = ntohs(remote.sin_port)] {
      // The temporary lives until serve() returns, and its destructor then closes the socket.
      Connection(fd, port, state).serve();
    }).detach();
  }
}
