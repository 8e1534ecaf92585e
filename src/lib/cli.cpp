#include "lib/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "lib/cli_options.hpp"
#include "lib/environment.hpp"
#include "lib/nearest_word.hpp"
#include "lib/validators.hpp"

namespace astrovane {
namespace {

constexpr const char* kProgram = "astrovane";
constexpr const char* kShortAbout = "AstrovaneDB workspace management";
constexpr const char* kLongAbout =
    "Manage databases using a scoped automation token. This CLI does not execute SQL or use "
    "browser sessions. Tokens are never saved to disk. See `astrovane <command> --help`.";
constexpr const char* kGlobalGroup = "Global options";
constexpr const char* kEnvOrigin = "ASTROVANE_MANAGEMENT_ORIGIN";
constexpr const char* kEnvWorkspace = "ASTROVANE_WORKSPACE_ID";

// The help and version flags throw these as soon as they are read, so that a
// request for help wins over values (an environment variable among them) that
// are only checked once the whole line has been read.
struct HelpRequest {
  const CLI::App* app;
  bool long_form;
};
struct VersionRequest {};

// "--page-size" shows its value as "<PAGE_SIZE>"; positionals are declared
// under their value name already.
std::string value_name(const std::string& name) {
  if (name.rfind("--", 0) != 0) return name;
  std::string shown = "<";
  for (char c : name.substr(2)) {
    shown += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return shown + ">";
}

void append_note(std::string& text, const std::string& note) {
  if (!text.empty()) text += ' ';
  text += note;
}

const CLI::App* root_of(const CLI::App* app) {
  while (app->get_parent() != nullptr) app = app->get_parent();
  return app;
}

// "astrovane db import" for the `import` command.
std::string full_name(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent()) {
    name = up->get_name() + " " + name;
  }
  return name;
}

// The parser's own layout, with our value names, notes for defaults,
// environment variables and possible values after the help text, and the
// global options repeated in the help of every command, since they are
// accepted at every level.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() {
    label("Positionals", "Arguments");
    column_width(42);
  }

  std::string make_description(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : text + "\n";
  }

  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return opt->get_name(true, false);
    std::string names;
    for (const std::string& name : opt->get_snames()) {
      names += (names.empty() ? "-" : ", -") + name;
    }
    for (const std::string& name : opt->get_lnames()) {
      names += (names.empty() ? "--" : ", --") + name;
    }
    return names;
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string shown;
    if (opt->get_positional()) return shown;  // the usage line shows whether it is required
    if (opt->get_expected_max() != 0) shown += " " + opt->get_type_name();
    if (opt->get_required()) shown += " REQUIRED";
    return shown;
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string text = opt->get_description();
    if (opt->get_expected_max() != 0 && !opt->get_default_str().empty()) {
      append_note(text, "[default: " + opt->get_default_str() + "]");
    }
    // The variable's name only: its value may be anything the operator set.
    if (!opt->get_envname().empty()) append_note(text, "[env: " + opt->get_envname() + "]");
    return text;
  }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::ostringstream text;
    text << make_description(app) << make_usage(app, name) << make_positionals(app);
    for (const std::string& group : app->get_groups()) {
      text << options_group(app, group);
    }
    const CLI::App* root = root_of(app);
    if (root != app) text << options_group(root, kGlobalGroup);
    text << make_subcommands(app, mode) << '\n' << make_footer(app);
    return without_trailing_spaces(text.str());
  }

 private:
  // The named group's options of `app`; hidden options have no group.
  std::string options_group(const CLI::App* app, const std::string& group) const {
    if (group.empty()) return {};
    auto opts = app->get_options([&group](const CLI::Option* opt) {
      return opt->get_group() == group && opt->nonpositional();
    });
    return opts.empty() ? std::string() : make_group(group, false, opts);
  }

  // The parser pads the first column even where nothing follows it.
  static std::string without_trailing_spaces(const std::string& text) {
    std::istringstream lines(text);
    std::string line, result;
    while (std::getline(lines, line)) {
      line.erase(line.find_last_not_of(' ') + 1);
      result += line + '\n';
    }
    return result;
  }
};

