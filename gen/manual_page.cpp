/*
 * Lays out the manuals of astrovane and astrovane-local, section by section, by calling a
 * ManualWriter in reading order. Commands and options come from the CommandModel read from the
 * declaration, the explanations from the tables in facts.hpp, and the remaining prose and examples
 * are written out here. The client's manual has one body that runs with either writer, so its man
 * page and its HTML page have the same content; the service's manual is produced as a man page.
 * The order of the calls is the order on the page.
 */
#include "manual_page.hpp"

#include <sstream>
#include <stdexcept>

#include "facts.hpp"
#include "manual_format.hpp"

namespace astrovane::gen {
namespace {

// The separator is added once something has been joined, so an empty word at the front leaves no
// trace, while a later one still brings its separator: {"a", ""} with a space gives "a ".
std::string join(const std::vector<std::string>& words, const std::string& separator) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : separator) + word;
  return joined;
}

// "astrovane db import [OPTIONS] <FILE>", as the help's usage line has it.
Inline usage(const std::string& program, const CommandModel& command) {
  Inline line = bold(join({program, command.joined_path()}, " "));
  // The root has no command words, and join would leave a blank after the program's name.
  if (command.path.empty()) line = bold(program);
  // The HTML writer cuts a subsection's name at the first " [" to get its contents line. If this
  // bracket changes, the cut in HtmlWriter::subsection must change with it.
  line = line + plain(" [") + italic("OPTIONS") + plain("]");
  for (const OptionModel& opt : command.options) {
    if (!opt.positional) continue;
    // Only positionals reach this point. A required one stands bare in italics, an optional one in
    // brackets with dots.
    line =
        line + plain(" ") +
        (opt.required ? italic(opt.names[0]) : plain("[") + italic(opt.names[0]) + plain("...]"));
  }
  // Shown only for a command that has commands below it.
  if (!command.commands.empty()) line = line + plain(" ") + italic("<COMMAND>");
  return line;
}

// The texts go out as plain spans, so a table in facts.hpp cannot carry bold or italics of its
// own.
void entries(ManualWriter& out, const std::vector<Entry>& list) {
  for (const Entry& entry : list) out.entry(bold(entry.term), plain(entry.text));
}

// An option's entry: its names and value, its help, and the facts the help
// line leaves out.
void option_entry(ManualWriter& out, const std::string& path, const OptionModel& opt) {
  Inline term;
  if (opt.positional) {
    // A positional goes by its first name alone, without a value name.
    term = italic(opt.names[0]);
  } else {
    for (const std::string& name : opt.names) {
      // The comma goes between names only: "-a" and "--all" give "-a, --all", followed by the
      // value name if the option takes one.
      if (!term.empty()) term = term + plain(", ");
      term = term + bold(name);
    }
    if (!opt.value_name.empty()) term = term + plain(" ") + italic(opt.value_name);
  }
  std::vector<std::string> facts;
  std::string help = opt.help;
  // The help line's own list of values; the entry names them below.
  const std::size_t listed = help.find("[possible values:");
  // Everything from the mark to the end of the help is removed, so words placed after the list
  // would go too. "Output form [possible values: a, b]" becomes "Output form" once the loop below
  // has trimmed the blank.
  if (listed != std::string::npos) help.erase(listed);
  while (!help.empty() && help.back() == ' ') help.pop_back();
  // This has to follow the trimming, so that a help text made up of nothing but the list also
  // counts as empty. The tables are looked up by the option's last name; for "-a, --all" that is
  // "--all". If they have nothing either, the entry simply has no opening sentence.
  if (help.empty()) help = option_meaning(path, opt.names.back());
  if (!help.empty()) {
    // Each fact is a whole sentence, because they are later joined by single blanks into one
    // paragraph.
    if (help.back() != '.') help += '.';
    facts.push_back(help);
  }
  if (opt.required) facts.push_back("Required.");
  if (!opt.values.empty()) facts.push_back("One of: " + join(opt.values, ", ") + ".");
  if (!opt.range.empty()) {
    // A range that is not empty must have the form low..high. The search is for two dots, so a
    // decimal point does not mislead it: in "0.5..10" they are found at index 3, which gives "0.5"
    // and "10".
    const std::size_t dots = opt.range.find("..");
    facts.push_back((opt.whole_numbers ? "A whole number from " : "A number from ") +
                    opt.range.substr(0, dots) + " to " + opt.range.substr(dots + 2) + ".");
  }
  if (!opt.files.empty()) facts.push_back("A file ending in " + join(opt.files, " or ") + ".");
  if (const std::string note = option_note(path, opt.names.back()); !note.empty()) {
    facts.push_back(note);
  }
  // An option without a value name takes no value, so a default recorded for it is not printed.
  if (!opt.default_value.empty() && !opt.value_name.empty()) {
    facts.push_back("Default: " + opt.default_value + ".");
  }
  if (!opt.env.empty()) facts.push_back("Environment: " + opt.env + ", used when not given.");
  // A whole-number option with range 1..9 and default 3 ends up as "<help>. A whole number from 1
  // to 9. Default: 3.".
  out.entry(term, plain(join(facts, " ")));
}

