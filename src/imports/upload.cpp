/*
 * Answers each upload with an Argument failure, sending nothing.
 */
#include "imports/source.hpp"
#include "lib/api.hpp"
namespace astrovane {
Result<Json> Api::upload_import(Json, Source&, bool, std::uint64_t) { return fail(Code::Argument, "stub"); }
}  // namespace astrovane
