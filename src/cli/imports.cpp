/*
 * Declares `db import` and the `imports` command tree, the two ways into the import workflow. Both
 * bind their options to shared blocks that the parser fills in, and a callback copies the chosen
 * record out. They report through different types: `db import` yields a DatabaseCommand, because
 * it sits under `db`, while the `imports` subcommands yield an ImportCommand. Both of the caller's
 * optionals are held by reference and must outlive the parse.
 */
#include <memory>

#include "cli/command_groups.hpp"
#include "cli/options.hpp"

namespace astrovane {
namespace {

// The upload files an import takes, offered first when a shell completes <FILE>.
constexpr const char* kUploadExtensions = ".sql .kvd";

// Where the parser writes the values of each `imports` subcommand. The
// subcommands' callbacks own it, so it lives exactly as long as the declaration.
struct ImportValues {
  ImportCommand::List list;
  ImportCommand::Status status;
  ImportCommand::Resume resume;
  ImportCommand::Activate activate;
  ImportCommand::Cancel cancel;
};

// Shared by activate and cancel, so both demand the same three values: the import's id, a
// confirming name and an idempotency key. `values` must outlive the parse, since the options keep
// writing to its fields after this returns.
void declare_confirmed(CLI::App& app, ImportCommand::Confirmed& values) {
  cli::required(cli::add_uuid(app, "<ID>", values.id));
  cli::required(cli::add_text(app, "--confirm-name", values.confirm_name));
  cli::required(cli::add_text(app, "--idempotency-key", values.idempotency_key));
}

}  // namespace

void declare_db_import(CLI::App& db, std::optional<DatabaseCommand>& command) {
  // Held by the callback below, so the fields bound here still exist when the parser writes to
  // them.
  auto options = std::make_shared<ImportOptions>();
  CLI::App* app = cli::add_command(
      db, "import",
      "Upload .sql/.kvd, resume committed progress, and wait for verification. Activation is "
      "separate");
  cli::required(cli::add_fact(cli::add_path(*app, "<FILE>", options->file), cli::kFilesFact,
                              kUploadExtensions));
  cli::required(cli::add_text(*app, "--name", options->name));
  cli::required(cli::add_text(*app, "--region", options->region));
  cli::add_engine(*app, "--engine", options->engine,
                  "Optional matching engine; .sql uses libsql, .kvd reads its engine header");
  cli::required(cli::add_text(
      *app, "--idempotency-key", options->idempotency_key,
      "Save this key; reusing the same key and original file resumes the same target"));
  cli::add_switch(*app, "--no-wait", options->no_wait,
                  "Return after upload is submitted; activation remains separate");
  cli::add_u64(*app, "--timeout-seconds", options->timeout_seconds, 1, 3600);
  // Dereferencing inside the callback copies the options as they stand after parsing; a copy made
  // here would hold only the defaults. The Import wrapper marks which action of the
  // DatabaseCommand was chosen.
  cli::on_chosen(
      *app, [options, &command] { command = DatabaseCommand{DatabaseCommand::Import{*options}}; });
}

CLI::App* declare_imports(CLI::App& root, std::optional<ImportCommand>& command) {
  CLI::App* imports = cli::add_command(
      root, "imports", "Inspect, resume, explicitly activate or cancel this account's imports");
  cli::require_one_subcommand(*imports);
  // One block serves the whole group, with a separate record for each subcommand, so options of
  // the same name, such as the ids of status and resume, never share storage.
  auto values = std::make_shared<ImportValues>();

  CLI::App* list = cli::add_command(*imports, "list");
  cli::add_u32(*list, "--page", values->list.page, 1, 100000);
  cli::add_u32(*list, "--page-size", values->list.page_size, 1, 100);
  cli::on_chosen(*list, [values, &command] { command = ImportCommand{values->list}; });

  CLI::App* status = cli::add_command(*imports, "status");
  cli::required(cli::add_uuid(*status, "<ID>", values->status.id));
  cli::on_chosen(*status, [values, &command] { command = ImportCommand{values->status}; });

  // Resume identifies the import by its id, so unlike `db import` it takes no name, region or
  // idempotency key, but the file has to be given again.
  CLI::App* resume = cli::add_command(*imports, "resume");
  cli::required(cli::add_uuid(*resume, "<ID>", values->resume.id));
  cli::required(cli::add_fact(cli::add_path(*resume, "<FILE>", values->resume.file),
                              cli::kFilesFact, kUploadExtensions));
  cli::add_switch(*resume, "--no-wait", values->resume.no_wait);
  cli::add_u64(*resume, "--timeout-seconds", values->resume.timeout_seconds, 1, 3600);
  cli::on_chosen(*resume, [values, &command] { command = ImportCommand{values->resume}; });

  CLI::App* activate = cli::add_command(*imports, "activate");
  declare_confirmed(*activate, values->activate);
  cli::on_chosen(*activate, [values, &command] { command = ImportCommand{values->activate}; });

  CLI::App* cancel = cli::add_command(*imports, "cancel");
  // Takes the same fields as activate but fills its own record, so the type stored in `command`
  // tells the two apart.
  declare_confirmed(*cancel, values->cancel);
  cli::on_chosen(*cancel, [values, &command] { command = ImportCommand{values->cancel}; });

  return imports;
}

}  // namespace astrovane