// Converts one value into its sink; returns what is wrong with it, or nothing.
using Take = std::function<std::string(const std::string&)>;

// Every value option goes through here: UTF-8 first (a value from the
// environment has not been checked yet), then the option's own conversion.
// The parser reads an environment fallback through the C runtime, which on
// Windows converts it through the ANSI code page; the value is read again
// through the platform's own reading, which keeps every character.
// A path is the one value taken as bytes: it names a file as the system does,
// and a directory name that is not UTF-8 is no reason to refuse it.
CLI::Option* add_value(CLI::App& app, const std::string& name, Take take, const std::string& help,
                       bool any_bytes = false) {
  auto self = std::make_shared<const CLI::Option*>(nullptr);
  CLI::App* owner = &app;
  CLI::Option* opt = app.add_option(
      name,
      [self, owner, any_bytes, take = std::move(take)](const CLI::results_t& results) {
        const CLI::Option& opt = **self;
        // A value that came from the environment is not in the parse order.
        const auto& order = owner->parse_order();
        const bool typed = std::find(order.begin(), order.end(), &opt) != order.end();
        std::string value = results.empty() ? std::string() : results.back();
        if (!typed && !opt.get_envname().empty()) {
          value = environment_variable(opt.get_envname().c_str()).value_or(value);
        }
        std::string problem =
            any_bytes || is_utf8(value) ? take(value) : "the value is not valid UTF-8";
        if (!problem.empty()) {
          throw CLI::ValidationError(
              typed || opt.get_envname().empty() ? opt.get_name() : opt.get_envname(), problem);
        }
        return true;
      },
      help);
  *self = opt;
  opt->type_name(value_name(name));
  return opt;
}

