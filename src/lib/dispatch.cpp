#include "lib/api.hpp"
namespace astrovane {
Result<Json> Api::run(const Command&) { return fail(Code::Argument, "stub"); }
}  // namespace astrovane
