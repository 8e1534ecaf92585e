#pragma once

// Building blocks of the command-line declaration, shared by the root, `db`,
// `tokens` and `imports` commands. Every value is taken as text and converted
// by our own rules (decimal only, exact names, every UUID form), so the
// parser's looser conversions never decide what a value means. A value that
// does not convert stops the parse with a message naming the option or, for a
// value from the environment, the variable; it never echoes the value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/engine.hpp"
#include "core/uuid.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace astrovane::cli {

/// Adds a subcommand with its help flags and without -V/--version, which
/// belong to the root alone.
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& help = "");

/// The command takes exactly one of its subcommands.
void require_one_subcommand(CLI::App& app);

/// Runs `chosen` after the parse when `app` is the command that was given.
void on_chosen(CLI::App& app, std::function<void()> chosen);

/// Marks `opt` as one that must be given; returns `opt`.
CLI::Option* required(CLI::Option* opt);

/// Options are named "--long-name"; positionals "<NAME>". The value name shown
/// in help is derived from the option name. An empty text is a value.
CLI::Option* add_text(CLI::App& app, const std::string& name, std::string& sink,
                      const std::string& help = "");
CLI::Option* add_text(CLI::App& app, const std::string& name, std::optional<std::string>& sink,
                      const std::string& help = "");
/// A file path, taken as the bytes that were typed: unlike every other value
/// it need not be UTF-8. The upload source judges the name it ends in.
CLI::Option* add_path(CLI::App& app, const std::string& name, std::string& sink,
                      const std::string& help = "");
CLI::Option* add_uuid(CLI::App& app, const std::string& name, Uuid& sink,
                      const std::string& help = "");
CLI::Option* add_uuid(CLI::App& app, const std::string& name, std::optional<Uuid>& sink,
                      const std::string& help = "");

/// Decimal integers in [min, max]. A plain sink's current value is the default shown in help.
CLI::Option* add_u32(CLI::App& app, const std::string& name, std::uint32_t& sink, std::uint32_t min,
                     std::uint32_t max, const std::string& help = "");
CLI::Option* add_u32(CLI::App& app, const std::string& name, std::optional<std::uint32_t>& sink,
                     std::uint32_t min, std::uint32_t max, const std::string& help = "");
CLI::Option* add_u64(CLI::App& app, const std::string& name, std::uint64_t& sink, std::uint64_t min,
                     std::uint64_t max, const std::string& help = "");

/// "libsql" or "zarid-iviz" ("native" is accepted for the latter), case-sensitive.
CLI::Option* add_engine(CLI::App& app, const std::string& name, Engine& sink,
                        const std::string& help = "");
CLI::Option* add_engine(CLI::App& app, const std::string& name, std::optional<Engine>& sink,
                        const std::string& help = "");

/// "read", "write" or "full"; the sink's current value is the default shown in help.
CLI::Option* add_permission(CLI::App& app, const std::string& name, Permission& sink,
                            const std::string& help = "");

/// A flag without a value; present sets `sink` to true.
CLI::Option* add_switch(CLI::App& app, const std::string& name, bool& sink,
                        const std::string& help = "");

/// Facts about an option that its help line does not show but the manual page
/// and the shell completions need: "range" ("1..100"), "values" ("read write
/// full") and "files" (".sql .kvd", the extensions offered first). They ride on
/// the option itself as inactive validators, so they are declared once, beside
/// the conversion they describe, and never change how a value is read.
inline constexpr const char* kRangeFact = "range";
inline constexpr const char* kValuesFact = "values";
inline constexpr const char* kFilesFact = "files";

/// Attaches the fact `kind` with `value` to `opt`; returns `opt`.
CLI::Option* add_fact(CLI::Option* opt, const std::string& kind, const std::string& value);

/// The fact `kind` of `opt`, or nothing when it has none.
std::optional<std::string> fact(CLI::Option& opt, const std::string& kind);

}  // namespace astrovane::cli
