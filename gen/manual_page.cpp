/*
 * Turns the parsed command model of a program into the roff source of its manual page and returns
 * it as one string; nothing here touches the disk. Each of the two page functions fills a string
 * stream section by section, so the order of its calls is the order of the page. Names, ranges and
 * defaults come from the model, while explanations and tables come from the facts functions. Plain
 * text has to pass through roff_escape exactly once on its way out, whereas bold, italic and usage
 * return finished markup that is written as it is. A command without a purpose raises an exception
 * before the page is returned, so the caller gets a whole page or none.
 */
#include "manual_page.hpp"

#include <sstream>
#include <stdexcept>

#include "facts.hpp"

namespace astrovane::gen {
namespace {

// The separator goes in only once something has been collected, so empty words at the front
// vanish, but an empty word later on still brings its separator: {"a", "", "b"} with ", " gives
// "a, , b".
std::string join(const std::vector<std::string>& words, const std::string& separator) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : separator) + word;
  return joined;
}

// Escapes its argument itself, so pass plain text. The closing \fR returns to roman rather than to
// the previous font, which is why bold and italic are set side by side and not nested.
std::string bold(const std::string& text) {
  return "\\fB" + roff_escape(text) + "\\fR";
}

std::string italic(const std::string& text) {
  return "\\fI" + roff_escape(text) + "\\fR";
}

// "astrovane db import [OPTIONS] <FILE>", as the help's usage line has it.
std::string usage(const std::string& program, const CommandModel& command) {
  // For the root the joined path adds an empty word, and join would leave a trailing space inside
  // the bold text; the next line replaces it with the bare program name.
  std::string line = bold(join({program, command.joined_path()}, " "));
  if (command.path.empty()) line = bold(program);
  line += " [" + italic("OPTIONS") + "]";
  for (const OptionModel& opt : command.options) {
    // Only positionals are spelled out; the other options are covered by the single [OPTIONS]
    // above.
    if (!opt.positional) continue;
    // A required positional stands bare, an optional one is shown as repeatable: FILE or
    // [FILE...]. Here names[0] is the placeholder, so a positional needs at least one name.
    line += " " + (opt.required ? italic(opt.names[0]) : "[" + italic(opt.names[0]) + "...]");
  }
  if (!command.commands.empty()) line += " " + italic("<COMMAND>");
  return line;
}

// Takes plain text and escapes it here; text that already holds font changes would show its
// backslashes on the page.
void paragraph(std::ostream& out, const std::string& text) {
  out << ".PP\n" << roff_escape(text) << "\n";
}

// .TP takes the next output line as the tag and what follows as the indented body, so a term must
// be a single line; a newline in it would push its remainder into the body.
void entries(std::ostream& out, const std::vector<Entry>& list, bool bold_terms = true) {
  for (const Entry& entry : list) {
    out << ".TP\n"
        << (bold_terms ? bold(entry.term) : roff_escape(entry.term)) << "\n"
        << roff_escape(entry.text) << "\n";
  }
}

