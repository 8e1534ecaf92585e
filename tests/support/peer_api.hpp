#pragma once

// An Api bound to a scripted loopback peer, with a fake clock and a captured
// progress stream, for tests of the commands and the waits.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "commands/commands.hpp"
#include "support/fake_clock.hpp"
#include "support/loopback_peer.hpp"

namespace astrovane::test {

inline const std::string kDummyToken =
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
inline const std::string kWorkspaceId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline const std::string kWorkspaceBase = "/api/automation/v1/workspaces/" + kWorkspaceId;

struct PeerApi {
  LoopbackPeer peer;
  FakeClock clock;
  std::ostringstream progress;
  std::optional<Api> api;

  PeerApi() {
    if (!peer.ok()) return;
    auto made =
        Api::create(peer.origin(), *Uuid::parse(kWorkspaceId), kDummyToken, true, clock, progress);
    if (made) api.emplace(std::move(*made));
  }
};

/// Compares failures by their documents: messages are constants that may sit
/// at different addresses in different files.
inline Json document(const Failure& failure) {
  return to_json(failure);
}

inline Json failure_document(Code code, const char* message, bool mutation = false) {
  return to_json(Failure(code, message).with_mutation(mutation));
}

}  // namespace astrovane::test

#define REQUIRE_PEER_API(fixture)                                   \
  do {                                                              \
    if (!(fixture).peer.ok()) GTEST_SKIP() << "no loopback socket"; \
    ASSERT_TRUE((fixture).api.has_value());                         \
  } while (false)
