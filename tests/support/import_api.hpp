#pragma once

// A client bound to a loopback peer with a fake clock and a captured progress
// stream, for the import tests.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "commands/commands.hpp"
#include "support/fake_clock.hpp"
#include "support/loopback_peer.hpp"

namespace astrovane::test {

inline constexpr const char* kTestToken =
    "avm_0123456789abcdef0123456789abcdef_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
inline constexpr const char* kTestWorkspace = "4d7e1a3c-2b9f-4e61-8a0d-5c3f7b2e9d14";

class ImportApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer.ok()) GTEST_SKIP() << "no loopback socket could be opened";
    auto created = Api::create(peer.origin(), *Uuid::parse(kTestWorkspace), kTestToken,
                               /*allow_local_http=*/true, clock, progress);
    ASSERT_TRUE(created) << created.error().message;
    api.emplace(std::move(*created));
  }

  /// The path of `suffix` under the workspace base, as the peer records it.
  static std::string path(const std::string& suffix) {
    return std::string("/api/automation/v1/workspaces/") + kTestWorkspace + suffix;
  }

  LoopbackPeer peer;
  FakeClock clock;
  std::ostringstream progress;
  std::optional<Api> api;
};

}  // namespace astrovane::test
