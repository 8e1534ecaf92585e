/*
 * Answers every decode call with a BadResponse failure and reports no secrets.
 */
#include "lib/api.hpp"
namespace astrovane {
Result<Json> decode(const HttpResponse&, Method, bool) { return fail(Code::BadResponse, "stub"); }
bool contains_secret(const Json&) { return false; }
}  // namespace astrovane
