/*
 * Answers each wait at once with a WaitTimeout failure, whatever the arguments.
 */
#include "lib/api.hpp"
namespace astrovane {
Result<Json> Api::wait(const Uuid&, std::uint64_t) { return fail(Code::WaitTimeout, "stub"); }
}  // namespace astrovane
