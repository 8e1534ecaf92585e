/*
 * Runs astrovane-local as a child process and talks to it over loopback. The constructor forks and
 * reads the port, workspace and data directory from a start-up line on a pipe; addresses and
 * clients are built from these. LocalApi sends complete requests through httplib, while
 * RawConnection uses a bare socket, so that a test controls the exact bytes and sees when the peer
 * closes. Its readers share one buffer, where bytes not yet consumed wait for the next call.
 * Whichever method reaps the process resets pid_ and port_, so later calls find nothing to stop.
 */
#include "support/local_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "support/build_paths.hpp"

namespace astrovane::test {
namespace {

// The value after "name=" in `line`, up to the next space.
std::string field(const std::string& line, const std::string& name) {
  // The leading space keeps a name from matching the tail of a longer one. In " data=/tmp/x" the
  // match is at 0 and the value starts at 0 + 4 + 2 = 6. A value cannot contain a space.
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  const auto end = line.find_first_of(" \n", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

LocalService::LocalService(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::optional<unsigned> descriptors, const std::string& stderr_file) {
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> env_strings;
  // The service gets only these variables, the token and the entries of `env`, not the rest of the
  // test's environment.
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    if (const char* value = std::getenv(name))
      env_strings.push_back(std::string(name) + "=" + value);
  }
  env_strings.push_back(std::string("ASTROVANE_MANAGEMENT_TOKEN=") + kLocalToken);
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  const std::string binary = local_binary();

  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies without its destructor must not leave the service
    // running (and holding the test's output pipe open).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (descriptors) {
      // Soft and hard limit are both set, and they survive execve(), so the service starts with
      // this limit.
      const rlimit limit{*descriptors, *descriptors};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The copy on descriptor 1 stays open across execve(). Closing both originals leaves standard
    // output as the child's only hold on the pipe.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (!stderr_file.empty()) {
      const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // The copy does not inherit O_CLOEXEC, so it outlives execve(). If the file cannot be
      // opened, standard error stays the test's own.
      if (err >= 0) dup2(err, 2);
    }
    std::vector<std::string> all = {binary};
    // Port 0 lets the system choose a free port, which is read back from the start-up line.
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
      all.insert(all.end(), {"--port", "0"});
    }
    all.insert(all.end(), args.begin(), args.end());
    // These pointers refer into `all` and `env_strings`, which must not change before execve().
    // Both arrays end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve() fails. _exit() skips the exit handlers and stdio buffers copied
    // from the test process.
    _exit(127);
  }
  // With the parent's write end still open, a child that died early would never show up as end of
  // file in the loop below.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // Read the one start-up line, waiting at most ten seconds for it.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) break;
    if (read(out[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  close(out[0]);
  // The added space lets field() find the name even at the very start of the line.
  const std::string endpoint = field(" " + line, "endpoint");
  workspace_ = field(line, "workspace");
  data_ = field(line, "data");
  const auto colon = endpoint.rfind(':');
  if (line.rfind("astrovane-local listening", 0) == 0 && colon != std::string::npos) {
    port_ = std::atoi(endpoint.c_str() + colon + 1);
  }
}

LocalService::~LocalService() {
  stop();
}

std::string LocalService::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LocalService::base() const {
  return "/api/automation/v1/workspaces/" + workspace_;
}

int LocalService::stop() {
  // Nothing is left to reap after an earlier stop(), wait_for_exit() that saw the end, or
  // kill_now(), so the destructor's call does nothing then.
  if (pid_ <= 0) return -1;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // A service that started and ended before it was told to: a test that
    // lost its answers shows why.
    if (port_ > 0)
      std::fprintf(stderr, "astrovane-local had ended on its own: %s %d\n",
                   WIFEXITED(status) ? "status" : "signal",
                   WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  } else {
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  port_ = -1;
  // Death by a signal is reported as a shell does: SIGKILL (9) gives 137, SIGTERM (15) gives 143.
  // A service that handles SIGTERM and exits gives its own status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int LocalService::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    // No signal is sent here. On a timeout pid_ is kept, so stop() can still end the service.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  port_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void LocalService::kill_now() {
  if (pid_ <= 0) return;
  // SIGKILL cannot be caught, so the service gets no chance to clean up, as in a crash. The wait
  // makes sure that it is gone before the test goes on.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  port_ = -1;
}

long LocalService::resident_kib() const {
  if (pid_ <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The offset 6 skips "VmRSS:", and atol() skips the blanks before the number and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long long LocalService::bytes_read() const {
  if (pid_ <= 0) return -1;
  std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
  for (std::string line; std::getline(io, line);) {
    // rchar counts bytes returned by read calls, also those served from the page cache, so it is
    // not a measure of disk traffic.
    if (line.rfind("rchar:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Base path and port are taken once, here, so a service started anew on another port needs a new
// LocalApi.
LocalApi::LocalApi(const LocalService& service)
    : base_(service.base()),
      client_(std::make_unique<httplib::Client>("127.0.0.1", service.port())) {
  client_->set_read_timeout(30, 0);
}

LocalApi::~LocalApi() = default;

Answer LocalApi::request(const std::string& method, const std::string& path, const Headers& headers,
                         const std::string& body) {
  httplib::Request req;
  req.method = method;
  req.path = base_ + path;
  if (!authorization.empty()) req.set_header("Authorization", authorization);
  for (const auto& [name, value] : headers) req.set_header(name, value);
  if (method != "GET" && method != "DELETE") {
    req.body = body;
    // JSON is only the default type; put_chunk() names its own.
    if (!req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  }
  Answer answer;
  auto result = client_->send(req);
  if (!result) {
    // Said once here, so that a test that expected an answer shows why none came.
    std::fprintf(stderr, "LocalApi: no answer to %s %s: %s\n", method.c_str(), path.c_str(),
                 httplib::to_string(result.error()).c_str());
    return answer;
  }
  answer.status = result->status;
  answer.body = parse_json(result->body);
  answer.retry_after = result->get_header_value("Retry-After");
  return answer;
}

Answer LocalApi::get(const std::string& path) {
  return request("GET", path, {});
}

Answer LocalApi::post(const std::string& path, const Json& body, const std::string& key) {
  Headers headers;
  if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
  return request("POST", path, headers, body.dump());
}

Answer LocalApi::del(const std::string& path) {
  return request("DELETE", path, {});
}

Answer LocalApi::put_chunk(const std::string& import_id, std::uint64_t offset,
                           const std::string& data, std::optional<std::string> bytes_text,
                           std::optional<std::string> sha) {
  // The declared length and digest are the true ones unless the caller replaces them. The length
  // is text, so that even a value that is no number can be sent.
  return request("PUT", "/imports/" + import_id + "/upload",
                 {{"Content-Type", "application/octet-stream"},
                  {"X-Astrovane-Upload-Offset", std::to_string(offset)},
                  {"X-Astrovane-Chunk-Bytes", bytes_text.value_or(std::to_string(data.size()))},
                  {"X-Astrovane-Chunk-Sha256", sha.value_or(sha256_of(data))}},
                 data);
}

Answer LocalApi::upload(const std::string& import_id, const std::string& data, std::size_t chunk,
                        std::uint64_t offset) {
  Answer last;
  // With 2.5 MiB and chunks of 1 MiB, the offsets are 0, 1048576 and 2097152, and substr() cuts
  // the last part to 524288 bytes. A non-zero `offset` resumes an upload. `chunk` must be above 0,
  // or the offset would not move.
  while (offset < data.size()) {
    const std::string part = data.substr(offset, chunk);
    last = put_chunk(import_id, offset, part);
    if (last.status != 200) return last;
    offset += part.size();
  }
  return last;
}

Answer LocalApi::wait_for(const std::string& path, const std::function<bool(const Json&)>& done) {
  Answer answer;
  // The pauses add up to about 20 seconds, plus the time of the requests. After that the last
  // answer is returned although `done` did not hold, so callers check what they got.
  for (int i = 0; i < 1000; ++i) {
    answer = get(path);
    if (answer.status == 200 && done(answer.body)) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answer;
}

RawConnection::RawConnection(int port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (receive_buffer > 0) {
    // Set before connect(), because the TCP window scale is agreed on while connecting. With a
    // small buffer, a peer soon has to wait when the test does not read.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point until) {
  // Rounded up, so that 0.4 ms left still waits 1 ms rather than counting as expired.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
          .count();
  pollfd pfd{fd_, POLLIN, 0};
  if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
  char block[4096];
  const ssize_t n = read(fd_, block, sizeof block);
  // Timeout, end of stream and read error all give false; callers cannot tell them apart.
  if (n <= 0) return false;
  received_.append(block, static_cast<std::size_t>(n));
  return true;
}

int RawConnection::status(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (received_.find("\r\n\r\n") == std::string::npos) {
    if (!fill(until)) return -1;
  }
  if (received_.rfind("HTTP/1.1 ", 0) != 0) return -1;
  // Nothing is removed from the buffer, so a later answer() still returns this same answer. The 9
  // is the length of "HTTP/1.1 ".
  return std::atoi(received_.c_str() + 9);
}

RawAnswer RawConnection::answer(int timeout_ms, bool to_head) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  RawAnswer answer;
  std::size_t end;
  while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(until)) return answer;
  }
  // The last field keeps its CRLF. Lowercasing changes no lengths, so a position found in `lower`
  // is valid in `head` too.
  std::string head = received_.substr(0, end + 2);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto length_at = lower.find("\r\ncontent-length: ");
  // An answer to HEAD may declare a length without sending a body, hence `to_head`. The 18 is the
  // length of the searched text, from its CRLF to the blank. Without the field the body counts as
  // empty.
  const std::size_t length =
      to_head || length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 18));
  while (received_.size() < end + 4 + length) {
    if (!fill(until)) return answer;
  }
  if (head.rfind("HTTP/1.1 ", 0) != 0) return answer;
  answer.status = std::atoi(head.c_str() + 9);
  answer.body = received_.substr(end + 4, length);
  answer.head = std::move(head);
  // Only this answer is removed; bytes of a following one on the same connection stay for the next
  // call. A timeout above removes nothing.
  received_.erase(0, end + 4 + length);
  return answer;
}

bool RawConnection::closed_within(int timeout_ms) {
  const std::size_t kept = received_.size();
  const bool closed = until_closed(timeout_ms).has_value();
  // until_closed() only appends before it times out, so cutting back restores the earlier content.
  // When the peer did close, the buffer has already been emptied, so answers still wanted must be
  // taken first.
  if (!closed) received_.resize(kept);  // what came meanwhile is dropped
  return closed;
}

std::optional<std::string> RawConnection::until_closed(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    pollfd pfd{fd_, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char block[4096];
    const ssize_t n = read(fd_, block, sizeof block);
    // A reset counts as closed, just like an orderly end. The result also holds bytes that earlier
    // calls had read but not consumed.
    if (n <= 0) return std::exchange(received_, std::string());
    received_.append(block, static_cast<std::size_t>(n));
  }
}

std::string sha256_of(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a7". The 32 digest bytes make 64
    // characters.
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace astrovane::test
