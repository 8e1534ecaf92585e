#include "cli/options.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "cli/help_format.hpp"
#include "cli/root.hpp"
#include "core/validators.hpp"

namespace astrovane::cli {
namespace {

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

// Converts one value into its sink; returns what is wrong with it, or nothing.
using Take = std::function<std::string(const std::string&)>;

// Every value option goes through here: UTF-8 first (a value from the
// environment has not been checked yet), then the option's own conversion.
// The parser reads an environment fallback through the C runtime, which on
// Windows converts it through the ANSI code page; the value is read again
// through the platform's own reading (the root's reader), which keeps every
// character.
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
          const auto* root = dynamic_cast<const Root*>(root_of(owner));
          if (root != nullptr) value = root->variable(opt.get_envname()).value_or(value);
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

}  // namespace

const CLI::App* root_of(const CLI::App* app) {
  while (app->get_parent() != nullptr) app = app->get_parent();
  return app;
}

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

}  // namespace astrovane::cli