// Decimal digits only: no sign, no base prefix, no spaces.
std::optional<std::uint64_t> decimal(const std::string& text, std::uint64_t min,
                                     std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::string range_problem(std::uint64_t min, std::uint64_t max) {
  return "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

std::optional<Engine> engine_value(const std::string& text) {
  if (text == "libsql") return Engine::Libsql;
  if (text == "zarid-iviz" || text == "native") return Engine::ZaridIviz;
  return std::nullopt;
}

std::string with_possible_values(std::string help, const std::string& values) {
  append_note(help, "[possible values: " + values + "]");
  return help;
}

constexpr const char* kEngineValues = "libsql, zarid-iviz";
constexpr const char* kEngineWords = "libsql zarid-iviz";
constexpr const char* kEngineProblem = "must be one of: libsql, zarid-iviz";
constexpr const char* kUuidProblem = "must be a UUID";

void add_help_flags(CLI::App& app, const std::string& help) {
  // "-h" asks for the short form of the help, "--help" for the long one.
  auto form = std::make_shared<std::string>();
  const CLI::App* self = &app;
  app.add_flag("-h{short},--help{long}", *form, help)
      ->trigger_on_parse()
      ->each([form, self](const std::string& chosen) {
        throw HelpRequest{self, chosen == "long"};
      });
}

}  // namespace

namespace cli {

CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& help) {
  CLI::App* app = parent.add_subcommand(name, help);
  add_help_flags(*app, "Print help");
  // -V and --version belong to the root. Declared here, hidden, they are
  // refused instead of falling through to the root and printing the version.
  for (const char* flag : {"-V", "--version"}) {
    app->add_flag_callback(flag, [flag] { throw CLI::ExtrasError(std::vector<std::string>{flag}); })
        ->group("")
        ->trigger_on_parse();
  }
  return app;
}

void require_one_subcommand(CLI::App& app) {
  app.require_subcommand(1);
}

void on_chosen(CLI::App& app, std::function<void()> chosen) {
  app.callback(std::move(chosen));
}

CLI::Option* required(CLI::Option* opt) {
  return opt->required();
}

// A text value is kept as it arrived; it has no conversion that can fail.
template <typename Sink>
Take keep_text(Sink& sink) {
  return [&sink](const std::string& value) {
    sink = value;
    return std::string();
  };
}

CLI::Option* add_text(CLI::App& app, const std::string& name, std::string& sink,
                      const std::string& help) {
  return add_value(app, name, keep_text(sink), help);
}

CLI::Option* add_text(CLI::App& app, const std::string& name, std::optional<std::string>& sink,
                      const std::string& help) {
  return add_value(app, name, keep_text(sink), help);
}

CLI::Option* add_path(CLI::App& app, const std::string& name, std::string& sink,
                      const std::string& help) {
  return add_value(app, name, keep_text(sink), help, /*any_bytes=*/true);
}

CLI::Option* add_uuid(CLI::App& app, const std::string& name, Uuid& sink, const std::string& help) {
  return add_value(
      app, name,
      [&sink](const std::string& value) {
        auto uuid = Uuid::parse(value);
        if (!uuid) return std::string(kUuidProblem);
        sink = *uuid;
        return std::string();
      },
      help);
}

CLI::Option* add_uuid(CLI::App& app, const std::string& name, std::optional<Uuid>& sink,
                      const std::string& help) {
  return add_value(
      app, name,
      [&sink](const std::string& value) {
        sink = Uuid::parse(value);
        return sink ? std::string() : std::string(kUuidProblem);
      },
      help);
}

// Declares a decimal option in `min`..`max` whose value is stored in `sink`
// as a T (or an optional T).
template <typename T, typename Sink>
CLI::Option* add_decimal(CLI::App& app, const std::string& name, Sink& sink, std::uint64_t min,
                         std::uint64_t max, const std::string& help) {
  CLI::Option* opt = add_value(
      app, name,
      [&sink, min, max](const std::string& value) {
        auto number = decimal(value, min, max);
        if (!number) return range_problem(min, max);
        sink = static_cast<T>(*number);
        return std::string();
      },
      help);
  return add_fact(opt, kRangeFact, std::to_string(min) + ".." + std::to_string(max));
}

CLI::Option* add_u32(CLI::App& app, const std::string& name, std::uint32_t& sink, std::uint32_t min,
                     std::uint32_t max, const std::string& help) {
  return add_decimal<std::uint32_t>(app, name, sink, min, max, help)
      ->default_str(std::to_string(sink));
}

CLI::Option* add_u32(CLI::App& app, const std::string& name, std::optional<std::uint32_t>& sink,
                     std::uint32_t min, std::uint32_t max, const std::string& help) {
  return add_decimal<std::uint32_t>(app, name, sink, min, max, help);
}

CLI::Option* add_u64(CLI::App& app, const std::string& name, std::uint64_t& sink, std::uint64_t min,
                     std::uint64_t max, const std::string& help) {
  return add_decimal<std::uint64_t>(app, name, sink, min, max, help)
      ->default_str(std::to_string(sink));
}

CLI::Option* add_engine(CLI::App& app, const std::string& name, Engine& sink,
                        const std::string& help) {
  CLI::Option* opt = add_value(
      app, name,
      [&sink](const std::string& value) {
        auto engine = engine_value(value);
        if (!engine) return std::string(kEngineProblem);
        sink = *engine;
        return std::string();
      },
      with_possible_values(help, kEngineValues));
  return add_fact(opt, kValuesFact, kEngineWords);
}

CLI::Option* add_engine(CLI::App& app, const std::string& name, std::optional<Engine>& sink,
                        const std::string& help) {
  CLI::Option* opt = add_value(
      app, name,
      [&sink](const std::string& value) {
        sink = engine_value(value);
        return sink ? std::string() : std::string(kEngineProblem);
      },
      with_possible_values(help, kEngineValues));
  return add_fact(opt, kValuesFact, kEngineWords);
}

CLI::Option* add_permission(CLI::App& app, const std::string& name, Permission& sink,
                            const std::string& help) {
  CLI::Option* opt =
      add_value(
          app, name,
          [&sink](const std::string& value) {
            for (Permission p : {Permission::Read, Permission::Write, Permission::Full}) {
              if (value == permission_name(p)) {
                sink = p;
                return std::string();
              }
            }
            return std::string("must be one of: read, write, full");
          },
          with_possible_values(help, "read, write, full"))
          ->default_str(permission_name(sink));
  return add_fact(opt, kValuesFact, "read write full");
}

CLI::Option* add_switch(CLI::App& app, const std::string& name, bool& sink,
                        const std::string& help) {
  return app.add_flag_callback(
      name, [&sink] { sink = true; }, help);
}

CLI::Option* add_fact(CLI::Option* opt, const std::string& kind, const std::string& value) {
  // Inactive: never run on a value, and left out of the type name in help.
  return opt->check(CLI::Validator().name(kind).description(value).active(false));
}

std::optional<std::string> fact(CLI::Option& opt, const std::string& kind) {
  for (int i = 0;; ++i) {
    CLI::Validator* validator = nullptr;
    try {
      validator = opt.get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      return std::nullopt;
    }
    // An inactive validator hides its description; a copy made active shows it.
    if (validator->get_name() == kind)
      return CLI::Validator(*validator).active(true).get_description();
  }
}

}  // namespace cli

