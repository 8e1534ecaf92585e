#pragma once

// A small stateful import service for the loopback peer: it creates one
// import, takes chunks only at its committed offset and only when their length
// and digest match, completes, and then reports verification phases on each
// poll. It can be told to commit a chunk and then drop the connection without
// answering, as a service whose answer was lost would.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/loopback_peer.hpp"

namespace astrovane::test {

class ImportService {
 public:
  static constexpr const char* kId = "0f8e3a52-61c4-4c5e-9c55-7b0b5d1e2a10";

  explicit ImportService(std::uint64_t chunk_max_bytes) : chunk_max_(chunk_max_bytes) {}

  /// Commits the chunk sent as PUT number `index` (from 0), then drops the
  /// connection instead of acknowledging it.
  void drop_after_put(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_after_put_ = index;
  }

  /// How many polls after completion report a phase before "verified"; 0
  /// makes the complete answer itself verified.
  void polls_to_verify(int polls) {
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = 2 - polls;
  }

  /// Sets the immutable facts directly, as if the import had been created.
  void create(const Json& facts) {
    std::lock_guard<std::mutex> lock(mutex_);
    facts_ = facts;
  }

  std::string assembled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return assembled_;
  }
  int refused_chunks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }
  int completions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }

  Reply handle(const Recorded& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string base = "/imports/" + std::string(kId);
    const auto ends_with = [&](const std::string& suffix) {
      return request.path.size() >= suffix.size() &&
             request.path.compare(request.path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (request.method == "POST" && ends_with("/imports")) {
      if (facts_.is_null()) {
        const Json body = parse_json(request.body);
        for (const char* name : {"expected_bytes", "sha256", "engine", "format"}) {
          facts_[name] = body.at(name);
        }
      }
      return Reply::json(201, record().dump());
    }
    if (request.method == "GET" && ends_with(base)) {
      if (completed_ && stage_ < 2) ++stage_;
      return Reply::json(200, record().dump());
    }
    if (request.method == "PUT" && ends_with(base + "/upload")) return take_chunk(request);
    if (request.method == "POST" && ends_with(base + "/complete")) {
      ++completions_;
      if (assembled_.size() != facts_.at("expected_bytes").get<std::uint64_t>()) {
        return Reply::json(409, "{}");
      }
      completed_ = true;
      return Reply::json(200, record().dump());
    }
    return Reply::json(404, "{}");
  }

 private:
  Reply take_chunk(const Recorded& request) {
    const int index = puts_++;
    const std::string offset = request.header("X-Astrovane-Upload-Offset");
    const std::string length = request.header("X-Astrovane-Chunk-Bytes");
    if (completed_ || offset != std::to_string(assembled_.size()) ||
        length != std::to_string(request.body.size()) || request.body.size() > chunk_max_ ||
        request.header("X-Astrovane-Chunk-Sha256") != sha256_hex(request.body)) {
      ++refused_;
      return Reply::json(409, "{}");
    }
    assembled_ += request.body;
    if (drop_after_put_ == index) return Reply::drop();
    return Reply::json(200, record().dump());
  }

  Json record() const {
    static const char* const kPhases[] = {"checksum", "verifying schema", "verified"};
    Json record = facts_;
    record["id"] = kId;
    record["received_bytes"] = assembled_.size();
    record["chunk_max_bytes"] = chunk_max_;
    record["status"] = completed_ ? "verifying" : "uploading";
    if (completed_) {
      record["phase"] = kPhases[stage_];
      record["database_status"] = stage_ == 2 ? "verified" : "provisioning";
    }
    return record;
  }

  mutable std::mutex mutex_;
  std::uint64_t chunk_max_;
  Json facts_;
  std::string assembled_;
  bool completed_ = false;
  int stage_ = 0;
  int puts_ = 0;
  int refused_ = 0;
  int completions_ = 0;
  std::optional<int> drop_after_put_;
};

}  // namespace astrovane::test
