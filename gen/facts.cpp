/*
 * Supplies fixed reference wording about the commands, their options, failures, limits and
 * statuses. The first functions look a text up by command path, option or error code and return an
 * empty string when they know none; the others return whole tables in reading order, or one
 * paragraph. They call none of each other and change no shared state, so the order of calls does
 * not matter. What ties them together is the wording: texts name sections such as TIME LIMITS or
 * TROUBLESHOOTING and repeat limits, codes and phases, so a changed fact has to be changed
 * wherever it occurs.
 */
#include "facts.hpp"

#include <map>

namespace astrovane::gen {

// Takes the path without the program's name, such as "db import". An unknown path, the empty one
// of the root among them, gives an empty string.
std::string purpose(const std::string& path) {
  // Built at the first call and only read afterwards. If two rows had the same key, just one would
  // survive, without any message.
  static const std::map<std::string, std::string> purposes = {
      {"workspace", "Check the token and show the workspace: quotas, scopes, regions and engines."},
      {"db", "Database inventory, provisioning and connection information."},
      {"db import",
       "Upload a .sql dump or a .kvd package into a new database in checksummed chunks and wait "
       "until the service has verified it; activation is a separate command."},
      {"db list", "List the workspace's databases a page at a time, optionally filtered."},
      {"db get", "Show one database."},
      {"db connection",
       "Show how to connect to one database (its id, engine, status and connection)."},
      {"db create",
       "Create a database under an idempotency key; with --wait, also wait for its provisioning "
       "operation."},
      {"db wait", "Wait for a provisioning operation to end, polling every 2 seconds."},
      {"tokens", "Application credentials issued by this automation account only."},
      {"tokens list", "List the application credentials of one database, never with a secret."},
      {"tokens create",
       "Issue an application credential; its secret is printed once, on standard output, and can "
       "never be shown again."},
      {"tokens revoke", "Revoke an application credential; --yes confirms it."},
      {"imports", "Inspect, resume, activate or cancel this account's imports."},
      {"imports list", "List this account's imports a page at a time."},
      {"imports status", "Show one import: its status, phase, offsets and any failure code."},
      {"imports resume",
       "Continue the upload of an import with the same file from the committed offset, then wait "
       "for verification."},
      {"imports activate",
       "Make a verified import's database active; --confirm-name must repeat the import's name."},
      {"imports cancel",
       "Cancel an import that is not yet active; --confirm-name must repeat the import's name."},
      {"help", "Print the help of this command or of the commands named after it."},
  };
  // The last word decides, because every help command shares one row: "db help" has its space at
  // index 2, the rest from index 3 is "help", and the key becomes "help". A path without a space
  // is its own last word. "db list" ends in "list" and stays whole.
  const std::size_t last = path.rfind(' ');
  const std::string key =
      path.substr(last == std::string::npos ? 0 : last + 1) == "help" ? "help" : path;
  auto found = purposes.find(key);
  // Returns a copy, so the caller may change it without touching the table.
  return found == purposes.end() ? std::string() : found->second;
}

// The bare rows are defaults for every command. Since "<ID>" alone means a database, the four
// imports commands that take an import's id have rows of their own; a new command whose ID is
// something else needs one too, or it is described as taking a database.
std::string option_meaning(const std::string& path, const std::string& option) {
  // Looked up as "command|option" first, then by the option alone.
  static const std::map<std::string, std::string> meanings = {
      {"--workspace", "The workspace's UUID, in any standard form."},
      {"--name", "The new database's name."},
      {"tokens create|--name", "The credential's name."},
      {"--region", "A region id, as 'astrovane workspace' lists them."},
      {"db list|--region", "Only databases in this region."},
      {"db list|--engine", "Only databases of this engine."},
      {"db list|--search", "Only databases whose name contains this text."},
      {"db list|--status", "Only databases with this status (see STATUSES)."},
      {"--page", "The page to show, counted from 1."},
      {"--page-size", "Entries per page."},
      {"--idempotency-key",
       "Your key for this request. Save it: the same key with the same values acts once, so a "
       "run with an uncertain outcome is repeated safely under it."},
      {"--confirm-name", "The import's name, repeated as confirmation."},
      {"--wait", "Also wait for the provisioning operation to end."},
      {"--no-wait", "Return once the upload is complete, without waiting for verification."},
      {"--timeout-seconds", "How long the wait may take."},
      {"<ID>", "The database's UUID."},
      {"imports status|<ID>", "The import's UUID."},
      {"imports resume|<ID>", "The import's UUID."},
      {"imports activate|<ID>", "The import's UUID."},
      {"imports cancel|<ID>", "The import's UUID."},
      {"<OPERATION>", "The provisioning operation's UUID (operation_id of db create)."},
      {"<DATABASE>", "The database's UUID."},
      {"<TOKEN>", "The application credential's UUID."},
      {"<FILE>", "The .sql dump or .kvd package to upload."},
      {"<COMMAND>", "The command words whose help to print."},
  };
  // For "tokens create" and "--name" this finds the credential's text. For "db create" and
  // "--name" it finds nothing, and the next line falls back to the new database's name.
  auto found = meanings.find(path + "|" + option);
  if (found == meanings.end()) found = meanings.find(option);
  // Empty when neither key exists, as for "--engine" outside "db list".
  return found == meanings.end() ? std::string() : found->second;
}

// Same two-step lookup as option_meaning, over a separate table: that one says what a value is,
// this one which values are accepted or how they are read. An option may have a text in one, in
// both or in neither.
std::string option_note(const std::string& path, const std::string& option) {
  // Rules the client checks before sending anything, and names the help
  // texts use without explaining them.
  static const std::string kEngineAlias = "Also accepted: native, another name for zarid-iviz.";
  // Both strings have to stand before the table, whose first construction copies them.
  static const std::string kNameRule =
      "3 to 40 lowercase letters, digits or hyphens, beginning with a letter and ending with a "
      "letter or digit.";
  // The name rule is tied to the two commands that name a database. There is no bare "--name" row,
  // because "tokens create" uses the same option for a credential, and the rule would then appear
  // there as well.
  static const std::map<std::string, std::string> notes = {
      {"--idempotency-key",
       "16 to 128 ASCII letters, digits, underscores, periods, colons or hyphens, beginning with "
       "a letter or digit."},
      {"--engine", kEngineAlias},
      {"--region", "1 to 40 lowercase letters, digits or hyphens."},
      {"db create|--name", kNameRule},
      {"db import|--name", kNameRule},
      {"--token-stdin",
       "At most 256 bytes are read. Trailing CR and LF are removed, and one leading UTF-8 "
       "byte-order mark; input that begins with the UTF-16LE mark FF FE (a file written by "
       "Windows PowerShell 5.1's > or Out-File) is decoded from UTF-16LE first, and refused "
       "unless it is valid UTF-16. Standard input that is a terminal is refused at once, with "
       "the same failure: to type the token, use --prompt-token."},
      {"tokens create|--expires-in-days",
       "Native is the zarid-iviz engine (--engine also accepts native as its name): leave "
       "this option out for a zarid-iviz database."},
  };
  // "db import" with "--region" misses here and gets the general region rule from the next line,
  // while "tokens create" with "--name" misses twice and returns an empty string.
  auto found = notes.find(path + "|" + option);
  if (found == notes.end()) found = notes.find(option);
  return found == notes.end() ? std::string() : found->second;
}

// Pairs a code's printed name with what the user should do about it. The advice depends on whether
// the outcome is known: after an uncertain one the same idempotency key is used again, after a
// definite failure a new one.
Entry code_advice(Code code) {
  // Begins with a space because it is appended to a finished sentence. It goes to the codes
  // Network, Timeout, Http and BadResponse, where a request may have taken effect although no
  // usable success came back.
  const std::string mutation =
      " When mutation_may_have_succeeded is true, inspect the workspace first and repeat the "
      "command only with the same idempotency key and values.";
  // There is no default branch, so a compiler can warn when a new Code value has no case here.
  switch (code) {
    // Covers what is refused before sending, hence no advice about repeating under the same key.
    case Code::Argument:
      return {code_name(code),
              "A value, a required selection or confirmation, the token source or the upload file "
              "is missing or unacceptable; the message says which. Correct it and run again. A "
              "value refused here was never sent."};
    // Concerns the kind of token given, whereas Unauthorized below is the service's answer to a
    // token that was sent.
    case Code::Credential:
      return {code_name(code),
              "The token is not a scoped management token (avm_...). SQL tokens and dashboard "
              "sessions cannot be used; create a management token for the workspace."};
    // Arises while the client is being set up on the machine; connection trouble belongs to
    // Network.
    case Code::Transport:
      return {code_name(code),
              "The verified HTTPS client could not be set up on this machine. Check the "
              "installation of the program and its libraries."};
    // A missing answer does not prove that the request failed to arrive, so the warning about
    // changes is added.
    case Code::Network:
      return {code_name(code),
              "No answer arrived: connection, name resolution, TLS or protocol failure. Check "
              "--endpoint and the network." +
                  mutation};
    // The limits themselves are listed by time_limits, so this text needs no figures.
    case Code::Timeout:
      return {code_name(code),
              "No answer arrived within the request's time limit (see TIME LIMITS)." + mutation};
    // The bound is on the answer's size, so the cure is to ask for fewer entries, not to repeat
    // the same request.
    case Code::ResponseLimit:
      return {code_name(code), "The answer exceeded 1 MiB. Ask for a smaller page (--page-size)."};
    case Code::Unauthorized:
      return {code_name(code),
              "The service refused the token (401): it is wrong, expired or revoked, or belongs to "
              "another workspace."};
    case Code::Forbidden:
      return {code_name(code),
              "The token lacks the scope for this command (403). Compare with the scopes "
              "'astrovane workspace' shows."};
    case Code::NotFound:
      return {code_name(code),
              "The workspace, database, credential, operation or import does not exist (404). "
              "Check the id and --workspace."};
    // Points to another section because 409 has several unrelated causes, each with its own
    // remedy; refusals lists them.
    case Code::Conflict:
      return {code_name(code),
              "The service refused the request as conflicting (409): see TROUBLESHOOTING."};
    case Code::RateLimit:
      return {code_name(code),
              "Too many requests (429). Wait retry_after_seconds, when present, and run again."};
    // The catch-all for refusals without a code of their own. The added sentence opens with a
    // condition, so it also reads correctly for a 422 that changed nothing.
    case Code::Http:
      return {code_name(code),
              "Any other refusal, such as 422 for a value the service does not accept (see "
              "TROUBLESHOOTING) or 5xx for a fault of the service." +
                  mutation};
    // Also a 409, but kept apart from Conflict: here the earlier request succeeded, and the way on
    // is to revoke its credential and take a new key.
    case Code::SecretAlreadyIssued:
      return {code_name(code),
              "The secret of this issuance was printed by an earlier run and cannot be shown "
              "again. Revoke credential_id and issue a new credential under a new idempotency "
              "key."};
    // Something did arrive, unlike with Network and Timeout, yet it does not tell whether the
    // change was made.
    case Code::BadResponse:
      return {code_name(code),
              "An answer arrived but could not be used (empty, cut short, not a JSON object, "
              "carrying a secret where none belongs, or missing an id, offset or state)." +
                  mutation};
    // The operation has ended, so the outcome is certain and a new key is right; the old one
    // stands for the request that failed.
    case Code::OperationFailed:
      return {code_name(code),
              "The provisioning operation ended failed or cancelled; operation_id names it. "
              "'db wait <OPERATION>' confirms how it ended, and 'db get <ID>' shows the "
              "database's status ('db list --search <NAME>' finds its id); the service's "
              "dashboard shows the cause. Then create the database again under a new "
              "idempotency key."};
    // The wait ended, not the work. Two ways to resume are given because an operation and an
    // import are followed by different ids.
    case Code::WaitTimeout:
      return {code_name(code),
              "The wait reached --timeout-seconds while the work goes on. Resume with 'db wait "
              "<OPERATION>' (the failure's operation_id), or 'imports status <ID>' and 'imports "
              "resume <ID> <FILE>' (its import_id)."};
    // Covers cancelled as well as failed imports, in line with the last two rows of
    // import_statuses.
    case Code::ImportFailed:
      return {code_name(code),
              "The import ended failed or cancelled; its target was not activated. 'imports "
              "status <ID>' shows the failure_code. Correct the file and import it again under a "
              "new idempotency key."};
    // Keeps the same key on purpose: the import still exists with its committed offset, and a new
    // key would stand for a new request.
    case Code::UploadInterrupted:
      return {code_name(code),
              "A chunk was sent and its answer was lost; the committed offset is kept. Run the "
              "same 'db import' again (same file, same key) or 'imports resume <ID> <FILE>'."};
  }
  // Reached by a value without a case; its name is still returned, with empty advice.
  return {code_name(code), ""};
}

// The statuses are strings because "128+N" stands for a whole range: SIGINT is signal 2 and gives
// 130, SIGTERM is 15 and gives 143. Scripts can tell 1 from 2 by whether a failure document
// exists.
std::vector<Entry> exit_statuses() {
  return {
      {"0", "Success; also after --help, help and --version."},
      {"1", "A failure: the failure document (see FAILURE DOCUMENT) was written."},
      {"2",
       "The command line was rejected by the parser: an unknown command word or option, a "
       "missing required option or argument, a value that is not a UUID, not a whole number in "
       "its range, or not one of the listed engines or permissions. Only a message and the usage "
       "go to standard error; no document is written, even with --json."},
      {"128+N",
       "The run was ended by signal N, as the shell reports it: 130 after Ctrl-C (SIGINT), 143 "
       "after SIGTERM. Nothing more is written; a document being written at that moment may be "
       "cut short. A request that changes state may have taken effect: "
       "inspect, then repeat under the same idempotency key; an interrupted import resumes from "
       "its committed offset with 'imports resume <ID> <FILE>' or the same 'db import'."},
  };
}

// The words in angle brackets are placeholders for what the run prints. Going by the second row, a
// 400 MiB upload in 4 MiB chunks reports after every tenth of its 100 chunks, giving ten lines and
// not a hundred.
std::vector<Entry> progress_lines() {
  return {
      {"Import <ID>: resuming at <OFFSET>/<TOTAL> bytes",
       "At the start of an upload: the bytes the service has already committed, and the file's "
       "size."},
      {"Import <ID>: <OFFSET>/<TOTAL> bytes uploaded",
       "After an acknowledged chunk that reaches a new tenth of the file, and at its end."},
      {"Import <ID>: <PHASE>",
       "While waiting for verification, whenever the service reports a new phase (for instance "
       "uploading, verifying, loading); \"unknown\" when the record has none."},
  };
}

// The limits nest: connecting takes its time out of the request's limit, so a connection that
// needed 8 s leaves 27 of the 35. A chunk of 4 MiB, the bound named in refusals, has to move at
// about 42 kB per second to finish within 100 s. The 2 second polling interval is repeated in the
// purpose of "db wait".
std::vector<Entry> time_limits() {
  return {
      {"10 s",
       "for connecting, the TLS handshake included; it counts against the request's own limit."},
      {"35 s", "per request: connecting, sending, waiting and reading the whole answer."},
      {"100 s", "per upload chunk."},
      {"150 s", "for completing an upload and for activating an import."},
      {"--timeout-seconds",
       "for the waits of db create --wait, db wait, db import and imports resume; polled every "
       "2 seconds. Reaching it ends the run with KVD_CLI_WAIT_TIMEOUT while the work goes on."},
  };
}

// Each row gives the HTTP status, the client's code, the cause and the remedy. The code names are
// written out here and not taken from code_name, so a renamed code must be changed in both places.
std::vector<Refusal> refusals() {
  // Sorted by status, with the general 5xx after the specific 502, 503 and 504. A status is no
  // unique key: 409 has six rows under KVD_CLI_CONFLICT and one under
  // KVD_CLI_SECRET_ALREADY_ISSUED, told apart by their cause. The 413 row states the 4 MiB bound
  // twice, and both must agree.
  return {
      {"401", "KVD_CLI_UNAUTHORIZED", "the token is wrong, expired or revoked",
       "use the workspace's current management token"},
      {"403", "KVD_CLI_FORBIDDEN", "the token lacks the scope", "see 'astrovane workspace'"},
      {"404", "KVD_CLI_NOT_FOUND",
       "an unknown workspace, database, credential, operation or import",
       "check the id and --workspace"},
      {"409", "KVD_CLI_CONFLICT", "db create or db import: the database name is already taken",
       "choose another --name; 'db list --search' shows the existing one"},
      {"409", "KVD_CLI_CONFLICT",
       "an idempotency key reused with other values (another name, region, engine or file)",
       "repeat with the original values, or use a new key for a new request"},
      {"409", "KVD_CLI_CONFLICT", "the workspace's database quota is reached",
       "free capacity first; 'astrovane workspace' shows the quota"},
      {"409", "KVD_CLI_CONFLICT", "tokens create on a database that is not active yet",
       "wait for its provisioning ('db wait <OPERATION>')"},
      {"409", "KVD_CLI_CONFLICT", "imports activate before the import has verified",
       "wait for it with 'imports resume <ID> <FILE>', or check 'imports status <ID>'"},
      {"409", "KVD_CLI_CONFLICT",
       "an upload chunk at an offset the service no longer expects (another run is uploading "
       "the same import)",
       "let that run end, then run the same command again: it resumes from the committed "
       "offset"},
      {"409", "KVD_CLI_SECRET_ALREADY_ISSUED", "tokens create repeated after its secret was shown",
       "revoke credential_id; issue a new one under a new key"},
      {"413", "KVD_CLI_HTTP",
       "a request body or upload chunk too large for the service, or for a proxy in front of it "
       "whose body limit is below the 4 MiB chunk bound",
       "report it: the client keeps to the service's announced chunk bound, and a proxy in front "
       "of the service must allow bodies of 4 MiB"},
      {"422", "KVD_CLI_HTTP", "imports activate or cancel with a wrong --confirm-name",
       "repeat the import's exact name ('imports status <ID>' shows it)"},
      {"422", "KVD_CLI_HTTP", "an unknown region or an engine the workspace does not offer",
       "see the regions and engines 'astrovane workspace' lists"},
      {"422", "KVD_CLI_HTTP", "a .sql dump with --engine zarid-iviz, or another refused value",
       "a .sql dump goes into libsql; check the other values"},
      {"429", "KVD_CLI_RATE_LIMIT", "too many requests", "wait retry_after_seconds and run again"},
      {"502", "KVD_CLI_HTTP",
       "a proxy in front of the service got no usable answer from it (the service dropped the "
       "answer to a chunk, restarted, or cannot be reached behind the proxy)",
       "run the same command again: an upload resumes from the committed offset, and a repeat "
       "under the same key is answered like the first"},
      {"503", "KVD_CLI_HTTP", "the service, or a proxy in front of it, is unavailable for now",
       "wait a little and run the same command again"},
      {"504", "KVD_CLI_HTTP",
       "a proxy in front of the service stopped waiting for its answer; the request may have "
       "taken effect",
       "inspect (db list, imports status), then run the same command again under the same key"},
      {"5xx", "KVD_CLI_HTTP", "another fault of the service",
       "when mutation_may_have_succeeded is true, inspect before repeating with the same key"},
  };
}

// The words that "db list --status" refers to as STATUSES. They describe the database, not the
// import that fills it: "verified" occurs in both tables, but an activated import reports its
// database as "ready" where this table says "active".
std::vector<Entry> database_statuses() {
  return {
      {"provisioning", "created; its operation is still running."},
      {"importing", "the target of an import that is still uploading or being verified."},
      {"verified",
       "the target of an import that has verified; 'imports activate' makes it active."},
      {"active", "ready for use; 'db connection' shows how to connect."},
      {"failed", "provisioning or the import ended without a usable database."},
      {"cancelled", "the target of an import that was cancelled; it never becomes active."},
  };
}

// Grouped by what the wait does with them: poll again, return the result or fail.
std::vector<Entry> operation_statuses() {
  // Several statuses share a row, so the first string is text to show and not a key to search for.
  return {
      {"queued, pending, running, provisioning", "in progress: the wait polls again."},
      {"succeeded", "done: the wait's result."},
      {"failed, cancelled", "ended without a database: KVD_CLI_OPERATION_FAILED."},
  };
}

// Listed in the order an import passes through them, with the two unsuccessful ends last. Each
// text also says what "imports resume" does in that state: send the rest, wait, return at once or
// fail.
std::vector<Entry> import_statuses() {
  return {
      {"uploading",
       "taking chunks; 'imports resume' (or the same 'db import') sends the rest of the same "
       "file from the committed offset."},
      {"verifying",
       "uploaded and completed; the service checks and loads it (phases verifying, "
       "loading). 'imports resume' sends nothing and waits for the verification."},
      {"verified",
       "ready to activate (database_status \"verified\" or \"ready\" ends the wait); "
       "'imports resume' returns it at once."},
      {"activated",
       "its database is active; the import's database_status is \"ready\", so 'imports "
       "resume' and the same 'db import' return it at once."},
      {"failed",
       "verification failed; failure_code says why. 'imports resume' ends with "
       "KVD_CLI_IMPORT_FAILED."},
      {"cancelled",
       "cancelled by 'imports cancel'. 'imports resume' ends with KVD_CLI_IMPORT_FAILED."},
  };
}

// The values that failure_code may have. Names with sql_ and load_ concern running a dump, those
// with package_ a .kvd file; the three header failures share one row because their explanation is
// the same.
std::vector<Entry> local_import_failures() {
  // storage_error also appears in local_full_disk with another effect: there it refuses a single
  // chunk and the import lives on, here it has ended the import.
  return {
      {"checksum_mismatch", "the uploaded bytes do not have the SHA-256 declared at creation."},
      {"sql_error", "a statement of the dump failed."},
      {"sql_not_permitted",
       "the dump tried something refused inside its database (ATTACH, extensions, most pragmas)."},
      {"sql_incomplete", "the dump ends inside an open transaction."},
      {"statement_too_large", "one statement or value exceeds 64 MiB."},
      {"database_too_large", "the database outgrew --max-database-bytes."},
      {"load_timeout", "executing the dump took longer than --load-timeout-seconds."},
      {"load_memory_exceeded",
       "executing the dump needed more memory than its loader may have (SQLite's heap 512 MiB, "
       "the loader's address space 1 GiB)."},
      {"load_failed", "the loader process ended in any other way (a crash, a signal)."},
      {"database_corrupt", "the loaded database failed SQLite's integrity check."},
      {"package_truncated, package_magic_invalid, package_header_invalid",
       "the .kvd package header is cut short or malformed."},
      {"package_engine_mismatch", "the .kvd package is for another engine than the import's."},
      {"storage_error",
       "the service could not use its data directory for another reason than a full disk or an "
       "I/O error, which an import waits out (see FULL DISK)."},
  };
}

// All of these are steps within the import status "verifying". The two waiting phases are quoted
// word for word in local_full_disk and have to stay identical there.
std::vector<Entry> local_import_phases() {
  return {
      {"verifying", "the whole file's SHA-256 and, for a package, its header are checked."},
      {"loading", "the dump is executed into a new database, or the package body is kept."},
      {"waiting for disk space, waiting for storage after an I/O error",
       "the data directory's file system was full, or failed a read or a write: the import keeps "
       "its staged file and is verified again, after a full disk once there is more room than its "
       "last attempt had (looked at every --storage-retry-seconds), after an I/O error every "
       "--storage-retry-seconds, until it ends or is cancelled."},
  };
}

// Expands on the waiting phases and on the storage_error row above, which refers to this text as
// FULL DISK.
std::string local_full_disk() {
  // The pieces are joined without anything between them, so each one ends with its own space;
  // dropping it would run two words together.
  return "Running out of space in the data directory, or an I/O error there, is a condition of "
         "the machine and never ends an import failed. While an import is verified or loaded it "
         "stays verifying in the phase \"waiting for disk space\" (or \"waiting for storage after "
         "an I/O error\"), keeps its staged file, and is verified again once the file system has "
         "more room than the last attempt had (looked at every --storage-retry-seconds; after an "
         "I/O error, simply at that interval). Once there is room it ends verified on its own, "
         "and 'astrovane "
         "imports resume' waits for that and ends with status 0. While it uploads, a chunk the "
         "disk cannot take is refused with 500 storage_error and the committed offset stays: the "
         "same command again resumes from it. database_too_large is only ever the "
         "--max-database-bytes ceiling.";
}

}  // namespace astrovane::gen
