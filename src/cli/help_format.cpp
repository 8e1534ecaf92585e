/*
 * Lays out the help text of a command by overriding the parts of CLI11's formatter. make_help
 * joins description, usage, arguments, option groups, subcommands and footer, then strips the
 * padding from the whole text. CLI11 calls the make_option functions back for each option it
 * lists, so they decide how a single row reads.
 */
#include "cli/help_format.hpp"

#include <sstream>

#include "cli/root.hpp"

namespace astrovane::cli {
namespace {

// The parser pads the first column even where nothing follows it.
std::string without_trailing_spaces(const std::string& text) {
  std::istringstream lines(text);
  std::string line, result;
  while (std::getline(lines, line)) {
    // For a line of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased. For "ab  " it gives 1, and erasing starts at 2.
    line.erase(line.find_last_not_of(' ') + 1);
    result += line + '\n';
  }
  return result;
}

}  // namespace

// Walks up to the root and puts each parent in front: "import" becomes "db import", then
// "astrovane db import".
std::string full_name(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent()) {
    name = up->get_name() + " " + name;
  }
  return name;
}

void append_note(std::string& text, const std::string& note) {
  if (!text.empty()) text += ' ';
  text += note;
}

HelpFormatter::HelpFormatter() {
  label("Positionals", "Arguments");
  column_width(42);
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  std::string text = CLI::Formatter::make_description(app);
  return text.empty() ? text : text + "\n";
}

std::string HelpFormatter::make_option_name(const CLI::Option* opt, bool is_positional) const {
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

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  std::string shown;
  if (opt->get_positional()) return shown;  // the usage line shows whether it is required
  // A maximum of 0 values marks a flag, which has no value type to show.
  if (opt->get_expected_max() != 0) shown += " " + opt->get_type_name();
  if (opt->get_required()) shown += " REQUIRED";
  return shown;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
  std::string text = opt->get_description();
  // A flag's default is left out. With both notes, a text ends in "[default: x] [env: NAME]".
  if (opt->get_expected_max() != 0 && !opt->get_default_str().empty()) {
    append_note(text, "[default: " + opt->get_default_str() + "]");
  }
  // The variable's name only: its value may be anything the operator set.
  if (!opt->get_envname().empty()) append_note(text, "[env: " + opt->get_envname() + "]");
  return text;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
  std::ostringstream text;
  text << make_description(app) << make_usage(app, name) << make_positionals(app);
  for (const std::string& group : app->get_groups()) {
    text << options_group(app, group);
  }
  const CLI::App* root = root_of(app);
  // Subcommands accept the root's global options too, so their help lists them. For the root
  // itself the loop above has already printed that group, and without this test it would appear
  // twice.
  if (root != app) text << options_group(root, kGlobalGroup);
  text << make_subcommands(app, mode) << '\n' << make_footer(app);
  return without_trailing_spaces(text.str());
}

// The named group's options of `app`; hidden options have no group.
std::string HelpFormatter::options_group(const CLI::App* app, const std::string& group) const {
  // The empty name can be among the app's groups when it has hidden options; returning nothing
  // here keeps them out of the help.
  if (group.empty()) return {};
  auto opts = app->get_options([&group](const CLI::Option* opt) {
    return opt->get_group() == group && opt->nonpositional();
  });
  // With no matching option the heading is dropped as well.
  return opts.empty() ? std::string() : make_group(group, false, opts);
}

}  // namespace astrovane::cli
