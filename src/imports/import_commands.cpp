#include "lib/api.hpp"
namespace astrovane {
Result<Json> Api::import_command(const ImportCommand&) { return fail(Code::Argument, "stub"); }
Result<Json> Api::wait_for_verification(const Uuid&, Json, std::uint64_t) { return fail(Code::WaitTimeout, "stub"); }
}  // namespace astrovane