// Writes one kind per call, in the order of declaration, so a caller decides which kind comes
// first and may leave the other out.
void options(ManualWriter& out, const CommandModel& command, bool positionals) {
  for (const OptionModel& opt : command.options) {
    if (opt.positional == positionals) option_entry(out, command.joined_path(), opt);
  }
}

void commands(ManualWriter& out, const CommandModel& root) {
  for (const CommandModel* command : all_commands(root)) {
    // The root is in the list as well, but its options have a section of their own, GLOBAL
    // OPTIONS.
    if (command->path.empty()) continue;
    const std::string what = purpose(command->joined_path());
    if (what.empty()) {
      // main() catches this and exits with status 1. The client's man page is built before the
      // first file is opened, so a missing purpose stops the run with no page written.
      throw std::runtime_error("no purpose for the command '" + command->joined_path() + "'");
    }
    out.subsection(usage("astrovane", *command));
    out.text(plain(what));
    // A command with others below it lists their names here; each of them has its own subsection
    // too.
    if (!command->commands.empty()) {
      std::vector<std::string> words;
      for (const CommandModel& sub : command->commands) words.push_back(sub.name);
      out.line(plain("Commands: " + join(words, ", ") + "."));
    }
    // Arguments first, then options, whatever their order in the declaration.
    options(out, *command, true);
    options(out, *command, false);
  }
}

void refusal_table(ManualWriter& out) {
  for (const Refusal& row : refusals()) {
    // The full stop is added here, so remedies in the table are written without one. The term
    // reads like "409 KVD_CLI_CONFLICT: cause", with only the status in bold.
    out.entry(bold(row.status) + plain(" " + row.code + ": " + row.cause), plain(row.remedy + "."));
  }
}