// An option's entry: its names and value, its help, and the facts the help
// line leaves out.
void option_entry(std::ostream& out, const std::string& path, const OptionModel& opt) {
  // The tag line is built from here up to the newline after the names, for example bold "-n,
  // --name" followed by an italic value name. The facts are then gathered as plain sentences and
  // escaped together at the end, so none of them may contain roff markup.
  out << ".TP\n";
  if (opt.positional) {
    out << italic(opt.names[0]);
  } else {
    std::vector<std::string> names;
    for (const std::string& name : opt.names) names.push_back(bold(name));
    out << join(names, ", ");
    if (!opt.value_name.empty()) out << " " << italic(opt.value_name);
  }
  out << "\n";
  std::vector<std::string> facts;
  std::string help = opt.help;
  // The help line's own list of values; the entry names them below.
  const std::size_t listed = help.find("[possible values:");
  // Cuts from the bracket to the end of the help, so text after the list is dropped too. "Output
  // format [possible values: a, b]" becomes "Output format " and, once trimmed, "Output format".
  if (listed != std::string::npos) help.erase(listed);
  while (!help.empty() && help.back() == ' ') help.pop_back();
  // Runs after the cut, so a help text that consisted only of its value list also falls back to
  // the table. The key is the last name of the option, so the order of names in the model decides
  // whether the entry is found; option_note below uses the same key.
  if (help.empty()) help = option_meaning(path, opt.names.back());
  if (!help.empty()) {
    if (help.back() != '.') help += '.';
    facts.push_back(help);
  }
  if (opt.required) facts.push_back("Required.");
  if (!opt.values.empty()) facts.push_back("One of: " + join(opt.values, ", ") + ".");
  if (!opt.range.empty()) {
    // The range must contain "..", as the position is used unchecked. For "1..100" dots is 1, so
    // the bounds are substr(0, 1) = "1" and substr(3) = "100", giving "from 1 to 100".
    const std::size_t dots = opt.range.find("..");
    facts.push_back((opt.whole_numbers ? "A whole number from " : "A number from ") +
                    opt.range.substr(0, dots) + " to " + opt.range.substr(dots + 2) + ".");
  }
  if (!opt.files.empty()) facts.push_back("A file ending in " + join(opt.files, " or ") + ".");
  if (const std::string note = option_note(path, opt.names.back()); !note.empty()) {
    facts.push_back(note);
  }
  // Both conditions matter: an option without a value name, such as a plain flag, gets no default
  // line even if the model holds one.
  if (!opt.default_value.empty() && !opt.value_name.empty()) {
    facts.push_back("Default: " + opt.default_value + ".");
  }
  if (!opt.env.empty()) facts.push_back("Environment: " + opt.env + ", used when not given.");
  out << roff_escape(join(facts, " ")) << "\n";
}

// Prints one kind per call, in model order. Callers choose which kind comes first, or leave one
// out by not asking for it.
void options(std::ostream& out, const CommandModel& command, bool positionals) {
  for (const OptionModel& opt : command.options) {
    if (opt.positional == positionals) option_entry(out, command.joined_path(), opt);
  }
}

void header(std::ostream& out, const std::string& program, const std::string& version,
            const std::string& summary) {
  std::string upper;
  // Uppercases ASCII letters by arithmetic, independent of the locale: 'a' is 97 and becomes 65,
  // 'A'. Hyphens and digits pass unchanged, so "astrovane-local" becomes "ASTROVANE-LOCAL".
  for (char c : program)
    upper += c == '-' ? '-' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  // The empty third argument of .TH is the date, so the page does not change with the day it is
  // generated. The NAME line must keep the form "name \- summary" on one line, because tools such
  // as apropos and whatis index pages by it.
  out << ".TH " << upper << " 1 \"\" \"" << program << " " << version << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << roff_escape(program) << " \\- " << roff_escape(summary) << "\n";
}

void commands(std::ostream& out, const CommandModel& root) {
  for (const CommandModel* command : all_commands(root)) {
    // The root has an empty path and is skipped, since its options already stand under GLOBAL
    // OPTIONS.
    if (command->path.empty()) continue;
    const std::string what = purpose(command->joined_path());
    if (what.empty()) {
      // Stops the whole page. In main this page is built before the first file is written, so a
      // missing purpose leaves the output directory as it was.
      throw std::runtime_error("no purpose for the command '" + command->joined_path() + "'");
    }
    out << ".SS " << usage("astrovane", *command) << "\n" << roff_escape(what) << "\n";
    if (!command->commands.empty()) {
      std::vector<std::string> words;
      for (const CommandModel& sub : command->commands) words.push_back(sub.name);
      // .br forces a line break; without it roff would fill this line into the purpose text above.
      out << ".br\nCommands: " << roff_escape(join(words, ", ")) << ".\n";
    }
    // Two passes put the positionals ahead of the other options, wherever the declaration placed
    // them.
    options(out, *command, true);
    options(out, *command, false);
  }
}

void refusal_table(std::ostream& out) {
  for (const Refusal& row : refusals()) {
    // Status, code and cause form the tag, the remedy the body. The final period is added here, so
    // remedies in the table must end without one.
    out << ".TP\n"
        << bold(row.status) << " " << roff_escape(row.code) << ": " << roff_escape(row.cause)
        << "\n"
        << roff_escape(row.remedy) << ".\n";
  }
}

}  // namespace