namespace {

// One parse: the declaration of the whole vocabulary, the values it fills and
// the decision what the run does next.
class CommandLine {
 public:
  CommandLine(std::ostream& out, std::ostream& err) : out_(out), err_(err) { declare(); }

  ParseOutcome parse(const std::vector<std::string>& args);

  /// The declaration's root, with the description its long help shows.
  CLI::App& declaration() {
    root_.description(kLongAbout);
    return root_;
  }

 private:
  void declare();
  void declare_db();
  void declare_tokens();
  CLI::App* add_help_command(CLI::App& parent, std::vector<std::string>& names);
  void mark_bare(CLI::App* app);

  std::optional<std::string> prescan(const std::vector<std::string>& args,
                                     std::vector<std::string>& words);
  std::string help_text(const CLI::App& app, bool long_form);
  int reject(const CLI::App& app, const std::string& problem);
  void suggest(const CLI::App& app, const std::string& word);
  const CLI::App& deepest() const;
  int show_help_command(const CLI::App& help, const std::vector<std::string>& names);
  std::optional<Command> chosen_command() const;

  std::ostream& out_;
  std::ostream& err_;
  std::shared_ptr<HelpFormatter> formatter_ = std::make_shared<HelpFormatter>();
  CLI::App root_{kShortAbout, kProgram};
  Cli cli_;

  CLI::App* workspace_ = nullptr;
  CLI::App* db_ = nullptr;
  CLI::App* tokens_ = nullptr;
  CLI::App* imports_ = nullptr;
  // The `help` command of the root, `db`, `tokens` and `imports`, with the names it was given.
  std::vector<std::pair<CLI::App*, std::vector<std::string>>> help_commands_{4};
  // The command that was given without any argument after it.
  const CLI::App* bare_ = nullptr;
  // What to say instead of a rejection that would echo a word that is not
  // UTF-8: such a word is let through only as a positional, which may be a path.
  std::string loose_word_problem_;

  ImportOptions db_import_;
  bool db_import_chosen_ = false;
  CLI::App* db_list_cmd_ = nullptr;
  CLI::App* db_get_cmd_ = nullptr;
  CLI::App* db_connection_cmd_ = nullptr;
  CLI::App* db_create_cmd_ = nullptr;
  CLI::App* db_wait_cmd_ = nullptr;
  DatabaseCommand::List db_list_;
  DatabaseCommand::Get db_get_;
  DatabaseCommand::Connection db_connection_;
  DatabaseCommand::Create db_create_;
  DatabaseCommand::Wait db_wait_;

