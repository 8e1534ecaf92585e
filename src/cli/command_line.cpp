#include "cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "cli/command_groups.hpp"
#include "cli/help_format.hpp"
#include "cli/nearest_word.hpp"
#include "cli/options.hpp"
#include "cli/root.hpp"
#include "core/validators.hpp"

namespace astrovane {
namespace {

using cli::full_name;
using cli::HelpFormatter;
using cli::HelpRequest;
using cli::kGlobalGroup;
using cli::Root;
using cli::VersionRequest;

constexpr const char* kProgram = "astrovane";
constexpr const char* kShortAbout = "AstrovaneDB workspace management";
constexpr const char* kLongAbout =
    "Manage databases using a scoped automation token. This CLI does not execute SQL or use "
    "browser sessions. Tokens are never saved to disk. See `astrovane <command> --help`.";
constexpr const char* kEnvOrigin = "ASTROVANE_MANAGEMENT_ORIGIN";
constexpr const char* kEnvWorkspace = "ASTROVANE_WORKSPACE_ID";

// One parse: the declaration of the whole vocabulary, the values it fills and
// the decision what the run does next.
class CommandLine {
 public:
  CommandLine(ReadVariable read_variable, std::ostream& out, std::ostream& err)
      : out_(out), err_(err), root_(kShortAbout, kProgram, read_variable) {
    declare();
  }

  ParseOutcome parse(const std::vector<std::string>& args);

  /// The declaration's root, with the description its long help shows.
  CLI::App& declaration() {
    root_.description(kLongAbout);
    return root_;
  }

 private:
  void declare();
  CLI::App* add_help_command(CLI::App& parent, std::vector<std::string>& names);
  void mark_bare(CLI::App* app);

  std::optional<std::string> prescan(const std::vector<std::string>& args,
                                     std::vector<std::string>& words);
  std::string help_text(const CLI::App& app, bool long_form);
  int reject(const CLI::App& app, const std::string& problem);
  void suggest(const CLI::App& app, const std::string& word);
  const CLI::App& deepest() const;
  static std::string missing_required(const CLI::App& app);
  int show_help_command(const CLI::App& help, const std::vector<std::string>& names);
  std::optional<Command> chosen_command() const;

  std::ostream& out_;
  std::ostream& err_;
  std::shared_ptr<HelpFormatter> formatter_ = std::make_shared<HelpFormatter>();
  Root root_;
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

  // The chosen subcommand of each group, set by its declaration after the parse.
  std::optional<DatabaseCommand> db_command_;
  std::optional<TokenCommand> tokens_command_;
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

  cli::add_help_flags(root_, "Print help (see a summary with '-h')");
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
  db_ = declare_db(root_, db_command_);
  mark_bare(db_);
  tokens_ = declare_tokens(root_, tokens_command_);
  mark_bare(tokens_);
  imports_ = declare_imports(root_, imports_command_);
  mark_bare(imports_);

  help_commands_[0].first = add_help_command(root_, help_commands_[0].second);
  help_commands_[1].first = add_help_command(*db_, help_commands_[1].second);
  help_commands_[2].first = add_help_command(*tokens_, help_commands_[2].second);
  help_commands_[3].first = add_help_command(*imports_, help_commands_[3].second);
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

// "--name is required", or "--name, --region and --idempotency-key are
// required": the required arguments of `app` that were not given, in the
// order of its declaration; empty when none is missing.
std::string CommandLine::missing_required(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_required() && opt->count() == 0) names.push_back(opt->get_name());
  }
  if (names.empty()) return {};
  std::string list = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) {
    list += (i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return list + (names.size() == 1 ? " is required" : " are required");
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
  if (db_command_) return *db_command_;
  if (tokens_command_) return *tokens_command_;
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
    // The parser names the first missing argument only; all of them are named at once.
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
      const std::string missing = missing_required(deepest());
      if (!missing.empty()) return reject(deepest(), missing);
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
  CommandLine command_line(nullptr, discarded, discarded);
  visit(command_line.declaration());
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, ReadVariable read_variable,
                                std::ostream& out, std::ostream& err) {
  // Nothing the parser does may end the process or escape as an exception.
  try {
    CommandLine command_line(read_variable, out, err);
    return command_line.parse(args);
  } catch (const std::exception& error) {
    err << "error: " << error.what() << "\n";
  } catch (...) {
    err << "error: the command line could not be read\n";
  }
  return 2;
}

}  // namespace astrovane
