// `db import`: create the import under the operator's key, then upload. The
// same key and file find the same import again on the service, which is how a
// second run resumes the first: no state is kept here between runs.

#include "commands/commands.hpp"
#include "commands/import_record.hpp"
#include "commands/import_source.hpp"
#include "core/validators.hpp"

namespace astrovane {

Result<Json> import_file(Api& api, const ImportOptions& options) {
  // Every value is checked, and the file inspected, before anything is sent.
  if (auto checked = database_name(options.name); !checked) return fail(checked.error());
  if (auto checked = region(options.region); !checked) return fail(checked.error());
  if (auto checked = idempotency(options.idempotency_key); !checked) return fail(checked.error());
  auto inspected = source(options.file, options.engine);
  if (!inspected) return fail(inspected.error());

  // The file's facts are declared once and become the import's immutable facts.
  Json body = Json::object();
  body["engine"] = inspected->engine;
  body["expected_bytes"] = inspected->expected_bytes;
  body["format"] = inspected->format;
  body["name"] = options.name;
  body["region_id"] = options.region;
  body["sha256"] = inspected->sha256;
  body["source_filename"] = inspected->source_filename;

  Call create;
  create.method = Method::Post;
  create.path = "/imports";
  create.body = std::move(body);
  create.idempotency_key = options.idempotency_key;
  auto record = api.request(create);
  if (!record) return fail(record.error());

  // A successful answer means the import exists even when its identifier is
  // unusable; the operator must reconcile under the saved key.
  const auto id = identity(*record);
  if (!id) return fail(id.error().with_mutation(true));

  auto uploaded =
      upload_import(api, std::move(*record), *inspected, options.no_wait, options.timeout_seconds);
  if (!uploaded) {
    Failure failure = uploaded.error();
    failure.import_id = *id;
    return fail(failure);
  }
  return uploaded;
}

}  // namespace astrovane
