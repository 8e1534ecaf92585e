// The built client against the built service on loopback: every command's
// main path, an upload resumed after a lost answer, a dump that tries to reach
// another file, a replayed credential issuance and a restart. These run in
// real time: each verification wait sleeps the client's two seconds once.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/import_files.hpp"
#include "support/local_service.hpp"
#include "support/process.hpp"
#include "support/require.hpp"

namespace astrovane::test {
namespace {
namespace fs = std::filesystem;

// Several checks lean on what this dump holds: loaded_rows() names its five tables, one test
// expects 1500 books, and the resume tests need at least 196608 bytes, which is three chunks of
// 65536.
const std::string kDump = std::string(test::source_dir()) + "/examples/bookshop.sql";

// The outcome of one client process. The status starts at -1, which is neither success nor a
// reported failure, and the interruption test relies on that to enter its loop before any run has
// ended.
struct ClientRun {
  int status = -1;
  Json doc;  // the one JSON document of the run (--json puts failures on stdout too)
  std::string err;
  // Both accessors return references into doc. Calling them on a temporary ClientRun works within
  // one full expression, as in astrovane(...).result()["total"], but a reference must not be kept
  // past the run it came from.
  Json& result() { return doc["result"]; }
  Json& error() { return doc["error"]; }
};

// Runs the client against `service` with --json, the token, origin and
// workspace in its environment; with `interrupt_after`, a Ctrl-C (SIGINT)
// reaches it that long after it started, unless it ended first.
ClientRun astrovane(const LocalService& service, std::vector<std::string> args,
                    std::optional<std::chrono::milliseconds> interrupt_after = std::nullopt) {
  // The callback and the thread below capture these locals by reference, so the thread has to be
  // joined before this function returns.
  ProcessOptions options;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread interrupter;
  if (interrupt_after) {
    // The timer starts only once the process exists and its pid is known. The pid is copied into
    // the thread because the callback's parameter is gone as soon as the callback returns.
    options.started = [&](pid_t pid) {
      interrupter = std::thread([&, pid] {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns false only when the time ran out with done still false, and that is the
        // one case that sends the signal. The predicate also covers a client that ended before
        // this thread began to wait: the notification is then missed, but done is already true.
        if (!ended.wait_for(lock, *interrupt_after, [&] { return done; })) ::kill(pid, SIGINT);
      });
    };
  }
  // The connection settings travel in the environment, so the argument lists in the tests hold
  // just the command under test and can be reused against another service.
  options.env = {{"ASTROVANE_MANAGEMENT_TOKEN", kLocalToken},
                 {"ASTROVANE_MANAGEMENT_ORIGIN", service.origin()},
                 {"ASTROVANE_WORKSPACE_ID", service.workspace()}};
  // The global options go ahead of the command. args is this function's own copy, so a caller's
  // vector can be run again without collecting these options twice.
  args.insert(args.begin(), {"--allow-local-http", "--json"});
  const auto result = run_process(astrovane_binary(), args, options);
  // The thread exists only if an interruption was asked for and the start callback ran. A
  // std::thread destroyed while joinable terminates the whole test program, hence the join below.
  if (interrupter.joinable()) {
    {
      // Setting done under the mutex keeps the change from falling between the waiter's check of
      // the predicate and its going to sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    ended.notify_all();
    interrupter.join();
  }
  // Standard output is parsed whatever the status was, so a failed run's document reaches the test
  // through error().
  return {result.status, parse_json(result.out), result.err};
}

// Queries a database file with the sqlite3 shell, a separate process, so what a test reads does
// not pass through the service's answers. Trailing newlines are cut so that a count prints as
// "1500" and compares equal to plain text.
std::string sqlite(const std::string& path, const std::string& sql) {
  auto result = run_process("/usr/bin/sqlite3", {path, sql});
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The rows a dump inserts, one INSERT statement per row as sqlite3 writes it.
int inserted_rows(const std::string& dump) {
  std::ifstream in(dump);
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can match only at the start of the line, so the same words inside a
    // row's text are not counted. An INSERT with several rows on one line would count once.
    if (line.rfind("INSERT INTO ", 0) == 0) ++rows;
  }
  return rows;
}

// Sums the rows of the dump's tables, to be compared with inserted_rows(). A table added to the
// dump has to be added here too, or the sum falls short. stoi throws when a query printed no
// number, which fails the test instead of counting zero.
int loaded_rows(const std::string& path) {
  int rows = 0;
  for (const char* table : {"authors", "books", "customers", "orders", "order_items"}) {
    rows += std::stoi(sqlite(path, std::string("SELECT count(*) FROM ") + table));
  }
  return rows;
}

// The same suffix gives the same key, which is how a test repeats a request on purpose; requests
// meant to be distinct within one service need distinct suffixes. For example key("db1") is
// "e2e-key-00000000-db1".
std::string key(const std::string& suffix) {
  return "e2e-key-00000000-" + suffix;
}

// Walks one service through the commands in the order a user would need them, each step taking its
// ids from an earlier answer. Steps whose results are used later are mostly checked with ASSERT,
// so that a failure stops the test there instead of surfacing as a missing id further on.
TEST(LocalEndToEnd, EveryCommandRunsAgainstTheService) {
  LocalService service({"--provision-seconds", "0", "--phase-seconds", "0"});
  REQUIRE_STARTED(service);

  ClientRun workspace = astrovane(service, {"workspace"});
  ASSERT_EQ(workspace.status, 0) << workspace.err;
  EXPECT_EQ(workspace.result()["id"], service.workspace());

  // With --wait the result holds the finished operation and the database side by side, so the id
  // lies under "database". Without it, as in the next command, the result is the database itself
  // and carries an operation_id to wait for.
  ClientRun created =
      astrovane(service, {"db", "create", "--name", "shop", "--engine", "libsql", "--region",
                          "local-1", "--idempotency-key", key("db1"), "--wait"});
  ASSERT_EQ(created.status, 0) << created.doc.dump();
  EXPECT_EQ(created.result()["operation"]["status"], "succeeded");
  const std::string database = created.result()["database"]["id"];

  ClientRun other = astrovane(service, {"db", "create", "--name", "archive", "--engine", "native",
                                        "--region", "local-2", "--idempotency-key", key("db2")});
  ASSERT_EQ(other.status, 0) << other.doc.dump();
  // The engine asked for as "native" is reported under another name, and the filter of the list
  // below takes that reported name.
  EXPECT_EQ(other.result()["engine"], "zarid-iviz");
  ClientRun waited = astrovane(service, {"db", "wait", other.result()["operation_id"]});
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(waited.result()["status"], "succeeded");

  EXPECT_EQ(astrovane(service, {"db", "list"}).result()["total"], 2);
  ClientRun searched =
      astrovane(service, {"db", "list", "--search", "arch", "--engine", "zarid-iviz"});
  // The size is asserted before the first item is read. The search text is only a part of the
  // name, and the engine filter has to agree with it on the same database.
  ASSERT_EQ(searched.result()["items"].size(), 1u);
  EXPECT_EQ(searched.result()["items"][0]["name"], "archive");
  EXPECT_EQ(astrovane(service, {"db", "get", database}).result()["name"], "shop");
  ClientRun connection = astrovane(service, {"db", "connection", database});
  EXPECT_EQ(connection.result()["status"], "active");
  // The service runs on this machine, so the connection it hands out is a path that the test can
  // look up itself.
  EXPECT_TRUE(fs::exists(connection.result()["connection"]["path"].get<std::string>()));

  ClientRun issued =
      astrovane(service, {"tokens", "create", database, "--name", "app", "--permission", "write",
                          "--idempotency-key", key("token"), "--secret-stdout"});
  ASSERT_EQ(issued.status, 0) << issued.doc.dump();
  EXPECT_EQ(issued.result()["shown_once"], true);
  const std::string credential = issued.result()["id"];
  ClientRun listed = astrovane(service, {"tokens", "list", database});
  ASSERT_EQ(listed.status, 0) << listed.doc.dump();
  // The id from the issuance has to be the one that the list shows, since the revocation below is
  // addressed by it.
  EXPECT_EQ(listed.result()["items"][0]["id"], credential);
  ClientRun revoked = astrovane(service, {"tokens", "revoke", database, credential, "--yes"});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.result(), Json({{"revoked", true}}));

  // Without --no-wait the import is followed until it is verified, which is not yet ready:
  // activation is a separate request further down.
  ClientRun imported = astrovane(service, {"db", "import", kDump, "--name", "bookshop", "--region",
                                           "local-1", "--idempotency-key", key("import")});
  ASSERT_EQ(imported.status, 0) << imported.doc.dump() << imported.err;
  EXPECT_EQ(imported.result()["database_status"], "verified");
  const std::string import = imported.result()["id"];
  // Progress goes to stderr, which leaves stdout as a single JSON document. A first upload also
  // announces a resume, at offset 0, because it takes the same path as a continued one.
  EXPECT_NE(imported.err.find("Import " + import + ": resuming at 0/"), std::string::npos);
  EXPECT_NE(imported.err.find("Import " + import + ": verified"), std::string::npos);

  EXPECT_EQ(astrovane(service, {"imports", "list"}).result()["total"], 1);
  EXPECT_EQ(astrovane(service, {"imports", "status", import}).result()["status"], "verified");
  ClientRun activated = astrovane(service, {"imports", "activate", import, "--confirm-name",
                                            "bookshop", "--idempotency-key", key("activate")});
  ASSERT_EQ(activated.status, 0) << activated.doc.dump();
  EXPECT_EQ(activated.result()["database_status"], "ready");

  // A job run again after it activated its import repeats every request and
  // ends at once: the import's target is ready, the database itself active.
  for (const std::vector<std::string>& again :
       {std::vector<std::string>{"db", "import", kDump, "--name", "bookshop", "--region", "local-1",
                                 "--idempotency-key", key("import"), "--timeout-seconds", "5"},
        std::vector<std::string>{"imports", "resume", import, kDump, "--timeout-seconds", "5"},
        std::vector<std::string>{"imports", "activate", import, "--confirm-name", "bookshop",
                                 "--idempotency-key", key("activate")}}) {
    // The short timeouts on the two commands that follow an import turn a wait for the already
    // passed "verified" state into a failure after five seconds. again[1] names the subcommand in
    // the messages.
    ClientRun rerun = astrovane(service, again);
    ASSERT_EQ(rerun.status, 0) << again[1] << " " << rerun.doc.dump() << rerun.err;
    EXPECT_EQ(rerun.result()["status"], "activated") << again[1];
    EXPECT_EQ(rerun.result()["database_status"], "ready") << again[1];
  }
  EXPECT_EQ(astrovane(service, {"db", "get", activated.result()["database_id"]}).result()["status"],
            "active");

  TempDir files;
  const std::string small = files.write("small.sql", "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  // With --no-wait the client returns the import without following its verification, and the
  // cancellation then needs its id and the database's name as confirmation.
  ClientRun queued =
      astrovane(service, {"db", "import", small, "--name", "scratch", "--region", "local-1",
                          "--idempotency-key", key("small"), "--no-wait"});
  ASSERT_EQ(queued.status, 0) << queued.doc.dump();
  ClientRun cancelled =
      astrovane(service, {"imports", "cancel", queued.result()["id"], "--confirm-name", "scratch",
                          "--idempotency-key", key("cancel")});
  EXPECT_EQ(cancelled.status, 0) << cancelled.doc.dump();
  EXPECT_EQ(cancelled.result()["status"], "cancelled");
}

TEST(LocalEndToEnd, LostChunkAnswerResumesToExactlyTheDumpsRows) {
  // The answer to the second chunk is the one that gets lost. Chunks hold at most 65536 bytes, so
  // the committed offset by then is 2 * 65536 = 131072.
  LocalService service({"--provision-seconds", "0", "--phase-seconds", "0", "--chunk-max-bytes",
                        "65536", "--drop-after-chunk", "2"});
  REQUIRE_STARTED(service);

  ClientRun lost = astrovane(service, {"db", "import", kDump, "--name", "bookshop", "--region",
                                       "local-1", "--idempotency-key", key("import")});
  ASSERT_EQ(lost.status, 1) << lost.doc.dump();
  EXPECT_EQ(lost.error()["code"], "KVD_CLI_UPLOAD_INTERRUPTED");
  // From the client's side a lost answer looks the same whether or not the chunk was stored, so
  // the error has to say that the change may have happened.
  EXPECT_EQ(lost.error()["mutation_may_have_succeeded"], true);
  const std::string import = lost.error()["import_id"];
  // The dropped chunk was committed before its answer was lost.
  EXPECT_EQ(astrovane(service, {"imports", "status", import}).result()["received_bytes"], 131072);

  // The resume has to start from the service's offset, not from the client's last confirmed chunk.
  // Counting only answered chunks would give 65536 and send the second one twice.
  ClientRun resumed = astrovane(service, {"imports", "resume", import, kDump});
  ASSERT_EQ(resumed.status, 0) << resumed.doc.dump() << resumed.err;
  EXPECT_NE(resumed.err.find("resuming at 131072/" + std::to_string(fs::file_size(kDump))),
            std::string::npos)
      << resumed.err;
  EXPECT_EQ(resumed.result()["database_status"], "verified");

  ASSERT_EQ(astrovane(service, {"imports", "activate", import, "--confirm-name", "bookshop",
                                "--idempotency-key", key("activate")})
                .status,
            0);
  ClientRun connection = astrovane(service, {"db", "connection", resumed.result()["database_id"]});
  const std::string path = connection.result()["connection"]["path"];
  EXPECT_EQ(loaded_rows(path), inserted_rows(kDump));
  // The comparison above would also hold if both counts were zero, for instance for a dump whose
  // lines no longer begin with the expected words. A fixed number for one table rules that out.
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM books"), "1500");
}

TEST(LocalEndToEnd, DumpThatAttachesAnotherFileFailsItsImport) {
  LocalService service({"--provision-seconds", "0", "--phase-seconds", "0"});
  REQUIRE_STARTED(service);
  // The target gets a directory of its own, apart from the dump's, so that the check at the end
  // can demand an empty directory and catch files of any name, not just the target.
  TempDir outside;
  TempDir files;
  const std::string target = (outside.path() / "escaped.db").string();
  // The first statement is harmless, so the import gets under way before it meets the ATTACH.
  // Creating a table in the attached schema would write to the target file even though t has no
  // rows for the INSERT to copy.
  const std::string dump = files.write(
      "escape.sql", "CREATE TABLE t(a);\nATTACH DATABASE '" + target +
                        "' AS other;\nCREATE TABLE other.stolen(a);\nINSERT INTO other.stolen "
                        "SELECT a FROM t;\n");

  ClientRun failed = astrovane(service, {"db", "import", dump, "--name", "escape", "--region",
                                         "local-1", "--idempotency-key", key("escape")});
  ASSERT_EQ(failed.status, 1) << failed.doc.dump();
  // The client reports a general code for the failed import, and the reason, a statement that is
  // not permitted, is read from the import's own status below.
  EXPECT_EQ(failed.error()["code"], "KVD_CLI_IMPORT_FAILED");
  ClientRun status = astrovane(service, {"imports", "status", failed.error()["import_id"]});
  EXPECT_EQ(status.result()["status"], "failed");
  EXPECT_EQ(status.result()["failure_code"], "sql_not_permitted");
  // The disk is checked as well as the reported status, since an import could be marked as failed
  // after the file had already been written.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(LocalEndToEnd, ReplayedCredentialIssuanceIsRefusedWithoutTheSecret) {
  LocalService service({"--provision-seconds", "0", "--phase-seconds", "0"});
  REQUIRE_STARTED(service);
  ClientRun created = astrovane(service, {"db", "create", "--name", "shop", "--engine", "libsql",
                                          "--region", "local-1", "--idempotency-key", key("db")});
  ASSERT_EQ(created.status, 0);
  const std::string database = created.result()["id"];
  // One vector serves both runs, so the replay matches the first request in its arguments as well
  // as in its key.
  const std::vector<std::string> issue = {
      "tokens",     "create",         database, "--name", "app", "--idempotency-key",
      key("token"), "--secret-stdout"};

  ClientRun first = astrovane(service, issue);
  ASSERT_EQ(first.status, 0) << first.doc.dump();
  const std::string secret = first.result()["token"];
  ClientRun replay = astrovane(service, issue);
  EXPECT_EQ(replay.status, 1);
  EXPECT_EQ(replay.error()["code"], "KVD_CLI_SECRET_ALREADY_ISSUED");
  // The refusal still names the credential, so a user who lost the secret knows which one to
  // revoke.
  EXPECT_EQ(replay.error()["credential_id"], first.result()["id"]);
  // The whole document is searched, not one field, so the secret may not turn up in a message or
  // in nested details either.
  EXPECT_EQ(replay.doc.dump().find(secret), std::string::npos);
}

TEST(LocalEndToEnd, RestartWithTheSameDataKeepsTheState) {
  // Declared outside the inner block, so the directory outlives the first service and the second
  // one opens the same data.
  TempDir data;
  const std::vector<std::string> base = {"--data",
                                         data.path().string(),
                                         "--provision-seconds",
                                         "0",
                                         "--phase-seconds",
                                         "0",
                                         "--chunk-max-bytes",
                                         "65536"};
  // Both services get exactly this command. Its idempotency key is what ties the second run to the
  // import begun in the first.
  const std::vector<std::string> import = {"db",         "import",   kDump,     "--name",
                                           "bookshop",   "--region", "local-1", "--idempotency-key",
                                           key("import")};
  std::string workspace, database;
  {
    // Only the first service loses an answer. The shared options stay as they are, so the second
    // service can take the rest of the upload.
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--drop-after-chunk", "3"});
    LocalService first(args);
    REQUIRE_STARTED(first);
    workspace = first.workspace();
    ClientRun created = astrovane(first, {"db", "create", "--name", "shop", "--engine", "libsql",
                                          "--region", "local-1", "--idempotency-key", key("db")});
    ASSERT_EQ(created.status, 0);
    database = created.result()["id"];
    ASSERT_EQ(astrovane(first, {"tokens", "create", database, "--name", "app", "--idempotency-key",
                                key("token"), "--secret-stdout"})
                  .status,
              0);
    EXPECT_EQ(astrovane(first, import).error()["code"], "KVD_CLI_UPLOAD_INTERRUPTED");
    // The first service has to be down before the second opens the same directory, and its exit
    // status of 0 shows an orderly end.
    EXPECT_EQ(first.stop(), 0);
  }

  LocalService again(base);
  REQUIRE_STARTED(again);
  EXPECT_EQ(again.workspace(), workspace);
  EXPECT_EQ(astrovane(again, {"db", "get", database}).result()["status"], "active");
  EXPECT_EQ(astrovane(again, {"tokens", "list", database}).result()["total"], 1);
  // The same command under the same key finds the import and continues it.
  ClientRun resumed = astrovane(again, import);
  ASSERT_EQ(resumed.status, 0) << resumed.doc.dump() << resumed.err;
  // The third chunk was stored before its answer was lost, so the offset kept across the restart
  // is 3 * 65536 = 196608.
  EXPECT_NE(resumed.err.find("resuming at 196608/"), std::string::npos) << resumed.err;
  EXPECT_EQ(resumed.result()["database_status"], "verified");
  // These are "shop" and "bookshop". A repeated import that had begun afresh would have added a
  // third database.
  EXPECT_EQ(astrovane(again, {"db", "list"}).result()["total"], 2);
}

TEST(LocalEndToEnd, ResumesRightAfterAnInterruptionFromTheOffsetItContinuesFrom) {
  // Ctrl-C reaches the client as SIGINT; a client that another layer runs
  // (the Windows one under wine) has its console tests for that instead.
  if (client_replaced()) GTEST_SKIP() << "Ctrl-C is sent as SIGINT to the built client only";
  // Each chunk's sync takes 40 ms, so that an upload interrupted at a random
  // moment has most often just sent a chunk whose commit is still under way,
  // and the same command run again at once reads the import while it is.
  LocalService service({"--provision-seconds", "0", "--phase-seconds", "0", "--chunk-max-bytes",
                        "65536", "--fault-sync-delay-ms", "40"});
  REQUIRE_STARTED(service);
  TempDir dir;
  std::string text;
  // Long rows, so that a dump of some ten chunks loads in a moment.
  const std::string padding(320, 'p');
  // A line is 348 bytes plus the digits of its number, which makes 702912 bytes with the CREATE
  // TABLE line. At 65536 bytes a chunk that is eleven chunks, the last one partly filled.
  for (int i = 0; i < 2000; ++i) {
    text += "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + padding + "');\n";
  }
  const std::string dump = dir.write("rows.sql", "CREATE TABLE t(a, b);\n" + text);
  // The key stays the same in all rounds, so each run continues one import. --no-wait ends a run
  // after the upload, which keeps the interruptions out of the verification.
  const std::vector<std::string> import = {"db",
                                           "import",
                                           dump,
                                           "--name",
                                           "resumed",
                                           "--region",
                                           "local-1",
                                           "--idempotency-key",
                                           key("interrupted"),
                                           "--no-wait"};
  // How long a whole run takes here, on another import of the same file:
  // the runs below are interrupted a quarter to three quarters through it.
  const auto began = std::chrono::steady_clock::now();
  // Another name and another key keep this import apart from the one under test, which has to
  // begin with nothing uploaded.
  ClientRun whole =
      astrovane(service, {"db", "import", dump, "--name", "measured", "--region", "local-1",
                          "--idempotency-key", key("measured"), "--no-wait"});
  ASSERT_EQ(whole.status, 0) << whole.doc.dump() << whole.err;
  const auto run_time = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  // Its verification would only slow the one that matters.
  ASSERT_EQ(astrovane(service, {"imports", "cancel", whole.result()["id"], "--confirm-name",
                                "measured", "--idempotency-key", key("cancel-measured")})
                .status,
            0);
  // The fixed seed repeats the same sequence of shares in each execution of the test. The exact
  // moment of an interruption still varies with the machine's timing.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> share(25, 75);
  int interrupted = 0;
  ClientRun run;
  // The status of -1 lets the first round in, and the first run to finish ends the loop. Each
  // round has less left to send, so sooner or later a run is done before its interruption; thirty
  // rounds is the bound for one that makes no progress.
  for (int round = 0; round < 30 && run.status != 0; ++round) {
    // Multiplying before dividing matters, because share / 100 alone would be 0 in integers. With
    // a run time of 810 ms and a share of 33 the signal comes after 267 ms.
    run = astrovane(service, import, run_time * share(random) / 100);
    // Interrupted, or done; never refused for a chunk it sent too soon.
    ASSERT_TRUE(run.status == 0 || run.status == 130) << run.status << " " << run.doc.dump();
    interrupted += run.status == 130 ? 1 : 0;
  }
  ASSERT_EQ(run.status, 0) << "never finished";
  // If no run had been interrupted, the checks below would pass without having tested a resume.
  EXPECT_GE(interrupted, 1);
  // Every byte arrived once and in its place.
  const std::string id = run.result()["id"];
  // The upload is complete by now. This resume is there to wait for the verification that
  // --no-wait left out, which has to come before the activation.
  ClientRun verified = astrovane(service, {"imports", "resume", id, dump});
  ASSERT_EQ(verified.status, 0) << verified.doc.dump() << verified.err;
  ASSERT_EQ(astrovane(service, {"imports", "activate", id, "--confirm-name", "resumed",
                                "--idempotency-key", key("activate")})
                .status,
            0);
  ClientRun connection = astrovane(service, {"db", "connection", run.result()["database_id"]});
  const std::string path = connection.result()["connection"]["path"];
  // The table has no unique key, so a chunk stored twice would show as extra rows and a lost one
  // as missing rows, if the load had not already failed on a broken statement.
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM t"), "2000");
}

TEST(LocalEndToEnd, AnswersWhileManyPeersStallMidRequest) {
  LocalService service({"--provision-seconds", "0", "--phase-seconds", "0"});
  REQUIRE_STARTED(service);
  // Idle connections and heads that stop half-way, each holding its
  // connection open for as long as the service lets it.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  // Of the 64 connections the 32 with an even index send nothing, and the other 32 send a head
  // without the blank line that would end it. The vector keeps them all open until the test is
  // over.
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(stalled.back()->ok());
    if (i % 2 == 1) stalled.back()->send("GET " + service.base() + " HTTP/1.1\r\nHost: x");
  }
  // The client runs while the stalled connections are still held, so the service must not need any
  // of them to finish before it answers a new one.
  ClientRun workspace = astrovane(service, {"workspace"});
  EXPECT_EQ(workspace.status, 0) << workspace.err;
  EXPECT_EQ(workspace.result()["id"], service.workspace());
}

}  // namespace
}  // namespace astrovane::test