// astrovane(1), in whichever form `out` writes.
void client_manual(ManualWriter& out, const CommandModel& root, const std::string& version) {
  out.header("astrovane", version, "manage an AstrovaneDB workspace from the console");
  out.section("SYNOPSIS");
  out.text(usage("astrovane", root) + plain(" ..."));
  out.section("DESCRIPTION");
  // The whole help goes out as one paragraph, unlike the service's, which is split at its line
  // breaks.
  out.text(plain(root.help));
  out.paragraph(
      plain("Every run performs exactly one command and prints exactly one JSON document: the "
            "result on standard output (pretty-printed, or one compact line with --json), or a "
            "failure document. Nothing is kept between runs: no configuration file, no cache, no "
            "token store. The import commands also write progress lines to standard error."));
  out.paragraph(
      plain("The management token is read from ASTROVANE_MANAGEMENT_TOKEN, from standard input "
            "with --token-stdin, or from a private prompt with --prompt-token. It is never "
            "printed or written anywhere."));
  out.section("GLOBAL OPTIONS");
  out.text(plain("Accepted before or after the command words."));
  options(out, root, false);
  out.section("COMMANDS");
  commands(out, root);

  out.section("ENVIRONMENT");
  // Collected from the root's options only. A variable that belongs to a command's own option is
  // named in that option's entry.
  std::vector<Entry> environment;
  for (const OptionModel& opt : root.options) {
    if (!opt.env.empty())
      environment.push_back(
          {opt.env, "The value of " + opt.names.back() + " when it is not given."});
  }
  // The loop finds only variables that stand in for an option, so the token's is added by hand.
  environment.push_back({"ASTROVANE_MANAGEMENT_TOKEN",
                         "The scoped management token (avm_...), unless --token-stdin or "
                         "--prompt-token is given."});
  entries(out, environment);

  out.section("EXIT STATUS");
  entries(out, exit_statuses());

  out.section("FAILURE DOCUMENT");
  out.text(
      plain("A failure is one JSON object, on standard error (pretty) or, with --json, on "
            "standard output (one compact line):"));
  out.preformatted(
      "{\"error\":{\"code\":\"KVD_CLI_ARGUMENT\",\"message\":\"Select --workspace or set "
      "ASTROVANE_WORKSPACE_ID\",\"mutation_may_have_succeeded\":false},\"ok\":false}");
  out.paragraph(
      plain("code is one of the codes below and meant for scripts; message is a fixed advisory "
            "text, never text from the service, a token, a secret or a file path. status (the "
            "refused HTTP status) and retry_after_seconds appear with refusals; credential_id "
            "with KVD_CLI_SECRET_ALREADY_ISSUED; import_id on failures of an upload whose import "
            "is known; operation_id on failures of db create --wait after the operation was "
            "named. mutation_may_have_succeeded is true when a request that changes state may "
            "have taken effect: inspect, then repeat only under the same idempotency key. A "
            "successful run prints {\"ok\":true,\"result\":...}."));

  out.section("ERROR CODES");
  std::vector<Entry> codes;
  // The loop includes kLastCode and relies on the codes running from 0 without gaps. When a code
  // is added at the end of `Code`, kLastCode must move with it: the build insists on advice for
  // the new code, but this section would silently leave it out.
  for (int i = 0; i <= static_cast<int>(kLastCode); ++i) {
    codes.push_back(code_advice(static_cast<Code>(i)));
  }
  entries(out, codes);

  out.section("PROGRESS LINES");
  out.text(plain("db import and imports resume write these lines to standard error:"));
  entries(out, progress_lines());

  out.section("TIME LIMITS");
  entries(out, time_limits());

  out.section("TROUBLESHOOTING");
  out.text(
      plain("Refusals share one message (\"Management request was rejected. Check workspace, "
            "scopes, capacity and the original operation; private server error text is "
            "omitted\"); status and code tell them apart:"));
  // Each row is an entry, so in HTML the table is a definition list, not a <table>.
  refusal_table(out);

  out.section("STATUSES");
  out.subsection(plain("Databases"));
  entries(out, database_statuses());
  out.subsection(plain("Provisioning operations"));
  entries(out, operation_statuses());
  out.subsection(plain("Imports"));
  entries(out, import_statuses());

  out.section("EXAMPLES");
  out.text(
      plain("With the endpoint, workspace and token in the environment (see ENVIRONMENT); the "
            "region comes from 'astrovane workspace', <ID> is the id that db import printed:"));
  // Each doubled backslash puts one at the end of a shell line. The roff writer prints it as \e;
  // left bare, it would join the line to the next.
  out.preformatted(
      "astrovane workspace\n"
      "astrovane db create --name orders --engine libsql --region eu-west-1 \\\n"
      "  --idempotency-key orders-create-0001 --wait\n"
      "astrovane db import orders.sql --name orders-restored --region eu-west-1 \\\n"
      "  --idempotency-key orders-import-0001\n"
      "astrovane imports activate <ID> --confirm-name orders-restored \\\n"
      "  --idempotency-key orders-activate-0001\n");
  out.paragraph(
      plain("In a script, --json makes every document one line on standard output, failures "
            "included, and jq picks the import's id or the failure's code. Only status 0 and 1 "
            "come with a document: a rejected command line (status 2) and an interruption (130, "
            "143) leave nothing to read:"));
  // `|| rc=$?` saves the status of the command inside $( ) and keeps a shell running under `set
  // -e` from stopping there. The <<< here-strings need bash or a shell that also has them; plain
  // sh does not.
  out.preformatted(
      "rc=0\n"
      "out=$(astrovane --json db import orders.sql --name orders-copy \\\n"
      "    --region eu-west-1 --idempotency-key orders-import-0002) || rc=$?\n"
      "if [ \"$rc\" -eq 0 ]; then\n"
      "  echo \"imported: $(jq -r .result.id <<<\"$out\")\"\n"
      "elif [ \"$rc\" -eq 1 ]; then\n"
      "  echo \"import failed: $(jq -r .error.code <<<\"$out\")\"\n"
      "else\n"
      "  echo \"import not run: status $rc\"\n"
      "fi\n");
  out.section("SEE ALSO");
  out.text(bold("astrovane-local") + plain("(1)"));
}

}  // namespace