// Works on plain text and must not run twice: "-v" becomes "\-v", but a second pass would turn
// that into "\e\-v", which prints a visible backslash.
std::string roff_escape(const std::string& text) {
  std::string escaped;
  // Starts true because the text may open an output line. It is set again after each newline, so
  // "a\n.b" becomes "a\n\&.b", where \& is a character of no width that keeps the period from
  // being read as a request.
  bool line_start = true;
  for (char c : text) {
    // A line that starts with a period or an apostrophe would be read as a request.
    if (line_start && (c == '.' || c == '\'')) escaped += "\\&";
    if (c == '\\') {
      // \e prints the backslash itself. Examples depend on it: a raw backslash at the end of a
      // shell line would make roff join it with the next line.
      escaped += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be typeset as a typographic one; \- gives the minus sign that can be
      // copied into a shell.
      escaped += "\\-";
    } else {
      escaped += c;
    }
    line_start = c == '\n';
  }
  return escaped;
}

std::string client_manual_page(const CommandModel& root, const std::string& version) {
  std::ostringstream out;
  header(out, "astrovane", version, "manage an AstrovaneDB workspace from the console");
  // The usage text is already marked up, so it must not go through roff_escape again.
  out << ".SH SYNOPSIS\n" << usage("astrovane", root) << " ...\n";
  out << ".SH DESCRIPTION\n" << roff_escape(root.help) << "\n";
  paragraph(out,
            "Every run performs exactly one command and prints exactly one JSON document: the "
            "result on standard output (pretty-printed, or one compact line with --json), or a "
            "failure document. Nothing is kept between runs: no configuration file, no cache, no "
            "token store. The import commands also write progress lines to standard error.");
  paragraph(out,
            "The management token is read from ASTROVANE_MANAGEMENT_TOKEN, from standard input "
            "with --token-stdin, or from a private prompt with --prompt-token. It is never "
            "printed or written anywhere.");
  out << ".SH GLOBAL OPTIONS\nAccepted before or after the command words.\n";
  options(out, root, false);
  out << ".SH COMMANDS\n";
  commands(out, root);

  out << ".SH ENVIRONMENT\n";
  std::vector<Entry> environment;
  // Variables that belong to a global option are derived from the model, so a new one shows up
  // without an edit here. The token's variable is added by hand after them.
  for (const OptionModel& opt : root.options) {
    if (!opt.env.empty())
      environment.push_back(
          {opt.env, "The value of " + opt.names.back() + " when it is not given."});
  }
  environment.push_back({"ASTROVANE_MANAGEMENT_TOKEN",
                         "The scoped management token (avm_...), unless --token-stdin or "
                         "--prompt-token is given."});
  entries(out, environment);

  out << ".SH EXIT STATUS\n";
  entries(out, exit_statuses());

  // .nf turns line filling off so the JSON stays on one source line, and .fi turns it back on.
  // Both must start a line to count as requests, hence the newline written in front of .fi.
  out << ".SH FAILURE DOCUMENT\n"
      << roff_escape(
             "A failure is one JSON object, on standard error (pretty) or, with --json, on "
             "standard output (one compact line):")
      << "\n.PP\n.nf\n"
      << roff_escape(
             "{\"error\":{\"code\":\"KVD_CLI_ARGUMENT\",\"message\":\"Select --workspace or set "
             "ASTROVANE_WORKSPACE_ID\",\"mutation_may_have_succeeded\":false},\"ok\":false}")
      << "\n.fi\n";
  paragraph(out,
            "code is one of the codes below and meant for scripts; message is a fixed advisory "
            "text, never text from the service, a token, a secret or a file path. status (the "
            "refused HTTP status) and retry_after_seconds appear with refusals; credential_id "
            "with KVD_CLI_SECRET_ALREADY_ISSUED; import_id on failures of an upload whose import "
            "is known; operation_id on failures of db create --wait after the operation was "
            "named. mutation_may_have_succeeded is true when a request that changes state may "
            "have taken effect: inspect, then repeat only under the same idempotency key. A "
            "successful run prints {\"ok\":true,\"result\":...}.");

  out << ".SH ERROR CODES\n";
  std::vector<Entry> codes;
  // The bound is inclusive, so kLastCode itself gets an entry. A code added behind it in the enum
  // stays off the page until kLastCode is moved to it.
  for (int i = 0; i <= static_cast<int>(kLastCode); ++i) {
    codes.push_back(code_advice(static_cast<Code>(i)));
  }
  entries(out, codes);

  out << ".SH PROGRESS LINES\n"
      << roff_escape("db import and imports resume write these lines to standard error:") << "\n";
  entries(out, progress_lines());

  out << ".SH TIME LIMITS\n";
  entries(out, time_limits());

  out << ".SH TROUBLESHOOTING\n"
      << roff_escape(
             "Refusals share one message (\"Management request was rejected. Check workspace, "
             "scopes, capacity and the original operation; private server error text is "
             "omitted\"); status and code tell them apart:")
      << "\n";
  refusal_table(out);

  out << ".SH STATUSES\n.SS Databases\n";
  entries(out, database_statuses());
  out << ".SS Provisioning operations\n";
  entries(out, operation_statuses());
  out << ".SS Imports\n";
  entries(out, import_statuses());

  // The sample ends with its own newline, so .fi follows directly here. Dropping that last newline
  // would glue .fi to the final command and leave filling off for the rest of the page.
  out << ".SH EXAMPLES\n"
      << roff_escape(
             "With the endpoint, workspace and token in the environment (see ENVIRONMENT); the "
             "region comes from 'astrovane workspace', <ID> is the id that db import printed:")
      << "\n.PP\n.nf\n"
      << roff_escape(
             "astrovane workspace\n"
             "astrovane db create --name orders --engine libsql --region eu-west-1 \\\n"
             "  --idempotency-key orders-create-0001 --wait\n"
             "astrovane db import orders.sql --name orders-restored --region eu-west-1 \\\n"
             "  --idempotency-key orders-import-0001\n"
             "astrovane imports activate <ID> --confirm-name orders-restored \\\n"
             "  --idempotency-key orders-activate-0001\n")
      << ".fi\n";
  paragraph(out,
            "In a script, --json makes every document one line on standard output, failures "
            "included, and jq picks the import's id or the failure's code:");
  out << ".PP\n.nf\n"
      << roff_escape(
             "if out=$(astrovane --json db import orders.sql --name orders-copy \\\n"
             "    --region eu-west-1 --idempotency-key orders-import-0002); then\n"
             "  echo \"imported: $(jq -r .result.id <<<\"$out\")\"\n"
             "else\n"
             "  echo \"import failed: $(jq -r .error.code <<<\"$out\")\"\n"
             "fi\n")
      << ".fi\n";
  out << ".SH SEE ALSO\n" << bold("astrovane-local") << "(1)\n";
  return out.str();
}

