// The `imports` commands and the verification wait. After the upload is
// completed the service verifies the file on its own; the wait polls the
// import every 2 seconds, reporting each new phase once, until the target is
// verified or ready, the import fails or is cancelled, or the next poll could
// only be judged after the deadline. Activation is never part of it.

#include <chrono>
#include <type_traits>

#include "imports/source.hpp"
#include "lib/api.hpp"
#include "lib/validators.hpp"

namespace astrovane {
namespace {

constexpr const char* kImportFailed =
    "Import did not verify. Inspect imports status for the bounded failure code; the target was "
    "not activated";
constexpr const char* kWaitTimeout =
    "Stopped waiting; the import continues. Inspect imports status or resume using its ID. "
    "Activation remains separate";

constexpr std::chrono::seconds kPollInterval{2};
constexpr std::size_t kMaxConfirmNameBytes = 120;

bool string_member_is(const Json& record, const char* name, std::string_view expected) {
  const Json* value = member(record, name);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::string import_path(const Uuid& id) {
  return "/imports/" + id.str();
}

// The phase is the service's own text and goes to the operator's terminal:
// every control character (U+0000 to U+001F, U+007F to U+009F) becomes "?",
// so that no answer can move the cursor, clear the screen or retitle the
// window. In UTF-8, U+0080 to U+009F are the bytes C2 80 to C2 9F.
std::string printable(std::string_view phase) {
  std::string shown;
  shown.reserve(phase.size());
  for (std::size_t i = 0; i < phase.size(); ++i) {
    const auto byte = static_cast<unsigned char>(phase[i]);
    if (byte < 0x20 || byte == 0x7f) {
      shown.push_back('?');
    } else if (byte == 0xc2 && i + 1 < phase.size() &&
               static_cast<unsigned char>(phase[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(phase[i + 1]) <= 0x9f) {
      shown.push_back('?');
      ++i;
    } else {
      shown.push_back(phase[i]);
    }
  }
  return shown;
}

}  // namespace

Result<Json> Api::wait_for_verification(const Uuid& id, Json record,
                                        std::uint64_t timeout_seconds) {
  const auto deadline = clock().now() + std::chrono::seconds(timeout_seconds);
  const std::string name = id.str();
  std::string last_phase;
  for (;;) {
    const Json* phase_value = member(record, "phase");
    const std::string phase = phase_value != nullptr && phase_value->is_string()
                                  ? phase_value->get<std::string>()
                                  : std::string("unknown");
    // A change is judged on the service's text as it is, not as it is shown.
    if (phase != last_phase) {
      progress() << "Import " << name << ": " << printable(phase) << '\n' << std::flush;
      last_phase = phase;
    }
    // Success is judged first: a ready target is ready whatever else is said.
    if (string_member_is(record, "database_status", "verified") ||
        string_member_is(record, "database_status", "ready")) {
      return record;
    }
    if (string_member_is(record, "status", "cancelled") ||
        string_member_is(record, "status", "failed")) {
      return fail(Code::ImportFailed, kImportFailed);
    }
    // A poll that could only be judged after the deadline is not sent.
    if (clock().now() + kPollInterval >= deadline) return fail(Code::WaitTimeout, kWaitTimeout);
    clock().sleep_for(kPollInterval);

    Call poll;
    poll.path = import_path(id);
    auto next = request(poll);
    if (!next) return fail(next.error());
    record = std::move(*next);
  }
}

Result<Json> Api::import_command(const ImportCommand& command) {
  return std::visit(
      [this](const auto& action) -> Result<Json> {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, ImportCommand::List>) {
          Call list;
          list.path = "/imports";
          list.query = {{"page", std::to_string(action.page)},
                        {"page_size", std::to_string(action.page_size)}};
          return request(list);
        } else if constexpr (std::is_same_v<Action, ImportCommand::Status>) {
          Call status;
          status.path = import_path(action.id);
          return request(status);
        } else if constexpr (std::is_same_v<Action, ImportCommand::Resume>) {
          // No engine is selected: the service's record decides, and the upload
          // refuses a file whose engine differs from it.
          auto inspected = source(action.file, std::nullopt);
          if (!inspected) return fail(inspected.error());
          Call fetch;
          fetch.path = import_path(action.id);
          auto record = request(fetch);
          if (!record) return fail(record.error());
          auto uploaded =
              upload_import(std::move(*record), *inspected, action.no_wait, action.timeout_seconds);
          if (!uploaded) {
            Failure failure = uploaded.error();
            failure.import_id = action.id;
            return fail(failure);
          }
          return uploaded;
        } else {
          // Activation and cancellation differ only in the last path segment.
          constexpr bool activate = std::is_same_v<Action, ImportCommand::Activate>;
          if (auto checked = text(action.confirm_name, kMaxConfirmNameBytes); !checked) {
            return fail(checked.error());
          }
          if (auto checked = idempotency(action.idempotency_key); !checked) {
            return fail(checked.error());
          }
          Call confirmed;
          confirmed.method = Method::Post;
          confirmed.path = import_path(action.id) + (activate ? "/activate" : "/cancel");
          confirmed.body = Json{{"confirm_name", action.confirm_name}};
          confirmed.idempotency_key = action.idempotency_key;
          return request(confirmed);
        }
      },
      command.action);
}

}  // namespace astrovane