  CLI::App* tokens_list_cmd_ = nullptr;
  CLI::App* tokens_create_cmd_ = nullptr;
  CLI::App* tokens_revoke_cmd_ = nullptr;
  TokenCommand::List tokens_list_;
  TokenCommand::Create tokens_create_;
  TokenCommand::Revoke tokens_revoke_;

  std::optional<ImportCommand> imports_command_;
};

void CommandLine::declare() {
  // Subcommands inherit the formatter, the heading they are listed under,
  // fallthrough and the subcommand limit from their parent at creation.
  root_.set_help_flag();
  // Off on every platform: "/data/dump.sql" and "C:/dump.sql" are positionals.
  root_.allow_windows_style_options(false);
  root_.formatter(formatter_);
  root_.group("Commands");
  // Options a command does not know go up to its parent: that is how the
  // global options are accepted after the command words.
  root_.fallthrough();
  root_.require_subcommand(1);

  add_help_flags(root_, "Print help (see a summary with '-h')");
  root_
      .add_flag_callback(
          "-V,--version", [] { throw VersionRequest{}; }, "Print version")
      ->trigger_on_parse();

  cli::add_text(root_, "--endpoint", cli_.endpoint,
                "Dashboard HTTPS origin; no path, credentials or query")
      ->envname(kEnvOrigin)
      ->default_str(kDefaultEndpoint)
      ->group(kGlobalGroup);
  cli::add_uuid(root_, "--workspace", cli_.workspace)->envname(kEnvWorkspace)->group(kGlobalGroup);
  cli::add_switch(root_, "--json", cli_.json, "Compact JSON output, including sanitized failures")
      ->group(kGlobalGroup);
  CLI::Option* token_stdin =
      cli::add_switch(root_, "--token-stdin", cli_.token_stdin,
                      "Read the management token from stdin instead of ASTROVANE_MANAGEMENT_TOKEN")
          ->group(kGlobalGroup);
  CLI::Option* prompt_token =
      cli::add_switch(root_, "--prompt-token", cli_.prompt_token,
                      "Prompt privately for a management token; do not persist it")
          ->group(kGlobalGroup);
  token_stdin->excludes(prompt_token);
  cli::add_switch(root_, "--allow-local-http", cli_.allow_local_http,
                  "Permit HTTP only for localhost development")
      ->group(kGlobalGroup);

  workspace_ = cli::add_command(
      root_, "workspace", "Verify access and show workspace quotas, scopes, regions and engines");
  declare_db();
  declare_tokens();
  imports_ = declare_imports(root_, imports_command_);
  mark_bare(imports_);

  help_commands_[0].first = add_help_command(root_, help_commands_[0].second);
  help_commands_[1].first = add_help_command(*db_, help_commands_[1].second);
  help_commands_[2].first = add_help_command(*tokens_, help_commands_[2].second);
  help_commands_[3].first = add_help_command(*imports_, help_commands_[3].second);
}

void CommandLine::declare_db() {
  db_ =
      cli::add_command(root_, "db", "Database inventory, provisioning and connection information");
  db_->require_subcommand(1);
  mark_bare(db_);

  declare_db_import(*db_, db_import_, db_import_chosen_);

  db_list_cmd_ = cli::add_command(*db_, "list");
  cli::add_u32(*db_list_cmd_, "--page", db_list_.page, 1, 100000);
  cli::add_u32(*db_list_cmd_, "--page-size", db_list_.page_size, 1, 100);
  cli::add_text(*db_list_cmd_, "--search", db_list_.search);
  cli::add_engine(*db_list_cmd_, "--engine", db_list_.engine);
  cli::add_text(*db_list_cmd_, "--region", db_list_.region);
  cli::add_text(*db_list_cmd_, "--status", db_list_.status);

  db_get_cmd_ = cli::add_command(*db_, "get");
  cli::add_uuid(*db_get_cmd_, "<ID>", db_get_.id)->required();

  db_connection_cmd_ = cli::add_command(*db_, "connection");
  cli::add_uuid(*db_connection_cmd_, "<ID>", db_connection_.id)->required();

  db_create_cmd_ = cli::add_command(*db_, "create");
  cli::add_text(*db_create_cmd_, "--name", db_create_.name)->required();
  cli::add_engine(*db_create_cmd_, "--engine", db_create_.engine)->required();
  cli::add_text(*db_create_cmd_, "--region", db_create_.region)->required();
  cli::add_text(*db_create_cmd_, "--idempotency-key", db_create_.idempotency_key,
                "Save and reuse this exact key and fields after an uncertain response")
      ->required();
  cli::add_switch(*db_create_cmd_, "--wait", db_create_.wait);
  cli::add_u64(*db_create_cmd_, "--timeout-seconds", db_create_.timeout_seconds, 1, 3600);

  db_wait_cmd_ = cli::add_command(*db_, "wait");
  cli::add_uuid(*db_wait_cmd_, "<OPERATION>", db_wait_.operation)->required();
  cli::add_u64(*db_wait_cmd_, "--timeout-seconds", db_wait_.timeout_seconds, 1, 3600);
}

void CommandLine::declare_tokens() {
  tokens_ = cli::add_command(root_, "tokens",
                             "Application credentials issued by this automation account only");
  tokens_->require_subcommand(1);
  mark_bare(tokens_);

  tokens_list_cmd_ = cli::add_command(*tokens_, "list");
  cli::add_uuid(*tokens_list_cmd_, "<DATABASE>", tokens_list_.database)->required();

  tokens_create_cmd_ = cli::add_command(*tokens_, "create");
  cli::add_uuid(*tokens_create_cmd_, "<DATABASE>", tokens_create_.database)->required();
  cli::add_text(*tokens_create_cmd_, "--name", tokens_create_.name)->required();
  cli::add_permission(*tokens_create_cmd_, "--permission", tokens_create_.permission);
  cli::add_u32(*tokens_create_cmd_, "--expires-in-days", tokens_create_.expires_in_days, 1, 365,
               "libSQL application-token expiry; omit for Native");
  cli::add_text(*tokens_create_cmd_, "--idempotency-key", tokens_create_.idempotency_key)
      ->required();
  cli::add_switch(
      *tokens_create_cmd_, "--secret-stdout", tokens_create_.secret_stdout,
      "Explicitly permit the one-time SQL secret in stdout; never send this output to CI logs")
      ->required();

  tokens_revoke_cmd_ = cli::add_command(*tokens_, "revoke");
  cli::add_uuid(*tokens_revoke_cmd_, "<DATABASE>", tokens_revoke_.database)->required();
  cli::add_uuid(*tokens_revoke_cmd_, "<TOKEN>", tokens_revoke_.token)->required();
  cli::add_switch(*tokens_revoke_cmd_, "--yes", tokens_revoke_.yes,
                  "Confirm revocation of this application credential")
      ->required();
}

CLI::App* CommandLine::add_help_command(CLI::App& parent, std::vector<std::string>& names) {
  CLI::App* help =
      cli::add_command(parent, "help", "Print this message or the help of the given subcommand(s)");
  help->add_option("<COMMAND>", names);
  return help;
}

void CommandLine::mark_bare(CLI::App* app) {
  // Told how many arguments follow the command word, before any of them is read.
  app->preparse_callback([this, app](std::size_t remaining) {
    if (remaining == 0) bare_ = app;
  });
}

// Checks the raw words before the parser sees them, for what it cannot tell
// apart afterwards. It reads the words as the parser does: an option that
// takes a value always takes the next word, and "--" ends the options.
std::optional<std::string> CommandLine::prescan(const std::vector<std::string>& args,
                                                std::vector<std::string>& words) {
  std::set<std::string> flags, valued;
  std::set<char> short_flags;
  std::function<void(const CLI::App&)> collect = [&](const CLI::App& app) {
    for (const CLI::Option* opt : app.get_options()) {
      if (opt->get_positional()) continue;
      const bool flag = opt->get_expected_max() == 0;
      for (const std::string& name : opt->get_lnames()) (flag ? flags : valued).insert(name);
      for (const std::string& name : opt->get_snames()) {
        if (flag && name.size() == 1) short_flags.insert(name[0]);
      }
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      collect(*sub);
    }
  };
  collect(root_);

  // Words that are not UTF-8 are refused first, except positionals: those
  // may be paths, and the parser's own check decides for the rest.
  const auto not_utf8 = [](std::size_t i) {
    return "argument " + std::to_string(i + 1) + " is not valid UTF-8";
  };
  std::optional<std::string> encoding_problem;
  std::optional<std::string> problem;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    words.push_back(word);
    const bool option = !options_ended && word.size() > 1 && word[0] == '-';
    if (!is_utf8(word)) {
      if (option && !encoding_problem) encoding_problem = not_utf8(i);
      if (!option && loose_word_problem_.empty()) loose_word_problem_ = not_utf8(i);
    }
    if (options_ended) continue;
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      const std::size_t equals = word.find('=');
      const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
      if (equals == std::string::npos) {
        // The next word is this option's value, whatever it looks like.
        if (valued.count(name) != 0 && i + 1 < args.size()) {
          words.push_back(args[++i]);
          if (!is_utf8(args[i]) && !encoding_problem) encoding_problem = not_utf8(i);
        }
        continue;
      }
      // The parser reads "--json=x" as the flag with the value "x", and "--json="
      // as the flag alone.
      if (flags.count(name) != 0) {
        if (!problem) problem = "--" + name + " takes no value";
        continue;
      }
      // The parser reads "--name=" as "--name" and takes the next word as its
      // value. An empty value is a value: pass it as a word of its own.
      if (valued.count(name) != 0 && equals + 1 == word.size()) {
        words.back() = "--" + name;
        words.push_back("");
      }
      continue;
    }
    if (word.size() > 2 && word[0] == '-' && word[1] != '-' && short_flags.count(word[1]) != 0 &&
        word.find('=') != std::string::npos && !problem) {
      problem = std::string("-") + word[1] + " takes no value";
    }
  }
  if (encoding_problem) return encoding_problem;
  if (problem) return problem;
  return std::nullopt;
}

