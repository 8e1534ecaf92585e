#pragma once

// A plain description of a command-line declaration, read off the parser's own
// tree so that the manual pages and the shell completions written from it say
// exactly what the parser accepts.

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace astrovane::gen {

struct OptionModel {
  std::vector<std::string> names;  // "-h", "--help"; a positional's one name is "<FILE>"
  std::string value_name;          // "<PAGE_SIZE>"; empty for a flag
  std::string help;                // the declaration's own text
  bool positional = false;
  bool required = false;
  std::string default_value;
  std::string env;
  std::string range;                // "1..100"
  bool whole_numbers = false;       // the range holds whole numbers only
  std::vector<std::string> values;  // the accepted words of an enumerated value
  std::vector<std::string> files;   // extensions offered first: ".sql"
};

struct CommandModel {
  std::string name;               // "import"
  std::vector<std::string> path;  // {"db", "import"}; empty for the program itself
  std::string help;
  std::vector<OptionModel> options;  // visible ones, in declaration order
  std::vector<CommandModel> commands;

  /// "db import"; empty for the program itself.
  std::string joined_path() const;
  /// The option named `name` ("--engine", "<FILE>"), or null.
  const OptionModel* option(const std::string& name) const;
};

/// Reads `app` and everything below it. Hidden options are left out.
CommandModel read_model(CLI::App& app);

/// Every command of `root` in declaration order, depth first, `root` first.
std::vector<const CommandModel*> all_commands(const CommandModel& root);

}  // namespace astrovane::gen
