/*
 * Copies a CLI11 parser tree into plain CommandModel and OptionModel values. read_model starts at
 * the program with an empty path; read_command copies one command, hands each visible option to
 * read_option and calls itself for each subcommand with the path one word longer. all_commands
 * returns pointers into the model it is given, so that model must outlive the list and stay
 * unchanged while it is used.
 */
#include "command_model.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

#include "cli/options.hpp"

namespace astrovane::gen {
namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> list;
  for (std::string word; in >> word;) list.push_back(word);
  return list;
}

// The range of a value checked by one of the parser's own range validators,
// whose description reads "INT in [0 - 65535]".
std::string parser_range(CLI::Option& opt) {
  // For "INT in [0 - 65535]" the marker is found at 3 and the text is 18 long, so 9 characters
  // from position 8 are kept, "0 - 65535", which becomes "0..65535". An empty type name has no
  // marker, so back() is never reached on it.
  const std::string type = opt.get_type_name();
  const std::size_t open = type.find(" in [");
  if (open == std::string::npos || type.back() != ']') return {};
  std::string range = type.substr(open + 5, type.size() - open - 6);
  const std::size_t dash = range.find(" - ");
  if (dash != std::string::npos) range.replace(dash, 3, "..");
  return range;
}

OptionModel read_option(CLI::Option& opt) {
  OptionModel model;
  model.positional = opt.get_positional();
  if (model.positional) {
    model.names.push_back(opt.get_name(true, false));
  } else {
    for (const std::string& name : opt.get_snames()) model.names.push_back("-" + name);
    for (const std::string& name : opt.get_lnames()) model.names.push_back("--" + name);
  }
  // An option that expects no value at most is a flag; its empty value_name is how fill in
  // completions.cpp tells it from one that takes a value.
  if (opt.get_expected_max() != 0) {
    model.value_name = opt.get_type_name();
    // The parser's own validators append their description to the type name.
    model.value_name = model.value_name.substr(0, model.value_name.find(':'));
  }
  model.help = opt.get_description();
  model.required = opt.get_required();
  model.default_value = opt.get_default_str();
  model.env = opt.get_envname();
  const auto declared = cli::fact(opt, cli::kRangeFact);
  // A range declared as a fact wins over the validator's, and counts as whole numbers whatever the
  // type name says.
  model.range = declared.value_or(parser_range(opt));
  model.whole_numbers = declared.has_value() || model.value_name.rfind("INT", 0) == 0 ||
                        model.value_name.rfind("UINT", 0) == 0;
  model.values = words(cli::fact(opt, cli::kValuesFact).value_or(""));
  model.files = words(cli::fact(opt, cli::kFilesFact).value_or(""));
  return model;
}

CommandModel read_command(CLI::App& app, std::vector<std::string> path) {
  CommandModel model;
  model.name = app.get_name();
  model.path = path;
  model.help = app.get_description();
  for (CLI::Option* opt : app.get_options([](const CLI::Option*) { return true; })) {
    // Hidden options have no group; positionals have one but show as arguments.
    if (opt->get_group().empty()) continue;
    model.options.push_back(read_option(*opt));
  }
  // The filter that accepts everything matters: without one, CLI11 returns only the subcommands
  // met while parsing.
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    std::vector<std::string> sub_path = path;
    sub_path.push_back(sub->get_name());
    model.commands.push_back(read_command(*sub, sub_path));
  }
  return model;
}

void collect(const CommandModel& command, std::vector<const CommandModel*>& list) {
  list.push_back(&command);
  for (const CommandModel& sub : command.commands) collect(sub, list);
}

}  // namespace

std::string CommandModel::joined_path() const {
  std::string joined;
  for (const std::string& word : path) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

const OptionModel* CommandModel::option(const std::string& wanted) const {
  for (const OptionModel& opt : options) {
    for (const std::string& name : opt.names) {
      if (name == wanted) return &opt;
    }
  }
  return nullptr;
}

CommandModel read_model(CLI::App& app) {
  return read_command(app, {});
}

std::vector<const CommandModel*> all_commands(const CommandModel& root) {
  std::vector<const CommandModel*> list;
  collect(root, list);
  return list;
}

}  // namespace astrovane::gen
