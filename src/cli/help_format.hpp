#pragma once

// The layout of the help: the parser's own, with our value names, notes for
// defaults, environment variables and possible values after the help text,
// and the global options repeated in the help of every command, since they
// are accepted at every level.

#include <CLI/CLI.hpp>
#include <string>

namespace astrovane::cli {

/// The group the root's options are listed under.
inline constexpr const char* kGlobalGroup = "Global options";

/// "astrovane db import" for the `import` command.
std::string full_name(const CLI::App* app);

/// Appends `note` to a help text, after a space unless the text is empty.
void append_note(std::string& text, const std::string& note);

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter();

  std::string make_description(const CLI::App* app) const override;
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_option_desc(const CLI::Option* opt) const override;
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;

 private:
  std::string options_group(const CLI::App* app, const std::string& group) const;
};

}  // namespace astrovane::cli