std::string CommandLine::help_text(const CLI::App& app, bool long_form) {
  // Only the root has a long description besides its short one.
  if (&app == &root_) root_.description(long_form ? kLongAbout : kShortAbout);
  return app.get_formatter()->make_help(&app, full_name(&app), CLI::AppFormatMode::Normal);
}

int CommandLine::reject(const CLI::App& app, const std::string& problem) {
  // A message never echoes bytes that are not UTF-8 to the terminal.
  const std::string& said =
      is_utf8(problem) || loose_word_problem_.empty() ? problem : loose_word_problem_;
  err_ << "error: " << said << "\n"
       << formatter_->make_usage(&app, full_name(&app)) << "For more information, try '--help'.\n";
  return 2;
}

// A mistyped command word or option: names the valid word nearest to it, if
// one is near. The words valid after `app` are its command words, or, for an
// option, its own options and those of the commands above it, which it
// accepts as well.
void CommandLine::suggest(const CLI::App& app, const std::string& word) {
  std::vector<std::string> candidates;
  const bool option = word.size() > 1 && word[0] == '-';
  if (option) {
    for (const CLI::App* up = &app; up != nullptr; up = up->get_parent()) {
      for (const CLI::Option* opt : up->get_options()) {
        if (opt->get_group().empty()) continue;  // hidden
        for (const std::string& name : opt->get_lnames()) candidates.push_back("--" + name);
      }
    }
  } else {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      candidates.push_back(sub->get_name());
    }
  }
  const std::string typed = option ? word.substr(0, word.find('=')) : word;
  if (auto nearest = nearest_word(typed, candidates)) {
    err_ << "Did you mean '" << *nearest << "'?\n";
  }
}

