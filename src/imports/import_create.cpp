/*
 * Answers each import_file() call with an Argument failure, reading no options.
 */
#include "lib/api.hpp"
namespace astrovane {
Result<Json> Api::import_file(const ImportOptions&) { return fail(Code::Argument, "stub"); }
}  // namespace astrovane
