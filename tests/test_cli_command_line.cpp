/*
 * Checks how the command line turns words and two environment variables into a Cli, or into an
 * exit status with text on one of the two streams. Each test passes the words after the program
 * name to parse, mostly through expect_parsed or expect_rejected, and the *_action helpers then
 * take the wanted subcommand out of the nested variants. The parser reads the real process
 * environment, so the fixture clears both fallback variables first and ScopedEnv puts every change
 * back. Many tests are tables: a new case is usually a new row, with describe naming the row that
 * failed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "platform/environment.hpp"
#include "platform/wtf8.hpp"

namespace astrovane {
namespace {

using Args = std::vector<std::string>;

// Written in the lowercase hyphenated form; the tests compare parsed ids with it as Uuid values,
// so other spellings of the same id match too.
constexpr const char* kId = "123e4567-e89b-12d3-a456-426614174000";
// Differs from kId so that a test giving two ids notices when the parser swaps them.
constexpr const char* kOtherId = "00000000-0000-4000-8000-0000000000ff";

// What one parse left behind. Exactly one of two states holds: `status` is -1 and `cli` is set, or
// `status` is the parser's exit status and `cli` is empty. The two texts are filled in both
// states.
struct Parsed {
  int status = -1;  // -1 when the parser yielded a Cli
  std::optional<Cli> cli;
  std::string out;
  std::string err;
};

// Runs the parser with string streams in place of the standard ones and with environment_variable
// as its lookup, so that what ScopedEnv sets is what the parser sees. The outcome is a variant: an
// int means that the program would end there with that status, otherwise it holds the Cli.
Parsed parse(const Args& args) {
  std::ostringstream out, err;
  ParseOutcome outcome = parse_command_line(args, environment_variable, out, err);
  Parsed parsed;
  if (auto* status = std::get_if<int>(&outcome)) {
    parsed.status = *status;
  } else {
    parsed.cli = std::get<Cli>(std::move(outcome));
  }
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// Brackets each word so that empty ones and stray spaces show in a failure message: {"db", "list",
// "--page", ""} becomes [db][list][--page][].
std::string describe(const Args& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// Dereferences the result without a check, so `text` must be a valid UUID; it is meant for the
// constants above, not for input under test.
Uuid uuid(const char* text) {
  return *Uuid::parse(text);
}

// Sets the variable, or removes it when `value` is absent. An empty value differs by platform:
// elsewhere the variable stays set to nothing, on Windows it is removed, so a test must not depend
// on telling the two apart.
void set_variable(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The C runtime's tables and the process's own block together, from the
  // UTF-16 form (unpaired surrogates included); an empty value removes it.
  std::u16string assignment = *utf16_from_wtf8(std::string(name) + "=" + value.value_or(""));
  ::_wputenv(reinterpret_cast<const wchar_t*>(assignment.c_str()));
#else
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// Sets or unsets a variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // no longer be valid once the environment is modified. An absent old value stays nullopt, and
  // the destructor then unsets the variable. Only the pointer `name` is kept, so it must outlive
  // the guard, as a literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set_variable(name, value);
  }
  // Guards on the same variable nest: locals are destroyed in reverse order, so each one restores
  // what the guard before it had set.
  ~ScopedEnv() { set_variable(name_, old_); }
  // A copy would restore the variable twice, the second time possibly over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every test starts without the two fallback variables, whatever the shell has.
class CommandLine : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so both variables are unset before the body
  // runs and the shell's values return after it. A ScopedEnv inside a body therefore restores
  // "unset", and the fixture's guard restores the rest.
  ScopedEnv origin_{"ASTROVANE_MANAGEMENT_ORIGIN", std::nullopt};
  ScopedEnv workspace_{"ASTROVANE_WORKSPACE_ID", std::nullopt};
};

// A rejection: status 2, something on standard error, nothing on standard output.
void expect_rejected(const Args& args) {
  // All three checks matter together: a status of 2 with text on standard output would let an
  // error pass for a result in a script that reads only that stream.
  const Parsed parsed = parse(args);
  EXPECT_EQ(parsed.status, 2) << describe(args);
  EXPECT_FALSE(parsed.err.empty()) << describe(args);
  EXPECT_TRUE(parsed.out.empty()) << describe(args);
}

// The counterpart of expect_rejected: the line must yield a Cli without a word on either stream.
// On failure it returns a default Cli, so that the caller's later checks still run and report
// instead of reading an empty optional.
Cli expect_parsed(const Args& args) {
  Parsed parsed = parse(args);
  EXPECT_TRUE(parsed.cli.has_value()) << describe(args) << "\n" << parsed.err;
  EXPECT_TRUE(parsed.out.empty() && parsed.err.empty()) << describe(args);
  return parsed.cli.value_or(Cli{});
}

// Unwraps two variants, first the command group and then its action. It returns a copy, so the
// result may outlive a temporary Cli passed straight from expect_parsed. A wrong kind is recorded
// as a failure and a default Action comes back, where a bare std::get would throw and end the
// test.
template <class Action>
Action db_action(const Cli& cli) {
  const auto* db = std::get_if<DatabaseCommand>(&cli.command);
  if (db == nullptr || !std::holds_alternative<Action>(db->action)) {
    ADD_FAILURE() << "not the expected db command";
    return Action{};
  }
  return std::get<Action>(db->action);
}

// Works as db_action does, for the tokens group; the group is tested first because the action can
// only be looked at once the pointer is known not to be null.
template <class Action>
Action tokens_action(const Cli& cli) {
  const auto* tokens = std::get_if<TokenCommand>(&cli.command);
  if (tokens == nullptr || !std::holds_alternative<Action>(tokens->action)) {
    ADD_FAILURE() << "not the expected tokens command";
    return Action{};
  }
  return std::get<Action>(tokens->action);
}

// The same unwrapping for the imports group, with its own failure text so that a report tells
// which group was expected.
template <class Action>
Action imports_action(const Cli& cli) {
  const auto* imports = std::get_if<ImportCommand>(&cli.command);
  if (imports == nullptr || !std::holds_alternative<Action>(imports->action)) {
    ADD_FAILURE() << "not the expected imports command";
    return Action{};
  }
  return std::get<Action>(imports->action);
}

// Gives each subcommand a full line and checks that every value lands in its own field. The values
// differ from the defaults where an option is given, so an option that is accepted but dropped
// would show.
TEST_F(CommandLine, EveryCommandCarriesItsValues) {
  Cli cli = expect_parsed({"workspace"});
  EXPECT_TRUE(std::holds_alternative<WorkspaceCommand>(cli.command));

  auto import = db_action<DatabaseCommand::Import>(expect_parsed(
      {"db", "import", "dump.sql", "--name", "shop", "--region", "eu-1", "--engine", "libsql",
       "--idempotency-key", "key-0000000000000001", "--no-wait", "--timeout-seconds", "60"}));
  // The file is the positional word; the named options after it must not be mistaken for a second
  // one.
  EXPECT_EQ(import.options.file, "dump.sql");
  EXPECT_EQ(import.options.name, "shop");
  EXPECT_EQ(import.options.region, "eu-1");
  EXPECT_EQ(import.options.engine, Engine::Libsql);
  EXPECT_EQ(import.options.idempotency_key, "key-0000000000000001");
  EXPECT_TRUE(import.options.no_wait);
  // 60 rather than the default of 300, which an ignored option would leave in place.
  EXPECT_EQ(import.options.timeout_seconds, 60u);

  auto list = db_action<DatabaseCommand::List>(
      expect_parsed({"db", "list", "--page", "3", "--page-size", "10", "--search", "shop",
                     "--engine", "zarid-iviz", "--region", "eu-1", "--status", "ready"}));
  EXPECT_EQ(list.page, 3u);
  EXPECT_EQ(list.page_size, 10u);
  EXPECT_EQ(list.search, "shop");
  EXPECT_EQ(list.engine, Engine::ZaridIviz);
  EXPECT_EQ(list.region, "eu-1");
  EXPECT_EQ(list.status, "ready");

  EXPECT_EQ(db_action<DatabaseCommand::Get>(expect_parsed({"db", "get", kId})).id, uuid(kId));
  EXPECT_EQ(db_action<DatabaseCommand::Connection>(expect_parsed({"db", "connection", kId})).id,
            uuid(kId));

  auto create = db_action<DatabaseCommand::Create>(expect_parsed(
      {"db", "create", "--name", "shop", "--engine", "zarid-iviz", "--region", "eu-1",
       "--idempotency-key", "key-0000000000000002", "--wait", "--timeout-seconds", "1"}));
  EXPECT_EQ(create.name, "shop");
  EXPECT_EQ(create.engine, Engine::ZaridIviz);
  EXPECT_EQ(create.region, "eu-1");
  EXPECT_EQ(create.idempotency_key, "key-0000000000000002");
  EXPECT_TRUE(create.wait);
  EXPECT_EQ(create.timeout_seconds, 1u);

  auto wait = db_action<DatabaseCommand::Wait>(expect_parsed({"db", "wait", kId}));
  // The id of `db wait` names an operation, not a database, hence the different field. With no
  // timeout on the line the field holds the default of 300 seconds.
  EXPECT_EQ(wait.operation, uuid(kId));
  EXPECT_EQ(wait.timeout_seconds, 300u);

  EXPECT_EQ(tokens_action<TokenCommand::List>(expect_parsed({"tokens", "list", kId})).database,
            uuid(kId));

  auto issue = tokens_action<TokenCommand::Create>(expect_parsed(
      {"tokens", "create", kId, "--name", "app", "--permission", "full", "--expires-in-days", "30",
       "--idempotency-key", "key-0000000000000003", "--secret-stdout"}));
  EXPECT_EQ(issue.database, uuid(kId));
  EXPECT_EQ(issue.name, "app");
  EXPECT_EQ(issue.permission, Permission::Full);
  EXPECT_EQ(issue.expires_in_days, 30u);
  EXPECT_EQ(issue.idempotency_key, "key-0000000000000003");
  EXPECT_TRUE(issue.secret_stdout);

  // The positionals keep their order; the flag may stand between them.
  auto revoke = tokens_action<TokenCommand::Revoke>(
      expect_parsed({"tokens", "revoke", kId, "--yes", kOtherId}));
  // kId came first and kOtherId second, so these two checks fail if the order is lost or if --yes
  // takes the word after it as a value.
  EXPECT_EQ(revoke.database, uuid(kId));
  EXPECT_EQ(revoke.token, uuid(kOtherId));
  EXPECT_TRUE(revoke.yes);

  auto imports_list =
      imports_action<ImportCommand::List>(expect_parsed({"imports", "list", "--page-size", "100"}));
  // Only the page size was given: the page keeps its default of 1, which shows that the two
  // options are filled independently.
  EXPECT_EQ(imports_list.page, 1u);
  EXPECT_EQ(imports_list.page_size, 100u);
  EXPECT_EQ(imports_action<ImportCommand::Status>(expect_parsed({"imports", "status", kId})).id,
            uuid(kId));

  auto resume = imports_action<ImportCommand::Resume>(
      expect_parsed({"imports", "resume", kId, "pkg.kvd", "--no-wait"}));
  // An id comes first and a path second; the path is plain text to the parser, and no such file
  // needs to exist here.
  EXPECT_EQ(resume.id, uuid(kId));
  EXPECT_EQ(resume.file, "pkg.kvd");
  EXPECT_TRUE(resume.no_wait);
  EXPECT_EQ(resume.timeout_seconds, 300u);

  // Activate and cancel take the same three values. Their keys differ so that each result can be
  // traced to its own line.
  auto activate = imports_action<ImportCommand::Activate>(
      expect_parsed({"imports", "activate", kId, "--confirm-name", "shop", "--idempotency-key",
                     "key-0000000000000004"}));
  EXPECT_EQ(activate.id, uuid(kId));
  EXPECT_EQ(activate.confirm_name, "shop");
  EXPECT_EQ(activate.idempotency_key, "key-0000000000000004");
  auto cancel = imports_action<ImportCommand::Cancel>(
      expect_parsed({"imports", "cancel", kId, "--confirm-name", "shop", "--idempotency-key",
                     "key-0000000000000005"}));
  EXPECT_EQ(cancel.confirm_name, "shop");
  EXPECT_EQ(cancel.idempotency_key, "key-0000000000000005");
}

// Gives only what each command requires and checks everything else. Some fields have a concrete
// default, others stay absent, so that later code can tell "not given" from a chosen value.
TEST_F(CommandLine, OmittedValuesTakeTheirDefaults) {
  Cli cli = expect_parsed({"db", "list"});
  EXPECT_EQ(cli.endpoint, "https://dashboard.astrovane.dev");
  // Holds only because the fixture has unset both variables; a workspace id in the shell would
  // otherwise fill this field.
  EXPECT_FALSE(cli.workspace.has_value());
  EXPECT_FALSE(cli.json || cli.token_stdin || cli.prompt_token || cli.allow_local_http);
  auto list = db_action<DatabaseCommand::List>(cli);
  EXPECT_EQ(list.page, 1u);
  EXPECT_EQ(list.page_size, 25u);
  // The filters are optionals, and each must be empty here: an empty string instead of nullopt
  // would count as a filter that was given.
  EXPECT_FALSE(list.search || list.engine || list.region || list.status);

  auto create = db_action<DatabaseCommand::Create>(
      expect_parsed({"db", "create", "--name", "a", "--engine", "libsql", "--region", "r",
                     "--idempotency-key", "k"}));
  EXPECT_FALSE(create.wait);
  EXPECT_EQ(create.timeout_seconds, 300u);

  auto import = db_action<DatabaseCommand::Import>(expect_parsed(
      {"db", "import", "f.sql", "--name", "a", "--region", "r", "--idempotency-key", "k"}));
  // Import may omit the engine while create requires it, so here its absence must be preserved and
  // not replaced by a default engine.
  EXPECT_FALSE(import.options.engine.has_value());
  EXPECT_FALSE(import.options.no_wait);
  EXPECT_EQ(import.options.timeout_seconds, 300u);

  auto issue = tokens_action<TokenCommand::Create>(expect_parsed(
      {"tokens", "create", kId, "--name", "a", "--idempotency-key", "k", "--secret-stdout"}));
  // With no permission named, the credential gets the narrowest of the three, read.
  EXPECT_EQ(issue.permission, Permission::Read);
  EXPECT_FALSE(issue.expires_in_days.has_value());
}

// Tries each ranged option at and just beyond its limits, and in spellings that a lenient number
// parser would take: hexadecimal, a sign, surrounding spaces, an exponent. The ranges are 1 to
// 100000 for pages, 1 to 100 for page sizes, 1 to 3600 for timeouts and 1 to 365 for expiry days.
TEST_F(CommandLine, RangedIntegersAreDecimalAndInclusive) {
  // Complete lines but for the option under test, so that a rejection comes from the number and
  // not from a missing argument.
  const Args create = {
      "db", "create", "--name", "a", "--engine", "libsql", "--region", "r", "--idempotency-key",
      "k"};
  const Args issue = {"tokens", "create",         kId, "--name", "a", "--idempotency-key",
                      "k",      "--secret-stdout"};
  struct Case {
    Args args;
    std::optional<std::uint64_t> value;  // absent: rejected
  };
  // Takes the base line by value, so that the appended words never reach the shared `create` and
  // `issue`.
  auto with = [](Args args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  // Each accepted limit has a rejected neighbour, such as 3600 and 3601. The largest number,
  // 18446744073709551616, is 2^64 and does not fit 64 bits, so a parser that wraps would read 0
  // and one that saturates would read the maximum; both are out of range.
  const Case cases[] = {
      {{"db", "list", "--page", "0"}, std::nullopt},
      {{"db", "list", "--page", "1"}, 1},
      {{"db", "list", "--page", "100000"}, 100000},
      {{"db", "list", "--page", "100001"}, std::nullopt},
      {{"db", "list", "--page", "4294967297"}, std::nullopt},  // wraps to 1 as 32 bits
      {{"db", "list", "--page-size", "0"}, std::nullopt},
      {{"db", "list", "--page-size", "100"}, 100},
      {{"db", "list", "--page-size", "101"}, std::nullopt},
      {{"db", "list", "--page=7"}, 7},
      {{"db", "list", "--page", "010"}, 10},  // decimal, not octal
      {{"db", "list", "--page", "0x10"}, std::nullopt},
      {{"db", "list", "--page", "+5"}, std::nullopt},
      {{"db", "list", "--page", "-1"}, std::nullopt},
      {{"db", "list", "--page", " 5"}, std::nullopt},
      {{"db", "list", "--page", "5 "}, std::nullopt},
      {{"db", "list", "--page", "1e3"}, std::nullopt},
      {{"db", "list", "--page", ""}, std::nullopt},
      {{"db", "list", "--page="}, std::nullopt},
      {with(create, {"--timeout-seconds", "0"}), std::nullopt},
      {with(create, {"--timeout-seconds", "1"}), 1},
      {with(create, {"--timeout-seconds", "3600"}), 3600},
      {with(create, {"--timeout-seconds", "3601"}), std::nullopt},
      {with(create, {"--timeout-seconds", "18446744073709551616"}), std::nullopt},
      {{"db", "wait", kId, "--timeout-seconds", "3601"}, std::nullopt},
      {{"db", "wait", kId, "--timeout-seconds", "3600"}, 3600},
      {{"imports", "resume", kId, "f.kvd", "--timeout-seconds", "0"}, std::nullopt},
      {{"imports", "list", "--page", "100001"}, std::nullopt},
      {{"imports", "list", "--page-size", "101"}, std::nullopt},
      {with(issue, {"--expires-in-days", "0"}), std::nullopt},
      {with(issue, {"--expires-in-days", "1"}), 1},
      {with(issue, {"--expires-in-days", "365"}), 365},
      {with(issue, {"--expires-in-days", "366"}), std::nullopt},
  };
  for (const Case& c : cases) {
    if (!c.value) {
      expect_rejected(c.args);
      continue;
    }
    const Cli cli = expect_parsed(c.args);
    // In accepted rows with a separate value, the word before the last is the option. For
    // "--page=7" it is "list" instead, which is not "--page-size", so the page is read, as it
    // should be.
    const std::string& option = c.args[c.args.size() - 2];
    std::uint64_t got = 0;
    // Finds the field that the row's option fills. There is no branch for imports, since those
    // rows are all rejections; an accepted imports row would leave `got` at 0 and fail until a
    // branch is added.
    if (const auto* db = std::get_if<DatabaseCommand>(&cli.command)) {
      if (auto* list = std::get_if<DatabaseCommand::List>(&db->action)) {
        got = option == "--page-size" ? list->page_size : list->page;
      } else if (auto* created = std::get_if<DatabaseCommand::Create>(&db->action)) {
        got = created->timeout_seconds;
      } else if (auto* waited = std::get_if<DatabaseCommand::Wait>(&db->action)) {
        got = waited->timeout_seconds;
      }
    } else if (const auto* tokens = std::get_if<TokenCommand>(&cli.command)) {
      // An expiry that went missing turns into 0, which no accepted row expects, so the comparison
      // below fails rather than throws.
      got = std::get<TokenCommand::Create>(tokens->action).expires_in_days.value_or(0);
    }
    EXPECT_EQ(got, *c.value) << describe(c.args);
  }
}

// Runs each engine name through the three commands that take one, since list, create and import
// each declare the option separately in their results. "native" is a second name for
// Engine::ZaridIviz; other letter cases, an underscore and an empty name are refused.
TEST_F(CommandLine, EnginesAndPermissionsMatchExactly) {
  struct Case {
    std::string engine;
    std::optional<Engine> value;
  };
  const Case engines[] = {
      {"libsql", Engine::Libsql}, {"zarid-iviz", Engine::ZaridIviz}, {"native", Engine::ZaridIviz},
      {"LIBSQL", std::nullopt},   {"Native", std::nullopt},          {"zarid_iviz", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : engines) {
    const Args list = {"db", "list", "--engine", c.engine};
    const Args create = {
        "db", "create", "--name", "a", "--engine", c.engine, "--region", "r", "--idempotency-key",
        "k"};
    // Uses the joined form, so the empty engine becomes "--engine=" here while the two lines above
    // pass it as a word of its own. Both forms must be rejected.
    const Args import = {"db",    "import",
                         "f.sql", "--name",
                         "a",     "--region",
                         "r",     "--idempotency-key",
                         "k",     "--engine=" + c.engine};
    if (!c.value) {
      expect_rejected(list);
      expect_rejected(create);
      expect_rejected(import);
      continue;
    }
    EXPECT_EQ(db_action<DatabaseCommand::List>(expect_parsed(list)).engine, c.value);
    // Create holds a plain Engine because the option is required; list and import hold an optional
    // and are compared with the optional itself.
    EXPECT_EQ(db_action<DatabaseCommand::Create>(expect_parsed(create)).engine, *c.value);
    EXPECT_EQ(db_action<DatabaseCommand::Import>(expect_parsed(import)).options.engine, c.value);
  }

  // Ends in an option that still lacks its value; the lambda below supplies it as the last word.
  const Args issue = {
      "tokens", "create",          kId,           "--name", "a", "--idempotency-key",
      "k",      "--secret-stdout", "--permission"};
  auto permission = [&](const std::string& value) {
    Args args = issue;
    args.push_back(value);
    return args;
  };
  EXPECT_EQ(tokens_action<TokenCommand::Create>(expect_parsed(permission("read"))).permission,
            Permission::Read);
  EXPECT_EQ(tokens_action<TokenCommand::Create>(expect_parsed(permission("write"))).permission,
            Permission::Write);
  EXPECT_EQ(tokens_action<TokenCommand::Create>(expect_parsed(permission("full"))).permission,
            Permission::Full);
  // Letter case counts for permissions as it does for engines.
  expect_rejected(permission("READ"));
  expect_rejected(permission("admin"));
}

// Checks four spellings of one id, both as a positional and as the global --workspace, and then
// that near misses fail wherever an id is expected.
TEST_F(CommandLine, UuidsAreAcceptedInEveryStandardFormOnly) {
  // Hyphenated, bare uppercase, braced and URN forms; all must compare equal to kId after parsing.
  const char* same[] = {
      "123e4567-e89b-12d3-a456-426614174000",
      "123E4567E89B12D3A456426614174000",
      "{123e4567-e89b-12d3-a456-426614174000}",
      "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
  };
  for (const char* form : same) {
    EXPECT_EQ(db_action<DatabaseCommand::Get>(expect_parsed({"db", "get", form})).id, uuid(kId))
        << form;
    EXPECT_EQ(expect_parsed({"--workspace", form, "workspace"}).workspace, uuid(kId)) << form;
  }
  // The last group of a hyphenated id has 12 digits: the third entry has 11, the fourth has 13,
  // and the last has 12 characters, one of which is not hexadecimal. The fifth opens a brace and
  // never closes it.
  const char* wrong[] = {"42",
                         "",
                         "123e4567-e89b-12d3-a456-42661417400",
                         "123e4567-e89b-12d3-a456-4266141740000",
                         "{123e4567e89b12d3a456426614174000",
                         "123e4567-e89b-12d3-a456-42661417400g"};
  for (const char* form : wrong) {
    expect_rejected({"db", "get", form});
    expect_rejected({"db", "connection", form});
    expect_rejected({"db", "wait", form});
    expect_rejected({"tokens", "list", form});
    // The database id is valid here, so the rejection can only come from the second positional.
    expect_rejected({"tokens", "revoke", kId, form, "--yes"});
    expect_rejected({"imports", "status", form});
    expect_rejected({"--workspace", form, "workspace"});
  }
}

// Each line is complete but for one thing, so that every required argument is shown to be required
// by itself and not only together with others.
TEST_F(CommandLine, MissingRequiredArgumentsAndFlagsAreRejected) {
  const Args rejected[] = {
      {"db", "get"},
      {"db", "import", "--name", "a", "--region", "r", "--idempotency-key", "k"},
      {"db", "import", "f.sql", "--region", "r", "--idempotency-key", "k"},
      {"db", "import", "f.sql", "--name", "a", "--idempotency-key", "k"},
      {"db", "import", "f.sql", "--name", "a", "--region", "r"},
      {"db", "create", "--name", "a", "--region", "r", "--idempotency-key", "k"},
      {"tokens", "create", kId, "--name", "a", "--idempotency-key", "k"},  // no --secret-stdout
      {"tokens", "create", "--name", "a", "--idempotency-key", "k", "--secret-stdout"},
      {"tokens", "revoke", kId, kOtherId},  // no --yes
      {"tokens", "revoke", kId, "--yes"},
      {"imports", "resume", kId},
      {"imports", "activate", kId, "--confirm-name", "a"},
      {"imports", "cancel", kId, "--idempotency-key", "k"},
      {"db", "list", "--engine"},  // an option without its value
  };
  for (const Args& args : rejected) expect_rejected(args);
}

// Someone who forgets several arguments should learn of all of them at once. The message lists
// what is still missing, positionals before options, and uses "is" for one item and "are" for
// more.
TEST_F(CommandLine, EveryMissingRequiredArgumentIsNamedInOneRejection) {
  struct Case {
    Args args;
    std::string line;
  };
  // In the second row --engine is present, so it drops out of the list of four and three remain.
  // Options that are not required, such as --wait and --json, do not change the message.
  const Case cases[] = {
      {{"db", "create"}, "error: --name, --engine, --region and --idempotency-key are required\n"},
      {{"db", "create", "--engine", "libsql", "--wait"},
       "error: --name, --region and --idempotency-key are required\n"},
      {{"db", "import", "f.sql", "--name", "a"},
       "error: --region and --idempotency-key are required\n"},
      {{"tokens", "revoke"}, "error: <DATABASE>, <TOKEN> and --yes are required\n"},
      {{"tokens", "create", kId, "--name", "a"},
       "error: --idempotency-key and --secret-stdout are required\n"},
      {{"imports", "cancel", "--json"},
       "error: <ID>, --confirm-name and --idempotency-key are required\n"},
      {{"db", "get"}, "error: <ID> is required\n"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.status, 2) << describe(c.args);
    // rfind with position 0 matches only at the very start, so this is a prefix test; whatever
    // follows the first line is left open.
    EXPECT_EQ(parsed.err.rfind(c.line, 0), 0u) << describe(c.args) << "\n" << parsed.err;
  }
}

// Covers words that belong nowhere, surplus positionals, short and uppercase forms that do not
// exist, values attached to flags that take none, and an option given twice. Even an empty value,
// "--json=", counts as a value.
TEST_F(CommandLine, UnknownWordsAndFlagValuesAreRejected) {
  const Args rejected[] = {
      {"frob"},
      {"db", "frob"},
      {"db", "list", "--bogus"},
      {"db", "list", "extra"},
      {"db", "get", kId, kId},
      {"workspace", "-x"},
      {"--JSON", "workspace"},
      {"-j", "workspace"},
      {"--json=true", "workspace"},
      {"--json=", "workspace"},
      {"workspace", "--allow-local-http=1"},
      {"tokens", "revoke", kId, kOtherId, "--yes=no"},
      {"--help=1"},
      {"-V=1"},
      {"db", "list", "--page", "1", "--page", "2"},
  };
  for (const Args& args : rejected) {
    expect_rejected(args);
    // The usage hint comes with the parser's error text.
    EXPECT_NE(parse(args).err.find("Usage: astrovane"), std::string::npos) << describe(args);
  }
  // The unexpected word is named, in the order it was given.
  EXPECT_NE(parse({"db", "list", "a", "b"}).err.find("a b"), std::string::npos);
}

// Checks both when a hint is offered and when it is withheld, because a wrong suggestion would
// mislead more than none.
TEST_F(CommandLine, MistypedWordsGetTheNearestValidOneAfterTheMessage) {
  // The default message is that of a mistyped command or option; rows for words after help
  // override it with `unknown_help`.
  struct Case {
    Args args;
    const char* hint;  // nullptr: nothing near enough to offer
    const char* message = "error: unexpected argument";
  };
  const char* unknown_help = "error: unrecognized subcommand";
  // Candidates depend on the place: "--jsno" after `db list` finds the global --json, while
  // "--nmae" finds nothing although other commands have --name.
  const Case cases[] = {
      {{"dbb", "list"}, "Did you mean 'db'?"},
      {{"wrokspace"}, "Did you mean 'workspace'?"},
      {{"db", "lsit"}, "Did you mean 'list'?"},
      {{"imports", "activte", kId}, "Did you mean 'activate'?"},
      {{"db", "list", "--page-szie", "2"}, "Did you mean '--page-size'?"},
      {{"db", "list", "--serach=x"}, "Did you mean '--search'?"},
      // Options of the commands above are valid here as well.
      {{"db", "list", "--jsno"}, "Did you mean '--json'?"},
      // Only words valid at that point: `list` has no `--name`.
      {{"db", "list", "--nmae", "x"}, nullptr},
      {{"frob"}, nullptr},
      {{"db", "list", "extra"}, nullptr},
      // The words after help name a command; a mistyped one gets the same hint.
      {{"help", "db", "lst"}, "Did you mean 'list'?", unknown_help},
      {{"db", "help", "imprt"}, "Did you mean 'import'?", unknown_help},
      {{"help", "tokns"}, "Did you mean 'tokens'?", unknown_help},
      {{"help", "frob"}, nullptr, unknown_help},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.status, 2) << describe(c.args);
    EXPECT_TRUE(parsed.out.empty()) << describe(c.args);
    // The parser's message and usage stay as they are; the hint is the last line.
    EXPECT_EQ(parsed.err.rfind(c.message, 0), 0u) << parsed.err;
    // The rest of the check needs this line to be found: npos plus 36 would wrap round to 35 and
    // cut the text at an arbitrary place, hence the ASSERT below.
    const std::size_t tail = parsed.err.find("For more information, try '--help'.\n");
    ASSERT_NE(tail, std::string::npos) << parsed.err;
    // 36 is the length of the searched line with its newline, so `after` starts right behind it.
    // The number must change with the text.
    const std::string after = parsed.err.substr(tail + 36);
    // An exact comparison: with no hint expected, nothing at all may follow the help line.
    EXPECT_EQ(after, c.hint ? std::string(c.hint) + "\n" : "") << describe(c.args);
  }
}

// The two flags are global and may stand on different sides of the command, so the conflict has to
// be found over the whole line, not within one level. Alone, each is accepted on either side.
TEST_F(CommandLine, TokenSourcesExcludeEachOther) {
  expect_rejected({"--token-stdin", "--prompt-token", "workspace"});
  expect_rejected({"--prompt-token", "workspace", "--token-stdin"});
  expect_rejected({"db", "list", "--token-stdin", "--prompt-token"});
  EXPECT_TRUE(expect_parsed({"--token-stdin", "workspace"}).token_stdin);
  EXPECT_TRUE(expect_parsed({"workspace", "--prompt-token"}).prompt_token);
}

// Writes the same settings before the command, spread over its levels and after it, with both
// "--name value" and "--name=value". All three lines must give the same Cli.
TEST_F(CommandLine, GlobalOptionsAreAcceptedAtEveryLevel) {
  const Args forms[] = {
      {"--json", "--endpoint", "http://localhost:8080", "--workspace", kId, "--allow-local-http",
       "--token-stdin", "db", "list"},
      {"db", "--json", "--endpoint=http://localhost:8080", "list",
       "--workspace=" + std::string(kId), "--allow-local-http", "--token-stdin"},
      {"db", "list", "--token-stdin", "--allow-local-http", "--workspace", kId, "--endpoint",
       "http://localhost:8080", "--json"},
  };
  for (const Args& args : forms) {
    const Cli cli = expect_parsed(args);
    EXPECT_TRUE(cli.json) << describe(args);
    EXPECT_EQ(cli.endpoint, "http://localhost:8080") << describe(args);
    EXPECT_EQ(cli.workspace, uuid(kId)) << describe(args);
    EXPECT_TRUE(cli.allow_local_http && cli.token_stdin) << describe(args);
    EXPECT_FALSE(cli.prompt_token) << describe(args);
    // The result is dropped on purpose: the call records a failure if the global options kept the
    // parser from reaching `db list`.
    db_action<DatabaseCommand::List>(cli);
  }
  EXPECT_TRUE(
      expect_parsed({"tokens", "revoke", kId, kOtherId, "--yes", "--prompt-token"}).prompt_token);
  // A global flag may also stand between a subcommand and its positional without being taken for
  // the id.
  EXPECT_TRUE(expect_parsed({"imports", "status", "--json", kId}).json);
}

// An option given with nothing is still given: required options are satisfied, and the field holds
// an empty string.
TEST_F(CommandLine, EmptyTextIsAValue) {
  auto create = db_action<DatabaseCommand::Create>(
      expect_parsed({"db", "create", "--name", "", "--engine", "libsql",
                     "--region=", "--idempotency-key=", "--wait"}));
  EXPECT_EQ(create.name, "");
  EXPECT_EQ(create.region, "");
  EXPECT_EQ(create.idempotency_key, "");
  // "--idempotency-key=" did not take "--wait" as its value.
  EXPECT_TRUE(create.wait);

  // An empty --endpoint replaces the default address. An empty variable does not, as the last test
  // in this group of environment checks shows.
  EXPECT_EQ(expect_parsed({"--endpoint=", "workspace"}).endpoint, "");
  // The separate empty word works like the joined form, and the filter is present but empty rather
  // than absent.
  EXPECT_EQ(db_action<DatabaseCommand::List>(expect_parsed({"db", "list", "--search", ""})).search,
            "");
}

TEST_F(CommandLine, ValuesAreTakenAsTyped) {
  // A value may look like an option or a command word, and "--" lets a file begin with "-".
  auto import = db_action<DatabaseCommand::Import>(
      expect_parsed({"db", "import", "--name", "--json", "--region", "list", "--idempotency-key",
                     "db", "--", "-dump.sql"}));
  // The word after an option that takes a value belongs to it, so "--json" becomes the name here
  // and does not switch on JSON output.
  EXPECT_EQ(import.options.name, "--json");
  EXPECT_EQ(import.options.region, "list");
  EXPECT_EQ(import.options.idempotency_key, "db");
  // The name without the "--" before it would be read as an option.
  EXPECT_EQ(import.options.file, "-dump.sql");
  // "help" is a command word only where a command may stand; in the place of the file it is
  // ordinary text.
  EXPECT_EQ(
      imports_action<ImportCommand::Resume>(expect_parsed({"imports", "resume", kId, "help"})).file,
      "help");
  // "[a,b]" and "{}" are not read as lists or empty values.
  EXPECT_EQ(
      db_action<DatabaseCommand::List>(expect_parsed({"db", "list", "--search", "[a,b]"})).search,
      "[a,b]");
  EXPECT_EQ(
      db_action<DatabaseCommand::List>(expect_parsed({"db", "list", "--status", "{}"})).status,
      "{}");
}

// Text arguments must be valid UTF-8 wherever they stand: as option value, id, command word or
// option name, and also when they come from a variable.
TEST_F(CommandLine, InvalidUtf8IsRejected) {
  // The byte FF never occurs in UTF-8, so this cannot be completed into a valid character.
  const std::string bad = "shop\xff";
  expect_rejected({"db", "create", "--name", bad, "--engine", "libsql", "--region", "r",
                   "--idempotency-key", "k"});
  expect_rejected({"db", "list", "--search=" + bad});
  expect_rejected({"db", "get", "\xed\xa0\x80"});  // an encoded surrogate
  expect_rejected({"imports", "resume", bad, "dump.sql"});
  // A hexadecimal escape takes every hexadecimal digit that follows it. It ends correctly here
  // only because "s" is not one; keep that in mind when changing these literals.
  expect_rejected({"work\xffspace"});
  expect_rejected({"db", "list", "--sea\xffrch", "x"});
  // The rejection never echoes the bytes, whichever word carries them.
  for (const Args& args : {Args{"db", "list", "--search", bad}, Args{"db", "list", bad},
                           Args{"db", bad}, Args{bad}, Args{"help", "db", bad},
                           Args{"db", "import", "a.sql", bad, "--name", "a", "--region", "r",
                                "--idempotency-key", "k"}}) {
    const Parsed parsed = parse(args);
    EXPECT_EQ(parsed.status, 2) << describe(args);
    // Raw bytes in a message could garble a terminal or a log, so they must be absent from the
    // error text, including any suggestion or usage after it.
    EXPECT_EQ(parsed.err.find(bad), std::string::npos) << parsed.err;
  }

  // An encoded surrogate: what Windows gives for a value that is not valid Unicode.
  ScopedEnv origin("ASTROVANE_MANAGEMENT_ORIGIN", "https://dashboard.astrovane.dev\xed\xa0\x80");
  // The line itself is valid; the rejection comes from the value of the variable set above.
  expect_rejected({"workspace"});
}

// A path names a file as the system does, so its bytes are taken as typed;
// the upload source judges the file name it ends in.
TEST_F(CommandLine, PathsAreTakenAsBytes) {
  // E9 and F4 are letters in Latin-1. In UTF-8 each would start a longer sequence, which the plain
  // "p" and "t" after them break, so the directory is not valid UTF-8.
  const std::string latin1_dir = "/srv/d\xe9p\xf4t/";
  for (const std::string& path :
       {latin1_dir + "dump.sql", latin1_dir + "dump\xff.sql", std::string("\xed\xa0\x80.kvd")}) {
    SCOPED_TRACE(describe({path}));
    const auto import = db_action<DatabaseCommand::Import>(expect_parsed(
        {"db", "import", path, "--name", "a", "--region", "r", "--idempotency-key", "k"}));
    // Compared byte for byte: replacing or re-encoding the odd bytes would name another file.
    EXPECT_EQ(import.options.file, path);
    const auto resume =
        imports_action<ImportCommand::Resume>(expect_parsed({"imports", "resume", kId, path}));
    EXPECT_EQ(resume.file, path);
  }
}

// A command group called with nothing after it prints its help, but as a usage error: status 2 and
// standard error, so that a script does not take the help for output. No "error:" line appears.
TEST_F(CommandLine, BareCommandsShowTheirHelpOnStandardError) {
  struct Case {
    Args args;
    std::string usage;
  };
  // In the last row --json stands before `db`, and `db` itself still has nothing after it, so it
  // counts as bare.
  const Case cases[] = {
      {{}, "Usage: astrovane [OPTIONS]"},
      {{"db"}, "Usage: astrovane db [OPTIONS]"},
      {{"tokens"}, "Usage: astrovane tokens [OPTIONS]"},
      {{"imports"}, "Usage: astrovane imports [OPTIONS]"},
      {{"--json", "db"}, "Usage: astrovane db [OPTIONS]"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.status, 2) << describe(c.args);
    EXPECT_TRUE(parsed.out.empty()) << describe(c.args);
    EXPECT_NE(parsed.err.find(c.usage), std::string::npos) << describe(c.args);
    EXPECT_NE(parsed.err.find("Commands:"), std::string::npos) << describe(c.args);
    EXPECT_EQ(parsed.err.find("error:"), std::string::npos) << describe(c.args);
  }
  // Other arguments but no subcommand: a plain rejection, not the help.
  for (const Args& args : {Args{"--json"}, Args{"db", "--json"}, Args{"--workspace", kId}}) {
    // The order matters: {"db", "--json"} is rejected here, while {"--json", "db"} above shows the
    // help.
    const Parsed parsed = parse(args);
    EXPECT_EQ(parsed.status, 2) << describe(args);
    EXPECT_NE(parsed.err.find("error:"), std::string::npos) << describe(args);
    EXPECT_EQ(parsed.err.find("Commands:"), std::string::npos) << describe(args);
  }
}

// Help that was asked for is a success, so it goes to standard output with status 0. The flag and
// the `help` word must lead to the same page from any level.
TEST_F(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  struct Case {
    Args args;
    std::string usage;
  };
  const Case cases[] = {
      {{"-h"}, "Usage: astrovane [OPTIONS]"},
      {{"--help"}, "Usage: astrovane [OPTIONS]"},
      {{"help"}, "Usage: astrovane [OPTIONS]"},
      {{"db", "-h"}, "Usage: astrovane db [OPTIONS]"},
      {{"db", "list", "--help"}, "Usage: astrovane db list [OPTIONS]"},
      {{"help", "db"}, "Usage: astrovane db [OPTIONS]"},
      {{"help", "db", "import"}, "Usage: astrovane db import [OPTIONS] <FILE>"},
      {{"db", "help", "import"}, "Usage: astrovane db import [OPTIONS] <FILE>"},
      {{"db", "help"}, "Usage: astrovane db [OPTIONS]"},
      {{"tokens", "help", "revoke"}, "Usage: astrovane tokens revoke [OPTIONS] <DATABASE> <TOKEN>"},
      {{"imports", "help", "resume"}, "Usage: astrovane imports resume [OPTIONS] <ID> <FILE>"},
      {{"help", "imports", "cancel"}, "Usage: astrovane imports cancel [OPTIONS] <ID>"},
      {{"workspace", "-h"}, "Usage: astrovane workspace [OPTIONS]"},
      // Help wins over a line that is otherwise incomplete or wrong.
      {{"tokens", "revoke", "-h"}, "Usage: astrovane tokens revoke"},
      {{"db", "list", "--page", "0", "-h"}, "Usage: astrovane db list"},
      {{"--json", "db", "create", "--help"}, "Usage: astrovane db create"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.status, 0) << describe(c.args);
    EXPECT_TRUE(parsed.err.empty()) << describe(c.args) << parsed.err;
    // A substring search, so a row may give only the start of a usage line, as the last three do.
    EXPECT_NE(parsed.out.find(c.usage), std::string::npos) << describe(c.args) << parsed.out;
  }
  // Asking for help does not excuse an unknown command, nor a word after a command that has no
  // subcommands.
  expect_rejected({"help", "nosuch"});
  expect_rejected({"db", "help", "import", "nosuch"});
}

// Pins the help texts that users rely on. Searches are for fragments, so layout may change, but
// rewording a text needs a change here as well.
TEST_F(CommandLine, HelpShowsTheDeclaredTexts) {
  const std::string long_about =
      "Manage databases using a scoped automation token. This CLI does not execute SQL or use "
      "browser sessions. Tokens are never saved to disk. See `astrovane <command> --help`.";
  const std::string short_about = "AstrovaneDB workspace management";
  // -h opens with the short description and leaves the long one out; --help opens with the long
  // one.
  const std::string summary = parse({"-h"}).out;
  EXPECT_EQ(summary.rfind(short_about, 0), 0u);
  EXPECT_EQ(summary.find(long_about), std::string::npos);
  const std::string full = parse({"--help"}).out;
  EXPECT_EQ(full.rfind(long_about, 0), 0u);
  // Compared whole, so the `help` word and --help must not drift apart.
  EXPECT_EQ(parse({"help"}).out, full);

  for (const char* text :
       {"Verify access and show workspace quotas, scopes, regions and engines",
        "Database inventory, provisioning and connection information",
        "Application credentials issued by this automation account only",
        "Inspect, resume, explicitly activate or cancel this account's imports",
        "Dashboard HTTPS origin; no path, credentials or query",
        "Compact JSON output, including sanitized failures",
        "Read the management token from stdin instead of ASTROVANE_MANAGEMENT_TOKEN",
        "Prompt privately for a management token; do not persist it",
        "Permit HTTP only for localhost development", "--endpoint <ENDPOINT>",
        "--workspace <WORKSPACE>", "https://dashboard.astrovane.dev"}) {
    EXPECT_NE(summary.find(text), std::string::npos) << text;
  }

  // The long text of one subcommand, including the default and the choices shown for its options,
  // and a global option that is valid there too.
  const std::string import = parse({"help", "db", "import"}).out;
  for (const char* text :
       {"Upload .sql/.kvd, resume committed progress, and wait for verification. Activation is "
        "separate",
        "Optional matching engine; .sql uses libsql, .kvd reads its engine header",
        "Save this key; reusing the same key and original file resumes the same target",
        "Return after upload is submitted; activation remains separate",
        "--timeout-seconds <TIMEOUT_SECONDS>", "[default: 300]",
        "[possible values: libsql, zarid-iviz]", "--json"}) {
    EXPECT_NE(import.find(text), std::string::npos) << text;
  }
  // The alias is accepted but not offered.
  EXPECT_EQ(import.find("native"), std::string::npos);

  // These texts carry warnings about the secret on standard output, so losing one matters to the
  // user.
  const std::string issue = parse({"tokens", "create", "--help"}).out;
  for (const char* text :
       {"libSQL application-token expiry; omit for Native",
        "Explicitly permit the one-time SQL secret in stdout; never send this output to CI logs",
        "[possible values: read, write, full]", "[default: read]"}) {
    EXPECT_NE(issue.find(text), std::string::npos) << text;
  }
  EXPECT_NE(parse({"tokens", "revoke", "-h"})
                .out.find("Confirm revocation of this application credential"),
            std::string::npos);
  EXPECT_NE(parse({"db", "create", "-h"})
                .out.find("Save and reuse this exact key and fields after an uncertain response"),
            std::string::npos);
  const std::string list = parse({"db", "list", "-h"}).out;
  EXPECT_NE(list.find("[default: 25]"), std::string::npos);
  EXPECT_NE(list.find("--page-size <PAGE_SIZE>"), std::string::npos);
}

// A variable may hold something private, and help output is often pasted elsewhere. Both variables
// are set to recognisable values, which must not show up on any page, while their names must.
TEST_F(CommandLine, HelpNamesTheVariablesButNeverTheirValues) {
  ScopedEnv origin("ASTROVANE_MANAGEMENT_ORIGIN", "https://origin-from-env.example");
  ScopedEnv workspace("ASTROVANE_WORKSPACE_ID", kOtherId);
  for (const Args& args :
       {Args{"--help"}, Args{"-h"}, Args{"db", "list", "-h"}, Args{"help", "tokens"}}) {
    const Parsed parsed = parse(args);
    EXPECT_EQ(parsed.status, 0) << describe(args);
    EXPECT_NE(parsed.out.find("ASTROVANE_MANAGEMENT_ORIGIN"), std::string::npos) << describe(args);
    EXPECT_NE(parsed.out.find("ASTROVANE_WORKSPACE_ID"), std::string::npos) << describe(args);
    EXPECT_EQ(parsed.out.find("origin-from-env"), std::string::npos) << describe(args);
    // The id is a valid one, so its absence is not the effect of a rejected value.
    EXPECT_EQ(parsed.out.find(kOtherId), std::string::npos) << describe(args);
  }
  // The bare help on standard error follows the same rule.
  EXPECT_EQ(parse({}).err.find("origin-from-env"), std::string::npos);
}

// Only the root knows the version flags; below a command they are unknown options. A global option
// before the flag does not hinder it.
TEST_F(CommandLine, VersionIsTheRootsAlone) {
  for (const Args& args : {Args{"-V"}, Args{"--version"}, Args{"--json", "-V"}}) {
    const Parsed parsed = parse(args);
    EXPECT_EQ(parsed.status, 0) << describe(args);
    // The whole output is compared, so this line has to follow each change of the program's
    // version.
    EXPECT_EQ(parsed.out, "astrovane 1.1.0\n") << describe(args);
    EXPECT_TRUE(parsed.err.empty()) << describe(args);
  }
  expect_rejected({"db", "-V"});
  expect_rejected({"db", "list", "--version"});
  expect_rejected({"workspace", "-V"});
}

// Order of precedence: an option on the line, then the variable, then the default. Each block has
// its own scope so that its guards restore the variables before the next block begins.
TEST_F(CommandLine, EnvironmentFallbacksYieldToOptions) {
  {
    ScopedEnv origin("ASTROVANE_MANAGEMENT_ORIGIN", "http://localhost:9000");
    // The same id as kId in the bare uppercase form, which shows that the variable goes through
    // the same UUID parsing as the option.
    ScopedEnv workspace("ASTROVANE_WORKSPACE_ID", "123E4567E89B12D3A456426614174000");
    const Cli from_env = expect_parsed({"workspace"});
    EXPECT_EQ(from_env.endpoint, "http://localhost:9000");
    EXPECT_EQ(from_env.workspace, uuid(kId));
    // Both variables are still set here, so the options have to win over usable values and not
    // just fill a gap.
    const Cli from_options = expect_parsed(
        {"workspace", "--endpoint", "https://other.example", "--workspace", kOtherId});
    EXPECT_EQ(from_options.endpoint, "https://other.example");
    EXPECT_EQ(from_options.workspace, uuid(kOtherId));
  }
  {
    // A malformed value must stop any command that would use it. The message names the variable,
    // so that the user knows where to look, but does not repeat its content.
    ScopedEnv workspace("ASTROVANE_WORKSPACE_ID", "not-a-uuid");
    const Parsed parsed = parse({"workspace"});
    EXPECT_EQ(parsed.status, 2);
    EXPECT_NE(parsed.err.find("ASTROVANE_WORKSPACE_ID"), std::string::npos);
    EXPECT_EQ(parsed.err.find("not-a-uuid"), std::string::npos);
    // `db list` is refused too: the check belongs to the global option and not to the `workspace`
    // command.
    expect_rejected({"db", "list"});
    // An option given on the line is used and the variable is not consulted.
    EXPECT_EQ(expect_parsed({"--workspace", kId, "workspace"}).workspace, uuid(kId));
    // Help and version still work, so that the operator can find out what is wrong.
    EXPECT_EQ(parse({"--help"}).status, 0);
    EXPECT_EQ(parse({"--version"}).status, 0);
  }
  {
    // The parser treats a variable set to nothing as not set.
    ScopedEnv origin("ASTROVANE_MANAGEMENT_ORIGIN", "");
    // An empty string is not a valid UUID, so without the rule above this line would be rejected
    // like the malformed value was.
    ScopedEnv workspace("ASTROVANE_WORKSPACE_ID", "");
    const Cli cli = expect_parsed({"workspace"});
    EXPECT_EQ(cli.endpoint, "https://dashboard.astrovane.dev");
    EXPECT_FALSE(cli.workspace.has_value());
  }
}

}  // namespace
}  // namespace astrovane