const CLI::App& CommandLine::deepest() const {
  const CLI::App* app = &root_;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return *app;
}

int CommandLine::show_help_command(const CLI::App& help, const std::vector<std::string>& names) {
  const CLI::App* target = help.get_parent();
  for (const std::string& name : names) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) {
      const int status = reject(help, "unrecognized subcommand '" + name + "'");
      suggest(*target, name);
      return status;
    }
    target = next;
  }
  out_ << help_text(*target, true);
  return 0;
}

std::optional<Command> CommandLine::chosen_command() const {
  if (workspace_->parsed()) return WorkspaceCommand{};
  if (db_->parsed()) {
    if (db_import_chosen_) return DatabaseCommand{DatabaseCommand::Import{db_import_}};
    if (db_list_cmd_->parsed()) return DatabaseCommand{db_list_};
    if (db_get_cmd_->parsed()) return DatabaseCommand{db_get_};
    if (db_connection_cmd_->parsed()) return DatabaseCommand{db_connection_};
    if (db_create_cmd_->parsed()) return DatabaseCommand{db_create_};
    if (db_wait_cmd_->parsed()) return DatabaseCommand{db_wait_};
  }
  if (tokens_->parsed()) {
    if (tokens_list_cmd_->parsed()) return TokenCommand{tokens_list_};
    if (tokens_create_cmd_->parsed()) return TokenCommand{tokens_create_};
    if (tokens_revoke_cmd_->parsed()) return TokenCommand{tokens_revoke_};
  }
  if (imports_command_) return *imports_command_;
  return std::nullopt;
}

