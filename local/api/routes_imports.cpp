// Imports: a file's declared facts, its bytes in checksummed chunks streamed to
// a staging file at the committed offset, completion, then background
// verification of the whole file's digest and contents (load/worker.cpp),
// activation and cancellation.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "api/records.hpp"
#include "api/service.hpp"
#include "api/staged_chunk.hpp"
#include "core/ascii.hpp"
#include "core/try.hpp"
#include "core/upload_format.hpp"
#include "core/upload_limits.hpp"
#include "core/validators.hpp"
#include "load/worker.hpp"
#include "state/crypto.hpp"
#include "state/faults.hpp"
#include "state/sync.hpp"

namespace astrovane::local {
namespace {
namespace fs = std::filesystem;

// A decimal header value of digits only, as the upload protocol writes them.
std::optional<std::uint64_t> decimal_header(const HttpRequest& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return plain_decimal(request.header(name), 19);
}

Outcome<std::string> confirmation(const Call& call) {
  TRY_ASSIGN(auto body, json_body(call.http));
  TRY_ASSIGN(auto name, string_member(body, "confirm_name"));
  if (!text(name, 120)) return refuse_field("confirm_name");
  return name;
}

Reply import_reply(int status, const ImportRow& row) {
  Reply reply = Reply::json(status, import_json(row));
  reply.made = Reply::Made{"import", row.id};
  return reply;
}

}  // namespace

Outcome<Reply> list_imports(Service&, const Call& call) {
  TRY_ASSIGN(auto page, query_number(call.http, "page", 1, 1, 100000));
  TRY_ASSIGN(auto page_size, query_number(call.http, "page_size", 25, 1, 100));
  TRY_ASSIGN(auto rows, call.catalogue.imports(page, page_size));
  Json items = Json::array();
  for (const auto& row : rows.items) items.push_back(import_json(row));
  return Reply::json(
      200, {{"items", items}, {"page", page}, {"page_size", page_size}, {"total", rows.total}});
}

Outcome<Reply> get_import(Service& service, const Call& call) {
  return replay_import(service, call.catalogue, call.ids.at(0), 200);
}

Outcome<Reply> create_import(Service& service, const Call& call) {
  TRY_ASSIGN(auto body, json_body(call.http));
  ImportRow row;

  TRY_ASSIGN(const NewDatabase declared, new_database(body));
  const auto& [name, region_id, engine] = declared;
  TRY_ASSIGN(auto format, string_member(body, "format"));
  if (format != "sql-dump" && format != "astrovane-package") return refuse_field("format");
  // A dump is SQL for the libsql engine; a package names its own engine.
  if (format == "sql-dump" && engine != "libsql") return refuse_field("engine");
  TRY_ASSIGN(auto filename, string_member(body, "source_filename"));
  const char* named = upload_format_of(filename);
  if (!text(filename, 255) || named == nullptr || format != named) {
    return refuse_field("source_filename");
  }
  const Json* size = member(body, "expected_bytes");
  const auto expected = size != nullptr ? as_unsigned(*size) : std::nullopt;
  if (!expected || *expected < 1 || *expected > kMaxUploadBytes) {
    return refuse_field("expected_bytes");
  }
  TRY_ASSIGN(auto sha256, string_member(body, "sha256"));
  if (!is_sha256_hex(sha256)) return refuse_field("sha256");

  TRY(room_for_database(service, call.catalogue, name));

  const auto import_id = random_uuid();
  const auto database_id = random_uuid();
  if (!import_id || !database_id) return refuse(500, "random_failure");
  const std::int64_t now = now_ms();

  DatabaseRow database;
  database.id = *database_id;
  database.name = name;
  database.engine = engine;
  database.region_id = region_id;
  database.status = "importing";
  database.storage = format == "sql-dump" ? "sqlite" : "package";
  database.import_id = *import_id;
  database.created_at = database.updated_at = now;

  row.id = *import_id;
  row.database_id = *database_id;
  row.name = name;
  row.region_id = region_id;
  row.engine = engine;
  row.format = format;
  row.source_filename = filename;
  row.sha256 = sha256;
  row.expected_bytes = static_cast<std::int64_t>(*expected);
  row.received_bytes = 0;
  row.chunk_max_bytes = static_cast<std::int64_t>(service.settings.chunk_max_bytes);
  row.status = "uploading";
  row.phase = "uploading";
  row.created_at = row.updated_at = now;

  TRY(call.catalogue.insert(database));
  TRY(call.catalogue.insert(row));
  return import_reply(201, row);
}

Outcome<std::shared_ptr<StagedChunk>> stage_chunk(Service& service, const HttpRequest& request,
                                                  const Uuid& import, const Framing& framing,
                                                  Defer defer) {
  // The import's hold comes first: while it is held no other chunk can move
  // the committed offset that is checked below, and its readers wait.
  auto claim = service.catalogue.holds().try_hold(import);
  if (!claim) return refuse(409, "upload_in_progress");
  Outcome<ImportRow> row = [&] {
    auto session = service.catalogue.read();
    return find_import(session, import);
  }();
  if (!row) return tl::unexpected(row.error());
  if (row->status != "uploading") return refuse_state(409, "import_not_uploading", *row);

  const auto offset = decimal_header(request, "X-Astrovane-Upload-Offset");
  if (!offset) return refuse(400, "invalid_upload_offset");
  const auto length = decimal_header(request, "X-Astrovane-Chunk-Bytes");
  if (!length) return refuse(400, "invalid_chunk_bytes");
  std::string digest = request.header("X-Astrovane-Chunk-Sha256");
  if (!is_sha256_hex(digest)) return refuse(400, "invalid_chunk_sha256");

  const auto committed = static_cast<std::uint64_t>(row->received_bytes);
  if (*offset != committed) {
    auto refusal = refuse(409, "upload_offset_mismatch");
    refusal.value().detail["received_bytes"] = committed;
    return refusal;
  }
  if (!framing.chunked && *length != framing.length) return refuse(400, "chunk_length_mismatch");
  if (*length == 0) return refuse(400, "empty_chunk");
  if (*length > static_cast<std::uint64_t>(row->chunk_max_bytes)) {
    return refuse(413, "chunk_too_large");
  }
  if (committed + *length > static_cast<std::uint64_t>(row->expected_bytes)) {
    return refuse(400, "chunk_beyond_expected_bytes");
  }

  // The first chunk makes the staging file; any later one finds it there.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (committed == 0 ? O_CREAT : 0);
  Fd fd(::open(service.dirs.staging_file(row->id).c_str(), flags, 0600));
  if (!fd) return storage_failure();
  return std::make_shared<StagedChunk>(service, std::move(*row), *length, std::move(digest),
                                       std::move(fd), std::move(claim), std::move(defer));
}

Outcome<Reply> complete_import(Service& service, const Call& call) {
  TRY(json_body(call.http));
  TRY_ASSIGN(auto row, find_import(call.catalogue, call.ids.at(0)));
  if (row.status != "uploading") return refuse_state(409, "import_not_uploading", row);
  if (row.received_bytes != row.expected_bytes) {
    auto refusal = refuse(409, "upload_incomplete");
    refusal.value().detail["received_bytes"] = row.received_bytes;
    return refusal;
  }
  // Every chunk matched its own digest; whether the whole file has the digest
  // the import declared is checked in the background, as its first step of
  // verification, so that completing never waits on reading it.
  TRY(call.catalogue.move_import(row, "verifying", "verifying", "importing"));
  Reply reply = import_reply(200, row);
  reply.after_commit = [&worker = service.worker] { worker.wake(); };
  return reply;
}

Outcome<Reply> activate_import(Service&, const Call& call) {
  TRY_ASSIGN(auto confirm, confirmation(call));
  TRY_ASSIGN(auto row, find_import(call.catalogue, call.ids.at(0)));
  if (confirm != row.name) return refuse(422, "confirm_name_mismatch");
  if (row.status != "verified") return refuse_state(409, "import_not_verified", row);
  TRY(call.catalogue.move_import(row, "activated", "activated", "active"));
  return import_reply(200, row);
}

Outcome<Reply> cancel_import(Service& service, const Call& call) {
  TRY_ASSIGN(auto confirm, confirmation(call));
  TRY_ASSIGN(auto row, find_import(call.catalogue, call.ids.at(0)));
  if (confirm != row.name) return refuse(422, "confirm_name_mismatch");
  if (row.status != "uploading" && row.status != "verifying" && row.status != "verified") {
    return refuse_state(409, "import_not_cancellable", row);
  }
  TRY(call.catalogue.move_import(row, "cancelled", "cancelled", "cancelled"));
  Reply reply = import_reply(200, row);
  // Once the cancellation is synced: its loading stops, and its files go,
  // the dump being loaded included (the worker removes it too when its
  // loader has stopped; either may come first).
  reply.after_commit = [&service, import = row.id, database = row.database_id] {
    service.worker.cancel(import);
    exit_if_at("cancel-committed");
    remove_and_sync({service.dirs.staging_file(import), service.dirs.database_file(database),
                     service.dirs.package_body(database), service.dirs.loading_file(database)});
  };
  return reply;
}

Outcome<Reply> replay_import(Service& service, Catalogue::Session& catalogue, const Uuid& import,
                             int status) {
  if (service.catalogue.holds().is_held(import)) {
    Reply later;
    later.after_change_of = import;
    return later;
  }
  TRY_ASSIGN(auto row, find_import(catalogue, import));
  return Reply::json(status, import_json(row));
}

}  // namespace astrovane::local
