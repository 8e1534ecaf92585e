#pragma once

// A scripted HTTP/1.1 peer on 127.0.0.1 for tests. It answers from a queue of
// replies (then from a handler, if one is set) and records every request. It
// serves one connection at a time so that a reply can drop the connection of
// the request it answers.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace astrovane::test {

struct Recorded {
  std::string method;
  std::string path;                                          // without the query
  std::string target;                                        // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  int remote_port = 0;  // the client's end: a new one means a new connection

  /// The first value of header `name` (case-insensitive), or "" if absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct Reply {
  enum class Action {
    Answer,   // a normal answer
    Drop,     // close the connection without writing anything
    CutBody,  // announce the whole body, send `cut_after` bytes of it, close
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  Action action = Action::Answer;
  std::size_t cut_after = 0;

  static Reply json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply drop() {
    Reply r;
    r.action = Action::Drop;
    return r;
  }
};

class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  /// False when no loopback socket could be opened; tests then skip.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string origin() const;

  /// Queues `reply` for the next request that finds the queue's front.
  void push(Reply reply);
  /// Answers requests that find the queue empty; without one they get 500.
  void set_handler(std::function<Reply(const Recorded&)> handler);

  std::vector<Recorded> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = -1;
};

}  // namespace astrovane::test