// The writer belongs to this call and is gone once finish() has returned the text.
std::string client_manual_page(const CommandModel& root, const std::string& version) {
  const auto out = roff_writer();
  client_manual(*out, root, version);
  return out->finish();
}

// Differs from the man page only in the writer, so content is changed in client_manual and reaches
// both.
std::string client_manual_html(const CommandModel& root, const std::string& version) {
  const auto out = html_writer();
  client_manual(*out, root, version);
  return out->finish();
}

std::string service_manual_page(const CommandModel& root, const std::string& version) {
  const auto writer = roff_writer();
  // A reference, so that the helpers that take a ManualWriter& can be called as in client_manual.
  ManualWriter& out = *writer;
  out.header("astrovane-local", version,
             "the automation management API on this machine, for rehearsals and tests");
  out.section("SYNOPSIS");
  out.text(usage("astrovane-local", root));
  out.section("DESCRIPTION");
  // Each line of the service's help becomes a paragraph of its own, as roff would otherwise run
  // the lines together.
  std::istringstream description(root.help);
  for (std::string line; std::getline(description, line);) out.paragraph(plain(line));
  out.paragraph(
      plain("It serves one workspace over plain HTTP on 127.0.0.1 with real state: databases are "
            "SQLite files, credentials and imports live in a SQLite catalogue, and an import's "
            "dump is really executed inside its own database. On start it prints one line for "
            "scripts, holding nothing secret:"));
  out.preformatted(
      "astrovane-local listening endpoint=http://127.0.0.1:PORT workspace=UUID data=DIR");
  out.paragraph(
      plain("It stops on SIGINT or SIGTERM. With --detach it starts in the background: the "
            "command returns once the service listens, after printing that line and writing the "
            "--pid-file, so that the next command of a script finds it ready."));
  out.section("OPTIONS");
  // Options of the root alone: this page has no section for commands or positionals.
  options(out, root, false);
  out.section("ENVIRONMENT");
  // The text ends with a colon because the command that makes a token follows as part of the same
  // entry.
  entries(out, {{"ASTROVANE_MANAGEMENT_TOKEN",
                 "Required: the one management token the service accepts, in the client's form "
                 "(avm_, 32 hexadecimal digits, _, 43 characters of A-Z a-z 0-9 - _). A fresh "
                 "one for a session:"}});
  // Indented, to stay under the token's entry. It also keeps the HTML form's list open, so the
  // next entry would continue it there.
  out.preformatted(kTokenOneLiner, true);
  entries(out, {{"ASTROVANE_WORKSPACE_ID",
                 "Optional: the workspace's UUID. Without it the data directory's workspace is "
                 "used, or a new one is made."}});
  out.section("STATUSES");
  out.subsection(plain("Databases"));
  // The same table as in the client's manual, as is the one for imports below; an edit in
  // facts.hpp shows up on both pages.
  entries(out, database_statuses());
  out.subsection(plain("Provisioning operations"));
  // Written out here and not taken from operation_statuses(), because the timing depends on this
  // service's own --provision-seconds.
  entries(out, {{"queued, running, succeeded",
                 "a third of --provision-seconds queued, then running, then succeeded; failed "
                 "when the database could not be made."}});
  out.subsection(plain("Imports"));
  entries(out, import_statuses());
  out.subsection(plain("Phases of a verifying import"));
  entries(out, local_import_phases());
  out.section("FULL DISK");
  out.paragraph(plain(local_full_disk()));
  out.section("IMPORT FAILURE CODES");
  out.text(plain("The failure_code of a failed import, shown by 'astrovane imports status':"));
  entries(out, local_import_failures());
  out.section("EXAMPLES");
  out.text(
      plain("A session on the default port, with a fresh token and workspace; the client takes "
            "the same three variables and needs --allow-local-http for plain HTTP:"));
  // The std::string comes first because + cannot join two character pointers, and kTokenOneLiner
  // is one. That constant has no newline at its end, so one is added after it.
  out.preformatted(
      std::string("export ASTROVANE_MANAGEMENT_ORIGIN=http://127.0.0.1:8780\n"
                  "export ASTROVANE_WORKSPACE_ID=$(cat /proc/sys/kernel/random/uuid)\n") +
      kTokenOneLiner +
      "\n"
      "astrovane-local --data ./local-state --detach --pid-file local.pid\n"
      "astrovane --allow-local-http workspace\n"
      "kill \"$(cat local.pid)\"\n");
  out.paragraph(
      plain("A rehearsal of a lost upload, with any dump larger than two chunks: the service "
            "drops the answer to the second chunk, the client fails with "
            "KVD_CLI_UPLOAD_INTERRUPTED, and the same command again resumes from the committed "
            "offset:"));
  // With chunks of 65536 bytes, a dump has to exceed 131072 bytes for the lost answer to fall
  // before its last chunk. The two import commands must stay identical, key included, since the
  // text above promises that the same command resumes. The failure between them starts with '#',
  // so a shell ignores it when the block is pasted.
  out.preformatted(
      "astrovane-local --port 8781 --chunk-max-bytes 65536 --drop-after-chunk 2 \\\n"
      "  --detach --pid-file rehearsal.pid\n"
      "astrovane --allow-local-http --endpoint http://127.0.0.1:8781 db import big.sql \\\n"
      "  --name rehearsal --region local-1 --idempotency-key rehearsal-import-01\n"
      "# {\"error\":{\"code\":\"KVD_CLI_UPLOAD_INTERRUPTED\",...,\"import_id\":\"...\"},"
      "\"ok\":false}\n"
      "astrovane --allow-local-http --endpoint http://127.0.0.1:8781 db import big.sql \\\n"
      "  --name rehearsal --region local-1 --idempotency-key rehearsal-import-01\n");
  out.section("EXIT STATUS");
  // The service's statuses are listed here, as exit_statuses() supplies those of the client's
  // manual.
  entries(out,
          {{"0", "Stopped by SIGINT or SIGTERM after serving; also after --help and --version."},
           {"1",
            "The service could not start (token, data directory, catalogue, port or pid "
            "file); with --detach, the command's status when the service ended before it "
            "listened."},
           {"2", "The command line was rejected."}});
  out.section("SEE ALSO");
  out.text(bold("astrovane") + plain("(1)"));
  return out.finish();
}

}  // namespace astrovane::gen
