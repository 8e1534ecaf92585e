// The `imports` commands and the verification wait. After the upload is
// completed the service verifies the file on its own; the wait polls the
// import every 2 seconds, reporting each new phase once, until the target is
// verified or ready, the import fails or is cancelled, or the next poll could
// only be judged after the deadline. Activation is never part of it.

#include <chrono>
#include <string>

#include "commands/commands.hpp"
#include "commands/import_record.hpp"
#include "commands/import_source.hpp"
#include "core/hidden_text.hpp"
#include "core/validators.hpp"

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

std::string import_path(const Uuid& id) {
  return "/imports/" + id.str();
}

// The phase is the service's own text and goes to the operator's terminal:
// every control character (U+0000 to U+001F, U+007F to U+009F) and every
// character that reorders or splits a line (the bidirectional controls, the
// line and paragraph separators, U+FEFF) becomes "?", so that no answer can
// move the cursor, clear the screen, retitle the window or make one phase
// read as another.
std::string printable(std::string_view phase) {
  std::string shown;
  shown.reserve(phase.size());
  for (std::size_t i = 0; i < phase.size(); ++i) {
    const auto byte = static_cast<unsigned char>(phase[i]);
    if (byte < 0x20 || byte == 0x7f) {
      shown.push_back('?');
    } else if (const auto hidden = hidden_character(phase, i)) {
      shown.push_back('?');
      i += hidden->second - 1;
    } else {
      shown.push_back(phase[i]);
    }
  }
  return shown;
}

// Activation and cancellation differ only in the last path segment.
Result<Json> confirm(Api& api, const ImportCommand::Confirmed& command, const char* action) {
  if (auto checked = text(command.confirm_name, kMaxConfirmNameBytes); !checked) {
    return fail(checked.error());
  }
  if (auto checked = idempotency(command.idempotency_key); !checked) {
    return fail(checked.error());
  }
  Call confirmed;
  confirmed.method = Method::Post;
  confirmed.path = import_path(command.id) + action;
  confirmed.body = Json{{"confirm_name", command.confirm_name}};
  confirmed.idempotency_key = command.idempotency_key;
  return api.request(confirmed);
}

}  // namespace

Result<Json> wait_for_verification(Api& api, const Uuid& id, Json record,
                                   std::uint64_t timeout_seconds) {
  const auto deadline = api.clock().now() + std::chrono::seconds(timeout_seconds);
  const std::string name = id.str();
  std::string last_phase;
  for (;;) {
    const Json* phase_value = member(record, "phase");
    const std::string phase = phase_value != nullptr && phase_value->is_string()
                                  ? phase_value->get<std::string>()
                                  : std::string("unknown");
    // A change is judged on the service's text as it is, not as it is shown.
    if (phase != last_phase) {
      api.progress() << "Import " << name << ": " << printable(phase) << '\n' << std::flush;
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
    if (api.clock().now() + kPollInterval >= deadline) return fail(Code::WaitTimeout, kWaitTimeout);
    api.clock().sleep_for(kPollInterval);

    Call poll;
    poll.path = import_path(id);
    auto next = api.request(poll);
    if (!next) return fail(next.error());
    record = std::move(*next);
  }
}

Result<Json> list_imports(Api& api, const ImportCommand::List& command) {
  Call list;
  list.path = "/imports";
  list.query = {{"page", std::to_string(command.page)},
                {"page_size", std::to_string(command.page_size)}};
  return api.request(list);
}

Result<Json> import_status(Api& api, const ImportCommand::Status& command) {
  Call status;
  status.path = import_path(command.id);
  return api.request(status);
}

Result<Json> resume_import(Api& api, const ImportCommand::Resume& command) {
  // No engine is selected: the service's record decides, and the upload
  // refuses a file whose engine differs from it.
  auto inspected = source(command.file, std::nullopt);
  if (!inspected) return fail(inspected.error());
  Call fetch;
  fetch.path = import_path(command.id);
  auto record = api.request(fetch);
  if (!record) return fail(record.error());
  auto uploaded =
      upload_import(api, std::move(*record), *inspected, command.no_wait, command.timeout_seconds);
  if (!uploaded) {
    Failure failure = uploaded.error();
    failure.import_id = command.id;
    return fail(failure);
  }
  return uploaded;
}

Result<Json> activate_import(Api& api, const ImportCommand::Activate& command) {
  return confirm(api, command, "/activate");
}

Result<Json> cancel_import(Api& api, const ImportCommand::Cancel& command) {
  return confirm(api, command, "/cancel");
}

}  // namespace astrovane
