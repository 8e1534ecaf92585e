/*
 * Turns one walk over the command tree into the completion scripts of four shells. tables_of
 * starts fill at the root, which records for each command what may follow it; a generator then
 * writes those tables in its shell's syntax together with a fixed engine. When the user asks for a
 * completion, the engine replays the words before the cursor to find the command path and looks up
 * what fits there. The two halves meet by spelling alone: table names, program name and
 * "path|option" keys written here must be the ones the engines read. Each generator builds its own
 * Tables, so no state passes between calls.
 */
#include "completions.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace astrovane::gen {
namespace {

// The tables every script is built from. A command's key is its full path
// with the program's name first ("astrovane db import"), so that no key is
// empty; a value's key adds "|" and the option ("astrovane db import|--engine").
struct Tables {
  // First word of every key. The engines start their path with the same literal, so a different
  // name here would make their lookups miss.
  std::string program;
  // In this and the other list tables a path gets a row only when there is a word to put in it: a
  // missing row means "none", and no row is empty.
  std::map<std::string, std::vector<std::string>> commands;     // command words below a command
  std::map<std::string, std::vector<std::string>> options;      // a command's own options
  std::map<std::string, std::vector<std::string>> inherited;    // those of the commands above
  // Holds own and inherited names alike, since an engine must step over an option's value
  // whichever command declared the option.
  std::map<std::string, std::vector<std::string>> valued;       // those that take a value
  std::map<std::string, std::vector<std::string>> values;       // enumerated values
  std::map<std::string, std::vector<std::string>> positionals;  // "<ID>", "<FILE>"
  std::map<std::string, std::vector<std::string>> files;        // extensions of a positional
  // Command words and options share this map under "path|word"; options begin with "-", which
  // keeps the two apart. The fish generator is its reader.
  std::map<std::string, std::string> help;                      // a command's or option's help
  // Parents come before their subcommands here, while the maps sort their keys as text.
  std::vector<std::string> paths;                               // declaration order
};

// The root has an empty path and gets the bare program name; the command "db import" of
// "astrovane" gets "astrovane db import".
std::string key(const CommandModel& command, const std::string& program) {
  return command.path.empty() ? program : program + " " + command.joined_path();
}

// Records one command and then calls itself for each subcommand, handing down the options that
// those accept as well. The pointers refer to options inside the model, which must outlive the
// walk; the tables receive copies of the strings.
void fill(const CommandModel& command, const std::vector<const OptionModel*>& inherited,
          Tables& tables) {
  const std::string path = key(command, tables.program);
  tables.paths.push_back(path);
  std::vector<const OptionModel*> own;
  for (const OptionModel& opt : command.options) {
    if (opt.positional) {
      // The order of declaration is the order on the command line: engines pick a positional by
      // the number of arguments already typed. Every option, positional or not, needs at least one
      // name.
      tables.positionals[path].push_back(opt.names[0]);
      if (!opt.files.empty()) tables.files[path + "|" + opt.names[0]] = opt.files;
    } else {
      own.push_back(&opt);
    }
  }
  // Every command has its own help flags: the inherited ones add nothing.
  std::set<std::string> taken;
  // All spellings of the command's own options, collected before the loop below so that an
  // inherited option with the same spelling can be left out.
  for (const OptionModel* opt : own) taken.insert(opt->names.begin(), opt->names.end());
  using Source = std::pair<std::map<std::string, std::vector<std::string>>*,
                           const std::vector<const OptionModel*>*>;
  // One loop serves both lists: each pair names the table to write and the options to read. Own
  // options go first.
  for (const auto& [list, options] :
       {Source{&tables.options, &own}, Source{&tables.inherited, &inherited}}) {
    for (const OptionModel* opt : *options) {
      for (const std::string& name : opt->names) {
        // The test is by spelling, not by option: if the command declares "-n" itself, an
        // inherited option called "-n" and "--name" still contributes "--name".
        if (list == &tables.inherited && taken.count(name) != 0) continue;
        (*list)[path].push_back(name);
        // A value name is what marks an option as taking a value. An engine that did not know this
        // would read the value in "--name db" as the command word "db".
        if (!opt->value_name.empty()) tables.valued[path].push_back(name);
        // Stored under each spelling, because the engine looks up the one the user typed.
        if (!opt->values.empty()) tables.values[path + "|" + name] = opt->values;
        tables.help[path + "|" + name] = opt->help;
      }
    }
  }
  // Own options are appended after the inherited ones. If two levels declare the same name, the
  // help of the nearer command is written last for the commands below and therefore stays.
  std::vector<const OptionModel*> accepted = inherited;
  for (const OptionModel* opt : own) {
    // Help and version belong to each command itself; the rest is accepted below too.
    const auto& names = opt->names;
    // One matching spelling is enough to hold back the whole option, its short form included.
    const bool own_only = std::find(names.begin(), names.end(), "--help") != names.end() ||
                          std::find(names.begin(), names.end(), "--version") != names.end();
    if (!own_only) accepted.push_back(opt);
  }
  // Lists the direct subcommands only; their own words are added by the recursive calls, under
  // longer paths.
  for (const CommandModel& sub : command.commands) {
    tables.commands[path].push_back(sub.name);
    tables.help[path + "|" + sub.name] = sub.help;
  }
  // A command accepts the options of the commands above it; positionals stay its own.
  for (const CommandModel& sub : command.commands) fill(sub, accepted, tables);
}

Tables tables_of(const CommandModel& root, const std::string& program) {
  Tables tables;
  tables.program = program;
  // Nothing lies above the root, so it starts with no inherited options.
  fill(root, {}, tables);
  return tables;
}

// The words are separated by single spaces and the engines split them at spaces again, so a word
// must not contain one itself.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Single-quoted for bash, zsh and fish: a quote inside becomes '\''.
std::string quoted(const std::string& text) {
  std::string out = "'";
  // The four characters close the quoted text, add an escaped quote and open the text again: don't
  // becomes 'don'\''t'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Single-quoted for PowerShell: a quote inside is doubled.
std::string ps_quoted(const std::string& text) {
  std::string out = "'";
  // Inside PowerShell single quotes neither $ nor the backtick is special, so the quote is the one
  // character that needs care: don't becomes 'don''t'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Writes a bash associative array, one [key]=words row per entry. Quoting the key matters because
// "|" and spaces occur in it.
void assoc(std::ostream& out, const std::string& declare, const std::string& name,
           const std::map<std::string, std::vector<std::string>>& table) {
  out << declare << " " << name << "=(\n";
  for (const auto& [k, words] : table)
    out << "  [" << quoted(k) << "]=" << quoted(joined(words)) << "\n";
  out << ")\n";
}

// The typed words are read from left to right, since the meaning of a word depends on the path
// before it. For "astrovane db import --engine li" the path grows to "astrovane db import"; the
// previous word --engine takes a value, so the values under "astrovane db import|--engine" are
// filtered by "li". Once an argument was seen, later words no longer extend the path. Bash
// normally splits "--engine=li" into three words at "=", hence the branches that look for "=" as a
// word of its own.
const char* kBashEngine = R"~~(
# The command path so far, the number of arguments after it, and what the
# word under the cursor is: an option's value, an option, a command word or
# an argument. A command's own options are offered first; those of the
# commands above it (accepted as well) when none of its own fits. After
# "help", the arguments name a command, whose command words are offered next.
_astrovane() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]-}
  local path=astrovane word option="" prefix="" i arg=0 target=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ ${COMP_WORDS[i+1]-} == "=" ]]; then
      ((i += 2))  # --option=value, split by the shell at "="
    elif [[ $word == -* ]]; then
      if [[ $word != *=* && " ${_astrovane_valued[$path]-} " == *" $word "* ]]; then ((i++)); fi
    elif ((arg == 0)) && [[ " ${_astrovane_commands[$path]-} " == *" $word "* ]]; then
      path+=" $word"
      if [[ $word == help ]]; then target=${path% help}; fi
    else
      if [[ -n $target ]]; then
        # Below "help": the next command word, or "-" once a word is none.
        if [[ " ${_astrovane_commands[$target]-} " == *" $word "* ]]; then
          target+=" $word"
        else
          target=-
        fi
      fi
      ((arg++))
    fi
  done
  if [[ $cur == "=" ]]; then
    option=$prev cur=""
  elif [[ $prev == "=" ]]; then
    option=${COMP_WORDS[COMP_CWORD-2]}
  elif [[ $cur == --*=* ]]; then
    option=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
  elif [[ " ${_astrovane_valued[$path]-} " == *" $prev "* ]]; then
    option=$prev
  fi
  COMPREPLY=()
  if [[ -n $option ]]; then
    local values=${_astrovane_values["$path|$option"]-}
    if [[ -n $values ]]; then COMPREPLY=($(compgen -P "$prefix" -W "$values" -- "$cur")); fi
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${_astrovane_options[$path]-}" -- "$cur"))
    if ((${#COMPREPLY[@]} == 0)); then
      COMPREPLY=($(compgen -W "${_astrovane_inherited[$path]-}" -- "$cur"))
    fi
    return 0
  fi
  if ((arg == 0)) && [[ -n ${_astrovane_commands[$path]-} ]]; then
    COMPREPLY=($(compgen -W "${_astrovane_commands[$path]}" -- "$cur"))
    return 0
  fi
  if [[ $path == *" help" ]]; then
    COMPREPLY=($(compgen -W "${_astrovane_commands[$target]-}" -- "$cur"))
    return 0
  fi
  local positionals=(${_astrovane_positionals[$path]-})
  local extensions=${_astrovane_files["$path|${positionals[arg]-}"]-}
  if [[ -n $extensions ]]; then
    # Files with one of the extensions, in any letter case, and directories
    # to descend into; nothing else.
    local file ext
    while IFS= read -r file; do
      if [[ -d $file ]]; then
        COMPREPLY+=("$file")
        continue
      fi
      for ext in $extensions; do
        if [[ ${file,,} == *"$ext" ]]; then
          COMPREPLY+=("$file")
          break
        fi
      done
    done < <(compgen -f -- "$cur" | LC_ALL=C sort)
    compopt -o filenames 2>/dev/null
  fi
  return 0
}
complete -F _astrovane astrovane
)~~";

// Same walk as in bash, with zsh's rules: arrays count from 1, so the loop starts at 2 to pass
// over the program and the positional is arg+1; ${=name} asks for the splitting at spaces that zsh
// does not do by itself. compadd does the matching and fails when nothing fits, which is what
// brings in the inherited options. Extensions ".sql .kvd" become the pattern *.(#i)(sql|kvd). That
// pattern is followed by a double quote, so a raw string without its own delimiter would end
// there.
const char* kZshEngine = R"~~(
_astrovane() {
  local cmdpath=astrovane word option='' prev=${words[CURRENT-1]} target=''
  local -i i arg=0
  for (( i = 2; i < CURRENT; i++ )); do
    word=${words[i]}
    if [[ $word == -* ]]; then
      [[ $word != *=* && " ${_astrovane_valued[$cmdpath]} " == *" $word "* ]] && (( i++ ))
    elif (( arg == 0 )) && [[ " ${_astrovane_commands[$cmdpath]} " == *" $word "* ]]; then
      cmdpath+=" $word"
      [[ $word == help ]] && target=${cmdpath% help}
    else
      # Below "help": the next command word, or "-" once a word is none.
      if [[ -n $target ]]; then
        if [[ " ${_astrovane_commands[$target]} " == *" $word "* ]]; then
          target+=" $word"
        else
          target=-
        fi
      fi
      (( arg++ ))
    fi
  done
  if [[ $PREFIX == --*=* ]]; then
    option=${PREFIX%%=*}
    compset -P '*='
  elif [[ " ${_astrovane_valued[$cmdpath]} " == *" $prev "* ]]; then
    option=$prev
  fi
  if [[ -n $option ]]; then
    local values=${_astrovane_values[$cmdpath|$option]}
    [[ -n $values ]] && compadd -- ${=values}
    return
  fi
  if [[ $PREFIX == -* ]]; then
    compadd -- ${=_astrovane_options[$cmdpath]} || compadd -- ${=_astrovane_inherited[$cmdpath]}
    return
  fi
  if (( arg == 0 )) && [[ -n ${_astrovane_commands[$cmdpath]} ]]; then
    compadd -- ${=_astrovane_commands[$cmdpath]}
    return
  fi
  if [[ $cmdpath == *' help' ]]; then
    compadd -- ${=_astrovane_commands[$target]}
    return
  fi
  local -a positionals extensions
  positionals=(${=_astrovane_positionals[$cmdpath]})
  # "sql kvd": each extension without its dot, removed before the words are
  # joined (inside quotes a join comes first, and only the first word lost its dot).
  extensions=(${${=_astrovane_files[$cmdpath|${positionals[arg+1]}]}#.})
  if (( $#extensions )); then
    # Files with one of the extensions, in any letter case, and directories.
    _files -g "*.(#i)(${(j:|:)extensions})"
  fi
}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _astrovane "$@"
else
  compdef _astrovane astrovane
fi
)~~";

// Fish has no associative arrays, so the tables are functions that print one word per line, which
// a command substitution turns back into a list. Completions are declared one by one with a
// condition, and each condition walks the typed words anew. For "astrovane help db " the path
// stops at "astrovane help" while the target moves from "astrovane" to "astrovane db", whose
// command words are offered next. The general -f turns off fish's file names, leaving
// __astrovane_files to supply the wanted ones.
const char* kFishEngine = R"~~(
# The command path typed so far ("astrovane db import"), read from the words
# before the cursor. With --arg, the number of arguments after it instead;
# with --help-target, the command that the words after "help" name ("-" once
# a word names none).
function __astrovane_path
    set -l path astrovane
    set -l target
    set -l words (commandline -opc)
    set -l skip 0
    set -l args 0
    for word in $words[2..-1]
        if test $skip = 1
            set skip 0
        else if string match -q -- '-*' $word
            if not string match -q -- '*=*' $word; and contains -- $word (__astrovane_valued "$path")
                set skip 1
            end
        else if test $args = 0; and contains -- $word (__astrovane_commands "$path")
            set path "$path $word"
            if test $word = help
                set target (string replace -r ' help$' '' -- $path)
            end
        else
            if test -n "$target"
                if contains -- $word (__astrovane_commands "$target")
                    set target "$target $word"
                else
                    set target -
                end
            end
            set args (math $args + 1)
        end
    end
    switch "$argv[1]"
        case --arg
            echo $args
        case --help-target
            echo $target
        case '*'
            echo $path
    end
end

function __astrovane_at
    test (__astrovane_path) = "$argv[1]"
end

# At the command $argv[1], with $argv[2] arguments typed before the cursor.
function __astrovane_at_arg
    __astrovane_at $argv[1]; and test (__astrovane_path --arg) = $argv[2]
end

# Files that end in one of the extensions given, in any letter case, and
# directories to descend into; nothing else.
function __astrovane_files
    for file in (complete -C "__fish_command_without_completions "(commandline -ct))
        set -l name (string split -f1 \t -- $file)
        if string match -q -- '*/' $name
            echo $name
            continue
        end
        for ext in $argv
            if string match -qi -- "*$ext" $name
                echo $name
                break
            end
        end
    end
end

complete -c astrovane -f
complete -c astrovane -n 'string match -q -- "* help" (__astrovane_path)' -a '(__astrovane_commands (__astrovane_path --help-target))'
)~~";

// A help text without the parser's "[possible values: ...]" list at its end.
std::string without_value_list(std::string help) {
  // Everything from the marker on is cut: "Engine [possible values: a, b]" becomes "Engine". A
  // help that consists of the list alone becomes empty, a case fish_completion tests for.
  const std::size_t listed = help.find("[possible values:");
  if (listed != std::string::npos) help.erase(listed);
  while (!help.empty() && help.back() == ' ') help.pop_back();
  return help;
}

// Writes a table as a fish function: the key is its argument, the words are its output. A key
// without a row matches no case and prints nothing, which reads as an empty list.
void fish_switch(std::ostream& out, const std::string& function,
                 const std::map<std::string, std::vector<std::string>>& table) {
  out << "\nfunction " << function << "\n    switch $argv[1]\n";
  for (const auto& [k, words] : table) {
    // printf repeats its format for each argument, giving one line per word. Without arguments it
    // would print one blank line, but the tables hold no empty rows.
    out << "        case " << quoted(k) << "\n            printf '%s\\n'";
    for (const std::string& word : words) out << " " << quoted(word);
    out << "\n";
  }
  out << "    end\nend\n";
}

}  // namespace

std::string bash_completion(const CommandModel& root) {
  // The name must equal the one the engine starts its path with, here and in the other three
  // generators.
  const Tables t = tables_of(root, "astrovane");
  std::ostringstream out;
  out << "# bash completion for astrovane, generated from its command-line declaration.\n";
  // Completion files are often sourced from inside a function, where a plain declare would make
  // the arrays local to it; -g keeps them for later calls of _astrovane.
  assoc(out, "declare -gA", "_astrovane_commands", t.commands);
  assoc(out, "declare -gA", "_astrovane_options", t.options);
  assoc(out, "declare -gA", "_astrovane_inherited", t.inherited);
  assoc(out, "declare -gA", "_astrovane_valued", t.valued);
  assoc(out, "declare -gA", "_astrovane_values", t.values);
  assoc(out, "declare -gA", "_astrovane_positionals", t.positionals);
  assoc(out, "declare -gA", "_astrovane_files", t.files);
  out << kBashEngine;
  return out.str();
}

std::string zsh_completion(const CommandModel& root) {
  const Tables t = tables_of(root, "astrovane");
  std::ostringstream out;
  // compinit looks for the #compdef tag on the first line of a file, so nothing may be written
  // before it.
  out << "#compdef astrovane\n"
      << "# zsh completion for astrovane, generated from its command-line declaration.\n";
  const std::vector<std::pair<const char*, const std::map<std::string, std::vector<std::string>>*>>
      tables = {{"_astrovane_commands", &t.commands},   {"_astrovane_options", &t.options},
                {"_astrovane_inherited", &t.inherited}, {"_astrovane_valued", &t.valued},
                {"_astrovane_values", &t.values},       {"_astrovane_positionals", &t.positionals},
                {"_astrovane_files", &t.files}};
  for (const auto& [name, table] : tables) {
    // Declared first and filled second. The -g is needed because an autoloaded file runs as a
    // function body, and its arrays would otherwise vanish when it returns. Rows are plain "key
    // words" pairs, so a lost quote would shift every pair after it.
    out << "typeset -gA " << name << "\n" << name << "=(\n";
    for (const auto& [k, words] : *table)
      out << "  " << quoted(k) << " " << quoted(joined(words)) << "\n";
    out << ")\n";
  }
  out << kZshEngine;
  return out.str();
}

// Unlike the other generators, this one unrolls the tables into single complete commands, which
// lets it attach a description to each word. Own and inherited options are offered together here,
// where the other shells keep the inherited ones back until no own option fits.
std::string fish_completion(const CommandModel& root) {
  const Tables t = tables_of(root, "astrovane");
  std::ostringstream out;
  out << "# fish completion for astrovane, generated from its command-line declaration.\n";
  // Only these two tables are needed at completion time, by the walk in __astrovane_path; the
  // others are spent on the declarations below.
  fish_switch(out, "__astrovane_commands", t.commands);
  fish_switch(out, "__astrovane_valued", t.valued);
  out << kFishEngine;
  for (const std::string& path : t.paths) {
    // The path is quoted once here and the whole condition once more when written, because fish
    // reads it twice: when loading the file and when evaluating the condition. "astrovane db" ends
    // up as '__astrovane_at '\''astrovane db'\'''.
    const std::string at = "__astrovane_at " + quoted(path);
    auto commands = t.commands.find(path);
    if (commands != t.commands.end()) {
      for (const std::string& word : commands->second) {
        // at() finds its row, since fill stores a help text, possibly empty, for every command
        // word it lists; the same holds for the options below.
        out << "complete -c astrovane -n " << quoted(at) << " -a " << quoted(word) << " -d "
            << quoted(t.help.at(path + "|" + word)) << "\n";
      }
    }
    std::vector<std::string> names;
    for (const auto* table : {&t.options, &t.inherited}) {
      if (table->count(path) != 0)
        names.insert(names.end(), table->at(path).begin(), table->at(path).end());
    }
    for (const std::string& name : names) {
      // Fish wants names without their dashes: "--engine" is written as -l 'engine' and "-y" as -s
      // 'y'.
      const bool is_long = name.rfind("--", 0) == 0;
      const std::string option = "complete -c astrovane -n " + quoted(at) +
                                 (is_long ? " -l " : " -s ") + quoted(name.substr(is_long ? 2 : 1));
      // The conditional yields a temporary, either a copy of the row or an empty list; binding it
      // to a const reference keeps it alive until the end of this pass.
      const auto& valued = t.valued.count(path) ? t.valued.at(path) : std::vector<std::string>{};
      const bool takes_value = std::find(valued.begin(), valued.end(), name) != valued.end();
      auto values = t.values.find(path + "|" + name);
      // An option's description would also describe each of its values, so
      // the values are declared on a line of their own, without one.
      const bool listed = takes_value && values != t.values.end();
      // -x means that the option needs a value and that file names are no candidates. Fish splits
      // the -a text at spaces, so one quoted string carries all the values.
      if (listed) out << option << " -x -a " << quoted(joined(values->second)) << "\n";
      const std::string help = without_value_list(t.help.at(path + "|" + name));
      // The line with the values has already declared the option, and a second one would add
      // nothing.
      if (listed && help.empty()) continue;
      // -r says that the next word is the option's value. With listed values -x has said so
      // already, and a plain flag gets neither.
      out << option << (takes_value && !listed ? " -r" : "");
      if (!help.empty()) out << " -d " << quoted(help);
      out << "\n";
    }
    auto positionals = t.positionals.find(path);
    if (positionals != t.positionals.end()) {
      // The index counts from 0, like the output of __astrovane_path --arg: the second positional
      // has index 1 and is offered once one argument is typed. Positionals without extensions are
      // skipped below but still counted.
      for (std::size_t index = 0; index < positionals->second.size(); ++index) {
        auto files = t.files.find(path + "|" + positionals->second[index]);
        if (files == t.files.end()) continue;
        // The call is quoted so that it runs at each completion, not once when the file is loaded.
        out << "complete -c astrovane -n "
            << quoted("__astrovane_at_arg " + quoted(path) + " " + std::to_string(index)) << " -a "
            << quoted("(__astrovane_files " + joined(files->second) + ")") << "\n";
      }
    }
  }
  return out.str();
}

// Writes the tables inside the script block, as variables local to one run of it, so the completer
// leaves nothing in the user's session.
std::string powershell_completion(const CommandModel& root) {
  const Tables t = tables_of(root, "astrovane");
  std::ostringstream out;
  out << "# PowerShell completion for astrovane, generated from its command-line declaration.\n"
      << "# Load it from your profile: . /path/to/astrovane.ps1\n"
      << "Register-ArgumentCompleter -Native -CommandName astrovane, astrovane.exe -ScriptBlock {\n"
      << "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  // The first strings become the PowerShell variables $commands, $options and so on, which the
  // engine text below reads by name.
  const std::vector<std::pair<const char*, const std::map<std::string, std::vector<std::string>>*>>
      tables = {{"commands", &t.commands}, {"options", &t.options}, {"inherited", &t.inherited},
                {"valued", &t.valued},     {"values", &t.values},   {"positionals", &t.positionals},
                {"files", &t.files}};
  for (const auto& [name, table] : tables) {
    out << "    $" << name << " = @{\n";
    for (const auto& [k, words] : *table) {
      // The @( ) keeps a row with a single word an array. Repeated keys would be an error in a
      // hash literal, but a std::map cannot hold any.
      out << "        " << ps_quoted(k) << " = @(";
      std::string list;
      for (const std::string& word : words) list += (list.empty() ? "" : ", ") + ps_quoted(word);
      out << list << ")\n";
    }
    out << "    }\n";
  }
  // A word that ends at the cursor is still being typed and is left out of $before. $before[0] is
  // the program, so the walk starts at 1. Substring drops the 5 characters of " help" to get the
  // command whose words help can take. A lookup without a row gives $null, which the last filter
  // removes along with whatever does not begin with the typed text.
  out << R"~~(    $before = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } | ForEach-Object { $_.Extent.Text })
    $path = 'astrovane'
    $target = ''
    $arg = 0
    for ($i = 1; $i -lt $before.Count; $i++) {
        $word = $before[$i]
        if ($word -like '-*') {
            if ($word -notlike '*=*' -and $valued[$path] -contains $word) { $i++ }
        } elseif ($arg -eq 0 -and $commands[$path] -contains $word) {
            $path = "$path $word"
            if ($word -eq 'help') { $target = $path.Substring(0, $path.Length - 5) }
        } else {
            # Below "help": the next command word, or '-' once a word is none.
            if ($target) {
                if ($commands[$target] -contains $word) { $target = "$target $word" } else { $target = '-' }
            }
            $arg++
        }
    }
    $candidates = @()
    $previous = if ($before.Count -gt 0) { $before[-1] } else { '' }
    if ($valued[$path] -contains $previous) {
        $candidates = @($values["$path|$previous"])
    } elseif ($wordToComplete -like '-*') {
        $candidates = @($options[$path] | Where-Object { $_ -like "$wordToComplete*" })
        if ($candidates.Count -eq 0) { $candidates = @($inherited[$path]) }
    } elseif ($arg -eq 0 -and $commands.ContainsKey($path)) {
        $candidates = @($commands[$path])
    } elseif ($path -like '* help') {
        $candidates = @($commands[$target])
    } else {
        $positional = @($positionals[$path])[$arg]
        $extensions = @($files["$path|$positional"])
        if ($extensions.Count -gt 0 -and $extensions[0]) {
            # Files with one of the extensions, in any letter case, and directories.
            $candidates = @(Get-ChildItem -Path "$wordToComplete*" -ErrorAction SilentlyContinue | Where-Object {
                $item = $_
                $item.PSIsContainer -or @($extensions | Where-Object { $item.Name.EndsWith($_, [System.StringComparison]::OrdinalIgnoreCase) }).Count -gt 0
            } | ForEach-Object { $_.Name })
        }
    }
    $candidates | Where-Object { $_ -and $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)~~";
  return out.str();
}

}  // namespace astrovane::gen