ParseOutcome CommandLine::parse(const std::vector<std::string>& args) {
  // Nothing at all: the summary goes to standard error, as for a bare command.
  if (args.empty()) {
    err_ << help_text(root_, false);
    return 2;
  }
  std::vector<std::string> words;
  if (auto problem = prescan(args, words)) return reject(root_, *problem);
  // The parser takes the words last first.
  std::reverse(words.begin(), words.end());

  try {
    root_.parse(words);
  } catch (const HelpRequest& request) {
    out_ << help_text(*request.app, request.long_form);
    return 0;
  } catch (const VersionRequest&) {
    out_ << kProgram << ' ' << kVersion << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    if (bare_ != nullptr && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
      err_ << help_text(*bare_, false);
      return 2;
    }
    // Words nobody took are reported in their order (the parser's own text
    // lists them backwards) and before what they leave missing: a mistyped
    // option then shows as itself rather than as a missing required one.
    const std::vector<std::string> extras = root_.remaining(true);
    if (!extras.empty() && (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr ||
                            dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr)) {
      std::string list;
      for (const std::string& extra : extras) list += (list.empty() ? "" : " ") + extra;
      const int status =
          reject(deepest(),
                 (extras.size() == 1 ? "unexpected argument: " : "unexpected arguments: ") + list);
      suggest(deepest(), extras.front());
      return status;
    }
    return reject(deepest(), error.what());
  }

  for (const auto& [help, names] : help_commands_) {
    if (help->parsed()) return show_help_command(*help, names);
  }
  std::optional<Command> command = chosen_command();
  if (!command) return reject(root_, "a command is required");
  cli_.command = std::move(*command);
  return std::move(cli_);
}

}  // namespace

void visit_declaration(const std::function<void(CLI::App& root)>& visit) {
  std::ostringstream discarded;
  CommandLine command_line(discarded, discarded);
  visit(command_line.declaration());
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  // Nothing the parser does may end the process or escape as an exception.
  try {
    CommandLine command_line(out, err);
    return command_line.parse(args);
  } catch (const std::exception& error) {
    err << "error: " << error.what() << "\n";
  } catch (...) {
    err << "error: the command line could not be read\n";
  }
  return 2;
}

}  // namespace astrovane
