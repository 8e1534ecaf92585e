/*
 * Runs wait_for_operation against a scripted peer and a fake clock to pin down its polling
 * schedule, its deadline and the error each final state produces. A test queues replies with
 * peer.push, or installs a handler that answers every request, then makes one wait per PeerApi and
 * reads back the recorded requests. The sleeps land in t.clock.sleeps, so a 300-second wait can be
 * checked as a list of 2-second entries.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support/peer_api.hpp"

namespace astrovane {
namespace {

using namespace std::chrono_literals;
using test::failure_document;
using test::PeerApi;
using test::Reply;

// The ID is parsed from upper case without hyphens, while the expected path holds the lower-case
// hyphenated form. Matching the target therefore proves that the path is built from the parsed
// value, not from the text as typed.
const Uuid kOperation = *Uuid::parse("0B1C2D3E4F5A6B7C8D9E0F1A2B3C4D5E");
const std::string kOperationPath =
    test::kWorkspaceBase + "/operations/0b1c2d3e-4f5a-6b7c-8d9e-0f1a2b3c4d5e";
const char* kTimeout =
    "Stopped waiting; the server operation continues. Resume with db wait and the same operation "
    "ID";
const char* kFailed =
    "Provisioning did not succeed. Inspect its operation in the dashboard before retrying";
const char* kUnknown = "Unknown provisioning state; inspect the operation in the dashboard";

// The argument is spliced in as raw JSON, a whole member with its quotes, so a test can send a
// status of any type or leave it out. For example, "status":1 gives {"id":"op","status":1}.
Reply operation(const std::string& status_member) {
  return Reply::json(200, R"({"id":"op",)" + status_member + "}");
}

TEST(OperationWait, SucceededAtOnceNeedsOnePollAndNoSleep) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  t.peer.push(Reply::json(200, R"({"status":"succeeded","z":1,"detail":{"b":2,"a":1}})"));
  auto record = wait_for_operation(*t.api, kOperation, 300);
  ASSERT_TRUE(record) << test::document(record.error());
  // The whole record is compared, so members the wait has no use for, such as z and detail, must
  // be handed back too.
  EXPECT_EQ(*record, parse_json(R"({"detail":{"a":1,"b":2},"status":"succeeded","z":1})"));
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kOperationPath);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].has_header("Idempotency-Key"));
  EXPECT_TRUE(t.clock.sleeps.empty());
}

TEST(OperationWait, EveryProgressWordPollsAgain) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  for (const char* word : {"queued", "pending", "running", "provisioning"}) {
    t.peer.push(operation(std::string(R"("status":")") + word + "\""));
  }
  t.peer.push(operation(R"("status":"succeeded")"));
  ASSERT_TRUE(wait_for_operation(*t.api, kOperation, 300));
  // Four progress replies and one success make five requests with four gaps between them; there is
  // no sleep after the final answer.
  EXPECT_EQ(t.peer.requests().size(), 5u);
  EXPECT_EQ(t.clock.sleeps, std::vector<Clock::Duration>(4, 2s));
}

TEST(OperationWait, DeadlineLooksOneIntervalAhead) {
  // {timeout, polls}: 1 and 2 seconds leave room for no second poll; 3 for
  // one more after a 2-second sleep; 300 for polls at 0, 2, ... 298.
  const struct {
    std::uint64_t timeout;
    // Timeouts 3 and 4 give the same count because reaching the deadline counts as past it. With
    // 4, the poll at 2 is the last, since another sleep would end exactly at 4. With 5, the poll
    // at 4 still fits.
    std::size_t polls;
  } cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {300, 150}};
  for (const auto& c : cases) {
    PeerApi t;
    REQUIRE_PEER_API(t);
    t.peer.set_handler([](const test::Recorded&) { return operation(R"("status":"pending")"); });
    const auto start = t.clock.now();
    auto record = wait_for_operation(*t.api, kOperation, c.timeout);
    ASSERT_FALSE(record);
    EXPECT_EQ(test::document(record.error()), failure_document(Code::WaitTimeout, kTimeout));
    EXPECT_EQ(t.peer.requests().size(), c.polls) << c.timeout;
    // Every row expects at least one poll. A row with 0 would wrap this unsigned subtraction and
    // ask for an enormous vector.
    EXPECT_EQ(t.clock.sleeps, std::vector<Clock::Duration>(c.polls - 1, 2s)) << c.timeout;
    // The wait never sleeps past its deadline.
    EXPECT_LE(t.clock.now() - start, std::chrono::seconds(c.timeout));
  }
}

TEST(OperationWait, RequestTimeCountsAgainstTheDeadline) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // Each poll takes 3 seconds: answers at 3 and 8, and 8 + 2 reaches the
  // 10-second deadline. Counting only the sleeps would poll five times.
  test::FakeClock& clock = t.clock;
  // Advancing the clock inside the handler makes the time pass between sending the request and
  // getting its answer, which is where a slow server would spend it.
  t.peer.set_handler([&clock](const test::Recorded&) {
    clock.advance(3s);
    return operation(R"("status":"running")");
  });
  auto record = wait_for_operation(*t.api, kOperation, 10);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().code, Code::WaitTimeout);
  EXPECT_EQ(t.peer.requests().size(), 2u);
  EXPECT_EQ(t.clock.sleeps, std::vector<Clock::Duration>{2s});
}

TEST(OperationWait, FinalAndUnknownStatesEndTheWaitAtOnce) {
  // Status words match exactly, including case and the double l in cancelled. Anything else,
  // including a missing or non-string status, ends the wait as a bad response instead of counting
  // as progress, so an unknown word cannot keep the client polling until the timeout.
  const struct {
    std::string status_member;
    Code code;
    const char* message;
  } cases[] = {
      {R"("status":"failed")", Code::OperationFailed, kFailed},
      {R"("status":"cancelled")", Code::OperationFailed, kFailed},
      {R"("status":"Succeeded")", Code::BadResponse, kUnknown},
      {R"("status":"SUCCEEDED")", Code::BadResponse, kUnknown},
      {R"("status":"Failed")", Code::BadResponse, kUnknown},
      {R"("status":"Running")", Code::BadResponse, kUnknown},
      {R"("status":"canceled")", Code::BadResponse, kUnknown},
      {R"("status":"")", Code::BadResponse, kUnknown},
      {R"("status":null)", Code::BadResponse, kUnknown},
      {R"("status":1)", Code::BadResponse, kUnknown},
      {R"("status":["succeeded"])", Code::BadResponse, kUnknown},
      {R"("state":"succeeded")", Code::BadResponse, kUnknown},
  };
  for (const auto& c : cases) {
    PeerApi t;
    REQUIRE_PEER_API(t);
    t.peer.push(operation(c.status_member));
    auto record = wait_for_operation(*t.api, kOperation, 300);
    ASSERT_FALSE(record) << c.status_member;
    EXPECT_EQ(test::document(record.error()), failure_document(c.code, c.message))
        << c.status_member;
    EXPECT_EQ(t.peer.requests().size(), 1u);
    EXPECT_TRUE(t.clock.sleeps.empty());
  }
}

TEST(OperationWait, FailedPollIsReturnedUnchanged) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  t.peer.push(operation(R"("status":"pending")"));
  Reply limited = Reply::json(429, R"({"detail":"slow down"})");
  // Thirty seconds would fit easily into the 300-second timeout, so the single 2-second sleep
  // below shows that the error itself ended the wait, not a lack of time.
  limited.headers.emplace_back("Retry-After", "30");
  t.peer.push(limited);
  auto record = wait_for_operation(*t.api, kOperation, 300);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().code, Code::RateLimit);
  EXPECT_EQ(record.error().status, 429);
  EXPECT_EQ(record.error().retry_after_seconds, 30);
  // A poll is a GET, so its failure leaves no change in doubt.
  EXPECT_FALSE(record.error().mutation_may_have_succeeded);
  // No retry, and the Retry-After does not stretch the schedule.
  EXPECT_EQ(t.peer.requests().size(), 2u);
  EXPECT_EQ(t.clock.sleeps, std::vector<Clock::Duration>{2s});
}

}  // namespace
}  // namespace astrovane
