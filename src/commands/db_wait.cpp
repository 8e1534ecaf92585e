// The provisioning wait. The service provisions a database in the background
// and names an operation whose record moves through its states; the wait
// polls that record until it ends or the deadline comes too close.
//
// The schedule is fixed: the first poll goes out at once, then one every 2
// seconds after the previous answer, with no back-off and no regard for a
// Retry-After header. The deadline is tested only after an in-progress answer
// and before the sleep, looking one interval ahead, so the wait never sleeps
// past it and never sends a poll whose answer would come too late; the time
// the requests take counts against it. A failed poll ends the wait: nothing
// is retried.

#include <algorithm>
#include <chrono>
#include <string>

#include "commands/commands.hpp"

namespace astrovane {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(2);

// Time-outs beyond this are waited on as if they were this long; it keeps the
// deadline inside the clock's range (a century of seconds).
constexpr std::uint64_t kLongestTimeout = 100ull * 365 * 24 * 3600;

constexpr const char* kFailedMessage =
    "Provisioning did not succeed. Inspect its operation in the dashboard before retrying";
constexpr const char* kTimeoutMessage =
    "Stopped waiting; the server operation continues. Resume with db wait and the same operation "
    "ID";
constexpr const char* kUnknownMessage =
    "Unknown provisioning state; inspect the operation in the dashboard";

enum class State { Succeeded, Failed, InProgress, Unknown };

// Exact, case-sensitive words; anything else, a non-string or a missing
// status is a state the program does not know.
State classify(const Json& record) {
  const Json* status = member(record, "status");
  if (!status || !status->is_string()) return State::Unknown;
  const auto& word = status->get_ref<const std::string&>();
  if (word == "succeeded") return State::Succeeded;
  if (word == "failed" || word == "cancelled") return State::Failed;
  if (word == "queued" || word == "pending" || word == "running" || word == "provisioning") {
    return State::InProgress;
  }
  return State::Unknown;
}

}  // namespace

Result<Json> wait_for_operation(Api& api, const Uuid& operation, std::uint64_t timeout_seconds) {
  Clock& clock = api.clock();
  const auto timeout = std::chrono::seconds(std::min(timeout_seconds, kLongestTimeout));
  const Clock::TimePoint deadline = clock.now() + timeout;

  Call poll;
  poll.method = Method::Get;
  poll.path = "/operations/" + operation.str();

  for (;;) {
    auto record = api.request(poll);
    if (!record) return record;
    switch (classify(*record)) {
      case State::Succeeded: return record;
      case State::Failed: return fail(Code::OperationFailed, kFailedMessage);
      case State::Unknown: return fail(Code::BadResponse, kUnknownMessage);
      case State::InProgress: break;
    }
    if (clock.now() + kPollInterval >= deadline) return fail(Code::WaitTimeout, kTimeoutMessage);
    clock.sleep_for(kPollInterval);
  }
}

}  // namespace astrovane