std::string service_manual_page(const CommandModel& root, const std::string& version) {
  std::ostringstream out;
  header(out, "astrovane-local", version,
         "the automation management API on this machine, for rehearsals and tests");
  out << ".SH SYNOPSIS\n" << usage("astrovane-local", root) << "\n";
  out << ".SH DESCRIPTION\n";
  std::istringstream description(root.help);
  // Each line of the help becomes a paragraph of its own, so "a\nb" yields two .PP blocks; the
  // client page writes its help as a single block instead.
  for (std::string line; std::getline(description, line);) paragraph(out, line);
  paragraph(out,
            "It serves one workspace over plain HTTP on 127.0.0.1 with real state: databases are "
            "SQLite files, credentials and imports live in a SQLite catalogue, and an import's "
            "dump is really executed inside its own database. On start it prints one line for "
            "scripts, holding nothing secret:");
  out << ".PP\n.nf\n"
      << roff_escape(
             "astrovane-local listening endpoint=http://127.0.0.1:PORT workspace=UUID data=DIR")
      << "\n.fi\n";
  paragraph(out, "It stops on SIGINT or SIGTERM.");
  out << ".SH OPTIONS\n";
  options(out, root, false);
  out << ".SH ENVIRONMENT\n";
  // The two variables are written by separate calls because the token command has to stand between
  // them, indented under the first entry by .RS and .RE.
  entries(out, {{"ASTROVANE_MANAGEMENT_TOKEN",
                 "Required: the one management token the service accepts, in the client's form "
                 "(avm_, 32 hexadecimal digits, _, 43 characters of A-Z a-z 0-9 - _). A fresh "
                 "one for a session:"}});
  // The command contains a backslash and an n inside a tr argument; the escaping makes them print
  // as those two characters.
  out << ".RS\n.nf\n" << roff_escape(kTokenOneLiner) << "\n.fi\n.RE\n";
  entries(out, {{"ASTROVANE_WORKSPACE_ID",
                 "Optional: the workspace's UUID. Without it the data directory's workspace is "
                 "used, or a new one is made."}});
  out << ".SH STATUSES\n.SS Databases\n";
  // The same table as on the client page, as are the import statuses below, so an edit to either
  // changes both pages. Only the provisioning text is specific to this page.
  entries(out, database_statuses());
  out << ".SS Provisioning operations\n";
  entries(out, {{"queued, running, succeeded",
                 "a third of --provision-seconds queued, then running, then succeeded; failed "
                 "when the database could not be made."}});
  out << ".SS Imports\n";
  entries(out, import_statuses());
  out << ".SS Phases of a verifying import\n";
  entries(out, local_import_phases());
  out << ".SH FULL DISK\n";
  paragraph(out, local_full_disk());
  out << ".SH IMPORT FAILURE CODES\n"
      << roff_escape("The failure_code of a failed import, shown by 'astrovane imports status':")
      << "\n";
  entries(out, local_import_failures());
  // The first literal is wrapped in std::string because the + that follows would otherwise try to
  // add two character pointers, which does not compile.
  out << ".SH EXAMPLES\n"
      << roff_escape(
             "A session on the default port, with a fresh token and workspace; the client takes "
             "the same three variables and needs --allow-local-http for plain HTTP:")
      << "\n.PP\n.nf\n"
      << roff_escape(
             std::string("export ASTROVANE_MANAGEMENT_ORIGIN=http://127.0.0.1:8780\n"
                         "export ASTROVANE_WORKSPACE_ID=$(cat /proc/sys/kernel/random/uuid)\n") +
             kTokenOneLiner +
             "\n"
             "astrovane-local --data ./local-state &\n"
             "astrovane --allow-local-http workspace\n")
      << ".fi\n";
  paragraph(out,
            "A rehearsal of a lost upload, with any dump larger than two chunks: the service "
            "drops the answer to the second chunk, the client fails with "
            "KVD_CLI_UPLOAD_INTERRUPTED, and the same command again resumes from the committed "
            "offset:");
  // With chunks of 65536 bytes, "larger than two chunks" means a dump of more than 131072 bytes.
  // Port 8781 keeps this service apart from the one on 8780 in the session above. The two client
  // commands must stay identical, including the idempotency key, because the text promises that
  // the same command resumes.
  out << ".PP\n.nf\n"
      << roff_escape(
             "astrovane-local --port 8781 --chunk-max-bytes 65536 --drop-after-chunk 2 &\n"
             "astrovane --allow-local-http --endpoint http://127.0.0.1:8781 db import big.sql \\\n"
             "  --name rehearsal --region local-1 --idempotency-key rehearsal-import-01\n"
             "# {\"error\":{\"code\":\"KVD_CLI_UPLOAD_INTERRUPTED\",...,\"import_id\":\"...\"},"
             "\"ok\":false}\n"
             "astrovane --allow-local-http --endpoint http://127.0.0.1:8781 db import big.sql \\\n"
             "  --name rehearsal --region local-1 --idempotency-key rehearsal-import-01\n")
      << ".fi\n";
  // These statuses are written out here, while the client page takes its own from exit_statuses(),
  // so the two lists are maintained separately.
  out << ".SH EXIT STATUS\n";
  entries(out,
          {{"0", "Stopped by SIGINT or SIGTERM after serving; also after --help and --version."},
           {"1", "The service could not start (token, data directory, catalogue or port)."},
           {"2", "The command line was rejected."}});
  out << ".SH SEE ALSO\n" << bold("astrovane") << "(1)\n";
  return out.str();
}

}  // namespace astrovane::gen
