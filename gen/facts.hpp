#pragma once

// What the manual pages say beyond the declaration: the purpose of each
// command, what to do after each error code, and the tables of statuses,
// refusals and limits that a user meets. The declaration supplies every name,
// value name, range, default and environment variable; nothing here repeats them.

#include <string>
#include <vector>

#include "core/failure.hpp"

namespace astrovane::gen {

/// A term and the paragraph that explains it.
struct Entry {
  std::string term;
  std::string text;
};

/// One line of the troubleshooting table: a refusal and its remedy.
struct Refusal {
  std::string status;  // "409"
  std::string code;    // "KVD_CLI_CONFLICT"
  std::string cause;
  std::string remedy;
};

/// The one-line purpose of the command at `path` ("db import"); empty when
/// the table has none, which the generator treats as an error.
std::string purpose(const std::string& path);

/// What an option or argument without a help text of its own means, for the
/// command at `path`; empty when the table has none.
std::string option_meaning(const std::string& path, const std::string& option);

/// A rule or name that the entry of an option at `path` adds after its help
/// text ("db create", "--name"); empty when there is none.
std::string option_note(const std::string& path, const std::string& option);

/// When `code` arises and what to do next. Every code has an entry: the switch
/// over `Code` has no default, so a new code without advice fails the build.
Entry code_advice(Code code);

/// The last code of `Code`; the codes are numbered from 0 without gaps.
inline constexpr Code kLastCode = Code::UploadInterrupted;

std::vector<Entry> exit_statuses();
std::vector<Entry> progress_lines();
std::vector<Entry> time_limits();
std::vector<Refusal> refusals();
std::vector<Entry> database_statuses();
std::vector<Entry> operation_statuses();
std::vector<Entry> import_statuses();

/// The service's side: statuses of its records and the failure codes of its imports.
std::vector<Entry> local_import_failures();
/// The phases of a verifying import on the service.
std::vector<Entry> local_import_phases();
/// What a full disk does to the service's imports.
std::string local_full_disk();

/// The shell line that makes a fresh management token of the accepted form.
inline constexpr const char* kTokenOneLiner =
    "export ASTROVANE_MANAGEMENT_TOKEN=\"avm_$(openssl rand -hex 16)_$(openssl rand -base64 48 | "
    "tr '+/' '-_' | tr -d '=\\n' | cut -c1-43)\"";

}  // namespace astrovane::gen
